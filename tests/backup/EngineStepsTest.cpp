// The engine's smaller steps on their own: the progress source, cleanup scheduling, and the shadow-copy switches
// and flow (through a scripted shadow-copy host and the registry store under STOWAGENT_REGISTRY_ROOT).

#include "EngineTestSupport.h"

#include "fs/ChrootFs.h"
#include "os/Registry.h"
#include "os/ShadowCopies.h"
#include "support/LogCapture.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <memory>
#include <optional>

namespace zel {
namespace {

using test::EngineWorld;
using test::Gate;
using test::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// An engine over the world, with the world's seams, and the manager it borrows.
struct EngineUnderTest {
  EngineUnderTest(EngineWorld& world, const VaultBackupEngine::Settings& settings, VaultBackupEngine::Seams seams)
      : manager(world.MakeManager()),
        engine(world.mSource, world.mStorage, *manager, settings, report, std::move(seams)) {}
  EngineUnderTest(EngineWorld& world, VaultBackupEngine::Seams seams)
      : EngineUnderTest(world, world.MakeSettings(), std::move(seams)) {}
  explicit EngineUnderTest(EngineWorld& world) : EngineUnderTest(world, world.MakeSeams()) {}

  std::unique_ptr<VaultDbManager> manager;
  BackupEngineReport report;
  VaultBackupEngine engine;
};

TEST(ProgressSourceTest, PercentageAndPayload) {
  EngineWorld world;
  EngineUnderTest run(world);
  struct Row {
    std::uint64_t done;
    std::uint64_t total;
    std::uint32_t percent;
  };
  for (const Row& row : std::vector<Row>{{0, 0, 100}, {5, 0, 0}, {0, 10, 0}, {333, 1000, 33}, {1500, 1000, 100}}) {
    SCOPED_TRACE(std::to_string(row.done) + " of " + std::to_string(row.total));
    run.report.mBytesCompleted = row.done;
    run.report.mBytesTotal = row.total;
    EXPECT_EQ(run.engine.GetProgressPercentage(), row.percent);
  }
  // More bytes done than counted by the search: the total follows, nothing remains.
  run.report.mBytesCompleted = 1500;
  run.report.mBytesTotal = 1000;
  EXPECT_EQ(run.engine.GetProgressPayload(),
            nlohmann::json::parse(R"({"BackupId": "backup-1", "BackupConfigurationId": "1234",
                                      "BytesCompleted": 1500, "BytesRemaining": 0, "BytesTotal": 1500})"));
  EXPECT_EQ(run.report.mBytesTotal.load(), 1500u);
  run.report.mBytesTotal = 4000;
  EXPECT_EQ(run.engine.GetProgressPayload()["BytesRemaining"], 2500);
}

TEST(ConfigurationStateTest, EveryReloadDuringTheRunIsKeptInTheReport) {
  EngineWorld world;
  // The world's first load is told on the pool: once its delivery is over it cannot reach the engine late and
  // overwrite the state of the load below (states are kept per second).
  ASSERT_TRUE(test::WaitUntil(
      [&world] { return !world.mTaskmaster.HasTaskContaining("Notify subscribers: ConfigurationLoaded"); }));
  EngineUnderTest run(world);
  // Handlers of one channel run in order: this one runs after the engine's.
  Gate delivered;
  boost::signals2::scoped_connection after(world.mDispatcher.Subscribe(
      "ConfigurationLoaded", [&delivered](boost::shared_ptr<DispatcherEvent>) { delivered.Open(); }));
  world.LoadConfiguration(R"("Marker": 1)");
  ASSERT_TRUE(delivered.Wait());
  const std::map<std::string, std::string> states = run.report.GetConfigStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_THAT(states.begin()->second, HasSubstr("Marker"));
  LogCapture log;
  run.report.DumpConfigStates();
  EXPECT_THAT(log.Messages("WARN"), Contains(HasSubstr("config state at " + states.begin()->first + " was ")));
}

// The "StartCleanup" events published on the world's dispatcher.
class CleanupEvents {
 public:
  explicit CleanupEvents(EngineWorld& world)
      : mConnection(world.mDispatcher.Subscribe("StartCleanup", [this](boost::shared_ptr<DispatcherEvent> event) {
          boost::lock_guard<boost::mutex> lock(mMutex);
          mPayloads.push_back(event->GetPayload());
          mArrived.Open();
        })) {}
  // The first event's payload; fails when none arrives.
  nlohmann::json First() {
    EXPECT_TRUE(mArrived.Wait());
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mPayloads.empty() ? nlohmann::json() : mPayloads.front();
  }

