// The backup manager's start handlers: what each request queues (task name, group, the job's inputs) and
// publishes, and how a malformed request ends (logged with its secrets redacted, nothing queued or published).

#include "jobs/BackupManager.h"

#include "ManagerTestSupport.h"
#include "config/BackupConfig.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "jobs/Backup.h"
#include "jobs/BackupPreview.h"
#include "jobs/Cleanup.h"
#include "jobs/JobNames.h"
#include "jobs/Restore.h"
#include "support/LogCapture.h"
#include "tasks/PoolTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace zel::test {
namespace {

using nlohmann::json;

// Both volumes sit on one host and under one account and differ only in the last path segment. A
// request for ".../vol-z" therefore has to be refused on its path, since its host matches a
// configured volume.
const std::string kUriA = "https://storage.test/v1/acct/vol-a";  // encrypted, the agent holds its password
const std::string kUriB = "https://storage.test/v1/acct/vol-b";  // not encrypted, no password held
const std::string kFailoverUriB = "https://storage-2.test/v1/acct/vol-b";

// Configuration of two volumes and three backup configurations. cfg-1 and cfg-3 point at volume A
// with cfg-2 for volume B between them, so a cleanup of A has to pick out two entries that are not
// adjacent. Volume B is at index 1 of "Volumes", which the test with a duplicated volume relies
// on.
std::string Document() {
  // nlohmann turns a braced list into an object when every element is a pair starting with a
  // string, and into an array otherwise. The extra brace level around the volumes and the
  // configurations is what makes them arrays of objects; dropping it changes the document's shape.
  return json{{"Volumes",
               {{{"Uri", kUriA}, {"EncryptionEnabled", true}, {"NetworkDrives", ""}, {"BackupVaultId", "vault-a"}},
                {{"Uri", kUriB},
                 {"FailoverUri", kFailoverUriB},
                 {"EncryptionEnabled", false},
                 {"NetworkDrives", ""},
                 {"BackupVaultId", "vault-b"}}}},
              {"BackupConfigurations",
               {{{"Id", "cfg-1"}, {"VolumeUri", kUriA}, {"Name", "one"}},
                {{"Id", "cfg-2"}, {"VolumeUri", kUriB}, {"Name", "two"}},
                {{"Id", "cfg-3"}, {"VolumeUri", kUriA}, {"Name", "three"}}}}}
      .dump();
}

// googletest builds a new fixture, and so a new mWorld, for each test. Tests that need an empty
// queue for each row, or another document, build a ManagerWorld of their own and configure it
// themselves; such a world gets no volume password unless the test sets one.
class BackupManagerTest : public ::testing::Test {
 protected:
  BackupManagerTest() {
    mWorld.Configure(Document());
    // Cleanup requests for volume A are accepted only with this same plaintext: the tests encrypt
    // "secret-a" for the accepted case and "guess" for the refused one.
    mWorld.Holder().SetVolumeEncryptionPassword(kUriA, CleanString("secret-a"));
  }

  // The WARN texts logged while the action ran.
  static std::string WarningsOf(const LogCapture& capture) {
    // Joining the texts lets a test search for a fragment without knowing which record carries it.
    // With no warnings the result is empty, so a search for an expected text fails and the test
    // prints nothing after it.
    std::string all;
    for (const std::string& message : capture.Messages("WARN")) {
      all += message + "\n";
    }
    return all;
  }

  ManagerWorld mWorld;
};

// ---- Identifiers ----

TEST(BackupManagerIdentifiersTest, IdsAreStringsOrIntegersOfAnyWidthAndConfigurationIdsLoseOnePairOfQuotes) {
  // Parsed from text so that each number gets the type the parser gives it: 305 is unsigned, -12
  // is signed, and "huge" is 2^64 - 1, which fits only an unsigned 64-bit integer.
  const json payload = json::parse(R"({"s": "abc", "n": 305, "big": 9007199254740993, "neg": -12,
      "huge": 18446744073709551615, "cfgString": "42", "cfgNumber": 42, "quoted": "\"x\"", "b": true})");
  EXPECT_EQ(BackupManager::GetStringOrInteger(payload, "s"), "abc");
  EXPECT_EQ(BackupManager::GetStringOrInteger(payload, "n"), "305");
  // This is 2^53 + 1, which a double cannot hold: a conversion by way of floating point would give
  // 9007199254740992.
  EXPECT_EQ(BackupManager::GetStringOrInteger(payload, "big"), "9007199254740993");
  EXPECT_EQ(BackupManager::GetStringOrInteger(payload, "neg"), "-12");
  // Read as a signed 64-bit integer this value would come out as -1.
  EXPECT_EQ(BackupManager::GetStringOrInteger(payload, "huge"), "18446744073709551615");
  EXPECT_EQ(BackupManager::GetConfigurationId(payload, "cfgString"), "42");
  EXPECT_EQ(BackupManager::GetConfigurationId(payload, "cfgNumber"), "42");
  // The value is the three characters "x" with its quotes. Its JSON text escapes them and adds an
  // outer pair; only that outer pair is taken off, so the backslashes stay in the result.
  EXPECT_EQ(BackupManager::GetConfigurationId(payload, "quoted"), R"(\"x\")");
  // Unlike GetStringOrInteger, which refuses a boolean below, the configuration id is accepted
  // with any type tried here and becomes its JSON text.
  EXPECT_EQ(BackupManager::GetConfigurationId(payload, "b"), "true");
  // One value for each JSON type that is neither string nor integer. 1.5 stands for the reals: it
  // must be refused, not rounded to an id.
  for (const json& value : {json(true), json(nullptr), json(1.5), json::array(), json::object()}) {
    SCOPED_TRACE(value.dump());
    ExpectError(
        [&] {
          BackupManager::GetStringOrInteger(json{{"id", value}}, "id");
        },
        ExCode::AssertFailed, "Type must be string or int");
  }
  // An absent key is a different failure from a wrong type: the JSON library's own exception
  // leaves the function unchanged, and the handler gives it a code later (4006 for StartBackup).
  EXPECT_THROW(BackupManager::GetStringOrInteger(payload, "missing"), json::out_of_range);
}

