#include "bundles/BlockCache.h"

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BlockCodec.h"
#include "bundles/BundleManager.h"
#include "bundles/VaultHelpers.h"
#include "bundles/WorkerThreads.h"
#include "crypto/KeyDerivation.h"
#include "crypto/SecureString.h"
#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/NullStream.h"
#include "foundation/RawMemoryStream.h"
#include "os/Environment.h"
#include "vaultdb/Block.h"
#include "vaultdb/VaultDb.h"

#include <boost/chrono/duration.hpp>
#include <boost/format.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

namespace zel {
namespace {

constexpr std::uint64_t kScratchReserve = 512;
// Decoders of a volume without a key (inflating only), and the most of an encrypted one (key derivation).
constexpr int kPlainDecoders = 4;
constexpr int kMostKeyedDecoders = 8;

// Whether something is at the path, and whether it is a real folder (not a link to one).
bool StatEntry(WindowsFs& fs, const Path& path, bool& realDirectory) {
  FileStat stat;
  if (!fs.Stat(path, stat)) {
    return false;
  }
  realDirectory = stat.mIsDirectory && !stat.mIsSymlink && !stat.mIsJunction;
  return true;
}

}  // namespace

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

  void Work(int index) {
    // Made with the first record, with room for the largest block from the start (a clean buffer that grows leaves
    // each smaller mapping behind in the heap), so that a worker that never decodes holds none. The result keeps a
    // copy of the plaintext's own size.
    std::unique_ptr<MemoryBuffer> scratch;
    std::unique_ptr<MemoryBuffer> out;
    // A batch of keys costs about as much as one key alone.
    const std::size_t groupLimit = std::max<std::size_t>(1, crypto::PreferredKdfBatch());
    std::vector<Decoded*> group;
    std::vector<char> pending;
    // Sized once for every group a worker may hold: the records point at their keys in place.
    const std::size_t mostHeld = groupLimit * KEY_GROUPS_AHEAD;
    std::vector<std::array<unsigned char, crypto::KDF_SALT_SIZE>> salts(mostHeld);
    std::vector<std::array<unsigned char, crypto::KDF_ITEM_KEY_SIZE>> keys(mostHeld);
    std::vector<const unsigned char*> keyOf(mostHeld);
    std::vector<const unsigned char*> saltList;
    std::vector<unsigned char*> keyList;
    DecodeObserver observer;
    bool begunAtTake = false;
    // This worker is the one that watches for plaintext handed back (watching, under the lock).
    bool watcher = false;
    for (;;) {
      group.clear();
      bool wakeNext = false;
      {
        boost::unique_lock<boost::mutex> lock(mutex);
        bool freed = false;
        for (;;) {
          if (FreeSpent(lock, true)) {
            freed = true;
            continue;  // the lock was let go meanwhile
          }
          while (next < batch.size() && taken[next] != 0) {
            ++next;
          }
          const bool work = !stopping && index < active && next < batch.size();
          // FreeSpent found no pile in this hold of the lock: a watching that ends here leaves none behind that no
          // hand-back would wake a worker for.
          const bool watch = !work && freed && (watcher || !watching);
          freed = false;
          if (watcher != watch) {
            watcher = watch;
            watching = watch;
            if (watch && onStep) {
              const DecodeObserver watchObserver = onStep;
              lock.unlock();
              watchObserver(DecodeStep::Watching, INVALID_BLOCK_ID);
              lock.lock();
              continue;  // what was handed back meanwhile is this worker's to free
            }
          }
          if (work && (!key.empty() || Room())) {
            break;
          }
          if (work) {
            WaitForRoom(lock);
          } else if (watcher) {
            WatchIdle(lock);
          } else {
            WaitIdle(lock);
          }
        }
        TakeGroup(index, key.empty() ? 1 : groupLimit, group);
        ++busy;
        observer = onStep;
        // Without a key the one record taken is begun in the same hold of the lock: taken while there was room, it
        // never waits for room another decoder took meanwhile, so a fetch finds it free or under way.
        begunAtTake = key.empty();
        if (begunAtTake) {
          wakeNext = Begin(*group.front());
        }
      }
      if (wakeNext) {
        roomMade.notify_one();
      }
      if (observer) {
        observer(DecodeStep::Taken, group.front()->blockId);
      }
      pending.assign(group.size(), 1);
      DeriveKeys(group, 0, salts, keys, keyOf, saltList, keyList);
      if (!begunAtTake) {
        bool claimWaits = false;
        {
          boost::lock_guard<boost::mutex> lock(mutex);
          claimWaits = PublishKeys(group, 0, keyOf);
        }
        if (claimWaits) {
          changed.notify_one();  // the claim may take it over now
        }
      }
      while (std::find(pending.begin(), pending.end(), 1) != pending.end()) {
        std::size_t slot = kNone;
        if (begunAtTake) {
          slot = 0;
          begunAtTake = false;
        } else {
          boost::unique_lock<boost::mutex> lock(mutex);
          std::size_t first = kNone;
          bool wakeRoom = false;
          while (!stopping) {
            // This worker holds records to begin: it takes the room freed itself (Begin passes what is left on).
            if (FreeSpent(lock, false)) {
              continue;
            }
            first = kNone;
            for (std::size_t i = 0; i < group.size(); ++i) {
              if (pending[i] != 0 && group[i]->claimedHere) {
                pending[i] = 0;  // taken over by a claim
              } else if (pending[i] != 0 && first == kNone) {
                first = i;
              }
              if (pending[i] != 0 && wanted != kNone && group[i]->index == wanted) {
                slot = i;
                group[i]->unbounded = true;
              }
            }
            if (first == kNone) {
              // The claims took the rest: a wake-up for room this worker may have taken goes to the next waiter.
              wakeRoom = roomWaiters > 0 && Room();
              break;
            }
            if (slot == kNone && Room()) {
              slot = first;
            }
            if (slot != kNone) {
              break;
            }
            // No room: the keys of the next group meanwhile, while this worker holds fewer groups than it may.
            const std::size_t from = group.size();
            if (!key.empty() && from + groupLimit <= mostHeld && TakeGroup(index, groupLimit, group)) {
              pending.resize(group.size(), 1);
              lock.unlock();
              if (observer) {
                observer(DecodeStep::Taken, group[from]->blockId);
              }
              DeriveKeys(group, from, salts, keys, keyOf, saltList, keyList);
              lock.lock();
              if (PublishKeys(group, from, keyOf)) {
                lock.unlock();
                changed.notify_one();
                lock.lock();
              }
              continue;
            }
            if (observer) {
              observer(DecodeStep::WaitingForRoom, group[first]->blockId);
            }
            WaitForRoom(lock);
          }
          if (slot != kNone && group[slot]->unbounded) {
            group[slot]->begun = true;
            --left[static_cast<std::size_t>(index)];
            // Outside the limit: room this worker freed above, if any, goes to the next waiter.
            wakeRoom = roomWaiters > 0 && Room();
          } else if (slot != kNone) {
            wakeRoom = Begin(*group[slot]);
          }
          lock.unlock();
          if (wakeRoom) {
            roomMade.notify_one();
          }
          if (slot == kNone) {
            break;  // Finish, or the claims took the rest: the records not begun are dropped with the batch
          }
        }
        pending[slot] = 0;
        Decoded* result = group[slot];
        if (observer) {
          observer(DecodeStep::Begun, result->blockId);
        }
        try {
          if (!out) {
            out = std::make_unique<MemoryBuffer>(MAX_BLOCK_SIZE, MemoryBuffer::kDefaultMaxCapacity, true);
          }
          // Only an encrypted record passes through it.
          if (!scratch && result->encrypted) {
            scratch = std::make_unique<MemoryBuffer>(MAX_BLOCK_SIZE, MemoryBuffer::kDefaultMaxCapacity, true);
          }
          const std::uint64_t length =
              DecodeBlock(*bundle, result->offset, result->size, key, keyOf[slot], *out, scratch ? *scratch : *out);
          if (length > 0) {
            result->plain = std::make_unique<MemoryBuffer>(out->RawDataConst(length, 0), length, true,
                                                           MemoryBuffer::kDefaultMaxCapacity, true);
          }
          result->length = length;
        } catch (const boost::thread_interrupted&) {
          throw;  // only the destructor interrupts, once every batch is finished
        } catch (...) {
          result->error = std::current_exception();
        }
        bool wakeRoom = false;
        bool wakeClaim = false;
        {
          boost::lock_guard<boost::mutex> lock(mutex);
          result->done = true;
          if (!result->unbounded) {
            reserved -= result->size;
            held += result->length;
            peakHeld = std::max(peakHeld, held + spentAheadBytes);
            // A record whose plaintext is shorter than itself (encrypted, or a failed one) frees room.
            wakeRoom = roomWaiters > 0 && Room();
          }
          ++decodedAhead;
          if (result->encrypted && keyOf[slot] == nullptr) {
            ++derivedAlone;
          }
          wakeClaim = claiming == result;
        }
        if (wakeRoom) {
          roomMade.notify_one();
        }
        if (wakeClaim) {
          changed.notify_one();
        }
      }
      explicit_bzero(keys.data(), keys.size() * sizeof(keys[0]));
      bool finished = false;
      {
        boost::lock_guard<boost::mutex> lock(mutex);
        finished = --busy == 0 && stopping;
      }
      if (finished) {
        changed.notify_one();
      }
    }
  }

