#pragma once

// zel::VaultDbManager: the local vault database of one volume's vault and its archives in the vault's storage.
// Every job that touches a vault (backup, restore, cleanup, backup preview) and the browse-backup command builds
// one manager, keeps it for its whole run and lends it to its engine, which takes the zel::VaultDb handle from
// Open and gives it back through Close.
//
// Local files, in the vault cache directory: "<vault id>-backup.db" (GetDbFilePath) with SQLite's companions
// ("-wal", "-shm", "-journal"), the archive made from it or fetched into it (".gz" appended) and, while a
// download is unpacked, "<vault id>-backup.db.download".
//
// Storage layout, in the vault folder "BACKUPS/v2.0/<vault id>" of the storage file system:
//   DB/<snapshot id, 10 digits>               one archive: a gzip file (FileCompression.h), or for an encrypted
//                                             volume that gzip stream in the encrypted-data format under the
//                                             volume master key (HMAC trailer on), stored marked encrypted
//   DB/<10 digits>/<segment, 10 digits>       a piece of a segmented archive (object store)
//   DB/<10 digits>.signature                  a data-service companion, removed with its archive
//   GC/<snapshot id, 10 digits>               an empty marker a cleanup leaves
// An archive is named after the last snapshot id the database held when it was closed; zero padding makes name
// order number order. Listings are read as paths from the storage root beginning with "/" (a local storage
// folder's entries are taken relative to its working directory), in name order, and only names whose vault id is
// a lower-case GUID count as archives.
//
// Open(createIfMissing, verify), on a manager without a handle: lists the archives; when the local file is
// missing fetches the newest archive (or, with createIfMissing, lets SQLite create an empty database; otherwise
// 5005); opens the file, and when the newest archive is newer than the local database's last valid snapshot
// fetches it over the local file; enables the backup search tables; with verify runs SQLite's quick check (once:
// a database this opening downloaded passed it before it took the local file's name); makes sure the key value
// "lastcleanupindex" exists. A handle that is open is returned as it is (nothing is checked);
// a handle left closed by an earlier failure is dropped and the opening runs as Open(true, true).
//   Recovery: a local file that is shown to be damaged (SQLite finds no database in it, or it opened and failed
//   the quick check) is renamed aside with its SQLite companions to "<db file>.damaged-<UTC yyyymmddThhmmss>",
//   never deleted (it may hold snapshots no archive holds); the caller gets the error and the manager keeps the
//   closed handle, and the next Open fetches the newest archive. A file that fails to open or to be checked for a
//   reason that may pass (a lock another process holds beyond the busy time-out, an I/O error, a full disk, no
//   free handle) stays where it is and the error goes to the caller, so that the next run opens it with its
//   newest snapshot. A download is unpacked beside the database, checked (it must be a database that passes the
//   quick check) and moved over it only then, so a failed download leaves the local database as it was.
//   Fallback: an archive that fails to download, unpack or open is passed over (WARN "...archive is unusable
//   {snapshot_id=N}...") for the one before it: with no local file the newest usable archive is taken (none
//   usable: the newest one's error); a local database older than storage catches up with the newest usable
//   archive newer than itself, or stays as it is.
//   Stale local file: the local database's newest snapshot is the newest archive's, but the local file holds it
//   unfinished (in progress: the commit that ended it never reached the disk, or its journal came back after a
//   power cut and took it away) while the archive, made only after that snapshot ended, holds it finished. The
//   archive is fetched over the local file as for an older one (WARN "...holds the newest archive's snapshot
//   unfinished..."), so that no run restores from the stale file or rolls back what storage holds as completed.
//   A local database with a newer snapshot of its own is kept as it is. When that archive cannot be fetched for a
//   reason that is not its own (3042 a drive too full, the network, the service, a key; an unusable archive leaves
//   the file as above), an opening that may not create the database (createIfMissing false: a restore's, a
//   browse's, a cleanup's first look) opens the stale file as it is (WARN "...is opened as it is..."): the
//   snapshots before the archive's restore from it as they did before that archive was made, and a restore or a
//   browse of the archive's own snapshot is refused (VaultDb::RequireCompletedSnapshot). The openings of the runs that
//   write (Open(true, ...): a backup's, and every one through Reset, a cleanup's before it records its run) fail
//   with the transfer's error, the local file left as it was.
// Close(info, upload): closes the database and, with upload, puts the closed file and its folder on the disk
// (fsync of both: whatever the connection's journal mode and synchronisation left unsynced, the journal's removal
// included) and then archives it under its last snapshot id (Upload) and fills info: no archive holds what the
// machine's disk may still lose. A close that left commits in the write-ahead log (BaseDb::ClosedWhole false:
// another connection reading an older state kept them from the file), and a failed sync, fail the close with 3018
// before any archive is made; the next run's close archives the file. The handle is
// dropped, except when the sync or the upload fails after the close (the handle stays, closed). Close does not
// purge: the engines call PurgeOldDatabasesFromStorage after an upload.
// Upload sends the whole archive through the storage file system, or, when the volume names a data-services host,
// storage holds an archive to start from, the volume is not encrypted and a delta transfer is set
// (SetDeltaUploader, e.g. zel::RsyncDeltaUploader), the difference from the newest stored archive. Any failure of
// the delta transfer but a thread interruption (the service unreachable or refusing, a bad signature, the built
// object missing or of the wrong size) sends the whole archive instead. Either way the stored object must then
// exist with the archive's size; one that does not is removed from storage (logged) before the error goes out,
// so that no reader takes it for the newest. On local storage the archive and its side file appear at once and
// durably (zel::LocalFs::WriteAll); on the object store the encrypted mark travels with the upload itself.
// CleanupSnapshot(id): rolls an interrupted backup's snapshot back (its file versions released, their blocks'
// cleanup indexes recomputed) in the open database, or, when none is open and the local file exists, opens it,
// rolls back and closes without upload; a snapshot that completed (or is unknown) is left as it is. The handle
// must have no transaction open.
//
// Errors (zel::Exception; failures of storage, of the database and of the compression pass through):
//   3002 "Failed to create Vault DB cache directory."
//   5005 "Failed to locate Vault DB locally or in storage."   no local file, no archive, creation not allowed
//   5005 <the open failure's full description>                 local file unopenable, no archive (set aside)
//   5004 "Failed to verify database."                          the quick check failed (a damaged file set aside)
//   5004 <SQLite's text>                                       the local file did not open (set aside if damaged)
//   5004 <text>                                                a download failed with a non-zel standard exception
//   9001 "local_id == storageId", "mDatabase->IsOpen()"        the database does not match what was fetched
//   9005 "Unable to download latest DB because no DB exists in storage"
//   3014 (empty) the archive to fetch is not in storage; "Could not find database (%1%) after upload"
//   5002 "Database (%1%) in storage has %2% bytes after upload, not %3%"
//   3042 "Not enough free disk space for downloading the vault database. %1% < %2%" (free < 3 x archive size)
//   3018 "FSYNC failed with %1% {path=%2%}"   the closed database or its folder could not be put on the disk
//   3018 "The vault database keeps commits in its write-ahead log, it is not archived {path=%1%}"
//   9001 "masterKey.IsValid()"   an encrypted volume whose storage file system holds no master key
//   5007 an unusable vault id (empty, ".", "..", or holding a separator)
// Downloads and uploads go through the storage file system's own retries; nothing else is retried here.
//
// Download events: with a request id, "VaultDbDownloadInProgress", then "VaultDbDownloadCompleted" or
// "VaultDbDownloadFailed" are published (serialised) under it, with an empty payload.
//
// Threads: no lock. One job uses a manager at a time, on its own thread; engine workers share only the VaultDb
// handle, which serialises its queries. Thread interruptions pass through every operation.