// ---- Backups and previews ----

TEST_F(BackupManagerTest, StartBackupQueuesAManualBackupAndPublishesQueued) {
  struct Row {
    const char* name;
    json backupId;
    json configurationId;
    std::string expectedBackupId;
  };
  // 4294967301 is 2^32 + 5, so an id cut to 32 bits would show up as "5". The first two rows must
  // give the same texts whether the ids arrive as numbers or as strings.
  const std::vector<Row> rows = {
      {"integer id, number configuration", 305, 17, "305"},
      {"string id, string configuration", "305", "17", "305"},
      {"id beyond 32 bits", 4294967301LL, "17", "4294967301"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world for each row keeps the queue and the event list to that row's request, which the
    // index 0 and the exact event list below depend on.
    ManagerWorld world;
    world.Configure(Document());
    world.Manager().OnStartBackup(ManagerWorld::Event(
        "StartBackup", {{"BackupId", row.backupId}, {"BackupConfigurationId", row.configurationId}}));
    const Backup* job = world.OnlyJob<Backup>();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(world.Queued()[0].name,
              "Manual backup with backup_id = " + row.expectedBackupId + " configuration_id = 17 ");
    EXPECT_EQ(world.Queued()[0].group, "Backup and Restore Operations");
    EXPECT_EQ(job->GetBackupId(), row.expectedBackupId);
    EXPECT_EQ(job->GetBackupConfigurationId(), "17");
    EXPECT_EQ(job->GetRequestId(), "req-1");
    EXPECT_EQ(job->GetCacheDirectory().ToString(), world.CacheFolder().ToString());
    EXPECT_EQ(job->GetVssDirectory().ToString(), (world.Folder() / "vss").string());
    // Compared by address: the job must hold the very pool the world runs, not another instance.
    EXPECT_EQ(job->GetServices().taskmaster, &world.mPool);
    EXPECT_EQ(world.Waiting(" backup with backup_id = ").size(), 1u);
    // Both ids are published as strings even where the request carried numbers. Comparing the
    // whole list also shows that nothing but this one event was published.
    EXPECT_EQ(world.Events(), std::vector<std::string>{R"(BackupQueued {"BackupConfigurationId":"17","BackupId":")" +
                                                       row.expectedBackupId + R"("})"});
  }
}

