#pragma once

// Test support of the jobs: a world built per test from literals, in which jobs run as the agent runs them. It holds
//   - a source tree under the build tree (the temporary folder is a protected path the backup walk skips), and
//     local storage, the agent's cache folder and a registry store in temporary folders; the storage is what
//     VolumeManager::CreateFs gives while "ZEL_DEBUG_LOCAL_STORAGE_PATH" names it, and the agent's data folder
//     (where the volumes' local vault databases live) is a temporary folder too;
//   - a thread pool of its own with a dispatcher over it, and a configuration holder of its own, bootstrapped from
//     a registered bootstrap file that names the fake account service as its API host, with an auth token the
//     fake accepts;
//   - the fake account service on loopback (plain HTTP, the "/v1.0" dialect) that receives identifier requests
//     and reports;
//   - a record of the state events the jobs publish;
//   - a local file system with hooks (a failing open, a pause at a gate) that the jobs use as their local file
//     system.
// Jobs run on the test thread unless a test queues them on the pool.

#include "config/Configuration.h"
#include "config/FixedKeyPairs.h"
#include "config/VolumeConfig.h"
#include "fake/FakeAccountService.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "fs/WindowsFs.h"
#include "http/HttpClient.h"
#include "jobs/JobServices.h"
#include "services/AccountServices.h"
#include "services/ApiDialect.h"
#include "support/TestSupport.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace zel::test {

namespace stdfs = std::filesystem;

inline constexpr const char* kVaultId = "0f8c2a4e-1b7d-4c3e-9a5f-6d2e8b1c7a90";
inline constexpr const char* kStorageHost = "storage.example.test";
inline constexpr const char* kVolumeUri = "swift://storage.example.test/v1/account/volume1";
inline constexpr const char* kConfigurationId = "17";

// Generous: the sanitizer builds run slowly on a loaded machine. Only a failing test waits this long.
inline constexpr int kWaitSeconds = 120;

// A new empty folder under the build tree's test area, removed with everything in it.
class TreeFolder {
 public:
  explicit TreeFolder(const std::string& prefix) {
    stdfs::create_directories(STOW_JOBS_TEST_TREES);
    std::string pattern = (stdfs::path(STOW_JOBS_TEST_TREES) / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    mPath = pattern;
  }
  ~TreeFolder() {
    std::error_code ignored;
    stdfs::remove_all(mPath, ignored);
  }
  TreeFolder(const TreeFolder&) = delete;
  TreeFolder& operator=(const TreeFolder&) = delete;

  const stdfs::path& Get() const { return mPath; }
  stdfs::path operator/(const std::string& relative) const { return mPath / relative; }

 private:
  stdfs::path mPath;
};

// Writes the file (and its folders), replacing what was there.
inline void WriteFile(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Closed until Open; Wait blocks (an interruption point of the waiting thread) until it is open. Arrivals are
// counted, so a test can wait until a thread stands at the gate. No wait outlasts kWaitSeconds.
class Gate {
 public:
  void Open() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  bool Wait() {
    boost::unique_lock<boost::mutex> lock(mMutex);
    ++mArrived;
    mChanged.notify_all();
    return mChanged.wait_for(lock, boost::chrono::seconds(kWaitSeconds), [this] { return mOpen; });
  }
  bool WaitForArrivals(int n) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    return mChanged.wait_for(lock, boost::chrono::seconds(kWaitSeconds), [&] { return mArrived >= n; });
  }

 private:
  boost::mutex mMutex;
  boost::condition_variable mChanged;
  bool mOpen = false;
  int mArrived = 0;
};

// The local file system with a hook before every open (by path, or of a file made in a held folder, as a restore
// makes its files; it may throw or block). Set the hook before the job runs; the job's thread calls it, or a
// restore's content writer for a file it makes.
class HookedLocalFs : public WindowsFs {
 public:
  using Hook = std::function<void(const Path& path)>;
  using WindowsFs::WindowsFs;

  AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) override {
    if (mBeforeOpen) {
      mBeforeOpen(path);
    }
    return WindowsFs::Open(path, mode);
  }
  AbstractFileRefPtr OpenAt(int folder, const Path& path, AccessMode::Type mode) override {
    if (mBeforeOpen) {
      mBeforeOpen(path);
    }
    return WindowsFs::OpenAt(folder, path, mode);
  }
  AbstractFileRefPtr CreateAt(int folder, const Path& path, AccessMode::Type mode) override {
    if (mBeforeOpen) {
      mBeforeOpen(path);
    }
    return WindowsFs::CreateAt(folder, path, mode);
  }

  Hook mBeforeOpen;
};

// The state events published on a dispatcher, in the order delivered: "<channel> <payload as JSON>".
class EventRecord {
 public:
  // A channel no job publishes on: Settle's marker.
  static constexpr const char* kMarkerChannel = "BackupMissed";

