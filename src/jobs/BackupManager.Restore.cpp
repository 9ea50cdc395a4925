// The start of restores: a "StartRestore" request, which carries the source volume's settings and its password
// (encrypted with the agent's public key), becomes one restore job.

#include "jobs/BackupManager.h"

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/FsFilter.h"
#include "config/VolumeConfig.h"
#include "crypto/RsaKeyPair.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "jobs/JobNames.h"
#include "jobs/Restore.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace zel {

namespace {

// A snapshot id: any JSON integer that fits a signed 64-bit value.
std::int64_t ReadSnapshotId(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t id = value.get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::out_of_range("RestoreFromSnapshotId is out of range: " + std::to_string(id));
    }
    return static_cast<std::int64_t>(id);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  throw std::invalid_argument(std::string("RestoreFromSnapshotId must be an integer, not ") + value.type_name());
}

}  // namespace

void BackupManager::OnStartRestore(EventPtr event) {
  ZEL_TRACE();
  RunHandler("zel::BackupManager::OnStartRestore", event, ExCode::StartRestore, "Failed to restore a snapshot", "",
             [&] {
               RunFramed(ExCode::MalformedData, "StartRestore event data wasn't formatted correctly",
                         [&] { StartRestore(event); });
             });
}

void BackupManager::StartRestore(const EventPtr& event) {
  const nlohmann::json& payload = event->GetPayload();
  const std::string requestId = event->GetRequestId();

  const std::string restoreId = GetStringOrInteger(payload, "RestoreId");
  const std::string configurationId = GetConfigurationId(payload, "RestoreBackupConfigurationId");
  const std::int64_t snapshotId = ReadSnapshotId(payload.at("RestoreFromSnapshotId"));
  const bool overwrite = payload.at("OverwriteFiles").get<bool>();
  const std::string destination = payload.at("Destination").get<std::string>();
  const nlohmann::json& inclusions = payload.at("Inclusions");
  const nlohmann::json& exclusions = payload.at("Exclusions");
  static_cast<void>(inclusions.get_ref<const nlohmann::json::array_t&>());
  static_cast<void>(exclusions.get_ref<const nlohmann::json::array_t&>());

  ZEL_LOG_INFO("Restore ID: " << restoreId);
  ZEL_LOG_INFO("Backup config ID: " << configurationId);
  ZEL_LOG_INFO("Snapshot ID: " << snapshotId);
  ZEL_LOG_INFO("Does " << (overwrite ? "" : "not") << " overwrite existing files");
  ZEL_LOG_INFO("Restore destination:" << destination);
  ZEL_LOG_INFO("Inclusions array size: " << inclusions.size());
  ZEL_LOG_INFO("Exclusions array size: " << exclusions.size());

  std::shared_ptr<VolumeConfig> volume;
  try {
    volume = GetVolumeConfig(event);
  }
  ZEL_CATCH_AND_RETHROW()

  // The password never exists here outside a SecureString.
  SecureString password;
  try {
    const nlohmann::json& passwordValue = payload.at("VolumeSource").at("Password");
    const std::string ciphertext = passwordValue.is_null() ? std::string() : passwordValue.get<std::string>();
    if (!ciphertext.empty()) {
      std::shared_ptr<RsaKeyPair> keyPair;
      GetConfiguration().ReadBootstrapConfig(
          [&](const BootstrapConfig& bootstrap) { keyPair = bootstrap.mRsaKeyPair; });
      ZEL_ASSERT_NOT_NULL(keyPair);
      password = keyPair->PrivateDecrypt(ciphertext);
    }
  } catch (Exception& exception) {
    exception.AddStackFrame(
        boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, ""));
    throw;
  }

  // A request may name hundreds of thousands of filters: the lines above count them, and none is logged alone (a line
  // each made the handler far slower than the poller, and pushed every earlier log out).
  const FsFilterListPtr inclusionFilters = boost::make_shared<FsFilterList>();
  std::size_t streams = 0;
  for (const nlohmann::json& element : inclusions) {
    const std::string pattern = element.at("Pattern").get<std::string>();
    const std::string type = element.at("Type").get<std::string>();
    if (type == "Stream") {
      // A stream inclusion names a script of the backup side; a restore never runs it. Its arguments may hold
      // credentials (a database password): they stay out of the log.
      static_cast<void>(element.at("Script").get<std::string>());
      static_cast<void>(element.at("Args").get<std::string>());
      ++streams;
      continue;
    }
    inclusionFilters->emplace_back(pattern, type);
  }
  if (streams > 0) {
    ZEL_LOG_INFO("Stream inclusions, which a restore does not run: " << streams);
  }
  const FsFilterListPtr exclusionFilters = boost::make_shared<FsFilterList>();
  for (const nlohmann::json& element : exclusions) {
    const std::string pattern = element.at("Pattern").get<std::string>();
    const std::string type = element.at("Type").get<std::string>();
    exclusionFilters->emplace_back(pattern, type);
  }

  ZEL_LOG_INFO("STAGE: Scheduling restore (configuration_id = " << configurationId << ", snapshot_id = " << snapshotId
                                                                << ") to run immediately");
  const std::string name = RestoreTaskName(restoreId, configurationId, snapshotId);
  if (IsDebugLoggingEnabled()) {
    ZEL_LOG_DEBUG("Taskmaster tasks before scheduling restore: " << GetTaskmaster().ListTasks());
    ZEL_LOG_DEBUG("Taskmaster threads before scheduling restore: " << GetTaskmaster().ListThreads());
  }
  Restore job(restoreId, configurationId, snapshotId, destination, overwrite, inclusionFilters, exclusionFilters,
              requestId, *volume, password, mCacheDirectory);
  job.SetServices(mSeams.services);
  QueueTask(name, JOB_TASK_GROUP, job);
  ZEL_LOG_INFO("Queued restore with ID: " << restoreId);
  Restore::PublishState("RestoreQueued", restoreId, configurationId, mSeams.services.dispatcher);
}

}  // namespace zel
