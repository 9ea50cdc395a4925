#pragma once

// zel::HttpClient: the agent's one HTTP client. Every request (object store, vault-database archives, log upload,
// account service, event endpoint, registration) runs through it, over libcurl, HTTP/1.1 only.
//
// Operations: GetText, GetBinary, Delete and Head (no request body) and UploadBinary with its wrappers PostBinary,
// PutBinary, PatchBinary, PostText, PutText and PatchText. Each returns the final response for every HTTP status,
// error statuses included; an exception means no usable response exists: a transport failure that was not retried
// (code 2000, with a 9014 frame), another zel::Exception (a 9014 frame added), a failed check (9001), or a thread
// interruption, which passes unchanged. A transfer runs on the calling thread and blocks it, waits between
// attempts included; interrupting the thread stops it at the next body chunk or wait.
//
// Retries: a failed attempt is repeated (with the same request object, whose retry counter advances) when
//   - a transport failure has a registered network-error handler that answers yes (no wait from the client), or
//     has none and the counter is at most 4 (waits 1, 2, 4, 8, 16 s), unless it is a certificate refusal
//     (IsCertificateRefusal), which is final at once: its handler is still called, its answer not followed;
//   - a failed response has a status or status-class handler that answers yes (no wait), or has none, carries a
//     send or receive failure (libcurl 55, 56) and the counter is at most 5 (waits 2^counter s);
// plus any numeric "Retry-After" of the response at hand, the whole wait capped at kMaxRetryDelaySeconds. Any other
// failure is final; an interruption is never retried, nor is a download whose sink refused the body (returned
// false or threw: it would refuse it again), which ends with the sink's zel::Exception (a 9014 frame added) or,
// when it only returned false, with the transport failure (2000). Operations stop after 100 attempts (GET, DELETE,
// HEAD) or 50 (uploads) and return the last response. Bodies restart only through the functors' restart flag.
//
// Text answers: GetText keeps at most the request's text limit (HttpRequest::SetTextLimit, 200 MiB at most): a longer
// body fails the attempt as a write failure, or, for a request that takes answers in parts, ends the transfer there
// and comes back as the response, marked as cut (HttpResponse::IsCut), without being repeated for it.
//
// Time: an attempt that moves under 2 bytes a second for its method's low-speed window ends. Besides, a transfer of
// a known size ends at its total time limit (kRequestTimeLimitSeconds, more for a larger size); a request of no known
// size ends once its answer falls behind the least pace (IsBehindPace), and at the limit of the largest answer the
// client takes whatever its pace. Each is the transport failure 28 of type TimedOut.
//
// Handlers run on the requesting thread while the handler map's lock is held: status handlers under a recursive
// lock (a 401 handler may re-authenticate through this client on the same thread), network handlers under a plain
// one (they must not make requests). Handler execution is thus serialised across the process.
//
// Transport security: the peer is always verified (against the trusted-certificates file when one is set, else
// the system store) and so is the host name. Redirects are followed (at most 5) only to https, and never to another
// host or port for a request that carries secrets (HttpRequest.h); a refused redirect comes back as its 3xx
// response. No secret is logged: credential and clean-string header values are redacted, bodies go to TRACE only
// and only when the exchange carries no secret.
//
// Threads: every member may be called from any thread. The settings (certificate file, proxy, limits, user agent)
// are guarded by one lock held while an attempt's options are set; the keep-alive pool has its own leaf lock.

#include "foundation/CleanString.h"
#include "foundation/Path.h"
#include "foundation/Shareable.h"
#include "http/HttpBandwidthLimit.h"
#include "http/HttpCodes.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/ProxySettings.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zel {

class Exception;
class HttpContext;
class KeepAlivePool;
class StreamFunctor;

class HttpClient : public Shareable<HttpClient>, private boost::noncopyable {
 public:
  using StatusRetryHandler = std::function<bool(http::StatusCode::Type status, HttpRequest& request)>;
  using NetworkRetryHandler = std::function<bool(http::NetworkError::Type type, HttpRequest& request)>;
  // Waits between attempts: interruptible, whole seconds; 0 only checks for an interruption.
  using Sleeper = std::function<void(std::uint16_t seconds)>;
  // The CPU throttling step before each GET, DELETE and HEAD attempt.
  using Governor = std::function<void()>;

