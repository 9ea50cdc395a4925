/*
 * Checks what BackupConfig reads out of a configuration entry and how it fails on bad input. An
 * object comes either from a holder, by id, or straight from a parsed property tree, which needs
 * no holder. Most tests are tables: a row holds JSON text and a lambda that turns an accessor's
 * result into a string, so numbers, flags and times share one expected column. Failures at the
 * level of the configuration mostly carry an ExCode, while the accessors of a single schedule
 * entry and the filter lists can let property-tree errors through.
 */
#include "config/BackupConfig.h"

#include "HolderTestSupport.h"
#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;
namespace bpt = boost::posix_time;
namespace ExCode = zel::ExCode;
using zel::BackupConfig;
using zel::FsFilter;

// The tree keeps every scalar as text, so 30 and "30" look the same to the accessors and a JSON
// null becomes the word null. Malformed JSON throws out of the helper.
pt::ptree Parse(const std::string& json) {
  std::istringstream in(json);
  pt::ptree tree;
  pt::read_json(in, tree);
  return tree;
}

// The value has no time zone, and fractions count down to the microsecond, which the schedule
// bounds below rely on.
bpt::ptime At(const std::string& text) {
  return bpt::time_from_string(text);
}

TEST(BackupConfigTest, LookupTakesTheFirstMatchAndReloadKeepsTheCopyWhenTheIdIsGone) {
  zel::test::TestHolder holder;
  // Id "a" appears twice with different names, so the name read back tells a first match from a
  // last one.
  ASSERT_TRUE(holder.Get().LoadConfiguration(R"({"BackupConfigurations": [
      {"Id": "a", "Name": "first"}, {"Id": "b", "Name": "second"}, {"Id": "a", "Name": "duplicate"}]})"));

  BackupConfig config("a", holder.Get());
  EXPECT_EQ(config.GetName(), "first");
  EXPECT_EQ(config.GetId(), "a");
  zel::test::ExpectError([&] { BackupConfig("nope", holder.Get()); }, ExCode::BackupConfigNotFound,
                         "Backup configuration not found (nope)");

  ASSERT_TRUE(holder.Get().LoadConfiguration(R"({"BackupConfigurations": [{"Id": "a", "Name": "renamed"}]})"));
  EXPECT_EQ(config.GetName(), "first");  // the view's own copy
  // Reload searches the holder's present document for the id given at construction; until it is
  // called, a new load in the holder does not show in the object.
  ASSERT_TRUE(config.Reload());
  EXPECT_EQ(config.GetName(), "renamed");

  ASSERT_TRUE(holder.Get().LoadConfiguration(R"({"BackupConfigurations": [{"Id": "b", "Name": "other"}]})"));
  // An id that is gone is an error for the constructor but only a false result here, and the last
  // copy stays readable.
  EXPECT_FALSE(config.Reload());
  EXPECT_EQ(config.GetName(), "renamed");
}

