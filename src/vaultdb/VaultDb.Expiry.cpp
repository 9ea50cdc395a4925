// Expiry: the cleanup indexes (week numbers) of snapshots, file versions and blocks. The block-cleanup cycle keeps
// every block at the greatest index of the versions that use it; around it, the roll-back of an aborted backup,
// the retirement of deleted and missing configurations, retention changes, and the deletion of what expired.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <sqlite3.h>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp). 37, 93, 94, 96 and 97 exist once
// StartFileBlockCleanup ran.
constexpr int kCreateTempBlocks = 36;
constexpr int kApplyTempBlocks = 37;
constexpr int kDropTempBlocks = 38;
constexpr int kSnapshotIndexesByDays = 42;
constexpr int kFileIndexesByDays = 43;
constexpr int kSnapshotIndexesByIndex = 44;
constexpr int kFileIndexesByIndex = 45;
constexpr int kDeleteUnusedDirectories = 75;
constexpr int kDeleteDirectory = 76;
constexpr int kDeleteExpiredFiles = 77;
constexpr int kExpireSnapshots = 78;
constexpr int kDeleteExpiredSnapshots = 79;
constexpr int kReleaseAbortedFiles = 89;
constexpr int kRetireDeletedConfiguration = 90;
constexpr int kRetireMissingConfigurations = 91;
constexpr int kMarkOrphanedBlocks = 92;
constexpr int kFillForAbortedBackup = 93;
constexpr int kFillForLastSnapshot = 94;
constexpr int kDeleteAbortedFiles = 95;
constexpr int kFillForConfiguration = 96;
constexpr int kFillForMissingConfigurations = 97;
constexpr int kDeleteExpiredFileBlocks = 98;
constexpr int kDeleteAbortedFileBlocks = 99;

// Each pass of the directory deletion removes one level of a chain of empty directories.
constexpr int kMaxDirectoryPasses = 51;

}  // namespace

// Opens a cycle: it leaves an empty table and the statements that work on it. The fills and
// FinishFileBlockCleanup fetch theirs through RequireStatement and depend on this call having come
// first. Calling it again in mid-cycle throws away whatever the fills have collected.
void VaultDb::StartFileBlockCleanup() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    {
      // A table left by a cycle that never finished holds values of another moment: discarded.
      SqlStatement statement(GetStatement(kDropTempBlocks));
      statement.Step();
    }
    {
      SqlStatement statement(GetStatement(kCreateTempBlocks));
      statement.Step();
    }
    // Comes after the create step because SQLite compiles a statement against the schema of the
    // moment: one that names the table can only be prepared once the table exists.
    RegisterFileBlockCleanupStatements();
  }
  VAULTDB_CATCH()
}

// One of the fills that go between StartFileBlockCleanup and FinishFileBlockCleanup. The state
// check stands before the loop, so a refused snapshot leaves the table as it was.
void VaultDb::FileBlockCleanupForAbortedBackup(std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    RequireUnfinishedSnapshot(snapshotId, "FileBlockCleanupForAbortedBackup");
    // Two statements: the table (when a finished cycle dropped it), then the fill.
    for (sqlite3_stmt* part : RequireStatement(GetStatementSequence(kFillForAbortedBackup), kFillForAbortedBackup)) {
      SqlStatement statement(part);
      // The parts of the sequence do not all take the snapshot id, and binding a name that a
      // statement lacks is avoided by asking first.
      if (statement.HasParameter("@snapshotid")) {
        statement.Bind("@snapshotid", snapshotId);
      }
      statement.Step();
    }
  }
  VAULTDB_CATCH()
}

// Fill for a single snapshot. Unlike the fill for an aborted backup it does not check the
// snapshot's state, so the caller answers for passing the right id, and it does not create the
// table itself.
void VaultDb::FileBlockCleanupForLastSnapshot(std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kFillForLastSnapshot), kFillForLastSnapshot));
    statement.Bind("@snapshotid", snapshotId);
    statement.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::FileBlockCleanupForBackupConfigurationId(const std::string& backupConfigurationId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kFillForConfiguration), kFillForConfiguration));
    statement.Bind("@backupconfigurationid", backupConfigurationId);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Takes no argument: which configurations count as missing is decided inside the statement, from
