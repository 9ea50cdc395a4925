#include "restore/FileWriteBehind.h"

#include "bundles/BlockCodec.h"
#include "crypto/Digest.h"
#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zel {
namespace {

// Small blocks of a file go to the threads together, up to this much before the next block: most blocks are a few
// dozen KiB, and one hand-over per block left the threads waiting for work while the caller waited for a buffer.
constexpr std::uint64_t kGatherBytes = 512ull << 10;
// Room for any block after those gathered, from the start: a clean buffer that grows leaves each smaller mapping
// behind in the heap.
constexpr std::uint64_t kBufferReserve = MAX_BLOCK_SIZE + kGatherBytes;

}  // namespace

struct FileWriteBehind::State {
  static constexpr int kNoHasher = -1;

  // One file given by Begin.
  struct File {
    BinaryStream* target = nullptr;
    Digest* digest = nullptr;
    std::exception_ptr error;
    bool discard = false;    // Abandon: what is queued of it is dropped, not written
    Finish finish;           // EndBehind
    int hasher = kNoHasher;  // the digest thread that took the file, from its first entry to its end
  };
  // A block of a file, or (no buffer) the file's end.
  struct Entry {
    MemoryBuffer* buffer = nullptr;
    std::shared_ptr<File> file;
    bool written = false;
    bool hashed = false;  // from the start for a file without a digest
    bool ended = false;   // the end: its finish ran (or there was none)
    bool Done() const { return written && hashed && ended; }
  };

