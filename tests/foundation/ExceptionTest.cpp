/*
 * Tests error reporting from the throw to the log line: the Exception class with its stack of
 * frames, the check macros, the catch macros, the trace guard and the level rules of the loggers.
 * Small named functions fail, throw or trace on purpose, and the tests compare the function names,
 * codes and messages that the macros derive from them. LogCapture collects what is logged during a
 * test, so it is made before the code under test runs. Renaming a helper or its variables changes
 * the expected texts.
 */
#include "foundation/Checks.h"
#include "foundation/ExCode.h"
#include "foundation/Exception.h"
#include "foundation/LogBackend.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
// Named, not anonymous: the tests compare function names taken from signatures.
namespace exception_test {

using test::LogCapture;

Exception RootlessPath() {
  return Exception("zel::Path::GetRoot", "zel::Path::GetRoot", 543, ExCode::InvalidPathOperation,
                   boost::format("Path %1% has no root to return") % "foo");
}

// Builds the kind of frame a passing site adds: code Rethrown and no message of its own.
boost::shared_ptr<StackFrameInfo> RethrowFrame(int line) {
  return boost::make_shared<StackFrameInfo>("Site.cpp", "zel::Site::Run", line, ExCode::Rethrown, std::string());
}

TEST(ExceptionTest, TextNamesTheOriginatingFrameOnly) {
  Exception e = RootlessPath();
  const std::string text =
      "1: [zel::Path::GetRoot: 543-zel::Path::GetRoot] Ex Code(9013): Path foo has no root to return";
  EXPECT_EQ(e.what(), text);
  EXPECT_EQ(e.GetFullDescription(), text);

  // The new frame goes to the end of the trace. The plain getters now answer from it, while the
  // originating getters and what() stay with the first frame.
  e.AddStackFrame(RethrowFrame(10));
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(e.GetDescription(), "");
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::InvalidPathOperation);
  EXPECT_EQ(e.GetOriginatingDescription(), "Path foo has no root to return");
  EXPECT_EQ(e.what(), text);
}

TEST(ExceptionTest, FrameWithoutCodeOrMessageRendersBare) {
  Exception e("zel::Agent::Agent", "zel::Agent::Agent", 35, ExCode::None, std::string());
  // With code None and an empty message, the text stops after the bracket and has no "Ex Code"
  // part.
  EXPECT_STREQ(e.what(), "1: [zel::Agent::Agent: 35-zel::Agent::Agent]");
}

TEST(ExceptionTest, CopiesShareEarlierFramesButNotLaterOnes) {
  Exception original = RootlessPath();
  original.AddStackFrame(RethrowFrame(1));
  Exception copy = original;
  copy.AddStackFrame(RethrowFrame(2));
  ASSERT_EQ(original.GetStackTrace().size(), 2u);
  ASSERT_EQ(copy.GetStackTrace().size(), 3u);
  // Compares the pointers, not the contents: a copy has its own list, but both lists point to the
  // same frame objects.
  EXPECT_EQ(original.GetStackTrace()[1].get(), copy.GetStackTrace()[1].get());
}

TEST(ExceptionTest, LogWritesPrefixBlankLineAndDescription) {
  LogCapture capture;
  RootlessPath().Log("Error uploading log files");
  RootlessPath().Log(boost::format("Unable to read configuration from: %1%") % "/x");
  const auto warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  // Log puts a colon and an empty line between the prefix and the description.
  EXPECT_EQ(warnings[0], "Error uploading log files:\n\n" + std::string(RootlessPath().what()));
  EXPECT_EQ(warnings[1], "Unable to read configuration from: /x:\n\n" + std::string(RootlessPath().what()));
}

