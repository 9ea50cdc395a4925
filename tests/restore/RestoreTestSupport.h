#pragma once

// Test support of the restore engine: a vault built item by item (a real vault database in the vault cache folder,
// bundles packed by the bundle manager into local storage, small bundles so that files span several and blocks are
// shared across them), a destination folder, and restores run over them as the restore job runs them (a
// vault-database manager and an engine per run, the engine's events and progress recorded).

#include "archive/VaultDbManager.h"
#include "bundles/BundleManager.h"
#include "bundles/BundleTestSupport.h"
#include "bundles/StorageFakes.h"
#include "bundles/VaultHelpers.h"
#include "crypto/Digest.h"
#include "foundation/Checks.h"
#include "fs/LocalFsTestSupport.h"
#include "restore/RestoreEngineReport.h"
#include "restore/VaultRestoreEngine.h"
#include "support/TestSupport.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbTestSupport.h"
#include "vaultdb/VaultFile.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zel::test {

namespace stdfs = std::filesystem;

inline constexpr const char* kRestoreVaultId = "5d0c7e2a-8f31-4b6e-a2d4-91c3e7f05b18";
inline constexpr const char* kRestoreConfigurationId = "cfg-77";
// Bytes per block of the built vault, and bundles of about three blocks.
inline constexpr std::size_t kBlockBytes = 4096;

// The Base64 SHA-512 of the bytes, as the vault records a file's content.
inline std::string Sha512(const std::string& bytes) {
  Digest digest(674);
  digest.Update(bytes.data(), bytes.size());
  return digest.ToBase64();
}

// Attributes of a file as this host records them: a mode and a modification time.
inline BasicFileAttributes UnixAttributes(std::uint32_t mode, std::int64_t mtime) {
  BasicFileAttributes attributes;
  attributes.Reset(false);
  attributes.mMode = mode;
  attributes.mHasMode = true;
  attributes.mMtime = mtime;
  attributes.mHasMtime = true;
  return attributes;
}

// Attributes as a Windows host records them (the attribute word makes the folder path Windows style).
inline BasicFileAttributes WindowsAttributes() {
  BasicFileAttributes attributes;
  attributes.Reset(false);
  attributes.mWattr = 32;
  attributes.mHasWattr = true;
  attributes.mMtime = 1700000000;
  attributes.mHasMtime = true;
  return attributes;
}

// The destination: the local file system with the faults of FaultInjectingFs, a hook in front of every write into
// an open file (the thread that writes runs it), of every file made and of every link made, a record of the files
// made, a hook behind every folder made, flushes, renames, removals and syncs by leaf name ("make <name>", "flush
// <name>", "rename <from> <to>", "delete <name>", "sync folder <name>", "sync file system <folder>", "sync <name>"; on
// whatever thread acts), a limit of names shorter than the file system's own, whether it keeps marks on folders, and
// whether one sync of the file system serves as each file's. The restore changes its destination in held folders (the
// file system's descriptor-relative forms): those are the forms watched.
class DestinationFs : public FaultInjectingFs {
 public:
  using FaultInjectingFs::FaultInjectingFs;
  using FaultInjectingFs::Write;

