// The bundle repacker over a real vault database and a local storage folder: movement instructions against a
// downloaded bundle, uploads with their MD5s, failures and the upload window, and cancellation that leaves no
// upload behind.

#include "bundles/BundleRepacker.h"
#include "bundles/BundleTestSupport.h"
#include "bundles/StorageFakes.h"
#include "bundles/UploadHelpers.h"
#include "bundles/VolumeManager.h"
#include "foundation/MemoryStream.h"
#include "fs/LocalFsTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/RepackingAction.h"
#include "vaultdb/VaultDb.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <filesystem>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ExpectError;
using test::Gate;
using test::Incompressible;
using test::Locked;
using test::ScriptedStorageFs;
using test::TempFolder;

// Drives BundleRepacker against a real VaultDb file and a storage folder in one temporary
// directory, and checks the outcome from three sides: the bundles held in memory, the objects on
// disk and the MD5 in the database. Uploads run on a pool with a single worker, so a write held at
// the gate keeps later uploads queued. Tests script the storage through a hook that runs before a
// write and can fail or block it. Results of an upload may be read only after waiting for or
// cancelling the uploads.
constexpr const char* kRepackerVault = "vault-1";
// Id of the downloaded source bundle. The new bundles use other ids, so their objects do not
// collide with it in storage.
constexpr std::int64_t kOld = 5;

Taskmaster::Seams OneProcessor() {
  Taskmaster::Seams seams;
  seams.logicalProcessors = 1;
  return seams;
}

// Members are built in declaration order: the folder has to come before the database and the
// storage, which take their paths from it.
class BundleRepackerTest : public ::testing::Test {
 protected:
  BundleRepackerTest() {
    // The limit is set before the pool runs, because the cancellation tests count on exactly one
    // upload being in progress.
    mPool.SetNumThreads(1);
    mPool.Run();
    mDb->Open(Path((mFolder.Get() / "vault.db").string()));
    mDb->EnableBackupSearchCapability();
  }

  // The repacker keeps using the pool, the byte counter and this fixture through the tick, so it
  // must not outlive the test body.
  std::unique_ptr<BundleRepacker> MakeRepacker() {
    auto repacker = std::make_unique<BundleRepacker>(mStorage, kRepackerVault, mDb, &mUploaded, &mPool);
    repacker->SetProgressTick([this] { ++mTicks; });
    return repacker;
  }

  stdfs::path Object(std::int64_t bundleId) const {
    return mFolder.Get() / "storage" / VolumeManager::GetBundlePath(kRepackerVault, bundleId).ToString();
  }
  // Stores the bytes as bundle id; their MD5.
  std::string Store(std::int64_t bundleId, const std::string& bytes) {
    // The bytes go straight to disk past mStorage, so the folders must be made here, and the write
    // hook and its count are not involved.
    stdfs::create_directories(Object(bundleId).parent_path());
    test::WriteRaw(Object(bundleId), bytes);
    return crypto::GetDigestHex(Locked(bytes), bytes.size(), 4);
  }
  // A new bundle holding the bytes, with its upload instruction in the plan.
  void Prepare(BundleRepacker& repacker, std::int64_t bundleId, const std::string& bytes, bool planned = true) {
    // The target must exist before ranges are copied into it; otherwise the copy fails with
    // RestoreItem.
    repacker.CreateBundle(bundleId);
    // The source only carries the bytes into the repacker and is never stored itself.
    Bundle source(1);
    source.GetData().Write(bytes);
    // One instruction covers the whole source: 3000 bytes for bundle 77 give offset 0, length 3000
    // and target 77, parted by tabs.
    repacker.EmptyBundleIntoOtherBundles(source, bytes.size(),
                                         "0\t" + std::to_string(bytes.size()) + "\t" + std::to_string(bundleId));
    // Without this row the plan does not know the bundle, and its MD5 cannot be recorded after the
    // upload.
    if (planned) {
      mDb->InsertRepackingInstruction(RepackingAction::UploadBundle, bundleId, static_cast<std::int64_t>(bytes.size()));
    }
  }
  static std::string Content(const BundleRepacker& repacker, std::int64_t bundleId) {
    const Bundle* bundle = repacker.FindInProcessBundle(bundleId);
    // The marker keeps a bundle that is not in memory apart from one that is there but empty,
    // which gives an empty string.
    return bundle == nullptr ? "<none>" : bundle->GetData().ToString(bundle->GetSize(), 0);
  }
  // The MD5 the plan recorded for a new bundle, as the completion of a repacking would register it.
  std::string RecordedMd5(std::int64_t bundleId) {
    // This writes to the database before reading, so call it only once the upload has finished.
    mDb->InsertNewRemappingBundles();
    return mDb->GetBundleMd5(bundleId);
  }

