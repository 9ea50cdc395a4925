/*
 * Holds what HTTP transfers share (libcurl's process-wide state, the client settings, the pool of
 * idle handles) and carries out one attempt at a request. An attempt sets its options with
 * SetCommonCurlOptions and then runs PerformOperation, which passes a failed status to ShouldRetry
 * and a network failure to OpExceptionHandling. When these ask for a repetition, the handle is
 * reset and the contexts are rewound, so the options must be set again before the next attempt.
 * Settings are read under mSettingsLock, and the wait between attempts happens outside it.
 * ComputeTimeLimit turns byte counts into the time limits that end slow transfers.
 */
#include "http/HttpClient.h"

#include "crypto/OpenSslInit.h"
#include "foundation/Checks.h"
#include "foundation/CriticalSection.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Sleep.h"
#include "foundation/StringHelpers.h"
#include "http/CurlCallbacks.h"
#include "http/HttpContext.h"
#include "http/HttpLog.h"
#include "http/KeepAlivePool.h"
#include "os/Environment.h"
#include "os/ResourceUsage.h"
#include "tasks/Singletons.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

namespace zel {

namespace {

// The client logs through "Http".
const LoggerPtr& zelLogger() {
  return http::detail::HttpLogger();
}

// ---- Process-wide libcurl state ----

// Starts libcurl while static objects are constructed (after OpenSSL, TLS strings included: libssl is linked
// here, not in the crypto library) and cleans it up once at exit. Clients, which are never destroyed, may still
// hold idle handles then; nothing uses them any more.
class CurlGlobalInitializer {
 public:
  CurlGlobalInitializer() {
    OpenSslInit::Initialize();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
  }
  ~CurlGlobalInitializer() {
    // exchange returns the old value, so only the first destructor to get here calls the clean-up,
    // however many objects exist.
    if (!sCleanedUp.exchange(true)) {
      curl_global_cleanup();
    }
  }
  CurlGlobalInitializer(const CurlGlobalInitializer&) = delete;
  CurlGlobalInitializer& operator=(const CurlGlobalInitializer&) = delete;

