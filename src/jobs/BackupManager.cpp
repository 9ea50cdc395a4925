// The backup manager's construction and subscriptions, the reading of identifiers, the failure layers every
// handler shares, and the start of backups and backup previews.

#include "jobs/BackupManager.h"

#include "bundles/UploadHelpers.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "foundation/Checks.h"
#include "jobs/Backup.h"
#include "jobs/BackupPreview.h"
#include "jobs/JobNames.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PayloadRedaction.h"
#include "tasks/RefusalTeller.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <sstream>
#include <utility>

namespace zel {

// Handlers hold the lock shared while they run; the destructor takes it alone, so it waits for them, and marks the
// manager gone for any handler that starts afterwards.
struct BackupManager::Liveness {
  std::shared_mutex mutex;
  bool alive = true;  // guarded by mutex
};

BackupManager::BackupManager(const Path& cacheDirectory, const Path& vssDirectory, bool rescheduleOnConfigurationLoaded,
                             Seams seams)
    : mCacheDirectory(cacheDirectory),
      mVssDirectory(vssDirectory),
      mLogger(GetNamedLogger("BackupMgr")),
      mSeams(std::move(seams)),
      mRefusals(RefusalTeller::Make(
          mLogger, RefusalTeller::QueueTask([pool = &GetTaskmaster()](Task* task) { pool->Queue(task); }), mSeams.now,
          mSeams.refusalWindow.value_or(std::chrono::milliseconds(kRefusalWindow)))),
      mLiveness(std::make_shared<Liveness>()) {
  using Member = void (BackupManager::*)(EventPtr);
  std::vector<std::pair<const char*, Member>> handlers = {
      {"StartBackup", &BackupManager::OnStartBackup},
      {"StopBackup", &BackupManager::OnStopBackup},
      {"StartBackupPreview", &BackupManager::OnStartBackupPreview},
      {"StartRestore", &BackupManager::OnStartRestore},
      {"StopRestore", &BackupManager::OnStopRestore},
      {"StartCleanup", &BackupManager::OnStartCleanup},
      {"StopCleanup", &BackupManager::OnStopCleanup},
  };
  if (rescheduleOnConfigurationLoaded) {
    handlers.emplace_back("ConfigurationLoaded", &BackupManager::OnRescheduleBackups);
  }
  Dispatcher& dispatcher = mSeams.services.GetDispatcher();
  try {
    for (const auto& [channel, member] : handlers) {
      mConnections.push_back(
          dispatcher.Subscribe(channel, [this, liveness = mLiveness, member = member](EventPtr event) {
            std::shared_lock<std::shared_mutex> running(liveness->mutex);
            if (liveness->alive) {
              (this->*member)(std::move(event));
            }
          }));
    }
  } catch (...) {
    for (boost::signals2::connection& connection : mConnections) {
      connection.disconnect();
    }
    throw;
  }
}

BackupManager::~BackupManager() {
  for (boost::signals2::connection& connection : mConnections) {
    connection.disconnect();
  }
  std::unique_lock<std::shared_mutex> noneRunning(mLiveness->mutex);
  mLiveness->alive = false;
  mRefusals->TellNow();
}

// ---- Request reading ----

namespace {

// The members of a volume source that zel::VolumeConfig reads, in the order of the JSON library's objects.
constexpr const char* kVolumeViewMembers[] = {"BackupVaultId", "DataServicesDomain", "EncryptionEnabled",
                                              "NetworkDrives", "Uri"};

}  // namespace

std::string BackupManager::GetStringOrInteger(const nlohmann::json& payload, const std::string& key) {
  const nlohmann::json& value = payload.at(key);
  if (value.is_string()) {
    return value.get<std::string>();
  }
  // Identifiers are 64-bit: a value beyond 32 bits keeps all its digits.
  if (value.is_number_unsigned()) {
    return std::to_string(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return std::to_string(value.get<std::int64_t>());
  }
  ZEL_THROW(ExCode::AssertFailed, "Type must be string or int");
}

std::string BackupManager::GetConfigurationId(const nlohmann::json& payload, const std::string& key) {
  return string::StripQuotes(payload.at(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string BackupManager::VolumeViewText(const nlohmann::json& payload) {
  const nlohmann::json& source = payload.at("VolumeSource");
  // Anything but an object is the JSON library's type error.
  static_cast<void>(source.get_ref<const nlohmann::json::object_t&>());
  // Only the members the volume view reads reach the property tree, whose nodes cost a hundred bytes each: a wide
  // member it never reads would cost the agent a hundred times its text. Each is written with every character
  // outside ASCII escaped, so that the property tree's reader takes any text.
  std::string text = "{";
  for (const char* name : kVolumeViewMembers) {
    if (const auto member = source.find(name); member != source.end()) {
      text += (text.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":";
      text += member->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
  }
  text += "}";
  if (text.size() > kMaxVolumeViewTextBytes) {
    ZEL_THROW(ExCode::MalformedData, "The request's volume source is too long to read (" + std::to_string(text.size()) +
                                         " bytes of the members a volume is read from; at most " +
                                         std::to_string(kMaxVolumeViewTextBytes) + ")");
  }
  return text;
}

std::shared_ptr<VolumeConfig> BackupManager::GetVolumeConfig(const EventPtr& event) const {
  ZEL_ASSERT_NOT_NULL(event);
  const std::string text = VolumeViewText(event->GetPayload());
  ZEL_LOG_TRACE("volume source raw: " << RedactedPayloadText(event->GetPayload().at("VolumeSource")));
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  try {
    return std::make_shared<VolumeConfig>(mCacheDirectory, tree);
  }
  ZEL_CATCH_AND_RETHROW()
}

// ---- Failure layers ----

// The error's full text is built where it arose, and the frames added here do not change it: RunHandler tells it,
// once, with the request (a line here too repeated it for every request an answer may hold).
void BackupManager::RunFramed(ExCode::Type code, const std::string& message, const Body& block) {
  try {
    block();
  } catch (Exception& exception) {
    exception.AddStackFrame(
        boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, code, message));
    throw;
  }
}

bool BackupManager::TellRefusal() {
  return mRefusals->Admit();
}

void BackupManager::RunHandler(const char* handlerName, const EventPtr& event, ExCode::Type code,
                               const std::string& message, const std::string& standardErrorPrefix, const Body& body) {
  // The request as it came, without its secrets: a malformed one is only ever seen here.
  const auto payload = [&event] { return event ? RedactedPayloadText(event->GetPayload()) : std::string("null event"); };
  std::string standardError;  // the body's line for a standard exception, told with the refusal
  try {
    try {
      ZEL_ASSERT_NOT_NULL(event);
      body();
    } catch (Exception& exception) {
      if (code != ExCode::None) {
        exception.AddStackFrame(
            boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, code, message));
      }
      throw;
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (const std::exception& exception) {
      standardError = "Exception: " + standardErrorPrefix + exception.what();
      throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, code, exception);
    }
  } catch (const Exception& exception) {
    if (TellRefusal()) {
      if (!standardError.empty()) {
        ZEL_LOG_ERROR(standardError);
      }
      ZEL_LOG_ERROR(payload());
      ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    }
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_ERROR(payload());
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& exception) {
    if (TellRefusal()) {
      ZEL_LOG_ERROR(payload());
      ZEL_LOG_WARN("std::exception in " << handlerName << " at " << __LINE__ << " (" << exception.what() << ")");
    }
  }
}

void BackupManager::QueueTask(const std::string& name, const std::string& group, const boost::function<void()>& work) {
  if (mSeams.onQueue) {
    mSeams.onQueue(name, group, work);
  }
  GetTaskmaster().Queue(new Task(name, group, work, GetImmediateSchedule()));
}

// ---- Backups and previews ----

void BackupManager::OnStartBackup(EventPtr event) {
  ZEL_TRACE();
  RunHandler("zel::BackupManager::OnStartBackup", event, ExCode::OnDemandBackup, "Failed to start an on-demand backup",
             "", [&] {
               const nlohmann::json& payload = event->GetPayload();
               const std::string requestId = event->GetRequestId();
               std::string configurationId;
               std::string backupId;
               RunFramed(ExCode::MalformedData, "StartBackup event data wasn't formatted correctly", [&] {
                 configurationId = GetConfigurationId(payload, "BackupConfigurationId");
                 ZEL_LOG_INFO("configuration ID: " << configurationId);
                 backupId = GetStringOrInteger(payload, "BackupId");
                 ZEL_LOG_INFO("backup ID: " << backupId);
               });
               ZEL_LOG_INFO("STAGE: Scheduling backup (backup_id = " << backupId << ", configuration_id = "
                                                                     << configurationId << ") to run immediately");
               Backup job(backupId, configurationId, requestId, mCacheDirectory, mVssDirectory);
               job.SetServices(mSeams.services);
               QueueTask(ManualBackupTaskName(backupId, configurationId), JOB_TASK_GROUP, job);
               Backup::PublishState("BackupQueued", backupId, configurationId, mSeams.services.dispatcher);
             });
}

void BackupManager::OnStartBackupPreview(EventPtr event) {
  ZEL_TRACE();
  RunHandler("zel::BackupManager::OnStartBackupPreview", event, ExCode::SchedulePreview,
             "Failed to schedule a backup preview", "", [&] {
               const nlohmann::json& payload = event->GetPayload();
               std::string configurationId;
               std::string previewId;
               RunFramed(ExCode::MalformedData, "StartBackupPreview event data wasn't formatted correctly", [&] {
                 configurationId = GetConfigurationId(payload, "BackupConfigurationId");
                 previewId = payload.at("BackupPreviewId").get<std::string>();
               });
               ZEL_LOG_INFO("STAGE: Scheduling backup preview (configuration ID " << configurationId
                                                                                  << ") to run immediately");
               BackupPreview job(configurationId, previewId, mCacheDirectory);
               job.SetServices(mSeams.services);
               QueueTask(BackupPreviewTaskName(configurationId), JOB_TASK_GROUP, job);
             });
}

}  // namespace zel
