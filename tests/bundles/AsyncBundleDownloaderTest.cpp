// The read-ahead downloader over a local storage folder whose reads can be held at a gate or made to fail: bundles
// handed out in order, fast-forwards, failed downloads, stops that leave no task working and strand no slot, and a
// stress run of slow and failing downloads with requests in and out of order (run under ThreadSanitizer too).

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BundleTestSupport.h"
#include "bundles/StorageFakes.h"
#include "bundles/UploadHelpers.h"
#include "bundles/VolumeManager.h"
#include "fs/LocalFsTestSupport.h"
#include "support/TestSupport.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::Gate;
using test::ScriptedStorageFs;
using test::TempFolder;

constexpr const char* kVault = "vault-1";
constexpr int kMd5Nid = 4;

// The bundle a read is for, from its object name.
std::int64_t BundleOf(const Path& path) {
  return std::stoll(path.GetLeaf());
}

class AsyncBundleDownloaderTest : public ::testing::Test {
 protected:
  AsyncBundleDownloaderTest() {
    mPool.SetNumThreads(6);
    mPool.Run();
  }
  ~AsyncBundleDownloaderTest() override { mGate.Open(); }

  static std::string Content(std::int64_t id) {
    return "bundle " + std::to_string(id) + ":" + test::Incompressible(1000 + static_cast<std::size_t>(id) * 37, id);
  }

  void Store(const std::vector<std::int64_t>& ids) {
    for (const std::int64_t id : ids) {
      const stdfs::path file = mFolder.Get() / VolumeManager::GetBundlePath(kVault, id).ToString();
      stdfs::create_directories(file.parent_path());
      test::WriteRaw(file, Content(id));
    }
  }

  // The downloader over the stored bundles, with their true MD5 unless the lookup is replaced.
  std::unique_ptr<AsyncBundleDownloader> Make(const std::vector<std::int64_t>& ids, int slots, int concurrent,
                                              AsyncBundleDownloader::Md5Lookup lookup = {},
                                              Taskmaster* pool = nullptr) {
    Store(ids);
    if (!lookup) {
      lookup = [](std::int64_t id) {
        return crypto::GetDigestHex(test::Locked(Content(id)), Content(id).size(), kMd5Nid);
      };
    }
    return std::make_unique<AsyncBundleDownloader>(pool != nullptr ? *pool : mPool, *mStorage, lookup, kVault, ids,
                                                   slots, concurrent);
  }

  // GetBundle: the bytes handed out, or nothing for false.
  static std::optional<std::string> Get(AsyncBundleDownloader& downloader, std::int64_t id) {
    MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
    if (!downloader.GetBundle(id, out)) {
      return std::nullopt;
    }
    return test::Text(out);
  }

  // GetBundle handed out exactly the bundle's bytes.
  static bool HandsOut(AsyncBundleDownloader& downloader, std::int64_t id) {
    const std::optional<std::string> bytes = Get(downloader, id);
    return bytes.has_value() && *bytes == Content(id);
  }

  // Every read of one of the bundles waits at the gate first.
  void HoldReadsOf(std::vector<std::int64_t> ids) {
    mStorage->SetBeforeRead([this, ids](int, const Path& path) {
      {
        std::lock_guard<std::mutex> lock(mLogMutex);
        mReadLog += path.GetLeaf() + " ";
      }
      if (std::find(ids.begin(), ids.end(), BundleOf(path)) != ids.end()) {
        mGate.Wait();
      }
    });
  }

  TempFolder mFolder{"bundles-readahead"};
  Taskmaster mPool;
  boost::shared_ptr<ScriptedStorageFs> mStorage = boost::make_shared<ScriptedStorageFs>(Path(mFolder.Get().string()));
  Gate mGate;
  std::mutex mLogMutex;
  std::string mReadLog;
};

TEST_F(AsyncBundleDownloaderTest, BundlesRequestedInOrderAreHandedOutAndWaitedFor) {
  const std::vector<std::int64_t> ids{3, 1, 7, 5};
  HoldReadsOf({3});
  auto downloader = Make(ids, 10, 2);
  downloader->Start();

  // The first bundle is still downloading: the request waits for it.
  ASSERT_TRUE(mGate.WaitForArrivals(1));
  std::optional<std::string> first;
  std::thread consumer([&] { first = Get(*downloader, 3); });
  mGate.Open();
  consumer.join();
  EXPECT_TRUE(first == Content(3));
  for (const std::int64_t id : {1, 7, 5}) {
    EXPECT_TRUE(HandsOut(*downloader, id)) << id;
  }
  EXPECT_EQ(mStorage->Reads(), 4);
}

