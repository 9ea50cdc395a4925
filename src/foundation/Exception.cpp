#include "foundation/Exception.h"

#include "foundation/Checks.h"
#include "foundation/Log.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <ostream>
#include <utility>

namespace zel {

namespace {

std::chrono::system_clock::time_point NowMicroseconds() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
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

StackFrameInfo::StackFrameInfo(std::string location, std::string function, std::int32_t line, ExCode::Type code,
                               const boost::format& message)
    : StackFrameInfo(std::move(location), std::move(function), line, code, message.str()) {}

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
                     const boost::format& message) {
  Init(boost::make_shared<StackFrameInfo>(std::move(location), std::move(function), line, code, message.str()));
}

Exception::Exception(std::string location, std::string function, std::int32_t line, ExCode::Type code,
                     const std::exception& wrapped) {
  Init(boost::make_shared<StackFrameInfo>(std::move(location), std::move(function), line, code,
                                          std::string(wrapped.what())));
}

Exception::~Exception() noexcept = default;

void Exception::Init(boost::shared_ptr<StackFrameInfo> frame) {
  mStackTrace.push_back(std::move(frame));
  // Numbered downwards: the oldest frame gets the number of frames, the newest 1.
  std::size_t number = mStackTrace.size();
  for (const auto& each : mStackTrace) {
    if (!mDescription.empty()) {
      mDescription += "\n";
    }
    mDescription += std::to_string(number--) + ": " + each->ToString();
  }
}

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

void Exception::Log(const boost::format& prefix) const {
  Log(prefix.str());
}

void Exception::Log(const std::string& prefix) const {
  LoggerPtr logger = GetProgramLogger();
  LOG4CXX_WARN(logger, prefix << ":\n\n" << mDescription);
}

std::ostream& operator<<(std::ostream& out, const Exception& exception) {
  return out << exception.GetFullDescription();
}

}  // namespace zel
