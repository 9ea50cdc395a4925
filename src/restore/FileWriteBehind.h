#pragma once

// zel::FileWriteBehind: writes a restored file's blocks on a thread of its own, so that the restore's thread goes on
// fetching and decoding the next blocks while the previous ones are digested and written. The bytes reach the
// target stream in the order they were submitted, exactly as if the restore's thread wrote them itself.
//
// With a digest, a digest thread feeds the same bytes, in the same order, to the digest while the writer writes them,
// so that the slower of the two sets the pace rather than their sum. There are DIGEST_THREADS of them: a file's
// blocks are digested in order by the one that took the file (a digest is sequential), and the files after it by
// the others meanwhile, so that the walk goes on into the next files while a long one is still digested. The writer
// is one: it writes every block in the order submitted.
//
// Use, one file filled at a time: Begin(target[, digest]), then per block Buffer(offset) filled with the block from
// offset on and locked at offset + its length, and Submit(), then End() (or Abandon() on a failure path). While the
// threads have work, Submit may keep the block in the caller's buffer and the next block joins it (offset > 0): the
// blocks go to the threads together, when the threads run out of work, when the buffer has no room left for a block
// of the largest size, or at End or EndBehind. Between Begin and End the target
// and the digest belong to the threads: the caller touches them again only after End or Abandon returned.
// EndBehind(finish) instead of End hands the end of the file over too: the caller goes on with the next file at once,
// and finish runs on one of the threads once every byte of the file is written and digested. Several files may so be
// in flight; their bytes are written in the order they were submitted, and their ends run one at a time in that
// order (an end waits for those before it). Wait waits for every end handed over.
//
// Errors: the first failure of the target's Write (or the digest's Update) is kept for its file; the writing thread
// skips the rest of that file, and the next Buffer, Submit or End throws it on the caller's thread (as it was thrown).
// A file ended behind gets it as finish's argument instead. Abandon drops it.
//
// Memory: at most QUEUE_DEPTH buffers of blocks in flight, each with room for a block of the largest size after
// blocks gathered (2 MiB), and no further buffer once those made hold QUEUE_BYTES (two at least): four buffers, one
// filled by the caller while the others are written and digested, a file on each digest thread; buffers are reused
// and wiped when freed (they hold plaintext). The threads start with the first Begin and end with the object, after
// the ends still queued ran. Files in flight: the one being filled, and at most QUEUE_DEPTH ended behind whose ends
// have not run yet (Begin waits for room among them), the one whose end runs included.
//
// Threads: Begin, Buffer, Submit, End, EndBehind, Wait and Abandon from one thread (the restore's).

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace zel {

class BinaryStream;
class Digest;
class MemoryBuffer;

class FileWriteBehind : private boost::noncopyable {
 public:
  // Enough blocks in flight that the restore's thread rarely waits for a writing thread; bounded in bytes.
  static constexpr std::size_t QUEUE_DEPTH = 8;
  static constexpr std::uint64_t QUEUE_BYTES = 8ull << 20;
  // Threads that digest files, each one file at a time, beside the one that writes.
  static constexpr std::size_t DIGEST_THREADS = 2;

  FileWriteBehind();
  // Waits for the queued writes (Abandon) and ends the thread. Never throws.
  ~FileWriteBehind();

  // The next buffers go to target, and to digest when one is given. Waits while QUEUE_DEPTH files ended behind
  // wait for their ends.
  void Begin(BinaryStream& target, Digest* digest = nullptr);
  // A buffer, unlocked, for the next block (the same one until Submit), which goes from offset on: the bytes before it
  // are earlier blocks of the file, not yet handed over. Waits while no buffer is free and none may be made.
  MemoryBuffer& Buffer(std::uint64_t& offset);
  // Hands over the block in the buffer Buffer returned, which must be locked at its end: its bytes are written after
  // those submitted before, now or together with the next blocks.
  void Submit();
  // Waits until everything submitted is written, and the ends handed over before ran; throws the file's failure if any.
  void End();
  // The file's end: finish runs on a writing thread, with the file's failure (null when none), once its bytes are
  // written and digested; until it has run, the target and the digest stay the threads'. Must not throw. Throws only
  // when the end could not be queued (then nothing of finish runs: the caller abandons the file).
  using Finish = std::function<void(std::exception_ptr failure)>;
  void EndBehind(Finish finish);
  // Waits until every end handed over has run. Never throws.
  void Wait() noexcept;
  // Drops what is queued of the file being filled and not yet being written, waits until the writing threads are done
  // with its target (and with the files ended before it), and drops its failure. Never throws.
  void Abandon() noexcept;

 private:
  struct State;
  std::unique_ptr<State> mState;
};

}  // namespace zel
