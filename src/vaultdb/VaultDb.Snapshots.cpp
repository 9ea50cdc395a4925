// What a backup run writes: snapshots and their states, identifiers for new blocks, files and bundles, the
// directories rows of backed-up folders, the commits of bundles and file versions, the retirement of superseded
// versions, and the cursors over committed files.

#include "vaultdb/VaultDb.h"

#include "foundation/PathText.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"
#include "vaultdb/VaultFile.h"

#include <boost/numeric/conversion/cast.hpp>

#include <exception>
#include <vector>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kMaxBlockId = 0;
constexpr int kMaxFileId = 1;
constexpr int kMaxBundleId = 2;
constexpr int kSelectDirectory = 3;
constexpr int kMaxSnapshotId = 4;
constexpr int kMaxValidSnapshotId = 5;
constexpr int kInsertDirectory = 6;
constexpr int kInsertRootDirectory = 7;
constexpr int kInsertBundle = 8;
constexpr int kInsertBlock = 9;
constexpr int kInsertFile = 10;
constexpr int kDeleteFile = 11;
constexpr int kDeleteFileBlocks = 12;
constexpr int kInsertFileBlock = 13;
constexpr int kReviveBlock = 14;
constexpr int kInsertSnapshotStatement = 15;
constexpr int kUpdateSnapshotState = 16;
constexpr int kRetireFile = 35;
constexpr int kNextBackupFile = 39;
constexpr int kLastCommittedFile = 40;
constexpr int kIncompleteSnapshot = 41;
constexpr int kDeleteBlock = 132;
constexpr int kRebaseFileBlocks = 133;
constexpr int kSnapshotStateById = 135;

// The path of the folder that holds the directory of this text: the text before its last separator (guessed,
// else '\'); the root (the empty text) for a volume root and for a text without a separator.
std::string ParentDirectoryText(const std::string& text) {
  std::string parent;
  std::string child;
  if (!SplitPath(text, parent, child, 0)) {
    SplitPath(text, parent, child, '\\');
  }
  return parent;
}

}  // namespace

std::int64_t VaultDb::GetNextIdHelper(int statementId, std::int64_t& cache) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    if (cache == -1) {
      SqlStatement statement(GetStatement(statementId));
      // An empty table's maximum is NULL: the first identifier is 1.
      cache = statement.Step() == SqlStepResult::Row ? statement.GetInt64(0, 0) + 1 : 1;
      return cache;
    }
    return ++cache;
  }
  VAULTDB_CATCH()
}

std::int64_t VaultDb::GetNextBlockId() {
  return GetNextIdHelper(kMaxBlockId, mNextBlockId);
}

std::int64_t VaultDb::GetNextFileId() {
  return GetNextIdHelper(kMaxFileId, mNextFileId);
}

std::int64_t VaultDb::GetNextBundleId() {
  return GetNextIdHelper(kMaxBundleId, mNextBundleId);
}

std::int64_t VaultDb::GetLastSnapshotId() {
  std::int64_t cache = -1;
  return GetNextIdHelper(kMaxSnapshotId, cache) - 1;
}

std::int64_t VaultDb::GetLastValidSnapshotId() {
  std::int64_t cache = -1;
  return GetNextIdHelper(kMaxValidSnapshotId, cache) - 1;
}

std::int64_t VaultDb::GetDirectoryId(const Path& path, bool create) {
  ZEL_TRACE();
  // Held from the first lookup to the last insert, so that no other caller creates a row of the chain in between.
  CriticalSection::ScopedLock lock(mLock);

  // Up the chain to the first folder that has a row, remembering the ones that have none.
  std::vector<std::string> missing;
  std::string text = path.GetText();
  std::int64_t parentId = -1;
  for (;;) {
    try {
      SqlStatement select_stmt(GetStatement(kSelectDirectory));
      select_stmt.Bind("@path", text);
      if (select_stmt.Step() == SqlStepResult::Row) {
        parentId = select_stmt.GetInt64(0, 0);
        break;
      }
    }
    VAULTDB_CATCH()
    if (!create) {
      return -1;
    }
    missing.push_back(text);
    if (text.empty()) {
      break;
    }
    std::string parent = ParentDirectoryText(text);
    ZEL_ASSERT_LT(parent.size(), text.size());
    text = std::move(parent);
  }
  if (missing.empty()) {
    return parentId;
  }

  // Then down again, each row under the one just found or made.
  try {
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (it->empty()) {
        SqlStatement insert_stmt(GetStatement(kInsertRootDirectory));
        insert_stmt.Step();
      } else {
        SqlStatement insert_stmt(GetStatement(kInsertDirectory));
        insert_stmt.Bind("@path", *it);
        insert_stmt.Bind("@parentdirectoryid", parentId);
        insert_stmt.Step();
      }
      parentId = GetLastInsertRowId();
    }
    return parentId;
  }
  VAULTDB_CATCH()
}

