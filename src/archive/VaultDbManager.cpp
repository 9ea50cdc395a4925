#include "archive/VaultDbManager.h"

#include "archive/DbDeltaUploader.h"
#include "bundles/VolumeManager.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "os/Environment.h"
#include "tasks/Dispatcher.h"
#include "vaultdb/DatabaseFileCheck.h"
#include "vaultdb/VaultDb.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace zel {
namespace {

constexpr const char* kLastCleanupIndexKey = "lastcleanupindex";

// What SQLite keeps beside a database file while it is open or after a crash. A journal or write-ahead log that is
// separated from its database, or left beside another database of the same name, corrupts that database.
constexpr const char* kSqliteCompanions[] = {"-wal", "-shm", "-journal"};

boost::filesystem::path Native(const Path& path) {
  return path.ToBoostPath();
}

bool ExistsOnDisk(const boost::filesystem::path& path) {
  boost::system::error_code ignored;
  return boost::filesystem::exists(path, ignored);
}

// The first "<db>.damaged-<time>[.<n>]" at which nothing lies yet, companions included.
boost::filesystem::path AsidePath(const boost::filesystem::path& database) {
  const std::string stamp = boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time());
  const std::string base = database.string() + ".damaged-" + stamp;
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? base : base + "." + std::to_string(n);
    bool free = !ExistsOnDisk(candidate);
    for (const char* companion : kSqliteCompanions) {
      free = free && !ExistsOnDisk(candidate + companion);
    }
    if (free) {
      return candidate;
    }
  }
}

}  // namespace

// Removes the journal and write-ahead log of a database file that is gone or about to be replaced: replayed into
// another database of that name they would corrupt it.
bool VaultDbManager::RemoveSqliteCompanions(const Path& dbFilePath) {
  bool allGone = true;
  for (const char* companion : kSqliteCompanions) {
    const boost::filesystem::path path = Native(dbFilePath).string() + companion;
    if (ExistsOnDisk(path)) {
      ZEL_LOG_WARN("Removing a leftover SQLite file {path=" << path.string() << "}");
      boost::system::error_code error;
      boost::filesystem::remove(path, error);
      if (error) {
        ZEL_LOG_ERROR(error.message() << " {path=" << path.string() << "}");
        allGone = false;
      }
    }
  }
  return allGone;
}

void SetLastCleanupIndex(VaultDb& database, int index) {
  database.SetIntKeyValue(kLastCleanupIndexKey, index);
}

VaultDbManager::VaultDbManager(const Path& vaultCacheDirectory, const std::string& vaultId, AbstractFsPtr storageFs,
                               bool encryptionEnabled, const std::string& requestId,
                               const std::string& dataServicesDomain)
    : mStorageFs(std::move(storageFs)),
      mVaultCacheDirectory(vaultCacheDirectory),
      mVaultId(vaultId),
      mRequestId(requestId),
      mDataServicesDomain(dataServicesDomain),
      mEncryptionEnabled(encryptionEnabled),
      mDownloaded(false),
      mFreeDiskSpace([](const Path& path) { return Environment::GetFreeDiskSpace(path); }),
      mPublishEvent([](const std::string& channel, const std::string& requestId) {
        try {
          Dispatcher::GetInstance()->Publish(channel, requestId, nlohmann::json::object(), true);
        } catch (const Exception& e) {
          ZEL_LOG_WARN("Could not publish " << channel << ":\n" << e.GetFullDescription());
        } catch (const std::exception& e) {
          ZEL_LOG_WARN("Could not publish " << channel << ": " << e.what());
        }
      }),
      mDiskSync(&VaultDbManager::SyncToDisk) {}

VaultDbManager::~VaultDbManager() {
  try {
    Close();
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.GetDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
  } catch (...) {
    // A thread interruption among them: a destructor lets nothing out.
    ZEL_LOG_ERROR("Exception: "
                  << "thread interrupted or unknown failure while closing the vault database");
  }
}