TEST_F(BackupManagerTest, AMalformedStartBackupQueuesAndPublishesNothing) {
  struct Row {
    const char* name;
    json payload;
    std::string expectedWarning;
  };
  // In the first three rows the configuration id is valid, so only "BackupId" can cause the
  // failure. The type check reports 9001, while a missing key is a JSON library exception that the
  // handler reports under 4006.
  const std::vector<Row> rows = {
      {"id true", {{"BackupId", true}, {"BackupConfigurationId", 1}}, "Ex Code(9001): Type must be string or int"},
      {"id null", {{"BackupId", nullptr}, {"BackupConfigurationId", 1}}, "Ex Code(9001): Type must be string or int"},
      {"id real", {{"BackupId", 1.5}, {"BackupConfigurationId", 1}}, "Ex Code(9001): Type must be string or int"},
      {"id missing", {{"BackupConfigurationId", 1}}, "Ex Code(4006): [json.exception.out_of_range.403] key 'BackupId'"},
      {"configuration missing", {{"BackupId", 1}}, "Ex Code(4006): [json.exception.out_of_range.403] key 'Backup"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Opened anew for each row, so a warning left by an earlier row cannot satisfy this one.
    const LogCapture capture;
    mWorld.Manager().OnStartBackup(ManagerWorld::Event("StartBackup", row.payload));
    const std::string warnings = WarningsOf(capture);
    // The full text is the one built where the failure arose; the handler's frames do not change it.
    EXPECT_NE(warnings.find(row.expectedWarning), std::string::npos) << warnings;
  }
  // Checked once after the loop because all rows share mWorld: a job or event from any of them
  // would still be there.
  EXPECT_TRUE(mWorld.Queued().empty());
  EXPECT_TRUE(mWorld.Events().empty());
}

// Refused requests are told in a bounded number of lines: the first few of a minute in full (the payload redacted,
// then the error), the others counted in one line when the minute is over, or when the manager goes. A million
// StartBackups without identifiers wrote 517 MB of log, 517 bytes each.
TEST_F(BackupManagerTest, RefusedRequestsAreToldInABoundedNumberOfLines) {
  const auto refuse = [this](int count) {
    for (int i = 0; i < count; ++i) {
      mWorld.Manager().OnStartBackup(ManagerWorld::Event("StartBackup", json::object()));
    }
  };
  // Counts the records of one level that contain the text, so a test can tell the payload line
  // (ERROR) from the error line (WARN) of the same refusal.
  const auto count = [](const LogCapture& capture, const std::string& level, const std::string& text) {
    const std::vector<std::string> messages = capture.Messages(level);
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
      return message.find(text) != std::string::npos;
    }));
  };
  const std::string more = "more requests refused, not told one by one";
  // The payload is an empty object, yet the error names the configuration id: the handler reads
  // that key before "BackupId", and the first missing key ends the request.
  const std::string error = "Ex Code(4006): [json.exception.out_of_range.403] key 'BackupConfigurationId' not found";
  {
    const LogCapture capture(log4cxx::Level::getDebug());
    // All 1000 fall into one window because the test does not move mNow meanwhile.
    refuse(1000);
    // An empty payload is logged as "{}", so each such ERROR record is one refusal told in full,
    // and the WARN with the error text is its second line.
    EXPECT_EQ(count(capture, "ERROR", "{}"), BackupManager::kRefusalsToldInFull);
    EXPECT_EQ(count(capture, "WARN", error), BackupManager::kRefusalsToldInFull);
    // The bound leaves up to four records for each refusal told in full. It is taken at debug
    // level, so a quieter line written for every request would break it too.
    EXPECT_LT(capture.Records().size(), 4 * BackupManager::kRefusalsToldInFull);
    EXPECT_EQ(count(capture, "WARN", more), 0u);
  }
  {
    // The minute is over: the count first, then the next refusal in full.
    const LogCapture capture(log4cxx::Level::getDebug());
    // Moving the clock by exactly one window is enough to end it; the summary then gives the
    // elapsed time as 60 seconds.
    mWorld.mNow = mWorld.mNow.load() + BackupManager::kRefusalWindow;
    // This number has to stay above kRefusalsToldInFull: the new window must again reach its limit
    // and leave some refusals over for the last check of the test.
    refuse(20);
    const std::vector<std::string> warnings = capture.Messages("WARN");
    ASSERT_FALSE(warnings.empty());
    // The summary has to be the first warning, ahead of the refusal that set it off, so that the
    // log reads in the order things happened.
    EXPECT_EQ(warnings[0], std::to_string(1000 - BackupManager::kRefusalsToldInFull) + " " + more + " {seconds=60}");
    EXPECT_EQ(count(capture, "WARN", error), BackupManager::kRefusalsToldInFull);
  }
  {
    // A request that is taken is told as ever.
    const LogCapture capture(log4cxx::Level::getDebug());
    // Sent while the limit for refusals is already used up in this window: the limit holds back
    // refusals, not the lines of a request that is accepted.
    mWorld.Manager().OnStartBackup(ManagerWorld::Event("StartBackup", {{"BackupId", 7}, {"BackupConfigurationId", 9}}));
    EXPECT_EQ(count(capture, "INFO", "STAGE: Scheduling backup (backup_id = 7, configuration_id = 9)"), 1u);
    EXPECT_EQ(mWorld.Queued().size(), 1u);
  }
  // The capture has to be open before the manager goes, since the last summary is written as it
  // goes.
  const LogCapture capture(log4cxx::Level::getDebug());
  mWorld.DropManager();
  // Of the 20 refusals in the second window, 4 were left over, which means 16 were told in full.
  // The clock has not moved since that window opened, hence 0 seconds. The 4 is a literal, so a
  // change of kRefusalsToldInFull needs a change here.
  EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{"4 " + more + " {seconds=0}"});
}

// With no request after them, the refusals not told are counted in one line once the window is over (a window of a
// test's own, on the steady clock): told in full or counted, each refusal is told.
TEST_F(BackupManagerTest, TheCountOfTheRefusalsIsToldWhenTheWindowIsOver) {
  // Built by hand because the window's length has to be set before the manager is constructed. No
  // clock is given, so the time that passes is real.
  BackupManager::Seams seams;
  seams.services.taskmaster = &mWorld.mPool;
  seams.services.dispatcher = &mWorld.mDispatcher;
  seams.services.configuration = &mWorld.Holder();
  // Short enough for the test to wait out the window.
  seams.refusalWindow = std::chrono::milliseconds(300);
  // Declared before the manager, so it is destroyed after it and still captures whatever the
  // manager writes while going.
  const LogCapture capture(log4cxx::Level::getDebug());
  BackupManager manager(mWorld.CacheFolder(), mWorld.CacheFolder(), false, seams);
  constexpr std::uint64_t kRefused = 40;
  for (std::uint64_t i = 0; i < kRefused; ++i) {
    manager.OnStartBackup(ManagerWorld::Event("StartBackup", json::object()));
  }
  // Adds one for each payload line and the leading number of each summary line: with 16 told in
  // full, the other 24 come from summaries. The sum is used because a slow machine may spread the
  // loop over two windows, which changes the split but not the total.
  const auto told = [&capture] {
    std::uint64_t count = 0;
    for (const std::string& message : capture.Messages("ERROR")) {
      count += message == "{}" ? 1 : 0;
    }
    for (const std::string& message : capture.Messages("WARN")) {
      if (const std::size_t more = message.find(" more requests refused"); more != std::string::npos) {
        // The summary starts with its count, so the text before the phrase is just the number.
        count += std::stoull(message.substr(0, more));
      }
    }
    return count;
  };
  // The manager has to write the summary by itself here: no further request arrives, and the
  // manager is still alive while the test waits.
  EXPECT_TRUE(WaitUntil([&] { return told() == kRefused; })) << told();
}

