// The start of cleanups: a "StartCleanup" request, from the event endpoint or from the end of a backup, becomes a
// cleanup job for each configured volume the request's URI names.

#include "jobs/BackupManager.h"

#include "config/BackupConfig.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/RsaKeyPair.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "jobs/Cleanup.h"
#include "jobs/JobNames.h"
#include "services/AccountServices.h"
#include "tasks/DispatcherEvent.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <vector>

namespace zel {

// Cleanup requests pass through here in stages, and a failure in one keeps the later ones from
// running. StartCleanup first decrypts the password, then reads the identifier, the volume and the
// deep flag from the event. CleanupVolumes checks that password against every volume the URI
// selects, before anything is sent or queued. When the event carries an empty identifier, the
// account service then supplies one. ScheduleCleanup finally queues one job per volume, all under
// the task name derived from that single identifier.
std::string BackupManager::GetCleanupTaskName(const std::string& cleanupId) {
  return CleanupTaskName(cleanupId);
}

// RunHandler asserts that the event is not null before it runs the body, so StartCleanup may
// dereference it unchecked. Failures end in RunHandler, which logs them as its refusal limit
// admits; only a thread interruption travels on to the caller.
void BackupManager::OnStartCleanup(EventPtr event) {
  ZEL_TRACE();
  // Each step frames its own failures; the handler adds no layer of its own.
  RunHandler("zel::BackupManager::OnStartCleanup", event, ExCode::None, "", "", [&] { StartCleanup(event); });
}

// The stages have separate try blocks so that each failure carries its own code: a standard
// exception becomes InvalidKey while the password is read, and MalformedData while the other
// fields are. An Exception keeps its own code and gains a stack frame.
void BackupManager::StartCleanup(const EventPtr& event) {
  std::string cleanupId;
  bool deepValidation = false;
  std::shared_ptr<VolumeConfig> volumeFromEvent;
  SecureString password;

  // The password: decrypted with the agent's key pair; an encrypted volume needs one.
  try {
    const nlohmann::json& source = event->GetPayload().at("VolumeSource");
    const nlohmann::json& passwordValue = source.at("Password");
    // A null password and an empty string both mean that none was given, and skip decryption. A
    // missing "Password" member is different: at() throws, and the request is refused.
    const std::string ciphertext = passwordValue.is_null() ? std::string() : passwordValue.get<std::string>();
    if (!ciphertext.empty()) {
      std::shared_ptr<RsaKeyPair> keyPair;
      // Copying the shared pointer out keeps the key pair alive after the callback returns, so the
      // decryption does not have to run inside the configuration read.
      GetConfiguration().ReadBootstrapConfig(
          [&](const BootstrapConfig& bootstrap) { keyPair = bootstrap.mRsaKeyPair; });
      ZEL_ASSERT_NOT_NULL(keyPair);
      password = keyPair->PrivateDecrypt(ciphertext);
    }
    const std::string& volume_password_ciphertext = ciphertext;
    // The test is on the ciphertext, so an encrypted volume with a null or empty password is
    // refused before any volume is looked up. "EncryptionEnabled" must be present and a boolean;
    // otherwise the JSON library throws.
    if (source.at("EncryptionEnabled").get<bool>()) {
      ZEL_ASSERT(!volume_password_ciphertext.empty());
    }
  } catch (Exception& exception) {
    exception.AddStackFrame(
        boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, ""));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& exception) {
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::InvalidKey, exception);
  }

  // The identifier, the volume and the deep flag.
  const std::string malformed = "StartCleanup event data wasn't formatted correctly";
  try {
    // An empty string is accepted here and means that no record exists yet; the identifier is then
    // requested further down. An integer such as 42 becomes the text "42", while a missing or null
    // member refuses the request.
    cleanupId = GetStringOrInteger(event->GetPayload(), "CleanupId");
    volumeFromEvent = GetVolumeConfig(event);
    // The flag is optional, so its failures are caught here and do not reach the outer handlers. A
    // missing member or a wrong type, such as the string "true", logs a warning and leaves the
    // value false; null gives false without a warning.
    try {
      const nlohmann::json& deep = event->GetPayload().at("DeepValidation");
      deepValidation = deep.is_null() ? false : deep.get<bool>();
    } catch (const Exception& exception) {
      ZEL_LOG_WARN("Deep validation flag not provided to cleanup; proceeding with deep validation turned off.");
      ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_WARN("Deep validation flag not provided to cleanup; proceeding with deep validation turned off.");
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& exception) {
      ZEL_LOG_WARN("Deep validation flag not provided to cleanup; proceeding with deep validation turned off.");
      ZEL_LOG_WARN("std::exception in zel::BackupManager::OnStartCleanup at " << __LINE__ << " (" << exception.what()
                                                                              << ")");
    }
    const std::shared_ptr<VolumeConfig>& volume_config_from_evt = volumeFromEvent;
    ZEL_ASSERT(volume_config_from_evt != NULL);
  } catch (Exception& exception) {
    exception.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                               ExCode::MalformedData, malformed));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& exception) {
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::MalformedData,
                    malformed + " - " + exception.what());
  }

  try {
    // Everything the agent can refuse by itself is settled before anything is sent: a record the account service
    // opened for a cleanup that is then refused would never be finished.
    const std::vector<VolumeConfig> volumes = CleanupVolumes(*volumeFromEvent, password);
    if (cleanupId.empty()) {
      std::string host;
      std::int64_t agentId = 0;
      // The host name and agent id are copied out first, so the call to the account service
      // happens after the configuration read has ended.
      GetConfiguration().ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) {
        host = bootstrap.mHostName;
        agentId = static_cast<std::int64_t>(bootstrap.mAgentId);
      });
      cleanupId = AccountServices::SendScheduledCleanupStarted(host, GetConfiguration().GetAuthToken(), agentId);
    }
    ScheduleCleanup(cleanupId, volumes, password, deepValidation);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