  // Adds the next records not taken yet, most of them, to the worker's group, in the bundle's order; false when none
  // was left. The caller holds the lock.
  bool TakeGroup(int index, std::size_t most, std::vector<Decoded*>& group) {
    const std::size_t before = group.size();
    for (; next < batch.size() && group.size() - before < most; ++next) {
      if (taken[next] == 0) {
        taken[next] = 1;
        batch[next]->holder = index;
        group.push_back(batch[next]);
      }
    }
    left[static_cast<std::size_t>(index)] += group.size() - before;
    return group.size() > before;
  }

  // The keys the worker derived for group[from] on (keyOf, null for none), for the claims to take over with; true when
  // a claim waits for one of them (the caller wakes it once the lock is let go). The caller holds the lock.
  bool PublishKeys(const std::vector<Decoded*>& group, std::size_t from,
                   const std::vector<const unsigned char*>& keyOf) {
    bool claimed = false;
    for (std::size_t i = from; i < group.size(); ++i) {
      group[i]->batchKey = keyOf[i];
      group[i]->keyed = true;
      claimed = claimed || claiming == group[i];
    }
    return claimed;
  }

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
  void Recycle(std::unique_ptr<MemoryBuffer> plain, std::uint64_t length, bool decodedAhead) {
    bool wakeRoom = false;
    bool wakeIdle = false;
    {
      boost::lock_guard<boost::mutex> lock(mutex);
      const bool pileBegins = spent.empty();
      const std::uint64_t pileBefore = queuedBytes;
      spent.push_back(std::move(plain));
      spentBytes += length;
      spentAheadBytes += decodedAhead ? length : 0;
      queuedBytes += length;
      queuedAheadBytes += decodedAhead ? length : 0;
      const std::uint64_t pileToWake = std::max<std::uint64_t>(1, limit / 4);
      wakeRoom = roomWaiters > 0 && pileBefore < pileToWake && queuedBytes >= pileToWake;
      wakeIdle = pileBegins && !wakeRoom && idleWaiters > 0 && !watching;
      handBackWakes += wakeRoom || wakeIdle ? 1 : 0;
    }
    if (wakeRoom) {
      roomMade.notify_one();
    } else if (wakeIdle) {
      workAdded.notify_one();
    }
  }