TEST_F(AsyncBundleDownloaderTest, AnEmptyListStartsNothing) {
  auto downloader = Make({}, 10, 2);
  downloader->Start();
  EXPECT_FALSE(mPool.HasTaskContaining(AsyncBundleDownloader::ASYNC_CONTROL_TASK));
  EXPECT_FALSE(Get(*downloader, 1).has_value());
  EXPECT_EQ(mStorage->Reads(), 0);
}

TEST_F(AsyncBundleDownloaderTest, RequestsAheadFastForwardAndRequestsBehindAreRefused) {
  auto downloader = Make({1, 2, 3, 4, 5, 6, 7, 8}, 3, 2);
  downloader->Start();
  // Three places ahead of the expected bundle: downloading restarts there.
  EXPECT_TRUE(HandsOut(*downloader, 4));
  // The skipped bundles are never handed out, nor is one handed out already; the position stays.
  EXPECT_FALSE(Get(*downloader, 1).has_value());
  EXPECT_FALSE(Get(*downloader, 4).has_value());
  EXPECT_TRUE(HandsOut(*downloader, 5));
  EXPECT_TRUE(HandsOut(*downloader, 6));
  // A bundle not in the list at all.
  EXPECT_FALSE(Get(*downloader, 99).has_value());
  EXPECT_TRUE(HandsOut(*downloader, 7));
  EXPECT_TRUE(HandsOut(*downloader, 8));
}

TEST_F(AsyncBundleDownloaderTest, AFailedDownloadIsAnsweredOnceAndPassed) {
  mStorage->SetBeforeRead([](int, const Path& path) {
    if (BundleOf(path) == 2) {
      test::FailWrite("storage unavailable");
    }
  });
  const auto lookup = [](std::int64_t id) {
    // Bundle 4's recorded MD5 does not match its bytes.
    return id == 4 ? std::string(32, '0')
                   : crypto::GetDigestHex(test::Locked(Content(id)), Content(id).size(), kMd5Nid);
  };
  auto downloader = Make({1, 2, 3, 4, 5}, 10, 3, lookup);
  downloader->Start();
  EXPECT_TRUE(HandsOut(*downloader, 1));
  EXPECT_FALSE(Get(*downloader, 2).has_value());
  EXPECT_TRUE(HandsOut(*downloader, 3));
  EXPECT_FALSE(Get(*downloader, 4).has_value());
  EXPECT_TRUE(HandsOut(*downloader, 5));

  // A caller that takes the damage is handed the bytes that failed their MD5 check, with the check's failure; the
  // storage's failure is still none of its bundles, and comes with its answer, so that the caller counts it.
  auto again = Make({1, 2, 3, 4, 5}, 10, 3, lookup);
  again->Start();
  for (const std::int64_t id : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(id);
    MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
    std::string damage = "left from before";
    AsyncBundleDownloader::Failure failure{ExCode::ReadFailed, "left from before"};
    const bool handed = again->GetBundle(id, out, &damage, &failure);
    EXPECT_EQ(handed, id != 2);
    EXPECT_EQ(failure.code, id == 2 ? ExCode::WriteFailed : ExCode::None);
    EXPECT_EQ(failure.description, id == 2 ? "storage unavailable" : "");
    if (handed) {
      EXPECT_EQ(test::Text(out), Content(id));
    }
    EXPECT_EQ(damage.rfind("Bundle level data integrity check failed {bundleid=4, downloaded=", 0) == 0, id == 4)
        << damage;
    if (id != 4) {
      EXPECT_EQ(damage, "");
    }
  }
}

TEST_F(AsyncBundleDownloaderTest, StopLeavesNoTaskWorkingAndAnswersAtOnceUntilStartResumes) {
  HoldReadsOf({1, 2, 3});
  auto downloader = Make({1, 2, 3, 4, 5, 6}, 10, 3);
  downloader->Start();
  ASSERT_TRUE(mGate.WaitForArrivals(3));

  downloader->Stop();
  EXPECT_FALSE(downloader->HasRunningTasks());
  EXPECT_FALSE(mPool.HasTaskContaining("async_download"));
  // The interrupted downloads are no bundles; the next one has no slot: no answer waits.
  for (const std::int64_t id : {1, 2, 3, 4}) {
    EXPECT_FALSE(Get(*downloader, id).has_value()) << id;
  }
  const int reads = mStorage->Reads();

  // Start resumes at the download position: bundle 4 was never reserved.
  mGate.Open();
  downloader->Start();
  EXPECT_TRUE(HandsOut(*downloader, 4));
  EXPECT_TRUE(HandsOut(*downloader, 5));
  EXPECT_TRUE(HandsOut(*downloader, 6));
  EXPECT_EQ(mStorage->Reads(), reads + 3) << mReadLog;
}

