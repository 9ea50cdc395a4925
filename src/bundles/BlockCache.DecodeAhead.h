#pragma once

// The block cache's decoding ahead (BlockCache.h, "Decoding ahead"): the records of the bundle in memory that the
// restore still needs are decoded on worker threads while the restore's thread takes the blocks in turn. Private to
// the block cache: its fetches (BlockCache.cpp) and the workers themselves (BlockCache.DecodeAhead.cpp) include it.

#include "bundles/BlockCache.h"
#include "bundles/WorkerThreads.h"
#include "crypto/KeyDerivation.h"
#include "foundation/CleanString.h"
#include "foundation/CountedWait.h"
#include "foundation/MemoryBuffer.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace zel {

// One block decoded ahead: its plaintext (locked at its length), or what the decoding threw. The worker that
// decodes it owns it until done is set (under the decoder's mutex); the restore's thread reads it only after that.
struct BlockCache::Decoded {
  std::int64_t blockId = INVALID_BLOCK_ID;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::unique_ptr<MemoryBuffer> plain;  // set when length is above 0
  std::uint64_t length = 0;
  std::exception_ptr error;
  std::size_t index = 0;  // in the batch
  int holder = 0;         // the worker that took it (under the decoder's mutex)
  bool encrypted = false;
  bool unbounded = false;  // decoded for a claim that waited, outside the limit
  // Set under the decoder's mutex: its worker has derived its key (batchKey, in the worker's group, null when the
  // batch gave none), it was begun, or a claim took it over from its worker to decode it on the restore's thread.
  const unsigned char* batchKey = nullptr;
  bool keyed = false;
  bool begun = false;
  bool claimedHere = false;
  bool done = false;
};

// The decoding workers and the batch they share: the workers take the next results not yet taken under the mutex,
// in the bundle's order, and decode them outside it. With a key a worker takes a whole group of records at once,
// whatever room there is, and derives their keys together (a key is a few bytes; its derivation is the cost); it
// then decodes each record of the group only while the plaintext decoded and not yet handed out, with the records
// being decoded counted at their stored size, is below the limit; while there is none it takes the next group and
// derives its keys, up to KEY_GROUPS_AHEAD groups held, so that the keys run ahead of the plaintext (the keys of the
// records never begun are wiped with the worker's others when its groups end). Without a key it takes one record,
// only then, and begins it at once. The restore's thread hands results out (Claim) and decodes one itself that no
// worker has taken yet. One a worker holds with its key derived and has not begun (it waits for room, or has others of
// its group to decode first), the restore's thread takes over and decodes with that key itself: waking the worker and
// waiting for it would cost more than the decoding. For one whose key is still being derived it waits, and that worker
// decodes it next, room or not (it is handed out at once and is not counted as held), or hands it over with its key; so
// the restore's thread never waits for room it alone can make. It starts a batch once none runs, and finishes the batch
// (stops the taking, drops the records taken and not begun, and waits for those being decoded) before the bundle's
// buffer changes or goes.
//
// Wake-ups, each once the lock is let go (a woken thread never waits at once for the lock its waker holds): a worker
// that waits for room is woken alone, one each time room is left after a record is done (a done record frees room
// when its plaintext is shorter than it), after a result handed out is kept rather than handed back, or after plaintext
// handed back is freed by a worker that does not begin a record in it itself; each that begins a record wakes the next
// while room is left. Plaintext handed back piles up: a worker waiting for room is woken for the pile once it reaches a
// quarter of the limit (until then the plaintext decoded ahead feeds the fetches, and a claim that must wait wakes
// them all), an idle one when it begins unless one watches; a worker frees what has piled up before it waits. A worker
// that freed a pile and finds no work watches (one at a time): it waits at most PILE_WATCH_MS and frees what piled up
// meanwhile, until a look finds nothing, so that a stream of hand-backs wakes no worker at all. All are woken by a new
// batch, a claim that waits, a claim that takes over the last record a worker held (that worker takes the next group),
// or Finish. The restore's thread is woken only when the result it waits for is done, its key is derived, or the last
// group ends while it finishes.
struct BlockCache::DecodeAhead {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  using KeyBytes = std::array<unsigned char, crypto::KDF_ITEM_KEY_SIZE>;
  enum class Claimed { Decoded, Here, HereWithKey };

  // A worker's whole life: it takes groups of the batch and decodes them until the workers end (index: its place).
  void Work(int index);

  // Adds the next records not taken yet, most of them, to the worker's group, in the bundle's order; false when none
  // was left. The caller holds the lock.
  bool TakeGroup(int index, std::size_t most, std::vector<Decoded*>& group);

  // The keys the worker derived for group[from] on (keyOf, null for none), for the claims to take over with; true when
  // a claim waits for one of them (the caller wakes it once the lock is let go). The caller holds the lock.
  bool PublishKeys(const std::vector<Decoded*>& group, std::size_t from,
                   const std::vector<const unsigned char*>& keyOf);

  // Whether a worker may begin a record within the limit; the caller holds the lock. Plaintext handed back and not
  // yet freed counts as held: it is still in memory.
  bool Room() const { return held + reserved + spentBytes < limit; }

  // Takes plaintext the restore's thread is done with (length bytes of it; decodedAhead: a result handed out by
  // Claim, else a block the cache kept), to be wiped and freed on a worker: the wipe of a block costs about as much
  // as its copy out, and the workers wait for room most of the time. It counts as held until freed, so the decoders
  // begin nothing while what waits to be freed fills the room. What is handed back piles up and is freed whole by the
  // worker woken for it, once the lock is let go: one waiting for room once the pile reaches a quarter of the limit
  // (until then the plaintext decoded ahead still feeds the fetches; a fetch that waits for a record wakes them all),
  // else an idle one when the pile begins and no worker watches for it (the watcher looks within PILE_WATCH_MS). A
  // worker that takes the lock frees the pile first: none waits while a pile does that it was not woken for, or will
  // be, or that it watches for.
  void Recycle(std::unique_ptr<MemoryBuffer> plain, std::uint64_t length, bool decodedAhead);

