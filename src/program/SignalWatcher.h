#pragma once

// The program's stop signals, taken by one thread with sigwait instead of asynchronous handlers: SIGINT (Ctrl+C),
// SIGQUIT (Ctrl+\, the console's break), SIGTERM and SIGHUP (the service manager's stop, a closed terminal).
//
// BlockStopSignals must run in main before any thread starts, so that every thread inherits the blocked mask and
// the signals wait for the watcher. The one-shot actions (registration, install) unblock them again: Ctrl+C then
// ends them at once, as it ends any console program.
//
// A SignalWatcher runs the handler on its own thread for each signal received, one at a time; the destructor
// ends the thread (signals that come after it stay pending, blocked). The handler must not destroy the watcher.

#include <atomic>
#include <functional>
#include <thread>

namespace zel {

void BlockStopSignals();
void UnblockStopSignals();

class SignalWatcher {
 public:
  using Handler = std::function<void(int signal)>;

  explicit SignalWatcher(Handler handler);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  const Handler mHandler;
  std::atomic<bool> mStopping{false};
  std::thread mThread;  // last: started once the rest is made
};

}  // namespace zel