#include "archive/DbUploadInfo.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "fs/FileStat.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zel {

class DbDeltaUploader;
class VaultDb;

using VaultDbPtr = boost::shared_ptr<VaultDb>;

// Sets the integer key value "lastcleanupindex".
void SetLastCleanupIndex(VaultDb& database, int index);

class VaultDbManager : private boost::noncopyable {
 public:
  // The archives kept by the backup engine and by a cleanup after each upload.
  static constexpr std::uint64_t BACKUP_ARCHIVES_KEPT = 5;
  static constexpr std::uint64_t CLEANUP_ARCHIVES_KEPT = 2;

  // Free bytes of the disk that holds a path (zel::Environment::GetFreeDiskSpace unless replaced).
  using FreeDiskSpaceProbe = std::function<std::uint64_t(const Path&)>;
  // Publishes a download event (channel, request id); the default publishes through the process's
  // zel::Dispatcher. Must not throw.
  using EventPublisher = std::function<void(const std::string& channel, const std::string& requestId)>;
  // Puts a file (folder false) or a folder's entries (folder true) on the disk; the default is an fsync of each,
  // 3018 "FSYNC failed ..." when it fails.
  using DiskSync = std::function<void(const Path& path, bool folder)>;

  // Stores the arguments; nothing is read or written. requestId may be empty (no download events); an empty
  // dataServicesDomain sends every archive whole.
  VaultDbManager(const Path& vaultCacheDirectory, const std::string& vaultId, AbstractFsPtr storageFs,
                 bool encryptionEnabled, const std::string& requestId, const std::string& dataServicesDomain);
  // Close(); never throws (a failure is logged at ERROR).
  virtual ~VaultDbManager();

