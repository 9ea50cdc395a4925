#include "foundation/OutsideInputBounds.h"

#include "foundation/Checks.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

TEST(OutsideInputBoundsTest, DepthCountsBracketsAndBracesOutsideStrings) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t depth;
  };
  const std::vector<Row> rows = {
      {"empty", "", 0},
      {"a scalar", "12", 0},
      {"an empty array", "[]", 1},
      {"mixed containers", R"({"a": [{"b": []}, []], "c": {}})", 4},
      {"brackets in a string", R"(["[[[{{{"])", 1},
      {"an escaped quote does not end the string", R"(["\"[[[", []])", 2},
      {"an escaped backslash does", R"(["\\", [[]]])", 3},
      {"a closer that closes nothing", "]]}[[", 2},
      {"an unterminated string", R"([["[[[[)", 2},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), 100000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MeasureJsonDepth(row.text), row.depth);
  }
}

TEST(OutsideInputBoundsTest, ADocumentDeeperThanTheBoundIsRefusedByNameAndDepth) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '{') + std::string(depth, '}'); };
  EXPECT_NO_THROW(CheckJsonDepth(nested(kMaxJsonDepth), "the answer"));
  test::ExpectError([&] { CheckJsonDepth("[" + nested(kMaxJsonDepth) + "]", "the answer"); }, ExCode::MalformedData,
                    "JSON nested too deep in the answer {depth=65, allowed=64}");
}

TEST(OutsideInputBoundsTest, ALogLineOfOutsideContentIsCutWithTheCountLeftOut) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"shorter", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"longer", "abcdefgh", 4, "abcd [... 4 more bytes left out]"},
      {"nothing kept", "ab", 0, " [... 2 more bytes left out]"},
      // "\xC3\xA9" and "\xF0\x9F\x98\x80" are one character each: the cut never splits them.
      {"before a two-byte character", "abc\xC3\xA9", 4, "abc [... 2 more bytes left out]"},
      {"in a four-byte character", "a\xF0\x9F\x98\x80z", 4, "a [... 5 more bytes left out]"},
      {"after a character", "\xC3\xA9zz", 2, "\xC3\xA9 [... 2 more bytes left out]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CutForLog(row.text, row.limit), row.line);
    // Written into an excerpt in pieces of every size, the text gives the same line.
    for (std::size_t piece = 1; piece <= row.text.size(); ++piece) {
      LogExcerpt excerpt(row.limit);
      for (std::size_t at = 0; at < row.text.size(); at += piece) {
        excerpt << row.text.substr(at, piece);
      }
      EXPECT_EQ(excerpt.Text(), row.line) << "pieces of " << piece;
    }
  }

  // The default limit, on a document of a few megabytes written byte by byte.
  LogExcerpt excerpt;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) {
    excerpt.put('x');
  }
  EXPECT_EQ(excerpt.Text(), std::string(kMaxLoggedOutsideBytes, 'x') + " [... " +
                                std::to_string(3 * 1024 * 1024 - kMaxLoggedOutsideBytes) + " more bytes left out]");
}

// Whatever a log line carries, it holds at most the bound of a line: an identifier of a megabyte from outside makes
// no line of a megabyte.
TEST(OutsideInputBoundsTest, EveryLogLineIsCutAtTheBoundOfALine) {
  const std::string id(1024 * 1024, 'i');
  test::LogCapture capture;
  ZEL_LOG_INFO("backup ID: " << id);
  ZEL_LOG_INFO("short " << 5);
  EXPECT_EQ(capture.Messages("INFO"),
            (std::vector<std::string>{"backup ID: " + std::string(kMaxLogLineBytes - 11, 'i') + " [... " +
                                          std::to_string(id.size() + 11 - kMaxLogLineBytes) + " more bytes left out]",
                                      "short 5"}));
}

// The lines that the catch sites and Exception::Log write carry an exception's whole description, which may quote
// outside content of any size (a configuration value that the document check refuses, a server's text): they are
// cut at the bound of a line as the others are.
TEST(OutsideInputBoundsTest, TheLinesOfCaughtExceptionsAreCutAtTheBoundOfALine) {
  const std::string value(1024 * 1024, 'v');
  const auto throwLong = [&] { ZEL_THROW(ExCode::MalformedData, "refused {value=" + value + "}"); };
  test::LogCapture capture;
  try {
    try {
      throwLong();
    }
    ZEL_CATCH_LOG_AND_RETHROW()
  }
  ZEL_CATCH_AND_LOG()
  try {
    throwLong();
  } catch (const Exception& e) {
    e.Log("Unable to read configuration");
  }
  try {
    throw std::runtime_error("refused {value=" + value + "}");
  }
  ZEL_CATCH_AND_LOG()
  detail::ReportFailedCheck(GetProgramLogger(), "check failed {value=" + value + "}", __FILE__, __PRETTY_FUNCTION__,
                            __LINE__);
  const std::vector<test::LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 5u);
  for (const test::LogRecord& record : records) {
    SCOPED_TRACE(record.level);
    EXPECT_LE(record.message.size(), kMaxLogLineBytes + 64);
    EXPECT_NE(record.message.find(" more bytes left out]"), std::string::npos);
  }
}

// A traced scope's prefix may be outside content too (a task's name holds the identifier a request gave): its
// ENTERING and EXITING lines are bounded.
TEST(OutsideInputBoundsTest, TheLinesOfATracedScopeAreBounded) {
  const std::string name = "Manual backup with backup_id = " + std::string(1024 * 1024, 'b');
  test::LogCapture capture;
  { ZEL_TRACE_PREFIX(name.c_str()); }
  const std::vector<std::string> lines = capture.Messages("TRACE");
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), kMaxLogLineBytes) << line.substr(0, 40);
    EXPECT_NE(line.find(" more bytes left out]"), std::string::npos) << line.substr(0, 40);
  }
}

}  // namespace
}  // namespace zel
