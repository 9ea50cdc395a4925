/*
 * These tests drive the commit side of the vault database: identifiers, directories, snapshots,
 * bundles, file versions and batches of commits. A fixture lays down the rows a case needs, the
 * object under test writes, and the outcome is read back either on the object's own connection or
 * through a second one. That difference carries the batch tests: the own connection sees rows of
 * the open transaction, the second one only what has been committed. Failures are provoked with
 * duplicate keys, triggers and a ROLLBACK issued behind the object's back, and the tests then
 * check what is left in the tables. Several expectations depend on the order of calls, since
 * counters, the browse key and the batch state live in the object between calls.
 */
#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"
#include "vaultdb/VaultRowsTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace ExCode = zel::ExCode;
namespace PathStyle = zel::PathStyle;
using zel::VaultFile;
namespace VaultFileType = zel::VaultFileType;
using zel::test::CatchError;
using zel::test::ExpectError;
using zel::test::FileRow;
using zel::test::InsertConfiguration;
using zel::test::InsertFile;
using zel::test::InsertSnapshot;
using zel::test::LogCapture;
using zel::test::OwnRows;
using zel::test::OwnValue;
using zel::test::TestVaultDb;
using Rows = std::vector<std::string>;

// 32 characters, the length CommitBundle accepts; a text of 31 trips its assertion on md5.size().
const std::string kMd5(32, 'a');

// Builds the values the cases commit. Digests and block hashes are derived from names and ids, so
// an expected row can be written down without computing a hash.
class SnapshotsTest : public zel::test::VaultQueryTest {
 protected:
  // Configuration "c", snapshot 1 in progress, the root directory.
  void Seed() {
    // Files built by File() refer to configuration "c", snapshot 1 and directory 0, so these three
    // rows must exist for their references to lead anywhere. State 0 is what a newly started
    // snapshot has.
    InsertConfiguration(db, "c");
    InsertSnapshot(db, 1, 0);
    db.Exec("insert into directories values (0, NULL, '');");
  }

  // A file version of configuration "c" in the root directory, added in snapshot 1.
  static VaultFile File(std::int64_t id, const std::string& name, std::uint64_t size) {
    VaultFile file;
    file.mFileId = id;
    file.mDirectoryId = 0;
    file.mName = name;
    file.mSize = size;
    file.mAddedInSnapshotId = 1;
    file.mBackupConfigurationId = "c";
    // Set whatever the type of the entry, so a NULL digest in the table shows that CommitFile left
    // it out and not that the test forgot it.
    file.mDigest = "sha512-of-" + name;
    file.mAttributes.mMtime = 1700000000;
    return file;
  }

  // The bundle's size is the sum of its blocks' sizes: blocks of 101 and 51 give 152. The hash key
  // comes from the block id, so the blocks of one bundle need distinct ids. The offsets are taken
  // as the caller gives them and are not computed here.
  static zel::Bundle MakeBundle(std::int64_t id, const std::vector<zel::Block>& blocks) {
    zel::Bundle bundle(id);
    std::uint64_t size = 0;
    for (const zel::Block& block : blocks) {
      bundle.GetBlocks().emplace("sha1-" + std::to_string(block.GetId()), block);
      size += static_cast<std::uint64_t>(block.GetSize(true));
    }
    bundle.SetSize(size);
    return bundle;
  }

  // Whether a transaction is open on the object's connection.
  bool InTransaction() { return sqlite3_get_autocommit(db.GetConnection()) == 0; }
};

// Blocks, bundles and files have separate counters, and on empty tables each begins at 1. The
// interleaved calls show that drawing from one does not advance another.
TEST_F(SnapshotsTest, IdentifiersCountUpFromTheTableMaximumOncePerOpen) {
  EXPECT_EQ(db.GetNextBlockId(), 1);
  EXPECT_EQ(db.GetNextBlockId(), 2);
  EXPECT_EQ(db.GetNextFileId(), 1);
  EXPECT_EQ(db.GetNextBundleId(), 1);
  EXPECT_EQ(db.GetNextBundleId(), 2);
  EXPECT_EQ(db.GetNextFileId(), 2);

  // Rows written after the first load do not move the counter: ids are handed out once.
  db.Exec(
      "insert into bundles values (41, NULL, 1, 0, 0, 0);"
      "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset) "
      "values (41, 'x', 1, 1, 41, 0);");
  // The table now holds id 41, yet the counter goes on from 2 to 3, because the maximum was read
  // before that row existed.
  EXPECT_EQ(db.GetNextBlockId(), 3);
  EXPECT_EQ(db.GetNextBundleId(), 3);

  // A reopen (the file may have been replaced meanwhile) loads the maximum again, and forgets the browse key.
  db.mSnapshotDirsBackupConfigurationId = "c";
  // Values other than the defaults, so that the reset on reopening is visible.
  db.mSnapshotDirsSnapshotId = 7;
  db.Close();
  db.Open(Path());
  EXPECT_EQ(db.mSnapshotDirsBackupConfigurationId, "");
  EXPECT_EQ(db.mSnapshotDirsSnapshotId, -1);
  EXPECT_EQ(db.GetNextBlockId(), 42);
  EXPECT_EQ(db.GetNextBundleId(), 42);
  // File ids 1 and 2 were handed out but no file row was written, so the maximum read after the
  // reopen is still that of an empty table and counting starts over.
  EXPECT_EQ(db.GetNextFileId(), 1);
}

