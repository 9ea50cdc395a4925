#pragma once

// The registration check and the fingerprint update (--fingerprint-update --force).
//
// IsRegistered reads a bootstrap file: true only when it is a JSON object whose "IsRegistered" is the boolean
// true. It never throws: an unreadable or malformed file is logged at ERROR ("Exception: " and the reason) and
// counts as not registered.
//
// UpdateFingerprint signs the operator in (IdentitySignIn.h) and sends the machine's current fingerprint for the
// registered agent ("AgentIdV2" of the bootstrap file) to the account service, which accepts it in the "/v2"
// dialect only. The bootstrap file is read, never written. Results on standard output ("Fingerprint update
// successful!"), failures on standard error: "ERROR: Cannot update fingerprint for agent that is not registered",
// or "ERROR: fingerprint update failed: " and the originating message (a bootstrap file that does not load
// included); the result is then false. Main thread only.

#include "program/StartupOptions.h"

namespace zel {

class Path;

bool IsRegistered(const Path& bootstrapFile);

bool UpdateFingerprint(const Path& configurationDirectory, const StartupOptions& options);

}  // namespace zel
