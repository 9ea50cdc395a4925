// The restore's side of the vault database: the selection of files with the reads each block will get, the order
// of the bundles to fetch, the file cursor with the conversion of a file row into a record, the block list of one
// file, and the log of restored paths by device identity.

#include "vaultdb/VaultDb.h"

#include "foundation/Path.h"
#include "vaultdb/Block.h"
#include "vaultdb/BlockReferenceCacheState.h"
#include "vaultdb/FileReassemblyInfo.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"
#include "vaultdb/VaultFile.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp). 117-122, 137, 140 and 141 exist once
// StartRestoreOperation ran.
constexpr int kNextRestoreFile = VaultDb::RESTORE_FILES_STATEMENT;
constexpr int kReassemblyInfo = 74;
constexpr int kAddRestoreLogEntry = 87;
constexpr int kRestorePathFromLog = 88;
constexpr int kCreateFilesToRestore = 115;
constexpr int kCreateBlockReferences = 116;
constexpr int kCountBlockReferences = 117;
constexpr int kGetBlockReference = 118;
constexpr int kUpdateBlockReference = 119;
constexpr int kDecrementBlockReference = 120;
constexpr int kMarkFileForRestore = 121;
constexpr int kBundlesForRestore = 122;
constexpr int kListBlocksForRestore = 137;
constexpr int kReassemblyInfoFrom = 139;
constexpr int kTakeBlockReferences = 140;
constexpr int kMarkFilesForRestore = 141;

// The key of a row of the restore log: the snapshot restored from and the file's identity in it.
void BindRestoreLogKey(SqlStatement& statement, std::int64_t restoreFromSnapshotId, std::int64_t deviceId,
                       std::int64_t deviceFileId, std::int64_t snapshotId, std::int64_t directoryId,
                       const std::string& filename) {
  // AddRestoreLogEntry and GetRestorePathFromLog both bind their key here, so an entry is looked
  // up by the same six values it was written with. A change to the key has to suit both
  // statements.
  statement.Bind("@restorefromsnapshotid", restoreFromSnapshotId);
  statement.Bind("@deviceid", deviceId);
  statement.Bind("@devicefileid", deviceFileId);
  statement.Bind("@snapshotid", snapshotId);
  statement.Bind("@directoryid", directoryId);
  statement.Bind("@filename", filename);
}

// One position of a file's block list from the current row of statement 74 (column 0 on) or 139 (column 1 on).
FileReassemblyInfo ReadReassemblyRow(SqlStatement& statement, int first) {
  FileReassemblyInfo info;
  // The fallback for the bundle is the invalid ID and not 0, because WarnIfNoBlockRow recognises a
  // missing block row by it.
  info.mBundleId = statement.GetInt64(first, INVALID_BUNDLE_ID);
  info.mBundleOffset = statement.GetInt64(first + 1, 0);
  info.mSize = statement.GetInt64(first + 2, 0);
  info.mBlockId = statement.GetInt64(first + 3, INVALID_BLOCK_ID);
  return info;
}

// Only logs: the entry stays in the list with its invalid bundle ID, so positions do not shift and
// the user of the list has to handle it.
void WarnIfNoBlockRow(std::int64_t fileId, const FileReassemblyInfo& info, std::size_t index) {
  if (info.mBundleId == INVALID_BUNDLE_ID) {
    ZEL_LOG_WARN("File block has no block row {file_id=" << fileId << ", block_id=" << info.mBlockId
                                                         << ", index=" << index << "}");
  }
}

}  // namespace

// Cuts one file's blocks out of a run loaded by GetReassemblyInfoFromFileId. A covered file
// without rows gives an empty list, which is why the range is asserted first: a file outside it
// would look just like a file without blocks. The warnings come here, since the loading of the run
// gives none.
void FileBlockLists::Get(std::int64_t fileId, std::vector<FileReassemblyInfo>& blocks) const {
  ZEL_ASSERT(Covers(fileId));
  // The binary search needs the file IDs in ascending order. With IDs 5, 5, 7 a search for 7 gives
  // the range from index 2 to 3.
  const auto [begin, end] = std::equal_range(mFileIds.begin(), mFileIds.end(), fileId);
  // The two vectors are parallel, so an index found among the file IDs is also the index of the
  // position.
  const auto first = mPositions.begin() + (begin - mFileIds.begin());
  blocks.assign(first, first + (end - begin));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    WarnIfNoBlockRow(fileId, blocks[i], i);
  }
}

