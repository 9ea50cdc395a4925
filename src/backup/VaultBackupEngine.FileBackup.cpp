// File backup: one new or changed item of the search. Its record is filled from the read-ahead's examination of
// the entry, a regular file's blocks (read, cut and digested ahead by FileReadAhead) are stored in file order, and
// the record is committed with its ordered block ids and the SHA-512 digest of its content. An item whose reading
// the read-ahead put off (a status too recent to trust, or a change while it was read) commits nothing: the walk
// submits it again later (the blocks its reading stored count among the run's new bytes all the same).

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

void AddFileBackupFrame(Exception& e, const char* function, int line) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>("VaultBackupEngine.FileBackup", function, line, ExCode::Rethrown,
                                                     std::string()));
}

}  // namespace

void VaultBackupEngine::BackupFileAttributes(const FileStat& st, bool settled) {
  mActiveFile.mAttributes = st.mAttributes;
  // The stamp of the status the reading began with (the examination made before the file was opened): a change
  // while it is read that the reading's end did not see moves the status-change time past it later, so the next
  // backup reads the file again; and one not settled at both ends of a whole reading (one that could not be put
  // off, or a status-change time ahead of the clock) is kept early so that the next backup reads the file again
  // too.
  if (mActiveFile.mType == VaultFileType::File) {
    const FileChangeStamp stored = settled ? st.mChange : st.mChange.Early();
    mActiveFile.mMtimeNs = stored.mtimeNs;
    mActiveFile.mCtimeNs = stored.ctimeNs;
    if (st.mChange.inode != 0) {
      mActiveFile.mDeviceId = static_cast<std::int64_t>(st.mChange.device);
      mActiveFile.mDeviceFileId = static_cast<std::int64_t>(st.mChange.inode);
    }
  }
}

bool VaultBackupEngine::BackupFile(const Path& directory, const std::string& name, std::uint64_t foundSize,
                                   FileReadAhead::File& ahead, FileReadAhead::Look& putOff) {
  ZEL_TRACE();
  ZEL_ASSERT(mVaultState == VaultState::FileBackup);
  // The file's own count: its new blocks add their stored bytes when they reach a bundle, in turn. Added to the
  // report once every block of the reading is in a bundle, whether the file is committed or put off; a file that
  // failed counts nothing.
  mFileNewBytes = std::make_shared<SafeInt<std::uint64_t>>(0u);
  const auto countNewBytes = [this] {
    mBundleManager.AfterStoredBlocks([this, bytes = mFileNewBytes] {
      mReport.mBytesBackedUp = SafeInt<std::uint64_t>(mReport.mBytesBackedUp) + *bytes;
    });
  };
  const Path fullPath = directory / Path(name);

  // The read-ahead's examination (Stat on the source): a vanished entry leaves the record as a regular file of
  // size 0, whose opening then fails; what Stat threw comes out here.
  const FileStat& st = ahead.Examine();
  if (ahead.PutOff(putOff)) {
    return false;
  }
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

  bool read = false;
  if (!st.mIsSymlink && !st.mIsJunction) {
    try {
      read = ReadActiveFileForBackup(ahead);
      if (read && ahead.PutOff(putOff)) {
        // The blocks stored so far (in a bundle, or waiting for one) are no part of the file. Those no other file
        // uses stay in the vault without a file until a cleanup finds them orphaned and counts them as garbage;
        // they are stored all the same, and count among the run's new bytes (the reading again counts only what
        // it stores anew).
        ZEL_LOG_DEBUG("File put off: it changed while it was read {path=" << fullPath.GetText() << "}");
        mReport.mBytesCompleted.fetch_sub(mActiveFile.mSize);
        mActiveFile.mSize = 0;
        mActiveFile.mBlockIndexes.clear();
        countNewBytes();
        return false;
      }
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

  // Whether the stamp may be kept as it is is known once the reading has ended (CheckClosed).
  BackupFileAttributes(st, ahead.Settled());
  FinalizeBlock(read ? &ahead : nullptr);
  mBundleManager.CloseBundleIfFull(0);
  mVaultDb->CommitFile(mActiveFile);
  // Stored as the last reading found it, which may mix old and new content: a note in the report (the run does not
  // fail for it), and a stamp that the file's status no longer shows, so the next backup reads it again.
  if (read && ahead.KeptChanging()) {
    mReport.AddError(BackupErrorType::Unknown,
                     "file kept changing while it was backed up; its last read is stored and may mix old and new "
                     "content: " +
                         fullPath.GetText());
  }
  countNewBytes();
  return true;
}

bool VaultBackupEngine::ReadActiveFileForBackup(FileReadAhead::File& ahead) {
  ZEL_TRACE();
  if (mActiveFile.IsDirectory() || mActiveFile.mType == VaultFileType::Junction || (mActiveFile.mType & 1) != 0) {
    return false;
  }
  // The worker opened, read, chunked, digested and closed the file (FileReadAhead.cpp logs those steps); here its
  // blocks are stored in file order, and its failure, if any, comes out once the blocks read before it are in.
  try {
    // Only the bundles whose rows join the batch while this item is stored commit it within the item: those that
    // joined before wait for the item's end, as between items.
    mBatchBundlesSeen = mVaultDb->GetBatchBundleCount();
    FileReadAhead::Block block;
    while (ahead.NextBlock(block)) {
      WriteFileData(block);
      BoundBatchWithinItem();
    }
    FileReadAhead::Look putOff;
    if (ahead.PutOff(putOff)) {
      return true;
    }
    mReport.mFilesRead = SafeInt<std::uint64_t>(mReport.mFilesRead) + 1u;
  } catch (Exception& e) {
    ahead.Abandon();
    AddFileBackupFrame(e, "zel::VaultBackupEngine::ReadActiveFileForBackup", __LINE__);
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    ahead.Abandon();
    throw;
  } catch (const std::exception& e) {
    ahead.Abandon();
    ZEL_THROW(ExCode::ReadFailed, e.what());
  }
  ahead.CheckClosed();
  mActiveFile.mDigest = ahead.GetDigest();
  return true;
}

}  // namespace zel
