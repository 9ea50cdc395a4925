#include "backup/FileReadAhead.h"

#include "backup/RabinChunker.h"
#include "backup/VaultConstants.h"
#include "bundles/WorkerThreads.h"
#include "crypto/Digest.h"
#include "foundation/Checks.h"
#include "foundation/CountedWait.h"
#include "foundation/MemoryStream.h"
#include "os/MetricsTimer.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

namespace zel {
namespace {

constexpr std::uint64_t kReadPieceSize = 0x8000;
constexpr int kMd5Nid = 4;
constexpr int kSha1Nid = 64;
constexpr int kSha512Nid = 674;

// The logger of the reading's lines: the engine's.
const LoggerPtr& zelLogger() {
  static const LoggerPtr logger = GetNamedLogger("VaultBkp");
  return logger;
}

}  // namespace

struct FileReadAhead::File::State {
  // Sets a flag while its side waits on changed (with mutex held on both ways out of the wait), so that the other
  // side signals only a side that waits: a file server's tiny files would otherwise cost wake-ups per item.
  class Waiting {
   public:
    explicit Waiting(bool& flag) : mFlag(flag) { mFlag = true; }
    ~Waiting() { mFlag = false; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    bool& mFlag;
  };

  boost::mutex mutex;
  boost::condition_variable changed;  // examined, a block added or taken, the content ended, abandoned
  // Guarded by mutex.
  bool engineWaits = false;
  bool readerWaits = false;
  // Published with the first block or the end of the content, whichever comes first, when the item is read: the
  // engine then wakes once for a small file rather than for its examination, its block and its end.
  bool examined = false;
  FileStat stat;
  std::exception_ptr statError;
  std::deque<Block> blocks;
  std::uint64_t queuedBytes = 0;
  bool contentEnded = false;  // read to its end, or failed, or not read at all
  std::exception_ptr readError;
  std::exception_ptr closeError;
  std::string digest;
  bool abandoned = false;
  // The examination's status had settled; for an item read, once its content has ended: and still had at the end
  // of a reading that saw no change, so that its stamp may be kept as it is.
  bool settled = false;
  // The reading was put off (Shared::Process, Shared::Read) by that look.
  bool putOff = false;
  Look putOffBy;
  bool keptChanging = false;  // a reading that could not be trusted, kept
};

FileReadAhead::File::File(Path path, std::string name, std::optional<Look> earlier)
    : mPath(std::move(path)), mName(std::move(name)), mEarlier(std::move(earlier)), mState(std::make_shared<State>()) {}

const FileStat& FileReadAhead::File::Examine() {
  boost::unique_lock<boost::mutex> lock(mState->mutex);
  while (!mState->examined) {
    const State::Waiting waiting(mState->engineWaits);
    mState->changed.wait(lock);
  }
  if (mState->statError) {
    std::rethrow_exception(mState->statError);
  }
  return mState->stat;
}

bool FileReadAhead::File::Settled() {
  boost::lock_guard<boost::mutex> lock(mState->mutex);
  return mState->settled;
}

bool FileReadAhead::File::NextBlock(Block& block) {
  boost::unique_lock<boost::mutex> lock(mState->mutex);
  while (mState->blocks.empty() && !mState->contentEnded) {
    const State::Waiting waiting(mState->engineWaits);
    mState->changed.wait(lock);
  }
  if (mState->blocks.empty()) {
    if (mState->readError) {
      std::rethrow_exception(mState->readError);
    }
    return false;
  }
  if (mState->blocks.front().final) {
    return false;
  }
  block = std::move(mState->blocks.front());
  mState->blocks.pop_front();
  mState->queuedBytes -= block.data->GetLockedSize();
  const bool wake = mState->readerWaits;
  lock.unlock();
  if (wake) {
    mState->changed.notify_all();
  }
  return true;
}

bool FileReadAhead::File::PutOff(Look& look) {
  boost::unique_lock<boost::mutex> lock(mState->mutex);
  while (!mState->examined) {
    const State::Waiting waiting(mState->engineWaits);
    mState->changed.wait(lock);
  }
  if (!mState->putOff) {
    return false;
  }
  look = mState->putOffBy;
  return true;
}

bool FileReadAhead::File::KeptChanging() {
  boost::lock_guard<boost::mutex> lock(mState->mutex);
  return mState->keptChanging;
}

void FileReadAhead::File::CheckClosed() {
  boost::unique_lock<boost::mutex> lock(mState->mutex);
  while (!mState->contentEnded) {
    const State::Waiting waiting(mState->engineWaits);
    mState->changed.wait(lock);
  }
  // A failure among the final blocks comes after NextBlock has already seen the first of them.
  if (mState->readError) {
    std::rethrow_exception(mState->readError);
  }
  if (mState->closeError) {
    std::rethrow_exception(mState->closeError);
  }
}

bool FileReadAhead::File::NextFinalBlock(Block& block) {
  boost::unique_lock<boost::mutex> lock(mState->mutex);
  while (!mState->contentEnded) {
    const State::Waiting waiting(mState->engineWaits);
    mState->changed.wait(lock);
  }
  if (mState->blocks.empty()) {
    return false;
  }
  ZEL_ASSERT(mState->blocks.front().final);
  block = std::move(mState->blocks.front());
  mState->blocks.pop_front();
  mState->queuedBytes -= block.data->GetLockedSize();
  return true;
}

std::string FileReadAhead::File::GetDigest() {
  boost::lock_guard<boost::mutex> lock(mState->mutex);
  return mState->digest;
}

void FileReadAhead::File::Abandon() {
  bool wake = false;
  {
    boost::lock_guard<boost::mutex> lock(mState->mutex);
    mState->abandoned = true;
    mState->blocks.clear();
    mState->queuedBytes = 0;
    wake = mState->readerWaits;
  }
  if (wake) {
    mState->changed.notify_all();
  }
}

// The queue of items and what every worker keeps for itself.
struct FileReadAhead::Shared {
  Shared(AbstractFsPtr sourceFs, const VaultConstants& vaultConstants, const Settings& readSettings)
      : source(std::move(sourceFs)), constants(vaultConstants), settings(readSettings) {}

