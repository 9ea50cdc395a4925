#pragma once

// The configure action (--configure): signs the operator in at the identity service (IdentitySignIn.h), registers
// the agent with the account service and writes "bootstrap.json" (and "public-key.pem") in the configuration
// folder, starting from new bootstrap settings with a new RSA key pair.
//
// An already registered file is replaced only after the operator agreed ("WARNING: Agent already configured.
// Overwrite? [Y/n]: "; never with --noninteractive, which fails with 3030 naming the file and what to do) and after it
// was copied to "bootstrap.json.<YYYYmmddHHMMSS>" (local time; a copy made in the same second is replaced). The
// question is never asked while standard input holds the credential ("--apikey-file -", "--authtoken-file -"): its
// line would be taken for the answer; the registration fails with 3030 (StandardInputConflict) instead. The new
// file is written atomically (0600), so a failed registration leaves the previous one byte for byte. A copy that cannot
// be made ends the action before anything is sent.
//
// Results go to standard output ("Registration successful!", "Bootstrap created at: <path>"); every failure to
// standard error as "ERROR: Registration failed: " and the originating message of the failure, and the action
// returns false. Nothing thrown leaves it but a thread interruption. Main thread only.

#include "config/BootstrapConfig.h"
#include "program/StartupOptions.h"

#include <chrono>
#include <string>

namespace zel {

class Path;

// True after the bootstrap file was saved.
bool SelfRegister(const Path& configurationDirectory, const StartupOptions& options);

// The usage error of a registration (--configure) that would have to ask whether to replace the machine's
// registration while its credential is read from standard input; empty when the machine is not registered,
// --noninteractive is given (it never replaces a registration) or no credential reads standard input. Reads the
// bootstrap file, sends nothing.
std::string StandardInputConflict(const Path& configurationDirectory, const StartupOptions& options);

// How long a registration waits for a host that took a request to answer it: a person waits at the console.
inline constexpr std::chrono::seconds kRegistrationAnswerTimeout{60};
// The answer time-out of later registrations (tests shorten it).
void SetRegistrationAnswerTimeout(std::chrono::seconds timeout);

// The key source of the new bootstrap settings (tests hand out fixed pairs); empty: a new RSA-2048 pair.
void SetRegistrationKeySource(RsaKeySource keySource);

// "bootstrap.json." followed by the time's 14 digits.
std::string BootstrapBackupName(const std::string& localTime14);

}  // namespace zel
