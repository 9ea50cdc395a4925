/*
 * Runs one loop on several boost threads: Start fills the vector of threads, and Stop interrupts,
 * joins and empties it, also from the destructor.
 */
#include "bundles/WorkerThreads.h"

#include "foundation/Checks.h"
#include "foundation/Processors.h"

#include <boost/thread/thread.hpp>

#include <algorithm>

namespace zel {

WorkerThreads::WorkerThreads() = default;

WorkerThreads::~WorkerThreads() {
  Stop();
}

int WorkerThreads::DefaultCount() {
  return static_cast<int>(UsableProcessorCount());
}

void WorkerThreads::Start(int count, const std::function<void(int index)>& loop) {
  ZEL_ASSERT(mThreads.empty());
  count = std::max(count, 1);
  mThreads.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    // Each thread holds its own copy of loop, so the caller's function object may go once Start
    // returns.
    mThreads.push_back(std::make_unique<boost::thread>([loop, index] {
      try {
        loop(index);
      } catch (const boost::thread_interrupted&) {
        // Stop: the loop's way out.
      }
      ZEL_CATCH_AND_LOG()
    }));
  }
}

void WorkerThreads::Stop() noexcept {
  boost::this_thread::disable_interruption noInterruption;
  for (const auto& thread : mThreads) {
    thread->interrupt();
  }
  // Joining begins only after every thread was interrupted, so the loops wind down side by side,
  // not one after another.
  for (const auto& thread : mThreads) {
    try {
      thread->join();
    } catch (...) {  // NOLINT(bugprone-empty-catch): join throws only for a thread that is not joinable
    }
  }
  mThreads.clear();
}

}  // namespace zel
