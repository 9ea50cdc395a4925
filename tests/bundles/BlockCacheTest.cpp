// The block cache over a real vault database with its restore tables and a local storage folder: bundles made
// record by record, so that each test sets the block headers, the bundles and the files that share blocks.
// Page files, their life by reference count, the bundle switch, the headers, leftovers of an earlier run, the
// low-space rule, and bundles that fail their MD5 check (failed downloads: BlockCacheFailedDownloadTest.cpp).

#include "bundles/BlockCacheFixture.h"

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BlockCache.h"
#include "bundles/BlockCodec.h"
#include "bundles/BundleTestSupport.h"
#include "bundles/StorageFakes.h"
#include "bundles/UploadHelpers.h"
#include "bundles/VolumeManager.h"
#include "crypto/Digest.h"
#include "crypto/EncryptedData.h"
#include "crypto/KeyDerivation.h"
#include "crypto/MasterKey.h"
#include "crypto/SecureString.h"
#include "foundation/MemoryStream.h"
#include "foundation/NullStream.h"
#include "foundation/PrivateHeap.h"
#include "fs/LocalFsTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/Block.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ScriptedStorageFs;
using test::TempFolder;

// What a test's decode observer has seen, under its own lock: a test waits (at most two minutes, so that a step that
// never comes fails the test rather than hangs it) until what it expects has been seen.
struct ObservedSteps {
  std::mutex mutex;
  std::condition_variable changed;
  bool Wait(const std::function<bool()>& until) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), until);
  }
};

// The private heap's releases of blocks of one size: by which thread, and whether the block was wiped first (nothing
// but the buffer's own fills, 0x4B and 0x00, left in it).
struct SizedRelease {
  std::thread::id thread;
  bool wiped = false;
};
std::size_t gWatchedSize = 0;
std::array<SizedRelease, 1024> gSizedReleases;
std::atomic<std::size_t> gSizedReleaseCount{0};

void RecordSizedRelease(const void* block, std::size_t size) noexcept {
  if (size != gWatchedSize) {
    return;
  }
  const std::size_t slot = gSizedReleaseCount.fetch_add(1);
  if (slot < gSizedReleases.size()) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    gSizedReleases[slot] = {std::this_thread::get_id(), std::all_of(bytes, bytes + size, [](unsigned char b) {
                              return b == MemoryBuffer::kWipeByte || b == 0x00;
                            })};
  }
}

TEST_F(BlockCacheTest, PageFileNames) {
  EXPECT_EQ(BlockCache::ConstructBlockFilename(42).ToString(), "blocks/00000042.bin");
  EXPECT_EQ(BlockCache::ConstructBlockFilename(123456789).ToString(), "blocks/123456789.bin");
  test::ExpectError([] { BlockCache::ConstructBlockFilename(-1); }, ExCode::AssertFailed,
                    "blockId != zel::INVALID_BLOCK_ID");
}

TEST_F(BlockCacheTest, ASharedBlockIsPagedAtItsFirstUseAndPurgedAtItsLast) {
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x00)});
  PutBundle(2, {Encoded(3, 0x00)});
  AddFile({1, 2});
  AddFile({3, 1});
  Begin(true);

  EXPECT_EQ(Fetch(1), Plain(1));
  EXPECT_TRUE(Paged(1));  // one use to come
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_FALSE(Paged(2));  // counted once: never written
  EXPECT_EQ(Fetch(3), Plain(3));
  EXPECT_EQ(mCache->GetInMemoryBundleId(), 2);
  EXPECT_EQ(Fetch(1), Plain(1));  // from its page file, bundle 2 stays
  EXPECT_FALSE(Paged(1));
  EXPECT_EQ(mCache->GetInMemoryBundleId(), 2);
  EXPECT_EQ(mStorage->Reads(), 2);
  EXPECT_EQ(References(1), 0);
}

TEST_F(BlockCacheTest, ABundleLeavingMemoryPagesTheBlocksStillNeeded) {
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x01), Encoded(3, 0x00), Encoded(4, 0x00)});
  PutBundle(2, {Encoded(5, 0x00)});
  AddFile({1, 5, 2, 3});
  AddFile({2, 4});
  AddFile({4});
  Begin();
  Fetch(1);
  // Block 4 is fetched from memory now, one use to come: paged already when bundle 1 leaves.
  Fetch(4);
  EXPECT_TRUE(Paged(4));
  Fetch(5);
  // Blocks 2 (twice) and 3 (once) are still to come; block 1 is done.
  EXPECT_FALSE(Paged(1));
  EXPECT_TRUE(Paged(2));
  EXPECT_TRUE(Paged(3));
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_TRUE(Paged(2));
  EXPECT_EQ(Fetch(3), Plain(3));
  EXPECT_FALSE(Paged(3));
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_EQ(Fetch(4), Plain(4));
  EXPECT_FALSE(Paged(2) || Paged(4));
  EXPECT_EQ(mStorage->Reads(), 2);
}

// A page file is served only as it was written: one shorter or longer than the plaintext written to it, a link in its
// place (even to the right bytes) or none at all is never read into the output. The cache forgets it, removes what
// stands under its name (a link, never what it names) and decodes the block from its bundle again in the same fetch,
// whether that bundle is still in memory or is downloaded again; the block is paged anew for the reads still to come,
// and the last read takes the new page file with it. Only a block whose bundle cannot give it either fails its fetch:
// then nothing reaches the output and no reference is taken.
TEST_F(BlockCacheTest, APageFileThatCannotBeReadBackIsDroppedAndTheFetchDecodesTheBlockFromItsBundle) {
  struct Row {
    const char* name;
    std::int64_t blockId;  // alone in the bundle of its id; block and bundle blockId + 50 another file's
    bool bundleInMemory;   // at the fetch that meets the damage, else the other bundle replaced it
    bool bundleDamaged;    // the block's record in its bundle is damaged too
    std::function<void(const stdfs::path& file, const std::string& plain)> damage;
  };
  const auto aside = [](const stdfs::path& file) { return file.parent_path().parent_path() / "aside.bin"; };
  const auto missing = [](const stdfs::path& file, const std::string&) { stdfs::remove(file); };
  const Row rows[] = {
      {"one byte short", 1, false, false,
       [](const stdfs::path& file, const std::string& plain) {
         test::WriteRaw(file, plain.substr(0, plain.size() - 1));
       }},
      {"one byte more", 2, true, false,
       [](const stdfs::path& file, const std::string& plain) { test::WriteRaw(file, plain + "x"); }},
      {"empty", 3, false, false, [](const stdfs::path& file, const std::string&) { test::WriteRaw(file, ""); }},
      {"a link to the right bytes", 4, false, false,
       [&aside](const stdfs::path& file, const std::string& plain) {
         test::WriteRaw(aside(file), plain);
         stdfs::remove(file);
         stdfs::create_symlink(aside(file), file);
       }},
      {"missing", 5, true, false, missing},
      {"missing, and the block's record in its bundle damaged", 6, false, true, missing},
  };
  mRealDigests = true;
  for (const Row& row : rows) {
    PutBundle(row.blockId, {Encoded(row.blockId, row.blockId % 2 == 0 ? 0x01 : 0x00)});
    PutBundle(row.blockId + 50, {Encoded(row.blockId + 50, 0x00)});
    for (int file = 0; file < 4; ++file) {
      AddFile({row.blockId});
    }
    AddFile({row.blockId + 50});
  }
  Begin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t id = row.blockId;
    const stdfs::path file = CacheDir() / BlockCache::ConstructBlockFilename(id).ToString();
    ASSERT_EQ(Fetch(id), Plain(id));
    ASSERT_TRUE(Paged(id));
    if (!row.bundleInMemory) {
      Fetch(id + 50);
    }
    row.damage(file, Plain(id));
    if (row.bundleDamaged) {
      std::string bytes = test::ReadRaw(Object(id));
      bytes[bytes.size() / 2] ^= 0x5A;
      test::WriteRaw(Object(id), bytes);
    }
    const int reads = mStorage->Reads();
    const int downloaded = row.bundleInMemory ? 0 : 1;
    if (row.bundleDamaged) {
      MemoryBuffer buffer(512, MemoryBuffer::kDefaultMaxCapacity, true);
      MemoryStream out(buffer);
      Block block;
      const Exception e = test::ThrownError([&] { mCache->GetBlock(id, block, out); });
      EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::IntegrityCheck) << e.GetOriginatingDescription();
      EXPECT_EQ(out.GetLength(), 0u);
      EXPECT_EQ(mStorage->Reads(), reads + downloaded);
      EXPECT_FALSE(mCache->IsBlockOnDisk(id));
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file)));
      EXPECT_EQ(References(id), 3);
      continue;
    }
    EXPECT_EQ(Fetch(id), Plain(id));
    EXPECT_EQ(mStorage->Reads(), reads + downloaded);
    EXPECT_TRUE(Paged(id));
    EXPECT_FALSE(stdfs::is_symlink(file));
    EXPECT_EQ(References(id), 2);
    EXPECT_EQ(Fetch(id), Plain(id));
    EXPECT_TRUE(Paged(id));
    EXPECT_EQ(Fetch(id), Plain(id));
    EXPECT_EQ(mStorage->Reads(), reads + downloaded);
    EXPECT_FALSE(Paged(id));
    EXPECT_EQ(References(id), 0);
  }
  // The link was removed, not what it named.
  EXPECT_EQ(test::ReadRaw(CacheDir() / "aside.bin"), Plain(4));
}

