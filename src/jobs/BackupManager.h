#pragma once

// zel::BackupManager: turns the commands of the event endpoint and every configuration load into jobs on the
// thread pool. It only subscribes handlers: a handler reads its request from the event, builds a job
// (zel::Backup, zel::BackupPreview, zel::Restore, zel::Cleanup, or a zel::StopOperation for a stop), wraps it in a
// task and queues it. It never runs a job and keeps no record of what it queued: what is queued or running is
// known only to the pool, by the task names of JobNames.h, and the stop handlers cancel jobs by those names.
//
// Channels and handlers, subscribed by the constructor in this order:
//   "StartBackup"          OnStartBackup          a zel::Backup as ManualBackupTaskName, then "BackupQueued"
//   "StopBackup"           OnStopBackup           a stop task "Cancel backup for backup ID <id> external config ID
//                                                 <config>": cancels BackupStopKey, then "BackupStopped"
//   "StartBackupPreview"   OnStartBackupPreview   a zel::BackupPreview as BackupPreviewTaskName
//   "StartRestore"         OnStartRestore         a zel::Restore as RestoreTaskName, then "RestoreQueued"
//   "StopRestore"          OnStopRestore          "Cancel restore for restore ID <id>": RestoreStopKey,
//   "RestoreStopped" "StartCleanup"         OnStartCleanup         a zel::Cleanup per configured volume of the
//   request's URI, as
//                                                 CleanupTaskName, each followed by "CleanupQueued"
//   "StopCleanup"          OnStopCleanup          "Cancel cleanup for cleanup ID <id>": CleanupStopKey,
//                                                 "CleanupStopped"
//   "ConfigurationLoaded"  OnRescheduleBackups    (only when asked for) the backup schedulers rebuilt
// Jobs go to JOB_TASK_GROUP and run one at a time; stop tasks have no group, so they run while the job they stop
// holds the group. Schedulers live in SCHEDULER_TASK_GROUP.
//
// Identifiers in requests: backup, restore and cleanup ids are JSON strings or integers (any integer a JSON
// document can carry as a 64-bit signed or unsigned value, written as its decimal text); backup configuration ids
// are the JSON text of the value with one pair of enclosing double quotes removed. Every key a handler reads is
// required.
//
// Failures: every handler ends every failure itself: a malformed request is logged (its payload with "Password"
// and the other password members redacted, then the error) and dropped; nothing is queued or published for it. Of
// the refused requests, the first kRefusalsToldInFull of every kRefusalWindow (on the seams' clock) are told so in
// full; the others are counted, and told in one WARN line when the window is over (by a task queued then, by the next
// refusal, or by the destructor): "<n> more requests refused, not told one by one {seconds=<s>}". An endpoint's answer
// of a million refused commands writes a few dozen lines.
// A cleanup of a volume that is no configured one (CheckConfiguredVolume), or with a password that is not the one
// the agent holds, is dropped so (3039, 1003) before anything is sent, the account service's cleanup identifier
// included. Only a thread interruption leaves a handler.
//
// Threads: handlers run on pool workers, in the dispatcher's notifications, possibly several at once; they share
// only the members set at construction. Reschedules are serialised among themselves, so two configuration loads
// in quick succession never leave two schedulers for one configuration. The destructor disconnects the handlers
// and waits for those still running, so no event reaches a destroyed manager.
//
// Ownership: the services in the seams are borrowed and must outlive the manager and every job it queued.

#include "config/BackupSchedule.h"
#include "foundation/ExCode.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "jobs/JobServices.h"
#include "tasks/RefusalTeller.h"
#include "tasks/Schedule.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zel {

class DispatcherEvent;
class SecureString;
class TaskKillerActions;
class VolumeConfig;

// What the manager reaches; the agent uses the defaults.
struct BackupManagerSeams {
  // The pool, dispatcher and configuration holder of the manager and of every job it builds (each job gets a
  // copy); null members: the process-wide ones.
  JobServices services;
  // The clock and reload of the backup schedules; a null holder there is the services' holder.
  BackupScheduleSeams schedules;
  // Sees every task the manager is about to queue: its name, its group (empty for none) and its work. For tests.
  std::function<void(const std::string& name, const std::string& group, const boost::function<void()>& work)> onQueue;
  // The clock of the count of refused requests, and how long a window of it lasts; empty: the steady clock, and
  // BackupManager::kRefusalWindow.
  NowFunction now;
  std::optional<std::chrono::milliseconds> refusalWindow;
};

class BackupManager : private boost::noncopyable {
 public:
  using EventPtr = boost::shared_ptr<DispatcherEvent>;
  using Seams = BackupManagerSeams;

  // Of the requests the handlers refuse, the first kRefusalsToldInFull of each kRefusalWindow are told in full
  // (RefusalTeller).
  static constexpr std::size_t kRefusalsToldInFull = RefusalTeller::kToldInFull;
  static constexpr std::chrono::seconds kRefusalWindow = RefusalTeller::kWindow;

  // Copies both folders and subscribes the handlers (the last one only with rescheduleOnConfigurationLoaded).
  // A failed subscription (9001 for a channel the dispatcher lacks) fails the constructor, with nothing left
  // subscribed.
  BackupManager(const Path& cacheDirectory, const Path& vssDirectory, bool rescheduleOnConfigurationLoaded,
                Seams seams = {});
  // Disconnects the handlers, then waits until none of them runs.
  ~BackupManager();

