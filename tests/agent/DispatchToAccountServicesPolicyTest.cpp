// The dispatch-to-account-services policy: each of the 22 state channels sends its own operation state with the id
// from its payload member, whatever the event's source; other channels send nothing; a payload without the id and a
// refused update are logged and dropped; the "/v1.0" dialect's unsendable states against the fake account service;
// nothing is forwarded once the subscriptions have ended.

#include "AgentTestSupport.h"
#include "agent/DispatchToAccountServicesPolicy.h"
#include "config/BootstrapConfig.h"
#include "fake/FakeAccountService.h"
#include "foundation/Checks.h"
#include "services/AccountServices.h"
#include "support/LogCapture.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel::test {
namespace {

using json = nlohmann::json;

// One forwarded update as the sender received it. The defaulted comparison covers all four
// members, so a test can compare whole vectors and notices a wrong host or token as well as a
// wrong state.
struct Sent {
  std::string host;
  std::string token;
  std::string id;
  int state;
  bool operator==(const Sent&) const = default;
};

// Lets a failed comparison print readable values. It has to be in the same namespace as Sent for
// the test library to find it.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << sent.host << " " << sent.token << " " << sent.id << " " << sent.state;
}

// The dispatcher is built on mTaskmaster, which is therefore declared before it. The host and
// token that the constructor puts into the holder are the ones expected in the recorded updates.
class DispatchToAccountServicesPolicyTest : public ::testing::Test {
 protected:
  DispatchToAccountServicesPolicyTest() : mFolder("states"), mDispatcher(&mTaskmaster) {
    WriteRegisteredBootstrap(mFolder.Get() / "bootstrap.json", {{"ApiHostName", "api.example.test"}});
    mHolder.Get().Bootstrap(Path((mFolder.Get() / "bootstrap.json").string()));
    mHolder.Get().SetAuthToken(CleanString("auth-1"));
  }

  // Takes the place of the real sender and notes each call. The returned function uses this
  // fixture, so it must not outlive it.
  DispatchToAccountServicesPolicy::StateSender Recorder() {
    return
        [this](const std::string& host, const CleanString& token, const std::string& id, OperationState::Type state) {
          // Refuses before recording, so a refused update leaves nothing in mSent.
          if (mRefuse) {
            ZEL_THROW(ExCode::UnexpectedApiStatus, "API: server returned HTTP code 500");
          }
          std::lock_guard<std::mutex> lock(mMutex);
          mSent.push_back(Sent{host, PlainText(token), id, static_cast<int>(state)});
        };
  }

  // Runs the channel's subscribers here, as a worker would.
  void Deliver(const std::string& channel, const json& payload, int source = DispatcherEvent::kSourceLocal) {
    // The policy's handler has finished when this returns, so tests look at the result directly
    // and without waiting.
    mDispatcher.AsyncNotifySubscribers(
        channel, boost::shared_ptr<DispatcherEvent>(new DispatcherEvent(channel, "", payload, source, true)));
  }

  // Hands over what was recorded and leaves the list empty, so each check sees only the updates
  // since the last one.
  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Sent> sent;
    sent.swap(mSent);
    return sent;
  }

  TempFolder mFolder;
  TestHolder mHolder;
  Taskmaster mTaskmaster;  // never runs: notifications are delivered by hand
  Dispatcher mDispatcher;
  std::mutex mMutex;
  std::vector<Sent> mSent;
  bool mRefuse = false;
};

TEST_F(DispatchToAccountServicesPolicyTest, EveryStateChannelSendsItsOwnState) {
  struct Row {
    const char* channel;
    const char* key;
    int state;
  };
  // The state numbers are written out instead of taken from the enumeration, so renumbering it
  // would fail here. They do not follow the order of the rows: stopped, failed, missed and skipped
  // backups are 8, 7, 6 and 5. The member holding the id depends on whether the channel concerns a
  // backup, a restore or a cleanup.
  const Row rows[] = {
      {"BackupQueued", "BackupId", 0},
      {"BackupPreparing", "BackupId", 1},
      {"BackupInProgress", "BackupId", 2},
      {"BackupCompleted", "BackupId", 3},
      {"BackupCompletedWithErrors", "BackupId", 4},
      {"BackupStopped", "BackupId", 8},
      {"BackupFailed", "BackupId", 7},
      {"BackupMissed", "BackupId", 6},
      {"BackupSkipped", "BackupId", 5},
      {"BackupCanceled", "BackupId", 9},
      {"RestoreQueued", "RestoreId", 10},
      {"RestoreInProgress", "RestoreId", 12},
      {"RestoreCompleted", "RestoreId", 13},
      {"RestoreCompletedWithErrors", "RestoreId", 14},
      {"RestoreStopped", "RestoreId", 15},
      {"RestoreFailed", "RestoreId", 16},
      {"CleanupQueued", "CleanupId", 17},
      {"CleanupInProgress", "CleanupId", 18},
      {"CleanupCompleted", "CleanupId", 19},
      {"CleanupCompletedWithErrors", "CleanupId", 20},
      {"CleanupStopped", "CleanupId", 21},
      {"CleanupFailed", "CleanupId", 22},
  };
  DispatchToAccountServicesPolicy policy(mDispatcher, mHolder.Get(), Recorder());
  ASSERT_TRUE(policy.SetUp());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel);
    // From the endpoint or raised here: forwarded alike.
    for (const int source : {DispatcherEvent::kSourceLocal, DispatcherEvent::kSourceEndpoint}) {
      Deliver(row.channel, json{{row.key, "42"}, {"Other", 1}}, source);
      // Exactly one update for each event; the additional payload member is ignored.
      EXPECT_EQ(TakeSent(), (std::vector<Sent>{Sent{"api.example.test", "auth-1", "42", row.state}}));
    }
  }
  // Names close to the forwarded ones. The payload carries all three ids, so the silence cannot be
  // due to a missing id.
  for (const char* channel : {"BackupProgress", "BackupSucceeded", "RestoreProgress", "CleanupProgress"}) {
    SCOPED_TRACE(channel);
    Deliver(channel, json{{"BackupId", "42"}, {"RestoreId", "42"}, {"CleanupId", "42"}});
    EXPECT_TRUE(TakeSent().empty());
  }
}