TEST(ExceptionTest, QualifiedFunctionNames) {
  // The name has to be cut out of a whole signature, so the rows hold what misleads a simple
  // search: spaces and commas inside template arguments, a lone < in operator<, the first brackets
  // of operator(), which are part of the name, and the space in "operator bool".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"zel::Path zel::Path::GetRoot() const", "zel::Path::GetRoot"},
      {"zel::Agent::Agent(const string&)", "zel::Agent::Agent"},
      {"const std::string& zel::X::Get() const", "zel::X::Get"},
      {"std::vector<std::pair<int, int> > zel::F(std::map<int, int>)", "zel::F"},
      {"void zel::Job<T>::Run() [with T = int]", "zel::Job<T>::Run"},
      {"bool zel::operator<(const zel::A&, const zel::B&)", "zel::operator<"},
      {"void zel::Functor::operator()(int)", "zel::Functor::operator()"},
      {"zel::Foo::operator bool() const", "zel::Foo::operator bool"},
      {"int main()", "main"},
  };
  for (const auto& [signature, expected] : rows) {
    SCOPED_TRACE(signature);
    EXPECT_EQ(detail::QualifiedFunctionName(signature.c_str()), expected);
  }
}

// The checks: what each form logs at ERROR and which message its 9001 carries.
struct CheckRow {
  const char* name;
  // A plain function pointer, so that the signature the macro sees is that of a Fail function and
  // not of a lambda.
  void (*fail)();
  std::string logged;
  std::string message;
};

void FailPlain() {
  // The variable name is part of the expected text, because the macro logs the source form of its
  // condition.
  std::vector<int> mStackTrace;
  ZEL_ASSERT(!mStackTrace.empty());
}
void FailNull() {
  int* mBrowseFolderCommand = nullptr;
  ZEL_ASSERT_NOT_NULL(mBrowseFolderCommand);
}
void FailEqual() {
  int mStyle = 1;
  // A local struct is enough to give the second operand the source text "checkme.mStyle".
  struct {
    int mStyle = 0;
  } checkme;
  ZEL_ASSERT_EQ(mStyle, checkme.mStyle);
}
void FailNotEqual() {
  int a = 3;
  ZEL_ASSERT_NE(a, 3);
}
void FailLess() {
  int retries = 10;
  ZEL_ASSERT_LT(retries, 10);
}
void FailGreater() {
  int count = 0;
  ZEL_ASSERT_GT(count, 0);
}
void FailLessOrEqual() {
  int n = 5;
  ZEL_ASSERT_LE(n, 4);
}
void FailGreaterOrEqual() {
  std::string mData = "x";
  ZEL_ASSERT_GE(mData.length(), 2);
}

TEST(ChecksTest, FailedChecksLogTheirTextAndThrow9001) {
  // The log line carries both operands as written and, for comparisons, their values, such as a =
  // 10, b = 10 for retries < 10. The exception's message has only the first operand.
  const std::vector<CheckRow> rows = {
      {"plain", FailPlain, "Assert failed! !mStackTrace.empty()", "!mStackTrace.empty()"},
      {"null", FailNull, "Null pointer detected! mBrowseFolderCommand", "mBrowseFolderCommand"},
      {"equal", FailEqual, "Assert failed! mStyle != checkme.mStylewith {a = 1, b = 0}", "mStyle"},
      {"not equal", FailNotEqual, "Assert failed! a should not equal 3with {a = 3, b = 3}", "a"},
      {"less", FailLess, "Assert failed! retries < 10with {a = 10, b = 10}", "retries"},
      {"greater", FailGreater, "Assert failed! count > 0with {a = 0, b = 0}", "count"},
      {"less or equal", FailLessOrEqual, "Assert failed! n <= 4with {a = 5, b = 4}", "n"},
      {"greater or equal", FailGreaterOrEqual, "Assert failed! mData.length() <= 2with {a = 1, b = 2}",
       "mData.length()"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so that exactly one record is expected below.
    LogCapture capture;
    try {
      row.fail();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetErrorCode(), ExCode::AssertFailed);
      EXPECT_EQ(e.GetDescription(), row.message);
      // rfind with position 0 can match only at the start, so a result of 0 means that the name
      // begins with this prefix.
      EXPECT_EQ(e.GetStackTrace().front()->mFunction.rfind("zel::exception_test::Fail", 0), 0u)
          << e.GetStackTrace().front()->mFunction;
    }
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].message, row.logged);
    EXPECT_NE(records[0].file.find("ExceptionTest.cpp"), std::string::npos);
    EXPECT_NE(records[0].method.find("Fail"), std::string::npos);
  }
}

