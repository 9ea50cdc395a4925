/*
 * Browses a backup database seeded with rows and checks what a folder listing shows for a given
 * snapshot and configuration. Listings include folders that have no file row of their own but lie
 * above backed-up ones; these come from a work table gathered for one configuration and snapshot
 * at a time, and the tests count the log line written at each gathering to see when it is reused.
 * A fast browse marker on a configuration turns that work off from a given snapshot on. The later
 * tests cover listings by directory id, sizes, single file lookups and the path-based directory
 * lists.
 */
#include "foundation/Exception.h"
#include "fs/DirectoryList.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"
#include "vaultdb/VaultFileStat.h"
#include "vaultdb/VaultRowsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace ExCode = zel::ExCode;
namespace PathStyle = zel::PathStyle;
using zel::VaultFileStat;
using zel::VaultFileStatMap;
using zel::test::ExpectError;
using zel::test::FileRow;
using zel::test::InsertConfiguration;
using zel::test::InsertFile;
using zel::test::InsertSnapshot;
using zel::test::LogCapture;
using zel::test::OwnRows;
using Rows = std::vector<std::string>;

// Only the start of the log line; the configuration and snapshot ids follow it.
const char* const kFillLine = "Populating snapshot directory {backup_configuration_id_t=";

zel::Path WindowsPath(const std::string& text) {
  return zel::Path(text, PathStyle::Windows);
}

// The entries as name|file id|type|size|MIME text, in name order.
Rows Describe(const VaultFileStatMap& entries) {
  // Flattens the map to sorted text so that a whole listing can be compared at once, whatever
  // order the map iterates in. It also checks that every key equals the name inside its entry.
  Rows rows;
  for (const auto& [name, stat] : entries) {
    EXPECT_EQ(name, stat.mName);
    rows.push_back(name + "|" + std::to_string(stat.mFileId) + "|" + std::to_string(stat.mType) + "|" +
                   std::to_string(stat.mSize) + "|" + stat.mMimeType);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The number of times the work table was gathered. The search is pinned to position 0, so only
// lines that begin with the text count.
std::size_t CountFills(const LogCapture& log) {
  const Rows lines = log.Messages("INFO");
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind(kFillLine, 0) == 0; }));
}

class BrowseTest : public zel::test::VaultQueryTest {
 protected:
  // Configuration c backs up only C:\Users\Bob\Docs; snapshots 1 and 2 are complete. Configuration d has a file in
  // C:\Users\Bob.
  void Seed() {
    InsertConfiguration(db, "c");
    InsertConfiguration(db, "d");
    InsertSnapshot(db, 1, 1);
    InsertSnapshot(db, 2, 1);
    // The columns are id, parent id and full path. Row 0, with an empty path and no parent, is the
    // top that the volume root hangs from, which is why browsing an empty path finds C:\.
    db.Exec(
        "insert into directories values (0, NULL, ''), (1, 0, 'C:\\'), (2, 1, 'C:\\Users'), (3, 2, 'C:\\Users\\Bob'),"
        "(4, 3, 'C:\\Users\\Bob\\Docs');");
    // In both snapshots. Its offset of 20 does not lower the listed size, which stays 120.
    InsertFile(db, {.fileId = 10, .directoryId = 4, .name = "report.doc", .size = 120, .dataOffset = 20});
    InsertFile(db, {.fileId = 11, .directoryId = 4, .name = "gone.doc", .last = 1, .size = 5});  // only in 1
    InsertFile(db, {.fileId = 12, .directoryId = 4, .name = "new.doc", .added = 2, .size = 7});  // only in 2
    InsertFile(db, {.fileId = 13, .directoryId = 3, .name = "theirs", .config = "d"});
  }

  // Starts from an empty map, so the result holds only what this one call added.
  Rows Browse(const std::string& path, std::int64_t snapshotId, const std::string& config = "c") {
    VaultFileStatMap entries;
    db.GetSnapshotDirectoryContents(WindowsPath(path), snapshotId, config, entries);
    return Describe(entries);
  }
};

