// The block cache's failed bundle downloads, over the fixture of BlockCacheFixture.h: a bundle the store does not
// have, one it has and cannot give (a bad sector), the store or the way to it out for a while (an outage) or for good,
// and the waiting that the back-off between downloads may cost a run.

#include "bundles/BlockCacheFixture.h"

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BlockCache.h"
#include "bundles/StorageFakes.h"
#include "bundles/VolumeManager.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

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

// A bundle the storage has and cannot give (a read error, not "not found"), as a failing disk or a store failing for
// a while gives it, is read at most BUNDLE_DOWNLOAD_ATTEMPTS times in the run, the read-ahead's read included, however
// many files need it: once that many have failed, its files fail without a read, with the storage's error and a
// description that names the bundle, and a WARN line says so once. Before each download again the fetch waits for
// what is left of the back-off (1 s after the first failure, 2 s after the second) since the failure before. The files
// of other bundles restore, and a bundle whose reads fail fewer times (the outage ends) serves its later files. A
// bundle given up before any other could be loaded after its first failure (as when the store itself is out) has one
// more round once another bundle loads: the store answering again may serve it; never more.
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
      {{1}, "Input/output error", 0},  // the read-ahead's read, 1 s, the fetch's
      {{2}, "Input/output error", 0},  // 2 s, the last read of bundle 1
      {{1, 2}, givenUp, 0},
      {{3}, nullptr, 0},
      {{4}, "Input/output error", 0},  // the read-ahead's read, 1 s, the fetch's
      {{5, 4}, nullptr, 1500},         // 0.5 s, the third read of bundle 3
      // Bundle 1 was given up before any bundle could be loaded (the store may have been out): another one has
      // been since, so it has one more round of its own, after which it is given up for good.
      {{2}, "Input/output error", 0},
      {{4}, nullptr, 0},
      {{1}, "Input/output error", 0},  // 1 s
      {{2}, "Input/output error", 0},  // 2 s, the last read of bundle 1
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
  EXPECT_EQ(mStorage->Reads(unreadable), 6);
  EXPECT_EQ(mStorage->Reads(recovering), 3);
  EXPECT_EQ(mWaits, (std::vector<int>{1000, 2000, 1000, 500, 1000, 2000}));
  int said = 0;
  for (const std::string& message : log.Messages("WARN")) {
    said += message.find("is not downloaded again in this restore") != std::string::npos ? 1 : 0;
    EXPECT_EQ(message.find("bundle_id=3"), std::string::npos) << message;
  }
  EXPECT_EQ(said, 2);
}

// A store that is out for a while: the bundle needed then is given up after its third failed read, before any
// bundle could be loaded. When the store answers again (another bundle loads), the given-up bundle is read once more
// and serves its later files.
TEST_F(BlockCacheTest, ABundleGivenUpWhileTheStoreWasOutIsReadAgainOnceItAnswers) {
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x01)});
  PutBundle(2, {Encoded(3, 0x00)});
  const Path outage = VolumeManager::GetBundlePath(kCacheVault, 1);
  mStorage->FailReads(outage, 3);
  for (const std::int64_t id : {1, 1, 1, 1, 3, 2}) {
    AddFile({id});
  }
  Begin();
  for (int i = 0; i < 3; ++i) {
    const Exception e = test::ThrownError([&] { Fetch(1); });
    EXPECT_NE(e.GetOriginatingDescription().find("Input/output error"), std::string::npos);
  }
  const Exception givenUp = test::ThrownError([&] { Fetch(1); });
  EXPECT_EQ(givenUp.GetOriginatingDescription().rfind("The bundle could not be downloaded earlier", 0), 0u);
  EXPECT_EQ(Fetch(3), Plain(3));
  EXPECT_EQ(Fetch(2), Plain(2)) << "the bundle given up in the outage is not read again";
  EXPECT_EQ(mStorage->Reads(outage), 4);
}

// A brief outage of local storage (a disk plugged in again, a share mounted again): a folder on the way to the bundles
// is away for a while. A bundle that cannot be found then is not taken for one the store does not have: its fetch
// fails with 3003, and once the folder is back the next fetch reads it (after the back-off) and the later files
// restore, with the read-ahead or without. A bundle missing from a folder that is there stays missing (see above).
struct OutageRow {
  const char* name;
  const char* away;  // the folder that goes away, below the test's folder
  bool readAhead;
};

