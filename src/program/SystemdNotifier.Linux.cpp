/*
 * Sends a state text to the service manager's Unix datagram socket, with the address taken from
 * the environment and checked on each send, so a bad one shows up only as a false result.
 */
#include "program/SystemdNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zel {

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* address = std::getenv(kNotifySocketVariable);
  return SystemdNotifier(address != nullptr ? address : "");
}

SystemdNotifier::SystemdNotifier(std::string address) : mAddress(std::move(address)) {}

bool SystemdNotifier::Notify(const std::string& text) const {
  if (mAddress.empty() || (mAddress[0] != '/' && mAddress[0] != '@')) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (mAddress.size() > sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, mAddress.data(), mAddress.size());
  // The length covers the family field plus the name: with sun_path at offset 2, "@abc" gives 6,
  // while "/a/b" gives 7 once its terminator is counted below.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + mAddress.size());
  if (mAddress[0] == '@') {
    address.sun_path[0] = '\0';  // an abstract name: no terminator, its length counts
  } else if (mAddress.size() < sizeof(address.sun_path)) {
    ++length;  // the terminating zero of a path
  }

  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    return false;
  }
  const ssize_t sent =
      ::sendto(socket, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  ::close(socket);
  // A datagram goes whole or not at all, so any other count means failure.
  return sent == static_cast<ssize_t>(text.size());
}

}  // namespace zel