int VaultDb::StartNewSnapshot(std::string backupConfigurationId, int cleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kInsertSnapshotStatement));
    statement.Bind("@startdate", NowAsTimeT());
    statement.Bind("@state", static_cast<int>(SnapshotState::InProgress));
    statement.Bind("@cleanupindex", cleanupIndex);
    statement.Bind("@backupconfigurationid", backupConfigurationId);
    statement.Step();
    return boost::numeric_cast<int>(GetLastInsertRowId());
  }
  VAULTDB_CATCH()
}

void VaultDb::UpdateSnapshotState(std::int64_t snapshotId, SnapshotState::Type state) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    if (state == SnapshotState::InProgress || state == SnapshotState::Stopped ||
        state == SnapshotState::StoppedFlagged || state == SnapshotState::RolledBack) {
      RequireUnfinishedSnapshot(snapshotId, "UpdateSnapshotState");
    }
    SqlStatement statement(GetStatement(kUpdateSnapshotState));
    statement.Bind("@state", static_cast<int>(state));
    statement.Bind("@snapshotid", snapshotId);
    statement.Step();
    ZEL_ASSERT(GetChangedRowcount() == 1);
  }
  VAULTDB_CATCH()
}

bool VaultDb::IsSnapshotUnfinished(std::int64_t snapshotId) {
  // A missing row or a state without a value reads -1: never unfinished.
  const int state = GetSnapshotState(snapshotId);
  return state == SnapshotState::InProgress || state == SnapshotState::Stopped ||
         state == SnapshotState::StoppedFlagged || state == SnapshotState::RolledBack;
}

int VaultDb::GetSnapshotState(std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kSnapshotStateById));
    statement.Bind("@snapshotid", snapshotId);
    if (statement.Step() != SqlStepResult::Row) {
      return -1;
    }
    return statement.GetInt(0, -1);
  }
  VAULTDB_CATCH()
}

void VaultDb::RequireCompletedSnapshot(std::int64_t snapshotId) {
  const int state = GetSnapshotState(snapshotId);
  if (state == SnapshotState::Complete || state == SnapshotState::Expired) {
    return;
  }
  ZEL_LOG_WARN("Refusing a snapshot that did not complete {snapshotid=" << snapshotId << ", state=" << state << "}");
  ZEL_THROW(ExCode::StartRestore,
            "the vault holds no completed snapshot {snapshotid=" + std::to_string(snapshotId) + "}");
}

void VaultDb::RequireUnfinishedSnapshot(std::int64_t snapshotId, const char* operation) {
  if (!IsSnapshotUnfinished(snapshotId)) {
    ZEL_THROW(ExCode::AssertFailed, std::string("Refused on a snapshot that completed or does not exist {operation=") +
                                        operation + ", snapshotid=" + std::to_string(snapshotId) + "}");
  }
}

bool VaultDb::CheckIncompleteSnapshot(std::int64_t& snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kIncompleteSnapshot));
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    const std::int64_t found = statement.GetInt64(0, 0);
    ZEL_LOG_INFO("Found incomplete snapshot id: " << found);
    snapshotId = found;
    return true;
  }
  VAULTDB_CATCH()
}

