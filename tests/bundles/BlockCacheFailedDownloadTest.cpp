// The block cache's failed bundle downloads, over the fixture of BlockCacheFixture.h: a bundle the store does not
// have, one it has and cannot give (a bad sector), the store or the way to it out for a while (an outage) or for good,
// and the waiting that the back-off between downloads may cost a run.

#include "bundles/BlockCacheFixture.h"

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BlockCache.h"
#include "bundles/StorageFakes.h"
#include "bundles/VolumeManager.h"
#include "fs/LocalFsTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace stdfs = std::filesystem;

// A bundle the storage cannot give fails the fetch with the storage's error and keeps no bundle in memory. It is
// tried twice, by the read-ahead and once more by the fetch itself (at once after "not found", else after the
// back-off); a download that does not find it reads it once more after seeing its folder there, so a missing bundle
// is read four times. One the store does not have is never asked for again in the run: the later fetches of its
// blocks fail with the error remembered, naming the bundle, even once the object is back. After any other failure
// (the store failing for a while) the next fetch downloads it again, after the back-off.
class BlockCacheUnavailableBundleTest : public BlockCacheTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockCacheUnavailableBundleTest, ABundleTheStoreDoesNotHaveIsNotDownloadedAgainInTheRun) {
  {
    const bool missing = GetParam();
    PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x00)});
    AddFile({1, 2});
    AddFile({2});
    const std::string good = test::ReadRaw(Object(1));
    if (missing) {
      stdfs::remove(Object(1));
    } else {
      mStorage->SetBeforeRead([](int number, const Path&) {
        if (number <= 2) {
          throw Exception("test", "test", 0, ExCode::ReadFailed, "The store answered HTTP 503");
        }
      });
    }
    Begin(true);
    const Exception first = test::ThrownError([&] { Fetch(1); });
    EXPECT_EQ(first.GetOriginatingErrorCode(), missing ? ExCode::FileNotFound : ExCode::ReadFailed);
    EXPECT_EQ(mCache->GetInMemoryBundleId(), INVALID_BUNDLE_ID);
    EXPECT_EQ(mStorage->Reads(), missing ? 4 : 2);
    test::WriteRaw(Object(1), good);
    if (missing) {
      for (const std::int64_t id : {2, 1, 2}) {
        SCOPED_TRACE(id);
        const Exception again = test::ThrownError([&] { Fetch(id); });
        EXPECT_EQ(again.GetOriginatingErrorCode(), first.GetOriginatingErrorCode());
        EXPECT_NE(again.GetOriginatingDescription().find("bundle_id=1"), std::string::npos)
            << again.GetOriginatingDescription();
      }
      EXPECT_EQ(mStorage->Reads(), 4);
    } else {
      EXPECT_EQ(Fetch(2), Plain(2));
      EXPECT_EQ(Fetch(1), Plain(1));
      EXPECT_EQ(Fetch(2), Plain(2));
      EXPECT_EQ(mStorage->Reads(), 3);
    }
    EXPECT_EQ(mWaits, missing ? std::vector<int>{} : (std::vector<int>{1000, 2000}));

    const Exception unknown = test::ThrownError([&] { Fetch(77); });
    EXPECT_EQ(unknown.GetOriginatingErrorCode(), ExCode::InvalidItem);
    EXPECT_EQ(unknown.GetOriginatingDescription(), "No such block ID in database: 77");
  }
}

INSTANTIATE_TEST_SUITE_P(Store, BlockCacheUnavailableBundleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Missing" : "FailingForAWhile";
                         });

