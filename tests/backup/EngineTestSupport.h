#pragma once

// Test support of the backup engine: a world for backup runs built per test from literals. It holds
//   - a source tree under the build tree (the temporary folder is a protected path the walk skips),
//   - local storage, a vault cache folder and a registry store in temporary folders,
//   - a thread pool of its own with a dispatcher over it, and a configuration holder of its own with the volume,
//   - a source file system with faults on demand (FaultySourceFs) and a storage file system with hooks
//     (ScriptedStorageFs of the bundle tests),
// and runs engines over them: RunBackup builds a vault-database manager and an engine per run, as the backup job
// does. Runs happen on the test thread unless a test starts one on a thread of its own (to stop it).

#include "archive/VaultDbManager.h"
#include "backup/BackupEngineReport.h"
#include "backup/VaultBackupEngine.h"
#include "bundles/StorageFakes.h"
#include "bundles/VolumeManager.h"
#include "config/Configuration.h"
#include "config/FixedKeyPairs.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "fs/LocalFsTestSupport.h"
#include "fs/WindowsFs.h"
#include "restore/RestoreEngineReport.h"
#include "restore/VaultRestoreEngine.h"
#include "support/TestSupport.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace zel::test {

namespace stdfs = std::filesystem;

inline constexpr const char* kVaultId = "0f8c2a4e-1b7d-4c3e-9a5f-6d2e8b1c7a90";
inline constexpr const char* kVolumeUri = "swift://storage.example/v1/account/volume1";
inline constexpr const char* kExternalConfigurationId = "1234";
// 2100-01-01 00:00:00 UTC in nanoseconds: a status clock reading long after every status change a test makes.
inline constexpr std::int64_t kSettledStatusClock = 4102444800LL * 1000000000;

// A new empty folder under the build tree's test area, removed with everything in it.
class TreeFolder {
 public:
  explicit TreeFolder(const std::string& prefix) {
    stdfs::create_directories(STOW_BACKUP_TEST_TREES);
    std::string pattern = (stdfs::path(STOW_BACKUP_TEST_TREES) / (prefix + ".XXXXXX")).string();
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

// Bytes that neither compress nor repeat, the same for the same seed.
inline std::string NoiseBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The local file system with faults: hooks before a status query, an open and each read (by path; they may
// throw or block), folders whose listing fails, a hook that may change a listing, and one that may change every
// status it reports (of Stat by path and of an open file, and of listings alike, as a kernel would). Set the faults
// before the run; the run's threads call the hooks (status queries, opens and reads come from the file phase's reader
// threads).
class FaultySourceFs : public WindowsFs {
 public:
  using Hook = std::function<void(const Path& path)>;
  using WindowsFs::Stat;
  using WindowsFs::WindowsFs;

  bool Stat(const Path& path, FileStat& out) override {
    if (mBeforeStat) {
      mBeforeStat(path);
    }
    const bool found = WindowsFs::Stat(path, out);
    if (found && mAdjustStatus) {
      mAdjustStatus(out);
    }
    return found;
  }
  bool Stat(AbstractFileRefPtr ref, FileStat& out) override {
    const bool found = WindowsFs::Stat(ref, out);
    if (found && mAdjustStatus) {
      mAdjustStatus(out);
    }
    return found;
  }
  AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) override {
    if (mBeforeOpen) {
      mBeforeOpen(path);
    }
    return WindowsFs::Open(path, mode);
  }
  std::uint64_t Read(AbstractFileRefPtr ref, BinaryStream& destination, std::uint64_t count,
                     std::uint64_t offset) override {
    if (mBeforeRead) {
      mBeforeRead(ref->GetPath());
    }
    return WindowsFs::Read(ref, destination, count, offset);
  }
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    if (mUnlistable.count(path.GetText()) != 0) {
      throw Exception("FaultySourceFs::ListDirectory", "FaultySourceFs::ListDirectory", 0, ExCode::ListDirFailed,
                      "Permission denied: " + path.GetText());
    }
    WindowsFs::ListDirectory(path, out);
    if (mAdjustStatus) {
      for (FileStat& entry : out) {
        mAdjustStatus(entry);
      }
    }
    if (mAfterList) {
      mAfterList(path, out);
    }
  }

  Hook mBeforeStat;
  Hook mBeforeOpen;
  Hook mBeforeRead;
  std::set<std::string> mUnlistable;
  // May change a listing before the walk sees it.
  std::function<void(const Path& folder, std::vector<FileStat>& entries)> mAfterList;
  // May change what a status says (from several threads at once).
  std::function<void(FileStat& status)> mAdjustStatus;
};

// What a run left: its report, the snapshot, and what it threw.
struct RunResult {
  std::shared_ptr<BackupEngineReport> report = std::make_shared<BackupEngineReport>();
  std::int64_t snapshotId = -1;
  std::function<void()> rethrow;  // empty when the run succeeded
  bool Succeeded() const { return !rethrow; }
};

class EngineWorld {
 public:
  EngineWorld()
      : mTree("tree"),
        mFolders("engine"),
        mRegistryRoot("STOWAGENT_REGISTRY_ROOT", (mFolders.Get() / "registry").string()),
        mDispatcher(&mTaskmaster),
        mConfiguration(MakeConfigurationSeams()),
        mSource(boost::make_shared<FaultySourceFs>(Path(stdfs::current_path().string()))) {
    stdfs::create_directories(StorageFolder());
    mScriptedStorage = boost::make_shared<ScriptedStorageFs>(Path(StorageFolder().string()));
    mStorage = mScriptedStorage;
    stdfs::create_directories(VaultCacheFolder());
    mTaskmaster.SetNumThreads(4);
    mTaskmaster.Run();
    LoadConfiguration("");
  }
  ~EngineWorld() { mTaskmaster.Stop(); }

