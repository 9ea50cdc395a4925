#pragma once

// Test support of the cleanup tests: a storage folder that logs every request and fails or pauses on demand, a
// vault built in it through the bundle manager and the vault database (real bundle objects, real rows), and a
// fixture that runs a cleanup engine over them with its clock, dispatcher, progress and pool of its own.

#include "archive/VaultDbManager.h"
#include "bundles/BundleManager.h"
#include "bundles/BundleTestSupport.h"
#include "bundles/StorageFakes.h"
#include "bundles/VolumeManager.h"
#include "cleanup/CleanupEngineReport.h"
#include "cleanup/VaultCleanupEngine.h"
#include "config/BackupConfig.h"
#include "foundation/MemoryStream.h"
#include "fs/WindowsFs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "tasks/Dispatcher.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbTestSupport.h"
#include "vaultdb/VaultFile.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zel::test {

// A lower-case GUID: only such vault ids have their database archives recognised in storage.
inline constexpr const char* kCleanupVaultId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::int64_t kWeek = 604800;
// The engine's "now": the middle of cleanup week 2810 for a vault whose offset is 0.
inline constexpr std::int64_t kNow = 2810 * kWeek + kWeek / 2;
inline constexpr int kCurrentWeek = 2810;

// The local file system over the storage folder, with a log of the requests that change or look at storage
// ("PUT", "DELETE", "LIST", "STAT" and the path relative to the storage root), a hook before each that may throw
// or block, and, to stand in for the object store, listings that carry an MD5 per object.
class RecordingStorageFs : public WindowsFs {
 public:
  using WindowsFs::ReadAll;
  using WindowsFs::Stat;
  using WindowsFs::WindowsFs;
  using WindowsFs::WriteAll;
  using Hook = std::function<void(const std::string& request, const std::string& path)>;

  void SetHook(Hook hook) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mHook = std::move(hook);
  }
  // Listings report this MD5 for the bundle of this name, and the storage declares that it keeps MD5s.
  void ReportMd5(const std::string& name, const std::string& md5) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mMd5s[name] = md5;
  }
  std::vector<std::string> Requests() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mRequests;
  }
  void ClearRequests() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mRequests.clear();
  }
  // The requests of one kind whose path contains the text.
  std::vector<std::string> Requests(const std::string& kind, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& request : Requests()) {
      if (request.rfind(kind + " ", 0) == 0 && request.find(text) != std::string::npos) {
        found.push_back(request);
      }
    }
    return found;
  }

  void WriteAll(const Path& path, BinaryStream& source, bool encrypt) override {
    Before("PUT", path);
    WindowsFs::WriteAll(path, source, encrypt);
  }
  void Delete(const Path& path) override {
    Before("DELETE", path);
    WindowsFs::Delete(path);
  }
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    Before("LIST", path);
    WindowsFs::ListDirectory(path, out);
    boost::lock_guard<boost::mutex> lock(mMutex);
    for (FileStat& entry : out) {
      const auto it = mMd5s.find(entry.mPath.GetLeaf());
      if (it != mMd5s.end()) {
        entry.mMd5 = it->second;
      }
    }
  }
  bool Stat(const Path& path, FileStat& out) override {
    Before("STAT", path);
    return WindowsFs::Stat(path, out);
  }
  std::uint64_t GetCapabilities() override {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return WindowsFs::GetCapabilities() | (mMd5s.empty() ? 0 : FsCapability::Md5);
  }

 private:
  void Before(const std::string& kind, const Path& path) {
    std::string text = path.GetText();
    const std::string root = GetWorkingDirectory().GetText() + "/";
    if (text.rfind(root, 0) == 0) {
      text = text.substr(root.size());
    }
    Hook hook;
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      mRequests.push_back(kind + " " + text);
      hook = mHook;
    }
    if (hook) {
      hook(kind, text);
    }
  }

  boost::mutex mMutex;
  Hook mHook;
  std::vector<std::string> mRequests;
  std::map<std::string, std::string> mMd5s;
};

