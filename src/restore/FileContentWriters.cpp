#include "restore/FileContentWriters.h"

#include "crypto/Digest.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Processors.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zel {
namespace {

constexpr int kWrittenContentDigestNid = 674;
constexpr int kMostContentWriters = 4;

}  // namespace

bool FinishRestoredContent(DestinationFileStream& file, const BasicFileAttributes& attributes, bool verified,
                           bool sync) {
  bool attributesSet = false;
  if (verified) {
    file.ApplyOwnerAndMode(attributes);
    // Before the sync, so that the time goes to the disk with the content and holds before the file takes its name.
    attributesSet = file.ApplyModificationTime(attributes);
  }
  if (sync || !verified) {
    file.Sync();
  }
  file.Close();
  return attributesSet;
}

FileContentWriters::Job::Job(std::unique_ptr<DestinationFileStream> file, std::unique_ptr<MemoryBuffer> content,
                             const BasicFileAttributes& attributes, std::string expectedDigest)
    : file(std::move(file)),
      content(std::move(content)),
      size(this->content ? this->content->GetLockedSize() : 0),
      attributes(attributes),
      expectedDigest(std::move(expectedDigest)) {}

FileContentWriters::Job::Job(std::function<void()> step) : step(std::move(step)) {}

FileContentWriters::Job::~Job() = default;

struct FileContentWriters::State {
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (queue.empty() && !quit) {
        ++idle;
        workAdded.wait(lock);
        --idle;
      }
      if (queue.empty()) {
        return;
      }
      JobPtr job = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= std::min(queuedBytes, job->size);
      // A submitter waiting for room wakes once the queue is half empty, not for every job taken: it then queues a
      // run of jobs at once. Every wake comes once the lock is let go: a thread woken under it would only wait again
      // for the lock.
      const bool roomWanted = submitWaits && queue.size() <= QUEUE_FILES / 2 && queuedBytes <= QUEUE_BYTES / 2;
      lock.unlock();
      if (roomWanted) {
        roomMade.notify_one();
      }
      FileContentWriters::Run(*job);
      lock.lock();
      job->done = true;
      // The waiting thread wakes once for the job it waits for, or for the last one of the jobs it waits for.
      if (awaited == job.get() || (job->awaitedInBatch && --awaitedLeft == 0)) {
        lock.unlock();
        jobDone.notify_one();
        lock.lock();
      }
    }
  }

  std::mutex mutex;
  std::condition_variable workAdded;
  std::condition_variable roomMade;
  std::condition_variable jobDone;
  std::deque<JobPtr> queue;
  std::uint64_t queuedBytes = 0;
  // The restore's thread alone submits and waits: a writer wakes it only for the room or the job it waits for.
  bool submitWaits = false;
  const Job* awaited = nullptr;
  std::size_t awaitedLeft = 0;  // Wait of several jobs: those of them not done yet
  int idle = 0;                 // writers waiting for work
  bool quit = false;
  std::vector<std::thread> threads;
};

FileContentWriters::FileContentWriters(int count) : mState(std::make_unique<State>()) {
  mState->threads.reserve(static_cast<std::size_t>(std::max(1, count)));
  try {
    for (int i = 0; i < std::max(1, count); ++i) {
      mState->threads.emplace_back([state = mState.get()] { state->Run(); });
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mState->mutex);
      mState->quit = true;
    }
    mState->workAdded.notify_all();
    for (std::thread& thread : mState->threads) {
      thread.join();
    }
    throw;
  }
}

FileContentWriters::~FileContentWriters() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->quit = true;
  }
  mState->workAdded.notify_all();
  for (std::thread& thread : mState->threads) {
    thread.join();
  }
}

