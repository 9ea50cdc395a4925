#pragma once

// Starting a fake peer's HTTP server: bound to the given port (any free one when 0) and serving on a thread of its
// own, for the fakes served by cpp-httplib; and the holder that stops it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace zel::test {

// Binds server to bindAddress:port, starts its accept loop on thread and returns the port. A stop() that came
// before the accept loop marked the server running would be lost, so this returns only once it runs. Throws
// std::runtime_error naming the fake (what) when the address cannot be bound.
template <class Server>
std::uint16_t BindAndServe(Server& server, const std::string& bindAddress, std::uint16_t port, const std::string& what,
                           std::thread& thread) {
  if (port == 0) {
    const int bound = server.bind_to_any_port(bindAddress);
    if (bound <= 0) {
      throw std::runtime_error(what + ": cannot bind " + bindAddress);
    }
    port = static_cast<std::uint16_t>(bound);
  } else if (!server.bind_to_port(bindAddress, port)) {
    throw std::runtime_error(what + ": cannot bind " + bindAddress + ":" + std::to_string(port));
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::yield();
  }
  return port;
}

// A fake's server and the thread it serves on (BindAndServe); going, it stops the server and waits for the thread.
template <class Server>
struct ServedHttp {
  ServedHttp() = default;
  ServedHttp(const ServedHttp&) = delete;
  ServedHttp& operator=(const ServedHttp&) = delete;
  ~ServedHttp() {
    if (http) {
      http->stop();
    }
    if (thread.joinable()) {
      thread.join();
    }
  }

  std::unique_ptr<Server> http;
  std::thread thread;
};

}  // namespace zel::test
