#pragma once

// zel::BackupConfig: the typed view of one backup configuration, one entry of the "BackupConfigurations" array of
// the configuration document (zel::Configuration). The view keeps its own copy of the entry, so a configuration
// reload while a job runs does not change the view the job holds; Reload is the only way to pick up a newer
// document.
//
// A value: copyable (copying copies the tree), no lock, one thread at a time. Building a view reads the holder
// once; every later read works on the private copy.
//
// Errors: zel::Exception from the typed readers of SectionHelpers.h (1007 a missing field, 1008 a value that does
// not convert, 9024 anything else), 1005 "Backup configuration not found (<id>)" from the constructor, 2003 from
// GetSchedule when no entry is in force, 9012 for an unknown frequency; the property tree's own errors (standard
// exceptions, boost::property_tree::ptree_error) where noted. Nothing here is worth retrying without a new
// document.

#include "config/FsFilter.h"
#include "foundation/TimeHelpers.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include <list>
#include <string>

namespace zel {

class Configuration;

// "Weekly" 1, "Daily" 2, "Hourly" 3, "Manually" 4 (exact, with case); any other text throws 9012 (empty message).
Frequency::Type FrequencyAtoI(const std::string& frequency);
// "Sunday" 0 ... "Saturday" 6 (exact, with case); -1 for any other text. Never throws.
int DayOfWeekAtoI(const std::string& dayOfWeek);

using FsFilterList = std::list<FsFilter>;
using FsFilterListPtr = boost::shared_ptr<FsFilterList>;

class BackupConfig {
 public:
  // One entry of the configuration's "Schedules" array. Each accessor reads its key with the property tree's
  // typed get, which throws boost::property_tree::ptree_error when the key is missing or does not convert.
  class Schedule {
   public:
    explicit Schedule(boost::property_tree::ptree entry);

    // "Frequency" through FrequencyAtoI (9012 for an unknown text).
    Frequency::Type GetFrequency() const;
    // "DayOfWeek" through DayOfWeekAtoI (-1 for an unknown name).
    int GetDayOfWeek() const;
    // "TimeOfDay": empty or "null" is midnight, else duration_from_string (UTC).
    boost::posix_time::time_duration GetTimeOfDay() const;
    // "HourlyInterval", an integer, as that many hours.
    boost::posix_time::time_duration GetHourlyInterval() const;
    // "InitialScheduledTime": empty is not-a-date-time, else time_from_string (UTC).
    boost::posix_time::ptime GetInitialScheduledTime() const;

    const boost::property_tree::ptree& GetTree() const { return mConfig; }

   private:
    boost::property_tree::ptree mConfig;
  };

  // Looks the id up in the holder's "BackupConfigurations" (the process-wide holder unless one is given; a given
  // holder must outlive the view). Throws 1005 "Backup configuration not found (<id>)" when no entry has the id;
  // an entry before the match without "Id" ends the walk with the property tree's error.
  explicit BackupConfig(const std::string& backupConfigurationId);
  BackupConfig(const std::string& backupConfigurationId, const Configuration& holder);
  // A view of the given entry, without a look-up; Load and Reload use the process-wide holder.
  explicit BackupConfig(const boost::property_tree::ptree& entry);

  // Replaces the copy with the first entry whose "Id" equals the id, byte for byte. False (copy kept) when none.
  bool Load(const std::string& backupConfigurationId);
  // Load with the view's own "Id".
  bool Reload();

  // "Id", "VolumeUri", "Name" (1007/1008 when missing or unconvertible).
  std::string GetId() const;
  std::string GetVolumeUri() const;
  std::string GetName() const;
  // "IsEnabled"; true when absent (1008 when not a boolean).
  bool IsEnabled() const;
  // Retention: "DaysToKeepOldFileVersions" (int) and "KeepOldFileVersionsIndefinitely" (bool); 1007/1008. A
  // negative number of days is refused (1008 "Retention refused: ...", logged at WARN).
  int GetDaysToKeepOldFileVersions() const;
  bool GetKeepOldFileVersionsIndefinitely() const;

  // The first entry of "Schedules", in document order, whose "Start" <= time <= "End" (an empty "End" means no
  // end; both bounds inclusive). Entries that cannot be read are logged at ERROR and skipped. Throws 2003 "could
  // not find schedule for the current time <time> in <schedules as JSON>" when none holds the time, 1007 when
  // "Schedules" is missing. A thread interruption passes.
  boost::property_tree::ptree GetSchedule(const boost::posix_time::ptime& time) const;
  // The entry in force at the current UTC time.
  boost::property_tree::ptree GetSchedule() const;

  // Replaces runTimes with the instants of "times", in document order (past times and duplicates kept). Each text
  // is cut to 19 characters and read as UTC (a zone suffix is ignored); a text that is not a date gives
  // 1970-01-01 00:00:00. A missing "times" leaves the list empty and throws 1007.
  void GetRunTimes(std::list<boost::posix_time::ptime>& runTimes) const;

  // The filters of the named array ("Pattern" and "Type" each), one trailing separator trimmed from each pattern
  // (a backslash when the pattern is longer than 3 characters, else a slash when it is at least 2 long). A missing
  // array throws the property tree's error; an unknown "Type" fails FsFilter's assertion (9001).
  FsFilterListPtr GetFilters(const std::string& listName) const;
  FsFilterListPtr GetInclusions() const;
  FsFilterListPtr GetExclusions() const;

  const boost::property_tree::ptree& GetTree() const { return mConfig; }

 private:
  const Configuration& GetHolder() const;

  boost::property_tree::ptree mConfig;
  const Configuration* mHolder;  // borrowed, outlives the view; null: the process-wide holder
};

}  // namespace zel
