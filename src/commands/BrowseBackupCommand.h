#pragma once

// zel::BrowseBackupCommand: lists one folder of one snapshot of a backup for a remote request, from the volume's
// vault database (fetched from storage when the local copy is missing or older). Request: the event
// "BrowseBackup"
//   {"BackupConfigurationId": a text under API version 2, an integer otherwise (the account service's id),
//    "SnapshotId": integer, "Pattern": the folder as the vault database records it,
//    "VolumeSource": the volume, as an entry of the configuration's "Volumes" ("Uri", "BackupVaultId",
//                    "EncryptionEnabled", "Password": the volume password encrypted with the agent's RSA public
//                    key; null, absent or empty for none)}
// Answer: "BackupBrowsed" with the request's id, success true, serialised (task group "DispatchGroup"):
//   {"Folder": the pattern with a trailing separator added (guessed from the text; "C:\Users" gives "C:\Users\",
//              "/home" gives "/home/", a text without separator stays),
//    "Items": [{"Name", "Size", "MimeType", "Invalid", "TimeCreated"?, "TimeModified"?}, ...]}
// "Size" is the number of direct entries of a folder in that snapshot (0 for one the records do not hold) and
// the recorded byte size of anything else; a folder whose entries cannot be counted is left out. The times are
// UTC, "%Y%m%d%H%M%S" (14 digits), present only when the entry's metadata holds them. The items come in no
// particular order.
//
// Failures: a request whose "BackupConfigurationId", "SnapshotId" or "Pattern" is missing or of another type is
// not answered (5007 leaves the task). A volume source that is no configured volume (its URI the "Uri" or
// "FailoverUri" of a volume of the configuration: CheckConfiguredVolume) is refused with 3039 before anything is
// sent: the storage token and the local vault database are not handed to a host, account or container a request
// names. Every later failure (the volume source, the password, the storage, the vault database, a snapshot the vault
// database holds neither completed nor expired (4016 "the vault holds no completed snapshot ...", as a restore
// refuses it: one in progress, stopped or rolled back, a cleanup run's id or an unknown one, whose listing would
// show other snapshots' versions as its own), the listing, the answer itself) is answered with "BackupBrowsed" {"Folder": the pattern as
// given, "Items": [], "BackupConfigurationId": the vault database's id of the backup configuration when this
// request got as far as looking it up, else empty}, success false, not serialised, and logged at WARN once, at the
// task's end, through the command's RefusalTeller (the first 16 of a minute in full, the others counted in one line
// when the minute is over or the command goes); nothing leaves the task then but a thread interruption.
//
// Work: the handler only queues a task "BrowseBackup" in the group "Backup and Restore Operations", so a browse
// never runs beside another browse or a backup, preview, restore or cleanup (all of them use the vault
// databases). The per-request members are used by that task alone; the group keeps two requests apart.
//
// Ownership: the dispatcher policy owns the command through a boost::shared_ptr; a queued task holds its own
// reference to the command and to the request. Logging goes through the logger "BrowseBkp"; the request's
// volume password is never logged.

#include "commands/CommandServices.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "tasks/AbstractDispatchCommand.h"
#include "tasks/RefusalTeller.h"
#include "vaultdb/VaultFileStat.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace zel {

class DispatcherEvent;
class VaultDb;

// The volume source of a request as the text of an object of the members zel::VolumeConfig reads, each written as
// the JSON library writes it. Only these reach the property tree, whose nodes cost a hundred bytes each: a wide
// member the view never reads would cost the agent a hundred times its text. A text longer than
// kMaxVolumeViewTextBytes throws zel::Exception 5007 "The request's volume source is too long to read (...)".
std::string BrowsedVolumeViewText(const nlohmann::json& source);

class BrowseBackupCommand : public AbstractDispatchCommand, public boost::enable_shared_from_this<BrowseBackupCommand> {
 public:
  static constexpr const char* kTaskName = "BrowseBackup";
  static constexpr const char* kTaskGroup = "Backup and Restore Operations";
  // What GetFolderContentsSize answers when the folder cannot be listed.
  static constexpr std::uint64_t kCountFailed = std::numeric_limits<std::uint64_t>::max();

  // cacheDirectory: the agent's cache directory, the base of the volumes' views.
  explicit BrowseBackupCommand(const Path& cacheDirectory, CommandServices services = CommandServices());
  ~BrowseBackupCommand() override;

  // Subscribes OnBrowseBackup to "BrowseBackup" on the process-wide Dispatcher, for as long as the command lives.
  // The command must be owned by a boost::shared_ptr (9001 otherwise).
  void Subscribe();
  using AbstractDispatchCommand::Subscribe;

  // Queues PerformCommand as the task "BrowseBackup" in the group "Backup and Restore Operations" and returns.
  void OnBrowseBackup(const boost::shared_ptr<DispatcherEvent>& request);
  // The browse itself (see above).
  void PerformCommand(const boost::shared_ptr<DispatcherEvent>& request);
  // Fills payload with "Folder" and "Items" from the listing of folder.
  void CreatePayload(const std::string& folder, const VaultFileStatMap& listing, nlohmann::json& payload);
  // The number of direct entries of the folder in the current request's snapshot; kCountFailed when it cannot be
  // listed (logged at ERROR).
  std::uint64_t GetFolderContentsSize(const std::string& folderPath);
  // Publishes the failure answer; a failure to publish is logged at WARN (an interruption passes on).
  void PublishError(const std::string& folder, const boost::shared_ptr<DispatcherEvent>& request);

 private:
  const LoggerPtr& zelLogger() const { return mLogger; }

  // Per request, set and read by the browse task alone.
  boost::shared_ptr<VaultDb> mVaultDb;
  std::int64_t mSnapshotId = -1;
  std::string mBackupConfigurationId;

  // Set at construction.
  const Path mCacheDirectory;
  const LoggerPtr mLogger;  // "BrowseBkp"
  const CommandServices mServices;
  // The refused requests, told in a bounded number of lines (its count told by a task on the services' pool).
  const std::shared_ptr<RefusalTeller> mRefusals;
};

}  // namespace zel
