// Whole cleanup runs over a vault of real bundles in a local storage folder: what a repacking cleanup leaves in
// storage and in the database, the order of its requests, and how failures and stops end a run.

#include "bundles/BundleManager.h"
#include "cleanup/CleanupTestSupport.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>
#include <boost/thread/thread.hpp>

#include <exception>

namespace zel {
namespace {

using test::CleanupFixture;
using test::Incompressible;
using test::kCurrentWeek;
using test::kNow;

constexpr std::int64_t kDay = 86400;
constexpr std::uint64_t kRecord = 2001;  // a 2000-byte incompressible block stored raw, with its flags byte

class CleanupRunTest : public CleanupFixture {
 protected:
  // Bundle 1: three blocks of a current file and one of no file (25 % garbage: repacked). Bundle 2: two blocks of
  // no file (flagged only). Bundle 3: four blocks of a current file and one of no file (20 %: kept). Bundle 4: two
  // blocks of a version that expired in an expired snapshot, two of a current file (50 %: repacked).
  void BuildVault() {
    auto vault = Build();
    const std::string config = vault->Configuration("cfg", 30);
    mExpiredSnapshot = vault->Snapshot(config, kNow - 200 * kDay, kCurrentWeek - 1);
    const std::int64_t current = vault->Snapshot(config, kNow - 10 * kDay, kCurrentWeek + 10);
    std::uint64_t seed = 0;
    auto blocks = [&](int n) {
      std::vector<std::string> contents;
      for (int i = 0; i < n; ++i) {
        contents.push_back(Incompressible(2000, ++seed));
      }
      return vault->Bundle(contents);
    };
    const auto a = blocks(4);
    const auto b = blocks(2);
    const auto c = blocks(5);
    const auto d = blocks(4);
    vault->File(config, "f1", current, {a[0], a[1], a[2]});
    vault->File(config, "f3", current, {c[0], c[1], c[2], c[3]});
    const std::int64_t expired = vault->File(config, "f2", mExpiredSnapshot, {d[0], d[1]});
    vault->Retire(config, expired, mExpiredSnapshot, kCurrentWeek - 1);
    vault->File(config, "f4", current, {d[2], d[3]});
    mLive = {a[0], a[1], a[2], c[0], c[1], c[2], c[3], d[2], d[3]};
    mMoved = {a[0], a[1], a[2], d[2], d[3]};
    mContents = vault->Contents();
  }

  // Every live block read back through its recorded place, decoded.
  void ExpectLiveBlocksReadBack() {
    auto db = boost::make_shared<VaultDb>();
    db->Open(DbFile());
    BundleManager reader(db, mStorage, test::kCleanupVaultId, CacheDirectory(), &mPool, 1);
    for (const std::int64_t block : mLive) {
      MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, true);
      MemoryStream stream(buffer);
      ASSERT_NO_THROW(reader.GetBlock(block, stream)) << "block " << block;
      EXPECT_EQ(buffer.ToString(stream.GetLength(), 0), mContents[block]) << "block " << block;
    }
  }
  std::string BlockPlaces(const std::vector<std::int64_t>& blocks) {
    std::string places;
    for (const std::int64_t block : blocks) {
      places +=
          Value("select bundleid || '@' || bundleoffset from blocks where blockid = " + std::to_string(block) + ";") +
          " ";
    }
    return places;
  }
  std::string RunState() {
    return Value("select state from snapshots where snapshotid = (select max(snapshotid) from snapshots);");
  }
  bool Stored(std::int64_t bundleId) const { return std::filesystem::exists(BundleObject(bundleId)); }

  // Runs the cleanup on a thread of its own; what ended it.
  enum class End { Completed, Failed, Interrupted };
  void StartOnThread() {
    mThread = boost::thread([this] {
      try {
        Engine().StartCleanup();
        mEnd = End::Completed;
      } catch (const boost::thread_interrupted&) {
        mEnd = End::Interrupted;
      } catch (const Exception& e) {
        mError = e.GetFullDescription();
        mEnd = End::Failed;
      }
    });
  }

