// Repacking: the plan (which bundles go, the create, download and upload instructions, the new place of every
// live block) and its execution through the bundle repacker, with the blocks re-pointed only after every new
// bundle is in storage.

#include "cleanup/VaultCleanupEngine.h"

#include "bundles/BundleRepacker.h"
#include "cleanup/CleanupHelpers.h"
#include "cleanup/RemappingBundle.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "vaultdb/BlockToRepack.h"
#include "vaultdb/RepackingAction.h"
#include "vaultdb/VaultDb.h"

#include <boost/format.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread_only.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace zel {

// Moves live blocks out of mostly obsolete bundles in two phases that share the instruction and
// remapping rows in the vault database. GenerateRepackingInstructions writes the plan: for each
// old bundle, the new bundles its blocks go to, their offsets there, and the create, download and
// upload steps in the order they must run. ExecuteRepackingInstructions then replays those rows
// through the repacker, waits for the uploads and re-points the blocks in one transaction.
// Planning must be committed before execution starts, and both feed the byte counters behind the
// progress figures.
int VaultCleanupEngine::GenerateRepackingInstructions() {
  ZEL_TRACE();
  ZEL_ASSERT(mVaultDb != NULL);
  std::int64_t lastInstruction = 0;
  InTransaction(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, [&] {
    // Open new bundles by cleanup-index group, in group order; the bundles completed while one old bundle is
    // planned, in the order they were completed.
    std::map<std::int32_t, RemappingBundle> open;
    // A filled bundle waits here because the old bundle being planned may still supply some of its
    // blocks; its upload has to be listed after that download.
    std::vector<RemappingBundle> full;
    // Widened to 64 bits before the addition, so the sum cannot overflow an int.
    const std::int64_t lastGroup = static_cast<std::int64_t>(mCurrentCleanupIndex) + REPACK_WEEKS_AHEAD;

    mVaultDb->CreateRemoveBundlesList(REPACK_THRESHOLD_PERCENT);
    // The deletions are one half of the planned bytes; the other half is added block by block
    // below, as each moved block will be uploaded again.
    mBytesTotal.fetch_add(mVaultDb->GetTotalBytesOfBundlesToBeRemoved());

    std::vector<BlockToRepack> blocks;
    // The loop variable doubles as the cursor: it starts at the invalid id and each call moves it
    // on to the next bundle to repack.
    for (std::int64_t oldBundle = INVALID_BUNDLE_ID; mVaultDb->GetNextRepackBundle(oldBundle);) {
      ZEL_LOG_DEBUG("Generating repack instructions for bundle {bundle_id=" << oldBundle << "}");
      mVaultDb->GetBlocksToRepackForBundle(oldBundle, blocks, mCurrentCleanupIndex);
      for (const BlockToRepack& block : blocks) {
        ZEL_LOG_DEBUG("Determining fate of repack block {bundleid=" << oldBundle << ", blockid=" << block.mBlockId
                                                                    << "}");
        // Blocks that expire together share a new bundle, so it can later become obsolete as a
        // whole. Indexes past the last group are merged: with a last group of 104, blocks of index
        // 104 and 300 both go to group 104, while one of index 102 stays in group 102.
        const std::int32_t group =
            static_cast<std::int32_t>(SafeInt<std::int32_t>(std::min<std::int64_t>(block.mCleanupIndex, lastGroup)));
        const std::uint64_t size = SafeInt<std::uint64_t>(block.mSize);
        auto target = open.find(group);
        // A bundle may reach the limit exactly. With a limit of 100 and 90 bytes placed, a block
        // of 10 still fits, but one of 20 would make 110, so the bundle is closed and the block
        // opens a new one for the same group.
        if (target != open.end() && target->second.mSize + size > REPACK_BUNDLE_SIZE_LIMIT) {
          ZEL_LOG_DEBUG("Repack bundle is full...marking complete {bundle_id=" << target->second.mBundleId << ", size="
                                                                               << target->second.mSize << "}");
          full.push_back(target->second);
          open.erase(target);
          target = open.end();
        }
        if (target == open.end()) {
          // An empty new bundle takes the block whatever its size.
          const std::int64_t newBundle = mVaultDb->GetNextBundleId();
          ZEL_LOG_DEBUG("Generating repack instruction {bundleid=" << newBundle << ", action=CreateBundle}");
          // Listed before the download of the old bundle, since the target has to exist when that
          // download's blocks are moved into it.
          lastInstruction = mVaultDb->InsertRepackingInstruction(RepackingAction::CreateBundle, newBundle, 0);
          target = open.emplace(group, RemappingBundle(group, newBundle)).first;
        }
        RemappingBundle& bundle = target->second;
        ZEL_LOG_DEBUG("Determined fate of block {blockid=" << block.mBlockId << ", from_bundle=" << oldBundle
                                                           << ", to_bundle=" << bundle.mBundleId << "}");
        // The block's new offset is the bundle's size before the block is added, so blocks lie end
        // to end. Blocks of 30 and 50 bytes in an empty bundle get offsets 0 and 30 and leave its
        // size at 80. Adding the size first would shift every offset.
        mVaultDb->InsertRemapping(block.mBlockId, static_cast<int>(SafeInt<int>(block.mSize)), oldBundle,
                                  static_cast<int>(SafeInt<int>(block.mBundleOffset)), bundle.mBundleId,
                                  static_cast<int>(SafeInt<int>(bundle.mSize)));
        SafeInt<std::uint64_t> placed(bundle.mSize);
        placed += size;
        bundle.mSize = placed;
        mBytesTotal.fetch_add(size);
      }
      ZEL_LOG_DEBUG("Generating repack instruction {bundleid=" << oldBundle << ", action=DownloadBundle}");
      lastInstruction = mVaultDb->InsertRepackingInstruction(RepackingAction::DownloadBundle, oldBundle, 0);
      for (const RemappingBundle& bundle : full) {
        ZEL_LOG_DEBUG("Generating repack instruction {bundleid=" << bundle.mBundleId << ", action=UploadBundle}");
        lastInstruction = mVaultDb->InsertRepackingInstruction(RepackingAction::UploadBundle, bundle.mBundleId,
                                                               static_cast<int>(SafeInt<int>(bundle.mSize)));
      }
      full.clear();
    }
    // Bundles still open may hold blocks from several old bundles, so their uploads come after the
    // last download. None is empty, because a bundle is created just when a block needs it.
    for (const auto& [group, bundle] : open) {
      ZEL_LOG_DEBUG("Generating repack instruction {bundleid=" << bundle.mBundleId << ", action=UploadBundle}");
      lastInstruction = mVaultDb->InsertRepackingInstruction(RepackingAction::UploadBundle, bundle.mBundleId,
                                                             static_cast<int>(SafeInt<int>(bundle.mSize)));
    }
  });
  // Stays 0 when there was nothing to repack; otherwise it is the value returned for the last
  // instruction inserted.
  return static_cast<int>(SafeInt<int>(lastInstruction));
}