// The result is all or nothing: one mismatch throws and drops the volumes already collected.
// Suppose the URI selects two volumes and the agent holds a password for the first only. With a
// password the second is refused, without one the first is, so no request can clean both together.
std::vector<VolumeConfig> BackupManager::CleanupVolumes(const VolumeConfig& volumeFromEvent,
                                                        const SecureString& password) const {
  ZEL_TRACE();
  CheckConfiguredVolume(volumeFromEvent.GetUri(), GetConfiguration(), "clean");
  std::vector<VolumeConfig> volumes;
  for (const boost::property_tree::ptree& entry :
       ConfiguredVolumeEntries(volumeFromEvent.GetUri(), GetConfiguration())) {
    VolumeConfig volume(mCacheDirectory, entry);
    // Only the password the agent holds for the volume opens a cleanup of it.
    const std::string uri = volume.GetUri();
    const bool held = GetConfiguration().VolumeHasPassword(uri);
    if (password.NotEmpty()) {
      if (!held) {
        ZEL_THROW(ExCode::VolumePassword, "User supplied a password but it could not be verified");
      }
      if (!(GetConfiguration().GetVolumePassword(uri) == password)) {
        ZEL_THROW(ExCode::VolumePassword, "User-supplied password is invalid");
      }
    } else if (held) {
      ZEL_THROW(ExCode::VolumePassword, "Password required");
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

void BackupManager::ScheduleCleanup(const std::string& cleanupId, const std::vector<VolumeConfig>& volumes,
                                    const SecureString& password, bool deepValidation) {
  ZEL_TRACE();
  const boost::property_tree::ptree configurations = GetConfiguration().GetSection("BackupConfigurations");
  // Each volume's job gets only the backup configurations whose volume URI equals its own. A
  // volume that no configuration matches is still queued, with an empty list.
  for (const VolumeConfig& volume : volumes) {
    std::vector<BackupConfig> backupConfigs;
    for (const auto& configuration : configurations) {
      BackupConfig config(configuration.second);
      if (config.GetVolumeUri() == volume.GetUri()) {
        backupConfigs.push_back(std::move(config));
      }
    }

    const std::string name = GetCleanupTaskName(cleanupId);
    ZEL_LOG_INFO("STAGE: Scheduling cleanup operation -- taskname=" << name);
    Cleanup job(cleanupId, volume, password, std::move(backupConfigs), mCacheDirectory, deepValidation);
    // The services must be set before queuing: QueueTask takes a boost::function, which stores a
    // copy of the job, so a later change to this object would not reach the task.
    job.SetServices(mSeams.services);
    QueueTask(name, JOB_TASK_GROUP, job);
    // The state is published once per volume, and only after its task was queued, so a failure to
    // queue announces nothing for that volume.
    Cleanup::PublishState("CleanupQueued", cleanupId, mSeams.services.dispatcher);
  }
}

}  // namespace zel
