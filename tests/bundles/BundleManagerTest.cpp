// The bundle manager over a real vault database and a local storage folder: close rules, pending blocks, upload
// and commit failures, encryption and reading back, and the uploads' life under a slow storage (back-pressure,
// cancellation, destruction, a stopped pool).

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BundleManager.h"
#include "bundles/BundleTestSupport.h"
#include "bundles/StorageFakes.h"
#include "bundles/UploadHelpers.h"
#include "bundles/VaultHelpers.h"
#include "bundles/VolumeManager.h"
#include "crypto/MasterKey.h"
#include "foundation/MemoryStream.h"
#include "fs/LocalFsTestSupport.h"
#include "objectstore/NimbaraFs.h"
#include "objectstore/StorageConnection.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ExpectError;
using test::Gate;
using test::Incompressible;
using test::Locked;
using test::ScriptedStorageFs;
using test::TempFolder;

constexpr const char* kManagerVault = "vault-1";
constexpr std::uint64_t kChunk = 0x100000;

const std::string& RandomBytes() {
  static const std::string bytes = Incompressible(kChunk, 11);
  return bytes;
}

// Small bundles: two 4000-byte incompressible blocks make one (8002 bytes), a third one closes it.
BundleManager::Limits SmallBundles(std::uint64_t maxPending = 0x3200000) {
  return BundleManager::Limits{0, 4096, 8192, maxPending};
}

class BundleManagerTest : public ::testing::Test {
 protected:
  BundleManagerTest() {
    mPool.SetNumThreads(6);
    mPool.Run();
    mDb->Open(Path((mFolder.Get() / "vault.db").string()));
    mManager = MakeManager(2);
  }
  ~BundleManagerTest() override { mManager.reset(); }

  std::unique_ptr<BundleManager> MakeManager(int groups) {
    return std::make_unique<BundleManager>(mDb, mStorage, kManagerVault, Path((mFolder.Get() / "cache").string()),
                                           &mPool, groups);
  }

  // Stores the bytes as a new block under the digest "d<id>"; its record's size.
  std::uint64_t Add(const std::string& bytes, std::int64_t* id = nullptr) {
    const std::int64_t blockId = mNextBlockId++;
    if (id != nullptr) {
      *id = blockId;
    }
    std::uint64_t stored = 0;
    mManager->AddBlock(blockId, Locked(bytes), Digest(blockId), -1, [&stored](std::uint64_t n) { stored = n; });
    mManager->FlushBlocks();
    return stored;
  }
  static std::string Digest(std::int64_t id) { return "d" + std::to_string(id); }

  // Fills the open bundle from size to exactly target with raw (incompressible) records.
  void FillTo(std::uint64_t& size, std::uint64_t target) {
    while (size < target) {
      const std::uint64_t n = std::min(kChunk, target - size - 1);
      size += Add(RandomBytes().substr(0, n));
    }
    ASSERT_EQ(size, target);
  }

  // Every write waits at the gate first.
  void HoldWrites() {
    mStorage->SetBeforeWrite([this](int, const Path&) { mGate.Wait(); });
  }

  // Runs one task in each upload group and waits for them: whatever an upload group still held ran before.
  void DrainGroups() {
    const std::vector<std::string> groups = mManager ? mManager->GetUploadGroups() : mGroups;
    test::Countdown done(static_cast<int>(groups.size()));
    for (const std::string& group : groups) {
      mPool.Queue(test::MakeTask("sentinel", group, [&done] { done.CountDown(); }));
    }
    ASSERT_TRUE(done.Wait());
  }

  Block Where(std::int64_t blockId) {
    std::int64_t bundleId = -1;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    mDb->FindBlockById(blockId, bundleId, size, offset);
    return Block(bundleId, static_cast<std::int64_t>(size), static_cast<std::int64_t>(offset), -1);
  }
  stdfs::path Object(std::int64_t bundleId) const {
    return mFolder.Get() / "storage" / VolumeManager::GetBundlePath(kManagerVault, bundleId).ToString();
  }

