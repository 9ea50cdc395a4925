#include "http/HttpLog.h"

#include "foundation/CleanString.h"
#include "http/HttpRequest.h"

namespace zel::http::detail {

const LoggerPtr& HttpLogger() {
  static const LoggerPtr logger = GetNamedLogger("Http");
  return logger;
}

std::string LoggableRequestHeader(const HttpRequest& request, const std::string& name, const CleanString& value) {
  return request.IsSecretHeader(name) ? std::string(kRedacted) : std::string(value.data(), value.size());
}

std::string LoggableResponseHeader(const std::string& name, const std::string& value) {
  return HttpRequest::IsCredentialHeaderName(name) ? std::string(kRedacted) : value;
}

}  // namespace zel::http::detail
