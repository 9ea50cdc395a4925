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

// Room for any block from the start: a clean buffer that grows leaves each smaller mapping behind in the heap.
constexpr std::uint64_t kBufferReserve = MAX_BLOCK_SIZE;

}  // namespace

struct FileWriteBehind::State {
  // One consumer of the queue: the writer (hashing false) or the hasher. Each goes through the queue in order with
  // its own count of the front entries it has done; an entry leaves the queue once both are past it.
  void Run(bool hashing) {
    std::size_t& done = hashing ? hashed : written;
    std::unique_lock<std::mutex> lock(mutex);
    // The hasher has nothing to do for a file without a digest.
    const auto ready = [&] { return done < queue.size() && (!hashing || digest != nullptr); };
    for (;;) {
      while (!ready() && !quit) {
        ++idle;
        workAdded.wait(lock);
        --idle;
      }
      if (!ready()) {
        return;
      }
      MemoryBuffer* buffer = queue[done];
      BinaryStream* out = target;
      Digest* sum = digest;
      const bool skip = error != nullptr || discard;
      lock.unlock();
      std::exception_ptr failure;
      if (!skip) {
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
      }
      lock.lock();
      if (failure && !error) {
        error = failure;
      }
      ++done;
      // Without a digest the writer alone passes over an entry.
      while (!queue.empty() && written > 0 && (hashed > 0 || digest == nullptr)) {
        free.push_back(queue.front());
        queue.pop_front();
        --written;
        if (hashed > 0) {
          --hashed;
        }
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
    if (error) {
      std::exception_ptr failure = error;
      lock.unlock();
      std::rethrow_exception(failure);
    }
  }

  std::mutex mutex;
  std::condition_variable workAdded;
  std::condition_variable changed;                     // an entry was written or hashed
  std::vector<std::unique_ptr<MemoryBuffer>> buffers;  // every buffer ever made; freed with the state
  std::vector<MemoryBuffer*> free;
  std::deque<MemoryBuffer*> queue;
  std::size_t written = 0;          // front entries of the queue the writer is done with
  std::size_t hashed = 0;           // and the hasher (only while a digest is set)
  MemoryBuffer* filling = nullptr;  // the restore's thread only
  BinaryStream* target = nullptr;
  Digest* digest = nullptr;
  std::exception_ptr error;
  bool discard = false;      // Abandon: what is queued is dropped, not written
  bool callerWaits = false;  // the restore's thread waits on changed
  int idle = 0;              // writing threads that wait on workAdded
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
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->Drain(lock);
  mState->target = &target;
  mState->digest = digest;
  mState->written = 0;
  mState->hashed = 0;
  mState->error = nullptr;
  mState->filling = nullptr;
  if (!mState->writer.joinable()) {
    mState->writer = std::thread([state = mState.get()] { state->Run(false); });
  }
  if (digest != nullptr && !mState->hasher.joinable()) {
    mState->hasher = std::thread([state = mState.get()] { state->Run(true); });
  }
}

MemoryBuffer& FileWriteBehind::Buffer() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->target != nullptr);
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
  lock.unlock();
  if (buffer.IsLocked()) {
    buffer.Unlock();
  }
  return buffer;
}

void FileWriteBehind::Submit() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->filling != nullptr && mState->filling->IsLocked());
  mState->queue.push_back(mState->filling);
  mState->filling = nullptr;
  // The writer, and the hasher when it has a digest to feed; a thread busy with an earlier entry finds it itself.
  if (mState->idle > 0) {
    mState->workAdded.notify_all();
  }
  mState->ThrowError(lock);
}

void FileWriteBehind::End() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->Drain(lock);
  if (mState->filling != nullptr) {
    mState->free.push_back(mState->filling);
    mState->filling = nullptr;
  }
  mState->target = nullptr;
  mState->digest = nullptr;
  std::exception_ptr failure = mState->error;
  mState->error = nullptr;
  lock.unlock();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void FileWriteBehind::Abandon() noexcept {
  try {
    std::unique_lock<std::mutex> lock(mState->mutex);
    mState->discard = true;
    mState->Drain(lock);
    mState->discard = false;
    if (mState->filling != nullptr) {
      mState->free.push_back(mState->filling);
      mState->filling = nullptr;
    }
    mState->target = nullptr;
    mState->digest = nullptr;
    mState->error = nullptr;
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
}

}  // namespace zel
