// The restore's queries: selection and block reference counts, the bundle order, the file cursor and the row
// conversion, the block list of a file, and the restore log.

#include "vaultdb/VaultDb.h"

#include "foundation/Path.h"
#include "vaultdb/Block.h"
#include "vaultdb/BlockReferenceCacheState.h"
#include "vaultdb/FileReassemblyInfo.h"
#include "vaultdb/VaultFile.h"
#include "vaultdb/VaultRowsFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <unordered_set>

namespace {

namespace ExCode = zel::ExCode;
using zel::test::CatchError;
using zel::test::ExpectError;
using zel::test::ExpectVaultError;
using zel::test::LogCapture;
using zel::test::VersionRow;

class VaultDbRestoreTest : public zel::test::VaultRowsFixture {
 protected:
  void SetUp() override {
    VaultRowsFixture::SetUp();
    AddConfiguration("c", 30);
    AddSnapshot(1, 1600000000, 1, "c");
  }
};

TEST_F(VaultDbRestoreTest, ReferenceCountsFollowTheReadsOfTheSelection) {
  AddBundle(1, 1000);
  for (int block : {7, 8, 9}) {
    AddBlock(block, 1, block * 10, 10);
  }
  AddFile(VersionRow(1).Blocks({7, 7, 8, 7}));
  AddFile(VersionRow(2).Blocks({7, 8}));
  AddFile(VersionRow(3).Blocks({9}));  // not marked

  // The group's statements exist only once the restore has started.
  ExpectVaultError([&] { db.MarkFileForRestore(1); }, ExCode::Database);

  db.StartRestoreOperation();
  db.CountRestoreBlockReferences();  // nothing marked: no record
  EXPECT_EQ(Value("select count(*) from blockreferences;"), "0");
  std::vector<std::int64_t> bundles;
  db.GetBundlesForRestore(bundles);
  EXPECT_TRUE(bundles.empty());

  // A fresh connection is a fresh selection; a second start on one connection fails and keeps the tables.
  db.Close();
  db.Open(folder.File("vault.db"));
  db.StartRestoreOperation();
  ExpectVaultError([&] { db.StartRestoreOperation(); }, ExCode::Database);
  db.MarkFileForRestore(1);
  db.MarkFileForRestore(2);
  db.CountRestoreBlockReferences();
  EXPECT_EQ(db.GetBlockReferenceCount(7), 4);
  EXPECT_EQ(db.GetBlockReferenceCount(8), 2);
  EXPECT_EQ(db.GetBlockReferenceCount(9), 0);
  EXPECT_EQ(Value("select path, type from blockreferences where blockid = 7;"), "|0");
  ExpectVaultError([&] { db.CountRestoreBlockReferences(); }, ExCode::Database);
  EXPECT_EQ(db.GetBlockReferenceCount(7), 4);  // the first counts stay

  for (int expected : {3, 2, 1, 0, -1}) {
    db.DecrementBlockReferenceCount(7);
    EXPECT_EQ(db.GetBlockReferenceCount(7), expected);
  }
  const auto error = CatchError([&] { db.DecrementBlockReferenceCount(9); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(error->GetOriginatingDescription(), "GetChangedRowcount() == 1");
  EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);

  // Reads written together: the counts fall by each one's reads, and a block without a record fails them all.
  db.TakeBlockReferences({{8, 2}, {7, 1}});
  EXPECT_EQ(db.GetBlockReferenceCount(8), 0);
  EXPECT_EQ(db.GetBlockReferenceCount(7), -2);
  const auto whole = CatchError([&] { db.TakeBlockReferences({{7, 1}, {9, 1}, {8, 1}}); });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->GetOriginatingDescription(), "GetChangedRowcount() == 1");
  EXPECT_EQ(db.GetBlockReferenceCount(7), -2);
  EXPECT_EQ(db.GetBlockReferenceCount(8), 0);
  EXPECT_NE(sqlite3_get_autocommit(db.GetConnection()), 0);  // no transaction left open
  // Inside a caller's transaction they join it.
  Sql("begin;");
  db.TakeBlockReferences({{7, 3}});
  Sql("rollback;");
  EXPECT_EQ(db.GetBlockReferenceCount(7), -2);
}

// The block cache lists a bundle's blocks with their counts in one query: the same records and counts as the
// listing and one count per block.
TEST_F(VaultDbRestoreTest, ABundlesBlocksAreListedWithTheirCountsInOneQuery) {
  AddBundle(1, 1000);
  AddBundle(2, 1000);
  for (int block : {7, 8, 9}) {
    AddBlock(block, 1, block * 10, 10 + block);
  }
  AddBlock(11, 2, 0, 5);
  AddFile(VersionRow(1).Blocks({7, 7, 8, 11}));
  AddFile(VersionRow(2).Blocks({9}));  // not marked: its block has no record
  std::map<std::int64_t, std::string> damaged;
  ExpectVaultError(
      [&] {
        std::vector<zel::Block> blocks;
        std::vector<int> counts;
        db.ListBlocksForRestore(1, blocks, counts, damaged);
      },
      ExCode::Database);
  db.StartRestoreOperation();
  db.MarkFileForRestore(1);
  db.CountRestoreBlockReferences();
  db.DecrementBlockReferenceCount(8);

  for (std::int64_t bundle : {1, 2, 3}) {
    SCOPED_TRACE(bundle);
    std::vector<zel::Block> expectedBlocks;
    db.ListBlocks(bundle, expectedBlocks);
    std::sort(expectedBlocks.begin(), expectedBlocks.end(),
              [](const zel::Block& a, const zel::Block& b) { return a.GetId() < b.GetId(); });
    std::vector<zel::Block> blocks{zel::Block(99, 1, 1, zel::INVALID_BLOCK_ID)};
    std::vector<int> counts{5};
    damaged[99] = "stale";
    db.ListBlocksForRestore(bundle, blocks, counts, damaged);
    EXPECT_TRUE(damaged.empty());
    ASSERT_EQ(blocks.size(), expectedBlocks.size());
    ASSERT_EQ(counts.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].GetId(), expectedBlocks[i].GetId());
      EXPECT_EQ(blocks[i].GetSize(true), expectedBlocks[i].GetSize(true));
      EXPECT_EQ(blocks[i].GetOffset(true), expectedBlocks[i].GetOffset(true));
      EXPECT_EQ(counts[i], db.GetBlockReferenceCount(blocks[i].GetId()));
    }
  }
  std::vector<zel::Block> blocks;
  std::vector<int> counts;
  db.ListBlocksForRestore(1, blocks, counts, damaged);
  EXPECT_EQ(counts, (std::vector<int>{2, 0, 0}));

  // Rows that can be no block record are left out with their reason; the rest of the bundle is listed as before.
  Sql("update blocks set bundleoffset=-70 where blockid=7; update blocks set size=0 where blockid=9;");
  db.ListBlocksForRestore(1, blocks, counts, damaged);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].GetId(), 8);
  EXPECT_EQ(counts, (std::vector<int>{0}));
  EXPECT_EQ(damaged, (std::map<std::int64_t, std::string>{{7, "a negative offset {offset=-70}"},
                                                          {9, "a size out of range {size=0}"}}));
}

