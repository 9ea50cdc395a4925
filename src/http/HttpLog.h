#pragma once

// The HTTP client's logging: its named logger "Http", and the rule by which header values reach a log line. No
// secret is ever logged: the values of secret request headers and of credential response headers are replaced by
// "<redacted>", bodies are written only at TRACE and only for exchanges that carry no secret, and an address (the
// request's, a redirect's) is shown without its query (WithoutQuery, HttpRequest.h).

#include "foundation/Log.h"

#include <string>

namespace zel {

class CleanString;
class HttpRequest;

namespace http::detail {

// The logger named "Http", looked up once.
const LoggerPtr& HttpLogger();

inline constexpr const char* kRedacted = "<redacted>";

// The value as a log line may show it: a secret's as kRedacted, an address ("Location", "Content-Location") without
// its query (WithoutQuery).
std::string LoggableRequestHeader(const HttpRequest& request, const std::string& name, const CleanString& value);
std::string LoggableResponseHeader(const std::string& name, const std::string& value);

}  // namespace http::detail
}  // namespace zel
