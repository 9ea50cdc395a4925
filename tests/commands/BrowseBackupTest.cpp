// The browse-backup command over a vault database in the volume's local cache: the payload it answers with (both
// dialects of the configuration id, sizes and counts, MIME texts, 14-digit UTC times, folder texts), its failure
// answers and the task it queues.

#include "CommandsTestSupport.h"
#include "archive/VaultDbManager.h"
#include "commands/BrowseBackupCommand.h"
#include "config/VolumeConfig.h"
#include "tasks/RefusalTeller.h"
#include "tasks/Task.h"
#include "vaultdb/VaultRowsTestSupport.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <map>
#include <sstream>

namespace zel::test {
namespace {

constexpr const char* kVaultPassword = "vault password";

json VolumeSource(bool encrypted, const json& password = json()) {
  json source = VolumeEntry(encrypted);
  if (!password.is_null()) {
    source["Password"] = password;
  }
  return source;
}

json Payload(const json& configurationId, const std::string& pattern, const json& source = VolumeSource(false)) {
  return json{
      {"BackupConfigurationId", configurationId}, {"SnapshotId", 1}, {"Pattern", pattern}, {"VolumeSource", source}};
}

// A world with the volume's vault database in its local cache: configuration "cfg-a" (the account service's
// 42) with snapshot 1 of a Unix tree and a Windows tree.
class BackupWorld {
 public:
  explicit BackupWorld(std::int32_t apiVersion = 1)
      : mWorld(apiVersion), mCommand(boost::make_shared<BrowseBackupCommand>(mWorld.CachePath(), mWorld.Services())) {
    TestVaultDb db;
    db.Open(DatabaseFile());
    db.EnableBackupSearchCapability();
    db.Exec(
        "insert into backupconfigurations (backupconfigurationid, externalid, cleanupdays) values "
        "('cfg-a', '42', 30);");
    InsertSnapshot(db, 1, 1, "cfg-a");
    db.Exec(
        "insert into directories values (0, NULL, ''), (1, 0, '/'), (2, 1, '/data'), (3, 2, '/data/sub'), "
        "(4, 2, '/data/broken'), (5, 0, 'C:\\'), (6, 5, 'C:\\Users'), (7, 6, 'C:\\Users\\Bob'), (8, 1, '/neg');");
    const auto file = [&](std::int64_t id, std::int64_t directory, const char* name, int type, std::int64_t size,
                          const char* metadata = "{}", int notValid = 0) {
      InsertFile(db, {.fileId = id,
                      .directoryId = directory,
                      .name = name,
                      .type = type,
                      .config = "cfg-a",
                      .size = size,
                      .metadata = metadata,
                      .notValid = notValid});
    };
    file(10, 2, "report.txt", 0, 1024, R"({"ctime":1425565000,"mtime":1425565353,"target":""})");
    file(11, 2, "sub", 1, 0);
    file(12, 2, "link-file", 2, 7);
    file(13, 2, "link-dir", 3, 12);
    file(14, 2, "junction", 8, 0);
    file(15, 2, "stale.txt", 0, 5, "{}", 1);
    file(16, 2, "broken", 1, 0);
    file(17, 2, "ghost", 1, 0);  // a folder the records hold nothing of
    file(20, 3, "a", 0, 1);
    file(21, 3, "b", 0, 1);
    file(22, 3, "c", 1, 0);
    file(23, 4, "damaged", 0, 1, "not metadata");  // its folder cannot be listed
    file(30, 7, "notes.txt", 0, 3);
    file(40, 8, "negative", 0, -1);  // its folder's listing fails
  }

  std::string DatabaseFile() const {
    std::istringstream text(VolumeSource(false).dump());
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(text, tree);
    const VolumeConfig volume(mWorld.CachePath(), tree);
    VaultDbManager manager(volume.GetVaultCacheDirectory(), kVaultId, mWorld.Storage(), false, "", "");
    std::filesystem::create_directories(volume.GetVaultCacheDirectory().ToString());
    return manager.GetDbFilePath().ToString();
  }

  std::vector<Published> Browse(const json& payload, const std::string& requestId = "req-1") {
    mCommand->PerformCommand(Request("BrowseBackup", requestId, payload));
    return mWorld.TakePublished();
  }