void VaultCleanupEngine::ExecuteRepackingInstructions() {
  ZEL_TRACE();
  ZEL_ASSERT(mVaultDb != NULL);
  // The repacker is given the address of the engine's completed-bytes counter, the same one the
  // progress methods read.
  BundleRepacker repacker(mStorageFs, mSettings.mVaultId, mVaultDb, &mBytesCompleted, mTaskmaster);
  // The quiet tick is used here so that a progress event that cannot be posted does not break a
  // transfer.
  repacker.SetProgressTick([this] { TickProgressQuietly(false); });
  StartProgressReporter();
  ZEL_LOG_INFO("Progress reporter started");

  try {
    std::int64_t lastInstruction = -1;
    RepackingAction::Type action = RepackingAction::CreateBundle;
    std::int64_t bundleId = INVALID_BUNDLE_ID;
    while (mVaultDb->GetNextRepackingInstruction(lastInstruction, action, bundleId)) {
      // The id is reset to the invalid value after each round, so this check catches an
      // instruction that supplied no bundle id instead of reusing the previous one.
      ZEL_ASSERT_NE(bundleId, INVALID_BUNDLE_ID);
      switch (action) {
        case RepackingAction::CreateBundle:
          repacker.CreateBundle(bundleId);
          break;
        case RepackingAction::DownloadBundle: {
          std::string movements;
          // The movements for this old bundle come from the remappings stored during planning, and
          // the stored MD5 goes along with them to the repacker.
          mVaultDb->GenerateRepackingInstructions(bundleId, movements);
          const std::string md5 = mVaultDb->GetBundleMd5(bundleId);
          repacker.DownloadAndRepackBundle(bundleId, md5, movements);
          break;
        }
        case RepackingAction::UploadBundle:
          repacker.UploadBundle(bundleId);
          break;
        default:
          ZEL_THROW(ExCode::MalformedData, boost::format("Unknown repacking action {action=%1%, bundle_id=%2%}") %
                                               static_cast<int>(action) % bundleId);
      }
      mProgressReporter->Tick(true);
      bundleId = INVALID_BUNDLE_ID;
    }
    // Uploads run in the background and their failure is recorded in the repacker, not thrown
    // here. The failure flag therefore has its final value after the wait, and must be checked
    // before any block is re-pointed.
    repacker.WaitForAllUploads();
    ZEL_LOG_INFO("All bundles uploaded");
    if (repacker.UploadFailed()) {
      ZEL_THROW(ExCode::HttpRequestFailed,
                "Failed to upload one or more file data bundles: " + repacker.GetUploadError());
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    {
      // The uploads call back into the repacker: they end before it goes, and nothing is applied.
      boost::this_thread::disable_interruption noInterruption;
      repacker.WaitForAllUploads();
    }
    // Adds this place to the exception, and the bare throw passes on the same object with its
    // original error code.
    AddRethrowFrame(e, ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__);
    throw;
  } catch (...) {
    // A stop (or another failure): queued uploads are dropped and running ones end before the repacker goes.
    repacker.CancelUploads();
    throw;
  }

  repacker.WaitForAllUploads();
  // Reached after a fully successful execution. The four steps commit together: the new bundles
  // get their rows before blocks refer to them, and the old bundles are flagged here but deleted
  // from storage later, by ExecuteCleanup.
  InTransaction(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, [&] {
    mVaultDb->InsertNewRemappingBundles();
    mVaultDb->UpdateBlocksRemapping();
    mVaultDb->UpdateBundlesDeleteFlag();
    mVaultDb->DeleteFlaggedBundleBlocks();
  });
}

}  // namespace zel