  void Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) override {
    if (beforeWrite) {
      beforeWrite(ref->GetPath());
    }
    if (beforeWriteOf) {
      beforeWriteOf(ref->GetPath(), source.GetLength());
    }
    FaultInjectingFs::Write(ref, source, offset);
  }
  AbstractFileRefPtr CreateAt(int folder, const Path& path, AccessMode::Type mode) override {
    if (beforeCreate) {
      // Files are made on several threads at once: the hook runs for one at a time.
      const std::lock_guard<std::mutex> lock(mCreateMutex);
      beforeCreate(path);
    }
    Record("make " + path.GetLeaf());
    return FaultInjectingFs::CreateAt(folder, path, mode);
  }
  void CreateSymlinkAt(int folder, const Path& link, const Path& target, bool directory) override {
    if (beforeSymlink) {
      beforeSymlink(link);
    }
    FaultInjectingFs::CreateSymlinkAt(folder, link, target, directory);
  }
  void RenameAt(int folder, const Path& from, const Path& to) override {
    Record("rename " + from.GetLeaf() + " " + to.GetLeaf());
    if (beforeRename) {
      beforeRename(from, to);
    }
    // A file system whose names are shorter than the test's own (nameLimit) refuses a longer one.
    if (nameLimit != 0 && to.GetLeaf().size() > nameLimit) {
      ZEL_THROW(ExCode::MoveFailed, "File name too long");
    }
    FaultInjectingFs::RenameAt(folder, from, to);
    if (afterRename) {
      afterRename(from, to);
    }
  }
  void DeleteAt(int folder, const Path& path) override {
    Record("delete " + path.GetLeaf());
    FaultInjectingFs::DeleteAt(folder, path);
  }
  void SyncHeldFolder(int folder, const Path& path) override {
    Record("sync folder " + path.GetLeaf());
    if (beforeSyncFolder) {
      beforeSyncFolder(path);
    }
    FaultInjectingFs::SyncHeldFolder(folder, path);
  }
  void SetAttributesAt(int folder, const Path& path, const BasicFileAttributes& attributes) override {
    if (beforeSetAttributes) {
      beforeSetAttributes(path);
    }
    FaultInjectingFs::SetAttributesAt(folder, path, attributes);
  }
  void SetLinkAttributesAt(int folder, const Path& link, const BasicFileAttributes& attributes) override {
    if (beforeSetAttributes) {
      beforeSetAttributes(link);
    }
    FaultInjectingFs::SetLinkAttributesAt(folder, link, attributes);
  }
  void SetFolderOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes) override {
    if (beforeSetAttributes) {
      beforeSetAttributes(path);
    }
    if (!modesIgnored) {
      FaultInjectingFs::SetFolderOwnerAndMode(folder, path, attributes);
    }
  }
  void SetFolderEntryOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes,
                                  const FolderIdentity& expected) override {
    if (beforeSetAttributes) {
      beforeSetAttributes(path);
    }
    if (!modesIgnored) {
      FaultInjectingFs::SetFolderEntryOwnerAndMode(folder, path, attributes, expected);
    }
  }
  void MakeDirAt(int folder, const Path& path, std::uint32_t mode) override {
    FaultInjectingFs::MakeDirAt(folder, path, mode);
    if (modesIgnored) {
      const std::string name = folder == kNoFolder ? path.ToString() : path.GetLeaf();
      ::fchmodat(folder == kNoFolder ? AT_FDCWD : folder, name.c_str(), 0777, 0);
    }
    if (afterMakeDir) {
      afterMakeDir(path);
    }
  }
  // Whatever the test machine's file system is, a restore here may wait for one sync of it, unless a test says not.
  bool SyncsWholeFileSystemAt(int) override { return wholeFileSystemSyncs; }
  void SyncEntryAt(int folder, const Path& path) override {
    Record("sync " + path.GetLeaf());
    if (beforeSyncEntry) {
      beforeSyncEntry(path);
    }
    FaultInjectingFs::SyncEntryAt(folder, path);
  }
  void SyncFileSystemAt(int folder, const Path& path) override {
    Record("sync file system " + path.GetLeaf());
    if (beforeSyncFileSystem) {
      beforeSyncFileSystem(path);
    }
    FaultInjectingFs::SyncFileSystemAt(folder, path);
    if (afterSyncFileSystem) {
      afterSyncFileSystem(path);
    }
  }
  void Flush(AbstractFileRefPtr ref) override {
    Record("flush " + ref->GetPath().GetLeaf());
    if (beforeFlush) {
      beforeFlush(ref->GetPath());
    }
    FaultInjectingFs::Flush(ref);
  }
  bool SetFolderMark(int folder, const std::string& name, const std::string& value) override {
    return !refuseMarks && !(refuseTrustedMarks && name.rfind("trusted.", 0) == 0) &&
           FaultInjectingFs::SetFolderMark(folder, name, value);
  }
  std::size_t GetNameLimit(const Path& folder) override {
    return nameLimit != 0 ? nameLimit : FaultInjectingFs::GetNameLimit(folder);
  }

  std::function<void(const Path& path)> beforeWrite;
  // Likewise, with the bytes the write carries (blocks of a file may go to it together).
  std::function<void(const Path& path, std::uint64_t bytes)> beforeWriteOf;
  // A file about to be made (its folders checked already), on the walk's thread or, for a file written beside it, on
  // a content writer's.
  std::function<void(const Path& path)> beforeCreate;
  std::function<void(const Path& link)> beforeSymlink;
  std::function<void(const Path& folder)> beforeSyncFileSystem;
  std::function<void(const Path& folder)> afterSyncFileSystem;  // once the sync returned
  std::function<void(const Path& path)> beforeSyncEntry;
  std::function<void(const Path& path)> beforeFlush;          // an open file's content about to be synced
  std::function<void(const Path& folder)> beforeSyncFolder;   // on the restore's thread or a batch's sync thread
  std::function<void(const Path& path)> beforeSetAttributes;  // on the restore's thread (a folder's owner and mode too)
  std::function<void(const Path& path)> afterMakeDir;         // a folder just made, on the restore's thread
  bool wholeFileSystemSyncs = true;
  std::function<void(const Path& from, const Path& to)> beforeRename;
  std::function<void(const Path& from, const Path& to)> afterRename;  // once the rename passed
  std::size_t nameLimit = 0;                                          // 0: the file system's own
  bool refuseMarks = false;                                           // a file system that keeps no marks on folders
  bool refuseTrustedMarks = false;      // marks in the "trusted." namespace refused, as to a user other than root
  bool modesIgnored = false;            // one that gives every folder 0777 and takes no owner or mode (a foreign one)
  std::vector<std::string> operations;  // read once the restore is over

 private:
  void Record(std::string operation) {
    const std::lock_guard<std::mutex> lock(mOperationsMutex);
    operations.push_back(std::move(operation));
  }
  std::mutex mOperationsMutex;
  std::mutex mCreateMutex;
};