// A request whose "BackupId" nests 20,000 or 100,000 arrays deep fails alone, as any malformed request does: its
// payload is logged redacted in a short line (the redaction stops at the bound of outside JSON), nothing is queued
// or published, and the next request is served.
TEST_F(BackupManagerTest, AStartBackupNestedTooDeepFailsAloneWithAShortLog) {
  for (const std::size_t depth : {std::size_t{20000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    // The configuration id is valid because it is read first; otherwise the request would fail
    // before the nested value is looked at.
    json payload = {{"BackupConfigurationId", 9}};
    json* at = &payload["BackupId"];
    // Builds the nesting from the outside in without recursion: each step replaces the innermost
    // value with an array of one null and moves to that null. A depth of 2 gives [[null]]. The
    // pointer stays valid because nothing around it is changed.
    for (std::size_t i = 0; i < depth; ++i) {
      *at = json::array({nullptr});
      at = &(*at)[0];
    }
    const LogCapture capture;
    // Moved into the event: the test's own copy would recurse as deep.
    mWorld.Manager().OnStartBackup(boost::make_shared<DispatcherEvent>("StartBackup", "req-deep", std::move(payload),
                                                                       DispatcherEvent::kSourceEndpoint, true));
    std::size_t redacted = 0;
    for (const LogRecord& record : capture.Records()) {
      // Written out in full, the deeper value alone takes over 200,000 characters (100,000
      // brackets on each side), so a record below 4096 shows that the payload was cut.
      EXPECT_LT(record.message.size(), 4096u) << record.level;
      if (record.level == "ERROR" && record.message.find("\"<nested too deep>\"") != std::string::npos) {
        ++redacted;
      }
    }
    // Exactly one payload line for each depth: the marker must be there, and the refusal must not
    // be logged twice.
    EXPECT_EQ(redacted, 1u);
    // An array is not a string or integer at any depth, so the error is the same as for a shallow
    // value of the wrong type.
    EXPECT_NE(WarningsOf(capture).find("Ex Code(9001): Type must be string or int"), std::string::npos);
    EXPECT_TRUE(mWorld.Queued().empty());
    EXPECT_TRUE(mWorld.Events().empty());
  }
  // Sent to the same manager that refused both nested requests.
  mWorld.Manager().OnStartBackup(ManagerWorld::Event("StartBackup", {{"BackupId", 3}, {"BackupConfigurationId", 9}}));
  EXPECT_EQ(mWorld.Waiting(" configuration_id = 9 "),
            std::vector<std::string>{"Manual backup with backup_id = 3 configuration_id = 9 "});
}

TEST_F(BackupManagerTest, TwoRequestsForOneConfigurationQueueTwoBackups) {
  mWorld.Manager().OnStartBackup(ManagerWorld::Event("StartBackup", {{"BackupId", 1}, {"BackupConfigurationId", 9}}));
  mWorld.Manager().OnStartBackup(ManagerWorld::Event("StartBackup", {{"BackupId", 2}, {"BackupConfigurationId", 9}}));
  // Neither request replaces or absorbs the other, and the two wait in the order they came.
  EXPECT_EQ(mWorld.Waiting(" configuration_id = 9 "),
            (std::vector<std::string>{"Manual backup with backup_id = 1 configuration_id = 9 ",
                                      "Manual backup with backup_id = 2 configuration_id = 9 "}));
  EXPECT_EQ(mWorld.Events().size(), 2u);
}

TEST_F(BackupManagerTest, StartBackupPreviewQueuesAPreviewAndRefusesANumericPreviewId) {
  mWorld.Manager().OnStartBackupPreview(
      ManagerWorld::Event("StartBackupPreview", {{"BackupPreviewId", "p-1"}, {"BackupConfigurationId", "17"}}));
  // The first, valid preview stays in the queue and is the baseline for the refused one below.
  const BackupPreview* job = mWorld.OnlyJob<BackupPreview>();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(mWorld.Queued()[0].name, "Backup preview with configuration_id =17");
  EXPECT_EQ(mWorld.Queued()[0].group, "Backup and Restore Operations");
  EXPECT_EQ(job->GetBackupPreviewId(), "p-1");
  EXPECT_EQ(job->GetBackupConfigurationId(), "17");

  const LogCapture capture;
  mWorld.Manager().OnStartBackupPreview(
      ManagerWorld::Event("StartBackupPreview", {{"BackupPreviewId", 5}, {"BackupConfigurationId", "17"}}));
  // Still 1: only the preview queued above.
  EXPECT_EQ(mWorld.Queued().size(), 1u);
  // A preview id is read strictly as a string, unlike a backup id, so the number 5 ends in the
  // JSON library's type error. This handler reports it under 4008, not StartBackup's 4006.
  EXPECT_NE(WarningsOf(capture).find("Ex Code(4008): [json.exception.type_error.302]"), std::string::npos);
  // Covers both requests: a preview publishes no queued event even when it is accepted, unlike a
  // backup.
  EXPECT_TRUE(mWorld.Events().empty());
}

TEST_F(BackupManagerTest, CommandsPublishedOnTheDispatcherReachTheHandlersUntilTheManagerIsGone) {
  // The result is not used: the manager has to exist before the command is published for its
  // handler to be reached.
  mWorld.Manager();
  mWorld.mDispatcher.Publish(*ManagerWorld::Event("StartBackup", {{"BackupId", 3}, {"BackupConfigurationId", 4}}),
                             false);
  // The handler is not called directly here, so the test waits for the event to appear before
  // comparing it.
  EXPECT_EQ(mWorld.WaitForEvent("BackupQueued"), R"(BackupQueued {"BackupConfigurationId":"4","BackupId":"3"})");

  // A second world in which Manager() is not called, so the manager in the block below is the only
  // one that could answer.
  ManagerWorld world;
  world.Configure(Document());
  {
    // The block ends the manager's life while the dispatcher lives on. The publish that follows
    // must find no handler of the destroyed manager still registered.
    BackupManager::Seams seams;
    seams.services.taskmaster = &world.mPool;
    seams.services.dispatcher = &world.mDispatcher;
    seams.services.configuration = &world.Holder();
    BackupManager manager(world.CacheFolder(), world.CacheFolder(), false, seams);
  }
  world.mDispatcher.Publish(*ManagerWorld::Event("StartBackup", {{"BackupId", 3}, {"BackupConfigurationId", 4}}), true);
  EXPECT_TRUE(world.Events().empty());
}

// ---- Restores ----

json RestoreRequest(const json& password) {
  // The password is a JSON value so that callers can pass a ciphertext, null or an empty string.
  // The snapshot id is above 2^32 and needs 64 bits. The stream filter is the first inclusion;
  // tests that edit the request reach it and the single exclusion by index 0.
  return {{"RestoreId", 42},
          {"RestoreBackupConfigurationId", "cfg-1"},
          {"RestoreFromSnapshotId", 5000000000LL},
          {"OverwriteFiles", true},
          {"Destination", "/srv/restore"},
          {"Inclusions",
           {{{"Pattern", "/data/db.dump"},
             {"Type", "Stream"},
             {"Script", "dump.sh"},
             {"Args", "--all --password=stream-secret"}},
            {{"Pattern", "/data/docs"}, {"Type", "Folder"}}}},
          {"Exclusions", {{{"Pattern", "*.tmp"}, {"Type", "Wildcard"}}}},
          {"VolumeSource",
           {{"Uri", kUriA},
            {"EncryptionEnabled", true},
            {"NetworkDrives", ""},
            {"BackupVaultId", "vault-a"},
            {"Password", password}}}};
}

TEST_F(BackupManagerTest, StartRestoreQueuesTheRestoreTheRequestDescribes) {
  const LogCapture capture;
  // The request carries the password encrypted, and the job must end up with the plaintext, which
  // is compared near the end.
  json request = RestoreRequest(mWorld.EncryptForAgent("restore-secret"));
  request["VolumeSource"]["DataServicesDomain"] = "https://data.example.test";
  // A member the volume view does not read, nested on purpose: it must neither fail the request
  // nor turn up in the job's tree.
  request["VolumeSource"]["Unread"] = {{"Nested", json::array({1, 2, 3})}};
  mWorld.Manager().OnStartRestore(ManagerWorld::Event("StartRestore", request, "req-7"));
  // The stream script's arguments may hold credentials: no log line shows them.
  for (const LogRecord& record : capture.Records()) {
    EXPECT_EQ(record.message.find("stream-secret"), std::string::npos) << record.message;
  }
  const Restore* job = mWorld.OnlyJob<Restore>();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(mWorld.Queued()[0].name, "Restore restore_id=42 with configuration_id = cfg-1, snapshot_id = 5000000000");
  EXPECT_EQ(mWorld.Queued()[0].group, "Backup and Restore Operations");
  EXPECT_EQ(job->GetRestoreId(), "42");
  EXPECT_EQ(job->GetBackupConfigurationId(), "cfg-1");
  EXPECT_EQ(job->GetSnapshotId(), 5000000000LL);
  EXPECT_EQ(job->GetDestination(), "/srv/restore");
  EXPECT_TRUE(job->GetOverwriteFiles());
  EXPECT_EQ(job->GetRequestId(), "req-7");
  // The stream inclusion is only logged: its script never reaches the job.
  EXPECT_EQ(*job->GetInclusions(), (FsFilterList{FsFilter("/data/docs", FsFilter::Folder)}));
  EXPECT_EQ(*job->GetExclusions(), (FsFilterList{FsFilter("*.tmp", FsFilter::Wildcard)}));
  EXPECT_EQ(job->GetVolumeConfig().GetUri(), kUriA);
  EXPECT_EQ(job->GetVolumeConfig().GetBackupVaultId(), "vault-a");
  EXPECT_TRUE(job->GetVolumeConfig().IsEncryptionEnabled());
  EXPECT_EQ(job->GetVolumeConfig().GetNetworkDrives(), "");
  EXPECT_EQ(job->GetVolumeConfig().GetDataServicesDomain(), "data.example.test");
  // The view holds the members it reads, as their texts, and nothing else of the volume source: not its password.
  boost::property_tree::ptree expected;
  // Comparing property trees also compares the order of their children, so these puts have to stay
  // in the order the view uses, here alphabetical.
  expected.put("BackupVaultId", "vault-a");
  expected.put("DataServicesDomain", "https://data.example.test");
  expected.put("EncryptionEnabled", "true");
  expected.put("NetworkDrives", "");
  expected.put("Uri", kUriA);
  EXPECT_TRUE(job->GetVolumeConfig().GetTree() == expected) << job->GetVolumeConfig().GetTree().size() << " members";
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on a mismatch, and
  // these are passwords.
  EXPECT_TRUE(job->GetVolumePassword() == SecureString(CleanString("restore-secret")));
  EXPECT_EQ(mWorld.Events(),
            std::vector<std::string>{R"(RestoreQueued {"BackupConfigurationId":"cfg-1","RestoreId":"42"})"});
}

// A restore of many inclusions logs a few lines with their counts, not a line for each: ten restores of 600,000
// wrote six million lines, pushed every earlier log out and kept the handler (and the commands it held) far behind
// the poller.
TEST_F(BackupManagerTest, ARestoreOfManyInclusionsLogsTheirCountsNotEachOne) {
  json request = RestoreRequest(nullptr);
  // The base request already has two inclusions, one of them a stream, and one exclusion. This
  // makes 10,002 and 10,001 entries in the request.
  for (int i = 0; i < 10000; ++i) {
    request["Inclusions"].push_back({{"Pattern", "/data/f" + std::to_string(i)}, {"Type", "File"}});
    request["Exclusions"].push_back({{"Pattern", "*.t" + std::to_string(i)}, {"Type", "Wildcard"}});
  }
  // Debug level, so that a line for each filter would be counted even if it were written at the
  // lowest level captured here.
  const LogCapture capture(log4cxx::Level::getDebug());
  mWorld.Manager().OnStartRestore(ManagerWorld::Event("StartRestore", request));
  const Restore* job = mWorld.OnlyJob<Restore>();
  ASSERT_NE(job, nullptr);
  // One fewer than the request holds, because the stream inclusion does not become a filter of the
  // job.
  EXPECT_EQ(job->GetInclusions()->size(), 10001u);
  EXPECT_EQ(job->GetExclusions()->size(), 10001u);
  EXPECT_LT(capture.Records().size(), 30u);
  const std::vector<std::string> infos = capture.Messages("INFO");
  // The logged size is that of the request's array, 10,002, before the stream is left out.
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Inclusions array size: 10002"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Exclusions array size: 10001"), infos.end());
}