TEST_F(VaultDbRestoreTest, ABlockReferenceRecordOnlyMovesUp) {
  AddBundle(1, 1000);
  AddBlock(7, 1, 0, 10);
  AddFile(VersionRow(1).Blocks({7, 7}));
  db.StartRestoreOperation();
  db.MarkFileForRestore(1);
  db.CountRestoreBlockReferences();

  using zel::BlockReferenceCacheState::Cached;
  using zel::BlockReferenceCacheState::Counted;
  EXPECT_EQ(db.UpdateBlockReference(7, zel::Path("/cache/a"), 5, 6, "s", Counted), 0);
  EXPECT_EQ(db.UpdateBlockReference(7, zel::Path("/cache/b"), 512, 4096, "sha", Cached), 1);
  EXPECT_EQ(db.UpdateBlockReference(7, zel::Path("/cache/c"), 1, 1, "x", Cached), 0);
  EXPECT_EQ(db.UpdateBlockReference(8, zel::Path("/cache/d"), 1, 1, "x", Cached), 0);  // no record

  int count = -5;
  zel::Path path("/untouched");
  std::uint64_t offset = 11;
  std::uint64_t size = 12;
  std::string sha1 = "kept";
  zel::BlockReferenceCacheState::Type state = Cached;
  db.GetBlockReference(7, count, path, offset, size, sha1, state);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(path.GetText(), "/cache/b");
  EXPECT_EQ(offset, 512u);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(sha1, "sha");
  EXPECT_EQ(state, Cached);
  EXPECT_EQ(Value("select mtime from blockreferences where blockid = 7;"), "0");

  // Without a record the count is 0 and the rest keeps what it held.
  path = zel::Path("/untouched");
  offset = 11;
  db.GetBlockReference(8, count, path, offset, size, sha1, state);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(path.GetText(), "/untouched");
  EXPECT_EQ(offset, 11u);
  EXPECT_EQ(sha1, "sha");
}