  // The writer: goes through the queue in order, written counting the front entries it is past.
  void Write() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (written >= queue.size() && !quit) {
        writerIdle = true;
        writerWork.wait(lock);
        writerIdle = false;
      }
      if (written >= queue.size()) {
        return;
      }
      Entry& entry = queue[written];
      File& file = *entry.file;
      if (entry.buffer != nullptr && file.error == nullptr && !file.discard) {
        MemoryBuffer* buffer = entry.buffer;
        BinaryStream* out = file.target;
        lock.unlock();
        std::exception_ptr failure;
        try {
          const std::uint64_t length = buffer->GetLockedSize();
          if (length > 0) {
            out->Write(*buffer, 0, length);
          }
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        if (failure && !file.error) {
          file.error = failure;
        }
      }
      // The deque's entries stay where they are while the lock was let go: only the front ones done leave.
      queue[written++].written = true;
      Progress(lock);
    }
  }

  // A digest thread: takes the first entry not hashed of a file that is its own or no thread's yet, and keeps that
  // file until its end, so that each file's blocks are digested in order on one thread; files go to the threads
  // free for them, several at once.
  void Hash(int self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      std::size_t at = 0;
      for (;;) {
        while (at < queue.size() && (queue[at].hashed || (queue[at].file->hasher != kNoHasher &&
                                                          queue[at].file->hasher != self))) {
          ++at;
        }
        if (at < queue.size() || quit) {
          break;
        }
        hashers[self].idle = true;
        hashers[self].work.wait(lock);
        hashers[self].idle = false;
        at = 0;
      }
      if (at >= queue.size()) {
        return;
      }
      // Marked as this thread's before the lock is let go: the other threads pass over it and its file meanwhile.
      const std::uint64_t mark = popped + at;
      const std::shared_ptr<File> file = queue[at].file;
      file->hasher = self;
      MemoryBuffer* buffer = queue[at].buffer;
      if (buffer != nullptr && file->error == nullptr && !file->discard) {
        Digest* sum = file->digest;
        lock.unlock();
        std::exception_ptr failure;
        try {
          const std::uint64_t length = buffer->GetLockedSize();
          if (length > 0) {
            sum->Update(*buffer, length);
          }
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        if (failure && !file->error) {
          file->error = failure;
        }
      }
      // Entries before it may have left the queue meanwhile, never this one (not yet hashed).
      queue[mark - popped].hashed = true;
      if (buffer == nullptr) {
        file->hasher = kNoHasher;  // its end: no more of its entries to come
      }
      Progress(lock);
    }
  }

  // After an entry was written or hashed: frees the buffers both are done with, runs the ends that are due (one
  // thread at a time, in order), and lets the done entries at the front go. The caller holds the lock.
  void Progress(std::unique_lock<std::mutex>& lock) {
    bool endRan = false;
    for (Entry& entry : queue) {
      if (entry.buffer != nullptr && entry.written && entry.hashed) {
        free.push_back(entry.buffer);
        entry.buffer = nullptr;
      }
    }
    while (!ending) {
      // The first end not run yet, if both threads of its file are past it: every end before it ran.
      Entry* due = nullptr;
      for (Entry& entry : queue) {
        if (!entry.ended) {
          due = entry.written && entry.hashed ? &entry : nullptr;
          break;
        }
      }
      if (due == nullptr) {
        break;
      }
      const std::shared_ptr<File> file = due->file;
      Finish finish = std::move(file->finish);
      if (finish) {
        const std::exception_ptr error = file->error;
        ending = true;
        lock.unlock();
        try {
          finish(error);
        } catch (...) {  // NOLINT(bugprone-empty-catch): finish must not throw; the thread must not die of it
        }
        finish = nullptr;
        lock.lock();
        ending = false;
      }
      // Still the first not ended: no other thread ran an end meanwhile, and it cannot have left the queue.
      for (Entry& entry : queue) {
        if (!entry.ended) {
          entry.ended = true;
          break;
        }
      }
      --endsHandedOver;
      endRan = true;
    }
    while (!queue.empty() && queue.front().Done()) {
      queue.pop_front();
      --written;
      ++popped;
    }
    // Only the restore's thread waits on this: for a free buffer, an empty queue, or room for another file's end.
    if (callerWaits && (!free.empty() || queue.empty() || endRan)) {
      changed.notify_one();
    }
  }

  // Waits for a change by the writing threads; the caller holds the lock.
  void WaitForChange(std::unique_lock<std::mutex>& lock) {
    callerWaits = true;
    changed.wait(lock);
    callerWaits = false;
  }

  // Whether another buffer may be made: fewer than QUEUE_DEPTH, and those made hold less than QUEUE_BYTES.
  bool MayGrow() const {
    if (buffers.size() < 2) {
      return true;
    }
    std::uint64_t bytes = 0;
    for (const auto& buffer : buffers) {
      bytes += buffer->GetCapacity();
    }
    return buffers.size() < QUEUE_DEPTH && bytes < QUEUE_BYTES;
  }

  // Waits until the queue is empty; the caller holds the lock.
  void Drain(std::unique_lock<std::mutex>& lock) {
    while (!queue.empty()) {
      WaitForChange(lock);
    }
  }

  void ThrowError(std::unique_lock<std::mutex>& lock) {
    if (current->error) {
      std::exception_ptr failure = current->error;
      lock.unlock();
      std::rethrow_exception(failure);
    }
  }

  // Queues an entry of the file being filled; the caller holds the lock. Wakes the writer and the one digest
  // thread the entry is for (that of its file, or any idle one): a wake of them all cost the caller its processor
  // for threads that found nothing to do.
  void Queue(MemoryBuffer* buffer) {
    Entry entry{buffer, current};
    entry.hashed = current->digest == nullptr;
    entry.ended = buffer != nullptr;
    queue.push_back(std::move(entry));
    if (writerIdle) {
      writerWork.notify_one();
    }
    if (current->digest == nullptr) {
      return;
    }
    for (std::size_t i = 0; i < DIGEST_THREADS; ++i) {
      const bool its = current->hasher == static_cast<int>(i);
      if (hashers[i].idle && (its || current->hasher == kNoHasher)) {
        hashers[i].work.notify_one();
        break;
      }
    }
  }

  // Queues the buffer being filled with the blocks it gathered, if any; the caller holds the lock.
  void QueueGathered() {
    if (filling == nullptr || gathered == 0) {
      return;
    }
    // Locked at the gathered blocks, whatever a Buffer since left in it.
    if (filling->IsLocked()) {
      filling->Unlock();
    }
    filling->Lock(gathered, 0);
    Queue(filling);
    filling = nullptr;
    gathered = 0;
  }

  // The file being filled is done with: its buffer back (with what it gathered), the file no longer the caller's.
  void Release() {
    if (filling != nullptr) {
      free.push_back(filling);
      filling = nullptr;
    }
    gathered = 0;
    current = nullptr;
  }

  // A digest thread's wait for work.
  struct Hasher {
    std::condition_variable work;
    bool idle = false;
  };

  std::mutex mutex;
  std::condition_variable writerWork;
  bool writerIdle = false;
  Hasher hashers[DIGEST_THREADS];
  std::condition_variable changed;                     // an entry was written or hashed
  std::vector<std::unique_ptr<MemoryBuffer>> buffers;  // every buffer ever made; freed with the state
  std::vector<MemoryBuffer*> free;
  std::deque<Entry> queue;
  std::size_t written = 0;          // front entries of the queue the writer is past
  std::uint64_t popped = 0;         // entries that left the queue, ever: an entry's place is kept across a wait
  MemoryBuffer* filling = nullptr;  // the restore's thread only
  std::uint64_t gathered = 0;       // bytes of blocks submitted to filling and not yet queued
  std::shared_ptr<File> current;    // the file being filled
  bool callerWaits = false;         // the restore's thread waits on changed
  bool ending = false;              // a thread runs an end
  std::size_t endsHandedOver = 0;   // ends queued by EndBehind that have not run yet
  bool quit = false;
  std::vector<std::thread> threads;  // the writer, then the digest threads
};