VaultDbPtr VaultDbManager::Open(bool createIfMissing, bool verify) {
  ZEL_TRACE();
  mDownloaded = false;
  mDownloadChecked = false;
  if (mDatabase) {
    if (mDatabase->IsOpen()) {
      ZEL_LOG_INFO("DB: VaultDbManager::Open() called for an already-open DB");
      return mDatabase;
    }
    ZEL_LOG_WARN("DB: Vault DB not closed using VaultDbManager::Close()");
    mDatabase.reset();
    return Open(true, true);
  }

  Path dbFilePath = GetDbFilePath();
  ZEL_LOG_DEBUG("DB file path: " << dbFilePath);

  const boost::filesystem::path folder = Native(dbFilePath.GetParent());
  if (!ExistsOnDisk(folder)) {
    boost::system::error_code error;
    boost::filesystem::create_directories(folder, error);
    if (error) {
      ZEL_LOG_ERROR(error.message() << " {path=" << folder.string() << "}");
      ZEL_THROW(ExCode::ListDirFailed, "Failed to create Vault DB cache directory.");
    }
  }

  std::int64_t storageSnapshotId = GetLatestDbArchiveSnapshotId();
  ZEL_LOG_DEBUG("Latest DB archive snapshot ID: " << storageSnapshotId);

  if (!ExistsOnDisk(Native(dbFilePath))) {
    RemoveSqliteCompanions(dbFilePath);
    if (storageSnapshotId != -1) {
      storageSnapshotId = FetchNewestUsableArchive(-1, storageSnapshotId, true);
    } else if (!createIfMissing) {
      ZEL_LOG_ERROR("Failed to locate Vault DB locally or in storage. {path=" << dbFilePath << "}");
      ZEL_THROW(ExCode::VaultDbNotFound, "Failed to locate Vault DB locally or in storage.");
    }
  }
  // Only an opening that may not create the database (a restore's, a browse's, a cleanup's first look) may go on
  // with a stale local file when its archive is out of reach: the openings of the runs that write it (a backup's,
  // and every one through Reset) may create it.
  return OpenHousekeeping(verify, dbFilePath, storageSnapshotId, !createIfMissing);
}

VaultDbPtr VaultDbManager::OpenHousekeeping(bool verify, Path& dbFilePath, std::int64_t storageSnapshotId,
                                            bool keepStaleFileOutOfReach) {
  ZEL_TRACE();
  mDatabase = boost::make_shared<VaultDb>();
  const bool archiveInStorage = storageSnapshotId != -1;
  try {
    mDatabase->Open(dbFilePath);
    ZEL_LOG_DEBUG("opened: " << dbFilePath);
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("failed to properly open database: " << e.GetFullDescription());
    // This file may hold snapshots that no archive holds yet: only a file shown to be damaged goes out of the
    // way. Any other failure (a lock held by another process, a full disk, no free handle) fails this run and
    // leaves the file for the next one.
    if (InspectDatabaseFile(dbFilePath) != DatabaseFileState::Damaged) {
      ZEL_LOG_ERROR("The vault database could not be opened; it stays in place for the next run {path=" << dbFilePath
                                                                                                        << "}");
      throw;
    }
    if (!SetAsideDamagedDatabase(dbFilePath)) {
      ZEL_LOG_ERROR("failed to remove corrupt database: " << dbFilePath);
      throw;
    }
    if (!archiveInStorage) {
      ZEL_LOG_ERROR("Invalid snapshot id: " << storageSnapshotId);
      ZEL_THROW(ExCode::VaultDbNotFound, e.GetFullDescription());
    }
    if (e.GetOriginatingErrorCode() == ExCode::Database) {
      ZEL_LOG_ERROR("Bad/corrupted cloud DB file found: " << dbFilePath);
    }
    throw;
  }

  if (!mDownloaded) {
    std::int64_t localId = mDatabase->GetLastValidSnapshotId();
    ZEL_LOG_DEBUG("local ID: " << localId);
    ZEL_LOG_DEBUG("storage ID: " << storageSnapshotId);
    // The archives newer than this one are taken over the local file.
    std::optional<std::int64_t> newerThan;
    bool stale = false;
    if (localId < storageSnapshotId) {
      ZEL_LOG_WARN("Found a more recent DB in storage, downloading it. {local_id=" << localId << ", storage_id="
                                                                                   << storageSnapshotId << "}");
      newerThan = localId;
    } else if (localId == storageSnapshotId && HoldsNewestArchivedSnapshotUnfinished(storageSnapshotId)) {
      // The archive was made after its snapshot ended; the local file lost that end (a power cut after the
      // archive left). Restored from, it would refuse the snapshot storage holds, and a backup would roll it back.
      ZEL_LOG_WARN(
          "The local vault database holds the newest archive's snapshot unfinished, downloading the archive. "
          "{snapshot_id="
          << storageSnapshotId << ", local_state=" << mDatabase->GetSnapshotState(storageSnapshotId) << "}");
      newerThan = storageSnapshotId - 1;
      stale = true;
    }
    if (newerThan) {
      mDatabase->Close();
      // An archive that cannot be used leaves the local database as it was, caught up as far as the usable
      // archives go; the file is then this one, which no check has seen yet.
      mDownloadChecked = false;
      std::int64_t storageId = -1;
      try {
        storageId = FetchNewestUsableArchive(*newerThan, storageSnapshotId, false);
      } catch (const Exception& e) {
        // Out of reach for a reason that is not the archive's own (a full drive, the network, the service, a key).
        // The stale file still holds every snapshot before the archive's as it did before that archive was made, and
        // a restore of the archive's snapshot is refused by its own check; a run that writes fails instead.
        if (!stale || !keepStaleFileOutOfReach) {
          throw;
        }
        ZEL_LOG_WARN(
            "The archive that holds the local vault database's newest snapshot finished could not be "
            "fetched; the local database, which holds it unfinished, is opened as it is {snapshot_id="
            << storageSnapshotId << "}:\n"
            << e.GetFullDescription());
      }
      mDatabase->Open(dbFilePath);
      if (storageId == -1) {
        ZEL_LOG_WARN("No usable archive is newer than the local vault database; it is kept {local_id=" << localId
                                                                                                       << "}");
      } else {
        localId = mDatabase->GetLastSnapshotId();
        ZEL_LOG_DEBUG("local ID now is: " << localId);
        if (localId != storageId) {
          ZEL_LOG_ERROR("Assert failed! local_id == storageId {local_id=" << localId << ", storage_id=" << storageId
                                                                          << "}");
          ZEL_THROW(ExCode::AssertFailed, "local_id == storageId");
        }
      }
    }
  }

  ZEL_LOG_TRACE("database is " << (mDatabase->IsOpen() ? "" : "not ") << "open");
  if (!mDatabase->IsOpen()) {
    ZEL_LOG_ERROR("Assert failed! mDatabase->IsOpen()");
    ZEL_THROW(ExCode::AssertFailed, "mDatabase->IsOpen()");
  }

  ZEL_LOG_TRACE("Enabling backup search capability");
  mDatabase->EnableBackupSearchCapability();

  if (verify && mDownloadChecked) {
    ZEL_LOG_DEBUG("The database was checked when its archive was unpacked {path=" << dbFilePath << "}");
  } else if (verify) {
    ZEL_LOG_TRACE("Verifying database");
    if (!Verify(mDatabase, true)) {
      ZEL_LOG_ERROR("Failed to verify database. {path=" << dbFilePath << "}");
      // A damaged database would fail every later opening the same way: it goes the way of one that does not
      // open, so that the next opening starts again from the newest archive.
      try {
        mDatabase->Close();
      } catch (const Exception& e) {
        ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
      }
      // A check that could not run (a lock, an I/O error) proves nothing: the file stays for the next run.
      if (!mDatabase->IsOpen() && InspectDatabaseFile(dbFilePath) == DatabaseFileState::Damaged &&
          !SetAsideDamagedDatabase(dbFilePath)) {
        ZEL_LOG_ERROR("failed to remove corrupt database: " << dbFilePath);
      }
      ZEL_THROW(ExCode::Database, "Failed to verify database.");
    }
  }

  ZEL_LOG_TRACE("Initializing key values");
  InitializeKeyValues();
  return mDatabase;
}