 private:
  static std::atomic<bool> sCleanedUp;
};

std::atomic<bool> CurlGlobalInitializer::sCleanedUp{false};
CurlGlobalInitializer gCurlGlobalInitializer;

// One lock per kind of shared libcurl data; made on first use and never destroyed, so transfers on other threads
// may lock them while the process ends.
CriticalSection* SharedDataLocks() {
  static CriticalSection* const locks = new CriticalSection[CURL_LOCK_DATA_LAST];
  return locks;
}

// The access argument is ignored: readers and writers both take the exclusive lock, which is
// stricter than libcurl asks for. The range check guards the array index and is repeated in the
// unlock function, so the two stay paired.
void LockSharedCurlData(CURL*, curl_lock_data kind, curl_lock_access, void*) {
  if (kind >= 0 && kind < CURL_LOCK_DATA_LAST) {
    SharedDataLocks()[kind].lock();
  }
}

void UnlockSharedCurlData(CURL*, curl_lock_data kind, void*) {
  if (kind >= 0 && kind < CURL_LOCK_DATA_LAST) {
    SharedDataLocks()[kind].unlock();
  }
}

// An unlisted type counts as a plain HTTP proxy. The result is a long because curl_easy_setopt is
// variadic and reads this option as one.
long ToCurlProxyType(int type) {
  switch (type) {
    case ProxyType::Http10:
      return CURLPROXY_HTTP_1_0;
    case ProxyType::Socks4:
      return CURLPROXY_SOCKS4;
    case ProxyType::Socks4a:
      return CURLPROXY_SOCKS4A;
    case ProxyType::Socks5:
      return CURLPROXY_SOCKS5;
    case ProxyType::Socks5Hostname:
      return CURLPROXY_SOCKS5_HOSTNAME;
    default:
      return CURLPROXY_HTTP;
  }
}

std::string ToUpper(const std::string& text) {
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

// Pairs the error type used to look up retry handlers with the start of a log message; the URL is
// appended directly, so each text ends with a space.
struct Layer4Error {
  http::NetworkError::Type type;
  const char* message;
};

// Built on first use (thread-safe static initialisation) and never changed.
const std::unordered_map<int, Layer4Error>& Layer4Errors() {
  using namespace http::NetworkError;
  // CURLE_WRITE_ERROR and CURLE_ABORTED_BY_CALLBACK arise when a callback stops the transfer, so
  // they map to Other and not to a network type. Codes missing here are treated as Other by both
  // look-ups.
  static const std::unordered_map<int, Layer4Error> table = {
      {CURLE_WRITE_ERROR,
       {Other, "HTTP: Failed to consume all received bytes. Most likely caused by a thread interruption. URL: "}},
      {CURLE_ABORTED_BY_CALLBACK,
       {Other, "HTTP: Failed to get data to upload. Most likely caused by a thread interruption. URL: "}},
      {CURLE_COULDNT_RESOLVE_HOST, {CouldNotResolveHost, "HTTP: Could not resolve host for URL: "}},
      {CURLE_COULDNT_RESOLVE_PROXY, {CouldNotResolveProxy, "HTTP: Could not resolve proxy: "}},
      {CURLE_COULDNT_CONNECT, {CouldNotConnect, "HTTP: Could not connect to host for URL: "}},
      {CURLE_SSL_CONNECT_ERROR, {CouldNotConnectHttps, "HTTP: Could not connect using HTTPS to "}},
      {CURLE_OPERATION_TIMEDOUT, {TimedOut, "HTTP: Connection timed out while waiting for "}},
      {CURLE_SEND_ERROR,
       {DisconnectedDuringUpload,
        "HTTP: Server disconnected in the middle of a POST/PUT, or the thread was interrupted during an upload. "
        "URL: "}},
      {CURLE_RECV_ERROR,
       {DisconnectedWithoutResponse,
        "HTTP: Server disconnected without returning any response headers or data to a request. The URL was "}},
      {CURLE_GOT_NOTHING,
       {DisconnectedWithoutResponse,
        "HTTP: Server disconnected without returning any response headers or data to a request. The URL was "}},
      {CURLE_SEND_FAIL_REWIND, {RewindFailed, "HTTP: Stream rewind failed for URL: "}},
  };
  return table;
}

}  // namespace

// ---- Lifecycle and settings ----

HttpClient& HttpClient::GetInstance() {
  return *GetOrCreateSingleton<HttpClient>([] { return new HttpClient(); });
}

HttpClient::HttpClient()
    : mSleeper([](std::uint16_t seconds) { SleepSeconds(seconds); }),
      mGovernor([] { CpuUsage::Governor(); }),
      mKeepAlivePool(std::make_unique<KeepAlivePool>()) {
  InitializeUserAgent();
  InitializeSharedCurlData();
}

HttpClient::HttpClient(const Path& caCertPath) : HttpClient() {
  SetCaCertPath(caCertPath);
}

HttpClient::~HttpClient() {
  // ZEL_ASSERT throws, and an exception leaving a destructor would end the process, so a client
  // without a share is caught here and leaves early.
  try {
    ZEL_ASSERT(NULL != mSharedConnectionData);
  } catch (const Exception&) {
    return;
  }
  // The idle handles are attached to the share, which libcurl refuses to free while any is.
  mKeepAlivePool->ClearAll();
  curl_share_cleanup(static_cast<CURLSH*>(mSharedConnectionData));
  mSharedConnectionData = nullptr;
}

void HttpClient::InitializeUserAgent() {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mUserAgent = "HttpClient/1.0 uuid/" + GenerateUuid();
}

// Cookies and DNS results are shared by the transfers of this client; connections are not, they
// stay with their handles. The lock functions must be in place before a handle uses the share, as
// libcurl calls them around its accesses from the transferring threads.
void HttpClient::InitializeSharedCurlData() {
  CURLSH* share = curl_share_init();
  mSharedConnectionData = share;
  ZEL_ASSERT(NULL != mSharedConnectionData);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockSharedCurlData);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockSharedCurlData);
}