TEST_F(BlockCacheTest, BlockHeaders) {
  struct Case {
    unsigned char flags;
    bool withKey;
    ExCode::Type error;  // None: the plaintext comes back
    std::string message;
  };
  const std::vector<Case> cases = {
      {0x00, true, ExCode::None, ""},
      {0x01, true, ExCode::None, ""},
      {0x04, true, ExCode::None, ""},
      {0x05, true, ExCode::None, ""},
      {0x05, false, ExCode::MissingKey, "Cannot decrypt the file data block. The key is missing."},
      {0x02, true, ExCode::AssertFailed, "Not implemented"},
      {0x03, true, ExCode::AssertFailed, "Not implemented"},
      {0x06, true, ExCode::AssertFailed, "Not implemented"},
      {0x07, true, ExCode::AssertFailed, "Not implemented"},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    Record record = Encoded(id, static_cast<unsigned char>(c.flags & 0x05));
    record.flags = c.flags;
    PutBundle(id, {record});
    AddFile({id});
  }
  Begin();
  id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(static_cast<int>(c.flags));
    mCache->SetMasterKey(c.withKey ? mKey : MasterKey(false));
    if (c.error == ExCode::None) {
      EXPECT_EQ(Fetch(id), Plain(id));
      continue;
    }
    const Exception e = test::ThrownError([&] { Fetch(id); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), c.error);
    EXPECT_EQ(e.GetOriginatingDescription(), c.message);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  }
}

