#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/FoundFile.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultRowsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace FoundFileStatus = zel::FoundFileStatus;
namespace PathStyle = zel::PathStyle;
namespace VaultFileType = zel::VaultFileType;
using zel::FoundFile;
using zel::test::FileRow;
using zel::test::InsertConfiguration;
using zel::test::InsertFile;
using zel::test::InsertSnapshot;
using zel::test::LogCapture;
using zel::test::OwnRows;
using Rows = std::vector<std::string>;

zel::Path WindowsStylePath(const std::string& text) {
  return zel::Path(text, PathStyle::Windows);
}

FoundFileStatus::Type Mask(int bits) {
  return static_cast<FoundFileStatus::Type>(bits);
}

class SearchTest : public zel::test::VaultQueryTest {
 protected:
  // What the latest snapshot of "c" holds, and what it does not.
  void Seed() {
    InsertConfiguration(db, "c");
    InsertConfiguration(db, "d");
    InsertSnapshot(db, 1, 1);
    db.Exec(
        "insert into directories values (0, NULL, ''), (1, 0, 'C:\\'), (2, 1, 'C:\\data'), (3, 2, 'C:\\data\\x'),"
        "(4, 1, 'C:\\database'), (5, 1, 'C:\\gone'), (6, 1, 'C:\\old');");
    InsertFile(db, {.fileId = 10, .directoryId = 2, .name = "a.txt", .size = 7});
    InsertFile(db, {.fileId = 11, .directoryId = 2, .name = "b.txt", .size = 8});
    InsertFile(db, {.fileId = 12, .directoryId = 2, .name = "x", .type = 1});
    InsertFile(db, {.fileId = 13, .directoryId = 3, .name = "y.txt", .size = 9});
    InsertFile(db, {.fileId = 14, .directoryId = 5, .name = "old1", .size = 14});
    InsertFile(db, {.fileId = 15, .directoryId = 5, .name = "old2", .type = 2, .size = 15});
    InsertFile(db, {.fileId = 16, .directoryId = 5, .name = "z", .last = 1});                      // superseded
    InsertFile(db, {.fileId = 17, .directoryId = 4, .name = "other", .config = "d"});              // another config
    InsertFile(db, {.fileId = 18, .directoryId = 6, .name = "superseded", .last = 1, .size = 1});  // only old
  }

  // Every finding as backupfileid-order rows: oldfileid|directoryid|filename|size|type|status.
  Rows Findings() {
    return OwnRows(db,
                   "select oldfileid, directoryid, filename, size, type, status from backupsearch_backupfiles "
                   "order by backupfileid;");
  }

  // The findings a walk with the mask yields, as filename|status|oldfileid|path.
  Rows Walk(int mask) {
    Rows walked;
    FoundFile file;
    while (db.GetNextFoundFile(Mask(mask), file)) {
      walked.push_back(file.mFilename + "|" + std::to_string(file.mStatus) + "|" + std::to_string(file.mOldFileId) +
                       "|" + file.mPath);
    }
    return walked;
  }
};

TEST_F(SearchTest, ASearchFindsNewUpdatedUnchangedAndMissingEntries) {
  Seed();
  db.GenerateUnvisitedDirectories("c");
  EXPECT_EQ(OwnRows(db, "select directoryid, path, visited from backupsearch_backupdirectories order by 1;"),
            (Rows{"2|C:\\data|0", "3|C:\\data\\x|0", "5|C:\\gone|0"}));

  db.Exec("BEGIN;");
  // C:\data: one entry new, one changed, the folder x unchanged; b.txt is not met at first.
  db.MarkOrInsertDirectoryVisited(2, WindowsStylePath("C:\\data"));
  db.AddFoundFile(-1, 2, "new.txt", 5, VaultFileType::File, FoundFileStatus::New);
  db.AddFoundFile(10, 2, "a.txt", 70, VaultFileType::File, FoundFileStatus::Updated);
  db.AddFoundFile(-1, 2, "x", 0, VaultFileType::Directory, FoundFileStatus::Unchanged);
  EXPECT_TRUE(db.AlreadyFoundFile(2, "a.txt"));
  EXPECT_FALSE(db.AlreadyFoundFile(2, "A.txt"));
  EXPECT_FALSE(db.AlreadyFoundFile(2, "b.txt"));
  db.AddFoundFile(11, 2, "b.txt", 8, VaultFileType::File, FoundFileStatus::Missing);
  // A folder the last snapshot did not know.
  db.MarkOrInsertDirectoryVisited(7, WindowsStylePath("C:\\data\\fresh"));
  db.AddFoundFile(-1, 7, "f", 1, VaultFileType::File, FoundFileStatus::New);
  // Back in C:\data, b.txt is met after all: its real finding replaces the missing one.
  db.MarkOrInsertDirectoryVisited(2, WindowsStylePath("C:\\data"));
  db.AddFoundFile(-1, 2, "b.txt", 8, VaultFileType::File, FoundFileStatus::Unchanged);
  db.MarkOrInsertDirectoryVisited(3, WindowsStylePath("C:\\data\\x"));
  db.AddFoundFile(-1, 3, "y.txt", 9, VaultFileType::File, FoundFileStatus::Unchanged);
  // C:\gone was never entered: its current files are missing.
  db.InsertMissingFilesFromUnvisited("c");
  db.Exec("COMMIT;");

  EXPECT_EQ(OwnRows(db, "select directoryid, path, visited from backupsearch_backupdirectories order by 1;"),
            (Rows{"2|C:\\data|1", "3|C:\\data\\x|1", "5|C:\\gone|0", "7|C:\\data\\fresh|1"}));
  EXPECT_EQ(Findings(), (Rows{"-1|2|new.txt|5|0|1", "10|2|a.txt|70|0|4", "-1|2|x|0|1|8", "-1|7|f|1|0|1",
                              "-1|2|b.txt|8|0|8", "-1|3|y.txt|9|0|8", "14|5|old1|14|0|2", "15|5|old2|15|2|2"}));

  // Backing up: New and Updated.
  EXPECT_EQ(Walk(5), (Rows{"new.txt|1|-1|C:\\data", "a.txt|4|10|C:\\data", "f|1|-1|C:\\data\\fresh"}));
  // Ending old versions: Missing and Updated, each with its stored version.
  EXPECT_EQ(Walk(6), (Rows{"a.txt|4|10|C:\\data", "old1|2|14|C:\\gone", "old2|2|15|C:\\gone"}));
  EXPECT_EQ(Walk(0), Rows{});
  EXPECT_EQ(Walk(8).size(), 3u);
}

