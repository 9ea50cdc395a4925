/*
 * Runs the vault database against real SQLite files: creation and refusal of a file, registration
 * of the numbered statements, key values, the hash text format, the integrity and duplicate
 * checks, and closing. A test usually opens a TestVaultDb on a file in its own temporary folder,
 * while a RawDb prepares, damages, locks or reads the same file from outside, so that what is
 * checked is what reached the disk. Statements are addressed by literal id, so renumbering them in
 * VaultDb breaks these tests. Some statement groups can be registered only after the temporary
 * tables they name have been created on the same connection.
 */
#include "vaultdb/VaultDb.h"

#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbTestSupport.h"
#include "vaultdb/VaultRowsTestSupport.h"
#include "vaultdb/data/SchemaGolden.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/numeric/conversion/cast.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace ExCode = zel::ExCode;
using zel::VaultDb;
using zel::test::CatchError;
using zel::test::DbFolder;
using zel::test::DescribeSchema;
using zel::test::ExpectError;
using zel::test::LogCapture;
using zel::test::OwnRows;
using zel::test::RawDb;
using zel::test::TestVaultDb;

// The ids that hold a compiled statement.
std::set<int> RegisteredIds(TestVaultDb& db) {
  // Walks the whole id range and takes a null statement as "not registered", so gaps in the
  // numbering simply stay out of the set.
  std::set<int> ids;
  for (int id = 0; id < VaultDb::STATEMENT_COUNT; ++id) {
    if (db.GetStatement(id) != nullptr) {
      ids.insert(id);
    }
  }
  return ids;
}

// Both ends of a range are included: {35, 36} adds two ids and {64, 64} adds one.
std::set<int> Ids(std::initializer_list<std::pair<int, int>> ranges) {
  std::set<int> ids;
  for (auto [first, last] : ranges) {
    for (int id = first; id <= last; ++id) {
      ids.insert(id);
    }
  }
  return ids;
}

class VaultDbTest : public ::testing::Test {
 protected:
  std::string Path() const { return folder.File("vault.db"); }

  DbFolder folder;
};

TEST_F(VaultDbTest, ANewFileGetsTheVersion21Schema) {
  {
    // The capture has to exist before Open, since the messages of interest are logged while the
    // file is being created. A new file must get its schema directly, without passing through the
    // upgrade steps.
    LogCapture log;
    TestVaultDb db;
    db.Open(Path());
    EXPECT_EQ(log.Messages("WARN").size(), 0u);
    for (const std::string& line : log.Messages("DEBUG")) {
      EXPECT_EQ(line.find("Upgrading"), std::string::npos) << line;
    }
  }
  RawDb raw(Path());
  EXPECT_EQ(DescribeSchema(raw, true), zel::test::kNewVaultSchema);
  EXPECT_EQ(raw.Value("PRAGMA page_size;"), "4096");
  // Eleven of the schema and the browse cache's.
  EXPECT_EQ(raw.Value("select count(*) from sqlite_master where type = 'index' and name not like 'sqlite_%';"), "12");

  // Opening it again changes nothing but the work tables.
  {
    TestVaultDb db;
    db.Open(Path());
    db.EnableBackupSearchCapability();
  }
  // EnableBackupSearchCapability has added its backupsearch_ tables by now, so they must be
  // filtered out before the text can be compared with that of a new file.
  const std::string again = DescribeSchema(raw, true);
  std::string withoutWorkTables;
  // DescribeSchema writes a "table" line followed by the indented lines that belong to it. The
  // flag therefore holds until the next "table" line, and a work table's columns, indexes and
  // foreign keys are dropped along with its name.
  bool inWorkTable = false;
  // The scan relies on every line ending in a newline, as DescribeSchema writes them; without one,
  // end would be npos and start would wrap round to 0.
  for (std::string::size_type start = 0, end; start < again.size(); start = end + 1) {
    end = again.find('\n', start);
    const std::string line = again.substr(start, end - start + 1);
    if (line.rfind("table ", 0) == 0) {
      inWorkTable = line.rfind("table backupsearch_", 0) == 0;
    }
    if (!inWorkTable) {
      withoutWorkTables += line;
    }
  }
  EXPECT_EQ(withoutWorkTables, zel::test::kNewVaultSchema);
}

