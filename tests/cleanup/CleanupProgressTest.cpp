// Cleanup progress and the engine's small companions: the percentage and payload, the deletion workers' names,
// the configuration states of the report, the listing of the bundle folder, and the support records.

#include "cleanup/BundleStorageIterator.h"
#include "cleanup/CleanupHelpers.h"
#include "cleanup/CleanupTestSupport.h"
#include "cleanup/RemappingBundle.h"
#include "fs/LocalFsTestSupport.h"
#include "tasks/DispatcherEvent.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using test::CleanupFixture;
using test::RecordingStorageFs;

TEST(CleanupProgressTest, PercentageOfTheBytesDone) {
  constexpr std::uint64_t kMiB = 1048576;
  struct Row {
    std::uint64_t completed;
    std::uint64_t total;
    std::uint32_t percent;
  } rows[] = {
      {0, 0, 100}, {7, 0, 100}, {75 * kMiB, 300 * kMiB, 25}, {1, 3, 33}, {3, 3, 100}, {9, 3, 100},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VaultCleanupEngine::ProgressPercentage(row.completed, row.total), row.percent)
        << row.completed << " of " << row.total;
  }
  test::ExpectError([] { VaultCleanupEngine::ProgressPercentage(UINT64_MAX / 10, UINT64_MAX); },
                    ExCode::IntegerOverflow);
}

class CleanupEngineTest : public CleanupFixture {};

TEST_F(CleanupEngineTest, BeforeAnythingIsPlannedTheRunIsAllDone) {
  EXPECT_EQ(Engine().GetProgressPercentage(), 100u);
  const nlohmann::json payload = Engine().GetProgressPayload();
  EXPECT_EQ(payload,
            nlohmann::json::parse(R"({"CleanupId":"cleanup-7","BytesCompleted":0,"BytesRemaining":0,"BytesTotal":0})"));
  // The reporter runs only once repacking starts; from then on every start posts at once.
  Engine().StartProgressReporter();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].first, "CleanupProgress");
}

TEST_F(CleanupEngineTest, DeletionWorkersAreNamedOneOfN) {
  EXPECT_EQ(
      Engine().GetWorkerGroupNames(),
      (std::vector<std::string>{"Cleanup Workers (1 of 3)", "Cleanup Workers (2 of 3)", "Cleanup Workers (3 of 3)"}));
  VaultCleanupEngine::Seams seams = MakeSeams();
  seams.workerCount = 1;
  VaultCleanupEngine single(mStorage, mSettings, mReport, &mPool, seams);
  EXPECT_EQ(single.GetWorkerGroupNames(), (std::vector<std::string>{"Cleanup Workers (1 of 1)"}));
}

// A report that tells when a configuration state arrives.
class LatchedReport : public CleanupEngineReport {
 public:
  using CleanupEngineReport::CleanupEngineReport;
  void AddConfigState(std::string text) override {
    CleanupEngineReport::AddConfigState(std::move(text));
    arrived.CountDown();
  }
  test::Countdown arrived{1};
};

TEST_F(CleanupEngineTest, EveryConfigurationLoadDuringTheRunIsKeptInTheReport) {
  LatchedReport report("cleanup-8");
  {
    VaultCleanupEngine engine(mStorage, mSettings, report, &mPool, MakeSeams());
    mDispatcher.Publish("ConfigurationLoaded", nlohmann::json::object(), false);
    ASSERT_TRUE(report.arrived.Wait());
    const auto states = report.GetConfigStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.begin()->second, "{\"BackupConfigurations\":[]}");
  }
}

TEST_F(CleanupEngineTest, AConfigurationLoadUnderWayWhenTheEngineGoesLeavesTheReportAlone) {
  // The handler is held inside the configuration read while the engine goes; once the job has its engine back
  // the report is the job's alone, so nothing may arrive in it later.
  test::Countdown entered(1);
  test::Countdown release(1);
  test::Countdown notified(1);
  VaultCleanupEngine::Seams seams = MakeSeams();
  seams.configurationJson = [&] {
    entered.CountDown();
    release.Wait();
    return std::string("{}");
  };
  auto engine = std::make_unique<VaultCleanupEngine>(mStorage, mSettings, mReport, &mPool, seams);
  // Handlers of one notification run in order: this one tells when the engine's handler has ended.
  const boost::signals2::scoped_connection after =
      mDispatcher.Subscribe("ConfigurationLoaded", [&](boost::shared_ptr<DispatcherEvent>) { notified.CountDown(); });
  mDispatcher.Publish("ConfigurationLoaded", nlohmann::json::object(), false);
  ASSERT_TRUE(entered.Wait());
  engine.reset();
  release.CountDown();
  ASSERT_TRUE(notified.Wait());
  EXPECT_TRUE(mReport.GetConfigStates().empty());
}