void VaultDb::CommitBundle(const Bundle& bundle, const std::string& md5) {
  ZEL_TRACE();
  ZEL_ASSERT_EQ(md5.size(), 32);
  CriticalSection::ScopedLock lock(mLock);
  // In a batch, the bundle's rows join what the batch holds and become durable with its next commit: a commit of
  // their own, or a savepoint around them, would write or copy every page they change (the leaves of the digest
  // indexes all over, thousands for a bundle of tiny files) once more. A failure rolls the whole batch back (see
  // LoseBatchAfterFailedBundle).
  const bool batch = mCommitBatch;
  bool begun = false;
  try {
    if (batch) {
      CheckCommitBatchLocked();
    } else {
      BeginTransaction();
    }
    begun = true;

    SqlStatement insert_bundle(GetStatement(kInsertBundle));
    insert_bundle.Bind("@bundleid", bundle.GetId());
    insert_bundle.Bind("@totalsize", bundle.GetSize());
    insert_bundle.Bind("@md5", md5);
    insert_bundle.Step();

    SqlStatement rebase_vault(GetStatement(kRebaseFileBlocks));
    SqlStatement delete_block(GetStatement(kDeleteBlock));
    SqlStatement insert_block(GetStatement(kInsertBlock));
    for (const auto& [sha1, block] : bundle.GetBlocks()) {
      if (block.GetRebaseBlockId() != INVALID_BLOCK_ID) {
        // The block replaces one marked not valid: every version that used that one uses this one now.
        ZEL_ASSERT_NE(block.GetId(), INVALID_BLOCK_ID);
        rebase_vault.Reset();
        rebase_vault.Bind("@old_block_id", block.GetRebaseBlockId());
        rebase_vault.Bind("@new_block_id", block.GetId());
        rebase_vault.Step();
        delete_block.Reset();
        delete_block.Bind("@block_to_delete", block.GetRebaseBlockId());
        delete_block.Step();
      }
      insert_block.Reset();
      insert_block.Bind("@blockid", block.GetId());
      insert_block.Bind("@sha1", sha1);
      insert_block.Bind("@cleanupindex", CURRENT_VERSION_INDEX);
      insert_block.Bind("@size", block.GetSize(true));
      insert_block.Bind("@bundleid", bundle.GetId());
      insert_block.Bind("@bundleoffset", block.GetOffset(true));
      insert_block.Step();
    }

    if (batch) {
      mBatchBundles.fetch_add(1, std::memory_order_relaxed);
    } else {
      CommitTransaction();
    }
  } catch (...) {
    ZEL_LOG_DEBUG("Error committing bundle to database {bundleid=" << bundle.GetId() << "}");
    if (begun) {
      if (batch) {
        LoseBatchAfterFailedBundle(bundle.GetId(), std::current_exception());
      } else {
        RollBackAfterFailure();
      }
    }
    throw;
  }
}

void VaultDb::LoseBatchAfterFailedBundle(std::int64_t bundleId, const std::exception_ptr& failure) {
  // Part of the bundle's rows may be in (a statement that failed takes back its own changes only), and a block that
  // replaced one marked not valid has moved other versions' block lists over to it: none of that may reach the file
  // without the rest. The whole batch goes, and every later use of it reports the loss with its cause; the backup
  // fails anyway, since its files name blocks of the bundle.
  std::string cause = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    cause = e.GetOriginatingDescription();
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
  }
  ZEL_LOG_ERROR("A bundle's rows failed within a batch of commits: the batch is rolled back {bundleid=" << bundleId
                                                                                                        << "}");
  RollBackAfterFailure();
  mCommitBatchLoss = "a bundle's rows failed {bundleid=" + std::to_string(bundleId) + "}: " + cause;
}

