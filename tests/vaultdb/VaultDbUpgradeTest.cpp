/*
 * Checks that opening an older vault file brings it to the current schema without losing or mixing
 * up its rows. A test writes a fixture of an old version through a RawDb, opens it with
 * TestVaultDb, which runs the upgrade, and then reads the rows back over a raw connection.
 * ExpectUsable finishes the check: it compares the structure with that of a newly created file and
 * writes a file version as a backup would. Other tests cover a step that fails half-way, which
 * must leave the previous version in place, and a file with a higher version, which must not be
 * changed by the upgrade.
 */
#include "vaultdb/VaultDb.h"

#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbTestSupport.h"
#include "vaultdb/data/OldSchemas.h"
#include "vaultdb/data/SchemaGolden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace ExCode = zel::ExCode;
using zel::test::CatchError;
using zel::test::DbFolder;
using zel::test::DescribeSchema;
using zel::test::LogCapture;
using zel::test::RawDb;
using zel::test::TestVaultDb;

using Rows = std::vector<std::string>;

// Writes a file version with one block through the catalogue's own statements, as a backup does: bundle, block,
// file row and block list, with foreign keys enforced.
void InsertLiveFile(TestVaultDb& db, const std::string& configuration, std::int64_t snapshot) {
  // The order follows the references: the block names the bundle, and the block list names both
  // file and block. Directory 2, the configuration and the snapshot must already exist in the
  // vault. The id 900 keeps clear of the low ids used by the fixtures.
  db.BeginTransaction();
  {
    SqlStatement bundle(db.GetStatement(8));
    bundle.Bind("@bundleid", std::int64_t{900});
    bundle.Bind("@md5", std::string(32, 'a'));
    bundle.Bind("@totalsize", std::int64_t{11});
    bundle.Step();
  }
  {
    SqlStatement block(db.GetStatement(9));
    block.Bind("@blockid", std::int64_t{900});
    block.Bind("@sha1", std::string("live-block-sha1"));
    block.Bind("@cleanupindex", 2000000000);
    block.Bind("@size", std::int64_t{11});
    block.Bind("@bundleid", std::int64_t{900});
    block.Bind("@bundleoffset", std::int64_t{0});
    block.Step();
  }
  {
    SqlStatement file(db.GetStatement(10));
    file.Bind("@fileid", std::int64_t{900});
    file.Bind("@directoryid", std::int64_t{2});
    file.Bind("@filename", std::string("live.txt"));
    file.Bind("@metadata", std::string("{\"target\":\"\"}"));
    // The file has 10 bytes while its block has 11, so a reader that mixed up the two sizes would
    // be noticed.
    file.Bind("@size", std::int64_t{10});
    file.Bind("@dataoffset", std::int64_t{0});
    file.Bind("@type", 0);
    file.Bind("@lastmodified", std::int64_t{1700000000});
    file.Bind("@addedinsnapshotid", snapshot);
    file.Bind("@lastsnapshotid", std::int64_t{2000000000});
    file.Bind("@cleanupindex", 2000000000);
    file.Bind("@backupconfigurationid", configuration);
    file.Bind("@deviceid", std::int64_t{0});
    file.Bind("@devicefileid", std::int64_t{0});
    // The content lies in block 900, so the in-line column stays NULL.
    file.BindNull("@blockdata");
    file.Bind("@digest", std::string("live-digest"));
    file.Step();
  }
  {
    SqlStatement fileBlock(db.GetStatement(13));
    fileBlock.Bind("@fileid", std::int64_t{900});
    fileBlock.Bind("@blockid", std::int64_t{900});
    fileBlock.Bind("@idx", 0);
    fileBlock.Step();
  }
  db.CommitTransaction();
}

// The structure without declared types, and without the differences in declared types that an upgraded file
// keeps by design.
std::string Structure(const std::string& path) {
  RawDb raw(path);
  return DescribeSchema(raw, false);
}

