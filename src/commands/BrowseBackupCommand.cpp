/*
 * Answers a remote request for the contents of one backup folder: the event handler queues a task,
 * and PerformCommand does the work on the pool. It reads the request, rebuilds the volume's
 * configuration from a reduced text of its source, checks that volume, opens its file system and
 * vault database, lists the folder and publishes the answer. The database, snapshot id and
 * configuration id are kept in members, because the folder counts made while the answer is built
 * and the failure answer read them. They must therefore be set in that order before CreatePayload
 * runs. Failures after the first three request members are read go through PublishError and are
 * then rethrown to the outermost handler.
 */
#include "commands/BrowseBackupCommand.h"

#include "archive/VaultDbManager.h"
#include "bundles/VolumeManager.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/PathText.h"
#include "foundation/TimeHelpers.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "vaultdb/VaultDb.h"

#include <boost/numeric/conversion/cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>
#include <utility>

namespace zel {
namespace {

// Fixed width with the largest unit first, so the texts sort in time order: 5 March 2024, 06:07:08
// gives "20240305060708".
constexpr const char* kTimeFormat = "%Y%m%d%H%M%S";

// A signed 64-bit integer member: a JSON integer that fits, nothing else (no text, no fraction).
std::int64_t IntegerMember(const nlohmann::json& payload, const char* key) {
  // A missing key throws here, so absence and a wrong type both leave as exceptions for the caller
  // to translate.
  const nlohmann::json& value = payload.at(key);
  // The JSON library counts unsigned values as integers too, and reading one above the signed
  // maximum would change its value. So 9223372036854775807 passes, while 9223372036854775808, 1.0
  // and "5" are refused.
  const bool fits =
      value.is_number_integer() &&
      (!value.is_number_unsigned() ||
       value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) {
    throw std::invalid_argument(std::string("\"") + key + "\" is not a 64-bit integer");
  }
  return value.get<std::int64_t>();
}

}  // namespace

std::string BrowsedVolumeViewText(const nlohmann::json& source) {
  static constexpr const char* kMembers[] = {"BackupVaultId", "DataServicesDomain", "EncryptionEnabled",
                                             "NetworkDrives", "Uri"};
  // Members are written in the order of kMembers, not of the request, and absent ones are skipped.
  // A source {"Uri":"x","Password":"y"} gives {"Uri":"x"}; a source with none of them gives {}.
  std::string text = "{";
  for (const char* name : kMembers) {
    if (const auto member = source.find(name); member != source.end()) {
      // While the text is still the lone brace its size is 1, so the first member found gets no
      // comma, whichever one it is. dump() writes the value with its quotes and escapes, and a
      // nested value in full.
      text += (text.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":" + member->dump();
    }
  }
  text += "}";
  // The names are few, but their values may be of any length or depth, so the finished text is
  // measured before the caller parses it into a tree.
  if (text.size() > kMaxVolumeViewTextBytes) {
    ZEL_THROW(ExCode::MalformedData, "The request's volume source is too long to read (" + std::to_string(text.size()) +
                                         " bytes of the members a volume is read from; at most " +
                                         std::to_string(kMaxVolumeViewTextBytes) + ")");
  }
  return text;
}

// The queueing function holds its own copy of the services. It copies mServices because the
// parameter has already been moved from; this relies on mServices being declared before mRefusals
// in the class.
BrowseBackupCommand::BrowseBackupCommand(const Path& cacheDirectory, CommandServices services)
    : AbstractDispatchCommand("BrowseBackup", "BackupBrowsed"),
      mCacheDirectory(cacheDirectory),
      mLogger(GetNamedLogger("BrowseBkp")),
      mServices(std::move(services)),
      mRefusals(RefusalTeller::Make(mLogger, RefusalTeller::QueueTask([queue = mServices](Task* task) {
                                      queue.Queue(task);
                                    }))) {}

BrowseBackupCommand::~BrowseBackupCommand() {
  mRefusals->TellNow();
}

void BrowseBackupCommand::Subscribe() {
  // A weak pointer keeps the subscription from holding the command alive. It is empty until a
  // boost::shared_ptr owns the object, so this cannot be called from the constructor.
  const boost::weak_ptr<BrowseBackupCommand> self = weak_from_this();
  ZEL_ASSERT(!self.expired());
  // Resolves to the base class overload that takes a handler, made visible by the
  // using-declaration in the class, and not to this method again.
  Subscribe(WhileAlive(self, &BrowseBackupCommand::OnBrowseBackup));
}

void BrowseBackupCommand::OnBrowseBackup(const boost::shared_ptr<DispatcherEvent>& request) {
  // The parameter is a reference to the caller's pointer, which may be gone when the task runs;
  // the lambda therefore captures copies of both pointers.
  const boost::shared_ptr<BrowseBackupCommand> self = shared_from_this();
  const boost::shared_ptr<DispatcherEvent> event = request;
  mServices.Queue(new Task(
      kTaskName, kTaskGroup, [self, event] { self->PerformCommand(event); }, GetImmediateSchedule()));
}

void BrowseBackupCommand::PerformCommand(const boost::shared_ptr<DispatcherEvent>& request) {
  ZEL_TRACE();
  ZEL_ASSERT_NOT_NULL(request);
  const std::string requestId = request->GetRequestId();
  ZEL_LOG_DEBUG("Getting payload for {event_request_id=" << requestId << ", event_name=" << request->GetName() << "}");
  const nlohmann::json& payload = request->GetPayload();

  // Nothing of an earlier request may reach this one's answer.
  mVaultDb.reset();
  mSnapshotId = -1;
  mBackupConfigurationId.clear();

  const Configuration& configuration = mServices.GetConfiguration();
  std::string externalId;
  std::int64_t snapshotId = -1;
  std::string folder;
  try {
    const std::int32_t apiVersion = configuration.GetBootstrapConfig().mApiVersion;
    ZEL_LOG_DEBUG(" API version: " << apiVersion << "payload: " << RedactedForLog(payload));
    // Both forms end as text, because the vault database is asked for the external id as a string:
    // the integer 42 becomes "42".
    externalId = apiVersion == 2 ? PayloadString(payload, "BackupConfigurationId")
                                 : std::to_string(IntegerMember(payload, "BackupConfigurationId"));
    ZEL_LOG_DEBUG("external backup configuration ID: \"" << externalId << "\"");
    snapshotId = IntegerMember(payload, "SnapshotId");
    ZEL_LOG_DEBUG("snapshot ID: " << snapshotId);
    folder = PayloadString(payload, "Pattern");
    ZEL_LOG_DEBUG("folder name: " << folder);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)

  mSnapshotId = snapshotId;
  // Two levels: the inner handler sends the failure answer and rethrows, the outer one reports the
  // refusal. Whatever can fail after this point belongs inside the inner block, or the requester
  // gets no failure answer.
  try {
    try {
      const nlohmann::json& source = payload.at("VolumeSource");
      if (!source.is_object()) {
        throw std::invalid_argument("\"VolumeSource\" is not an object");
      }
      ZEL_LOG_DEBUG("volume source raw: " << RedactedForLog(source));
      boost::property_tree::ptree tree;
      // VolumeConfig reads a property tree, so the reduced JSON is parsed a second time into one.
      std::istringstream sourceText(BrowsedVolumeViewText(source));
      boost::property_tree::read_json(sourceText, tree);
      const VolumeConfig volume(mCacheDirectory, tree);
      const std::string volumeUri = volume.GetUri();
      ZEL_LOG_DEBUG("volume URI: " << volumeUri);
      // Before any storage request: the vault database fetched from the volume replaces the local one.
      CheckConfiguredVolume(volumeUri, configuration, "browse a backup of");
      ZEL_LOG_DEBUG("Encryption enabled: " << (source.at("EncryptionEnabled").get<bool>() ? "Yes" : "No"));

      std::string encryptedPassword;
      // The password is taken from the request itself, since the reduced text does not carry it. A
      // value that is neither null nor text throws and is answered as a failure.
      if (const auto password = source.find("Password"); password != source.end() && !password->is_null()) {
        encryptedPassword = password->get<std::string>();
      }

      AbstractFsPtr volumeFs;
      // The encryption flag decides only when no password came. A password that is given gets
      // decrypted and verified even for a volume whose flag is off.
      if (encryptedPassword.empty()) {
        if (volume.IsEncryptionEnabled()) {
          ZEL_THROW(ExCode::InvalidKey, "Encryption is enabled but no password was specified");
        }
        volumeFs = mServices.CreateFs(volumeUri, SecureString());
      } else {
        ZEL_LOG_DEBUG("Encrypted volume password: <redacted>");
        // Declared outside the two try blocks because both need it, and confined to this branch so
        // that it goes as soon as the file system is verified.
        SecureString password;
        try {
          password = DecryptWithAgentKey(configuration, encryptedPassword);
          // With the password the file system holds the volume's key: a wrong password fails here.
          volumeFs = mServices.CreateFs(volumeUri, password);
        }
        ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::InvalidKey)
        try {
          ZEL_ASSERT_NOT_NULL(volumeFs);
          VolumeManager::VerifyMasterKeyPassword(*volumeFs, password);
        }
        ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::InvalidKey)
      }
      ZEL_ASSERT(volumeFs != nullptr);

      const Path vaultCacheDirectory = volume.GetVaultCacheDirectory();
      ZEL_LOG_TRACE("vault cache directory: " << vaultCacheDirectory);
      const std::string vaultId = volume.GetBackupVaultId();
      ZEL_LOG_TRACE("backup vault id: " << vaultId);
      VaultDbManager manager(vaultCacheDirectory, vaultId, volumeFs, volume.IsEncryptionEnabled(), requestId,
                             std::string());
      // A failed publication is only logged, so it does not end the opening of the database. A
      // thread interruption is not a std::exception and still passes through.
      manager.SetEventPublisher([this](const std::string& channel, const std::string& eventRequestId) {
        try {
          mServices.Publish(
              DispatcherEvent(channel, eventRequestId, nlohmann::json::object(), DispatcherEvent::kSourceLocal, true),
              true);
        } catch (const std::exception& e) {
          ZEL_LOG_WARN("Could not publish " << channel << ": " << e.what());
        }
      });

      VaultFileStatMap listing;
      try {
        mVaultDb = manager.Open(false, false);
        // A snapshot not completed (a cache that lost its completion, a backup still running) is refused as a
        // restore refuses it: its listing would show other snapshots' versions as its own.
        mVaultDb->RequireCompletedSnapshot(mSnapshotId);
        // Stored before the listing starts, so a listing that fails can still be answered with the
        // id.
        mBackupConfigurationId = mVaultDb->GetBackupConfigurationIdFromExternalId(externalId, 0, false);
        ZEL_LOG_DEBUG("backup config ID: \"" << mBackupConfigurationId << "\"");
        mVaultDb->GetSnapshotDirectoryContents(Path(folder), mSnapshotId, mBackupConfigurationId, listing);
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        ZEL_LOG_DEBUG("Exception listing backup " << folder << " : " << e.what());
        // The new exception carries the text alone, so the handlers further out no longer see the
        // original type. The interruption is let through first to keep the task stoppable.
        throw std::runtime_error(e.what());
      }

      nlohmann::json answer = nlohmann::json::object();
      // The answer is built completely before anything is published, so a failure in here leads to
      // the failure answer and not to a partial listing.
      CreatePayload(folder, listing, answer);

      try {
        DispatcherEvent response = CreateResponse(request, answer);
        response.SetSucceeded(true);
        mServices.Publish(response, true);
        // Closed after publishing, because building the answer still reads the database for the
        // folder counts.
        manager.Close();
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        ZEL_LOG_DEBUG("Exception listing backup " << folder << " : " << e.what());
        throw std::runtime_error(e.what());
      }
    } catch (...) {
      PublishError(folder, request);
      throw;
    }
  }
  // Told once, here, with what the layers above added: the failures above log at DEBUG only.
  ZEL_CATCH_AND_TELL_REFUSAL(*mRefusals)
}