void FileContentWriters::Run(Job& job) {
  // A stop of the restore never cuts a job short, on whatever thread it runs.
  boost::this_thread::disable_interruption holdOff;
  if (job.step) {
    try {
      job.step();
    } catch (...) {
      job.failure = std::current_exception();
    }
    return;
  }
  try {
    if (!job.file) {
      job.file = job.make();
      if (!job.file) {
        job.nameTaken = true;
        return;
      }
    }
    Digest sha512(kWrittenContentDigestNid);
    if (job.size > 0) {
      sha512.Update(*job.content, job.size);
      job.file->Write(*job.content, 0, job.size);
    }
    job.content.reset();
    job.digest = sha512.ToBase64();
    job.attributesSet =
        FinishRestoredContent(*job.file, job.attributes, job.digest == job.expectedDigest, /*sync=*/false);
  } catch (...) {
    job.failure = std::current_exception();
  }
  // Closed (or, after a failure, closed now) and the plaintext wiped, whatever happened.
  job.content.reset();
  try {
    job.file.reset();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the stream's destructor only logs
  }
}

int FileContentWriters::DefaultCount() {
  const unsigned processors = UsableProcessorCount();
  return std::clamp(static_cast<int>(processors), 1, kMostContentWriters);
}

void FileContentWriters::Submit(const JobPtr& job) {
  Submit(std::vector<JobPtr>{job});
}

void FileContentWriters::Submit(const std::vector<JobPtr>& jobs) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  std::size_t woken = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const JobPtr& job = jobs[i];
    ZEL_ASSERT(job && (job->file || job->make || job->step));
    while (!mState->queue.empty() &&
           (mState->queue.size() >= QUEUE_FILES || mState->queuedBytes + job->size > QUEUE_BYTES)) {
      // The jobs queued so far get their writers before this one waits for room.
      if (woken < mState->queue.size() && mState->idle > 0) {
        mState->workAdded.notify_all();
        woken = mState->queue.size();
      }
      mState->submitWaits = true;
      mState->roomMade.wait(lock);
      mState->submitWaits = false;
      woken = std::min(woken, mState->queue.size());
    }
    try {
      mState->queue.push_back(job);
    } catch (...) {
      // The jobs not queued are done now, with the failure: no file of theirs stays open, no plaintext stays.
      const std::exception_ptr failure = std::current_exception();
      for (std::size_t j = i; j < jobs.size(); ++j) {
        Job& left = *jobs[j];
        left.failure = failure;
        left.content.reset();
        try {
          left.file.reset();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the stream's destructor only logs
        }
        left.done = true;
      }
      break;
    }
    mState->queuedBytes += job->size;
  }
  // One wake for the whole batch: one writer for a single job, every idle one for more; once the lock is let go (a
  // writer that goes idle meanwhile finds the jobs in the queue before it waits).
  const std::size_t unwoken = mState->idle > 0 ? mState->queue.size() - std::min(woken, mState->queue.size()) : 0;
  lock.unlock();
  if (unwoken > 1) {
    mState->workAdded.notify_all();
  } else if (unwoken == 1) {
    mState->workAdded.notify_one();
  }
}

void FileContentWriters::SubmitAhead(const JobPtr& step) {
  ZEL_ASSERT(step && step->step && !step->content);
  std::unique_lock<std::mutex> lock(mState->mutex);
  try {
    mState->queue.push_front(step);
  } catch (...) {
    step->failure = std::current_exception();
    step->done = true;
    return;
  }
  const bool wake = mState->idle > 0;
  lock.unlock();
  if (wake) {
    mState->workAdded.notify_one();
  }
}

void FileContentWriters::Wait(const Job& job) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  while (!job.done) {
    mState->awaited = &job;
    mState->jobDone.wait(lock);
  }
  mState->awaited = nullptr;
}

void FileContentWriters::Wait(const std::vector<JobPtr>& jobs) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  std::size_t left = 0;
  for (const JobPtr& job : jobs) {
    if (!job->done && !job->awaitedInBatch) {
      job->awaitedInBatch = true;
      ++left;
    }
  }
  mState->awaitedLeft = left;
  while (mState->awaitedLeft > 0) {
    mState->jobDone.wait(lock);
  }
}

}  // namespace zel
