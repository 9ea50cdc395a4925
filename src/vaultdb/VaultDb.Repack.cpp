// Repacking: the plan that moves the live blocks of wasteful bundles into new bundles (the instructions in
// execution order and the remapping of each moved block), the movement text of one old bundle, the MD5 of each
// uploaded new bundle, and the completion that registers the new bundles and re-points the moved blocks.

#include "vaultdb/VaultDb.h"

#include "vaultdb/BlockToRepack.h"
#include "vaultdb/RepackingAction.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <string>
#include <utility>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kLiveBlocksOfBundle = 56;
constexpr int kInsertRemapping = 57;
constexpr int kInsertInstruction = 58;
constexpr int kSetInstructionMd5 = 59;
constexpr int kNextInstruction = 60;
constexpr int kInsertNewBundles = 61;
constexpr int kRemapBlocks = 62;
constexpr int kNextRepackBundle = 63;
constexpr int kRemappingOfOldBundle = 65;

// One line of the movement text is the start in the old bundle, the length and the new bundle's
// ID, separated by tabs and ended by a newline. A run of 300 bytes at offset 100 that goes to
// bundle 9 becomes "100", "300", "9". The offset in the new bundle is not written.
void AppendRun(std::string& text, std::int64_t start, std::int64_t length, std::int64_t newBundleId) {
  text += std::to_string(start);
  text += '\t';
  text += std::to_string(length);
  text += '\t';
  text += std::to_string(newBundleId);
  text += '\n';
}

}  // namespace

// The argument is cursor and result in one: its value is bound as the last bundle seen and then
// overwritten with the one found, so a caller can loop with the same variable. When there is no
// further row it returns false and leaves the variable as it was.
bool VaultDb::GetNextRepackBundle(std::int64_t& bundleId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kNextRepackBundle), kNextRepackBundle));
    statement.Bind("@lastbundleid", bundleId);
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    // Kept for the log line only, because the next statement overwrites the cursor.
    const std::int64_t previous = bundleId;
    bundleId = statement.GetInt64(0, 0);
    ZEL_LOG_DEBUG("Got next repack bundle {old_bundleid=" << previous << ", new_bundleid=" << bundleId << "}");
    return true;
  }
  VAULTDB_CATCH()
}

// The choice of live blocks is left to the statement, which gets the cleanup index; nothing is
// filtered here. The list is emptied before the query, so it never mixes two bundles, but a
// failure midway leaves the rows read so far in it.
void VaultDb::GetBlocksToRepackForBundle(std::int64_t bundleId, std::vector<BlockToRepack>& blocks,
                                         int currentCleanupIndex) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  blocks.clear();
  try {
    SqlStatement statement(GetStatement(kLiveBlocksOfBundle));
    statement.Bind("@bundleid", bundleId);
    statement.Bind("@currentcleanupindex", currentCleanupIndex);
    while (statement.Step() == SqlStepResult::Row) {
      BlockToRepack block;
      block.mBlockId = statement.GetInt64(0, 0);
      block.mBundleOffset = statement.GetInt64(1, 0);
      block.mSize = statement.GetInt64(2, 0);
      block.mCleanupIndex = statement.GetInt(3, 0);
      blocks.push_back(block);
    }
  }
  VAULTDB_CATCH()
}

// Returns the row ID of the new instruction. The lock is still held when that ID is read, so no
// other insert made under it can come between and change the answer.
std::int64_t VaultDb::InsertRepackingInstruction(RepackingAction::Type action, std::int64_t bundleId,
                                                 std::int64_t totalSize) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  ZEL_LOG_TRACE("DB: Inserting bundle repack instruction {action=" << static_cast<int>(action) << ", bundle_id="
                                                                   << bundleId << ", bundle_size=" << totalSize << "}");
  try {
    SqlStatement statement(RequireStatement(GetStatement(kInsertInstruction), kInsertInstruction));
    statement.Bind("@action", static_cast<int>(action));
    statement.Bind("@bundleid", bundleId);
    statement.Bind("@totalsize", totalSize);
    statement.Step();
    return GetLastInsertRowId();
  }
  VAULTDB_CATCH()
}