// the rows as they stand when it runs.
void VaultDb::FileBlockCleanupForMissingBackupConfigurations() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(
        RequireStatement(GetStatement(kFillForMissingConfigurations), kFillForMissingConfigurations));
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Closes the cycle. Until this call the fills have only prepared values; the apply step carries
// them over to the blocks. Afterwards the table is gone, so the next cycle begins with
// StartFileBlockCleanup again.
void VaultDb::FinishFileBlockCleanup() {
  CriticalSection::ScopedLock lock(mLock);
  try {
    {
      // Apply has to precede the drop, which discards the collected values. If apply throws, the
      // drop is skipped and the table stays behind until the next StartFileBlockCleanup clears it.
      SqlStatement statement(RequireStatement(GetStatement(kApplyTempBlocks), kApplyTempBlocks));
      statement.Step();
    }
    SqlStatement statement(GetStatement(kDropTempBlocks));
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Runs a whole cycle for one unfinished snapshot. Each step takes mLock again while it is held
// here, so the lock must stay re-entrant. An exception in one step skips the rest,
// FinishFileBlockCleanup included. The file rows themselves are not deleted here; that is left to
// DeleteFilesForAbortedBackup.
void VaultDb::CleanupAbortedSnapshot(std::int64_t snapshotId) {
  ZEL_TRACE();
  // One hold of the lock for the cycle, so that no other operation meets its half-filled table.
  CriticalSection::ScopedLock lock(mLock);
  try {
    RequireUnfinishedSnapshot(snapshotId, "CleanupAbortedSnapshot");
    StartFileBlockCleanup();
    // The file versions are changed before the fill, so that the fill reads their indexes as the
    // roll-back leaves them. In the other order the blocks would be given values from before the
    // release.
    UpdateFileLastSnapshotIdandCleanupIndexForAbortedBackup(snapshotId);
    FileBlockCleanupForAbortedBackup(snapshotId);
    FinishFileBlockCleanup();
  }
  VAULTDB_CATCH()
}

void VaultDb::UpdateFileLastSnapshotIdandCleanupIndexForAbortedBackup(std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    // Checked again although CleanupAbortedSnapshot has done so, because this method can also be
    // called on its own.
    RequireUnfinishedSnapshot(snapshotId, "UpdateFileLastSnapshotIdandCleanupIndexForAbortedBackup");
    SqlStatement statement(GetStatement(kReleaseAbortedFiles));
    statement.Bind("@snapshotid", snapshotId);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Has to run while the snapshot still counts as unfinished, since the check below is made anew on
// every call.
void VaultDb::DeleteFilesForAbortedBackup(std::int64_t snapshotId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    RequireUnfinishedSnapshot(snapshotId, "DeleteFilesForAbortedBackup");
    // Block lists first: fileblocks refers to files.
    {
      SqlStatement statement(GetStatement(kDeleteAbortedFileBlocks));
      statement.Bind("@snapshotid", snapshotId);
      statement.Step();
    }
    SqlStatement statement(GetStatement(kDeleteAbortedFiles));
    statement.Bind("@snapshotid", snapshotId);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Last snapshot and cleanup index are bound as the caller gives them, without a range check. A
// configuration with no matching rows is no error: the changed row count is not looked at.
void VaultDb::UpdateFileLastSnapshotIdandCleanupIndexForDeletedBackupConfigurations(
    const std::string& backupConfigurationId, std::int64_t lastSnapshotId, int cleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kRetireDeletedConfiguration));
    statement.Bind("@backupconfigurationid", backupConfigurationId);
    statement.Bind("@lastsnapshotid", lastSnapshotId);
    statement.Bind("@cleanupindex", cleanupIndex);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// The caller names no configuration here, so the changed row count in the log is the one trace of
// how much a run has retired.
void VaultDb::UpdateFileLastSnapshotIdandCleanupIndexForMissingBackupConfigurations(std::int64_t lastSnapshotId,
                                                                                    int cleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kRetireMissingConfigurations));
    statement.Bind("@lastsnapshotid", lastSnapshotId);
    statement.Bind("@cleanupindex", cleanupIndex);
    statement.Step();
    ZEL_LOG_INFO("Marked entries as missing their backup configuration {last_snapshot_id="
                 << lastSnapshotId << ", cleanup_index=" << cleanupIndex << ", changed_rows=" << GetChangedRowcount()
                 << "}");
  }
  VAULTDB_CATCH()
}