TEST_F(BlockCacheTest, LeftoversOfAnEarlierRunAreDroppedAndTheFolderIsPrivate) {
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x00)});
  AddFile({1, 2, 1});
  // A crashed run left a wrong page file for block 1 and a partial one.
  stdfs::create_directories(CacheDir() / "blocks");
  test::WriteRaw(CacheDir() / "blocks" / "00000001.bin", "stale bytes");
  test::WriteRaw(CacheDir() / "blocks" / "00000002.bin.tmp", "partial");
  Begin();
  EXPECT_EQ(Fetch(1), Plain(1));
  EXPECT_FALSE(stdfs::exists(CacheDir() / "blocks" / "00000002.bin.tmp"));
  struct stat status {};
  ASSERT_EQ(::lstat((CacheDir() / "blocks").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_EQ(Fetch(1), Plain(1));

  // The destructor takes the folder with it.
  mCache.reset();
  EXPECT_FALSE(stdfs::exists(CacheDir() / "blocks"));
}

TEST_F(BlockCacheTest, ALinkInThePlaceOfThePageFolderIsRemovedNotFollowed) {
  PutBundle(1, {Encoded(1, 0x00)});
  AddFile({1, 1});
  const stdfs::path elsewhere = mFolder.Get() / "elsewhere";
  stdfs::create_directories(elsewhere);
  test::WriteRaw(elsewhere / "00000001.bin", "not a block");
  stdfs::create_directories(CacheDir());
  stdfs::create_directory_symlink(elsewhere, CacheDir() / "blocks");
  Begin();
  EXPECT_EQ(Fetch(1), Plain(1));
  EXPECT_FALSE(stdfs::is_symlink(CacheDir() / "blocks"));
  EXPECT_EQ(test::ReadRaw(elsewhere / "00000001.bin"), "not a block");
  EXPECT_EQ(stdfs::directory_iterator(elsewhere)->path().filename(), "00000001.bin");
}

TEST_F(BlockCacheTest, LowSpaceAtEveryTwentyFifthBundleSwitchDropsThePageFiles) {
  // Block 1 is used first and last; each of the 25 bundles between forces a switch.
  std::vector<std::int64_t> middle;
  PutBundle(1, {Encoded(1, 0x00)});
  for (std::int64_t bundle = 2; bundle <= 26; ++bundle) {
    PutBundle(bundle, {Encoded(bundle, 0x00)});
    middle.push_back(bundle);
  }
  std::vector<std::int64_t> order{1};
  order.insert(order.end(), middle.begin(), middle.end());
  order.push_back(1);
  AddFile(order);

  for (const bool low : {false, true}) {
    SCOPED_TRACE(low);
    mCache.reset();
    mDownloader.reset();
    mDb->Close();
    mDb->Open(Path((mFolder.Get() / "vault.db").string()));
    const int reads = mStorage->Reads();
    Begin();
    mCache->SetFreeSpaceProbe([low](const Path&) { return low ? std::uint64_t{1} : ~std::uint64_t{0}; });
    for (const std::int64_t id : order) {
      EXPECT_EQ(Fetch(id), Plain(id));
    }
    // The 25th switch (loading bundle 26) found little space: block 1 came from its bundle once more.
    EXPECT_EQ(mStorage->Reads() - reads, low ? 27 : 26);
  }
}

// A bundle whose bytes fail their MD5 check, from the read-ahead or downloaded by the fetch itself.
struct DamagedBundleRow {
  const char* name;
  unsigned char flags;  // of its blocks
  bool readAhead;
};

void PrintTo(const DamagedBundleRow& row, std::ostream* out) {
  *out << row.name;
}

class BlockCacheDamagedBundleTest : public BlockCacheTest, public ::testing::WithParamInterface<DamagedBundleRow> {};

// A bundle that fails its MD5 check is decoded all the same, and downloaded once: each of its blocks is checked
// against its own digest, and only the fetches of the blocks whose records were damaged fail (5002, naming the
// block and the bundle, with nothing written to the output). A block without a digest of its own (an old backup's) is
// served as it decodes: its file's SHA-512 judges it. When the bundle leaves memory its blocks still needed are paged
// only when they pass their digest; the damaged ones are remembered, so their later fetches fail without another
// download. The run says once which bundle failed its check.
TEST_P(BlockCacheDamagedBundleTest, OnlyTheDamagedBlocksFailAndTheBundleIsDownloadedOnce) {
  const DamagedBundleRow& row = GetParam();
  mRealDigests = true;
  std::vector<Record> records;
  for (std::int64_t id = 1; id <= 6; ++id) {
    records.push_back(Encoded(id, row.flags));
  }
  PutBundle(1, records);
  PutBundle(2, {Encoded(7, 0x00)});
  Sql("update blocks set sha1='', legacy_md5='0123456789abcdef0123456789abcdef' where blockid=6;");
  AddFile({1, 2, 3, 4, 5, 6});
  AddFile({7});
  AddFile({1, 2, 4, 5, 6});
  // Three bytes flipped in the middle of the records of blocks 2 and 5.
  std::string bytes = test::ReadRaw(Object(1));
  for (const std::int64_t id : {2, 5}) {
    std::int64_t bundleId = INVALID_BUNDLE_ID;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    mDb->FindBlockById(id, bundleId, size, offset);
    for (std::uint64_t i = 0; i < 3; ++i) {
      bytes[offset + size / 2 + i] ^= 0x5A;
    }
  }
  test::WriteRaw(Object(1), bytes);
  test::LogCapture log(log4cxx::Level::getWarn());
  Begin(row.readAhead);
  const auto failsDamaged = [&](std::int64_t id) {
    SCOPED_TRACE(id);
    MemoryBuffer buffer(512, MemoryBuffer::kDefaultMaxCapacity, true);
    MemoryStream out(buffer);
    Block block;
    const Exception e = test::ThrownError([&] { mCache->GetBlock(id, block, out); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::IntegrityCheck) << e.GetOriginatingDescription();
    EXPECT_NE(e.GetOriginatingDescription().find("{block_id=" + std::to_string(id) + ", bundle_id=1"),
              std::string::npos)
        << e.GetOriginatingDescription();
    EXPECT_EQ(out.GetLength(), 0u);
  };
  EXPECT_EQ(Fetch(1), Plain(1));
  failsDamaged(2);
  EXPECT_EQ(Fetch(3), Plain(3));
  EXPECT_EQ(Fetch(4), Plain(4));
  failsDamaged(5);
  EXPECT_EQ(Fetch(6), Plain(6));
  EXPECT_EQ(Fetch(7), Plain(7));  // bundle 1 leaves memory
  for (const std::int64_t id : {1, 4, 6}) {
    EXPECT_TRUE(Paged(id)) << id;
  }
  EXPECT_FALSE(Paged(2) || Paged(5));
  EXPECT_EQ(Fetch(1), Plain(1));
  failsDamaged(2);
  EXPECT_EQ(Fetch(4), Plain(4));
  failsDamaged(5);
  EXPECT_EQ(Fetch(6), Plain(6));
  EXPECT_EQ(mStorage->Reads(), 2);
  int said = 0;
  for (const std::string& message : log.Messages("WARN")) {
    said += message.rfind("A bundle failed its MD5 check", 0) == 0 && message.find("bundle_id=1") != std::string::npos
                ? 1
                : 0;
  }
  EXPECT_EQ(said, 1);
}

INSTANTIATE_TEST_SUITE_P(Records, BlockCacheDamagedBundleTest,
                         ::testing::Values(DamagedBundleRow{"StoredFromTheReadAhead", 0x00, true},
                                           DamagedBundleRow{"StoredDownloadedByTheFetch", 0x00, false},
                                           DamagedBundleRow{"CompressedFromTheReadAhead", 0x01, true},
                                           DamagedBundleRow{"EncryptedDownloadedByTheFetch", 0x04, false},
                                           DamagedBundleRow{"EncryptedCompressedFromTheReadAhead", 0x05, true}),
                         [](const ::testing::TestParamInfo<DamagedBundleRow>& info) { return info.param.name; });

// The reads of a bundle's blocks reach the database when the bundle leaves memory, as the counts the reads one by
// one gave: a failed file's released blocks and a block two bundles' files share included. A write that fails
// fails the fetch that would move on and keeps the bundle; the next one writes each read once.
TEST_F(BlockCacheTest, TheReadsOfABundleAreCountedWhenItLeavesMemory) {
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x00), Encoded(3, 0x00)});
  PutBundle(2, {Encoded(4, 0x00), Encoded(5, 0x00)});
  AddFile({1, 2, 4});  // fails at its last block
  AddFile({2, 3, 5});  // fails after its first block
  AddFile({1, 4, 1});
  Begin();
  const auto counts = [&] { return Counts(5); };
  EXPECT_EQ(counts(), (std::vector<int>{3, 2, 1, 2, 1}));

  Fetch(1);
  Fetch(2);
  EXPECT_EQ(counts(), (std::vector<int>{3, 2, 1, 2, 1}));  // nothing written while bundle 1 is in memory
  ExpectSwitchFailsAt(4);
  EXPECT_EQ(mCache->GetInMemoryBundleId(), 1);
  mCache->ReleaseBlock(4);  // file 1 failed

  Fetch(2);
  mCache->ReleaseBlock(3);  // file 2 failed
  mCache->ReleaseBlock(5);
  Fetch(1);
  Fetch(4);  // bundle 1 leaves
  EXPECT_EQ(mCache->GetInMemoryBundleId(), 2);
  EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0, 1, 0}));
  EXPECT_EQ(Fetch(1), Plain(1));  // from its page file
  EXPECT_FALSE(Paged(1));
  mCache.reset();  // bundle 2's read of block 4 is written as the cache ends
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0}));
}

// The reads of kept blocks (in memory or in page files) whose bundle has left memory are carried and written with
// the next bundle switch's, in its one transaction; meanwhile the cache answers their counts as the database would,
// so each kept block goes with its last read. A switch whose write fails keeps every read for the next one (none lost,
// none written twice), a release counts as a read, and what waits is written as the cache ends.
TEST_F(BlockCacheTest, TheReadsOfKeptBlocksAreWrittenWithTheNextBundleSwitch) {
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x01)});
  PutBundle(2, {Encoded(3, 0x00)});
  PutBundle(3, {Encoded(4, 0x00)});
  AddFile({1, 2});
  AddFile({3, 1, 2});
  AddFile({4, 1});  // fails at its first block
  AddFile({4});
  AddFile({1, 2});
  Begin();
  mCache->SetKeepBytes(Plain(1).size());  // block 1 stays in memory, block 2 goes to its page file
  const auto counts = [&] { return Counts(4); };
  EXPECT_EQ(counts(), (std::vector<int>{4, 3, 1, 2}));
  EXPECT_EQ(Fetch(1), Plain(1));
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_TRUE(Paged(2));
  EXPECT_EQ(Fetch(3), Plain(3));  // bundle 1 leaves
  EXPECT_EQ(counts(), (std::vector<int>{3, 2, 1, 2}));
  EXPECT_EQ(Fetch(1), Plain(1));
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_EQ(counts(), (std::vector<int>{3, 2, 1, 2}));  // carried

  ExpectSwitchFailsAt(4);
  EXPECT_EQ(mCache->GetInMemoryBundleId(), 2);
  EXPECT_EQ(counts(), (std::vector<int>{3, 2, 1, 2}));
  mCache->ReleaseBlock(4);  // the third file failed
  mCache->ReleaseBlock(1);
  EXPECT_EQ(Fetch(4), Plain(4));  // bundle 2 leaves
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0, 1}));

  EXPECT_EQ(Fetch(1), Plain(1));  // the last reads
  EXPECT_TRUE(Paged(2));
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_FALSE(Paged(2));
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0, 1}));
  EXPECT_EQ(mStorage->Reads(), 3);
  mCache.reset();
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
}