// Has to run before files are marked or block reads counted, because the statements those methods
// use do not exist earlier.
void VaultDb::StartRestoreOperation() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    {
      SqlStatement statement(GetStatement(kCreateFilesToRestore));
      statement.Step();
    }
    {
      SqlStatement statement(GetStatement(kCreateBlockReferences));
      statement.Step();
    }
    // Comes last because SQLite cannot compile a statement that names a table which does not exist
    // yet.
    RegisterRestoreStatements();
  }
  VAULTDB_CATCH()
}

// The number of changed rows is not checked, so a call that adds nothing to the selection passes
// without an error.
void VaultDb::MarkFileForRestore(std::int64_t fileId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kMarkFileForRestore), kMarkFileForRestore));
    statement.Bind("@fileid", fileId);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Selects a range of file IDs of one snapshot and backup configuration with a single statement,
// instead of one MarkFileForRestore call for each file.
void VaultDb::MarkFilesForRestore(std::int64_t snapshotId, const std::string& backupConfigurationId,
                                  std::int64_t firstFileId, std::int64_t lastFileId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kMarkFilesForRestore), kMarkFilesForRestore));
    statement.Bind("@snapshotid", snapshotId);
    statement.Bind("@inbackupconfigid", backupConfigurationId);
    statement.Bind("@firstfileid", firstFileId);
    statement.Bind("@lastfileid", lastFileId);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Takes no arguments: the counts come from the files marked so far, so it belongs after the last
// mark call and before the counts are read or taken.
void VaultDb::CountRestoreBlockReferences() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kCountBlockReferences), kCountBlockReferences));
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Gives each bundle once, at the place where the statement first names it: rows 4, 9, 4, 2 become
// 4, 9, 2. The result is added to the end of the caller's list, which is neither cleared nor
// searched for the same IDs.
void VaultDb::GetBundlesForRestore(std::vector<std::int64_t>& bundleIds) {
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kBundlesForRestore), kBundlesForRestore));
    // Appended only once complete, so that a failure leaves the caller's list as it was.
    std::vector<std::int64_t> ordered;
    std::unordered_set<std::int64_t> seen;
    while (statement.Step() == SqlStepResult::Row) {
      const std::int64_t bundleId = statement.GetInt64(0, 0);
      // The set only answers whether an ID is new; the order is kept by the vector.
      if (seen.insert(bundleId).second) {
        ordered.push_back(bundleId);
      }
    }
    bundleIds.insert(bundleIds.end(), ordered.begin(), ordered.end());
  }
  VAULTDB_CATCH()
}

// A block without a row and a block whose count has reached zero both give 0.
int VaultDb::GetBlockReferenceCount(std::int64_t blockId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kGetBlockReference), kGetBlockReference));
    statement.Bind("@blockid", blockId);
    if (statement.Step() == SqlStepResult::Row) {
      return statement.GetInt(0, 0);
    }
    return 0;
  }
  VAULTDB_CATCH()
}