class VaultDbUpgradeTest : public ::testing::Test {
 protected:
  std::string Path() const { return folder.File("vault.db"); }
  // Runs the fixture and then the optional extra script on a connection that is closed on return,
  // so the file is free when the test opens it. The fixture creates its tables, so the file must
  // not exist yet.
  void Write(const char* fixture, const std::string& extra = std::string()) {
    RawDb raw(Path());
    raw.Exec(fixture);
    if (!extra.empty()) {
      raw.Exec(extra);
    }
  }
  // The new file's structure, for comparison.
  std::string NewStructure() {
    // The file lies beside vault.db under another name. When a test calls this twice, the second
    // call opens the existing new.db again, which must not alter its structure.
    const std::string path = folder.File("new.db");
    {
      TestVaultDb db;
      db.Open(path);
    }
    return Structure(path);
  }
  // After an upgrade: the current version, the structure of a new file, no dangling reference, and a backup can
  // write.
  void ExpectUsable(const std::string& configuration, std::int64_t snapshot) {
    {
      RawDb raw(Path());
      EXPECT_EQ(raw.Rows("PRAGMA foreign_key_check;"), Rows{});
      EXPECT_EQ(raw.Value("PRAGMA user_version;"), std::to_string(zel::VaultDb::SCHEMA_VERSION));
      EXPECT_EQ(raw.Value("PRAGMA integrity_check;"), "ok");
    }
    // The structures have to be compared before EnableBackupSearchCapability is called below,
    // because that adds work tables which the new file does not have.
    EXPECT_EQ(Structure(Path()), NewStructure());
    TestVaultDb db;
    db.Open(Path());
    db.EnableBackupSearchCapability();
    InsertLiveFile(db, configuration, snapshot);
    RawDb raw(Path());
    // The live row must carry the configuration id exactly as given, in a column that held numbers
    // in older files.
    EXPECT_EQ(raw.Value("select backupconfigurationid from files where fileid = 900;"), configuration);
    EXPECT_EQ(raw.Rows("PRAGMA foreign_key_check;"), Rows{});
  }

  DbFolder folder;
};

TEST_F(VaultDbUpgradeTest, FromVersion6) {
  Write(zel::test::kVersion6);
  // Started before Open because the warning checked below is logged during the upgrade.
  LogCapture log;
  {
    TestVaultDb db;
    db.Open(Path());
    EXPECT_TRUE(db.IsLegacyVault());
  }
  EXPECT_EQ(log.Messages("WARN"),
            Rows{"Backup configurations without an external id take their legacy GUID as external id {count=1}"});
  RawDb raw(Path());
  // The old hashes come out as 32 digits in the layout of VaultDb::Int64PairToHex; block 1 has the
  // text of the pair 1 and 255. The sha1 column stays empty, since it cannot be worked out from
  // the old hash.
  EXPECT_EQ(raw.Rows("select blockid, legacy_md5, sha1, bundleid, bundleoffset, notvalidflag from blocks;"),
            (Rows{"1|000000000000000100000000000000ff||1|0|0", "2|0000000000000000ffffffffffffffff||1|101|0",
                  "3|0123456789abcdef7fffffffffffffff||2|0|0"}));
  EXPECT_EQ(raw.Rows("select bundleid, md5, totalsize, notvalidflag from bundles;"),
            (Rows{"1|NULL|301|0", "2|NULL|101|0"}));
  EXPECT_EQ(raw.Rows("select * from backupconfigurations;"),
            (Rows{"1|{5A0C7E1B-0000-4000-8000-000000000001}|{5A0C7E1B-0000-4000-8000-000000000001}|30|0"}));
  // RawDb prints the number 1 and the text '1' alike, so typeof is needed to see that the id was
  // really converted to text.
  EXPECT_EQ(raw.Rows("select snapshotid, backupconfigurationid, typeof(backupconfigurationid) from snapshots;"),
            (Rows{"1|1|text", "2|1|text"}));
  // The older current version of a.txt went, with its block list; the in-line bytes stayed.
  EXPECT_EQ(raw.Rows("select fileid, filename, addedinsnapshotid, backupconfigurationid, blockdata, digest "
                     "from files order by fileid;"),
            (Rows{"2|data|1|1|NULL|NULL", "3|small|1|1|hello|NULL", "4|a.txt|2|1|NULL|NULL"}));
  // File 4 keeps its two blocks in their order, 3 before 1. No entry of the removed file 1 is
  // left, which would otherwise be a dangling reference.
  EXPECT_EQ(raw.Rows("select fileid, blockid, idx from fileblocks order by fileid, idx;"), (Rows{"4|3|0", "4|1|1"}));
  // An offset that is already in the file is carried over, not drawn again.
  EXPECT_EQ(raw.Value("select intvalue from keyvalues where key = 'cleanupoffset';"), "1234");
  // Configuration 1 and snapshot 2 are rows of the upgraded vault, as the live file must refer to
  // existing ones.
  ExpectUsable("1", 2);
}

