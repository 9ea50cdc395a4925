/*
 * Runs one libcurl transfer and turns its outcome into an HttpResponse or an exception.
 * CurlEasyPerformWrapper resets the status and the refusal mark in the shared HttpContext, then
 * performs; libcurl calls back here on the same thread meanwhile. A callback can answer only with
 * a number, so the reason for a stop is left as a mark in the context. The wrapper reads the marks
 * for refusal, cut body and pace to decide what libcurl's bare result code means. Redirects are
 * judged from the headers gathered so far, so status line, header lines and blank line must be
 * handled in that order.
 */
#include "http/CurlCallbacks.h"

#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/StopWatch.h"
#include "foundation/TimeHelpers.h"
#include "http/CurlHandles.h"
#include "http/HttpClient.h"
#include "http/HttpContext.h"
#include "http/HttpLog.h"
#include "http/HttpRequest.h"
#include "http/TransferContexts.h"

#include <curl/curl.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zel::http::detail {

namespace {

// The callbacks and the header list log through "Http"; the perform wrapper through the program logger.
const LoggerPtr& zelLogger() {
  return HttpLogger();
}

// Built once (thread-safe initialisation of function-local statics), then shared read-only by all transfers.
const boost::regex& StatusPattern() {
  // Captures the three digits after the first run of blanks, so "HTTP/1.1 404 Not Found" gives 404
  // and "HTTP/2 200" gives 200 without any reason text.
  static const boost::regex pattern("\\A\\S+\\s+(\\d{3})", boost::regex::perl);
  return pattern;
}

const boost::regex& HeaderPattern() {
  // The name ends at the first colon and the value stops before CR or LF; later colons stay in the
  // value. Blanks at the end of the value are kept, which is why IsRedirectAllowed trims the
  // location.
  static const boost::regex pattern("\\A([^:]+):\\s+([^\r\n]+)", boost::regex::perl);
  return pattern;
}

// libcurl follows every 3xx answer that names a Location.
bool IsFollowedRedirect(std::uint32_t status) {
  return status / 100 == 3;
}

// The value of the first header named like name, whatever its letter case.
const std::string* FindHeaderAnyCase(const HttpContext::HeaderMap& headers, const char* name) {
  // Names are stored as the server sent them, and HTTP/2 sends them in lower case, so a lookup of
  // "Location" has to find "location" too. This is a linear scan.
  for (const auto& [key, value] : headers) {
    if (boost::algorithm::iequals(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

// Lets the early returns in IsRedirectAllowed release the URL handles; unique_ptr skips the call
// for a null handle.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Returns an empty string when the part is missing or cannot be read. The text belongs to
// libcurl's allocator, so it is copied first and then given back with curl_free.
std::string GetUrlPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::string();
  }
  std::string result(text);
  curl_free(text);
  return result;
}

// At the blank line that ends a redirect's header block, before libcurl follows it.
bool GuardRedirect(HttpContext& context) {
  // An empty origin URL switches the guard off for this context. The status was stored by the
  // header callback when it read the status line of this same block.
  if (context.GetOriginUrl().empty() || !IsFollowedRedirect(context.GetCurrentStatus())) {
    return true;
  }
  // A 3xx answer without a Location, such as a 304, gives libcurl nothing to follow and passes.
  const std::string* location = FindHeaderAnyCase(context.GetResponseHeaders(), "Location");
  if (location == nullptr) {
    return true;
  }
  char* current = nullptr;
  // The effective URL is that of the current hop, not of the first request, so a relative Location
  // in a chain resolves against the right base. libcurl owns the returned text; it is copied
  // below.
  curl_easy_getinfo(static_cast<CURL*>(context.GetCurlHandle()), CURLINFO_EFFECTIVE_URL, &current);
  const std::string currentUrl = current != nullptr ? current : context.GetOriginUrl();
  std::string target;
  if (IsRedirectAllowed(context.GetOriginUrl(), currentUrl, *location, context.CarriesSecrets(), target)) {
    return true;
  }
  ZEL_LOG_WARN("HTTP: redirect not followed: "
               << (context.CarriesSecrets() ? "the request carries credentials and " : "")
               << "only https on the same host is allowed {status=" << context.GetCurrentStatus()
               << ", url=" << WithoutQuery(currentUrl) << "}");
  // The mark tells the wrapper that the coming write error is a refusal. Without it the stop would
  // be thrown as a failed request.
  context.SetRedirectRefused(target);
  return false;
}

std::string CurlErrorText(CURLcode code) {
  const char* text = curl_easy_strerror(code);
  return text != nullptr ? text : "invalid error code";
}

}  // namespace

bool IsRedirectAllowed(const std::string& originUrl, const std::string& currentUrl, const std::string& location,
                       bool carriesSecrets, std::string& target) {
  // Cleared first, so a return before the URL is resolved leaves it empty rather than holding an
  // old value.
  target.clear();
  CurlUrl resolved(curl_url());
  CurlUrl origin(curl_url());
  if (!resolved || !origin) {
    return false;
  }
  std::string trimmed = location;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.pop_back();
  }
  // Schemes libcurl cannot transfer are still parsed, so that such a target is reported by name
  // and then refused by the https check. Spaces are accepted and encoded.
  const unsigned int parseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  // Setting a URL on a handle that already holds one resolves the new text against it: with the
  // current path /x/y, the location "z" becomes /x/z. The current URL must therefore be set before
  // the location.
  if (curl_url_set(resolved.get(), CURLUPART_URL, currentUrl.c_str(), 0) != CURLUE_OK ||
      curl_url_set(resolved.get(), CURLUPART_URL, trimmed.c_str(), parseFlags) != CURLUE_OK ||
      curl_url_set(origin.get(), CURLUPART_URL, originUrl.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // Filled in before the checks, so the caller also learns the target of a refused redirect.
  target = GetUrlPart(resolved.get(), CURLUPART_URL, 0);
  if (!boost::algorithm::iequals(GetUrlPart(resolved.get(), CURLUPART_SCHEME, 0), "https")) {
    return false;
  }
  if (!carriesSecrets) {
    return true;
  }
  // Hosts are compared whole, ignoring case, so a subdomain counts as another host.
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, which makes an explicit
  // :443 equal to no port on https.
  return boost::algorithm::iequals(GetUrlPart(resolved.get(), CURLUPART_HOST, 0),
                                   GetUrlPart(origin.get(), CURLUPART_HOST, 0)) &&
         GetUrlPart(resolved.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
             GetUrlPart(origin.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// libcurl passes one complete header line per call. Returning anything but the number of bytes
// offered ends the transfer with CURLE_WRITE_ERROR; for an empty call 0 is that number, so it does
// not stop anything.
std::size_t OnReceivedHeaderFromCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  const std::size_t n = size * nmemb;
  if (n == 0) {
    return 0;
  }
  auto* context = static_cast<HttpContext*>(userdata);
  try {
    // The data is not null-terminated, so the length has to be given.
    const std::string line(data, n);
    boost::smatch match;
    // A status line never has the form of a header ("/" cannot occur in a header name), whatever its reason text.
    const bool statusLike = line.compare(0, 5, "HTTP/") == 0 || line.find(':') == std::string::npos;
    // The blank line has no colon and lands in this branch as well. The status pattern needs a
    // non-blank first character, so it falls through to the test for the end of the block.
    if (statusLike) {
      if (boost::regex_search(line, match, StatusPattern())) {
        const auto code = static_cast<std::uint32_t>(std::stoul(match[1].str()));
        // Each response of the exchange (an interim 100, a redirect, a proxy's tunnel answer, the final one)
        // gets a fresh map, so only the final response's headers come back.
        context->ClearResponseHeaders();
        context->SetCurrentStatus(code);
        if (code == 307) {
          curl_easy_setopt(static_cast<CURL*>(context->GetCurlHandle()), CURLOPT_FORBID_REUSE, 1L);
        }
      } else if (line == "\r\n" || line == "\n") {
        // The last moment to stop: once this line is accepted, libcurl is free to send the next
        // request to the new location.
        if (!GuardRedirect(*context)) {
          return 0;
        }
      }
    } else if (boost::regex_search(line, match, HeaderPattern())) {
      // Assignment replaces, so a name repeated within one response keeps its last value: of two
      // Set-Cookie lines spelled alike, the second remains.
      context->GetResponseHeaders()[match[1].str()] = match[2].str();
    }
    return n;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("HTTP: could not read a response header line. " << e.what());
  }
  return 0;
}

std::size_t OnReceivedTextDataFromCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  const std::size_t n = size * nmemb;
  if (n == 0) {
    return 0;
  }
  // The user data was stored as HttpContext*, so it must be cast back to that type before going
  // down to the derived one; a direct cast from void* could give a wrong address. The handle must
  // have been set up with a TextRequestContext.
  auto* context = static_cast<TextRequestContext*>(static_cast<HttpContext*>(userdata));
  if (!context->AppendToBuffer(data, n)) {
    // Reaching the text limit is an expected end, which the wrapper turns into success, so only
    // other append failures are logged.
    if (!context->WasBodyCut()) {
      ZEL_LOG_ERROR("Could not append data to buffer. Stopping download.");
    }
    return 0;
  }
  try {
    // Throws if the thread was asked to stop. The exception is caught here because it must not
    // unwind through libcurl's C frames. The chunk has already been appended by then.
    boost::this_thread::interruption_point();
  } catch (const boost::thread_interrupted&) {
    context->SetInterrupted();
    return 0;
  }
  return n;
}

std::size_t OnReceivedBinaryDataFromCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  const std::size_t n = size * nmemb;
  if (n == 0) {
    return 0;
  }
  auto* context = static_cast<BinaryDownloadContext*>(static_cast<HttpContext*>(userdata));
  try {
    // Checked before the chunk is handed on, so an interrupted download does not write it.
    boost::this_thread::interruption_point();
    if (context->OnDataReceived(data, n, context->GetResponseHeaders())) {
      return n;
    }
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted does not derive from std::exception; without its own handler it
    // would be logged as an unknown error and the mark would be missing.
    context->SetInterrupted();
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Stopping download. " << e.GetFullDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Stopping download. " << e.what());
  } catch (...) {
    ZEL_LOG_ERROR("Stopping download due to an unknown error");
  }
  return 0;
}

std::size_t OnBinaryDataNeededForCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  const std::size_t n = size * nmemb;
  if (n == 0) {
    return 0;
  }
  auto* context = static_cast<BinaryUploadContext*>(static_cast<HttpContext*>(userdata));
  std::uint64_t produced = 0;
  try {
    boost::this_thread::interruption_point();
    // On success produced may be smaller than n, and 0 tells libcurl that the body is complete.
    if (context->OnDataNeeded(data, n, produced, context->GetResponseHeaders())) {
      return static_cast<std::size_t>(produced);
    }
  } catch (const boost::thread_interrupted&) {
    context->SetInterrupted();
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Stopping upload due to error in OnDataNeeded. " << e.GetFullDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Stopping upload due to error in OnDataNeeded. " << e.what());
  } catch (...) {
    ZEL_LOG_ERROR("Stopping upload due to anonymous error in OnDataNeeded");
  }
  // Not 0 as in the receiving callbacks: here 0 would mean the end of the body, and a failed
  // upload could pass for a finished one.
  return CURL_READFUNC_ABORT;
}