TEST(ChecksTest, FailedCheckThrowsEvenWhenErrorIsOff) {
  // The program logger's start-up state: root level OFF, nothing logged.
  LogCapture capture(log4cxx::Level::getOff());
  // Throwing must not depend on the log level: a check still stops the code when nobody is
  // listening.
  EXPECT_THROW(FailPlain(), Exception);
  EXPECT_TRUE(capture.Records().empty());
}

TEST(ChecksTest, PassingChecksDoNothing) {
  LogCapture capture;
  int* p = new int(1);
  ZEL_ASSERT(p != nullptr);
  ZEL_ASSERT_NOT_NULL(p);
  ZEL_ASSERT_EQ(*p, 1);
  ZEL_ASSERT_GE(*p, 1);
  // The usual conversion would turn -1 into 4294967295 for a 32-bit unsigned, and the comparison
  // would be false.
  ZEL_ASSERT_LT(-1, 1u);  // by value, not after a conversion to unsigned
  delete p;
  EXPECT_TRUE(capture.Records().empty());
}

TEST(ChecksTest, UntracedProcessSurvivesAFailedCheck) {
  // The debugger break only happens under a tracer; a SIGTRAP here would kill the test binary.
  EXPECT_EXIT(
      {
        try {
          FailPlain();
        } catch (const Exception&) {
          // EXPECT_EXIT runs the block in a child process. Code 7 is reached only through the
          // catch, so death by a signal or a normal end fails the test.
          std::exit(7);
        }
      },
      testing::ExitedWithCode(7), "");
}

// The catch sequences.
void Throws(int kind) {
  // Every case leaves by throwing, so none runs on into the next.
  switch (kind) {
    case 0:
      ZEL_THROW(ExCode::FileNotFound, "File not found");
    case 1:
      throw std::runtime_error("boom");
    default:
      // Thrown directly, so the catch macros can be tested without a second thread.
      throw boost::thread_interrupted();
  }
}

void RethrowingSite(int kind) {
  try {
    Throws(kind);
  }
  // The macro supplies the catch clauses for the try block above and uses the enclosing function's
  // name for its frame.
  ZEL_CATCH_AND_RETHROW()
}

void LoggingSite(int kind) {
  try {
    Throws(kind);
  }
  // Unlike the rethrowing form, this lets execution go on after the function for Exception and for
  // standard exceptions.
  ZEL_CATCH_AND_LOG()
}

TEST(CatchTest, RethrowingSitesAddOneFrameEach) {
  // RethrowingSite, then two more sites here.
  try {
    try {
      try {
        RethrowingSite(0);
      }
      ZEL_CATCH_AND_RETHROW()
    }
    ZEL_CATCH_LOG_AND_RETHROW()
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // Frames are kept from the origin outwards: Throws is at index 0, RethrowingSite at 1, and
    // this test's two sites at 2 and 3.
    ASSERT_EQ(e.GetStackTrace().size(), 4u);  // the thrower and three sites
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::FileNotFound);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(e.GetStackTrace()[1]->mLocation, "ExceptionTest.cpp");
    EXPECT_EQ(e.GetStackTrace()[1]->mFunction, "zel::exception_test::RethrowingSite");
    // One line of text shows that the three added frames are not rendered.
    EXPECT_EQ(std::string(e.what()).find("\n"), std::string::npos);
  }
}

