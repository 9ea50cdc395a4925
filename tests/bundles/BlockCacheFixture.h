#pragma once

// The block cache's test fixture: a real vault database with its restore tables and a local storage folder; bundles
// made record by record, so that each test sets the block headers, the bundles and the files that share blocks; the
// back-off between a bundle's downloads on a clock of the test's, which only the cache's waits and the test move.

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BlockCache.h"
#include "bundles/BlockCodec.h"
#include "bundles/BundleTestSupport.h"
#include "bundles/StorageFakes.h"
#include "bundles/UploadHelpers.h"
#include "bundles/VolumeManager.h"
#include "crypto/Digest.h"
#include "crypto/EncryptedData.h"
#include "crypto/MasterKey.h"
#include "foundation/MemoryStream.h"
#include "foundation/NullStream.h"
#include "fs/LocalFsTestSupport.h"
#include "support/TestSupport.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/Block.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

namespace zel {

inline constexpr const char* kCacheVault = "vault-1";
inline constexpr int kCacheMd5Nid = 4;
inline constexpr int kCacheSha1Nid = 64;

inline std::string Plain(std::int64_t blockId) {
  return "block " + std::to_string(blockId) + ":" + test::Incompressible(300 + static_cast<std::size_t>(blockId), 7);
}

class BlockCacheTest : public ::testing::Test {
 protected:
  // One block record: the flags byte and the payload after it.
  struct Record {
    std::int64_t blockId;
    unsigned char flags;
    std::string payload;
    std::string plain;  // what it decodes to (set by Encoded)
  };

  BlockCacheTest() {
    mPool.SetNumThreads(3);
    mPool.Run();
    mDb->Open(Path((mFolder.Get() / "vault.db").string()));
    mConfig = mDb->GetBackupConfigurationIdFromExternalId("config-1", 60, true);
    mSnapshot = mDb->StartNewSnapshot(mConfig, 1);
  }
  ~BlockCacheTest() override { mCache.reset(); }

  // A record of the block's plaintext (Plain unless given) as the flags say: deflated (0x01), then encrypted (0x04).
  Record Encoded(std::int64_t blockId, unsigned char flags) { return Encoded(blockId, flags, Plain(blockId)); }
  Record Encoded(std::int64_t blockId, unsigned char flags, const std::string& plain) {
    MemoryBuffer payload = test::Locked(plain);
    if ((flags & BlockFlags::Compressed) != 0) {
      // One encoder and one output for the whole test: the output grows to the worst case of a whole block, and a
      // fresh one wiped after each record was most of a test's time under the sanitizers.
      if (!mEncoder) {
        mEncoder = std::make_unique<BlockEncoder>();
      }
      const std::uint64_t length = mEncoder->Compress(payload, payload.GetLockedSize(), mDeflated);
      payload = test::Locked(mDeflated.ToString(length, 0));
    }
    if ((flags & BlockFlags::Encrypted) != 0) {
      MemoryBuffer encrypted(512, MemoryBuffer::kDefaultMaxCapacity, true);
      crypto::Encrypt(payload, payload.GetLockedSize(), 0, mKey.Get().Get(), encrypted, false);
      payload = encrypted;
    }
    return Record{blockId, flags, test::Text(payload), plain};
  }

  // Stores the bundle object and commits its blocks with the bundle's MD5, and each block with the digest "d<id>", or,
  // with mRealDigests, the Base64 SHA-1 of its plaintext as a backup records it. The bundle's buffer grows from its
  // inline bytes: a full reserve (10.5 MiB) would be wiped at the end of every call, most of a test's time under the
  // sanitizers.
  void PutBundle(std::int64_t bundleId, const std::vector<Record>& records) {
    Bundle bundle;
    bundle.SetId(bundleId);
    for (const Record& record : records) {
      std::string digest = "d" + std::to_string(record.blockId);
      if (mRealDigests) {
        Digest sha1(kCacheSha1Nid);
        sha1.Update(record.plain.data(), record.plain.size());
        digest = sha1.ToBase64();
      }
      bundle.AddBlock(record.blockId, &record.flags, 1, test::Locked(record.payload), digest, -1);
    }
    const std::string bytes = bundle.GetData().ToString(bundle.GetSize(), 0);
    const std::filesystem::path object =
        mFolder.Get() / "storage" / VolumeManager::GetBundlePath(kCacheVault, bundleId).ToString();
    std::filesystem::create_directories(object.parent_path());
    test::WriteRaw(object, bytes);
    mDb->CommitBundle(bundle, crypto::GetDigestHex(test::Locked(bytes), bytes.size(), kCacheMd5Nid));
  }
  std::filesystem::path Object(std::int64_t bundleId) const {
    return mFolder.Get() / "storage" / VolumeManager::GetBundlePath(kCacheVault, bundleId).ToString();
  }