  // ---- Life of the database.
  // An open, checked handle (see above). Callers: backup Open(true, true); restore and cleanup Open(false, true);
  // browsing Open(false, false).
  VaultDbPtr Open(bool createIfMissing, bool verify);
  // The second half of Open: makes the handle, opens dbFilePath, catches up with the archive storageSnapshotId
  // (-1: none in storage), enables the search tables, verifies, initialises the key values. With
  // keepStaleFileOutOfReach (Open without createIfMissing), a stale local file whose archive cannot be fetched for
  // a reason not its own is opened as it is (see above).
  VaultDbPtr OpenHousekeeping(bool verify, Path& dbFilePath, std::int64_t storageSnapshotId,
                              bool keepStaleFileOutOfReach);
  // Close(upload) and Open(true, true).
  VaultDbPtr Reset(bool upload);
  // Without upload.
  void Close();
  // info is set to {0, 0} first and stays so unless an upload runs.
  void Close(DbUploadInfo& info, bool upload);
  // "lastcleanupindex" becomes 0 when the database has no such key; an existing value is kept.
  void InitializeKeyValues();
  void CleanupSnapshot(std::int64_t snapshotId);
  // 3014 when storagePath does not exist in storage; 3042 when the disk of localDirectory has less than three
  // times its size free.
  void VerifySufficientDiskSpaceForDownload(Path localDirectory, Path storagePath);
  // <vault cache directory>/<vault id>-backup.db; 5007 for an unusable vault id.
  Path GetDbFilePath() const;
  // The held handle (empty when none), open or not.
  VaultDbPtr GetDatabase() const { return mDatabase; }

  // ---- Archives in storage.
  // Storage-style path "BACKUPS/v2.0/<vault id>/<name>/<snapshot id, 10 digits>", followed by
  // "/<segment, 10 digits>" when segment is not 0.
  Path GetRelativeDbStoragePath(std::int64_t snapshotId, int segment, const std::string& name) const;
  // Every entry under the vault's "DB" folder (empty when there is none), paths from the storage root beginning
  // with "/", in name order.
  std::vector<FileStat> ListArchivedDatabaseFiles();
  // The listed path of the archive with the highest number; empty when there is none.
  std::string GetLatestDbArchivePath();
  // Its snapshot id; -1 when there is none. Never throws for unusual names (only for a failed listing).
  std::int64_t GetLatestDbArchiveSnapshotId();
  // Keeps the keepCount newest archives, not counting those this manager found unusable (kept too when newer);
  // removes older ones (their ".signature" companion first), their segments and any segment whose archive is
  // gone. A failure part-way leaves the rest for the next purge.
  void PurgeOldDatabasesFromStorage(std::uint64_t keepCount);
  // Writes the empty marker GC/<snapshot id>; an existing one is kept.
  void CreateCleanupMarker(std::int64_t snapshotId);