  EventRecord(Dispatcher& dispatcher, const std::vector<std::string>& channels) : mDispatcher(dispatcher) {
    mConnections.push_back(dispatcher.Subscribe(kMarkerChannel, [this](boost::shared_ptr<DispatcherEvent>) {
      boost::lock_guard<boost::mutex> lock(mMutex);
      ++mMarkers;
      mChanged.notify_all();
    }));
    for (const std::string& channel : channels) {
      mConnections.push_back(dispatcher.Subscribe(channel, [this](boost::shared_ptr<DispatcherEvent> event) {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mEvents.push_back(event->GetName() + " " + event->GetPayload().dump());
        mChanged.notify_all();
      }));
    }
  }
  ~EventRecord() {
    for (auto& connection : mConnections) {
      connection.disconnect();
    }
  }
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;

  std::vector<std::string> Events() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mEvents;
  }
  // The channels of the events so far, in order.
  std::vector<std::string> Channels() {
    std::vector<std::string> channels;
    for (const std::string& event : Events()) {
      channels.push_back(event.substr(0, event.find(' ')));
    }
    return channels;
  }
  // Waits until n events have come; false after kWaitSeconds.
  bool WaitFor(std::size_t n) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    return mChanged.wait_for(lock, boost::chrono::seconds(kWaitSeconds), [&] { return mEvents.size() >= n; });
  }
  // Waits until every serialised event published before the call has been delivered: a marker published after
  // them in the same group comes last. False after kWaitSeconds.
  bool Settle() {
    std::size_t target = 0;
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      target = ++mMarkersPublished;
    }
    mDispatcher.Publish(kMarkerChannel, nlohmann::json::object(), true);
    boost::unique_lock<boost::mutex> lock(mMutex);
    return mChanged.wait_for(lock, boost::chrono::seconds(kWaitSeconds), [&] { return mMarkers >= target; });
  }

 private:
  Dispatcher& mDispatcher;
  std::size_t mMarkersPublished = 0;
  std::size_t mMarkers = 0;
  boost::mutex mMutex;
  boost::condition_variable mChanged;
  std::vector<std::string> mEvents;
  std::vector<boost::signals2::connection> mConnections;
};

inline const std::vector<std::string> kStateChannels = {
    "BackupQueued",
    "BackupCompleted",
    "BackupCompletedWithErrors",
    "BackupFailed",
    "BackupStopped",
    "RestoreQueued",
    "RestoreCompleted",
    "RestoreCompletedWithErrors",
    "RestoreFailed",
    "RestoreStopped",
    "CleanupQueued",
    "CleanupInProgress",
    "CleanupFailed",
    "CleanupCompleted",
    "CleanupCompletedWithErrors",
    "CleanupStopped",
};

