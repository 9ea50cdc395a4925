#pragma once

// The fixture of the vault-database manager's tests: a vault cache folder and a local storage folder (counting
// the reads and listings the manager asks of it), managers over them, and small helpers for databases, archives
// and files.

#include "archive/VaultDbManager.h"
#include "bundles/VolumeManager.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "fs/WindowsFs.h"
#include "support/TestSupport.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gtest/gtest.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace zel::test {

namespace stdfs = std::filesystem;

inline const std::string kVaultId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
inline const std::string kVaultFolder = "/BACKUPS/v2.0/" + kVaultId;

inline std::string Padded(std::int64_t number) {
  return boost::str(boost::format("%010d") % number);
}

// A whole file; empty when it cannot be read.
inline std::string ReadWhole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces a file, making its folder first.
inline void WriteWhole(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Local storage that counts the reads and listings the manager asks of it, and can spoil what it stores.
class CountingStorageFs : public WindowsFs {
 public:
  using WindowsFs::ListDirectory;
  using WindowsFs::ReadAll;
  using WindowsFs::Stat;
  using WindowsFs::WindowsFs;
  using WindowsFs::Write;
  using WindowsFs::WriteAll;

  void WriteAll(const Path& path, BinaryStream& source, bool encrypt) override {
    WindowsFs::WriteAll(path, source, encrypt);
    if (afterWrite) {
      afterWrite(stdfs::path(GetWorkingDirectory().ToString()) / path.ToString());
    }
  }

  void ReadAll(const Path& path, BinaryStream& destination) override {
    ++reads;
    if (beforeRead) {
      beforeRead(path);
    }
    WindowsFs::ReadAll(path, destination);
  }
  bool Stat(const Path& path, FileStat& stat) override {
    if (beforeStat) {
      beforeStat(path);
    }
    return WindowsFs::Stat(path, stat);
  }
  // The bytes of a write as they go to the disk: with failWrites set the transfer breaks off, as in a process
  // killed or a disk filled half way.
  void Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) override {
    if (failWrites) {
      ZEL_THROW(ExCode::OsCallFailed, "WRITE failed with No space left on device (28)");
    }
    WindowsFs::Write(ref, source, offset);
  }
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    ++listings;
    WindowsFs::ListDirectory(path, out);
  }

  int reads = 0;
  int listings = 0;
  bool failWrites = false;
  // Called with the stored file after each whole-file write.
  std::function<void(const stdfs::path&)> afterWrite;
  // Called with the stored path before each whole-file read and each stat: may throw, as a failing transfer does.
  std::function<void(const Path&)> beforeRead;
  std::function<void(const Path&)> beforeStat;
};

class VaultDbManagerTest : public ::testing::Test {
 protected:
  VaultDbManagerTest() : mRoot("vdbmgr-test"), mStorageDir(mRoot.Get() / "storage"), mCacheDir(mRoot.Get() / "cache") {
    stdfs::create_directories(mStorageDir);
    mStorage = boost::make_shared<CountingStorageFs>(Path(mStorageDir.string()));
  }

  std::unique_ptr<VaultDbManager> Manager(bool encrypted = false, const std::string& requestId = std::string(),
                                          const std::string& dataServices = std::string()) {
    return Manager(mCacheDir, encrypted, requestId, dataServices);
  }
  std::unique_ptr<VaultDbManager> Manager(const stdfs::path& cache, bool encrypted = false,
                                          const std::string& requestId = std::string(),
                                          const std::string& dataServices = std::string()) {
    auto manager = std::make_unique<VaultDbManager>(Path(cache.string()), kVaultId, mStorage, encrypted, requestId,
                                                    dataServices.empty() ? mDataServices : dataServices);
    manager->SetFreeDiskSpaceProbe([](const Path&) { return std::numeric_limits<std::uint64_t>::max(); });
    manager->SetEventPublisher([this](const std::string& channel, const std::string& requestId) {
      mEvents.push_back(channel + " " + requestId);
    });
    if (mConfigure) {
      mConfigure(*manager);
    }
    return manager;
  }

  void UseMasterKey() {
    const SecureString password(CleanString("volume password"));
    VolumeManager::CreateMasterKeyIfMissing(*mStorage, password);
    mStorage->SetMasterKey(VolumeManager::ReadMasterKey(*mStorage, password));
  }

  stdfs::path DbFile(const stdfs::path& cache) const { return cache / (kVaultId + "-backup.db"); }
  stdfs::path DbFile() const { return DbFile(mCacheDir); }
  // The copies of the database set aside in the cache ("<db>.damaged-<time>"), without their companions.
  std::vector<stdfs::path> SetAside() const {
    std::vector<stdfs::path> aside;
    for (const auto& entry : stdfs::directory_iterator(mCacheDir)) {
      const std::string name = entry.path().filename().string();
      if (name.find("-backup.db.damaged-") != std::string::npos && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos && name.find("-journal") == std::string::npos) {
        aside.push_back(entry.path());
      }
    }
    std::sort(aside.begin(), aside.end());
    return aside;
  }
  // The names in the vault's DB folder of storage.
  std::vector<std::string> StoredNames() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(StoredArchive(0).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  stdfs::path StoredArchive(std::int64_t snapshotId) const {
    return mStorageDir / "BACKUPS" / "v2.0" / kVaultId / "DB" / Padded(snapshotId);
  }

  // Adds complete snapshots; returns the last id.
  static std::int64_t AddSnapshots(VaultDb& db, int count) {
    std::int64_t id = 0;
    for (int i = 0; i < count; ++i) {
      id = db.StartNewSnapshot("config", 2000000000);
      db.UpdateSnapshotState(id, SnapshotState::Complete);
    }
    return id;
  }

  // A vault whose database holds `snapshots` snapshots and the key "marker", archived to storage (the local
  // files stay unless removed).
  DbUploadInfo ArchiveVault(int snapshots, bool encrypted = false) {
    auto manager = Manager(encrypted);
    const VaultDbPtr db = manager->Open(true, true);
    AddSnapshots(*db, snapshots);
    db->SetStrKeyValue("marker", "archived");
    DbUploadInfo info;
    manager->Close(info, true);
    return info;
  }

  TempFolder mRoot;
  stdfs::path mStorageDir;
  stdfs::path mCacheDir;
  boost::shared_ptr<CountingStorageFs> mStorage;
  std::vector<std::string> mEvents;
  // Every manager made by Manager() gets this data-services host unless the call names one, and is configured
  // further by mConfigure.
  std::string mDataServices;
  std::function<void(VaultDbManager&)> mConfigure;
};

}  // namespace zel::test
