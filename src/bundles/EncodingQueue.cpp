#include "bundles/EncodingQueue.h"

#include "bundles/BlockCodec.h"
#include "bundles/WorkerThreads.h"
#include "foundation/Checks.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <deque>
#include <utility>

namespace zel {

struct EncodingQueue::State {
  struct Slot {
    std::unique_ptr<Entry> entry;
    bool ready = false;
  };

  State(KeyFactory* factory, Bounds limits) : keyFactory(factory), bounds(limits) {}

  // One worker: takes the oldest block nobody encodes yet, encodes it outside the lock and marks it ready.
  void Work() {
    BlockEncoder encoder;
    for (;;) {
      Slot* slot = nullptr;
      {
        boost::unique_lock<boost::mutex> lock(mutex);
        while (toEncode.empty()) {
          workAdded.wait(lock);
        }
        slot = toEncode.front();
        toEncode.pop_front();
      }
      Entry& entry = *slot->entry;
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
      {
        boost::lock_guard<boost::mutex> lock(mutex);
        slot->ready = true;
      }
      // After the unlock, so that the writer wakes to a free mutex; it checks the front under the mutex before it
      // waits, so a ready front is never missed.
      changed.notify_all();
      boost::this_thread::interruption_point();
    }
  }

  KeyFactory* const keyFactory;
  const Bounds bounds;
  WorkerThreads workers;

  mutable boost::mutex mutex;
  boost::condition_variable workAdded;  // a block waits for a worker
  boost::condition_variable changed;    // an entry became ready
  // Guarded by mutex: every entry in order, the blocks not yet taken by a worker and the bytes of the blocks in the
  // queue.
  std::deque<Slot> order;
  std::deque<Slot*> toEncode;
  std::uint64_t bytes = 0;
  bool stopped = false;
};

EncodingQueue::EncodingQueue(int threads, KeyFactory* keyFactory, Bounds bounds)
    : mState(std::make_unique<State>(keyFactory, bounds)) {
  State* state = mState.get();
  mState->workers.Start(threads, [state](int) { state->Work(); });
}

EncodingQueue::~EncodingQueue() {
  Stop();
}

void EncodingQueue::Push(std::unique_ptr<Entry> entry) {
  ZEL_ASSERT_NOT_NULL(entry);
  const bool isBlock = entry->kind == Entry::Kind::Block;
  if (isBlock) {
    ZEL_ASSERT_NOT_NULL(entry->block);
  }
  const std::uint64_t length = isBlock ? entry->block->GetLockedSize() : 0;
  {
    boost::lock_guard<boost::mutex> lock(mState->mutex);
    if (mState->stopped) {
      return;
    }
    // A deque keeps its elements in place when it grows at either end, so the workers' pointers stay valid.
    mState->order.push_back(State::Slot{std::move(entry), !isBlock});
    if (!isBlock) {
      return;
    }
    mState->bytes += length;
    mState->toEncode.push_back(&mState->order.back());
  }
  // After the unlock, so that the worker woken does not wait at once for the mutex the writer still holds; a worker
  // looks at the blocks to encode under the mutex before it waits, so the block pushed is never missed.
  mState->workAdded.notify_one();
}

std::unique_ptr<EncodingQueue::Entry> EncodingQueue::PopFront(bool wait) {
  boost::unique_lock<boost::mutex> lock(mState->mutex);
  for (;;) {
    if (mState->stopped || mState->order.empty()) {
      return nullptr;
    }
    if (mState->order.front().ready) {
      break;
    }
    if (!wait) {
      return nullptr;
    }
    mState->changed.wait(lock);
  }
  std::unique_ptr<Entry> entry = std::move(mState->order.front().entry);
  mState->order.pop_front();
  if (entry->kind == Entry::Kind::Block) {
    mState->bytes -= entry->block->GetLockedSize();
  }
  return entry;
}

bool EncodingQueue::IsFull() const {
  boost::lock_guard<boost::mutex> lock(mState->mutex);
  return mState->order.size() > mState->bounds.maxEntries || mState->bytes > mState->bounds.maxBytes;
}

bool EncodingQueue::IsEmpty() const {
  boost::lock_guard<boost::mutex> lock(mState->mutex);
  return mState->order.empty();
}

void EncodingQueue::Stop() noexcept {
  mState->workers.Stop();
  try {
    boost::lock_guard<boost::mutex> lock(mState->mutex);
    mState->stopped = true;
    mState->toEncode.clear();
    mState->order.clear();
    mState->bytes = 0;
    mState->changed.notify_all();
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
}

}  // namespace zel