  struct Worker {
    Worker()
        : readBuffer(512, MemoryBuffer::kDefaultMaxCapacity, true), sha512(kSha512Nid), sha1(kSha1Nid), md5(kMd5Nid) {}
    RabinChunker chunker;
    MemoryBuffer readBuffer;
    Digest sha512;
    Digest sha1;
    Digest md5;
  };

  void Work() {
    Worker worker;
    for (;;) {
      std::shared_ptr<File> file;
      {
        boost::unique_lock<boost::mutex> lock(mutex);
        while (queue.empty()) {
          WaitCounted(workAdded, idle, lock);
          signalled -= signalled > 0 ? 1 : 0;
        }
        file = std::move(queue.front());
        queue.pop_front();
      }
      Process(*file, worker);
    }
  }

  void Process(File& file, Worker& worker);
  // The clocks read just before a status, and just after it.
  FileChangeStamp::Look LookBefore() const {
    FileChangeStamp::Look look;
    look.before = settings.statusClock();
    look.steadyBefore = settings.steadyClock();
    return look;
  }
  void LookAfter(FileChangeStamp::Look& look) const {
    look.after = settings.statusClock();
    look.steadyAfter = settings.steadyClock();
  }
  // A status read in the look had settled: SettledSince the look that put the item off, or SettledAt this one.
  static bool Settled(const File& file, const FileChangeStamp& stamp, const FileChangeStamp::Look& look) {
    return file.mEarlier ? stamp.SettledSince(file.mEarlier->clocks, file.mEarlier->ctimeNs, look)
                         : stamp.SettledAt(look);
  }
  // Reads the file examined as stat in the look; settled: that status had settled.
  void Read(File& file, const FileStat& stat, const FileChangeStamp::Look& look, bool settled, Worker& worker);
  // Reads the open file from offset (kCurrentPosition: where it stands) to its end into the worker's chunker and
  // digest, handing on the blocks cut at boundaries; remaining: the bytes still expected. False when the item was
  // abandoned.
  bool ReadContent(File::State& state, Worker& worker, const AbstractFileRefPtr& ref, std::uint64_t offset,
                   std::uint64_t& remaining);
  // Changes the item's state by change(state) under its mutex, shows it examined (the examination waits for the
  // first block or the end of a reading) and wakes the engine when it waits.
  template <typename Change>
  static void End(File::State& state, Change&& change) {
    bool wake = false;
    {
      boost::lock_guard<boost::mutex> lock(state.mutex);
      change(state);
      state.examined = true;
      wake = state.engineWaits;
    }
    if (wake) {
      state.changed.notify_all();
    }
  }
  // Adds a block to the item once it has room; false when the item was abandoned.
  bool Emit(File::State& state, Worker& worker, const MemoryBuffer& block, std::uint64_t remaining, bool final);

  const AbstractFsPtr source;
  const VaultConstants& constants;
  const Settings settings;
  WorkerThreads workers;