// Files share blocks and bundles at random and are marked out of id order; the bundle order must be the first use
// of each bundle when the marked files are read in marking order, each file's blocks in order.
TEST_F(VaultDbRestoreTest, BundlesComeInTheOrderOfFirstUse) {
  std::mt19937 random(20240613);
  constexpr int kBundles = 40;
  constexpr int kBlocks = 400;
  constexpr int kFiles = 120;
  std::vector<std::int64_t> bundleOfBlock(kBlocks + 1);
  Sql("begin;");
  for (int bundle = 1; bundle <= kBundles; ++bundle) {
    AddBundle(bundle, 100000);
  }
  for (int block = 1; block <= kBlocks; ++block) {
    bundleOfBlock[block] = std::uniform_int_distribution<int>(1, kBundles)(random);
    AddBlock(block, bundleOfBlock[block], block * 10, 10);
  }
  std::vector<std::vector<std::int64_t>> blocksOfFile(kFiles + 1);
  for (int file = 1; file <= kFiles; ++file) {
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i) {
      blocksOfFile[file].push_back(std::uniform_int_distribution<int>(1, kBlocks)(random));
    }
    AddFile(VersionRow(file).Blocks(blocksOfFile[file]));
  }
  Sql("commit;");
  std::vector<int> marked;
  for (int file = 1; file <= kFiles; ++file) {
    if (random() % 3 != 0) {
      marked.push_back(file);
    }
  }
  std::shuffle(marked.begin(), marked.end(), random);

  std::vector<std::int64_t> expected = {-7, 3};  // what the caller's vector held stays in front
  std::unordered_set<std::int64_t> seen;
  for (int file : marked) {
    for (std::int64_t block : blocksOfFile[file]) {
      if (seen.insert(bundleOfBlock[block]).second) {
        expected.push_back(bundleOfBlock[block]);
      }
    }
  }

  db.StartRestoreOperation();
  for (int file : marked) {
    db.MarkFileForRestore(file);
  }
  db.CountRestoreBlockReferences();
  std::vector<std::int64_t> bundles = {-7, 3};
  db.GetBundlesForRestore(bundles);
  EXPECT_EQ(bundles, expected);
}

TEST_F(VaultDbRestoreTest, ReassemblyListsEveryPositionAndFailsAMissingBlock) {
  AddBundle(1, 1000);
  AddBundle(2, 1000);
  AddBlock(7, 1, 100, 50);
  AddBlock(8, 2, 0, 20);
  AddFile(VersionRow(1).Blocks({7, 9, 8, 7}));  // block 9 has no row
  AddFile(VersionRow(2));

  std::vector<zel::FileReassemblyInfo> blocks(3);
  LogCapture log;
  db.GetReassemblyInfoForFileId(1, blocks);
  std::vector<std::string> got;
  for (const auto& b : blocks) {
    got.push_back(std::to_string(b.mBlockId) + "@" + std::to_string(b.mBundleId) + ":" +
                  std::to_string(b.mBundleOffset) + "+" + std::to_string(b.mSize));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"7@1:100+50", "9@-1:0+0", "8@2:0+20", "7@1:100+50"}));
  EXPECT_EQ(log.Messages("WARN"),
            std::vector<std::string>{"File block has no block row {file_id=1, block_id=9, index=1}"});

  db.GetReassemblyInfoForFileId(2, blocks);
  EXPECT_TRUE(blocks.empty());
}

