#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/DbBackupConfig.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultRowsTestSupport.h"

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