TEST_F(VaultDbUpgradeTest, FromVersion15) {
  Write(zel::test::kVersion15);
  LogCapture log;
  {
    TestVaultDb db;
    db.Open(Path());
  }
  // Both configurations have an external id, 77 and 78, so the fallback to the GUID that is
  // reported for version 6 is not used.
  EXPECT_EQ(log.Messages("WARN"), Rows{});
  RawDb raw(Path());
  EXPECT_EQ(raw.Rows("select backupconfigurationid, typeof(backupconfigurationid), externalid, removed "
                     "from backupconfigurations;"),
            (Rows{"1|text|77|0", "2|text|78|0"}));
  // Each block keeps the one hash it had: blocks 1 and 3 the legacy one, block 2 its sha1, with
  // the other column empty.
  EXPECT_EQ(raw.Rows("select blockid, legacy_md5, sha1, notvalidflag from blocks;"),
            (Rows{"1|000000000000000100000000000000ff||0", "2||qUqP5cyxm6YcTAhz05Hph5gvu9M=|0",
                  "3|0123456789abcdef7fffffffffffffff||0"}));
  // Of the two current versions of a.txt in configuration 1 the newer stays; the retired one and the version of
  // configuration 2 are no duplicates.
  EXPECT_EQ(raw.Rows("select fileid, backupconfigurationid, typeof(backupconfigurationid), notvalidflag "
                     "from files order by fileid;"),
            (Rows{"2|1|text|0", "3|2|text|0", "4|1|text|0", "5|1|text|0"}));
  // The lists of the remaining files are complete and in order, and the removed file 1 has none.
  EXPECT_EQ(raw.Rows("select fileid, blockid from fileblocks order by fileid, idx;"), (Rows{"4|3", "4|1", "5|2"}));
  // Read as hex so that the in-line bytes are compared one by one; these are the five bytes of
  // "hello".
  EXPECT_EQ(raw.Value("select hex(blockdata) from files where fileid = 3;"), "68656C6C6F");
  ExpectUsable("2", 2);
}

TEST_F(VaultDbUpgradeTest, FromVersion19KeepsTheForeignKeysOfOtherTables) {
  Write(zel::test::kVersion19);
  {
    TestVaultDb db;
    db.Open(Path());
  }
  RawDb raw(Path());
  // A rename may not carry the references of fileblocks and files along to the tables renamed away.
  EXPECT_EQ(raw.Value("select count(*) from sqlite_master where sql like '%tmp%';"), "0");
  // Values that a table rebuild could easily reset are checked too: configuration 2 keeps its 0
  // cleanup days and its removed mark.
  EXPECT_EQ(raw.Rows("select backupconfigurationid, typeof(backupconfigurationid), externalid, cleanupdays, removed "
                     "from backupconfigurations;"),
            (Rows{"1|text|77|30|0", "2|text|78|0|1"}));
  // File 1 keeps its notvalidflag of 1; a rebuild that filled the column with its default would
  // clear it.
  EXPECT_EQ(raw.Rows("select fileid, backupconfigurationid, notvalidflag from files order by fileid;"),
            (Rows{"1|1|1", "2|1|0", "3|2|0"}));
  // The counter behind the automatic snapshot ids must survive the rebuild. If it were lost,
  // SQLite would continue from the highest id still present and could hand out the id of a deleted
  // snapshot again.
  EXPECT_EQ(raw.Value("select seq from sqlite_sequence where name = 'snapshots';"), "2");
  ExpectUsable("1", 2);
}

