#pragma once

// Test support of the backup manager and the log upload: a configuration holder of the test's own, bootstrapped
// from a registered bootstrap file that names the fake account service as its API host, with the fixed key pair 2;
// the account services' own reading of the bootstrap settings through their seam; the registry and data roots in a
// temporary folder.

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/FixedKeyPairs.h"
#include "crypto/RsaKeyPair.h"
#include "fake/FakeAccountService.h"
#include "foundation/CleanString.h"
#include "foundation/Path.h"
#include "http/HttpClient.h"
#include "services/AccountServices.h"
#include "services/ApiDialect.h"
#include "support/TestSupport.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace zel::test {

inline std::string ReadTextFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteTextFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A holder of the test's own whose "ConfigurationLoaded" notifications stay queued on a pool that never runs.
class HolderWorld {
 public:
  HolderWorld()
      : mFolders("jobs"),
        mRegistryRoot("STOWAGENT_REGISTRY_ROOT", (mFolders.Get() / "registry").string()),
        mDataRoot("STOWAGENT_COMMON_DATA_ROOT", (mFolders.Get() / "data").string()),
        mQuietDispatcher(&mQuietTaskmaster),
        mHolder(MakeSeams()) {
    std::filesystem::create_directories(mFolders.Get() / "cache");
    AccountServices::ResetProcessState();
    AccountServices::Seams seams;
    seams.bootstrap = [this] { return mServiceSettings; };
    seams.sleeper = [](std::uint16_t) { boost::this_thread::interruption_point(); };
    seams.random = [] { return 0u; };
    AccountServices::SetSeams(seams);
    ApiDialect::Set(1, "");
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });
    HttpClient::GetInstance().SetCaCertPath(Path(FakeCertificates::ForProcess().caCertificate));
    mServiceSettings.apiVersion = 1;
    mServiceSettings.https = false;
  }
  ~HolderWorld() { AccountServices::ResetProcessState(); }
  HolderWorld(const HolderWorld&) = delete;
  HolderWorld& operator=(const HolderWorld&) = delete;

  // Bootstraps the holder from the registered test file with the fake as its API host; edit changes the JSON
  // before it is written. The holder's auth token is one the fake accepts.
  void Bootstrap(const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json bootstrap =
        nlohmann::json::parse(ReadTextFile(std::filesystem::path(STOW_CONFIG_TEST_DATA) / "bootstrap-registered.json"));
    bootstrap["ApiHostName"] = mFake.Host();
    if (edit) {
      edit(bootstrap);
    }
    const std::filesystem::path file = mFolders.Get() / "bootstrap.json";
    WriteTextFile(file, bootstrap.dump());
    mHolder.Bootstrap(Path(file.string()));
    mHolder.SetAuthToken(CleanString(mFake.IssueToken()));
    mServiceSettings.apiVersion = bootstrap.value("ApiVersion", 1);
    ApiDialect::Set(mServiceSettings.apiVersion, bootstrap.value("AgentIdV2", ""));
    mServiceSettings.agentIdV2 = bootstrap.value("AgentIdV2", "");
    mServiceSettings.projectId = bootstrap.value("ProjectId", "");
  }

  // The agent's RSA public key applied to a password, as the service sends volume passwords.
  std::string EncryptForAgent(const std::string& password) {
    std::string ciphertext;
    mHolder.ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) {
      ciphertext = bootstrap.mRsaKeyPair->PublicEncrypt(CleanString(password.c_str()));
    });
    return ciphertext;
  }

  Configuration& Holder() { return mHolder; }
  Path CacheFolder() const { return Path((mFolders.Get() / "cache").string()); }
  const std::filesystem::path& Folder() const { return mFolders.Get(); }

  FakeAccountService mFake;
  AccountServices::BootstrapSettings mServiceSettings;

 private:
  Configuration::Seams MakeSeams() {
    Configuration::Seams seams;
    seams.dispatcher = [this] { return &mQuietDispatcher; };
    seams.keySource = FixedKeySource();
    return seams;
  }

  TempFolder mFolders;
  ScopedEnv mRegistryRoot;
  ScopedEnv mDataRoot;
  Taskmaster mQuietTaskmaster;  // never runs: "ConfigurationLoaded" stays queued
  Dispatcher mQuietDispatcher;
  Configuration mHolder;
};

}  // namespace zel::test