void HttpClient::SetUserAgent(const std::string& userAgent) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mUserAgent = userAgent;
}

std::string HttpClient::GetUserAgent() const {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  return mUserAgent;
}

// Both forms of the path change under one lock, so GetCaCertPath and the next attempt agree on the
// bundle. With an empty text no bundle is handed to libcurl.
void HttpClient::SetCaCertPath(const Path& path) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mCaCertPath = path;
  mCaCertFile = path.GetText();
}

Path HttpClient::GetCaCertPath() const {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  return mCaCertPath;
}

void HttpClient::SetProxy(const ProxySettings& proxy) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mProxy = proxy;
  mHasProxy = true;
}

void HttpClient::SetExpectContinue(bool expectContinue) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mExpectContinue = expectContinue;
}

void HttpClient::SetUploadBandwidthLimit(const HttpBandwidthLimit& limit) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mUploadLimit = limit;
}

void HttpClient::SetDownloadBandwidthLimit(const HttpBandwidthLimit& limit) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mDownloadLimit = limit;
}

void HttpClient::ClearKeepAliveConnections(const std::string& host) {
  mKeepAlivePool->Clear(host);
}

void HttpClient::SetSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mSleeper = std::move(sleeper);
}

void HttpClient::SetGovernor(Governor governor) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mGovernor = std::move(governor);
}

void HttpClient::SetLowSpeedTimes(std::uint32_t uploadSeconds, std::uint32_t otherSeconds) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mUploadLowSpeedSeconds = uploadSeconds;
  mOtherLowSpeedSeconds = otherSeconds;
}

void HttpClient::SetConnectTimeout(std::uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mConnectTimeoutSeconds = seconds;
}

std::uint32_t HttpClient::GetConnectTimeoutSeconds() const {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  return mConnectTimeoutSeconds;
}

void HttpClient::SetTimeLimits(std::uint32_t floorSeconds, std::uint64_t minBytesPerSecond) {
  std::lock_guard<std::mutex> lock(mSettingsLock);
  mTimeLimitFloorSeconds = floorSeconds;
  mMinTransferBytesPerSecond = minBytesPerSecond;
}

// Gives the seconds a transfer may take: knownBytes at the required rate, rounded up, plus the
// floor, kept between 1 and kMaxTimeLimitSeconds. With floor 30, rate 1000 and 2500 bytes this is
// 3 + 30 = 33.
std::uint64_t HttpClient::ComputeTimeLimit(std::uint32_t floorSeconds, std::uint64_t minBytesPerSecond,
                                           std::uint64_t knownBytes, std::int64_t capBytesPerSecond) {
  std::uint64_t rate = std::max<std::uint64_t>(minBytesPerSecond, 1);
  if (capBytesPerSecond > 0) {
    // A capped transfer cannot be asked for more than its cap allows, so half the cap replaces a
    // higher minimum. With a minimum of 2000, a cap of 1000 gives 500, while a cap of 10000 leaves
    // 2000.
    rate = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(capBytesPerSecond) / 2, 1, rate);
  }
  // Divided before anything is added, so that no size can wrap the sum.
  const std::uint64_t transfer = knownBytes / rate + (knownBytes % rate != 0 ? 1 : 0);
  const std::uint64_t limit = std::min(transfer, kMaxTimeLimitSeconds) + floorSeconds;
  // The result is at least 1, because libcurl takes a timeout of 0 as no limit at all.
  return std::clamp<std::uint64_t>(limit, 1, kMaxTimeLimitSeconds);
}

static_assert(HttpClient::kLargestAnswerBytes == MemoryBuffer::kDefaultMaxCapacity,
              "the total limit of a request of no known size is that of the largest text answer");