  TempFolder mFolder{"bundles-manager"};
  Taskmaster mPool;
  boost::shared_ptr<VaultDb> mDb = boost::make_shared<VaultDb>();
  boost::shared_ptr<ScriptedStorageFs> mStorage =
      boost::make_shared<ScriptedStorageFs>(Path((mFolder.Get() / "storage").string()));
  Gate mGate;
  std::unique_ptr<BundleManager> mManager;
  std::vector<std::string> mGroups{"Bundle Uploader (1 of 2)", "Bundle Uploader (2 of 2)"};
  std::int64_t mNextBlockId = 1;
};

TEST_F(BundleManagerTest, CloseRules) {
  HoldWrites();
  std::uint64_t size = 0;
  std::uint64_t queued = 0;

  // One byte below 0xA00000 nothing closes, whatever is still to come; at exactly 0xA00000 the check closes.
  FillTo(size, 0xA00000 - 1);
  mManager->CloseBundleIfFull(0x10000000);
  EXPECT_EQ(mManager->GetPendingUploadSize(), 0u);
  size += Add(std::string());
  mManager->CloseBundleIfFull(0);
  EXPECT_EQ(mManager->GetPendingUploadSize(), queued += 0xA00000);

  // Above 0xA00000 the bytes to come decide; the end-of-file check (0 to come) leaves the bundle open.
  size = 0;
  FillTo(size, 0xA40000);
  mManager->CloseBundleIfFull(0x3FFFF);
  mManager->CloseBundleIfFull(0);
  EXPECT_EQ(mManager->GetPendingUploadSize(), queued);
  mManager->CloseBundleIfFull(0x40000);
  EXPECT_EQ(mManager->GetPendingUploadSize(), queued += 0xA40000);

  // Before a block is added: a bundle is closed only when the block's raw size would take it past 0xA80000.
  size = 0;
  FillTo(size, 0xA80000 - 0x1000);
  std::int64_t joins = 0;
  size += Add(RandomBytes().substr(0, 0x1000), &joins);
  EXPECT_EQ(mManager->GetPendingUploadSize(), queued);
  std::int64_t next = 0;
  Add(RandomBytes().substr(0, 0x2000), &next);
  EXPECT_EQ(mManager->GetPendingUploadSize(), queued += size);
  EXPECT_EQ(mManager->FindPendingBlockId(Digest(joins)), joins);

  mGate.Open();
  mManager->FinishUploads();
  EXPECT_FALSE(mManager->HasUploadFailed()) << mManager->GetUploadError();
  EXPECT_EQ(mManager->GetPendingUploadSize(), 0u);
  EXPECT_EQ(stdfs::file_size(Object(1)), 0xA00000u);
  EXPECT_EQ(stdfs::file_size(Object(2)), 0xA40000u);
  EXPECT_EQ(stdfs::file_size(Object(3)), 0xA80001u);
  EXPECT_EQ(stdfs::file_size(Object(4)), 0x2001u);
  EXPECT_EQ(Where(joins).GetId(), 3);
  EXPECT_EQ(Where(joins).GetOffset(true), 0xA80000 - 0x1000);
  EXPECT_EQ(Where(next).GetId(), 4);
  EXPECT_EQ(Where(next).GetOffset(true), 0);
  EXPECT_EQ(Where(next).GetSize(true), 0x2001);
  EXPECT_EQ(mDb->GetBundleMd5(4), crypto::GetDigestHex(Locked(test::ReadRaw(Object(4))), 0x2001, 4));
}

TEST_F(BundleManagerTest, PendingBlocksAreFoundUntilCommitted) {
  mManager->SetLimits(SmallBundles());
  HoldWrites();
  std::int64_t id = 0;
  Add(RandomBytes().substr(0, 4000), &id);
  EXPECT_EQ(mManager->FindPendingBlockId(Digest(id)), id);  // in the open bundle
  Add(RandomBytes().substr(4000, 4000));
  Add(RandomBytes().substr(8000, 4000));  // closes the first bundle
  ASSERT_TRUE(mGate.WaitForArrivals(1));
  EXPECT_EQ(mManager->FindPendingBlockId(Digest(id)), id);  // uploading
  EXPECT_EQ(mManager->FindPendingBlockId("never added"), -1);

  mGate.Open();
  mManager->FinishUploads();
  EXPECT_EQ(mManager->FindPendingBlockId(Digest(id)), -1);  // committed: only the database knows it
  int cleanupIndex = 0;
  bool notValid = true;
  EXPECT_EQ(mDb->FindBlockBySha1(Digest(id), cleanupIndex, notValid), id);
  EXPECT_EQ(cleanupIndex, CURRENT_VERSION_INDEX);
  EXPECT_FALSE(notValid);
}