VaultDbPtr VaultDbManager::Reset(bool upload) {
  ZEL_TRACE();
  DbUploadInfo ignored;
  Close(ignored, upload);
  return Open(true, true);
}

void VaultDbManager::Close() {
  DbUploadInfo ignored;
  Close(ignored, false);
}

void VaultDbManager::Close(DbUploadInfo& info, bool upload) {
  ZEL_TRACE();
  info = DbUploadInfo();
  if (!mDatabase) {
    return;
  }
  if (mDatabase->IsOpen()) {
    const std::int64_t snapshotId = mDatabase->GetLastSnapshotId();
    ZEL_LOG_DEBUG("snapshot ID: " << snapshotId);
    mDatabase->Close();
    if (upload) {
      const Path dbFilePath = GetDbFilePath();
      // The archive is made from the file alone: commits left in the write-ahead log (another connection kept the
      // close from copying them in) would be missing from it. The next run's close archives them.
      if (!mDatabase->ClosedWhole()) {
        ZEL_THROW(
            ExCode::WriteFailed,
            boost::format("The vault database keeps commits in its write-ahead log, it is not archived {path=%1%}") %
                dbFilePath);
      }
      // What the archive holds is on the machine's disk first: the file's last commits, and the removal of the
      // journal that could otherwise come back after a power cut and undo them.
      mDiskSync(dbFilePath, false);
      mDiskSync(dbFilePath.GetParent(), true);
      Upload(snapshotId, info);
      ZEL_LOG_TRACE("bytes: " << info.bytes << " seconds: " << info.seconds);
    }
  }
  mDatabase.reset();
}