  // Room a handed-out result left without its plaintext being handed back (kept in memory, or dropped by a failure):
  // one worker waiting for room is woken to use it. Never throws.
  void WakeForRoom() noexcept {
    try {
      bool wake = false;
      {
        boost::lock_guard<boost::mutex> lock(mutex);
        wake = roomWaiters > 0 && Room();
      }
      if (wake) {
        roomMade.notify_one();
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
    }
  }

  // Wipes and frees the plaintext handed back, outside the lock; false when there was none (the lock was then
  // held throughout). Its room is given up only once its memory is, and only its own: another worker may be
  // freeing what was handed back before, still counted meanwhile. A worker waiting for room is woken for the room
  // made when passOn is set; else the caller begins a record in it itself (Begin passes on what is left).
  bool FreeSpent(boost::unique_lock<boost::mutex>& lock, bool passOn) {
    if (spent.empty()) {
      return false;
    }
    const DecodeObserver observer = onStep;  // copied first: nothing is taken off spent if the copy throws
    std::vector<std::unique_ptr<MemoryBuffer>> freeing;
    freeing.swap(spent);
    const std::uint64_t bytes = queuedBytes;
    const std::uint64_t aheadBytes = queuedAheadBytes;
    queuedBytes = 0;
    queuedAheadBytes = 0;
    lock.unlock();
    if (observer) {
      observer(DecodeStep::Freeing, INVALID_BLOCK_ID);
    }
    freeing.clear();
    lock.lock();
    spentBytes -= bytes;
    spentAheadBytes -= aheadBytes;
    const bool wake = passOn && roomWaiters > 0 && Room();
    if (wake || observer) {
      lock.unlock();
      if (wake) {
        roomMade.notify_one();
      }
      if (observer) {
        observer(DecodeStep::Freed, INVALID_BLOCK_ID);
      }
      lock.lock();
    }
    return true;
  }

  // A record begun within the limit: counted at its stored size until done. True when room is left for a worker
  // waiting for it, which the caller wakes once the lock is let go. The caller holds the lock.
  bool Begin(Decoded& result) {
    result.begun = true;
    --left[static_cast<std::size_t>(result.holder)];
    reserved += result.size;
    return roomWaiters > 0 && Room();
  }

  void WaitIdle(boost::unique_lock<boost::mutex>& lock) { WaitCounted(workAdded, idleWaiters, lock); }
  // The watcher's wait: as WaitIdle, but at most PILE_WATCH_MS. A stop ends the watching (the thread ends).
  void WatchIdle(boost::unique_lock<boost::mutex>& lock) {
    ++idleWaiters;
    try {
      workAdded.wait_for(lock, boost::chrono::milliseconds(PILE_WATCH_MS));
    } catch (...) {
      --idleWaiters;
      watching = false;
      throw;
    }
    --idleWaiters;
  }
  void WaitForRoom(boost::unique_lock<boost::mutex>& lock) { WaitCounted(roomMade, roomWaiters, lock); }

  // One wait on the condition, counted in waiters while it lasts (the notifiers skip a condition nobody waits on).
  static void WaitCounted(boost::condition_variable& condition, int& waiters, boost::unique_lock<boost::mutex>& lock) {
    ++waiters;
    try {
      condition.wait(lock);
    } catch (...) {
      --waiters;
      throw;
    }
    --waiters;
  }

  // keyOf[i] = the derived key of group[i], from i = from on, when it is an encrypted record whose key came from the
  // batch, else null (DecodeBlock then derives it, or reports the record's fault). A batch pays only for two keys or
  // more.
  void DeriveKeys(const std::vector<Decoded*>& group, std::size_t from,
                  std::vector<std::array<unsigned char, crypto::KDF_SALT_SIZE>>& salts,
                  std::vector<std::array<unsigned char, crypto::KDF_ITEM_KEY_SIZE>>& keys,
                  std::vector<const unsigned char*>& keyOf, std::vector<const unsigned char*>& saltList,
                  std::vector<unsigned char*>& keyList) const {
    const auto unkeyed = [&] { std::fill(keyOf.begin() + static_cast<std::ptrdiff_t>(from), keyOf.end(), nullptr); };
    unkeyed();
    saltList.clear();
    keyList.clear();
    if (key.empty() || group.size() - from < 2) {
      return;
    }
    for (std::size_t i = from; i < group.size(); ++i) {
      if (GetBlockKeySalt(*bundle, group[i]->offset, group[i]->size, salts[i].data())) {
        saltList.push_back(salts[i].data());
        keyList.push_back(keys[i].data());
        keyOf[i] = keys[i].data();
      }
    }
    if (saltList.size() < 2 ||
        !crypto::Pbkdf2HmacSha1Batch(key, saltList.data(), crypto::KDF_SALT_SIZE, saltList.size(),
                                     crypto::KDF_ITEM_ITERATIONS, keyList.data(), crypto::KDF_ITEM_KEY_SIZE)) {
      unkeyed();
    }
  }

  // Starts decoding every entry of results from the bundle's bytes with the key, on decoders workers; the bytes must
  // stay until Finish.
  void Start(const MemoryBuffer& bytes, const CleanString& password, const std::vector<Decoded*>& results,
             std::uint64_t bytesAhead, int decoders, const DecodeObserver& observer) {
    Finish();
    if (!workers.IsStarted()) {
      // As many as an encrypted volume may use; a plain one lets only some of them take work (active).
      workers.Start(MostDecoders(), [this](int index) { Work(index); });
    }
    boost::unique_lock<boost::mutex> lock(mutex);
    bundle = &bytes;
    key = password;
    batch = results;
    limit = std::max<std::uint64_t>(1, bytesAhead);
    active = std::clamp(decoders, 1, workers.GetCount());
    onStep = observer;
    taken.assign(batch.size(), 0);
    left.assign(static_cast<std::size_t>(workers.GetCount()), 0);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->index = i;
    }
    next = 0;
    held = 0;
    reserved = 0;
    const bool wakeRoom = roomWaiters > 0;
    lock.unlock();
    workAdded.notify_all();
    if (wakeRoom) {
      roomMade.notify_all();
    }
  }

  // Hands the result out: Decoded once a worker decoded it (waiting for that: one block at most, no stop cuts the
  // wait short), its plaintext no longer counted as held. Otherwise no worker will decode it now and the caller
  // decodes the record itself: Here when no worker had taken it, or its worker's batch gave it no key; HereWithKey,
  // with the key copied to key, when its worker holds it with the key derived and has not begun it.
  Claimed Claim(Decoded& result, KeyBytes& key) {
    boost::this_thread::disable_interruption noInterruption;
    boost::unique_lock<boost::mutex> lock(mutex);
    if (taken[result.index] == 0) {
      taken[result.index] = 1;
      return Claimed::Here;
    }
    const auto takeOver = [&result] { return result.keyed && !result.begun; };
    if (!result.done && !takeOver()) {
      // The worker that holds it may wait for room or derive its key: it decodes this one next, room or not.
      wanted = result.index;
      claiming = &result;
      if (roomWaiters > 0) {
        lock.unlock();
        roomMade.notify_all();
        lock.lock();
      }
      while (!result.done && !takeOver()) {
        changed.wait(lock);
      }
      wanted = kNone;
      claiming = nullptr;
    }
    if (!result.done) {
      result.claimedHere = true;
      // Its decoder may wait for room with nothing of its group left: woken, it takes the next group (room made is
      // no sign of this; one waiter alone may not be the one).
      const bool wakeAll = --left[static_cast<std::size_t>(result.holder)] == 0 && roomWaiters > 0;
      Claimed claimed = Claimed::Here;
      if (result.batchKey != nullptr) {
        std::memcpy(key.data(), result.batchKey, key.size());
        claimed = Claimed::HereWithKey;
      }
      lock.unlock();
      if (wakeAll) {
        roomMade.notify_all();
      }
      return claimed;
    }
    if (!result.unbounded) {
      // The room its plaintext leaves is made when the plaintext is handed back (Recycle) and freed, or, when it is
      // not handed back, given to a waiting worker then (WakeForRoom): no worker is woken for it here.
      held -= result.length;
    }
    return Claimed::Decoded;
  }

