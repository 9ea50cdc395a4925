#pragma once

// The fixture of the client tests: a client of the test's own whose waits and CPU governor are recorded instead of
// taken, and a few helpers around the loopback server.

#include "foundation/Exception.h"
#include "http/HttpClient.h"
#include "http/KeepAlivePool.h"
#include "http/LoopbackServer.h"

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::test {

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    mClient.SetSleeper([this](std::uint16_t seconds) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mSleeps.push_back(seconds);
      }
      boost::this_thread::interruption_point();
    });
    mClient.SetGovernor([this] { ++mGovernorCalls; });
  }

  std::vector<std::uint16_t> Sleeps() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSleeps;
  }

  // A port on 127.0.0.1 where nothing listens (bound, then closed).
  static std::uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  HttpClient mClient;
  std::atomic<int> mGovernorCalls{0};

 private:
  std::mutex mMutex;
  std::vector<std::uint16_t> mSleeps;
};

// Runs the action and returns the zel::Exception it throws (nothing when it throws none).
template <typename Action>
std::optional<Exception> Thrown(Action&& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace zel::test