// The two lists are parallel: counts[i] is the number of reads of blocks[i]. A damaged row goes
// into neither of them, only into the map, under its block ID and with the reason as text. All
// three outputs are cleared first, so they describe this bundle alone.
void VaultDb::ListBlocksForRestore(std::int64_t bundleId, std::vector<Block>& blocks, std::vector<int>& counts,
                                   std::map<std::int64_t, std::string>& damaged) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  blocks.clear();
  counts.clear();
  damaged.clear();
  try {
    SqlStatement statement(RequireStatement(GetStatement(kListBlocksForRestore), kListBlocksForRestore));
    statement.Bind("@bundleid", bundleId);
    while (statement.Step() == SqlStepResult::Row) {
      const std::int64_t blockId = statement.GetInt64(0, 0);
      const std::int64_t size = statement.GetInt64(1, 0);
      const std::int64_t offset = statement.GetInt64(2, 0);
      // A damaged row is no record of the bundle: the files that use its block fail, the others read the bundle.
      if (offset < 0) {
        damaged[blockId] = "a negative offset {offset=" + std::to_string(offset) + "}";
        continue;
      }
      // A stored block is at least as long as its header, so a size equal to the header's still
      // passes. The offset is tested before, so a row wrong in both is reported for its offset.
      if (size < Block::HEADER_SIZE) {
        damaged[blockId] = "a size out of range {size=" + std::to_string(size) + "}";
        continue;
      }
      blocks.emplace_back(blockId, size, offset, INVALID_BLOCK_ID);
      counts.push_back(statement.GetInt(3, 0));
    }
  }
  VAULTDB_CATCH()
}

// Takes off a single read. Exactly one row must change, so a block that has no row in the
// reference table trips the assertion instead of passing unnoticed.
void VaultDb::DecrementBlockReferenceCount(std::int64_t blockId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kDecrementBlockReference), kDecrementBlockReference));
    statement.Bind("@blockid", blockId);
    statement.Step();
    ZEL_ASSERT(GetChangedRowcount() == 1);
  }
  VAULTDB_CATCH()
}

// The batch form of DecrementBlockReferenceCount: each pair names a block and how many reads to
// take off, so (12, 3) and (15, 1) make two updates that succeed or fail together. An empty list
// returns before any transaction is opened.
void VaultDb::TakeBlockReferences(const std::vector<std::pair<std::int64_t, int>>& taken) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  if (taken.empty()) {
    return;
  }
  try {
    // Whole or not at all: the caller keeps what failed and gives it again, so a part written would count twice.
    const bool savepoint = InTransaction();
    // SQLite does not nest transactions, so inside a caller's transaction a savepoint is used, and
    // undoing it leaves the caller's earlier work in place. The choice is stored before this line
    // because afterwards InTransaction no longer tells the two cases apart.
    savepoint ? BeginSavepoint() : BeginTransaction();
    try {
      SqlStatement statement(RequireStatement(GetStatement(kTakeBlockReferences), kTakeBlockReferences));
      for (const auto& [blockId, reads] : taken) {
        statement.Bind("@blockid", blockId);
        statement.Bind("@taken", reads);
        statement.Step();
        ZEL_ASSERT(GetChangedRowcount() == 1);
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        statement.Reset();
      }
      savepoint ? ReleaseSavepoint() : CommitTransaction();
    } catch (...) {
      try {
        // SQLite ends a transaction by itself after some errors, such as a full disk; a rollback
        // would then fail for want of a transaction.
        if (InTransaction()) {
          savepoint ? RollbackToSavepoint() : RollbackTransaction();
        }
      } catch (const std::exception& e) {
        // Logged and not thrown, so that the caller gets the error that caused the rollback and
        // not the one that followed it.
        ZEL_LOG_ERROR("Rolling back the block reads failed too {error=" << e.what() << "}");
      }
      // The inner try block is finished here, so this passes on the original exception.
      throw;
    }
  }
  VAULTDB_CATCH()
}

// Uses the same statement as GetBlockReferenceCount but reads the cached place of the block as
// well. Without a row only the count is set, to 0; path, offset, size, digest and state keep what
// the caller passed in.
void VaultDb::GetBlockReference(std::int64_t blockId, int& refCount, Path& path, std::uint64_t& offset,
                                std::uint64_t& size, std::string& sha1, BlockReferenceCacheState::Type& state) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  refCount = 0;
  try {
    SqlStatement statement(RequireStatement(GetStatement(kGetBlockReference), kGetBlockReference));
    statement.Bind("@blockid", blockId);
    if (statement.Step() == SqlStepResult::Row) {
      refCount = statement.GetInt(0, 0);
      path = Path(std::string(statement.GetText(1, "")));
      offset = static_cast<std::uint64_t>(statement.GetInt64(2, 0));
      sha1 = statement.GetText(3, "");
      // Column 4 is not read, hence the step from 3 to 5.
      size = static_cast<std::uint64_t>(statement.GetInt64(5, 0));
      state = static_cast<BlockReferenceCacheState::Type>(statement.GetInt(6, 0));
    }
  }
  VAULTDB_CATCH()
}

