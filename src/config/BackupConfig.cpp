/*
 * Gives typed reads of one backup configuration: an entry is found by its id in the holder's
 * document and copied into the view, and each getter converts a key of that copy when it is
 * called. Load is the method that replaces the copy; the look-up constructors and Reload go
 * through it. GetSchedule hands out the raw tree of the entry in force, which a caller wraps in
 * Schedule to read its timing keys. The walks over schedules and run times log an unreadable entry
 * and go on, while a filter list fails as a whole.
 */
#include "config/BackupConfig.h"

#include "config/Configuration.h"
#include "config/SectionHelpers.h"
#include "foundation/Checks.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/thread/exceptions.hpp>

#include <libical/ical.h>

#include <mutex>

#include <sstream>
#include <utility>

namespace zel {

namespace pt = boost::property_tree;
namespace bpt = boost::posix_time;

namespace {

// Covers the date and the time of day: "2024-03-01T08:30:00.250Z" is cut to "2024-03-01T08:30:00".
constexpr std::size_t kRunTimeLength = 19;

// The position is the day number DayOfWeekAtoI returns, so the order must stay and the length must
// match its loop bound of 7.
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Serves the error text of GetSchedule. A tree that JSON cannot express gives an empty text
// instead of an exception, so the caller's own error is not replaced by one about formatting.
std::string CompactJson(const pt::ptree& tree) {
  try {
    std::ostringstream out;
    pt::write_json(out, tree, false);
    std::string text = out.str();
    // write_json ends its output with a newline even in compact form; without this the message
    // would break across lines.
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  } catch (const std::exception&) {
    return std::string();
  }
}

// One trailing separator goes; a drive root ("C:\") and a lone "/" keep theirs.
std::string TrimTrailingSeparator(std::string pattern) {
  // The length test is what spares a drive root: "C:\" has 3 characters and stays, "C:\Data\"
  // becomes "C:\Data". In the other branch "/home/" becomes "/home", while "/" is too short.
  if (pattern.size() > 3 && pattern.back() == '\\') {
    pattern.pop_back();
  } else if (pattern.size() >= 2 && pattern.back() == '/') {
    pattern.pop_back();
  }
  return pattern;
}

// Run times are read with libical, whose errors may be built to abort the process: a malformed text in a
// downloaded document must only give the null time. Set once: the flag is process-wide and unguarded.
void MakeCalendarErrorsNonFatal() {
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

}  // namespace

Frequency::Type FrequencyAtoI(const std::string& frequency) {
  if (frequency == "Weekly") {
    return Frequency::Weekly;
  }
  if (frequency == "Daily") {
    return Frequency::Daily;
  }
  if (frequency == "Hourly") {
    return Frequency::Hourly;
  }
  if (frequency == "Manually") {
    return Frequency::Manually;
  }
  ZEL_THROW(ExCode::NotSupported, std::string());
}

// An unknown name is a value here, not an error as in FrequencyAtoI, so an entry whose day is
// empty can still be read.
int DayOfWeekAtoI(const std::string& dayOfWeek) {
  for (int day = 0; day < 7; ++day) {
    if (dayOfWeek == kDayNames[day]) {
      return day;
    }
  }
  return -1;
}

// ---- Schedule ----

BackupConfig::Schedule::Schedule(pt::ptree entry) : mConfig(std::move(entry)) {}

Frequency::Type BackupConfig::Schedule::GetFrequency() const {
  return FrequencyAtoI(mConfig.get<std::string>("Frequency"));
}

int BackupConfig::Schedule::GetDayOfWeek() const {
  return DayOfWeekAtoI(mConfig.get<std::string>("DayOfWeek"));
}

bpt::time_duration BackupConfig::Schedule::GetTimeOfDay() const {
  const std::string text = mConfig.get<std::string>("TimeOfDay");
  // The property tree's JSON reader stores a JSON null as the text "null", so both an empty text
  // and a null mean midnight.
  if (text.empty() || text == "null") {
    return bpt::time_duration(0, 0, 0);
  }
  return bpt::duration_from_string(text);
}

// There is no range check at this point: 6 gives 06:00:00 and 0 gives a zero duration.
// GetRunParameters has the value checked before it is used.
bpt::time_duration BackupConfig::Schedule::GetHourlyInterval() const {
  return bpt::hours(mConfig.get<int>("HourlyInterval"));
}

bpt::ptime BackupConfig::Schedule::GetInitialScheduledTime() const {
  const std::string text = mConfig.get<std::string>("InitialScheduledTime");
  if (text.empty()) {
    return bpt::ptime(boost::date_time::not_a_date_time);
  }
  return bpt::time_from_string(text);
}

// ---- BackupConfig ----

BackupConfig::BackupConfig(const std::string& backupConfigurationId)
    : BackupConfig(backupConfigurationId, Configuration::GetInstance()) {}

// The holder is set before the body runs, because Load reaches the document through GetHolder. A
// failed look-up throws, so no view exists without its entry.
BackupConfig::BackupConfig(const std::string& backupConfigurationId, const Configuration& holder) : mHolder(&holder) {
  if (!Load(backupConfigurationId)) {
    ZEL_THROW(ExCode::BackupConfigNotFound,
              boost::format("Backup configuration not found (%1%)") % backupConfigurationId);
  }
}

BackupConfig::BackupConfig(const pt::ptree& entry) : mConfig(entry), mHolder(nullptr) {}

// Resolved at each call: a view built from a bare entry does not touch the process-wide holder
// until Load or Reload needs it.
const Configuration& BackupConfig::GetHolder() const {
  return mHolder != nullptr ? *mHolder : Configuration::GetInstance();
}

bool BackupConfig::Load(const std::string& backupConfigurationId) {
  // The section is held by value, so the loop walks a private copy and the entry taken from it
  // does not point into the holder's document.
  const pt::ptree configurations = GetHolder().GetSection("BackupConfigurations");
  for (const pt::ptree::value_type& entry : configurations) {
    if (entry.second.get<std::string>("Id") == backupConfigurationId) {
      mConfig = entry.second;
      return true;
    }
  }
  return false;
}

bool BackupConfig::Reload() {
  // GetId returns its own string, so the id being compared stays intact while Load overwrites the
  // tree it came from. On false the old entry remains readable.
  return Load(GetId());
}

std::string BackupConfig::GetId() const {
  return GetSectionValue<std::string>(&mConfig, "Id");
}

std::string BackupConfig::GetVolumeUri() const {
  return GetSectionValue<std::string>(&mConfig, "VolumeUri");
}

std::string BackupConfig::GetName() const {
  return GetSectionValue<std::string>(&mConfig, "Name");
}

bool BackupConfig::IsEnabled() const {
  return TryGetSectionValue<bool>(&mConfig, "IsEnabled", true);
}

int BackupConfig::GetDaysToKeepOldFileVersions() const {
  const int days = GetSectionValue<int>(&mConfig, "DaysToKeepOldFileVersions");
  // Zero is accepted; -1 is the first value refused. The same text goes to the log and into the
  // exception.
  if (days < 0) {
    // Old versions would be dated before the run that retires them and expire at once.
    const std::string text =
        "Retention refused: a negative number of days {field_name=DaysToKeepOldFileVersions, value=" +
        std::to_string(days) + "}";
    ZEL_LOG_WARN(text);
    ZEL_THROW(ExCode::ConfigFieldConversion, text);
  }
  return days;
}

bool BackupConfig::GetKeepOldFileVersionsIndefinitely() const {
  return GetSectionValue<bool>(&mConfig, "KeepOldFileVersionsIndefinitely");
}

pt::ptree BackupConfig::GetSchedule(const bpt::ptime& time) const {
  ZEL_TRACE();
  // Read outside the per-entry try, so a missing array reaches the caller instead of being logged
  // as a bad entry.
  const pt::ptree schedules = zel::GetSection(&mConfig, "Schedules");
  for (const pt::ptree::value_type& entry : schedules) {
    // One unreadable entry must not hide a later one that holds the time.
    try {
      const bpt::ptime start = bpt::time_from_string(entry.second.get<std::string>("Start"));
      // Stands for an open end, so the range test below needs no special case. Only an empty "End"
      // keeps it; an entry without the key throws here and is skipped.
      bpt::ptime end(boost::date_time::max_date_time);
      const std::string endText = entry.second.get<std::string>("End");
      if (!endText.empty()) {
        end = bpt::time_from_string(endText);
      }
      ZEL_LOG_TRACE("start time: " << bpt::to_simple_string(start));
      ZEL_LOG_TRACE("end time: " << bpt::to_simple_string(end));
      // With both bounds inclusive, neighbouring entries can share an instant: if one ends and the
      // next starts at 2024-06-01 00:00:00, that instant belongs to whichever comes first in the
      // document.
      if (time >= start && time <= end) {
        ZEL_LOG_TRACE("within range: " << bpt::to_simple_string(time));
        return entry.second;
      }
    } catch (const Exception& e) {
      ZEL_LOG_ERROR("exception: " << e.GetDescription());
    } catch (const boost::thread_interrupted&) {
      // Cancellation of the schedule's task must reach it; an interruption is not a bad entry.
      ZEL_LOG_WARN("interrupted");
      throw;
    } catch (const std::exception& e) {
      ZEL_LOG_ERROR("exception: " << e.what());
    }
  }
  // Reached for an empty array too, and when each entry was unreadable or out of range; the log
  // then tells which entries were skipped.
  ZEL_THROW(ExCode::RequestCreation, boost::format("could not find schedule for the current time %1% in %2%") %
                                         bpt::to_simple_string(time) % CompactJson(schedules));
}

pt::ptree BackupConfig::GetSchedule() const {
  return GetSchedule(bpt::microsec_clock::universal_time());
}

void BackupConfig::GetRunTimes(std::list<bpt::ptime>& runTimes) const {
  ZEL_TRACE();
  MakeCalendarErrorsNonFatal();
  // Cleared before the section is read, since that read can throw and the caller must not keep run
  // times of an earlier call.
  runTimes.clear();
  const pt::ptree times = zel::GetSection(&mConfig, "times");
  const bpt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  for (const pt::ptree::value_type& entry : times) {
    try {
      // Only the date and the time of day count; a zone suffix or fraction beyond them is ignored, so every
      // run time is read as UTC.
      const std::string text = entry.second.data().substr(0, kRunTimeLength);
      const icaltimetype parsed = icaltime_from_string(text.c_str());
      // A text libical cannot parse becomes its null time, which converts to 0 seconds. The entry
      // therefore still adds an element, the epoch itself, instead of being dropped.
      const std::time_t seconds = icaltime_as_timet(parsed);
      runTimes.push_back(epoch + bpt::seconds(static_cast<long>(seconds)));
    } catch (const Exception& e) {
      ZEL_LOG_ERROR("exception: " << e.GetDescription());
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_WARN("interrupted");
      // An interruption ends the walk with the list partly filled, whereas a bad entry only costs
      // its own element.
      throw;
    } catch (const std::exception& e) {
      ZEL_LOG_ERROR("exception: " << e.what());
    }
  }
}

FsFilterListPtr BackupConfig::GetFilters(const std::string& listName) const {
  // A reference into the view's own tree, not a copy. The name is a path split at dots, so "A.B"
  // would look for "B" inside "A".
  const pt::ptree& entries = mConfig.get_child(pt::ptree::path_type(listName, '.'));
  auto filters = boost::make_shared<FsFilterList>();
  for (const pt::ptree::value_type& entry : entries) {
    // Trimming comes before the filter is built, so "D:\Photos\" and "D:\Photos" give the same
    // pattern. Nothing is caught in this loop: one entry without "Pattern" or "Type" fails the
    // call, and no shortened list is returned.
    std::string pattern = TrimTrailingSeparator(entry.second.get<std::string>("Pattern"));
    const std::string type = entry.second.get<std::string>("Type");
    filters->emplace_back(std::move(pattern), type);
  }
  return filters;
}

FsFilterListPtr BackupConfig::GetInclusions() const {
  return GetFilters("Inclusions");
}

FsFilterListPtr BackupConfig::GetExclusions() const {
  return GetFilters("Exclusions");
}

}  // namespace zel
