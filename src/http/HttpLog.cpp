/*
 * Decides what of a header may reach a log line: a request header is judged by the request's own
 * marks and its name, a response header by its name alone.
 */
#include "http/HttpLog.h"

#include "foundation/CleanString.h"
#include "http/HttpRequest.h"

#include <boost/algorithm/string/predicate.hpp>

namespace zel::http::detail {

const LoggerPtr& HttpLogger() {
  // The function-local static is initialised on first use, once even when several threads arrive
  // together.
  static const LoggerPtr logger = GetNamedLogger("Http");
  return logger;
}

std::string LoggableRequestHeader(const HttpRequest& request, const std::string& name, const CleanString& value) {
  return request.IsSecretHeader(name) ? std::string(kRedacted) : std::string(value.data(), value.size());
}

std::string LoggableResponseHeader(const std::string& name, const std::string& value) {
  if (HttpRequest::IsCredentialHeaderName(name)) {
    return kRedacted;
  }
  // A redirect may lead to a signed address.
  if (boost::algorithm::iequals(name, "Location") || boost::algorithm::iequals(name, "Content-Location")) {
    return WithoutQuery(value);
  }
  return value;
}

}  // namespace zel::http::detail