// Bundle listings: names that are not ten digits are skipped, bundles come in id order with their listed MD5s,
// and a deep look-up that fails or finds nothing only marks that bundle.
TEST(BundleStorageIteratorTest, BundlesOfTheListingInIdOrder) {
  test::TempFolder folder("cleanup-iterator");
  const std::filesystem::path bundles = folder.Get() / "BUNDLES";
  std::filesystem::create_directories(bundles);
  for (const char* name : {"0000000007", "readme", "000000002", "0000000001", "00000000012"}) {
    test::WriteRaw(bundles / name, name);
  }
  const auto storage = boost::make_shared<RecordingStorageFs>(Path(folder.Get().string()));
  storage->ReportMd5("0000000001", "md5-of-1");
  storage->ReportMd5("0000000007", "md5-of-7");
  test::LogCapture log;

  struct Row {
    const char* name;
    bool checkExists;
    std::function<void(const std::string&, const std::string&)> hook;
    bool sevenExists;
  } rows[] = {
      {"quick", false, nullptr, true},
      {"deep", true, nullptr, true},
      {"deep, the object is gone", true,
       [&](const std::string& kind, const std::string& path) {
         if (kind == "STAT" && path.find("0000000007") != std::string::npos) {
           std::filesystem::remove(bundles / "0000000007");
         }
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::WriteRaw(bundles / "0000000007", "seven");
    storage->SetHook(row.hook);
    BundleStorageIterator iterator(storage, Path(bundles.string()), row.checkExists);
    std::int64_t id = 0;
    std::string md5;
    bool exists = false;
    ASSERT_TRUE(iterator.GetNextBundle(id, md5, exists));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(md5, "md5-of-1");
    EXPECT_TRUE(exists);
    ASSERT_TRUE(iterator.GetNextBundle(id, md5, exists));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(md5, "md5-of-7");
    EXPECT_EQ(exists, row.sevenExists);
    EXPECT_FALSE(iterator.GetNextBundle(id, md5, exists));
    EXPECT_FALSE(iterator.GetNextBundle(id, md5, exists));
    EXPECT_EQ(id, 7);
  }

  // A look-up that fails says nothing about the bundle: the walk ends with its error, never "missing".
  test::WriteRaw(bundles / "0000000007", "seven");
  storage->SetHook([](const std::string& kind, const std::string& path) {
    if (kind == "STAT" && path.find("0000000007") != std::string::npos) {
      test::FailWrite("stat failed");
    }
  });
  BundleStorageIterator failing(storage, Path(bundles.string()), true);
  std::int64_t id = 0;
  std::string md5;
  bool exists = false;
  ASSERT_TRUE(failing.GetNextBundle(id, md5, exists));
  EXPECT_EQ(id, 1);
  test::ExpectError([&] { failing.GetNextBundle(id, md5, exists); }, ExCode::WriteFailed);
  EXPECT_EQ(storage->Requests("LIST", "BUNDLES").size(), 4u);  // once per walk
}

TEST(BundleStorageIteratorTest, AMissingFolderIsAnEmptyListingAndAFailingListingFails) {
  test::TempFolder folder("cleanup-iterator");
  const auto storage = boost::make_shared<test::FaultInjectingFs>(Path(folder.Get().string()));
  test::LogCapture log;
  std::int64_t id = -5;
  std::string md5;
  bool exists = false;
  BundleStorageIterator missing(storage, Path((folder.Get() / "BUNDLES").string()), false);
  EXPECT_FALSE(missing.GetNextBundle(id, md5, exists));
  EXPECT_EQ(id, -5);

  std::filesystem::create_directories(folder.Get() / "BUNDLES");
  test::WriteRaw(folder.Get() / "BUNDLES" / "0000000001", "one");
  storage->failListingAfter = 0;
  BundleStorageIterator failing(storage, Path((folder.Get() / "BUNDLES").string()), false);
  // The file system's own error reaches the caller.
  const Exception listed = test::ThrownError([&] {
    std::vector<FileStat> entries;
    storage->ListDirectory(Path((folder.Get() / "BUNDLES").string()), entries);
  });
  const Exception e = test::ThrownError([&] { failing.GetNextBundle(id, md5, exists); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), listed.GetOriginatingErrorCode()) << e.GetFullDescription();
  EXPECT_EQ(e.GetOriginatingDescription(), listed.GetOriginatingDescription());
}

TEST(CleanupRecordsTest, RemappingBundleAndConfigurationLookup) {
  const RemappingBundle none;
  EXPECT_EQ(none.mCleanupIndexGroup, 0);
  EXPECT_EQ(none.mBundleId, -1);
  EXPECT_EQ(none.mSize, 0u);
  const RemappingBundle made(2863, 41);
  EXPECT_EQ(made.mCleanupIndexGroup, 2863);
  EXPECT_EQ(made.mBundleId, 41);
  EXPECT_EQ(made.mSize, 0u);

  test::TempFolder folder("cleanup-records");
  VaultDb db;
  db.Open(Path((folder.Get() / "vault.db").string()));
  db.GetBackupConfigurationIdFromExternalId("known", 30, true);
  test::LogCapture log;
  EXPECT_EQ(GetExistingBackupConfigurationId(db, "known"), "known");
  EXPECT_EQ(GetExistingBackupConfigurationId(db, "unknown"), "");
  std::vector<DbBackupConfig> rows;
  db.GetBackupConfigurations(rows);
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
}  // namespace zel
