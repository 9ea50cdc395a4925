#pragma once

// zel::HttpContext: the state one transfer shares with libcurl's callbacks: the response headers collected so far,
// the libcurl result of a failed attempt, whether a callback saw a thread interruption, and whether the next data
// callback must tell its functor to start the body over. One per transfer, owned by the operation that runs it and
// used only on that operation's thread. The client's implementation derives the text, download and upload contexts
// from it.
//
// Refusals: a data callback whose functor refused the bytes (returned false or threw) marks the context, so that
// the attempt is not repeated: the functor would refuse them again. Its zel::Exception, when it threw one, is kept
// for the client to end the transfer with.
//
// Redirects: the context that collects the headers also guards redirects. libcurl follows every 3xx answer that
// names a Location; before it does, the header callback refuses a target that is not https, and one on another host (or
// port) when the request carries secrets. A refused redirect ends the attempt with that response (see
// WasRedirectRefused).

#include "foundation/Exception.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zel {

class HttpContext {
 public:
  // Ordered like the functors' header map (zel::StreamFunctor::Headers), which the data callbacks hand on.
  using HeaderMap = std::map<std::string, std::string>;

  // Asserts "NULL != mNetworkingLibHandle".
  HttpContext(bool isBinary, void* curlHandle);
  HttpContext(const HttpContext&) = delete;
  HttpContext& operator=(const HttpContext&) = delete;
  virtual ~HttpContext();

  // The body collected by the context; empty in the base.
  virtual std::string GetResponseBody() const;
  // The next data callback passes "restart" to its functor (a text context empties its buffer instead). Headers
  // stay until the next status line.
  virtual void Rewind();

  HeaderMap& GetResponseHeaders() { return mResponseHeaders; }
  const HeaderMap& GetResponseHeaders() const { return mResponseHeaders; }
  void ClearResponseHeaders() { mResponseHeaders.clear(); }

  void SetCurlError(int code) { mCurlError = code; }
  int GetCurlError() const { return mCurlError; }

  void SetInterrupted() { mInterrupted = true; }
  bool WasInterrupted() const { return mInterrupted; }

  // The functor refused the transfer, with its error when it threw one (see Refusals above).
  void SetRefusedByFunctor(std::optional<Exception> error) {
    mRefusedByFunctor = true;
    mFunctorError = std::move(error);
  }
  bool WasRefusedByFunctor() const { return mRefusedByFunctor; }
  const std::optional<Exception>& GetFunctorError() const { return mFunctorError; }

  bool IsBinary() const { return mIsBinary; }
  void* GetCurlHandle() const { return mNetworkingLibHandle; }

  // Set by the data callbacks: whether a restart is pending, and clearing it once the functor has been told.
  bool IsRewindRequested() const { return mRewindRequested; }
  void ClearRewindRequested() { mRewindRequested = false; }

  // The redirect guard of this transfer: the URL the request was sent to and whether it carries secrets.
  void SetRedirectPolicy(std::string originUrl, bool carriesSecrets);
  const std::string& GetOriginUrl() const { return mOriginUrl; }
  bool CarriesSecrets() const { return mCarriesSecrets; }

  // The status of the response whose header block is being read (0 before the first status line).
  std::uint32_t GetCurrentStatus() const { return mCurrentStatus; }
  void SetCurrentStatus(std::uint32_t status) { mCurrentStatus = status; }

  // A redirect the header callback refused: the attempt ends with that response's status and headers.
  void SetRedirectRefused(std::string target) {
    mRedirectRefused = true;
    mRefusedTarget = std::move(target);
  }
  bool WasRedirectRefused() const { return mRedirectRefused; }
  const std::string& GetRefusedTarget() const { return mRefusedTarget; }
  // Forgets a refusal at the start of a new attempt.
  void ClearRedirectRefused() {
    mRedirectRefused = false;
    mRefusedTarget.clear();
  }

 private:
  bool mRewindRequested = false;
  bool mInterrupted = false;
  bool mRefusedByFunctor = false;
  std::optional<Exception> mFunctorError;
  const bool mIsBinary;
  HeaderMap mResponseHeaders;
  int mCurlError = 0;
  void* const mNetworkingLibHandle;  // not owned

  std::string mOriginUrl;
  bool mCarriesSecrets = false;
  std::uint32_t mCurrentStatus = 0;
  bool mRedirectRefused = false;
  std::string mRefusedTarget;
};

}  // namespace zel