  static constexpr std::uint32_t kMaxBodilessAttempts = 100;
  static constexpr std::uint32_t kMaxUploadAttempts = 50;
  // The longest wait before a repeated attempt, whatever "Retry-After" asks for.
  static constexpr std::uint16_t kMaxRetryDelaySeconds = 3600;
  // A transfer slower than 2 bytes per second for this long fails with libcurl's time-out.
  static constexpr std::uint32_t kUploadLowSpeedSeconds = 180;  // PUT and POST
  static constexpr std::uint32_t kOtherLowSpeedSeconds = 30;    // every other method, PATCH included
  static constexpr std::uint32_t kConnectTimeoutSeconds = 20;
  // Besides, every attempt has a total time limit, connection included (ComputeTimeLimit), after which it fails with
  // libcurl's time-out like a stalled one: a network error of type TimedOut, repeated on the usual schedule. A peer
  // that sends a few bytes a second passes the low-speed check for ever; this ends it. A transfer gets
  // kRequestTimeLimitSeconds and one second more for every kMinTransferBytesPerSecond of its known size (the largest
  // of an upload's size, a download range's length and HttpRequest::SetTransferSize), so that a bundle or an archive
  // still gets through on a slow link: up to four bundles upload at once on one link and a repeated attempt sends
  // from the start, so the rate is a quarter of a slow link's 2 KiB a second: four at once on such a link each finish
  // within their limit.
  // A request of no known size (a poll, a GET of the account service, HEAD, DELETE) is measured by the same rule as
  // it goes: it fails as soon as it has run longer than the limit of a transfer of the bytes it has moved so far
  // (IsBehindPace), so that an answer that keeps the pace arrives however large it is, and a drip is given up a little
  // after kRequestTimeLimitSeconds. Its total limit is that of kLargestAnswerBytes, the most a text answer may hold.
  static constexpr std::uint32_t kRequestTimeLimitSeconds = 120;
  static constexpr std::uint64_t kMinTransferBytesPerSecond = 512;
  static constexpr std::uint64_t kLargestAnswerBytes = 200ull * 1024 * 1024;
  // The longest limit libcurl takes (INT_MAX milliseconds, about 24.8 days).
  static constexpr std::uint64_t kMaxTimeLimitSeconds = 2147483;

  // The process-wide client, created on first use under the accessor's own lock and never destroyed.
  static HttpClient& GetInstance();

  // Defaults: no certificate file (the system store), no proxy, no caps, user agent "HttpClient/1.0 uuid/<uuid>".
  // Tests build their own clients.
  HttpClient();
  explicit HttpClient(const Path& caCertPath);
  ~HttpClient() override;

  // ---- Settings (under the settings lock) ----
  void SetUserAgent(const std::string& userAgent);
  std::string GetUserAgent() const;
  // The trusted-certificates bundle for later transfers; an empty path means the system store.
  void SetCaCertPath(const Path& path);
  Path GetCaCertPath() const;
  void SetProxy(const ProxySettings& proxy);
  // Whether POST uploads announce their body with "100-continue" (default false).
  void SetExpectContinue(bool expectContinue);
  void SetUploadBandwidthLimit(const HttpBandwidthLimit& limit);
  void SetDownloadBandwidthLimit(const HttpBandwidthLimit& limit);

  // Frees the idle pooled handles of the host; an empty host fails the check (9001).
  void ClearKeepAliveConnections(const std::string& host);
  KeepAlivePool& GetKeepAlivePool() { return *mKeepAlivePool; }

  // ---- Seams for tests (and for nothing else) ----
  void SetSleeper(Sleeper sleeper);
  void SetGovernor(Governor governor);
  // Also the registration's answer time-out, for the one-shot registration process (a person waits).
  void SetLowSpeedTimes(std::uint32_t uploadSeconds, std::uint32_t otherSeconds);
  // How long a connection (TCP and TLS handshake) may take; kConnectTimeoutSeconds unless a test shortens it.
  void SetConnectTimeout(std::uint32_t seconds);
  std::uint32_t GetConnectTimeoutSeconds() const;
  // The total time limit's floor and rate, also the least pace's (kRequestTimeLimitSeconds and
  // kMinTransferBytesPerSecond unless a test shortens them).
  void SetTimeLimits(std::uint32_t floorSeconds, std::uint64_t minBytesPerSecond);