// Returns the number of changed rows instead of asserting it: 0 tells the caller that no row took
// the update.
int VaultDb::UpdateBlockReference(std::int64_t blockId, const Path& path, std::uint64_t offset, std::uint64_t size,
                                  const std::string& sha1, BlockReferenceCacheState::Type state) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kUpdateBlockReference), kUpdateBlockReference));
    statement.Bind("@blockid", blockId);
    statement.Bind("@path", path.GetText());
    statement.Bind("@offset", offset);
    statement.Bind("@size", size);
    statement.Bind("@sha1", sha1);
    statement.Bind("@type", static_cast<int>(state));
    statement.Bind("@mtime", 0);
    statement.Step();
    return GetChangedRowcount();
  }
  VAULTDB_CATCH()
}

// The cursor lives with the caller, who passes the ID of the last file received to get the next
// one; no statement stays open between calls. On false the record is untouched. A row that cannot
// be read still returns true, with the reason in the record, see FillRestoreFileInfo.
bool VaultDb::GetNextRestoreFile(std::int64_t snapshotId, const std::string& backupConfigurationId, VaultFile& file,
                                 std::int64_t lastFileId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    ZEL_LOG_DEBUG("snapshot ID: " << snapshotId << " last file ID: " << lastFileId << " backup config ID "
                                  << backupConfigurationId);
    SqlStatement statement(GetStatement(kNextRestoreFile));
    statement.Bind("@snapshotid", snapshotId);
    statement.Bind("@lastfileid", lastFileId);
    statement.Bind("@inbackupconfigid", backupConfigurationId);
    statement.Bind("@count", 1);
    if (statement.Step() != SqlStepResult::Row) {
      ZEL_LOG_DEBUG("Finished fetching restore files");
      return false;
    }
    FillRestoreFileInfo(statement, file);
    ZEL_LOG_DEBUG("new file ID: " << file.mFileId);
    return true;
  }
  VAULTDB_CATCH()
}

// Adds up to the given number of files to the end of the queue and leaves those already there. It
// takes no lock itself, as the overload it calls does so.
void VaultDb::GetNextRestoreFiles(std::int64_t snapshotId, const std::string& backupConfigurationId,
                                  std::int64_t lastFileId, std::size_t most, std::deque<VaultFile>& files) {
  // At least one record, because an empty page reads nothing and would look like the end of the
  // files.
  std::vector<VaultFile> page(std::max<std::size_t>(1, most));
  const std::size_t filled = GetNextRestoreFiles(snapshotId, backupConfigurationId, lastFileId, page);
  // Only the filled records are moved; the rest of the page holds no file.
  std::move(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(filled), std::back_inserter(files));
}

// The size of the page is the most files read. Only the first records, as many as the return value
// says, belong to this call; those after them are not touched, so a reused page may still show
// older files there.
std::size_t VaultDb::GetNextRestoreFiles(std::int64_t snapshotId, const std::string& backupConfigurationId,
                                         std::int64_t lastFileId, std::vector<VaultFile>& page) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  return ReadRestoreFiles(GetStatement(kNextRestoreFile), snapshotId, backupConfigurationId, lastFileId, page);
}

