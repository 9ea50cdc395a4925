/*
 * Handles a request to encrypt a volume by making a master key in its storage and then storing the
 * matching password in the configuration. The handler refuses or fails as early as it can, because
 * no step is undone later. Success and every caught failure end in PublishResponse, which sends
 * the event and the notice separately; a failure is then thrown on to the caller.
 */
#include "commands/EnableVolumeEncryptionCommand.h"

#include "bundles/VolumeManager.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "services/AccountServices.h"
#include "tasks/DispatcherEvent.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {
namespace {

// Runs in the constructor's initialiser list because mServices is const and can't be completed
// afterwards. A notice supplied by the caller is kept. The default one leaves the volume URI
// unused, which is why PublishResponse can pass an empty text for it.
CommandServices WithEncryptionNotice(CommandServices services) {
  if (!services.notice) {
    services.notice = [](const std::string& host, const CleanString& authToken, const std::string& requestId,
                         const std::string&, bool succeeded) {
      AccountServices::SendVolumeEncryptionEnabled(host, authToken, requestId, succeeded);
    };
  }
  return services;
}

}  // namespace

EnableVolumeEncryptionCommand::EnableVolumeEncryptionCommand(const Path& cacheDirectory, CommandServices services)
    : AbstractDispatchCommand("EnableVolumeEncryption", "VolumeEncryptionEnabled"),
      mCacheDirectory(cacheDirectory),
      mServices(WithEncryptionNotice(std::move(services))) {}

EnableVolumeEncryptionCommand::~EnableVolumeEncryptionCommand() = default;

void EnableVolumeEncryptionCommand::Subscribe() {
  const boost::weak_ptr<EnableVolumeEncryptionCommand> self = weak_from_this();
  // weak_from_this gives an empty reference when no shared_ptr owns the command. Without this
  // check the subscription would succeed and WhileAlive would silently drop every event.
  ZEL_ASSERT(!self.expired());
  Subscribe(WhileAlive(self, &EnableVolumeEncryptionCommand::OnEnableEncryption));
}

void EnableVolumeEncryptionCommand::OnEnableEncryption(const boost::shared_ptr<DispatcherEvent>& request) {
  ZEL_TRACE();
  try {
    ZEL_ASSERT_NOT_NULL(request);
    const nlohmann::json& payload = request->GetPayload();
    // Read before the configuration is reloaded, so a request without this member fails without
    // that work.
    const std::string encryptedPassword = PayloadString(payload, "EncryptedPasswordHex");

    Configuration& configuration = mServices.GetConfiguration();
    // The volume is looked up in the configuration as it is now, not as it was at the last scheduled refresh.
    configuration.LoadConfiguration();
    const SecureString password = DecryptWithAgentKey(configuration, encryptedPassword);

    const std::string volumeUri = PayloadString(payload, "VolumeUri");
    ZEL_LOG_DEBUG("volume_uri = " << volumeUri);
    const VolumeConfig volume(mCacheDirectory, volumeUri, configuration);
    const bool markedEncrypted = volume.IsEncryptionEnabled();

    // Refused before the storage is touched: a volume that already runs encrypted keeps its key and password.
    if (markedEncrypted && configuration.VolumeHasPassword(volumeUri)) {
      ZEL_THROW(ExCode::InvalidKey, "Volume already has encryption password set");
    }

    const AbstractFsPtr volumeFs = mServices.CreateFs(volumeUri, SecureString());
    ZEL_ASSERT_NOT_NULL(volumeFs);
    // False means that a key object was already there, and that it was left as it is.
    if (!VolumeManager::CreateMasterKeyIfMissing(*volumeFs, password)) {
      if (markedEncrypted) {
        ZEL_THROW(ExCode::AlreadyExists, std::string());
      }
      // A key left by an earlier encryption of a volume that is not encrypted now: kept aside under its ".bak" name,
      // never read again.
      VolumeManager::ArchiveMasterKey(*volumeFs);
      const bool created_on_retry = VolumeManager::CreateMasterKeyIfMissing(*volumeFs, password);
      // The old key has just been moved aside, so false here means that a key is present again,
      // and its password is not known to be this one. Stopping keeps the password from being
      // stored for a key it may not open.
      ZEL_ASSERT(created_on_retry);
    }

    // Comes after the key exists, so a failure in the storage steps never leaves a newly stored
    // password without its key.
    configuration.SetVolumeEncryptionPassword(volumeUri, password.ToCleanString());
    PublishResponse(request, true);
  } catch (Exception& e) {
    {
      // A pending interruption would otherwise fire at the next interruption point and could cut
      // off the failure answer. The inner block restores interruption before the exception travels
      // on.
      boost::this_thread::disable_interruption noInterruption;
      PublishResponse(request, false);
    }
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    {
      boost::this_thread::disable_interruption noInterruption;
      PublishResponse(request, false);
    }
    throw;
  } catch (const std::exception& e) {
    {
      boost::this_thread::disable_interruption noInterruption;
      PublishResponse(request, false);
    }
    ZEL_THROW(ExCode::MalformedData, e.what());
  }
}

void EnableVolumeEncryptionCommand::PublishResponse(const boost::shared_ptr<DispatcherEvent>& request, bool succeeded) {
  ZEL_LOG_DEBUG("Publishing response");
  try {
    DispatcherEvent response = CreateResponse(request, nlohmann::json::object());
    response.SetSucceeded(succeeded);
    mServices.Publish(response, false);
  }
  ZEL_CATCH_AND_LOG()
  try {
    // A null request fails the handler's own check and still arrives here through its catch block,
    // so it is tested again before its id is read. The failure is logged and no notice is sent.
    ZEL_ASSERT_NOT_NULL(request);
    const Configuration& configuration = mServices.GetConfiguration();
    mServices.notice(configuration.GetBootstrapConfig().mHostName, configuration.GetAuthToken(),
                     request->GetRequestId(), std::string(), succeeded);
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
