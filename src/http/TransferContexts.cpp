#include "http/TransferContexts.h"

#include "foundation/Checks.h"
#include "foundation/RawMemoryStream.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

namespace zel::http::detail {

// ---- TextRequestContext ----

TextRequestContext::TextRequestContext(void* curlHandle, std::uint64_t maxBytes, bool cut)
    : HttpContext(false, curlHandle), mCut(cut), mTextBuffer(512, maxBytes, true), mTextStream(mTextBuffer) {}

std::string TextRequestContext::GetResponseBody() const {
  return mTextStream.GetBufferAsString();
}

bool TextRequestContext::AppendToBuffer(const void* data, std::uint64_t size) {
  try {
    if (IsRewindRequested()) {
      // The new attempt's bytes overwrite the earlier attempt's; the body ends at the position.
      mTextStream.Reset();
      ClearRewindRequested();
    }
    const std::uint64_t room = mTextBuffer.GetMaxCapacity() - mTextStream.GetPosition();
    if (mCut && size > room) {
      if (room > 0) {
        mTextStream.Write(data, room, 0, room);
      }
      SetBodyCut();
      return false;
    }
    mTextStream.Write(data, size, 0, size);
    return true;
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Failed to write data." << e.GetFullDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Failed to write data." << e.what());
  }
  return false;
}

// ---- BinaryDownloadContext ----

BinaryDownloadContext::BinaryDownloadContext(void* curlHandle, StreamFunctor& sink)
    : HttpContext(true, curlHandle), mSink(sink) {}

bool BinaryDownloadContext::OnDataReceived(void* data, std::uint64_t size, const HeaderMap& headers) {
  // Only a successful answer's body is the resource the sink asked for: an error page (a 404, a failed condition,
  // a 5xx about to be retried) is read to its end and dropped, so that it never lands in the caller's stream. A
  // pending restart waits for the first body that does go to the sink.
  const std::uint32_t status = GetCurrentStatus();
  if (status != 0 && status / 100 != 2) {
    return true;
  }
  try {
    // Wraps libcurl's own buffer: the sink moves the bytes straight to its stream.
    RawMemoryStream chunk(static_cast<const unsigned char*>(data), size);
    const bool result = mSink(chunk, headers, IsRewindRequested());
    ClearRewindRequested();
    if (!result) {
      SetRefusedByFunctor(std::nullopt);
    }
    return result;
  } catch (Exception& e) {
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    SetRefusedByFunctor(e);
    throw;
  } catch (const boost::thread_interrupted&) {
    SetInterrupted();
    ClearRewindRequested();
    return false;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Stopping download due to error in OnDataReceived. " << e.what());
  } catch (...) {
    ZEL_LOG_ERROR("Stopping download due to anonymous error in OnDataReceived");
  }
  SetRefusedByFunctor(std::nullopt);
  return false;
}

// ---- BinaryUploadContext ----

BinaryUploadContext::BinaryUploadContext(void* curlHandle, StreamFunctor& source)
    : HttpContext(true, curlHandle), mSource(source) {}

bool BinaryUploadContext::OnDataNeeded(void* buffer, std::uint64_t capacity, std::uint64_t& produced,
                                       const HeaderMap& headers) {
  produced = 0;
  try {
    RawMemoryStream chunk(buffer, capacity, 0);
    const bool result = mSource(chunk, headers, IsRewindRequested());
    ClearRewindRequested();
    if (result) {
      produced = chunk.GetLength();
    }
    return result;
  } catch (const boost::thread_interrupted&) {
    SetInterrupted();
  } catch (Exception& e) {
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                       ExCode::StreamPosition, "Could not get more data for upload"));
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Could not get more data for upload. " << e.what());
  } catch (...) {
    ZEL_LOG_ERROR("Could not get more data for upload. (unknown error)");
  }
  return false;
}

}  // namespace zel::http::detail