// A bundle the storage has and cannot give (a read error, not "not found"), as a failing disk gives it, while the
// store answers the read-ahead's downloads of the bundles after it, is read BUNDLE_DOWNLOAD_ATTEMPTS times in the run,
// the read-ahead's read included, however many files need it: once that many have failed, its files fail without a
// read, with the storage's error and a description that names the bundle, and a WARN line says so once; it is never
// read again. Before each download again the fetch waits for what is left of the back-off (1 s after the first
// failure, 2 s after the second) since the failure before. The files of other bundles restore, and a bundle whose
// reads fail fewer times serves its later files.
TEST_F(BlockCacheTest, ABundleThatCannotBeReadIsTriedAFewTimesInTheRun) {
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x01)});
  PutBundle(2, {Encoded(3, 0x00)});
  PutBundle(3, {Encoded(4, 0x00), Encoded(5, 0x01)});
  const Path unreadable = VolumeManager::GetBundlePath(kCacheVault, 1);
  const Path recovering = VolumeManager::GetBundlePath(kCacheVault, 3);
  mStorage->FailReads(unreadable, -1);
  mStorage->FailReads(recovering, 2);
  // Each file as the restore reads it: its blocks in turn, and after a failed fetch the references of the blocks it
  // did not read given back.
  const char* const givenUp =
      "The bundle could not be downloaded earlier in this restore and is not downloaded again {bundle_id=1}";
  const struct {
    std::vector<std::int64_t> blocks;
    const char* failure;  // the description's start, or null: restored
    int passesBefore;     // milliseconds on the clock before the file, as other files take them
  } files[] = {
      // The read-ahead's read, 1 s, the fetch's: bundle 2, asked for after bundle 1, was read meanwhile.
      {{1}, "Input/output error", 0},
      {{2}, "Input/output error", 0},  // 2 s, the last read of bundle 1
      {{1, 2}, givenUp, 0},
      {{3}, nullptr, 0},
      // The read-ahead's read, 1 s, the fetch's: no bundle follows bundle 3 in the list, and the folder is there.
      {{4}, "Input/output error", 0},
      {{5, 4}, nullptr, 1500},  // 0.5 s, the third read of bundle 3
      // Bundle 1 was given up while the store answered others: it is not read again.
      {{2}, givenUp, 0},
      {{4}, nullptr, 0},
      {{1}, givenUp, 0},
      {{3}, nullptr, 0},
      {{1, 2}, givenUp, 0},
  };
  for (const auto& file : files) {
    AddFile(file.blocks);
  }
  test::LogCapture log(log4cxx::Level::getWarn());
  Begin(true);
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE("file " + std::to_string(i + 1));
    mNow += std::chrono::milliseconds(files[i].passesBefore);
    std::size_t read = 0;
    std::optional<Exception> failure;
    try {
      for (; read < files[i].blocks.size(); ++read) {
        EXPECT_EQ(Fetch(files[i].blocks[read]), Plain(files[i].blocks[read]));
      }
    } catch (const Exception& e) {
      failure = e;
    }
    for (std::size_t j = read; j < files[i].blocks.size(); ++j) {
      mCache->ReleaseBlock(files[i].blocks[j]);
    }
    if (files[i].failure == nullptr) {
      EXPECT_FALSE(failure) << failure->GetFullDescription();
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->GetOriginatingErrorCode(), ExCode::ReadFailed);
    EXPECT_EQ(failure->GetOriginatingDescription().rfind(files[i].failure, 0), 0u)
        << failure->GetOriginatingDescription();
    EXPECT_NE(failure->GetOriginatingDescription().find("Input/output error"), std::string::npos);
  }
  EXPECT_EQ(mStorage->Reads(unreadable), 3);
  EXPECT_EQ(mStorage->Reads(recovering), 3);
  EXPECT_EQ(mWaits, (std::vector<int>{1000, 2000, 1000, 500}));
  int said = 0;
  for (const std::string& message : log.Messages("WARN")) {
    said += message.find("is not downloaded again in this restore") != std::string::npos ? 1 : 0;
    EXPECT_EQ(message.find("bundle_id=3"), std::string::npos) << message;
  }
  EXPECT_EQ(said, 1);
}

// Once the run has waited all it may, a store out for a while gets the bundle needed then given up after its third
// failed read, no download having been answered since its first failure. When the store answers again (another
// bundle loads), the given-up bundle is read once more and serves its later files.
TEST_F(BlockCacheTest, ABundleGivenUpWhileTheStoreWasOutIsReadAgainOnceItAnswers) {
  PutBundle(1, {Encoded(1, 0x00)});
  PutBundle(2, {Encoded(2, 0x00), Encoded(3, 0x01)});
  PutBundle(3, {Encoded(4, 0x00)});
  mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, 1), -1);
  const Path outage = VolumeManager::GetBundlePath(kCacheVault, 2);
  mStorage->FailReads(outage, 3);
  for (const std::int64_t id : {1, 2, 2, 2, 2, 4, 3}) {
    AddFile({id});
  }
  Begin();
  // Without read-ahead nothing tells bundle 1's failures from an outage: it holds the walk for all the run may wait.
  EXPECT_THROW(Fetch(1), Exception);
  EXPECT_EQ(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
  for (int i = 0; i < 3; ++i) {
    mNow += std::chrono::milliseconds(BlockCache::BUNDLE_RETRY_DELAY_MAX_MS);  // other files, past the back-off
    const Exception e = test::ThrownError([&] { Fetch(2); });
    EXPECT_NE(e.GetOriginatingDescription().find("Input/output error"), std::string::npos);
  }
  const Exception givenUp = test::ThrownError([&] { Fetch(2); });
  EXPECT_EQ(givenUp.GetOriginatingDescription().rfind("The bundle could not be downloaded earlier", 0), 0u)
      << givenUp.GetOriginatingDescription();
  EXPECT_EQ(Fetch(4), Plain(4));
  EXPECT_EQ(Fetch(3), Plain(3)) << "the bundle given up in the outage is not read again";
  EXPECT_EQ(mStorage->Reads(outage), 4);
}

