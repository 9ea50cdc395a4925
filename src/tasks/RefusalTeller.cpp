#include "tasks/RefusalTeller.h"

#include "foundation/Checks.h"
#include "tasks/Task.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace zel {

RefusalTeller::QueueTeller RefusalTeller::QueueTask(std::function<void(Task* task)> queue) {
  return [queue = std::move(queue)](std::chrono::milliseconds after, std::function<void()> tell) {
    queue(new Task("Tell the requests refused", std::string(), std::move(tell),
                   boost::make_shared<IntervalSchedule>(after, false)));
  };
}

std::shared_ptr<RefusalTeller> RefusalTeller::Make(LoggerPtr logger, QueueTeller queue, NowFunction now,
                                                   std::chrono::milliseconds window) {
  return std::make_shared<RefusalTeller>(std::move(logger), std::move(queue), std::move(now), window);
}

RefusalTeller::RefusalTeller(LoggerPtr logger, QueueTeller queue, NowFunction now, std::chrono::milliseconds window)
    : mLogger(std::move(logger)),
      mQueue(std::move(queue)),
      mNow(now ? std::move(now) : NowFunction(SteadyNow)),
      mWindow(window) {}

bool RefusalTeller::Admit() {
  std::optional<std::chrono::milliseconds> tellAfter;
  ScheduleTime window;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const ScheduleTime now = mNow();
    if (!mWindowStart || now - *mWindowStart >= mWindow) {
      // The last window's count is told here; a teller queued for it finds nothing left. The new window's count
      // needs a teller of its own.
      TellCount(now);
      mWindowStart = now;
      mTold = 0;
      mTellerQueued = false;
    }
    window = *mWindowStart;
    if (mTold < kToldInFull) {
      ++mTold;
      return true;
    }
    ++mUntold;
    if (!mTellerQueued) {
      mTellerQueued = true;
      // Rounded up: the teller must not come a moment before the window is over.
      tellAfter = std::max(std::chrono::milliseconds(1),
                           std::chrono::ceil<std::chrono::milliseconds>(mWindow - (now - *mWindowStart)));
    }
  }
  if (tellAfter) {
    try {
      mQueue(*tellAfter, [self = shared_from_this(), window] { self->TellWhenOver(window); });
    }
    ZEL_CATCH_AND_LOG()
  }
  return false;
}

void RefusalTeller::TellNow() {
  std::lock_guard<std::mutex> lock(mMutex);
  TellCount(mNow());
}

void RefusalTeller::TellWhenOver(ScheduleTime window) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mWindowStart != window) {
    return;  // its window's count was told when the next one opened, which has a teller of its own
  }
  const ScheduleTime now = mNow();
  mTellerQueued = false;
  if (mWindowStart && now - *mWindowStart < mWindow) {
    return;  // a clock of another pace (a test's): the next refusal queues a teller again, or TellNow tells
  }
  TellCount(now);
}

void RefusalTeller::TellCount(ScheduleTime now) {
  if (mUntold == 0) {
    return;
  }
  ZEL_LOG_WARN(mUntold << " more requests refused, not told one by one {seconds="
                       << std::chrono::duration_cast<std::chrono::seconds>(now - *mWindowStart).count() << "}");
  mUntold = 0;
}

void TellCaughtRefusal(RefusalTeller& teller, const LoggerPtr& logger, const char* file, const char* signature,
                       int line) {
  try {
    throw;
  } catch (const boost::thread_interrupted&) {
    detail::LogCaughtException(logger, file, signature, line);
  } catch (...) {
    if (teller.Admit()) {
      detail::LogCaughtException(logger, file, signature, line);
    }
  }
}

}  // namespace zel