// Blocks encoded on several threads reach the bundles in the order they were added, boundary checks and callbacks
// in turn between them: the bundle objects, the stored sizes and the order of the callbacks are those of one
// encoding thread. A block waiting for its turn is found as pending.
TEST_F(BundleManagerTest, BlocksReachTheirBundlesInTurnWhateverTheEncodingThreads) {
  struct Outcome {
    std::vector<std::string> events;
    std::vector<std::string> bundles;
    std::map<std::int64_t, std::string> objects;
  };
  const auto run = [this](int threads) {
    Outcome outcome;
    TempFolder folder("bundles-in-turn");
    auto db = boost::make_shared<VaultDb>();
    db->Open(Path((folder.Get() / "vault.db").string()));
    auto storage = boost::make_shared<ScriptedStorageFs>(Path((folder.Get() / "storage").string()));
    {
      BundleManager manager(db, storage, kManagerVault, Path((folder.Get() / "cache").string()), &mPool, 2);
      manager.SetEncodingThreads(threads);
      manager.SetLimits(BundleManager::Limits{0, 20000, 30000, 0x3200000});
      for (std::int64_t id = 1; id <= 60; ++id) {
        // Compressible and incompressible blocks of varying sizes.
        const std::string bytes = id % 3 == 0 ? std::string(static_cast<std::size_t>(500 + 97 * id), 'z')
                                              : RandomBytes().substr(static_cast<std::size_t>(id * 1000),
                                                                     static_cast<std::size_t>(300 + 131 * id));
        manager.AddBlock(id, Locked(bytes), Digest(id), -1, [&outcome, id](std::uint64_t stored) {
          outcome.events.push_back(std::to_string(id) + " stored " + std::to_string(stored));
        });
        EXPECT_EQ(manager.FindPendingBlockId(Digest(id)), id);
        if (id % 4 == 0) {
          manager.CloseBundleIfFull(static_cast<std::uint64_t>(id * 100));
          manager.AfterStoredBlocks([&outcome, id] { outcome.events.push_back("after " + std::to_string(id)); });
        }
      }
      manager.FinishUploads();
      EXPECT_FALSE(manager.HasUploadFailed()) << manager.GetUploadError();
    }
    for (std::int64_t id = 1; id <= 60; ++id) {
      std::int64_t bundleId = -1;
      std::uint64_t size = 0;
      std::uint64_t offset = 0;
      db->FindBlockById(id, bundleId, size, offset);
      outcome.bundles.push_back(std::to_string(id) + " in " + std::to_string(bundleId) + " at " +
                                std::to_string(offset) + ", " + std::to_string(size) + " bytes");
    }
    for (const auto& entry :
         stdfs::directory_iterator(folder.Get() / "storage" / "BACKUPS" / "v2.0" / kManagerVault / "BUNDLES")) {
      const std::int64_t bundleId = std::stoll(entry.path().filename().string());
      outcome.objects[bundleId] = test::ReadRaw(entry.path());
      outcome.bundles.push_back(std::to_string(bundleId) + " md5 " + db->GetBundleMd5(bundleId));
    }
    db->Close();
    return outcome;
  };
  const Outcome one = run(1);
  const Outcome many = run(6);
  EXPECT_GT(one.objects.size(), 5u);
  EXPECT_EQ(many.events, one.events);
  EXPECT_EQ(many.bundles, one.bundles);
  EXPECT_TRUE(many.objects == one.objects);
}

