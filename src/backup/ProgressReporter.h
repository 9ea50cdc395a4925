#pragma once

// zel::ProgressReporter: decides when a running engine (backup, restore, cleanup) posts a progress event on its
// dispatcher channel ("BackupProgress", "RestoreProgress", "CleanupProgress"), so that the engine and the objects
// working for it may tick it as often as they like. zel::IProgressDataSource is the engine's side: the payload of
// an event and the percentage done.
//
// The rule, once started (Start): a tick posts when nothing was posted since the start, when more than maxSeconds
// whole seconds passed since the last post, when more than minSeconds passed and the percentage grew by more than
// minPercentStep (the difference taken as unsigned 32 bits, so a falling percentage counts as a large step), or
// when it is forced. A tick before Start does nothing. Posting logs DEBUG "Posting progress message percent
// complete <n>", asks the source for its payload and publishes it serialised ("DispatchGroup") on the channel.
//
// Errors: a zel::Exception from the payload or the publication is logged at WARN, counts as posted (the time and
// percentage stay recorded) and is rethrown with a 9014 frame; any other exception passes unchanged and the
// previous post stays the last one.
//
// Threads: Tick may be called from several threads at once (the engine's own, its upload tasks and their
// callbacks). A mutex covers the decision and the record of the post, so two threads never post the same step
// twice; it is released before the payload is built and published. The source is called with the mutex held for
// the percentage only: it must not tick the reporter from GetProgressPercentage.
//
// Cost: a tick that posts nothing is one clock read, one GetProgressPercentage and an uncontended lock.
//
// Ownership: the engine owns the reporter through a boost::shared_ptr and hands copies to the objects that tick it;
// the source is borrowed and must outlive every tick after Start.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/noncopyable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zel {

class IProgressDataSource {
 public:
  // The event payload: a JSON object.
  virtual nlohmann::json GetProgressPayload() = 0;
  // The percentage done.
  virtual std::uint32_t GetProgressPercentage() = 0;

 protected:
  ~IProgressDataSource() = default;
};

class ProgressReporter : private boost::noncopyable {
 public:
  // The current UTC time.
  using Clock = std::function<boost::posix_time::ptime()>;
  // Publishes one event: channel, payload. The default publishes serialised on the process-wide Dispatcher.
  using Publisher = std::function<void(const std::string& channel, const nlohmann::json& payload)>;

  // Seams for tests; empty members take the defaults (the system UTC clock, the process-wide Dispatcher).
  struct Seams {
    Clock clock;
    Publisher publish;
  };

  // Not started: no channel, no source, limits 0.
  ProgressReporter();
  explicit ProgressReporter(Seams seams);
  virtual ~ProgressReporter();

  // (Re)starts: nothing posted yet, last percentage 0, the new channel, limits and source.
  void Start(const std::string& channel, int minSeconds, int maxSeconds, int minPercentStep,
             IProgressDataSource* source);
  // Posts an event when the rule says so or force is set; see above.
  void Tick(bool force);
  // Nothing posted yet and last percentage 0; the reporter stays started or not.
  void Reset();

  bool IsStarted() const;

 private:
  Clock mClock;
  Publisher mPublish;

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  boost::posix_time::ptime mLastPostTime;  // not-a-date-time: nothing posted since the start
  int mLastPercentage;
  int mMinPercentStep;
  int mMinSeconds;
  int mMaxSeconds;
  std::string mChannel;
  IProgressDataSource* mSource;
  bool mStarted;
  // Raised by every recorded post, so that a failed post undoes its record only when no later post replaced it.
  std::uint64_t mPostCount;
};

}  // namespace zel