  // ---- Retry handlers ----
  // Registers (replacing) or removes the handler of a status, a status class or a network-error type.
  void SetRetryHandler(http::StatusCode::Type status, StatusRetryHandler handler);
  void SetRetryHandler(http::StatusCodeClass::Type statusClass, StatusRetryHandler handler);
  void SetRetryHandler(http::NetworkError::Type type, NetworkRetryHandler handler);
  void RemoveRetryHandler(http::StatusCode::Type status);
  void RemoveRetryHandler(http::StatusCodeClass::Type statusClass);
  void RemoveRetryHandler(http::NetworkError::Type type);
  // A handler for the status or for its class.
  bool HasStatusRetryHandler(int status);
  // Whether a failed response is repeated: the status's handler, else its class's handler (both receive the full
  // status), else yes for a send or receive failure while the retry counter is at most 5, else no. A handler's
  // exception passes through.
  bool ShouldRetry(const HttpResponse& response, HttpRequest& request);

  // The network-error type of a libcurl result code (0 for codes outside the table).
  static http::NetworkError::Type ClassifyCurlError(int curlCode);
  // True for the libcurl results that refuse a certificate or the means to check one (51, 58, 60, 77, 83, 90,
  // 91): an untrusted or misnamed peer, a trusted-certificates file that cannot be read. They are of type Other.
  static bool IsCertificateRefusal(int curlCode);
  // The client's own wait before a repetition that no handler took charge of: 2^retryCounter seconds plus the
  // leading number of a "Retry-After" header (a date or an empty value is logged at ERROR and ignored), saturated
  // and capped at kMaxRetryDelaySeconds.
  static std::uint16_t ComputeRetryDelay(std::uint32_t retryCounter, const HttpResponse::HeaderMap& headers,
                                         const std::string& url);
  // An attempt's total time limit in seconds: floorSeconds plus knownBytes at minBytesPerSecond, rounded up; when a
  // speed cap applies (capBytesPerSecond above 0) at no more than half the cap, as the cap is the best the link can
  // do for the transfer. At least 1 (libcurl reads 0 as no limit), at most kMaxTimeLimitSeconds, whatever the values.
  static std::uint64_t ComputeTimeLimit(std::uint32_t floorSeconds, std::uint64_t minBytesPerSecond,
                                        std::uint64_t knownBytes, std::int64_t capBytesPerSecond);
  // Whether an attempt of no known size that has moved movedBytes (sent and received) in elapsedMilliseconds has
  // fallen behind its least pace: it has run longer than the limit of a transfer of movedBytes (ComputeTimeLimit
  // with the same values). An answer of 3 bytes a second is behind a little after 120 s, one of 25,000 never.
  static bool IsBehindPace(std::uint64_t elapsedMilliseconds, std::uint64_t movedBytes, std::uint32_t floorSeconds,
                           std::uint64_t minBytesPerSecond, std::int64_t capBytesPerSecond);

  // ---- Operations ----
  HttpResponse GetText(HttpRequest& request);
  // The body of a 2xx answer goes chunk by chunk to the sink; that of any other answer (an error page) is read and
  // dropped. The response's body stays empty.
  HttpResponse GetBinary(HttpRequest& request, StreamFunctor& sink);
  HttpResponse Delete(HttpRequest& request);
  HttpResponse Head(HttpRequest& request);
  // Sends size bytes pulled from the source with the method ("POST", "PUT", "PATCH"); the size is always announced.
  HttpResponse UploadBinary(HttpRequest& request, StreamFunctor& source, const std::string& method, std::uint64_t size);
  HttpResponse PostBinary(HttpRequest& request, StreamFunctor& source, std::uint64_t size);
  HttpResponse PutBinary(HttpRequest& request, StreamFunctor& source, std::uint64_t size);
  HttpResponse PatchBinary(HttpRequest& request, StreamFunctor& source, std::uint64_t size);
  // A clean-string body is a secret: neither it nor the response body is ever logged.
  HttpResponse PostText(HttpRequest& request, const CleanString& body);
  HttpResponse PostText(HttpRequest& request, const std::string& body);
  HttpResponse PutText(HttpRequest& request, const std::string& body);
  HttpResponse PatchText(HttpRequest& request, const std::string& body);