TEST_F(BundleManagerTest, UploadGroups) {
  EXPECT_EQ(mManager->GetUploadGroups(), mGroups);
  using Pending = BundleManager::PendingBytes;
  EXPECT_EQ(BundleManager::ChooseUploadGroup(Pending{{"a", 0x500000}, {"b", 0}, {"c", 0x300000}}), "b");
  EXPECT_EQ(BundleManager::ChooseUploadGroup(Pending{{"a", 0x500000}, {"b", 0x300000}}), "b");
  EXPECT_EQ(BundleManager::ChooseUploadGroup(Pending{{"a", 7}, {"b", 7}}), "a");
  EXPECT_EQ(BundleManager::ChooseUploadGroup(Pending{}), "");

  // Nothing open, nothing pending: FinishUploads returns at once and writes nothing.
  mManager->FinishUploads();
  EXPECT_EQ(mStorage->Started(), 0);
  EXPECT_FALSE(mManager->HasUploadFailed());
}

TEST_F(BundleManagerTest, FailedUploadAndFailedCommitFailTheBackup) {
  mManager = MakeManager(1);  // one group: the uploads run in queue order
  mManager->SetLimits(SmallBundles());
  // Bundle 1 never reaches the store; bundle 2 does; bundle 3 holds a block id the database has already.
  mStorage->SetBeforeWrite([](int, const Path& path) {
    if (path.GetLeaf() == "0000000001") {
      test::FailWrite("store unavailable");
    }
  });
  std::int64_t lost = 0;
  Add(RandomBytes().substr(0, 4000), &lost);
  // Written behind the manager's back once its bundle ids are counting.
  Bundle existing(99);
  const unsigned char header = 0;
  existing.AddBlock(100, &header, 1, Locked("x"), "existing", -1);
  mDb->CommitBundle(existing, std::string(32, 'a'));
  Add(RandomBytes().substr(0, 4000));
  Add(RandomBytes().substr(0, 4000));  // bundle 2
  Add(RandomBytes().substr(0, 4000));
  mNextBlockId = 100;
  Add(RandomBytes().substr(0, 4000));  // bundle 3, with block id 100
  mManager->FinishUploads();

  EXPECT_TRUE(mManager->HasUploadFailed());
  const std::string error = mManager->GetUploadError();
  EXPECT_EQ(error.rfind("Failed to commit bundle {bundle_id=3}: ", 0), 0u) << error;
  EXPECT_EQ(mManager->GetPendingUploadSize(), 0u);
  EXPECT_EQ(mDb->GetBundleMd5(2).size(), 32u);
  ExpectError([&] { mDb->GetBundleMd5(3); }, ExCode::Rethrown);
  // The failed bundle's blocks stay pending, so the backup cannot meanwhile find them in the database.
  EXPECT_EQ(mManager->FindPendingBlockId(Digest(lost)), lost);
}

TEST_F(BundleManagerTest, FailedUploadSetsTheErrorAndLaterSuccessKeepsIt) {
  mManager = MakeManager(1);
  mManager->SetLimits(SmallBundles());
  mStorage->SetBeforeWrite([](int number, const Path&) {
    if (number <= 3) {
      test::FailWrite("store unavailable");
    }
  });
  for (int i = 0; i < 4; ++i) {
    Add(RandomBytes().substr(static_cast<std::size_t>(i) * 4000, 4000));
  }
  mManager->FinishUploads();
  EXPECT_TRUE(mManager->HasUploadFailed());
  EXPECT_EQ(mManager->GetUploadError(), "Error 3018 (store unavailable). uploading bundle file. {bundleid= 1}");
  EXPECT_EQ(mStorage->Written().size(), 1u);  // bundle 2 went up after bundle 1's three attempts
  EXPECT_EQ(mDb->GetBundleMd5(2).size(), 32u);
}

