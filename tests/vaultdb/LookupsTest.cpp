/*
 * Checks the read side of VaultDb for blocks and bundles: finding a block by digest or by id,
 * listing a bundle's blocks and reading recorded digests. The tests that call Seed work on two
 * bundles and five blocks written by raw SQL, whose rows differ in the columns the queries read.
 * The concurrency test at the end skips Seed: one thread fills the vault through CommitBundle
 * while the test thread queries the same db object, so what it finds depends on how far the
 * commits have come.
 */
#include "foundation/Exception.h"
#include "support/TestSupport.h"
#include "vaultdb/Block.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultRowsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ExCode = zel::ExCode;
using zel::test::ExpectError;

class LookupsTest : public zel::test::VaultQueryTest {
 protected:
  // Bundle 1 (MD5 recorded) and bundle 2 (MD5 NULL) with blocks of every validity and age.
  void Seed() {
    // Bundle 1's blocks lie end to end: 0 + 101 = 101, 101 + 100 = 201, 201 + 99 = 300, the figure
    // in its own row.
    db.Exec(
        "insert into bundles values (1, '0123456789abcdef0123456789abcdef', 300, 0, 0, 0);"
        "insert into bundles values (2, NULL, 100, 0, 0, 1);"
        "insert into blocks (blockid, legacy_md5, sha1, cleanupindex, size, bundleid, bundleoffset, notvalidflag) "
        "values (1, '', 'current', 2000000000, 101, 1, 0, 0),"
        "(2, '', 'kept-forever', 1999999999, 100, 1, 101, 0),"
        "(3, '', 'not-valid', 2900, 99, 2, 0, 1),"
        "(4, '', 'null-flag', 2000000000, 99, 1, 201, NULL),"
        "(5, 'ffeeddccbbaa99887766554433221100', '', 2800, 50, 2, 99, 0);");
  }
};

TEST_F(LookupsTest, FindingBlocksByDigest) {
  Seed();
  struct Case {
    const char* sha1;
    std::int64_t id;
    int cleanupIndex;
    bool notValid;
  };
  // A NULL flag counts as valid: null-flag expects false just as the rows storing 0 do.
  const Case cases[] = {
      {"current", 1, 2000000000, false}, {"kept-forever", 2, 1999999999, false},
      {"not-valid", 3, 2900, true},      {"null-flag", 4, 2000000000, false},
      {"unknown", -1, -7, true},  // outputs untouched
      {"CURRENT", -1, -7, true},  // digests match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha1);
    // No seeded row holds -7, so a miss that still writes the index shows up. notValid starts as
    // true so that the valid rows prove it was set to false.
    int cleanupIndex = -7;
    bool notValid = true;
    EXPECT_EQ(db.FindBlockBySha1(c.sha1, cleanupIndex, notValid), c.id);
    EXPECT_EQ(cleanupIndex, c.cleanupIndex);
    EXPECT_EQ(notValid, c.notValid);
  }
}

TEST_F(LookupsTest, ALegacyVaultFindsBlocksByEitherDigest) {
  Seed();
  int cleanupIndex = 0;
  bool notValid = true;
  // Only the MD5 can match here, since no row has this SHA-1; the next look-up turns that round
  // and reaches block 3 by SHA-1 alone.
  EXPECT_EQ(db.FindBlockByLegacyMd5OrSha1("ffeeddccbbaa99887766554433221100", "any-sha1", cleanupIndex, notValid), 5);
  EXPECT_EQ(cleanupIndex, 2800);
  EXPECT_FALSE(notValid);
  EXPECT_EQ(db.FindBlockByLegacyMd5OrSha1("00000000000000000000000000000000", "not-valid", cleanupIndex, notValid), 3);
  EXPECT_TRUE(notValid);
  // The last hit left 2900 here; a fresh marker is needed to see that a miss writes nothing.
  cleanupIndex = -7;
  EXPECT_EQ(db.FindBlockByLegacyMd5OrSha1("00000000000000000000000000000000", "unknown", cleanupIndex, notValid), -1);
  EXPECT_EQ(cleanupIndex, -7);

  // An empty key would match every block that lacks it: refused.
  ExpectError([&] { db.FindBlockBySha1("", cleanupIndex, notValid); }, ExCode::AssertFailed, "!sha1.empty()");
  ExpectError([&] { db.FindBlockByLegacyMd5OrSha1("", "x", cleanupIndex, notValid); }, ExCode::AssertFailed);
  ExpectError([&] { db.FindBlockByLegacyMd5OrSha1("x", "", cleanupIndex, notValid); }, ExCode::AssertFailed);
}