  CommandWorld mWorld;
  boost::shared_ptr<BrowseBackupCommand> mCommand;
};

std::map<std::string, json> ItemsByName(const json& payload) {
  std::map<std::string, json> items;
  for (const json& item : payload.at("Items")) {
    items[item.at("Name").get<std::string>()] = item;
  }
  return items;
}

void ExpectFailureAnswer(const std::vector<Published>& published, const std::string& folder,
                         const std::string& configurationId) {
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].event.GetName(), "BackupBrowsed");
  EXPECT_EQ(published[0].event.GetRequestId(), "req-1");
  EXPECT_FALSE(published[0].event.GetSucceeded());
  EXPECT_FALSE(published[0].serialize);
  EXPECT_EQ(published[0].event.GetPayload(),
            (json{{"Folder", folder}, {"Items", json::array()}, {"BackupConfigurationId", configurationId}}));
}

TEST(BrowseBackupTest, AFolderIsListedWithCountsSizesMimeTextsAndTimes) {
  BackupWorld world;
  LogCapture capture;
  const std::vector<Published> published = world.Browse(Payload(42, "/data"));
  ASSERT_EQ(published.size(), 1u);
  const DispatcherEvent& response = published[0].event;
  EXPECT_EQ(response.GetName(), "BackupBrowsed");
  EXPECT_EQ(response.GetRequestId(), "req-1");
  EXPECT_TRUE(response.GetSucceeded());
  EXPECT_TRUE(published[0].serialize);
  EXPECT_EQ(response.GetPayload().at("Folder"), "/data/");

  const std::map<std::string, json> items = ItemsByName(response.GetPayload());
  struct Row {
    const char* name;
    std::uint64_t size;
    const char* mimeType;
    bool invalid;
  };
  const Row rows[] = {
      {"report.txt", 1024, "application/x-file", false},
      {"sub", 3, "application/x-directory", false},  // its entries, not their bytes
      {"ghost", 0, "application/x-directory", false},
      {"link-file", 7, "application/x-symlink-file", false},
      {"link-dir", 12, "application/x-symlink-directory", false},  // a link to a folder is not counted
      {"junction", 0, "application/x-junction", false},
      {"stale.txt", 5, "application/x-file", true},
  };
  EXPECT_EQ(items.size(), std::size(rows));  // the folder that cannot be counted is left out
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(items.count(row.name), 1u);
    const json& item = items.at(row.name);
    EXPECT_EQ(item.at("Size"), row.size);
    EXPECT_EQ(item.at("MimeType"), row.mimeType);
    EXPECT_EQ(item.at("Invalid"), row.invalid);
  }
  EXPECT_EQ(items.at("report.txt").at("TimeCreated"), "20150305141640");
  EXPECT_EQ(items.at("report.txt").at("TimeModified"), "20150305142233");
  EXPECT_FALSE(items.at("stale.txt").contains("TimeCreated"));
  EXPECT_FALSE(items.at("stale.txt").contains("TimeModified"));

  EXPECT_EQ(MessagesOf(capture, "BrowseBkp", "WARN"),
            std::vector<std::string>{"Could not sum contents of DB path {path=broken}"});
  const std::vector<std::string> errors = MessagesOf(capture, "BrowseBkp", "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error counting files in directory {dir_name=/data/broken, reason=", 0), 0u);
}

TEST(BrowseBackupTest, TheFolderTextGetsTheSeparatorItsTextSuggests) {
  BackupWorld world;
  struct Row {
    const char* pattern;
    const char* folder;
    std::map<std::string, std::uint64_t> items;  // name -> size
  };
  const Row rows[] = {
      {"C:\\Users", "C:\\Users\\", {{"Bob", 1}}},
      {"C:\\", "C:\\", {{"Users", 1}}},
      {"", "", {{"/", 2}, {"C:\\", 1}}},
      {"/data/sub", "/data/sub/", {{"a", 1}, {"b", 1}, {"c", 0}}},
      {"data", "data", {}},  // no separator to guess; no such folder in the records: an empty listing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    const std::vector<Published> published = world.Browse(Payload(42, row.pattern));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].event.GetSucceeded());
    EXPECT_EQ(published[0].event.GetPayload().at("Folder"), row.folder);
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& [name, item] : ItemsByName(published[0].event.GetPayload())) {
      sizes[name] = item.at("Size").get<std::uint64_t>();
    }
    EXPECT_EQ(sizes, row.items);
  }
}