  // Installs the configuration document: the volume plus the given "SystemPreferences" members (JSON text
  // without braces, may be empty).
  void LoadConfiguration(const std::string& preferences) {
    const std::string document = std::string(R"({"Volumes": [{"Uri": ")") + kVolumeUri +
                                 R"(", "EncryptionEnabled": false, "NetworkDrives": "", "BackupVaultId": ")" +
                                 kVaultId + R"("}], "SystemPreferences": {)" + preferences + "}}";
    ASSERT_TRUE(mConfiguration.LoadConfiguration(document));
  }

  stdfs::path StorageFolder() const { return mFolders.Get() / "storage"; }
  stdfs::path VaultCacheFolder() const { return mVaultCache.empty() ? mFolders.Get() / "vault" : mVaultCache; }
  // Puts the vault cache of the later runs in folder (made when missing), e.g. on a drive of the test's own.
  void MoveVaultCache(const stdfs::path& folder) {
    stdfs::create_directories(folder);
    mVaultCache = folder;
  }
  stdfs::path CacheFolder() const { return mFolders.Get() / "cache"; }

  // Settings of a backup of the whole tree, old versions kept 30 days.
  VaultBackupEngine::Settings MakeSettings() const {
    VaultBackupEngine::Settings settings;
    settings.mBackupId = "backup-1";
    settings.mExternalConfigurationId = kExternalConfigurationId;
    settings.mVaultId = kVaultId;
    settings.mVaultCacheDirectory = Path(VaultCacheFolder().string());
    settings.mCacheDirectory = Path(CacheFolder().string());
    settings.mVssDirectory = Path((CacheFolder() / "vss").string());
    settings.mInclusions = boost::make_shared<FsFilterList>();
    settings.mInclusions->emplace_back(mTree.Get().string(), FsFilter::Folder);
    settings.mExclusions = boost::make_shared<FsFilterList>();
    settings.mDaysToKeepOldFileVersions = 30;
    settings.mVolumeUri = kVolumeUri;
    return settings;
  }

  VaultBackupEngine::Seams MakeSeams() {
    VaultBackupEngine::Seams seams;
    seams.taskmaster = &mTaskmaster;
    seams.dispatcher = &mDispatcher;
    seams.configuration = &mConfiguration;
    seams.shadowCopiesByDefault = [] { return false; };
    if (mFreeBytes) {
      seams.diskSpace.freeBytes = mFreeBytes;
      seams.diskSpace.inodes = [](const Path&, std::uint64_t& total, std::uint64_t& free) { total = free = 0; };
    }
    if (!mRealFreeSpaceCheck) {
      seams.verifyFreeSpace = [this] {
        ++mFreeSpaceChecks;
        if (mFreeSpaceFault) {
          mFreeSpaceFault(mFreeSpaceChecks);
        }
      };
    }
    seams.cpuGovernor = [] {};
    seams.clock = [this] { return mNow; };
    seams.statusClock = [this] { return mStatusNow.load(); };
    seams.steadyClock = [this] { return mStatusNow.load(); };
    // The run's wait for put-off items: time passes at once.
    seams.waitForSteadyClock = [this](std::int64_t until) {
      ++mStatusWaits;
      std::int64_t now = mStatusNow.load();
      while (now < until && !mStatusNow.compare_exchange_weak(now, until)) {
      }
    };
    seams.progress.clock = [this] { return mNow; };
    seams.progress.publish = [this](const std::string& channel, const nlohmann::json& payload) {
      std::size_t count = 0;
      {
        boost::lock_guard<boost::mutex> lock(mEventsMutex);
        mProgressEvents.push_back(channel + " " + payload.dump());
        count = mProgressEvents.size();
      }
      if (mOnProgress) {
        mOnProgress(count);
      }
    };
    seams.uploadGroups = 2;
    seams.readThreads = mReadThreads;
    seams.encodingThreads = mEncodingThreads;
    return seams;
  }

  // Storage through the volume manager, as the agent gets it with "ZEL_DEBUG_LOCAL_STORAGE_PATH": the local
  // storage folder, holding the volume's master key when there is a password. The settings then encrypt.
  void UseVolumeManagerStorage(const std::string& password, VaultBackupEngine::Settings& settings) {
    const ScopedEnv local(VolumeManager::LOCAL_STORAGE_VARIABLE, StorageFolder().string());
    const SecureString secret{CleanString(password.c_str())};
    mStorage = VolumeManager::CreateFs(kVolumeUri, secret);
    mEncrypted = !password.empty();
    settings.mEncrypt = mEncrypted;
    if (mEncrypted) {
      settings.mMasterKey = VolumeManager::ReadMasterKey(*mStorage, secret);
    }
  }

  std::unique_ptr<VaultDbManager> MakeManager() {
    return std::make_unique<VaultDbManager>(Path(VaultCacheFolder().string()), kVaultId, mStorage, mEncrypted, "", "");
  }

  // One backup as the job runs it: a manager and an engine of their own; what the run throws is kept.
  RunResult RunBackup(const VaultBackupEngine::Settings& settings,
                      const std::function<void(VaultBackupEngine&)>& prepare = {}) {
    RunResult result;
    std::unique_ptr<VaultDbManager> manager = MakeManager();
    VaultBackupEngine engine(mSource, mStorage, *manager, settings, *result.report, MakeSeams());
    if (prepare) {
      prepare(engine);
    }
    try {
      engine.ConductBackup();
    } catch (const Exception& e) {
      result.rethrow = [e] { throw e; };
    } catch (const boost::thread_interrupted&) {
      result.rethrow = [] { throw boost::thread_interrupted(); };
    }
    result.snapshotId = engine.GetSnapshotId();
    return result;
  }
  RunResult RunBackup() { return RunBackup(MakeSettings()); }

  // A plain connection to the local vault database (the runs leave it closed).
  std::unique_ptr<RawDb> OpenVault() {
    return std::make_unique<RawDb>((VaultCacheFolder() / (std::string(kVaultId) + "-backup.db")).string());
  }

  // Bundle objects in storage.
  std::vector<std::string> StoredBundles() const {
    std::vector<std::string> names;
    const stdfs::path bundles = StorageFolder() / "BACKUPS" / "v2.0" / kVaultId / "BUNDLES";
    if (stdfs::exists(bundles)) {
      for (const auto& entry : stdfs::directory_iterator(bundles)) {
        if (entry.path().extension() != ".json") {
          names.push_back(entry.path().filename().string());
        }
      }
    }
    return names;
  }

  std::vector<std::string> ProgressEvents() {
    boost::lock_guard<boost::mutex> lock(mEventsMutex);
    return mProgressEvents;
  }

  TreeFolder mTree;
  TempFolder mFolders;
  ScopedEnv mRegistryRoot;
  Taskmaster mTaskmaster;
  Dispatcher mDispatcher;
  Configuration mConfiguration;
  boost::shared_ptr<FaultySourceFs> mSource;
  // The storage of the runs: mScriptedStorage unless UseVolumeManagerStorage replaced it.
  boost::shared_ptr<ScriptedStorageFs> mScriptedStorage;
  AbstractFsPtr mStorage;
  bool mEncrypted = false;
  boost::posix_time::ptime mNow = boost::posix_time::time_from_string("2024-03-01 12:00:00");
  // The status clock of the runs (nanoseconds since 1970). It stands long after any status change a test makes, so
  // that the runs trust every stamp: a test writes its tree just before a run, within the window in which a real
  // clock would have the stamp read again (FileChangeStamp::ForStorage). The tests of that window set it.
  std::atomic<std::int64_t> mStatusNow{kSettledStatusClock};
  // The runs' waits for put-off items, each of which moves the status clock (which is also the runs' steady clock) on
  // to the moment waited for.
  std::atomic<int> mStatusWaits{0};
  // The runs count their free-space checks (mFreeSpaceChecks) and fail them on demand, unless they make the real
  // one, with the configuration's minimums.
  bool mRealFreeSpaceCheck = false;
  int mFreeSpaceChecks = 0;
  std::function<void(int check)> mFreeSpaceFault;
  // The free bytes of the drive of a path, as the runs' free-space checks see them; the drive's own when empty.
  std::function<std::uint64_t(const Path& path)> mFreeBytes;
  // Threads of the file phase (read-ahead and block encoding); 0 takes the engine's default, one per processor.
  int mReadThreads = 0;
  int mEncodingThreads = 0;
  // Runs on the engine's thread after each progress event with the number of events so far. The clock of the
  // runs stands still, so a run posts its first tick and its forced ones only.
  std::function<void(std::size_t events)> mOnProgress;

 private:
  stdfs::path mVaultCache;  // empty: the world's own folder

  Configuration::Seams MakeConfigurationSeams() {
    Configuration::Seams seams;
    seams.dispatcher = [this] { return &mDispatcher; };
    seams.keySource = FixedKeySource();
    return seams;
  }

  boost::mutex mEventsMutex;
  std::vector<std::string> mProgressEvents;
};

