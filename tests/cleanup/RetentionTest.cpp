// Retention: the stored configurations brought in line with the volume's configurations inside the
// identification of deletable data, and the transaction around it.

#include "backup/CleanupIndex.h"
#include "cleanup/CleanupTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>

namespace zel {
namespace {

using test::CleanupFixture;
using test::kCurrentWeek;
using test::kNow;
using test::kWeek;
using test::MakeBackupConfig;

constexpr std::int64_t kSecondsPerDay = 86400;

class RetentionTest : public CleanupFixture {
 protected:
  // Two configurations of the volume ("a", 30 days; "b", 0 days: kept for ever), one the volume lost ("gone"),
  // and versions of a configuration whose only row is a removed one ("lost"). Each has a current version and an
  // old one replaced in its second snapshot; a block without any version is garbage.
  void BuildVault(int goneDays = 14) {
    auto vault = Build();
    for (const auto& [config, days] :
         std::vector<std::pair<std::string, int>>{{"a", 30}, {"b", 0}, {"gone", goneDays}}) {
      vault->Configuration(config, days);
      const std::int64_t first = vault->Snapshot(config, mFirstStart, kCurrentWeek + 100);
      const std::int64_t second = vault->Snapshot(config, mSecondStart, kCurrentWeek + 100);
      const auto blocks = vault->Bundle(
          {"old version of " + config + std::string(100, 'o'), "current version of " + config + std::string(100, 'c')});
      const std::int64_t old = vault->File(config, config + "-old", first, {blocks[0]});
      vault->Retire(config, old, first, kCurrentWeek + 20);
      vault->File(config, config + "-current", second, {blocks[1]});
    }
    mSettings.mBackupConfigs = {MakeBackupConfig("a", 30), MakeBackupConfig("b", 0, true)};
    const auto lost = vault->Bundle({std::string(150, 'l'), std::string(150, 'g')});
    vault->Configuration("lost", 5);
    vault->File("lost", "lost", 1, {lost[0]});
    vault->Sql("update backupconfigurations set removed = 1 where backupconfigurationid = 'lost';");
    mOrphan = lost[1];
    vault->Close();
  }
  std::string File(const std::string& name) {
    return Value("select lastsnapshotid || ' ' || cleanupindex from files where filename = '" + name + "';");
  }
  std::string Configuration(const std::string& id) {
    return Value("select cleanupdays || ' ' || removed from backupconfigurations where backupconfigurationid = '" + id +
                 "';");
  }
  void Identify() {
    Engine().ExecuteOpenDb();
    Engine().BeginCleanupRecord();
    Engine().IdentifyDeleteableData();
  }
  static std::string Index(std::int64_t lastSnapshot, std::int64_t index) {
    return std::to_string(lastSnapshot) + " " + std::to_string(index);
  }