  // A file that reads these blocks in this order; selected for the restore by Begin.
  void AddFile(const std::vector<std::int64_t>& blockIds) {
    VaultFile file;
    file.mFileId = mDb->GetNextFileId();
    file.mDirectoryId = mDb->GetDirectoryId(Path("/data"), true);
    file.mName = "f" + std::to_string(file.mFileId);
    file.mSize = 1000;
    file.mBackupConfigurationId = mConfig;
    file.mAddedInSnapshotId = mSnapshot;
    for (const std::int64_t id : blockIds) {
      file.AddBlockId(id, false);
    }
    mDb->CommitFile(file);
    mFiles.push_back(file.mFileId);
  }

  // Bundle 1 holds block 100 stored as it is, then blocks 1..last encoded with flags; a file reads them in that order,
  // and the restore begins with read-ahead. Block 100, fetched first, loads the bundle without claiming a record
  // decoded ahead.
  BlockCache& BeginWithAStoredBlockBefore(std::int64_t last, unsigned char flags) {
    std::vector<Record> records = {Encoded(100, 0x00)};
    std::vector<std::int64_t> ids = {100};
    for (std::int64_t id = 1; id <= last; ++id) {
      records.push_back(Encoded(id, flags));
      ids.push_back(id);
    }
    PutBundle(1, records);
    AddFile(ids);
    return Begin(true);
  }

  // The restore tables, and the cache with a downloader over the restore's bundle order (or none staged), with that
  // many slots and downloads at once.
  BlockCache& Begin(bool readAhead = false, int slots = 4, int atOnce = 2) {
    mDb->StartRestoreOperation();
    for (const std::int64_t id : mFiles) {
      mDb->MarkFileForRestore(id);
    }
    mDb->CountRestoreBlockReferences();
    std::vector<std::int64_t> order;
    if (readAhead) {
      mDb->GetBundlesForRestore(order);
    }
    mDownloader = boost::make_shared<AsyncBundleDownloader>(
        mPool, *mStorage, [this](std::int64_t id) { return mDb->GetBundleMd5(id); }, kCacheVault, order, slots, atOnce);
    mDownloader->Start();
    mCache = std::make_unique<BlockCache>(mDb, kCacheVault, mStorage.get(), Path(CacheDir().string()));
    mCache->SetDownloader(mDownloader);
    mCache->SetMasterKey(mKey);
    // Every shared block to its page file, as the page-file tests expect; the memory bound has its own test.
    mCache->SetKeepBytes(0);
    // An interruption point, as the real wait is.
    mCache->SetRetryClock([this] { return mNow; },
                          [this](std::uint16_t milliseconds) {
                            boost::this_thread::interruption_point();
                            mWaits.push_back(milliseconds);
                            mNow += std::chrono::milliseconds(milliseconds);
                            if (mOnWait) {
                              mOnWait(milliseconds);
                            }
                          });
    return *mCache;
  }

  std::string Fetch(std::int64_t blockId) {
    MemoryBuffer buffer(512, MemoryBuffer::kDefaultMaxCapacity, true);
    MemoryStream out(buffer);
    Block block;
    const std::uint64_t length = mCache->GetBlock(blockId, block, out);
    EXPECT_EQ(block.GetId(), blockId);
    EXPECT_EQ(length, out.GetLength());
    return buffer.ToString(out.GetLength(), 0);
  }

