// Restores of many small files while the vault's bundles folder is away for a while, or for good, once the restore has
// begun (a disk plugged in again, a share mounted again, a NAS failing over, a store gone): the whole engine, with its
// read-ahead and its walk, on the block cache's back-off clock of the test's (only the restore's waits move it).

#include "restore/RestoreTestSupport.h"

#include "bundles/BlockCache.h"
#include "bundles/VolumeManager.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::RestoreRun;
using test::RestoreWorld;

// 48 files of one block and one of eight, in bundles of four blocks; the folder goes away at the first read of the
// fourth bundle (by the read-ahead or by a fetch) and comes back once the restore has waited the outage's length.
// An outage of 5, 12 or 25 s costs no file: the tree comes back whole. Gone for good, the run ends once it has waited
// the bound (and 3 s more at most, given back by a bundle whose read-ahead download ran beside the fourth's and began
// before the folder went), and every file it did not restore is an error of its report, while those restored are
// whole. (Which bundles the read-ahead read before the folder went depends on the timing: two downloads run at once.)
TEST(RestoreOutageTest, AnOutageOfHalfAMinuteCostsNoFileAndAStoreGoneForGoodEndsTheRunWithEveryFileLeftReported) {
  for (const int seconds : {5, 12, 25, -1}) {
    SCOPED_TRACE(seconds < 0 ? std::string("gone for good") : std::to_string(seconds) + " s");
    RestoreWorld world;
    world.mWriter->SetLimits(BundleManager::Limits{0, 4 * test::kBlockBytes, 4 * test::kBlockBytes + 512, 0});
    std::map<std::string, std::string> contents;
    for (int i = 1; i <= 48; ++i) {
      const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
      contents[name] = test::Incompressible(test::kBlockBytes, 100 + i);
      world.AddFile(Path("/data"), name, contents[name]);
      if (i == 20) {
        contents["f20big"] = test::Incompressible(8 * test::kBlockBytes, 99);
        world.AddFile(Path("/data"), "f20big", contents["f20big"]);
      }
    }
    world.Finish();
    std::string fourth;
    {
      test::RawDb db(world.DbFile().string());
      const std::vector<std::string> bundle = db.Rows(
          "select bundleid from files join fileblocks using (fileid) join blocks using (blockid) where filename='f13'");
      ASSERT_EQ(bundle.size(), 1u);
      fourth = VolumeManager::GetBundlePath(test::kRestoreVaultId, std::stoll(bundle[0])).ToString();
    }
    const stdfs::path folder = world.StorageFolder() / VolumeManager::GetBundlesPath(test::kRestoreVaultId).ToString();
    std::atomic<bool> going{false};
    std::atomic<bool> away{false};
    world.mStorage->SetBeforeRead([&](int, const Path& path) {
      if (path.ToString() == fourth && !going.exchange(true)) {
        stdfs::rename(folder, folder.string() + ".away");
        away = true;
      }
    });
    std::chrono::steady_clock::time_point now;
    int waited = 0;
    int waitedAway = 0;
    bool back = false;
    const std::unique_ptr<RestoreRun> run = world.Restore(world.MakeSettings(), [&](VaultRestoreEngine& engine) {
      engine.GetBundleManager().GetBlockCache().SetRetryClock(
          [&] { return now; },
          [&](std::uint16_t milliseconds) {
            boost::this_thread::interruption_point();
            now += std::chrono::milliseconds(milliseconds);
            waited += milliseconds;
            if (away && !back && seconds >= 0 && (waitedAway += milliseconds) >= seconds * 1000) {
              stdfs::rename(folder.string() + ".away", folder);
              back = true;
            }
          });
    });
    ASSERT_TRUE(run->Succeeded()) << (run->error ? run->error->GetFullDescription() : "");
    EXPECT_TRUE(away);
    int restored = 0;
    for (const auto& [name, content] : contents) {
      const stdfs::path file = world.Restored("/data/" + name);
      if (stdfs::exists(file)) {
        EXPECT_EQ(test::Brief(test::ReadRaw(file)), test::Brief(content)) << name;
        ++restored;
      }
    }
    EXPECT_EQ(run->report.mFilesRestored, restored);
    if (seconds >= 0) {
      EXPECT_TRUE(back);
      EXPECT_EQ(run->report.GetErrorCount(), 0) << ::testing::PrintToString(run->Errors());
      EXPECT_EQ(restored, static_cast<int>(contents.size()));
      EXPECT_LE(waited, BlockCache::RETRY_WAIT_BUDGET_MS);
    } else {
      EXPECT_EQ(run->report.GetErrorCount() + restored, static_cast<int>(contents.size()));
      EXPECT_GT(restored, 0);
      EXPECT_GE(waited, BlockCache::RETRY_WAIT_BUDGET_MS);
      EXPECT_LE(waited, BlockCache::RETRY_WAIT_BUDGET_MS + BlockCache::RETRY_WAIT_GIVEN_BACK_MS);
      stdfs::rename(folder.string() + ".away", folder);
    }
  }
}

}  // namespace
}  // namespace zel
