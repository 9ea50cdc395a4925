/*
 * Supplies the base behaviour of a transfer context: it holds no body, and a rewind merely sets a
 * flag that stays set until ClearRewindRequested.
 */
#include "http/HttpContext.h"

#include "foundation/Checks.h"
#include "fs/StreamFunctor.h"

#include <type_traits>

#include <utility>

namespace zel {

static_assert(std::is_same_v<HttpContext::HeaderMap, StreamFunctor::Headers>,
              "the data callbacks hand the collected headers to the functors as they are");

HttpContext::HttpContext(bool isBinary, void* curlHandle) : mIsBinary(isBinary), mNetworkingLibHandle(curlHandle) {
  ZEL_ASSERT(NULL != mNetworkingLibHandle);
}

HttpContext::~HttpContext() = default;

std::string HttpContext::GetResponseBody() const {
  return std::string();
}

void HttpContext::Rewind() {
  mRewindRequested = true;
}

// Replaces both values together, so the secrets flag belongs to the URL stored with it.
void HttpContext::SetRedirectPolicy(std::string originUrl, bool carriesSecrets) {
  mOriginUrl = std::move(originUrl);
  mCarriesSecrets = carriesSecrets;
}

}  // namespace zel