TEST_F(BundleManagerTest, EncryptedBlocksReadBack) {
  const MasterKey key(true);
  mManager->EnableEncryption(key);
  const std::string compressible(30000, 'c');
  const std::string incompressible = RandomBytes().substr(0, 30000);
  std::int64_t packed = 0;
  std::int64_t raw = 0;
  Add(compressible, &packed);
  Add(incompressible, &raw);
  mManager->FinishUploads();
  ASSERT_FALSE(mManager->HasUploadFailed()) << mManager->GetUploadError();

  const std::string object = test::ReadRaw(Object(1));
  EXPECT_EQ(object[Where(packed).GetOffset(true)], '\x05');
  EXPECT_EQ(object[Where(raw).GetOffset(true)], '\x04');
  EXPECT_EQ(Where(raw).GetSize(true), 1 + 17 + 30000);

  // The restore side: a manager of its own with the key handed over, reading through its block cache. A file that
  // uses both blocks is selected for a restore (the cache counts its reads), and the downloader has nothing staged,
  // so every bundle is downloaded in line.
  VaultFile file;
  file.mFileId = mDb->GetNextFileId();
  file.mDirectoryId = mDb->GetDirectoryId(Path("/data"), true);
  file.mName = "f";
  file.mSize = 60000;
  file.mBackupConfigurationId = mDb->GetBackupConfigurationIdFromExternalId("config-1", 60, true);
  file.mAddedInSnapshotId = mDb->StartNewSnapshot(file.mBackupConfigurationId, 1);
  file.AddBlockId(packed, false);
  file.AddBlockId(raw, false);
  mDb->CommitFile(file);
  mDb->StartRestoreOperation();
  mDb->MarkFileForRestore(file.mFileId);
  mDb->CountRestoreBlockReferences();
  const auto md5 = [this](std::int64_t bundleId) { return mDb->GetBundleMd5(bundleId); };
  const auto downloader = boost::make_shared<AsyncBundleDownloader>(mPool, *mStorage, md5, kManagerVault,
                                                                    std::vector<std::int64_t>{}, 1, 1);

  std::unique_ptr<BundleManager> reader = MakeManager(1);
  reader->SetMasterKey(key);
  reader->SetDownloader(downloader);
  for (const auto& [id, plain] : {std::pair<std::int64_t, std::string>{packed, compressible}, {raw, incompressible}}) {
    MemoryBuffer buffer(512, MemoryBuffer::kDefaultMaxCapacity, true);
    MemoryStream out(buffer);
    EXPECT_EQ(reader->GetBlock(id, out), plain.size());
    EXPECT_EQ(buffer.ToString(out.GetLength(), 0), plain);
  }
  MemoryBuffer buffer(512, MemoryBuffer::kDefaultMaxCapacity, true);
  MemoryStream out(buffer);
  const Exception unknown = test::ThrownError([&] { reader->GetBlock(12345, out); });
  EXPECT_EQ(unknown.GetOriginatingErrorCode(), ExCode::InvalidItem);
  EXPECT_EQ(unknown.GetOriginatingDescription(), "No such block ID in database: 12345");
  // Without the key an encrypted block cannot be read.
  std::unique_ptr<BundleManager> keyless = MakeManager(1);
  keyless->SetDownloader(downloader);
  const Exception missing = test::ThrownError([&] { keyless->GetBlock(raw, out); });
  EXPECT_EQ(missing.GetOriginatingErrorCode(), ExCode::MissingKey);
  EXPECT_EQ(missing.GetOriginatingDescription(), "Cannot decrypt the file data block. The key is missing.");
}

// Keys are derived ahead only once there is a block to encrypt: a run that stores nothing (an unchanged tree)
// derives none.
TEST_F(BundleManagerTest, EncryptionDerivesNoKeyBeforeTheFirstBlock) {
  Taskmaster idle;  // never run: whatever the manager queues stays listed
  {
    BundleManager manager(mDb, mStorage, kManagerVault, Path((mFolder.Get() / "cache-idle").string()), &idle, 2);
    manager.EnableEncryption(MasterKey(true));
    EXPECT_EQ(idle.ListTasks().find("KDF gen"), std::string::npos) << idle.ListTasks();
  }
}

