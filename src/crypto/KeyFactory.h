#pragma once

// zel::KeyFactory: derives encryption key/salt pairs ahead of use on the thread pool and hands them out in
// rotation. Each pair is a fresh 16-byte random salt and the 32 bytes PBKDF2-HMAC-SHA1 derives from the password
// and that salt at 10000 iterations (crypto::Kdf); a pair handed out is derived again at once in the background,
// by a task named "KDF gen(<index>)". Where the processor derives several keys in about the time of one
// (crypto::PreferredKdfBatch), every derivation, in a task or inline, makes a whole batch: the first key serves its
// pair or caller and the others are kept as spares (at most 128), which Get hands out when no pair is ready. A batch
// reserves its spares' places before it is derived and is cut to the room left, so no key is derived that cannot
// be kept, however many batches are derived at once; a generation that finds no room for a whole batch hands its
// pair a spare instead of deriving. A call that finds no pair ready asks the pool for a refill as well: a whole
// batch kept as spares (a task named "KDF ahead", at most two queued at once, none while the spares have no room for
// a batch), so that callers taking keys back to back (the encoding threads of a backup of small files) find keys
// made ahead on the pool rather than derive a batch on their own thread. Get never waits for a derivation that has not
// finished: it derives on the calling thread instead, so every salt and key it returns is correct whatever the pool
// does. The number of pairs changes only how much work is done ahead, never a byte.
//
// Derivers: DeriveAhead starts threads of the factory's own that keep the spares stocked (they add none past
// GetMaxStockCount(); with the batches kept for callers the spares reach GetMaxStockCount() + GetMaxSpareCount() at
// most), a whole batch at a time, at the processor's idle priority: they take only processor time no
// other thread of the machine wants, and a thread that becomes ready (the encoding, reading and walking threads of
// a backup) takes the processor from them at once. While they run, a pair's generation hands it a spare whenever
// there is one. On a machine with little idle processor time they fall behind: once fewer spares are left than the
// batches keep (GetMaxSpareCount()), the refill tasks on the pool take over as without them, and a caller that finds
// no spare still derives on its own thread.
//
// Ownership: the pairs, the spares and the password live in state shared with the generation and refill tasks, so a
// task that runs, fails or is dropped after the factory is gone touches nothing freed. The destructor stops the factory
// (a queued task that has not started skips its derivation) and does not wait for the pool's tasks; it joins the
// derivers, whose batches in progress are cut short (within about a 150th of a batch's work) and dropped. The
// taskmaster is borrowed and must outlive the factory.
//
// Waiting: WaitForKeyGeneration and WaitForAllKeyGeneration return once the pairs are settled: ready, or their
// generation failed, was dropped or cancelled by the pool, or the factory was stopped. They never wait for ever on
// a task that will not run. A pair whose generation did not deliver is derived inline by Get, which then queues
// a new generation for it.
//
// Threads: every member may be called from any thread. Get takes a ready pair under the hand-out lock; a pair that
// is not ready is derived on the calling thread outside it, so callers on several threads (a backup's encoding
// threads) derive at once and the derivations spread over the processors. Lock order: the hand-out lock, then the
// state's wait mutex; the pool is never called with either held, so that a caller queuing a task (and waking a
// worker) holds up no other caller. A deriver holds the spares' lock only to count places and move pointers, with no
// system call under it; but a deriver that another thread preempts right then holds up the callers that need the lock
// until it runs again, which on a machine with no idle processor takes a while: rare, as the lock is held so briefly.
//
// Errors: Get passes on the failures of the random source (crypto::GetRandomBytes) and of the derivation
// (crypto::Kdf); salt and key must be unlocked on entry (9001 otherwise). The factory's state is unchanged then.
// Failures inside a generation task go to the pool's handling of failed tasks and leave the pair to be derived
// inline; those of a refill task leave the spares as they were.

#include "foundation/CriticalSection.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zel {

class CleanString;
class MemoryBuffer;
class SecureString;
class Taskmaster;

class KeyFactory : private boost::noncopyable {
 public:
  // pairCount 0 asks for GetDefaultPairCount(). taskmaster must not be null (9001).
  KeyFactory(const SecureString& password, std::uint64_t pairCount, Taskmaster* taskmaster);
  KeyFactory(const CleanString& password, std::uint64_t pairCount, Taskmaster* taskmaster);
  // Stop(), without waiting.
  virtual ~KeyFactory();

  // One pair per processor the process may run on, at least 2 and at most 4 (the pool's workers serve other work too).
  static std::uint64_t GetDefaultPairCount();

  // salt = 16 random bytes, key = the 32 bytes derived from the password and salt; both locked (16 and 32).
  void Get(MemoryBuffer& salt, MemoryBuffer& key);

  // Blocks until the pair at index (below GetPairCount()) is settled; true when it is ready.
  bool WaitForKeyGeneration(std::uint64_t index);
  // WaitForKeyGeneration for every pair in index order; true when all are ready. The owner calls it before it
  // ends the factory when it wants the work in flight finished.
  bool WaitForAllKeyGeneration();

  // Starts threads derivers (0: one per processor the process may run on) that keep the spares stocked at the
  // processor's idle priority (see above). Once: later calls, and calls after Stop, do nothing. From the owner's
  // thread. A thread that cannot be started is logged and left out.
  void DeriveAhead(std::size_t threads);

  // Ends every wait, makes queued generation tasks skip their derivation and ends the derivers. Idempotent.
  void Stop();

  // The password the keys come from (a cipher context over the factory keeps a copy).
  const SecureString& GetPassword() const;

  std::uint64_t GetPairCount() const { return mInMemoryPairCount; }
  // Position of the next pair to hand out.
  std::uint64_t GetIndex() const;
  // Keys derived ahead beyond the pairs (the rest of batches), handed out when no pair is ready.
  std::size_t GetSpareCount() const;
  // The most spares that batches derived for callers, pairs and refills keep.
  static std::size_t GetMaxSpareCount();
  // The spares past which the derivers add none (DeriveAhead).
  static std::size_t GetMaxStockCount();
  // Keys the derivers' batches in progress will add (their places reserved).
  std::size_t GetDerivingAheadCount() const;
  // Keys derived so far, by the generation tasks and inline.
  std::uint64_t GetDerivedCount() const;

  struct State;

 private:
  void StartKeyGeneration();
  // A spare of an earlier batch into salt and key (unlocked); false when none is left.
  bool TakeSpare(MemoryBuffer& salt, MemoryBuffer& key);
  // A fresh pair derived on the calling thread (with spares for the next calls where batches pay).
  void DeriveInline(MemoryBuffer& salt, MemoryBuffer& key);
  // Queues the background derivation of the pending pair at index; position names the task ("KDF gen(position)").
  // Called with no lock held.
  void GenerateNextKeyPair(std::uint64_t index, std::uint64_t position);
  // Queues a refill of the spares (a whole batch derived on the pool, task "KDF ahead") when they have room for it
  // and few refills are queued. Called with no lock held. A refill that cannot be queued is left out.
  void RefillSpares();

  // Set at construction.
  const std::shared_ptr<State> mState;  // shared with the generation and refill tasks
  Taskmaster* const mTaskmaster;
  std::uint64_t mInMemoryPairCount;

  mutable CriticalSection mHandOutLock;
  std::uint64_t mIndex;  // guarded by mHandOutLock

  std::vector<std::thread> mDerivers;  // DeriveAhead's; the owner's thread only
};

}  // namespace zel