TEST_F(BrowseTest, FoldersAboveBackedUpFoldersAreSynthesised) {
  Seed();
  LogCapture log;
  // Docs holds file rows of its own; the folders above it appear only because Docs is below them.
  EXPECT_EQ(Browse("C:\\Users\\Bob\\Docs", 2),
            (Rows{"new.doc|12|0|7|application/x-file", "report.doc|10|0|120|application/x-file"}));
  EXPECT_EQ(Browse("C:\\Users\\Bob\\Docs", 1),
            (Rows{"gone.doc|11|0|5|application/x-file", "report.doc|10|0|120|application/x-file"}));
  // A synthesised folder has the directory's id where a real entry has its file id: Bob is
  // directory 3. Its type is 1 and its size 0.
  EXPECT_EQ(Browse("C:\\Users", 1), Rows{"Bob|3|1|0|application/x-directory"});
  EXPECT_EQ(Browse("C:\\", 1), Rows{"Users|2|1|0|application/x-directory"});
  EXPECT_EQ(Browse("", 1), Rows{"C:\\|1|1|0|application/x-directory"});  // a volume root keeps its whole text
  EXPECT_EQ(Browse("C:\\Users\\Bob", 1), Rows{"Docs|4|1|0|application/x-directory"});  // d's file is not c's

  VaultFileStatMap entries;
  db.GetSnapshotDirectoryContents(WindowsPath("C:\\Users"), 1, "c", entries);
  const VaultFileStat& bob = entries.at("Bob");
  EXPECT_EQ(bob.mBackupConfigurationId, "c");
  // There is no file row behind this entry, so the digest is empty and the attributes are marked
  // absent. Callers must look at the flags before using a time or mode.
  EXPECT_EQ(bob.mDigest, "");
  EXPECT_FALSE(bob.mNotValid);
  EXPECT_FALSE(bob.mAttributes.mHasMtime);
  EXPECT_FALSE(bob.mAttributes.mHasMode);

  // Paths match byte for byte; an unknown folder leaves the map alone.
  for (const char* other : {"C:\\users", "C:\\Users\\", "C:/Users", "C:\\Nobody"}) {
    SCOPED_TRACE(other);
    VaultFileStatMap untouched{{"keep", VaultFileStat()}};
    db.GetSnapshotDirectoryContents(WindowsPath(other), 1, "c", untouched);
    EXPECT_EQ(untouched.size(), 1u);
    EXPECT_EQ(untouched.count("keep"), 1u);
  }

  // The flag tells how the id was found: false for Docs, which has file rows of its own, true for
  // Users, which is known only as an ancestor.
  bool onlyInWorkTable = false;
  EXPECT_EQ(db.GetDirectoryId(WindowsPath("C:\\Users\\Bob\\Docs"), "c", 1, onlyInWorkTable), 4);
  EXPECT_FALSE(onlyInWorkTable);
  EXPECT_EQ(db.GetDirectoryId(WindowsPath("C:\\Users"), "c", 1, onlyInWorkTable), 2);
  EXPECT_TRUE(onlyInWorkTable);
  EXPECT_EQ(db.GetDirectoryId(WindowsPath("C:\\Users\\Bob"), "d", 1), 3);

  // Snapshot 1 was gathered once; 2 once; d once.
  EXPECT_EQ(CountFills(log), 3u);
}

TEST_F(BrowseTest, AFolderRowOfItsOwnWinsOverTheSynthesisedOne) {
  Seed();
  // A real row for Docs inside Bob, next to the ancestor that would be synthesised under the same
  // name. The entry must carry file id 20 and the metadata of this row, not directory id 4 and
  // empty attributes.
  InsertFile(db, {.fileId = 20,
                  .directoryId = 3,
                  .name = "Docs",
                  .type = 1,
                  .metadata = R"({"mode":16877,"uid":1,"gid":2,"mtime":5,"target":""})"});
  VaultFileStatMap entries;
  db.GetSnapshotDirectoryContents(WindowsPath("C:\\Users\\Bob"), 1, "c", entries);
  EXPECT_EQ(Describe(entries), Rows{"Docs|20|1|0|application/x-directory"});
  EXPECT_EQ(entries.at("Docs").mAttributes.mMtime, 5);
  EXPECT_EQ(entries.at("Docs").mAttributes.mGid, 2u);
}