// Outages of local storage (a disk plugged in again, a share mounted again, a NAS failing over): a folder on the way
// to the bundles goes away once the restore has begun, and comes back once the restore has waited so long.
class BlockCacheOutageTest : public BlockCacheTest {
 protected:
  // A bundle of that many blocks, numbered on from the bundles put before; each block is a file of its own, so that
  // the files are read in the order of their blocks. The blocks' ids.
  std::vector<std::int64_t> PutBundleOfFiles(std::int64_t bundleId, int files) {
    std::vector<Record> records;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < files; ++i) {
      ids.push_back(++mLastBlock);
      records.push_back(Encoded(mLastBlock, 0x00));
      AddFile({mLastBlock});
    }
    PutBundle(bundleId, records);
    return ids;
  }
  // Bundles 1..count of three files each: blocks 1, 2, 3 in bundle 1, and so on.
  void PutBundlesOfThreeFiles(std::int64_t count) {
    for (std::int64_t bundle = 1; bundle <= count; ++bundle) {
      PutBundleOfFiles(bundle, 3);
    }
  }
  // The folder (below the test's folder) goes away at the first read of the bundle, by the read-ahead or by a fetch,
  // and comes back once the cache has waited backAfterMs since (never, when negative).
  void AwayAtReadOf(std::int64_t bundleId, const std::string& away, int backAfterMs) {
    const stdfs::path folder = mFolder.Get() / away;
    const std::string object = VolumeManager::GetBundlePath(kCacheVault, bundleId).ToString();
    mStorage->SetBeforeRead([this, folder, object](int, const Path& path) {
      if (path.ToString() == object && !mGoing.exchange(true)) {
        stdfs::rename(folder, folder.string() + ".away");
        mAway = true;
      }
    });
    mOnWait = [this, folder, backAfterMs](int milliseconds) {
      if (!mAway || mBack || backAfterMs < 0) {
        return;
      }
      mWaitedAway += milliseconds;
      if (mWaitedAway >= backAfterMs) {
        stdfs::rename(folder.string() + ".away", folder);
        mBack = true;
      }
    };
  }
  // From the first read of the bundle on, every read fails with an I/O error while the bundles' folder stays there (a
  // store whose object servers fail while its container answers, a disk pulled out while its folders are still known),
  // until the cache has waited backAfterMs since (never, when negative).
  void ReadsFailFromReadOf(std::int64_t bundleId, int backAfterMs) {
    const std::string object = VolumeManager::GetBundlePath(kCacheVault, bundleId).ToString();
    mStorage->SetBeforeRead([this, object](int, const Path& path) {
      if (path.ToString() == object) {
        mAway = true;
      }
      if (mAway && !mBack) {
        throw Exception("test", "test", 0, ExCode::ReadFailed, "Input/output error");
      }
    });
    mOnWait = [this, backAfterMs](int milliseconds) {
      if (mAway && !mBack && backAfterMs >= 0 && (mWaitedAway += milliseconds) >= backAfterMs) {
        mBack = true;
      }
    };
  }
  // The files of blocks first..last, restored in turn: which failed.
  // Their failures are kept in mFailures.
  std::vector<std::int64_t> FailedFiles(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> failed;
    for (std::int64_t id = first; id <= last; ++id) {
      if (std::optional<Exception> failure = RestoreFile({id})) {
        failed.push_back(id);
        mFailures.push_back(*failure);
      }
    }
    return failed;
  }

  std::int64_t mLastBlock = 0;
  std::vector<Exception> mFailures;
  std::atomic<bool> mGoing{false};
  std::atomic<bool> mAway{false};
  std::atomic<bool> mBack{false};
  int mWaitedAway = 0;
};

// A fetch that meets the outage holds the walk: it tries the bundle again once per back-off (1 s, doubled up to 8 s,
// the last wait cut to what is left of the bound) and goes on once the folder is back. No file is lost, neither the
// one that met the outage nor those of its bundle that follow (three downloads of a bundle, of old, took 3 s and then
// failed its later files without another), and a bundle that cannot be found meanwhile is never taken for one the
// store does not have. With the read-ahead, the bundles it failed to download in the outage are downloaded again at
// once: their downloads began before the store answered. The same where the folder stays and every read fails (the
// look at the folder answers): the read-ahead's downloads of the next bundles fail too, or, without read-ahead, no
// other download tells the outage from the bundle's own failure.
struct OutageRow {
  const char* name;
  const char* away;  // the folder that goes away, below the test's folder; null: every read fails, the folder stays
  int seconds;
  bool readAhead;
  std::vector<int> waits;  // without the read-ahead
};

