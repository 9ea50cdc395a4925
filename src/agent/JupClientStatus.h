#pragma once

// The pace of the two tasks that talk to the event endpoint (the heartbeat and the event polling): a mode, and
// for each mode the task's repeat interval and how long the mode lasts once entered or renewed.

#include <array>
#include <chrono>
#include <cstdint>

namespace zel {

// Ordered: a higher value is a faster pace.
struct JupClientMode {
  enum Type : std::int32_t {
    Idle = 0,      // slowest; never times out
    Active = 1,    // falls back to Idle after its time-out
    RealTime = 2,  // fastest; falls back to Active after its time-out
  };
  static constexpr int kCount = 3;
};

// A plain copyable value; not synchronised (JupClientSchedule guards the one it owns).
//
// Errors: a mode outside Idle..RealTime given to a setter, a getter or ThrottleUp fails the assertion
// "IsValidMode(mode)" (zel::Exception 9001) and changes nothing.
class JupClientStatus {
 public:
  using Duration = std::chrono::microseconds;

  // Idle, with the built-in table (milliseconds): Idle 30000 / 0, Active 2000 / 120000, RealTime 0 / 60000
  // (interval / time-out). The Idle time-out never takes effect.
  JupClientStatus();

  // Replace one mode's entry; any count is taken as it is (a negative time-out expires at once).
  void SetInterval(JupClientMode::Type mode, int milliseconds);
  void SetTimeout(JupClientMode::Type mode, int milliseconds);

  int GetMode() const { return mMode; }
  // The entries of the current mode.
  Duration GetInterval() const { return mIntervals[static_cast<std::size_t>(mMode)]; }
  Duration GetTimeout() const { return mTimeouts[static_cast<std::size_t>(mMode)]; }
  // The entries of any mode.
  Duration GetInterval(JupClientMode::Type mode) const;
  Duration GetTimeout(JupClientMode::Type mode) const;

  bool CanThrottleUp() const { return mMode != JupClientMode::RealTime; }
  bool CanThrottleDown() const { return mMode != JupClientMode::Idle; }
  // Raises the mode to the requested one when that is higher; never lowers it. Whether the mode changed.
  bool ThrottleUp(JupClientMode::Type mode);
  // Lowers the mode by one level unless it is Idle. Whether the mode changed.
  bool ThrottleDown();

  static bool IsValidMode(int mode) { return mode >= JupClientMode::Idle && mode <= JupClientMode::RealTime; }

 private:
  std::int32_t mMode;
  std::array<Duration, JupClientMode::kCount> mIntervals;
  std::array<Duration, JupClientMode::kCount> mTimeouts;
};

}  // namespace zel
