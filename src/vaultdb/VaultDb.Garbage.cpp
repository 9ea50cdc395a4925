// Garbage and bundle removal: the record of a cleanup run, the garbage of every bundle (bytes of no live block),
// the run's remove list, the delete flags and the deletion of flagged bundles with their blocks.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <boost/numeric/conversion/cast.hpp>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kInsertSnapshot = 15;
constexpr int kMeasureGarbage = 49;
constexpr int kCreateRemoveList = 50;
constexpr int kRemoveListBytes = 51;
constexpr int kFlagListedBundles = 52;
constexpr int kDeleteFlaggedBlocks = 53;
constexpr int kDeleteFlaggedBundles = 54;
constexpr int kCountFlaggedBundles = 55;
constexpr int kNextFlaggedBundle = 64;

// snapshots.state of a cleanup run that is working on the database.
constexpr int kCleanupInProgressState = 5;

}  // namespace

// A cleanup run is recorded as a row in snapshots, so it receives its id from the same sequence as
// the backups. The returned row id identifies the run.
std::int64_t VaultDb::AddBackupGarbageCollectionEntry() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kInsertSnapshot));
    statement.Bind("@startdate", NowAsTimeT());
    statement.Bind("@state", kCleanupInProgressState);
    // Bindings outlive a use: a backup's snapshot may have left its cleanup index here.
    statement.BindNull("@cleanupindex");
    // The invalid id keeps the row from being taken for a backup of some configuration.
    statement.Bind("@backupconfigurationid", INVALID_BACKUP_CONFIGURATION_ID);
    statement.Step();
    // Read under the same hold of the lock as the insert; otherwise an insert by another thread
    // could come between and its id would be returned.
    return GetLastInsertRowId();
  }
  VAULTDB_CATCH()
}

// The sizes hold for the index passed in: with a later index more blocks may have expired, so they
// have to be measured again.
void VaultDb::UpdateBundlesGarbageSize(int currentCleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kMeasureGarbage));
    statement.Bind("@currentcleanupindex", currentCleanupIndex);
    statement.Step();
    ZEL_LOG_INFO("Updated garbage sizes on bundles {current_cleanup_index=" << currentCleanupIndex << ", count="
                                                                            << GetChangedRowcount() << "}");
  }
  VAULTDB_CATCH()
}

// The list made here is what GetTotalBytesOfBundlesToBeRemoved adds up and UpdateBundlesDeleteFlag
// flags, so this call precedes both.
void VaultDb::CreateRemoveBundlesList(int threshold) {
  ZEL_TRACE();
  ZEL_LOG_DEBUG("Creating remove bundles list {threshold=" << threshold << "}");
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kCreateRemoveList), kCreateRemoveList));
    // The name must match the parameter in the statement's SQL letter for letter, so its spelling
    // can only be changed in both places together.
    statement.Bind("@threshhold", threshold);
    statement.Step();
  }
  VAULTDB_CATCH()
}

std::uint64_t VaultDb::GetTotalBytesOfBundlesToBeRemoved() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kRemoveListBytes), kRemoveListBytes));
    statement.Step();
    // The checked cast throws on a negative sum, where a plain cast would turn -1 into
    // 18446744073709551615 bytes.
    return boost::numeric_cast<std::uint64_t>(statement.GetInt64(0, 0));
  }
  VAULTDB_CATCH()
}

// Turns the list into flags on the bundles. The later steps, from counting to deletion, go by the
// flags and no longer need the list.
void VaultDb::UpdateBundlesDeleteFlag() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kFlagListedBundles), kFlagListedBundles));
    statement.Step();
  }
  VAULTDB_CATCH()
}

// A cursor the caller drives: bundleId goes in as the last id seen and comes out as the next. With
// bundles 4 and 9 flagged, starting at 0 yields 4, then 9, then false. On false both arguments
// keep their values.
bool VaultDb::GetNextFlaggedBundle(std::int64_t& bundleId, std::uint64_t& totalSize) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kNextFlaggedBundle));
    statement.Bind("@lastbundleid", bundleId);
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    bundleId = statement.GetInt64(0, 0);
    totalSize = boost::numeric_cast<std::uint64_t>(statement.GetInt64(1, 0));
    return true;
  }
  VAULTDB_CATCH()
}

std::int64_t VaultDb::CountFlaggedBundles() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kCountFlaggedBundles));
    return statement.Step() == SqlStepResult::Row ? statement.GetInt64(0, 0) : 0;
  }
  VAULTDB_CATCH()
}

// Deletes the blocks only. The bundles keep their rows and flags, so CountFlaggedBundles and
// GetNextFlaggedBundle still find them afterwards.
void VaultDb::DeleteFlaggedBundleBlocks() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kDeleteFlaggedBlocks));
    statement.Step();
    ZEL_LOG_INFO("Deleted flagged blocks {count=" << GetChangedRowcount() << "}");
  }
  VAULTDB_CATCH()
}

// Repeats the block deletion itself and so does not rely on DeleteFlaggedBundleBlocks having run;
// if it has, the first step simply finds nothing left. Any walk with GetNextFlaggedBundle must be
// finished before, since the flagged rows disappear here.
void VaultDb::DeleteFlaggedBundles() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    // Blocks first: blocks refers to bundles.
    {
      SqlStatement statement(GetStatement(kDeleteFlaggedBlocks));
      statement.Step();
      ZEL_LOG_INFO("Deleted flagged blocks {count=" << GetChangedRowcount() << "}");
    }
    SqlStatement statement(GetStatement(kDeleteFlaggedBundles));
    statement.Step();
    ZEL_LOG_INFO("Deleted flagged bundles {count=" << GetChangedRowcount() << "}");
  }
  VAULTDB_CATCH()
}

}  // namespace zel