void PrintTo(const OutageRow& row, std::ostream* out) {
  *out << row.name;
}

class BlockCacheOutageTest : public BlockCacheTest, public ::testing::WithParamInterface<OutageRow> {};

TEST_P(BlockCacheOutageTest, ABundleNotFoundWhileItsFolderIsAwayIsReadAgainOnceTheFolderIsBack) {
  const OutageRow& row = GetParam();
  PutBundle(1, {Encoded(1, 0x00), Encoded(2, 0x01)});
  PutBundle(2, {Encoded(3, 0x00)});
  for (const std::int64_t id : {1, 2, 3}) {
    AddFile({id});
  }
  const stdfs::path folder = mFolder.Get() / row.away;
  const stdfs::path aside = folder.string() + ".away";
  stdfs::rename(folder, aside);
  Begin(row.readAhead);
  const std::optional<Exception> during = RestoreFile({1});
  ASSERT_TRUE(during);
  EXPECT_EQ(during->GetOriginatingErrorCode(), ExCode::NoSuchDirectory) << during->GetFullDescription();
  stdfs::rename(aside, folder);
  for (const std::int64_t id : {2, 3}) {
    SCOPED_TRACE(id);
    const std::optional<Exception> failure = RestoreFile({id});
    EXPECT_FALSE(failure) << failure->GetFullDescription();
  }
  if (!row.readAhead) {
    EXPECT_EQ(mWaits, std::vector<int>{1000});
    EXPECT_EQ(mStorage->Reads(), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folder, BlockCacheOutageTest,
    ::testing::Values(OutageRow{"Bundles", "storage/BACKUPS/v2.0/vault-1/BUNDLES", false},
                      OutageRow{"Vault", "storage/BACKUPS/v2.0/vault-1", false}, OutageRow{"Storage", "storage", false},
                      OutageRow{"BundlesWithReadAhead", "storage/BACKUPS/v2.0/vault-1/BUNDLES", true}),
    [](const ::testing::TestParamInfo<OutageRow>& info) { return info.param.name; });

// A store that stops answering (a dying disk, storage gone for good): the reads of every bundle fail. The first few
// bundles are tried again after their back-off (1 s, then 2 s) and given up; once BUNDLES_GIVEN_UP_IN_A_ROW are, with
// nothing answered in between, a bundle whose read fails is given up at once, without a wait or another read, so
// that the files of a large restore fail in the time of a few bundles, not of every one. A bundle read in between
// re-arms the waiting: the bundles that fail after it are tried again as the first ones were.
TEST_F(BlockCacheTest, AStoreThatStopsAnsweringCostsTheWaitsOfAFewBundlesAndAnAnswerRearmsThem) {
  constexpr std::int64_t kBundles = 12;
  constexpr std::int64_t kAnswering = 7;
  static_assert(BlockCache::BUNDLES_GIVEN_UP_IN_A_ROW == 3, "the rows below give up three in a row");
  for (std::int64_t id = 1; id <= kBundles; ++id) {
    PutBundle(id, {Encoded(id, 0x00)});
    if (id != kAnswering) {
      mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, id), -1);
    }
    for (int file = 0; file < 3; ++file) {
      AddFile({id});
    }
  }
  Begin();
  for (std::int64_t id = 1; id <= kBundles; ++id) {
    for (int file = 0; file < 3; ++file) {
      SCOPED_TRACE("bundle " + std::to_string(id) + ", file " + std::to_string(file + 1));
      const std::optional<Exception> failure = RestoreFile({id});
      EXPECT_EQ(failure.has_value(), id != kAnswering);
    }
  }
  // Reads of each bundle: three for those given up after their back-off, one for those given up at once.
  const std::map<std::int64_t, int> reads = {{1, 3}, {2, 3}, {3, 3}, {4, 1},  {5, 1},  {6, 1},
                                             {7, 1}, {8, 3}, {9, 3}, {10, 3}, {11, 1}, {12, 1}};
  for (const auto& [id, expected] : reads) {
    EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, id)), expected) << "bundle " << id;
  }
  EXPECT_EQ(mWaits, (std::vector<int>{1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000}));
}