  // ---- Transfers.
  // Fetches the archive of snapshotId (-1: the newest) and unpacks it over the local database file.
  void Download(std::int64_t snapshotId);
  // SQLite's quick check (quick) or full integrity check of an open database: true when it reports "ok". False,
  // never an exception, for a closed database or a failed check.
  static bool Verify(const VaultDbPtr& database, bool quick);
  // Archives the (closed) local database as the archive of snapshotId; info gets its size and transfer time.
  void Upload(std::int64_t snapshotId, DbUploadInfo& info);
  void Upload(std::int64_t snapshotId);
  // The whole archive written at destination through the storage file system.
  void DirectUpload(Path archive, Path destination, DbUploadInfo& info);

  // ---- Seams.
  // The delta transfer used when the volume has a data-services host, is not encrypted and storage holds an
  // archive; without one every archive is sent whole.
  void SetDeltaUploader(std::unique_ptr<DbDeltaUploader> uploader);
  void SetFreeDiskSpaceProbe(FreeDiskSpaceProbe probe);
  void SetEventPublisher(EventPublisher publisher);
  void SetDiskSync(DiskSync sync);

  const std::string& GetVaultId() const { return mVaultId; }
  const Path& GetVaultCacheDirectory() const { return mVaultCacheDirectory; }
  bool IsEncryptionEnabled() const { return mEncryptionEnabled; }
  AbstractFsPtr GetStorageFs() const { return mStorageFs; }

 private:
  // Renames a local database file shown to be damaged, with its SQLite companions, to
  // "<db>.damaged-<time>" (see above). True when it is gone from its path.
  bool SetAsideDamagedDatabase(const Path& dbFilePath);
  // The snapshot ids of the archives in storage, newest first.
  std::vector<std::int64_t> ListArchiveSnapshotIds();
  // Downloads the newest archive numbered above newerThan and at most upTo that downloads, unpacks and opens;
  // each one that fails (but for a full disk or a thread interruption) is logged at WARN, remembered as unusable
  // and passed over for the one before. Its snapshot id; -1 when none was usable, unless required, in which case
  // the failure of the newest tried is thrown (9005 when there was none to try).
  std::int64_t FetchNewestUsableArchive(std::int64_t newerThan, std::int64_t upTo, bool required);
  // Removes the journal and write-ahead log of a database file that is gone or about to be replaced; false when one
  // of them could not be removed (logged).
  static bool RemoveSqliteCompanions(const Path& dbFilePath);
  // An fsync of the file or folder (DiskSync's default).
  static void SyncToDisk(const Path& path, bool folder);
  // Whether the open local database holds the snapshot of the newest archive (storageSnapshotId), which is also
  // its own newest valid one, unfinished: then the archive is the newer of the two (see above).
  bool HoldsNewestArchivedSnapshotUnfinished(std::int64_t storageSnapshotId);
  // The download-event hook, when there is a request id.
  void PublishDownloadEvent(const std::string& channel);
  // The delta transfer of the archive from the stored archive source, checked in storage; false (logged) when it
  // failed in any way but a thread interruption.
  bool DeltaUpload(const Path& archive, const Path& source, const Path& destination, DbUploadInfo& info);
  // 3014 when destination is not in storage, 5002 when its size is not archiveSize.
  void VerifyStoredArchive(const Path& destination, std::uint64_t archiveSize);
  // A listed path ("/BACKUPS/...") as a path of the storage file system.
  Path ToStoragePath(const std::string& listedPath) const;

  // Set at construction.
  AbstractFsPtr mStorageFs;
  Path mVaultCacheDirectory;
  std::string mVaultId;
  std::string mRequestId;
  std::string mDataServicesDomain;
  bool mEncryptionEnabled;

  // The job's thread only.
  VaultDbPtr mDatabase;  // empty, open, or closed after a failure
  bool mDownloaded;      // a download of the current opening succeeded (only with a request id)
  // The local file is the database a download of the current opening unpacked and found sound (quick check) just
  // before it took the file's name: the opening need not check it a second time.
  bool mDownloadChecked = false;
  std::unique_ptr<DbDeltaUploader> mDeltaUploader;
  FreeDiskSpaceProbe mFreeDiskSpace;
  EventPublisher mPublishEvent;
  DiskSync mDiskSync;
  // Archives that failed to download, unpack or open during this manager's life: the purge never counts them
  // among those it keeps.
  std::set<std::int64_t> mUnusableArchives;
};

}  // namespace zel
