#pragma once

// The three transfer contexts of the HTTP client's implementation (internal to src/http): the text context collects
// a response body in memory, the download context hands each received chunk to the caller's sink, the upload
// context fills libcurl's send buffer from the caller's source. Each belongs to one transfer on one thread; the
// functors are borrowed and must outlive it. The libcurl callbacks (CurlCallbacks.h) call the members below and
// never let an exception through.

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "fs/StreamFunctor.h"
#include "http/HttpContext.h"

#include <cstdint>
#include <string>

namespace zel::http::detail {

class TextRequestContext : public HttpContext {
 public:
  // The body may grow to maxBytes (200 MiB unless the request or a test asks for less); the buffer is wiped when
  // released. cut: a body that would grow beyond maxBytes is kept up to it and the transfer stops there, marked as
  // cut (HttpContext::SetBodyCut); otherwise that is a failure.
  explicit TextRequestContext(void* curlHandle, std::uint64_t maxBytes = MemoryBuffer::kDefaultMaxCapacity,
                              bool cut = false);

  // The bytes written since the start, or since the last rewind.
  std::string GetResponseBody() const override;

  // Starts over first when a rewind is pending. False (after an ERROR line "Failed to write data.") when the body
  // would outgrow the buffer or the write fails otherwise; with cut, a body that would outgrow it takes what fits,
  // and the context is marked as cut (false, no line).
  bool AppendToBuffer(const void* data, std::uint64_t size);

 private:
  const bool mCut;
  MemoryBuffer mTextBuffer;
  MemoryStream mTextStream;
};

class BinaryDownloadContext : public HttpContext {
 public:
  BinaryDownloadContext(void* curlHandle, StreamFunctor& sink);

  // Hands the bytes of a 2xx answer to the sink (with the pending restart flag) and returns its answer; the body of
  // any other answer is dropped (true, the sink is not called). A zel::Exception from the sink leaves with a 9014
  // frame; a thread interruption marks the context and gives false; any other failure is logged at ERROR and gives
  // false. A refusal (false, or a failure other than the interruption) marks the context as refused by its functor,
  // with the sink's zel::Exception, so that the client ends the transfer without repeating it.
  bool OnDataReceived(void* data, std::uint64_t size, const HeaderMap& headers);

 private:
  StreamFunctor& mSink;
};

class BinaryUploadContext : public HttpContext {
 public:
  BinaryUploadContext(void* curlHandle, StreamFunctor& source);

  // Lets the source write up to capacity bytes into buffer; produced is what it wrote. False stops the upload: the
  // source said so, threw, or the thread was interrupted (the context is then marked). A zel::Exception from the
  // source is logged at WARN with a frame 3032 "Could not get more data for upload" added.
  bool OnDataNeeded(void* buffer, std::uint64_t capacity, std::uint64_t& produced, const HeaderMap& headers);

 private:
  StreamFunctor& mSource;
};

}  // namespace zel::http::detail