// Takes no lock, so the caller must hold it for as long as the compiled statement is in use. The
// columns must come in the order FillFileInfo reads them.
std::size_t VaultDb::ReadRestoreFiles(sqlite3_stmt* compiled, std::int64_t snapshotId,
                                      const std::string& backupConfigurationId, std::int64_t lastFileId,
                                      std::vector<VaultFile>& page) {
  std::size_t filled = 0;
  if (page.empty()) {
    return filled;
  }
  try {
    SqlStatement statement(compiled);
    statement.Bind("@snapshotid", snapshotId);
    statement.Bind("@lastfileid", lastFileId);
    statement.Bind("@inbackupconfigid", backupConfigurationId);
    statement.Bind("@count", static_cast<std::int64_t>(page.size()));
    // The page is tested first, so no further row is fetched once it is full.
    while (filled < page.size() && statement.Step() == SqlStepResult::Row) {
      FillRestoreFileInfo(statement, page[filled]);
      // Counted only after the record is complete: if the third row throws, the call returns 2 and
      // the half-filled third record is not part of the result.
      ++filled;
    }
  } catch (...) {
    // The rows read before a failure are the caller's: the next call begins after them, and a lasting fault fails it
    // there. A failed call gives nothing.
    if (filled == 0) {
      // The handlers of VAULTDB_CATCH follow a try block, so the current exception is thrown again
      // inside a new one to reach them.
      try {
        throw;
      }
      VAULTDB_CATCH()
    }
  }
  return filled;
}

// Reads one row by fixed column numbers, 0 to 15, so a statement used with it must select its
// columns in exactly this order. It may throw partway and leave the record half filled;
// FillRestoreFileInfo deals with that.
void VaultDb::FillFileInfo(SqlStatement& statement, VaultFile& file) {
  ZEL_TRACE();
  file.Reset();
  // The record is reused from row to row: the last row's in-line bytes go, so that a row whose stored bytes fall
  // short of its recorded size never shows another file's. A buffer a consumer locked takes the next row's bytes.
  if (file.mData.IsLocked()) {
    file.mData.Unlock();
  }
  file.mData.WipeAll();
  file.mFileId = statement.GetInt64(0, 0);
  ZEL_LOG_TRACE("ID: " << file.mFileId);
  file.mDirectoryId = statement.GetInt64(1, 0);
  ZEL_LOG_TRACE("directory ID: " << file.mDirectoryId);
  file.mName = statement.GetText(2, "");
  ZEL_LOG_TRACE("name: " << file.mName);
  // The attribute word is written by Windows hosts only: its presence tells the style of the folder path.
  file.mAttributes.SetFrom(statement.GetText(3, ""));
  const bool windowsPath = file.mAttributes.mHasWattr;
  file.mSize = statement.GetInt64(4, 0);
  ZEL_LOG_TRACE("size: " << file.mSize);
  file.mDataOffset = statement.GetInt64(5, 0);
  ZEL_LOG_TRACE("data offset: " << file.mDataOffset);
  file.mType = static_cast<VaultFileType::Type>(statement.GetInt(6, 0));
  ZEL_LOG_TRACE("Type: " << file.mType);
  // Set after the attribute text has been parsed, so the time from the column stands whatever that
  // text held.
  file.mAttributes.mMtime = statement.GetInt64(7, 0);
  ZEL_LOG_TRACE("Last modified: " << file.mAttributes.mMtime);
  file.mAddedInSnapshotId = statement.GetInt64(8, 0);
  ZEL_LOG_TRACE("Snapshot ID: " << file.mAddedInSnapshotId);
  file.mBackupConfigurationId = statement.GetText(9, "");
  ZEL_LOG_TRACE("Backup config ID: " << file.mBackupConfigurationId);
  file.mDeviceId = statement.GetInt64(10, 0);
  ZEL_LOG_TRACE("Device ID: " << file.mDeviceId);
  file.mDeviceFileId = statement.GetInt64(11, 0);
  ZEL_LOG_TRACE("Device file ID: " << file.mDeviceFileId);
  // The style has to be known before the path is built, which is why the attributes are read
  // earlier than the parent folder.
  file.mParentPath = Path(std::string(statement.GetText(12, "")), windowsPath ? PathStyle::Windows : PathStyle::Unix);
  ZEL_LOG_TRACE("Parent path: " << file.mParentPath.GetText());
  file.mDigest = statement.GetText(13, "");
  ZEL_LOG_TRACE("SHA-512: " << file.mDigest);

  file.mFullPath = file.mParentPath;
  file.mFullPath /= Path(file.mName);
  ZEL_LOG_DEBUG("Full path: " << file.mFullPath.GetText());

  // SQLite keeps such a pointer valid only while the statement stays on the row, so the bytes are
  // written to the record now. A blob of length zero comes back as a null pointer, and the record
  // is then not marked as having in-line data.
  const void* blob = statement.GetBlob(14, nullptr);
  const int blobSize = statement.GetBytes(14, 0);
  if (blob != nullptr && blobSize > 0) {
    const auto length = static_cast<std::uint64_t>(blobSize);
    file.mData.Write(blob, length, 0, 0, length);
    file.mHasInlineData = true;
  }
  file.mNotValid = statement.GetInt(15, 0) == 1;
}

