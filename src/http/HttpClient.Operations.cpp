// The request operations of zel::HttpClient and their attempt loops.

#include "http/HttpClient.h"
#include "foundation/Checks.h"
#include "http/CurlCallbacks.h"
#include "http/CurlHandles.h"
#include "http/GenericTextUploader.h"
#include "http/HttpLog.h"
#include "http/KeepAlivePool.h"
#include "http/TransferContexts.h"

#include <curl/curl.h>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <stdexcept>

// The three catches around every attempt and every kept-handle call: a zel::Exception gets a 9014 frame (location
// this file), an interruption is logged and passes, any other standard exception becomes code 2000.
#define ZEL_HTTP_CATCH_AND_RETHROW()                                                                                   \
  catch (::zel::Exception & zelException_) {                                                                           \
    zelException_.AddStackFrame(::boost::make_shared<::zel::StackFrameInfo>("HttpClient", ZEL_FUNCTION_NAME, __LINE__, \
                                                                            ::zel::ExCode::Rethrown, std::string()));  \
    throw;                                                                                                             \
  }                                                                                                                    \
  catch (const ::boost::thread_interrupted&) {                                                                         \
    ZEL_LOG_DEBUG("Thread interrupted");                                                                               \
    throw;                                                                                                             \
  }                                                                                                                    \
  catch (const ::std::exception& zelStdException_) {                                                                   \
    throw ::zel::Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ::zel::ExCode::HttpRequestFailed,           \
                           zelStdException_);                                                                          \
  }

namespace zel {

using http::detail::BinaryDownloadContext;
using http::detail::BinaryUploadContext;
using http::detail::ScopedCurlHandle;
using http::detail::ScopedCurlStringList;
using http::detail::TextRequestContext;

namespace {

const LoggerPtr& zelLogger() {
  return http::detail::HttpLogger();
}

// Returns an upper-case copy, so "post" and "POST" compare alike. The lambda takes unsigned char
// because std::toupper is undefined for the negative values a plain char can hold.
std::string ToUpper(const std::string& text) {
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

}  // namespace

// Picks the handle for a request without a body and settles who frees it. A one-off request uses a
// handle that is freed at scope end. A keep-alive request borrows one from the pool for its host,
// gives it back after a returned response and destroys it on an exception. makeContext receives
// the chosen handle, because the context belongs to the handle that runs the transfer.
template <typename MakeContext>
HttpResponse HttpClient::RunBodiless(HttpRequest& request, const std::string& method, MakeContext makeContext) {
  if (!request.IsKeepAlive()) {
    ScopedCurlHandle handle;
    std::unique_ptr<HttpContext> context = makeContext(handle.c_handle());
    return GetBinaryOrText(handle.c_handle(), request, *context, method);
  }
  void* handle = mKeepAlivePool->Pop(request.GetHost());
  try {
    HttpResponse response;
    {
      // The block ends the context's life before the handle returns to the pool; once there,
      // another request may take it.
      std::unique_ptr<HttpContext> context = makeContext(handle);
      response = GetBinaryOrText(handle, request, *context, method);
    }
    // Back to the pool whatever the status: the handle's connection is only reused after a success.
    mKeepAlivePool->Push(request.GetHost(), handle);
    return response;
  } catch (...) {
    // A handle whose call failed is never reused.
    boost::this_thread::disable_interruption noInterruption;
    if (handle != nullptr) {
      curl_easy_cleanup(static_cast<CURL*>(handle));
    }
    // Throwing again inside a new try lets the shared catch clauses sort the current exception by
    // type, which a catch-all cannot do itself.
    try {
      throw;
    }
    ZEL_HTTP_CATCH_AND_RETHROW()
  }
}

// Runs attempts until one needs no repetition or kMaxBodilessAttempts is used up, then returns the
// last response, which may be a failed one. PerformOperation decides on the repetition, waits and
// resets the handle, so each pass sets its options anew.
HttpResponse HttpClient::GetBinaryOrText(void* handle, HttpRequest& request, HttpContext& context,
                                         const std::string& method) {
  CURL* curl = static_cast<CURL*>(handle);
  const bool secretExchange = request.CarriesSecrets();
  const bool isGet = ToUpper(method) == "GET";
  HttpResponse response;
  for (std::uint32_t attempt = 0; attempt < kMaxBodilessAttempts; ++attempt) {
    // The governor is copied under the lock and called outside it: a slow one does not hold up
    // other threads, and one that changes the client's settings does not lock the mutex twice.
    Governor governor;
    {
      std::lock_guard<std::mutex> lock(mSettingsLock);
      governor = mGovernor;
    }
    governor();
    ZEL_LOG_INFO("HTTP METHOD: " << method);
    SetCommonCurlOptions(handle, request, context, method, 0);
    // libcurl keeps only a pointer to a header list, so this owner is declared outside the try
    // block and lives until the transfer has ended.
    ScopedCurlStringList headers;
    http::detail::SetCurlRequestHeaders(handle, headers, request, GetUserAgent());
    if (context.IsBinary()) {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http::detail::OnReceivedBinaryDataFromCurl);
    } else {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http::detail::OnReceivedTextDataFromCurl);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<HttpContext*>(&context));
    // A resume offset of 1000 asks for the bytes from 1000 on. It shares the Range header with a
    // download range, so a GET may have only one of them; for other methods the offset is ignored.
    if (isGet && request.GetResumeDownloadFrom() != 0) {
      ZEL_ASSERT(!request.HasDownloadRange());
      curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.GetResumeDownloadFrom()));
    }
    bool retry = false;
    try {
      // There is no body to send, so an empty text context fills the sending side that
      // PerformOperation rewinds and checks for interruption.
      TextRequestContext first(handle);
      PerformOperation(handle, first, request, context, response, retry, secretExchange);
    }
    ZEL_HTTP_CATCH_AND_RETHROW()
    if (!retry) {
      break;
    }
  }
  return response;
}