TEST_F(SearchTest, TheWalkKeepsItsPlaceWhenFindingsGo) {
  Seed();
  db.GenerateUnvisitedDirectories("c");
  db.MarkOrInsertDirectoryVisited(2, WindowsStylePath("C:\\data"));
  for (const char* name : {"1", "2", "3", "4"}) {
    db.AddFoundFile(-1, 2, name, 1, VaultFileType::File, FoundFileStatus::New);
  }
  FoundFile file;
  ASSERT_TRUE(db.GetNextFoundFile(FoundFileStatus::New, file));
  EXPECT_EQ(file.mFilename, "1");
  db.DeleteFoundFile(file.mBackupFileId);  // a failed backup of an Updated finding is taken out like this
  db.DeleteFoundFile(12345);               // nothing to delete, nothing said
  ASSERT_TRUE(db.GetNextFoundFile(FoundFileStatus::New, file));
  EXPECT_EQ(file.mFilename, "2");
  db.DeleteDuplicateFoundFile(2, "3", VaultFileType::Directory);  // another type: stays
  db.DeleteDuplicateFoundFile(2, "4", VaultFileType::File);
  ASSERT_TRUE(db.GetNextFoundFile(FoundFileStatus::New, file));
  EXPECT_EQ(file.mFilename, "3");
  const FoundFile last = file;
  EXPECT_FALSE(db.GetNextFoundFile(FoundFileStatus::New, file));
  EXPECT_EQ(file.mBackupFileId, last.mBackupFileId);
  EXPECT_EQ(file.mFilename, "3");
  EXPECT_EQ(file.mPath, "C:\\data");
  EXPECT_EQ(file.mStatus, FoundFileStatus::New);
}

TEST_F(SearchTest, NothingCurrentNothingSeededNothingMissing) {
  Seed();
  db.GenerateUnvisitedDirectories("e");
  db.InsertMissingFilesFromUnvisited("e");
  EXPECT_EQ(OwnRows(db, "select count(*) from backupsearch_backupdirectories;"), Rows{"0"});
  EXPECT_EQ(Findings(), Rows{});
}

// Two current versions of one name in one directory (added by different snapshots) must not fail the backup: one
// becomes the Missing finding and the pair is reported.
TEST_F(SearchTest, TwoCurrentVersionsOfOneNameInAnUnvisitedDirectory) {
  Seed();
  InsertSnapshot(db, 2, 1);
  InsertFile(db, {.fileId = 20, .directoryId = 5, .name = "old1", .added = 2, .size = 20});
  db.GenerateUnvisitedDirectories("c");
  db.MarkDirectoryAndSubDirectoriesVisited(WindowsStylePath("C:\\data"));
  LogCapture log;
  db.InsertMissingFilesFromUnvisited("c");
  const Rows findings = Findings();
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1], "15|5|old2|15|2|2");
  EXPECT_TRUE(findings[0] == "14|5|old1|14|0|2" || findings[0] == "20|5|old1|20|0|2") << findings[0];
  const Rows warnings = log.Messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("{directoryid=5, filename=old1, backupconfigurationid=c, versions=2}"), std::string::npos)
      << warnings[0];
}

// The folder and everything below it, byte for byte: wildcards of LIKE and case play no part.
TEST_F(SearchTest, MarkingAFolderAndItsSubfoldersMatchesPathsExactly) {
  const Rows paths = {"C:\\data", "C:\\data\\x", "C:\\data\\x\\y", "C:\\database", "C:\\DATA\\x",
                      "C:\\da_a", "C:\\da_a\\q", "C:\\50%",        "C:\\50%\\in",  "C:\\500\\in"};
  struct Case {
    const char* marked;
    Rows visited;
  };
  const Case cases[] = {
      {"C:\\data", {"C:\\data", "C:\\data\\x", "C:\\data\\x\\y"}},
      {"C:\\data\\", {"C:\\data\\x", "C:\\data\\x\\y"}},
      {"C:\\da_a", {"C:\\da_a", "C:\\da_a\\q"}},
      {"C:\\50%", {"C:\\50%", "C:\\50%\\in"}},
      {"C:\\", paths},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marked);
    db.EnableBackupSearchCapability();
    std::int64_t id = 0;
    for (const std::string& path : paths) {
      db.Exec("insert into backupsearch_backupdirectories values (" + std::to_string(++id) + ", " +
              zel::test::Quote(path) + ", 0);");
    }
    db.MarkDirectoryAndSubDirectoriesVisited(WindowsStylePath(c.marked));
    EXPECT_EQ(OwnRows(db, "select path from backupsearch_backupdirectories where visited = 1 order by directoryid;"),
              c.visited);
  }
}

}  // namespace