// Applies a retention in days to the snapshots and then the file versions of one configuration,
// with the same three values for both, so that the two kinds of rows follow one rule.
void VaultDb::UpdateCleanupIndexesByDays(const std::string& backupConfigurationId, int cleanupDays,
                                         std::uint32_t offset) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    ZEL_LOG_INFO("backup configuration ID: " << backupConfigurationId << " cleanup days: " << cleanupDays
                                             << " cleanup offset: " << offset);
    // Zero days is accepted; -1 stops here before either statement has run, and the log line above
    // already shows the refused value.
    ZEL_ASSERT(cleanupDays >= 0);
    for (const int id : {kSnapshotIndexesByDays, kFileIndexesByDays}) {
      SqlStatement statement(GetStatement(id));
      statement.Bind("@backupconfigurationid", backupConfigurationId);
      statement.Bind("@cleanupdays", cleanupDays);
      // Widened to 64 bits to keep the value positive: an offset of 4294967295 would turn into -1
      // in a signed 32-bit parameter.
      statement.Bind("@offset", static_cast<std::int64_t>(offset));
      statement.Step();
    }
  }
  VAULTDB_CATCH()
}

// Counterpart of UpdateCleanupIndexesByDays for a caller that already knows the index: it is
// handed to both statements as it is, with no days or offset involved.
void VaultDb::UpdateCleanupIndexesByIndex(const std::string& backupConfigurationId, int cleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    for (const int id : {kSnapshotIndexesByIndex, kFileIndexesByIndex}) {
      SqlStatement statement(GetStatement(id));
      statement.Bind("@backupconfigurationid", backupConfigurationId);
      statement.Bind("@cleanupindex", cleanupIndex);
      statement.Step();
    }
  }
  VAULTDB_CATCH()
}

void VaultDb::DeleteExpiredFiles(int currentCleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    // The order of this list matters: fileblocks refers to files, so the block lists must go while
    // their files still exist.
    for (const int id : {kDeleteExpiredFileBlocks, kDeleteExpiredFiles}) {
      SqlStatement statement(GetStatement(id));
      statement.Bind("@currentcleanupindex", currentCleanupIndex);
      statement.Step();
    }
  }
  VAULTDB_CATCH()
}

// Works in two steps: the first compares with the current index, the second takes no parameter and
// deletes by what the rows themselves say. The first must therefore run before it, or newly
// expired snapshots would stay until a later call.
void VaultDb::DeleteExpiredSnapshots(int currentCleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    {
      SqlStatement statement(GetStatement(kExpireSnapshots));
      statement.Bind("@currentcleanupindex", currentCleanupIndex);
      statement.Step();
    }
    SqlStatement statement(GetStatement(kDeleteExpiredSnapshots));
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Stands outside the block-cleanup cycle: its statement does not depend on the cycle's table, so
// StartFileBlockCleanup need not have run.
void VaultDb::FileBlockCleanupForOrphanedBlocks() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kMarkOrphanedBlocks));
    statement.Step();
    ZEL_LOG_INFO("Marked orphaned blocks {count=" << GetChangedRowcount() << "}");
  }
  VAULTDB_CATCH()
}

// Removing a directory can leave its parent empty, hence the repeated passes. With an empty chain
// a/b/c, the passes remove c, b and a, and the fourth changes nothing and returns. A chain of 60
// loses 51 levels and keeps 9 for the next call. The lock is held throughout.
void VaultDb::DeleteUnusedDirectories() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  for (int pass = 0; pass < kMaxDirectoryPasses; ++pass) {
    try {
      SqlStatement statement(GetStatement(kDeleteUnusedDirectories));
      statement.Step();
      if (GetChangedRowcount() == 0) {
        return;
      }
    }
    VAULTDB_CATCH()
  }
}

// Deletes by id alone. Whether the directory is still in use is not checked here, and an id that
// matches no row passes silently.
void VaultDb::DeleteDirectory(std::int64_t directoryId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kDeleteDirectory));
    statement.Bind("@directoryid", directoryId);
    statement.Step();
  }
  VAULTDB_CATCH()
}

}  // namespace zel