// Only the program's own Exception is turned into an unreadable record; other exceptions, and
// errors in the second round of reads below, go on to the caller.
void VaultDb::FillRestoreFileInfo(SqlStatement& statement, VaultFile& file) {
  try {
    FillFileInfo(statement, file);
    return;
  } catch (const Exception& e) {
    // One damaged row fails its item, not the whole cursor: the record keeps what names the item.
    ZEL_LOG_WARN("A file row cannot be read {file_id=" << statement.GetInt64(0, 0) << "}: " << e.GetDescription());
    // Clears what the failed attempt had filled in. It has to come before the two unreadable
    // fields are set, or it could clear them as well.
    file.Reset();
    file.mUnreadableCode = e.GetOriginatingErrorCode();
    file.mUnreadable = e.GetOriginatingDescription();
  }
  // The statement is still on the damaged row, so its columns can be read again. The ID matters
  // most: the caller continues after it, and without it the cursor could not get past this row.
  // Size, digest and data stay as the reset left them.
  file.mFileId = statement.GetInt64(0, 0);
  file.mDirectoryId = statement.GetInt64(1, 0);
  file.mName = statement.GetText(2, "");
  file.mType = static_cast<VaultFileType::Type>(statement.GetInt(6, 0));
  file.mAddedInSnapshotId = statement.GetInt64(8, 0);
  file.mBackupConfigurationId = statement.GetText(9, "");
  // The metadata that tells the style of the folder path is what could not be read: a drive letter or a backslash
  // tells it instead.
  const std::string parent = statement.GetText(12, "");
  // "C:/data" counts as Windows for its drive letter and "D:\x" already for its backslash, while
  // "/srv/a" and an empty folder count as Unix. The cast is needed because isalpha is undefined
  // for negative char values, which bytes above 127 can be.
  const bool windowsPath =
      parent.find('\\') != std::string::npos ||
      (parent.size() >= 2 && parent[1] == ':' && std::isalpha(static_cast<unsigned char>(parent[0])) != 0);
  file.mParentPath = Path(parent, windowsPath ? PathStyle::Windows : PathStyle::Unix);
  file.mFullPath = file.mParentPath;
  file.mFullPath /= Path(file.mName);
}

// Reads the whole block list of one file without a bound. An unknown file ID and a file without
// blocks both give an empty list.
void VaultDb::GetReassemblyInfoForFileId(std::int64_t fileId, std::vector<FileReassemblyInfo>& blocks) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  blocks.clear();
  try {
    SqlStatement statement(GetStatement(kReassemblyInfo));
    statement.Bind("@fileid", fileId);
    while (statement.Step() == SqlStepResult::Row) {
      const FileReassemblyInfo info = ReadReassemblyRow(statement, 0);
      // The size before the entry is added is the entry's index in the file.
      WarnIfNoBlockRow(fileId, info, blocks.size());
      blocks.push_back(info);
    }
  }
  VAULTDB_CATCH()
}