TEST(CatchTest, StandardExceptionIsWrappedAs1000) {
  try {
    RethrowingSite(1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // A standard exception has no trace, so the site that catches it starts one; the result is a
    // single frame, not a thrower plus a site.
    ASSERT_EQ(e.GetStackTrace().size(), 1u);
    EXPECT_EQ(e.GetErrorCode(), ExCode::StdException);
    EXPECT_EQ(e.GetDescription(), "boom");
    EXPECT_EQ(e.GetStackTrace()[0]->mLocation, "zel::exception_test::RethrowingSite");
  }
}

TEST(CatchTest, InterruptionIsLoggedAtDebugAndGoesOn) {
  for (auto site : {RethrowingSite, LoggingSite}) {
    LogCapture capture;
    // Even the logging site must let an interruption through. If it were swallowed there, the
    // thread would carry on as if nobody had asked it to stop.
    EXPECT_THROW(site(2), boost::thread_interrupted);
    EXPECT_EQ(capture.Messages("DEBUG"), std::vector<std::string>{"Thread interrupted"});
  }
}

// Exceptions of no known kind (not standard ones) pass through both sequences untouched and unlogged.
TEST(CatchTest, ForeignExceptionsPassBothSequences) {
  LogCapture capture;
  // An int has no common base with Exception or std::exception, so typed catch clauses do not
  // match it.
  const auto throwsInt = [] { throw 42; };
  const auto logging = [&] {
    try {
      throwsInt();
    }
    ZEL_CATCH_AND_LOG()
  };
  const auto rethrowing = [&] {
    try {
      throwsInt();
    }
    ZEL_CATCH_LOG_AND_RETHROW()
  };
  EXPECT_THROW(logging(), int);
  EXPECT_THROW(rethrowing(), int);
  EXPECT_TRUE(capture.Records().empty());
}

TEST(CatchTest, RethrowSequenceTakesAFormattedFrameMessage) {
  try {
    try {
      Throws(0);
    }
    // The added frame takes the given code and text in place of Rethrown and an empty message, so
    // the plain getters return these.
    ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Unexpected, boost::format("while %1%") % "reading", ExCode::Unexpected)
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::Unexpected);
    EXPECT_EQ(e.GetDescription(), "while reading");
  }
}

TEST(CatchTest, LoggingSiteEndsOtherExceptions) {
  LogCapture capture;
  // Kind 0 is an Exception and kind 1 a std::runtime_error; both end at the site, and each leaves
  // one warning in a form of its own.
  EXPECT_NO_THROW(LoggingSite(0));
  EXPECT_NO_THROW(LoggingSite(1));
  const auto warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  // This site gives no prefix, so the record starts with the line break and has no colon before
  // it.
  EXPECT_EQ(warnings[0].front(), '\n');
  EXPECT_NE(warnings[0].find("Ex Code(3014): File not found"), std::string::npos);
  EXPECT_EQ(warnings[1].rfind("std::exception in zel::exception_test::LoggingSite at ", 0), 0u);
  // " (boom)" is 7 characters long, so this compares the end of the line; the part before it holds
  // a location that is not fixed here.
  EXPECT_EQ(warnings[1].substr(warnings[1].size() - 7), " (boom)");
}

// The trace guard.
void Traced() {
  // The guard lives to the end of the function, so its exit line is written before the caller
  // reads the capture.
  ZEL_TRACE_PREFIX("Performing HTTP POST, PUT, or PATCH");
}

TEST(TraceTest, GuardLogsEnteringAndExiting) {
  LogCapture capture;
  Traced();
  const auto traces = capture.Messages("TRACE");
  ASSERT_EQ(traces.size(), 2u);
  const std::string name = "Performing HTTP POST, PUT, or PATCH in zel::exception_test::Traced";
  EXPECT_EQ(traces[0], "=====> ENTERING " + name + " <=====");
  // The duration is whole milliseconds of real time, so only its form is checked.
  const std::string exiting = "=====> EXITING " + name + " <===== duration (milliseconds): ";
  // A fatal check, because the substr below cuts at the length of this prefix and would make no
  // sense for another line.
  ASSERT_EQ(traces[1].rfind(exiting, 0), 0u) << traces[1];
  const std::string milliseconds = traces[1].substr(exiting.size());
  EXPECT_FALSE(milliseconds.empty());
  EXPECT_EQ(milliseconds.find_first_not_of("0123456789"), std::string::npos) << milliseconds;
}

// The prefix is read while the guard is made: a temporary's text is fine.
void TracedWithTemporaryPrefix(const std::string& what) {
  // The joined string dies at the end of this statement, but the exit line is written when the
  // function ends. The guard therefore cannot go on using the pointer.
  ZEL_TRACE_PREFIX(("Uploading " + what).c_str());
}

TEST(TraceTest, GuardTakesItsPrefixWhenMade) {
  LogCapture capture;
  TracedWithTemporaryPrefix("bundle 7");
  const auto traces = capture.Messages("TRACE");
  ASSERT_EQ(traces.size(), 2u);
  // Index 1 is the exit line, the one written after the temporary is gone.
  EXPECT_EQ(traces[1].rfind("=====> EXITING Uploading bundle 7 in zel::exception_test::TracedWithTemporaryPrefix", 0),
            0u)
      << traces[1];
}