// Needs the three per-request members set, as each subfolder costs a database listing of its own.
// With folder "/home" and an entry "ann", the path counted is "/home/ann".
void BrowseBackupCommand::CreatePayload(const std::string& folder, const VaultFileStatMap& listing,
                                        nlohmann::json& payload) {
  ZEL_LOG_TRACE("folder name: " << folder);
  try {
    std::string folderText = folder;
    AddTrailingSeparator(folderText, 0);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& entry : listing) {
      const VaultFileStat& stat = entry.second;
      const bool isFolder = stat.mType == VaultFileType::Directory;
      const std::uint64_t size = isFolder ? GetFolderContentsSize(folderText + stat.mName) : stat.mSize;
      // The marker is the largest 64-bit value and has this meaning for folders only; a file's
      // recorded size is passed on whatever it is.
      if (isFolder && size == kCountFailed) {
        ZEL_LOG_WARN("Could not sum contents of DB path {path=" << stat.mName << "}");
        continue;
      }
      nlohmann::json item = {
          {"Name", stat.mName}, {"Size", size}, {"MimeType", stat.mMimeType}, {"Invalid", stat.mNotValid}};
      // The flag is tested and not the value, because 0 is a valid time ("19700101000000").
      // Without the flag the key is absent, not null.
      if (stat.mAttributes.mHasCtime) {
        item["TimeCreated"] = FormatTime(static_cast<std::time_t>(stat.mAttributes.mCtime), kTimeFormat);
      }
      if (stat.mAttributes.mHasMtime) {
        item["TimeModified"] = FormatTime(static_cast<std::time_t>(stat.mAttributes.mMtime), kTimeFormat);
      }
      items.push_back(std::move(item));
    }
    // Written only after the loop has ended, so an exception in it leaves the caller's payload as
    // it was.
    payload["Folder"] = folderText;
    payload["Items"] = std::move(items);
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_DEBUG("Exception listing backup " << folder << " : " << e.what());
    throw std::runtime_error(e.what());
  }
}

