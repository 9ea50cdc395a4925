// Validation marks: cleared, set on bundles, spread to blocks and versions, walked by the two cursors; and a
// validation writes only the rows whose mark changes.

#include "vaultdb/VaultDb.h"

#include "vaultdb/VaultFile.h"
#include "vaultdb/VaultRowsFixture.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace ExCode = zel::ExCode;
using zel::test::CatchError;
using zel::test::LogCapture;
using zel::test::VersionRow;

// Bundles 1 to 3 (2 without an MD5); file 1 uses blocks of bundles 1 and 2, file 2 only bundle 3's, file 3 a block
// whose bundle has no row.
class VaultDbValidationTest : public zel::test::VaultRowsFixture {
 protected:
  void SetUp() override {
    VaultRowsFixture::SetUp();
    AddConfiguration("c", 30);
    AddSnapshot(1, 1600000000, 1, "c");
    AddDirectory(5, 0, "/data");
    AddBundle(1, 100, "'aa'");
    AddBundle(2, 100);
    AddBundle(3, 100, "'cc'");
    AddBlock(11, 1, 0, 10);
    AddBlock(21, 2, 0, 10);
    AddBlock(31, 3, 0, 10);
    Sql("pragma foreign_keys = off;");
    AddBlock(41, 4, 0, 10);
    Sql("pragma foreign_keys = on;");
    AddFile(VersionRow(1).Directory(5).Blocks({11, 21}));
    AddFile(VersionRow(2).Directory(5).Blocks({31}));
    AddFile(VersionRow(3).Directory(5).Blocks({41}));
  }

  std::vector<std::string> Marks() {
    std::vector<std::string> marks;
    for (const char* table : {"bundles", "blocks", "files"}) {
      std::string line = table;
      for (const std::string& row : Rows(std::string("select notvalidflag from ") + table + " order by rowid;")) {
        line += " " + row;
      }
      marks.push_back(line);
    }
    return marks;
  }

  // The cleanup engine's validation: clear, walk the bundles against what the store holds, spread.
  std::vector<std::string> Validate(const std::set<std::int64_t>& missingFromStore) {
    db.BeginTransaction();
    db.ClearInvalidFlags();
    std::vector<std::string> walked;
    std::int64_t cursor = -1;
    std::string md5;
    while (db.GetNextBundle(cursor, md5)) {
      walked.push_back(Text(cursor) + ":" + md5);
      if (missingFromStore.count(cursor) != 0) {
        db.InvalidateBundle(cursor);
      }
    }
    db.PropagateInvalidBundles();
    db.CommitTransaction();
    return walked;
  }
};

TEST_F(VaultDbValidationTest, MarksSpreadFromBundlesToBlocksToVersionsAndClearAgain) {
  Sql("update bundles set notvalidflag = NULL where bundleid = 3;");  // cleared like a 1
  LogCapture log;
  EXPECT_EQ(Validate({2}), (std::vector<std::string>{"1:aa", "2:", "3:cc"}));
  // Block 41's bundle has no row: neither valid nor invalid.
  EXPECT_EQ(Marks(), (std::vector<std::string>{"bundles 0 1 0", "blocks 0 1 0 NULL", "files 1 0 0"}));
  const std::vector<std::string> debug = log.Messages("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Flagging bundle as bad {bundleid=2}"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Flagged 1 files as bad"), debug.end());

  std::vector<std::string> marked;
  zel::VaultFile file;
  for (std::int64_t cursor = -1; db.GetNextInvalidFile(cursor, file);) {
    marked.push_back(Text(cursor) + " " + file.mFullPath.GetText());
  }
  EXPECT_EQ(marked, std::vector<std::string>{"1 /data/f1"});

  // The next validation finds everything sound: every mark goes back to 0.
  Validate({});
  EXPECT_EQ(Marks(), (std::vector<std::string>{"bundles 0 0 0", "blocks 0 0 0 NULL", "files 0 0 0"}));
}

TEST_F(VaultDbValidationTest, AValidationWritesOnlyTheMarksThatChange) {
  // Block 41's mark is cleared to 0 and set back to NULL by every validation; nothing else of a sound vault is
  // written (ten rows in all).
  Validate({});
  int before = TotalChanges();
  Validate({});
  EXPECT_EQ(TotalChanges() - before, 2);

  // With bundle 3 missing: its mark, block 31's and file 2's are cleared and set again, 3 + 3 rows besides.
  Validate({3});
  before = TotalChanges();
  Validate({3});
  EXPECT_EQ(TotalChanges() - before, 8);
}

TEST_F(VaultDbValidationTest, EdgesOfTheMarkingOperations) {
  // A bundle id of -1 is refused before any statement, without a context frame.
  const auto error = CatchError([&] { db.InvalidateBundle(zel::INVALID_BUNDLE_ID); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(error->GetDescription(), "bundleId");
  db.InvalidateBundle(99);  // no row: nothing changes
  EXPECT_EQ(Value("select count(*) from bundles where notvalidflag = 1;"), "0");

  // The bundle cursor past the end, and on an empty table, leaves its arguments alone.
  std::int64_t cursor = 3;
  std::string md5 = "kept";
  EXPECT_FALSE(db.GetNextBundle(cursor, md5));
  EXPECT_EQ(cursor, 3);
  EXPECT_EQ(md5, "kept");
  zel::VaultFile file;
  cursor = -1;
  EXPECT_FALSE(db.GetNextInvalidFile(cursor, file));
  EXPECT_EQ(cursor, -1);
}

}  // namespace
