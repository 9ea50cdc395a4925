#pragma once

// Test support for the event-endpoint client: an agent registered with a configuration holder of the test's own, an
// HTTP client of the test's own (trusting the test CA) and the fake event endpoint, plain or TLS, with the client
// configured on them; and a few helpers around the state file and the log.

#include "config/Configuration.h"
#include "config/HolderTestSupport.h"
#include "crypto/SecureString.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "http/HttpClient.h"
#include "services/JupClient.h"
#include "services/endpoint/FakeEventEndpoint.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zel::test::jup {

constexpr char kToken[] = "tok-7c1d-secret";
constexpr char kAccountId[] = "acct-5f0e-secret";
constexpr std::uint64_t kAgentId = 4242;
constexpr char kChannel[] = "agents/4242";

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

inline std::size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    count += line.rfind(start, 0) == 0 ? 1 : 0;
  }
  return count;
}

inline std::string ReadText(const std::filesystem::path& file) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(Path(file.string()), text)) << file;
  return text;
}

// An agent registered with a holder of the test's own, a client of the test's own (trusting the test CA) and a
// fake endpoint, plain or TLS.
class JupFixture : public ::testing::Test {
 protected:
  explicit JupFixture(bool tls = false)
      : mTls(tls),
        mFolder("jup-client"),
        mEndpoint(tls),
        mHttp(Path(mEndpoint.CaCertFile())),
        mJup(mHttp, mHolder.Get()) {
    mHttp.SetSleeper([](std::uint16_t) {});
  }

  void SetUp() override {
    const std::filesystem::path bootstrap = mFolder.Get() / "bootstrap.json";
    WriteText(bootstrap, std::string(R"({"ApiHostName": "api.example.test", "Username": "operator", )") +
                             R"("IsRegistered": false, "Password": "pw", "Https": )" + (mTls ? "true" : "false") + "}");
    Holder().Bootstrap(Path(bootstrap.string()));
    Holder().SetAgentRegistration(SecureString(CleanString("agent-key")), kAgentId, "", kAccountId);
    Holder().SetAuthToken(kToken);
  }

  zel::Configuration& Holder() { return mHolder.Get(); }
  // Loads a configuration document: from then on requests carry the token and host headers.
  void LoadDocument() { ASSERT_TRUE(Holder().LoadConfiguration(R"({"SystemPreferences": {}})")); }
  std::filesystem::path Cache() const { return mFolder.Get() / "cache"; }
  std::filesystem::path StateFile() const { return Cache() / "jup-client-state.json"; }
  void Configure() { mJup.Configure(Path(Cache().string()), mEndpoint.Host()); }
  std::vector<nlohmann::json> Poll(bool parents = true) { return mJup.GetEvents(kChannel, parents); }
  std::uint64_t Id(bool parents = true) {
    return mJup.GetLastKnownIds()[std::string(kChannel) + (parents ? "&events=parents" : "&events=exact")];
  }

  const bool mTls;
  test::TempFolder mFolder;
  test::TestHolder mHolder;
  FakeEventEndpoint mEndpoint;
  HttpClient mHttp;
  JupClient mJup;
};

// The exchanges that need no second transport.
class JupPlainTest : public JupFixture {};

}  // namespace zel::test::jup