  // Room a handed-out result left without its plaintext being handed back (kept in memory, or dropped by a failure):
  // one worker waiting for room is woken to use it. Never throws.
  void WakeForRoom() noexcept;

  // Wipes and frees the plaintext handed back, outside the lock; false when there was none (the lock was then
  // held throughout). Its room is given up only once its memory is, and only its own: another worker may be
  // freeing what was handed back before, still counted meanwhile. A worker waiting for room is woken for the room
  // made when passOn is set; else the caller begins a record in it itself (Begin passes on what is left).
  bool FreeSpent(boost::unique_lock<boost::mutex>& lock, bool passOn);

  // A record begun within the limit: counted at its stored size until done. True when room is left for a worker
  // waiting for it, which the caller wakes once the lock is let go. The caller holds the lock.
  bool Begin(Decoded& result);

  void WaitIdle(boost::unique_lock<boost::mutex>& lock) { WaitCounted(workAdded, idleWaiters, lock); }
  // The watcher's wait: as WaitIdle, but at most PILE_WATCH_MS. A stop ends the watching (the thread ends).
  void WatchIdle(boost::unique_lock<boost::mutex>& lock);
  void WaitForRoom(boost::unique_lock<boost::mutex>& lock) { WaitCounted(roomMade, roomWaiters, lock); }

  // keyOf[i] = the derived key of group[i], from i = from on, when it is an encrypted record whose key came from the
  // batch, else null (DecodeBlock then derives it, or reports the record's fault). A batch pays only for two keys or
  // more.
  void DeriveKeys(const std::vector<Decoded*>& group, std::size_t from,
                  std::vector<std::array<unsigned char, crypto::KDF_SALT_SIZE>>& salts,
                  std::vector<std::array<unsigned char, crypto::KDF_ITEM_KEY_SIZE>>& keys,
                  std::vector<const unsigned char*>& keyOf, std::vector<const unsigned char*>& saltList,
                  std::vector<unsigned char*>& keyList) const;

  // Starts decoding every entry of results from the bundle's bytes with the key, on decoders workers; the bytes must
  // stay until Finish.
  void Start(const MemoryBuffer& bytes, const CleanString& password, const std::vector<Decoded*>& results,
             std::uint64_t bytesAhead, int decoders, const DecodeObserver& observer);

  // Hands the result out: Decoded once a worker decoded it (waiting for that: one block at most, no stop cuts the
  // wait short), its plaintext no longer counted as held. Otherwise no worker will decode it now and the caller
  // decodes the record itself: Here when no worker had taken it, or its worker's batch gave it no key; HereWithKey,
  // with the key copied to key, when its worker holds it with the key derived and has not begun it.
  Claimed Claim(Decoded& result, KeyBytes& key);

  // Stops the taking of the batch, if any, waits for the records being decoded, and lets go of the bundle's bytes
  // and the key. Never throws.
  void Finish() noexcept;

  // The workers started once: one per processor this process may use, at most kMostKeyedDecoders.
  static int MostDecoders();

  boost::mutex mutex;
  boost::condition_variable workAdded;  // a batch started
  boost::condition_variable roomMade;   // room freed, a claim waits, or Finish
  boost::condition_variable changed;    // the claimed result is done, or the last group ended while finishing
  // Guarded by mutex; the workers read bundle and key outside it while a batch runs.
  const MemoryBuffer* bundle = nullptr;
  CleanString key;
  std::vector<Decoded*> batch;
  std::vector<char> taken;        // by a worker, or by the restore's thread (Claim), which then decodes it itself
  std::vector<std::size_t> left;  // by worker: records of its group neither begun nor taken over by a claim
  std::size_t next = 0;           // no result before it is left to take
  std::uint64_t held = 0;         // plaintext bytes decoded and not yet handed out
  std::uint64_t reserved = 0;     // stored bytes of the records being decoded
  std::uint64_t limit = 1;
  std::size_t wanted = kNone;  // the index a claim waits for
  const Decoded* claiming = nullptr;
  DecodeObserver onStep;       // copied by each worker when it takes a group
  int active = 1;              // workers with a lower index take work
  std::uint64_t peakHeld = 0;  // held and handed back unfreed, since the start, for the tests
  std::uint64_t decodedAhead = 0;
  std::uint64_t derivedAlone = 0;  // encrypted records decoded without a key of a batch
  int busy = 0;                    // workers inside a group
  int roomWaiters = 0;
  int idleWaiters = 0;  // workers waiting for a batch
  // A worker watches for plaintext handed back: it frees what it finds, so a hand-back wakes no worker for it.
  bool watching = false;
  std::uint64_t handBackWakes = 0;  // wake-ups a hand-back made, for the tests
  // Plaintext handed back by the restore's thread (Recycle) and not yet freed, and its bytes; kept across batches.
  // Of those bytes, the ones still in spent (queued), not yet taken by a worker to free.
  std::vector<std::unique_ptr<MemoryBuffer>> spent;
  std::uint64_t spentBytes = 0;
  std::uint64_t spentAheadBytes = 0;  // of spentBytes, those handed out by Claim (peakHeld counts them)
  std::uint64_t queuedBytes = 0;
  std::uint64_t queuedAheadBytes = 0;
  bool stopping = false;  // Finish: nothing more is taken or begun
  // Last: the threads end before the members they use.
  WorkerThreads workers;
};

}  // namespace zel
