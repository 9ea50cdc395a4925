/*
 * Builds exceptions from frames and renders them as text. Construction goes through Init, which
 * stores the first frame and composes the description once; what(), the stream operator and Log
 * all read that text. AddStackFrame touches only the frame list, so after it the newest-frame
 * getters can differ from what what() says.
 */
#include "foundation/Exception.h"

#include "foundation/Checks.h"
#include "foundation/Log.h"
#include "foundation/OutsideInputBounds.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <ostream>
#include <utility>

namespace zel {

namespace {

std::int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StackFrameInfo::StackFrameInfo(std::string location, std::string function, std::int32_t line, ExCode::Type code,
                               std::string message)
    : mLocation(std::move(location)),
      mFunction(std::move(function)),
      mLine(line),
      mCode(code),
      mMessage(std::move(message)),
      mTime(NowMicroseconds()) {}

std::string StackFrameInfo::ToString() const {
  std::string text = "[" + mLocation + ": " + std::to_string(mLine) + "-" + mFunction + "]";
  if (mCode != 0) {
    text += " Ex Code(" + std::to_string(static_cast<std::int32_t>(mCode)) + ")";
  }
  if (!mMessage.empty()) {
    text += ": " + mMessage;
  }
  return text;
}

Exception::Exception(std::string location, std::string function, std::int32_t line, ExCode::Type code,
                     const std::string& message) {
  Init(boost::make_shared<StackFrameInfo>(std::move(location), std::move(function), line, code, message));
}

Exception::Exception(std::string location, std::string function, std::int32_t line, ExCode::Type code,
                     const std::exception& wrapped) {
  // Only the what() text is kept; the wrapped exception's type and any further data are not
  // carried over.
  Init(boost::make_shared<StackFrameInfo>(std::move(location), std::move(function), line, code,
                                          std::string(wrapped.what())));
}

// The copy gets its own frame list pointing at the same frames, so appending to one exception does
// not lengthen the other's trace.
Exception::Exception(const Exception&) = default;
Exception& Exception::operator=(const Exception&) = default;
Exception::~Exception() noexcept = default;

void Exception::Init(boost::shared_ptr<StackFrameInfo> frame) {
  mStackTrace.push_back(std::move(frame));
  // Numbered downwards: the oldest frame gets the number of frames, the newest 1.
  std::size_t number = mStackTrace.size();
  // The number counts down while the list runs oldest first: three frames would read 3, 2, 1, and
  // the single frame present at construction reads 1.
  for (const auto& each : mStackTrace) {
    if (!mDescription.empty()) {
      mDescription += "\n";
    }
    mDescription += std::to_string(number--) + ": " + each->ToString();
  }
}

// The pointer refers to this object's own text, so it must not be used after the exception is
// destroyed or assigned to.
const char* Exception::what() const noexcept {
  return mDescription.c_str();
}

const std::string& Exception::GetFullDescription() const {
  return mDescription;
}

std::string Exception::GetDescription() const {
  ZEL_ASSERT(!mStackTrace.empty());
  return mStackTrace.back()->mMessage;
}

// Follows the last appended frame: if that frame carries code 0, this returns 0 even though the
// originating frame has a code.
ExCode::Type Exception::GetErrorCode() const {
  ZEL_ASSERT(!mStackTrace.empty());
  return mStackTrace.back()->mCode;
}

std::string Exception::GetOriginatingDescription() const {
  // Unchecked, unlike its siblings; an exception always has its first frame, but never read past an empty one.
  return mStackTrace.empty() ? std::string() : mStackTrace.front()->mMessage;
}

ExCode::Type Exception::GetOriginatingErrorCode() const {
  ZEL_ASSERT(!mStackTrace.empty());
  return mStackTrace.front()->mCode;
}

Exception& Exception::AddStackFrame(boost::shared_ptr<StackFrameInfo> frame) {
  mStackTrace.push_back(std::move(frame));
  return *this;
}

void Exception::Log(const char* prefix) const {
  Log(std::string(prefix));
}

void Exception::Log(const std::string& prefix) const {
  const LoggerPtr logger = GetProgramLogger();
  // The level is tested first so that no text is joined or cut for a record that would not be
  // written.
  if (logger->isWarnEnabled()) {
    // The description may quote outside content of any size: the line is bounded as ZEL_LOG_* bounds it.
    logger->Write(LogLevel::Warn, CutForLog(prefix + ":\n\n" + mDescription, kMaxLogLineBytes), __FILE__,
                  __PRETTY_FUNCTION__, __LINE__);
  }
}

std::ostream& operator<<(std::ostream& out, const Exception& exception) {
  return out << exception.GetFullDescription();
}

}  // namespace zel