TEST(BackupConfigTest, RetentionAndEnablement) {
  struct Row {
    std::string name;
    std::string entry;
    std::function<std::string(const BackupConfig&)> read;
    ExCode::Type code;
    // The value as text when code is None, otherwise the error message.
    std::string expected;
  };
  const auto days = [](const BackupConfig& c) { return std::to_string(c.GetDaysToKeepOldFileVersions()); };
  const auto forever = [](const BackupConfig& c) {
    return std::string(c.GetKeepOldFileVersionsIndefinitely() ? "yes" : "no");
  };
  const auto enabled = [](const BackupConfig& c) { return std::string(c.IsEnabled() ? "yes" : "no"); };
  // A missing field is not treated alike throughout: the two retention fields throw, while a
  // missing IsEnabled counts as enabled.
  const std::vector<Row> rows = {
      {"days", R"({"DaysToKeepOldFileVersions": 30})", days, ExCode::None, "30"},
      {"days as text", R"({"DaysToKeepOldFileVersions": "7"})", days, ExCode::None, "7"},
      {"days missing", R"({})", days, ExCode::ConfigFieldMissing,
       "No such config field {field_name=DaysToKeepOldFileVersions}"},
      {"days not a number", R"({"DaysToKeepOldFileVersions": "forever"})", days, ExCode::ConfigFieldConversion,
       "Unable to translate config field {field_name=DaysToKeepOldFileVersions}"},
      {"no days: kept for ever", R"({"DaysToKeepOldFileVersions": 0})", days, ExCode::None, "0"},
      // A negative retention would date every old version in the past.
      {"days negative", R"({"DaysToKeepOldFileVersions": -1})", days, ExCode::ConfigFieldConversion,
       "Retention refused: a negative number of days {field_name=DaysToKeepOldFileVersions, value=-1}"},
      {"indefinitely", R"({"KeepOldFileVersionsIndefinitely": true})", forever, ExCode::None, "yes"},
      {"not indefinitely", R"({"KeepOldFileVersionsIndefinitely": "false"})", forever, ExCode::None, "no"},
      {"indefinitely missing", R"({})", forever, ExCode::ConfigFieldMissing,
       "No such config field {field_name=KeepOldFileVersionsIndefinitely}"},
      {"enabled when absent", R"({})", enabled, ExCode::None, "yes"},
      {"disabled", R"({"IsEnabled": false})", enabled, ExCode::None, "no"},
      {"enabled not a boolean", R"({"IsEnabled": "sometimes"})", enabled, ExCode::ConfigFieldConversion,
       "Unable to translate config field {field_name=IsEnabled}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Construction stands outside the error check, so a bad or missing field has to pass the
    // constructor and fail only when its accessor reads it.
    const BackupConfig config(Parse(row.entry));
    if (row.code == ExCode::None) {
      EXPECT_EQ(row.read(config), row.expected);
    } else {
      zel::test::ExpectError([&] { row.read(config); }, row.code, row.expected);
    }
  }
}

TEST(BackupConfigTest, GetScheduleTakesTheFirstEntryInForceWithInclusiveBounds) {
  // The unreadable entry comes first so that every lookup has to get past it. "may" ends at the
  // very second "after" starts, so noon on 10 May fits both and the order of the entries decides.
  const BackupConfig config(Parse(R"({"Schedules": [
      {"Tag": "broken", "Start": "not a time", "End": ""},
      {"Tag": "may", "Start": "2013-05-01 00:00:00", "End": "2013-05-10 12:00:00"},
      {"Tag": "after", "Start": "2013-05-10 12:00:00", "End": ""}]})"));
  struct Row {
    std::string time;
    std::string tag;  // empty: no entry holds the time
  };
  const std::vector<Row> rows = {
      {"2013-05-01 00:00:00", "may"},           // the start itself
      {"2013-05-10 12:00:00", "may"},           // the end itself; the overlapping later entry loses
      {"2013-05-10 12:00:00.000001", "after"},  // just past the end
      {"9999-01-01 00:00:00", "after"},         // an empty end never ends
      {"2013-04-30 23:59:59", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.time);
    // A new capture for each row keeps the ERROR lines of one lookup from satisfying the check of
    // the next.
    zel::test::LogCapture log;
    if (row.tag.empty()) {
      const auto error = zel::test::CatchError([&] { config.GetSchedule(At(row.time)); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->GetErrorCode(), ExCode::RequestCreation);
      // Tests for a prefix only, since more text follows "in". The time is written out here, so a
      // second row without a tag would need its own message.
      EXPECT_EQ(
          error->GetDescription().rfind("could not find schedule for the current time 2013-Apr-30 23:59:59 in ", 0), 0u)
          << error->GetDescription();
    } else {
      EXPECT_EQ(config.GetSchedule(At(row.time)).get<std::string>("Tag"), row.tag);
    }
    // The unreadable first entry is skipped with an ERROR line every time, never fatal.
    ASSERT_FALSE(log.Messages("ERROR").empty());
    // The assertion above ends the test on an empty list, so element 0 exists.
    EXPECT_EQ(log.Messages("ERROR")[0].rfind("exception: ", 0), 0u);
  }

  // No Schedules section at all is a missing field, a different code from a section in which no
  // entry holds the time.
  zel::test::ExpectError([] { BackupConfig(Parse(R"({})")).GetSchedule(At("2013-05-01 00:00:00")); },
                         ExCode::ConfigFieldMissing, "No such child section {section_name=Schedules}");
}

TEST(BackupConfigTest, ScheduleEntryAccessors) {
  struct Row {
    std::string name;
    std::string entry;
    std::function<std::string(const BackupConfig::Schedule&)> read;
    std::string expected;  // "throws 9012" and "throws ptree" for failures
  };
  const auto timeOfDay = [](const BackupConfig::Schedule& s) { return bpt::to_simple_string(s.GetTimeOfDay()); };
  const auto day = [](const BackupConfig::Schedule& s) { return std::to_string(s.GetDayOfWeek()); };
  const auto frequency = [](const BackupConfig::Schedule& s) { return std::to_string(s.GetFrequency()); };
  const auto interval = [](const BackupConfig::Schedule& s) { return bpt::to_simple_string(s.GetHourlyInterval()); };
  const auto initial = [](const BackupConfig::Schedule& s) {
    return bpt::to_simple_string(s.GetInitialScheduledTime());
  };
  // Null reaches the accessor as the word null and still means midnight. Day names are
  // case-sensitive and run from Sunday 0 to Saturday 6; an unknown day gives -1, whereas an
  // unknown frequency throws.
  const std::vector<Row> rows = {
      {"time of day null", R"({"TimeOfDay": null})", timeOfDay, "00:00:00"},
      {"time of day empty", R"({"TimeOfDay": ""})", timeOfDay, "00:00:00"},
      {"time of day midnight", R"({"TimeOfDay": "00:00:00"})", timeOfDay, "00:00:00"},
      {"time of day", R"({"TimeOfDay": "10:30:15"})", timeOfDay, "10:30:15"},
      {"time of day missing", R"({})", timeOfDay, "throws ptree"},
      {"Sunday", R"({"DayOfWeek": "Sunday"})", day, "0"},
      {"Saturday", R"({"DayOfWeek": "Saturday"})", day, "6"},
      {"lower case day", R"({"DayOfWeek": "sunday"})", day, "-1"},
      {"weekly", R"({"Frequency": "Weekly"})", frequency, "1"},
      {"manually", R"({"Frequency": "Manually"})", frequency, "4"},
      {"unknown frequency", R"({"Frequency": "Yearly"})", frequency, "throws 9012"},
      {"hourly interval", R"({"HourlyInterval": 2})", interval, "02:00:00"},
      {"hourly interval not a number", R"({"HourlyInterval": "two"})", interval, "throws ptree"},
      {"no initial time", R"({"InitialScheduledTime": ""})", initial, "not-a-date-time"},
      {"initial time", R"({"InitialScheduledTime": "2013-05-07 01:02:03"})", initial, "2013-May-07 01:02:03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BackupConfig::Schedule schedule(Parse(row.entry));
    // The number in the marker is only a label within this table; what gets compared is
    // NotSupported.
    if (row.expected == "throws 9012") {
      zel::test::ExpectError([&] { row.read(schedule); }, ExCode::NotSupported, "");
    } else if (row.expected == "throws ptree") {
      // ptree_error is the base of both the missing-key and the failed-conversion errors, so one
      // check serves both kinds of row.
      EXPECT_THROW(row.read(schedule), pt::ptree_error);
    } else {
      EXPECT_EQ(row.read(schedule), row.expected);
    }
  }
}

TEST(BackupConfigTest, GetRunTimesReadsUtcInDocumentOrder) {
  const BackupConfig config(Parse(R"({"times": ["2013-05-07T10:00:00Z", "2013-05-07T10:00:00+02:00",
      "2013-05-07", "20130507T113000", "2013-05-06T23:00:00.123Z", "not a date", "2013-05-07T10:00:00Z"]})"));
  std::list<bpt::ptime> runTimes = {At("2000-01-01 00:00:00")};  // replaced, not appended to
  config.GetRunTimes(runTimes);
  // Times are neither sorted nor made unique. The +02:00 offset is not applied, so 10:00 stays
  // 10:00; a bare date means midnight, the fraction .123 is dropped, and unreadable text becomes
  // the start of 1970 instead of being left out.
  const std::vector<std::string> expected = {
      "2013-May-07 10:00:00", "2013-May-07 10:00:00", "2013-May-07 00:00:00", "2013-May-07 11:30:00",
      "2013-May-06 23:00:00", "1970-Jan-01 00:00:00", "2013-May-07 10:00:00",
  };
  std::vector<std::string> actual;
  for (const bpt::ptime& time : runTimes) {
    actual.push_back(bpt::to_simple_string(time));
  }
  EXPECT_EQ(actual, expected);

  runTimes = {At("2000-01-01 00:00:00")};
  // The list is emptied even when the call throws, so a caller cannot go on with the times of an
  // earlier call.
  zel::test::ExpectError([&] { BackupConfig(Parse("{}")).GetRunTimes(runTimes); }, ExCode::ConfigFieldMissing);
  EXPECT_TRUE(runTimes.empty());
}

TEST(BackupConfigTest, FiltersLoseOneTrailingSeparator) {
  // The raw string leaves the backslashes to the JSON parser, which halves them: the first pattern
  // arrives as C, colon and one backslash.
  const BackupConfig config(Parse(R"({
      "Inclusions": [{"Pattern": "C:\\", "Type": "Folder"}, {"Pattern": "C:\\Data\\", "Type": "Folder"},
                     {"Pattern": "/", "Type": "Folder"}, {"Pattern": "/home/", "Type": "Folder"},
                     {"Pattern": "ab\\", "Type": "File"}, {"Pattern": "ab/", "Type": "File"},
                     {"Pattern": "*.tmp", "Type": "Wildcard"}],
      "Exclusions": [],
      "Bad": [{"Pattern": "x", "Type": "Stream"}],
      "NoType": [{"Pattern": "x"}]})"));
  // Roots keep their separator, as cutting it would change what they name. "ab" with a backslash
  // has three characters, like a drive root, and keeps it too, while "ab/" becomes "ab".
  const std::list<FsFilter> expected = {
      {"C:\\", FsFilter::Folder},    {"C:\\Data", FsFilter::Folder}, {"/", FsFilter::Folder},
      {"/home", FsFilter::Folder},   {"ab\\", FsFilter::File},       {"ab", FsFilter::File},
      {"*.tmp", FsFilter::Wildcard},
  };
  // List equality also compares the order, so the filters have to come out as the document lists
  // them.
  EXPECT_EQ(*config.GetInclusions(), expected);
  EXPECT_TRUE(config.GetExclusions()->empty());
  // The message is the text of the asserted condition, so rewording that condition breaks this
  // check.
  zel::test::ExpectError([&] { config.GetFilters("Bad"); }, ExCode::AssertFailed, "typeName == \"Wildcard\"");
  EXPECT_THROW(config.GetFilters("NoType"), pt::ptree_error);
  // A missing filter section surfaces as a property-tree error, unlike a missing Schedules or
  // times section, which gives ConfigFieldMissing.
  EXPECT_THROW(config.GetFilters("Missing"), pt::ptree_error);
}

}  // namespace