// A database closed while reads of a bundle in memory still wait took its restore tables with it: the cache moves to
// the next database without writing them (to either), as it ends without them.
TEST_F(BlockCacheTest, ReadsLeftForAClosedDatabaseAreNotWrittenWhenTheDatabaseIsReplaced) {
  PutBundle(1, {Encoded(1, 0x00)});
  AddFile({1});
  AddFile({1});
  Begin();
  EXPECT_EQ(Fetch(1), Plain(1));  // a read that waits for the bundle to leave memory
  mDb->Close();
  const auto next = boost::make_shared<VaultDb>();
  next->Open(Path((mFolder.Get() / "next.db").string()));
  EXPECT_NO_THROW(mCache->SetVaultDb(next));
  EXPECT_NO_THROW(mCache->WriteBackReferenceCounts());
}

// A fetch that fails takes no reference of its block: the restore gives back the references of a failed file's
// blocks once (ReleaseBlock), and the reads of the other files that share the block still find it.
TEST_F(BlockCacheTest, AFetchThatFailsTakesNoReference) {
  // Takes nothing: every write fails.
  class RefusingStream : public BinaryStream {
   public:
    RefusingStream() : BinaryStream(false, true, false) {}

   protected:
    void PerformWrite(const void*, std::uint64_t, std::uint64_t, std::uint64_t) override { Refuse(); }
    void PerformWrite(const MemoryBuffer&, std::uint64_t, std::uint64_t) override { Refuse(); }

   private:
    [[noreturn]] static void Refuse() { ZEL_THROW(ExCode::WriteFailed, "no room for the plaintext"); }
  };
  struct Row {
    const char* name;
    std::int64_t blockId;  // alone in the bundle of its id
    bool damaged;          // the record cannot be decoded
    bool paged;            // an earlier file read the block, so the failed fetch reads its page file
  };
  const Row rows[] = {
      {"the record cannot be decoded", 1, true, false},
      {"the output refuses the plaintext of the bundle in memory", 2, false, false},
      {"the output refuses the plaintext of the page file", 3, false, true},
  };
  for (const Row& row : rows) {
    PutBundle(row.blockId, {row.damaged ? Record{row.blockId, BlockFlags::Compressed, "not deflated at all", ""}
                                        : Encoded(row.blockId, 0x00)});
    for (int i = 0; i < (row.paged ? 3 : 2); ++i) {
      AddFile({row.blockId});
    }
  }
  Begin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t id = row.blockId;
    if (row.paged) {
      EXPECT_EQ(Fetch(id), Plain(id));
      ASSERT_TRUE(Paged(id));
    }
    RefusingStream refusing;
    Block block;
    EXPECT_THROW(mCache->GetBlock(id, block, refusing), Exception);
    EXPECT_EQ(References(id), 2);
    mCache->ReleaseBlock(id);  // the failed file's
    EXPECT_EQ(References(id), 1);
    if (!row.damaged) {
      EXPECT_EQ(Fetch(id), Plain(id));  // the last file's
      EXPECT_EQ(References(id), 0);
      EXPECT_FALSE(Paged(id));
    }
  }
}

// A bundle's encrypted and compressed blocks are decoded ahead on worker threads: every fetch still gets its own
// plaintext (stored records among them), shared blocks are paged and purged as before, a damaged record fails its
// own fetch only, with the error decoding it alone gives, and a volume without a key decodes its compressed blocks
// ahead too.
TEST_F(BlockCacheTest, EncryptedBlocksDecodedAheadServeEveryFetch) {
  std::vector<Record> first;
  std::vector<Record> second;
  for (std::int64_t id = 1; id <= 20; ++id) {
    (id <= 12 ? first : second).push_back(Encoded(id, id % 2 == 0 ? 0x04 : 0x05));
  }
  second.push_back(Encoded(21, 0x00));
  std::vector<Record> third;
  for (std::int64_t id = 22; id <= 25; ++id) {
    third.push_back(Encoded(id, 0x01));
  }
  // Block 7: its ciphertext cut short.
  first[6].payload.resize(first[6].payload.size() / 2);
  const std::string damaged = std::string(1, static_cast<char>(first[6].flags)) + first[6].payload;
  const Exception expected = test::ThrownError([&] {
    MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
    MemoryBuffer scratch(512, MemoryBuffer::kDefaultMaxCapacity, true);
    DecodeBlock(test::Locked(damaged), 0, damaged.size(), mKey.Get().Get(), out, scratch);
  });
  PutBundle(1, first);
  PutBundle(2, second);
  PutBundle(3, third);
  const std::vector<std::vector<std::int64_t>> files = {
      {1, 2, 3, 7, 4, 5, 6, 13, 14}, {8, 9, 10, 11, 12, 1, 15, 16, 17, 18, 19, 20, 21}, {2, 20}, {25, 22, 23, 24, 22}};
  for (const auto& blocks : files) {
    AddFile(blocks);
  }
  Begin(true);
  for (const auto& blocks : files) {
    for (const std::int64_t id : blocks) {
      SCOPED_TRACE(id);
      if (id == 25) {
        mCache->SetMasterKey(MasterKey(false));
      }
      if (id == 7) {
        const Exception e = test::ThrownError([&] { Fetch(id); });
        EXPECT_EQ(e.GetOriginatingErrorCode(), expected.GetOriginatingErrorCode());
        EXPECT_EQ(e.GetOriginatingDescription(), expected.GetOriginatingDescription());
        mCache->ReleaseBlock(id);  // the failed fetch took no reference: the restore gives the file's back
        continue;
      }
      EXPECT_EQ(Fetch(id), Plain(id));
    }
  }
  for (std::int64_t id = 1; id <= 25; ++id) {
    EXPECT_FALSE(Paged(id)) << id;
    EXPECT_EQ(References(id), 0) << id;
  }
  EXPECT_EQ(mStorage->Reads(), 3);
  // Fetched, failed, paged out with their bundle, or dropped unclaimed with a key: no plaintext is counted once
  // the decoders have freed what was handed back.
  EXPECT_EQ(StatsOnce([](const auto& stats) { return stats.heldBytes == 0; }).heldBytes, 0u);
}

