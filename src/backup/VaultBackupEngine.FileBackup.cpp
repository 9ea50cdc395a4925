// File backup: one new or changed item of the search. Its record is filled from the source file system, a
// regular file's content is read in 32 KiB pieces and fed to chunking, and the record is committed with its
// ordered block ids and the SHA-512 digest of its content.

#include "backup/VaultBackupEngine.h"

#include "foundation/Checks.h"
#include "foundation/MemoryStream.h"
#include "foundation/SafeInt.h"
#include "os/MetricsTimer.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <limits>

namespace zel {

namespace {

constexpr std::uint64_t kReadPieceSize = 0x8000;

void AddFileBackupFrame(Exception& e, const char* function, int line) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>("VaultBackupEngine.FileBackup", function, line, ExCode::Rethrown,
                                                     std::string()));
}

}  // namespace

void VaultBackupEngine::BackupFileAttributes(const FileStat& st) {
  mActiveFile.mAttributes = st.mAttributes;
}

void VaultBackupEngine::BackupFile(const Path& directory, const std::string& name, std::uint64_t foundSize) {
  ZEL_TRACE();
  ZEL_ASSERT(mVaultState == VaultState::FileBackup);
  mFileNewBytes = 0;
  const Path fullPath = directory / Path(name);

  // A vanished entry leaves the record as a regular file of size 0; the opening then fails for it.
  FileStat st;
  mSourceFs->Stat(fullPath, st);
  if (st.mIsDirectory && !st.mIsSymlink && !st.mIsJunction && !mSourceFs->IsFolderAccessible(fullPath)) {
    ZEL_THROW(ExCode::ReadFailed, "Directory not accessible: " + fullPath.GetText());
  }

  mActiveFile.Reset();
  mActiveFile.mType = ToVaultFileType(st);
  mActiveFile.mFileId = mVaultDb->GetNextFileId();
  mActiveFile.mDirectoryId = mVaultDb->GetDirectoryId(directory, true);
  mActiveFile.mName = name;
  mActiveFile.mFullPath = fullPath;
  mActiveFile.mAddedInSnapshotId = mSnapshotId;
  mActiveFile.mBackupConfigurationId = mBackupConfigurationId;
  mActiveFile.mFoundSize = foundSize;
  BackupFileAttributes(st);
  SetupBoundaryFunctionForActiveFile();

  if (!st.mIsSymlink && !st.mIsJunction) {
    try {
      ReadActiveFileForBackup();
    } catch (Exception& e) {
      ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
      AddFileBackupFrame(e, "zel::VaultBackupEngine::BackupFile", __LINE__);
      throw;
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& e) {
      ZEL_LOG_ERROR("Exception: " << e.what());
      ZEL_THROW(ExCode::ReadFailed, e.what());
    }
  }

  FinalizeBlock(true);
  mBundleManager.CloseBundleIfFull(0);
  mVaultDb->CommitFile(mActiveFile);
  mReport.mBytesBackedUp = SafeInt<std::uint64_t>(mReport.mBytesBackedUp) + mFileNewBytes;
}

void VaultBackupEngine::InitializeFileBackup() {
  if (mActiveFile.mDataOffset > 0u) {
    FinalizeBlock(false);
  }
}

void VaultBackupEngine::ReadActiveFileForBackup() {
  ZEL_TRACE();
  if (mActiveFile.IsDirectory() || mActiveFile.mType == VaultFileType::Junction || (mActiveFile.mType & 1) != 0) {
    return;
  }
  MemoryStream stream(mReadBuffer);
  stream.SetLength(0);
  mFileDigest.Reset();

  FileStat st;
  mSourceFs->Stat(mActiveFile.mFullPath, st);
  std::uint64_t remaining = st.mSize;
  const std::string path = mActiveFile.mFullPath.GetText();
  ZEL_LOG_DEBUG("Opening file (size: " << st.mSize << ") for backup: " << path);

  AbstractFileRefPtr file;
  // Closing, also on every way out after the open was tried. A failing close after another failure is logged
  // only, so that the first failure is the one reported.
  const auto close = [&](bool failing) {
    if (!file) {
      ZEL_LOG_ERROR("Not closing null file handle: " << path);
      return;
    }
    ZEL_LOG_DEBUG("Closing file: " << path);
    AbstractFileRefPtr open = std::move(file);
    if (!failing) {
      mSourceFs->Close(open);
      return;
    }
    try {
      mSourceFs->Close(open);
    }
    ZEL_CATCH_AND_LOG()
  };

  try {
    file = mSourceFs->Open(mActiveFile.mFullPath, AccessMode::ReadForBackup);
    InitializeFileBackup();
    for (;;) {
      std::uint64_t n = 0;
      {
        MetricsTimer timer("File Reads");
        n = mSourceFs->Read(file, stream, kReadPieceSize, AbstractFs::kCurrentPosition);
      }
      if (n == 0) {
        break;
      }
      boost::this_thread::interruption_point();
      // A file that grows while it is read has an unknown end.
      remaining = n > remaining ? std::numeric_limits<std::uint64_t>::max() : remaining - n;
      const unsigned char* data = mReadBuffer.RawDataConst(n, 0);
      WriteFileData(data, n, remaining);
      mFileDigest.Update(data, n);
      stream.SetLength(0);
    }
    ZEL_LOG_DEBUG("Finished reading file for backup: " << path);
    mReport.mFilesRead = SafeInt<std::uint64_t>(mReport.mFilesRead) + 1u;
  } catch (Exception& e) {
    close(true);
    AddFileBackupFrame(e, "zel::VaultBackupEngine::ReadActiveFileForBackup", __LINE__);
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    close(true);
    throw;
  } catch (const std::exception& e) {
    close(true);
    ZEL_THROW(ExCode::ReadFailed, e.what());
  }
  close(false);
  mActiveFile.mDigest = mFileDigest.ToBase64();
}

}  // namespace zel
