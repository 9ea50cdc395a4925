// The bundle upload task: where the object goes, its MD5, three attempts, whole upload seconds, and what reaches
// the callback on each outcome.

#include "bundles/BundleTestSupport.h"
#include "bundles/BundleUploadTask.h"
#include "bundles/StorageFakes.h"
#include "bundles/UploadHelpers.h"
#include "fs/LocalFsTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::LogCapture;
using test::ScriptedStorageFs;
using test::TempFolder;
using namespace std::chrono_literals;

// Calls BundleUploadTask directly on the test's thread against a local folder, then checks the
// stored object and what the callback received. The fixture's callback copies its arguments into a
// Report; an empty mReport means that it has not run. Time is read from mNow, which only the write
// hook moves, so the reported seconds are exact. The same hook fails chosen attempts and thereby
// steers the retries.
struct Report {
  std::int64_t bundleId = -1;
  bool success = false;
  std::string md5;
  std::int64_t seconds = -1;
  std::string error;
};

class BundleUploadTaskTest : public ::testing::Test {
 protected:
  BundleUploadTaskTest() {
    const MemoryBuffer first = test::Locked("first block");
    const MemoryBuffer second = test::Locked(test::Incompressible(3000, 5));
    const unsigned char header = 0;
    mBundle.AddBlock(1, &header, 1, first, "digest-1", -1);
    mBundle.AddBlock(2, &header, 1, second, "digest-2", -1);
  }

  // The bundle is passed without a move, so tests can still compare the stored object with mBundle
  // afterwards.
  BundleUploadTask MakeTask() {
    return BundleUploadTask(
        "vault-1", mBundle, mFs,
        [this](const Bundle& bundle, bool success, const std::string& md5, std::int64_t seconds,
               const std::string& error) {
          // Recorded before the callback may throw, so the report exists even when the callback
          // fails.
          mReport = Report{bundle.GetId(), success, md5, seconds, error};
          if (mCallbackThrows) {
            mCallbackThrows();
          }
        },
        [this] { return mNow; });
  }
  // Each write moves the clock on by the given step before it writes.
  void WritesTake(std::chrono::milliseconds step, int failures) {
    mFs->SetBeforeWrite([this, step, failures](int number, const Path&) {
      // The clock moves for failed writes too, which lets a test tell the time of one attempt from
      // the time of all of them.
      mNow += step;
      // Writes are numbered from 1: with two failures, writes 1 and 2 throw and write 3 goes
      // through.
      if (number <= failures) {
        test::FailWrite("store unavailable (" + std::to_string(number) + ")");
      }
    });
  }
  // Spelled out instead of asking the code for the path, so a change in the storage layout makes
  // the tests fail.
  stdfs::path Object() const { return mFolder.Get() / "BACKUPS" / "v2.0" / "vault-1" / "BUNDLES" / "0000000042"; }

  TempFolder mFolder{"bundles-upload"};
  boost::shared_ptr<ScriptedStorageFs> mFs = boost::make_shared<ScriptedStorageFs>(Path(mFolder.Get().string()));
  Bundle mBundle{42};
  ScheduleTime mNow{};
  std::optional<Report> mReport;
  // Empty by default, in which case the callback returns normally.
  std::function<void()> mCallbackThrows;
};

TEST_F(BundleUploadTaskTest, WritesTheBundleWithItsMd5) {
  WritesTake(900ms, 0);
  BundleUploadTask task = MakeTask();
  task();
  const std::string bytes = mBundle.GetData().ToString(mBundle.GetSize(), 0);
  EXPECT_EQ(test::ReadRaw(Object()), bytes);
  ASSERT_TRUE(mReport);
  EXPECT_EQ(mReport->bundleId, 42);
  EXPECT_TRUE(mReport->success);
  EXPECT_EQ(mReport->md5, crypto::GetDigestHex(mBundle.GetData(), mBundle.GetSize(), 4));
  EXPECT_EQ(mReport->md5.size(), 32u);
  EXPECT_EQ(mReport->seconds, 0);  // 0.9 s is no whole second
  EXPECT_EQ(mReport->error, "");
}

