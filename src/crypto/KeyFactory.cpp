#include "crypto/KeyFactory.h"

#include "crypto/KeyDerivation.h"
#include "crypto/Random.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/Log.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Processors.h"
#include "os/Helpers.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/format.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zel {

namespace {

// Spare keys that batches derived for callers, pairs and refills keep at most: room for a whole batch from each of a
// dozen derivations at once (the pairs' and the encoding threads'), so that a burst of small blocks does not cut
// batches short.
constexpr std::size_t kMaxSpares = 128;
// Spare keys the derivers keep ahead: about a third of a second of derivation on one processor, some 100 ms of a
// backup of small files on six processors (about 5,000 keys a second).
constexpr std::size_t kMaxStock = 512;

}  // namespace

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

  std::atomic<std::uint64_t> derived{0};  // keys derived, for the counts

  // Keys a batch derived beyond the one its caller needed, handed out before anything is derived again. A batch
  // reserves its spares' places before it is derived, so that batches derived at once (a burst of small blocks on
  // every encoding thread) never make more keys than the spares can keep: no key derived is thrown away.
  // A standard mutex and condition variable: a thread waiting on a boost condition variable holds a lock of the
  // variable's own while it lets go of the mutex, which an idle-priority deriver preempted right then would keep
  // from every caller's wake-up under the mutex.
  std::mutex mSpareMutex;
  std::vector<std::unique_ptr<KeySaltPair>> spares;  // guarded by mSpareMutex; capacity reserved up front
  std::size_t reserved = 0;                          // places promised to batches being derived; guarded by mSpareMutex
  std::size_t refills = 0;                           // refill tasks queued and not yet ended; guarded by mSpareMutex

  // The derivers (DeriveAhead): threads of the factory's own that keep the spares stocked at the processor's idle
  // priority. Guarded by mSpareMutex: whether they were started; a deriver waits on roomForBatch while the spares have
  // no room for its batch. stopDerivations: whether they are to end, set once under mSpareMutex (so that a wait on
  // roomForBatch sees it) and read without it by a batch in progress, which it cuts short.
  bool deriving = false;
  // Places the derivers' batches in progress hold, apart from reserved: the batches for callers, pairs and refills
  // are bounded by the spares and their own places only, so that derivers that fall behind (many of them, on a large
  // machine, each holding a batch's places while it gets no processor) never keep them from deriving as without
  // derivers. Guarded by mSpareMutex.
  std::size_t derivingReserved = 0;
  std::condition_variable roomForBatch;
  std::atomic<bool> stopDerivations{false};

  // With mSpareMutex held: wakes a deriver when the spares, counting the places reserved, have room for its batch.
  void NotifyRoomLocked() {
    if (deriving && !stopDerivations && spares.size() + reserved + derivingReserved + DeriverBatch() <= kMaxStock) {
      roomForBatch.notify_one();
    }
  }

  // The keys a deriver makes at a time: a whole batch, or one where the processor derives no batches.
  static std::size_t DeriverBatch() { return std::max<std::size_t>(1, crypto::PreferredKdfBatch()); }

  // Whether a refill should be queued, then counted as queued until its ticket ends: while the spares, counting the
  // places reserved, have room for a whole batch and fewer than maxRefills refills are queued. Never on a processor
  // without batches (it keeps no spares).
  bool ReserveRefill(std::size_t maxSpares, std::size_t maxRefills) {
    const std::size_t batch = crypto::PreferredKdfBatch();
    if (batch <= 1) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mSpareMutex);
    if (refills >= maxRefills || spares.size() + reserved + batch > maxSpares) {
      return false;
    }
    ++refills;
    return true;
  }

  // How many keys a derivation for one caller should make, their places among the spares reserved: a whole batch
  // where the processor derives several in about the time of one, fewer when the spares, counting the places
  // reserved, have no room for the rest. KeepSpares gives the places back.
  std::size_t ReserveBatch(std::size_t maxSpares) {
    const std::size_t batch = crypto::PreferredKdfBatch();
    if (batch <= 1) {
      return 1;
    }
    std::lock_guard<std::mutex> lock(mSpareMutex);
    const std::size_t taken = spares.size() + reserved;
    const std::size_t room = maxSpares > taken ? maxSpares - taken : 0;
    const std::size_t extra = std::min(batch - 1, room);
    reserved += extra;
    return 1 + extra;
  }

  // Places for a whole batch of spares (a refill), reserved when the spares, counting the places reserved, have room
  // for it: the batch's size, or 0 (nothing reserved). KeepAllSpares gives the places back.
  std::size_t ReserveWholeBatch(std::size_t maxSpares) {
    const std::size_t batch = crypto::PreferredKdfBatch();
    std::lock_guard<std::mutex> lock(mSpareMutex);
    if (batch <= 1 || spares.size() + reserved + batch > maxSpares) {
      return 0;
    }
    reserved += batch;
    return batch;
  }

  // Ends the reservation of a refill of keys keys (ReserveWholeBatch): keeps every key of fresh as a spare (fresh
  // empty: the derivation failed, the places are only given back). Never throws.
  void KeepAllSpares(std::vector<std::unique_ptr<KeySaltPair>>& fresh, std::size_t keys) {
    std::lock_guard<std::mutex> lock(mSpareMutex);
    reserved -= keys;
    for (auto& pair : fresh) {
      spares.push_back(std::move(pair));  // within the capacity reserved: no allocation
    }
    NotifyRoomLocked();
  }

  // Ends a deriver's batch of keys keys: keeps every key of fresh as a spare (fresh empty: cut short or failed, the
  // places are only given back). No wake-up under the lock, which an idle-priority thread holds here: keeping keys
  // leaves the room as it was, and a batch given back wakes another deriver after the lock is let go. Never throws.
  void KeepDerived(std::vector<std::unique_ptr<KeySaltPair>>& fresh, std::size_t keys) {
    bool givenBack = false;
    {
      std::lock_guard<std::mutex> lock(mSpareMutex);
      derivingReserved -= keys;
      for (auto& pair : fresh) {
        spares.push_back(std::move(pair));  // within the capacity reserved: no allocation
      }
      givenBack = fresh.empty() && !stopDerivations;
    }
    if (givenBack) {
      roomForBatch.notify_one();
    }
  }

  // A spare for a generation to hand to its pair instead of deriving: any spare while the derivers keep them
  // stocked; otherwise only while the spares, counting the places reserved, have no room for a whole batch, so that
  // keys are then made ahead no faster than they are taken. Null otherwise.
  std::unique_ptr<KeySaltPair> TakeSpareWhenStocked(std::size_t maxSpares) {
    const std::size_t batch = crypto::PreferredKdfBatch();
    std::lock_guard<std::mutex> lock(mSpareMutex);
    if (spares.empty() || (!deriving && spares.size() + reserved + batch - 1 <= maxSpares)) {
      return nullptr;
    }
    std::unique_ptr<KeySaltPair> spare = std::move(spares.back());
    spares.pop_back();
    NotifyRoomLocked();
    return spare;
  }

  // Ends the reservation of a batch of keys keys (ReserveBatch): keeps fresh[1..] as spares in the places it
  // reserved (fresh empty: the derivation failed, the places are only given back). Never throws.
  void KeepSpares(std::vector<std::unique_ptr<KeySaltPair>>& fresh, std::size_t keys) {
    std::lock_guard<std::mutex> lock(mSpareMutex);
    reserved -= keys - 1;
    for (std::size_t i = 1; i < fresh.size(); ++i) {
      spares.push_back(std::move(fresh[i]));  // within the capacity reserved: no allocation
    }
    NotifyRoomLocked();
  }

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
// Refill tasks queued at once at most: with the pairs' generations, enough to keep the spares stocked while the
// encoding threads take keys back to back, without filling the pool that also runs the uploads.
constexpr std::size_t kMaxRefills = 2;

