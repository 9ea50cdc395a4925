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
  // One file given by Begin.
  struct File {
    BinaryStream* target = nullptr;
    Digest* digest = nullptr;
    std::exception_ptr error;
    bool discard = false;  // Abandon: what is queued of it is dropped, not written
    Finish finish;         // EndBehind
    int pastEnd = 0;       // the threads that reached its end
  };
  // A block of a file, or (no buffer) the file's end.
  struct Entry {
    MemoryBuffer* buffer = nullptr;
    std::shared_ptr<File> file;
  };

  // One consumer of the queue: the writer (hashing false) or the hasher. Each goes through the queue in order with
  // its own count of the front entries it has done; an entry leaves the queue once both are past it. A file's end
  // runs on the second of the two to reach it: both are done with the file then.
  void Run(bool hashing) {
    std::size_t& done = hashing ? hashed : written;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (done >= queue.size() && !quit) {
        ++idle;
        workAdded.wait(lock);
        --idle;
      }
      if (done >= queue.size()) {
        return;
      }
      MemoryBuffer* buffer = queue[done].buffer;
      File& file = *queue[done].file;
      if (buffer == nullptr) {
        if (++file.pastEnd == 2 && file.finish) {
          Finish finish = std::move(file.finish);
          const std::exception_ptr error = file.error;
          lock.unlock();
          try {
            finish(error);
          } catch (...) {  // NOLINT(bugprone-empty-catch): finish must not throw; the thread must not die of it
          }
          finish = nullptr;
          lock.lock();
        }
      } else if (file.error == nullptr && !file.discard && (!hashing || file.digest != nullptr)) {
        BinaryStream* out = file.target;
        Digest* sum = file.digest;
        lock.unlock();
        std::exception_ptr failure;
        try {
          const std::uint64_t length = buffer->GetLockedSize();
          if (length > 0 && hashing) {
            sum->Update(*buffer, length);
          } else if (length > 0) {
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
      ++done;
      while (!queue.empty() && written > 0 && hashed > 0) {
        if (queue.front().buffer != nullptr) {
          free.push_back(queue.front().buffer);
        }
        queue.pop_front();
        --written;
        --hashed;
      }
      // Only the restore's thread waits on this, and only for a free buffer or an empty queue.
      if (callerWaits && (!free.empty() || queue.empty())) {
        changed.notify_one();
      }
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
    queue.push_back({filling, current});
    filling = nullptr;
    gathered = 0;
    if (idle > 0) {
      workAdded.notify_all();
    }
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

  std::mutex mutex;
  std::condition_variable workAdded;
  std::condition_variable changed;                     // an entry was written or hashed
  std::vector<std::unique_ptr<MemoryBuffer>> buffers;  // every buffer ever made; freed with the state
  std::vector<MemoryBuffer*> free;
  std::deque<Entry> queue;
  std::size_t written = 0;          // front entries of the queue the writer is done with
  std::size_t hashed = 0;           // and the hasher
  MemoryBuffer* filling = nullptr;  // the restore's thread only
  std::uint64_t gathered = 0;       // bytes of blocks submitted to filling and not yet queued
  std::shared_ptr<File> current;    // the file being filled
  bool callerWaits = false;         // the restore's thread waits on changed
  int idle = 0;                     // writing threads that wait on workAdded
  bool quit = false;
  std::thread writer;
  std::thread hasher;
};

FileWriteBehind::FileWriteBehind() : mState(std::make_unique<State>()) {}

FileWriteBehind::~FileWriteBehind() {
  Abandon();
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->quit = true;
    mState->workAdded.notify_all();
  }
  if (mState->writer.joinable()) {
    mState->writer.join();
  }
  if (mState->hasher.joinable()) {
    mState->hasher.join();
  }
}

void FileWriteBehind::Begin(BinaryStream& target, Digest* digest) {
  auto file = std::make_shared<State::File>();
  file->target = &target;
  file->digest = digest;
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->current == nullptr);
  // Both threads pass over every entry, the hasher over those of a file without a digest too.
  if (!mState->writer.joinable()) {
    mState->writer = std::thread([state = mState.get()] { state->Run(false); });
  }
  if (!mState->hasher.joinable()) {
    mState->hasher = std::thread([state = mState.get()] { state->Run(true); });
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
  mState->queue.push_back({nullptr, mState->current});
  // Set once queued: the threads read it only under the lock.
  mState->current->finish = std::move(finish);
  mState->Release();
  if (mState->idle > 0) {
    mState->workAdded.notify_all();
  }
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