TEST_F(DispatchToAccountServicesPolicyTest, BadPayloadsAndRefusedUpdatesAreLoggedAndDropped) {
  DispatchToAccountServicesPolicy policy(mDispatcher, mHolder.Get(), Recorder());
  ASSERT_TRUE(policy.SetUp());
  // Three ways to have no usable id: no member at all, a number where a string is needed, and an
  // id under the name that belongs to restores.
  for (const json& payload : {json::object(), json{{"BackupId", 42}}, json{{"RestoreId", "42"}}}) {
    SCOPED_TRACE(payload.dump());
    LogCapture capture;
    // The handler's exception must not reach the code that delivers the event; it ends as a single
    // warning.
    EXPECT_NO_THROW(Deliver("BackupQueued", payload));
    EXPECT_TRUE(TakeSent().empty());
    const std::vector<std::string> warnings = capture.Messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("std::exception in ", 0), 0u) << warnings[0];
  }

  mRefuse = true;
  LogCapture capture;
  // The payload is good this time and the sender itself throws, with the same outcome: one warning
  // and no exception here.
  EXPECT_NO_THROW(Deliver("BackupCompleted", json{{"BackupId", "42"}}));
  const std::vector<std::string> warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("API: server returned HTTP code 500"), std::string::npos);
  // The channel is logged at this level even though the update was refused.
  EXPECT_EQ(capture.Messages("DEBUG"), std::vector<std::string>{"state \"BackupCompleted\""});
}

TEST_F(DispatchToAccountServicesPolicyTest, NothingIsForwardedOnceTheSubscriptionsHaveEnded) {
  {
    DispatchToAccountServicesPolicy policy(mDispatcher, mHolder.Get(), Recorder());
    ASSERT_TRUE(policy.SetUp());
    // The policy object still exists when the event arrives, so this checks the tear-down by
    // itself, while the second block checks the destructor by itself.
    policy.TearDown();
    Deliver("BackupQueued", json{{"BackupId", "1"}});
    EXPECT_TRUE(TakeSent().empty());
  }
  {
    // Deleted without a tear-down.
    DispatchToAccountServicesPolicy policy(mDispatcher, mHolder.Get(), Recorder());
    ASSERT_TRUE(policy.SetUp());
  }
  Deliver("BackupQueued", json{{"BackupId", "1"}});
  EXPECT_TRUE(TakeSent().empty());
}

// No recorder is passed, so updates take the real way through AccountServices to the fake server.
TEST_F(DispatchToAccountServicesPolicyTest, TheV1DialectSendsOnlyTheStatesItHasAnEndpointFor) {
  FakeAccountService fake;
  // AccountServices keeps state for the whole process. It is reset here so that earlier tests have
  // no influence, and again at the end so that these settings do not reach later ones.
  AccountServices::ResetProcessState();
  AccountServices::Seams seams;
  seams.bootstrap = [] {
    AccountServices::BootstrapSettings settings;
    settings.apiVersion = 1;
    // The fake is created without the TLS option here, so plain HTTP has to be used to reach it.
    settings.https = false;
    return settings;
  };
  AccountServices::SetSeams(seams);
  mHolder.Get().SetAuthToken(CleanString(fake.IssueToken()));
  // Replaces the host from the constructor with the fake's address. The holder has to read the
  // file again before the policy handles an event.
  WriteRegisteredBootstrap(mFolder.Get() / "bootstrap.json", {{"ApiHostName", fake.Host()}});
  mHolder.Get().Bootstrap(Path((mFolder.Get() / "bootstrap.json").string()));

  DispatchToAccountServicesPolicy policy(mDispatcher, mHolder.Get());
  ASSERT_TRUE(policy.SetUp());
  {
    LogCapture capture;
    // This dialect has no endpoint for a completed backup. The update ends as a warning with code
    // 9011, and no request goes out.
    Deliver("BackupCompleted", json{{"BackupId", "42"}});
    EXPECT_TRUE(fake.Requests().empty());
    const std::vector<std::string> warnings = capture.Messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Ex Code(9011)"), std::string::npos) << warnings[0];
  }
  // The failure above did not end the subscriptions: both of these are sent, in the order of
  // delivery.
  Deliver("BackupQueued", json{{"BackupId", "42"}});
  Deliver("CleanupInProgress", json{{"CleanupId", "7"}});
  const std::vector<FakeRequest> sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // The state is expressed by the path alone; the body carries only the id.
  EXPECT_EQ(sent[0].path, "/v1.0/backup/queued");
  EXPECT_EQ(json::parse(sent[0].body), (json{{"BackupId", "42"}}));
  EXPECT_EQ(sent[1].path, "/v1.0/cleanup/inprogress");
  AccountServices::ResetProcessState();
}

}  // namespace
}  // namespace zel::test
