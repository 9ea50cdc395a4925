// zel::VaultDbManager: the archive's way from storage to the local database file and back.

#include "archive/VaultDbManager.h"
#include "archive/DbDeltaUploader.h"
#include "archive/FileCompression.h"
#include "crypto/CipherContext.h"
#include "crypto/MasterKey.h"
#include "foundation/Checks.h"
#include "foundation/StopWatch.h"
#include "fs/LocalFileStream.h"
#include "fs/WindowsFs.h"
#include "os/MetricsTimer.h"
#include "vaultdb/DatabaseFileCheck.h"
#include "vaultdb/VaultDb.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <exception>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zel {
namespace {

constexpr const char* kDownloadInProgress = "VaultDbDownloadInProgress";
constexpr const char* kDownloadCompleted = "VaultDbDownloadCompleted";
constexpr const char* kDownloadFailed = "VaultDbDownloadFailed";

// Where a download is unpacked before it replaces the database file.
constexpr const char* kDownloadSuffix = ".download";

std::uint64_t LocalFileSize(const Path& path) {
  boost::system::error_code error;
  const std::uint64_t size = boost::filesystem::file_size(path.ToBoostPath(), error);
  if (error) {
    ZEL_THROW(ExCode::FileNotFound, boost::format("%1% {path=%2%}") % error.message() % path);
  }
  return size;
}

// Errors that speak of the archive's own bytes: it is damaged, cut short, empty, not a database, or not there.
// Anything else (the network, the service, the local disk, a handle, a key) says nothing of the archive, and an
// older one taken in its place would let the next backup reuse the ids the newer one holds.
bool IsFaultOfTheArchive(ExCode::Type code) {
  switch (code) {
    case ExCode::ArchiveUnreadable:
    case ExCode::MalformedData:
    case ExCode::IntegrityCheck:
    case ExCode::RemoteObjectMissing:
    case ExCode::FileNotFound:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A file, or a folder after a rename or removal in it, on the disk: fsync through a descriptor of its own (which
// syncs what any descriptor of the file wrote).
void VaultDbManager::SyncToDisk(const Path& path, bool folder) {
  const int descriptor = ::open(path.ToString().c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  int result = descriptor < 0 ? -1 : 0;
  while (result == 0 && ::fsync(descriptor) != 0) {
    if (errno != EINTR) {
      result = -1;
    }
  }
  if (result != 0) {
    const int error = errno;
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    ZEL_THROW(ExCode::WriteFailed, boost::format("FSYNC failed with %1% {path=%2%}") % error % path);
  }
  ::close(descriptor);
}

void VaultDbManager::Download(std::int64_t snapshotId) {
  ZEL_TRACE();
  mDownloaded = false;
  mDownloadChecked = false;
  const Path dbFilePath = GetDbFilePath();
  try {
    ZEL_LOG_DEBUG("Snapshot ID: " << snapshotId);
    PublishDownloadEvent(kDownloadInProgress);
    if (snapshotId == -1) {
      snapshotId = GetLatestDbArchiveSnapshotId();
      ZEL_LOG_DEBUG("Latest snapshot ID: " << snapshotId);
      if (snapshotId == -1) {
        ZEL_THROW(ExCode::InvalidItem, "Unable to download latest DB because no DB exists in storage");
      }
    }

    const Path archivePath = dbFilePath + std::string(".gz");
    ZEL_LOG_DEBUG("Archive path (from): " << archivePath);
    ZEL_LOG_DEBUG("Uncompressed path (to): " << dbFilePath);

    const auto localFs = boost::make_shared<WindowsFs>(Path(boost::filesystem::current_path()));
    if (!localFs->Exists(archivePath.GetParent())) {
      localFs->MakeDirs(archivePath.GetParent());
    }

    const Path storedPath = GetRelativeDbStoragePath(snapshotId, 0, "DB").ConvertStyle(mStorageFs->GetPathStyle());
    ZEL_LOG_DEBUG("Relative DB storage path: " << storedPath);
    VerifySufficientDiskSpaceForDownload(mVaultCacheDirectory, storedPath);

    localFs->WriteAll(*mStorageFs, storedPath, archivePath);
    ZEL_LOG_DEBUG("Finished writing: " << archivePath);

    // Unpacked beside the database and moved over it only when whole: a damaged or cut-off archive leaves the
    // database as it was.
    const Path unpacked = dbFilePath + std::string(kDownloadSuffix);
    try {
      DecompressFile(archivePath, unpacked);
      // On the disk before it takes the database's name: a crash must not leave an empty database behind.
      mDiskSync(unpacked, false);
    } catch (...) {
      // Half an unpacked database is of no use to anyone.
      boost::system::error_code ignored;
      boost::filesystem::remove(unpacked.ToBoostPath(), ignored);
      throw;
    }
    // Unpacked whole is not yet sound: a database that does not open or fails its check must not replace the
    // local one, nor an empty file (which SQLite takes for an empty database, and which no archive holds).
    const DatabaseFileState state =
        LocalFileSize(unpacked) == 0 ? DatabaseFileState::Damaged : InspectDatabaseFile(unpacked);
    if (state != DatabaseFileState::Sound) {
      boost::system::error_code ignored;
      boost::filesystem::remove(unpacked.ToBoostPath(), ignored);
      if (state == DatabaseFileState::Damaged) {
        ZEL_THROW(ExCode::ArchiveUnreadable,
                  boost::format("The archive holds no usable database {path=%1%}") % storedPath);
      }
      // A check that could not look (no free handle, an I/O error) says nothing of the archive.
      ZEL_THROW(ExCode::Database,
                boost::format("The database from the archive could not be checked {path=%1%}") % storedPath);
    }
    // A companion that stays (its removal refused) would be read with the new file when it is opened, which the
    // check of the unpacked file never saw: the open then checks the file again.
    const bool companionsGone = RemoveSqliteCompanions(dbFilePath);
    boost::system::error_code error;
    boost::filesystem::rename(unpacked.ToBoostPath(), dbFilePath.ToBoostPath(), error);
    if (error) {
      ZEL_THROW(ExCode::MoveFailed, boost::format("%1% {from=%2%, to=%3%}") % error.message() % unpacked % dbFilePath);
    }
    mDownloadChecked = companionsGone;
    try {
      mDiskSync(dbFilePath.GetParent(), true);
    } catch (const Exception& e) {
      // The database is in place and whole; only the rename may not outlast a crash.
      ZEL_LOG_WARN("The folder of the database was not synced: " << e.GetDescription());
    }

    if (!mRequestId.empty()) {
      PublishDownloadEvent(kDownloadCompleted);
      boost::system::error_code ignored;
      mDownloaded = boost::filesystem::exists(dbFilePath.ToBoostPath(), ignored);
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    PublishDownloadEvent(kDownloadFailed);
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, "zel::VaultDbManager::Download", __LINE__,
                                                       ExCode::Rethrown, std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    ZEL_LOG_ERROR("Exception: "
                  << "downloading database: " << dbFilePath << " canceled externally");
    PublishDownloadEvent(kDownloadFailed);
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: "
                  << "downloading database: " << dbFilePath << " canceled externally");
    PublishDownloadEvent(kDownloadFailed);
    ZEL_THROW(ExCode::Database, e.what());
  }
}

std::int64_t VaultDbManager::FetchNewestUsableArchive(std::int64_t newerThan, std::int64_t upTo, bool required) {
  ZEL_TRACE();
  std::exception_ptr newestFailure;
  for (const std::int64_t snapshotId : ListArchiveSnapshotIds()) {
    if (snapshotId > upTo) {
      continue;
    }
    if (snapshotId <= newerThan) {
      break;
    }
    try {
      Download(snapshotId);
      return snapshotId;
    } catch (const Exception& e) {
      // Only the archive's own content makes it unusable: a transfer, disk or handle that fails would fail the one
      // before just as well, or worse let it through in place of the newest.
      if (!IsFaultOfTheArchive(e.GetOriginatingErrorCode())) {
        throw;
      }
      // A write cut off, a damaged or unmarked file: the archive before it still holds the vault as it was.
      ZEL_LOG_WARN("Vault database archive is unusable, trying the one before {snapshot_id=" << snapshotId << "}:\n"
                                                                                             << e.GetFullDescription());
      mUnusableArchives.insert(snapshotId);
      if (!newestFailure) {
        newestFailure = std::current_exception();
      }
    }
  }
  if (required) {
    if (newestFailure) {
      std::rethrow_exception(newestFailure);
    }
    // The archives went between the listings: without this an empty database would be made in their place.
    ZEL_THROW(ExCode::InvalidItem, "Unable to download latest DB because no DB exists in storage");
  }
  return -1;
}

bool VaultDbManager::Verify(const VaultDbPtr& database, bool quick) {
  ZEL_TRACE();
  if (!database || !database->IsOpen()) {
    ZEL_LOG_INFO("database is not open");
    return false;
  }
  try {
    if (!quick) {
      return database->IntegrityCheck(false);
    }
    std::string result;
    if (database->QuickCheck(result)) {
      return true;
    }
    ZEL_LOG_ERROR("Vault database quick check failed {result=" << result << "}");
    return false;
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    return false;
  }
}

void VaultDbManager::Upload(std::int64_t snapshotId) {
  DbUploadInfo ignored;
  Upload(snapshotId, ignored);
}

void VaultDbManager::Upload(std::int64_t snapshotId, DbUploadInfo& info) {
  MetricsTimer metric("DB Upload");
  ZEL_TRACE();
  const Path dbFilePath = GetDbFilePath();
  const std::uint64_t databaseSize = LocalFileSize(dbFilePath);
  ZEL_LOG_INFO("Backup: Compressing vault database with {file_size = " << databaseSize << "}");
  info = DbUploadInfo();

  Path archive;
  if (mEncryptionEnabled) {
    const MasterKey& masterKey = mStorageFs->GetMasterKey();
    ZEL_ASSERT(masterKey.IsValid());
    // The readers of archives require the integrity trailer.
    CipherContext cipher(masterKey.Get(), databaseSize, true);
    archive = CompressAndEncryptFile(dbFilePath, cipher, masterKey.Get().Get());
  } else {
    archive = CompressFile(dbFilePath);
  }
  ZEL_LOG_DEBUG("Temp archive path: " << archive);
  info.bytes = LocalFileSize(archive);
  ZEL_LOG_INFO("compressed file size: " << info.bytes);

  const Path destination = GetRelativeDbStoragePath(snapshotId, 0, "DB").ConvertStyle(mStorageFs->GetPathStyle());
  ZEL_LOG_INFO("Destination path: " << destination);
  if (!mStorageFs->Exists(destination.GetParent())) {
    mStorageFs->MakeDirs(destination.GetParent());
  }
  if (mEncryptionEnabled) {
    ZEL_LOG_INFO("Backup: Archiving compressed and encrypted vault database {file_size = " << info.bytes << "}");
  } else {
    ZEL_LOG_INFO("Backup: Archiving compressed vault database {file_size = " << info.bytes << "}");
  }

  const std::int64_t latest = GetLatestDbArchiveSnapshotId();
  if (mDataServicesDomain.empty() || latest == -1) {
    DirectUpload(archive, destination, info);
  } else if (mEncryptionEnabled) {
    // Every encrypted archive starts with a fresh salt, so it shares nothing with the last one: a delta would be
    // as large as the archive, and the built object would depend on the service marking it encrypted.
    ZEL_LOG_INFO("Backup: encrypted archives are sent whole {data_services=" << mDataServicesDomain << "}");
    DirectUpload(archive, destination, info);
  } else if (!mDeltaUploader) {
    ZEL_LOG_INFO("Backup: no delta transfer for this storage, sending the whole archive {data_services="
                 << mDataServicesDomain << "}");
    DirectUpload(archive, destination, info);
  } else if (!DeltaUpload(archive, GetRelativeDbStoragePath(latest, 0, "DB").ConvertStyle(mStorageFs->GetPathStyle()),
                          destination, info)) {
    // The whole archive is always a valid way to the same object.
    info.seconds = 0;
    DirectUpload(archive, destination, info);
  }

  ZEL_LOG_INFO("Backup: Verifying vault database archive");
  try {
    VerifyStoredArchive(destination, info.bytes);
  } catch (const Exception& e) {
    // Only a size shown to differ proves the stored object wrong; a look that failed (or found nothing) leaves
    // what storage may hold as it is.
    if (e.GetOriginatingErrorCode() != ExCode::IntegrityCheck) {
      throw;
    }
    // What storage holds under the archive's name is not the archive: left there, it would be taken for the
    // newest one.
    try {
      if (mStorageFs->DeleteIfExists(destination)) {
        ZEL_LOG_WARN("Removed an archive that failed its check after upload {path=" << destination << "}");
      }
    } catch (const Exception& removal) {
      ZEL_LOG_ERROR("Could not remove an archive that failed its check after upload {path="
                    << destination << "}:\n"
                    << removal.GetFullDescription());
    }
    throw;
  }
}

bool VaultDbManager::DeltaUpload(const Path& archive, const Path& source, const Path& destination, DbUploadInfo& info) {
  ZEL_TRACE();
  try {
    mDeltaUploader->Upload(archive, source, destination, info);
    ZEL_LOG_INFO("Database patched in " << info.seconds << " seconds: " << destination);
    // The service's word is not taken for it: what it built must be there, as large as the archive.
    VerifyStoredArchive(destination, info.bytes);
    return true;
  } catch (const Exception& e) {
    ZEL_LOG_WARN("Delta upload of the vault database failed, sending the whole archive:\n" << e.GetFullDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Delta upload of the vault database failed, sending the whole archive: " << e.what());
  }
  return false;
}

void VaultDbManager::VerifyStoredArchive(const Path& destination, std::uint64_t archiveSize) {
  FileStat stat;
  if (!mStorageFs->Stat(destination, stat)) {
    ZEL_THROW(ExCode::FileNotFound, boost::format("Could not find database (%1%) after upload") % destination);
  }
  if (stat.mSize != archiveSize) {
    ZEL_LOG_ERROR("Stored archive differs in size from the one sent {path=" << destination << ", stored=" << stat.mSize
                                                                            << ", sent=" << archiveSize << "}");
    ZEL_THROW(ExCode::IntegrityCheck, boost::format("Database (%1%) in storage has %2% bytes after upload, not %3%") %
                                          destination % stat.mSize % archiveSize);
  }
}

void VaultDbManager::DirectUpload(Path archive, Path destination, DbUploadInfo& info) {
  ZEL_TRACE();
  LocalFileStream stream(archive, AccessMode::Read);
  StopWatch watch;
  watch.Start();
  mStorageFs->WriteAll(destination, stream, mEncryptionEnabled);
  watch.Stop();
  info.seconds = watch.GetElapsedSeconds();
  ZEL_LOG_INFO("Uploaded in " << info.seconds << " seconds: " << destination);
}

}  // namespace zel