  std::int64_t mExpiredSnapshot = -1;
  std::vector<std::int64_t> mLive;
  std::vector<std::int64_t> mMoved;
  std::map<std::int64_t, std::string> mContents;
  test::Gate mGate;
  boost::thread mThread;
  std::atomic<End> mEnd{End::Completed};
  std::string mError;
};

TEST_F(CleanupRunTest, ARepackingCleanupKeepsEveryLiveBlockAndDeletesOnlyWhatTheStoredDatabaseNoLongerNeeds) {
  BuildVault();
  test::LogCapture log;
  Engine().StartCleanup();
  const std::int64_t entry = Engine().GetGarbageCollectionEntryId();
  mEngine.reset();

  // Storage: bundles 1, 2 and 4 are gone, 3 is kept, the moved blocks are in new bundle 5.
  EXPECT_FALSE(Stored(1));
  EXPECT_FALSE(Stored(2));
  EXPECT_TRUE(Stored(3));
  EXPECT_FALSE(Stored(4));
  EXPECT_EQ(std::filesystem::file_size(BundleObject(5)), 5 * kRecord);
  EXPECT_EQ(Rows("select bundleid || ' ' || totalsize || ' ' || garbagesize || ' ' || deleteflag from bundles;"),
            (std::vector<std::string>{"3 10005 2001 0", "5 10005 0 0"}));
  EXPECT_EQ(BlockPlaces(mMoved), "5@0 5@2001 5@4002 5@6003 5@8004 ");
  ExpectLiveBlocksReadBack();

  // Every bundle object was deleted after the database that no longer needs it reached storage.
  const std::vector<std::string> requests = mStorage->Requests();
  const auto archive = std::find_if(requests.begin(), requests.end(), [](const std::string& r) {
    return r.rfind("PUT ", 0) == 0 && r.find("/DB/") != std::string::npos;
  });
  ASSERT_NE(archive, requests.end());
  int deletes = 0;
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    if (it->rfind("DELETE ", 0) == 0 && it->find("/BUNDLES/") != std::string::npos) {
      ++deletes;
      EXPECT_GT(it - archive, 0) << *it;
    }
  }
  EXPECT_EQ(deletes, 3);

  // The expired version and its snapshot are gone; the run's row and keys say it completed.
  EXPECT_EQ(Value("select count(*) from files where filename = 'f2';"), "0");
  EXPECT_EQ(mReport.mPurgedSnapshotIds, (std::vector<std::int64_t>{mExpiredSnapshot}));
  EXPECT_EQ(mReport.mBytesBefore, static_cast<std::int64_t>(15 * kRecord));
  EXPECT_EQ(mReport.mBytesAfter, static_cast<std::int64_t>(10 * kRecord));
  EXPECT_EQ(RunState(), "4");
  EXPECT_EQ(Value("select intvalue from keyvalues where key = 'lastcleanupindex';"), std::to_string(kCurrentWeek));
  EXPECT_TRUE(std::filesystem::exists(
      StoragePath(Path(boost::str(boost::format("BACKUPS/v2.0/%1%/GC/%2$010d") % test::kCleanupVaultId % entry)))));

  // Progress: a first event when repacking started, and every event of this run's cleanup.
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  for (const auto& [channel, payload] : events) {
    EXPECT_EQ(channel, "CleanupProgress");
    EXPECT_EQ(payload["CleanupId"], "cleanup-7");
    // Bundles 1, 2 and 4 to delete, and the five moved blocks to upload.
    EXPECT_EQ(payload["BytesTotal"], (4 + 2 + 4 + 5) * kRecord);
  }
}