// The engine's report as an observer of its count sees it: each item's path, once more for each ItemCounted and once
// less for each ItemUncounted (the walk's thread calls both).
class CountingReport : public RestoreEngineReport {
 public:
  void ItemCounted(const std::string& path) override {
    if (onCounted) {
      onCounted(path);
    }
    ++mCounts[path];
  }
  void ItemUncounted(const std::string& path) override { --mCounts[path]; }
  std::function<void(const std::string& path)> onCounted;  // as each item counts
  // The paths that count, in order; one counted more than once, or taken back more often than counted, with its
  // count ("<path> x<count>").
  std::vector<std::string> Counted() const {
    std::vector<std::string> paths;
    for (const auto& [path, count] : mCounts) {
      if (count == 1) {
        paths.push_back(path);
      } else if (count != 0) {
        paths.push_back(path + " x" + std::to_string(count));
      }
    }
    return paths;
  }

 private:
  std::map<std::string, int> mCounts;
};

// What one restore left.
struct RestoreRun {
  CountingReport report;
  std::optional<Exception> error;
  bool interrupted = false;
  std::vector<std::string> events;    // "<channel> <request id>"
  std::vector<std::string> progress;  // "<channel> <payload>"
  std::uint64_t bytesRemaining = 0;
  std::uint64_t fileCount = 0;
  std::size_t nameRecordsLeft = 0;  // the entries the bookkeeping of the names of folders made held at the end

  bool Succeeded() const { return !error && !interrupted; }
  // The error records as "<type> <path>" (and the originating code for 101).
  std::vector<std::string> Errors() const {
    std::vector<std::string> lines;
    for (const RestoreEngineReport::Error& error : report.GetErrors()) {
      lines.push_back(std::to_string(error.mType) + " " + error.mPath +
                      (error.mType == RestoreErrorType::ZelException ? " " + std::to_string(error.mCode) : ""));
    }
    return lines;
  }
};

class RestoreWorld {
 public:
  RestoreWorld() : RestoreWorld(stdfs::temp_directory_path()) {}
  // Everything in a new folder under parent.
  explicit RestoreWorld(const stdfs::path& parent) : mFolder("restore", parent) {
    stdfs::create_directories(StorageFolder());
    stdfs::create_directories(VaultFolder());
    stdfs::create_directories(Destination());
    mStorage = boost::make_shared<ScriptedStorageFs>(Path(StorageFolder().string()));
    mDestinationFs = boost::make_shared<DestinationFs>(Path(Destination().string()));
    mPool.SetNumThreads(4);
    mPool.Run();
    mDb->Open(Path(DbFile().string()));
    mConfigId = mDb->GetBackupConfigurationIdFromExternalId(kRestoreConfigurationId, 60, true);
    mSnapshotId = mDb->StartNewSnapshot(mConfigId, 1);
    mWriter = std::make_unique<BundleManager>(mDb, mStorage, kRestoreVaultId, Path(VaultFolder().string()), &mPool, 1);
    // A bundle is queued for upload once the one before it is stored (the writer fills it meanwhile): the upload then
    // hands its buffer back for the next bundle, and two buffers serve the whole vault. With more uploads queued, most
    // bundles take a buffer of their own, reserved for a full-size bundle (megabytes for a few KiB) and wiped when
    // freed, which was most of what building a vault of a few hundred bundles cost under the sanitizers. The bundles
    // and their ids are the same either way.
    mWriter->SetLimits(BundleManager::Limits{0, 2 * kBlockBytes, 3 * kBlockBytes + 64, 0});
  }
  ~RestoreWorld() {
    mWriter.reset();
    mPool.Stop();
  }