// The encoding threads keep the key factory they started with: a later switch must be refused, never leave the
// following blocks in plaintext (or their encoders on a destroyed factory).
TEST_F(BundleManagerTest, EncryptionCannotChangeAfterTheFirstBlock) {
  for (const bool encryptedFirst : {false, true}) {
    SCOPED_TRACE(encryptedFirst ? "encrypted, enabled again" : "plain, then enabled");
    mManager = MakeManager(1);
    if (encryptedFirst) {
      mManager->EnableEncryption(MasterKey(true));
    }
    std::int64_t first = 0;
    Add(std::string(5000, 'a'), &first);
    ExpectError([&] { mManager->EnableEncryption(MasterKey(true)); }, ExCode::AssertFailed, "mEncoding == nullptr");
    std::int64_t second = 0;
    Add(std::string(5000, 'b'), &second);
    mManager->FinishUploads();
    ASSERT_FALSE(mManager->HasUploadFailed()) << mManager->GetUploadError();
    // Both in one bundle (Where's id is the bundle's); record headers: 1 compressed, 5 compressed and encrypted.
    const std::string object = test::ReadRaw(Object(Where(second).GetId()));
    EXPECT_EQ(Where(first).GetId(), Where(second).GetId());
    EXPECT_EQ(object[Where(first).GetOffset(true)], encryptedFirst ? '\x05' : '\x01');
    EXPECT_EQ(object[Where(second).GetOffset(true)], encryptedFirst ? '\x05' : '\x01');
  }
}

TEST_F(BundleManagerTest, DownloadChecksTheMd5) {
  Add(std::string(5000, 'q'));
  mManager->FinishUploads();
  const std::string md5 = mDb->GetBundleMd5(1);
  const std::string object = test::ReadRaw(Object(1));

  MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
  EXPECT_EQ(BundleManager::DownloadBundle(*mStorage, kManagerVault, 1, out, md5), object.size());
  EXPECT_EQ(out.ToString(object.size(), 0), object);

  std::string wrong = md5;
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  MemoryBuffer again(512, MemoryBuffer::kDefaultMaxCapacity, true);
  ExpectError([&] { BundleManager::DownloadBundle(*mStorage, kManagerVault, 1, again, wrong); }, ExCode::IntegrityCheck,
              "Bundle level data integrity check failed {bundleid=1, downloaded=" + md5 + ", expected=" + wrong + "}");

  test::LogCapture log;
  Bundle bundle(1);
  EXPECT_EQ(BundleManager::DownloadBundle(*mStorage, kManagerVault, bundle, ""), object.size());
  EXPECT_EQ(bundle.GetSize(), 0u);
  EXPECT_EQ(bundle.GetData().ToString(object.size(), 0), object);
  EXPECT_EQ(
      log.Messages("WARN"),
      std::vector<std::string>{"Bundle integrity check cannot be performed, no md5 in db for bundle {bundleid=1}"});

  ExpectError([&] { BundleManager::DownloadBundle(*mStorage, kManagerVault, -1, again, md5); }, ExCode::AssertFailed,
              "bundleId != INVALID_BUNDLE_ID");
  ExpectError([&] { BundleManager::DownloadBundle(*mStorage, "", 1, again, md5); }, ExCode::AssertFailed,
              "!vaultid.empty()");
}

// A connection to a store whose container holds no object: Stat answers "no such object", and the container is there,
// gone, or cannot be looked at. Nothing else is asked of it here.
class EmptyContainerConnection : public StorageConnection {
 public:
  enum class Container { There, Gone, Failing };
  explicit EmptyContainerConnection(Container container) : mContainer(container) {}

  bool Stat(const std::string&, const std::string&, ObjectStat&) override { return false; }
  bool StatContainer(const std::string&, ContainerStat&) override {
    if (mContainer == Container::Failing) {
      throw Exception("test", "test", 0, ExCode::UnexpectedStorageStatus, "The store answered HTTP 503");
    }
    return mContainer == Container::There;
  }
  void Write(const std::string&, const std::string&, StreamFunctor&, std::uint64_t, const std::string&,
             const std::string&, const Metadata&) override {
    Refuse();
  }
  std::uint64_t Read(const std::string&, const std::string&, StreamFunctor&, std::uint64_t, std::uint64_t,
                     const std::string&) override {
    Refuse();
  }
  bool Delete(const std::string&, const std::string&) override { Refuse(); }
  void StatAccount(AccountStat&) override { Refuse(); }
  bool Copy(const std::string&, const std::string&, const std::string&) override { Refuse(); }
  bool ListObjects(const std::string&, std::vector<ObjectStat>&, const std::string&, const std::string&, int) override {
    Refuse();
  }
  bool CreateContainer(const std::string&) override { Refuse(); }
  bool DeleteContainer(const std::string&) override { Refuse(); }
  void ListContainers(std::vector<ContainerStat>&) override { Refuse(); }
  std::string GetAccountPath() override { return "/v1/AUTH_test"; }