  // Reads the file's blocks in turn as the restore does: after a failed fetch the references of the blocks it did not
  // read are given back. The failure, if any.
  std::optional<Exception> RestoreFile(const std::vector<std::int64_t>& blocks) {
    std::size_t read = 0;
    std::optional<Exception> failure;
    try {
      for (; read < blocks.size(); ++read) {
        EXPECT_EQ(Fetch(blocks[read]), Plain(blocks[read]));
      }
    } catch (const Exception& e) {
      failure = e;
    }
    for (std::size_t j = read; j < blocks.size(); ++j) {
      mCache->ReleaseBlock(blocks[j]);
    }
    return failure;
  }
  int Waited() const {
    int total = 0;
    for (const int wait : mWaits) {
      total += wait;
    }
    return total;
  }

  // The decoding ahead's figures once done holds for them (what is handed back is freed on the decoders, a little
  // later), or as they are after two minutes.
  BlockCache::DecodeAheadStats StatsOnce(const std::function<bool(const BlockCache::DecodeAheadStats&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done(mCache->GetDecodeAheadStats()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return mCache->GetDecodeAheadStats();
  }

  std::filesystem::path CacheDir() const { return mFolder.Get() / "cache"; }
  // Once the removals queued so far are done.
  bool Paged(std::int64_t blockId) const {
    if (mCache) {
      mCache->FinishPageRemovals();
    }
    return std::filesystem::exists(CacheDir() / BlockCache::ConstructBlockFilename(blockId).ToString());
  }
  // The count as the database holds it once the reads taken so far are written.
  int References(std::int64_t blockId) {
    mCache->WriteBackReferenceCounts();
    return mDb->GetBlockReferenceCount(blockId);
  }
  void Sql(const std::string& sql) {
    sqlite3* connection = static_cast<ConnectedVaultDb&>(*mDb).GetConnection();
    ASSERT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // A fetch of the block that moves to its bundle fails where the reads waiting for the switch cannot be written:
  // the table they go to is set aside for the fetch.
  void ExpectSwitchFailsAt(std::int64_t blockId) {
    Sql("alter table temp.blockreferences rename to blockreferences_aside;");
    Block block;
    NullStream discard;
    EXPECT_THROW(mCache->GetBlock(blockId, block, discard), Exception);
    Sql("alter table temp.blockreferences_aside rename to blockreferences;");
  }
  // The database's counts of the blocks 1..last.
  std::vector<int> Counts(std::int64_t last) {
    std::vector<int> all;
    for (std::int64_t id = 1; id <= last; ++id) {
      all.push_back(mDb->GetBlockReferenceCount(id));
    }
    return all;
  }

  std::unique_ptr<BlockEncoder> mEncoder;
  MemoryBuffer mDeflated{512, MemoryBuffer::kDefaultMaxCapacity, true};
  test::TempFolder mFolder{"bundles-blockcache"};
  Taskmaster mPool;
  // A test's own statements run on the cache's connection.
  struct ConnectedVaultDb : VaultDb {
    using BaseDb::GetConnection;
  };
  boost::shared_ptr<VaultDb> mDb = boost::make_shared<ConnectedVaultDb>();
  boost::shared_ptr<test::ScriptedStorageFs> mStorage =
      boost::make_shared<test::ScriptedStorageFs>(Path((mFolder.Get() / "storage").string()));
  MasterKey mKey{true};
  bool mRealDigests = false;
  std::string mConfig;
  std::int64_t mSnapshot = 0;
  std::vector<std::int64_t> mFiles;
  // The cache's back-off runs on this clock, which only its waits (recorded, in milliseconds) and the test move.
  std::chrono::steady_clock::time_point mNow;
  std::vector<int> mWaits;
  // Called on the cache's thread after each of its waits, with the milliseconds waited.
  std::function<void(int milliseconds)> mOnWait;
  boost::shared_ptr<AsyncBundleDownloader> mDownloader;
  std::unique_ptr<BlockCache> mCache;
};

}  // namespace zel
