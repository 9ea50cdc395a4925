// The volume commands that reach a volume's storage with the agent's storage token (browse a backup, verify and
// change a volume password, enable encryption) refuse a volume the configuration does not name, before anything is
// sent: one on another host, or another account or container on a configured host.

#include "CommandsTestSupport.h"
#include "commands/BrowseBackupCommand.h"
#include "commands/ChangeVolumePasswordCommand.h"
#include "commands/EnableVolumeEncryptionCommand.h"
#include "commands/VerifyVolumePasswordCommand.h"
#include "http/HttpClient.h"
#include "support/ConnectionCounter.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <functional>

namespace zel::test {
namespace {

// The world's services, with every storage the commands open noted by its address.
CommandServices RecordingStorageRequests(CommandWorld& world, std::vector<std::string>& storageRequests) {
  CommandServices services = world.Services();
  services.createFs = [&storageRequests, &world](const std::string& uri, const SecureString&) -> AbstractFsPtr {
    storageRequests.push_back(uri);
    return world.Storage();
  };
  return services;
}

constexpr const char* kForeignUri = "zel://storage.elsewhere.test/v1/account-1/volume-1";

// One kind of request that names a volume: the answer it publishes, and how to send it for a volume URI.
struct VolumeRequest {
  const char* name;
  const char* answer;
  std::function<void(const std::string& uri)> send;
};

// The requests that name a volume, each sent to a command of its own made over the services.
std::vector<VolumeRequest> VolumeRequests(const CommandServices& services, const Path& cache) {
  const auto change = boost::make_shared<ChangeVolumePasswordCommand>(cache, services);
  const auto verify = boost::make_shared<VerifyVolumePasswordCommand>(services);
  const auto browse = boost::make_shared<BrowseBackupCommand>(cache, services);
  const auto enable = boost::make_shared<EnableVolumeEncryptionCommand>(cache, services);
  return {
      {"change password", "VolumePasswordChanged",
       [change](const std::string& uri) {
         change->OnChangePassword(Request("ChangeVolumePassword", "req-1",
                                          json{{"OldEncryptedPasswordHex", Encrypted("volume password")},
                                               {"NewEncryptedPasswordHex", Encrypted("new password")},
                                               {"VolumeUri", uri}}));
       }},
      {"verify password", "VolumePasswordVerified",
       [verify](const std::string& uri) {
         verify->OnVerify(Request("VerifyVolumePassword", "req-1",
                                  json{{"EncryptedPasswordHex", Encrypted("volume password")}, {"VolumeUri", uri}}));
       }},
      {"browse backup", "BackupBrowsed",
       [browse](const std::string& uri) {
         browse->PerformCommand(Request("BrowseBackup", "req-1",
                                        json{{"BackupConfigurationId", 42},
                                             {"SnapshotId", 1},
                                             {"Pattern", "/data"},
                                             {"VolumeSource", VolumeEntry(false, uri)}}));
       }},
      {"enable encryption", "VolumeEncryptionEnabled",
       [enable](const std::string& uri) {
         enable->OnEnableEncryption(
             Request("EnableVolumeEncryption", "req-1",
                     json{{"EncryptedPasswordHex", Encrypted("volume password")}, {"VolumeUri", uri}}));
       }},
  };
}

TEST(StorageHostTest, AVolumeOnAHostTheConfigurationDoesNotNameIsRefusedBeforeAnythingIsSent) {
  CommandWorld world;
  // A second volume with a fail-over host: both of its hosts are storage hosts, no others.
  json second = VolumeEntry(false, "zel://second.example.test/v1/account-2/volume-2");
  second["FailoverUri"] = "zel://failover.example.test/v1/account-2/volume-2";
  world.SetVolumes(json::array({VolumeEntry(false), second}));
  world.CreateKey("volume password");
  const std::string keyBefore = ReadFile(world.KeyFile());

  std::vector<std::string> storageRequests;
  const std::vector<VolumeRequest> rows =
      VolumeRequests(RecordingStorageRequests(world, storageRequests), world.CachePath());
  for (const VolumeRequest& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& uri :
         {std::string(kForeignUri), std::string("zel://STORAGE.example.test.elsewhere.test/v1/a/b"),
          std::string("volume-without-host")}) {
      SCOPED_TRACE(uri);
      LogCapture capture;
      try {
        row.send(uri);
      } catch (const Exception& e) {
        EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::VolumeNotFound) << e.GetFullDescription();
      }
      EXPECT_TRUE(storageRequests.empty());
      const std::vector<Published> published = world.TakePublished();
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].event.GetName(), row.answer);
      EXPECT_EQ(published[0].event.GetRequestId(), "req-1");
      EXPECT_FALSE(published[0].event.GetSucceeded());
      world.TakeNotices();
    }
  }
  EXPECT_EQ(ReadFile(world.KeyFile()), keyBefore);
  EXPECT_FALSE(std::filesystem::exists(world.CacheFolder() / "account-1" / "volume-1" / "cpr.txt"));

  // The hosts the configuration names pass, fail-over hosts and letter case included.
  for (const std::string& uri :
       {std::string(kVolumeUri), std::string("zel://STORAGE.example.test/v1/account-1/volume-1"),
        std::string("zel://failover.example.test/v1/account-2/volume-2")}) {
    SCOPED_TRACE(uri);
    rows[1].send(uri);  // verify
    EXPECT_EQ(storageRequests, std::vector<std::string>{uri});
    storageRequests.clear();
    world.TakePublished();
  }
}

