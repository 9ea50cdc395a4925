// The dispatcher policy: the remote commands answer their channels once it is set up, the start-up recovery of an
// interrupted password change runs during the set-up and before that command is subscribed, a failed recovery fails
// the set-up, and no command is reached after the tear-down or after a failed set-up.

#include "AgentTestSupport.h"
#include "agent/DispatcherPolicy.h"
#include "commands/ChangeVolumePasswordCommand.h"
#include "config/HolderTestSupport.h"
#include "crypto/EncryptedData.h"
#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Task.h"

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel::test {
namespace {

using json = nlohmann::json;

constexpr const char* kVolumeUri = "zel://storage.example.test/v1/account-1/volume-1";

class DispatcherPolicyTest : public ::testing::Test {
 protected:
  DispatcherPolicyTest() { SetVolumes(json::array({json{{"Uri", kVolumeUri}, {"EncryptionEnabled", false}}})); }

  void SetVolumes(const json& volumes) {
    ASSERT_TRUE(mHolder.Get().LoadConfiguration(json{{"Volumes", volumes}}.dump()));
  }

  CommandServices Services() {
    CommandServices services;
    services.configuration = &mHolder.Get();
    services.publish = [this](const DispatcherEvent& event, bool) {
      std::lock_guard<std::mutex> lock(mMutex);
      mPublished.push_back(event.GetName() + " " + event.GetRequestId());
    };
    services.queue = [this](Task* task) {
      delete task;
      std::lock_guard<std::mutex> lock(mMutex);
      mPublished.push_back("queued");
    };
    return services;
  }

  std::vector<std::string> Published() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPublished;
  }

  // Runs the channel's subscribers here, as a worker of the process-wide pool would. A handler's failure is the
  // command's business (each answers before it lets one go): it is not looked at here.
  static void Deliver(const std::string& channel, const json& payload = json::object()) {
    const boost::shared_ptr<DispatcherEvent> event(
        new DispatcherEvent(channel, "id-" + channel, payload, DispatcherEvent::kSourceEndpoint, true));
    try {
      Dispatcher::GetInstance()->AsyncNotifySubscribers(channel, event);
    } catch (const Exception&) {
    }
  }

  // Every request channel once.
  static void DeliverAll() {
    Deliver("BrowseFolder", json{{"Pattern", "/no/such/folder"}});
    Deliver("BrowseBackup");
    Deliver("VerifyVolumePassword");
    Deliver("ChangeVolumePassword");
    Deliver("EnableVolumeEncryption");
  }

  TempFolder mFolder{"agent"};
  TestHolder mHolder;
  std::mutex mMutex;
  std::vector<std::string> mPublished;
};

TEST_F(DispatcherPolicyTest, EveryCommandAnswersItsChannelUntilTheTearDown) {
  LogCapture capture;
  DispatcherPolicy policy(Path(mFolder.Get().string()), Services());
  ASSERT_TRUE(policy.SetUp());
  EXPECT_EQ(capture.Messages("INFO")[1], "dispatcher policy");

  DeliverAll();
  const std::vector<std::string> answers = Published();
  for (const char* expected :
       {"FolderBrowsed id-BrowseFolder", "queued", "VolumePasswordVerified id-VerifyVolumePassword",
        "VolumePasswordChanged id-ChangeVolumePassword", "VolumeEncryptionEnabled id-EnableVolumeEncryption"}) {
    EXPECT_NE(std::find(answers.begin(), answers.end(), expected), answers.end()) << expected;
  }

  policy.TearDown();
  mPublished.clear();
  DeliverAll();
  EXPECT_TRUE(Published().empty());
}

TEST_F(DispatcherPolicyTest, TheRecoveryRunsDuringTheSetUpAndAVolumeItCannotSettleDoesNotFailTheStart) {
  // A cached request that does not decrypt is wiped by the recovery.
  const stdfs::path cached =
      mFolder.Get() / "account-1" / "volume-1" / ChangeVolumePasswordCommand::kCachedRequestFileName;
  stdfs::create_directories(cached.parent_path());
  std::ofstream(cached) << "not a cached request";
  {
    DispatcherPolicy policy(Path(mFolder.Get().string()), Services());
    ASSERT_TRUE(policy.SetUp());
    EXPECT_FALSE(stdfs::exists(cached));
  }

  // A cached request that names no volume cannot be settled: it is logged and kept, and the set-up goes on, every
  // command subscribed. An entry without a URI has nothing to settle and says nothing.
  SetVolumes(
      json::array({json{{"EncryptionEnabled", false}}, json{{"Uri", kVolumeUri}, {"EncryptionEnabled", false}}}));
  std::ofstream(cached) << string::Encrypt(CleanString(R"({"OldEncryptedPasswordHex": "00"})"),
                                           CachedRequestPassPhrase());
  LogCapture capture;
  DispatcherPolicy policy(Path(mFolder.Get().string()), Services());
  EXPECT_TRUE(policy.SetUp());
  const std::vector<std::string> errors = capture.Messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("could not be settled"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("Ex Code(5007)"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(kVolumeUri), std::string::npos) << errors[0];
  EXPECT_TRUE(stdfs::exists(cached));

  mPublished.clear();
  Deliver("ChangeVolumePassword");
  Deliver("EnableVolumeEncryption");
  const std::vector<std::string> answers = Published();
  for (const char* expected :
       {"VolumePasswordChanged id-ChangeVolumePassword", "VolumeEncryptionEnabled id-EnableVolumeEncryption"}) {
    EXPECT_NE(std::find(answers.begin(), answers.end(), expected), answers.end()) << expected;
  }
  policy.TearDown();
}

// A cached request the start could not settle is tried again whenever a configuration is loaded (every refresh), not
// only at the next start; after the tear-down nothing runs.
TEST_F(DispatcherPolicyTest, EveryConfigurationLoadRetriesTheRecovery) {
  const stdfs::path cached =
      mFolder.Get() / "account-1" / "volume-1" / ChangeVolumePasswordCommand::kCachedRequestFileName;
  DispatcherPolicy policy(Path(mFolder.Get().string()), Services());
  ASSERT_TRUE(policy.SetUp());
  // Left while the agent runs (a change cut off between its key and its password store): a file that does not
  // decrypt is what a recovery certainly settles, by wiping it.
  stdfs::create_directories(cached.parent_path());
  std::ofstream(cached) << "not a cached request";
  Deliver("ConfigurationLoaded");
  EXPECT_FALSE(stdfs::exists(cached));

  policy.TearDown();
  std::ofstream(cached) << "not a cached request";
  Deliver("ConfigurationLoaded");
  EXPECT_TRUE(stdfs::exists(cached));
}

}  // namespace
}  // namespace zel::test