// The task writes the very bytes it was given: a bundle moved in is not copied, and the callback may take its
// buffer for the next bundle once done.
TEST_F(BundleUploadTaskTest, ABundleMovedInIsWrittenFromItsOwnBuffer) {
  const std::string bytes = mBundle.GetData().ToString(mBundle.GetSize(), 0);
  // The address is taken before the move; finding the same one later proves that the bytes were
  // not copied on the way.
  const unsigned char* const data = mBundle.GetData().RawDataConst(mBundle.GetSize(), 0);
  std::unique_ptr<MemoryBuffer> taken;
  BundleUploadTask task(
      "vault-1", std::move(mBundle), mFs,
      [&taken](Bundle& bundle, bool success, const std::string&, std::int64_t, const std::string&) {
        EXPECT_TRUE(success);
        EXPECT_EQ(bundle.GetId(), 42);
        taken = bundle.TakeBuffer();
      },
      [this] { return mNow; });
  // Checked before the task runs, since the callback then takes the buffer out of the bundle.
  EXPECT_EQ(task.GetBundle().GetData().RawDataConst(task.GetBundle().GetSize(), 0), data);
  task();
  EXPECT_EQ(test::ReadRaw(Object()), bytes);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->RawDataConst(bytes.size(), 0), data);
}

TEST_F(BundleUploadTaskTest, FailFailSucceedCountsTheThirdAttemptOnly) {
  // Three writes move the clock by 7.5 s in all, but only the successful one counts: 2.5 s, cut to
  // 2 whole seconds.
  WritesTake(2500ms, 2);
  LogCapture log;
  BundleUploadTask task = MakeTask();
  task();
  ASSERT_TRUE(mReport);
  EXPECT_TRUE(mReport->success);
  EXPECT_EQ(mReport->seconds, 2);
  EXPECT_EQ(mFs->Started(), 3);
  int failures = 0;
  for (const std::string& line : log.Messages("ERROR")) {
    // Counts only lines that begin with this prefix, one for each failed attempt; other errors in
    // the log do not matter.
    failures += line.rfind("Exception: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(failures, 2);
}

TEST_F(BundleUploadTaskTest, ThreeFailuresReachTheCallback) {
  WritesTake(1s, 3);
  BundleUploadTask task = MakeTask();
  task();
  ASSERT_TRUE(mReport);
  EXPECT_FALSE(mReport->success);
  EXPECT_EQ(mReport->md5, "");
  // The clock has moved by 3 s, yet a failed upload reports no time.
  EXPECT_EQ(mReport->seconds, 0);
  // The number in the text shows that the error of the last attempt is the one passed on.
  EXPECT_EQ(mReport->error, "Error 3018 (store unavailable (3)). uploading bundle file. {bundleid= 42}");
  EXPECT_EQ(mFs->Started(), 3);
  EXPECT_FALSE(stdfs::exists(Object()));
}

TEST_F(BundleUploadTaskTest, OtherOutcomes) {
  {
    SCOPED_TRACE("a standard exception in the write: failure without text");
    mFs->SetBeforeWrite([](int, const Path&) { throw std::runtime_error("disk on fire"); });
    BundleUploadTask task = MakeTask();
    task();
    ASSERT_TRUE(mReport);
    EXPECT_FALSE(mReport->success);
    EXPECT_EQ(mReport->error, "");
  }
  {
    SCOPED_TRACE("an interruption passes on without a callback");
    // The block before left a report behind; without the reset the check for a missing callback
    // would fail.
    mReport.reset();
    mFs->SetBeforeWrite([](int, const Path&) { throw boost::thread_interrupted(); });
    BundleUploadTask task = MakeTask();
    // Boost's thread_interrupted does not derive from std::exception, so a handler for standard
    // exceptions does not catch it.
    EXPECT_THROW(task(), boost::thread_interrupted);
    EXPECT_FALSE(mReport);
  }
  // Writes succeed again from here on, so the errors below can come only from the callback.
  mFs->SetBeforeWrite(nullptr);
  {
    SCOPED_TRACE("the callback's zel::Exception gets a context frame");
    mCallbackThrows = [] { throw Exception("commit", "commit", 1, ExCode::Database, std::string("locked")); };
    BundleUploadTask task = MakeTask();
    const Exception e = test::ThrownError([&] { task(); });
    // The outer code says that the error was passed on, while the code of its origin stays
    // readable.
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::Database);
  }
  {
    SCOPED_TRACE("the callback's standard exception becomes 4011");
    mCallbackThrows = [] { throw std::runtime_error("bad callback"); };
    BundleUploadTask task = MakeTask();
    // A standard exception carries no error code, so it gets the upload's own code and keeps its
    // text.
    test::ExpectError([&] { task(); }, ExCode::BundleUpload, "bad callback");
  }
}

}  // namespace
}  // namespace zel