int OnTransferProgressFromCurl(void* userdata, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
                               curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
  auto* context = static_cast<HttpContext*>(userdata);
  const std::optional<HttpContext::Pace>& pace = context->GetPace();
  if (!pace) {
    return 0;
  }
  // Both directions count: 3000 bytes down and 1000 up give 4000. Negative counts are raised to 0
  // before the cast, which would otherwise turn them into huge unsigned values.
  const std::uint64_t moved = static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0)) +
                              static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
  // The steady clock is unaffected by changes to the system time, which could otherwise make an
  // attempt look slow or fast.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             context->GetAttemptStart())
                           .count();
  const std::uint64_t elapsedMilliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
  if (!HttpClient::IsBehindPace(elapsedMilliseconds, moved, pace->floorSeconds, pace->minBytesPerSecond,
                                pace->capBytesPerSecond)) {
    return 0;
  }
  // Recorded before the non-zero return, which libcurl reports as CURLE_ABORTED_BY_CALLBACK. The
  // wrapper needs the mark to recognise the pace as the cause, and the figures for its message.
  context->SetBehindPace(moved, elapsedMilliseconds);
  return 1;
}

void SetCurlRequestHeaders(void* curl_handle, ScopedCurlStringList& list, const HttpRequest& request,
                           const std::string& userAgent) {
  ZEL_LOG_INFO("URL " << request.GetLoggableUrl());
  ZEL_ASSERT_NOT_NULL(curl_handle);
  const auto addLine = [&list](const std::string& name, const CleanString& value) {
    // The 2 is for ": ", so "Accept-Charset" with "UTF-8" takes 14 + 2 + 5 = 21 characters.
    CleanString line(name.size() + 2 + value.size());
    line += name.c_str();
    line += ": ";
    line += value;
    list.Append(line);
  };
  const HttpRequest::HeaderMap& headers = request.GetHeaders();
  for (const auto& [name, value] : headers) {
    // A name with an empty value ("Expect: ") tells libcurl to send no header of that name, its own included.
    ZEL_LOG_DEBUG("HTTP HEADER " << name << ": " << LoggableRequestHeader(request, name, value));
    addLine(name, value);
  }
  // An entry with an empty value counts as set, so a caller can use one to have this header left
  // out altogether. The same holds for "Date" below.
  if (headers.count("Accept-Charset") == 0) {
    addLine("Accept-Charset", CleanString("UTF-8"));
  }
  if (headers.count("Date") == 0) {
    // Taken in universal time because HTTP dates are expressed in GMT.
    const std::string now = FormatTime(boost::posix_time::second_clock::universal_time(), RFC1123_TIME_FORMAT);
    addLine("Date", CleanString(now));
  }
  if (request.HasDownloadRange()) {
    addLine("Range", CleanString(request.GetRangeHeaderValue()));
  }
  ZEL_ASSERT(!userAgent.empty());
  addLine("User-Agent", CleanString(userAgent));
  // Installed after the last append. The User-Agent line guarantees a non-empty list, which
  // c_handle asserts. libcurl keeps the pointer and makes no copy, so the list must stay alive
  // through the perform.
  curl_easy_setopt(static_cast<CURL*>(curl_handle), CURLOPT_HTTPHEADER, list.c_handle());
}