// Seams of a restore engine that runs on the taskmaster, publishes nothing, hears no events and finds room
// everywhere.
inline VaultRestoreEngine::Seams QuietRestoreSeams(Taskmaster& taskmaster) {
  VaultRestoreEngine::Seams seams;
  seams.taskmaster = &taskmaster;
  seams.publish = [](const std::string&, const std::string&, const nlohmann::json&) {};
  seams.subscribe = [](const std::string&, std::function<void(boost::shared_ptr<DispatcherEvent>)>) {
    return boost::signals2::connection();
  };
  seams.configurationState = [] { return std::string("{}"); };
  seams.diskSpace = std::make_unique<DiskSpaceProbe>();
  seams.diskSpace->minimums = [] { return boost::property_tree::ptree(); };
  seams.diskSpace->freeBytes = [](const Path&) { return ~std::uint64_t{0}; };
  seams.diskSpace->inodes = [](const Path&, std::uint64_t& total, std::uint64_t& free) { total = free = 0; };
  seams.progress.publish = [](const std::string&, const nlohmann::json&) {};
  return seams;
}
// Restores a snapshot of the world's vault (configuration kExternalConfigurationId) into destination as the restore
// job does, with the volume's master key when the world's storage is encrypted, from the world's storage and vault
// cache (an empty cache restores from storage alone); the tree lands
// under destination followed by its own path. Expects a restore without errors.
inline void RestoreInto(EngineWorld& world, std::int64_t snapshotId, const stdfs::path& destination) {
  VaultRestoreEngine::Settings settings;
  settings.mRestoreId = "restore-1";
  settings.mBackupConfigurationId = kExternalConfigurationId;
  settings.mVaultId = kVaultId;
  settings.mVaultCacheDirectory = Path(world.VaultCacheFolder().string());
  settings.mSnapshotId = snapshotId;
  settings.mDestination = Path(destination.string());
  settings.mInclusions = boost::make_shared<FsFilterVector>();
  settings.mExclusions = boost::make_shared<FsFilterVector>();
  if (world.mEncrypted) {
    settings.mMasterKey = world.mStorage->GetMasterKey();
  }
  RestoreEngineReport report;
  const std::unique_ptr<VaultDbManager> manager = world.MakeManager();
  VaultRestoreEngine engine(boost::make_shared<WindowsFs>(Path(destination.string())), world.mStorage, *manager, "",
                            settings, report, QuietRestoreSeams(world.mTaskmaster));
  engine.ConductRestore();
  for (const RestoreEngineReport::Error& error : report.GetErrors()) {
    ADD_FAILURE() << "restore error " << error.mType << " " << error.mPath << ": " << error.mDescription;
  }
}

// Restores a snapshot of the world's vault into a fresh folder (RestoreInto): every regular file that came back, by its
// path in the tree, with its content.
inline std::map<stdfs::path, std::string> RestoredFiles(EngineWorld& world, std::int64_t snapshotId) {
  const TempFolder destination("restore");
  RestoreInto(world, snapshotId, destination.Get());
  // The tree lands under the destination followed by its own path.
  const stdfs::path restored = destination.Get().string() + world.mTree.Get().string();
  std::map<stdfs::path, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(restored)) {
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      files[world.mTree.Get() / entry.path().lexically_relative(restored)] = content.str();
    }
  }
  return files;
}

}  // namespace zel::test
