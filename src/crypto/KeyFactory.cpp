#include "crypto/KeyFactory.h"

#include "crypto/KeyDerivation.h"
#include "crypto/Random.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/format.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace zel {

// One pre-derived pair. Settled means ready or failed; a pending pair has exactly one generation in flight, whose
// number is mGeneration.
struct KeySaltPair {
  KeySaltPair()
      : key(crypto::KDF_ITEM_KEY_SIZE, MemoryBuffer::kDefaultMaxCapacity, true),
        salt(crypto::KDF_SALT_SIZE, MemoryBuffer::kDefaultMaxCapacity, true) {}
  virtual ~KeySaltPair() = default;

  // Guarded by State::mWaitMutex.
  MemoryBuffer key;
  MemoryBuffer salt;
  bool mIsValid = false;
  bool mFailed = false;
  std::uint64_t mGeneration = 0;
  boost::condition_variable mReady;  // woken when the pair settles or the factory stops
};

struct KeyFactory::State {
  explicit State(const SecureString& secret) : password(secret) {}

  // Set at construction, read-only afterwards.
  const SecureString password;
  std::vector<std::unique_ptr<KeySaltPair>> pairs;

  boost::mutex mWaitMutex;
  bool mStopped = false;  // guarded by mWaitMutex

  // With mWaitMutex held: settles the pair when generation is still its current one.
  void SettleLocked(std::uint64_t index, std::uint64_t generation, bool failed) {
    KeySaltPair& pair = *pairs[index];
    if (pair.mGeneration == generation && !pair.mIsValid) {
      pair.mFailed = failed;
      pair.mReady.notify_all();
    }
  }
};

namespace {

constexpr std::uint64_t kMaxDefaultPairs = 4;
constexpr std::uint64_t kMinDefaultPairs = 2;

MemoryBuffer MakeCleanBuffer(std::uint64_t reserved) {
  return MemoryBuffer(reserved, MemoryBuffer::kDefaultMaxCapacity, true);
}

// The record of one queued generation. Whatever happens to the task, the last copy of its work function takes
// this record with it; a generation that never finished then marks its pair failed, so no waiter waits for it.
struct GenerationTicket {
  GenerationTicket(std::shared_ptr<KeyFactory::State> state, std::uint64_t index, std::uint64_t generation)
      : mState(std::move(state)), mIndex(index), mGeneration(generation) {}

  ~GenerationTicket() {
    if (mFinished) {
      return;
    }
    try {
      boost::lock_guard<boost::mutex> lock(mState->mWaitMutex);
      mState->SettleLocked(mIndex, mGeneration, true);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor has nobody to tell; the waiters then rely on Stop
    }
  }

  GenerationTicket(const GenerationTicket&) = delete;
  GenerationTicket& operator=(const GenerationTicket&) = delete;

  const std::shared_ptr<KeyFactory::State> mState;
  const std::uint64_t mIndex;
  const std::uint64_t mGeneration;
  bool mFinished = false;  // written only by the one run of the task
};

// The work of one generation task: derives into buffers of its own and publishes them under the wait mutex.
class AsyncKeyGenerationTask {
 public:
  explicit AsyncKeyGenerationTask(std::shared_ptr<GenerationTicket> ticket) : mTicket(std::move(ticket)) {}

  void operator()() const {
    GenerationTicket& ticket = *mTicket;
    KeyFactory::State& state = *ticket.mState;
    {
      boost::lock_guard<boost::mutex> lock(state.mWaitMutex);
      if (state.mStopped) {
        ticket.mFinished = true;  // nobody waits any more; the pair stays pending
        return;
      }
    }
    try {
      MemoryBuffer salt = MakeCleanBuffer(crypto::KDF_SALT_SIZE);
      MemoryBuffer key = MakeCleanBuffer(crypto::KDF_ITEM_KEY_SIZE);
      crypto::GetRandomBytes(salt, crypto::KDF_SALT_SIZE);
      {
        const CleanString password = state.password.Get();
        crypto::Kdf(password, salt, key, crypto::KDF_ITEM_KEY_SIZE, crypto::KDF_ITEM_ITERATIONS);
      }
      boost::lock_guard<boost::mutex> lock(state.mWaitMutex);
      KeySaltPair& pair = *state.pairs[ticket.mIndex];
      if (!state.mStopped && pair.mGeneration == ticket.mGeneration && !pair.mIsValid) {
        pair.key = key;
        pair.salt = salt;
        pair.mIsValid = true;
        pair.mFailed = false;
        pair.mReady.notify_all();
      }
      ticket.mFinished = true;
    } catch (...) {
      // Settled as failed at once rather than when the pool lets go of the task; the pool logs the failure.
      {
        boost::lock_guard<boost::mutex> lock(state.mWaitMutex);
        state.SettleLocked(ticket.mIndex, ticket.mGeneration, true);
      }
      ticket.mFinished = true;
      throw;
    }
  }

 private:
  std::shared_ptr<GenerationTicket> mTicket;
};

}  // namespace

KeyFactory::KeyFactory(const SecureString& password, std::uint64_t pairCount, Taskmaster* taskmaster)
    : mState(std::make_shared<State>(password)), mTaskmaster(taskmaster), mInMemoryPairCount(pairCount), mIndex(0) {
  ZEL_ASSERT_NOT_NULL(taskmaster);
  StartKeyGeneration();
}

