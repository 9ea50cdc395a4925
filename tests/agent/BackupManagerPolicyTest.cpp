// The backup-manager policy: once set up, the manager answers its channels; once the policy is gone, nothing
// reaches it.

#include "AgentTestSupport.h"
#include "agent/BackupManagerPolicy.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace zel::test {
namespace {

using json = nlohmann::json;

// Drives a stop-backup event through a real dispatcher twice, once while the policy is alive and
// once after it is destroyed, and uses the names caught by the queue hook to tell whether the
// manager reacted.
TEST(BackupManagerPolicyTest, TheManagerAnswersItsChannelsWhileThePolicyLives) {
  TestHolder holder;
  Taskmaster pool;  // never runs: what the manager queues stays
  Dispatcher dispatcher(&pool);
  std::mutex mutex;
  std::vector<std::string> queued;
  BackupManagerSeams seams;
  seams.services.taskmaster = &pool;
  seams.services.dispatcher = &dispatcher;
  seams.services.configuration = &holder.Get();
  // Records just the task name; the callback is dropped, so no cancel work runs here.
  seams.onQueue = [&](const std::string& name, const std::string&, const boost::function<void()>&) {
    std::lock_guard<std::mutex> lock(mutex);
    queued.push_back(name);
  };
  const auto stopBackup = [&dispatcher] {
    dispatcher.AsyncNotifySubscribers(
        "StopBackup", boost::shared_ptr<DispatcherEvent>(
                          new DispatcherEvent("StopBackup", "", json{{"BackupId", "5"}, {"BackupConfigurationId", "9"}},
                                              DispatcherEvent::kSourceEndpoint, true)));
  };

  {
    // The inner scope ends the policy's life while the dispatcher and pool, declared earlier,
    // still exist for the second notification.
    BackupManagerPolicy policy(Path("/cache"), Path("/cache/vss"), seams);
    ASSERT_TRUE(policy.SetUp());
    ASSERT_NE(policy.GetBackupManager(), nullptr);
    stopBackup();
    // Read without waiting, so the hook must have fired before the notify call returned; 5 and 9
    // come from the event's JSON.
    EXPECT_EQ(queued, std::vector<std::string>{"Cancel backup for backup ID 5 external config ID 9"});
  }
  stopBackup();
  // Still one entry, the one from the first event; a subscription outliving the policy could add a
  // second.
  EXPECT_EQ(queued.size(), 1u);
}

}  // namespace
}  // namespace zel::test