TEST_F(BackupManagerTest, ARestoreWithoutPasswordGetsAnEmptyOne) {
  // Both null and an empty string mean "no password" and are accepted, even though the request
  // says the volume is encrypted. Leaving the key out is an error, as the malformed requests below
  // show.
  for (const json& password : {json(nullptr), json("")}) {
    ManagerWorld world;
    world.Configure(Document());
    json request = RestoreRequest(password);
    request["Inclusions"] = json::array();
    request["Exclusions"] = json::array();
    world.Manager().OnStartRestore(ManagerWorld::Event("StartRestore", request));
    const Restore* job = world.OnlyJob<Restore>();
    ASSERT_NE(job, nullptr);
    EXPECT_FALSE(job->GetVolumePassword().NotEmpty());
    // Empty arrays still give the job lists to point to, which are empty, not null.
    EXPECT_TRUE(job->GetInclusions()->empty());
    EXPECT_TRUE(job->GetExclusions()->empty());
  }
}

TEST_F(BackupManagerTest, AMalformedStartRestoreIsDroppedAndItsPasswordsNeverLogged) {
  const std::string ciphertext = mWorld.EncryptForAgent("restore-secret");
  struct Row {
    const char* name;
    // Spoils one thing in an otherwise valid request, so the expected error can only come from
    // that change.
    std::function<void(json&)> edit;
    std::string expected;  // in the WARN text
  };
  // JSON errors and the snapshot check end under the restore handler's 4016, while failed type or
  // filter checks keep 9001 and a password that cannot be decrypted keeps 5006. A real snapshot id
  // is refused, not cut to 5.
  const std::vector<Row> rows = {
      {"snapshot as a string", [](json& r) { r["RestoreFromSnapshotId"] = "5"; },
       "Ex Code(4016): RestoreFromSnapshotId must be an integer, not string"},
      {"snapshot as a real", [](json& r) { r["RestoreFromSnapshotId"] = 5.5; },
       "Ex Code(4016): RestoreFromSnapshotId must be an integer, not number"},
      {"stream without Args", [](json& r) { r["Inclusions"][0].erase("Args"); },
       "Ex Code(4016): [json.exception.out_of_range.403] key 'Args' not found"},
      {"stream among the exclusions", [](json& r) { r["Exclusions"][0]["Type"] = "Stream"; }, "Ex Code(9001)"},
      {"restore id a boolean", [](json& r) { r["RestoreId"] = false; }, "Ex Code(9001): Type must be string or int"},
      {"password missing", [](json& r) { r["VolumeSource"].erase("Password"); },
       "Ex Code(4016): [json.exception.out_of_range.403] key 'Password' not found"},
      {"password not decryptable", [](json& r) { r["VolumeSource"]["Password"] = std::string(512, 'a'); },
       "Ex Code(5006)"},
      {"filter not an object", [](json& r) { r["Exclusions"][0] = "*.tmp"; }, "Ex Code(4016): [json.exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json request = RestoreRequest(ciphertext);
    // A second secret under another member name: redaction has to cover it as well as "Password".
    request["VolumeSource"]["NewEncryptedPasswordHex"] = "hex-of-another-secret";
    row.edit(request);
    const LogCapture capture;
    mWorld.Manager().OnStartRestore(ManagerWorld::Event("StartRestore", request));
    bool payloadLogged = false;
    for (const LogRecord& record : capture.Records()) {
      // Searching for the first 32 characters also catches a log line that holds only the
      // beginning of the ciphertext.
      EXPECT_EQ(record.message.find(ciphertext.substr(0, 32)), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("hex-of-another-secret"), std::string::npos) << record.message;
      // The payload must be logged with the password's place marked. Leaving the payload out of
      // the log altogether would hide the secret too, but would not pass.
      payloadLogged = payloadLogged || (record.level == "ERROR" &&
                                        record.message.find("\"Password\":\"<redacted>\"") != std::string::npos);
    }
    // The row that removes "Password" has nothing to mark, so it is exempt from the check above.
    EXPECT_TRUE(payloadLogged || !request["VolumeSource"].contains("Password"));
    EXPECT_NE(WarningsOf(capture).find(row.expected), std::string::npos) << WarningsOf(capture);
  }
  EXPECT_TRUE(mWorld.Queued().empty());
  EXPECT_TRUE(mWorld.Events().empty());
}

// ---- Cleanups ----

json CleanupRequest(const json& cleanupId, const std::string& uri, const json& password, bool encrypted) {
  // "vault-x" belongs to no configured volume, so a job built from the request instead of the
  // configuration is recognised by its vault. The encryption flag is a separate argument so that a
  // request can contradict the volume it names.
  return {{"CleanupId", cleanupId},
          {"DeepValidation", true},
          {"VolumeSource",
           {{"Uri", uri},
            {"EncryptionEnabled", encrypted},
            {"NetworkDrives", ""},
            {"BackupVaultId", "vault-x"},
            {"Password", password}}}};
}

TEST_F(BackupManagerTest, StartCleanupQueuesACleanupOfTheConfiguredVolume) {
  mWorld.Manager().OnStartCleanup(
      ManagerWorld::Event("StartCleanup", CleanupRequest(8812, kUriA, mWorld.EncryptForAgent("secret-a"), true)));
  const Cleanup* job = mWorld.OnlyJob<Cleanup>();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(mWorld.Queued()[0].name, "Cleanup cleanupid=8812 ");
  EXPECT_EQ(mWorld.Queued()[0].group, "Backup and Restore Operations");
  EXPECT_EQ(job->GetCleanupId(), "8812");
  // The volume is the configured one, not the request's description of it.
  EXPECT_EQ(job->GetVolumeConfig().GetBackupVaultId(), "vault-a");
  EXPECT_TRUE(job->GetVolumePassword() == SecureString(CleanString("secret-a")));
  EXPECT_TRUE(job->GetDeepValidation());
  std::vector<std::string> configurations;
  for (const BackupConfig& config : job->GetBackupConfigs()) {
    configurations.push_back(config.GetId());
  }
  // The configurations whose volume is A, in document order; cfg-2 belongs to B and is left out.
  EXPECT_EQ(configurations, (std::vector<std::string>{"cfg-1", "cfg-3"}));
  EXPECT_EQ(mWorld.Events(), std::vector<std::string>{R"(CleanupQueued {"CleanupId":"8812"})"});
}

TEST_F(BackupManagerTest, AnEmptyCleanupIdIsAskedOfTheAccountService) {
  // Volume B needs no password, so the empty id is the only unusual thing in this request.
  mWorld.Manager().OnStartCleanup(ManagerWorld::Event("StartCleanup", CleanupRequest("", kUriB, nullptr, false)));
  const std::vector<FakeRequest> asked = mWorld.mFake.Requests("PUT", "/v1\\.0/cleanup/startscheduled");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, R"({"MachineAgentId":4242})");
  const Cleanup* job = mWorld.OnlyJob<Cleanup>();
  ASSERT_NE(job, nullptr);
  // The id comes from the service's answer, so the test does not fix its value. It checks instead
  // that the job, the task name and the event all carry the same one.
  EXPECT_FALSE(job->GetCleanupId().empty());
  EXPECT_EQ(mWorld.Queued()[0].name, "Cleanup cleanupid=" + job->GetCleanupId() + " ");
  EXPECT_EQ(mWorld.Events(), std::vector<std::string>{R"(CleanupQueued {"CleanupId":")" + job->GetCleanupId() + "\"}"});
}