void PrintTo(const OutageRow& row, std::ostream* out) {
  *out << row.name;
}

class BlockCacheOutageRowTest : public BlockCacheOutageTest, public ::testing::WithParamInterface<OutageRow> {};

TEST_P(BlockCacheOutageRowTest, NoFileIsLostToAnOutageThatEndsWithinTheWaitingBound) {
  const OutageRow& row = GetParam();
  PutBundlesOfThreeFiles(4);
  if (row.away != nullptr) {
    AwayAtReadOf(2, row.away, row.seconds * 1000);
  } else {
    ReadsFailFromReadOf(2, row.seconds * 1000);
  }
  // One bundle staged at a time: bundle 2 is read once bundle 1 is handed out.
  Begin(row.readAhead, 1, 1);
  EXPECT_EQ(FailedFiles(1, 12), std::vector<std::int64_t>{});
  EXPECT_TRUE(mBack);
  EXPECT_LE(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
  if (!row.readAhead) {
    EXPECT_EQ(mWaits, row.waits);
    EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, 2)), static_cast<int>(row.waits.size()) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folder, BlockCacheOutageRowTest,
    ::testing::Values(
        OutageRow{"BundlesAwayFor5s", "storage/BACKUPS/v2.0/vault-1/BUNDLES", 5, false, {1000, 2000, 4000}},
        OutageRow{"VaultAwayFor12s", "storage/BACKUPS/v2.0/vault-1", 12, false, {1000, 2000, 4000, 8000}},
        OutageRow{"StorageAwayFor25s", "storage", 25, false, {1000, 2000, 4000, 8000, 8000, 7000}},
        OutageRow{"BundlesAwayFor12sWithReadAhead", "storage/BACKUPS/v2.0/vault-1/BUNDLES", 12, true, {}},
        OutageRow{"StorageAwayFor25sWithReadAhead", "storage", 25, true, {}},
        OutageRow{"ReadsFailFor5s", nullptr, 5, false, {1000, 2000, 4000}},
        OutageRow{"ReadsFailFor12s", nullptr, 12, false, {1000, 2000, 4000, 8000}},
        OutageRow{"ReadsFailFor5sWithReadAhead", nullptr, 5, true, {}},
        OutageRow{"ReadsFailFor12sWithReadAhead", nullptr, 12, true, {}}),
    [](const ::testing::TestParamInfo<OutageRow>& info) { return info.param.name; });

// Storage gone for good once the restore has begun: the fetch that meets it holds the walk until the run has waited
// all it may (RETRY_WAIT_BUDGET_MS); then it fails, and so does every file after it, without another wait and with
// one download of each bundle at most (none of one whose read-ahead download failed). The files restored before stay.
class BlockCacheGoneTest : public BlockCacheOutageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockCacheGoneTest, StorageGoneForGoodEndsTheRunWithinTheWaitingBound) {
  const bool readAhead = GetParam();
  PutBundlesOfThreeFiles(6);
  AwayAtReadOf(2, "storage/BACKUPS/v2.0/vault-1/BUNDLES", -1);
  Begin(readAhead, 1, 1);
  EXPECT_EQ(FailedFiles(1, 3), std::vector<std::int64_t>{});
  EXPECT_EQ(FailedFiles(4, 18), (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
  // Each file fails with the storage's error: the folder of the bundles is not there (never "not found").
  for (const Exception& failure : mFailures) {
    EXPECT_EQ(failure.GetOriginatingErrorCode(), ExCode::NoSuchDirectory) << failure.GetFullDescription();
  }
  for (std::int64_t bundle = 3; bundle <= 6; ++bundle) {
    EXPECT_LE(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, bundle)), 1) << "bundle " << bundle;
  }
  if (!readAhead) {
    EXPECT_EQ(mWaits, (std::vector<int>{1000, 2000, 4000, 8000, 8000, 7000}));
    EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, 2)), 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Store, BlockCacheGoneTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithReadAhead" : "WithoutReadAhead";
});