// count fresh pairs from the password: every salt fresh from the random source, the keys derived in one batch
// (count of 1 without stop: the single-key derivation). stop set during the derivation: none (empty).
std::vector<std::unique_ptr<KeySaltPair>> DeriveFreshPairs(const CleanString& password, std::size_t count,
                                                           const std::atomic<bool>* stop = nullptr) {
  std::vector<std::unique_ptr<KeySaltPair>> pairs;
  std::vector<const unsigned char*> salts;
  std::vector<unsigned char*> keys;
  for (std::size_t i = 0; i < count; ++i) {
    pairs.push_back(std::make_unique<KeySaltPair>());
    crypto::GetRandomBytes(pairs.back()->salt, crypto::KDF_SALT_SIZE);
  }
  if (count == 1 && stop == nullptr) {
    crypto::Kdf(password, pairs.front()->salt, pairs.front()->key, crypto::KDF_ITEM_KEY_SIZE,
                crypto::KDF_ITEM_ITERATIONS);
    return pairs;
  }
  for (const auto& pair : pairs) {
    salts.push_back(pair->salt.RawDataConst(crypto::KDF_SALT_SIZE, 0));
    keys.push_back(pair->key.RawData(crypto::KDF_ITEM_KEY_SIZE, 0));
  }
  if (!crypto::Pbkdf2HmacSha1Batch(password, salts.data(), crypto::KDF_SALT_SIZE, count, crypto::KDF_ITEM_ITERATIONS,
                                   keys.data(), crypto::KDF_ITEM_KEY_SIZE, stop)) {
    return {};  // cut short: the buffers are not keys, and go with their wiping destructors
  }
  for (const auto& pair : pairs) {
    pair->key.Lock(crypto::KDF_ITEM_KEY_SIZE, 0);
  }
  return pairs;
}

