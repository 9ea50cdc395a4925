#pragma once

// CPU throttling: code that can run flat out (the backup search, every HTTP transfer attempt) calls
// zel::CpuUsage::Governor from its loops; while the whole system's processor usage is at or above the upper
// limit, the governor makes the calling thread rest, at most once a second per process, longer the longer usage
// stays high, and never longer than (100 - lower limit) x 10 milliseconds at a time.
//
//   zel::CpuUsage      the process-wide governor (static operations), on the host's real CPU times, the steady
//                      clock and interruptible sleeps
//   zel::CpuGovernor   one governor over an injected sampler, clock and sleeper (zel::CpuUsage holds one)
//   zel::CpuTimesReader the host's system-wide CPU times (Linux: the "cpu" line of /proc/stat)

#include <boost/noncopyable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zel {

class CpuGovernor;

// System-wide processor times in 100-nanosecond units since boot. Only differences between two samples mean
// anything. A sample with total 0 stands for "no sample" (the times could not be read).
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The process-wide governor. Every operation may be called from any thread.
class CpuUsage {
 public:
  CpuUsage() = delete;

  static constexpr std::uint8_t kDefaultUpperLimit = 95;
  static constexpr std::uint8_t kDefaultLowerLimit = 5;

  // Stores both limits (percent), normalised by NormalizeLimits.
  static void SetLimits(std::uint8_t upperLimit, std::uint8_t lowerLimit);
  static std::uint8_t GetUpperLimit();
  static std::uint8_t GetLowerLimit();
  // Back to 95 and 5.
  static void ResetLimits();

  // Makes the limits consistent, in this order: an upper limit above 100 becomes 100; a lower limit of 100 or more
  // becomes 99; when the lower limit is not below the upper one, the upper becomes lower + 1.
  static void NormalizeLimits(std::uint8_t& upperLimit, std::uint8_t& lowerLimit);

  // One throttling step; see CpuGovernor::Governor.
  static float Governor();
  // Sleeps rest_pct x 10 ms; see CpuGovernor::Rest.
  static void Rest(std::uint8_t rest_pct);
  // Percent of the system's processor time that was busy since the previous sample (taken by any caller).
  static double GetSysCpuUsage();
  // The system's busy and total processor times (0 and 0 when they cannot be read; a warning is logged).
  static void GetSysCpuStat(std::uint64_t& busy, std::uint64_t& total);

 private:
  static CpuGovernor& Instance();
};

// One governor over injected parts. Thread-safe: the samples, the accumulated rest, the last step time and the
// limits are guarded by one mutex; the rest itself is slept outside it, on the calling thread only.
class CpuGovernor : private boost::noncopyable {
 public:
  using Sampler = std::function<CpuTimes()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Sleeps the given milliseconds as an interruption point: an interruption ends it by throwing
  // boost::thread_interrupted.
  using Sleeper = std::function<void(std::uint16_t milliseconds)>;

  CpuGovernor(Sampler sampler, Clock clock, Sleeper sleeper);

  void SetLimits(std::uint8_t upperLimit, std::uint8_t lowerLimit);
  std::uint8_t GetUpperLimit() const;
  std::uint8_t GetLowerLimit() const;
  void ResetLimits();

  // Takes a sample. Below the upper limit, the accumulated rest drops to 0 and nothing more happens. At or above
  // it, and only when more than 1000 ms have passed since the last rest (or the first call), the excess over the
  // upper limit is added to the accumulated rest (capped at 100 - lower limit) and the caller rests that many
  // percent (Rest). Returns the accumulated rest. The first call has no previous sample and returns 0.
  // A zel::Exception leaves with a 9014 frame added; an interruption of the rest leaves as it came.
  float Governor();

  // Sleeps rest_pct x 10 ms through the sleeper, timed as one incident of the metric "CPU Throttling".
  // rest_pct above 100: code 9001.
  void Rest(std::uint8_t rest_pct);

  // Percent busy (0 to 100) since the previous sample. 0 for the first sample, when no time has passed, and when
  // the counters went back (a failed read, CPUs taken offline).
  double GetSysCpuUsage();

 private:
  double SampleUsageLocked();

  // Set at construction.
  const Sampler mSampler;
  const Clock mClock;
  const Sleeper mSleeper;

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  std::uint8_t mUpperLimit = CpuUsage::kDefaultUpperLimit;
  std::uint8_t mLowerLimit = CpuUsage::kDefaultLowerLimit;
  float mAccumulatedRest = 0;
  std::optional<std::chrono::steady_clock::time_point> mLastStep;
  CpuTimes mPrevious;
};

// Reads the system-wide processor times. On Linux: the "cpu" line of the proc stat file (given to the
// constructor, for tests), busy = total - (idle + iowait), total the sum of user, nice, system, idle, iowait, irq,
// softirq and steal. The file is opened at the first Read and kept open (close-on-exec); every Read rereads it
// from its start. An unreadable file or a malformed line gives a zero sample and one WARN line (the next after a
// good read again), never an exception. Thread-safe.
class CpuTimesReader : private boost::noncopyable {
 public:
  static constexpr const char* kDefaultSource = "/proc/stat";

  explicit CpuTimesReader(std::string source = kDefaultSource);
  ~CpuTimesReader();

  CpuTimes Read();

 private:
  // Set at construction.
  const std::string mSource;

  std::mutex mMutex;
  // Guarded by mMutex.
  int mFile = -1;
  bool mWarned = false;
};

}  // namespace zel