// Loads the block lists of many files with one query and keeps whole files only. From file 10 with
// a bound of 4, rows for files 10, 10, 11, 12 keep three rows and cover files 10 to 11; the next
// run then starts at 12. FileBlockLists::Get answers from the result.
void VaultDb::GetReassemblyInfoFromFileId(std::int64_t firstFileId, std::size_t mostRows, FileBlockLists& lists) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  // Covers nothing until the run is whole.
  lists.mFirst = firstFileId;
  // An end before the start makes the range empty, so after a failure the lists claim no file,
  // even if some rows were already added.
  lists.mLast = firstFileId - 1;
  lists.mFileIds.clear();
  lists.mPositions.clear();
  try {
    // With a bound of 0 the code below would ask for the last element of an empty vector.
    const std::size_t most = std::max<std::size_t>(1, mostRows);
    {
      SqlStatement statement(GetStatement(kReassemblyInfoFrom));
      statement.Bind("@firstfileid", firstFileId);
      statement.Bind("@count", static_cast<std::int64_t>(most));
      while (statement.Step() == SqlStepResult::Row) {
        lists.mFileIds.push_back(statement.GetInt64(0, 0));
        lists.mPositions.push_back(ReadReassemblyRow(statement, 1));
      }
    }
    // Fewer rows than asked for means that there are no more, so the run answers for every later
    // file ID too, with an empty list where there are no rows.
    if (lists.mPositions.size() < most) {
      lists.mLast = std::numeric_limits<std::int64_t>::max();
      return;
    }
    // The last file may go on beyond the bound: it is left to the next run.
    const std::int64_t cut = lists.mFileIds.back();
    // Finds the first row of the last file; everything from there on is dropped from both vectors,
    // which must stay equally long.
    const auto kept = std::lower_bound(lists.mFileIds.begin(), lists.mFileIds.end(), cut) - lists.mFileIds.begin();
    lists.mFileIds.resize(static_cast<std::size_t>(kept));
    lists.mPositions.resize(static_cast<std::size_t>(kept));
    // The files before the cut are complete. IDs between them that had no rows are covered as
    // well, rightly with empty lists.
    if (cut > firstFileId) {
      lists.mLast = cut - 1;
      return;
    }
    // Here the first file alone filled the bound, so the cut removed everything. Its list is read
    // again in full, even beyond the bound: a file of 9 blocks with a bound of 4 gives 9 rows.
    // Otherwise the run would cover nothing and a caller could never get past this file.
    SqlStatement statement(GetStatement(kReassemblyInfo));
    statement.Bind("@fileid", firstFileId);
    while (statement.Step() == SqlStepResult::Row) {
      lists.mFileIds.push_back(firstFileId);
      lists.mPositions.push_back(ReadReassemblyRow(statement, 0));
    }
    // Set only after the last row, so a failure in the loop leaves the range empty.
    lists.mLast = firstFileId;
  }
  VAULTDB_CATCH()
}

// Stores where a file was restored to, under the key that GetRestorePathFromLog later looks up.
void VaultDb::AddRestoreLogEntry(std::int64_t restoreFromSnapshotId, std::int64_t deviceId, std::int64_t deviceFileId,
                                 std::int64_t snapshotId, std::int64_t directoryId, const std::string& filename,
                                 const std::string& restorePath) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kAddRestoreLogEntry), kAddRestoreLogEntry));
    BindRestoreLogKey(statement, restoreFromSnapshotId, deviceId, deviceFileId, snapshotId, directoryId, filename);
    statement.Bind("@restorepath", restorePath);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// An empty result means that the log has no entry for this key, so it is no error and the caller
// has to test for it.
std::string VaultDb::GetRestorePathFromLog(std::int64_t restoreFromSnapshotId, std::int64_t deviceId,
                                           std::int64_t deviceFileId, std::int64_t snapshotId, std::int64_t directoryId,
                                           const std::string& filename) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kRestorePathFromLog), kRestorePathFromLog));
    BindRestoreLogKey(statement, restoreFromSnapshotId, deviceId, deviceFileId, snapshotId, directoryId, filename);
    if (statement.Step() == SqlStepResult::Row) {
      return statement.GetText(0, "");
    }
    return std::string();
  }
  VAULTDB_CATCH()
}

}  // namespace zel