  boost::mutex mutex;
  boost::condition_variable workAdded;
  // Guarded by mutex: the items not yet taken, the workers waiting for one and how many of those were signalled
  // (a signal wakes one worker; a worker that wakes for nothing may count one of another's, which only costs a
  // signal more).
  std::deque<std::shared_ptr<File>> queue;
  std::size_t idle = 0;
  std::size_t signalled = 0;
};

void FileReadAhead::Shared::Process(File& file, Worker& worker) {
  File::State& state = *file.mState;
  FileStat stat;
  std::exception_ptr statError;
  // The clocks around the status: a change the status cannot show is one within the step of the clock its
  // status-change time came from, and only readings taken before and after the status bound how close that came.
  FileChangeStamp::Look look = LookBefore();
  try {
    // A vanished entry leaves the default: a regular file of size 0, whose opening then fails.
    source->Stat(file.GetPath(), stat);
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (...) {
    statError = std::current_exception();
  }
  LookAfter(look);
  // Folders, links and junctions have no content in the vault; neither has an item that could not be examined.
  const bool read = !statError && !stat.mIsDirectory && !stat.mIsSymlink && !stat.mIsJunction;
  // A status that has not settled: a write may follow the one it shows and leave it as it is, so no reading that
  // starts now can tell whether a write came while it read. Reading it once it has settled costs nothing more. One
  // whose time lies far enough ahead of this machine's clock can be read (a write would move it back), but its
  // stamp is not kept as it is.
  const bool settled = Settled(file, stat.mChange, look);
  const bool putOff = read && !file.mEarlier && !settled && !stat.mChange.AheadAt(look);
  bool wake = false;
  {
    boost::lock_guard<boost::mutex> lock(state.mutex);
    // An item that is read is shown examined with its first block or its end (Emit, Shared::End).
    state.examined = !read || putOff;
    state.settled = settled;
    state.stat = stat;
    state.statError = statError;
    state.contentEnded = !read || putOff;
    state.putOff = putOff;
    if (putOff) {
      state.putOffBy = Look{look, stat.mChange.ctimeNs, stat.mChange.SettlesAfter(look)};
    }
    wake = state.examined && state.engineWaits;
  }
  if (wake) {
    state.changed.notify_all();
  }
  if (!read || putOff) {
    if (putOff) {
      ZEL_LOG_DEBUG("File's status changed too recently to read it now; reading it later {path="
                    << file.GetPath().GetText() << "}");
    }
    return;
  }
  // Whatever escapes the reading (the block cutter refusing its bounds, a failure among the final blocks) still
  // ends the item: the engine waits for that end, and the worker must live on for the items behind it.
  const auto endAfterEscape = [&state](std::exception_ptr error) {
    End(state, [&error](File::State& ended) {
      if (!ended.contentEnded) {
        ended.contentEnded = true;
        ended.readError = std::move(error);
      }
    });
  };
  try {
    Read(file, stat, look, settled, worker);
  } catch (const boost::thread_interrupted&) {
    endAfterEscape(nullptr);
    throw;
  } catch (...) {
    endAfterEscape(std::current_exception());
  }
}

void FileReadAhead::Shared::Read(File& file, const FileStat& stat, const FileChangeStamp::Look& look, bool settled,
                                 Worker& worker) {
  File::State& state = *file.mState;
  bool abandoned = false;
  {
    boost::lock_guard<boost::mutex> lock(state.mutex);
    abandoned = state.abandoned;
  }
  if (abandoned) {
    End(state, [](File::State& ended) { ended.contentEnded = true; });
    return;
  }
  const std::string path = file.GetPath().GetText();
  std::int32_t minimum = 0;
  std::int32_t divisor = 0;
  std::int32_t maximum = 0;
  constants.GetBoundaryParameters(ChunkingExtension(file.GetName()), minimum, divisor, maximum);
  RabinChunker& chunker = worker.chunker;
  chunker.SetParameters(static_cast<std::uint64_t>(minimum), static_cast<std::uint64_t>(divisor),
                        static_cast<std::uint64_t>(maximum));
  chunker.Reset();
  worker.sha512.Reset();
  std::uint64_t remaining = stat.mSize;
  ZEL_LOG_DEBUG("Opening file (size: " << stat.mSize << ") for backup: " << path);

  AbstractFileRefPtr ref;
  // Closing, also on every way out after the open was tried; a failing close after another failure is logged only.
  const auto close = [&](bool failing) {
    if (!ref) {
      ZEL_LOG_ERROR("Not closing null file handle: " << path);
      return;
    }
    ZEL_LOG_DEBUG("Closing file: " << path);
    AbstractFileRefPtr open = std::move(ref);
    if (!failing) {
      source->Close(open);
      return;
    }
    try {
      source->Close(open);
    }
    ZEL_CATCH_AND_LOG()
  };
  bool keptChanging = false;
  bool trusted = false;
  const auto end = [&state, &keptChanging, &trusted](std::exception_ptr readError, std::exception_ptr closeError,
                                                     std::string digest) {
    End(state, [&](File::State& ended) {
      ended.contentEnded = true;
      ended.keptChanging = keptChanging;
      ended.settled = trusted;
      ended.readError = std::move(readError);
      ended.closeError = std::move(closeError);
      ended.digest = std::move(digest);
    });
  };

  try {
    ref = source->Open(file.GetPath(), AccessMode::ReadForBackup);
    if (!ReadContent(state, worker, ref, AbstractFs::kCurrentPosition, remaining)) {
      close(true);
      end(nullptr, nullptr, std::string());
      return;
    }
    ZEL_LOG_DEBUG("Finished reading file for backup: " << path);
    // The open file's status before it is closed, against the one the reading started from: a write while it was
    // read moves its size or its times, and what was read may be part old content and part new. Its clocks are
    // read around it, as around every status whose stamp may be trusted.
    FileChangeStamp::Look lookedAt = LookBefore();
    FileStat after;
    const bool stated = source->Stat(ref, after);
    LookAfter(lookedAt);
    const bool changed = stated && (after.mSize != stat.mSize || after.mChange.Differs(stat.mChange));
    // The same status, looked at now: this machine's clock may have reached the time of a status that lay ahead of
    // it when the reading began (or been set back to within the window of one that lay behind it), and a write
    // while the clock stood within that window may leave the status as it was. Both ends must say the same: a
    // reading that starts with the status ahead and ends with it settled saw the clock go through that window.
    const bool settledAtEnd = Settled(file, stat.mChange, lookedAt);
    const bool whole =
        !changed && ((settled && settledAtEnd) || (stat.mChange.AheadAt(look) && stat.mChange.AheadAt(lookedAt)));
    if (!whole && !file.mEarlier) {
      if (changed) {
        ZEL_LOG_INFO("File changed while it was read; reading it again later {path="
                     << path << ", size_before=" << stat.mSize << ", size_after=" << after.mSize << "}");
      } else {
        ZEL_LOG_INFO(
            "File's status-change time came within the window of the clock while the file was read; reading "
            "it again later {path="
            << path << "}");
      }
      const FileChangeStamp& last = changed ? after.mChange : stat.mChange;
      close(true);
      End(state, [&](File::State& ended) {
        ended.blocks.clear();
        ended.queuedBytes = 0;
        ended.putOff = true;
        ended.putOffBy = Look{lookedAt, last.ctimeNs, last.SettlesAfter(lookedAt)};
        ended.contentEnded = true;
      });
      return;
    }
    if (changed) {
      ZEL_LOG_WARN("File changed while it was read again; its last read is kept {path=" << path << "}");
      keptChanging = true;
    } else if (!whole) {
      // Its status had not settled when it was examined again (it changed once more since it was put off, or the
      // clock was set back), or came within the window of the clock while it was read.
      ZEL_LOG_WARN("File's status had not settled when it was read again; its last read is kept {path=" << path << "}");
      keptChanging = true;
    }
    // The stamp is kept as it is only when the status had settled at both ends of a whole reading.
    trusted = whole && settled && settledAtEnd;
    if (whole && !trusted) {
      ZEL_LOG_DEBUG("File's status-change time lies ahead of the clock; its stamp is kept early {path=" << path << "}");
    }
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    close(true);
    end(nullptr, nullptr, std::string());
    throw;
  } catch (...) {
    close(true);
    end(std::current_exception(), nullptr, std::string());
    return;
  }

  std::exception_ptr closeError;
  try {
    close(false);
  } catch (const boost::thread_interrupted&) {
    end(nullptr, nullptr, std::string());
    throw;
  } catch (...) {
    closeError = std::current_exception();
  }
  if (settings.beforeFinalBlocks) {
    settings.beforeFinalBlocks(file.GetPath());
  }
  // What the chunker still holds: the file's last block, and the tail behind a candidate cut when there is one.
  do {
    const MemoryBuffer& block = chunker.GetBlock();
    if (block.GetLockedSize() > 0 && !Emit(state, worker, block, 0, true)) {
      end(nullptr, nullptr, std::string());
      return;
    }
  } while (chunker.IsTailPending());
  end(nullptr, closeError, worker.sha512.ToBase64());
}

bool FileReadAhead::Shared::ReadContent(File::State& state, Worker& worker, const AbstractFileRefPtr& ref,
                                        std::uint64_t offset, std::uint64_t& remaining) {
  RabinChunker& chunker = worker.chunker;
  MemoryStream stream(worker.readBuffer);
  stream.SetLength(0);
  for (;;) {
    std::uint64_t n = 0;
    {
      MetricsTimer timer("File Reads");
      n = source->Read(ref, stream, kReadPieceSize, offset);
    }
    offset = AbstractFs::kCurrentPosition;
    if (n == 0) {
      return true;
    }
    boost::this_thread::interruption_point();
    // A file that grows while it is read has an unknown end.
    remaining = n > remaining ? std::numeric_limits<std::uint64_t>::max() : remaining - n;
    const unsigned char* data = worker.readBuffer.RawDataConst(n, 0);
    worker.sha512.Update(data, n);
    std::uint64_t length = n;
    while (length > 0) {
      bool boundary = false;
      {
        MetricsTimer timer("Rabin Boundary");
        boundary = chunker.AddData(data, length);
      }
      if (boundary && !Emit(state, worker, chunker.GetBlock(), remaining, false)) {
        return false;
      }
    }
    stream.SetLength(0);
  }
}

bool FileReadAhead::Shared::Emit(File::State& state, Worker& worker, const MemoryBuffer& block, std::uint64_t remaining,
                                 bool final) {
  const std::uint64_t length = block.GetLockedSize();
  Block out;
  out.data = std::make_unique<MemoryBuffer>(block.RawDataConst(length, 0), length, true,
                                            MemoryBuffer::kDefaultMaxCapacity, true);
  worker.sha1.Update(*out.data, length);
  out.sha1 = worker.sha1.ToBase64();
  if (settings.legacyDigests) {
    worker.md5.Update(*out.data, length);
    out.md5 = worker.md5.ToHex();
  }
  out.remaining = remaining;
  out.final = final;
  boost::unique_lock<boost::mutex> lock(state.mutex);
  // Room for at least one block, so that a block larger than the bound still passes.
  while (!state.abandoned && !state.blocks.empty() && state.queuedBytes + length > settings.maxQueuedBytes) {
    const File::State::Waiting waiting(state.readerWaits);
    state.changed.wait(lock);
  }
  if (state.abandoned) {
    return false;
  }
  state.examined = true;
  state.queuedBytes += length;
  state.blocks.push_back(std::move(out));
  const bool wake = state.engineWaits;
  lock.unlock();
  if (wake) {
    state.changed.notify_all();
  }
  return true;
}

FileReadAhead::FileReadAhead(AbstractFsPtr source, const VaultConstants& constants, const Settings& settings)
    : mShared(std::make_shared<Shared>(std::move(source), constants, settings)) {
  Shared* shared = mShared.get();
  mShared->workers.Start(settings.threads, [shared](int) { shared->Work(); });
}

FileReadAhead::~FileReadAhead() {
  Stop();
}

std::shared_ptr<FileReadAhead::File> FileReadAhead::Submit(const Path& path, const std::string& name,
                                                           const std::optional<Look>& earlier) {
  std::vector<Request> requests;
  requests.push_back(Request{path, name, earlier});
  return Submit(std::move(requests)).front();
}

std::vector<std::shared_ptr<FileReadAhead::File>> FileReadAhead::Submit(std::vector<Request> requests) {
  std::vector<std::shared_ptr<File>> files;
  files.reserve(requests.size());
  for (Request& request : requests) {
    files.push_back(
        std::make_shared<File>(std::move(request.path), std::move(request.name), std::move(request.earlier)));
  }
  std::size_t wake = 0;
  {
    boost::lock_guard<boost::mutex> lock(mShared->mutex);
    mShared->queue.insert(mShared->queue.end(), files.begin(), files.end());
    // As many sleeping workers as there are items, and no worker signalled twice.
    wake = std::min(mShared->idle - std::min(mShared->idle, mShared->signalled), files.size());
    mShared->signalled += wake;
  }
  // After the unlock, so that a worker woken does not wait at once for the mutex the engine still holds; a worker
  // looks at the queue under the mutex before it waits, so no item queued is missed.
  for (std::size_t i = 0; i < wake; ++i) {
    mShared->workAdded.notify_one();
  }
  return files;
}

void FileReadAhead::Stop() noexcept {
  try {
    boost::lock_guard<boost::mutex> lock(mShared->mutex);
    mShared->queue.clear();
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
  mShared->workers.Stop();
}

}  // namespace zel