// The block lists read a run of files at a time give every file the list, and the WARN lines, of the one-file query,
// whatever the bound and wherever the walk starts.
TEST_F(VaultDbRestoreTest, RunsOfBlockListsGiveEachFileTheListOfItsOwnQuery) {
  AddBundle(1, 1000);
  AddBundle(2, 1000);
  AddBlock(7, 1, 100, 50);
  AddBlock(8, 2, 0, 20);
  AddBlock(10, 2, 20, 30);
  AddFile(VersionRow(1).Blocks({7}));
  AddFile(VersionRow(2));                               // no positions
  AddFile(VersionRow(3).Blocks({7, 9, 8, 7}));          // block 9 has no row, block 7 used twice
  AddFile(VersionRow(5).Blocks({10, 8}));               // no file 4
  AddFile(VersionRow(6).Blocks({8, 10, 7, 10, 8, 7}));  // longer than the small bounds
  AddFile(VersionRow(7).Blocks({10}));                  // the last

  const auto describe = [](const std::vector<zel::FileReassemblyInfo>& blocks) {
    std::string text;
    for (const auto& b : blocks) {
      text += std::to_string(b.mBlockId) + "@" + std::to_string(b.mBundleId) + ":" + std::to_string(b.mBundleOffset) +
              "+" + std::to_string(b.mSize) + " ";
    }
    return text;
  };
  const auto warnings = [](const auto& call) {
    LogCapture log;
    call();
    return log.Messages("WARN");
  };
  for (std::size_t bound : {1, 2, 3, 5, 7, 100}) {
    for (int start : {1, 2, 4, 6, 7, 8}) {
      SCOPED_TRACE("bound " + std::to_string(bound) + ", from " + std::to_string(start));
      zel::FileBlockLists lists;
      int queries = 0;
      for (int file = start; file <= 9; ++file) {
        if (!lists.Covers(file)) {
          db.GetReassemblyInfoFromFileId(file, bound, lists);
          ++queries;
        }
        ASSERT_TRUE(lists.Covers(file)) << file;
        std::vector<zel::FileReassemblyInfo> got(2);
        std::vector<zel::FileReassemblyInfo> expected;
        const auto gotWarnings = warnings([&] { lists.Get(file, got); });
        const auto expectedWarnings = warnings([&] { db.GetReassemblyInfoForFileId(file, expected); });
        EXPECT_EQ(describe(got), describe(expected)) << file;
        EXPECT_EQ(gotWarnings, expectedWarnings) << file;
      }
      // A bound above every file's list: one query to the end of the table and beyond.
      if (bound == 100) {
        EXPECT_EQ(queries, 1);
        EXPECT_TRUE(lists.Covers(std::numeric_limits<std::int64_t>::max()));
      }
    }
  }
  // A file longer than the bound is read whole, alone.
  zel::FileBlockLists lists;
  db.GetReassemblyInfoFromFileId(6, 2, lists);
  EXPECT_EQ(lists.mFirst, 6);
  EXPECT_EQ(lists.mLast, 6);
  EXPECT_EQ(lists.mPositions.size(), 6u);
}