// A backup configuration entry of the downloaded configuration.
inline BackupConfig MakeBackupConfig(const std::string& id, int days, bool keepForever = false) {
  boost::property_tree::ptree entry;
  entry.put("Id", id);
  entry.put("DaysToKeepOldFileVersions", days);
  entry.put("KeepOldFileVersionsIndefinitely", keepForever);
  return BackupConfig(entry);
}

// Writes a vault the way backups leave one: configurations, snapshots, bundles in storage with their block rows,
// file versions with their block lists. The vault's cleanup offset is 0, so kNow lies in week kCurrentWeek.
class VaultBuilder {
 public:
  VaultBuilder(const Path& dbFile, AbstractFsPtr storage, const Path& cacheDirectory, Taskmaster* pool)
      : mDb(boost::make_shared<TestVaultDb>()) {
    mDb->Open(dbFile);
    mDb->EnableBackupSearchCapability();
    mDb->SetIntKeyValue("cleanupoffset", 0);
    mBundles = std::make_unique<BundleManager>(mDb, std::move(storage), kCleanupVaultId, cacheDirectory, pool, 1);
    mDirectoryId = mDb->GetDirectoryId(Path("/data"), true);
  }
  ~VaultBuilder() { Close(); }

  std::string Configuration(const std::string& externalId, int days) {
    return mDb->GetBackupConfigurationIdFromExternalId(externalId, days, true);
  }
  // A completed snapshot started at the time, expiring at the cleanup index.
  std::int64_t Snapshot(const std::string& configuration, std::int64_t startDate, int cleanupIndex) {
    const std::int64_t id = mDb->StartNewSnapshot(configuration, cleanupIndex);
    mDb->UpdateSnapshotState(id, SnapshotState::Complete);
    Sql("update snapshots set startdate = " + std::to_string(startDate) + " where snapshotid = " + std::to_string(id) +
        ";");
    return id;
  }
  // One bundle in storage holding a block per content; the block ids.
  std::vector<std::int64_t> Bundle(const std::vector<std::string>& contents) {
    std::vector<std::int64_t> ids;
    for (const std::string& content : contents) {
      const std::int64_t id = mDb->GetNextBlockId();
      mBundles->AddBlock(id, Locked(content), "sha-" + std::to_string(id), -1);
      mContents[id] = content;
      ids.push_back(id);
    }
    mBundles->FinishUploads();
    EXPECT_FALSE(mBundles->HasUploadFailed()) << mBundles->GetUploadError();
    return ids;
  }
  // A current file version using the blocks, added in the snapshot.
  std::int64_t File(const std::string& configuration, const std::string& name, std::int64_t snapshot,
                    const std::vector<std::int64_t>& blocks) {
    VaultFile file;
    file.Reset();
    file.mType = VaultFileType::File;
    file.mFileId = mDb->GetNextFileId();
    file.mDirectoryId = mDirectoryId;
    file.mName = name;
    std::uint64_t size = 0;
    for (const std::int64_t block : blocks) {
      size += mContents[block].size();
      file.AddBlockId(block, false);
    }
    file.mSize = std::max<std::uint64_t>(size, VaultFile::INLINE_DATA_LIMIT);
    file.mDigest = "digest-" + name;
    file.mAddedInSnapshotId = snapshot;
    file.mBackupConfigurationId = configuration;
    mDb->CommitFile(file);
    return file.mFileId;
  }
  // The version becomes an old one, last present in the snapshot, expiring at the cleanup index; its blocks'
  // indexes are recomputed.
  void Retire(const std::string& configuration, std::int64_t fileId, std::int64_t lastSnapshot, int cleanupIndex) {
    mDb->UpdateFileLastSnapshotIdandCleanupWeek(fileId, lastSnapshot, cleanupIndex);
    mDb->StartFileBlockCleanup();
    mDb->FileBlockCleanupForBackupConfigurationId(configuration);
    mDb->FinishFileBlockCleanup();
  }
  void Sql(const std::string& sql) { EXPECT_NO_THROW(mDb->Exec(sql)) << sql; }
  const std::string& Content(std::int64_t blockId) { return mContents[blockId]; }
  const std::map<std::int64_t, std::string>& Contents() const { return mContents; }
  VaultDb& Db() { return *mDb; }

