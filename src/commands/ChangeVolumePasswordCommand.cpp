#include "commands/ChangeVolumePasswordCommand.h"

#include "bundles/VolumeManager.h"
#include "commands/SecureDelete.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/EncryptedData.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/CleanJson.h"
#include "foundation/Hexadecimal.h"
#include "foundation/WholeFile.h"
#include "services/AccountServices.h"
#include "tasks/DispatcherEvent.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <utility>

namespace zel {
namespace {

// The text behind the built-in pass phrase of "cpr.txt"; every file written without the pass-phrase variable is
// encrypted under the hexadecimal text of its bytes and its terminating zero, so it never changes.
constexpr char kBuiltInPassPhraseText[] =
    "https://agent.stowagent.invalid/cpr?rid=4f6e2b1a-93c7-4d58-a0e2-7b9c1d3f5e86";
static_assert(sizeof kBuiltInPassPhraseText == 77, "76 characters and the zero byte");

CommandServices WithNotice(CommandServices services) {
  if (!services.notice) {
    services.notice = &AccountServices::SendVolumePasswordChanged;
  }
  return services;
}

// A text member of a cached request; the JSON library's error when it is missing or not a text.
std::string CachedText(const CleanJson& payload, const char* key) {
  const CleanString& text = payload.at(key).get_ref<const CleanString&>();
  return std::string(text.begin(), text.end());
}

// Whether the volume's storage holds a master key object; a failed look is an exception, never a no.
bool HasMasterKey(AbstractFs& volumeFs) {
  return volumeFs.Exists(VolumeManager::GetMasterKeyPath(volumeFs));
}

// Whether the master key opens with the password; nothing when that cannot be told (the failure is logged). A
// volume without a master key has none that could have changed: no.
std::optional<bool> KeyOpensWith(AbstractFs& volumeFs, const SecureString& password, const std::string& volumeUri) {
  try {
    if (!HasMasterKey(volumeFs)) {
      ZEL_LOG_WARN("The volume has no master key: its password did not change {volume_uri=" << volumeUri << "}");
      return false;
    }
    return VolumeManager::VerifyMasterKeyPassword(volumeFs, password);
  }
  ZEL_CATCH_AND_LOG()
  return std::nullopt;
}

bool IsThreadInterruption() {
  try {
    throw;
  } catch (const boost::thread_interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The text of the exception being handled, for a log line.
std::string CurrentFailureText() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.GetFullDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

CleanString CachedRequestPassPhrase() {
  if (const char* configured = std::getenv(kCachedRequestPassPhraseVariable); configured != nullptr && *configured) {
    return CleanString(configured);
  }
  CleanString passPhrase;
  string::BytesToHex(kBuiltInPassPhraseText, sizeof kBuiltInPassPhraseText, passPhrase);
  return passPhrase;
}

ChangeVolumePasswordCommand::ChangeVolumePasswordCommand(const Path& cacheDirectory, CommandServices services)
    : AbstractDispatchCommand("ChangeVolumePassword", "VolumePasswordChanged"),
      mCacheDirectory(cacheDirectory),
      mServices(WithNotice(std::move(services))) {}

ChangeVolumePasswordCommand::~ChangeVolumePasswordCommand() = default;

void ChangeVolumePasswordCommand::Subscribe() {
  const boost::weak_ptr<ChangeVolumePasswordCommand> self = weak_from_this();
  ZEL_ASSERT(!self.expired());
  Subscribe(WhileAlive(self, &ChangeVolumePasswordCommand::OnChangePassword));
}

void ChangeVolumePasswordCommand::DetectCrashAndRecover() {
  ZEL_TRACE();
  boost::lock_guard<boost::mutex> serialised(mChangeLock);
  const boost::property_tree::ptree volumes = mServices.GetConfiguration().GetSection("Volumes");
  // One volume that cannot be settled (its storage unreachable, the notice refused) must not keep the agent from
  // starting: it is logged, its file stays for the next attempt (the next configuration load or start), and the
  // other volumes are settled.
  for (const auto& volume : volumes) {
    const std::string volumeUri = volume.second.get<std::string>("Uri", std::string());
    if (!VolumeConfig::NamesCacheFolders(volumeUri)) {
      // A change of such a volume fails before its file could be written, so none can be waiting: nothing to
      // settle, at every start and load alike.
      ZEL_LOG_DEBUG("A configured volume names no cache folder: no password change to settle {volume_uri=" << volumeUri
                                                                                                           << "}");
      continue;
    }
    try {
      CleanJson cached;
      if (ReadCachedRequest(cached, volumeUri)) {
        RecoverCachedRequest(cached, volumeUri);
      }
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (...) {
      ZEL_LOG_ERROR(
          "The interrupted password change of a volume could not be settled; its cached request is kept "
          "for the next attempt {volume_uri="
          << volumeUri << "}\n"
          << CurrentFailureText());
    }
  }
}

void ChangeVolumePasswordCommand::OnChangePassword(const boost::shared_ptr<DispatcherEvent>& request) {
  ZEL_TRACE();
  boost::lock_guard<boost::mutex> serialised(mChangeLock);
  std::string volumeUri;
  AbstractFsPtr volumeFs;
  SecureString newPassword;
  bool requestCached = false;

  // Stage 1: prepare, and change the master key.
  try {
    try {
      ZEL_ASSERT_NOT_NULL(request);
      const nlohmann::json& payload = request->GetPayload();
      ZEL_LOG_DEBUG("Parsing passwords (passwords not logged to protect the innocent)");
      const Configuration& configuration = mServices.GetConfiguration();
      const SecureString oldPassword =
          DecryptWithAgentKey(configuration, PayloadString(payload, "OldEncryptedPasswordHex"));
      newPassword = DecryptWithAgentKey(configuration, PayloadString(payload, "NewEncryptedPasswordHex"));
      volumeUri = PayloadString(payload, "VolumeUri");
      ZEL_LOG_DEBUG("volume_uri = " << volumeUri);
      CheckConfiguredVolume(volumeUri, configuration, "change the password of");
      volumeFs = mServices.CreateFs(volumeUri, SecureString());
      ZEL_ASSERT_NOT_NULL(volumeFs);

      // The file of an earlier change that did not finish (its password store failed, or the volume was not
      // configured at the last start) still tells how to finish it: removing it unread could leave the key
      // under a password the bootstrap settings do not hold.
      CleanJson unfinished;
      if (ReadCachedRequest(unfinished, volumeUri)) {
        ZEL_LOG_WARN("Found the cached request of an unfinished volume password change; finishing it first {volume_uri="
                     << volumeUri << "}");
        RecoverCachedRequest(unfinished, volumeUri);
      }

      CacheRequest(payload, volumeUri, request->GetRequestId());
      requestCached = true;
      VolumeManager::ChangeMasterKeyPassword(*volumeFs, oldPassword, newPassword);
    } catch (...) {
      if (!HandleFailedChange(request, volumeUri, volumeFs.get(), newPassword, requestCached)) {
        throw;
      }
    }
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)

  // Stage 2: store the new password. On a failure "cpr.txt" stays for the recovery at the next start.
  try {
    StoreNewPassword(volumeUri, newPassword);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::StdException)

  // Stage 3: answer and clean up.
  try {
    PublishResponse(request, volumeUri, true);
    RemoveCachedRequest(volumeUri);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::HttpRequestFailed)
}

bool ChangeVolumePasswordCommand::HandleFailedChange(const boost::shared_ptr<DispatcherEvent>& request,
                                                     const std::string& volumeUri, AbstractFs* volumeFs,
                                                     const SecureString& newPassword, bool requestCached) {
  const bool interrupted = IsThreadInterruption();
  if (interrupted) {
    ZEL_LOG_DEBUG("Thread interrupted");
  }
  boost::this_thread::disable_interruption noInterruption;

  // Once "cpr.txt" is written the key change has begun, and a failure may have come after the new key object was
  // stored (a lost answer from storage): the key itself tells.
  std::optional<bool> changed = false;
  if (requestCached && volumeFs != nullptr) {
    changed = KeyOpensWith(*volumeFs, newPassword, volumeUri);
  }
  if (changed == true && !interrupted) {
    ZEL_LOG_WARN(
        "The master key change reported a failure, but the key opens with the new password: the change "
        "goes on {volume_uri="
        << volumeUri << "}\n"
        << CurrentFailureText());
    return true;
  }

  PublishResponse(request, volumeUri, false);
  if (!requestCached) {
    return false;
  }
  if (changed == false) {
    try {
      RemoveCachedRequest(volumeUri);
    }
    ZEL_CATCH_AND_LOG()
  } else {
    ZEL_LOG_WARN(
        "The master key may be under the new password; the cached request is kept for the recovery at the "
        "next start {volume_uri="
        << volumeUri << "}");
  }
  return false;
}

void ChangeVolumePasswordCommand::StoreNewPassword(const std::string& volumeUri, const SecureString& newPassword) {
  Configuration& configuration = mServices.GetConfiguration();
  if (!configuration.VolumeHasPassword(volumeUri)) {
    ZEL_LOG_WARN("Volume did not have old encryption password set. Setting new one...");
  }
  configuration.SetVolumeEncryptionPassword(volumeUri, newPassword.ToCleanString());
}

void ChangeVolumePasswordCommand::PublishResponse(const boost::shared_ptr<DispatcherEvent>& request,
                                                  const std::string& volumeUri, bool succeeded) {
  ZEL_LOG_DEBUG("Publishing response");
  try {
    DispatcherEvent response = CreateResponse(request, nlohmann::json::object());
    response.SetSucceeded(succeeded);
    mServices.Publish(response, false);
  }
  ZEL_CATCH_AND_LOG()
  try {
    ZEL_ASSERT_NOT_NULL(request);
    const Configuration& configuration = mServices.GetConfiguration();
    mServices.notice(configuration.GetBootstrapConfig().mHostName, configuration.GetAuthToken(),
                     request->GetRequestId(), volumeUri, succeeded);
  }
  ZEL_CATCH_AND_LOG()
}

void ChangeVolumePasswordCommand::CacheRequest(const nlohmann::json& payload, const std::string& volumeUri,
                                               const std::string& requestId) {
  ZEL_TRACE();
  ZEL_ASSERT(!volumeUri.empty());
  bool written = false;
  try {
    // The request's id goes along, so that a change finished by the recovery is reported as this request's.
    nlohmann::json cached = payload;
    if (!requestId.empty()) {
      cached[kCachedRequestIdMember] = requestId;
    }
    const CleanString plaintext(cached.dump());
    const std::string text = string::Encrypt(plaintext, CachedRequestPassPhrase());
    written = WriteWholeFile(text, GetCachedRequestPath(volumeUri), false);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::WriteFailed)
  if (!written) {
    ZEL_THROW(ExCode::WriteFailed, std::string());
  }
}

bool ChangeVolumePasswordCommand::ReadCachedRequest(CleanJson& payload, const std::string& volumeUri) {
  ZEL_TRACE();
  ZEL_ASSERT(!volumeUri.empty());
  const Path path = GetCachedRequestPath(volumeUri);
  std::string text;
  if (!ReadWholeFile(path, text)) {
    return false;
  }
  try {
    CleanString plaintext;
    string::Decrypt(text, CachedRequestPassPhrase(), plaintext);
    CleanJson document = ParseCleanJson(plaintext, "the cached password change request");
    if (!document.is_object()) {
      ZEL_THROW(ExCode::MalformedData, boost::format("The cached request is not a JSON object {path=%1%}") % path);
    }
    payload = std::move(document);
    return true;
  }
  ZEL_CATCH_AND_LOG()
  // Without its pass phrase, or damaged, the file can never be read: it goes.
  try {
    RemoveCachedRequest(volumeUri);
  }
  ZEL_CATCH_AND_LOG()
  return false;
}

void ChangeVolumePasswordCommand::RecoverCachedRequest(const CleanJson& cachedPayload,
                                                       const std::string& fileVolumeUri) {
  ZEL_TRACE();
  try {
    const std::string volumeUri = CachedText(cachedPayload, "VolumeUri");
    ZEL_LOG_DEBUG("volume_uri = " << volumeUri);
    const Configuration& configuration = mServices.GetConfiguration();
    // The file names its volume itself: nothing, the storage token least of all, goes to a volume the configuration
    // does not name. Such a request can never be settled here, so it goes.
    try {
      CheckConfiguredVolume(volumeUri, configuration, "recover a password change of");
    } catch (const Exception& refused) {
      if (refused.GetOriginatingErrorCode() != ExCode::VolumeNotFound) {
        throw;
      }
      ZEL_LOG_ERROR(
          "The cached request of a volume password change names a volume not in the configuration; "
          "it is dropped unsent {volume_uri="
          << volumeUri << "}\n"
          << refused.GetFullDescription());
      RemoveCachedRequest(fileVolumeUri);
      return;
    }
    const AbstractFsPtr volumeFs = mServices.CreateFs(volumeUri, SecureString());
    ZEL_ASSERT_NOT_NULL(volumeFs);
    if (!HasMasterKey(*volumeFs)) {
      // No key could have changed: there is nothing to finish, now or at any later attempt.
      ZEL_LOG_WARN(
          "The volume has no master key: its interrupted password change has nothing to recover; the "
          "cached request is dropped {volume_uri="
          << volumeUri << "}");
      RemoveCachedRequest(fileVolumeUri);
      return;
    }

    const SecureString oldPassword =
        DecryptWithAgentKey(configuration, CachedText(cachedPayload, "OldEncryptedPasswordHex"));
    if (VolumeManager::VerifyMasterKeyPassword(*volumeFs, oldPassword)) {
      ZEL_LOG_WARN("Detected failed attempt to change volume password");
      RemoveCachedRequest(fileVolumeUri);
      return;
    }

    const SecureString newPassword =
        DecryptWithAgentKey(configuration, CachedText(cachedPayload, "NewEncryptedPasswordHex"));
    if (VolumeManager::VerifyMasterKeyPassword(*volumeFs, newPassword)) {
      ZEL_LOG_WARN("Detected failed attempt to notify account services that the password was changed");
      try {
        StoreNewPassword(volumeUri, newPassword);
      }
      ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::StdException)
      std::string requestId;
      // Files written before the request's id was kept have none: the notice goes without.
      if (cachedPayload.contains(CleanString(kCachedRequestIdMember)) &&
          cachedPayload.at(CleanString(kCachedRequestIdMember)).is_string()) {
        requestId = CachedText(cachedPayload, kCachedRequestIdMember);
      }
      try {
        mServices.notice(configuration.GetBootstrapConfig().mHostName, configuration.GetAuthToken(), requestId,
                         volumeUri, true);
      }
      ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::HttpRequestFailed)
      RemoveCachedRequest(fileVolumeUri);
      return;
    }

    ZEL_LOG_WARN("Detected failed attempt to change volume password. Not sure what happened.");
    RemoveCachedRequest(fileVolumeUri);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)
}

Path ChangeVolumePasswordCommand::GetCachedRequestPath(const std::string& volumeUri) const {
  return VolumeConfig::CacheDirectory(mCacheDirectory, volumeUri) / kCachedRequestFileName;
}

void ChangeVolumePasswordCommand::RemoveCachedRequest(const std::string& volumeUri) {
  ZEL_TRACE();
  WipeAndDeleteFile(GetCachedRequestPath(volumeUri));
}

}  // namespace zel
