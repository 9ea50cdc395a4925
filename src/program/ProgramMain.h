#pragma once

// The process entry of stowagent (main.cpp is a thin shell around it, so that tests link everything else):
// reads the command line, derives the agent's folders, stands up logging, and then runs one of:
//   --configure / --fingerprint-update   the one-shot registration actions (Registration.h, FingerprintUpdate.h)
//   install                              writes the systemd unit (ServiceInstaller.h)
//   standalone                           the agent in the console until Ctrl+C (ServiceHost.h)
//   anything else, or no word            the agent as a systemd service (Type=notify)
//
// Exit codes:
//   0  help, an information option; a registration or fingerprint update that succeeded; install done; a run that
//      ended with a normal stop
//   1  "cacert.pem" missing in a registration mode; --fingerprint-update without --force; a failed registration or
//      fingerprint update (end of input at a prompt included, and a registered machine with --noninteractive);
//      install failed or "bootstrap.json" missing for it; the service mode outside systemd (checked first, whatever
//      else is missing); a configuration folder that cannot be made
//   2  a command-line error (CommandLine.h): the message and a pointer to --help on standard error
//   5  the agent could not be started (standalone or service), "bootstrap.json" or "cacert.pem" missing included:
//      standard error gets "ERROR: The agent could not be started: <the cause's first line>" and where the log is
//   6  the account service refused the agent's credentials, at start (as 5, with the refusal as the cause) or while
//      it ran ("ERROR: The agent stopped: <the cause>" and where the log is)
//
// The caller blocks the stop signals (SignalWatcher.h) before any thread starts. Main thread only.

#include "agent/AgentSettings.h"
#include "program/ServiceHost.h"

namespace zel {

// The folders of the agent: the all-users data folder "stowagent" (made when missing), its "log" and "vss"
// subfolders, the cache in the configuration folder itself.
AgentSettings MakeAgentSettings();

int RunProgram(int argc, const char* const* argv, const ServiceHost::AgentFactory& makeAgent);

}  // namespace zel