static_assert(HttpRequest::kLargestTextBytes == MemoryBuffer::kDefaultMaxCapacity,
              "a request's text limit is at most the text buffer's");

// Asks whether more time has passed than the bytes moved so far justify. With floor 30, rate 1000
// and no cap, 5000 bytes are allowed 35 seconds: 35000 ms is still in time, 35001 ms is behind.
// While nothing has moved, the floor alone counts.
bool HttpClient::IsBehindPace(std::uint64_t elapsedMilliseconds, std::uint64_t movedBytes, std::uint32_t floorSeconds,
                              std::uint64_t minBytesPerSecond, std::int64_t capBytesPerSecond) {
  // At most kMaxTimeLimitSeconds: the product cannot wrap.
  const std::uint64_t limit = ComputeTimeLimit(floorSeconds, minBytesPerSecond, movedBytes, capBytesPerSecond);
  return elapsedMilliseconds > limit * 1000;
}

// ---- Options of an attempt ----

void HttpClient::SetCommonCurlOptions(void* handle, const HttpRequest& request, HttpContext& context,
                                      const std::string& method, std::uint64_t uploadSize) {
  CURL* curl = static_cast<CURL*>(handle);
  const std::string url = request.GetUrl();
  // Held to the end of the function, so one attempt sees one consistent set of settings. The mutex
  // is not recursive: SetCurlProxyOptions and SetTimeoutsAndSpeedLimits rely on this lock and must
  // not take it themselves.
  std::lock_guard<std::mutex> lock(mSettingsLock);
  const std::string method_normalized = ToUpper(method);
  ZEL_ASSERT(!method_normalized.empty());
  ZEL_LOG_TRACE("HTTP: " << method_normalized << ": " << request.GetLoggableUrl());

  SetCurlProxyOptions(handle);
  if (method_normalized == "GET") {
    // Through this option libcurl also unpacks the answer; with a hand-written Accept-Encoding
    // header the body would arrive compressed.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  // The peer and its name are always verified: against the configured bundle, else the system store.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!mCaCertFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, mCaCertFile.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, request.UsesSslSessionIdCache() ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // HTTP/2 would deliver lower-case header names, which exact-name look-ups miss.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");

  // Maps the method to libcurl's own modes. PATCH needs two options, since UPLOAD sends the body
  // but would name the request PUT. Methods without a mode, such as DELETE, only replace the word
  // in the request line; GET sets nothing here.
  if (method_normalized == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method_normalized == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  } else if (method_normalized == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (method_normalized == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method_normalized != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, http::detail::OnReceivedHeaderFromCurl);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<HttpContext*>(&context));
  context.SetRedirectPolicy(url, request.CarriesSecrets());

  // The largest of the three sizes counts as the known one. A ranged GET of 4096 bytes with no
  // other size gives 4096; if all are 0, the size is unknown and the pace is watched as well.
  SetTimeoutsAndSpeedLimits(handle, context, method,
                            std::max({uploadSize, request.GetTransferSize(), request.GetDownloadRangeNumBytes()}));

  // Keeps libcurl from using signals for its timeouts, which are process-wide and do not mix with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(mSharedConnectionData));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // The header callback refuses the rest (another host for a request with secrets); this is the second fence.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

// Runs under the caller's mSettingsLock. Fails the attempt if a proxy was set without a host, or
// with a user but no password.
void HttpClient::SetCurlProxyOptions(void* handle) {
  CURL* curl = static_cast<CURL*>(handle);
  if (!mHasProxy) {
    // No proxy at all, not even one named by the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return;
  }
  ZEL_ASSERT(mProxy.HasHost());
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, ToCurlProxyType(mProxy.GetType()));
  curl_easy_setopt(curl, CURLOPT_PROXY, mProxy.GetHost().c_str());
  if (mProxy.HasUser()) {
    ZEL_ASSERT(mProxy.HasPassword());
    // Separately, so that a colon in the user name cannot move the split.
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, mProxy.GetUser().c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, mProxy.GetPassword().c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
}

// Sets what can end a slow transfer: the stall rule, the connect timeout and a total limit. With a
// known size the total follows from it; without one the progress callback checks the pace too. The
// caller holds mSettingsLock.
void HttpClient::SetTimeoutsAndSpeedLimits(void* handle, HttpContext& context, const std::string& method,
                                           std::uint64_t knownBytes) {
  CURL* curl = static_cast<CURL*>(handle);
  const std::string normalized = ToUpper(method);
  const bool sendsBody = normalized == "PUT" || normalized == "POST";
  // Fewer than 2 bytes per second over the whole low-speed time end the transfer with
  // CURLE_OPERATION_TIMEDOUT.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 2L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(sendsBody ? mUploadLowSpeedSeconds : mOtherLowSpeedSeconds));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(mConnectTimeoutSeconds));
  // Asked once and kept, so the cap given to libcurl and the one used for the time limit agree
  // even if the limit's window opens or closes in between.
  const bool uploadCapped = mUploadLimit.ShouldEnforce();
  const bool downloadCapped = mDownloadLimit.ShouldEnforce();
  if (uploadCapped) {
    curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(mUploadLimit.GetBytesPerSecond()));
  }
  if (downloadCapped) {
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(mDownloadLimit.GetBytesPerSecond()));
  }
  if (knownBytes == 0) {
    // No known size: what moves is the answer, so the download cap is the one that applies. The pace is checked as
    // the bytes come (and about once a second while none do); the total limit is that of the largest answer.
    const std::int64_t cap = downloadCapped ? mDownloadLimit.GetBytesPerSecond() : 0;
    context.SetPace(HttpContext::Pace{mTimeLimitFloorSeconds, mMinTransferBytesPerSecond, cap});
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, http::detail::OnTransferProgressFromCurl);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&context));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    const std::uint64_t limit =
        ComputeTimeLimit(mTimeLimitFloorSeconds, mMinTransferBytesPerSecond, kLargestAnswerBytes, cap);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit));
    return;
  }
  // A handle from the pool may still carry an earlier request's progress callback.
  context.SetPace(std::nullopt);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  // The cap of the direction the known bytes go: a body sent, or one received.
  const bool sendsKnownBytes = sendsBody || normalized == "PATCH";
  std::int64_t cap = 0;
  // PATCH counts as sending here, though not for the low-speed time. Example: a PUT of 5,000,000
  // bytes under an 800 kbps cap has 100,000 bytes per second, half of which is 50,000; with a
  // floor of 30 and a minimum of at least 50,000 the limit is 100 + 30 = 130 seconds.
  if (sendsKnownBytes ? uploadCapped : downloadCapped) {
    cap = (sendsKnownBytes ? mUploadLimit : mDownloadLimit).GetBytesPerSecond();
  }
  const std::uint64_t limit = ComputeTimeLimit(mTimeLimitFloorSeconds, mMinTransferBytesPerSecond, knownBytes, cap);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit));
}