 private:
  [[noreturn]] static void Refuse() { throw Exception("test", "test", 0, ExCode::NotSupported, "not in this test"); }

  const Container mContainer;
};

// The local storage with a hook before each look at a path (Stat).
class LookedAtStorageFs : public ScriptedStorageFs {
 public:
  using ScriptedStorageFs::ScriptedStorageFs;
  using ScriptedStorageFs::Stat;
  bool Stat(const Path& path, FileStat& out) override {
    if (mBeforeLook) {
      mBeforeLook();
    }
    return ScriptedStorageFs::Stat(path, out);
  }
  std::function<void()> mBeforeLook;
};

// A bundle the storage does not find is missing for good only when the place of the vault's bundles is there: the
// bundles folder of local storage, the container of the object store. Where it is not (a disk unplugged, a share not
// mounted, a folder renamed for a while, a container that cannot be found), the bundle is not known to be missing:
// 3003, an error a reader may try again after. A folder back between the read and the look is read from again.
TEST_F(BundleManagerTest, ABundleNotFoundIsMissingOnlyWhileThePlaceOfTheBundlesIsThere) {
  Add(std::string(5000, 'q'));
  mManager->FinishUploads();
  const std::string md5 = mDb->GetBundleMd5(1);
  const std::string object = test::ReadRaw(Object(1));
  const stdfs::path bundles = Object(1).parent_path();
  const stdfs::path aside = mFolder.Get() / "bundles.away";
  const auto read = [&](AbstractFs& storage, std::int64_t bundleId) {
    MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
    return test::ThrownError([&] { BundleManager::DownloadBundle(storage, kManagerVault, bundleId, out, md5); });
  };

  EXPECT_EQ(read(*mStorage, 2).GetOriginatingErrorCode(), ExCode::FileNotFound);
  for (const stdfs::path& away : {bundles, bundles.parent_path(), mFolder.Get() / "storage"}) {
    SCOPED_TRACE(away.string());
    stdfs::rename(away, aside);
    const Exception e = read(*mStorage, 1);
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::NoSuchDirectory) << e.GetFullDescription();
    EXPECT_NE(e.GetOriginatingDescription().find("bundleid=1"), std::string::npos) << e.GetOriginatingDescription();
    stdfs::rename(aside, away);
  }

  // The folder comes back between the failed read and the look at it.
  LookedAtStorageFs storage(Path((mFolder.Get() / "storage").string()));
  storage.mBeforeLook = [&] {
    if (stdfs::exists(aside)) {
      stdfs::rename(aside, bundles);
    }
  };
  stdfs::rename(bundles, aside);
  MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
  EXPECT_EQ(BundleManager::DownloadBundle(storage, kManagerVault, 1, out, md5), object.size());
  EXPECT_EQ(out.ToString(object.size(), 0), object);

  // The object store: the container is asked for.
  const struct {
    EmptyContainerConnection::Container container;
    ExCode::Type code;
  } stores[] = {
      {EmptyContainerConnection::Container::There, ExCode::FileNotFound},
      {EmptyContainerConnection::Container::Gone, ExCode::NoSuchDirectory},
      {EmptyContainerConnection::Container::Failing, ExCode::NoSuchDirectory},
  };
  for (const auto& row : stores) {
    SCOPED_TRACE(static_cast<int>(row.container));
    NimbaraFs store(boost::make_shared<EmptyContainerConnection>(row.container), "container-1");
    const Exception e = read(store, 1);
    EXPECT_EQ(e.GetOriginatingErrorCode(), row.code) << e.GetFullDescription();
  }
}