 private:
  boost::mutex mMutex;
  std::vector<nlohmann::json> mPayloads;
  Gate mArrived;
  boost::signals2::scoped_connection mConnection;
};

TEST(CleanupSchedulingTest, DueWeekPublishesTheVolumeWithItsPasswordForTheAgent) {
  EngineWorld world;
  const std::filesystem::path bootstrapFile = world.mFolders.Get() / "bootstrap.json";
  std::ofstream(bootstrapFile) << R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false, "Password": ""})";
  world.mConfiguration.Bootstrap(Path(bootstrapFile.string()));
  world.mConfiguration.SetAgentRegistration(SecureString(CleanString("key")), 1, "", "");
  world.mConfiguration.SetVolumeEncryptionPassword(test::kVolumeUri, CleanString("volume secret"));
  CleanupEvents events(world);
  EngineUnderTest run(world);
  // A new vault was never cleaned: its cleanup week is due.
  run.engine.ExecuteOpenDb();
  ASSERT_TRUE(run.engine.IsCleanupNeeded());
  run.engine.ScheduleCleanupIfNeeded();

  nlohmann::json payload = events.First();
  const std::string encrypted = payload["VolumeSource"]["Password"];
  EXPECT_EQ(test::PlainText(test::FixedKeyPair(2).PrivateDecrypt(encrypted).Get()), "volume secret");
  payload["VolumeSource"].erase("Password");
  EXPECT_EQ(payload, nlohmann::json::parse(std::string(R"({"CleanupId": "", "VolumeSource": {
      "EncryptionEnabled": false, "NetworkDrives": "", "BackupVaultId": ")") +
                                           test::kVaultId + R"(", "Uri": ")" + test::kVolumeUri + R"("}})"));
}

TEST(CleanupSchedulingTest, NothingWhenNotDueOrAlreadyQueued) {
  EngineWorld world;
  CleanupEvents events(world);
  {
    // At the vault's first week nothing is due for a vault never cleaned.
    VaultBackupEngine::Seams seams = world.MakeSeams();
    seams.clock = [] { return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)); };
    EngineUnderTest run(world, std::move(seams));
    run.engine.ExecuteOpenDb();
    EXPECT_FALSE(run.engine.IsCleanupNeeded());
    LogCapture log;
    run.engine.ScheduleCleanupIfNeeded();
    EXPECT_THAT(log.Messages("DEBUG"), Contains("No cleanup will be scheduled at this time"));
  }
  {
    // Due, but a cleanup task is listed by the pool (here: running, held at a gate). The task shares the gates, so
    // that they outlive its last touch of them whenever the pool lets it go.
    auto release = std::make_shared<Gate>();
    auto running = std::make_shared<Gate>();
    world.mTaskmaster.Queue(new Task(
        "Cleanup cleanupid=7",
        [release, running] {
          running->Open();
          release->Wait();
        },
        IMMEDIATE_SCHEDULE));
    ASSERT_TRUE(running->Wait());
    EngineUnderTest run(world);
    run.engine.ExecuteOpenDb();
    EXPECT_TRUE(run.engine.IsCleanupNeeded());
    LogCapture log;
    run.engine.ScheduleCleanupIfNeeded();
    EXPECT_THAT(log.Messages("DEBUG"), Contains("A cleanup is already queued, not scheduling another one."));
    release->Open();
  }
  // Nothing was published: a later event is the first one to arrive.
  world.mDispatcher.Publish("StartCleanup", nlohmann::json{{"marker", true}}, false);
  EXPECT_EQ(events.First(), (nlohmann::json{{"marker", true}}));
}