HttpResponse HttpClient::GetText(HttpRequest& request) {
  return RunBodiless(request, "GET", [&request](void* handle) {
    return std::make_unique<TextRequestContext>(handle, request.GetTextLimit(), request.CutsAtTextLimit());
  });
}

HttpResponse HttpClient::GetBinary(HttpRequest& request, StreamFunctor& sink) {
  return RunBodiless(request, "GET",
                     [&sink](void* handle) { return std::make_unique<BinaryDownloadContext>(handle, sink); });
}

HttpResponse HttpClient::Delete(HttpRequest& request) {
  return RunBodiless(request, "DELETE", [](void* handle) { return std::make_unique<TextRequestContext>(handle); });
}

HttpResponse HttpClient::Head(HttpRequest& request) {
  return RunBodiless(request, "HEAD", [](void* handle) { return std::make_unique<TextRequestContext>(handle); });
}

HttpResponse HttpClient::UploadBinary(HttpRequest& request, StreamFunctor& source, const std::string& method,
                                      std::uint64_t size) {
  return Upload(request, source, method, size, false);
}

// Carries out the body uploads, text and binary. Both contexts outlive the attempts: upload feeds
// the body and text collects the answer, and PerformOperation rewinds the two before a repetition.
// secretBody keeps the response body out of the log even if the request itself carries no secrets.
HttpResponse HttpClient::Upload(HttpRequest& request, StreamFunctor& source, const std::string& method,
                                std::uint64_t size, bool secretBody) {
  // One owner for pooled and new handles alike: it frees the handle on an exception or when the
  // attempts run out, and only Relinquish below hands it on to the pool.
  ScopedCurlHandle handle(request.IsKeepAlive() ? mKeepAlivePool->Pop(request.GetHost()) : curl_easy_init());
  CURL* curl = static_cast<CURL*>(handle.c_handle());
  BinaryUploadContext upload(handle.c_handle(), source);
  TextRequestContext text(handle.c_handle());
  const std::string normalized = ToUpper(method);
  HttpResponse response;
  for (std::uint32_t attempt = 0; attempt < kMaxUploadAttempts; ++attempt) {
    bool retry = false;
    try {
      SetCommonCurlOptions(curl, request, text, method, size);
      // Has to come before the header list is built, because it stores Expect in the request's own
      // headers.
      SetExpectHeader(request, method);
      ScopedCurlStringList headers;
      http::detail::SetCurlRequestHeaders(curl, headers, request, GetUserAgent());
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, http::detail::OnBinaryDataNeededForCurl);
      // The conversion to HttpContext* happens before the pointer loses its type in the variadic
      // call, so the callback gets the address of the base part and not that of the derived
      // object.
      curl_easy_setopt(curl, CURLOPT_READDATA, static_cast<HttpContext*>(&upload));
      // curl_off_t is signed: a size of 2^63 would turn negative in the cast below. The exception
      // leaves as code 2000 through the catch clauses.
      if (size > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
        throw std::overflow_error("upload size exceeds the signed 64-bit range");
      }
      // Always announced, so a body never goes out in chunked encoding.
      curl_easy_setopt(curl, normalized == "POST" ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(size));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http::detail::OnReceivedTextDataFromCurl);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<HttpContext*>(&text));
      PerformOperation(curl, upload, request, text, response, retry, secretBody || request.CarriesSecrets());
    }
    ZEL_HTTP_CATCH_AND_RETHROW()
    if (response.IsSuccess() || !retry) {
      // A failed status that is not retried also returns the handle, since the exchange itself was
      // completed. When the last attempt still asks for a retry, the loop ends without this step
      // and the handle is freed.
      if (request.IsKeepAlive()) {
        mKeepAlivePool->Push(request.GetHost(), handle.Relinquish());
      }
      break;
    }
    ZEL_LOG_INFO("Retrying HTTP request for " << request.GetLoggableUrl());
  }
  ZEL_LOG_TRACE("call was " << (response.IsSuccess() ? "" : "not ") << "successful");
  return response;
}