TEST_F(BrowseTest, TheWorkTableIsGatheredOncePerSnapshotUntilAFileIsCommitted) {
  Seed();
  LogCapture log;
  // Three different folders of one snapshot share a single gathering, since it covers the whole
  // snapshot and not just the folder asked for.
  Browse("C:\\Users", 1);
  Browse("C:\\Users\\Bob", 1);
  Browse("C:\\", 1);
  EXPECT_EQ(CountFills(log), 1u);
  EXPECT_EQ(log.Messages("INFO").front(), std::string(kFillLine) + "c, snapshotid_t=1");
  Browse("C:\\Users", 2);
  EXPECT_EQ(CountFills(log), 2u);
  Browse("C:\\Users", 1);  // back to the first: the table holds 2 now
  EXPECT_EQ(CountFills(log), 3u);
  Browse("C:\\Users", 1);
  EXPECT_EQ(CountFills(log), 3u);

  // A committed version may belong to the gathered snapshot: gathered again.
  zel::VaultFile file;
  file.mFileId = 30;
  file.mDirectoryId = 2;
  file.mName = "late.txt";
  file.mAddedInSnapshotId = 1;
  file.mBackupConfigurationId = "c";
  // The commit has to discard the gathered table. Otherwise the next listing of snapshot 1 would
  // be answered from the state before late.txt, whose directory is Users.
  db.CommitFile(file);
  EXPECT_EQ(Browse("C:\\Users", 1), (Rows{"Bob|3|1|0|application/x-directory", "late.txt|30|0|0|application/x-file"}));
  EXPECT_EQ(CountFills(log), 4u);
}

TEST_F(BrowseTest, AFastBrowseSnapshotListsItsOwnRowsAlone) {
  Seed();
  // Marks configuration c as fast to browse from snapshot 2 on, so its listings show stored rows
  // only.
  db.SetFastBrowse("c", 2);
  LogCapture log;
  // Users has no file row of its own in c, so the listing is empty where the slow way would have
  // synthesised Bob.
  EXPECT_EQ(Browse("C:\\Users", 2), Rows{});
  EXPECT_EQ(Browse("", 2), Rows{});
  EXPECT_EQ(Browse("C:\\Users\\Bob\\Docs", 2),
            (Rows{"new.doc|12|0|7|application/x-file", "report.doc|10|0|120|application/x-file"}));
  EXPECT_EQ(CountFills(log), 0u);
  // An earlier snapshot is still browsed with its ancestors.
  EXPECT_EQ(Browse("C:\\Users", 1), Rows{"Bob|3|1|0|application/x-directory"});
  EXPECT_EQ(CountFills(log), 1u);
  // The work table now holds snapshot 1, yet it must not leak into a listing of snapshot 2.
  EXPECT_EQ(Browse("C:\\Users", 2), Rows{});
}

TEST_F(BrowseTest, TheFastBrowseMarkerIsWrittenOnce) {
  {
    LogCapture log;
    db.SetFastBrowse("c", 7);
    // The second call must leave the first value standing: an overwrite with 9 would take fast
    // browsing away from snapshots 7 and 8.
    db.SetFastBrowse("c", 9);
    const Rows traces = log.Messages("TRACE");
    EXPECT_NE(std::find(traces.begin(), traces.end(), "key: fast_browse_configc already exists: 7"), traces.end());
  }
  EXPECT_EQ(OwnRows(db, "select key, intvalue, coalesce(strvalue, 'NULL') from keyvalues;"),
            Rows{"fast_browse_configc|7|NULL"});

  struct Case {
    const char* config;
    std::int64_t snapshot;
    bool fast;
  };
  // The marker applies from its own snapshot on: with 7 stored, 6 is slow while 7 and 9 are fast.
  // Configuration d has no marker and is always slow.
  for (const Case& c : {Case{"c", 6, false}, Case{"c", 7, true}, Case{"c", 9, true}, Case{"d", 9, false}}) {
    SCOPED_TRACE(std::string(c.config) + " " + std::to_string(c.snapshot));
    EXPECT_EQ(db.CanFastBrowse(c.config, c.snapshot), c.fast);
  }
  // A marker row without a number, for a configuration named "null", counts as no marker.
  db.Exec("insert into keyvalues (key) values ('fast_browse_confignull');");
  EXPECT_FALSE(db.CanFastBrowse("null", 9));

  ExpectError([&] { db.SetFastBrowse("", 9); }, ExCode::AssertFailed,
              "backupConfigurationId != INVALID_BACKUP_CONFIGURATION_ID");
  ExpectError([&] { db.SetFastBrowse("c", -1); }, ExCode::AssertFailed, "snapshotId != INVALID_SNAPSHOT_ID");
  LogCapture errors;
  // Setting a marker with a bad id throws, but asking only logs and answers false, so a listing
  // can go on the slow way.
  EXPECT_FALSE(db.CanFastBrowse("", 9));
  EXPECT_FALSE(db.CanFastBrowse("c", -1));
  const Rows lines = errors.Messages("ERROR");
  // Two failed questions write two lines each: the assertion, then the exception that was caught.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Assert failed! backupConfigurationId != INVALID_BACKUP_CONFIGURATION_ID");
  EXPECT_EQ(lines[1].rfind("exception: ", 0), 0u);
  // Without an answer from the database the folders are listed the slow way.
  db.Close();
  EXPECT_FALSE(db.CanFastBrowse("c", 9));
}