TEST_F(CleanupRunTest, AFailedNewBundleUploadRemapsAndDeletesNothing) {
  BuildVault();
  mStorage->SetHook([](const std::string& kind, const std::string& path) {
    if (kind == "PUT" && path.find("BUNDLES/0000000005") != std::string::npos) {
      test::FailWrite("store unavailable");
    }
  });
  test::LogCapture log;
  const Exception e = test::ThrownError([&] { Engine().StartCleanup(); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::HttpRequestFailed);
  EXPECT_EQ(e.GetOriginatingDescription(),
            "Failed to upload one or more file data bundles: Error 3018 (store unavailable). uploading bundle file. "
            "{bundleid= 5}");
  mEngine.reset();

  EXPECT_EQ(RunState(), "6");
  EXPECT_EQ(BlockPlaces(mMoved), "1@0 1@2001 1@4002 4@4002 4@6003 ");
  EXPECT_EQ(Value("select count(*) from bundles where deleteflag = 1;"), "0");
  EXPECT_TRUE(mStorage->Requests("DELETE", "/BUNDLES/").empty());
  EXPECT_TRUE(mStorage->Requests("PUT", "/DB/").empty());
  ExpectLiveBlocksReadBack();
}

TEST_F(CleanupRunTest, OneFailingDeleteLetsTheOtherWorkersFinishAndKeepsTheFlaggedRows) {
  {
    auto vault = Build();
    vault->Configuration("cfg", 30);
    for (std::uint64_t i = 1; i <= 5; ++i) {
      vault->Bundle({Incompressible(100, i)});  // no version uses them: wholly garbage
    }
  }
  std::filesystem::remove(BundleObject(3));  // already gone: only a warning
  mStorage->SetHook([](const std::string& kind, const std::string& path) {
    if (kind == "DELETE" && path.find("BUNDLES/0000000002") != std::string::npos) {
      test::FailWrite("delete refused");
    }
  });
  test::LogCapture log;
  const Exception e = test::ThrownError([&] { Engine().StartCleanup(); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::WriteFailed);
  EXPECT_EQ(e.GetOriginatingDescription(), "delete refused");
  mEngine.reset();

  EXPECT_EQ(RunState(), "6");
  EXPECT_TRUE(Stored(2));
  for (std::int64_t bundle : {1, 4, 5}) {
    EXPECT_FALSE(Stored(bundle)) << bundle;
  }
  // Each flagged bundle was tried exactly once, and all of them stay flagged for the next run.
  for (std::int64_t bundle = 1; bundle <= 5; ++bundle) {
    EXPECT_EQ(
        mStorage->Requests("DELETE", VolumeManager::GetBundlePath(test::kCleanupVaultId, bundle).GetText()).size(), 1u)
        << bundle;
  }
  EXPECT_EQ(Value("select count(*) from bundles where deleteflag = 1;"), "5");
  bool warned = false;
  for (const test::LogRecord& record : log.Records()) {
    warned =
        warned || (record.level == "WARN" &&
                   record.message.rfind("Cleanup tried to delete a non-existent obsolete bundle file {path=", 0) == 0);
  }
  EXPECT_TRUE(warned);
}

TEST_F(CleanupRunTest, AStopDuringDeletionEndsTheWorkersAndMarksTheRun) {
  {
    auto vault = Build();
    vault->Configuration("cfg", 30);
    for (std::uint64_t i = 1; i <= 3; ++i) {
      vault->Bundle({Incompressible(100, i)});
    }
  }
  mStorage->SetHook([this](const std::string& kind, const std::string& path) {
    if (kind == "DELETE" && path.find("/BUNDLES/") != std::string::npos) {
      mGate.Wait();
    }
  });
  test::LogCapture log;
  StartOnThread();
  // Each of the three workers stands in a deletion.
  ASSERT_TRUE(mGate.WaitForArrivals(3));
  mThread.interrupt();
  mThread.join();

  EXPECT_EQ(mEnd.load(), End::Interrupted) << mError;
  // No worker is left: none runs, none waits in the pool.
  EXPECT_FALSE(mPool.HasTaskContaining(VaultCleanupEngine::WORKER_NAME_KEY));
  const std::size_t deletes = mStorage->Requests("DELETE", "/BUNDLES/").size();
  mGate.Open();
  mEngine.reset();
  EXPECT_EQ(mStorage->Requests("DELETE", "/BUNDLES/").size(), deletes);
  EXPECT_EQ(RunState(), "7");
  EXPECT_EQ(Value("select count(*) from bundles where deleteflag = 1;"), "3");
}

TEST_F(CleanupRunTest, AStopDuringRepackUploadsEndsTheUploadsAndAppliesNothing) {
  BuildVault();
  mStorage->SetHook([this](const std::string& kind, const std::string& path) {
    if (kind == "PUT" && path.find("BUNDLES/0000000005") != std::string::npos) {
      mGate.Wait();
    }
  });
  test::LogCapture log;
  StartOnThread();
  ASSERT_TRUE(mGate.WaitForArrivals(1));
  mThread.interrupt();
  mThread.join();

  EXPECT_EQ(mEnd.load(), End::Interrupted) << mError;
  EXPECT_FALSE(mPool.HasTaskContaining("bundle_repack_upload_group"));
  mGate.Open();
  mEngine.reset();
  EXPECT_EQ(RunState(), "7");
  EXPECT_EQ(BlockPlaces(mMoved), "1@0 1@2001 1@4002 4@4002 4@6003 ");
  EXPECT_TRUE(mStorage->Requests("DELETE", "/BUNDLES/").empty());
  ExpectLiveBlocksReadBack();
}

TEST_F(CleanupRunTest, AnEndBeforeTheRunsRowExistsWritesNoState) {
  struct Row {
    const char* name;
    bool stop;  // otherwise a storage failure
  } rows[] = {{"stopped", true}, {"failed", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mFolder.Remove();
    std::filesystem::create_directories(mFolder.Get() / "storage");
    std::filesystem::create_directories(mFolder.Get() / "cache");
    BuildVault();
    // The second look at the database archives is the reset just before the run's row is created.
    std::atomic<int> lookups{0};
    test::Gate gate;
    mStorage->SetHook([&](const std::string& kind, const std::string& path) {
      if (kind == "STAT" && path.size() > 3 && path.compare(path.size() - 3, 3, "/DB") == 0 && ++lookups == 2) {
        if (row.stop) {
          gate.Wait();
        } else {
          test::FailWrite("storage unavailable");
        }
      }
    });
    test::LogCapture log;
    StartOnThread();
    if (row.stop) {
      ASSERT_TRUE(gate.WaitForArrivals(1));
      mThread.interrupt();
    }
    mThread.join();
    mStorage->SetHook(nullptr);
    mEngine.reset();

    EXPECT_EQ(mEnd.load(), row.stop ? End::Interrupted : End::Failed) << mError;
    if (!row.stop) {
      EXPECT_NE(mError.find("storage unavailable"), std::string::npos) << mError;
    }
    EXPECT_EQ(Value("select count(*) from snapshots where state in (4, 5, 6, 7, 8);"), "0");
  }
}

}  // namespace
}  // namespace zel