// The plaintext decoded ahead stays within the bound: with room for about three blocks, a bundle of forty is decoded
// ahead a few blocks at a time, whether the fetches follow the bundle's order or run against it (a block no worker
// has taken yet is decoded by the fetch itself, never waited for), and every fetch gets its plaintext.
TEST_F(BlockCacheTest, ThePlaintextDecodedAheadStaysWithinTheBound) {
  struct Row {
    const char* name;
    unsigned char flags;
    bool keyed;
  };
  const Row rows[] = {{"encrypted and compressed", 0x05, true}, {"compressed, no key", 0x01, false}};
  std::int64_t bundleId = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++bundleId;
    std::vector<Record> records;
    std::uint64_t largest = 0;
    std::vector<std::int64_t> forward;
    for (std::int64_t i = 1; i <= 40; ++i) {
      const std::int64_t id = bundleId * 100 + i;
      records.push_back(Encoded(id, row.flags));
      largest = std::max<std::uint64_t>({largest, records.back().payload.size() + 1, Plain(id).size()});
      forward.push_back(id);
    }
    PutBundle(bundleId, records);
    mFiles.clear();
    AddFile(forward);
    AddFile(std::vector<std::int64_t>(forward.rbegin(), forward.rend()));
    mCache.reset();
    mDb->Close();
    mDb->Open(Path((mFolder.Get() / "vault.db").string()));
    Begin(true);
    if (!row.keyed) {
      mCache->SetMasterKey(MasterKey(false));
    }
    const std::uint64_t bound = 3 * Plain(bundleId * 100 + 1).size();
    mCache->SetDecodeAheadBytes(bound);
    for (const std::int64_t id : forward) {
      ASSERT_EQ(Fetch(id), Plain(id)) << id;
      if (id == forward.front()) {
        // The workers get to decode ahead at least once: on a busy processor the fetches could otherwise outrun
        // them and decode every block themselves.
        EXPECT_GT(StatsOnce([](const auto& stats) { return stats.decoded > 0; }).decoded, 0u);
      }
    }
    for (auto id = forward.rbegin(); id != forward.rend(); ++id) {
      ASSERT_EQ(Fetch(*id), Plain(*id)) << *id;
    }
    const BlockCache::DecodeAheadStats stats = mCache->GetDecodeAheadStats();
    // A worker takes a record only below the bound, counting the records under way at their stored size and the
    // plaintext handed back and not yet freed: one record at most passes it, and so may the block a fetch has in
    // hand (not counted while it has it, counted from its hand-back until a worker frees it).
    EXPECT_LT(stats.peakHeldBytes, bound + 2 * largest);
    EXPECT_GT(stats.peakHeldBytes, 0u);
    for (const std::int64_t id : forward) {
      EXPECT_EQ(References(id), 0) << id;
    }
  }
}

// With a key a decoder takes a whole batch of records and derives their keys together, whatever the room for
// plaintext: only the decoding waits for room. With room for one block only, every key but those of a last short
// group still comes from a batch, and every fetch gets its plaintext.
TEST_F(BlockCacheTest, KeysAreDerivedInWholeBatchesWhateverTheRoomAhead) {
  if (crypto::PreferredKdfBatch() < 2) {
    GTEST_SKIP() << "no batched key derivation on this processor";
  }
  std::vector<Record> records;
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 48; ++id) {
    records.push_back(Encoded(id, 0x05));
    ids.push_back(id);
  }
  PutBundle(1, records);
  AddFile(ids);
  Begin(true);
  mCache->SetDecodeAheadBytes(Plain(1).size());
  for (const std::int64_t id : ids) {
    ASSERT_EQ(Fetch(id), Plain(id)) << id;
  }
  const BlockCache::DecodeAheadStats stats = mCache->GetDecodeAheadStats();
  EXPECT_GT(stats.decoded, 0u);
  EXPECT_LE(stats.derivedAlone, 1u) << "of " << stats.decoded << " decoded ahead";
}

// A decoder that has derived the keys of its group and waits for room derives those of the next groups meanwhile, up
// to KEY_GROUPS_AHEAD groups held, so that the fetches find keys ready rather than wait for them; the plaintext still
// waits for room. Here no fetch makes room: once every decoder waits, they hold every group but the last between
// them. A new master key then drops what was derived with the old one: a record of the first group, of the last
// group held ahead and of the group left is no longer served with it. With the key back, each fetch of the others
// gets its plaintext.
TEST_F(BlockCacheTest, DecodersWaitingForRoomDeriveTheKeysOfTheNextGroups) {
  const auto group = static_cast<std::int64_t>(crypto::PreferredKdfBatch());
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (group < 2 || ::sched_getaffinity(0, sizeof(usable), &usable) != 0) {
    GTEST_SKIP() << "needs batched key derivation";
  }
  const auto decoders = static_cast<std::size_t>(std::clamp(CPU_COUNT(&usable), 1, 8));
  const std::size_t held = decoders * BlockCache::KEY_GROUPS_AHEAD;
  const auto last = static_cast<std::int64_t>(held + 1) * group;
  BeginWithAStoredBlockBefore(last, 0x05);
  mCache->SetDecodeAheadBytes(1);
  struct Steps {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t taken = 0;
    std::set<std::thread::id> waiting;
  };
  const auto steps = std::make_shared<Steps>();
  mCache->SetDecodeObserver([steps](BlockCache::DecodeStep step, std::int64_t) {
    std::lock_guard<std::mutex> lock(steps->mutex);
    if (step == BlockCache::DecodeStep::Taken) {
      ++steps->taken;
    } else if (step == BlockCache::DecodeStep::WaitingForRoom) {
      steps->waiting.insert(std::this_thread::get_id());
    }
    steps->changed.notify_all();
  });

  EXPECT_EQ(Fetch(100), Plain(100));
  {
    std::unique_lock<std::mutex> lock(steps->mutex);
    ASSERT_TRUE(
        steps->changed.wait_for(lock, std::chrono::seconds(120), [&] { return steps->waiting.size() == decoders; }));
    EXPECT_EQ(steps->taken, held) << "groups taken by " << decoders << " decoders once all wait for room";
  }
  const std::vector<std::int64_t> underOtherKey = {2, last - group, last};
  mCache->SetMasterKey(MasterKey(true));
  for (const std::int64_t id : underOtherKey) {
    try {
      EXPECT_NE(Fetch(id), Plain(id)) << id;
    } catch (const Exception&) {  // NOLINT(bugprone-empty-catch): the other key's usual outcome
    }
  }
  mCache->SetMasterKey(mKey);
  for (std::int64_t id = 1; id <= last; ++id) {
    if (std::find(underOtherKey.begin(), underOtherKey.end(), id) == underOtherKey.end()) {
      ASSERT_EQ(Fetch(id), Plain(id)) << id;
    }
  }
}

// A decoder that holds records and waits for room is woken by the record that frees it, not only by a fetch that
// waits for one of its records. Here an encrypted record's plaintext is shorter than the record, so that its end
// frees room: one decoder decodes the last record while another holds the group before it and waits, with room for
// one record. Once the last record is done, the group's first record must be begun without any fetch of it.
TEST_F(BlockCacheTest, ADecoderWaitingForRoomIsWokenByTheRecordThatFreesIt) {
  const std::size_t group = crypto::PreferredKdfBatch();
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (group < 2 || ::sched_getaffinity(0, sizeof(usable), &usable) != 0 || CPU_COUNT(&usable) < 2) {
    GTEST_SKIP() << "needs batched key derivation and two decoders";
  }
  const auto last = static_cast<std::int64_t>(group) + 1;
  BeginWithAStoredBlockBefore(last, 0x04);
  std::int64_t bundleId = 0;
  std::uint64_t lastSize = 0;
  std::uint64_t offset = 0;
  mDb->FindBlockById(last, bundleId, lastSize, offset);
  ASSERT_LT(Plain(last).size(), lastSize);
  mCache->SetDecodeAheadBytes(lastSize);

  // The decoders' steps, in the order this test lets them run: the first group waits until the last record is
  // begun, which waits until the first group's decoder waits for room.
  struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    bool lastBegun = false;
    bool firstWaits = false;
    bool firstBegun = false;
    bool open = false;  // every gate, at the end whatever happened
    void Wait(const std::function<bool()>& until) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(120), [&] { return open || until(); });
    }
    void Set(bool& flag) {
      std::lock_guard<std::mutex> lock(mutex);
      flag = true;
      changed.notify_all();
    }
  };
  const auto gates = std::make_shared<Gates>();
  mCache->SetDecodeObserver([gates, last](BlockCache::DecodeStep step, std::int64_t blockId) {
    if (step == BlockCache::DecodeStep::Taken && blockId == 1) {
      gates->Wait([&] { return gates->lastBegun; });
    } else if (step == BlockCache::DecodeStep::Begun && blockId == last) {
      gates->Set(gates->lastBegun);
      gates->Wait([&] { return gates->firstWaits; });
    } else if (step == BlockCache::DecodeStep::WaitingForRoom && blockId == 1) {
      gates->Set(gates->firstWaits);  // under the decoders' lock: the gates' lock is taken under it, never around it
    } else if (step == BlockCache::DecodeStep::Begun && blockId == 1) {
      gates->Set(gates->firstBegun);
    }
  });
  struct OpenAtEnd {
    std::shared_ptr<Gates> gates;
    ~OpenAtEnd() { gates->Set(gates->open); }
  } openAtEnd{gates};

  EXPECT_EQ(Fetch(100), Plain(100));
  gates->Wait([&] { return gates->firstBegun; });
  {
    std::lock_guard<std::mutex> lock(gates->mutex);
    EXPECT_TRUE(gates->lastBegun && gates->firstWaits);
    EXPECT_TRUE(gates->firstBegun) << "the decoder holding block 1 still waits for room that the last record freed";
  }
  gates->Set(gates->open);
  for (std::int64_t id = 1; id <= last; ++id) {
    ASSERT_EQ(Fetch(id), Plain(id)) << id;
  }
}