// A failed download, or a look at the bundles' place, may itself take long (over the object store each request carries
// the HTTP client's own retries): the time they take while the walk holds counts against the waiting bound as the
// back-off does, so that a store gone for good still ends the hold within the bound, one download and one look more;
// and the place is looked at once in a hold (again only when the download's error changes). Both run on the test's
// clock, on the restore's thread. "Reads": without read-ahead, every read fails with the folder there, and each takes
// 5 s (the hold spends the bound, and the last failure is then looked at). "Looks": with read-ahead, the folder goes
// for good at its read of bundle 2, the last of the list, and each look at a path takes 5 s (a download that does not
// find the bundle looks at the folder too).
struct SlowRow {
  const char* name;
  bool readAhead;
  std::vector<int> waits;
  int looks;  // on the restore's thread
};

void PrintTo(const SlowRow& row, std::ostream* out) {
  *out << row.name;
}

class BlockCacheSlowFailureTest : public BlockCacheOutageTest, public ::testing::WithParamInterface<SlowRow> {};

TEST_P(BlockCacheSlowFailureTest, TheTimeFailedDownloadsAndLooksTakeCountsAgainstTheWaitingBound) {
  const SlowRow& row = GetParam();
  constexpr int kCostMs = 5000;
  PutBundlesOfThreeFiles(2);
  const std::thread::id restoreThread = std::this_thread::get_id();
  const stdfs::path folder = mFolder.Get() / "storage/BACKUPS/v2.0/vault-1/BUNDLES";
  const std::string object = VolumeManager::GetBundlePath(kCacheVault, 2).ToString();
  std::chrono::steady_clock::time_point start;
  int looks = 0;
  mStorage->SetBeforeRead([&](int, const Path& path) {
    if (path.ToString() == object && !mAway.exchange(true)) {
      start = mNow;
      if (row.readAhead) {
        stdfs::rename(folder, folder.string() + ".away");
      }
    }
    if (mAway && !row.readAhead) {
      mNow += std::chrono::milliseconds(kCostMs);
      throw Exception("test", "test", 0, ExCode::ReadFailed, "Input/output error");
    }
  });
  mStorage->SetBeforeStat([&](int, const Path&) {
    if (mAway && std::this_thread::get_id() == restoreThread) {
      ++looks;
      mNow += std::chrono::milliseconds(kCostMs);
    }
  });
  Begin(row.readAhead, 1, 1);
  EXPECT_EQ(FailedFiles(1, 6), (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(mWaits, row.waits);
  EXPECT_LE(mNow - start, std::chrono::milliseconds(BlockCache::RETRY_WAIT_BUDGET_MS + 2 * kCostMs));
  EXPECT_EQ(looks, row.looks);
  if (row.readAhead) {
    stdfs::rename(folder.string() + ".away", folder);
  }
}

INSTANTIATE_TEST_SUITE_P(Waiting, BlockCacheSlowFailureTest,
                         ::testing::Values(SlowRow{"Reads", false, {1000, 2000, 4000, 3000}, 1},
                                           SlowRow{"Looks", true, {1000, 4000, 5000}, 5}),
                         [](const ::testing::TestParamInfo<SlowRow>& info) { return info.param.name; });

// A restore's stop ends the holding at once: the thread interruption that stops a restore leaves the fetch from its
// wait, and the bundle is not read again.
TEST_F(BlockCacheOutageTest, AStopEndsTheHoldingAtOnce) {
  PutBundlesOfThreeFiles(2);
  AwayAtReadOf(2, "storage/BACKUPS/v2.0/vault-1/BUNDLES", -1);
  Begin();
  EXPECT_EQ(FailedFiles(1, 3), std::vector<std::int64_t>{});
  const auto holding = std::make_shared<test::Gate>();
  mOnWait = [holding](int) {
    holding->Wait();  // an interruption point, as the real wait is; never opened
  };
  bool interrupted = false;
  std::optional<Exception> failed;
  boost::thread restore([&] {
    try {
      failed = RestoreFile({4});
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(holding->WaitForArrivals(1));
  restore.interrupt();
  restore.join();
  EXPECT_TRUE(interrupted) << (failed ? failed->GetFullDescription() : "restored");
  EXPECT_EQ(mWaits, std::vector<int>{1000});
  EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, 2)), 1);
}

// The store may come back just after a download failed: a fetch that held the walk then takes the failure for the
// bundle's own (the folder is there again), and tries once more after the back-off rather than fail its file. Here the
// folder goes away at the read-ahead's read of bundle 2, the last of the list, and comes back during the fetch's second
// read, which fails all the same.
TEST_F(BlockCacheOutageTest, AFetchThatHeldTriesOnceMoreWhenTheStoreComesBackJustAfterItsDownloadFailed) {
  PutBundlesOfThreeFiles(2);
  const stdfs::path folder = mFolder.Get() / "storage/BACKUPS/v2.0/vault-1/BUNDLES";
  const std::string object = VolumeManager::GetBundlePath(kCacheVault, 2).ToString();
  int reads = 0;
  mStorage->SetBeforeRead([&](int, const Path& path) {
    if (path.ToString() != object) {
      return;
    }
    if (++reads == 1) {
      stdfs::rename(folder, folder.string() + ".away");
    } else if (reads == 3) {
      stdfs::rename(folder.string() + ".away", folder);
      throw Exception("test", "test", 0, ExCode::ReadFailed, "Input/output error");
    }
  });
  Begin(true, 1, 1);
  EXPECT_EQ(FailedFiles(1, 6), std::vector<std::int64_t>{});
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(mWaits, (std::vector<int>{1000, 2000, 4000}));
}

// The waiting a run may spend is given back as bundles load: a disk with bad sectors here and there, read between
// them, costs each unreadable bundle its back-off (1 s, then 2 s: three reads, its third file and those after it
// failing without a read) however many there are, as long as a readable bundle loads between them. Bundles that keep
// failing with none read in between (a dying disk) hold the walk as an outage does: the waits between two bundles
// loaded stay within RETRY_WAIT_BUDGET_MS, after which each bundle is read once. (With the read-ahead, one bundle
// staged at a time: its downloads of the bundles after a failing one tell the one from the other.)
TEST_F(BlockCacheOutageTest, TheWaitingIsGivenBackAsBundlesLoad) {
  constexpr std::int64_t kPairs = BlockCache::RETRY_WAIT_BUDGET_MS / 3000 + 3;
  constexpr std::int64_t kDying = 6;
  std::vector<std::int64_t> unreadable;
  for (std::int64_t pair = 0; pair < kPairs; ++pair) {
    unreadable.push_back(2 * pair + 1);
    PutBundleOfFiles(2 * pair + 1, 3);
    PutBundleOfFiles(2 * pair + 2, 1);
  }
  for (std::int64_t bundle = 2 * kPairs + 1; bundle <= 2 * kPairs + kDying; ++bundle) {
    unreadable.push_back(bundle);
    PutBundleOfFiles(bundle, 3);
  }
  for (const std::int64_t bundle : unreadable) {
    mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, bundle), -1);
  }
  Begin(true, 1, 1);
  for (std::int64_t pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair + 1));
    const std::int64_t first = 4 * pair + 1;
    EXPECT_EQ(FailedFiles(first, first + 3), (std::vector<std::int64_t>{first, first + 1, first + 2}));
    EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, 2 * pair + 1)), 3);
  }
  EXPECT_EQ(Waited(), 3000 * kPairs);
  // The dying disk: the first of its bundles holds the walk for the whole bound (the read-ahead's download of the next
  // one fails too), and each one after it is read once, by the read-ahead. The next one is read twice: once the held
  // bundle's failure is taken for its own the held walk is over, as where the store came back with the same error,
  // and the read-ahead's download that failed while it held is not counted but read again (one more read of a bad
  // bundle, within BUNDLE_DOWNLOAD_ATTEMPTS, rather than a good bundle's files lost to an outage that has ended).
  mWaits.clear();
  const std::int64_t first = 4 * kPairs + 1;
  EXPECT_EQ(FailedFiles(first, first + 3 * kDying - 1).size(), static_cast<std::size_t>(3 * kDying));
  EXPECT_EQ(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
  EXPECT_EQ(mWaits, (std::vector<int>{1000, 2000, 4000, 8000, 8000, 7000}));
  EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, 2 * kPairs + 1)), 7);
  for (std::int64_t bundle = 2 * kPairs + 2; bundle <= 2 * kPairs + kDying; ++bundle) {
    EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, bundle)), bundle == 2 * kPairs + 2 ? 2 : 1)
        << "bundle " << bundle;
  }
}

