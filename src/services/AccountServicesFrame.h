#pragma once

// What the account-service operations share, for the sources of this library only: the bootstrap settings of a
// call, path building with per-segment percent-encoding, the request constructor, compact JSON writing, the
// redacted log form of secret-bearing bodies, the pause seam, and the standard failure path of the guarded
// section. Free functions without state of their own; any thread.

#include "foundation/Checks.h"
#include "foundation/CleanJsonFwd.h"
#include "foundation/CleanString.h"
#include "http/HttpRequest.h"
#include "services/AccountServices.h"
#include "services/ApiDialect.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zel::account {

// The "Content-Type" of every request (32 characters, the last a blank), and that of JSON patches.
inline constexpr char kCommonContentType[] = "application/json; charset=utf-8 ";
inline constexpr char kJsonPatchContentType[] = "application/json-patch+json";

// The bootstrap settings as this call sees them: the seam's, else the process-wide holder's (whose check
// "IsBootstrapped()" fails with 9001 before a bootstrap file was loaded). Only fields that are stable once the agent
// is registered are read, so no holder lock is needed.
AccountServices::BootstrapSettings ReadBootstrapSettings();

// One path segment, percent-encoded: every byte but the ASCII letters and digits and "-", ".", "_", "~" becomes
// "%" and two upper-case hexadecimal digits, and a segment of dots only ("." or "..") has its dots encoded too, so
// no identifier can add a segment, a query or a fragment, or climb out of its place. Plain identifiers (digits,
// UUIDs) come back unchanged; an empty segment stays empty.
std::string EncodePathSegment(const std::string& segment);

// "/v2/" + the encoded project identifier + rest (rest starts with "/" and is literal).
std::string V2Path(const std::string& projectId, const std::string& rest);
// "/v2/" + project + "/agents/" + the encoded agent-id text + rest.
std::string V2AgentPath(const std::string& projectId, const std::string& agentId, const std::string& rest);

// A request to host and path, over HTTPS or HTTP, on a fresh connection, with the TLS session cache. Code 2000
// "Invalid host name" for a host the client refuses.
HttpRequest MakeRequest(const std::string& host, const std::string& path, bool https);

// Compact JSON text, members in byte order of their keys, non-ASCII text as raw UTF-8. A string that is not valid
// UTF-8 throws the library's type_error (plain documents) or 5007 (clean documents).
std::string WriteCompact(const nlohmann::json& value);
CleanString WriteCompactClean(const CleanJson& value);

// The log form of a secret-bearing document: compact, with the value of every member named in secretKeys (at any
// depth) replaced by the text "<redacted>". Never throws for a document that WriteCompactClean can write.
std::string RedactedText(const CleanJson& value, std::initializer_list<const char*> secretKeys);

// The pause before a "/v1.0" scheduled backup request: the seam's sleeper, else zel::SleepSeconds (a thread
// interruption ends it), and the seam's random source, else std::rand.
void Sleep(std::uint16_t seconds);
unsigned Random();

}  // namespace zel::account

// The standard failure path, after a guarded section's try block: a zel::Exception is logged at WARN with its full
// text between two line breaks, gets a frame with code 9014 (the source file's name, the enclosing operation's
// qualified name, the line, an empty message) and is rethrown; every other exception, a thread interruption
// included, passes untouched.
#define ZEL_ACCOUNT_CATCH_AND_RETHROW()                                                       \
  catch (::zel::Exception & zelException_) {                                                  \
    ZEL_LOG_WARN("\n" << zelException_.GetFullDescription() << "\n");                         \
    zelException_.AddStackFrame(::boost::make_shared<::zel::StackFrameInfo>(                  \
        ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ::zel::ExCode::Rethrown, std::string())); \
    throw;                                                                                    \
  }

// The same, for the operations that also log a thread interruption (at DEBUG) before passing it on.
#define ZEL_ACCOUNT_CATCH_AND_RETHROW_LOGGING_INTERRUPTION() \
  ZEL_ACCOUNT_CATCH_AND_RETHROW()                            \
  catch (const ::boost::thread_interrupted&) {               \
    ZEL_LOG_DEBUG("Thread interrupted");                     \
    throw;                                                   \
  }
