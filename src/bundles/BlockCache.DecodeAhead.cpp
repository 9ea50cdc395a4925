// The block cache's decoding ahead: the workers that decode the needed records of the bundle in memory, their
// batch and its bound (the DecodeAhead of BlockCache.DecodeAhead.h), and the cache's side of it: starting a batch for
// a bundle just loaded, dropping it, and the figures the tests read.

#include "bundles/BlockCache.DecodeAhead.h"

#include "bundles/BlockCodec.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "vaultdb/Block.h"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace zel {
namespace {

// Decoders of a volume without a key (inflating only), and the most of an encrypted one (key derivation).
constexpr int kPlainDecoders = 4;
constexpr int kMostKeyedDecoders = 8;

}  // namespace

void BlockCache::DecodeAhead::Work(int index) {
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

bool BlockCache::DecodeAhead::TakeGroup(int index, std::size_t most, std::vector<Decoded*>& group) {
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

bool BlockCache::DecodeAhead::PublishKeys(const std::vector<Decoded*>& group, std::size_t from,
                                          const std::vector<const unsigned char*>& keyOf) {
  bool claimed = false;
  for (std::size_t i = from; i < group.size(); ++i) {
    group[i]->batchKey = keyOf[i];
    group[i]->keyed = true;
    claimed = claimed || claiming == group[i];
  }
  return claimed;
}

void BlockCache::DecodeAhead::Recycle(std::unique_ptr<MemoryBuffer> plain, std::uint64_t length, bool decodedAhead) {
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

void BlockCache::DecodeAhead::WakeForRoom() noexcept {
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

bool BlockCache::DecodeAhead::FreeSpent(boost::unique_lock<boost::mutex>& lock, bool passOn) {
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

bool BlockCache::DecodeAhead::Begin(Decoded& result) {
  result.begun = true;
  --left[static_cast<std::size_t>(result.holder)];
  reserved += result.size;
  return roomWaiters > 0 && Room();
}

void BlockCache::DecodeAhead::WatchIdle(boost::unique_lock<boost::mutex>& lock) {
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

void BlockCache::DecodeAhead::DeriveKeys(const std::vector<Decoded*>& group, std::size_t from,
                                         std::vector<std::array<unsigned char, crypto::KDF_SALT_SIZE>>& salts,
                                         std::vector<std::array<unsigned char, crypto::KDF_ITEM_KEY_SIZE>>& keys,
                                         std::vector<const unsigned char*>& keyOf,
                                         std::vector<const unsigned char*>& saltList,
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

void BlockCache::DecodeAhead::Start(const MemoryBuffer& bytes, const CleanString& password,
                                    const std::vector<Decoded*>& results, std::uint64_t bytesAhead, int decoders,
                                    const DecodeObserver& observer) {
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

BlockCache::DecodeAhead::Claimed BlockCache::DecodeAhead::Claim(Decoded& result, KeyBytes& key) {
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

void BlockCache::DecodeAhead::Finish() noexcept {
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

int BlockCache::DecodeAhead::MostDecoders() {
  return std::clamp(UsableProcessors(), 1, kMostKeyedDecoders);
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
        IsBlockPaged(block.GetId()) || mDamagedBlocks.count(block.GetId()) != 0) {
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

void BlockCache::DropDecoded() {
  if (mDecodeAhead) {
    mDecodeAhead->Finish();
  }
  mDecoded.clear();
  mTakenOver.clear();
}

}  // namespace zel