// A cleanup the agent refuses (a volume not in the configuration: another container or account on a configured
// host; a password that is not the one it holds) is refused before the account service is asked for an
// identifier: no cleanup record is opened that nothing would finish.
TEST_F(BackupManagerTest, ACleanupTheAgentRefusesAsksTheAccountServiceNothing) {
  struct Row {
    const char* name;
    json request;
    ExCode::Type code;
  };
  // Each id is empty, which would make an accepted request ask the service for one. That no such
  // call is made therefore shows that the refusal came first.
  const std::vector<Row> rows = {
      {"another container", CleanupRequest("", "https://storage.test/v1/acct/vol-z", nullptr, false),
       ExCode::VolumeNotFound},
      {"another account", CleanupRequest("", "https://storage.test/v1/other/vol-a", nullptr, false),
       ExCode::VolumeNotFound},
      {"no password for a volume with one", CleanupRequest("", kUriA, nullptr, false), ExCode::VolumePassword},
      {"a wrong password", CleanupRequest("", kUriA, mWorld.EncryptForAgent("guess"), true), ExCode::VolumePassword},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LogCapture capture;
    mWorld.Manager().OnStartCleanup(ManagerWorld::Event("StartCleanup", row.request));
    EXPECT_TRUE(mWorld.mFake.Requests("PUT", "/v1\\.0/cleanup/startscheduled").empty());
    EXPECT_NE(WarningsOf(capture).find("Ex Code(" + std::to_string(row.code) + ")"), std::string::npos)
        << WarningsOf(capture);
  }
  EXPECT_TRUE(mWorld.Queued().empty());
  EXPECT_TRUE(mWorld.Events().empty());
}

