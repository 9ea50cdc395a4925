#pragma once

// zel::FileWriteBehind: writes a restored file's blocks on a thread of its own, so that the restore's thread goes on
// fetching and decoding the next blocks while the previous ones are digested and written. The bytes reach the
// target stream in the order they were submitted, exactly as if the restore's thread wrote them itself.
//
// With a digest, a second thread feeds the same bytes, in the same order, to the digest while the first writes them,
// so that the slower of the two sets the pace rather than their sum.
//
// Use, for one file at a time: Begin(target[, digest]), then per block Buffer() filled with the block from offset 0 and
// locked at its length, and Submit(), then End() (or Abandon() on a failure path). Between Begin and End the target and
// the digest belong to the threads: the caller touches them again only after End or Abandon returned.
//
// Errors: the first failure of the target's Write (or the digest's Update) is kept; the writing thread skips the rest
// of the file, and the next Buffer, Submit or End throws it on the caller's thread (as it was thrown). Abandon drops
// it.
//
// Memory: at most QUEUE_DEPTH buffers of blocks in flight, each grown to the largest block seen, and no further buffer
// once those made hold QUEUE_BYTES (two at least); buffers are reused and wiped when freed (they hold plaintext). The
// threads start with the first Begin (the hashing one with the first digest) and end with the object.
//
// Threads: Begin, Buffer, Submit, End and Abandon from one thread (the restore's).

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>

namespace zel {

class BinaryStream;
class Digest;
class MemoryBuffer;

class FileWriteBehind : private boost::noncopyable {
 public:
  // Enough blocks in flight that the restore's thread rarely waits for a writing thread; bounded in bytes.
  static constexpr std::size_t QUEUE_DEPTH = 8;
  static constexpr std::uint64_t QUEUE_BYTES = 4ull << 20;

  FileWriteBehind();
  // Waits for the queued writes (Abandon) and ends the thread. Never throws.
  ~FileWriteBehind();

  // The next buffers go to target, and to digest when one is given.
  void Begin(BinaryStream& target, Digest* digest = nullptr);
  // A free buffer, unlocked, for the next block (the same one until Submit); waits while no buffer is free and none may
  // be made.
  MemoryBuffer& Buffer();
  // Queues the buffer Buffer returned, which must be locked: its locked bytes are written next.
  void Submit();
  // Waits until everything submitted is written; throws the file's failure if any.
  void End();
  // Drops what is queued and not yet being written, waits until the writing thread is done with the target, and
  // drops a failure. Never throws.
  void Abandon() noexcept;

 private:
  struct State;
  std::unique_ptr<State> mState;
};

}  // namespace zel
