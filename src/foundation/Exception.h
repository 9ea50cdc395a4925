#pragma once

// The one exception type of the system. Every failure throws zel::Exception with a code from zel::ExCode::Type;
// catch sites on the way up may append frames that say where the failure passed through (Checks.h has the
// macros that throw, check and catch).

#include "foundation/ExCode.h"

#include <boost/exception/exception.hpp>

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

// Named only: code that makes or reads frames includes <boost/shared_ptr.hpp> or <boost/make_shared.hpp>.
namespace boost {
template <class T>
class shared_ptr;
}  // namespace boost

namespace zel {

// A message built by a formatter that renders its text through str(): boost::format, std::ostringstream. The
// overloads taking one are templates, so that this header needs no formatter's header.
template <typename T>
concept FormattedText = requires(const T& message) {
  std::string(message.str());
};

// One frame of an exception. Never modified once made; shared between copies of an exception.
struct StackFrameInfo {
  StackFrameInfo(std::string location, std::string function, std::int32_t line, ExCode::Type code, std::string message);
  template <FormattedText Message>
  StackFrameInfo(std::string location, std::string function, std::int32_t line, ExCode::Type code,
                 const Message& message)
      : StackFrameInfo(std::move(location), std::move(function), line, code, std::string(message.str())) {}

  // "[location: line-function]", then " Ex Code(code)" unless the code is 0, then ": message" unless it is empty.
  std::string ToString() const;

  std::string mLocation;  // the throwing function's qualified name, or the catch site's source file name
  std::string mFunction;  // qualified function name
  std::int32_t mLine;
  ExCode::Type mCode;  // 0: no code
  std::string mMessage;
  std::int64_t mTime;  // UTC wall clock when made: microseconds since 1970-01-01 00:00:00
};

class Exception : public boost::exception, public std::exception {
 public:
  Exception(std::string location, std::string function, std::int32_t line, ExCode::Type code,
            const std::string& message);
  template <FormattedText Message>
  Exception(std::string location, std::string function, std::int32_t line, ExCode::Type code, const Message& message)
      : Exception(std::move(location), std::move(function), line, code, std::string(message.str())) {}
  // Wraps a caught standard exception: its what() text becomes the message.
  Exception(std::string location, std::string function, std::int32_t line, ExCode::Type code,
            const std::exception& wrapped);

  Exception(const Exception&);
  Exception& operator=(const Exception&);
  ~Exception() noexcept override;

  // The description built at construction: "1: " and the originating frame. Frames appended later do not
  // change it.
  const char* what() const noexcept override;
  const std::string& GetFullDescription() const;

  // Newest frame; assert (9001) that there is one.
  std::string GetDescription() const;
  ExCode::Type GetErrorCode() const;
  // Oldest (originating) frame; the error code asserts, the description does not.
  std::string GetOriginatingDescription() const;
  ExCode::Type GetOriginatingErrorCode() const;

  // Appends a frame; the description text is not rebuilt.
  Exception& AddStackFrame(boost::shared_ptr<StackFrameInfo> frame);

  // Logs one WARN record through the program logger: the prefix, ":\n\n", then the description.
  void Log(const char* prefix) const;
  void Log(const std::string& prefix) const;
  template <FormattedText Message>
  void Log(const Message& prefix) const {
    Log(std::string(prefix.str()));
  }

  const std::vector<boost::shared_ptr<StackFrameInfo>>& GetStackTrace() const { return mStackTrace; }

 private:
  void Init(boost::shared_ptr<StackFrameInfo> frame);

  std::vector<boost::shared_ptr<StackFrameInfo>> mStackTrace;  // oldest first
  std::string mDescription;
};

// Writes the full description.
std::ostream& operator<<(std::ostream& out, const Exception& exception);

}  // namespace zel
