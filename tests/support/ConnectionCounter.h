#pragma once

// Test peer: a TCP listener on 127.0.0.1 (a free port) that accepts every connection, counts it and closes it at
// once, answering nothing. It stands for a host that must never be reached: a client that does reach it is counted
// and then fails, whatever protocol it speaks.
//
// Threads: the accept loop runs on a thread of its own; Connections() may be called from any thread. The destructor
// shuts the listening socket down, which ends the loop, and joins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace zel::test {

class ConnectionCounter {
 public:
  ConnectionCounter() {
    mSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0) {
      throw std::runtime_error(std::string("ConnectionCounter: socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(mSocket, 16) != 0 ||
        ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(mSocket);
      throw std::runtime_error(std::string("ConnectionCounter: cannot listen on 127.0.0.1: ") + std::strerror(error));
    }
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(mSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
          if (errno == EINTR || errno == ECONNABORTED) {
            continue;
          }
          return;  // shut down
        }
        ++mConnections;
        ::close(connection);
      }
    });
  }
  ~ConnectionCounter() {
    ::shutdown(mSocket, SHUT_RDWR);
    mThread.join();
    ::close(mSocket);
  }
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const { return "127.0.0.1:" + std::to_string(mPort); }
  std::size_t Connections() const { return mConnections.load(); }

 private:
  int mSocket = -1;
  std::uint16_t mPort = 0;
  std::atomic<std::size_t> mConnections{0};
  std::thread mThread;
};

}  // namespace zel::test
