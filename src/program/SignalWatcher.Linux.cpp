#include "program/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>

namespace zel {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void UnblockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

SignalWatcher::SignalWatcher(Handler handler) : mHandler(std::move(handler)) {
  // The watcher's thread must not take the signals through a handler of its own: it inherits the blocked mask.
  BlockStopSignals();
  mThread = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  mStopping = true;
  // Wakes the sigwait of this thread alone; the thread sees the flag and ends.
  pthread_kill(mThread.native_handle(), SIGTERM);
  mThread.join();
}

void SignalWatcher::Watch() {
  const sigset_t signals = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) {
      continue;
    }
    if (mStopping) {
      return;
    }
    mHandler(signal);
  }
}

}  // namespace zel
