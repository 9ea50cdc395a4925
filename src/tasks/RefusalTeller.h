#pragma once

// zel::RefusalTeller: the log lines of the requests a handler refuses, bounded. An endpoint may send a million
// malformed commands in one answer, and each told in full wrote half a kilobyte: the first kToldInFull of every window
// (kWindow, on the teller's clock) are told in full, by the caller, as it tells them; the others are counted, and told
// in one WARN line on the caller's logger once the window is over: by a task queued for that window, by the next refusal, or by
// TellNow (the owner going away):
//   "<n> more requests refused, not told one by one {seconds=<s>}"
// so that a million refused requests write a few dozen lines.
//
// Threads: any; one teller may serve several handlers at once. Ownership: held by a std::shared_ptr (Make), which the
// queued task shares, so that it may outlive the owner.

#include "foundation/Log.h"
#include "tasks/Schedule.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zel {

class Task;

class RefusalTeller : public std::enable_shared_from_this<RefusalTeller> {
 public:
  static constexpr std::size_t kToldInFull = 16;
  static constexpr std::chrono::seconds kWindow{60};

  // Has tell called once after has passed (a task on a pool; never tell itself, at once).
  using QueueTeller = std::function<void(std::chrono::milliseconds after, std::function<void()> tell)>;
  // A QueueTeller that queues a one-off task "Tell the requests refused" through queue (which takes ownership).
  static QueueTeller QueueTask(std::function<void(Task* task)> queue);

  // logger: where the count is told; now: the clock of the windows (empty: the steady clock).
  static std::shared_ptr<RefusalTeller> Make(LoggerPtr logger, QueueTeller queue, NowFunction now = {},
                                             std::chrono::milliseconds window = kWindow);

  // Counts a refusal: whether the caller tells it in full (else it is counted, and a task is queued to tell the count
  // once the window is over). A failure to queue is logged; the count is then told at the next refusal or by TellNow.
  bool Admit();
  // The count of the refusals not told, now (the owner going away).
  void TellNow();

  RefusalTeller(LoggerPtr logger, QueueTeller queue, NowFunction now, std::chrono::milliseconds window);
  RefusalTeller(const RefusalTeller&) = delete;
  RefusalTeller& operator=(const RefusalTeller&) = delete;

 private:
  // The queued task's: the count of the window that started at window, once it is over.
  void TellWhenOver(ScheduleTime window);
  // Under mMutex.
  void TellCount(ScheduleTime now);

  const LoggerPtr& zelLogger() const { return mLogger; }

  const LoggerPtr mLogger;
  const QueueTeller mQueue;
  const NowFunction mNow;
  const std::chrono::milliseconds mWindow;
  std::mutex mMutex;
  // Guarded by mMutex.
  std::optional<ScheduleTime> mWindowStart;
  std::size_t mTold = 0;
  std::uint64_t mUntold = 0;
  bool mTellerQueued = false;
};

// Of a caught exception, in a catch block: a refusal, told through the teller as ZEL_CATCH_AND_LOG tells it (a
// zel::Exception's full text, a standard exception's text, at WARN) when the teller admits it in full, else counted;
// a thread interruption is no refusal and goes on.
void TellCaughtRefusal(RefusalTeller& teller, const LoggerPtr& logger, const char* file, const char* signature,
                       int line);

}  // namespace zel

// ZEL_CATCH_AND_LOG for the last catch of a request's handler: its refusal told through the teller.
#define ZEL_CATCH_AND_TELL_REFUSAL(teller)                                                       \
  catch (...) {                                                                                  \
    ::zel::TellCaughtRefusal((teller), zelLogger(), __FILE__, __PRETTY_FUNCTION__, __LINE__); \
  }