TEST_F(VaultDbRestoreTest, TheFileCursorWalksOneSnapshotOfOneConfiguration) {
  AddConfiguration("other", 30);
  for (int snapshot = 2; snapshot <= 4; ++snapshot) {
    AddSnapshot(snapshot, 1600000000 + snapshot, 1, "c");
  }
  AddDirectory(5, 0, "/home");
  AddFile(VersionRow(10).Directory(5).Added(1).Last(2));  // retired in 3: not part of it
  AddFile(VersionRow(11).Directory(5).Added(2));
  AddFile(VersionRow(12).Directory(5).Added(1).Last(3));
  AddFile(VersionRow(13).Directory(5).Added(4));  // added later
  AddFile(VersionRow(14).Directory(5).Added(3).Configuration("other"));
  AddFile(VersionRow(15).Directory(5).Added(3).Last(3));

  std::vector<std::int64_t> ids;
  zel::VaultFile file;
  for (std::int64_t last = -1; db.GetNextRestoreFile(3, "c", file, last);) {
    ids.push_back(file.mFileId);
    last = file.mFileId;
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{11, 12, 15}));
  EXPECT_EQ(file.mFileId, 15);  // the end leaves the record alone
  EXPECT_EQ(file.mFullPath.GetText(), "/home/f15");

  // A run of the cursor's files is marked in one statement: the same files, in its order, after the earlier marks.
  db.StartRestoreOperation();
  db.MarkFileForRestore(15);
  db.MarkFilesForRestore(3, "c", 12, 12);
  db.MarkFilesForRestore(3, "c", 10, 14);
  db.MarkFilesForRestore(3, "c", 13, 14);  // none
  db.MarkFilesForRestore(3, "c", 0, 100);
  EXPECT_EQ(Value("select group_concat(fileid, ',') from (select fileid from filestorestore order by idx);"),
            "15,12,11,12,11,12,15");
}

// The paged cursor yields the one-row cursor's files, page by page, a row that cannot be read whole among them.
TEST_F(VaultDbRestoreTest, TheFileCursorReadsAPageAtATime) {
  AddDirectory(5, 0, "/home");
  for (std::int64_t id = 10; id <= 16; ++id) {
    AddFile(VersionRow(id).Directory(5).Metadata(id == 15 ? "[1]" : "{}"));
  }
  std::deque<zel::VaultFile> files;
  std::vector<std::int64_t> ids;
  const auto page = [&](std::int64_t last) {
    files.clear();
    db.GetNextRestoreFiles(1, "c", last, 3, files);
    ids.clear();
    for (const zel::VaultFile& file : files) {
      ids.push_back(file.mFileId);
    }
    return ids;
  };
  EXPECT_EQ(page(-1), (std::vector<std::int64_t>{10, 11, 12}));
  EXPECT_EQ(files.back().mFullPath.GetText(), "/home/f12");
  EXPECT_EQ(page(12), (std::vector<std::int64_t>{13, 14, 15}));
  EXPECT_EQ(files[1].mUnreadableCode, 0);
  EXPECT_EQ(files[2].mUnreadableCode, ExCode::MalformedData);
  EXPECT_EQ(page(15), (std::vector<std::int64_t>{16}));
  EXPECT_EQ(page(16), (std::vector<std::int64_t>{}));
}