// A configured storage host is not enough: the volume itself must be a configured one. A request naming another
// account or container there, or a container whose name only begins with the configured one's, is refused before
// anything is sent: the host's listener counts every connection. The configured volume does reach it.
TEST(StorageHostTest, AnotherAccountOrContainerOnAConfiguredHostIsRefusedBeforeAnythingIsSent) {
  CommandWorld world;
  ConnectionCounter storage;
  const std::string onHost = "zel://" + storage.Host() + "/v1/";
  world.SetVolumes(json::array({VolumeEntry(false, onHost + "account-1/volume-1")}));
  // The volumes are reached through the object store, as the agent reaches them, and a failure is not waited on.
  ScopedEnv objectStore(VolumeManager::LOCAL_STORAGE_VARIABLE, std::nullopt);
  HttpClient::GetInstance().SetSleeper([](std::uint16_t) {});
  const std::vector<VolumeRequest> rows = VolumeRequests(world.Services(), world.CachePath());

  // The configured volume reaches the host (and fails there, as the listener answers nothing).
  try {
    rows[1].send(onHost + "account-1/volume-1");  // verify
  } catch (const Exception&) {
  }
  ASSERT_GT(storage.Connections(), 0u);
  world.TakePublished();
  world.TakeNotices();

  for (const VolumeRequest& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& uri :
         {onHost + "account-2/volume-1", onHost + "account-1/volume-2", onHost + "account-1/volume-10"}) {
      SCOPED_TRACE(uri);
      const std::size_t reached = storage.Connections();
      try {
        row.send(uri);
      } catch (const Exception& e) {
        EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::VolumeNotFound) << e.GetFullDescription();
      }
      EXPECT_EQ(storage.Connections(), reached);
      const std::vector<Published> published = world.TakePublished();
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].event.GetName(), row.answer);
      EXPECT_FALSE(published[0].event.GetSucceeded());
      world.TakeNotices();
    }
  }
}

// A cached request ("cpr.txt") names its volume in the file itself: one whose host is no configured storage host
// (written for another configuration, or planted) is logged and dropped, by the start-up recovery and by the next
// change of the volume alike, and nothing reaches that host.
TEST(StorageHostTest, ACachedRequestForAHostTheConfigurationDoesNotNameIsDroppedUnsent) {
  CommandWorld world;
  world.CreateKey("volume password");
  std::vector<std::string> storageRequests;
  const CommandServices services = RecordingStorageRequests(world, storageRequests);
  const auto change = boost::make_shared<ChangeVolumePasswordCommand>(world.CachePath(), services);
  const json planted = {{"OldEncryptedPasswordHex", Encrypted("volume password")},
                        {"NewEncryptedPasswordHex", Encrypted("foreign password")},
                        {"VolumeUri", kForeignUri}};
  // The foreign URI's account and container are the configured volume's: the file lies in that volume's folder.
  const std::filesystem::path file = world.CacheFolder() / "account-1" / "volume-1" / "cpr.txt";

  struct Row {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> storageRequests;  // afterwards
  };
  const std::vector<Row> rows = {
      {"start-up recovery", [&] { change->DetectCrashAndRecover(); }, {}},
      {"the next change of the volume",
       [&] {
         change->OnChangePassword(Request("ChangeVolumePassword", "req-2",
                                          json{{"OldEncryptedPasswordHex", Encrypted("volume password")},
                                               {"NewEncryptedPasswordHex", Encrypted("new password")},
                                               {"VolumeUri", kVolumeUri}}));
       },
       {kVolumeUri}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    change->CacheRequest(planted, kVolumeUri, "req-1");
    ASSERT_TRUE(std::filesystem::exists(file));
    LogCapture capture;
    EXPECT_NO_THROW(row.run());
    EXPECT_EQ(storageRequests, row.storageRequests);
    storageRequests.clear();
    EXPECT_FALSE(std::filesystem::exists(file));
    const std::vector<std::string> errors = capture.Messages("ERROR");
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& line) {
                             return line.find("storage.elsewhere.test") != std::string::npos &&
                                    line.find("dropped") != std::string::npos;
                           }),
              errors.end());
    // Nobody is told of the planted request.
    for (const Notice& notice : world.TakeNotices()) {
      EXPECT_NE(notice.requestId, "req-1");
    }
    world.TakePublished();
  }
  EXPECT_TRUE(world.KeyOpensWith("new password"));
}

}  // namespace
}  // namespace zel::test
