/*
 * Checks how file metadata is written as JSON, read back and compared. A value and its mHas flag
 * are separate state: writing depends on the host type and drops some zeros, reading derives the
 * flags from the keys present, and comparing looks at flags as well as values. The expectations
 * build on the flags a default record gets on a Unix host. The longest test sends mutated texts
 * down both parsing routes and compares the results as strings.
 */
#include "fs/BasicFileAttributes.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace zel {
namespace {

// Sets values and leaves the mHas flags as the default constructor made them, so a record with
// ctime 0 still has mHasCtime set.
BasicFileAttributes Linux(std::uint32_t mode, std::uint32_t uid, std::uint32_t gid, std::int64_t ctime,
                          std::int64_t mtime, std::string target) {
  BasicFileAttributes a;
  a.mMode = mode;
  a.mUid = uid;
  a.mGid = gid;
  a.mCtime = ctime;
  a.mMtime = mtime;
  a.mTarget = std::move(target);
  return a;
}

TEST(BasicFileAttributesTest, DefaultHasTheFlagsOfThisHost) {
  const BasicFileAttributes a;
  EXPECT_TRUE(a.mHasMode && a.mHasUid && a.mHasGid && a.mHasCtime && a.mHasMtime);
  EXPECT_FALSE(a.mHasWattr);
  EXPECT_EQ(a.mMode, 0u);
  EXPECT_EQ(a.mMtime, 0);
  EXPECT_EQ(a.mTarget, "");
}

TEST(BasicFileAttributesTest, JsonTextIsExactAndOrdered) {
  // The host is passed to ToJson explicitly, so the Windows rows can be checked on a Unix machine
  // as well.
  struct Row {
    const char* name;
    BasicFileAttributes attributes;
    Os::Type host;
    const char* json;
  };
  BasicFileAttributes windows;
  // Hexadecimal 0x20 appears as decimal 32 in the expected text.
  windows.mWattr = 0x20;
  windows.mCtime = 1300000000;
  windows.mMtime = 1400000000;
  // Modes are given in octal and written in decimal: 0100644 is 32768 + 420 = 33188. A zero uid or
  // gid means root and must survive, while a zero mode or time is dropped. The target key is
  // written even when it is empty.
  const Row rows[] = {
      {"linux file", Linux(0100644, 1000, 100, 1600000000, 1700000000, ""), Os::Linux,
       R"({"mode":33188,"uid":1000,"gid":100,"ctime":1600000000,"mtime":1700000000,"target":""})"},
      {"owner 0 is written, mode and times 0 are not", Linux(0, 0, 0, 0, 0, ""), Os::Linux,
       R"({"uid":0,"gid":0,"target":""})"},
      {"no creation time", Linux(0120777, 0, 0, 0, 5, "dir/ü x"), Os::Linux,
       R"({"mode":41471,"uid":0,"gid":0,"mtime":5,"target":"dir/ü x"})"},
      {"times beyond 2038", Linux(0100600, 1, 2, 4102444800, 4102444801, ""), Os::Linux,
       R"({"mode":33152,"uid":1,"gid":2,"ctime":4102444800,"mtime":4102444801,"target":""})"},
      {"windows host writes wattr only", windows, Os::Windows7,
       R"({"wattr":32,"ctime":1300000000,"mtime":1400000000,"target":""})"},
      {"windows host, wattr 0 and unix values", Linux(0100644, 5, 5, 0, 0, "t"), Os::Windows7, R"({"target":"t"})"},
      {"unix host never writes wattr", windows, Os::Linux,
       R"({"uid":0,"gid":0,"ctime":1300000000,"mtime":1400000000,"target":""})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.attributes.ToJson(row.host), row.json);
  }
  // Without an argument the host running the test decides, so this equality holds where that host
  // writes the Unix form.
  EXPECT_EQ(Linux(0100644, 1, 2, 3, 4, "").ToJson(), Linux(0100644, 1, 2, 3, 4, "").ToJson(Os::Linux));
}

TEST(BasicFileAttributesTest, ReadBackRebuildsFlagsFromKeys) {
  // The ctime key is missing on purpose, and the unknown key with an array value must be skipped
  // without an error.
  const BasicFileAttributes a(R"({"mode":33188,"uid":0,"gid":0,"mtime":7,"target":"x","other":[1]})");
  EXPECT_EQ(a.mMode, 0100644u);
  EXPECT_TRUE(a.mHasMode && a.mHasUid && a.mHasGid && a.mHasMtime);
  EXPECT_FALSE(a.mHasCtime || a.mHasWattr);
  EXPECT_EQ(a.mMtime, 7);
  EXPECT_EQ(a.mTarget, "x");

  const BasicFileAttributes empty("{}");
  EXPECT_FALSE(empty.mHasMode || empty.mHasUid || empty.mHasGid || empty.mHasCtime || empty.mHasMtime ||
               empty.mHasWattr);
  EXPECT_EQ(empty.mTarget, "");
  // Both records hold zeros and an empty target; they differ in their flags alone, and that must
  // be enough to make them unequal.
  EXPECT_FALSE(empty.EqualsForFile(BasicFileAttributes()));

  // Keys are case-sensitive; a record read twice keeps nothing of the first text.
  BasicFileAttributes b(R"({"MODE":1,"wattr":4294967295,"ctime":-5})");
  EXPECT_FALSE(b.mHasMode);
  EXPECT_EQ(b.mWattr, 4294967295u);
  EXPECT_EQ(b.mCtime, -5);
  // SetFrom has to clear values as well as flags: wattr goes from 4294967295 back to 0 although
  // the new text does not mention it.
  b.SetFrom(R"({"uid":3})");
  EXPECT_FALSE(b.mHasWattr || b.mHasCtime);
  EXPECT_EQ(b.mWattr, 0u);
}

TEST(BasicFileAttributesTest, RoundTripComparesEqual) {
  // Mode and both times are nonzero, because a zero would be left out of the text and its flag
  // would come back false, making the records unequal.
  const BasicFileAttributes stored = Linux(0100644, 1000, 1000, 1600000000, 1700000000, "");
  BasicFileAttributes live = stored;
  live.mHasCtime = true;
  const BasicFileAttributes back(stored.ToJson());
  EXPECT_TRUE(back.EqualsForFile(live));
  EXPECT_TRUE(back.EqualsForDirectory(live));
}

// Each variant differs from base in one member. A file comparison ignores the ctime value but not
// its flag; a directory comparison also accepts a different mtime or a missing ctime flag. Mode,
// target and the gid flag count in both.
TEST(BasicFileAttributesTest, ComparisonsIgnoreWhatTheyShould) {
  const BasicFileAttributes base = Linux(0100644, 1, 2, 100, 200, "");
  BasicFileAttributes ctime = base;
  ctime.mCtime = 101;
  BasicFileAttributes mtime = base;
  mtime.mMtime = 201;
  BasicFileAttributes noCtime = base;
  noCtime.mHasCtime = false;
  BasicFileAttributes mode = base;
  mode.mMode = 0100600;
  BasicFileAttributes target = base;
  target.mTarget = "t";
  BasicFileAttributes gidFlag = base;
  gidFlag.mHasGid = false;

  EXPECT_TRUE(base.EqualsForFile(ctime));
  EXPECT_FALSE(base.EqualsForFile(mtime));
  EXPECT_FALSE(base.EqualsForFile(noCtime));
  EXPECT_TRUE(base.EqualsForDirectory(mtime));
  EXPECT_TRUE(base.EqualsForDirectory(noCtime));
  for (const BasicFileAttributes* changed : {&mode, &target, &gidFlag}) {
    EXPECT_FALSE(base.EqualsForFile(*changed));
    EXPECT_FALSE(base.EqualsForDirectory(*changed));
  }
}

TEST(BasicFileAttributesTest, BadTextFailsClearly) {
  for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"mode\":1"}) {
    SCOPED_TRACE(text);
    // The variable needs its name: written as BasicFileAttributes(text); the statement would
    // declare a new variable called text and parse nothing.
    test::ExpectError([&] { BasicFileAttributes a(text); }, ExCode::MalformedData,
                      "Metadata could not be parsed as JSON or not a JSON object");
  }
  // Each number lies just outside its member's range: 4294967296 is 2^32, one more than 32
  // unsigned bits hold, and 18446744073709551615 fits an unsigned 64-bit integer but not the
  // signed mtime. Out-of-range numbers and wrong JSON types surface as the library's own
  // exceptions, not as MalformedData.
  EXPECT_THROW(BasicFileAttributes(R"({"wattr":4294967296})"), boost::numeric::positive_overflow);
  EXPECT_THROW(BasicFileAttributes(R"({"uid":-1})"), boost::numeric::negative_overflow);
  EXPECT_THROW(BasicFileAttributes(R"({"mtime":18446744073709551615})"), boost::numeric::positive_overflow);
  EXPECT_THROW(BasicFileAttributes(R"({"mode":"644"})"), nlohmann::json::type_error);
  EXPECT_THROW(BasicFileAttributes(R"({"mtime":1.5})"), nlohmann::json::type_error);
  EXPECT_THROW(BasicFileAttributes(R"({"target":5})"), nlohmann::json::type_error);
}

