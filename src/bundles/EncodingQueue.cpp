#include "bundles/EncodingQueue.h"

#include "bundles/BlockCodec.h"
#include "bundles/WorkerThreads.h"
#include "foundation/Checks.h"
#include "foundation/CountedWait.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace zel {
namespace {

// A worker takes at most this many blocks, or about this many bytes of them, at a time: small blocks (a file
// server's tiny files) would otherwise cost a lock and a wake-up each, while a batch still ends soon enough that the
// writer, which waits for the front in order, never waits for long behind one worker.
constexpr std::size_t kEncodingBatchBlocks = 8;
constexpr std::uint64_t kEncodingBatchBytes = 256 << 10;

}  // namespace

struct EncodingQueue::State {
  struct Slot {
    std::unique_ptr<Entry> entry;
    bool ready = false;  // guarded by mutex
    // The writer's own: the marks pushed right after this entry, which come out with it.
    std::vector<std::unique_ptr<Entry>> marks;
  };

  State(KeyFactory* factory, Bounds limits, int threads)
      : keyFactory(factory), bounds(limits), workerCount(static_cast<std::size_t>(std::max(threads, 1))) {}

  // One worker: takes the oldest blocks nobody encodes yet, encodes them outside the lock and marks them ready with
  // the same lock that takes the next ones.
  void Work() {
    BlockEncoder encoder;
    std::vector<Slot*> batch;
    batch.reserve(kEncodingBatchBlocks);
    for (;;) {
      bool wakeWriter = false;
      {
        boost::unique_lock<boost::mutex> lock(mutex);
        for (Slot* slot : batch) {
          slot->ready = true;
        }
        wakeWriter = !batch.empty() && writerWaiting;
        batch.clear();
        if (toEncode.empty() && wakeWriter) {
          // Before this worker sleeps: the writer waits for what it just finished.
          wakeWriter = false;
          lock.unlock();
          changed.notify_one();
          lock.lock();
        }
        while (toEncode.empty()) {
          WaitCounted(workAdded, idleWorkers, lock);
          signalledWorkers -= signalledWorkers > 0 ? 1 : 0;
        }
        // A fair share of what waits, so that the other workers get blocks too.
        const std::size_t share = (toEncode.size() + workerCount - 1) / workerCount;
        const std::size_t count = std::min(share, kEncodingBatchBlocks);
        std::uint64_t batchBytes = 0;
        while (!toEncode.empty() && batch.size() < count && batchBytes < kEncodingBatchBytes) {
          batchBytes += toEncode.front()->entry->block->GetLockedSize();
          batch.push_back(toEncode.front());
          toEncode.pop_front();
        }
      }
      // After the unlock, so that the writer wakes to a free mutex; it checks the front under the mutex before it
      // waits, so a ready front is never missed.
      if (wakeWriter) {
        changed.notify_one();
      }
      for (Slot* slot : batch) {
        Encode(encoder, *slot->entry);
      }
      boost::this_thread::interruption_point();
    }
  }

  void Encode(BlockEncoder& encoder, Entry& entry) const {
    try {
      const BlockEncoder::Encoded encoded = encoder.Encode(*entry.block, keyFactory);
      entry.header = encoded.header;
      if (encoded.payload != entry.block.get()) {
        const std::uint64_t length = encoded.payload->GetLockedSize();
        entry.encoded = std::make_unique<MemoryBuffer>(encoded.payload->RawDataConst(length, 0), length, true,
                                                       MemoryBuffer::kDefaultMaxCapacity, true);
      }
    } catch (const boost::thread_interrupted&) {
      // Stop, the only interrupter, drops the entry: the thread ends here (the interruption, once thrown, is
      // not requested again, so swallowing it would leave the thread waiting for work and Stop joining forever).
      throw;
    } catch (...) {
      entry.error = std::current_exception();
    }
  }

  // A sleeping worker not yet signalled is to be woken once enough blocks wait for a batch, or when the writer is
  // about to wait; under mutex, and counted as signalled. A worker that wakes for nothing may count the signal of
  // another, which only costs a signal more.
  bool ShouldWakeWorkerLocked(bool writerAboutToWait) {
    if (idleWorkers <= signalledWorkers || toEncode.empty()) {
      return false;
    }
    if (!writerAboutToWait && toEncode.size() < kEncodingBatchBlocks && count < bounds.maxEntries) {
      return false;
    }
    ++signalledWorkers;
    return true;
  }

  KeyFactory* const keyFactory;
  const Bounds bounds;
  const std::size_t workerCount;
  WorkerThreads workers;

