#pragma once

// Event payloads as they may be logged. Request payloads carry volume passwords ("Password", RSA-encrypted but
// still credentials, and the "...EncryptedPasswordHex" members of the password commands), stream inclusion arguments
// and signed log-upload addresses, and logs are uploaded on request: a logged payload shows that such a member was
// sent, never its secret.
//
// Pure functions of their argument; any thread. Never throw for any JSON value.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace zel {

// True when the member name holds "password" in any letter case ("Password", "NewEncryptedPasswordHex", ...).
bool IsPasswordMemberName(const std::string& key);

// True for a password member (IsPasswordMemberName) and for "Args" (stream inclusion arguments), any letter case.
bool IsSecretMemberName(const std::string& key);

// A copy of the value in which every member whose name IsSecretMemberName, at any depth (inside arrays too), has
// the value "<redacted>", and every string "UploadPath" (any letter case) lacks its query and fragment (a signed
// log-upload address). An array or object nested deeper than kMaxJsonDepth (OutsideInputBounds.h) is copied as the
// text "<nested too deep>", so that neither the copy nor its writing recurses without bound.
nlohmann::json RedactedPayload(const nlohmann::json& value);

// RedactedPayload written as compact one-line JSON and cut for a log line (CutForLog); text that is not valid UTF-8
// is replaced, never an error. The text is written as the value is walked, into an excerpt that keeps the first
// bytes and counts the rest: neither the redacted copy nor its whole text is built, so that a payload of millions of
// values costs a walk over them and a log line's memory.
std::string RedactedPayloadText(const nlohmann::json& value);

}  // namespace zel