  stdfs::path StorageFolder() const { return mFolder.Get() / "storage"; }
  stdfs::path VaultFolder() const { return mFolder.Get() / "vault"; }
  stdfs::path Destination() const { return mFolder.Get() / "dest"; }
  stdfs::path DbFile() const { return VaultFolder() / (std::string(kRestoreVaultId) + "-backup.db"); }

  // ---- Building the vault: items of the snapshot, in the order added (the file ids ascend).
  std::int64_t AddDirectory(const Path& parent, const std::string& name,
                            const BasicFileAttributes& attributes = UnixAttributes(040755, 1600000000)) {
    VaultFile file = NewItem(VaultFileType::Directory, parent, name, attributes);
    return Commit(file);
  }
  // A file of the content: in line below 100 bytes, otherwise cut into blocks of kBlockBytes (a block whose bytes
  // were stored before is used again).
  std::int64_t AddFile(const Path& parent, const std::string& name, const std::string& content,
                       const BasicFileAttributes& attributes = UnixAttributes(0100644, 1650000000)) {
    VaultFile file = NewItem(VaultFileType::File, parent, name, attributes);
    file.mSize = content.size();
    file.mDigest = Sha512(content);
    if (content.size() < VaultFile::INLINE_DATA_LIMIT) {
      if (!content.empty()) {
        file.mData.Write(content.data(), content.size(), 0, 0, content.size());
      }
    } else {
      for (std::size_t offset = 0; offset < content.size(); offset += kBlockBytes) {
        file.AddBlockId(StoreBlock(content.substr(offset, kBlockBytes)), false);
      }
    }
    return Commit(file);
  }
  std::int64_t AddLink(const Path& parent, const std::string& name, const std::string& target, bool toDirectory) {
    BasicFileAttributes attributes = UnixAttributes(0120777, 1650000000);
    attributes.mTarget = target;
    VaultFile file = NewItem(toDirectory ? VaultFileType::SymbolicLinkToDirectory : VaultFileType::SymbolicLinkToFile,
                             parent, name, attributes);
    return Commit(file);
  }
  // Any record, made ready by the caller from NewItem.
  VaultFile NewItem(VaultFileType::Type type, const Path& parent, const std::string& name,
                    const BasicFileAttributes& attributes) {
    VaultFile file;
    file.mType = type;
    file.mFileId = mDb->GetNextFileId();
    file.mDirectoryId = mDb->GetDirectoryId(parent, true);
    file.mName = name;
    file.mAttributes = attributes;
    file.mAddedInSnapshotId = mSnapshotId;
    file.mBackupConfigurationId = mConfigId;
    return file;
  }
  std::int64_t Commit(VaultFile& file) {
    mDb->CommitFile(file);
    if (file.mAttributes.mHasWattr) {
      // The metadata as a Windows host writes it: the attribute word tells the style of the folder path.
      mWindowsMetadata.emplace_back(file.mFileId, file.mAttributes.ToJson(Os::Windows7));
    }
    return file.mFileId;
  }

  // Uploads every bundle, completes the snapshot and closes the database (the restore's manager opens it).
  void Finish() {
    mWriter->FinishUploads();
    ASSERT_FALSE(mWriter->HasUploadFailed()) << mWriter->GetUploadError();
    mDb->UpdateSnapshotState(mSnapshotId, SnapshotState::Complete);
    mDb->Close();
    RawDb raw(DbFile().string());
    for (const auto& [fileId, json] : mWindowsMetadata) {
      raw.Exec("update files set metadata='" + json + "' where fileid=" + std::to_string(fileId));
    }
  }
  // Runs SQL on the closed vault database (after Finish).
  void Sql(const std::string& statement) {
    RawDb raw(DbFile().string());
    raw.Exec(statement);
  }

