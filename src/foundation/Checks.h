#pragma once

// The conventions by which every function checks its preconditions, traces its entry and exit, throws, and turns
// exceptions into log lines or context frames. Each macro logs through the logger in scope (zelLogger(), Log.h).
//
//   ZEL_THROW(code, message)            throws zel::Exception from the enclosing function
//   ZEL_ASSERT(expr)                    "Assert failed! expr" at ERROR, then 9001 with the message "expr"
//   ZEL_ASSERT_NOT_NULL(ptr)            "Null pointer detected! ptr", then 9001 "ptr"
//   ZEL_ASSERT_EQ/NE/LT/GT/LE/GE(a, b)  "Assert failed! a != bwith {a = 1, b = 2}", then 9001 "a"
//   ZEL_TRACE() / ZEL_TRACE_PREFIX(p)   a zel::ScopedLogger that logs ENTERING / EXITING at TRACE
//   try { ... } ZEL_CATCH_AND_LOG()     the logging sequence: nothing but an interruption leaves
//   try { ... } ZEL_CATCH_AND_RETHROW() the rethrow-with-context sequence: one 9014 frame per site
//
// A failed check never returns: it logs (when ERROR is enabled), breaks into a debugger only when one is
// attached, and throws code 9001.

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/ScopedLogger.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zel {
namespace detail {

// "zel::Path::GetRoot" out of a full signature such as "zel::Path zel::Path::GetRoot() const".
std::string QualifiedFunctionName(const char* signature);

// The source file's name without its folders.
constexpr const char* FileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') {
      name = p + 1;
    }
  }
  return name;
}

// Steps 1 and 2 of a failed check: the ERROR record (when enabled) and the debugger break. Never throws.
void ReportFailedCheck(const LoggerPtr& logger, const std::string& text, const char* file, const char* signature,
                       int line) noexcept;

[[noreturn]] void FailCheck(const LoggerPtr& logger, const std::string& logText, const std::string& message,
                            const char* file, const char* signature, int line);

template <typename T>
constexpr bool kPlainInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Integers compare by value whatever their signedness (-1 < 1u holds); everything else by its own operators.
template <typename A, typename B>
constexpr bool CheckEqual(const A& a, const B& b) {
  if constexpr (kPlainInteger<A> && kPlainInteger<B>) {
    return std::cmp_equal(a, b);
  } else {
    return a == b;
  }
}
template <typename A, typename B>
constexpr bool CheckLess(const A& a, const B& b) {
  if constexpr (kPlainInteger<A> && kPlainInteger<B>) {
    return std::cmp_less(a, b);
  } else {
    return a < b;
  }
}

template <typename A, typename B>
[[noreturn]] void FailComparison(const LoggerPtr& logger, const char* aText, const char* op, const char* bText,
                                 const A& a, const B& b, const char* file, const char* signature, int line) {
  std::ostringstream text;
  text << "Assert failed! " << aText << op << bText << "with {a = " << a << ", b = " << b << "}";
  FailCheck(logger, text.str(), aText, file, signature, line);
}

}  // namespace detail
}  // namespace zel

#define ZEL_FUNCTION_NAME ::zel::detail::QualifiedFunctionName(__PRETTY_FUNCTION__)
#define ZEL_FILE_NAME ::zel::detail::FileName(__FILE__)

#define ZEL_THROW(code, message) \
  throw ::zel::Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, (code), (message))