FileWriteBehind::FileWriteBehind() : mState(std::make_unique<State>()) {}

FileWriteBehind::~FileWriteBehind() {
  Abandon();
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->quit = true;
    mState->writerWork.notify_all();
    for (State::Hasher& hasher : mState->hashers) {
      hasher.work.notify_all();
    }
  }
  for (std::thread& thread : mState->threads) {
    thread.join();
  }
}

void FileWriteBehind::Begin(BinaryStream& target, Digest* digest) {
  auto file = std::make_shared<State::File>();
  file->target = &target;
  file->digest = digest;
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->current == nullptr);
  // Each file ended behind keeps its target (an open file) until its end ran, and the ends run one at a time: while
  // one is slow (a close that flushes, say), the caller waits here rather than open files without bound.
  while (mState->endsHandedOver >= QUEUE_DEPTH) {
    mState->WaitForChange(lock);
  }
  // Those missing: a start that failed is tried again with the next file.
  State* const state = mState.get();
  while (state->threads.size() < 1 + DIGEST_THREADS) {
    const int hasher = static_cast<int>(state->threads.size()) - 1;
    state->threads.emplace_back([state, hasher] {
      if (hasher < 0) {
        state->Write();
      } else {
        state->Hash(hasher);
      }
    });
  }
  mState->current = std::move(file);
}
MemoryBuffer& FileWriteBehind::Buffer(std::uint64_t& offset) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->current != nullptr);
  mState->ThrowError(lock);
  if (mState->filling == nullptr) {
    while (mState->free.empty() && !mState->MayGrow()) {
      mState->WaitForChange(lock);
    }
    mState->ThrowError(lock);
    if (mState->free.empty()) {
      mState->buffers.push_back(
          std::make_unique<MemoryBuffer>(kBufferReserve, MemoryBuffer::kDefaultMaxCapacity, true));
      mState->filling = mState->buffers.back().get();
    } else {
      mState->filling = mState->free.back();
      mState->free.pop_back();
    }
  }
  MemoryBuffer& buffer = *mState->filling;
  offset = mState->gathered;
  lock.unlock();
  if (buffer.IsLocked()) {
    buffer.Unlock();
  }
  return buffer;
}

void FileWriteBehind::Submit() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  State& state = *mState;
  ZEL_ASSERT(state.current != nullptr && state.filling != nullptr && state.filling->IsLocked() &&
             state.filling->GetLockedSize() >= state.gathered);
  state.gathered = state.filling->GetLockedSize();
  // While the threads have work, the next block may join this one: it goes when the threads run out of work, or
  // when a block of the largest size might no longer fit after the gathered ones.
  if (state.queue.empty() || state.gathered > kGatherBytes ||
      state.gathered + MAX_BLOCK_SIZE > state.filling->GetCapacity()) {
    state.QueueGathered();
    if (state.filling != nullptr) {  // an empty block: nothing to write
      state.free.push_back(state.filling);
      state.filling = nullptr;
    }
  }
  state.ThrowError(lock);
}

void FileWriteBehind::End() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->current != nullptr);
  mState->QueueGathered();
  mState->Drain(lock);
  std::exception_ptr failure = mState->current->error;
  mState->Release();
  lock.unlock();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void FileWriteBehind::EndBehind(Finish finish) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->current != nullptr && finish);
  mState->QueueGathered();
  mState->Queue(nullptr);
  // Set once queued: the threads read it only under the lock.
  mState->current->finish = std::move(finish);
  ++mState->endsHandedOver;
  mState->Release();
}

void FileWriteBehind::Wait() noexcept {
  try {
    std::unique_lock<std::mutex> lock(mState->mutex);
    mState->Drain(lock);
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
}

void FileWriteBehind::Abandon() noexcept {
  try {
    std::unique_lock<std::mutex> lock(mState->mutex);
    if (mState->current != nullptr) {
      mState->current->discard = true;
    }
    mState->Drain(lock);
    mState->Release();
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
}

}  // namespace zel