// Each bundle loaded gives back RETRY_WAIT_GIVEN_BACK_MS of the waiting spent, once it is loaded whole (its blocks
// listed): after unreadable bundle 1 held the walk for all the run may wait (no read-ahead tells its failures from an
// outage), bundle 2 loads, and an outage at bundle 3 is then waited for 1 s and 2 s before its file fails; where bundle
// 2's listing failed, nothing was given back, and the file fails at once.
struct GiveBackRow {
  const char* name;
  bool listingFails;
  std::vector<int> waits;  // at bundle 3
};

void PrintTo(const GiveBackRow& row, std::ostream* out) {
  *out << row.name;
}

class BlockCacheGiveBackTest : public BlockCacheOutageTest, public ::testing::WithParamInterface<GiveBackRow> {};

TEST_P(BlockCacheGiveBackTest, ABundleLoadedWholeGivesBackThreeSecondsOfTheWaiting) {
  const GiveBackRow& row = GetParam();
  for (std::int64_t bundle = 1; bundle <= 3; ++bundle) {
    PutBundleOfFiles(bundle, 1);
  }
  mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, 1), -1);
  Begin();
  EXPECT_EQ(FailedFiles(1, 1), std::vector<std::int64_t>{1});
  EXPECT_EQ(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
  if (row.listingFails) {
    Sql("alter table temp.blockreferences rename to blockreferences_aside;");
    EXPECT_THROW(Fetch(2), Exception);
    Sql("alter table temp.blockreferences_aside rename to blockreferences;");
  } else {
    EXPECT_EQ(FailedFiles(2, 2), std::vector<std::int64_t>{});
  }
  mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, 3), -1);
  mWaits.clear();
  EXPECT_EQ(FailedFiles(3, 3), std::vector<std::int64_t>{3});
  EXPECT_EQ(mWaits, row.waits);
}