// A decoder asleep for want of room is woken by the fetch that makes it, whichever way the fetch is done with the
// plaintext it took: handed back (its freeing makes the room), or kept in memory for a later read (the room is made at
// once, and nothing is handed back to wake a decoder). With room for one record, the decoder holding a group begins
// its first record and then waits with the rest; the fetch of that first record must let it begin the second one
// without any fetch of it. A lost wake-up leaves the decoder asleep and the second record never begun.
TEST_F(BlockCacheTest, ADecoderWaitingForRoomIsWokenByTheFetchThatMakesIt) {
  const auto group = static_cast<std::int64_t>(crypto::PreferredKdfBatch());
  if (group < 2) {
    GTEST_SKIP() << "needs batched key derivation";
  }
  struct Row {
    const char* name;
    bool keptForALaterRead;
  };
  const Row rows[] = {{"handed back", false}, {"kept in memory", true}};
  std::int64_t bundleId = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++bundleId;
    const std::int64_t stored = bundleId * 100;
    const std::int64_t first = stored + 1;
    std::vector<Record> records = {Encoded(stored, 0x00)};
    std::vector<std::int64_t> ids = {stored};
    for (std::int64_t id = first; id < first + group; ++id) {
      records.push_back(Encoded(id, 0x05));
      ids.push_back(id);
    }
    PutBundle(bundleId, records);
    mCache.reset();
    mDb->Close();
    mDb->Open(Path((mFolder.Get() / "vault.db").string()));
    mFiles.clear();
    AddFile(ids);
    if (row.keptForALaterRead) {
      AddFile({first});
    }
    Begin(true);
    mCache->SetKeepBytes(BlockCache::KEEP_BYTES);
    mCache->SetDecodeAheadBytes(1);
    struct Steps : ObservedSteps {
      bool waits = false;  // the decoder waits for room, holding the second record
      bool secondBegun = false;
    };
    const auto steps = std::make_shared<Steps>();
    mCache->SetDecodeObserver([steps, second = first + 1](BlockCache::DecodeStep step, std::int64_t blockId) {
      std::lock_guard<std::mutex> lock(steps->mutex);
      if (step == BlockCache::DecodeStep::WaitingForRoom && blockId == second) {
        steps->waits = true;  // under the decoders' lock, just before the wait: asleep once the fetch takes it
      } else if (step == BlockCache::DecodeStep::Begun && blockId == second) {
        steps->secondBegun = true;
      }
      steps->changed.notify_all();
    });

    EXPECT_EQ(Fetch(stored), Plain(stored));
    ASSERT_TRUE(steps->Wait([&] { return steps->waits; }));
    EXPECT_EQ(Fetch(first), Plain(first));
    EXPECT_TRUE(steps->Wait([&] { return steps->secondBegun; })) << "the decoder still sleeps with room made";
    for (std::int64_t id = first + 1; id < first + group; ++id) {
      ASSERT_EQ(Fetch(id), Plain(id)) << id;
    }
    if (row.keptForALaterRead) {
      EXPECT_EQ(Fetch(first), Plain(first));
    }
    EXPECT_EQ(mCache->GetKeptPeakBytes(), row.keptForALaterRead ? Plain(first).size() : 0u);
  }
}

// A fetch of a record that a decoder holds with its key derived, waiting for room, decodes it on the fetch's own
// thread with that key rather than waking the decoder and waiting for it; the decoder goes on with the rest of its
// group, and every fetch gets its plaintext.
TEST_F(BlockCacheTest, AFetchDecodesARecordItsDecoderHoldsWithoutRoomItself) {
  const std::size_t group = crypto::PreferredKdfBatch();
  if (group < 3) {
    GTEST_SKIP() << "needs batched key derivation";
  }
  BeginWithAStoredBlockBefore(static_cast<std::int64_t>(group), 0x05);
  // Room for no more than the first record: the decoder then holds the rest of its group and waits.
  mCache->SetDecodeAheadBytes(1);
  struct Steps {
    std::mutex mutex;
    std::condition_variable changed;
    bool waits = false;
    std::vector<std::int64_t> begun;
  };
  const auto steps = std::make_shared<Steps>();
  mCache->SetDecodeObserver([steps](BlockCache::DecodeStep step, std::int64_t blockId) {
    std::lock_guard<std::mutex> lock(steps->mutex);
    if (step == BlockCache::DecodeStep::WaitingForRoom) {
      steps->waits = true;
      steps->changed.notify_all();
    } else if (step == BlockCache::DecodeStep::Begun) {
      steps->begun.push_back(blockId);
    }
  });

  EXPECT_EQ(Fetch(100), Plain(100));
  {
    std::unique_lock<std::mutex> lock(steps->mutex);
    ASSERT_TRUE(steps->changed.wait_for(lock, std::chrono::seconds(120), [&] { return steps->waits; }));
  }
  EXPECT_EQ(Fetch(3), Plain(3));
  {
    std::lock_guard<std::mutex> lock(steps->mutex);
    EXPECT_EQ(steps->begun, std::vector<std::int64_t>{1}) << "a decoder was woken to decode block 3 for the fetch";
  }
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(group); ++id) {
    if (id != 3) {
      ASSERT_EQ(Fetch(id), Plain(id)) << id;
    }
  }
}

