// Repacking: the movement text and its runs, the live blocks of a bundle, the plan's cursors and MD5s, and a round
// trip through a minimal planner and repacker over bundles held in memory: every live block reads its own bytes
// at its new place afterwards.

#include "vaultdb/VaultDb.h"

#include "vaultdb/BlockToRepack.h"
#include "vaultdb/RepackingAction.h"
#include "vaultdb/VaultRowsFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

namespace ExCode = zel::ExCode;
using zel::BlockToRepack;
using zel::RepackingAction::CreateBundle;
using zel::RepackingAction::DownloadBundle;
using zel::RepackingAction::UploadBundle;
using zel::test::CatchError;

// Drives the repacking calls of db against rows inserted through the fixture and checks what they
// return or leave in the tables. The first three tests take one stage each: the text generated
// from the remapping rows, the choice of bundles and blocks, and the instruction list with its
// MD5s. The last one chains the stages: measured garbage selects old bundles, their live blocks
// become remapping rows and instructions, the instructions move bytes between two maps, and the
// completion calls bring the block and bundle rows into line. That order matters, since each stage
// reads rows the one before it wrote.
class VaultDbRepackTest : public zel::test::VaultRowsFixture {};

// Each output line is old offset, length and new bundle, separated by tabs. Rows merge when the
// next old offset equals the end of the run and the new bundle is the same.
TEST_F(VaultDbRepackTest, TheMovementTextMergesRunsThatFollowEachOther) {
  struct Remap {
    std::int64_t oldBundle, offset, length, newBundle;
  };
  struct Case {
    const char* name;
    std::vector<Remap> rows;
    std::string text;
  } cases[] = {
      {"contiguous to one bundle", {{1, 0, 100, 7}, {1, 100, 50, 7}}, "0\t150\t7\n"},
      {"a gap between", {{1, 0, 100, 7}, {1, 150, 50, 7}}, "0\t100\t7\n150\t50\t7\n"},
      {"contiguous to two bundles", {{1, 0, 100, 7}, {1, 100, 50, 8}}, "0\t100\t7\n100\t50\t8\n"},
      {"planned out of offset order", {{1, 100, 50, 7}, {1, 0, 100, 7}}, "0\t150\t7\n"},
      {"interleaved", {{1, 0, 10, 7}, {1, 10, 10, 8}, {1, 20, 10, 7}}, "0\t10\t7\n10\t10\t8\n20\t10\t7\n"},
      {"other old bundles only", {{2, 0, 10, 7}}, ""},
      {"nothing moves", {}, ""},
      {"beyond 32 bits", {{1, 3000000000, 10, 7}, {1, 3000000010, 2200000000, 7}}, "3000000000\t2200000010\t7\n"},
  };
  // The table is emptied per case, so only this case's rows can reach the text.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Sql("delete from backupsearch_remapping;");
    std::int64_t block = 0;
    for (const Remap& r : row.rows) {
      // The new offset is 0 for every row and runs still merge, so merging does not depend on it.
      // In the last case 10 + 2200000000 gives one run of 2200000010 bytes, which a 32-bit sum
      // would not hold.
      db.InsertRemapping(++block, r.length, r.oldBundle, r.offset, r.newBundle, 0);
    }
    // Prefilled to show that the call replaces the text instead of appending, also when no row
    // matches and the result is empty.
    std::string text = "stale";
    db.GenerateRepackingInstructions(1, text);
    EXPECT_EQ(text, row.text);
  }
}

TEST_F(VaultDbRepackTest, OnlyLiveSoundBlocksOfListedBundlesWithLiveBytesAreRepacked) {
  AddBundle(1, 100, "NULL", 50);
  AddBundle(2, 100, "NULL", 100);  // wholly garbage: deleted, not repacked
  // Has no block rows, yet the cursor below returns it: the list is built from the sizes in the
  // bundle row.
  AddBundle(3, 100, "NULL", 60);
  // A block is live at index 3000 when its cleanup index is at least 3000, so this one sits
  // exactly on the boundary and 2999 just misses it.
  AddBlock(11, 1, 40, 10, 3000);
  AddBlock(12, 1, 0, 40, 2999);  // dead
  AddBlock(13, 1, 10, 30, zel::CURRENT_VERSION_INDEX);
  AddBlock(14, 1, 50, 50, 3001);
  Sql("update blocks set notvalidflag = 1 where blockid = 14;");  // live but damaged: not moved
  db.CreateRemoveBundlesList(25);

  std::vector<std::int64_t> bundles;
  // The cursor is both input and output: it starts below the first id, and each successful call
  // moves it to the next listed bundle, so the loop has no step of its own.
  for (std::int64_t cursor = -1; db.GetNextRepackBundle(cursor);) {
    bundles.push_back(cursor);
  }
  EXPECT_EQ(bundles, (std::vector<std::int64_t>{1, 3}));

  // Starts with two default entries, which must not survive the call.
  std::vector<BlockToRepack> blocks(2);
  db.GetBlocksToRepackForBundle(1, blocks, 3000);
  std::vector<std::string> got;
  for (const BlockToRepack& b : blocks) {
    got.push_back(Text(b.mBlockId) + "@" + Text(b.mBundleOffset) + "+" + Text(b.mSize) + "/" + Text(b.mCleanupIndex));
  }
  // Ordered by offset, not by id or insertion: 13 at 10 comes before 11 at 40.
  EXPECT_EQ(got, (std::vector<std::string>{"13@10+30/2000000000", "11@40+10/3000"}));
}