// A configured volume named by another form of its address (its "FailoverUri", its host in other letters) is
// cleaned as that configured entry, like its "Uri": the identifier asked for is the one the cleanup runs under.
TEST_F(BackupManagerTest, ACleanupNamedByAnyAddressOfAConfiguredVolumeIsQueuedForThatVolume) {
  // The third form changes only the scheme and the host to capitals; the path keeps its letters.
  for (const std::string& uri : {kUriB, kFailoverUriB, std::string("HTTPS://STORAGE.test/v1/acct/vol-b")}) {
    SCOPED_TRACE(uri);
    ManagerWorld world;
    world.Configure(Document());
    world.Manager().OnStartCleanup(ManagerWorld::Event("StartCleanup", CleanupRequest("", uri, nullptr, false)));
    EXPECT_EQ(world.mFake.Requests("PUT", "/v1\\.0/cleanup/startscheduled").size(), 1u);
    const Cleanup* job = world.OnlyJob<Cleanup>();
    if (job == nullptr) {
      // Moves on to the next address where an ASSERT would end the whole test.
      continue;  // OnlyJob said why
    }
    // The job carries the configured "Uri" even when the request named the failover address.
    EXPECT_EQ(job->GetVolumeConfig().GetUri(), kUriB);
    EXPECT_EQ(job->GetVolumeConfig().GetBackupVaultId(), "vault-b");
    std::vector<std::string> configurations;
    for (const BackupConfig& config : job->GetBackupConfigs()) {
      configurations.push_back(config.GetId());
    }
    EXPECT_EQ(configurations, std::vector<std::string>{"cfg-2"});
    EXPECT_EQ(world.Events(),
              std::vector<std::string>{R"(CleanupQueued {"CleanupId":")" + job->GetCleanupId() + "\"}"});
  }
}

