#pragma once

// The bookkeeping of queued bundle uploads, for the bundle manager and the repacker (internal to this library).
// It is shared with every queued run: a run that the pool runs or drops after its owner is gone touches only this.
// An upload is registered before its task reaches the pool and leaves the map exactly once: when its run ends,
// when the pool drops it unrun, or when a cancellation takes it while queued; that releases its group's pending
// bytes. Every member is guarded by mutex; the methods take it themselves, the ...Locked ones expect it held.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zel {

class BundleUploadTask;

class UploadBookkeeping {
 public:
  using PendingBytes = std::vector<std::pair<std::string, std::uint64_t>>;

  // keepEarlierError: the bookkeeping's own failures (a cancellation, a run that ended without a result) leave an
  // error already recorded in place instead of replacing it.
  explicit UploadBookkeeping(bool keepEarlierError) : mKeepEarlierError(keepEarlierError) {}

  // Registers an upload in the least loaded group and raises that group's pending bytes; the group's name. False
  // (nothing registered) after a cancellation.
  bool Register(std::int64_t bundleId, std::uint64_t size, const std::string& taskName, std::string& group);

  // The run starts; false when the upload is no longer wanted.
  bool Begin(std::int64_t bundleId);
  // The run ended, however. Never throws.
  void End(std::int64_t bundleId) noexcept { Remove(bundleId, "Bundle upload ended without a result"); }
  // The pool let go of the task without running it. Never throws.
  void Abandon(std::int64_t bundleId) noexcept { Remove(bundleId, "Bundle upload was dropped before it ran"); }

  // Records the outcome of an upload whose completion ran; a failure's error replaces the one recorded.
  void Report(std::int64_t bundleId, bool success, const std::string& error);

  // Takes every queued upload (releasing its bytes, failing with text, followed by the bundle's id when
  // withBundleId) and refuses new ones; the task names of the running ones.
  std::vector<std::string> Cancel(const char* text, bool withBundleId);

  void WaitUntilNoneRunning();
  bool HasOutstanding();

  std::uint64_t PendingLocked() const;

  // Records a failure; an existing error text is kept when replace is false.
  void FailLocked(const std::string& text, bool replace);
  void Fail(const std::string& text);

  mutable boost::mutex mutex;
  boost::condition_variable changed;  // an upload left the map or bytes were released
  // Guarded by mutex.
  PendingBytes pending;
  bool failed = false;
  std::string error;
  std::int64_t uploadSeconds = 0;

 private:
  enum class Phase { Queued, Running };
  struct Upload {
    std::string group;
    std::uint64_t size = 0;
    std::string taskName;
    Phase phase = Phase::Queued;
    bool reported = false;  // the completion has recorded its outcome
  };

  void Remove(std::int64_t bundleId, const char* unreported) noexcept;
  void ReleaseLocked(const Upload& upload);

  const bool mKeepEarlierError;
  // Guarded by mutex.
  std::map<std::int64_t, Upload> mUploads;
  bool mCancelled = false;
};

// One queued upload, the work of its task. The ticket takes the upload out of the bookkeeping when the last copy
// of the run goes: the pool dropped the task unrun, or the run ended (and then it is gone already).
struct UploadRun {
  struct Ticket {
    Ticket(std::shared_ptr<UploadBookkeeping> uploads, std::int64_t id) : state(std::move(uploads)), bundleId(id) {}
    ~Ticket() { state->Abandon(bundleId); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    const std::shared_ptr<UploadBookkeeping> state;
    const std::int64_t bundleId;
  };

  void operator()() const;

  std::shared_ptr<Ticket> ticket;
  std::shared_ptr<BundleUploadTask> upload;
};

}  // namespace zel
