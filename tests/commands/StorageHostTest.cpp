// The volume commands that reach a volume's storage with the agent's storage token (browse a backup, verify and
// change a volume password) refuse a volume whose host the configuration does not name, before anything is sent.

#include "CommandsTestSupport.h"
#include "commands/BrowseBackupCommand.h"
#include "commands/ChangeVolumePasswordCommand.h"
#include "commands/VerifyVolumePasswordCommand.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <functional>

namespace zel::test {
namespace {

constexpr const char* kForeignUri = "zel://storage.elsewhere.test/v1/account-1/volume-1";

TEST(StorageHostTest, AVolumeOnAHostTheConfigurationDoesNotNameIsRefusedBeforeAnythingIsSent) {
  CommandWorld world;
  // A second volume with a fail-over host: both of its hosts are storage hosts, no others.
  json second = VolumeEntry(false, "zel://second.example.test/v1/account-2/volume-2");
  second["FailoverUri"] = "zel://failover.example.test/v1/account-2/volume-2";
  world.SetVolumes(json::array({VolumeEntry(false), second}));
  world.CreateKey("volume password");
  const std::string keyBefore = ReadFile(world.KeyFile());

  std::vector<std::string> storageRequests;
  CommandServices services = world.Services();
  services.createFs = [&storageRequests, &world](const std::string& uri, const SecureString&) -> AbstractFsPtr {
    storageRequests.push_back(uri);
    return world.Storage();
  };
  const auto change = boost::make_shared<ChangeVolumePasswordCommand>(world.CachePath(), services);
  const auto verify = boost::make_shared<VerifyVolumePasswordCommand>(services);
  const auto browse = boost::make_shared<BrowseBackupCommand>(world.CachePath(), services);

  struct Row {
    const char* name;
    const char* answer;
    std::function<void(const std::string& uri)> send;
  };
  const std::vector<Row> rows = {
      {"change password", "VolumePasswordChanged",
       [&](const std::string& uri) {
         change->OnChangePassword(Request("ChangeVolumePassword", "req-1",
                                          json{{"OldEncryptedPasswordHex", Encrypted("volume password")},
                                               {"NewEncryptedPasswordHex", Encrypted("new password")},
                                               {"VolumeUri", uri}}));
       }},
      {"verify password", "VolumePasswordVerified",
       [&](const std::string& uri) {
         verify->OnVerify(Request("VerifyVolumePassword", "req-1",
                                  json{{"EncryptedPasswordHex", Encrypted("volume password")}, {"VolumeUri", uri}}));
       }},
      {"browse backup", "BackupBrowsed",
       [&](const std::string& uri) {
         browse->PerformCommand(Request("BrowseBackup", "req-1",
                                        json{{"BackupConfigurationId", 42},
                                             {"SnapshotId", 1},
                                             {"Pattern", "/data"},
                                             {"VolumeSource", VolumeEntry(false, uri)}}));
       }},
  };
  for (const Row& row : rows) {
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
    verify->OnVerify(Request("VerifyVolumePassword", "req-2",
                             json{{"EncryptedPasswordHex", Encrypted("volume password")}, {"VolumeUri", uri}}));
    EXPECT_EQ(storageRequests, std::vector<std::string>{uri});
    storageRequests.clear();
    world.TakePublished();
  }
}

}  // namespace
}  // namespace zel::test