TEST(BrowseBackupTest, TheConfigurationIdIsATextUnderApiVersion2AndAnIntegerBefore) {
  struct Row {
    std::int32_t apiVersion;
    json configurationId;
    bool answered;
  };
  const Row rows[] = {
      {1, 42, true}, {2, "42", true}, {2, 42, false}, {1, "42", false}, {1, 4.2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("API version " + std::to_string(row.apiVersion) + ", id " + row.configurationId.dump());
    BackupWorld world(row.apiVersion);
    if (row.answered) {
      const std::vector<Published> published = world.Browse(Payload(row.configurationId, "/data/sub"));
      ASSERT_EQ(published.size(), 1u);
      EXPECT_TRUE(published[0].event.GetSucceeded());
      EXPECT_EQ(published[0].event.GetPayload().at("Items").size(), 3u);
    } else {
      // A request that cannot be read is not answered.
      ExpectError([&] { world.Browse(Payload(row.configurationId, "/data/sub")); }, ExCode::MalformedData);
      EXPECT_TRUE(world.mWorld.TakePublished().empty());
    }
  }
}

TEST(BrowseBackupTest, AnEncryptedVolumeIsBrowsedWithItsPasswordWhichIsNeverLogged) {
  BackupWorld world;
  world.mWorld.CreateKey(kVaultPassword);
  const std::string encrypted = Encrypted(kVaultPassword);
  LogCapture capture;
  const std::vector<Published> published = world.Browse(Payload(42, "/data/sub", VolumeSource(true, encrypted)));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].event.GetSucceeded());
  EXPECT_EQ(published[0].event.GetPayload().at("Items").size(), 3u);
  ExpectNotLogged(capture, {kVaultPassword, encrypted});
  // The request is still logged, with its password member redacted.
  const std::vector<std::string> debug = MessagesOf(capture, "BrowseBkp", "DEBUG");
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
    return line.rfind(" API version: 1payload: {", 0) == 0 &&
           line.find(R"("Password":"<redacted>")") != std::string::npos;
  }));
}

TEST(BrowseBackupTest, FailuresAreAnsweredWithThisRequestsConfigurationIdOnly) {
  BackupWorld world;
  world.mWorld.CreateKey(kVaultPassword);
  struct Row {
    const char* name;
    json payload;
    const char* configurationId;  // in the failure answer
  };
  json noSource = Payload(42, "/data");
  noSource.erase("VolumeSource");
  const std::vector<Row> rows = {
      {"encrypted without password", Payload(42, "C:\\Users", VolumeSource(true, nullptr)), ""},
      {"encrypted with an empty password", Payload(42, "C:\\Users", VolumeSource(true, "")), ""},
      {"no volume source", noSource, ""},
      {"password not a text", Payload(42, "/data", VolumeSource(false, 5)), ""},
      {"wrong password", Payload(42, "/data", VolumeSource(true, Encrypted("not the vault password"))), ""},
      {"password not for this agent", Payload(42, "/data", VolumeSource(true, "00ff")), ""},
      // The listing fails after the configuration was looked up: the answer names it.
      {"listing fails", Payload(42, "/neg"), "cfg-a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A successful request first: nothing of it may show in the failure answer.
    ASSERT_EQ(world.Browse(Payload(42, "/data/sub")).size(), 1u);
    LogCapture capture;
    EXPECT_NO_THROW(ExpectFailureAnswer(world.Browse(row.payload), row.payload.at("Pattern"), row.configurationId));
    EXPECT_FALSE(capture.Messages("WARN").empty());
  }

  // Without a vault database anywhere.
  std::filesystem::remove(world.DatabaseFile());
  ExpectFailureAnswer(world.Browse(Payload(42, "/data")), "/data", "");
}

// Only a snapshot that completed (or has expired since: its versions are still whole) is listed. The versions of one
// in progress (a backup running, or a cache that lost its completion), stopped or rolled back are not its own until
// its completion retires those they replace, and a cleanup run's id or an id without a row names no snapshot: each
// would show the other snapshots' current versions as this one's. The refusal is answered as the other failures.
TEST(BrowseBackupTest, OnlyACompletedOrExpiredSnapshotIsListed) {
  BackupWorld world;
  {
    TestVaultDb db;
    db.Open(world.DatabaseFile());
    for (const auto& [id, state] : std::map<int, int>{{2, SnapshotState::Expired},
                                                      {3, SnapshotState::InProgress},
                                                      {4, SnapshotState::Stopped},
                                                      {5, SnapshotState::CleanupComplete},
                                                      {6, SnapshotState::RolledBack}}) {
      InsertSnapshot(db, id, state, "cfg-a");
    }
  }
  struct Row {
    std::int64_t snapshotId;
    bool listed;
  };
  const Row rows[] = {{1, true}, {2, true}, {3, false}, {4, false}, {5, false}, {6, false}, {7, false}, {0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE("snapshot " + std::to_string(row.snapshotId));
    json payload = Payload(42, "/data/sub");
    payload["SnapshotId"] = row.snapshotId;
    LogCapture capture;
    const std::vector<Published> published = world.Browse(payload);
    if (row.listed) {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_TRUE(published[0].event.GetSucceeded());
      EXPECT_EQ(published[0].event.GetPayload().at("Items").size(), 3u);
      continue;
    }
    ExpectFailureAnswer(published, "/data/sub", "");
    const std::vector<std::string> warnings = MessagesOf(capture, "BrowseBkp", "WARN");
    const std::string refusal = "the vault holds no completed snapshot {snapshotid=" + std::to_string(row.snapshotId);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& message) {
      return message.find(refusal) != std::string::npos;
    })) << ::testing::PrintToString(warnings);
  }
}