  // ---- Handlers: each takes the event of its channel; only a thread interruption leaves one ----
  void OnStartBackup(EventPtr event);
  void OnStartBackupPreview(EventPtr event);
  void OnRescheduleBackups(EventPtr event);
  void OnStartCleanup(EventPtr event);
  void OnStartRestore(EventPtr event);
  void OnStopBackup(EventPtr event);
  void OnStopRestore(EventPtr event);
  void OnStopCleanup(EventPtr event);

  // ---- Request reading ----

  // A backup, restore or cleanup id: a JSON string unchanged, an integer as its decimal text. A missing key throws
  // the JSON library's out_of_range; any other type 9001 "Type must be string or int".
  static std::string GetStringOrInteger(const nlohmann::json& payload, const std::string& key);
  // A backup configuration id: the value's JSON text without one pair of enclosing double quotes (a string "42" and
  // a number 42 both give 42). A missing key throws the JSON library's out_of_range.
  static std::string GetConfigurationId(const nlohmann::json& payload, const std::string& key);
  // The request's "VolumeSource" (required, an object) as a volume view over the cache directory, of the members
  // the view reads and nothing else (a member it does not read costs nothing). A zel::Exception of the view gets a
  // 9014 frame; JSON errors pass unchanged.
  std::shared_ptr<VolumeConfig> GetVolumeConfig(const EventPtr& event) const;
  // The text GetVolumeConfig hands to the property tree: an object of the members of the payload's "VolumeSource"
  // that the view reads, each written with every character outside ASCII escaped. JSON errors as GetVolumeConfig's;
  // a text longer than kMaxVolumeViewTextBytes throws zel::Exception 5007 "The request's volume source is too long
  // to read (...)". Pure; any thread.
  static std::string VolumeViewText(const nlohmann::json& payload);

  // ---- Cleanup scheduling ----

  // CleanupTaskName of the id.
  static std::string GetCleanupTaskName(const std::string& cleanupId);
  // The configured volumes a cleanup request names (ConfiguredVolumeEntries: its "Uri" or "FailoverUri", scheme and
  // host in any letter case), each after checking the request's password against the one the agent holds for the
  // entry's "Uri". 3039 "Agent cannot clean a volume not in the configuration {volume_uri=<uri>}" when none is
  // named; 1003 "User-supplied password is invalid", "User supplied a password but it could not be verified" or
  // "Password required". Sends nothing: a cleanup is refused before the account service opens a record of it.
  std::vector<VolumeConfig> CleanupVolumes(const VolumeConfig& volumeFromEvent, const SecureString& password) const;
  // Queues one cleanup of each volume (CleanupVolumes), with the backup configurations of its "Uri", and publishes
  // "CleanupQueued" for each.
  void ScheduleCleanup(const std::string& cleanupId, const std::vector<VolumeConfig>& volumes,
                       const SecureString& password, bool deepValidation);

 private:
  using Body = std::function<void()>;

  // The common failure layers of a handler: the body's layer (a zel::Exception framed with code and message, another
  // standard exception replaced by code and its text; with code None a zel::Exception passes unframed) and the
  // outermost layer that ends every failure. A failure is a refused request, told through mRefusals: the first ones
  // of a minute in full (the payload redacted at ERROR, a standard exception's text at ERROR with the prefix, the
  // error's full text at WARN), the others counted.
  void RunHandler(const char* handlerName, const EventPtr& event, ExCode::Type code, const std::string& message,
                  const std::string& standardErrorPrefix, const Body& body);
  // A block whose zel::Exception gets the frame (code, message) and goes on (told by RunHandler).
  void RunFramed(ExCode::Type code, const std::string& message, const Body& block);
  // Counts a refusal; whether it is told in full (queues the task that tells the count when the window is over).
  bool TellRefusal();

  // Builds the task and queues it on the pool (after the seams' observer has seen it).
  void QueueTask(const std::string& name, const std::string& group, const boost::function<void()>& work);
  // Queues a stop task for the key with the actions.
  void QueueStop(const std::string& stopTaskName, const std::string& key, boost::shared_ptr<TaskKillerActions> actions);

  void RescheduleBackups();
  void StartCleanup(const EventPtr& event);
  void StartRestore(const EventPtr& event);

  Configuration& GetConfiguration() const { return mSeams.services.GetConfiguration(); }
  Taskmaster& GetTaskmaster() const { return mSeams.services.GetTaskmaster(); }
  BackupScheduleSeams GetScheduleSeams() const;

  // The "BackupMgr" logger for the checks, traces and log lines of the members.
  const LoggerPtr& zelLogger() const { return mLogger; }

  // Set at construction, then only read.
  const Path mCacheDirectory;
  const Path mVssDirectory;
  LoggerPtr mLogger;
  const Seams mSeams;

  // Reschedules one at a time.
  std::mutex mRescheduleMutex;

  // The count of refused requests, shared with the task that tells it when a minute is over.
  const std::shared_ptr<RefusalTeller> mRefusals;

  // The subscriptions, and what tells a running handler that the manager is going away (see the destructor).
  struct Liveness;
  std::shared_ptr<Liveness> mLiveness;
  std::vector<boost::signals2::connection> mConnections;
};

}  // namespace zel
