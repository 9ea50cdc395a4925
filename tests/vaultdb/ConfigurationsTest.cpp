#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/DbBackupConfig.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultRowsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace ExCode = zel::ExCode;
using zel::DbBackupConfig;
using zel::test::CatchError;
using zel::test::FileRow;
using zel::test::InsertFile;
using zel::test::InsertSnapshot;
using zel::test::LogCapture;
using zel::test::OwnRows;
using Rows = std::vector<std::string>;

class ConfigurationsTest : public zel::test::VaultQueryTest {
 protected:
  // The active configurations as id|legacy guid|days, in id order.
  Rows Listed() {
    std::vector<DbBackupConfig> configs{DbBackupConfig("stale", "", 1)};
    db.GetBackupConfigurations(configs);
    Rows rows;
    for (const DbBackupConfig& config : configs) {
      rows.push_back(config.mBackupConfigurationId + "|" + config.mLegacyGuid + "|" +
                     std::to_string(config.mCleanupDays));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(ConfigurationsTest, LookUpCreateUpdateRemoveAndDelete) {
  EXPECT_EQ(Listed(), Rows{});
  {
    LogCapture log;
    EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-1", 30, false), "");
    EXPECT_EQ(log.Messages("WARN"), Rows{"Backup Configuration not found for External ID"});
    EXPECT_EQ(log.Messages("DEBUG").front(), "Looking up backup config ID for external ID: \"ext-1\"");
  }
  EXPECT_EQ(OwnRows(db, "select count(*) from backupconfigurations;"), Rows{"0"});

  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-1", 30, true), "ext-1");
  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-1", 60, true), "ext-1");  // the days stay
  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-2", 0, true), "ext-2");
  EXPECT_EQ(OwnRows(db,
                    "select backupconfigurationid, coalesce(legacyguid, 'NULL'), externalid, cleanupdays, removed "
                    "from backupconfigurations order by 1;"),
            (Rows{"ext-1|NULL|ext-1|30|0", "ext-2|NULL|ext-2|0|0"}));
  EXPECT_EQ(Listed(), (Rows{"ext-1||30", "ext-2||0"}));

  db.UpdateBackupConfiguration("ext-1", 30);  // the same days still count as a change
  db.UpdateBackupConfiguration("ext-1", 90);
  EXPECT_EQ(Listed(), (Rows{"ext-1||90", "ext-2||0"}));

  // ext-2 is removed while a file version still names it; ext-1 goes unreferenced.
  InsertSnapshot(db, 1, 1, "ext-2");
  db.Exec("insert into directories values (0, NULL, '');");
  InsertFile(db, {.fileId = 1, .name = "f", .config = "ext-2"});
  db.DeleteBackupConfiguration("ext-2");
  db.DeleteBackupConfiguration("ext-2");  // again: still fine
  EXPECT_EQ(Listed(), Rows{"ext-1||90"});
  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-2", 5, false), "ext-2");  // found, stays removed
  EXPECT_EQ(OwnRows(db, "select removed from backupconfigurations where backupconfigurationid = 'ext-2';"), Rows{"1"});
  {
    LogCapture log;
    db.DeleteUnreferencedBackupConfigurations();
    EXPECT_EQ(log.Messages("DEBUG").back(), "Removed unreferenced backup configs {count=0}");
  }
  db.Exec("delete from files;");
  db.DeleteBackupConfiguration("ext-1");
  {
    LogCapture log;
    db.DeleteUnreferencedBackupConfigurations();
    EXPECT_EQ(log.Messages("DEBUG").back(), "Removed unreferenced backup configs {count=2}");
  }
  EXPECT_EQ(OwnRows(db, "select count(*) from backupconfigurations;"), Rows{"0"});
}

// A configuration that a cleanup marked removed and that is backed up again is active again: otherwise every later
// cleanup would take its new versions for those of a missing configuration and retire them on a 60-day clock.
TEST_F(ConfigurationsTest, ABackupOfARemovedConfigurationMakesItActiveAgain) {
  db.Exec("insert into directories values (0, NULL, '');");
  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-1", 30, true), "ext-1");
  InsertSnapshot(db, 1, 1, "ext-1");
  InsertFile(db, {.fileId = 1, .name = "old", .last = 1, .config = "ext-1"});  // retired by the removal
  db.DeleteBackupConfiguration("ext-1");

  // A look-up without creation (browsing, a cleanup) leaves it removed.
  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-1", 30, false), "ext-1");
  EXPECT_EQ(Listed(), Rows{});
  {
    LogCapture log;
    EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-1", 60, true), "ext-1");
    EXPECT_THAT(log.Messages("INFO"), ::testing::Contains("Backup configuration in use again, no longer marked removed "
                                                          "{backup_configuration_id=ext-1}"));
  }
  EXPECT_EQ(Listed(), Rows{"ext-1||30"});  // its stored retention: a change is the cleanup's to apply

  // The backup's new version stays current through the cleanup step for versions without an active configuration.
  InsertSnapshot(db, 2, 1, "ext-1");
  InsertFile(db, {.fileId = 2, .name = "new", .added = 2, .config = "ext-1"});
  db.UpdateFileLastSnapshotIdandCleanupIndexForMissingBackupConfigurations(2, 4000);
  EXPECT_EQ(OwnRows(db, "select fileid, lastsnapshotid, cleanupindex from files order by fileid;"),
            (Rows{"1|1|1", "2|2000000000|2000000000"}));
}

// A negative retention would date every old version in the past; the vault never stores one.
TEST_F(ConfigurationsTest, ANegativeRetentionIsNeverStored) {
  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("ext-1", 30, true), "ext-1");
  for (auto write : {+[](zel::VaultDb& vault) { vault.GetBackupConfigurationIdFromExternalId("ext-2", -1, true); },
                     +[](zel::VaultDb& vault) { vault.UpdateBackupConfiguration("ext-1", -30); }}) {
    const auto error = CatchError([&] { write(db); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::AssertFailed);
  }
  EXPECT_EQ(Listed(), Rows{"ext-1||30"});
}

TEST_F(ConfigurationsTest, UnknownIdsFailTheWritesThatNeedOneRow) {
  for (auto write : {+[](zel::VaultDb& vault) { vault.UpdateBackupConfiguration("nobody", 3); },
                     +[](zel::VaultDb& vault) { vault.DeleteBackupConfiguration("nobody"); }}) {
    LogCapture log;
    const auto error = CatchError([&] { write(db); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::AssertFailed);
    EXPECT_EQ(error->GetOriginatingDescription(), "GetChangedRowcount() == 1");
    EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(log.Messages("ERROR"), Rows{"Assert failed! GetChangedRowcount() == 1"});
    EXPECT_EQ(log.Messages("WARN").size(), 1u);
  }
}

TEST_F(ConfigurationsTest, LegacyGuidsAndUpgradedNumericIds) {
  // An upgraded vault keeps numeric ids as text and may hold external ids as integers.
  db.Exec("insert into backupconfigurations values ('7', '{guid-7}', 123, 14, 0);");
  EXPECT_EQ(db.GetBackupConfigurationIdFromLegacyGuid("{guid-7}"), "7");
  EXPECT_EQ(db.GetBackupConfigurationIdFromExternalId("123", 0, false), "7");
  db.GetBackupConfigurationIdFromExternalId("new", 0, true);
  LogCapture log;
  EXPECT_EQ(db.GetBackupConfigurationIdFromLegacyGuid("{guid-8}"), "");
  EXPECT_EQ(db.GetBackupConfigurationIdFromLegacyGuid(""), "");  // a configuration of this agent has none
  EXPECT_EQ(log.Messages("WARN"),
            (Rows{"Backup Configuration not found for legacy GUID", "Backup Configuration not found for legacy GUID"}));
  EXPECT_EQ(Listed(), (Rows{"7|{guid-7}|14", "new||0"}));
}

}  // namespace
