#pragma once

// zel::FileReadAhead: the file phase's reading, done ahead of the engine on worker threads, several files at once.
// For each item the engine will back up it examines the entry (Stat on the source file system) and, for a regular
// file, reads its content in 32 KiB pieces, cuts it into blocks with a content-defined chunker of its own (the
// parameters of the file's extension), digests every block (SHA-1, and MD5 in a legacy vault) and the whole content
// (SHA-512). The engine takes the results item by item, in its own order, and does everything that touches the
// vault (ids, lookups, bundles, commits) itself; so what is stored is exactly what reading the files one after the
// other would store.
//
// One item (File): its examination (the FileStat, or the exception Stat threw), then its blocks in file order:
// first those cut at boundaries while reading, each with the bytes of the file still expected after the piece it
// ended in (the boundary check's argument), then, once the file is read to its end, the final ones taken from what
// the chunker still holds. A failure to open, read or close the file is kept as it came (exception_ptr) and
// reaches the engine after the blocks cut before it. Log lines of the reading ("Opening file", "Closing file",
// "Not closing null file handle", "Finished reading file for backup") come from the worker.
//
// A reading that cannot be trusted is put off: an item may be put off once, and the engine submits it again once
// its time has come (with the look that put it off), meanwhile going on with the items behind it. A reading is
// trusted (whole) when it starts from a settled status (FileChangeStamp::SettledAt the clocks read around it, or, for
// an item submitted again, SettledSince the look that put it off), ends with the open file's status
// (AbstractFs::Stat of the reference, before the file is closed) showing the same size, times and inode, and that
// status is still settled by the clocks read around it then. A write made after the status settled moves its times,
// so the reading saw no write; a write within the step of the file system's times (a second, or two, where it keeps
// no finer times), the clock's tick, or a server clock's allowance of the change before it may not. On a file
// system whose times come from this machine's clock, a status-change time at least that window ahead of the clock
// (FileChangeStamp::AheadAt) at both ends counts as settled for the reading, since a write would move it back; but
// its stamp is not kept as it is (Settled says false), and the next backup reads the file again. So:
// - an item whose status has not settled (nor lies so far ahead) when it is examined is put off, unread, until it
//   will have (SettlesAfter the examination);
// - an item whose status changed while it was read, or whose status-change time came within the window of the
//   clock (the clock reached a time ahead of it, or was set back), is put off until the status it ended with will
//   have settled; what it gave is void (PutOff says so once NextBlock has said false).
// An item submitted again is read as it is, and when its status still has not settled or changes while it is read
// (a file that keeps changing, which would never be read whole), KeptChanging says that its reading may mix old
// and new content.

// Bounds: every item holds at most maxQueuedBytes of blocks (always at least one block) until the engine takes them;
// the engine submits a bounded number of items ahead. A worker waits for room; items start in the order they were
// submitted, so the item the engine waits for is always one a worker has started.
//
// Stopping: Abandon lets a worker drop an item (its file is closed); Stop (the destructor) interrupts the workers,
// which close their files, and waits for them. A stop of the engine thus leaves no reader behind.
//
// Threads: Submit, Stop and the File members from the engine's thread; the workers touch only their own items and
// the source file system (whose operations must be safe from several threads). Each File has one mutex; the
// queue of items another. Either side signals the other only when it waits: a submission wakes only sleeping
// workers, one per item at most; a worker shows an item it reads as examined together with its first block (or its
// end), so that the engine waiting for a small file wakes once.

#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "fs/FileChangeStamp.h"
#include "fs/FileStat.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel {

class VaultConstants;

class FileReadAhead : private boost::noncopyable {
 public:
  struct Settings {
    int threads = 1;
    // Also the MD5 text of every block (the lookups of a legacy vault).
    bool legacyDigests = false;
    std::uint64_t maxQueuedBytes = 2ull << 20;
    // Read on a worker just before and just after each status whose stamp may be trusted (FileChangeStamp::Now and
    // FileChangeStamp::SteadyNow by default).
    std::function<std::int64_t()> statusClock = &FileChangeStamp::Now;
    std::function<std::int64_t()> steadyClock = &FileChangeStamp::SteadyNow;
    // Tests only: runs on the worker once a file's content is read and the file closed, before its final blocks
    // are taken; what it throws is a failure of that item.
    std::function<void(const Path& path)> beforeFinalBlocks;
  };

