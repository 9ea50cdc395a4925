// Summaries of a whole vault: stored bytes, the completed snapshots, file and block bytes by retention, garbage,
// and whether the vault has any history or files.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SnapshotInfo.h"
#include "vaultdb/SnapshotStats.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kCompletedSnapshots = 84;
constexpr int kFilesByCleanupIndex = 105;
constexpr int kBlocksByCleanupIndex = 106;
constexpr int kBundleSizes = 107;
constexpr int kSnapshotCount = 108;
constexpr int kFileCount = 109;
constexpr int kTotalBlockBytes = 123;

// A cleanup index that never expires: present in the latest snapshot, or kept indefinitely.
bool IsRetained(std::int64_t cleanupIndex) {
  return cleanupIndex == CURRENT_VERSION_INDEX || cleanupIndex == KEEP_FOREVER_CLEANUP_INDEX;
}

}  // namespace

std::int64_t VaultDb::GetTotalBytesInVault() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kTotalBlockBytes));
    statement.Step();
    return statement.GetInt64(0, 0);
  }
  VAULTDB_CATCH()
}

void VaultDb::ListSnapshots(std::vector<SnapshotInfo>& snapshots) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    // Appended only once complete: a failure must not pass for a list (the cleanup report compares two of them).
    std::vector<SnapshotInfo> completed;
    SqlStatement statement(GetStatement(kCompletedSnapshots));
    while (statement.Step() == SqlStepResult::Row) {
      completed.emplace_back(statement.GetInt64(0, 0), statement.GetInt64(1, 0));
    }
    snapshots.insert(snapshots.end(), completed.begin(), completed.end());
  }
  VAULTDB_CATCH()
}

void VaultDb::GetSnapshotStats(SnapshotStats& stats) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  stats = SnapshotStats();
  try {
    {
      SqlStatement statement(GetStatement(kFilesByCleanupIndex));
      while (statement.Step() == SqlStepResult::Row) {
        const std::int64_t count = statement.GetInt64(0, 0);
        const std::int64_t bytes = statement.GetInt64(1, 0);
        if (IsRetained(statement.GetInt64(2, 0))) {
          stats.mRetainedFileCount += count;
          stats.mRetainedFileBytes += bytes;
        } else {
          stats.mExpiringFileCount += count;
          stats.mExpiringFileBytes += bytes;
        }
      }
    }
    {
      SqlStatement statement(GetStatement(kBlocksByCleanupIndex));
      while (statement.Step() == SqlStepResult::Row) {
        const std::int64_t bytes = statement.GetInt64(1, 0);
        (IsRetained(statement.GetInt64(2, 0)) ? stats.mRetainedBlockBytes : stats.mExpiringBlockBytes) += bytes;
      }
    }
    SqlStatement statement(GetStatement(kBundleSizes));
    if (statement.Step() == SqlStepResult::Row) {
      stats.mGarbageBytes = statement.GetInt64(1, 0);
    }
  }
  VAULTDB_CATCH()
}

bool VaultDb::HasBackupHistory() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kSnapshotCount));
    return statement.Step() == SqlStepResult::Row && statement.GetInt64(0, 0) != 0;
  }
  VAULTDB_CATCH()
}

bool VaultDb::HasFiles() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kFileCount));
    return statement.Step() == SqlStepResult::Row && statement.GetInt64(0, 0) != 0;
  }
  VAULTDB_CATCH()
}

}  // namespace zel