// Decides whether an upload first waits for the server's go-ahead. It takes mSettingsLock itself,
// so the caller must not hold it.
void HttpClient::SetExpectHeader(HttpRequest& request, const std::string& method) {
  bool hasProxy = false;
  bool expectContinue = false;
  {
    std::lock_guard<std::mutex> lock(mSettingsLock);
    hasProxy = mHasProxy;
    expectContinue = mExpectContinue;
  }
  if (method == "POST") {
    if (!hasProxy && expectContinue) {
      request.SetHeader("Expect", "100-continue");
    }
  } else if (method == "PUT") {
    if (hasProxy || !expectContinue) {
      // An empty value: libcurl announces nothing and sends the body at once.
      request.SetHeader("Expect", "");
    }
  }
}

// ---- One attempt ----

void HttpClient::PerformOperation(void* handle, HttpContext& first, HttpRequest& request, HttpContext& second,
                                  HttpResponse& response, bool& retry, bool secretExchange) {
  ZEL_TRACE();
  CURL* curl = static_cast<CURL*>(handle);
  const std::string url = request.GetLoggableUrl();
  // Becomes true when a registered handler made the decision; the retry then starts without the
  // client's own delay.
  bool handled = false;
  try {
    response = http::detail::CurlEasyPerformWrapper(handle, second, request);
    if (response.IsSuccess()) {
      ZEL_LOG_TRACE("HTTP connection OK: " << url);
      ZEL_LOG_DEBUG("HTTP response {status=" << response.GetStatusCode() << ", bytes=" << response.GetBody().size()
                                             << ", url=" << url << "}");
    } else {
      ZEL_LOG_ERROR("HTTP(s) error code = " << response.GetStatusCode()
                                            << ", system error code = " << Environment::GetLastErrorCode()
                                            << ", host name = " << request.GetHost() << ", URL = " << url
                                            << ", resp body bytes = " << response.GetBody().size());
    }
    if (!secretExchange) {
      ZEL_LOG_TRACE("resp body: " << response.GetBody());
    }
    for (const auto& [name, value] : response.GetHeaders()) {
      ZEL_LOG_DEBUG("resp header name: " << name
                                         << " header value: " << http::detail::LoggableResponseHeader(name, value));
    }
    if (!response.IsSuccess()) {
      // ShouldRetry runs first, so a handler that removes itself while running no longer counts in
      // the second call, and unless another one matches the client adds its delay.
      retry = ShouldRetry(response, request);
      handled = HasStatusRetryHandler(static_cast<int>(response.GetStatusCode()));
    }
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("creating exception with error code: " << e.GetErrorCode() << " URL: " << url
                                                         << " description: " << e.GetFullDescription());
    // The wrapper puts the URL into the message for the log. When OpExceptionHandling gives up on
    // a network failure, it rethrows the original exception with a bare throw, so it must be
    // called inside this catch block.
    const Exception wrapper(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, e.GetErrorCode(),
                            url + " : " + e.GetFullDescription());
    OpExceptionHandling(wrapper, first, second, request, retry, handled);
  }

  if (retry) {
    // Uses the counter before it is raised, so a counter of 0 gives 2^0 = 1 second, before any
    // Retry-After is added.
    const std::uint16_t delay = handled ? 0 : ComputeRetryDelay(request.GetRetryCounter(), response.GetHeaders(), url);
    request.IncrementRetryCounter();
    // The reset drops this attempt's options, so the callers set them again. Rewinding both
    // contexts keeps the next attempt from continuing where this one stopped.
    curl_easy_reset(curl);
    first.Rewind();
    second.Rewind();
    ZEL_LOG_INFO("HTTP: Retry #" << request.GetRetryCounter() << " for " << url << " in " << delay << " seconds...");
    // Copied under the lock and run outside it, so a long wait does not block other requests or
    // setters.
    Sleeper sleeper;
    {
      std::lock_guard<std::mutex> lock(mSettingsLock);
      sleeper = mSleeper;
    }
    sleeper(delay);
  }

  // After the reset above, so a repetition after a failure always opens a new connection and closes it after use.
  if (response.IsSuccess()) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 0L);
    ZEL_LOG_TRACE("HTTP connection OK: " << url);
  } else {
    // Also matters without a retry: a pooled handle takes these options along, so its next
    // transfer opens a new connection.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    ZEL_LOG_INFO("HTTP connection error " << response.GetStatusCode() << " for " << url
                                          << (retry ? ": may be retried" : ""));
  }
}