// However many answers come between the bundles that fail (a disk with bad sectors here and there, read between
// them), the waits of a run add up to RETRY_WAIT_BUDGET_MS at most: after that a bundle whose read fails is given up
// at once. The bundles read between restore their files.
TEST_F(BlockCacheTest, TheWaitsOfARunStayWithinTheBudgetWhateverAnswersComeBetween) {
  // Bundles in pairs: an odd one that cannot be read (three files), an even one that can (one file).
  const std::int64_t failing = BlockCache::RETRY_WAIT_BUDGET_MS / 3000 + 3;
  for (std::int64_t pair = 0; pair < failing; ++pair) {
    const std::int64_t bad = 2 * pair + 1;
    PutBundle(bad, {Encoded(bad, 0x00)});
    PutBundle(bad + 1, {Encoded(bad + 1, 0x00)});
    mStorage->FailReads(VolumeManager::GetBundlePath(kCacheVault, bad), -1);
    for (int file = 0; file < 3; ++file) {
      AddFile({bad});
    }
    AddFile({bad + 1});
  }
  Begin();
  for (std::int64_t pair = 0; pair < failing; ++pair) {
    const std::int64_t bad = 2 * pair + 1;
    SCOPED_TRACE("bundle " + std::to_string(bad));
    for (int file = 0; file < 3; ++file) {
      EXPECT_TRUE(RestoreFile({bad}));
    }
    const std::optional<Exception> good = RestoreFile({bad + 1});
    EXPECT_FALSE(good) << good->GetFullDescription();
    // Read again while the budget lasts, then once.
    const bool waited = pair < BlockCache::RETRY_WAIT_BUDGET_MS / 3000;
    EXPECT_EQ(mStorage->Reads(VolumeManager::GetBundlePath(kCacheVault, bad)), waited ? 3 : 1);
  }
  EXPECT_EQ(Waited(), BlockCache::RETRY_WAIT_BUDGET_MS);
}

// The read-ahead's bundles count as the store answering only when their download began after the failure: one read
// before the outage (it may lie seconds back) does not give the bundles given up in it their next round, one read
// after it does, as an in-line download would.
class BlockCacheReadAheadAnswerTest : public BlockCacheTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockCacheReadAheadAnswerTest, OnlyABundleDownloadedAfterTheFailureBringsTheGivenUpBundleBack) {
  const bool after = GetParam();
  for (const std::int64_t id : {1, 2, 3}) {
    PutBundle(id, {Encoded(id, 0x00)});
  }
  const Path outage = VolumeManager::GetBundlePath(kCacheVault, 1);
  mStorage->FailReads(outage, 3);
  // Bundle 1 fails thrice and is given up, then bundle 2 (and 3) load, then bundle 1 is asked for again.
  const std::vector<std::int64_t> files =
      after ? std::vector<std::int64_t>{1, 1, 2, 3, 1} : std::vector<std::int64_t>{1, 1, 2, 1};
  for (const std::int64_t id : files) {
    AddFile({id});
  }
  const auto secondBegun = std::make_shared<test::Gate>();
  if (after) {
    // One slot: bundle 2 is downloaded once bundle 1's failure was handed out, bundle 3 once bundle 2 was.
    Begin(true, 1, 1);
  } else {
    // Bundle 2's download begins before bundle 1's fails.
    mStorage->SetBeforeRead([secondBegun, outage](int, const Path& path) {
      if (path.ToString() == VolumeManager::GetBundlePath(kCacheVault, 2).ToString()) {
        secondBegun->Open();
      } else if (path.ToString() == outage.ToString()) {
        EXPECT_TRUE(secondBegun->Wait());
      }
    });
    Begin(true, 4, 2);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i + 1));
    const std::optional<Exception> failure = RestoreFile({files[i]});
    const bool last = i + 1 == files.size();
    EXPECT_EQ(failure.has_value(), files[i] == 1 && (!last || !after));
  }
  EXPECT_EQ(mStorage->Reads(outage), after ? 4 : 3);
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, BlockCacheReadAheadAnswerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DownloadedAfterTheFailure" : "DownloadedBeforeTheFailure";
                         });

}  // namespace
}  // namespace zel
