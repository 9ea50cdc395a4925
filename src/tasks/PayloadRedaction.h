#pragma once

// Event payloads as they may be logged. Request payloads carry volume passwords ("Password", RSA-encrypted but
// still credentials, and the "...EncryptedPasswordHex" members of the password commands), and logs are uploaded on
// request: a logged payload shows that such a member was sent, never its value.
//
// Pure functions of their argument; any thread. Never throw for any JSON value.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace zel {

// True when the member name holds "password" in any letter case ("Password", "NewEncryptedPasswordHex", ...).
bool IsPasswordMemberName(const std::string& key);

// A copy of the value in which every member whose name IsPasswordMemberName, at any depth (inside arrays too),
// has the value "<redacted>".
nlohmann::json RedactedPayload(const nlohmann::json& value);

// RedactedPayload written as compact one-line JSON; text that is not valid UTF-8 is replaced, never an error.
std::string RedactedPayloadText(const nlohmann::json& value);

}  // namespace zel