 private:
  void InitializeUserAgent();
  void InitializeSharedCurlData();

  // The options of one attempt: certificates, proxy, method, header collection into context, redirects, time-outs
  // (the least pace into context) and caps. uploadSize: the body an upload sends (0 for the others).
  void SetCommonCurlOptions(void* handle, const HttpRequest& request, HttpContext& context, const std::string& method,
                            std::uint64_t uploadSize);
  void SetCurlProxyOptions(void* handle);
  // knownBytes: the largest of the sizes the attempt's total time limit grows with; 0 for a request of no known size,
  // whose least pace goes into context, which the progress callback then reads.
  void SetTimeoutsAndSpeedLimits(void* handle, HttpContext& context, const std::string& method,
                                 std::uint64_t knownBytes);
  void SetExpectHeader(HttpRequest& request, const std::string& method);

  // One attempt and the decision whether to repeat it (waiting first when the client owns the wait).
  void PerformOperation(void* handle, HttpContext& first, HttpRequest& request, HttpContext& second,
                        HttpResponse& response, bool& retry, bool secretExchange);
  // Called while the attempt's exception is being handled: returns with retry set, or rethrows it.
  void OpExceptionHandling(const Exception& wrapper, HttpContext& first, HttpContext& second, HttpRequest& request,
                           bool& retry, bool& handled);
  http::NetworkError::Type ExamineLayer4Errors(int curlCode, const Exception& wrapper, const HttpRequest& request);

  // GET, DELETE and HEAD: the keep-alive handling around GetBinaryOrText.
  template <typename MakeContext>
  HttpResponse RunBodiless(HttpRequest& request, const std::string& method, MakeContext makeContext);
  HttpResponse GetBinaryOrText(void* handle, HttpRequest& request, HttpContext& context, const std::string& method);
  HttpResponse Upload(HttpRequest& request, StreamFunctor& source, const std::string& method, std::uint64_t size,
                      bool secretBody);

  mutable std::mutex mSettingsLock;
  // Guarded by mSettingsLock.
  Path mCaCertPath;
  std::string mCaCertFile;
  bool mHasProxy = false;
  ProxySettings mProxy;
  bool mExpectContinue = false;
  HttpBandwidthLimit mDownloadLimit;
  HttpBandwidthLimit mUploadLimit;
  std::string mUserAgent;
  std::uint32_t mUploadLowSpeedSeconds = kUploadLowSpeedSeconds;
  std::uint32_t mOtherLowSpeedSeconds = kOtherLowSpeedSeconds;
  std::uint32_t mConnectTimeoutSeconds = kConnectTimeoutSeconds;
  std::uint32_t mTimeLimitFloorSeconds = kRequestTimeLimitSeconds;
  std::uint64_t mMinTransferBytesPerSecond = kMinTransferBytesPerSecond;
  Sleeper mSleeper;
  Governor mGovernor;

  // Set at construction; the pool has its own lock.
  const std::unique_ptr<KeepAlivePool> mKeepAlivePool;

  std::recursive_mutex mStatusRetryHandlersLock;
  // Guarded by mStatusRetryHandlersLock: statuses (100-599) and classes (1-5) share the map.
  std::unordered_map<int, StatusRetryHandler> mStatusRetryHandlers;

  std::mutex mNetworkRetryHandlersLock;
  // Guarded by mNetworkRetryHandlersLock.
  std::unordered_map<int, NetworkRetryHandler> mNetworkRetryHandlers;

  void* mSharedConnectionData = nullptr;  // libcurl share handle: cookies and name lookups of all transfers
};

}  // namespace zel