  void Close() {
    mBundles.reset();
    if (mDb->IsOpen()) {
      mDb->Close();
    }
  }

 private:
  boost::shared_ptr<TestVaultDb> mDb;
  std::unique_ptr<BundleManager> mBundles;
  std::int64_t mDirectoryId = 0;
  std::map<std::int64_t, std::string> mContents;
};

// Storage, cache and pool of one test, and the engine over them.
class CleanupFixture : public ::testing::Test {
 protected:
  CleanupFixture() {
    mPool.SetNumThreads(6);
    mPool.Run();
    std::filesystem::create_directories(mFolder.Get() / "storage");
    std::filesystem::create_directories(mFolder.Get() / "cache");
    mSettings.mVaultId = kCleanupVaultId;
    mSettings.mVaultCacheDirectory = CacheDirectory();
    mSettings.mBackupConfigs = {MakeBackupConfig("cfg", 30)};
  }
  ~CleanupFixture() override {
    mEngine.reset();
    mPool.Stop();
  }

  Path CacheDirectory() const { return Path((mFolder.Get() / "cache").string()); }
  Path DbFile() const {
    return VaultDbManager(CacheDirectory(), kCleanupVaultId, mStorage, false, "", "").GetDbFilePath();
  }
  std::filesystem::path StoragePath(const Path& relative) const {
    return mFolder.Get() / "storage" / relative.GetText();
  }
  std::filesystem::path BundleObject(std::int64_t bundleId) const {
    return StoragePath(VolumeManager::GetBundlePath(kCleanupVaultId, bundleId));
  }
  std::unique_ptr<VaultBuilder> Build() {
    return std::make_unique<VaultBuilder>(DbFile(), mStorage, CacheDirectory(), &mPool);
  }

  VaultCleanupEngine::Seams MakeSeams() {
    VaultCleanupEngine::Seams seams;
    seams.now = [this] { return mNow.load(); };
    seams.accountId = [] { return std::string("account-1"); };
    seams.configurationJson = [] { return std::string("{\"BackupConfigurations\":[]}"); };
    seams.dispatcher = &mDispatcher;
    seams.progress.publish = [this](const std::string& channel, const nlohmann::json& payload) {
      boost::lock_guard<boost::mutex> lock(mEventsMutex);
      mEvents.emplace_back(channel, payload);
    };
    seams.workerCount = 3;
    return seams;
  }
  VaultCleanupEngine& Engine() {
    if (!mEngine) {
      mEngine = std::make_unique<VaultCleanupEngine>(mStorage, mSettings, mReport, &mPool, MakeSeams());
    }
    return *mEngine;
  }
  std::vector<std::pair<std::string, nlohmann::json>> Events() {
    boost::lock_guard<boost::mutex> lock(mEventsMutex);
    return mEvents;
  }

  // A second look at the database file while the engine may hold it open.
  std::vector<std::string> Rows(const std::string& sql) {
    RawDb raw(DbFile().GetText());
    return raw.Rows(sql);
  }
  std::string Value(const std::string& sql) {
    RawDb raw(DbFile().GetText());
    return raw.Value(sql);
  }

  TempFolder mFolder{"cleanup-test"};
  Taskmaster mPool;
  Dispatcher mDispatcher{&mPool};
  boost::shared_ptr<RecordingStorageFs> mStorage =
      boost::make_shared<RecordingStorageFs>(Path((mFolder.Get() / "storage").string()));
  VaultCleanupEngine::Settings mSettings;
  CleanupEngineReport mReport{"cleanup-7"};
  std::atomic<std::int64_t> mNow{kNow};
  boost::mutex mEventsMutex;
  std::vector<std::pair<std::string, nlohmann::json>> mEvents;
  std::unique_ptr<VaultCleanupEngine> mEngine;
};

}  // namespace zel::test