TEST_F(BrowseTest, AncestorsDeeperThan498LevelsAreRefused) {
  InsertConfiguration(db, "c");
  InsertSnapshot(db, 1, 1);
  // The same chain is built at the deepest allowed level and one beyond it, so that the limit
  // itself is tested and not just some large number.
  for (const int depth : {498, 499}) {
    SCOPED_TRACE(depth);
    db.Exec("delete from files; delete from directories;");
    db.mSnapshotDirsBackupConfigurationId.clear();  // as after the commit that would have changed the files
    db.mSnapshotDirsSnapshotId = -1;
    // Builds a single chain in which row i has parent i - 1 and path 'd' followed by i, so d1 sits
    // directly under row 0.
    db.Exec(
        "insert into directories values (0, NULL, '');"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
        std::to_string(depth) +
        ") insert into directories (directoryid, parentdirectoryid, path) select i, i - 1, 'd' || i from n;");
    // The only file lies in the deepest folder, so d1 can be found only by climbing the whole
    // chain.
    InsertFile(db, {.fileId = 1, .directoryId = depth, .name = "deep"});
    const zel::Path top("d1", PathStyle::Unix);
    if (depth == 498) {
      EXPECT_EQ(db.GetDirectoryId(top, "c", 1), 1);
      // The 498 folders of the chain and row 0 make 499.
      EXPECT_EQ(OwnRows(db, "select count(*) from _snapshotdirs_;"), Rows{"499"});
    } else {
      ExpectError([&] { db.GetDirectoryId(top, "c", 1); }, ExCode::Database, "Max parent population calls exceeded.");
      // The failed gathering must not be remembered as done, or the next lookup would trust an
      // incomplete table.
      EXPECT_EQ(db.mSnapshotDirsSnapshotId, -1);  // the next lookup gathers anew
    }
  }
}