// The plaintext a fetch took from the decoding ahead is wiped and freed on the decoders, not on the fetch's thread,
// whether the fetch is done with it at once or it was kept for a later read of the block; it counts as held until
// freed, so the plaintext held stays within the bound. Each block's plaintext here lives in a heap block of 8 KiB,
// a size nothing else the fetch's thread frees meanwhile has.
TEST_F(BlockCacheTest, PlaintextDecodedAheadIsWipedAndFreedOnTheDecodersWithinTheBound) {
  constexpr std::size_t kHeapBlock = 8192;
  std::vector<Record> records;
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::string> plain;
  std::uint64_t largest = 0;
  for (std::int64_t id = 1; id <= 24; ++id) {
    plain[id] = test::Incompressible(4200 + static_cast<std::size_t>(id) * 30, static_cast<std::uint64_t>(id));
    records.push_back(Encoded(id, 0x05, plain[id]));
    largest = std::max<std::uint64_t>({largest, records.back().payload.size() + 1, plain[id].size()});
    ids.push_back(id);
  }
  PutBundle(1, records);
  AddFile(ids);  // the first read of each block keeps it for the second file's
  AddFile(ids);
  Begin(true);
  const std::uint64_t bound = 3 * plain[1].size();
  mCache->SetDecodeAheadBytes(bound);

  MemoryBuffer received(64 * 1024, MemoryBuffer::kDefaultMaxCapacity, true);
  gWatchedSize = kHeapBlock;
  gSizedReleaseCount = 0;
  PrivateHeap::testing::SetReleaseObserver(&RecordSizedRelease);
  struct StopWatching {
    ~StopWatching() { PrivateHeap::testing::SetReleaseObserver(nullptr); }
  } stopWatching;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::int64_t id : ids) {
      MemoryStream out(received);
      Block block;
      const std::uint64_t length = mCache->GetBlock(id, block, out);
      ASSERT_EQ(received.ToString(length, 0), plain[id]) << id;
    }
  }
  const std::size_t duringFetches = std::min(gSizedReleaseCount.load(), gSizedReleases.size());
  const BlockCache::DecodeAheadStats stats = mCache->GetDecodeAheadStats();
  mCache.reset();  // what the decoders have not freed yet goes with them
  PrivateHeap::testing::SetReleaseObserver(nullptr);

  EXPECT_GT(stats.decoded, 0u);
  EXPECT_LT(stats.peakHeldBytes, bound + 2 * largest);  // as in ThePlaintextDecodedAheadStaysWithinTheBound
  const std::thread::id fetching = std::this_thread::get_id();
  std::size_t onFetchThread = 0;
  for (std::size_t i = 0; i < duringFetches; ++i) {
    onFetchThread += gSizedReleases[i].thread == fetching ? 1 : 0;
  }
  EXPECT_EQ(onFetchThread, 0u) << "of " << duringFetches << " plaintext blocks freed during the fetches";
  EXPECT_GT(duringFetches, 0u);
  ASSERT_LE(gSizedReleaseCount.load(), gSizedReleases.size());
  for (std::size_t i = 0; i < gSizedReleaseCount.load(); ++i) {
    EXPECT_TRUE(gSizedReleases[i].wiped) << i;
  }
}

// Plaintext handed back counts as held until a decoder has freed it, and each decoder that frees some takes off only
// what it freed: here one decoder is held while it frees the first block handed back, and another frees the next one
// meanwhile. Once both are done only the plaintext not yet fetched is counted. A count that took off more than it
// added would wrap: until the next freeing the decoders would begin records past the bound (or none at all).
TEST_F(BlockCacheTest, DecodersFreeingAtOnceTakeOffOnlyWhatEachFreed) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof(usable), &usable) != 0 || CPU_COUNT(&usable) < 2) {
    GTEST_SKIP() << "needs two decoders";
  }
  constexpr std::int64_t kLast = 6;
  BeginWithAStoredBlockBefore(kLast, 0x01);
  struct Steps : ObservedSteps {
    std::thread::id first;
    bool firstHeld = false;
    bool otherFrees = false;
    int freed = 0;
  };
  const auto steps = std::make_shared<Steps>();
  mCache->SetDecodeObserver([steps](BlockCache::DecodeStep step, std::int64_t) {
    std::unique_lock<std::mutex> lock(steps->mutex);
    if (step == BlockCache::DecodeStep::Freed) {
      ++steps->freed;
    } else if (step != BlockCache::DecodeStep::Freeing) {
      return;
    } else if (!steps->firstHeld) {
      steps->first = std::this_thread::get_id();
      steps->firstHeld = true;
      steps->changed.notify_all();
      steps->changed.wait_for(lock, std::chrono::seconds(120), [&] { return steps->otherFrees; });
      return;
    } else if (std::this_thread::get_id() != steps->first) {
      steps->otherFrees = true;
    }
    steps->changed.notify_all();
  });
  struct OpenAtEnd {
    std::shared_ptr<Steps> steps;
    ~OpenAtEnd() {
      std::lock_guard<std::mutex> lock(steps->mutex);
      steps->otherFrees = true;
      steps->changed.notify_all();
    }
  } openAtEnd{steps};
  std::uint64_t notFetched = 0;
  for (std::int64_t id = 3; id <= kLast; ++id) {
    notFetched += Plain(id).size();
  }

  EXPECT_EQ(Fetch(100), Plain(100));
  // Every record decoded before it is fetched: each fetch hands its plaintext back.
  ASSERT_EQ(StatsOnce([](const auto& stats) { return stats.decoded == kLast; }).decoded, kLast);
  EXPECT_EQ(Fetch(1), Plain(1));
  ASSERT_TRUE(steps->Wait([&] { return steps->firstHeld; }));
  EXPECT_EQ(Fetch(2), Plain(2));
  ASSERT_TRUE(steps->Wait([&] { return steps->otherFrees && steps->freed == 2; }));
  EXPECT_EQ(mCache->GetDecodeAheadStats().heldBytes, notFetched);
  for (std::int64_t id = 3; id <= kLast; ++id) {
    EXPECT_EQ(Fetch(id), Plain(id));
  }
  EXPECT_EQ(StatsOnce([](const auto& stats) { return stats.heldBytes == 0; }).heldBytes, 0u);
}

// A hand-back wakes a decoder only when none watches for it: the first one, with every decoder idle, wakes one, which
// frees it and then watches (held here as it begins to); the hand-backs meanwhile wake nobody, and once the watcher
// is let go they are freed with no wake-up; so is what is handed back later.
TEST_F(BlockCacheTest, HandBacksWhileADecoderWatchesWakeNone) {
  constexpr std::int64_t kLast = 6;
  BeginWithAStoredBlockBefore(kLast, 0x01);
  struct Steps : ObservedSteps {
    bool watching = false;
    bool released = false;
  };
  const auto steps = std::make_shared<Steps>();
  mCache->SetDecodeObserver([steps](BlockCache::DecodeStep step, std::int64_t) {
    std::unique_lock<std::mutex> lock(steps->mutex);
    if (step == BlockCache::DecodeStep::Watching && !steps->watching) {
      steps->watching = true;
      steps->changed.notify_all();
      steps->changed.wait_for(lock, std::chrono::seconds(120), [&] { return steps->released; });
    }
  });
  struct ReleaseAtEnd {
    std::shared_ptr<Steps> steps;
    ~ReleaseAtEnd() {
      std::lock_guard<std::mutex> lock(steps->mutex);
      steps->released = true;
      steps->changed.notify_all();
    }
  } releaseAtEnd{steps};
  const auto plainOf = [this](std::int64_t from, std::int64_t to) {
    std::uint64_t bytes = 0;
    for (std::int64_t id = from; id <= to; ++id) {
      bytes += Plain(id).size();
    }
    return bytes;
  };

  EXPECT_EQ(Fetch(100), Plain(100));
  ASSERT_EQ(StatsOnce([](const auto& stats) { return stats.decoded == kLast; }).decoded, kLast);
  EXPECT_EQ(Fetch(1), Plain(1));
  ASSERT_TRUE(steps->Wait([&] { return steps->watching; }));
  const std::uint64_t wakes = mCache->GetDecodeAheadStats().handBackWakes;
  EXPECT_LE(wakes, 1u);  // none when the decoders were not all asleep yet: the first to look freed it
  EXPECT_EQ(Fetch(2), Plain(2));
  EXPECT_EQ(Fetch(3), Plain(3));
  EXPECT_EQ(mCache->GetDecodeAheadStats().handBackWakes, wakes);
  {
    std::lock_guard<std::mutex> lock(steps->mutex);
    steps->released = true;
    steps->changed.notify_all();
  }
  EXPECT_EQ(StatsOnce([&](const auto& stats) { return stats.heldBytes == plainOf(4, kLast); }).heldBytes,
            plainOf(4, kLast));
  EXPECT_EQ(mCache->GetDecodeAheadStats().handBackWakes, wakes);
  for (std::int64_t id = 4; id <= kLast; ++id) {
    EXPECT_EQ(Fetch(id), Plain(id));
  }
  EXPECT_EQ(StatsOnce([](const auto& stats) { return stats.heldBytes == 0; }).heldBytes, 0u);
}