TEST_F(VaultDbUpgradeTest, AFailedStepKeepsThePreviousVersionAndRunsAgain) {
  // A fixture together with a script that obstructs one upgrade step and another that clears the
  // obstacle. The version after the failure is that of the last step that finished: the file from
  // version 6 stops at 14 with its earlier steps kept, the one from 19 stays at 19.
  struct Case {
    const char* name;
    const char* fixture;
    std::string blocker;  // makes one step fail
    std::string removeBlocker;
    std::string versionAfterFailure;
    std::string configuration;
  } cases[] = {
      {"step 14 finds the legacy mark already set", zel::test::kVersion6,
       "insert into keyvalues (key, intvalue) values ('is_legacy_vault', 1);",
       "delete from keyvalues where key = 'is_legacy_vault';", "14", "1"},
      {"step 19 finds its temporary table name taken", zel::test::kVersion19, "create table tmpfiles (x);",
       "drop table tmpfiles;", "19", "1"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Both rounds use the same path, and the fixture can only be written to a file that does not
    // exist.
    std::filesystem::remove(Path());
    Write(row.fixture, row.blocker);
    std::string before;
    {
      TestVaultDb db;
      const auto error = CatchError([&] { db.Open(Path()); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::Database);
      EXPECT_FALSE(db.IsOpen());
      RawDb raw(Path());
      EXPECT_EQ(raw.Value("PRAGMA user_version;"), row.versionAfterFailure);
      EXPECT_EQ(raw.Value("PRAGMA journal_mode;"), "delete");
      // No half-built table may remain. The underscore is escaped because LIKE would take it for
      // any character, and tmpfiles is exempt because the second case creates it as its obstacle.
      EXPECT_EQ(raw.Value("select count(*) from sqlite_master where name like '%\\_new' escape '\\' or "
                          "name like 'tmp%' and name <> 'tmpfiles';"),
                "0");
      before = DescribeSchema(raw, true);
    }
    {
      // The failed open leaves the file exactly as the previous step did, however often it is tried.
      TestVaultDb db;
      // The second attempt has to fail in the same way and leave an identical schema; a step that
      // left traces behind would show up here.
      EXPECT_TRUE(CatchError([&] { db.Open(Path()); }));
      RawDb raw(Path());
      EXPECT_EQ(DescribeSchema(raw, true), before);
      raw.Exec(row.removeBlocker);
    }
    {
      TestVaultDb db;
      // With the obstacle gone, a plain Open picks up at the kept version and runs the remaining
      // steps; no repair is needed in between.
      db.Open(Path());
    }
    ExpectUsable(row.configuration, 2);
  }
}

// A file of a newer agent, whose files rows carry a column this agent does not know (as this agent's stamp
// columns are to an older one): used as it stands, its rows listed and a backup's row written.
TEST_F(VaultDbUpgradeTest, AVersionItDoesNotKnowIsLeftAlone) {
  {
    TestVaultDb db;
    db.Open(Path());
  }
  // Version 25 lies above the supported 21. The added column may not be NULL but has a default, so
  // an insert that does not mention it can still succeed.
  RawDb(Path()).Exec("PRAGMA user_version = 25; ALTER TABLE files ADD COLUMN later integer not null default 7;");
  LogCapture log;
  {
    TestVaultDb db;
    db.Open(Path());
    db.EnableBackupSearchCapability();
    // These are the rows that InsertLiveFile refers to; a newly created vault does not have them.
    db.Exec("insert into directories (directoryid, parentdirectoryid, path) values (2, NULL, '/data');");
    db.Exec("insert into snapshots (snapshotid, startdate, state, backupconfigurationid) values (2, 0, 1, '1');");
    db.Exec("insert into backupconfigurations (backupconfigurationid, externalid, cleanupdays) values ('1', '1', 0);");
    InsertLiveFile(db, "1", 2);
    zel::VaultFileStatMap entries;
    db.GetBackupDirectoryListing("1", 2, 2, entries);
    ASSERT_EQ(entries.count("live.txt"), 1u);
    // This is the size from the file row, not the 11 bytes of its block.
    EXPECT_EQ(entries.at("live.txt").mSize, 10u);
  }
  // The default 7 shows that the insert names its columns; one that relied on their number or
  // position would fail on the wider table.
  EXPECT_EQ(RawDb(Path()).Value("select later from files where fileid = 900;"), "7");
  EXPECT_EQ(log.Messages("WARN"),
            Rows{"Vault database schema version is not one this agent upgrades {version=25, supported=6-21}"});
  // The "Upgrading" message is logged even though no step runs for version 25, so it is no proof
  // of a change. The unchanged user_version below is.
  const Rows debug = log.Messages("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Upgrading VaultDB schema {from=25, to=21}"), debug.end());
  EXPECT_EQ(RawDb(Path()).Value("PRAGMA user_version;"), "25");
}

}  // namespace
