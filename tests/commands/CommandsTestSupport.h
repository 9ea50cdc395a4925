#pragma once

// Test support of the remote commands: a world built per test under the build tree (the temporary folder is a
// protected path, which browsing refuses) with
//   - the agent's folders (registry store, all-users and per-user data, cache) moved into it through their
//     environment variables, and the volume's storage kept locally (ZEL_DEBUG_LOCAL_STORAGE_PATH),
//   - a configuration holder of its own, bootstrapped and registered from a file in the world (its key pair is the
//     fixed pair 1, so requests carry passwords encrypted to it) and loaded with the volumes a test gives,
//   - the commands' services pointed at the world: published events and account-service notices are recorded
//     instead of sent.
// Handlers are called on the test thread; the records are guarded all the same.

#include "bundles/VolumeManager.h"
#include "commands/CommandServices.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/FixedKeyPairs.h"
#include "crypto/RsaKeyPair.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "fs/WindowsFs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace zel::test {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

inline constexpr const char* kVolumeUri = "zel://storage.example.test/v1/account-1/volume-1";
inline constexpr const char* kVaultId = "0f8c2a4e-1b7d-4c3e-9a5f-6d2e8b1c7a90";
inline constexpr const char* kApiHost = "api.example.test";
inline constexpr const char* kAuthToken = "auth-token-1";