// A decoder whose whole group was taken over by fetches goes on to the next group rather than sleep until room is
// made: otherwise, once the fetches pass every group held, no decoder takes a record again in that bundle and each
// fetch derives its key alone. Here one decoder is held at its first record (so no room is made) while the others
// hold as many groups as they may, keyed, waiting for room, with one group left; the fetches then take theirs over.
TEST_F(BlockCacheTest, ADecoderWhoseGroupWasTakenOverTakesTheNextGroup) {
  const auto group = static_cast<std::int64_t>(crypto::PreferredKdfBatch());
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (group < 2 || ::sched_getaffinity(0, sizeof(usable), &usable) != 0 || CPU_COUNT(&usable) < 2) {
    GTEST_SKIP() << "needs batched key derivation and two decoders";
  }
  const std::int64_t decoders = std::min(CPU_COUNT(&usable), 8);
  const auto held = 1 + (decoders - 1) * static_cast<std::int64_t>(BlockCache::KEY_GROUPS_AHEAD);
  const std::int64_t last = (held + 1) * group;
  BeginWithAStoredBlockBefore(last, 0x04);
  mCache->SetDecodeAheadBytes(1);
  struct Steps : ObservedSteps {
    std::vector<std::int64_t> taken;  // the first block of each group taken
    std::int64_t begun = 0;           // the one record begun while the gate is shut
    int waiting = 0;
    bool open = false;
  };
  const auto steps = std::make_shared<Steps>();
  mCache->SetDecodeObserver([steps](BlockCache::DecodeStep step, std::int64_t blockId) {
    std::unique_lock<std::mutex> lock(steps->mutex);
    if (step == BlockCache::DecodeStep::Taken) {
      steps->taken.push_back(blockId);
    } else if (step == BlockCache::DecodeStep::WaitingForRoom) {
      ++steps->waiting;  // under the decoders' lock: the steps' lock is taken under it, never around it
    } else if (step == BlockCache::DecodeStep::Begun && steps->begun == 0) {
      steps->begun = blockId;
      steps->changed.notify_all();
      steps->changed.wait_for(lock, std::chrono::seconds(120), [&] { return steps->open; });
      return;
    }
    steps->changed.notify_all();
  });
  struct OpenAtEnd {
    std::shared_ptr<Steps> steps;
    ~OpenAtEnd() {
      std::lock_guard<std::mutex> lock(steps->mutex);
      steps->open = true;
      steps->changed.notify_all();
    }
  } openAtEnd{steps};

  EXPECT_EQ(Fetch(100), Plain(100));
  ASSERT_TRUE(steps->Wait([&] {
    return steps->begun != 0 && static_cast<std::int64_t>(steps->taken.size()) == held &&
           steps->waiting >= decoders - 1;
  }));
  std::vector<std::int64_t> fetched;
  {
    std::lock_guard<std::mutex> lock(steps->mutex);
    for (const std::int64_t first : steps->taken) {
      if (steps->begun < first || steps->begun >= first + group) {
        for (std::int64_t id = first; id < first + group; ++id) {
          fetched.push_back(id);
        }
      }
    }
  }
  for (const std::int64_t id : fetched) {
    ASSERT_EQ(Fetch(id), Plain(id)) << id;
  }
  EXPECT_TRUE(steps->Wait([&] { return steps->taken.size() > static_cast<std::size_t>(held); }))
      << "no decoder took the group after those the fetches took over";
  {
    std::lock_guard<std::mutex> lock(steps->mutex);
    steps->open = true;
    steps->changed.notify_all();
  }
  for (std::int64_t id = 1; id <= last; ++id) {
    if (std::find(fetched.begin(), fetched.end(), id) == fetched.end()) {
      ASSERT_EQ(Fetch(id), Plain(id)) << id;
    }
  }
}

// Shared blocks stay in memory while their plaintext fits the bound, and only those beyond it go to page files;
// both serve every later read, including after their bundle has left memory, and go with their last read.
TEST_F(BlockCacheTest, SharedBlocksStayInMemoryWithinTheBoundAndArePagedBeyondIt) {
  const std::vector<std::int64_t> shared = {1, 2, 3, 4, 5, 6};
  std::vector<Record> first;
  for (const std::int64_t id : shared) {
    first.push_back(Encoded(id, id % 2 == 0 ? 0x05 : 0x00));
  }
  PutBundle(1, first);
  PutBundle(2, {Encoded(7, 0x01)});
  AddFile(shared);
  AddFile({7});
  AddFile(shared);
  Begin(true);
  // Room for the first three blocks' plaintext.
  const std::uint64_t bound = Plain(1).size() + Plain(2).size() + Plain(3).size();
  mCache->SetKeepBytes(bound);
  for (const std::int64_t id : shared) {
    ASSERT_EQ(Fetch(id), Plain(id)) << id;
  }
  EXPECT_EQ(Fetch(7), Plain(7));
  for (const std::int64_t id : shared) {
    EXPECT_EQ(Paged(id), id > 3) << id;
  }
  for (const std::int64_t id : shared) {
    ASSERT_EQ(Fetch(id), Plain(id)) << id;
    EXPECT_FALSE(Paged(id)) << id;
    EXPECT_EQ(References(id), 0) << id;
  }
  EXPECT_EQ(mCache->GetKeptPeakBytes(), bound);
  EXPECT_EQ(mStorage->Reads(), 2);
}

// The last reads of paged blocks leave their page files to the removing thread; the cache ends (normally, or on a
// thread with a stop pending) while the first removal is held and the others wait: the end waits for every one of
// them, and nothing is left of the page folder.
TEST_F(BlockCacheTest, TheEndOfTheCacheWaitsForThePageFilesQueuedForRemoval) {
  const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6};
  std::vector<Record> records;
  for (const std::int64_t id : ids) {
    records.push_back(Encoded(id, 0x00));
  }
  PutBundle(1, records);
  AddFile(ids);
  AddFile(ids);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    mCache.reset();
    mDownloader.reset();
    mDb->Close();
    mDb->Open(Path((mFolder.Get() / "vault.db").string()));
    Begin(true);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::vector<std::int64_t> removed;
    mCache->SetPageRemovalObserver([&](std::int64_t blockId) {
      std::unique_lock<std::mutex> lock(mutex);
      removed.push_back(blockId);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    for (const std::int64_t id : ids) {
      EXPECT_EQ(Fetch(id), Plain(id));
    }
    for (const std::int64_t id : ids) {
      EXPECT_EQ(Fetch(id), Plain(id));  // the last read: its page file is queued
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return held; });
    }
    for (const std::int64_t id : {2, 3, 4, 5, 6}) {
      EXPECT_TRUE(stdfs::exists(CacheDir() / BlockCache::ConstructBlockFilename(id).ToString())) << id;
    }
    bool go = false;
    boost::thread end([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return go; });
        release = true;
        changed.notify_all();
      }
      mCache.reset();
    });
    if (stopped) {
      end.interrupt();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      go = true;
      changed.notify_all();
    }
    end.join();
    EXPECT_EQ(removed, ids);
    EXPECT_FALSE(stdfs::exists(CacheDir() / BlockCache::PAGE_DIRECTORY));
  }
}

}  // namespace
}  // namespace zel