TEST_F(VaultDbRepackTest, ThePlanKeepsItsOrderAndTheMd5OfItsUploads) {
  std::int64_t cursor = -1;
  zel::RepackingAction::Type action = DownloadBundle;
  std::int64_t bundleId = 5;
  // On an empty plan the call returns false and leaves its output arguments as they were.
  EXPECT_FALSE(db.GetNextRepackingInstruction(cursor, action, bundleId));
  EXPECT_EQ(cursor, -1);
  EXPECT_EQ(bundleId, 5);

  EXPECT_EQ(db.InsertRepackingInstruction(CreateBundle, 100, 0), 1);
  EXPECT_EQ(db.InsertRepackingInstruction(DownloadBundle, 1, 0), 2);
  EXPECT_EQ(db.InsertRepackingInstruction(UploadBundle, 100, 64), 3);
  EXPECT_EQ(db.InsertRepackingInstruction(CreateBundle, 101, 0), 4);
  EXPECT_EQ(db.InsertRepackingInstruction(UploadBundle, 101, 32), 5);
  std::vector<std::string> walked;
  while (db.GetNextRepackingInstruction(cursor, action, bundleId)) {
    walked.push_back(Text(cursor) + ":" + Text(action) + ":" + Text(bundleId));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"1:0:100", "2:1:1", "3:2:100", "4:0:101", "5:2:101"}));

  db.SetRepackBundleMd5(100, "0123456789abcdef0123456789abcdef");
  // Two rows, because bundle 100 occurs in both its create and its upload instruction.
  EXPECT_EQ(Value("select count(*) from backupsearch_instructions where md5 is not null;"), "2");
  // A bundle that is in no instruction changes no row, and that is an error rather than a silent
  // no-op.
  const auto error = CatchError([&] { db.SetRepackBundleMd5(555, "x"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetErrorCode(), ExCode::AssertFailed);  // no context frame
  EXPECT_EQ(error->GetDescription(), "GetChangedRowcount()");

  // Gives one row per new bundle, sized by its upload (64 and 32) and not by the 0 of its create.
  // Bundle 1, which is only downloaded, gets none, and 101 keeps a NULL MD5 because none was set.
  db.InsertNewRemappingBundles();
  EXPECT_EQ(Rows("select bundleid, md5, totalsize, garbagesize, deleteflag, notvalidflag from bundles order by "
                 "bundleid;"),
            (std::vector<std::string>{"100|0123456789abcdef0123456789abcdef|64|0|0|0", "101|NULL|32|0|0|0"}));
}

// Old bundles 1 to 4 hold real bytes; 1 and 2 are wasteful with live blocks, 3 is wholly garbage, 4 is kept. A
// planner that closes new bundles at 64 bytes moves the live blocks, a repacker carries out the plan over the
// in-memory bundles, and the completion re-points the blocks.
TEST_F(VaultDbRepackTest, ARepackRoundTripKeepsEveryLiveBlocksBytes) {
  constexpr int kCurrent = 3000;
  constexpr std::int64_t kNewBundleBytes = 64;
  struct BlockSpec {
    std::int64_t id, bundle, size, cleanupIndex;
  };
  // Dead bytes at index 3000, out of 100 per bundle: 40 in bundle 1 (block 12), 60 in bundle 2
  // (21), 100 in bundle 3, and 10 in bundle 4 (42), which is too little to be listed at 25.
  const BlockSpec specs[] = {
      {11, 1, 30, kCurrent}, {12, 1, 40, 2999}, {13, 1, 20, zel::CURRENT_VERSION_INDEX},
      {14, 1, 10, 3100},     {21, 2, 60, 0},    {22, 2, 40, kCurrent},
      {31, 3, 50, 0},        {32, 3, 50, 10},   {41, 4, 90, kCurrent},
      {42, 4, 10, 0},
  };
  std::map<std::int64_t, std::string> store;  // bundle id -> bytes
  std::map<std::int64_t, std::string> content;
  for (const BlockSpec& spec : specs) {
    std::string bytes;
    for (std::int64_t i = 0; i < spec.size; ++i) {
      // 251 is prime, so blocks with different ids here start with different bytes and no byte
      // repeats within a block; a wrong block or a shifted offset shows up in the comparison.
      bytes += static_cast<char>((spec.id * 31 + i * 7) % 251);
    }
    content[spec.id] = bytes;
    if (store.count(spec.bundle) == 0) {
      AddBundle(spec.bundle, 100);
    }
    // The block's offset is the bundle's length so far, so the row has to be added before the
    // bytes are appended.
    AddBlock(spec.id, spec.bundle, static_cast<std::int64_t>(store[spec.bundle].size()), spec.size, spec.cleanupIndex);
    store[spec.bundle] += bytes;
  }

  // Measurement and planning, in one transaction.
  db.BeginTransaction();
  // Must come before the list is created, which picks bundles by the garbage sizes stored here.
  db.UpdateBundlesGarbageSize(kCurrent);
  db.CreateRemoveBundlesList(25);
  std::int64_t nextNewBundle = 100;
  std::int64_t open = zel::INVALID_BUNDLE_ID;
  std::int64_t fill = 0;
  std::vector<BlockToRepack> blocks;
  for (std::int64_t old = -1; db.GetNextRepackBundle(old);) {
    // New bundles filled up while planning this old one. Their uploads wait until after its
    // download, because they may still be due bytes from it.
    std::vector<std::pair<std::int64_t, std::int64_t>> closed;
    db.GetBlocksToRepackForBundle(old, blocks, kCurrent);
    for (const BlockToRepack& block : blocks) {
      // Blocks 11, 13 and 14 fill bundle 100 to 60 bytes; block 22 would make it 100, over 64, so
      // 100 is closed at 60 and 22 starts bundle 101 at offset 0.
      if (open == zel::INVALID_BUNDLE_ID || fill + block.mSize > kNewBundleBytes) {
        if (open != zel::INVALID_BUNDLE_ID) {
          closed.emplace_back(open, fill);
        }
        open = nextNewBundle++;
        fill = 0;
        // Written before the old bundle's download, since carrying that out requires the target to
        // exist already.
        db.InsertRepackingInstruction(CreateBundle, open, 0);
      }
      db.InsertRemapping(block.mBlockId, block.mSize, old, block.mBundleOffset, open, fill);
      fill += block.mSize;
    }
    db.InsertRepackingInstruction(DownloadBundle, old, 0);
    for (auto [id, size] : closed) {
      db.InsertRepackingInstruction(UploadBundle, id, size);
    }
  }
  // The loop closes a bundle only when another block needs room, so the last one, 101 with 40
  // bytes, gets its upload here.
  db.InsertRepackingInstruction(UploadBundle, open, fill);
  db.CommitTransaction();

  // Execution, without a transaction.
  std::map<std::int64_t, std::string> inMemory;
  zel::RepackingAction::Type action;
  std::int64_t bundleId = 0;
  for (std::int64_t cursor = -1; db.GetNextRepackingInstruction(cursor, action, bundleId);) {
    if (action == CreateBundle) {
      inMemory[bundleId];
    } else if (action == DownloadBundle) {
      std::string text;
      db.GenerateRepackingInstructions(bundleId, text);
      ASSERT_FALSE(text.empty());
      std::istringstream lines(text);
      std::int64_t start = 0;
      std::int64_t length = 0;
      std::int64_t target = 0;
      while (lines >> start >> length >> target) {
        ASSERT_EQ(inMemory.count(target), 1u);
        // Appending lands each run at its planned offset only because the planner took blocks in
        // offset order, as the text does. Bundle 1 gives 0+30 and 70+30, so 13 lands at 30 and 14
        // at 50, the fills recorded for them.
        inMemory[target] += store[bundleId].substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
      }
    } else if (action == UploadBundle) {
      store[bundleId] = inMemory[bundleId];
      db.SetRepackBundleMd5(bundleId, "md5-" + Text(bundleId));
    }
  }

  // Completion, in one transaction.
  db.BeginTransaction();
  db.InsertNewRemappingBundles();
  // Has to run before the blocks of flagged bundles are deleted; otherwise the moved blocks would
  // still belong to their old bundles and go with them.
  db.UpdateBlocksRemapping();
  db.UpdateBundlesDeleteFlag();
  db.DeleteFlaggedBundleBlocks();
  db.CommitTransaction();

  for (const std::string& row : Rows("select blockid, bundleid, bundleoffset, size from blocks order by blockid;")) {
    std::int64_t id = 0;
    std::int64_t bundle = 0;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    char bar = 0;
    std::istringstream(row) >> id >> bar >> bundle >> bar >> offset >> bar >> size;
    SCOPED_TRACE(row);
    EXPECT_EQ(store[bundle].substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)), content[id]);
  }
  // Block 42 is dead but stays, because its bundle 4 was not flagged; 12, 21, 31 and 32 went with
  // their bundles.
  EXPECT_EQ(Rows("select blockid from blocks order by blockid;"),
            (std::vector<std::string>{"11", "13", "14", "22", "41", "42"}));
  EXPECT_EQ(Rows("select bundleid, totalsize, md5, deleteflag from bundles order by bundleid;"),
            (std::vector<std::string>{"1|100|NULL|1", "2|100|NULL|1", "3|100|NULL|1", "4|100|NULL|0",
                                      "100|60|md5-100|0", "101|40|md5-101|0"}));
  EXPECT_EQ(store[100].size(), 60u);
  EXPECT_EQ(store[101].size(), 40u);

  // Flagged bundle rows outlive the completion and are removed only by this separate call.
  db.DeleteFlaggedBundles();
  EXPECT_EQ(Rows("select bundleid from bundles order by bundleid;"), (std::vector<std::string>{"4", "100", "101"}));
}

}  // namespace