TEST_F(VaultDbTest, AFailedCreationLeavesTheFileNew) {
  RawDb(Path()).Exec("create table blocks_md5 (x);");  // takes the name of an index of the schema
  {
    TestVaultDb db;
    const auto error = CatchError([&] { db.Open(Path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
  }
  // Creation is all or nothing: what was created before the name clash is gone and the version is
  // still 0, so the next Open treats the file as new and builds the full schema once the obstacle
  // is dropped.
  RawDb raw(Path());
  EXPECT_EQ(raw.Value("PRAGMA user_version;"), "0");
  EXPECT_EQ(raw.Rows("select name from sqlite_master where name <> 'blocks_md5';"), std::vector<std::string>{});
  raw.Exec("drop table blocks_md5;");
  TestVaultDb db;
  db.Open(Path());
  EXPECT_EQ(DescribeSchema(raw, true), zel::test::kNewVaultSchema);
}

TEST_F(VaultDbTest, AFileThatIsNoDatabaseIsRefusedUntouched) {
  // Two pages' worth of bytes without the SQLite header. The file is read back at the end and
  // compared whole, which shows that the refused Open wrote nothing to it.
  const std::string garbage(8192, 'g');
  {
    std::ofstream out(Path(), std::ios::binary);
    out << garbage;
  }
  TestVaultDb db;
  const auto error = CatchError([&] { db.Open(Path()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_NE(error->GetOriginatingDescription().find("file is not a database"), std::string::npos)
      << error->GetOriginatingDescription();
  EXPECT_FALSE(db.IsOpen());
  std::ifstream in(Path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(VaultDbTest, StatementsAreRegisteredWhenTheirTablesExist) {
  // The ids are grouped by the moment their statements can be compiled. The four groups do not
  // overlap: 102 + 25 + 5 + 9 = 141 ids, which is 0 to 141 without 110.
  const std::set<int> atOpen = Ids({{0, 25},
                                    {35, 36},
                                    {38, 49},
                                    {53, 56},
                                    {64, 64},
                                    {68, 86},
                                    {89, 92},
                                    {95, 95},
                                    {98, 109},
                                    {111, 116},
                                    {123, 136},
                                    {139, 139}});
  const std::set<int> backupSearch = Ids({{26, 34}, {50, 52}, {57, 63}, {65, 67}, {87, 88}, {138, 138}});
  const std::set<int> fileBlockCleanup = {37, 93, 94, 96, 97};
  const std::set<int> restore = Ids({{117, 122}, {137, 137}, {140, 141}});
  // The first set is taken by value, so atOpen stays unchanged and can be compared again after the
  // reopening below.
  auto join = [](std::set<int> a, const std::set<int>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  ASSERT_EQ(atOpen.size(), 102u);
  ASSERT_EQ(backupSearch.size(), 25u);

  TestVaultDb db;
  db.Open(Path());
  EXPECT_EQ(RegisteredIds(db), atOpen);
  db.EnableBackupSearchCapability();
  EXPECT_EQ(RegisteredIds(db), join(atOpen, backupSearch));

  // The cleanup and restore groups name temporary tables, so they compile once those exist.
  db.Exec("drop table if exists _tempblocks;");
  // Statement 36 has to run before the cleanup group is registered, and 115 and 116 before the
  // restore group; SQLite cannot compile a statement that names a table which does not exist yet.
  SqlStatement(db.GetStatement(36)).Step();
  db.RegisterFileBlockCleanupStatements();
  SqlStatement(db.GetStatement(115)).Step();
  SqlStatement(db.GetStatement(116)).Step();
  db.RegisterRestoreStatements();
  std::set<int> all = join(join(join(atOpen, backupSearch), fileBlockCleanup), restore);
  EXPECT_EQ(all.size(), 141u);
  EXPECT_EQ(RegisteredIds(db), all);
  EXPECT_EQ(all.count(110), 0u);

  // Closing drops the compiled statements, and the temporary tables end with the connection. After
  // a reopening only the first group is there, so the optional groups must be enabled or
  // registered again.
  db.Close();
  db.Open(Path());
  EXPECT_EQ(RegisteredIds(db), atOpen);
}

TEST_F(VaultDbTest, BothStatementsOfTheAbortedBackupFillRun) {
  TestVaultDb db;
  db.Open(Path());
  // Snapshot 5 has state 0, a backup that was not completed. Its file 1 has cleanup index 0 and
  // uses block 7, whose own index is 2000000000, so the two sources of an index can be told apart
  // in the result.
  db.Exec(
      "insert into directories values (0, NULL, '');"
      "insert into backupconfigurations values ('c', NULL, 'c', 30, 0);"
      "insert into snapshots values (5, 1600000000, 0, 2000000000, 'c');"
      "insert into bundles values (1, NULL, 100, 0, 0, 0);"
      "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset) "
      "values (7, 'sha', 2000000000, 100, 1, 0);"
      "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
      "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid) "
      "values (1, 0, 'f', '{}', 100, 0, 0, 0, 5, 0, 0, 'c', 0, 0);"
      "insert into fileblocks values (1, 7, 0);");
  db.Exec("drop table if exists _tempblocks;");
  SqlStatement(db.GetStatement(36)).Step();
  db.RegisterFileBlockCleanupStatements();
  // As after a finished cycle: the table is gone, and the first statement of 93 brings it back.
  db.Exec("drop table if exists _tempblocks;");

  // Id 93 stands for two statements that must run in this order, because the second fills the
  // table that the first creates.
  const std::vector<sqlite3_stmt*> parts = db.GetStatementSequence(93);
  ASSERT_EQ(parts.size(), 2u);
  for (sqlite3_stmt* part : parts) {
    SqlStatement statement(part);
    // The parts do not share one parameter list, so the snapshot id is bound only where a part
    // declares it.
    if (statement.HasParameter("@snapshotid")) {
      statement.Bind("@snapshotid", std::int64_t{5});
    }
    statement.Step();
  }
  // Block 7 is entered with index 0, not with the 2000000000 stored in its own row.
  EXPECT_EQ(OwnRows(db, "select blockid, cleanupindex from _tempblocks;"), std::vector<std::string>{"7|0"});
}

TEST_F(VaultDbTest, ANewObjectStartsWithEmptyCaches) {
  {
    TestVaultDb writer;
    writer.Open(Path());
    // With bundle 41 in the file, an id counter that was filled during Open would no longer be -1.
    // The value -1 thus means "not read yet", even when the vault has rows.
    writer.Exec("insert into bundles values (41, NULL, 1, 0, 0, 0);");
  }
  TestVaultDb db;
  db.Open(Path());
  EXPECT_EQ(db.mNextBlockId, -1);
  EXPECT_EQ(db.mNextFileId, -1);
  EXPECT_EQ(db.mNextBundleId, -1);
  EXPECT_EQ(db.mSnapshotDirsBackupConfigurationId, "");
  EXPECT_EQ(db.mSnapshotDirsSnapshotId, -1);
}

TEST_F(VaultDbTest, TheWorkTablesAreEmptyAfterEveryOpen) {
  {
    TestVaultDb db;
    db.Open(Path());
    db.EnableBackupSearchCapability();
    // Rows are left behind in two of the work tables when this object goes out of scope, as a
    // backup or restore that ended early would leave them.
    db.Exec(
        "insert into backupsearch_backupfiles (oldfileid, directoryid, filename, size, type, status) "
        "values (-1, 1, 'x', 0, 0, 1);"
        "insert into backupsearch_restorelog values (1, 2, 3, 4, 5, 'x', '/r');");
  }
  TestVaultDb db;
  db.Open(Path());
  db.EnableBackupSearchCapability();
  // Reading through a second connection shows that the emptying was committed and is not just
  // visible to the connection that did it.
  RawDb raw(Path());
  for (const char* table : {"backupsearch_backupfiles", "backupsearch_backupdirectories", "backupsearch_removebundles",
                            "backupsearch_remapping", "backupsearch_instructions", "backupsearch_restorelog"}) {
    EXPECT_EQ(raw.Value(std::string("select count(*) from ") + table + ";"), "0") << table;
  }
}

TEST_F(VaultDbTest, KeyValues) {
  TestVaultDb db;
  db.Open(Path());
  // A missing key is no error: the caller's default comes back, and IsLegacyVault likewise reads a
  // missing mark as false.
  EXPECT_EQ(db.GetIntKeyValue("missing", -5), -5);
  EXPECT_EQ(db.GetStrKeyValue("missing", "default"), "default");
  EXPECT_FALSE(db.IsLegacyVault());

  // A key has an integer and a string column, and a setter fills one of them. Reading the other
  // finds NULL, which gives the default just as a missing row does.
  db.SetStrKeyValue("lastdeepvalidation", "2024-02-29");
  EXPECT_EQ(db.GetStrKeyValue("lastdeepvalidation", "2000-01-01"), "2024-02-29");
  EXPECT_EQ(db.GetIntKeyValue("lastdeepvalidation", 0), 0);  // its integer value is NULL

  db.SetIntKeyValue("lastdeepvalidation", 12);  // the row is replaced whole
  EXPECT_EQ(db.GetIntKeyValue("lastdeepvalidation", 0), 12);
  EXPECT_EQ(db.GetStrKeyValue("lastdeepvalidation", "gone"), "gone");

  db.SetIntKeyValue("is_legacy_vault", 1);
  EXPECT_TRUE(db.IsLegacyVault());
  // The value 2 to the power of 40 does not fit in 32 bits, so a narrowing anywhere on the way in
  // or out would show.
  db.SetIntKeyValue("big", std::int64_t{1} << 40);
  EXPECT_EQ(db.GetIntKeyValue("big", 0), std::int64_t{1} << 40);
}

TEST_F(VaultDbTest, TheCleanupOffsetIsDrawnOnceAndKept) {
  // Declared outside the inner block so that the value drawn by the first object can be compared
  // with what a second object reads from the file.
  std::uint32_t first = 0;
  {
    TestVaultDb db;
    db.Open(Path());
    first = db.GetCleanupOffset();
    // A drawn offset lies between 0 and 604799. It is stored under "cleanupoffset" at once, which
    // is why repeated calls and later connections agree on it.
    EXPECT_LT(first, 604800u);
    EXPECT_EQ(db.GetCleanupOffset(), first);
    EXPECT_EQ(db.GetIntKeyValue("cleanupoffset", -1), first);
  }
  TestVaultDb db;
  db.Open(Path());
  EXPECT_EQ(db.GetCleanupOffset(), first);

  db.SetIntKeyValue("cleanupoffset", 604801);  // the "none" value: drawn again
  const std::uint32_t redrawn = db.GetCleanupOffset();
  EXPECT_LT(redrawn, 604800u);
  EXPECT_EQ(db.GetIntKeyValue("cleanupoffset", -1), redrawn);

  // A stored value that does not fit the unsigned result is refused by the checked cast; -1 throws
  // instead of turning into 4294967295.
  db.SetIntKeyValue("cleanupoffset", -1);
  EXPECT_THROW(db.GetCleanupOffset(), boost::numeric::bad_numeric_cast);
}

TEST_F(VaultDbTest, Int64PairToHex) {
  // Each number becomes 16 lower-case digits padded with zeros, the first number in front: 1 and
  // 255 give fifteen zeros and "1", then fourteen zeros and "ff".
  EXPECT_EQ(VaultDb::Int64PairToHex(1, 255), "000000000000000100000000000000ff");
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  VaultDb::HexToInt64Pair("0123456789abcdef7fffffffffffffff", a, b);
  EXPECT_EQ(a, 0x0123456789abcdefu);
  EXPECT_EQ(b, 0x7fffffffffffffffu);
  // The first number has its top bit set, so the round trip would fail if either direction treated
  // it as a signed value.
  VaultDb::HexToInt64Pair(VaultDb::Int64PairToHex(0xfedcba9876543210u, 42), a, b);
  EXPECT_EQ(a, 0xfedcba9876543210u);
  EXPECT_EQ(b, 42u);
  // The text must have 32 digits, 16 for each number. Both too short (30, 31) and too long (34)
  // fail the assertion, so nothing is padded or cut.
  ExpectError([&] { VaultDb::HexToInt64Pair(std::string(30, 'a'), a, b); }, ExCode::AssertFailed,
              "ZEL_VAULT_BLOCKHASH_LEN");
  ExpectError([&] { VaultDb::HexToInt64Pair(std::string(31, 'a'), a, b); }, ExCode::AssertFailed);
  ExpectError([&] { VaultDb::HexToInt64Pair(std::string(34, 'a'), a, b); }, ExCode::AssertFailed);

  TestVaultDb db;
  db.Open(Path());
  // The same conversion is available as an SQL function on the vault's connection. There -1 gives
  // its bit pattern, sixteen "f", while NULL and the text 'x' both count as 0.
  EXPECT_EQ(OwnRows(db, "select Int64PairToHex(0, -1), Int64PairToHex(NULL, NULL), Int64PairToHex('x', 1);"),
            std::vector<std::string>{std::string(16, '0') + std::string(16, 'f') + "|" + std::string(32, '0') + "|" +
                                     std::string(31, '0') + "1"});
  // The function is declared with two arguments, so another number of them already fails when the
  // statement is compiled. No statement is returned then, and finalizing null does nothing.
  for (const char* sql : {"select Int64PairToHex(1);", "select Int64PairToHex(1, 2, 3);"}) {
    SCOPED_TRACE(sql);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.GetConnection(), sql, -1, &statement, nullptr), SQLITE_ERROR);
    sqlite3_finalize(statement);
  }
}

TEST_F(VaultDbTest, QuickCheck) {
  {
    TestVaultDb db;
    db.Open(Path());
    // The preset text shows that the result is written on success too, not only when something is
    // found.
    std::string result = "unchanged";
    EXPECT_TRUE(db.QuickCheck(result));
    EXPECT_EQ(result, "ok");
    db.Exec("insert into keyvalues (key, intvalue) values ('k', 1);");
  }
  {
    // A NULL where the declaration no longer allows one.
    RawDb raw(Path());
    // Editing the stored declaration directly leaves this connection working with the schema it
    // has already read. The insert below, which puts a NULL in intvalue, therefore has to go
    // through the same connection; one opened afterwards reads "not null" and would reject it.
    raw.Exec(
        "PRAGMA writable_schema = ON;"
        "update sqlite_master set sql = replace(sql, 'intvalue integer', 'intvalue integer not null') "
        "where name = 'keyvalues';"
        "PRAGMA writable_schema = OFF;");
    raw.Exec("insert into keyvalues (key, strvalue) values ('x', 'y');");
  }
  TestVaultDb db;
  db.Open(Path());
  std::string result;
  EXPECT_FALSE(db.QuickCheck(result));
  EXPECT_NE(result.find("keyvalues.intvalue"), std::string::npos) << result;
}

TEST_F(VaultDbTest, FilesTableHasDuplicates) {
  TestVaultDb db;
  db.Open(Path());
  EXPECT_FALSE(db.FilesTableHasDuplicates());
  // The two file rows agree in folder, name, configuration and last snapshot and differ in their
  // ids and in the snapshot that added them, 1 and 2.
  db.Exec(
      "insert into directories values (0, NULL, '');"
      "insert into backupconfigurations values ('c', NULL, 'c', 30, 0);"
      "insert into snapshots values (1, 1600000000, 1, 2000000000, 'c');"
      "insert into snapshots values (2, 1600600000, 1, 2000000000, 'c');"
      "insert into files (fileid, directoryid, filename, size, dataoffset, type, lastmodified, addedinsnapshotid, "
      "lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid) values "
      "(1, 0, 'twice', 1, 0, 0, 0, 1, 2000000000, 2000000000, 'c', 0, 0),"
      "(2, 0, 'twice', 1, 0, 0, 0, 2, 2000000000, 2000000000, 'c', 0, 0);");
  LogCapture log;
  EXPECT_TRUE(db.FilesTableHasDuplicates());
  EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"possible duplicate entries for twice in directory ID 0 "
                                                           "backup config ID c last snapshot ID 2000000000"});
}

// Rows of one name and folder that differ only in the snapshot that added them are duplicates, wherever the other
// versions of that name lie between them; rows that differ in folder, configuration or last snapshot are not.
TEST_F(VaultDbTest, FilesTableHasDuplicatesFindsEachGroupOnce) {
  // One set of file rows and the warnings it must produce, one for each group of duplicates. The
  // expected return value follows from the list: true exactly when it is not empty.
  struct Case {
    const char* what;
    const char* rows;  // (fileid, directoryid, filename, addedinsnapshotid, lastsnapshotid, backupconfigurationid)
    std::vector<std::string> warnings;
  };
  // In the second case rows 1 and 3 are the pair, with row 2 (last snapshot 2) between them by
  // adding snapshot, so comparing neighbours alone would miss them. In the third, rows 1 to 3 give
  // one warning and not two, row 4 differs in last snapshot, and rows 6 and 7 pair up without row
  // 5 of configuration c.
  const Case cases[] = {
      {"one name's versions, in two folders and two configurations",
       "(1, 0, 'a', 1, 1, 'c'), (2, 0, 'a', 2, 2000000000, 'c'), (3, 1, 'a', 1, 2000000000, 'c'), "
       "(4, 0, 'a', 3, 2000000000, 'd'), (5, 0, 'b', 1, 2000000000, 'c')",
       {}},
      {"a duplicate with another version between them in the index",
       "(1, 0, 'a', 1, 2000000000, 'c'), (2, 0, 'a', 2, 2, 'c'), (3, 0, 'a', 3, 2000000000, 'c'), "
       "(4, 1, 'a', 1, 2000000000, 'c')",
       {"possible duplicate entries for a in directory ID 0 backup config ID c last snapshot ID 2000000000"}},
      {"two groups, one of three rows, beside rows of their names that are not",
       "(1, 1, 'a', 1, 2, 'd'), (2, 1, 'a', 2, 2, 'd'), (3, 1, 'a', 3, 2, 'd'), (4, 1, 'a', 3, 2000000000, 'd'), "
       "(5, 0, 'b', 1, 2000000000, 'c'), (6, 0, 'b', 2, 2000000000, 'd'), (7, 0, 'b', 3, 2000000000, 'd'), "
       "(8, 0, 'c', 1, 2000000000, 'd')",
       {"possible duplicate entries for a in directory ID 1 backup config ID d last snapshot ID 2",
        "possible duplicate entries for b in directory ID 0 backup config ID d last snapshot ID 2000000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Hides the fixture's folder so that each case starts from a new file. It is declared before
    // db and so outlives it: the database is closed before its folder is removed.
    DbFolder folder;
    TestVaultDb db;
    db.Open(folder.File("vault.db"));
    db.Exec(
        "insert into directories values (0, NULL, ''), (1, 0, '/x');"
        "insert into backupconfigurations values ('c', NULL, 'c', 30, 0), ('d', NULL, 'd', 30, 0);"
        "insert into snapshots values (1, 1600000000, 1, 2000000000, 'c'), (2, 1600600000, 1, 2000000000, 'c'), "
        "(3, 1601200000, 1, 2000000000, 'c');");
    // SQLite names the columns of a bare values list column1, column2 and so on. The select uses
    // that to add the same constants to each row, so a case spells out only the six columns that
    // matter.
    db.Exec(std::string("insert into files (fileid, directoryid, filename, addedinsnapshotid, lastsnapshotid, "
                        "backupconfigurationid, size, dataoffset, type, lastmodified, cleanupindex, deviceid, "
                        "devicefileid) select column1, column2, column3, column4, column5, column6, 1, 0, 0, 0, "
                        "2000000000, 0, 0 from (values ") +
            c.rows + ");");
    LogCapture log;
    EXPECT_EQ(db.FilesTableHasDuplicates(), !c.warnings.empty());
    std::vector<std::string> warnings = log.Messages("WARN");
    // The order in which groups are reported is not part of the check, so the warnings are sorted;
    // the expected lists above must be written in sorted order.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The check runs at every open and close of a backup: it walks the unique index rather than sorting the table.
TEST_F(VaultDbTest, FilesTableHasDuplicatesNeedsNoSort) {
  TestVaultDb db;
  db.Open(Path());
  RawDb raw(Path());
  // Takes the text of the duplicate query, statement 134, from the compiled statement itself, so
  // the plan examined is that of the query in use. SQLite reports "TEMP B-TREE" for a step that
  // sorts or groups through a temporary structure.
  const std::vector<std::string> plan =
      raw.Rows(std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(db.GetStatement(134)));
  // An empty plan would let the loop below pass without checking anything.
  ASSERT_FALSE(plan.empty());
  for (const std::string& step : plan) {
    EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
  }
}

TEST_F(VaultDbTest, AFailingQueryIsLoggedAndFramed) {
  TestVaultDb db;
  db.Open(Path());
  RawDb other(Path());
  // Takes the write lock from outside after db has been opened, so the write below fails in SQLite
  // while the database itself is intact.
  other.Exec("BEGIN IMMEDIATE;");
  LogCapture log;
  const auto error = CatchError([&] { db.SetIntKeyValue("k", 1); });
  ASSERT_TRUE(error);
  // The original error keeps its code while the one that arrives is marked as rethrown, and the
  // last stack frame names the public method. Callers that need the cause must ask for the
  // originating code.
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(error->GetStackTrace().back()->mFunction, "zel::VaultDb::SetIntKeyValue");
  ASSERT_EQ(log.Messages("WARN").size(), 1u);
  EXPECT_EQ(log.Records().front().logger, "Database");
  other.Exec("ROLLBACK;");
}

TEST_F(VaultDbTest, DestructionClosesTheFile) {
  {
    TestVaultDb db;
    db.Open(Path());
    db.SetIntKeyValue("k", 1);
  }
  RawDb raw(Path());
  // WAL mode is recorded in the file, so a file left in it would answer "wal" here. The answer
  // "delete" shows that the destructor leaves an ordinary single file, with the written row in it.
  EXPECT_EQ(raw.Value("PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(raw.Value("select intvalue from keyvalues where key = 'k';"), "1");
}

}  // namespace
