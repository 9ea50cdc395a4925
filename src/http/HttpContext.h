#pragma once

// zel::HttpContext: the state one transfer shares with libcurl's callbacks: the response headers collected so far,
// the libcurl result of a failed attempt, whether a callback saw a thread interruption, whether the next data
// callback must tell its functor to start the body over, and the attempt's least pace. One per transfer, owned by the
// operation that runs it and used only on that operation's thread. The client's implementation derives the text,
// download and upload contexts from it.
//
// Refusals: a data callback whose functor refused the bytes (returned false or threw) marks the context, so that
// the attempt is not repeated: the functor would refuse them again. Its zel::Exception, when it threw one, is kept
// for the client to end the transfer with.
//
// Redirects: the context that collects the headers also guards redirects. libcurl follows every 3xx answer that
// names a Location; before it does, the header callback refuses a target that is not https, and one on another host (or
// port) when the request carries secrets. A refused redirect ends the attempt with that response (see
// WasRedirectRefused).
//
// Pace: an attempt of no known size carries the least pace it must keep (HttpClient.h, "Time"). The progress
// callback measures it from the attempt's start and, when the attempt falls behind, marks the context and stops the
// transfer; the perform wrapper reports that as libcurl's time-out.

#include "foundation/Exception.h"

#include <chrono>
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

  // The least pace of an attempt (see Pace above): the arguments of HttpClient::IsBehindPace.
  struct Pace {
    std::uint32_t floorSeconds = 0;
    std::uint64_t minBytesPerSecond = 0;
    std::int64_t capBytesPerSecond = 0;
  };
  // Set with each attempt's options: none for a transfer of a known size.
  void SetPace(std::optional<Pace> pace) { mPace = pace; }
  const std::optional<Pace>& GetPace() const { return mPace; }
  // Starts the attempt's clock and forgets an earlier attempt's verdict.
  void StartAttempt() {
    mBodyCut = false;
    mAttemptStart = std::chrono::steady_clock::now();
    mBehindPace = false;
    mBytesMovedBehindPace = 0;
    mMillisecondsBehindPace = 0;
  }
  std::chrono::steady_clock::time_point GetAttemptStart() const { return mAttemptStart; }
  // The progress callback gave the attempt up, having moved the bytes in the time given.
  void SetBehindPace(std::uint64_t movedBytes, std::uint64_t elapsedMilliseconds) {
    mBehindPace = true;
    mBytesMovedBehindPace = movedBytes;
    mMillisecondsBehindPace = elapsedMilliseconds;
  }
  bool WasBehindPace() const { return mBehindPace; }

  // The text context took the body up to its limit and stopped the transfer there, as its request asked
  // (HttpRequest::SetTextLimit with cut): the perform wrapper returns the response, marked as cut.
  void SetBodyCut() { mBodyCut = true; }
  bool WasBodyCut() const { return mBodyCut; }
  std::uint64_t GetBytesMovedBehindPace() const { return mBytesMovedBehindPace; }
  std::uint64_t GetMillisecondsBehindPace() const { return mMillisecondsBehindPace; }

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

  std::optional<Pace> mPace;
  std::chrono::steady_clock::time_point mAttemptStart;
  bool mBehindPace = false;
  bool mBodyCut = false;
  std::uint64_t mBytesMovedBehindPace = 0;
  std::uint64_t mMillisecondsBehindPace = 0;
};

}  // namespace zel
