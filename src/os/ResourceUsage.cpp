#include "os/ResourceUsage.h"

#include "foundation/Checks.h"
#include "foundation/Sleep.h"
#include "os/MetricsTimer.h"

#include <algorithm>
#include <utility>

namespace zel {

// ---- CpuUsage ----

void CpuUsage::NormalizeLimits(std::uint8_t& upperLimit, std::uint8_t& lowerLimit) {
  if (upperLimit > 100) {
    upperLimit = 100;
  }
  if (lowerLimit >= 100) {
    lowerLimit = 99;
  }
  if (lowerLimit >= upperLimit) {
    upperLimit = static_cast<std::uint8_t>(lowerLimit + 1);
  }
}

namespace {

// Allocated once and never freed: threads may still call the governor while the process ends.
CpuTimesReader& HostReader() {
  static CpuTimesReader* const reader = new CpuTimesReader();
  return *reader;
}

}  // namespace

CpuGovernor& CpuUsage::Instance() {
  static CpuGovernor* const governor =
      new CpuGovernor([] { return HostReader().Read(); }, [] { return std::chrono::steady_clock::now(); },
                      [](std::uint16_t milliseconds) { SleepMilliseconds(milliseconds); });
  return *governor;
}

void CpuUsage::SetLimits(std::uint8_t upperLimit, std::uint8_t lowerLimit) {
  Instance().SetLimits(upperLimit, lowerLimit);
}

std::uint8_t CpuUsage::GetUpperLimit() {
  return Instance().GetUpperLimit();
}

std::uint8_t CpuUsage::GetLowerLimit() {
  return Instance().GetLowerLimit();
}

void CpuUsage::ResetLimits() {
  Instance().ResetLimits();
}

float CpuUsage::Governor() {
  return Instance().Governor();
}

void CpuUsage::Rest(std::uint8_t rest_pct) {
  Instance().Rest(rest_pct);
}

double CpuUsage::GetSysCpuUsage() {
  return Instance().GetSysCpuUsage();
}

void CpuUsage::GetSysCpuStat(std::uint64_t& busy, std::uint64_t& total) {
  try {
    const CpuTimes times = HostReader().Read();
    busy = times.busy;
    total = times.total;
  }
  ZEL_CATCH_AND_RETHROW()
}

// ---- CpuGovernor ----

CpuGovernor::CpuGovernor(Sampler sampler, Clock clock, Sleeper sleeper)
    : mSampler(std::move(sampler)), mClock(std::move(clock)), mSleeper(std::move(sleeper)) {}

void CpuGovernor::SetLimits(std::uint8_t upperLimit, std::uint8_t lowerLimit) {
  CpuUsage::NormalizeLimits(upperLimit, lowerLimit);
  std::lock_guard<std::mutex> lock(mMutex);
  mUpperLimit = upperLimit;
  mLowerLimit = lowerLimit;
}

std::uint8_t CpuGovernor::GetUpperLimit() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mUpperLimit;
}

std::uint8_t CpuGovernor::GetLowerLimit() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLowerLimit;
}

void CpuGovernor::ResetLimits() {
  SetLimits(CpuUsage::kDefaultUpperLimit, CpuUsage::kDefaultLowerLimit);
}

float CpuGovernor::Governor() {
  try {
    std::uint8_t restPercent = 0;
    float accumulated = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mLastStep) {
        mLastStep = mClock();
      }
      const double usage = SampleUsageLocked();
      // Usage exactly at the limit counts as too high.
      if (usage < mUpperLimit) {
        mAccumulatedRest = 0;
        return mAccumulatedRest;
      }
      // The steady clock, not the wall clock: a clock set back would otherwise stop the throttling for as long as
      // it was set back, and one set forward would let a rest through early.
      const auto now = mClock();
      if (std::chrono::duration_cast<std::chrono::milliseconds>(now - *mLastStep).count() <= 1000) {
        return mAccumulatedRest;
      }
      mLastStep = now;
      mAccumulatedRest = static_cast<float>(static_cast<double>(mAccumulatedRest) + (usage - mUpperLimit));
      const auto cap = static_cast<std::uint8_t>(100 - mLowerLimit);
      if (mAccumulatedRest > cap) {
        restPercent = cap;
        mAccumulatedRest = cap;
      } else {
        restPercent = static_cast<std::uint8_t>(mAccumulatedRest);
      }
      accumulated = mAccumulatedRest;
    }
    // Outside the lock: the other callers pass the gate without waiting for this thread's rest.
    Rest(restPercent);
    return accumulated;
  }
  ZEL_CATCH_AND_RETHROW()
}

void CpuGovernor::Rest(std::uint8_t rest_pct) {
  ZEL_TRACE();
  MetricsTimer timer("CPU Throttling");
  ZEL_ASSERT(rest_pct <= 100);
  ZEL_LOG_DEBUG("ten thousands of microseconds: " << static_cast<unsigned>(rest_pct));
  mSleeper(static_cast<std::uint16_t>(rest_pct * 10));
}

double CpuGovernor::GetSysCpuUsage() {
  std::lock_guard<std::mutex> lock(mMutex);
  return SampleUsageLocked();
}

double CpuGovernor::SampleUsageLocked() {
  const CpuTimes sample = mSampler();
  const CpuTimes previous = std::exchange(mPrevious, sample);
  if (previous.total == 0 || sample.total <= previous.total) {
    return 0;
  }
  // Counters that went back (a failed read gives zeros, CPUs taken offline leave the sums) would wrap as unsigned
  // differences into a huge usage and a needless full rest; iowait may even drop while the rest grows, which
  // would push busy beyond total.
  if (sample.busy < previous.busy) {
    return 0;
  }
  const double usage =
      static_cast<double>(sample.busy - previous.busy) * 100.0 / static_cast<double>(sample.total - previous.total);
  return std::min(usage, 100.0);
}

}  // namespace zel