// Records the move of one block: its length, its old place and its new place. This writes the
// plan; UpdateBlocksRemapping is the separate step that applies it to the blocks.
void VaultDb::InsertRemapping(std::int64_t blockId, std::int64_t blockLength, std::int64_t oldBundleId,
                              std::int64_t oldBundleOffset, std::int64_t newBundleId, std::int64_t newBundleOffset) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kInsertRemapping), kInsertRemapping));
    statement.Bind("@blockid", blockId);
    statement.Bind("@blocklen", blockLength);
    statement.Bind("@oldbundleid", oldBundleId);
    statement.Bind("@oldbundleoffset", oldBundleOffset);
    statement.Bind("@newbundleid", newBundleId);
    statement.Bind("@newbundleoffset", newBundleOffset);
    statement.Step();
  }
  VAULTDB_CATCH()
}

// Walks the plan one instruction at a time: the ID passed in is the last one handled, and the ID
// found replaces it for the next call. On false all three arguments keep their values.
bool VaultDb::GetNextRepackingInstruction(std::int64_t& lastInstructionId, RepackingAction::Type& action,
                                          std::int64_t& bundleId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kNextInstruction), kNextInstruction));
    statement.Bind("@lastinstructionid", lastInstructionId);
    if (statement.Step() != SqlStepResult::Row) {
      return false;
    }
    lastInstructionId = statement.GetInt64(0, 0);
    action = static_cast<RepackingAction::Type>(statement.GetInt(1, 0));
    bundleId = statement.GetInt64(2, 0);
    return true;
  }
  VAULTDB_CATCH()
}

// Joins neighbouring block moves into runs, so that the text has one line per stretch and not one
// per block. Rows (0, 100, to 7), (100, 50, to 7), (150, 30, to 8) give a run of 150 bytes from 0
// to bundle 7 and one of 30 bytes from 150 to bundle 8. Blocks are joined only when the rows
// arrive in order of their old offset. A bundle without rows gives an empty text.
void VaultDb::GenerateRepackingInstructions(std::int64_t oldBundleId, std::string& instructions) {
  ZEL_TRACE();
  ZEL_LOG_DEBUG("Generating repacking instructions for old bundle {bundleid=" << oldBundleId << "}");
  instructions.clear();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kRemappingOfOldBundle), kRemappingOfOldBundle));
    statement.Bind("@bundleid", oldBundleId);
    // The current run: records that follow each other in the old bundle and go to one new bundle.
    std::string text;
    std::int64_t start = -1;
    std::int64_t length = 0;
    // The invalid ID means that no run is open yet.
    std::int64_t target = INVALID_BUNDLE_ID;
    while (statement.Step() == SqlStepResult::Row) {
      const std::int64_t offset = statement.GetInt64(0, 0);
      const std::int64_t blockLength = statement.GetInt64(1, 0);
      const std::int64_t newBundleId = statement.GetInt64(2, 0);
      // Both conditions are needed. After a run of 100 bytes from 0, a block at offset 120 starts
      // a new run even if it goes to the same bundle, because the 20 bytes between them are not
      // part of the move.
      if (newBundleId == target && start + length == offset) {
        length += blockLength;
        continue;
      }
      // On the first row there is no earlier run to write.
      if (target != INVALID_BUNDLE_ID) {
        AppendRun(text, start, length, target);
      }
      start = offset;
      length = blockLength;
      target = newBundleId;
    }
    // A run is otherwise written only when the next one starts, so the last one has to be written
    // here. Without any rows the target is still invalid and nothing is added.
    if (target != INVALID_BUNDLE_ID) {
      AppendRun(text, start, length, target);
    }
    // Handed over only when complete: after a failure the caller holds the empty text set at the
    // start, not half a plan.
    instructions = std::move(text);
  }
  VAULTDB_CATCH()
}

// At least one instruction must take the MD5; more than one is accepted. The row count is checked
// after the try block but still under the lock, so it belongs to this update.
void VaultDb::SetRepackBundleMd5(std::int64_t bundleId, const std::string& md5) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kSetInstructionMd5), kSetInstructionMd5));
    statement.Bind("@md5", md5);
    statement.Bind("@bundleid", bundleId);
    statement.Step();
  }
  VAULTDB_CATCH()
  ZEL_ASSERT_GT(GetChangedRowcount(), 0);
}

// Takes no arguments, as the statement works from the plan already stored. Neither this nor
// UpdateBlocksRemapping opens a transaction, so a caller that needs both to take effect together
// has to provide one.
void VaultDb::InsertNewRemappingBundles() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kInsertNewBundles), kInsertNewBundles));
    statement.Step();
  }
  VAULTDB_CATCH()
}

void VaultDb::UpdateBlocksRemapping() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(RequireStatement(GetStatement(kRemapBlocks), kRemapBlocks));
    statement.Step();
  }
  VAULTDB_CATCH()
}

}  // namespace zel