  // Stops the taking of the batch, if any, waits for the records being decoded, and lets go of the bundle's bytes
  // and the key. Never throws.
  void Finish() noexcept {
    boost::this_thread::disable_interruption noInterruption;
    try {
      boost::unique_lock<boost::mutex> lock(mutex);
      stopping = true;
      if (roomWaiters > 0) {
        lock.unlock();
        roomMade.notify_all();
        lock.lock();
      }
      while (busy > 0) {
        changed.wait(lock);
      }
      stopping = false;
      batch.clear();
      taken.clear();
      next = 0;
      held = 0;
      reserved = 0;
      key = CleanString();
      bundle = nullptr;
    } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
    }
  }

  // The workers started once: one per processor this process may use, at most kMostKeyedDecoders.
  static int MostDecoders() { return std::clamp(UsableProcessors(), 1, kMostKeyedDecoders); }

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

// The page files no longer needed, unlinked in the page folder on one thread of their own, in the order queued.
struct BlockCache::PageRemover {
  PageRemover(WindowsFs& fs, PageRemovalObserver observer) : fs(fs), observer(std::move(observer)) {}
  ~PageRemover() { Stop(); }

  // Queues the block's page file in the folder; false when the queue is full or the thread cannot be started (the
  // caller removes it itself).
  bool Queue(int folder, std::int64_t blockId) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (waiting.size() >= PAGE_REMOVALS_QUEUED) {
      return false;
    }
    if (!thread.joinable()) {
      try {
        thread = boost::thread([this] { Run(); });
      } catch (const boost::thread_resource_error&) {
        return false;
      }
    }
    waiting.emplace_back(folder, blockId);
    queued.notify_one();
    return true;
  }

  // Whether the block's page file waits for its removal or is being removed.
  bool Pending(std::int64_t blockId) {
    boost::lock_guard<boost::mutex> lock(mutex);
    return removing == blockId || std::any_of(waiting.begin(), waiting.end(),
                                              [blockId](const auto& entry) { return entry.second == blockId; });
  }

  // Waits until nothing is queued or being removed; a stop does not cut it short.
  void Finish() noexcept {
    boost::this_thread::disable_interruption noInterruption;
    try {
      boost::unique_lock<boost::mutex> lock(mutex);
      while (!waiting.empty() || removing != INVALID_BLOCK_ID) {
        done.wait(lock);
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
    }
  }

  // Finishes the queue, then ends the thread; a stop cuts neither short (the thread is joined whatever).
  void Stop() noexcept {
    boost::this_thread::disable_interruption noInterruption;
    Finish();
    try {
      {
        boost::lock_guard<boost::mutex> lock(mutex);
        stopping = true;
        queued.notify_one();
      }
      if (thread.joinable()) {
        thread.join();
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock or join gets here
    }
  }

  void Run() {
    boost::this_thread::disable_interruption noInterruption;
    boost::unique_lock<boost::mutex> lock(mutex);
    for (;;) {
      while (waiting.empty() && !stopping) {
        queued.wait(lock);
      }
      if (waiting.empty()) {
        return;
      }
      const auto [folder, blockId] = waiting.front();
      waiting.pop_front();
      removing = blockId;
      lock.unlock();
      if (observer) {
        observer(blockId);
      }
      try {
        fs.DeleteAt(folder, ConstructBlockFilename(blockId));
      } catch (const Exception& e) {
        ZEL_LOG_WARN("A page file no longer needed stays {block_id=" << blockId << "}: " << e.GetDescription());
      } catch (const std::exception& e) {
        ZEL_LOG_WARN("A page file no longer needed stays {block_id=" << blockId << "}: " << e.what());
      }
      lock.lock();
      removing = INVALID_BLOCK_ID;
      if (waiting.empty()) {
        done.notify_all();
      }
    }
  }

  // Its unlinking is stateless (DeleteAt in a held folder): shared with the restore's thread.
  WindowsFs& fs;
  const PageRemovalObserver observer;
  boost::mutex mutex;
  boost::condition_variable queued;  // a name queued, or the stop
  boost::condition_variable done;    // the queue emptied
  // Guarded by mutex: the folder and block of each page file to remove, and the one being removed.
  std::deque<std::pair<int, std::int64_t>> waiting;
  std::int64_t removing = INVALID_BLOCK_ID;
  bool stopping = false;
  boost::thread thread;
};

BlockCache::BlockCache(boost::shared_ptr<VaultDb> vaultDb, std::string vaultId, AbstractFs* storageFs,
                       const Path& cacheDirectory)
    : mVaultId(std::move(vaultId)),
      mLocalFs(cacheDirectory),
      mStorageFs(storageFs),
      mVaultDb(std::move(vaultDb)),
      mInMemoryBundleId(INVALID_BUNDLE_ID),
      mBundleBuffer(std::make_unique<MemoryBuffer>(kScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true)),
      mDecompressBuffer(kScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mDecryptBuffer(kScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mMasterKey(false),
      mPageDirectoryReady(false),
      mBundleSwitches(0),
      mFreeSpace([](const Path& path) { return Environment::GetFreeDiskSpace(path); }) {}

BlockCache::~BlockCache() {
  // The workers write into the results and read the bundle: they are done with both first.
  if (mDecodeAhead) {
    mDecodeAhead->Finish();
  }
  // A closed connection took its restore tables with it: nothing is left to count.
  if (!mUnwrittenReads.empty() && mVaultDb != nullptr && mVaultDb->IsOpen()) {
    boost::this_thread::disable_interruption noInterruption;
    try {
      WriteBackReferenceCounts();
    } catch (const std::exception& e) {
      ZEL_LOG_WARN("The block cache's last reads were not counted in the vault database: " << e.what());
    }
  }
  // It unlinks in the page folder: done before the folder is closed.
  mPageRemover.reset();
  mLocalFs.CloseFolder(mPageFolder);
  if (mLocalFs.GetWorkingDirectory().IsEmpty()) {
    return;
  }
  // Page files may hold plaintext of an encrypted volume: none outlives the cache.
  boost::this_thread::disable_interruption noInterruption;
  try {
    bool realDirectory = false;
    const Path folder(PAGE_DIRECTORY);
    if (StatEntry(mLocalFs, folder, realDirectory)) {
      if (realDirectory) {
        mLocalFs.RemoveDir(folder, true);
      } else {
        mLocalFs.Delete(folder);
      }
    }
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Removing the block cache's page files failed: " << e.what());
  }
}

void BlockCache::SetVaultDb(boost::shared_ptr<VaultDb> vaultDb) {
  if (mVaultDb != vaultDb) {
    // As the destructor: a closed connection took its restore tables with it, and the reads belong to none other.
    if (mVaultDb != nullptr && mVaultDb->IsOpen()) {
      WriteBackReferenceCounts();
    } else {
      mUnwrittenReads.clear();
    }
    // The carried counts, and those of the listing in memory, are the other database's: the new one answers for the
    // kept blocks.
    mCarriedCounts.clear();
    mListingCarried = false;
  }
  mVaultDb = std::move(vaultDb);
}

void BlockCache::SetDownloader(boost::shared_ptr<AsyncBundleDownloader> downloader) {
  mDownloader = std::move(downloader);
}

void BlockCache::SetMasterKey(const MasterKey& key) {
  // What was decoded ahead used the key held until now.
  DropDecoded();
  mMasterKey = key;
}

void BlockCache::SetDecodeAheadBytes(std::uint64_t bytes) {
  mDecodeAheadBytes = bytes;
}

BlockCache::DecodeAheadStats BlockCache::GetDecodeAheadStats() const {
  DecodeAheadStats stats;
  if (mDecodeAhead) {
    boost::lock_guard<boost::mutex> lock(mDecodeAhead->mutex);
    stats.peakHeldBytes = mDecodeAhead->peakHeld;
    stats.decoded = mDecodeAhead->decodedAhead;
    stats.derivedAlone = mDecodeAhead->derivedAlone;
    stats.heldBytes = mDecodeAhead->held + mDecodeAhead->spentBytes;
    stats.handBackWakes = mDecodeAhead->handBackWakes;
  }
  return stats;
}

void BlockCache::SetDecodeObserver(DecodeObserver observer) {
  mDecodeObserver = std::move(observer);
}

void BlockCache::SetPageRemovalObserver(PageRemovalObserver observer) {
  mPageRemovalObserver = std::move(observer);
}

void BlockCache::FinishPageRemovals() {
  if (mPageRemover) {
    mPageRemover->Finish();
  }
}

void BlockCache::RemovePageFile(std::int64_t blockId, bool rethrow) {
  // The reference is taken: the page file goes with it, a stop notwithstanding.
  boost::this_thread::disable_interruption noInterruption;
  if (!mPageRemover) {
    mPageRemover = std::make_unique<PageRemover>(mLocalFs, mPageRemovalObserver);
  }
  if (mPageRemover->Queue(mPageFolder, blockId)) {
    mPagedBlocks.erase(blockId);
    return;
  }
  try {
    mLocalFs.DeleteAt(mPageFolder, ConstructBlockFilename(blockId));
    mPagedBlocks.erase(blockId);
  } catch (const Exception& e) {
    if (rethrow) {
      throw;
    }
    ZEL_LOG_WARN("A page file no longer needed stays {block_id=" << blockId << "}: " << e.GetDescription());
  }
}

void BlockCache::SetFreeSpaceProbe(FreeSpaceProbe probe) {
  mFreeSpace = std::move(probe);
}

VaultDb& BlockCache::Db() {
  ZEL_ASSERT_NOT_NULL(mVaultDb);
  return *mVaultDb;
}

Path BlockCache::ConstructBlockFilename(std::int64_t blockId) {
  ZEL_ASSERT(blockId != zel::INVALID_BLOCK_ID);
  return Path(PAGE_DIRECTORY) / Path(boost::str(boost::format("%08u.bin") % blockId));
}

// The page folder is the cache's own (emptied when it is made): the page files in it are those it wrote and has not
// removed, so it asks its record of them rather than the disk at every fetch.
bool BlockCache::IsBlockOnDisk(std::int64_t blockId) {
  return mPagedBlocks.count(blockId) != 0;
}

std::uint64_t BlockCache::GetBlock(std::int64_t blockId, Block& block, BinaryStream& out) {
  std::int64_t bundleId = INVALID_BUNDLE_ID;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  try {
    Db().FindBlockById(blockId, bundleId, size, offset);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
  return GetBlock(blockId, bundleId, size, offset, block, out);
}

std::uint64_t BlockCache::GetBlock(std::int64_t blockId, std::int64_t bundleId, std::uint64_t size,
                                   std::uint64_t offset, Block& block, BinaryStream& out) {
  ZEL_TRACE();
  try {
    EnsurePageDirectory();
    if (bundleId == INVALID_BUNDLE_ID) {
      ZEL_THROW(ExCode::InvalidItem, boost::format("No such block ID in database: %1%") % blockId);
    }
    block.Set(blockId, static_cast<std::int64_t>(size), static_cast<std::int64_t>(offset), INVALID_BLOCK_ID);
    if (const auto kept = mKeptBlocks.find(blockId); kept != mKeptBlocks.end()) {
      return GetKeptBlock(kept, out);
    }
    if (IsBlockOnDisk(blockId)) {
      return GetBlockFromDisk(block, out);
    }
    const auto failIfDamaged = [&] {
      const auto damaged = mDamagedBlocks.find(blockId);
      if (damaged != mDamagedBlocks.end()) {
        ZEL_THROW(ExCode::MalformedData, "The block's record is damaged: " + damaged->second + " {block_id=" +
                                             std::to_string(blockId) + ", bundle_id=" + std::to_string(bundleId) + "}");
      }
    };
    // Known from an earlier listing of its bundle: the bundle is not loaded again only to fail.
    failIfDamaged();
    if (mInMemoryBundleId != bundleId) {
      PageBundleToDisk();
      DownloadBundle(bundleId);
    }
    ZEL_ASSERT(bundleId == mInMemoryBundleId);
    failIfDamaged();
    // The reference is taken only by a fetch that succeeds: the restore gives back those of a failed file's blocks
    // itself, and a second give-back would let the page file go before another file has read it.
    const std::uint64_t length = TransformBlock(block, out, 1);
    TakeReference(blockId);
    return length;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

int BlockCache::ReferenceCount(std::int64_t blockId) {
  if (const auto found = mBundleCounts.find(blockId); found != mBundleCounts.end()) {
    return found->second;
  }
  const auto carried = mCarriedCounts.find(blockId);
  return carried != mCarriedCounts.end() ? carried->second : Db().GetBlockReferenceCount(blockId);
}

int BlockCache::TakeReference(std::int64_t blockId) {
  const auto found = mBundleCounts.find(blockId);
  // A count above 0 in the listing has its row: the read is written with the bundle's others when it leaves memory.
  if (found != mBundleCounts.end() && found->second > 0) {
    ++mUnwrittenReads[blockId];
    return --found->second;
  }
  // A carried count had its row when it was listed above 0: the read is written with the next switch's.
  if (found == mBundleCounts.end()) {
    if (const auto carried = mCarriedCounts.find(blockId); carried != mCarriedCounts.end()) {
      ++mUnwrittenReads[blockId];
      return --carried->second;
    }
  }
  Db().DecrementBlockReferenceCount(blockId);
  if (found != mBundleCounts.end()) {
    return --found->second;
  }
  return Db().GetBlockReferenceCount(blockId);
}

void BlockCache::WriteBackReferenceCounts() {
  if (!mUnwrittenReads.empty()) {
    const std::vector<std::pair<std::int64_t, int>> reads(mUnwrittenReads.begin(), mUnwrittenReads.end());
    Db().TakeBlockReferences(reads);
    mUnwrittenReads.clear();
  }
  // The database now holds every carried count as it is; those of blocks no longer kept are of no further use.
  for (auto carried = mCarriedCounts.begin(); carried != mCarriedCounts.end();) {
    carried = IsBlockPaged(carried->first) ? std::next(carried) : mCarriedCounts.erase(carried);
  }
}

void BlockCache::ListBundleBlocks() {
  std::vector<int> counts;
  std::map<std::int64_t, std::string> damaged;
  mBundleCounts.clear();
  Db().ListBlocksForRestore(mInMemoryBundleId, mBundleBlocks, counts, damaged);
  for (const auto& [blockId, reason] : damaged) {
    ZEL_LOG_WARN("A block of the bundle is damaged {block_id=" << blockId << ", bundle_id=" << mInMemoryBundleId
                                                               << "}: " << reason);
    mDamagedBlocks[blockId] = reason;
  }
  for (std::size_t i = 0; i < mBundleBlocks.size(); ++i) {
    mBundleCounts[mBundleBlocks[i].GetId()] = counts[i];
    // No read waits when a bundle is listed: a carried count is the one just listed, and the listing holds it now.
    mCarriedCounts.erase(mBundleBlocks[i].GetId());
  }
  mListingCarried = true;
}

void BlockCache::ReleaseBlock(std::int64_t blockId) {
  if (TakeReference(blockId) > 0) {
    return;
  }
  if (const auto kept = mKeptBlocks.find(blockId); kept != mKeptBlocks.end()) {
    DropKeptBlock(kept);
  } else if (mPageDirectoryReady && IsBlockOnDisk(blockId)) {
    ZEL_LOG_TRACE("Block no longer needed, purging from cache {block_id=" << blockId << "}");
    RemovePageFile(blockId, true);
  }
}

std::uint64_t BlockCache::GetKeptBlock(KeptBlocks::iterator kept, BinaryStream& out) {
  boost::this_thread::interruption_point();
  const std::int64_t blockId = kept->first;
  const std::uint64_t length = kept->second ? kept->second->GetLockedSize() : 0;
  if (length > 0) {
    out.Write(*kept->second, length);
  }
  if (TakeReference(blockId) <= 0) {
    DropKeptBlock(kept);
  }
  return length;
}

void BlockCache::DropKeptBlock(KeptBlocks::iterator kept) {
  const std::uint64_t length = kept->second ? kept->second->GetLockedSize() : 0;
  mKeptBytes -= length;
  if (kept->second && mDecodeAhead) {
    mDecodeAhead->Recycle(std::move(kept->second), length, false);  // wiped and freed off this thread
  }
  mKeptBlocks.erase(kept);
}

std::uint64_t BlockCache::GetBlockFromDisk(const Block& block, BinaryStream& out) {
  boost::this_thread::interruption_point();
  const std::int64_t blockId = block.GetId();
  const Path path = ConstructBlockFilename(blockId);
  // The length written is known: the file is read at it, and only a file of that length is served. The decoding's
  // scratch buffer takes it (this thread decodes nothing meanwhile), cleaned when it goes as for a decoded block.
  const std::uint64_t length = mPagedBlocks.at(blockId);
  if (mDecompressBuffer.IsLocked()) {
    mDecompressBuffer.Unlock();
  }
  try {
    ReadPageFile(mPageFolder, path, length > 0 ? mDecompressBuffer.RawData(length, 0) : nullptr, length);
  } catch (const Exception&) {
    // What was read cannot be trusted, so this fetch fails; but the block is no longer kept, and the next fetch that
    // needs it decodes it from its bundle as a block never paged, instead of failing on the same file. Its count is
    // left as it is (carried or listed): this fetch took no reference.
    mPagedBlocks.erase(blockId);
    try {
      RemoveUnreadablePageFile(mPageFolder, path);
    } catch (const Exception& e) {
      ZEL_LOG_WARN("An unreadable page file stays {block_id=" << blockId << "}: " << e.GetDescription());
    }
    throw;
  }
  mDecompressBuffer.Lock(length, 0);
  if (length > 0) {
    out.Write(mDecompressBuffer, length);
  }
  const int references = TakeReference(blockId);
  ZEL_LOG_DEBUG("Block reference count {block_id=" << blockId << ", references=" << references << "}");
  if (references == 0) {
    ZEL_LOG_TRACE("Done with block, purging from cache {block_id=" << blockId << ", filename=" << path << "}");
    // The fetch has taken its reference: a page file that stays is the destructor's to remove, not a failed fetch.
    RemovePageFile(blockId, false);
  }
  return length;
}

void BlockCache::DownloadBundle(std::int64_t bundleId) {
  ZEL_ASSERT(mInMemoryBundleId == INVALID_BUNDLE_ID);
  ZEL_ASSERT(mUnwrittenReads.empty());
  ZEL_ASSERT_NOT_NULL(mDownloader);
  DropDecoded();
  if (mBundleBuffer->GetCapacity() < AsyncBundleDownloader::SLOT_RESERVED_BYTES) {
    // Made at a bundle's size before its first use, here or as the downloader's spare: grown from the small start,
    // it would leave a mapping of each size it doubled through (1 to 8 MiB) kept, resident, in the private heap.
    mBundleBuffer = std::make_unique<MemoryBuffer>(AsyncBundleDownloader::SLOT_RESERVED_BYTES,
                                                   MemoryBuffer::kDefaultMaxCapacity, true);
  }
  if (mBundleBuffer->IsLocked()) {
    mBundleBuffer->Unlock();
  }
  if (mDownloader->GetBundle(bundleId, mBundleBuffer)) {
    ZEL_LOG_TRACE("Successfully fetched bundle from read-ahead cache: " << bundleId);
  } else {
    ZEL_LOG_WARN("Read-ahead cache MISS: Reverting to downloading  bundle in-line. bundleid=" << bundleId);
    ZEL_ASSERT_NOT_NULL(mStorageFs);
    const std::string md5 = Db().GetBundleMd5(bundleId);
    if (mBundleBuffer->IsLocked()) {
      mBundleBuffer->Unlock();
    }
    const std::uint64_t length = BundleManager::DownloadBundle(*mStorageFs, mVaultId, bundleId, *mBundleBuffer, md5);
    mBundleBuffer->Lock(length, 0);
  }
  mInMemoryBundleId = bundleId;
  ZEL_LOG_DEBUG("Bundle loaded into in-memory cache {bundleid=" << bundleId << "}");
  try {
    ListBundleBlocks();
  } catch (...) {
    // Without its listing the bundle is not kept: the next fetch loads it again.
    mInMemoryBundleId = INVALID_BUNDLE_ID;
    mBundleBlocks.clear();
    mBundleCounts.clear();
    throw;
  }
  DecodeBundleAhead();
}

void BlockCache::DecodeBundleAhead() {
  const bool keyed = mMasterKey.IsValid();
  const std::uint64_t available = mBundleBuffer->IsLocked() ? mBundleBuffer->GetLockedSize() : 0;
  // Built aside and kept only once the decoding has started: a result in mDecoded is always one being decoded.
  std::unordered_map<std::int64_t, std::unique_ptr<Decoded>> decoded;
  std::vector<Decoded*> batch;
  for (const Block& block : mBundleBlocks) {
    const auto offset = static_cast<std::uint64_t>(block.GetOffset(true));
    const auto size = static_cast<std::uint64_t>(block.GetSize(true));
    // Only records TransformBlock would hand to the decoder (an encrypted one only with a key), and only those
    // that cost more than a copy; anything else is left to it.
    const unsigned char header = offset < available ? (*mBundleBuffer)[offset] : 0;
    const bool encrypted = (header & BlockFlags::Encrypted) == BlockFlags::Encrypted;
    const bool compressed = (header & BlockFlags::Compressed) == BlockFlags::Compressed;
    if (offset >= available || (header & BlockFlags::Reserved) == BlockFlags::Reserved || (encrypted && !keyed) ||
        (!encrypted && !compressed) || decoded.count(block.GetId()) != 0 || mBundleCounts[block.GetId()] <= 0 ||
        IsBlockPaged(block.GetId())) {
      continue;
    }
    auto result = std::make_unique<Decoded>();
    result->blockId = block.GetId();
    result->offset = offset;
    result->size = size;
    result->encrypted = encrypted;
    batch.push_back(result.get());
    decoded.emplace(block.GetId(), std::move(result));
  }
  if (batch.size() < 2) {
    return;
  }
  if (!mDecodeAhead) {
    mDecodeAhead = std::make_unique<DecodeAhead>();
  }
  // Start publishes the batch with its last step, so nothing has started when it throws.
  // Inflating alone is cheap: a few decoders keep up. An encrypted volume's key derivation takes every processor.
  const int decoders = keyed ? DecodeAhead::MostDecoders() : std::min(DecodeAhead::MostDecoders(), kPlainDecoders);
  mDecodeAhead->Start(*mBundleBuffer, keyed ? CleanString(mMasterKey.Get().Get()) : CleanString(), batch,
                      mDecodeAheadBytes, decoders, mDecodeObserver);
  mDecoded = std::move(decoded);
}

void BlockCache::PageBundleToDisk() {
  // First, also with no bundle in memory (the last download failed) when carried reads wait: when it fails, the bundle
  // stays in memory with its counts and the carried ones, and the next switch tries again.
  WriteBackReferenceCounts();
  if (mInMemoryBundleId == INVALID_BUNDLE_ID) {
    return;
  }
  if (++mBundleSwitches % FREE_SPACE_CHECK_INTERVAL == 0) {
    const std::uint64_t free = mFreeSpace(mLocalFs.GetWorkingDirectory());
    if (free < GetDefaultMinimumDiskSpace()) {
      ZEL_LOG_WARN("Low disk space, dropping the block cache's page files {free_bytes=" << free << "}");
      ResetPageDirectory();
    }
  }
  for (const Block& block : mBundleBlocks) {
    const int references = mBundleCounts[block.GetId()];
    boost::this_thread::interruption_point();
    if (references <= 0) {
      ZEL_LOG_DEBUG("Not caching block with no references {block_id=" << block.GetId() << "}");
    } else if (IsBlockPaged(block.GetId())) {
      ZEL_LOG_TRACE("Block is already kept, not keeping it again {block_id=" << block.GetId() << "}");
    } else {
      // A record that cannot be decoded (or paged) fails only its own fetch, which takes its bundle again; the
      // fetch that made this bundle leave memory is another file's.
      try {
        NullStream discard;
        TransformBlock(block, discard, 0);
      } catch (const Exception& e) {
        ZEL_LOG_WARN("Block not paged {block_id=" << block.GetId() << "}: " << e.GetDescription());
      }
    }
  }
  // The counts of the blocks kept go on from the listing's, now the database's own (written just above).
  if (mListingCarried) {
    for (const Block& block : mBundleBlocks) {
      if (IsBlockPaged(block.GetId())) {
        mCarriedCounts[block.GetId()] = mBundleCounts[block.GetId()];
      }
    }
  }
  mInMemoryBundleId = INVALID_BUNDLE_ID;
  mBundleBlocks.clear();
  mBundleCounts.clear();
  DropDecoded();
}

void BlockCache::DropDecoded() {
  if (mDecodeAhead) {
    mDecodeAhead->Finish();
  }
  mDecoded.clear();
  mTakenOver.clear();
}

std::uint64_t BlockCache::TransformBlock(const Block& block, BinaryStream& out, int taking) {
  const std::int64_t blockId = block.GetId();
  const auto offset = static_cast<std::uint64_t>(block.GetOffset(true));
  const auto size = static_cast<std::uint64_t>(block.GetSize(true));
  const std::uint64_t available = mBundleBuffer->IsLocked() ? mBundleBuffer->GetLockedSize() : 0;
  // A record outside the bundle is reported by the decoder; its header byte is read only inside.
  const unsigned char header = offset < available ? (*mBundleBuffer)[offset] : 0;
  if ((header & BlockFlags::Reserved) == BlockFlags::Reserved) {
    ZEL_THROW(ExCode::AssertFailed, "Not implemented");
  }
  ZEL_LOG_TRACE("Checking block header for encryption. Header: " << static_cast<int>(header));
  const bool encrypted = (header & BlockFlags::Encrypted) == BlockFlags::Encrypted;
  if (encrypted) {
    ZEL_LOG_DEBUG("Block " << blockId << " is encrypted. Attempting to decrypt...");
    if (!mMasterKey.IsValid()) {
      ZEL_THROW(ExCode::MissingKey, "Cannot decrypt the file data block. The key is missing.");
    }
  } else {
    ZEL_LOG_TRACE("Block is not encrypted");
  }
  // Decoded ahead (same record, with the key): its plaintext or its error, once; or the key its decoder derived.
  std::unique_ptr<Decoded> ahead;
  struct WipedKey {
    DecodeAhead::KeyBytes bytes{};
    ~WipedKey() { explicit_bzero(bytes.data(), bytes.size()); }
  } batchKey;
  bool haveKey = false;
  // The room a result decoded ahead leaves once handed out: made when its plaintext is handed back, else (kept in
  // memory, or a failure meanwhile) given to a waiting decoder when this fetch is done with it.
  struct RoomOwed {
    DecodeAhead* ahead = nullptr;
    ~RoomOwed() {
      if (ahead != nullptr) {
        ahead->WakeForRoom();
      }
    }
  } roomOwed;
  const auto found = mDecoded.find(blockId);
  if (found != mDecoded.end()) {
    const DecodeAhead::Claimed claimed = mDecodeAhead->Claim(*found->second, batchKey.bytes);
    if (claimed == DecodeAhead::Claimed::Decoded && !found->second->unbounded && found->second->length > 0) {
      roomOwed.ahead = mDecodeAhead.get();
    }
    if (found->second->offset == offset && found->second->size == size) {
      haveKey = claimed == DecodeAhead::Claimed::HereWithKey;
      if (claimed == DecodeAhead::Claimed::Decoded) {
        ahead = std::move(found->second);
      }
    }
    if (claimed != DecodeAhead::Claimed::Decoded) {
      mTakenOver.push_back(std::move(found->second));  // its worker may still look at it
    }
    mDecoded.erase(found);
  }
  if (ahead && ahead->error) {
    std::rethrow_exception(ahead->error);
  }
  // A record stored as it is goes out straight from the bundle: a copy through the scratch buffer would double the
  // work of this thread for it. Only a block kept for a later read is copied there first. A record that does not lie
  // inside the bundle is left to the decoder, which reports it.
  if (!ahead && header == 0 && offset < available && size > 0 && size <= available - offset) {
    const std::uint64_t length = size - 1;
    if (length > 0) {
      out.Write(*mBundleBuffer, offset + 1, length);
    }
    if (ReferenceCount(blockId) - taking >= 1) {
      DecodeBlock(*mBundleBuffer, offset, size, CleanString(), nullptr, mDecompressBuffer, mDecryptBuffer);
      std::unique_ptr<MemoryBuffer> none;
      KeepBlock(blockId, none, mDecompressBuffer, length);
    }
    return length;
  }
  // The master key is unwrapped only for a record decoded here: one decoded ahead needs none.
  const std::uint64_t length =
      ahead ? ahead->length
            : DecodeBlock(*mBundleBuffer, offset, size, encrypted ? CleanString(mMasterKey.Get().Get()) : CleanString(),
                          haveKey ? batchKey.bytes.data() : nullptr, mDecompressBuffer, mDecryptBuffer);
  const MemoryBuffer& plain = ahead && ahead->plain ? *ahead->plain : mDecompressBuffer;
  ZEL_LOG_TRACE("Block decoded {blockid=" << blockId << ", length=" << length << "}");
  if (length > 0) {
    out.Write(plain, length);
  }
  if (ReferenceCount(blockId) - taking >= 1) {
    std::unique_ptr<MemoryBuffer> none;
    KeepBlock(blockId, ahead ? ahead->plain : none, plain, length);
  }
  // Not kept in memory: done with here.
  if (ahead && ahead->plain) {
    roomOwed.ahead = nullptr;
    mDecodeAhead->Recycle(std::move(ahead->plain), length, !ahead->unbounded);
  }
  return length;
}

void BlockCache::KeepBlock(std::int64_t blockId, std::unique_ptr<MemoryBuffer>& owned, const MemoryBuffer& data,
                           std::uint64_t length) {
  if (mKeepBytes == 0 || mKeptBytes + length > mKeepBytes) {
    ZEL_LOG_TRACE("Transform: caching block on disk {blockid=" << blockId << "}");
    WritePageFile(blockId, data, length);
    return;
  }
  // A result decoded ahead is kept as it is; the restore's own scratch buffer is copied (wiped when freed).
  std::unique_ptr<MemoryBuffer> kept;
  if (length > 0) {
    kept = owned ? std::move(owned)
                 : std::make_unique<MemoryBuffer>(data.RawDataConst(length, 0), length, true,
                                                  MemoryBuffer::kDefaultMaxCapacity, true);
  }
  mKeptBlocks[blockId] = std::move(kept);
  mKeptBytes += length;
  mKeptPeak = std::max(mKeptPeak, mKeptBytes);
}

bool BlockCache::IsBlockPaged(std::int64_t blockId) const {
  return mKeptBlocks.count(blockId) != 0 || mPagedBlocks.count(blockId) != 0;
}

void BlockCache::SetKeepBytes(std::uint64_t bytes) {
  mKeepBytes = bytes;
}

std::uint64_t BlockCache::GetKeptPeakBytes() const {
  return mKeptPeak;
}

void BlockCache::WritePageFile(std::int64_t blockId, const MemoryBuffer& data, std::uint64_t length) {
  // A name is not written while its earlier file waits for its removal, which would take the new one.
  if (mPageRemover && mPageRemover->Pending(blockId)) {
    mPageRemover->Finish();
  }
  const Path target = ConstructBlockFilename(blockId);
  const Path temporary = target + std::string(PAGE_TEMPORARY_SUFFIX);
  // A fresh file made exclusively in the held page folder, never through a link; a leftover of the name is removed
  // only when there is one.
  const AbstractFileRefPtr ref = mLocalFs.OpenAt(mPageFolder, temporary, AccessMode::WritePrivate);
  try {
    if (length > 0) {
      RawMemoryStream source(data.RawDataConst(length, 0), length);
      mLocalFs.Write(ref, source, AbstractFs::kCurrentPosition);
    }
    mLocalFs.Close(ref);
    mLocalFs.RenameAt(mPageFolder, temporary, target);
    mPagedBlocks[blockId] = length;
  } catch (...) {
    // A partial page file never takes the block's name; what is left of it goes.
    boost::this_thread::disable_interruption noInterruption;
    try {
      if (ref->IsOpen()) {
        mLocalFs.Close(ref);
      }
      mLocalFs.DeleteIfExists(temporary);
    }
    ZEL_CATCH_AND_LOG()
    throw;
  }
}

void BlockCache::EnsurePageDirectory() {
  if (mPageDirectoryReady) {
    return;
  }
  ResetPageDirectory();
  mPageDirectoryReady = true;
}

void BlockCache::ResetPageDirectory() {
  // Its removals use the folder held, about to be closed and removed.
  FinishPageRemovals();
  mPagedBlocks.clear();
  mLocalFs.CloseFolder(mPageFolder);
  mPageFolder = AbstractFs::kNoFolder;
  const Path folder(PAGE_DIRECTORY);
  bool realDirectory = false;
  if (StatEntry(mLocalFs, folder, realDirectory)) {
    ZEL_LOG_DEBUG("Removing earlier page files {folder=" << folder << "}");
    if (realDirectory) {
      mLocalFs.RemoveDir(folder, true);
    } else {
      mLocalFs.Delete(folder);
    }
  }
  const Path& cacheDirectory = mLocalFs.GetWorkingDirectory();
  if (!mLocalFs.Exists(cacheDirectory)) {
    mLocalFs.MakeDirs(cacheDirectory);
  }
  MakePrivateDirectory(Absolute(folder, cacheDirectory));
  mPageFolder = mLocalFs.OpenFolder(folder);
}

}  // namespace zel
