/*
 * Relays TCP between clients and a local server, and can reset a connection at a chosen byte. The
 * constructor starts the accept loop, which gives each client a relay thread; that thread opens
 * its own upstream connection and moves bytes both ways through Pass. The relays share the armed
 * limits and byte counts, so a cut counts traffic across connections. The loops poll without a
 * timeout and leave when the destructor signals the stop eventfd.
 */
#include "objectstore/FaultProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zel::test {
namespace {

// Lingering for zero seconds makes close send a reset instead of an orderly end, so the peer sees
// an error.
void Reset(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t upstreamPort) : mUpstreamPort(upstreamPort) {
  mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  mStopFd = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (mListenFd < 0 || mStopFd < 0 || ::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(mListenFd, 64) != 0) {
    throw std::system_error(errno, std::generic_category(), "fault proxy: listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length);
  mPort = ntohs(address.sin_port);
  // Started last, because the loop uses both descriptors at once.
  mAcceptor = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  const std::uint64_t one = 1;
  // Nobody reads the eventfd back, so it stays readable and this one write wakes every loop.
  [[maybe_unused]] const ssize_t ignored = ::write(mStopFd, &one, sizeof one);
  // The acceptor goes first: after it, no relay can be added behind the swap.
  mAcceptor.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    relays.swap(mRelays);
  }
  for (std::thread& relay : relays) {
    relay.join();
  }
  ::close(mListenFd);
  ::close(mStopFd);
}

std::string FaultProxy::Host() const {
  return "localhost:" + std::to_string(mPort);
}

void FaultProxy::CutOnceAfter(std::uint64_t clientBytes) {
  // Zeroed before arming; the other way round, a relay could hold the new limit against the old
  // count.
  mUploaded.store(0);
  mCutAfter.store(clientBytes);
}

void FaultProxy::CutDownloadOnceAfter(std::uint64_t serverBytes) {
  mDownloaded.store(0);
  mCutDownloadAfter.store(serverBytes);
}

bool FaultProxy::Pass(int from, int to, std::atomic<std::uint64_t>& cutAfter, std::atomic<std::uint64_t>& relayed,
                      bool& cut) {
  char buffer[16384];
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) {
    return false;
  }
  std::size_t forward = static_cast<std::size_t>(n);
  std::uint64_t limit = cutAfter.load();
  if (limit != 0) {
    const std::uint64_t before = relayed.fetch_add(forward);
    // With limit 100, 90 relayed and 30 arriving, 10 go on and the cut follows. The exchange
    // disarms the limit, so just one relay wins when several cross it together.
    if (before + forward > limit && cutAfter.compare_exchange_strong(limit, 0)) {
      forward = static_cast<std::size_t>(limit > before ? limit - before : 0);
      cut = true;
    }
  }
  if (!SendAll(to, buffer, forward)) {
    return false;
  }
  if (cut) {
    ++mCuts;
    return false;
  }
  return true;
}

void FaultProxy::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    const int client = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    // Counted on accept, even if the upstream connect then fails.
    ++mConnections;
    std::lock_guard<std::mutex> lock(mMutex);
    mRelays.emplace_back([this, client] { Relay(client); });
  }
}

void FaultProxy::Relay(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(mUpstreamPort);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (upstream >= 0) {
      ::close(upstream);
    }
    Reset(client);
    return;
  }
  bool cut = false;
  while (true) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {mStopFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[2].revents != 0) {
      break;
    }
    // Any event leads to recv, so hang-ups and errors end the relay too. The end of one direction
    // closes both.
    if (fds[0].revents != 0 && !Pass(client, upstream, mCutAfter, mUploaded, cut)) {
      break;
    }
    if (fds[1].revents != 0 && !Pass(upstream, client, mCutDownloadAfter, mDownloaded, cut)) {
      break;
    }
  }
  if (cut) {
    // Dropped, not closed: both ends see a reset.
    Reset(client);
    Reset(upstream);
    return;
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace zel::test