#define ZEL_ASSERT(expr)                                                                                              \
  do {                                                                                                                \
    if (!(expr)) {                                                                                                    \
      ::zel::detail::FailCheck(zelLogger(), "Assert failed! " #expr, #expr, __FILE__, __PRETTY_FUNCTION__, __LINE__); \
    }                                                                                                                 \
  } while (0)

#define ZEL_ASSERT_NOT_NULL(ptr)                                                                                 \
  do {                                                                                                           \
    if ((ptr) == nullptr) {                                                                                      \
      ::zel::detail::FailCheck(zelLogger(), "Null pointer detected! " #ptr, #ptr, __FILE__, __PRETTY_FUNCTION__, \
                               __LINE__);                                                                        \
    }                                                                                                            \
  } while (0)

#define ZEL_ASSERT_CMP_(a, b, passes, op)                                                                            \
  do {                                                                                                               \
    const auto& zelA_ = (a);                                                                                         \
    const auto& zelB_ = (b);                                                                                         \
    if (!(passes)) {                                                                                                 \
      ::zel::detail::FailComparison(zelLogger(), #a, op, #b, zelA_, zelB_, __FILE__, __PRETTY_FUNCTION__, __LINE__); \
    }                                                                                                                \
  } while (0)

#define ZEL_ASSERT_EQ(a, b) ZEL_ASSERT_CMP_(a, b, ::zel::detail::CheckEqual(zelA_, zelB_), " != ")
#define ZEL_ASSERT_NE(a, b) ZEL_ASSERT_CMP_(a, b, !::zel::detail::CheckEqual(zelA_, zelB_), " should not equal ")
#define ZEL_ASSERT_LT(a, b) ZEL_ASSERT_CMP_(a, b, ::zel::detail::CheckLess(zelA_, zelB_), " < ")
#define ZEL_ASSERT_GT(a, b) ZEL_ASSERT_CMP_(a, b, ::zel::detail::CheckLess(zelB_, zelA_), " > ")
#define ZEL_ASSERT_LE(a, b) ZEL_ASSERT_CMP_(a, b, !::zel::detail::CheckLess(zelB_, zelA_), " <= ")
// The greater-or-equal form prints "<=", as the less-or-equal one does; log readers rely on the text.
#define ZEL_ASSERT_GE(a, b) ZEL_ASSERT_CMP_(a, b, !::zel::detail::CheckLess(zelA_, zelB_), " <= ")

#define ZEL_TRACE_PREFIX(prefix)                                                                                   \
  static const std::string zelTraceFunction_ = ZEL_FUNCTION_NAME;                                                  \
  ::zel::ScopedLogger zelTraceGuard_((prefix), zelTraceFunction_.c_str(), __PRETTY_FUNCTION__, __FILE__, __LINE__, \
                                     zelLogger())
#define ZEL_TRACE() ZEL_TRACE_PREFIX(nullptr)

// The logging sequence: a zel::Exception and a standard exception end here, logged at WARN; a thread
// interruption is logged at DEBUG and goes on.
#define ZEL_CATCH_AND_LOG()                                                                                         \
  catch (const ::zel::Exception& zelException_) {                                                                   \
    ZEL_LOG_WARN("\n" << zelException_.GetFullDescription() << "\n");                                               \
  }                                                                                                                 \
  catch (const ::boost::thread_interrupted&) {                                                                      \
    ZEL_LOG_DEBUG("Thread interrupted");                                                                            \
    throw;                                                                                                          \
  }                                                                                                                 \
  catch (const ::std::exception& zelStdException_) {                                                                \
    ZEL_LOG_WARN("std::exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__ << " (" << zelStdException_.what() \
                                      << ")");                                                                      \
  }

// The rethrow-with-context sequence, in its general form: logFirst logs a zel::Exception at WARN before the
// frame (code, message) is appended; a standard exception is wrapped as a new zel::Exception with stdCode.
#define ZEL_CATCH_AND_RETHROW_WITH(logFirst, code, message, stdCode)                                                 \
  catch (::zel::Exception & zelException_) {                                                                         \
    if (logFirst) {                                                                                                  \
      ZEL_LOG_WARN("\n" << zelException_.GetFullDescription() << "\n");                                              \
    }                                                                                                                \
    zelException_.AddStackFrame(                                                                                     \
        ::boost::make_shared<::zel::StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, (code), (message))); \
    throw;                                                                                                           \
  }                                                                                                                  \
  catch (const ::boost::thread_interrupted&) {                                                                       \
    ZEL_LOG_DEBUG("Thread interrupted");                                                                             \
    throw;                                                                                                           \
  }                                                                                                                  \
  catch (const ::std::exception& zelStdException_) {                                                                 \
    throw ::zel::Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, (stdCode), zelStdException_);             \
  }

#define ZEL_CATCH_AND_RETHROW() \
  ZEL_CATCH_AND_RETHROW_WITH(false, ::zel::ExCode::Rethrown, std::string(), ::zel::ExCode::StdException)
#define ZEL_CATCH_LOG_AND_RETHROW() \
  ZEL_CATCH_AND_RETHROW_WITH(true, ::zel::ExCode::Rethrown, std::string(), ::zel::ExCode::StdException)
