#pragma once

// The conventions by which every function checks its preconditions, traces its entry and exit, throws, and turns
// exceptions into log lines or context frames. Each macro logs through the logger in scope (zelLogger(), Log.h).
//
//   ZEL_THROW(code, message)            throws zel::Exception from the enclosing function
//   ZEL_ASSERT(expr)                    "Assert failed! expr" at ERROR, then 9001 with the message "expr"
//   ZEL_ASSERT_NOT_NULL(ptr)            "Null pointer detected! ptr", then 9001 "ptr"
//   ZEL_ASSERT_EQ/NE/LT/GT/LE/GE(a, b)  "Assert failed! a != bwith {a = 1, b = 2}", then 9001 "a"
//   ZEL_TRACE() / ZEL_TRACE_PREFIX(p)   a zel::ScopedLogger that logs ENTERING / EXITING at TRACE
//   try { ... } ZEL_CATCH_AND_LOG()     the logging sequence: only an interruption (or a foreign exception) leaves
//   try { ... } ZEL_CATCH_AND_RETHROW() the rethrow-with-context sequence: one 9014 frame per site
//
// A failed check never returns: it logs (when ERROR is enabled), breaks into a debugger only when one is
// attached, and throws code 9001.

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/ScopedLogger.h"

#include <string>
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
  LogStream text;
  text.Stream() << "Assert failed! " << aText << op << bText << "with {a = " << a << ", b = " << b << "}";
  FailCheck(logger, text.Text(), aText, file, signature, line);
}

// The text of a message argument: a string as it is, a formatter (boost::format, ...) rendered.
inline const std::string& MessageText(const std::string& message) {
  return message;
}
template <FormattedText Message>
std::string MessageText(const Message& message) {
  return message.str();
}

// The bodies of the catch sequences below, called from a catch (...) handler: each rethrows or ends the current
// exception as its sequence says; an exception of any other kind passes on unchanged.
void LogCaughtException(const LoggerPtr& logger, const char* file, const char* signature, int line);
[[noreturn]] void RethrowWithContext(const LoggerPtr& logger, bool logFirst, ExCode::Type code,
                                     const std::string& message, ExCode::Type stdCode, const char* file,
                                     const char* signature, int line);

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
// interruption is logged at DEBUG and goes on, as does any exception of another kind.
#define ZEL_CATCH_AND_LOG()                                                                  \
  catch (...) {                                                                              \
    ::zel::detail::LogCaughtException(zelLogger(), __FILE__, __PRETTY_FUNCTION__, __LINE__); \
  }

// The rethrow-with-context sequence, in its general form: logFirst logs a zel::Exception at WARN before the
// frame (code, message) is appended; a standard exception is wrapped as a new zel::Exception with stdCode; a
// thread interruption is logged at DEBUG and goes on, as does any exception of another kind.
#define ZEL_CATCH_AND_RETHROW_WITH(logFirst, code, message, stdCode)                                                   \
  catch (...) {                                                                                                        \
    ::zel::detail::RethrowWithContext(zelLogger(), (logFirst), (code), ::zel::detail::MessageText(message), (stdCode), \
                                      __FILE__, __PRETTY_FUNCTION__, __LINE__);                                        \
  }

#define ZEL_CATCH_AND_RETHROW() \
  ZEL_CATCH_AND_RETHROW_WITH(false, ::zel::ExCode::Rethrown, std::string(), ::zel::ExCode::StdException)
#define ZEL_CATCH_LOG_AND_RETHROW() \
  ZEL_CATCH_AND_RETHROW_WITH(true, ::zel::ExCode::Rethrown, std::string(), ::zel::ExCode::StdException)