// Counts by listing the folder, without descending into its subfolders. Failures become a return
// value instead of an exception, so one unreadable subfolder does not cost the whole answer; an
// empty folder gives 0, which stays distinct from kCountFailed.
std::uint64_t BrowseBackupCommand::GetFolderContentsSize(const std::string& folderPath) {
  try {
    ZEL_ASSERT_NOT_NULL(mVaultDb);
    VaultFileStatMap listing;
    mVaultDb->GetSnapshotDirectoryContents(Path(folderPath), mSnapshotId, mBackupConfigurationId, listing);
    return boost::numeric_cast<std::uint64_t>(listing.size());
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Error counting files in directory {dir_name=" << folderPath << ", reason=" << e.what() << "}");
    return kCountFailed;
  }
}

// Called from inside a catch block that rethrows afterwards: an ordinary failure here must not
// escape, or it would replace the error being reported.
void BrowseBackupCommand::PublishError(const std::string& folder, const boost::shared_ptr<DispatcherEvent>& request) {
  try {
    const nlohmann::json payload = {
        {"Folder", folder}, {"Items", nlohmann::json::array()}, {"BackupConfigurationId", mBackupConfigurationId}};
    DispatcherEvent response = CreateResponse(request, payload);
    response.SetSucceeded(false);
    mServices.Publish(response, false);
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
