/*
 * Keeps the service's latest state and turns it into the text systemd's notification protocol
 * expects. Report updates the stored status and hands it to the sink under one lock, so sinks see
 * reports one at a time and in order; NotifyText is a pure conversion of such a status.
 */
#include "program/ServiceStatus.h"

#include "program/ServiceHost.h"

namespace zel {

std::string NotifyText(const ServiceStatus& status) {
  std::string text;
  switch (status.state) {
    case ServiceState::StartPending:
      text = "STATUS=Starting\n";
      break;
    case ServiceState::Running:
      text = "READY=1\nSTATUS=Running\n";
      break;
    case ServiceState::StopPending:
      text = "STOPPING=1\nSTATUS=Stopping\n";
      break;
    case ServiceState::Stopped:
      if (status.exitCode == 0) {
        text = "STATUS=Stopped\n";
      } else if (status.exitCode == kRefusedCredentialsExitCode) {
        // At start or while running: the status says what to mend, not when it happened.
        text = "STATUS=Stopped: the account service refused the agent's credentials (exit code " +
               std::to_string(status.exitCode) + ")\n";
      } else {
        text = "STATUS=Stopped after a failed start (exit code " + std::to_string(status.exitCode) + ")\n";
      }
      break;
  }
  // Only pending states ask for more time, and a zero hint adds no line. The 64-bit product
  // matters: in 32 bits, hints above 4294967 ms would wrap.
  if ((status.state == ServiceState::StartPending || status.state == ServiceState::StopPending) &&
      status.waitHintMilliseconds != 0) {
    text += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.waitHintMilliseconds} * 1000) + "\n";
  }
  return text;
}

ServiceStatusReporter::ServiceStatusReporter(Sink sink) : mSink(std::move(sink)) {}

void ServiceStatusReporter::Report(ServiceState::Type state, std::uint32_t exitCode,
                                   std::uint32_t waitHintMilliseconds) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStatus.state = state;
  mStatus.exitCode = exitCode;
  mStatus.waitHintMilliseconds = waitHintMilliseconds;
  mStatus.controlsAccepted = state == ServiceState::StartPending ? 0 : 1;
  if (state == ServiceState::Running || state == ServiceState::Stopped) {
    mStatus.checkpoint = 0;
  } else {
    // The counter is not reset by Running, so stop checkpoints continue after those of the start.
    mStatus.checkpoint = mNextCheckpoint++;
  }
  // The sink runs with mMutex held and must not call Report or GetState, which would deadlock.
  // Without a sink the state is still recorded for GetState.
  if (mSink) {
    mSink(mStatus);
  }
}

ServiceState::Type ServiceStatusReporter::GetState() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStatus.state;
}

}  // namespace zel