INSTANTIATE_TEST_SUITE_P(Waiting, BlockCacheGiveBackTest,
                         ::testing::Values(GiveBackRow{"Loaded", false, {1000, 2000}},
                                           GiveBackRow{"ListingFailed", true, {}}),
                         [](const ::testing::TestParamInfo<GiveBackRow>& info) { return info.param.name; });

// Unreadable bundles side by side (bad sectors in a cluster), with readable ones between the clusters, cost each
// unreadable bundle its own three reads and back-off (1 s, then 2 s), however many clusters there are: the read-ahead
// (two bundles staged at a time, as the restore stages them) reads the bundles after them meanwhile, so the store
// answers, and the second of a pair is no outage to hold the walk for.
TEST_F(BlockCacheOutageTest, ClusteredUnreadableBundlesAreEachReadThreeTimes) {
  constexpr int kClusters = 5;
  std::vector<std::int64_t> unreadable;
  std::int64_t bundle = 0;
  for (int cluster = 0; cluster < kClusters; ++cluster) {
    for (int readable = 0; readable < 10; ++readable) {
      PutBundleOfFiles(++bundle, 1);
    }
    for (int pair = 0; pair < 2; ++pair) {
      PutBundleOfFiles(++bundle, 3);
      unreadable.push_back(bundle);
      mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, bundle), -1);
    }
  }
  PutBundleOfFiles(++bundle, 1);
  Begin(true, 2, 2);
  EXPECT_EQ(FailedFiles(1, mLastBlock).size(), static_cast<std::size_t>(3 * unreadable.size()));
  for (const std::int64_t id : unreadable) {
    EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, id)), 3) << "bundle " << id;
  }
  std::vector<int> waits;
  for (std::size_t i = 0; i < unreadable.size(); ++i) {
    waits.insert(waits.end(), {1000, 2000});
  }
  EXPECT_EQ(mWaits, waits);
}

// An outage after unreadable bundles spent all the waiting a run may (the second of them held the walk for the rest
// of it) costs no more than with the waiting whole, once as many bundles have loaded since as give it back: none of
// its files is lost.
class BlockCacheSpentWaitingTest : public BlockCacheOutageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockCacheSpentWaitingTest, AnOutageAfterUnreadableBundlesSpentTheWaitingCostsNoMoreThanWithTheWaitingWhole) {
  {
    const bool spent = GetParam();
    constexpr std::int64_t kUnreadable = 10;
    constexpr std::int64_t kGivingBack = BlockCache::RETRY_WAIT_BUDGET_MS / 3000;
    std::int64_t bundle = 0;
    if (spent) {
      for (; bundle < kUnreadable; ++bundle) {
        PutBundleOfFiles(bundle + 1, 3);
        mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, bundle + 1), -1);
      }
    }
    for (std::int64_t i = 0; i < kGivingBack; ++i) {
      PutBundleOfFiles(++bundle, 1);
    }
    const std::int64_t outage = bundle + 1;
    std::vector<std::int64_t> outageFiles;
    for (std::int64_t i = 0; i < 3; ++i) {
      for (const std::int64_t id : PutBundleOfFiles(++bundle, 3)) {
        outageFiles.push_back(id);
      }
    }
    AwayAtReadOf(outage, "storage/BACKUPS/v2.0/vault-1/BUNDLES", 25000);
    Begin();
    const std::int64_t before = outageFiles.front() - 1;
    EXPECT_EQ(FailedFiles(1, before).size(), static_cast<std::size_t>(spent ? 3 * kUnreadable : 0));
    if (spent) {
      EXPECT_EQ(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
    }
    EXPECT_EQ(FailedFiles(outageFiles.front(), outageFiles.back()), std::vector<std::int64_t>{});
    EXPECT_TRUE(mBack);
  }
}

