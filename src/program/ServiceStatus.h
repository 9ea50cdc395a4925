#pragma once

// The service's status as the service manager sees it: a record of the state, the controls accepted, the exit
// code and the progress of a pending state (checkpoint and wait hint), and the reporter that keeps it.
//
// Checkpoints: 0 while running or stopped; in a pending state the value of a counter that starts at 1 and goes up
// by one with every pending report of the process, never back. While the start is pending no control is accepted;
// in every other state only the stop.
//
// On this host the record reaches systemd through sd_notify (SystemdNotifier.h): NotifyText turns it into the
// notification lines. A run outside systemd has no sink and reports nothing.
//
// The reporter may be called from the service thread and the signal thread at once: the record and the counter
// are guarded, and the sink is called under the same lock, so the manager sees the reports in their order.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zel {

namespace ServiceState {
enum Type : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};
}  // namespace ServiceState

struct ServiceStatus {
  ServiceState::Type state = ServiceState::Stopped;
  std::uint32_t controlsAccepted = 0;  // 1: stop
  std::uint32_t exitCode = 0;          // 5 after a failed start, 6 after refused credentials
  std::uint32_t checkpoint = 0;
  std::uint32_t waitHintMilliseconds = 0;
};

// The sd_notify lines of a status report: "READY=1" when running, "STOPPING=1" when stopping, the time asked for
// as "EXTEND_TIMEOUT_USEC=" while a pending state has a wait hint, and a "STATUS=" line for people (a stop with an
// exit code says a failed start, or refused credentials for 6).
std::string NotifyText(const ServiceStatus& status);

class ServiceStatusReporter {
 public:
  using Sink = std::function<void(const ServiceStatus& status)>;

  // An empty sink: reports are kept but go nowhere (a console run).
  explicit ServiceStatusReporter(Sink sink);

  void Report(ServiceState::Type state, std::uint32_t exitCode, std::uint32_t waitHintMilliseconds);
  ServiceState::Type GetState() const;

 private:
  const Sink mSink;

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  ServiceStatus mStatus;
  std::uint32_t mNextCheckpoint = 1;
};

}  // namespace zel