TEST_F(BackupManagerTest, TheDeepValidationFlagDefaultsToOff) {
  struct Row {
    const char* name;
    // Two kinds of "nothing" are told apart: no value leaves the key out of the request, while a
    // JSON null puts it in with a null.
    std::optional<json> flag;
    bool expected;
    bool warned;
  };
  // All rows end with the flag off, but only a missing key and a value of the wrong type are
  // warned about; an explicit null is accepted silently, like false.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, false, true},
      {"null", json(nullptr), false, false},
      {"not a boolean", json("yes"), false, true},
      {"false", json(false), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManagerWorld world;
    world.Configure(Document());
    json request = CleanupRequest(1, kUriB, nullptr, false);
    // CleanupRequest sets the flag to true, so it has to be removed first for the "missing" row to
    // be what it says.
    request.erase("DeepValidation");
    if (row.flag) {
      request["DeepValidation"] = *row.flag;
    }
    const LogCapture capture;
    world.Manager().OnStartCleanup(ManagerWorld::Event("StartCleanup", request));
    const Cleanup* job = world.OnlyJob<Cleanup>();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetDeepValidation(), row.expected);
    // Compares "the warning was found" with "a warning is expected", so an unwanted warning fails
    // the row as well as an absent one.
    EXPECT_EQ(WarningsOf(capture).find("Deep validation flag not provided to cleanup") != std::string::npos,
              row.warned);
  }
}

TEST_F(BackupManagerTest, ACleanupIsRefusedUnlessItsPasswordIsTheOneTheAgentHolds) {
  // Volume A's true password. It is also sent for volume B below, where it is refused because the
  // agent holds nothing to compare it with.
  const std::string right = mWorld.EncryptForAgent("secret-a");
  const std::string wrong = mWorld.EncryptForAgent("guess");
  struct Row {
    const char* name;
    json request;
    ExCode::Type code;
    std::string message;
  };
  // For volume A without a password, the request's own encryption flag decides the error: with
  // true the ciphertext assertion fails (9001), with false the request gets as far as "Password
  // required".
  const std::vector<Row> rows = {
      {"wrong password", CleanupRequest(1, kUriA, wrong, true), ExCode::VolumePassword,
       "User-supplied password is invalid"},
      {"password for a volume without one", CleanupRequest(1, kUriB, right, false), ExCode::VolumePassword,
       "User supplied a password but it could not be verified"},
      {"no password for a volume with one", CleanupRequest(1, kUriA, nullptr, false), ExCode::VolumePassword,
       "Password required"},
      {"encrypted without password", CleanupRequest(1, kUriA, nullptr, true), ExCode::AssertFailed,
       "!volume_password_ciphertext.empty()"},
      {"volume not configured", CleanupRequest(1, "https://storage.test/v1/acct/vol-z", nullptr, false),
       ExCode::VolumeNotFound,
       "Agent cannot clean a volume not in the configuration {volume_uri=https://storage.test/v1/acct/vol-z}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LogCapture capture;
    mWorld.Manager().OnStartCleanup(ManagerWorld::Event("StartCleanup", row.request));
    // Code and message are searched for as one string, so the text must follow its own code
    // directly and cannot come from another warning.
    EXPECT_NE(WarningsOf(capture).find("Ex Code(" + std::to_string(row.code) + "): " + row.message), std::string::npos)
        << WarningsOf(capture);
  }
  EXPECT_TRUE(mWorld.Queued().empty());
  EXPECT_TRUE(mWorld.Events().empty());
}

TEST_F(BackupManagerTest, TwoConfiguredVolumesWithTheRequestsUriGetACleanupEach) {
  ManagerWorld world;
  json document = json::parse(Document());
  // Appends a copy of volume B, so two configured entries share one "Uri".
  document["Volumes"].push_back(document["Volumes"][1]);
  world.Configure(document.dump());
  world.Manager().OnStartCleanup(ManagerWorld::Event("StartCleanup", CleanupRequest("7", kUriB, nullptr, false)));
  // Both cleanups run under the id the request gave; the second entry is neither merged with the
  // first nor given an id of its own.
  EXPECT_EQ(world.Waiting("Cleanup cleanupid="),
            (std::vector<std::string>{"Cleanup cleanupid=7 ", "Cleanup cleanupid=7 "}));
  EXPECT_EQ(world.Events().size(), 2u);
}

}  // namespace
}  // namespace zel::test
