#include "restore/FileWriteBehind.h"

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

constexpr std::uint64_t kBufferReserve = 512;

}  // namespace

struct FileWriteBehind::State {
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (queue.empty() && !quit) {
        workAdded.wait(lock);
      }
      if (queue.empty()) {
        return;
      }
      MemoryBuffer* buffer = queue.front();
      BinaryStream* out = target;
      const bool skip = error != nullptr || discard;
      lock.unlock();
      std::exception_ptr failure;
      if (!skip) {
        try {
          const std::uint64_t length = buffer->GetLockedSize();
          if (length > 0) {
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
      queue.pop_front();
      free.push_back(buffer);
      changed.notify_all();
    }
  }

  // Waits until the queue is empty; the caller holds the lock.
  void Drain(std::unique_lock<std::mutex>& lock) {
    while (!queue.empty()) {
      changed.wait(lock);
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
  std::condition_variable changed;                     // a buffer was written
  std::vector<std::unique_ptr<MemoryBuffer>> buffers;  // every buffer ever made; freed with the state
  std::vector<MemoryBuffer*> free;
  std::deque<MemoryBuffer*> queue;
  MemoryBuffer* filling = nullptr;  // the restore's thread only
  BinaryStream* target = nullptr;
  std::exception_ptr error;
  bool discard = false;  // Abandon: what is queued is dropped, not written
  bool quit = false;
  std::thread thread;
};

FileWriteBehind::FileWriteBehind() : mState(std::make_unique<State>()) {}

FileWriteBehind::~FileWriteBehind() {
  Abandon();
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->quit = true;
    mState->workAdded.notify_all();
  }
  if (mState->thread.joinable()) {
    mState->thread.join();
  }
}

void FileWriteBehind::Begin(BinaryStream& target) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->Drain(lock);
  mState->target = &target;
  mState->error = nullptr;
  mState->filling = nullptr;
  if (!mState->thread.joinable()) {
    mState->thread = std::thread([state = mState.get()] { state->Run(); });
  }
}

MemoryBuffer& FileWriteBehind::Buffer() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  ZEL_ASSERT(mState->target != nullptr);
  mState->ThrowError(lock);
  if (mState->filling == nullptr) {
    while (mState->free.empty() && mState->buffers.size() >= QUEUE_DEPTH) {
      mState->changed.wait(lock);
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
  mState->workAdded.notify_all();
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
    mState->error = nullptr;
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
}

}  // namespace zel