  // ---- Restoring.
  VaultRestoreEngine::Settings MakeSettings() const {
    VaultRestoreEngine::Settings settings;
    settings.mRestoreId = "restore-1";
    settings.mBackupConfigurationId = kRestoreConfigurationId;
    settings.mVaultId = kRestoreVaultId;
    settings.mVaultCacheDirectory = Path(VaultFolder().string());
    settings.mSnapshotId = mSnapshotId;
    settings.mDestination = Path(Destination().string());
    settings.mInclusions = boost::make_shared<FsFilterVector>();
    settings.mExclusions = boost::make_shared<FsFilterVector>();
    return settings;
  }

  VaultRestoreEngine::Seams MakeSeams(RestoreRun& run) {
    VaultRestoreEngine::Seams seams;
    seams.taskmaster = &mPool;
    seams.downloadsAtOnce = 2;
    seams.fileWriters = mFileWriters;
    seams.recordFs = mRecordFs;
    seams.publish = [&run](const std::string& channel, const std::string& requestId, const nlohmann::json&) {
      run.events.push_back(channel + " " + requestId);
    };
    seams.subscribe = [](const std::string&, std::function<void(boost::shared_ptr<DispatcherEvent>)>) {
      return boost::signals2::connection();
    };
    seams.configurationState = [] { return std::string("{}"); };
    seams.diskSpace = std::make_unique<DiskSpaceProbe>();
    seams.diskSpace->minimums = [] { return boost::property_tree::ptree(); };
    seams.diskSpace->freeBytes = [this](const Path& path) {
      mFreeSpacePaths.push_back(path.ToString());
      return mFreeBytes.load();
    };
    seams.diskSpace->inodes = [this](const Path&, std::uint64_t& total, std::uint64_t& free) {
      total = mTotalInodes;
      free = 0;
    };
    // As the agent's probe, where a test asks for it: the held folder's file system answers for its descriptor (an
    // error for one not open), the volume's figures are the test's.
    seams.diskSpace->heldVolume = [this](AbstractFs& fs, int folder, const Path& path, AbstractFs::VolumeSpace& out) {
      if (!mHeldSpaceQuery || !fs.GetVolumeSpaceAt(folder, path, out)) {
        return false;
      }
      struct stat held {};
      struct stat named {};
      const bool same = ::fstat(folder, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                        held.st_dev == named.st_dev && held.st_ino == named.st_ino;
      mFreeSpacePaths.push_back((same ? "held " : "held another folder than ") + path.ToString());
      out.freeBytes = mFreeBytes.load();
      out.totalInodes = mTotalInodes;
      out.freeInodes = 0;
      return true;
    };
    seams.progress.clock = [] { return boost::posix_time::time_from_string("2024-03-01 12:00:00"); };
    seams.progress.publish = [&run](const std::string& channel, const nlohmann::json& payload) {
      run.progress.push_back(channel + " " + payload.dump());
    };
    return seams;
  }

  // One restore as the job runs it; hook runs on the engine before ConductRestore.
  std::unique_ptr<RestoreRun> Restore(const VaultRestoreEngine::Settings& settings,
                                      const std::function<void(VaultRestoreEngine&)>& hook = {}) {
    auto run = std::make_unique<RestoreRun>();
    run->report.onCounted = mOnCounted;
    VaultDbManager manager(Path(VaultFolder().string()), kRestoreVaultId, mStorage, false, "", "");
    {
      VaultRestoreEngine engine(mDestinationFs, mStorage, manager, "request-9", settings, run->report, MakeSeams(*run));
      if (hook) {
        hook(engine);
      }
      try {
        engine.ConductRestore();
      } catch (const Exception& e) {
        run->error = e;
      } catch (const boost::thread_interrupted&) {
        run->interrupted = true;
      }
      run->bytesRemaining = engine.GetBytesRemaining();
      run->fileCount = engine.GetFileCount();
      run->nameRecordsLeft = engine.GetDestination().NameRecords();
    }
    // Nothing of the engine outlives it: no page folder, no read-ahead task.
    EXPECT_FALSE(stdfs::exists(VaultFolder() / "blocks"));
    EXPECT_FALSE(mPool.HasTaskContaining("async_download"));
    return run;
  }
  std::unique_ptr<RestoreRun> Restore() { return Restore(MakeSettings()); }

  // Where an item of the parent folder lands under the destination (one or no inclusion, Unix paths).
  stdfs::path Restored(const std::string& unixPath) const { return Destination().string() + unixPath; }

  TempFolder mFolder;
  Taskmaster mPool;
  boost::shared_ptr<VaultDb> mDb = boost::make_shared<VaultDb>();
  boost::shared_ptr<ScriptedStorageFs> mStorage;
  boost::shared_ptr<DestinationFs> mDestinationFs;
  std::unique_ptr<BundleManager> mWriter;
  std::string mConfigId;
  std::int64_t mSnapshotId = -1;
  std::atomic<std::uint64_t> mFreeBytes{~std::uint64_t{0}};  // what the volume has free; writers may lower it
  std::uint64_t mTotalInodes = 0;                            // 0: the volume counts none
  int mFileWriters = 0;  // threads that write files of one piece; 0: the engine's default
  // The file system the restore keeps its own files of the vault folder through (rooted there); empty: its own.
  AbstractFsPtr mRecordFs;
  std::function<void(const std::string& path)> mOnCounted;  // each restore's report calls it as an item counts
  bool mHeldSpaceQuery = false;              // the probe asks a folder the restore holds by its descriptor
  std::vector<std::string> mFreeSpacePaths;  // where each check looked ("held <path>" through the descriptor)

 private:
  std::int64_t StoreBlock(const std::string& bytes) {
    const auto known = mBlocks.find(bytes);
    if (known != mBlocks.end()) {
      return known->second;
    }
    const std::int64_t id = mDb->GetNextBlockId();
    mWriter->AddBlock(id, Locked(bytes), "block-" + std::to_string(id), -1);
    mBlocks.emplace(bytes, id);
    return id;
  }

  std::map<std::string, std::int64_t> mBlocks;
  std::vector<std::pair<std::int64_t, std::string>> mWindowsMetadata;
};

// The process's soft limit of open descriptors lowered while this lives, and put back however the scope is left (a
// failed assertion or an exception included): the next tests run under the limit they started with.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &mBefore), 0);
    struct rlimit lowered = mBefore;
    lowered.rlim_cur = limit;
    mLowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    EXPECT_TRUE(mLowered);
  }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;
  ~LoweredDescriptorLimit() {
    if (mLowered) {
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &mBefore), 0);
    }
  }
  bool Lowered() const { return mLowered; }

 private:
  struct rlimit mBefore {};
  bool mLowered = false;
};