INSTANTIATE_TEST_SUITE_P(Waiting, BlockCacheSpentWaitingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SpentByUnreadableBundles" : "Whole";
                         });

// An outage that begins at an unreadable bundle holds the walk for nearly all the waiting; once the store is back the
// bundle fails as its own. The read-ahead's download of the next bundle failed in the outage: it is downloaded again
// at once, not counted, although nothing is left to wait. Whether the bundle's own failure differs from the outage's
// (the folder of the bundles goes away, and the bundle is an object the disk cannot give: here a folder of its name)
// or is the same (every read fails with an I/O error for the outage, and the bundle's reads with the same error after
// it: a share that drops and comes back, a store answering 503 for both).
class BlockCacheOutageEndingTest : public BlockCacheOutageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockCacheOutageEndingTest, AnOutageThatEndsOnAnUnreadableBundleCostsTheNextOneNoFile) {
  const bool sameError = GetParam();
  PutBundleOfFiles(1, 3);
  const std::vector<std::int64_t> next = PutBundleOfFiles(2, 3);
  if (sameError) {
    mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, 1), -1);
    ReadsFailFromReadOf(1, 25000);
  } else {
    const stdfs::path bundles = mFolder.Get() / "storage/BACKUPS/v2.0/vault-1/BUNDLES";
    const stdfs::path unreadable =
        bundles / stdfs::path(VolumeManager::GetBundlePath(kCacheVault, 1).ToString()).filename();
    stdfs::remove(unreadable);
    stdfs::create_directory(unreadable);
    AwayAtReadOf(1, "storage/BACKUPS/v2.0/vault-1/BUNDLES", 25000);
  }
  Begin(true, 1, 1);
  EXPECT_EQ(FailedFiles(1, 3).size(), 3u);
  EXPECT_TRUE(mBack);
  EXPECT_EQ(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
  EXPECT_EQ(FailedFiles(next.front(), next.back()), std::vector<std::int64_t>{});
}

INSTANTIATE_TEST_SUITE_P(Waiting, BlockCacheOutageEndingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheSameError" : "TheErrorChanges";
                         });

// Whether a bundle's failed reads are its own or the store's is told by the read-ahead's downloads asked for after its
// first failed one. One that was read says that the store answers: the bundle is given up after its three reads, for
// good, and its later files fail without one. Only failures say that the store is out: the walk holds, and the bundle
// serves its files once it can be read. None (no bundle follows it in the list) leaves it to the look at the bundles'
// folder, which is there. Bundle 1's first three reads fail; one bundle is staged at a time, so that the next one is
// asked for once bundle 1's failure is handed out.
struct FollowingRow {
  const char* name;
  std::vector<std::int64_t> files;  // each of one block: 1 in bundle 1, 2 in bundle 2
  int secondFails;                  // reads of bundle 2 that fail
  std::vector<std::int64_t> failed;
  int reads;  // of bundle 1
  std::vector<int> waits;
};

void PrintTo(const FollowingRow& row, std::ostream* out) {
  *out << row.name;
}

class BlockCacheFollowingDownloadsTest : public BlockCacheTest, public ::testing::WithParamInterface<FollowingRow> {};

TEST_P(BlockCacheFollowingDownloadsTest, TheReadAheadsDownloadsAfterAFailedOneTellTheStoresStateFromTheBundles) {
  const FollowingRow& row = GetParam();
  PutBundle(1, {Encoded(1, 0x00)});
  PutBundle(2, {Encoded(2, 0x00)});
  mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, 1), 3);
  mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, 2), row.secondFails);
  for (const std::int64_t id : row.files) {
    AddFile({id});
  }
  Begin(true, 1, 1);
  std::vector<std::int64_t> failed;
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    if (RestoreFile({row.files[i]})) {
      failed.push_back(static_cast<std::int64_t>(i) + 1);
    }
  }
  EXPECT_EQ(failed, row.failed);
  EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, 1)), row.reads);
  EXPECT_EQ(mWaits, row.waits);
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, BlockCacheFollowingDownloadsTest,
                         ::testing::Values(FollowingRow{"ReadAfterIt", {1, 1, 2, 1}, 0, {1, 2, 4}, 3, {1000, 2000}},
                                           FollowingRow{"FailingAfterIt", {1, 1, 2, 1}, 1, {}, 4, {1000, 2000, 4000}},
                                           FollowingRow{"NoneAfterIt", {1, 1, 1}, 0, {1, 2, 3}, 3, {1000, 2000}}),
                         [](const ::testing::TestParamInfo<FollowingRow>& info) { return info.param.name; });

}  // namespace
}  // namespace zel