TEST_F(BundleManagerTest, BackPressureBoundsThePendingBytes) {
  const std::uint64_t bound = 3 * 8192;
  mManager->SetLimits(SmallBundles(bound));
  // Writes wait until the backup has to wait for them; every fourth bundle never reaches the store.
  std::atomic<std::uint64_t> highest{0};
  std::atomic<int> ticks{0};
  auto observe = [&] {
    const std::uint64_t pending = mManager->GetPendingUploadSize();
    std::uint64_t seen = highest.load();
    while (pending > seen && !highest.compare_exchange_weak(seen, pending)) {
    }
  };
  mStorage->SetBeforeWrite([&](int, const Path& path) {
    observe();
    mGate.Wait();
    if (GetBundleId(path) % 4 == 0) {
      test::FailWrite("store unavailable");
    }
  });
  mManager->SetProgressTick([&] {
    ++ticks;
    observe();
    mGate.Open();
  });
  for (int i = 0; i < 60; ++i) {
    Add(RandomBytes().substr(static_cast<std::size_t>(i) * 4000, 4000));
    mManager->CloseBundleIfFull(0);
    observe();
  }
  mManager->FinishUploads();

  EXPECT_GT(ticks.load(), 0);               // the backup did wait for its uploads
  EXPECT_GT(highest.load(), bound);         // ... because more than the bound was pending
  EXPECT_LE(highest.load(), bound + 8192);  // and never more than one bundle beyond it (no underflow either)
  EXPECT_EQ(mManager->GetPendingUploadSize(), 0u);
  for (const auto& [group, bytes] : mManager->GetPendingBytesByGroup()) {
    EXPECT_EQ(bytes, 0u) << group;
  }
  EXPECT_TRUE(mManager->HasUploadFailed());
  EXPECT_EQ(mDb->GetBundleMd5(3).size(), 32u);
}

TEST_F(BundleManagerTest, CancelDropsQueuedAndInterruptsRunningUploads) {
  mManager->SetLimits(SmallBundles());
  HoldWrites();
  for (int i = 0; i < 12; ++i) {  // five bundles queued or running, one open
    Add(RandomBytes().substr(static_cast<std::size_t>(i) * 4000, 4000));
  }
  ASSERT_TRUE(mGate.WaitForArrivals(2));  // one upload per group stands at the gate

  mManager->CancelUploads();
  EXPECT_TRUE(mManager->HasUploadFailed());
  EXPECT_EQ(mManager->GetPendingUploadSize(), 0u);
  mGate.Open();
  DrainGroups();
  EXPECT_EQ(mStorage->Started(), 2);
  EXPECT_TRUE(mStorage->Written().empty());

  // Nothing is queued any more: the open bundle is dropped and the backup cannot pass.
  mManager->FinishUploads();
  EXPECT_EQ(mStorage->Started(), 2);
  EXPECT_EQ(mManager->GetPendingUploadSize(), 0u);
  ExpectError([&] { mDb->GetBundleMd5(1); }, ExCode::Rethrown);
}

TEST_F(BundleManagerTest, DestructionLeavesNoUploadBehind) {
  mManager->SetLimits(SmallBundles());
  HoldWrites();
  for (int i = 0; i < 12; ++i) {
    Add(RandomBytes().substr(static_cast<std::size_t>(i) * 4000, 4000));
  }
  ASSERT_TRUE(mGate.WaitForArrivals(2));

  mManager.reset();  // interrupts the two at the gate and waits for them; the queued ones never run
  mGate.Open();
  DrainGroups();
  EXPECT_EQ(mStorage->Started(), 2);
  EXPECT_TRUE(mStorage->Written().empty());
  ExpectError([&] { mDb->GetBundleMd5(1); }, ExCode::Rethrown);
}

TEST_F(BundleManagerTest, StoppedPoolKeepsNoCallbackForADestroyedManager) {
  mManager->SetLimits(SmallBundles());
  HoldWrites();
  for (int i = 0; i < 12; ++i) {
    Add(RandomBytes().substr(static_cast<std::size_t>(i) * 4000, 4000));
  }
  ASSERT_TRUE(mGate.WaitForArrivals(2));

  mPool.Stop();      // the running uploads are interrupted, the others stay in the pool's lists
  mManager.reset();  // must not wait for uploads the stopped pool will never run
  mGate.Open();
  mPool.Run();  // what the pool kept runs now, for a manager that is gone: nothing may happen
  DrainGroups();
  EXPECT_EQ(mStorage->Started(), 2);
  EXPECT_TRUE(mStorage->Written().empty());
}

}  // namespace
}  // namespace zel