HttpResponse CurlEasyPerformWrapper(void* curlHandle, HttpContext& context, const HttpRequest& request) {
  // The wrapper's lines go to the program logger.
  const auto zelLogger = [] { return GetProgramLogger(); };
  CURL* handle = static_cast<CURL*>(curlHandle);
  const std::string url = request.GetLoggableUrl();
  // What an earlier attempt left in the context must go first: a stale refusal mark would make
  // this attempt return as a refused redirect. The attempt is started before the perform because
  // the progress callback measures from its start.
  context.SetCurrentStatus(0);
  context.ClearRedirectRefused();
  context.StartAttempt();

  StopWatch watch;
  watch.Start();
  CURLcode result = CURLE_OK;
  try {
    // Blocks until the transfer ends; the callbacks run inside this call.
    result = curl_easy_perform(handle);
  } catch (const std::exception& e) {
    ZEL_THROW(ExCode::HttpRequestFailed,
              (boost::format("Could not perform an HTTP request. %s (For URL %s)") % e.what() % url).str());
  }
  watch.Stop();
  ZEL_LOG_DEBUG("status: " << result << " duration(ms): " << watch.GetElapsedMilliseconds() << " URL: " << url);

  // Tested before the result code, because a refusal also shows up as CURLE_WRITE_ERROR and would
  // be thrown further down. The response carries code 0 and an empty body.
  if (context.WasRedirectRefused()) {
    // The refusal stopped the transfer at the redirect: its status and headers are the answer.
    return HttpResponse(
        context.GetCurrentStatus(), 0,
        HttpResponse::HeaderMap(context.GetResponseHeaders().begin(), context.GetResponseHeaders().end()),
        std::string());
  }
  // The body reached the request's text limit, which takes it in parts: what came is the answer.
  const bool cut = result == CURLE_WRITE_ERROR && context.WasBodyCut();
  if (cut) {
    ZEL_LOG_DEBUG("HTTP: the body reached the request's text limit; the transfer ends there {url=" << url << "}");
    result = CURLE_OK;
  }
  // Both conditions are needed, since the result code alone says only that some callback stopped
  // the transfer.
  const bool behindPace = result == CURLE_ABORTED_BY_CALLBACK && context.WasBehindPace();
  if (behindPace) {
    // Given up for its pace like a stalled transfer: the same failure, repeated on the same schedule.
    result = CURLE_OPERATION_TIMEDOUT;
  }
  // Send and receive errors are not thrown; their code travels in the response, so callers must
  // look at it as well as at the status.
  if (result != CURLE_OK && result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR) {
    std::string text = CurlErrorText(result);
    curl_off_t sentAfter = 0;
    // The pre-transfer time stays 0 until the connection is ready for the request, so a positive
    // value separates a silent host from a failed connection.
    if (result == CURLE_OPERATION_TIMEDOUT &&
        curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sentAfter) == CURLE_OK && sentAfter > 0) {
      // Not the connection's time-out: the host took the request and did not answer.
      text += " after the request was sent";
    }
    if (behindPace) {
      // Gives, for example, ", the answer behind its least pace (4000 bytes in 20000 ms)".
      text += (boost::format(", the answer behind its least pace (%d bytes in %d ms)") %
               context.GetBytesMovedBehindPace() % context.GetMillisecondsBehindPace())
                  .str();
    }
    ZEL_LOG_INFO("curl error: " << text << " URL " << url);
    // Stored before the throw, so the numeric code stays available in the context and need not be
    // parsed from the message.
    context.SetCurlError(result);
    ZEL_THROW(ExCode::HttpRequestFailed,
              (boost::format("Could not perform an HTTP request. %s (%d) for %s") % text % result % url).str());
  }
  // curl_easy_getinfo writes through an untyped pointer, so these must be exactly double and long;
  // another size would corrupt the stack or leave part of the value unset.
  double connectSeconds = 0;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME, &connectSeconds);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  ZEL_LOG_DEBUG("HTTP code " << status << " curl reports connection time " << connectSeconds << " seconds for " << url);
  const HttpContext::HeaderMap& headers = context.GetResponseHeaders();
  HttpResponse response(static_cast<std::uint32_t>(status), result,
                        HttpResponse::HeaderMap(headers.begin(), headers.end()), context.GetResponseBody());
  // Lets the caller tell a body shortened at the text limit from a complete one, since both carry
  // CURLE_OK.
  response.SetCut(cut);
  return response;
}

}  // namespace zel::http::detail