// A batch for one caller, derived with its spares' places reserved and kept as spares afterwards: the caller's key
// first in the result. The places are given back however the derivation ends.
std::vector<std::unique_ptr<KeySaltPair>> DeriveBatch(KeyFactory::State& state) {
  const std::size_t keys = state.ReserveBatch(kMaxSpares);
  std::vector<std::unique_ptr<KeySaltPair>> fresh;
  try {
    const CleanString password = state.password.Get();
    fresh = DeriveFreshPairs(password, keys);
  } catch (...) {
    state.KeepSpares(fresh, keys);
    throw;
  }
  state.derived += fresh.size();
  state.KeepSpares(fresh, keys);
  return fresh;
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
      // A whole batch costs about what one key does: the pair takes the first, the spares the others (before the
      // pair is published, so that whoever waited for the pair finds them too).
      std::vector<std::unique_ptr<KeySaltPair>> fresh;
      if (std::unique_ptr<KeySaltPair> spare = state.TakeSpareWhenStocked(kMaxSpares)) {
        fresh.push_back(std::move(spare));
      } else {
        fresh = DeriveBatch(state);
      }
      boost::lock_guard<boost::mutex> lock(state.mWaitMutex);
      KeySaltPair& pair = *state.pairs[ticket.mIndex];
      if (!state.mStopped && pair.mGeneration == ticket.mGeneration && !pair.mIsValid) {
        pair.key = fresh.front()->key;
        pair.salt = fresh.front()->salt;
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

// The record of one queued refill: whatever happens to the task (run, failed, dropped by the pool), the last copy of
// its work function takes this record with it and ends the refill's count.
struct RefillTicket {
  explicit RefillTicket(std::shared_ptr<KeyFactory::State> state) : mState(std::move(state)) {}

  ~RefillTicket() {
    try {
      std::lock_guard<std::mutex> lock(mState->mSpareMutex);
      --mState->refills;
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor has nobody to tell; one refill fewer is queued later
    }
  }

  RefillTicket(const RefillTicket&) = delete;
  RefillTicket& operator=(const RefillTicket&) = delete;

  const std::shared_ptr<KeyFactory::State> mState;
};

// The work of one refill task: a whole batch kept as spares, so that the encoding threads take keys made ahead on
// the pool instead of deriving a batch themselves while they hold a block. Skipped once the factory has stopped or
// when the spares have no room left for a whole batch.
class AsyncSpareRefillTask {
 public:
  explicit AsyncSpareRefillTask(std::shared_ptr<RefillTicket> ticket) : mTicket(std::move(ticket)) {}

  void operator()() const {
    KeyFactory::State& state = *mTicket->mState;
    {
      boost::lock_guard<boost::mutex> lock(state.mWaitMutex);
      if (state.mStopped) {
        return;
      }
    }
    const std::size_t keys = state.ReserveWholeBatch(kMaxSpares);
    if (keys == 0) {
      return;
    }
    std::vector<std::unique_ptr<KeySaltPair>> fresh;
    try {
      const CleanString password = state.password.Get();
      fresh = DeriveFreshPairs(password, keys);
    } catch (...) {
      state.KeepAllSpares(fresh, keys);
      throw;
    }
    state.derived += fresh.size();
    state.KeepAllSpares(fresh, keys);
  }

 private:
  std::shared_ptr<RefillTicket> mTicket;
};

// The loop of one deriver: whole batches kept as spares while the spares have room for one, at the processor's idle
// priority, until the factory stops (a batch in progress is then cut short and dropped). A failure (the random
// source, memory) ends this deriver only: the factory goes on through its pairs and its callers.
void DeriveAheadLoop(const std::shared_ptr<KeyFactory::State>& state) {
  {
    // Under the lock and only while the factory runs: its end moves the derivers back to the normal class after
    // it has stopped them, so none can leave the normal class after that and keep the join waiting.
    std::lock_guard<std::mutex> lock(state->mSpareMutex);
    if (state->stopDerivations) {
      return;
    }
    SetCurrentThreadIdle();
  }
  const std::size_t batch = KeyFactory::State::DeriverBatch();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(state->mSpareMutex);
      while (!state->stopDerivations &&
             state->spares.size() + state->reserved + state->derivingReserved + batch > kMaxStock) {
        state->roomForBatch.wait(lock);
      }
      if (state->stopDerivations) {
        return;
      }
      state->derivingReserved += batch;
    }
    std::vector<std::unique_ptr<KeySaltPair>> fresh;
    try {
      const CleanString password = state->password.Get();
      fresh = DeriveFreshPairs(password, batch, &state->stopDerivations);
    } catch (const std::exception& e) {
      state->KeepDerived(fresh, batch);  // nothing derived: the places only go back
      ZEL_LOG_ERROR("Deriving keys ahead failed; the factory derives on without this thread: " << e.what());
      return;
    } catch (...) {
      state->KeepDerived(fresh, batch);
      ZEL_LOG_ERROR("Deriving keys ahead failed; the factory derives on without this thread");
      return;
    }
    const bool cut = fresh.empty();
    state->derived += fresh.size();
    state->KeepDerived(fresh, batch);
    if (cut) {
      return;
    }
  }
}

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
  // A deriver ends within about a 150th of a batch once stopped: its batch is cut short. On a machine with no idle
  // processor it may wait long for that little, so it is moved back to the normal class first where the process may
  // do so (privileged); otherwise the join waits for its idle share.
  for (std::thread& deriver : mDerivers) {
    SetThreadNormal(deriver);
  }
  for (std::thread& deriver : mDerivers) {
    deriver.join();
  }
}