// Must be called from within a catch block, since its bare throws pass on the exception being
// handled. It returns only if the attempt is to be repeated, with retry set; otherwise it throws.
// The checks are ordered: other error codes, interruption, refusal by a functor, registered
// handler, default rule.
void HttpClient::OpExceptionHandling(const Exception& wrapper, HttpContext& first, HttpContext& second,
                                     HttpRequest& request, bool& retry, bool& handled) {
  if (wrapper.GetErrorCode() != ExCode::HttpRequestFailed) {
    ZEL_LOG_INFO(wrapper.GetFullDescription());
    throw;
  }
  const http::NetworkError::Type type = ExamineLayer4Errors(second.GetCurlError(), wrapper, request);
  // An interruption reaches libcurl only as a failing callback, so the flags are checked before
  // the retry rules and turned back into thread_interrupted; otherwise a cancelled thread would
  // start the request again.
  if (first.WasInterrupted() || second.WasInterrupted()) {
    ZEL_LOG_INFO("Operation canceled externally.");
    throw boost::thread_interrupted();
  }
  // The caller's functor refused what it received: it would refuse it again, so no handler and no wait.
  for (const HttpContext* context : {&first, &second}) {
    if (!context->WasRefusedByFunctor()) {
      continue;
    }
    ZEL_LOG_INFO("Not retrying: the transfer was refused by its receiver. " << request.GetLoggableUrl());
    if (context->GetFunctorError()) {
      Exception error = *context->GetFunctorError();
      error.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                             ExCode::Rethrown, std::string()));
      throw error;
    }
    throw;
  }
  // A refused certificate is refused again at every attempt: waiting for it only delays the answer.
  const bool certificateRefused = IsCertificateRefusal(second.GetCurlError());
  std::lock_guard<std::mutex> lock(mNetworkRetryHandlersLock);
  const auto found = mNetworkRetryHandlers.find(type);
  if (found != mNetworkRetryHandlers.end()) {
    ZEL_LOG_DEBUG("Found a custom retry handler for network error: " << static_cast<int>(type));
    // Still told of a refused certificate: a handler may keep the failure to explain it.
    retry = found->second(type, request) && !certificateRefused;
    if (!retry) {
      ZEL_LOG_DEBUG("NOT retrying: " << wrapper.GetFullDescription());
      throw;
    }
    handled = true;
    return;
  }
  ZEL_LOG_DEBUG("No custom retry handler for network error: " << static_cast<int>(type) << " (" << second.GetCurlError()
                                                              << ") " << request.GetLoggableUrl());
  // Without a handler, a counter of 4 still gets a retry after the client's growing delay, and 5
  // throws.
  if (certificateRefused || request.GetRetryCounter() > 4) {
    throw;
  }
  retry = true;
}