  // One block of a file.
  struct Block {
    std::unique_ptr<MemoryBuffer> data;  // locked at the block's length
    std::string sha1;                    // Base64
    std::string md5;                     // lower-case hexadecimal; legacy digests only
    std::uint64_t remaining = 0;         // boundary blocks: bytes of the file still expected after their piece
    bool final = false;                  // taken after the end of the file
  };

  class File;

  // The look at an item that put its reading off: the clocks read around the status, the status-change time it
  // showed, and the steady clock's reading (Settings::steadyClock) from which the item can be read.
  struct Look {
    FileChangeStamp::Look clocks;
    std::optional<std::int64_t> ctimeNs;
    std::int64_t due = 0;
  };

  // constants are borrowed and must outlive the read-ahead.
  FileReadAhead(AbstractFsPtr source, const VaultConstants& constants, const Settings& settings);
  // Stop.
  ~FileReadAhead();

  // Queues the examination of the item at path, and the reading of its content when it is a regular file. Without
  // earlier (the look that put the item off before) the reading may be put off (File::PutOff) rather than kept when
  // it cannot be trusted; with it, it is kept.
  std::shared_ptr<File> Submit(const Path& path, const std::string& name,
                               const std::optional<Look>& earlier = std::nullopt);
  // The same for several items, in their order, with one hand-over: a sleeping worker is woken once for a burst
  // rather than once for each item.
  struct Request {
    Path path;
    std::string name;
    std::optional<Look> earlier;
  };
  std::vector<std::shared_ptr<File>> Submit(std::vector<Request> requests);
  // Drops what is queued, interrupts the workers and waits for them. Idempotent; never throws.
  void Stop() noexcept;

  struct Shared;

 private:
  const std::shared_ptr<Shared> mShared;
};

class FileReadAhead::File : private boost::noncopyable {
 public:
  File(Path path, std::string name, std::optional<Look> earlier);

  // The entry as Stat found it (a default FileStat when Stat said it does not exist); rethrows what Stat threw.
  // Waits (an interruption point).
  const FileStat& Examine();
  // After CheckClosed (after Examine for an item that is not read): the examination's status had settled when the
  // reading began and still had when it ended, the reading saw no change (see the class comment), so its stamp may
  // be kept as it is.
  bool Settled();
  // The next block cut while reading: true with it in block; false at the end of the content, or when the reading
  // was put off (PutOff). A failure of the reading is rethrown once the blocks before it are taken. Waits (an
  // interruption point).
  bool NextBlock(Block& block);
  // After Examine, or after NextBlock said false: true when the reading was put off (see the class comment), with
  // the look that put it off; the blocks it gave belong to no content the file had, and nothing else of the item
  // follows. Submit the item again, with that look, once the steady clock reads look.due.
  bool PutOff(Look& look);
  // After CheckClosed: the reading could not be trusted (the status changed while the file was read, or was not
  // settled when the reading started) and the item could not be put off; the blocks hold that reading.
  bool KeptChanging();
  // After NextBlock said false: a failure of the reading that came among the final blocks or of closing the file,
  // rethrown; then the next final block, false when none is left.
  void CheckClosed();
  bool NextFinalBlock(Block& block);
  // The SHA-512 of the content, Base64, once the content is read.
  std::string GetDigest();
  // The engine gives the item up: the worker stops reading it and drops its blocks.
  void Abandon();

  const Path& GetPath() const { return mPath; }
  const std::string& GetName() const { return mName; }

  struct State;

 private:
  friend struct FileReadAhead::Shared;

  const Path mPath;
  const std::string mName;
  const std::optional<Look> mEarlier;
  const std::shared_ptr<State> mState;
};

}  // namespace zel
