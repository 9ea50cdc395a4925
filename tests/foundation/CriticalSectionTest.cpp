/*
 * Tests the locking, timing and sleeping helpers, mostly without depending on real time. Promises
 * and atomics tell the main thread how far a helper thread has got, and the stopwatch runs on a
 * clock that the test moves by hand. Sleeps are ended by boost interruption, not by waiting them
 * out.
 */
#include "foundation/CriticalSection.h"
#include "foundation/Exception.h"
#include "foundation/Sleep.h"
#include "foundation/StopWatch.h"

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zel {
namespace {

TEST(CriticalSectionTest, ReentryIsCountedAndAWaiterProceedsAfterTheLastUnlock) {
  CriticalSection section;
  section.lock();
  section.lock();
  std::atomic<bool> entered{false};
  std::promise<void> started;
  std::thread waiter([&] {
    // Signals only that the thread is running, perhaps not yet blocked. The check after the first
    // unlock holds in both cases, since the section is still locked once.
    started.set_value();
    CriticalSection::ScopedLock lock(section);
    entered = true;
  });
  started.get_future().wait();
  section.unlock();
  EXPECT_FALSE(entered.load());  // still held once
  section.unlock();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

TEST(MutexThrowableLockTest, SecondLockThrows9018FromAnyThread) {
  boost::mutex mutex;
  {
    // The first two arguments appear in the error text as "Taskmaster(120)".
    MutexThrowableLock held("Taskmaster", 120, mutex);

    try {
      MutexThrowableLock again("Taskmaster", 120, mutex);
      FAIL() << "same thread locked a held mutex";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetErrorCode(), ExCode::MutexBusy);
      EXPECT_EQ(e.GetDescription(), "could not lock mutex at Taskmaster(120)");
      EXPECT_EQ(e.GetStackTrace()[0]->mFunction, "zel::MutexThrowableLock::MutexThrowableLock");
    }

    // std::launch::async forces a second thread; a deferred call would run in get() on this one.
    // The error code is returned as a number, with 0 for a lock that wrongly succeeded.
    auto other = std::async(std::launch::async, [&] {
      try {
        MutexThrowableLock elsewhere("Dispatcher.cpp", 7, mutex);
      } catch (const Exception& e) {
        return static_cast<int>(e.GetErrorCode());
      }
      return 0;
    });
    EXPECT_EQ(other.get(), ExCode::MutexBusy);
  }
  // Released by the destructor; a failed attempt held nothing.
  EXPECT_TRUE(mutex.try_lock());
  // try_lock took the mutex, and a mutex must not be destroyed while it is locked.
  mutex.unlock();
}

// Has the members of a standard clock, with a static current time that stays put until a test
// changes it.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  static inline time_point current{};
  static time_point now() { return current; }
};

TEST(StopWatchTest, ElapsedTimeIsCutToWholeUnits) {
  BasicStopWatch<FakeClock> watch;
  FakeClock::current = FakeClock::time_point(std::chrono::seconds(100));
  watch.Start();
  // 1999 microseconds is 1 whole millisecond; rounding would give 2.
  FakeClock::current += std::chrono::microseconds(1999);
  watch.Stop();
  EXPECT_EQ(watch.GetElapsedMilliseconds(), 1);
  EXPECT_EQ(watch.GetElapsedSeconds(), 0);

  // Brings the total to 1999 + 2997001 = 2999000 microseconds, that is 2999 ms and 2 s. The second
  // Stop measures from the same Start, so no restart is needed.
  FakeClock::current += std::chrono::microseconds(2997001);
  watch.Stop();
  EXPECT_EQ(watch.GetElapsedMilliseconds(), 2999);
  EXPECT_EQ(watch.GetElapsedSeconds(), 2);
}

TEST(SleepTest, InterruptionEndsTheSleep) {
  std::promise<void> sleeping;
  std::atomic<bool> interrupted{false};
  boost::thread sleeper([&] {
    try {
      sleeping.set_value();
      // The loop leaves interruption as the only way out, so a sleep that simply returned could
      // not pass the test.
      for (;;) {
        SleepMilliseconds(60000);
      }
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  sleeping.get_future().wait();
  // May arrive before the sleep has begun. Boost keeps the request pending until the next
  // interruption point, so the thread still ends.
  sleeper.interrupt();
  sleeper.join();
  EXPECT_TRUE(interrupted.load());
}

TEST(SleepTest, ZeroOnlyChecksForAPendingInterruption) {
  std::atomic<int> outcome{0};
  boost::thread worker([&] {
    SleepMilliseconds(0);  // nothing pending yet: returns
    outcome = 1;
    // While interruption is off the request can be seen but not thrown, which lets the loop wait
    // until it is surely pending.
    boost::this_thread::disable_interruption off;
    while (!boost::this_thread::interruption_requested()) {
      std::this_thread::yield();
    }
    // Turns interruption back on for the rest of the scope, so the next zero sleep meets a request
    // that is already there.
    boost::this_thread::restore_interruption on(off);
    try {
      SleepMilliseconds(0);
    } catch (const boost::thread_interrupted&) {
      outcome = 2;
    }
  });
  // Interrupting before outcome is 1 could hit the first sleep, outside the try block.
  while (outcome.load() == 0) {
    std::this_thread::yield();
  }
  worker.interrupt();
  worker.join();
  EXPECT_EQ(outcome.load(), 2);
}

}  // namespace
}  // namespace zel
