#pragma once

// zel::WorkerThreads: a fixed set of threads that each run one loop until they are stopped; the work pipelines of a
// backup and a restore (block encoding, file reading, block decoding) run on them. The loops own their queues and
// per-thread state; this class only starts, interrupts and joins the threads.
//
// A loop ends by returning or by the thread interruption that Stop sends (boost::thread_interrupted may leave the
// loop; any other exception that leaves a loop is logged and ends that thread only). Loops wait on interruptible
// waits (boost condition variables), so that Stop also ends a loop that waits for work or for room.
//
// Threads: Start and Stop from the owner's thread. Stop holds interruption off while it joins, so that a stop of the
// owner itself cannot leave threads running behind it. The destructor stops.

#include <boost/noncopyable.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace boost {
class thread;
}

namespace zel {

class WorkerThreads : private boost::noncopyable {
 public:
  WorkerThreads();
  ~WorkerThreads();

  // One thread per processor the process may run on (UsableProcessorCount), at least one.
  static int DefaultCount();

  // Starts count threads (at least one), each running loop(its index from 0). Only once.
  void Start(int count, const std::function<void(int index)>& loop);
  // Interrupts every thread and waits until all have ended. Idempotent; never throws.
  void Stop() noexcept;
  bool IsStarted() const { return !mThreads.empty(); }
  int GetCount() const { return static_cast<int>(mThreads.size()); }

 private:
  std::vector<std::unique_ptr<boost::thread>> mThreads;
};

}  // namespace zel
