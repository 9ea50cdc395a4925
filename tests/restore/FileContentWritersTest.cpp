// The content writers: a batch of jobs handed over at once, larger than the queue holds.

#include "restore/FileContentWriters.h"

#include "crypto/Digest.h"
#include "foundation/MemoryBuffer.h"
#include "fs/LocalFsTestSupport.h"
#include "fs/WindowsFs.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

constexpr int kContentSha512 = 674;

// More jobs than the queue takes, in one batch on two writers: the batch waits for room only after the jobs queued
// before it have their writers (else it would wait for ever), and every file receives its own content and digest.
TEST(FileContentWritersTest, ABatchLargerThanTheQueueIsWrittenWhole) {
  test::TempFolder folder("restore-content-writers");
  WindowsFs fs(Path(folder.Get().string()));
  std::vector<FileContentWriters::JobPtr> jobs;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < FileContentWriters::QUEUE_FILES + 16; ++i) {
    contents.push_back("file " + std::to_string(i) + std::string(i * 7, 'x'));
    const std::string& text = contents.back();
    auto content = std::make_unique<MemoryBuffer>(text, true, true);
    auto file =
        std::make_unique<DestinationFileStream>(fs, fs.Open(Path("f" + std::to_string(i)), AccessMode::WritePrivate));
    // No recorded digest matches: the content is synced and kept as it is, no attributes given.
    jobs.push_back(std::make_shared<FileContentWriters::Job>(std::move(file), std::move(content), BasicFileAttributes(),
                                                             std::string()));
  }
  FileContentWriters writers(2);
  writers.Submit(jobs);
  writers.Wait(jobs);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(jobs[i]->done);
    EXPECT_FALSE(jobs[i]->failure);
    Digest expected(kContentSha512);
    expected.Update(contents[i].data(), contents[i].size());
    EXPECT_EQ(jobs[i]->digest, expected.ToBase64());
    EXPECT_EQ(test::ReadRaw(folder.Get() / ("f" + std::to_string(i))), contents[i]);
  }
}

// A step submitted ahead runs before the jobs that wait in the queue, not after them.
TEST(FileContentWritersTest, AStepSubmittedAheadRunsBeforeTheJobsWaiting) {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto step = [&](const std::string& name) {
    return std::make_shared<FileContentWriters::Job>([&, name] {
      const std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(name);
    });
  };
  FileContentWriters writers(1);
  // The one writer is busy: what follows waits in the queue.
  auto busy = std::make_shared<FileContentWriters::Job>([&] {
    started.set_value();
    released.wait();
  });
  writers.Submit(busy);
  started.get_future().wait();
  const std::vector<FileContentWriters::JobPtr> queued{step("first"), step("second")};
  writers.Submit(queued);
  const FileContentWriters::JobPtr ahead = step("ahead");
  writers.SubmitAhead(ahead);
  release.set_value();
  writers.Wait(*ahead);
  writers.Wait(queued);
  EXPECT_EQ(ran, (std::vector<std::string>{"ahead", "first", "second"}));
}

// The writers go idle between submissions, over and over: every wake reaches them (a single job wakes one, a batch
// every idle one), and every Wait returns, also the one of a batch by another thread while this one submits more.
TEST(FileContentWritersTest, NoWakeIsLostWhileTheWritersGoIdleBetweenSubmissions) {
  std::atomic<int> runs{0};
  const auto step = [&] { return std::make_shared<FileContentWriters::Job>([&] { ++runs; }); };
  FileContentWriters writers(3);
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
    const FileContentWriters::JobPtr one = step();
    writers.Submit(one);
    writers.Wait(*one);
    const std::vector<FileContentWriters::JobPtr> batch{step(), step(), step()};
    writers.Submit(batch);
    // The batch is awaited elsewhere (as a sealed batch's thread does) while a step goes ahead here.
    std::thread waiter([&] { writers.Wait(batch); });
    const FileContentWriters::JobPtr ahead = step();
    writers.SubmitAhead(ahead);
    waiter.join();
    writers.Wait(*ahead);
  }
  EXPECT_EQ(runs.load(), kRounds * 5);
}

}  // namespace
}  // namespace zel