// A new empty folder under the build tree, removed with everything in it.
class BuildTreeFolder {
 public:
  explicit BuildTreeFolder(const std::string& prefix) {
    stdfs::create_directories(STOW_COMMANDS_TEST_TREES);
    std::string pattern = (stdfs::path(STOW_COMMANDS_TEST_TREES) / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    mPath = pattern;
  }
  ~BuildTreeFolder() {
    std::error_code ignored;
    stdfs::remove_all(mPath, ignored);
  }
  BuildTreeFolder(const BuildTreeFolder&) = delete;
  BuildTreeFolder& operator=(const BuildTreeFolder&) = delete;

  const stdfs::path& Get() const { return mPath; }

 private:
  stdfs::path mPath;
};

inline void WriteFile(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One account-service notice as a command sent it.
struct Notice {
  std::string host;
  std::string token;
  std::string requestId;
  std::string volumeUri;
  bool succeeded = false;
};

// One publication.
struct Published {
  DispatcherEvent event;
  bool serialize = false;
};

// The volume entry of the configuration document.
inline json VolumeEntry(bool encrypted, const std::string& uri = kVolumeUri) {
  return json{{"Uri", uri}, {"EncryptionEnabled", encrypted}, {"NetworkDrives", ""}, {"BackupVaultId", kVaultId}};
}

inline boost::shared_ptr<DispatcherEvent> Request(const std::string& name, const std::string& requestId,
                                                  const json& payload) {
  return boost::make_shared<DispatcherEvent>(name, requestId, payload, DispatcherEvent::kSourceEndpoint, true);
}

// The password as the account service sends it: encrypted to the agent's public key (fixed pair 1), in hex.
inline std::string Encrypted(const std::string& password) {
  return FixedKeyPair(1).PublicEncrypt(CleanString(password));
}

inline SecureString Secret(const std::string& password) {
  return SecureString(CleanString(password));
}

// No record of the capture contains any of the texts (passwords, plain or encrypted).
inline void ExpectNotLogged(const LogCapture& capture, const std::vector<std::string>& secrets) {
  for (const LogRecord& record : capture.Records()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.level << " " << record.message;
    }
  }
}

// The messages logged at the level through the named logger.
inline std::vector<std::string> MessagesOf(const LogCapture& capture, const std::string& logger,
                                           const std::string& level) {
  std::vector<std::string> found;
  for (const LogRecord& record : capture.Records()) {
    if (record.logger == logger && record.level == level) {
      found.push_back(record.message);
    }
  }
  return found;
}

class CommandWorld {
 public:
  explicit CommandWorld(std::int32_t apiVersion = 1)
      : mFolder("commands"),
        mRegistry("STOWAGENT_REGISTRY_ROOT", (mFolder.Get() / "registry").string()),
        mCommonData("STOWAGENT_COMMON_DATA_ROOT", (mFolder.Get() / "common").string()),
        mUserData("XDG_DATA_HOME", (mFolder.Get() / "user-data").string()),
        mUserCache("XDG_CACHE_HOME", (mFolder.Get() / "user-cache").string()),
        mLocalStorage(VolumeManager::LOCAL_STORAGE_VARIABLE, StorageFolder().string()),
        mDispatcher(&mTaskmaster),
        mHolder(MakeSeams()) {
    stdfs::create_directories(StorageFolder());
    stdfs::create_directories(CacheFolder());
    WriteFile(BootstrapFile(),
              R"({"ApiHostName": ")" + std::string(kApiHost) +
                  R"(", "Username": "operator", "IsRegistered": false, "Password": "", "ApiVersion": )" +
                  std::to_string(apiVersion) + "}");
    mHolder.Bootstrap(Path(BootstrapFile().string()));
    mHolder.SetAgentRegistration(Secret("agent key"), 7, "", "");
    mHolder.SetAuthToken(CleanString(kAuthToken));
    SetVolumes(json::array({VolumeEntry(false)}));
  }

  stdfs::path Root() const { return mFolder.Get(); }
  stdfs::path StorageFolder() const { return mFolder.Get() / "storage"; }
  stdfs::path CacheFolder() const { return mFolder.Get() / "cache"; }
  stdfs::path BootstrapFile() const { return mFolder.Get() / "config" / "bootstrap.json"; }
  stdfs::path KeyFile() const { return StorageFolder() / "0.do-not-delete.volume" / "encryption.key"; }
  Path CachePath() const { return Path(CacheFolder().string()); }

  Configuration& Holder() { return mHolder; }

  // The configuration document, installed now and kept as "config.json" beside the bootstrap file, where the
  // holder's reload finds it.
  void SetVolumes(const json& volumes) {
    const std::string document = json{{"Volumes", volumes}}.dump();
    WriteFile(BootstrapFile().parent_path() / "config.json", document);
    ASSERT_TRUE(mHolder.LoadConfiguration(document));
  }

  // Services recording what the commands publish and notify.
  CommandServices Services() {
    CommandServices services;
    services.configuration = &mHolder;
    services.publish = [this](const DispatcherEvent& event, bool serialize) {
      std::lock_guard<std::mutex> lock(mMutex);
      mPublished.push_back(Published{event, serialize});
    };
    services.notice = [this](const std::string& host, const CleanString& token, const std::string& requestId,
                             const std::string& volumeUri, bool succeeded) {
      if (mFailNotices) {
        ZEL_THROW(ExCode::UnexpectedApiStatus, "API: refused by the test");
      }
      std::lock_guard<std::mutex> lock(mMutex);
      mNotices.push_back(Notice{host, PlainText(token), requestId, volumeUri, succeeded});
    };
    return services;
  }

  std::vector<Published> TakePublished() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mPublished, {});
  }
  std::vector<Notice> TakeNotices() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mNotices, {});
  }
  void FailNotices(bool fail) { mFailNotices = fail; }

  // ---- The volume's storage and settings ----
  boost::shared_ptr<WindowsFs> Storage() const { return boost::make_shared<WindowsFs>(Path(StorageFolder().string())); }
  void CreateKey(const std::string& password) {
    ASSERT_TRUE(VolumeManager::CreateMasterKeyIfMissing(*Storage(), Secret(password)));
  }
  bool KeyOpensWith(const std::string& password) const {
    return VolumeManager::VerifyMasterKeyPassword(*Storage(), Secret(password));
  }
  // The password the bootstrap file on disk holds for the volume; empty when none.
  std::string StoredPassword() const {
    const BootstrapConfig settings = BootstrapConfig::FromFile(Path(BootstrapFile().string()), FixedKeySource(1));
    return PlainText(settings.TryGetVolumePassword(kVolumeUri).Get());
  }

 private:
  Configuration::Seams MakeSeams() {
    Configuration::Seams seams;
    seams.dispatcher = [this] { return &mDispatcher; };
    seams.keySource = FixedKeySource(1);
    return seams;
  }

  BuildTreeFolder mFolder;
  ScopedEnv mRegistry;
  ScopedEnv mCommonData;
  ScopedEnv mUserData;
  ScopedEnv mUserCache;
  ScopedEnv mLocalStorage;
  Taskmaster mTaskmaster;  // never runs: the holder's "ConfigurationLoaded" publications stay queued
  Dispatcher mDispatcher;
  Configuration mHolder;

  std::mutex mMutex;
  std::vector<Published> mPublished;  // guarded by mMutex
  std::vector<Notice> mNotices;       // guarded by mMutex
  bool mFailNotices = false;
};

}  // namespace zel::test