TEST(TraceTest, GuardIsSilentBelowTrace) {
  // DEBUG is one step above TRACE, so the guard's lines fall just below the threshold.
  LogCapture capture(log4cxx::Level::getDebug());
  Traced();
  EXPECT_TRUE(capture.Records().empty());
}

// A guard made while TRACE is off writes no exit line either, even when TRACE comes on before it ends; one
// made while TRACE is on writes none once TRACE is off.
TEST(TraceTest, GuardWritesAnExitLineOnlyAfterAnEntryLine) {
  for (const bool onAtEntry : {false, true}) {
    SCOPED_TRACE(onAtEntry ? "on at entry" : "off at entry");
    LogCapture capture(onAtEntry ? log4cxx::Level::getAll() : log4cxx::Level::getDebug());
    {
      ZEL_TRACE();
      // Switches the level while the guard is alive; the closing brace then ends the guard under
      // the new level.
      Log4cxxLogger(GetProgramLogger())->setLevel(onAtEntry ? log4cxx::Level::getDebug() : log4cxx::Level::getAll());
    }
    const auto traces = capture.Messages("TRACE");
    // On at entry gives the entry line alone, and off at entry gives nothing, even though TRACE is
    // enabled by the time the guard ends.
    ASSERT_EQ(traces.size(), onAtEntry ? 1u : 0u);
    if (onAtEntry) {
      EXPECT_EQ(traces[0].rfind("=====> ENTERING ", 0), 0u) << traces[0];
    }
  }
}

// A disabled line evaluates nothing of its message; levels set on log4cxx's loggers directly (a parent's
// included) take effect on the next line.
TEST(LogTest, LevelsFollowLog4cxxAndDisabledLinesEvaluateNothing) {
  LogCapture capture(log4cxx::Level::getInfo());
  int evaluated = 0;
  // Counts its own calls, which shows whether the macro touched its message at all.
  const auto count = [&evaluated] { return ++evaluated; };
  ZEL_LOG_DEBUG("skipped " << count());
  EXPECT_EQ(evaluated, 0);
  ZEL_LOG_INFO("written " << count());
  EXPECT_EQ(evaluated, 1);

  const LoggerPtr child = GetNamedLogger("LogTest.Child");
  // Asking twice for one name must give the same logger, so callers need not keep the pointer.
  EXPECT_EQ(child, GetNamedLogger("LogTest.Child"));
  EXPECT_EQ(child->GetName(), "LogTest.Child");
  EXPECT_FALSE(child->isDebugEnabled());
  const log4cxx::LoggerPtr parent = log4cxx::Logger::getLogger("LogTest");
  // log4cxx builds its hierarchy from the dots in names: "LogTest.Child" has no level of its own
  // and takes that of "LogTest".
  parent->setLevel(log4cxx::Level::getDebug());
  EXPECT_TRUE(child->isDebugEnabled());
  EXPECT_FALSE(child->isTraceEnabled());
  // The root stays at INFO, since a level set on a child logger does not spread upwards.
  EXPECT_FALSE(GetProgramLogger()->isDebugEnabled());
  // A null level removes the parent's own setting, so both loggers fall back to the root's INFO.
  // Without this, DEBUG would stay set on "LogTest" for the rest of the process.
  parent->setLevel(log4cxx::LevelPtr());
  EXPECT_FALSE(child->isDebugEnabled());
  EXPECT_TRUE(child->isInfoEnabled());
  EXPECT_EQ(capture.Messages("INFO"), std::vector<std::string>{"written 1"});
}

TEST(ProgramLoggerTest, SilentUntilConfigured) {
  // No capture: the start-up state. The root logger is the program logger and its level is OFF.
  EXPECT_EQ(Log4cxxLogger(GetProgramLogger()), log4cxx::Logger::getRootLogger());
  // Holds also when other tests ran earlier in the same process, so a level left behind by one of
  // them would make this fail.
  EXPECT_EQ(Log4cxxLogger(GetProgramLogger())->getLevel(), log4cxx::Level::getOff());
  EXPECT_FALSE(GetProgramLogger()->isErrorEnabled());
}

}  // namespace exception_test
}  // namespace zel
