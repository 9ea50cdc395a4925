// stowagent: the program entry. Everything but the signal set-up lives in the program library (ProgramMain.h).

#include "os/DescriptorLimit.h"
#include "program/AgentFactory.h"
#include "program/ProgramMain.h"
#include "program/SignalWatcher.h"

#include <signal.h>

#if defined(__SANITIZE_ADDRESS__)
// The AddressSanitizer build's defaults (ASAN_OPTIONS still wins key by key): Debian's log4cxx 1.0 deletes the
// rolling policy of its rolling file appender, the built-in one, through a pointer of another size, which the
// new-delete type check would report when the appender closes at exit.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
#endif

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and the stop signals wait for the watcher.
  zel::BlockStopSignals();
  // A peer that closes its end must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // A deep restore, parallel transfers and writer threads need more than the default 1024 descriptors.
  zel::RaiseOpenFileLimit();
  return zel::RunProgram(argc, argv, zel::MakeAgent);
}