std::uint64_t KeyFactory::GetDefaultPairCount() {
  const std::uint64_t processors = UsableProcessorCount();
  return std::clamp(processors, kMinDefaultPairs, kMaxDefaultPairs);
}

void KeyFactory::StartKeyGeneration() {
  if (mInMemoryPairCount == 0) {
    mInMemoryPairCount = GetDefaultPairCount();
  }
  mState->pairs.reserve(mInMemoryPairCount);
  // Every spare and every place reserved, so that keeping keys never allocates: the derivers keep the total within
  // kMaxStock when they reserve, and the other batches keep the spares and their own places within kMaxSpares when
  // they reserve, so the total never passes the sum.
  mState->spares.reserve(kMaxSpares + kMaxStock);
  for (std::uint64_t i = 0; i < mInMemoryPairCount; ++i) {
    mState->pairs.push_back(std::make_unique<KeySaltPair>());
  }
  for (std::uint64_t i = 0; i < mInMemoryPairCount; ++i) {
    GenerateNextKeyPair(i, mIndex);
  }
}

void KeyFactory::GenerateNextKeyPair(std::uint64_t index, std::uint64_t position) {
  std::uint64_t generation = 0;
  {
    boost::lock_guard<boost::mutex> lock(mState->mWaitMutex);
    const KeySaltPair& pair = *mState->pairs[index];
    ZEL_ASSERT(!pair.mIsValid);
    generation = pair.mGeneration;
  }
  const std::string name = (boost::format("KDF gen(%1%)") % position).str();
  auto ticket = std::make_shared<GenerationTicket>(mState, index, generation);
  // Not under the wait mutex: a pool that drops the task at once ends the ticket, which takes that mutex.
  mTaskmaster->Queue(new Task(name, AsyncKeyGenerationTask(std::move(ticket)), IMMEDIATE_SCHEDULE));
}

void KeyFactory::DeriveAhead(std::size_t threads) {
  {
    std::lock_guard<std::mutex> lock(mState->mSpareMutex);
    if (mState->deriving || mState->stopDerivations) {
      return;
    }
    mState->deriving = true;
  }
  if (threads == 0) {
    threads = std::max(1u, UsableProcessorCount());
  }
  // A thread that cannot be started leaves the others (and the pairs and callers) to do the work.
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      mDerivers.emplace_back([state = mState] { DeriveAheadLoop(state); });
    }
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Could not start a thread deriving keys ahead: " << e.what());
  }
}