// What SetFrom made of a text: every member, or the kind of the error it threw.
std::string ReadOutcome(const std::string& text) {
  // Fresh for each call, so nothing from an earlier text can leak into the outcome.
  BasicFileAttributes a;
  try {
    a.SetFrom(text);
  } catch (const Exception& e) {
    return "zel::Exception " + std::to_string(e.GetErrorCode());
  } catch (const std::exception& e) {
    // The reference is polymorphic, so typeid yields the type actually thrown; overflow and type
    // errors thus stay distinguishable.
    return typeid(e).name();
  }
  // Each member is printed as value/flag, so a route that stores the right value but forgets its
  // flag still shows up. The brackets make an empty target or trailing blanks visible.
  std::ostringstream outcome;
  outcome << a.mWattr << "/" << a.mHasWattr << " " << a.mMode << "/" << a.mHasMode << " " << a.mUid << "/" << a.mHasUid
          << " " << a.mGid << "/" << a.mHasGid << " " << a.mCtime << "/" << a.mHasCtime << " " << a.mMtime << "/"
          << a.mHasMtime << " [" << a.mTarget << "]";
  return outcome.str();
}

// The written form is read without the general JSON parser; a blank after the opening brace sends a text to the
// general one. Every text, the written forms and every one-character change of them, must come out the same both
// ways: values at the edges of their ranges, leading zeros, signs, fractions, escapes, keys out of order, twice,
// unknown or cut short, bytes beyond ASCII, text after the object.
TEST(BasicFileAttributesTest, WrittenFormReadsAsTheGeneralParserReadsIt) {
  const std::string texts[] = {
      R"({"mode":33188,"uid":1000,"gid":100,"ctime":1600000000,"mtime":1700000000,"target":""})",
      R"({"wattr":4294967295,"ctime":-5,"mtime":999999999999999999,"target":"a/b c"})",
      R"({"uid":0,"gid":4294967296,"mtime":-999999999999999999,"target":"t"})",
      R"({"uid":1,"uid":2,"mode":4,"target":"d\u00fc\"x","target":"\u0001"})",
      R"({"mode":01,"ctime":-0,"mtime":1.5e3,"target":"ü"})",
  };
  // The last entry is a lone UTF-8 continuation byte, which is invalid wherever it replaces an
  // ASCII character.
  const char replacements[] = {'0', '9', '-', '"', '\\', ',', '}', 'x', '.', '\x80'};
  std::size_t checked = 0;
  for (const std::string& text : texts) {
    // The bound includes text.size(): that extra pass tests the unchanged text and characters
    // appended after the closing brace.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      std::vector<std::string> variants;
      if (i == text.size()) {
        variants = {text, text + "}", text + " ", text + "x"};
      } else {
        variants = {text.substr(0, i) + text.substr(i + 1)};
        for (const char c : replacements) {
          variants.push_back(text.substr(0, i) + c + text.substr(i + 1));
        }
        // Inserting a zero before the first digit of 33188 gives 033188, a leading zero that JSON
        // forbids; between digits it makes a longer number that may leave the range.
        variants.push_back(text.substr(0, i) + '0' + text.substr(i));
      }
      for (const std::string& variant : variants) {
        // Both routes need the opening brace, since substr(1) below cuts it off and puts it back.
        // This skips the whole pass at i = 0, where each variant has lost its leading brace.
        if (variant.empty() || variant[0] != '{') {
          continue;
        }
        SCOPED_TRACE(variant);
        ASSERT_EQ(ReadOutcome(variant), ReadOutcome("{ " + variant.substr(1)));
        ++checked;
      }
    }
  }
  // Guards against a loop that silently skips its work: an inner position yields 12 variants, so
  // the first text alone gives more than 1000.
  EXPECT_GT(checked, 1000u);
  // Agreement alone would also hold if both routes were wrong in the same way, so one outcome is
  // pinned to literal values.
  EXPECT_EQ(ReadOutcome(texts[1]), "4294967295/1 0/0 0/0 0/0 -5/1 999999999999999999/1 [a/b c]");
}

TEST(BasicFileAttributesTest, NonUtf8TargetIsRefusedRatherThanMangled) {
  // The byte 0xE9 opens a three-byte UTF-8 sequence that never continues, so the target cannot be
  // represented as JSON text.
  const BasicFileAttributes a = Linux(0120777, 0, 0, 0, 1, std::string("caf\xe9", 4));
  test::ExpectError([&] { a.ToJson(); }, ExCode::MalformedData);
}

}  // namespace
}  // namespace zel
