/*
 * Holds a mode and, for each mode, an interval and a time-out, and moves the mode up on request or
 * down one step. It reads no clock: deciding when a time-out has passed is left to the owner.
 */
#include "agent/JupClientStatus.h"

#include "foundation/Checks.h"

namespace zel {

namespace {

std::size_t Index(JupClientMode::Type mode) {
  ZEL_ASSERT(JupClientStatus::IsValidMode(mode));
  return static_cast<std::size_t>(mode);
}

}  // namespace

JupClientStatus::JupClientStatus()
    : mMode(JupClientMode::Idle),
      mIntervals{std::chrono::milliseconds(30000), std::chrono::milliseconds(2000), std::chrono::milliseconds(0)},
      mTimeouts{std::chrono::milliseconds(0), std::chrono::milliseconds(120000), std::chrono::milliseconds(60000)} {}

void JupClientStatus::SetInterval(JupClientMode::Type mode, int milliseconds) {
  mIntervals[Index(mode)] = std::chrono::milliseconds(milliseconds);
}

void JupClientStatus::SetTimeout(JupClientMode::Type mode, int milliseconds) {
  mTimeouts[Index(mode)] = std::chrono::milliseconds(milliseconds);
}

JupClientStatus::Duration JupClientStatus::GetInterval(JupClientMode::Type mode) const {
  return mIntervals[Index(mode)];
}

JupClientStatus::Duration JupClientStatus::GetTimeout(JupClientMode::Type mode) const {
  return mTimeouts[Index(mode)];
}

bool JupClientStatus::ThrottleUp(JupClientMode::Type mode) {
  // Called only for its check, and first: at RealTime the next test would return false even for a
  // mode out of range.
  Index(mode);
  if (!CanThrottleUp() || mMode >= mode) {
    return false;
  }
  mMode = mode;
  return true;
}

bool JupClientStatus::ThrottleDown() {
  if (!CanThrottleDown()) {
    return false;
  }
  --mMode;
  ZEL_ASSERT_GE(mMode, JupClientMode::Idle);
  return true;
}

}  // namespace zel