TEST_F(BrowseTest, OtherListings) {
  Seed();
  InsertFile(db, {.fileId = 40, .directoryId = 3, .name = "theirs"});  // c's file of d's name, both current
  InsertFile(db, {.fileId = 41, .directoryId = 3, .name = "link", .type = 3, .size = 9});
  InsertFile(db, {.fileId = 42, .directoryId = 3, .name = "junction", .type = 8, .size = 4, .dataOffset = 1});
  InsertFile(db, {.fileId = 43, .directoryId = 3, .name = "sub", .type = 1, .size = 100});
  InsertFile(db, {.fileId = 44, .directoryId = 3, .name = "old", .last = 1, .size = 50});

  // The stale entry has to disappear: four names are expected, so this call empties the map first,
  // unlike GetSnapshotDirectoryContents, which keeps what it finds there.
  VaultFileStatMap entries{{"stale", VaultFileStat()}};
  db.GetBackupDirectoryListing(3, entries);
  const Rows latest = Describe(entries);
  EXPECT_EQ(latest.size(), 4u);  // theirs once, link, junction, sub; not old
  EXPECT_EQ(entries.count("theirs"), 1u);
  EXPECT_EQ(entries.count("old"), 0u);

  // Started at -1, so that a result of 0 proves the call wrote to both.
  int count = -1;
  std::int64_t total = -1;
  // Size is counted net of the data offset: the junction gives 4 - 1 = 3 and both rows named
  // theirs give 0. The link, the folder of size 100 and the old file of size 50 are left out.
  db.GetBackupDirectorySize(3, 2, count, total);  // theirs (d), theirs (c), junction
  EXPECT_EQ(count, 3);
  EXPECT_EQ(total, 3);
  db.GetBackupDirectorySize(2, 2, count, total);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(total, 0);

  // The ids are added behind what the vector already holds, so 99 stays in front and the two calls
  // build one list.
  std::vector<std::int64_t> ids{99};
  db.SubDirsForParentId(1, ids);
  db.SubDirsForParentId(3, ids);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{99, 2, 4}));

  VaultFileStat stat;
  stat.mMimeType = "untouched";
  // A miss sets the id to -1 and leaves the MIME text as it was, so a caller must go by the return
  // value and not read the other fields.
  EXPECT_FALSE(db.StatFileById(404, stat));
  EXPECT_EQ(stat.mFileId, -1);
  EXPECT_EQ(stat.mMimeType, "untouched");
  EXPECT_TRUE(db.StatFileById(41, stat));
  EXPECT_EQ(stat.mName, "link");
  EXPECT_EQ(stat.mSize, 9u);
  EXPECT_EQ(stat.mDigest, "digest");
  EXPECT_EQ(stat.mType, 3);
  EXPECT_EQ(stat.mMimeType, "application/x-symlink-directory");
  EXPECT_EQ(stat.mBackupConfigurationId, "c");
}

// The entries as name|directory|size|last modified, in name order.
Rows Describe(const zel::DirectoryList& list) {
  Rows rows;
  for (const auto& [name, entry] : list.GetEntries()) {
    rows.push_back(name + "|" + std::to_string(entry->IsDirectory()) + "|" + std::to_string(entry->GetSize()) + "|" +
                   std::to_string(entry->GetLastModified()));
  }
  return rows;
}

TEST_F(BrowseTest, DirectoryLists) {
  Seed();
  InsertFile(db, {.fileId = 41, .directoryId = 3, .name = "link", .type = 3, .size = 9, .lastModified = 41});
  InsertFile(db, {.fileId = 42, .directoryId = 3, .name = "junction", .type = 8, .size = 4, .dataOffset = 1});
  InsertFile(db, {.fileId = 43, .directoryId = 3, .name = "file link", .type = 2, .size = 6, .lastModified = 43});
  InsertFile(db, {.fileId = 44, .directoryId = 3, .name = "sub", .type = 1});
  InsertFile(db, {.fileId = 45, .directoryId = 3, .name = "later", .added = 2, .size = 1});

  zel::DirectoryList folders;
  folders.AddEntry("C:\\Users\\Bob\\Docs", false, 5, 5, 0);  // already there: stays
  // Adds the subfolders under their full paths. Docs, the child of 3, is in the list already and
  // keeps its file flag and values; Users, the child of 1, is new.
  db.GetBackupDirectories(3, &folders);
  db.GetBackupDirectories(1, &folders);
  EXPECT_EQ(Describe(folders), (Rows{"C:\\Users|1|0|0", "C:\\Users\\Bob\\Docs|0|5|5"}));

  zel::DirectoryList files;
  // As of snapshot 1, so the file added in 2 is missing. With the flag false the link to a
  // directory (type 3) is left out too, while the file link and the junction stay. The junction's
  // size is again 4 - 1 = 3, and the folder row never appears.
  db.GetBackupDirectoryFiles(3, 1, false, &files);
  EXPECT_EQ(Describe(files), (Rows{"file link|0|6|43", "junction|0|3|0", "theirs|0|0|0"}));
  zel::DirectoryList withLinks;
  // The flag adds just the directory link; the other three lines are unchanged.
  db.GetBackupDirectoryFiles(3, 1, true, &withLinks);
  EXPECT_EQ(Describe(withLinks), (Rows{"file link|0|6|43", "junction|0|3|0", "link|0|9|41", "theirs|0|0|0"}));

  // The list is where the results go, so a null one is refused by an assertion.
  ExpectError([&] { db.GetBackupDirectoryFiles(3, 1, false, nullptr); }, ExCode::AssertFailed, "list");
}

}  // namespace