  TempFolder mFolder{"bundles-repacker"};
  Taskmaster mPool{OneProcessor()};
  boost::shared_ptr<VaultDb> mDb = boost::make_shared<VaultDb>();
  boost::shared_ptr<ScriptedStorageFs> mStorage =
      boost::make_shared<ScriptedStorageFs>(Path((mFolder.Get() / "storage").string()));
  // Runs a task through the pool's one worker: whatever was queued before it has run (or been dropped) by then.
  void DrainPool() {
    test::Countdown done;
    mPool.Queue(test::MakeTask("sentinel", "", [&done] { done.CountDown(); }));
    // A failed assertion leaves only this helper; the calling test is marked as failed but goes
    // on.
    ASSERT_TRUE(done.Wait());
  }

  std::atomic<std::uint64_t> mUploaded{0};
  std::atomic<int> mTicks{0};
  // Holds a storage write in the hook. Once an arrival is seen, one upload is known to be running
  // and the others to be queued.
  Gate mGate;
};

// In the second row bundle 77 gets bytes 0 to 9 followed by 50 to 59, and 9990 + 10 = 10000 ends
// exactly at the end of the old bundle, which is still allowed.
TEST_F(BundleRepackerTest, MovementInstructionsCopyRangesOfTheDownloadedBundle) {
  const std::string old = Incompressible(10000, 3);
  const std::string md5 = Store(kOld, old);
  struct Row {
    const char* name;
    std::string instructions;
    std::string into77;
    std::string into78;
  } rows[] = {
      {"one range", "0\t5000\t77\n", old.substr(0, 5000), ""},
      {"ranges append in order", "0\t10\t77\n50\t10\t77\n9990\t10\t78\n", old.substr(0, 10) + old.substr(50, 10),
       old.substr(9990)},
      {"runs of separators count as one", "\n\n0\t\t10\t\t77\n\n\n20\t5\t78", old.substr(0, 10), old.substr(20, 5)},
      {"a line of two fields is skipped", "10\t20\n100\t50\t77\n", old.substr(100, 50), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    // Copies append to the bundles in memory, so each row needs a repacker of its own.
    auto repacker = MakeRepacker();
    repacker->CreateBundle(77);
    // Created even for rows that send nothing to it, so that the expected empty string means
    // present but untouched.
    repacker->CreateBundle(78);
    repacker->DownloadAndRepackBundle(kOld, md5, row.instructions);
    EXPECT_EQ(Content(*repacker, 77), row.into77);
    EXPECT_EQ(Content(*repacker, 78), row.into78);
  }
}

// Lines are carried out in order and a bad one does not undo those before it. Of 1000 bytes, 995 +
// 6 = 1001 is one too many; 1 + 18446744073709551615 wraps to 0 in 64 bits, so comparing the plain
// sum with the size would let it through.
TEST_F(BundleRepackerTest, InstructionsThatDoNotFitFailAndKeepWhatWasCopied) {
  const std::string old = Incompressible(1000, 4);
  const std::string md5 = Store(kOld, old);
  struct Row {
    const char* name;
    std::string md5;
    std::string instructions;
    ExCode::Type code;
  } rows[] = {
      {"a new bundle never created", md5, "0\t10\t77\n0\t10\t79\n", ExCode::RestoreItem},
      {"a range past the end of the old bundle", md5, "0\t10\t77\n995\t6\t77\n", ExCode::RestoreItem},
      {"a range whose end overflows", md5, "0\t10\t77\n1\t18446744073709551615\t77\n", ExCode::RestoreItem},
      {"a field that is not a number", md5, "0\t10\t77\nx\t10\t77\n", ExCode::MalformedData},
      {"a negative offset", md5, "0\t10\t77\n-1\t10\t77\n", ExCode::MalformedData},
      {"the old bundle changed in storage", std::string(32, '0'), "0\t10\t77\n", ExCode::IntegrityCheck},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    auto repacker = MakeRepacker();
    repacker->CreateBundle(77);
    ExpectError([&] { repacker->DownloadAndRepackBundle(kOld, row.md5, row.instructions); }, row.code);
    // The MD5 is checked before anything is copied, so a changed old bundle leaves 77 empty. In
    // the other rows the first line has already copied ten bytes.
    EXPECT_EQ(Content(*repacker, 77), row.code == ExCode::IntegrityCheck ? "" : old.substr(0, 10));
  }
  // A negative bundle id and empty instructions break the preconditions of the call, and are
  // reported as AssertFailed rather than as bad data.
  auto repacker = MakeRepacker();
  ExpectError([&] { repacker->DownloadAndRepackBundle(-1, md5, "0\t1\t77"); }, ExCode::AssertFailed);
  ExpectError([&] { repacker->DownloadAndRepackBundle(kOld, md5, ""); }, ExCode::AssertFailed);
}

TEST_F(BundleRepackerTest, AnUploadedBundleIsStoredWithItsMd5AndLeavesMemory) {
  const std::string bytes = Incompressible(3000, 5);
  auto repacker = MakeRepacker();
  Prepare(*repacker, 77, bytes);
  repacker->UploadBundle(77);
  // The write happens on the pool's thread, so nothing about its result may be checked before this
  // returns.
  repacker->WaitForAllUploads();

  EXPECT_FALSE(repacker->UploadFailed()) << repacker->GetUploadError();
  EXPECT_EQ(test::ReadRaw(Object(77)), bytes);
  EXPECT_EQ(RecordedMd5(77), crypto::GetDigestHex(Locked(bytes), bytes.size(), 4));
  EXPECT_EQ(mUploaded.load(), bytes.size());
  EXPECT_EQ(repacker->GetPendingUploadBytes(), 0u);
  EXPECT_GT(mTicks.load(), 0);
  // The bundle is gone from memory: it cannot be uploaded again or take more ranges.
  ExpectError([&] { repacker->UploadBundle(77); }, ExCode::AssertFailed);
  Bundle source(1);
  source.GetData().Write(bytes);
  // A bundle that has left memory is treated like one that was never created.
  ExpectError([&] { repacker->EmptyBundleIntoOtherBundles(source, bytes.size(), "0\t1\t77"); }, ExCode::RestoreItem);
}

TEST_F(BundleRepackerTest, FailedUploadsLetTheOthersFinishAndAreReported) {
  test::LogCapture log;
  mStorage->SetBeforeWrite([](int, const Path& path) {
    // The object name is the id padded to ten digits. Matching on it fails each attempt for bundle
    // 2, however often the upload is retried.
    if (path.GetLeaf() == "0000000002") {
      test::FailWrite("store unavailable");
    }
  });
  auto repacker = MakeRepacker();
  std::uint64_t total = 0;
  for (std::int64_t id = 1; id <= 3; ++id) {
    // Sizes of 1000, 2000 and 3000 bytes give a total of 6000, which the progress must reach
    // although bundle 2 is never stored.
    const std::string bytes = Incompressible(1000 * static_cast<std::size_t>(id), static_cast<std::uint64_t>(id));
    total += bytes.size();
    Prepare(*repacker, id, bytes);
    repacker->UploadBundle(id);
  }
  repacker->WaitForAllUploads();

  EXPECT_TRUE(repacker->UploadFailed());
  EXPECT_EQ(repacker->GetUploadError(), "Error 3018 (store unavailable). uploading bundle file. {bundleid= 2}");
  EXPECT_TRUE(stdfs::exists(Object(1)));
  EXPECT_FALSE(stdfs::exists(Object(2)));
  EXPECT_TRUE(stdfs::exists(Object(3)));
  // A failed upload still leaves the window and counts as done for the progress.
  EXPECT_EQ(repacker->GetPendingUploadBytes(), 0u);
  EXPECT_EQ(mUploaded.load(), total);
}

TEST_F(BundleRepackerTest, AnMd5ThatCannotBeRecordedFailsTheUpload) {
  test::LogCapture log;
  auto repacker = MakeRepacker();
  Prepare(*repacker, 77, "bytes of a bundle the plan does not know", false);
  repacker->UploadBundle(77);
  repacker->WaitForAllUploads();
  EXPECT_TRUE(repacker->UploadFailed());
  // Only the start of the message is compared; the text after the bundle id is left open.
  EXPECT_EQ(repacker->GetUploadError().rfind("Failed to record the MD5 of repacked bundle {bundle_id=77}", 0), 0u)
      << repacker->GetUploadError();
  EXPECT_EQ(repacker->GetPendingUploadBytes(), 0u);
}

TEST_F(BundleRepackerTest, UploadWaitsForRoomInTheWindowAndTicksMeanwhile) {
  mStorage->SetBeforeWrite([this](int, const Path&) { mGate.Wait(); });
  test::Countdown ticksWhileWaiting(3);
  // Built by hand because the tick must report to this test instead of counting in mTicks.
  auto repacker = std::make_unique<BundleRepacker>(mStorage, kRepackerVault, mDb, &mUploaded, &mPool);
  std::atomic<bool> waiting{false};
  repacker->SetProgressTick([&] {
    // Ticks from the preparation and the first upload do not count, only those after the second
    // upload is about to start.
    if (waiting) {
      ticksWhileWaiting.CountDown();
    }
  });
  // Both bundles of 150 bytes exceed the window of 100. One is still accepted when nothing is
  // pending, or it could never be uploaded at all.
  repacker->SetMaxPendingUploadBytes(100);
  Prepare(*repacker, 1, std::string(150, 'a'));
  Prepare(*repacker, 2, std::string(150, 'b'));
  repacker->UploadBundle(1);  // nothing pending yet: queued at once
  ASSERT_TRUE(mGate.WaitForArrivals(1));

  std::atomic<bool> returned{false};
  waiting = true;
  // The call blocks until there is room, so it needs its own thread while the test opens the gate.
  boost::thread second([&] {
    repacker->UploadBundle(2);
    returned = true;
  });
  // Three ticks show that the call is inside its wait, so reading the flag next is not just a
  // matter of being early.
  ASSERT_TRUE(ticksWhileWaiting.Wait());
  // 150 bytes pending, more than the window: the second bundle is not handed to the pool yet.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(mStorage->Started(), 1);
  mGate.Open();
  // Joining first makes sure the second bundle has been queued before the test waits for all
  // uploads.
  second.join();
  repacker->WaitForAllUploads();
  EXPECT_FALSE(repacker->UploadFailed()) << repacker->GetUploadError();
  EXPECT_EQ(test::ReadRaw(Object(2)), std::string(150, 'b'));
}

TEST_F(BundleRepackerTest, CancelDropsQueuedUploadsAndWaitsForTheRunningOne) {
  test::LogCapture log;
  mStorage->SetBeforeWrite([this](int, const Path&) { mGate.Wait(); });
  auto repacker = MakeRepacker();
  for (std::int64_t id = 1; id <= 3; ++id) {
    Prepare(*repacker, id, std::string(100, static_cast<char>('a' + id)));
  }
  // Never handed to an upload before the cancellation, so it shows what happens to a bundle still
  // in memory.
  Prepare(*repacker, 4, "kept");
  for (std::int64_t id = 1; id <= 3; ++id) {
    repacker->UploadBundle(id);
  }
  // Without this the cancellation could come before the first write has begun, and the count of
  // one started write would not hold.
  ASSERT_TRUE(mGate.WaitForArrivals(1));

  // The gate is still closed, so this returns only if the blocked write is interrupted.
  repacker->CancelUploads();
  EXPECT_TRUE(repacker->UploadFailed());
  EXPECT_EQ(repacker->GetPendingUploadBytes(), 0u);
  EXPECT_TRUE(mStorage->Written().empty());
  // No upload starts any more; the bundle stays in memory.
  ExpectError([&] { repacker->UploadBundle(4); }, ExCode::Rethrown);
  EXPECT_EQ(Content(*repacker, 4), "kept");
  // Queued uploads the pool still held do nothing when their turn comes: no write after the interrupted one.
  mGate.Open();
  // The sentinel queues behind the leftover uploads, so the checks below see what those did on
  // their turn.
  DrainPool();
  EXPECT_FALSE(mPool.HasTaskContaining(BundleRepacker::UPLOAD_TASK_NAME));
  EXPECT_EQ(mStorage->Started(), 1);
  EXPECT_TRUE(mStorage->Written().empty());
}

TEST_F(BundleRepackerTest, DestructionWithARunningUploadWaitsForIt) {
  test::LogCapture log;
  mStorage->SetBeforeWrite([this](int, const Path&) { mGate.Wait(); });
  {
    auto repacker = MakeRepacker();
    Prepare(*repacker, 1, "one");
    Prepare(*repacker, 2, "two");
    repacker->UploadBundle(1);
    repacker->UploadBundle(2);
    // The scope ends with the gate closed, so the destructor has to interrupt the write; waiting
    // alone would never finish.
    ASSERT_TRUE(mGate.WaitForArrivals(1));
  }
  // Nothing of the repacker is called any more: the running upload was interrupted and waited for, the queued one
  // does nothing.
  mGate.Open();
  // A task left over for bundle 2 gets its turn here, after the repacker is gone, and so must not
  // touch it.
  DrainPool();
  EXPECT_FALSE(mPool.HasTaskContaining(BundleRepacker::UPLOAD_TASK_NAME));
  EXPECT_EQ(mStorage->Started(), 1);
  EXPECT_TRUE(mStorage->Written().empty());
}

}  // namespace
}  // namespace zel