TEST_F(VaultDbRestoreTest, ARowBecomesARecord) {
  AddDirectory(5, 0, "C:\\Users\\ann");
  AddDirectory(6, 0, "/home/ann");
  Sql("insert into files values (1, 5, 'a.txt', '{\"wattr\":32,\"mtime\":5}', 10, 2, 0, 1700000000, 1, "
      "2000000000, 2000000000, 'c', 41, 42, x'0102030405', 'digest', NULL, 7, 8);"
      "insert into files values (2, 6, 'b.txt', '{\"mode\":420}', 0, 0, 2, 7, 1, 2000000000, 2000000000, 'c', 0, "
      "0, x'', NULL, 2, NULL, NULL);"
      "insert into files values (3, 6, 'c.txt', '{}', 0, 0, 0, 7, 1, 2000000000, 2000000000, 'c', 0, 0, NULL, "
      "NULL, 1, NULL, NULL);");
  zel::VaultFile file;
  file.mData.Write("stale", 5, 0, 0, 5);
  file.mData.Lock(5, 0);
  ASSERT_TRUE(db.GetNextRestoreFile(1, "c", file, -1));
  EXPECT_EQ(file.mFileId, 1);
  EXPECT_EQ(file.mDirectoryId, 5);
  EXPECT_EQ(file.mName, "a.txt");
  EXPECT_EQ(file.mParentPath.GetStyle(), zel::PathStyle::Windows);
  EXPECT_EQ(file.mFullPath.GetText(), "C:\\Users\\ann\\a.txt");
  EXPECT_EQ(static_cast<std::uint64_t>(file.mSize), 10u);
  EXPECT_EQ(static_cast<std::uint64_t>(file.mDataOffset), 2u);
  EXPECT_EQ(file.mAttributes.mMtime, 1700000000);  // the column wins over the metadata
  EXPECT_EQ(file.mAttributes.mWattr, 32u);
  EXPECT_EQ(file.mAddedInSnapshotId, 1);
  EXPECT_EQ(file.mBackupConfigurationId, "c");
  EXPECT_EQ(file.mDeviceId, 41);
  EXPECT_EQ(file.mDeviceFileId, 42);
  EXPECT_EQ(file.mDigest, "digest");
  EXPECT_TRUE(file.mHasInlineData);
  EXPECT_EQ(file.mData.ToString(5, 0), std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_FALSE(file.mNotValid);

  ASSERT_TRUE(db.GetNextRestoreFile(1, "c", file, 1));
  EXPECT_EQ(file.mParentPath.GetStyle(), zel::PathStyle::Unix);
  EXPECT_EQ(file.mFullPath.GetText(), "/home/ann/b.txt");
  EXPECT_EQ(file.mType, zel::VaultFileType::SymbolicLinkToFile);
  EXPECT_FALSE(file.mHasInlineData);  // an empty blob is no in-line data
  EXPECT_FALSE(file.mNotValid);       // only 1 marks a version
  EXPECT_EQ(file.mDigest, "");

  ASSERT_TRUE(db.GetNextRestoreFile(1, "c", file, 2));
  EXPECT_FALSE(file.mHasInlineData);
  EXPECT_TRUE(file.mNotValid);
}

// A row that cannot be read whole is no end of the cursor: its record says why and names the item, in the style of
// its folder's path.
TEST_F(VaultDbRestoreTest, ARowThatCannotBeReadGivesARecordThatSaysSo) {
  AddDirectory(5, 0, "/home/ann");
  AddDirectory(6, 0, "C:\\Users\\ann");
  struct Case {
    const char* name;
    const char* metadata;
    std::int64_t size;
    std::int64_t directory;
    ExCode::Type code;
    const char* fullPath;
  } cases[] = {
      {"metadata that is no JSON object", "[1]", 0, 5, ExCode::MalformedData, "/home/ann/f1"},
      {"empty metadata", "", 0, 6, ExCode::MalformedData, "C:\\Users\\ann\\f1"},
      {"negative size", "{}", -1, 5, ExCode::IntegerOverflow, "/home/ann/f1"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Sql("delete from files;");
    AddFile(VersionRow(1).Metadata(row.metadata).Size(row.size).Directory(row.directory));
    AddFile(VersionRow(2).Directory(5));
    zel::VaultFile file;
    ASSERT_TRUE(db.GetNextRestoreFile(1, "c", file, -1));
    EXPECT_EQ(file.mUnreadableCode, row.code);
    EXPECT_FALSE(file.mUnreadable.empty());
    EXPECT_EQ(file.mFileId, 1);
    EXPECT_EQ(file.mFullPath.GetText(), row.fullPath);
    EXPECT_EQ(file.mType, zel::VaultFileType::File);
    EXPECT_EQ(static_cast<std::uint64_t>(file.mSize), 0u);
    ASSERT_TRUE(db.GetNextRestoreFile(1, "c", file, 1));
    EXPECT_EQ(file.mUnreadableCode, 0);
    EXPECT_TRUE(file.mUnreadable.empty());
  }
}

TEST_F(VaultDbRestoreTest, TheRestoreLogFindsAnotherNameOfARestoredFile) {
  db.AddRestoreLogEntry(3, 41, 42, 3, 5, "first", "/restore/first");
  EXPECT_EQ(db.GetRestorePathFromLog(3, 41, 42, 3, 5, "first"), "");  // the entry itself
  EXPECT_EQ(db.GetRestorePathFromLog(3, 41, 42, 3, 5, "second"), "/restore/first");
  EXPECT_EQ(db.GetRestorePathFromLog(3, 41, 42, 3, 6, "first"), "/restore/first");
  EXPECT_EQ(db.GetRestorePathFromLog(3, 41, 43, 3, 5, "second"), "");  // another file
  EXPECT_EQ(db.GetRestorePathFromLog(4, 41, 42, 3, 5, "second"), "");  // another restore
}

}  // namespace
