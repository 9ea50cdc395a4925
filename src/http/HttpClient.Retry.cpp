// The retry-handler registry of zel::HttpClient, the decision on failed responses and the client's own wait.

#include "http/HttpClient.h"
#include "foundation/Checks.h"
#include "http/HttpLog.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>

namespace zel {

namespace {

const LoggerPtr& zelLogger() {
  return http::detail::HttpLogger();
}

}  // namespace

// Stores the handler for one exact status, replacing an earlier one. Status and class handlers
// share the map without clashing: a status is keyed by its three digits, a class by the first of
// them, as in 503 and 5.
void HttpClient::SetRetryHandler(http::StatusCode::Type status, StatusRetryHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mStatusRetryHandlersLock);
  mStatusRetryHandlers[static_cast<int>(status)] = std::move(handler);
}

void HttpClient::SetRetryHandler(http::StatusCodeClass::Type statusClass, StatusRetryHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mStatusRetryHandlersLock);
  mStatusRetryHandlers[static_cast<int>(statusClass)] = std::move(handler);
}

// Network handlers have their own map and a mutex that is not recursive. OpExceptionHandling holds
// it while a handler runs, so a network handler must not register or remove network handlers.
void HttpClient::SetRetryHandler(http::NetworkError::Type type, NetworkRetryHandler handler) {
  std::lock_guard<std::mutex> lock(mNetworkRetryHandlersLock);
  mNetworkRetryHandlers[static_cast<int>(type)] = std::move(handler);
}

// Removing a handler that was not set does nothing.
void HttpClient::RemoveRetryHandler(http::StatusCode::Type status) {
  std::lock_guard<std::recursive_mutex> lock(mStatusRetryHandlersLock);
  mStatusRetryHandlers.erase(static_cast<int>(status));
}

void HttpClient::RemoveRetryHandler(http::StatusCodeClass::Type statusClass) {
  std::lock_guard<std::recursive_mutex> lock(mStatusRetryHandlersLock);
  mStatusRetryHandlers.erase(static_cast<int>(statusClass));
}

void HttpClient::RemoveRetryHandler(http::NetworkError::Type type) {
  std::lock_guard<std::mutex> lock(mNetworkRetryHandlersLock);
  mNetworkRetryHandlers.erase(static_cast<int>(type));
}

// PerformOperation asks this to learn who is in charge of the wait: with a handler for the status
// or its class, the client adds no delay of its own.
bool HttpClient::HasStatusRetryHandler(int status) {
  std::lock_guard<std::recursive_mutex> lock(mStatusRetryHandlersLock);
  return mStatusRetryHandlers.count(status) != 0 || mStatusRetryHandlers.count(status / 100) != 0;
}

// Decides by the first rule that matches: the handler for the exact status, the handler for its
// class, then the counter for a send or receive error. A refusal by the exact handler is final;
// the class handler is not asked.
bool HttpClient::ShouldRetry(const HttpResponse& response, HttpRequest& request) {
  const int status = static_cast<int>(response.GetStatusCode());
  const int statusClass = status / 100;
  ZEL_LOG_DEBUG("status code: " << status << " status class: " << statusClass * 100
                                << " curl status: " << response.GetCurlError());
  // Held while a handler runs: handlers run one at a time, and a handler may make requests on this thread.
  std::lock_guard<std::recursive_mutex> lock(mStatusRetryHandlersLock);
  bool result = false;
  if (const auto exact = mStatusRetryHandlers.find(status); exact != mStatusRetryHandlers.end()) {
    ZEL_LOG_DEBUG("we have a specific handler for " << status);
    // A copy: the handler may replace itself (or others) while it runs.
    const StatusRetryHandler handler = exact->second;
    result = handler(static_cast<http::StatusCode::Type>(status), request);
    ZEL_LOG_DEBUG("should retry exact match: " << (result ? 1 : 0));
  } else if (const auto byClass = mStatusRetryHandlers.find(statusClass); byClass != mStatusRetryHandlers.end()) {
    ZEL_LOG_DEBUG("we have a specific handler for " << statusClass * 100 << "-type codes");
    const StatusRetryHandler handler = byClass->second;
    result = handler(static_cast<http::StatusCode::Type>(status), request);
    ZEL_LOG_DEBUG("should retry by class: " << (result ? 1 : 0));
  } else if (response.GetCurlError() == CURLE_SEND_ERROR || response.GetCurlError() == CURLE_RECV_ERROR) {
    // Without a handler, a counter of 5 still allows a retry and 6 ends them.
    result = request.GetRetryCounter() <= 5;
  } else {
    ZEL_LOG_DEBUG("we have no handlers for "
                  << status << " See zel::http::StatusCode and zel::http::StatusCodeClass enumerations");
  }
  if (!result) {
    ZEL_LOG_DEBUG("Not retrying failed response");
  }
  return result;
}

// The delay is 2^counter seconds plus the seconds of Retry-After, capped before the result is
// narrowed to 16 bits. Counter 3 with "Retry-After: 10" gives 8 + 10 = 18; without the header, or
// with a date in it, the delay stays 8.
std::uint16_t HttpClient::ComputeRetryDelay(std::uint32_t retryCounter, const HttpResponse::HeaderMap& headers,
                                            const std::string& url) {
  // The counter is at most 5 when the client owns the wait; the shift is kept defined for any counter.
  std::uint64_t delay = std::uint64_t{1} << std::min<std::uint32_t>(retryCounter, 32);
  const auto found = headers.find("Retry-After");
  if (found != headers.end()) {
    const std::string& value = found->second;
    if (value.empty()) {
      ZEL_LOG_ERROR("invalid \"Retry-After\" header value: " << value);
    } else if (value.front() < '0' || value.front() > '9') {
      ZEL_LOG_ERROR("expected number of seconds before retry; received retry date: " << value);
    } else {
      // The leading decimal number, saturated: a huge value must not wrap into a short wait.
      std::uint64_t seconds = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') {
          break;
        }
        // The cap is applied after every digit, so the next multiplication by ten starts from a
        // bounded number and cannot overflow. A value of "12x" reads as 12.
        seconds = std::min<std::uint64_t>(seconds * 10 + static_cast<std::uint64_t>(c - '0'), kMaxRetryDelaySeconds);
      }
      ZEL_LOG_INFO("Retry after " << seconds << " seconds added to retry delay for: " << url);
      delay += seconds;
    }
  }
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(delay, kMaxRetryDelaySeconds));
}

}  // namespace zel