HttpResponse HttpClient::PostBinary(HttpRequest& request, StreamFunctor& source, std::uint64_t size) {
  return UploadBinary(request, source, "POST", size);
}

HttpResponse HttpClient::PutBinary(HttpRequest& request, StreamFunctor& source, std::uint64_t size) {
  return UploadBinary(request, source, "PUT", size);
}

HttpResponse HttpClient::PatchBinary(HttpRequest& request, StreamFunctor& source, std::uint64_t size) {
  return UploadBinary(request, source, "PATCH", size);
}

HttpResponse HttpClient::PostText(HttpRequest& request, const CleanString& body) {
  // A clean body is a secret (credentials, the agent key): its size only.
  ZEL_LOG_INFO("HTTP BODY {bytes=" << body.size() << "}");
  http::GenericTextUploader<CleanString> uploader(body);
  // The true at the end marks the exchange as secret, so the answer's body is not traced either.
  return Upload(request, uploader, "POST", body.size(), true);
}

HttpResponse HttpClient::PostText(HttpRequest& request, const std::string& body) {
  ZEL_LOG_INFO("HTTP BODY {bytes=" << body.size() << "}");
  if (!request.CarriesSecrets()) {
    ZEL_LOG_TRACE("HTTP BODY " << body);
  }
  http::GenericTextUploader<std::string> uploader(body);
  return Upload(request, uploader, "POST", body.size(), false);
}

HttpResponse HttpClient::PutText(HttpRequest& request, const std::string& body) {
  ZEL_LOG_INFO("HTTP BODY {bytes=" << body.size() << "}");
  if (!request.CarriesSecrets()) {
    ZEL_LOG_TRACE("HTTP BODY " << body);
  }
  http::GenericTextUploader<std::string> uploader(body);
  return Upload(request, uploader, "PUT", body.size(), false);
}

HttpResponse HttpClient::PatchText(HttpRequest& request, const std::string& body) {
  http::GenericTextUploader<std::string> uploader(body);
  return Upload(request, uploader, "PATCH", body.size(), false);
}

}  // namespace zel