TEST_F(AsyncBundleDownloaderTest, AReadyBundleIsStillHandedOutAfterStop) {
  HoldReadsOf({2});
  // One download at a time: when bundle 2's download has begun, bundle 1's has ended.
  auto downloader = Make({1, 2}, 10, 1);
  downloader->Start();
  ASSERT_TRUE(mGate.WaitForArrivals(1));
  downloader->Stop();
  EXPECT_TRUE(HandsOut(*downloader, 1));
  EXPECT_FALSE(Get(*downloader, 2).has_value());
}

TEST_F(AsyncBundleDownloaderTest, DownloadsThePoolDropsStrandNoRequest) {
  // Few workers: some downloads wait in the pool's queue when another canceller takes them away.
  Taskmaster pool;
  pool.SetNumThreads(2);
  pool.Run();
  const std::vector<std::int64_t> ids{1, 2, 3, 4, 5, 6, 7, 8};
  HoldReadsOf(ids);
  auto downloader = Make(ids, 10, 4, {}, &pool);
  downloader->Start();
  ASSERT_TRUE(mGate.WaitForArrivals(1));
  pool.Cancel(AsyncBundleDownloader::ASYNC_DOWNLOAD_TASK, false);
  mGate.Open();
  // Each request is answered (a bundle or false) without waiting for a download that will never run.
  int handedOut = 0;
  for (const std::int64_t id : ids) {
    if (const std::optional<std::string> bytes = Get(*downloader, id)) {
      EXPECT_TRUE(*bytes == Content(id)) << id;
      ++handedOut;
    }
  }
  EXPECT_LT(handedOut, static_cast<int>(ids.size()));
  downloader.reset();
  pool.Stop();
}

TEST_F(AsyncBundleDownloaderTest, DestroyingARunningDownloaderEndsItsTasksFirst) {
  HoldReadsOf({1, 2});
  auto downloader = Make({1, 2, 3, 4}, 2, 2);
  downloader->Start();
  ASSERT_TRUE(mGate.WaitForArrivals(2));
  downloader.reset();
  EXPECT_FALSE(mPool.HasTaskContaining("async_download"));
}

// Slow and failing downloads, and a consumer that asks in order, ahead, behind and for unknown bundles, stops and
// restarts: every bundle handed out is the one asked for, and nothing hangs. Ends by destroying the downloader with
// its tasks at work.
TEST_F(AsyncBundleDownloaderTest, StressOfSlowAndFailingDownloads) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 40; ++id) {
    ids.push_back(id * 3 % 41);
  }
  mStorage->SetBeforeRead([](int number, const Path&) {
    std::mt19937 random(static_cast<std::uint32_t>(number));
    const unsigned roll = random() % 100;
    if (roll < 15) {
      test::FailWrite("storage unavailable");
    }
    if (roll < 45) {
      for (unsigned i = 0; i < 200 + random() % 2000; ++i) {
        boost::this_thread::interruption_point();
        boost::this_thread::yield();
      }
    }
  });
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto downloader = Make(ids, 4, 3);
    downloader->Start();
    int handedOut = 0;
    std::size_t position = 0;
    while (position < ids.size()) {
      const unsigned roll = random() % 100;
      std::int64_t id = ids[position];
      if (roll < 10) {
        position = std::min(ids.size() - 1, position + 1 + random() % 3);  // ahead
        id = ids[position];
      } else if (roll < 15 && position > 0) {
        id = ids[position - 1 - random() % position];  // behind
      } else if (roll < 18) {
        id = 1000;  // unknown
      } else if (roll < 22) {
        downloader->Stop();
        if (random() % 2 == 0) {
          downloader->Start();
        }
      }
      if (const std::optional<std::string> bytes = Get(*downloader, id)) {
        EXPECT_TRUE(*bytes == Content(id)) << id;
        ++handedOut;
      }
      if (id == ids[position]) {
        ++position;
      }
    }
    EXPECT_GT(handedOut, 0);
    // Once more at work, then gone.
    downloader = Make(ids, 4, 3);
    downloader->Start();
    Get(*downloader, ids[0]);
    downloader.reset();
  }
}

}  // namespace
}  // namespace zel
