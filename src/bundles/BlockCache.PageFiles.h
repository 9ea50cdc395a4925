#pragma once

// The thread that removes the block cache's page files no longer needed (BlockCache.h, "Removal"). Private to the
// block cache: its page files (BlockCache.PageFiles.cpp) use it, and the cache's destructor (BlockCache.cpp) ends it.

#include "bundles/BlockCache.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <deque>
#include <utility>

namespace zel {

// The page files no longer needed, unlinked in the page folder on one thread of their own, in the order queued.
struct BlockCache::PageRemover {
  PageRemover(WindowsFs& fs, PageRemovalObserver observer) : fs(fs), observer(std::move(observer)) {}
  ~PageRemover() { Stop(); }

  // Queues the block's page file in the folder; false when the queue is full or the thread cannot be started (the
  // caller removes it itself).
  bool Queue(int folder, std::int64_t blockId);

  // Whether the block's page file waits for its removal or is being removed.
  bool Pending(std::int64_t blockId);

  // Waits until nothing is queued or being removed; a stop does not cut it short.
  void Finish() noexcept;

  // Finishes the queue, then ends the thread; a stop cuts neither short (the thread is joined whatever).
  void Stop() noexcept;

  void Run();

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

}  // namespace zel