class JobsWorld {
 public:
  JobsWorld()
      : mTree("tree"),
        mFolders("jobs"),
        mRegistryRoot("STOWAGENT_REGISTRY_ROOT", (mFolders.Get() / "registry").string()),
        mCommonDataRoot("STOWAGENT_COMMON_DATA_ROOT", DataFolder().string()),
        mUserDataRoot("XDG_DATA_HOME", DataFolder().string()),
        mLocalStorage("ZEL_DEBUG_LOCAL_STORAGE_PATH", StorageFolder().string()),
        mDispatcher(&mTaskmaster),
        mConfiguration(MakeConfigurationSeams()),
        mLocalFs(boost::make_shared<HookedLocalFs>(Path(stdfs::current_path().string()))),
        mEvents(mDispatcher, kStateChannels) {
    stdfs::create_directories(StorageFolder());
    stdfs::create_directories(CacheFolder());

    AccountServices::ResetProcessState();
    AccountServices::BootstrapSettings settings;
    settings.apiVersion = 1;
    settings.projectId = "project-9";
    settings.https = false;
    AccountServices::Seams seams;
    seams.bootstrap = [settings] { return settings; };
    seams.sleeper = [](std::uint16_t) { boost::this_thread::interruption_point(); };
    seams.random = [] { return 0u; };
    AccountServices::SetSeams(seams);
    ApiDialect::Set(1, "");
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });

    nlohmann::json bootstrap =
        nlohmann::json::parse(ReadFile(stdfs::path(STOW_CONFIG_TEST_DATA) / "bootstrap-registered.json"));
    bootstrap["ApiHostName"] = mFake.Host();
    bootstrap["Https"] = false;
    bootstrap["VolumePasswords"] = nlohmann::json::object();
    WriteFile(mFolders.Get() / "bootstrap.json", bootstrap.dump());
    mConfiguration.Bootstrap(Path((mFolders.Get() / "bootstrap.json").string()));
    mConfiguration.SetAuthToken(CleanString(mFake.IssueToken()));

    mTaskmaster.SetNumThreads(4);
    mTaskmaster.Run();
  }
  ~JobsWorld() {
    mTaskmaster.Stop();
    AccountServices::ResetProcessState();
  }
  JobsWorld(const JobsWorld&) = delete;
  JobsWorld& operator=(const JobsWorld&) = delete;

  stdfs::path StorageFolder() const { return mFolders.Get() / "storage"; }
  stdfs::path CacheFolder() const { return mFolders.Get() / "cache"; }
  // The agent's data folder, where the volumes' cache folders are made.
  stdfs::path DataFolder() const { return mFolders.Get() / "data"; }
  stdfs::path VaultCacheFolder() const { return DataFolder() / "stowagent" / "account" / "volume1" / "backup"; }
  stdfs::path DbFile() const { return VaultCacheFolder() / (std::string(kVaultId) + "-backup.db"); }

  // The volume entry of the configuration document.
  static nlohmann::json Volume(bool encrypted = false) {
    return {{"Uri", kVolumeUri},         {"EncryptionEnabled", encrypted}, {"NetworkDrives", ""},
            {"BackupVaultId", kVaultId}, {"DataServicesDomain", ""},       {"Password", ""}};
  }
  // The volume entry as a restore or a cleanup request carries it.
  VolumeConfig VolumeFromRequest(const nlohmann::json& entry) const {
    std::istringstream text(entry.dump());
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(text, tree);
    return VolumeConfig(Path(CacheFolder().string()), tree);
  }
  // A backup configuration of the volume that backs up the given paths (the whole tree when none is given).
  nlohmann::json BackupConfiguration(const std::string& id, std::vector<std::string> inclusions = {}) const {
    if (inclusions.empty()) {
      inclusions.push_back(mTree.Get().string());
    }
    nlohmann::json filters = nlohmann::json::array();
    for (const std::string& path : inclusions) {
      filters.push_back({{"Pattern", path}, {"Type", "Folder"}});
    }
    return {{"Id", id},
            {"Name", "tree"},
            {"IsEnabled", true},
            {"VolumeUri", kVolumeUri},
            {"Inclusions", filters},
            {"Exclusions", nlohmann::json::array()},
            {"Schedules", nlohmann::json::array()},
            {"DaysToKeepOldFileVersions", 30},
            {"KeepOldFileVersionsIndefinitely", false},
            {"times", ""}};
  }
  // The document with the volume and configuration 17 over the tree, unless the test gives its own parts.
  void LoadConfiguration(nlohmann::json volumes = nullptr, nlohmann::json configurations = nullptr) {
    if (volumes.is_null()) {
      volumes = nlohmann::json::array({Volume()});
    }
    if (configurations.is_null()) {
      configurations = nlohmann::json::array({BackupConfiguration(kConfigurationId)});
    }
    const nlohmann::json document = {{"Volumes", volumes},
                                     {"BackupConfigurations", configurations},
                                     {"SystemPreferences", nlohmann::json::object()}};
    ASSERT_TRUE(mConfiguration.LoadConfiguration(document.dump()));
  }

  // The services of the world: its pool, dispatcher and holder; the hooked local file system; engines without
  // shadow copies, free-space check or CPU governor, with a status clock that trusts every stamp, two upload groups,
  // and the progress publisher of the test (mOnProgress) in front of the dispatcher.
  JobServices Services() {
    JobServices services;
    services.taskmaster = &mTaskmaster;
    services.dispatcher = &mDispatcher;
    services.configuration = &mConfiguration;
    services.makeLocalFs = [fs = mLocalFs] { return fs; };
    services.adjustBackupEngine = [this](VaultBackupEngine::Seams& seams) {
      seams.shadowCopiesByDefault = [] { return false; };
      seams.verifyFreeSpace = [] {};
      seams.cpuGovernor = [] {};
      // Long after any status change of a test (2100-01-01): every stamp of a tree written just before a run is
      // trusted, so a second run finds an unchanged file unchanged.
      seams.statusClock = [] { return std::int64_t{4102444800} * 1000000000; };
      seams.uploadGroups = 2;
      seams.progress.publish = [this](const std::string& channel, const nlohmann::json& payload) {
        if (mOnProgress) {
          mOnProgress();
        }
        mDispatcher.Publish(channel, payload, true);
      };
    };
    return services;
  }

  // The report bodies the fake received at the path, parsed.
  std::vector<nlohmann::json> Reports(const std::string& path) const {
    std::vector<nlohmann::json> reports;
    for (const FakeRequest& request : mFake.Requests("PUT", path)) {
      reports.push_back(nlohmann::json::parse(request.body));
    }
    return reports;
  }

  FakeAccountService mFake;
  TreeFolder mTree;
  TempFolder mFolders;
  ScopedEnv mRegistryRoot;
  ScopedEnv mCommonDataRoot;
  ScopedEnv mUserDataRoot;
  ScopedEnv mLocalStorage;
  Taskmaster mTaskmaster;
  Dispatcher mDispatcher;
  Configuration mConfiguration;
  boost::shared_ptr<HookedLocalFs> mLocalFs;
  EventRecord mEvents;
  // Runs on the engine's thread before each progress event a backup posts.
  std::function<void()> mOnProgress;

 private:
  Configuration::Seams MakeConfigurationSeams() {
    Configuration::Seams seams;
    seams.dispatcher = [this] { return &mDispatcher; };
    seams.keySource = FixedKeySource();
    return seams;
  }
};

}  // namespace zel::test
