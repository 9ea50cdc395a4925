// Restores from a vault database with damaged rows: a block row that cannot be converted fails only the files that
// use its block (the rest of its bundle restores, the bundle is downloaded once, also for a file that uses the block
// after the bundle left memory), and an item row whose metadata
// cannot be read fails that item, or a folder with everything below it, while the rest of the restore goes on.

#include "restore/RestoreTestSupport.h"

#include "bundles/VolumeManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::RestoreRun;
using test::RestoreWorld;
using ::testing::ElementsAre;

TEST(RestoreDamagedRowsTest, ADamagedBlockRowFailsOnlyTheFilesThatUseItsBlock) {
  const struct {
    const char* name;
    const char* change;
  } rows[] = {{"a negative offset", "bundleoffset=-1"}, {"a negative size", "size=-5"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    // Bundles of about three blocks: f1 to f3 share the first.
    for (int i = 1; i <= 4; ++i) {
      world.AddFile(Path("/data"), "f" + std::to_string(i), test::Incompressible(test::kBlockBytes, 40 + i));
    }
    // f2's content again, after f4's bundle took the place of the damaged block's.
    world.AddFile(Path("/data"), "f5", test::Incompressible(test::kBlockBytes, 42));
    world.Finish();
    std::string damaged;
    std::string damagedBundle;
    {
      test::RawDb db(world.DbFile().string());
      const std::vector<std::string> blocks =
          db.Rows("select blockid from files join fileblocks using (fileid) where filename='f2' and fileblocks.idx=0");
      ASSERT_EQ(blocks.size(), 1u);
      damaged = blocks[0];
      ASSERT_THAT(db.Rows("select count(distinct bundleid) from blocks where blockid in (select blockid from "
                          "fileblocks join files using (fileid) where filename in ('f1', 'f2', 'f3'))"),
                  ElementsAre("1"));
      const std::vector<std::string> bundle = db.Rows("select bundleid from blocks where blockid=" + damaged);
      ASSERT_EQ(bundle.size(), 1u);
      damagedBundle = VolumeManager::GetBundlePath(test::kRestoreVaultId, std::stoll(bundle[0])).ToString();
      db.Exec(std::string("update blocks set ") + row.change + " where blockid=" + damaged);
    }
    std::mutex mutex;
    std::map<std::string, int> downloads;
    world.mStorage->SetBeforeRead([&](int, const Path& path) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++downloads[path.ToString()];
    });

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre("101 /data/f2 5007", "101 /data/f5 5007"));
    EXPECT_THAT(run->report.GetErrors()[0].mDescription, ::testing::HasSubstr("block_id=" + damaged));
    for (int i : {1, 3, 4}) {
      EXPECT_EQ(test::Brief(ReadRaw(world.Restored("/data/f" + std::to_string(i)))),
                test::Brief(test::Incompressible(test::kBlockBytes, 40 + i)));
    }
    EXPECT_FALSE(stdfs::exists(world.Restored("/data/f2")));
    EXPECT_FALSE(stdfs::exists(world.Restored("/data/f5")));
    // The damaged block's bundle once, also for f5. (A failed item stops the read-ahead: the next bundle, if its
    // download had begun, may be downloaded once more by the fetch that needs it.)
    EXPECT_EQ(downloads[damagedBundle], 1) << damagedBundle;
  }
}

// "a" and "z" are folders whose metadata is no JSON ("z" recorded after its file, as a later backup's record is), "g"
// a file's: each fails with one error, nothing below a failed folder is restored, and everything else is.
TEST(RestoreDamagedRowsTest, AnItemRowWhoseMetadataCannotBeReadFailsThatItemAlone) {
  RestoreWorld world;
  const std::int64_t a = world.AddDirectory(Path("/data"), "a");
  world.AddFile(Path("/data/a"), "f1", "below a");
  world.AddFile(Path("/data/a/sub"), "f2", test::Incompressible(test::kBlockBytes, 3));
  const std::int64_t g = world.AddFile(Path("/data/b"), "g", "unreadable");
  world.AddFile(Path("/data/c"), "h", "fine");
  world.AddFile(Path("/data/z"), "k", "below z");
  const std::int64_t z = world.AddDirectory(Path("/data"), "z");
  world.AddFile(Path("/data/c"), "last", test::Incompressible(test::kBlockBytes, 4));
  world.Finish();
  for (const std::int64_t id : {a, g, z}) {
    world.Sql("update files set metadata='not json {' where fileid=" + std::to_string(id));
  }

  const std::unique_ptr<RestoreRun> run = world.Restore();
  ASSERT_TRUE(run->Succeeded()) << (run->error ? run->error->GetFullDescription() : "");
  EXPECT_THAT(run->Errors(), ElementsAre("101 /data/a 5007", "101 /data/b/g 5007", "101 /data/z 5007"));
  EXPECT_EQ(run->report.mFilesRestored, 2);
  EXPECT_EQ(ReadRaw(world.Restored("/data/c/h")), "fine");
  EXPECT_EQ(test::Brief(ReadRaw(world.Restored("/data/c/last"))),
            test::Brief(test::Incompressible(test::kBlockBytes, 4)));
  for (const char* never : {"/data/a/f1", "/data/a/sub/f2", "/data/b/g", "/data/z/k"}) {
    EXPECT_FALSE(stdfs::exists(world.Restored(never))) << never;
  }
  EXPECT_EQ(run->bytesRemaining, 0u);
}

}  // namespace
}  // namespace zel
