#pragma once

// The glue between the HTTP client and libcurl's easy interface (internal to src/http): the five callbacks libcurl
// calls during a transfer, the builder of the request header list and the wrapper around one perform. Everything
// runs on the thread of the transfer and takes no lock; the callbacks never let an exception through libcurl.

#include "http/HttpResponse.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace zel {
class HttpContext;
class HttpRequest;
}  // namespace zel

namespace zel::http::detail {

class ScopedCurlStringList;

// The libcurl callbacks, with the context (as HttpContext*) as user data. The header callback collects the
// headers of each response into a fresh map at its status line, closes the connection after a 307, and guards
// redirects (HttpContext.h). The text and download callbacks return the bytes taken or 0 to stop; the upload
// callback returns the bytes produced, 0 at the end of the body, or CURL_READFUNC_ABORT to stop. A thread
// interruption seen in a body callback marks the context and stops the transfer.
std::size_t OnReceivedHeaderFromCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata);
std::size_t OnReceivedTextDataFromCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata);
std::size_t OnReceivedBinaryDataFromCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata);
std::size_t OnBinaryDataNeededForCurl(char* data, std::size_t size, std::size_t nmemb, void* userdata);
// The progress callback of an attempt with a least pace (HttpContext.h, "Pace"): 0 to go on; otherwise the context is
// marked and the transfer stops. Called by libcurl as bytes move, and about once a second while none do.
int OnTransferProgressFromCurl(void* userdata, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                               curl_off_t uploaded);

// Builds the request's header list into list and installs it on the handle: the caller's headers, then
// "Accept-Charset: UTF-8" and "Date" unless the caller set them, "Range" when the request has a range, and
// "User-Agent" (asserts "!userAgent.empty()"). Logs each line at DEBUG with secret values redacted.
void SetCurlRequestHeaders(void* curl_handle, ScopedCurlStringList& list, const HttpRequest& request,
                           const std::string& userAgent);

// Runs one attempt on a configured handle. A libcurl failure other than a send or receive failure (55, 56) is
// recorded in the context and thrown as code 2000 "Could not perform an HTTP request. <text> (<code>) for <URL>"
// (a time-out once the request was sent says " after the request was sent" after libcurl's text); an attempt the
// progress callback gave up for falling behind its pace is reported as libcurl's time-out (28), with what it moved;
// 55 and 56 come back inside the response. A redirect the header callback refused comes back as that 3xx response.
HttpResponse CurlEasyPerformWrapper(void* curlHandle, HttpContext& context, const HttpRequest& request);

// Whether the redirect from the current URL to location may be followed by a request sent to originUrl: the
// target must be https, and on the origin's host and port when the request carries secrets. target receives the
// resolved absolute URL (empty when it cannot be resolved, which refuses).
bool IsRedirectAllowed(const std::string& originUrl, const std::string& currentUrl, const std::string& location,
                       bool carriesSecrets, std::string& target);

}  // namespace zel::http::detail