void KeyFactory::RefillSpares() {
  if (!mState->ReserveRefill(kMaxSpares, kMaxRefills)) {
    return;
  }
  std::shared_ptr<RefillTicket> ticket;
  try {
    ticket = std::make_shared<RefillTicket>(mState);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a refill not queued is only work not done ahead
    std::lock_guard<std::mutex> lock(mState->mSpareMutex);
    --mState->refills;
    return;
  }
  try {
    // A task that cannot be queued takes its ticket with it, which ends the count.
    mTaskmaster->Queue(new Task("KDF ahead", AsyncSpareRefillTask(std::move(ticket)), IMMEDIATE_SCHEDULE));
  } catch (...) {  // NOLINT(bugprone-empty-catch): as above
  }
}

void KeyFactory::Get(MemoryBuffer& salt, MemoryBuffer& key) {
  std::uint64_t index = 0;
  std::uint64_t position = 0;
  bool ready = false;
  bool failed = false;
  {
    CriticalSection::ScopedLock handOut(mHandOutLock);
    index = mIndex % mInMemoryPairCount;
    position = mIndex;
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
      ++mIndex;
      if (mIndex % mInMemoryPairCount == 0) {
        mIndex = 0;
      }
      ZEL_ASSERT_LT(mIndex, mInMemoryPairCount);
    }
  }

  if (ready) {
    // Queued after the hand-out lock is let go: the pool's queue and its wake-up are no reason for the other
    // callers to wait. The pair is pending until then, and a pending pair is never handed out.
    GenerateNextKeyPair(index, position);
  } else {
    // Derived here rather than waited for: the pending derivation may be queued behind other work. Outside the
    // hand-out lock, so that callers on several threads derive at once; a batch at a time where the processor
    // derives several keys in about the time of one, the others kept for the next calls.
    if (!TakeSpare(salt, key)) {
      DeriveInline(salt, key);
    }
    // Keys are taken faster than the pairs come back: the pool derives spares ahead, so that the next calls find
    // them rather than derive on their own thread.
    RefillSpares();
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
        GenerateNextKeyPair(index, GetIndex());
      }
    }
  }
  key.Lock(crypto::KDF_ITEM_KEY_SIZE, 0);
  salt.Lock(crypto::KDF_SALT_SIZE, 0);
}

bool KeyFactory::TakeSpare(MemoryBuffer& salt, MemoryBuffer& key) {
  std::unique_ptr<KeySaltPair> spare;
  {
    std::lock_guard<std::mutex> lock(mState->mSpareMutex);
    if (mState->spares.empty()) {
      return false;
    }
    spare = std::move(mState->spares.back());
    mState->spares.pop_back();
    mState->NotifyRoomLocked();
  }
  key.Write(spare->key, 0, 0, crypto::KDF_ITEM_KEY_SIZE);
  salt.Write(spare->salt, 0, 0, crypto::KDF_SALT_SIZE);
  return true;
}

void KeyFactory::DeriveInline(MemoryBuffer& salt, MemoryBuffer& key) {
  // The caller's pair first, then the spares.
  const std::vector<std::unique_ptr<KeySaltPair>> fresh = DeriveBatch(*mState);
  key.Write(fresh.front()->key, 0, 0, crypto::KDF_ITEM_KEY_SIZE);
  salt.Write(fresh.front()->salt, 0, 0, crypto::KDF_SALT_SIZE);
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
  {
    std::lock_guard<std::mutex> lock(mState->mSpareMutex);
    mState->stopDerivations = true;
    mState->roomForBatch.notify_all();
  }
  boost::lock_guard<boost::mutex> lock(mState->mWaitMutex);
  mState->mStopped = true;
  for (const auto& pair : mState->pairs) {
    pair->mReady.notify_all();
  }
}

const SecureString& KeyFactory::GetPassword() const {
  return mState->password;
}

std::size_t KeyFactory::GetSpareCount() const {
  std::lock_guard<std::mutex> lock(mState->mSpareMutex);
  return mState->spares.size();
}

std::size_t KeyFactory::GetMaxSpareCount() {
  return kMaxSpares;
}

std::size_t KeyFactory::GetMaxStockCount() {
  return kMaxStock;
}

std::size_t KeyFactory::GetDerivingAheadCount() const {
  std::lock_guard<std::mutex> lock(mState->mSpareMutex);
  return mState->derivingReserved;
}

std::uint64_t KeyFactory::GetDerivedCount() const {
  return mState->derived.load();
}

std::uint64_t KeyFactory::GetIndex() const {
  CriticalSection::ScopedLock handOut(mHandOutLock);
  return mIndex;
}

}  // namespace zel
