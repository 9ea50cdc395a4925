#pragma once

// Test support of the tests against an object store: the HTTP client they use (trusting a given authority, recording
// the waits between attempts instead of taking them), the Swift peer named by the environment, and a bounded poll for
// what a real store shows only after a while (container listings lag behind writes).
//
// The Swift peer: scripts/test starts one and exports STOW_SWIFT_URL (https://localhost:PORT), STOW_SWIFT_CA (the
// test authority's certificate), STOW_SWIFT_USER and STOW_SWIFT_KEY (tempauth), and STOW_REQUIRE_PEERS=1. Without
// them the Swift tests skip, saying why; with STOW_REQUIRE_PEERS=1 a missing peer fails them.

#include "foundation/CleanString.h"
#include "foundation/Path.h"
#include "foundation/StringHelpers.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

// A client of the test's own: trusts the authority in caFile, records its waits (and takes none).
class TestClient {
 public:
  explicit TestClient(const std::string& caFile) {
    mClient.SetCaCertPath(Path(caFile, PathStyle::Unix));
    mClient.SetSleeper([this](std::uint16_t seconds) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mSleeps.push_back(seconds);
      }
      boost::this_thread::interruption_point();
    });
    mClient.SetGovernor([] {});
  }

  HttpClient& Get() { return mClient; }
  std::size_t Waits() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSleeps.size();
  }

 private:
  HttpClient mClient;
  std::mutex mMutex;
  std::vector<std::uint16_t> mSleeps;
};

inline bool PeersRequired() {
  const char* value = std::getenv("STOW_REQUIRE_PEERS");
  return value != nullptr && std::string(value) == "1";
}

struct SwiftPeer {
  std::string host;  // "localhost:PORT"
  std::string caFile;
  std::string account;  // "AUTH_test"
  std::string token;

  // "zel://" host "/v1/" account "/" container: the form of a volume's storage URL.
  std::string VolumeUrl(const std::string& container) const {
    return "zel://" + host + "/v1/" + account + "/" + container;
  }
  std::function<CleanString()> TokenSource() const {
    return [token = token] { return CleanString(token.c_str()); };
  }

  // The peer the environment names, logged in once per test binary; nullptr without one. A peer that is named but
  // refuses the login fails the calling test.
  static const SwiftPeer* Get() {
    static const std::optional<SwiftPeer> peer = Login();
    return peer ? &*peer : nullptr;
  }

 private:
  static std::optional<SwiftPeer> Login() {
    const char* url = std::getenv("STOW_SWIFT_URL");
    const char* ca = std::getenv("STOW_SWIFT_CA");
    const char* user = std::getenv("STOW_SWIFT_USER");
    const char* key = std::getenv("STOW_SWIFT_KEY");
    if (url == nullptr || ca == nullptr || user == nullptr || key == nullptr) {
      return std::nullopt;
    }
    SwiftPeer peer;
    peer.caFile = ca;
    std::string host = url;
    const std::string scheme = "https://";
    if (host.compare(0, scheme.size(), scheme) == 0) {
      host = host.substr(scheme.size());
    }
    while (!host.empty() && host.back() == '/') {
      host.pop_back();
    }
    peer.host = host;
    TestClient client(peer.caFile);
    HttpRequest request(peer.host, "/auth/v1.0", true, false, false);
    request.SetHeader("X-Auth-User", user);
    request.SetHeader("X-Auth-Key", CleanString(key));
    const HttpResponse response = client.Get().GetText(request);
    const auto token = response.GetHeaders().find("X-Auth-Token");
    const auto storage = response.GetHeaders().find("X-Storage-Url");
    if (response.GetStatusCode() != 200 || token == response.GetHeaders().end() ||
        storage == response.GetHeaders().end()) {
      ADD_FAILURE() << "Swift peer at " << url << " refused the login: HTTP " << response.GetStatusCode();
      return std::nullopt;
    }
    peer.token = token->second;
    const auto v1 = storage->second.find("/v1/");
    peer.account = v1 == std::string::npos ? std::string() : storage->second.substr(v1 + 4);
    return peer;
  }
};

// The Swift peer, or nullptr after recording a skip (a failure when peers are required): callers return at once.
inline const SwiftPeer* RequireSwift() {
  const SwiftPeer* peer = SwiftPeer::Get();
  if (peer == nullptr) {
    if (PeersRequired()) {
      GTEST_FAIL_AT(__FILE__, __LINE__) << "no Swift peer, but STOW_REQUIRE_PEERS=1 requires one "
                                           "(STOW_SWIFT_URL, STOW_SWIFT_CA, STOW_SWIFT_USER, STOW_SWIFT_KEY)";
    } else {
      // GTEST_SKIP() returns from the function; this records the same skip and lets the caller return.
      GTEST_MESSAGE_AT_(__FILE__, __LINE__,
                        "no Swift peer: scripts/test starts one (STOW_SWIFT_URL, STOW_SWIFT_CA, STOW_SWIFT_USER and "
                        "STOW_SWIFT_KEY are unset)",
                        ::testing::TestPartResult::kSkip);
    }
  }
  return peer;
}

// A container name no other test uses.
inline std::string UniqueContainer(const std::string& prefix) {
  return prefix + "-" + GenerateUuid();
}

// Polls the condition until it holds or the deadline passes (a real store may show a write in its listings only
// after a while); the last answer.
inline bool PollUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zel::test