// Logs the failure and returns its type, which selects the network handler; a timeout is logged as
// a warning, the rest as errors.
http::NetworkError::Type HttpClient::ExamineLayer4Errors(int curlCode, const Exception& wrapper,
                                                         const HttpRequest& request) {
  const auto& table = Layer4Errors();
  const auto found = table.find(curlCode);
  if (found == table.end()) {
    ZEL_LOG_ERROR("HTTP: cUrl error (" << curlCode << ") while requesting: " << request.GetLoggableUrl());
    return http::NetworkError::Other;
  }
  if (curlCode == CURLE_OPERATION_TIMEDOUT) {
    ZEL_LOG_WARN(found->second.message << request.GetLoggableUrl());
  } else {
    ZEL_LOG_ERROR(found->second.message << request.GetLoggableUrl());
  }
  return found->second.type;
}

// Singles out failures that waiting cannot cure. CURLE_SSL_CONNECT_ERROR is left out, so a broken
// handshake can still be retried.
bool HttpClient::IsCertificateRefusal(int curlCode) {
  switch (curlCode) {
    case CURLE_OBSOLETE51:  // the peer's verification failure of libcurl before 7.62
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Gives the same type as ExamineLayer4Errors but writes no log.
http::NetworkError::Type HttpClient::ClassifyCurlError(int curlCode) {
  const auto& table = Layer4Errors();
  const auto found = table.find(curlCode);
  return found == table.end() ? http::NetworkError::Other : found->second.type;
}

}  // namespace zel
