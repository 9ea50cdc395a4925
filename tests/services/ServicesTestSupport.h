#pragma once

// The fixture of the account-service tests: a fake account service on loopback (plain HTTP unless a test makes a
// TLS one), the process-wide account-service state reset around every test, bootstrap settings of the test's own
// (through the seam), a recorded instead of taken pause, and the process-wide HTTP client's waits recorded too.

#include "fake/FakeAccountService.h"
#include "foundation/CleanString.h"
#include "foundation/Path.h"
#include "http/HttpClient.h"
#include "services/AccountServices.h"
#include "services/ApiDialect.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel::test {

class AccountServicesTest : public ::testing::Test {
 protected:
  AccountServicesTest() {
    AccountServices::ResetProcessState();
    mSettings.apiVersion = 1;
    mSettings.agentIdV2 = "agent-7";
    mSettings.projectId = "project-9";
    mSettings.https = false;
    AccountServices::Seams seams;
    seams.bootstrap = [this] { return mSettings; };
    seams.sleeper = [this](std::uint16_t seconds) {
      std::lock_guard<std::mutex> lock(mMutex);
      mPauses.push_back(seconds);
    };
    seams.random = [this] { return mRandom; };
    AccountServices::SetSeams(seams);
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });
    // Every TLS fake of the process presents a certificate of the one test authority.
    HttpClient::GetInstance().SetCaCertPath(Path(FakeCertificates::ForProcess().caCertificate));
    mToken = CleanString(mFake.IssueToken());
  }
  ~AccountServicesTest() override { AccountServices::ResetProcessState(); }

  // Both the bootstrap settings and the process-wide dialect, as an authentication with these settings leaves them.
  void UseDialect(std::int32_t apiVersion) {
    mSettings.apiVersion = apiVersion;
    ApiDialect::Set(apiVersion, mSettings.agentIdV2);
  }

  // Seeds the common headers with fixed values.
  static void SeedHeaders() {
    std::string machine = "test-host", architecture = "64-bit (DEBUG)", osName = "Debian GNU/Linux", osVersion = "12",
                agentVersion = "3.14.000001", buildDate = "Dec 3 2024 18:02:09", buildHash = std::string(40, 'a'),
                offset = "-5";
    AccountServices::GetCommonHeaders(machine, architecture, osName, osVersion, agentVersion, buildDate, buildHash,
                                      offset);
  }

  std::vector<std::uint16_t> Pauses() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPauses;
  }

  // A TLS twin of mFake, made on first use.
  FakeAccountService& TlsFake() {
    if (!mTlsFake) {
      FakeAccountService::Options options;
      options.tls = true;
      mTlsFake = std::make_unique<FakeAccountService>(options);
    }
    return *mTlsFake;
  }

  // The one request the fake received; a failure when it received none or several.
  FakeRequest OnlyRequest() {
    const std::vector<FakeRequest> requests = mFake.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FakeRequest() : requests.back();
  }

  FakeAccountService mFake;
  std::unique_ptr<FakeAccountService> mTlsFake;
  AccountServices::BootstrapSettings mSettings;
  CleanString mToken;
  unsigned mRandom = 7;

 private:
  std::mutex mMutex;
  std::vector<std::uint16_t> mPauses;
};

// No record of the capture contains the text.
inline void ExpectNotLogged(const LogCapture& capture, const std::string& secret) {
  for (const LogRecord& record : capture.Records()) {
    EXPECT_EQ(record.message.find(secret), std::string::npos) << record.level << " " << record.message;
  }
}

// The messages of the capture at the level that start with the prefix.
inline std::vector<std::string> MessagesStartingWith(const LogCapture& capture, const std::string& level,
                                                     const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& message : capture.Messages(level)) {
    if (message.rfind(prefix, 0) == 0) {
      found.push_back(message);
    }
  }
  return found;
}

}  // namespace zel::test