  mutable boost::mutex mutex;
  boost::condition_variable workAdded;  // blocks wait for a worker
  boost::condition_variable changed;    // an entry became ready while the writer waited
  // Guarded by mutex: the blocks not yet taken by a worker, the workers waiting for work, the writer waiting for
  // the front.
  std::deque<Slot*> toEncode;
  std::size_t idleWorkers = 0;
  std::size_t signalledWorkers = 0;
  bool writerWaiting = false;
  // Every entry in order. Its shape (pushes and pops) changes on the writer's thread only, with mutex held; the
  // workers reach their slots through toEncode and touch only the entry and, under mutex, ready.
  std::deque<Slot> order;
  // The writer's own: the entries taken from the front of order, ready, not yet handed out; the entries (marks
  // included) and block bytes in order and taken; stopped.
  std::deque<std::unique_ptr<Entry>> taken;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  bool stopped = false;
};

EncodingQueue::EncodingQueue(int threads, KeyFactory* keyFactory, Bounds bounds)
    : mState(std::make_unique<State>(keyFactory, bounds, threads)) {
  State* state = mState.get();
  mState->workers.Start(threads, [state](int) { state->Work(); });
}

EncodingQueue::~EncodingQueue() {
  Stop();
}

void EncodingQueue::Push(std::unique_ptr<Entry> entry) {
  ZEL_ASSERT_NOT_NULL(entry);
  State& state = *mState;
  if (state.stopped) {
    return;
  }
  if (entry->kind != Entry::Kind::Block) {
    // A mark needs no work: it rides with the entry before it, and with no lock as long as the queue is not over
    // its bound (when it is, a sleeping worker is woken for the blocks that hold it up).
    ++state.count;
    if (!state.order.empty()) {
      state.order.back().marks.push_back(std::move(entry));
    } else {
      state.taken.push_back(std::move(entry));
    }
    if (state.count >= state.bounds.maxEntries && !state.order.empty()) {
      bool wake = false;
      {
        boost::lock_guard<boost::mutex> lock(state.mutex);
        wake = state.ShouldWakeWorkerLocked(false);
      }
      if (wake) {
        state.workAdded.notify_one();
      }
    }
    return;
  }
  ZEL_ASSERT_NOT_NULL(entry->block);
  const std::uint64_t length = entry->block->GetLockedSize();
  ++state.count;
  state.bytes += length;
  bool wake = false;
  {
    boost::lock_guard<boost::mutex> lock(state.mutex);
    // A deque keeps its elements in place when it grows at either end, so the workers' pointers stay valid.
    state.order.push_back(State::Slot{std::move(entry), false, {}});
    state.toEncode.push_back(&state.order.back());
    wake = state.ShouldWakeWorkerLocked(false);
  }
  // After the unlock, so that the worker woken does not wait at once for the mutex the writer still holds; a worker
  // looks at the blocks to encode under the mutex before it waits, so the block pushed is never missed.
  if (wake) {
    state.workAdded.notify_one();
  }
}

std::unique_ptr<EncodingQueue::Entry> EncodingQueue::PopFront(bool wait) {
  State& state = *mState;
  if (state.stopped) {
    return nullptr;
  }
  if (state.taken.empty()) {
    boost::unique_lock<boost::mutex> lock(state.mutex);
    for (;;) {
      if (state.order.empty()) {
        return nullptr;
      }
      if (state.order.front().ready) {
        break;
      }
      if (!wait) {
        return nullptr;
      }
      // The blocks behind the front wait for no batch any more: every sleeping worker takes its share.
      if (state.ShouldWakeWorkerLocked(true)) {
        state.signalledWorkers = state.idleWorkers;
        state.workAdded.notify_all();
      }
      state.writerWaiting = true;
      try {
        state.changed.wait(lock);
      } catch (...) {
        state.writerWaiting = false;
        throw;
      }
      state.writerWaiting = false;
    }
    // Every ready entry at the front at once, with the marks that follow each.
    while (!state.order.empty() && state.order.front().ready) {
      State::Slot& slot = state.order.front();
      state.taken.push_back(std::move(slot.entry));
      for (auto& mark : slot.marks) {
        state.taken.push_back(std::move(mark));
      }
      state.order.pop_front();
    }
  }
  std::unique_ptr<Entry> entry = std::move(state.taken.front());
  state.taken.pop_front();
  --state.count;
  if (entry->kind == Entry::Kind::Block) {
    state.bytes -= entry->block->GetLockedSize();
  }
  return entry;
}

bool EncodingQueue::IsFull() const {
  return mState->count > mState->bounds.maxEntries || mState->bytes > mState->bounds.maxBytes;
}

bool EncodingQueue::IsEmpty() const {
  return mState->count == 0;
}

void EncodingQueue::Stop() noexcept {
  mState->workers.Stop();
  try {
    boost::lock_guard<boost::mutex> lock(mState->mutex);
    mState->stopped = true;
    mState->toEncode.clear();
    mState->order.clear();
    mState->taken.clear();
    mState->count = 0;
    mState->bytes = 0;
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
}

}  // namespace zel