void VaultDb::CommitFile(VaultFile& file) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  // A new version may belong to any snapshot a browse has gathered: the next browse gathers again.
  mSnapshotDirsBackupConfigurationId = INVALID_BACKUP_CONFIGURATION_ID;
  mSnapshotDirsSnapshotId = INVALID_SNAPSHOT_ID;

  bool begun = false;
  bool savepoint = false;
  try {
    savepoint = BeginCommit();
    begun = true;

    const std::uint64_t size = file.mSize;
    const std::uint64_t dataOffset = file.mDataOffset;
    SqlStatement insert_file(GetStatement(kInsertFile));
    insert_file.Bind("@fileid", file.mFileId);
    insert_file.Bind("@directoryid", file.mDirectoryId);
    insert_file.Bind("@filename", file.mName);
    insert_file.Bind("@metadata", file.mAttributes.ToJson());
    insert_file.Bind("@size", boost::numeric_cast<std::int64_t>(size));
    insert_file.Bind("@dataoffset", boost::numeric_cast<std::int64_t>(dataOffset));
    insert_file.Bind("@type", static_cast<int>(file.mType));
    insert_file.Bind("@lastmodified", file.mAttributes.mMtime);
    insert_file.Bind("@addedinsnapshotid", file.mAddedInSnapshotId);
    insert_file.Bind("@lastsnapshotid", CURRENT_VERSION_INDEX);
    insert_file.Bind("@cleanupindex", static_cast<int>(CURRENT_VERSION_INDEX));
    insert_file.Bind("@backupconfigurationid", file.mBackupConfigurationId);
    insert_file.Bind("@deviceid", file.mDeviceId);
    insert_file.Bind("@devicefileid", file.mDeviceFileId);
    insert_file.BindOrNull("@mtimens", file.mMtimeNs);
    insert_file.BindOrNull("@ctimens", file.mCtimeNs);
    if (size < VaultFile::INLINE_DATA_LIMIT) {
      // The backup keeps the whole content of such a file in its buffer instead of cutting blocks.
      insert_file.Bind("@blockdata", file.mData.RawDataConst(size, 0), size);
    } else {
      insert_file.BindNull("@blockdata");
    }
    if (file.IsDirectory() || file.IsSymbolicLink()) {
      insert_file.BindNull("@digest");
    } else {
      insert_file.Bind("@digest", file.mDigest);
    }
    insert_file.Step();

    SqlStatement insert_file_block(GetStatement(kInsertFileBlock));
    SqlStatement resurrect_file_block(GetStatement(kReviveBlock));
    insert_file_block.Bind("@fileid", file.mFileId);  // kept by every reset below
    const std::int64_t blocks = boost::numeric_cast<std::int64_t>(file.GetNumBlocks());
    for (std::int64_t i = 0; i < blocks; ++i) {
      bool resurrectionRequired = false;
      const std::int64_t blockId = file.GetBlockId(i, resurrectionRequired);
      insert_file_block.Reset();
      insert_file_block.Bind("@blockid", blockId);
      insert_file_block.Bind("@idx", boost::numeric_cast<int>(i));
      insert_file_block.Step();
      if (resurrectionRequired) {
        // No row count to check: a block whose bundle is still uploading has no row yet, and its insert will
        // carry the current index anyway.
        resurrect_file_block.Reset();
        resurrect_file_block.Bind("@blockid", blockId);
        resurrect_file_block.Bind("@cleanupindex", CURRENT_VERSION_INDEX);
        resurrect_file_block.Step();
      }
    }

    EndCommit(savepoint);
  } catch (const Exception&) {
    ZEL_LOG_ERROR("Commit file failed filename=" << file.mName);
    if (begun) {
      RollBackCommit(savepoint);
    }
    throw;
  } catch (...) {
    if (begun) {
      RollBackCommit(savepoint);
    }
    throw;
  }
}

bool VaultDb::BeginCommit() {
  if (!mCommitBatch) {
    BeginTransaction();
    return false;
  }
  CheckCommitBatchLocked();
  BeginSavepoint();
  return true;
}

void VaultDb::EndCommit(bool savepoint) {
  if (savepoint) {
    ReleaseSavepoint();
  } else {
    CommitTransaction();
  }
}

void VaultDb::RollBackCommit(bool savepoint) {
  if (!savepoint) {
    RollBackAfterFailure();
    return;
  }
  // Only the savepoint's changes go; the batch keeps what it held. When SQLite rolled the whole transaction back on
  // its own there is no savepoint left, and the batch's next step reports the loss.
  try {
    if (InTransaction()) {
      RollbackToSavepoint();
    }
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Rolling back after a failed commit failed too {error=" << e.what() << "}");
  }
}