TEST_F(LookupsTest, DigestsOfBundlesAndBlocks) {
  Seed();
  EXPECT_EQ(db.GetBundleMd5(1), "0123456789abcdef0123456789abcdef");
  // A NULL MD5 is an answer, not an error: bundle 2 has a row, so the call returns, while bundle 3
  // has none and throws.
  EXPECT_EQ(db.GetBundleMd5(2), "");
  ExpectError([&] { db.GetBundleMd5(3); }, ExCode::Rethrown);
  const auto error = zel::test::CatchError([&] { db.GetBundleMd5(3); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::InvalidItem);
  EXPECT_EQ(error->GetOriginatingDescription(), "No such bundle ID in database: 3");

  EXPECT_EQ(db.GetBlockSha1(2), "kept-forever");
  EXPECT_EQ(db.GetBlockSha1(5), "");
  const auto blockError = zel::test::CatchError([&] { db.GetBlockSha1(99); });
  ASSERT_TRUE(blockError);
  EXPECT_EQ(blockError->GetOriginatingDescription(), "No such block ID in database: 99");
}

TEST_F(LookupsTest, WhereBlocksLie) {
  Seed();
  std::int64_t bundleId = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // Unlike GetBlockSha1, this look-up does not throw for an unknown id; a caller that presets
  // bundleId to -1 can tell the miss by it.
  db.FindBlockById(99, bundleId, size, offset);
  EXPECT_EQ(bundleId, -1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(offset, 0u);
  db.FindBlockById(2, bundleId, size, offset);
  EXPECT_EQ(bundleId, 1);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(offset, 101u);

  // Three leftover entries show that ListBlocks replaces the contents: two blocks must remain, not
  // five.
  std::vector<zel::Block> blocks(3);
  db.ListBlocks(2, blocks);
  ASSERT_EQ(blocks.size(), 2u);
  // No order is expected of ListBlocks, so block 3 is put first before the checks.
  if (blocks[0].GetId() != 3) {
    std::swap(blocks[0], blocks[1]);
  }
  EXPECT_EQ(blocks[0].GetId(), 3);
  EXPECT_EQ(blocks[0].GetSize(true), 99);
  EXPECT_EQ(blocks[0].GetOffset(true), 0);
  EXPECT_EQ(blocks[1].GetId(), 5);
  EXPECT_EQ(blocks[1].GetOffset(true), 99);
  EXPECT_EQ(blocks[1].GetRebaseBlockId(), -1);
  db.ListBlocks(7, blocks);
  EXPECT_TRUE(blocks.empty());
}

// A find on the backup task runs while upload workers commit bundles: it sees a bundle with all its blocks or with
// none of them.
TEST_F(LookupsTest, AFindSeesABundleWholeOrNotAtAll) {
  constexpr int kBundles = 60;
  constexpr int kBlocksPerBundle = 8;
  std::atomic<bool> done{false};
  std::thread committer([&] {
    for (int b = 1; b <= kBundles; ++b) {
      zel::Bundle bundle(b);
      for (int i = 0; i < kBlocksPerBundle; ++i) {
        // Ids stay unique because a bundle has fewer than 100 blocks: bundle 2 with i = 3 gives
        // 203.
        const std::int64_t id = b * 100 + i;
        bundle.GetBlocks().emplace("sha1-" + std::to_string(id), zel::Block(id, 10, i * 10, -1));
      }
      bundle.SetSize(10 * kBlocksPerBundle);
      db.CommitBundle(bundle, std::string(32, 'a'));
    }
    done = true;
  });

  // Walks the bundles not seen yet; whatever a find reports, the whole bundle must be there.
  int seen = 0;
  std::vector<zel::Block> blocks;
  auto probe = [&] {
    for (int b = seen + 1; b <= kBundles; ++b) {
      int cleanupIndex = 0;
      bool notValid = false;
      // The block asked for moves with the bundle, 101 for bundle 1 but 800 for bundle 8, so
      // different positions serve as the first sign of a commit.
      const std::int64_t id = b * 100 + (b % kBlocksPerBundle);
      if (db.FindBlockBySha1("sha1-" + std::to_string(id), cleanupIndex, notValid) == -1) {
        return true;
      }
      // The find came first, so the commit was already visible: these later reads must return all
      // eight blocks and the MD5.
      db.ListBlocks(b, blocks);
      if (blocks.size() != static_cast<std::size_t>(kBlocksPerBundle) || db.GetBundleMd5(b) != std::string(32, 'a')) {
        ADD_FAILURE() << "bundle " << b << " seen with " << blocks.size() << " blocks";
        return false;
      }
      seen = b;
    }
    return true;
  };
  bool sound = true;
  while (sound && !done) {
    sound = probe();
  }
  // Joined on the failing path too: destroying a thread that is still joinable ends the process.
  committer.join();
  // Commits may land between the last probe and done; with the committer finished, one more walk
  // must reach bundle 60.
  if (sound) {
    probe();
  }
  EXPECT_EQ(seen, kBundles);
}

}  // namespace