  const std::int64_t mFirstStart = kNow - 100 * kSecondsPerDay;
  const std::int64_t mSecondStart = kNow - 40 * kSecondsPerDay;
  std::int64_t mOrphan = -1;
};

TEST_F(RetentionTest, UnchangedRetentionAndDeletedConfigurations) {
  BuildVault();
  test::LogCapture log;
  Identify();
  const std::int64_t entry = Engine().GetGarbageCollectionEntryId();

  // "a" and "b" keep their rows and indexes.
  EXPECT_EQ(Configuration("a"), "30 0");
  EXPECT_EQ(File("a-old"), Index(1, kCurrentWeek + 20));
  EXPECT_EQ(File("a-current"), Index(2000000000, 2000000000));
  // "gone" (14 days): its current version becomes old, last present before this run, expiring 14 days from now;
  // the row is marked removed and stays while versions refer to it; its snapshots keep their indexes.
  EXPECT_EQ(File("gone-current"), Index(entry - 1, CalculateCleanupIndex(kNow, 14, 0)));
  EXPECT_EQ(File("gone-old"), Index(5, kCurrentWeek + 20));
  EXPECT_EQ(Configuration("gone"), "14 1");
  EXPECT_EQ(Value("select count(*) from snapshots where backupconfigurationid = 'gone' and cleanupindex = " +
                  std::to_string(kCurrentWeek + 100) + ";"),
            "2");
  // Versions of a configuration without a row get 60 days.
  EXPECT_EQ(File("lost"), Index(entry - 1, CalculateCleanupIndex(kNow, 60, 0)));
  // Blocks follow their versions; the block of no version is garbage.
  EXPECT_EQ(Value("select cleanupindex from blocks where blockid = 6;"),
            std::to_string(CalculateCleanupIndex(kNow, 14, 0)));
  EXPECT_EQ(Value("select cleanupindex from blocks where blockid = " + std::to_string(mOrphan) + ";"), "0");
}

TEST_F(RetentionTest, AConfigurationRemovedWithRetentionForEverNeverExpires) {
  BuildVault(0);
  test::LogCapture log;
  Identify();
  EXPECT_EQ(File("gone-current"), Index(Engine().GetGarbageCollectionEntryId() - 1, 1999999999));
  EXPECT_EQ(Configuration("gone"), "0 1");
}

TEST_F(RetentionTest, ChangedRetentionRecomputesTheConfigurationsIndexes) {
  BuildVault();
  // "a" goes from 30 days to for ever, "b" from for ever to 30 days; "b" comes first in the volume's list.
  mSettings.mBackupConfigs = {MakeBackupConfig("b", 30), MakeBackupConfig("a", 0, true), MakeBackupConfig("gone", 14)};
  test::LogCapture log;
  Identify();

  EXPECT_EQ(Configuration("a"), "0 0");
  EXPECT_EQ(File("a-old"), Index(1, 1999999999));
  EXPECT_EQ(Value("select group_concat(cleanupindex) from snapshots where backupconfigurationid = 'a';"),
            "1999999999,1999999999");
  EXPECT_EQ(Configuration("b"), "30 0");
  // An old version of "b" expires 30 days after the start of the snapshot that replaced it.
  EXPECT_EQ(File("b-old"), Index(3, (mSecondStart + 30 * kSecondsPerDay) / kWeek));
  EXPECT_EQ(Value("select cleanupindex from snapshots where snapshotid = 3;"),
            std::to_string((mFirstStart + 30 * kSecondsPerDay) / kWeek));
  // Current versions never expire through a retention change.
  EXPECT_EQ(File("b-current"), Index(2000000000, 2000000000));
  EXPECT_EQ(Configuration("gone"), "14 0");
}

// A negative retention in the volume's configuration is refused: the configuration keeps the retention it has, the
// refusal is logged, and the rest of the run goes on.
TEST_F(RetentionTest, ANegativeRetentionIsRefusedAndTheStoredOneKept) {
  BuildVault();
  mSettings.mBackupConfigs = {MakeBackupConfig("a", -30), MakeBackupConfig("b", 30), MakeBackupConfig("gone", 14)};
  test::LogCapture log;
  Identify();

  EXPECT_EQ(Configuration("a"), "30 0");
  EXPECT_EQ(File("a-old"), Index(1, kCurrentWeek + 20));
  EXPECT_EQ(Value("select group_concat(cleanupindex) from snapshots where backupconfigurationid = 'a';"),
            std::to_string(kCurrentWeek + 100) + "," + std::to_string(kCurrentWeek + 100));
  EXPECT_THAT(log.Messages("WARN"),
              ::testing::Contains(::testing::HasSubstr(
                  "Retention refused, the stored retention is kept {internal_id=a, stored_days=30")));
  // The other configurations are brought in line as ever.
  EXPECT_EQ(Configuration("b"), "30 0");
  EXPECT_EQ(Configuration("gone"), "14 0");
}

// A row stored with negative days by an earlier version of the agent: a configuration removed with it retires its
// versions on the grace period of a configuration without a row, not at once.
TEST_F(RetentionTest, AConfigurationRemovedWithANegativeStoredRetentionGetsTheGracePeriod) {
  BuildVault();
  test::RawDb(DbFile().GetText())
      .Exec("update backupconfigurations set cleanupdays = -14 where backupconfigurationid = 'gone';");
  test::LogCapture log;
  Identify();
  EXPECT_EQ(File("gone-current"),
            Index(Engine().GetGarbageCollectionEntryId() - 1, CalculateCleanupIndex(kNow, 60, 0)));
  EXPECT_EQ(Configuration("gone"), "-14 1");
  EXPECT_THAT(log.Messages("WARN"),
              ::testing::Contains(::testing::HasSubstr("{internal_id=gone, stored_days=-14, grace_days=60}")));
}

TEST(CleanupIndexTest, ANegativeRetentionHasNoCleanupWeek) {
  EXPECT_EQ(CalculateCleanupIndex(kNow, 0, 0), 1999999999);
  EXPECT_EQ(CalculateCleanupIndex(kNow, 7, 0), (kNow + 7 * kSecondsPerDay) / kWeek);
  const Exception e = test::ThrownError([] { CalculateCleanupIndex(kNow, -1, 0); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::AssertFailed) << e.GetFullDescription();
}

TEST_F(RetentionTest, FailuresLeaveTheDatabaseAsItWas) {
  BuildVault();
  const std::string before = Value(
                                 "select group_concat(fileid || ':' || lastsnapshotid || ':' || cleanupindex) "
                                 "from files;") +
                             Value("select group_concat(blockid || ':' || cleanupindex) from blocks;") +
                             Value(
                                 "select group_concat(backupconfigurationid || ':' || cleanupdays || ':' || removed)"
                                 " from backupconfigurations;");
  auto unchanged = [&] {
    EXPECT_EQ(Value("select group_concat(fileid || ':' || lastsnapshotid || ':' || cleanupindex) from files;") +
                  Value("select group_concat(blockid || ':' || cleanupindex) from blocks;") +
                  Value("select group_concat(backupconfigurationid || ':' || cleanupdays || ':' || removed) "
                        "from backupconfigurations;"),
              before);
    // No transaction stays open.
    Engine().GetVaultDb()->BeginTransaction();
    Engine().GetVaultDb()->RollbackTransaction();
  };
  test::LogCapture log;

  // A configuration kept for ever must have 0 days.
  mSettings.mBackupConfigs = {MakeBackupConfig("a", 7, true), MakeBackupConfig("b", 0), MakeBackupConfig("gone", 14)};
  {
    const Exception e = test::ThrownError([&] { Identify(); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::AssertFailed) << e.GetFullDescription();
    unchanged();
  }

  // A volume without backup configurations would expire every stored one: refused.
  mEngine.reset();
  mSettings.mBackupConfigs.clear();
  {
    const Exception e = test::ThrownError([&] { Identify(); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::BackupConfigNotFound) << e.GetFullDescription();
    unchanged();
  }

  // A stop in the middle of the transaction.
  mEngine.reset();
  mSettings.mBackupConfigs = {MakeBackupConfig("a", 30)};
  int calls = 0;
  VaultCleanupEngine::Seams seams = MakeSeams();
  seams.now = [&calls] {
    if (++calls == 2) {
      throw boost::thread_interrupted();
    }
    return kNow;
  };
  mEngine = std::make_unique<VaultCleanupEngine>(mStorage, mSettings, mReport, &mPool, seams);
  EXPECT_THROW(Identify(), boost::thread_interrupted);
  unchanged();
}

}  // namespace
}  // namespace zel
