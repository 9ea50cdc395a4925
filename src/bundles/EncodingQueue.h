#pragma once

// zel::EncodingQueue: the writing side of the bundle manager between AddBlock and the bundle. Entries go in at the
// back in the order the backup hands them over and come out at the front in that same order; block entries are
// encoded (BlockEncoder: deflate, kept when shorter, then encryption with a key of the factory) by worker threads
// meanwhile, so that several blocks are compressed and encrypted at once while the bundle still receives them one
// after another, exactly as if each had been encoded when it arrived. Marks (a boundary check, a callback) ride
// in the same order and need no work.
//
// Bounds: IsFull tells the writer to take entries out before adding more: more than maxEntries entries, or more
// than maxBytes bytes of blocks, are in the queue. The writer then waits for the front (PopFront with wait), so the
// memory held is bounded whatever the backup's size.
//
// Errors: an encoding that fails keeps its exception in the entry (error) and the entry still comes out in order;
// the writer decides. Stop drops every entry (an encoding in progress finishes first) and every later one: after
// it the queue is empty for good.
//
// Threads: Push, PopFront, IsFull, IsEmpty and Stop from the writer's thread (one at a time); the worker threads
// only take blocks and mark them done. One mutex guards the hand-over of blocks; no encoding, copy or allocation
// happens under it. The key factory is borrowed and must outlive the queue (its Get is safe from several threads).
//
// Cost: per block one deflate on a worker's own encoder (deflate state and scratch reused), one copy of the
// payload into the entry's own buffer when it is not the block itself. The hand-overs are batched, since a file
// server's tiny files make a block, a boundary check and a callback per file: a push takes the lock for a block
// only, and wakes a sleeping worker only once a batch's worth of blocks waits (or the writer is about to wait for
// the front); a worker takes several blocks at a time and marks them ready with the lock that takes its next ones;
// the writer takes every ready entry at the front with one lock and is woken only when it waits. Marks take no
// lock: they come out right after the entry pushed before them.

#include "foundation/MemoryBuffer.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace zel {

class KeyFactory;

class EncodingQueue : private boost::noncopyable {
 public:
  struct Entry {
    enum class Kind { Block, CloseCheck, Callback };
    Kind kind = Kind::Block;
    // Block: what AddBlock was given, and what the encoding made of it.
    std::int64_t blockId = -1;
    std::int64_t rebaseBlockId = -1;
    std::string digest;
    std::unique_ptr<MemoryBuffer> block;  // locked at the block's length
    std::function<void(std::uint64_t storedBytes)> onStored;
    unsigned char header = 0;
    std::unique_ptr<MemoryBuffer> encoded;  // the payload when it is not the block itself; locked
    std::exception_ptr error;
    // CloseCheck: the bytes of the file still to come.
    std::uint64_t upcomingBytes = 0;
    // Callback.
    std::function<void()> callback;

    const MemoryBuffer& Payload() const { return encoded ? *encoded : *block; }
  };

  struct Bounds {
    std::size_t maxEntries = 256;
    std::uint64_t maxBytes = 32ull << 20;
  };

  // threads below 1 count as 1; keyFactory null: no encryption.
  EncodingQueue(int threads, KeyFactory* keyFactory, Bounds bounds);
  // Stop.
  ~EncodingQueue();

  void Push(std::unique_ptr<Entry> entry);
  // The front entry once it is ready; null when the queue is empty, or when the front is not ready and wait is
  // false. The wait is an interruption point.
  std::unique_ptr<Entry> PopFront(bool wait);
  bool IsFull() const;
  bool IsEmpty() const;
  // Drops every entry and ends the worker threads. Idempotent; never throws.
  void Stop() noexcept;

  struct State;

 private:
  const std::unique_ptr<State> mState;
};

}  // namespace zel