void VaultDbManager::InitializeKeyValues() {
  ZEL_TRACE();
  ZEL_ASSERT(mDatabase);
  const std::int64_t index = mDatabase->GetIntKeyValue(kLastCleanupIndexKey, -1);
  if (index == -1) {
    SetLastCleanupIndex(*mDatabase, 0);
  }
  ZEL_LOG_DEBUG("last cleanup index " << index);
}

void VaultDbManager::CleanupSnapshot(std::int64_t snapshotId) {
  ZEL_TRACE();
  // The whole block-cleanup cycle in both branches: its parts alone need a cycle started on the handle and would
  // leave the blocks' cleanup indexes unapplied.
  // A snapshot that completed keeps its versions: rolled back, it would stay listed while they expire.
  const auto rollBack = [snapshotId](VaultDb& database) {
    if (!database.IsSnapshotUnfinished(snapshotId)) {
      ZEL_LOG_INFO("Snapshot completed or unknown, nothing to roll back {snapshotid=" << snapshotId << "}");
      return;
    }
    database.CleanupAbortedSnapshot(snapshotId);
  };
  if (mDatabase && mDatabase->IsOpen()) {
    rollBack(*mDatabase);
    return;
  }
  ZEL_LOG_WARN("Database was not open.");
  if (!ExistsOnDisk(Native(GetDbFilePath()))) {
    ZEL_LOG_WARN("Database does not exist. Do not attempt to open/reopen.");
    return;
  }
  ZEL_LOG_WARN("Opening database now.");
  const VaultDbPtr database = Open(false, true);
  rollBack(*database);
  Close();
}

void VaultDbManager::VerifySufficientDiskSpaceForDownload(Path localDirectory, Path storagePath) {
  ZEL_TRACE();
  const std::uint64_t freeBytes = mFreeDiskSpace(localDirectory);
  FileStat stat;
  if (!mStorageFs->Stat(storagePath, stat)) {
    ZEL_THROW(ExCode::FileNotFound, std::string());
  }
  const std::uint64_t required = static_cast<std::uint64_t>(SafeInt<std::uint64_t>(stat.mSize) * 3u);
  if (freeBytes < required) {
    ZEL_THROW(ExCode::DiskFull,
              boost::format("Not enough free disk space for downloading the vault database. %1% < %2%") % freeBytes %
                  required);
  }
}

Path VaultDbManager::GetDbFilePath() const {
  // The vault id names a file here and a folder in storage: the same rules (5007 otherwise).
  VolumeManager::GetVaultPath(mVaultId);
  return (mVaultCacheDirectory / Path(mVaultId + "-backup")) + std::string(".db");
}

bool VaultDbManager::SetAsideDamagedDatabase(const Path& dbFilePath) {
  ZEL_TRACE();
  const boost::filesystem::path database = Native(dbFilePath);
  boost::system::error_code error;
  // Never deleted: even with an archive in storage this file may hold snapshots newer than the archive, and
  // whoever repairs it needs it.
  const boost::filesystem::path aside = AsidePath(database);
  ZEL_LOG_WARN("Setting the damaged vault database aside {path=" << dbFilePath << ", aside=" << aside.string() << "}");
  boost::filesystem::rename(database, aside, error);
  if (!error) {
    for (const char* companion : kSqliteCompanions) {
      if (ExistsOnDisk(database.string() + companion)) {
        boost::system::error_code ignored;
        boost::filesystem::rename(database.string() + companion, aside.string() + companion, ignored);
      }
    }
  }
  if (error) {
    ZEL_LOG_ERROR(error.message() << " {path=" << dbFilePath << "}");
  }
  return !ExistsOnDisk(database);
}

void VaultDbManager::SetDeltaUploader(std::unique_ptr<DbDeltaUploader> uploader) {
  mDeltaUploader = std::move(uploader);
}

void VaultDbManager::SetFreeDiskSpaceProbe(FreeDiskSpaceProbe probe) {
  mFreeDiskSpace = std::move(probe);
}

void VaultDbManager::SetEventPublisher(EventPublisher publisher) {
  mPublishEvent = std::move(publisher);
}

void VaultDbManager::SetDiskSync(DiskSync sync) {
  mDiskSync = std::move(sync);
}

bool VaultDbManager::HoldsNewestArchivedSnapshotUnfinished(std::int64_t storageSnapshotId) {
  // Only these states come before a close that archives: a backup's snapshot is archived once complete, a
  // cleanup's once its database work is done.
  const int state = mDatabase->GetSnapshotState(storageSnapshotId);
  return state == SnapshotState::InProgress || state == SnapshotState::CleanupInProgress;
}

void VaultDbManager::PublishDownloadEvent(const std::string& channel) {
  if (!mRequestId.empty() && mPublishEvent) {
    mPublishEvent(channel, mRequestId);
  }
}

}  // namespace zel