KeyFactory::KeyFactory(const CleanString& password, std::uint64_t pairCount, Taskmaster* taskmaster)
    : KeyFactory(SecureString(password), pairCount, taskmaster) {}

KeyFactory::~KeyFactory() {
  Stop();
}

std::uint64_t KeyFactory::GetDefaultPairCount() {
  const std::uint64_t processors = std::thread::hardware_concurrency();
  return std::clamp(processors, kMinDefaultPairs, kMaxDefaultPairs);
}

void KeyFactory::StartKeyGeneration() {
  if (mInMemoryPairCount == 0) {
    mInMemoryPairCount = GetDefaultPairCount();
  }
  mState->pairs.reserve(mInMemoryPairCount);
  for (std::uint64_t i = 0; i < mInMemoryPairCount; ++i) {
    mState->pairs.push_back(std::make_unique<KeySaltPair>());
  }
  for (std::uint64_t i = 0; i < mInMemoryPairCount; ++i) {
    GenerateNextKeyPair(i);
  }
}

void KeyFactory::GenerateNextKeyPair(std::uint64_t index) {
  std::uint64_t generation = 0;
  {
    boost::lock_guard<boost::mutex> lock(mState->mWaitMutex);
    const KeySaltPair& pair = *mState->pairs[index];
    ZEL_ASSERT(!pair.mIsValid);
    generation = pair.mGeneration;
  }
  const std::string name = (boost::format("KDF gen(%1%)") % mIndex).str();
  auto ticket = std::make_shared<GenerationTicket>(mState, index, generation);
  // Not under the wait mutex: a pool that drops the task at once ends the ticket, which takes that mutex.
  mTaskmaster->Queue(new Task(name, AsyncKeyGenerationTask(std::move(ticket)), IMMEDIATE_SCHEDULE));
}

void KeyFactory::Get(MemoryBuffer& salt, MemoryBuffer& key) {
  CriticalSection::ScopedLock handOut(mHandOutLock);
  const std::uint64_t index = mIndex % mInMemoryPairCount;
  bool ready = false;
  bool failed = false;
  {
    boost::lock_guard<boost::mutex> lock(mState->mWaitMutex);
    KeySaltPair& pair = *mState->pairs[index];
    ready = pair.mIsValid;
    failed = pair.mFailed;
    if (ready) {
      key.Write(pair.key, 0, 0, crypto::KDF_ITEM_KEY_SIZE);
      salt.Write(pair.salt, 0, 0, crypto::KDF_SALT_SIZE);
      pair.mIsValid = false;
      pair.key.Unlock();
      pair.salt.Unlock();
      pair.key.WipeAll();
      pair.salt.WipeAll();
      ++pair.mGeneration;
    }
  }

  if (ready) {
    GenerateNextKeyPair(index);
    ++mIndex;
    if (mIndex % mInMemoryPairCount == 0) {
      mIndex = 0;
    }
    ZEL_ASSERT_LT(mIndex, mInMemoryPairCount);
  } else {
    // Derived here rather than waited for: the pending derivation may be queued behind other work.
    crypto::GetRandomBytes(salt, crypto::KDF_SALT_SIZE);
    {
      const CleanString password = mState->password.Get();
      crypto::Kdf(password, salt, key, crypto::KDF_ITEM_KEY_SIZE, crypto::KDF_ITEM_ITERATIONS);
    }
    if (failed) {
      // Its generation came to nothing (failed, dropped or cancelled): try the pool again for the next round.
      bool requeue = false;
      {
        boost::lock_guard<boost::mutex> lock(mState->mWaitMutex);
        KeySaltPair& pair = *mState->pairs[index];
        if (!mState->mStopped && pair.mFailed) {
          pair.mFailed = false;
          ++pair.mGeneration;
          requeue = true;
        }
      }
      if (requeue) {
        GenerateNextKeyPair(index);
      }
    }
  }
  key.Lock(crypto::KDF_ITEM_KEY_SIZE, 0);
  salt.Lock(crypto::KDF_SALT_SIZE, 0);
}

bool KeyFactory::WaitForKeyGeneration(std::uint64_t index) {
  ZEL_ASSERT_LT(index, mInMemoryPairCount);
  boost::unique_lock<boost::mutex> lock(mState->mWaitMutex);
  KeySaltPair& pair = *mState->pairs[index];
  while (!pair.mIsValid && !pair.mFailed && !mState->mStopped) {
    pair.mReady.wait(lock);
  }
  return pair.mIsValid;
}

bool KeyFactory::WaitForAllKeyGeneration() {
  bool allReady = true;
  for (std::uint64_t i = 0; i < mInMemoryPairCount; ++i) {
    allReady = WaitForKeyGeneration(i) && allReady;
  }
  return allReady;
}

void KeyFactory::Stop() {
  boost::lock_guard<boost::mutex> lock(mState->mWaitMutex);
  mState->mStopped = true;
  for (const auto& pair : mState->pairs) {
    pair->mReady.notify_all();
  }
}

const SecureString& KeyFactory::GetPassword() const {
  return mState->password;
}

std::uint64_t KeyFactory::GetIndex() const {
  CriticalSection::ScopedLock handOut(mHandOutLock);
  return mIndex;
}

}  // namespace zel