// Asking for a missing directory with creation allowed inserts the whole chain from the root down,
// since a row needs its parent's id. For C:\Users\x that is the empty root, C:\, C:\Users and then
// C:\Users\x.
TEST_F(SnapshotsTest, DirectoriesAreCreatedWithTheirAncestorsTopDown) {
  struct Case {
    const char* name;
    zel::Path path;
    Rows created;  // path|parent path, in the order of their ids
  };
  // The first separator stays part of a top-level path ("C:\", "/"), while deeper parents are cut
  // before theirs. Both kinds of separator split a path whatever its style: "a/b\c" yields a, a/b
  // and a/b\c. A path without any separator hangs directly below the empty root.
  const Case cases[] = {
      {"windows",
       zel::Path("C:\\Users\\x", PathStyle::Windows),
       {"|NULL", "C:\\|", "C:\\Users|C:\\", "C:\\Users\\x|C:\\Users"}},
      {"unix", zel::Path("/home/a", PathStyle::Unix), {"|NULL", "/|", "/home|/", "/home/a|/home"}},
      {"root alone", zel::Path("", PathStyle::Unix), {"|NULL"}},
      {"no separator", zel::Path("loose", PathStyle::Unix), {"|NULL", "loose|"}},
      {"mixed separators", zel::Path("a/b\\c", PathStyle::Unix), {"|NULL", "a|", "a/b|a", "a/b\\c|a/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without rows, or ancestors left by the one before, such as the root,
    // would be found and not created.
    db.Exec("delete from directories;");
    const std::int64_t id = db.GetDirectoryId(c.path, true);
    // The left join keeps the root, which has no parent row; coalesce turns that into the text
    // NULL, as distinct from the empty path of the root when it is the parent. Ordering by id
    // shows that parents were inserted first.
    const Rows rows = OwnRows(db,
                              "select d.path, coalesce(p.path, 'NULL') from directories d left join directories p "
                              "on d.parentdirectoryid = p.directoryid order by d.directoryid;");
    EXPECT_EQ(rows, c.created);
    // The leaf is inserted last, so the returned id is the largest one. For the root alone that is
    // 0, the id the root must have.
    EXPECT_EQ(OwnValue(db, "select max(directoryid) from directories;"), std::to_string(id));
    EXPECT_EQ(OwnValue(db, "select directoryid from directories where path = '';"), "0");
    // Found again without an insert.
    EXPECT_EQ(db.GetDirectoryId(c.path, true), id);
    EXPECT_EQ(db.GetDirectoryId(c.path, false), id);
    EXPECT_EQ(OwnRows(db, "select path from directories;").size(), c.created.size());
  }
}

// A lookup that may not create answers -1 for a path it does not find. Another case, a trailing
// separator or forward slashes make a different path, even in Windows style.
TEST_F(SnapshotsTest, DirectoryLookupsWithoutCreationAreByteExact) {
  const std::int64_t id = db.GetDirectoryId(zel::Path("C:\\Users\\x", PathStyle::Windows), true);
  EXPECT_EQ(db.GetDirectoryId(zel::Path("C:\\Users\\x", PathStyle::Windows), false), id);
  for (const char* other : {"C:\\Users\\y", "C:\\users\\x", "C:\\Users\\x\\", "C:/Users/x"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(db.GetDirectoryId(zel::Path(other, PathStyle::Windows), false), -1);
  }
  // The root, C:\, C:\Users and C:\Users\x: the four failed lookups added nothing.
  EXPECT_EQ(OwnValue(db, "select count(*) from directories;"), "4");
}

// Follows two snapshots through their states. Without any snapshot both "last" queries answer 0.
TEST_F(SnapshotsTest, SnapshotRowsAndStates) {
  EXPECT_EQ(db.GetLastSnapshotId(), 0);
  EXPECT_EQ(db.GetLastValidSnapshotId(), 0);
  // A marker value: when nothing is incomplete, the output argument must be left as it was.
  std::int64_t incomplete = 99;
  EXPECT_FALSE(db.CheckIncompleteSnapshot(incomplete));
  EXPECT_EQ(incomplete, 99);

  // The start date comes from the clock, so it is bracketed by a reading before and one after the
  // call and not compared with a fixed value.
  const std::int64_t before = zel::NowAsTimeT();
  const int first = db.StartNewSnapshot("c", 2000);
  const std::int64_t after = zel::NowAsTimeT();
  EXPECT_EQ(first, 1);
  const std::string row = OwnValue(db, "select startdate, state, cleanupindex, backupconfigurationid from snapshots;");
  // The date is the text before the first bar; the rest of the row is predictable and compared as
  // a whole below.
  const std::int64_t startDate = std::stoll(row.substr(0, row.find('|')));
  EXPECT_GE(startDate, before);
  EXPECT_LE(startDate, after);
  EXPECT_EQ(row.substr(row.find('|')), "|0|2000|c");

  {
    LogCapture log;
    EXPECT_TRUE(db.CheckIncompleteSnapshot(incomplete));
    EXPECT_EQ(incomplete, 1);
    EXPECT_EQ(log.Messages("INFO"), Rows{"Found incomplete snapshot id: 1"});
  }

  db.UpdateSnapshotState(1, zel::SnapshotState::Complete);
  EXPECT_FALSE(db.CheckIncompleteSnapshot(incomplete));
  EXPECT_EQ(db.StartNewSnapshot("c", zel::KEEP_FOREVER_CLEANUP_INDEX), 2);
  // A rolled back snapshot still counts for the last id, so its number is not reused, but not for
  // the last valid one: 2 against 1.
  db.UpdateSnapshotState(2, zel::SnapshotState::RolledBack);
  EXPECT_EQ(db.GetLastSnapshotId(), 2);
  EXPECT_EQ(db.GetLastValidSnapshotId(), 1);
  EXPECT_EQ(OwnRows(db, "select snapshotid, state, cleanupindex from snapshots;"),
            (Rows{"1|1|2000", "2|10|1999999999"}));

  LogCapture log;
  // There is no snapshot 3, so the update changes no row and the check for exactly one changed row
  // fails. The error is wrapped on its way out: the outer code is Rethrown, while the originating
  // code and text keep the cause.
  const auto error = CatchError([&] { db.UpdateSnapshotState(3, zel::SnapshotState::Complete); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(error->GetOriginatingDescription(), "GetChangedRowcount() == 1");
  EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(log.Messages("ERROR"), Rows{"Assert failed! GetChangedRowcount() == 1"});
}

// A bundle row and its block rows are written in one transaction, so a bundle is never seen with
// only part of its blocks.
TEST_F(SnapshotsTest, ABundleIsCommittedWholeWithItsBlocks) {
  db.CommitBundle(MakeBundle(5, {zel::Block(10, 101, 0, -1), zel::Block(11, 51, 101, -1)}), kMd5);
  EXPECT_EQ(OwnRows(db, "select bundleid, md5, totalsize, garbagesize, deleteflag from bundles;"),
            Rows{"5|" + kMd5 + "|152|0|0"});
  // The second block starts where the first ends, at 101. New blocks get cleanup index 2000000000,
  // the value that marks rows still in current use in these tests.
  EXPECT_EQ(OwnRows(db, "select blockid, sha1, cleanupindex, size, bundleid, bundleoffset from blocks order by 1;"),
            (Rows{"10|sha1-10|2000000000|101|5|0", "11|sha1-11|2000000000|51|5|101"}));
  EXPECT_FALSE(InTransaction());

  // A wrong MD5 text is refused before anything is written.
  ExpectError([&] { db.CommitBundle(MakeBundle(6, {zel::Block(12, 10, 0, -1)}), std::string(31, 'a')); },
              ExCode::AssertFailed, "md5.size()");

  // A block id that exists already fails the third insert, whichever order the blocks come in: nothing stays.
  LogCapture log;
  // Block 11 was stored with bundle 5. The failure must also take back the bundle row 7 and
  // whichever of the blocks 20 and 21 went in before it.
  const auto error = CatchError([&] {
    db.CommitBundle(MakeBundle(7, {zel::Block(20, 10, 0, -1), zel::Block(21, 10, 10, -1), zel::Block(11, 10, 20, -1)}),
                    kMd5);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_EQ(log.Messages("DEBUG").back(), "Error committing bundle to database {bundleid=7}");
  EXPECT_EQ(OwnValue(db, "select group_concat(bundleid) from bundles;"), "5");
  EXPECT_EQ(OwnValue(db, "select group_concat(blockid) from (select blockid from blocks order by 1);"), "10,11");
  EXPECT_FALSE(InTransaction());
}

// The last argument of a block names the block it replaces, or is -1 for none. Here block 8 takes
// the place of block 7, which is flagged as not valid and used by two file versions.
TEST_F(SnapshotsTest, ABlockThatReplacesABadOneTakesOverItsUsers) {
  Seed();
  db.Exec(
      "insert into bundles values (1, NULL, 100, 0, 0, 1);"
      "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset, notvalidflag) values "
      "(7, 'bad', 2000000000, 100, 1, 0, 1);");
  InsertFile(db, {.fileId = 1, .name = "a"});
  InsertFile(db, {.fileId = 2, .name = "b"});
  db.Exec("insert into fileblocks values (1, 7, 0), (2, 3, 0), (2, 7, 1);");

  db.CommitBundle(MakeBundle(2, {zel::Block(8, 100, 0, 7)}), kMd5);
  // Only the block id changes. Version 2 keeps block 3 at position 0 and gets block 8 at position
  // 1, where 7 was, so the order in which its content is put together is unchanged.
  EXPECT_EQ(OwnRows(db, "select fileid, blockid, idx from fileblocks order by 1, 3;"),
            (Rows{"1|8|0", "2|3|0", "2|8|1"}));
  // The replaced block's row is deleted in the same commit.
  EXPECT_EQ(OwnRows(db, "select blockid, cleanupindex, bundleid from blocks;"), Rows{"8|2000000000|2"});
}

TEST_F(SnapshotsTest, AFileVersionIsCommittedWithItsBlockList) {
  Seed();
  db.Exec(
      "insert into bundles values (1, NULL, 100, 0, 0, 0);"
      "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset) values "
      "(4, 'old', 3000, 10, 1, 0), (5, 'current', 2000000000, 10, 1, 10);");
  // Stands for a directory listing prepared earlier for this snapshot. A newly committed file
  // makes it out of date, so CommitFile has to clear the key.
  db.mSnapshotDirsBackupConfigurationId = "c";
  db.mSnapshotDirsSnapshotId = 1;

  VaultFile file = File(9, "big.bin", 1 << 20);
  // Distinct numbers for neighbouring fields, so that two swapped columns would show in the row
  // below.
  file.mDataOffset = 3;
  file.mDeviceId = 77;
  file.mDeviceFileId = 78;
  file.AddBlockId(5, false);
  file.AddBlockId(4, true);  // found with an old cleanup index: revived
  file.AddBlockId(6, true);  // its bundle is still uploading: no row yet
  file.AddBlockId(5, false);
  db.CommitFile(file);

  // The row of a current version: last snapshot and cleanup index both hold 2000000000 until the
  // version is retired. At 1048576 bytes the content is not kept inline, hence the NULL block
  // data.
  EXPECT_EQ(OwnRows(db,
                    "select fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
                    "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid, "
                    "iif(blockdata is null, 'NULL', hex(blockdata)), digest from files;"),
            Rows{"9|0|big.bin|" + file.mAttributes.ToJson() +
                 "|1048576|3|0|1700000000|1|2000000000|2000000000|c|77|78|NULL|sha512-of-big.bin"});
  // Positions count up from 0 in the order the blocks were added. Block 5 occurs twice, at 0 and
  // 3, so a block id alone does not identify an entry; block 6 is listed although it has no row in
  // blocks.
  EXPECT_EQ(OwnRows(db, "select blockid, idx from fileblocks where fileid = 9 order by idx;"),
            (Rows{"5|0", "4|1", "6|2", "5|3"}));
  // Block 4 was raised from 3000 to 2000000000, so that a cleanup by index does not take a block
  // that a current version uses again. No row was made up for block 6.
  EXPECT_EQ(OwnRows(db, "select blockid, cleanupindex from blocks order by 1;"),
            (Rows{"4|2000000000", "5|2000000000"}));
  EXPECT_EQ(db.mSnapshotDirsBackupConfigurationId, "");
  EXPECT_EQ(db.mSnapshotDirsSnapshotId, -1);
}

// Content below 100 bytes is stored in the file's row; from 100 bytes on the column is NULL.
// Folders and symbolic links get no digest although the object carries one.
TEST_F(SnapshotsTest, SmallFilesAreKeptInlineAndOnlyFilesAndJunctionsHaveDigests) {
  Seed();
  const std::string content(100, 'z');
  std::string inline99;  // hex of 99 'z'
  for (int i = 0; i < 99; ++i) {
    // 7A is the hexadecimal code of 'z'.
    inline99 += "7A";
  }
  struct Case {
    const char* name;
    std::uint64_t size;
    VaultFileType::Type type;
    std::string stored;  // hex(blockdata)|digest, NULL for NULL
  };
  // An empty file stores an empty value, not NULL: its expected text begins with the bar, while
  // the file of 100 bytes begins with NULL.
  const Case cases[] = {
      {"99 bytes", 99, VaultFileType::File, inline99 + "|sha512-of-99 bytes"},
      {"100 bytes", 100, VaultFileType::File, "NULL|sha512-of-100 bytes"},
      {"empty", 0, VaultFileType::File, "|sha512-of-empty"},
      {"folder", 0, VaultFileType::Directory, "|NULL"},
      {"file link", 0, VaultFileType::SymbolicLinkToFile, "|NULL"},
      {"folder link", 0, VaultFileType::SymbolicLinkToDirectory, "|NULL"},
      {"junction", 0, VaultFileType::Junction, "|sha512-of-junction"},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFile file = File(++id, c.name, c.size);
    file.mType = c.type;
    // The buffer holds 100 bytes in every case, so what is stored must follow from the size and
    // the type. The 99-byte case would show a hundredth 7A if the whole buffer were written.
    file.mData.Write(content.data(), content.size(), 0, 0, content.size());
    db.CommitFile(file);
    std::string stored =
        OwnValue(db,
                 "select iif(blockdata is null, 'NULL', hex(blockdata)), coalesce(digest, 'NULL') from files "
                 "where fileid = " +
                     std::to_string(id) + ";");
    EXPECT_EQ(stored, c.stored);
  }
}

// The trigger lets the first block entry through and aborts on the second, so the commit fails
// after it has already written something to undo.
TEST_F(SnapshotsTest, AFailedCommitLeavesNothingOfTheFile) {
  Seed();
  db.Exec(
      "insert into bundles values (1, NULL, 100, 0, 0, 0);"
      "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset) values "
      "(4, 'old', 3000, 10, 1, 0);"
      "create trigger injected before insert on fileblocks when new.blockid = 666 "
      "begin select raise(abort, 'injected'); end;");
  VaultFile file = File(9, "x", 1000);
  // Its cleanup index of 3000 would be raised by a successful commit; finding 3000 again at the
  // end proves that this change was undone along with the rows.
  file.AddBlockId(4, true);
  file.AddBlockId(666, false);

  LogCapture log;
  const auto error = CatchError([&] { db.CommitFile(file); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_EQ(error->GetErrorCode(), ExCode::Database);  // rethrown as it came
  EXPECT_EQ(log.Messages("ERROR").back(), "Commit file failed filename=x");
  EXPECT_FALSE(InTransaction());
  EXPECT_EQ(OwnValue(db, "select count(*) from files;"), "0");
  EXPECT_EQ(OwnValue(db, "select count(*) from fileblocks;"), "0");
  EXPECT_EQ(OwnValue(db, "select cleanupindex from blocks where blockid = 4;"), "3000");
}

// A commit outside a batch opens its own transaction, and SQLite refuses to begin one inside
// another. The error handling must then not roll back, because the open transaction belongs to the
// caller.
TEST_F(SnapshotsTest, ACommitInsideTheCallersTransactionFailsAndLeavesThatTransactionAlone) {
  Seed();
  db.Exec("BEGIN;");
  // A write of the caller's own, which must survive both failed commits.
  db.SetIntKeyValue("callers", 1);

  VaultFile file = File(9, "x", 10);
  const auto fileError = CatchError([&] { db.CommitFile(file); });
  ASSERT_TRUE(fileError);
  EXPECT_EQ(fileError->GetOriginatingErrorCode(), ExCode::Database);
  const auto bundleError = CatchError([&] { db.CommitBundle(MakeBundle(5, {zel::Block(10, 101, 0, -1)}), kMd5); });
  ASSERT_TRUE(bundleError);
  EXPECT_EQ(bundleError->GetOriginatingErrorCode(), ExCode::Database);

  EXPECT_TRUE(InTransaction());
  EXPECT_EQ(db.GetIntKeyValue("callers", 0), 1);
  EXPECT_EQ(OwnValue(db, "select count(*) from files;"), "0");
  EXPECT_EQ(OwnValue(db, "select count(*) from bundles;"), "0");
  db.Exec("COMMIT;");
  // Read through a second connection, so the value did reach the file with the caller's COMMIT.
  EXPECT_EQ(zel::test::RawDb(Path()).Value("select intvalue from keyvalues where key = 'callers';"), "1");
}

TEST_F(SnapshotsTest, ABundleInABatchGoesWithItsNextCommitAndAFailingOneTakesTheBatchWithIt) {
  Seed();
  db.Exec(
      "insert into bundles values (1, NULL, 100, 0, 0, 1);"
      "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset, notvalidflag) values "
      "(7, 'bad', 2000000000, 100, 1, 0, 1);");
  InsertFile(db, {.fileId = 90, .name = "old"});
  db.Exec("insert into fileblocks values (90, 7, 0);");
  // Opens its own connection for each query and so sees only what has been committed, not the rows
  // of the open batch.
  const auto committed = [&](const std::string& sql) { return zel::test::RawDb(Path()).Value(sql); };
  // Block 12 replaces the bad block 7: its insert comes after it moved version 90's block list over to it and
  // deleted block 7. That insert fails its statement only, or makes SQLite roll the whole transaction back.
  for (const std::string raise : {"abort", "rollback"}) {
    SCOPED_TRACE(raise);
    // Replaced before the batch begins, so the batch's rollback does not take the trigger with it.
    // In SQLite raise(abort) undoes the statement and leaves the transaction open, while
    // raise(rollback) ends the transaction at once; the outcome below must be the same for both.
    db.Exec(
        "drop trigger if exists injected; create trigger injected before insert on blocks when new.blockid = 12 "
        "begin select raise(" +
        raise + ", 'injected'); end;");
    db.BeginCommitBatch();
    VaultFile first = File(1, "a", 10);
    db.CommitFile(first);
    db.CommitBundle(MakeBundle(5, {zel::Block(10, 101, 0, -1), zel::Block(11, 51, 101, -1)}), kMd5);
    // Nothing reaches the file before the batch's commit; its connection sees the rows meanwhile (the walk looks
    // blocks up there).
    EXPECT_EQ(committed("select count(*) from files where fileid < 90;"), "0");
    EXPECT_EQ(committed("select count(*) from bundles where bundleid > 1;"), "0");
    // The same rows that the second connection does not see yet.
    EXPECT_EQ(OwnValue(db, "select count(*) from blocks where bundleid = 5;"), "2");

    LogCapture log;
    const auto error = CatchError([&] { db.CommitBundle(MakeBundle(6, {zel::Block(12, 100, 0, 7)}), kMd5); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
    EXPECT_EQ(log.Messages("ERROR"),
              Rows{"A bundle's rows failed within a batch of commits: the batch is rolled back {bundleid=6}"});
    // The whole batch is given up, unlike for a failed file. By this point the bad block's users
    // had been moved to block 12 and block 7 deleted; committing the batch later would keep that
    // without block 12.
    EXPECT_FALSE(InTransaction());
    // The batch's uses report the loss, with its cause, until its end.
    VaultFile second = File(2, "b", 10);
    // Without this error the file would be committed in a transaction of its own, and the caller
    // would not learn that the earlier ones are gone.
    const auto lost = CatchError([&] { db.CommitFile(second); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->GetOriginatingErrorCode(), ExCode::Database);
    EXPECT_EQ(lost->GetOriginatingDescription(),
              "The batch of commits was rolled back: its writes are lost (a bundle's rows failed {bundleid=6}: " +
                  error->GetOriginatingDescription() + ")");
    // The batch still counts as open although its transaction is gone, which is how later calls
    // know to report the loss. EndCommitBatch reports it as well, but closes the batch even so,
    // and the next pass can begin a new one.
    EXPECT_TRUE(db.InCommitBatch());
    EXPECT_TRUE(CatchError([&] { db.EndCommitBatch(); }));
    EXPECT_FALSE(db.InCommitBatch());

    // Nothing of the batch stays, and the version that used the bad block still does.
    EXPECT_EQ(committed("select count(*) from files where fileid < 90;"), "0");
    // Only the seeded rows remain. That also lets the second pass use file 1 and bundles 5 and 6
    // again without a clash.
    EXPECT_EQ(committed("select group_concat(bundleid) from bundles;"), "1");
    EXPECT_EQ(committed("select group_concat(blockid) from blocks;"), "7");
    EXPECT_EQ(committed("select group_concat(fileid || ':' || blockid || ':' || idx) from fileblocks;"), "90:7:0");
  }
}

// Within a batch a file commit is still all or nothing for that file, but its rows reach the
// database file only with the batch's commit.
TEST_F(SnapshotsTest, ABatchGathersCommitsUntilItCommitsAndAFailedOneLeavesTheOthers) {
  Seed();
  db.Exec(
      "create trigger injected before insert on fileblocks when new.blockid = 666 "
      "begin select raise(abort, 'injected'); end;");
  // What another connection sees: what reached the file.
  const auto committedFiles = [&] { return zel::test::RawDb(Path()).Value("select count(*) from files;"); };

  db.BeginCommitBatch();
  EXPECT_TRUE(db.InCommitBatch());
  // Batches do not nest: a second begin is refused and leaves the first one open.
  ExpectError([&] { db.BeginCommitBatch(); }, ExCode::AssertFailed);
  VaultFile first = File(1, "a", 10);
  db.CommitFile(first);
  EXPECT_EQ(committedFiles(), "0");
  // A bundle's rows join the batch.
  db.CommitBundle(MakeBundle(5, {zel::Block(10, 101, 0, -1)}), kMd5);
  EXPECT_EQ(committedFiles(), "0");
  EXPECT_EQ(zel::test::RawDb(Path()).Value("select count(*) from blocks where bundleid = 5;"), "0");
  EXPECT_TRUE(InTransaction());

  // The entry for block 10 goes in before 666 fails, so there is something of this file to undo
  // without touching file 1 or the bundle.
  VaultFile failing = File(2, "b", 1000);
  failing.AddBlockId(10, false);
  failing.AddBlockId(666, false);
  EXPECT_TRUE(CatchError([&] { db.CommitFile(failing); }));
  VaultFile second = File(3, "c", 10);
  db.CommitFile(second);
  // Only the failed commit went: the batch and what it holds stay, seen on its connection only.
  EXPECT_TRUE(InTransaction());
  EXPECT_EQ(OwnRows(db, "select fileid from files order by fileid;"), Rows({"1", "3"}));
  EXPECT_EQ(OwnValue(db, "select count(*) from fileblocks;"), "0");
  EXPECT_EQ(committedFiles(), "0");

  // Commits what has been gathered, files 1 and 3 and the bundle, and goes on with a fresh
  // transaction: the batch stays open, and file 4 is not visible to others until the end.
  db.CommitBatchSoFar();
  EXPECT_EQ(committedFiles(), "2");
  EXPECT_EQ(zel::test::RawDb(Path()).Value("select count(*) from blocks where bundleid = 5;"), "1");
  EXPECT_TRUE(InTransaction());
  VaultFile third = File(4, "d", 10);
  db.CommitFile(third);
  db.EndCommitBatch();
  EXPECT_FALSE(db.InCommitBatch());
  EXPECT_FALSE(InTransaction());
  EXPECT_EQ(committedFiles(), "3");
  // Without a batch both are no-ops, and commits run in their own transactions again.
  db.CommitBatchSoFar();
  db.EndCommitBatch();
  VaultFile fourth = File(5, "e", 10);
  db.CommitFile(fourth);
  EXPECT_EQ(committedFiles(), "4");
}

// With the batch's memory the undo pages of each commit stay in memory: a failed commit still goes alone after one
// large enough to have spilled them to a file otherwise; the log is copied into the file less often meanwhile; and
// the connection returns to its defaults afterwards.
TEST_F(SnapshotsTest, BatchMemoryKeepsEachCommitAllOrNothingAndReturnsToTheDefaults) {
  Seed();
  // The defaults to return to. A negative cache size is in KiB, temp_store 0 leaves the choice to
  // SQLite's build while 2 means memory, and the autocheckpoint is counted in pages.
  EXPECT_EQ(OwnValue(db, "PRAGMA cache_size;"), "-5120");
  EXPECT_EQ(OwnValue(db, "PRAGMA temp_store;"), "0");
  EXPECT_EQ(OwnValue(db, "PRAGMA wal_autocheckpoint;"), "1000");
  db.SetBatchMemory(16384);
  EXPECT_EQ(OwnValue(db, "PRAGMA cache_size;"), "-16384");
  EXPECT_EQ(OwnValue(db, "PRAGMA temp_store;"), "2");
  EXPECT_EQ(OwnValue(db, "PRAGMA wal_autocheckpoint;"), "65536");
  db.Exec(
      "create trigger injected before insert on fileblocks when new.blockid = 666 "
      "begin select raise(abort, 'injected'); end;");

  db.BeginCommitBatch();
  // The cache alone can grow inside the batch's transaction.
  db.SetBatchPageCache(32768);
  EXPECT_EQ(OwnValue(db, "PRAGMA cache_size;"), "-32768");
  EXPECT_EQ(OwnValue(db, "PRAGMA temp_store;"), "2");
  db.CommitBundle(MakeBundle(5, {zel::Block(10, 101, 0, -1)}), kMd5);
  VaultFile large = File(1, "a", 1000);
  // One block repeated 20000 times: what matters is the number of rows, which makes the commit
  // large, not what they refer to.
  for (int i = 0; i < 20000; ++i) {
    large.AddBlockId(10, false);
  }
  db.CommitFile(large);
  VaultFile failing = File(2, "b", 1000);
  for (int i = 0; i < 20000; ++i) {
    failing.AddBlockId(10, false);
  }
  // The failing entry comes last, so all 20000 rows before it have to be undone.
  failing.AddBlockId(666, false);
  EXPECT_TRUE(CatchError([&] { db.CommitFile(failing); }));
  VaultFile second = File(3, "c", 10);
  db.CommitFile(second);
  db.EndCommitBatch();
  EXPECT_EQ(zel::test::RawDb(Path()).Rows("select fileid from files order by fileid;"), Rows({"1", "3"}));
  // Exactly the entries of file 1: file 2 left none behind and file 3 has no blocks.
  EXPECT_EQ(zel::test::RawDb(Path()).Value("select count(*) from fileblocks;"), "20000");

  // Zero switches the batch settings off. The limit on the log's size goes back to -1 too, which
  // in SQLite means no limit.
  db.SetBatchMemory(0);
  EXPECT_EQ(OwnValue(db, "PRAGMA cache_size;"), "-5120");
  EXPECT_EQ(OwnValue(db, "PRAGMA temp_store;"), "0");
  EXPECT_EQ(OwnValue(db, "PRAGMA wal_autocheckpoint;"), "1000");
  EXPECT_EQ(OwnValue(db, "PRAGMA journal_size_limit;"), "-1");
}

// The log of a batch is copied into the file every so many pages, and cut back to that size once copied: as many as
// an eighth of the drive's room beyond one more database holds, within SQLite's default and the largest interval.
TEST_F(SnapshotsTest, TheBatchLogIsBoundedByTheRoomOfTheDrive) {
  // Worked through for the second case: 1100 less 100 MiB leaves 1000, an eighth is 125 MiB, and
  // that is 32000 pages of 4096 bytes or 8000 of 16384. With 40 and 10 MiB the result would be 960
  // pages and is raised to 1000. Room smaller than the database must not wrap around in the
  // unsigned subtraction and gives the minimum as well; a page size of 0 gives the maximum and no
  // division by zero.
  constexpr std::uint64_t MiB = 1 << 20;
  const struct {
    const char* name;
    std::uint64_t room;
    std::uint64_t database;
    std::uint64_t page;
    std::int64_t pages;
  } cases[] = {
      {"a drive with room", 100000 * MiB, 1000 * MiB, 4096, 65536},
      {"room beside the database", 1100 * MiB, 100 * MiB, 4096, 32000},
      {"larger pages", 1100 * MiB, 100 * MiB, 16384, 8000},
      {"little room", 40 * MiB, 10 * MiB, 4096, 1000},
      {"less room than the database", 10 * MiB, 200 * MiB, 4096, 1000},
      {"no room", 0, 0, 4096, 1000},
      {"no page size", 1000 * MiB, 0, 0, 65536},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zel::VaultDb::BatchCheckpointPages(row.room, row.database, row.page), row.pages);
  }

  Seed();
  // The second argument sets the interval in pages; the size limit of the log is the same amount
  // in bytes, 3000 times 4096.
  db.SetBatchMemory(16384, 3000);
  EXPECT_EQ(OwnValue(db, "PRAGMA wal_autocheckpoint;"), "3000");
  EXPECT_EQ(OwnValue(db, "PRAGMA journal_size_limit;"), std::to_string(3000 * 4096));
  // The database's size counts what the log holds: copying the log into the file grows the file by the rest.
  db.BeginCommitBatch();
  VaultFile large = File(1, "a", 1000);
  for (int i = 0; i < 20000; ++i) {
    large.AddBlockId(10, false);
  }
  // The batch is still open here, so its pages are in the log and not yet in the file. That is
  // what makes the two sizes below differ.
  db.CommitFile(large);
  const std::uint64_t bytes = db.GetDatabaseBytes();
  EXPECT_EQ(bytes, std::stoull(OwnValue(db, "PRAGMA page_count;")) * 4096);
  const std::uint64_t file = std::filesystem::file_size(Path());
  EXPECT_GT(bytes, file);
  EXPECT_EQ(db.GetCheckpointGrowth(), bytes - file);
  db.EndCommitBatch();
  // Called after the batch has ended, since the log can be copied completely only once its
  // transaction is committed. Afterwards the file has the size predicted before, and the log is
  // cut to nothing.
  EXPECT_TRUE(db.CopyLogIntoFile());
  EXPECT_EQ(db.GetCheckpointGrowth(), 0u);
  EXPECT_EQ(std::filesystem::file_size(Path()), bytes);
  EXPECT_EQ(std::filesystem::file_size(Path() + "-wal"), 0u);
  // Room of 100 MiB beyond the database's own size: an eighth is 12.5 MiB, or 3200 pages of 4096
  // bytes.
  EXPECT_EQ(db.BatchCheckpointPagesForRoom(100 * 1024 * 1024 + bytes), 3200);
}

TEST_F(SnapshotsTest, ABatchTheDatabaseRolledBackOnItsOwnIsReportedUntilItsEnd) {
  // SQLite rolls the whole transaction back on its own after a full disk or an I/O error; a ROLLBACK behind the
  // batch's back (or a bundle that failed on another thread) leaves the connection the same way. Whichever call
  // comes next reports the loss, and so does every later one until the batch's end: the walk, which checks the
  // batch after a file that failed, must not go on as if the files before were stored.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"check", [&] { db.CheckCommitBatch(); }},
      {"file",
       [&] {
         // Must fail although no transaction is open: committed on its own, this file would hide
         // that file 1 was lost.
         VaultFile file = File(8, "late", 10);
         db.CommitFile(file);
       }},
      {"bundle", [&] { db.CommitBundle(MakeBundle(9, {zel::Block(90, 10, 0, -1)}), kMd5); }},
      {"so far", [&] { db.CommitBatchSoFar(); }},
      {"end", [&] { db.EndCommitBatch(); }},
  };
  Seed();
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    db.BeginCommitBatch();
    VaultFile file = File(1, "a", 10);
    db.CommitFile(file);
    // Sent as plain SQL, so the object is not told and has to notice by itself that its
    // transaction has gone.
    db.Exec("ROLLBACK;");
    const auto error = CatchError(call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
    // No cause follows in brackets here, unlike after a failed bundle, because the object saw no
    // error of its own.
    EXPECT_EQ(error->GetOriginatingDescription(), "The batch of commits was rolled back: its writes are lost");
    // EndCommitBatch closes the batch even when it throws, so for "end" there is nothing left to
    // ask again. After the other calls the batch is still open, has to repeat the same message and
    // must be ended here, or the next pass could not begin one.
    if (std::string(name) != "end") {
      EXPECT_TRUE(db.InCommitBatch());
      const auto again = CatchError([&] { db.CheckCommitBatch(); });
      ASSERT_TRUE(again);
      EXPECT_EQ(again->GetOriginatingDescription(), error->GetOriginatingDescription());
      EXPECT_TRUE(CatchError([&] { db.EndCommitBatch(); }));
    }
    EXPECT_FALSE(db.InCommitBatch());
    EXPECT_FALSE(InTransaction());
    EXPECT_EQ(OwnValue(db, "select count(*) from files;"), "0");
    EXPECT_EQ(OwnValue(db, "select count(*) from bundles;"), "0");
  }
}

// Ids are spread out with gaps, and the files belong to two snapshots, so that a walk by id and
// snapshot has something to skip.
TEST_F(SnapshotsTest, RetiringCursorsAndDeletingVersions) {
  Seed();
  InsertSnapshot(db, 2, 1);
  InsertFile(db, {.fileId = 3, .name = "a", .added = 1});
  InsertFile(db, {.fileId = 5, .name = "dir", .type = 1, .added = 2});
  InsertFile(db, {.fileId = 8, .name = "b", .added = 1});
  InsertFile(db, {.fileId = 9, .name = "c", .added = 2});
  InsertFile(db, {.fileId = 12, .name = "d", .added = 1});
  db.Exec("insert into fileblocks values (8, 1, 0), (8, 2, 1), (9, 1, 0);");

  db.UpdateFileLastSnapshotIdandCleanupWeek(3, 1, 2900);
  EXPECT_EQ(OwnValue(db, "select lastsnapshotid, cleanupindex from files where fileid = 3;"), "1|2900");
  // There is no file 4. A change that hits no row is an error here, whereas deleting a missing
  // file further down is not.
  ExpectError([&] { db.UpdateFileLastSnapshotIdandCleanupWeek(4, 1, 2900); }, ExCode::Rethrown);

  std::vector<std::int64_t> walked;
  // The loop has no step of its own, because the call moves the cursor to the next larger id of
  // that snapshot. From -1 it reaches 3, 8 and 12; 5 and 9 were added in snapshot 2.
  for (std::int64_t cursor = -1; db.GetNextBackupFile(cursor, 1);) {
    walked.push_back(cursor);
  }
  EXPECT_EQ(walked, (std::vector<std::int64_t>{3, 8, 12}));
  std::int64_t cursor = 12;
  EXPECT_FALSE(db.GetNextBackupFile(cursor, 1));
  // At the end of the walk the cursor stays on the last file found.
  EXPECT_EQ(cursor, 12);

  EXPECT_EQ(db.GetLastCommittedFile(), 12);
  db.DeleteFile(12);
  db.DeleteFile(8);
  db.DeleteFile(40);                        // nothing to delete
  EXPECT_EQ(db.GetLastCommittedFile(), 9);  // the folder (5) is no regular file
  // Deleting version 8 removed its two block entries with it; the entry of version 9 for the same
  // block 1 stays.
  EXPECT_EQ(OwnRows(db, "select fileid, blockid from fileblocks;"), Rows{"9|1"});
  db.Exec("delete from fileblocks; delete from files;");
  // -1 stands for no file at all.
  EXPECT_EQ(db.GetLastCommittedFile(), -1);
}

}  // namespace