TEST(ShadowCopySwitchTest, OnlyTheDefaultTurnsThemOnAndAnySwitchTurnsThemOff) {
  struct Row {
    const char* name;
    bool byDefault;
    std::optional<std::string> disableVss;  // the configuration's "BackupControls.DisableVss", JSON text
    std::optional<std::string> registry;    // "VssDisable"
    bool using_;
    bool errorLine;
  };
  const std::vector<Row> rows = {
      {"off by default, nothing set", false, std::nullopt, std::nullopt, false, true},
      {"off by default, configuration 0 does not turn them on", false, "0", std::nullopt, false, false},
      {"on by default, configuration 0", true, "0", std::nullopt, true, false},
      {"configuration 1 with registry no", true, "1", "no", false, false},
      {"configuration text true is no integer", true, "\"true\"", std::nullopt, true, true},
      {"registry Yes", true, "0", "Yes", false, false},
      {"registry yES is not a true text", true, "0", "yES", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineWorld world;
    world.LoadConfiguration(row.disableVss ? R"("BackupControls": {"DisableVss": )" + *row.disableVss + "}"
                                           : std::string());
    if (row.registry) {
      ASSERT_TRUE(CreateRegistryString(kAgentRegistryKey, "VssDisable", *row.registry));
    }
    VaultBackupEngine::Seams seams = world.MakeSeams();
    seams.shadowCopiesByDefault = [&row] { return row.byDefault; };
    EngineUnderTest run(world, std::move(seams));
    LogCapture log;
    EXPECT_EQ(run.engine.UsingShadowCopy(), row.using_);
    EXPECT_THAT(log.Messages("INFO"), Contains(row.using_ ? "Using VSS" : "VSS disabled"));
    EXPECT_EQ(!log.Messages("ERROR").empty(), row.errorLine);
    if (!row.registry) {
      EXPECT_THAT(log.Messages("INFO"), Contains("VSS disabled registry flag: <null>"));
      EXPECT_THAT(log.Messages("INFO"), Contains("VSS skip-cleanup registry flag: <null>"));
    }
  }
}

// Runs the commands as the Windows tools would answer them; the create command may fail or be interrupted.
class ScriptedHost : public ShadowCopyHost {
 public:
  CommandResult Run(const Args& arguments) override {
    commands.push_back(arguments);
    if (fault) {
      fault(arguments);
    }
    if (arguments.size() > 3 && arguments[1] == "create") {
      if (arguments[3] == "/for=D:") {
        return {1, "Error: the drive cannot be copied"};
      }
      return {0, "Successfully created shadow copy\r\n    Shadow Copy ID: " + kNewId +
                     "\r\n    Shadow Copy Volume Name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\r\n"};
    }
    return {0, ""};
  }
  bool FolderExists(const Path&) override { return true; }
  void CreateFolders(const Path&) override {}

  static inline const std::string kOldId = "{11111111-2222-3333-4444-555555555555}";
  static inline const std::string kNewId = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
  std::vector<Args> commands;
  std::function<void(const Args&)> fault;
};

class ShadowCopyFlowTest : public ::testing::Test {
 protected:
  ShadowCopyFlowTest() { RegistryShadowCopyRecords().Write(ScriptedHost::kOldId, "\\\\?\\old"); }

  // An engine whose inclusions are the given patterns, with shadow copies through the scripted host.
  std::unique_ptr<EngineUnderTest> Engine(const std::vector<std::string>& patterns) {
    VaultBackupEngine::Seams seams = mWorld.MakeSeams();
    seams.shadowCopies = &mShadowCopies;
    seams.shadowCopiesByDefault = [] { return true; };
    VaultBackupEngine::Settings settings = mWorld.MakeSettings();
    settings.mInclusions->clear();
    for (const std::string& pattern : patterns) {
      settings.mInclusions->emplace_back(pattern, FsFilter::Folder);
    }
    return std::make_unique<EngineUnderTest>(mWorld, settings, std::move(seams));
  }

  EngineWorld mWorld;
  ScriptedHost mHost;
  RegistryShadowCopyRecords mRecords;
  ShadowCopies mShadowCopies{mHost, mRecords};
};

TEST_F(ShadowCopyFlowTest, OldCopiesClearedRootedPatternsCopiedAndTheSourceSwitched) {
  auto run = Engine({"C:\\data", "relative-pattern"});
  ASSERT_TRUE(run->engine.UsingShadowCopy());
  LogCapture log;
  run->engine.CreateShadowCopies();

  ASSERT_GE(mHost.commands.size(), 2u);
  EXPECT_EQ(mHost.commands.front(),
            (Args{"vssadmin", "delete", "shadows", "/quiet", "/shadow=" + ScriptedHost::kOldId}));
  EXPECT_THAT(mHost.commands, Contains(Args{"vssadmin", "create", "shadow", "/for=C:"}));
  EXPECT_EQ(mRecords.ReadAll(), (std::map<std::string, std::string>{
                                    {ScriptedHost::kNewId, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3"}}));
  EXPECT_THAT(log.Messages("INFO"), Contains("Checking pattern for VSS: relative-pattern"));
  const auto* chroot = dynamic_cast<const ChrootFs*>(run->engine.GetSourceFs().get());
  ASSERT_NE(chroot, nullptr);
  EXPECT_EQ(chroot->GetRoot().GetText(), (mWorld.CacheFolder() / "vss").string());
}

TEST_F(ShadowCopyFlowTest, AFailedDriveKeepsTheLiveSourceAndAStopPassesOn) {
  {
    auto run = Engine({"C:\\data", "D:\\more"});
    ASSERT_TRUE(run->engine.UsingShadowCopy());
    LogCapture log;
    run->engine.CreateShadowCopies();
    EXPECT_THAT(log.Messages("ERROR"),
                Contains(HasSubstr("exception: VSS snapshot failed! Proceeding with normal backup.: ")));
    EXPECT_EQ(run->engine.GetSourceFs(), mWorld.mSource);
    // The first drive's copy stays remembered for the next run's clearing.
    EXPECT_EQ(mRecords.ReadAll().count(ScriptedHost::kNewId), 1u);
  }
  {
    // Skip-cleanup leaves the old copies; an interruption in a command is a stop and goes on.
    ASSERT_TRUE(CreateRegistryString(kAgentRegistryKey, "VssSkipCleanup", "yes"));
    mHost.commands.clear();
    mHost.fault = [](const Args& arguments) {
      if (arguments[1] == "create") {
        throw boost::thread_interrupted();
      }
    };
    auto run = Engine({"C:\\data"});
    ASSERT_TRUE(run->engine.UsingShadowCopy());
    EXPECT_THROW(run->engine.CreateShadowCopies(), boost::thread_interrupted);
    for (const Args& command : mHost.commands) {
      EXPECT_NE(command[1], "delete");
    }
  }
}

}  // namespace
}  // namespace zel