// Root meets a folder's mode as any other user does while the calling thread (and every thread it starts meanwhile)
// lacks the capabilities that let it read and search any folder. Capabilities belong to a thread: the rest of the
// process keeps them, and they come back when this ends. A user other than root has none to lose.
// With reading false, the contrary: the thread has them again for a while (a test's hook that acts as root would,
// on the restore's thread).
class WithoutReadingAnyFolder {
 public:
  explicit WithoutReadingAnyFolder(bool reading = false) {
    EXPECT_EQ(::syscall(SYS_capget, &mHeader, mKept), 0) << std::strerror(errno);
    __user_cap_data_struct changed[2] = {mKept[0], mKept[1]};
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      if (reading) {
        changed[CAP_TO_INDEX(capability)].effective |= CAP_TO_MASK(capability);
      } else {
        changed[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
      }
    }
    EXPECT_EQ(::syscall(SYS_capset, &mHeader, changed), 0) << std::strerror(errno);
  }
  WithoutReadingAnyFolder(const WithoutReadingAnyFolder&) = delete;
  WithoutReadingAnyFolder& operator=(const WithoutReadingAnyFolder&) = delete;
  ~WithoutReadingAnyFolder() { EXPECT_EQ(::syscall(SYS_capset, &mHeader, mKept), 0) << std::strerror(errno); }

 private:
  __user_cap_header_struct mHeader{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct mKept[2]{};
};

// A short text for file content in expectations: its size and the start of its digest.
inline std::string Brief(const std::string& bytes) {
  return "F " + std::to_string(bytes.size()) + " " + Sha512(bytes).substr(0, 12);
}

// Every regular file, link and folder under the root, relative path -> Brief(content), "L <target>" or "D".
inline std::map<std::string, std::string> TreeContents(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      tree[relative] = "L " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[relative] = "D";
    } else {
      tree[relative] = Brief(ReadRaw(it->path()));
    }
  }
  return tree;
}

}  // namespace zel::test