void VaultDb::CheckCommitBatchLocked() {
  // The loss is reported to every use until the batch's end, whichever thread's use met it first. A loss this object
  // made itself is recorded, not only inferred from the missing transaction: a rollback that failed and left the
  // transaction open must not let the batch commit the rows it meant to take back.
  if (mCommitBatch && CommitBatchLostLocked()) {
    ThrowCommitBatchLoss();
  }
}

bool VaultDb::CommitBatchLostLocked() {
  return !mCommitBatchLoss.empty() || !InTransaction();
}

void VaultDb::ThrowCommitBatchLoss() const {
  std::string text = "The batch of commits was rolled back: its writes are lost";
  if (!mCommitBatchLoss.empty()) {
    text += " (" + mCommitBatchLoss + ")";
  }
  ZEL_THROW(ExCode::Database, text);
}

void VaultDb::BeginCommitBatch() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  ZEL_ASSERT(!mCommitBatch);
  ZEL_ASSERT(!InTransaction());
  try {
    BeginTransaction();
  }
  VAULTDB_CATCH()
  mCommitBatch = true;
  mCommitBatchLoss.clear();
}

void VaultDb::CommitBatchSoFar() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    CommitBatchLocked();
  }
  VAULTDB_CATCH()
}

void VaultDb::CommitBatchLocked() {
  if (!mCommitBatch) {
    return;
  }
  CheckCommitBatchLocked();
  try {
    CommitTransaction();
  } catch (...) {
    RollBackAfterFailure();
    mCommitBatchLoss = "its commit failed";
    throw;
  }
  try {
    BeginTransaction();
  } catch (...) {
    mCommitBatch = false;
    throw;
  }
}

void VaultDb::EndCommitBatch() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  if (!mCommitBatch) {
    return;
  }
  try {
    mCommitBatch = false;
    if (CommitBatchLostLocked()) {
      RollBackAfterFailure();
      ThrowCommitBatchLoss();
    }
    try {
      CommitTransaction();
    } catch (...) {
      RollBackAfterFailure();
      throw;
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::CheckCommitBatch() {
  CriticalSection::ScopedLock lock(mLock);
  try {
    CheckCommitBatchLocked();
  }
  VAULTDB_CATCH()
}

bool VaultDb::InCommitBatch() {
  CriticalSection::ScopedLock lock(mLock);
  return mCommitBatch;
}

void VaultDb::RollBackAfterFailure() {
  // The commit's own error is the one that matters: a rollback that fails too is only logged.
  try {
    if (InTransaction()) {
      RollbackTransaction();
    }
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Rolling back after a failed commit failed too {error=" << e.what() << "}");
  }
}

void VaultDb::UpdateFileLastSnapshotIdandCleanupWeek(std::int64_t fileId, std::int64_t lastSnapshotId,
                                                     int cleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kRetireFile));
    statement.Bind("@fileid", fileId);
    statement.Bind("@lastsnapshotid", lastSnapshotId);
    statement.Bind("@cleanupindex", cleanupIndex);
    statement.Step();
    ZEL_ASSERT(GetChangedRowcount() == 1);
  }
  VAULTDB_CATCH()
}

std::int64_t VaultDb::GetLastCommittedFile() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kLastCommittedFile));
    if (statement.Step() == SqlStepResult::Row) {
      return statement.GetInt64(0, 0);
    }
    return INVALID_FILE_ID;
  }
  VAULTDB_CATCH()
}

bool VaultDb::GetNextBackupFile(std::int64_t& lastBackupFileId, std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kNextBackupFile));
    statement.Bind("@lastbackupfileid", lastBackupFileId);
    statement.Bind("@snapshotid", snapshotId);
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    lastBackupFileId = statement.GetInt64(0, 0);
    return true;
  }
  VAULTDB_CATCH()
}

void VaultDb::DeleteFile(std::int64_t fileId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    // Its block list first: the files row is their foreign key's parent.
    SqlStatement delete_blocks(GetStatement(kDeleteFileBlocks));
    delete_blocks.Bind("@fileid", fileId);
    delete_blocks.Step();
    SqlStatement delete_file(GetStatement(kDeleteFile));
    delete_file.Bind("@fileid", fileId);
    delete_file.Step();
  }
  VAULTDB_CATCH()
}

}  // namespace zel