// Refused requests are told in a bounded number of lines: the first ones of a minute in full, the others counted in
// one line when the minute is over or the command goes; each is answered all the same.
TEST(BrowseBackupTest, ManyRefusalsAreToldInABoundedNumberOfLines) {
  BackupWorld world;
  json noSource = Payload(42, "/data");
  noSource.erase("VolumeSource");
  constexpr std::size_t kRefused = 300;
  {
    LogCapture capture(log4cxx::Level::getInfo());
    for (std::size_t i = 0; i < kRefused; ++i) {
      ExpectFailureAnswer(world.Browse(noSource), "/data", "");
    }
    const std::vector<std::string> warnings = MessagesOf(capture, "BrowseBkp", "WARN");
    EXPECT_EQ(warnings.size(), RefusalTeller::kToldInFull);
    EXPECT_TRUE(std::all_of(warnings.begin(), warnings.end(), [](const std::string& line) {
      return line.find("key 'VolumeSource' not found") != std::string::npos;
    }));
    EXPECT_TRUE(MessagesOf(capture, "BrowseBkp", "ERROR").empty());
  }
  LogCapture capture;
  world.mCommand.reset();
  const std::vector<std::string> warnings = MessagesOf(capture, "BrowseBkp", "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(std::to_string(kRefused - RefusalTeller::kToldInFull) +
                                  " more requests refused, not told one by one {seconds=",
                              0),
            0u)
      << warnings[0];
}

TEST(BrowseBackupTest, TheRequestIsQueuedInTheBackupGroup) {
  BackupWorld world;
  std::vector<TaskPtr> queued;
  CommandServices services = world.mWorld.Services();
  services.queue = [&](Task* task) { queued.push_back(TaskPtr(task)); };
  const auto command = boost::make_shared<BrowseBackupCommand>(world.mWorld.CachePath(), services);
  command->OnBrowseBackup(Request("BrowseBackup", "req-7", Payload(42, "/data/sub")));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]->GetName(), "BrowseBackup");
  EXPECT_EQ(queued[0]->GetGroup(), "Backup and Restore Operations");
  EXPECT_TRUE(world.mWorld.TakePublished().empty());  // nothing happens until the task runs

  queued[0]->DoWork();
  const std::vector<Published> published = world.mWorld.TakePublished();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].event.GetRequestId(), "req-7");
  EXPECT_TRUE(published[0].event.GetSucceeded());
}

}  // namespace
}  // namespace zel::test
