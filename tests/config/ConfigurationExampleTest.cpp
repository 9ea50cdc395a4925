// The example document of docs/configuration.md, read through the readers the agent uses, so that the example
// and the reference cannot drift from the code.
#include "config/BackupConfig.h"
#include "config/BackupSchedule.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"

#include "HolderTestSupport.h"
#include "support/TestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;
namespace bpt = boost::posix_time;
using zel::BackupConfig;
using zel::FsFilter;

// STOW_DOCS_EXAMPLES comes from the build as the directory of the examples, so the tests read the
// published file itself and not a copy.
const std::string kExample = std::string(STOW_DOCS_EXAMPLES) + "/configuration.json";
// Has to equal the "Uri" of the example's only volume character for character, since the getters
// below are compared with it as plain strings.
const std::string kVolumeUri = "zel://storage.example.net/v1/AUTH_account-1/vault-main";

// GoogleTest builds a new fixture for each test, so each starts with its own holder, freshly
// loaded from the example.
class ConfigurationExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file that cannot be opened gives an empty text, which the load refuses. The assertion
    // below then prints the path, and the test body is not run.
    std::ifstream in(kExample, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(mHolder.Get().LoadConfiguration(text)) << kExample;
  }

  zel::Configuration& Holder() { return mHolder.Get(); }

 private:
  // Private, so the test bodies, which are subclasses of the fixture, reach the configuration
  // through Holder().
  zel::test::TestHolder mHolder;
};

TEST_F(ConfigurationExampleTest, SystemPreferencesAndVolumeReadAsDocumented) {
  // The dots in the keys below step down through nested objects. A key missing from the example
  // makes get throw, which fails the test.
  const pt::ptree preferences = Holder().GetSection("SystemPreferences");
  EXPECT_EQ(preferences.get<std::string>("Logging.Level"), "INFO");
  EXPECT_EQ(preferences.get<int>("BackupControls.DisableVss"), 1);
  EXPECT_EQ(preferences.get<int>("Environment.MinimumDiskSpaceMb.Restore"), 2048);
  EXPECT_EQ(preferences.get<std::string>("Jup.Channel"), "agents/4711");
  EXPECT_EQ(preferences.get<int>("Jup.Heartbeat.Interval.Idle"), 3600000);

  const pt::ptree volumes = Holder().GetSection("Volumes");
  // Fatal on purpose: front() below has no meaning on an empty tree.
  ASSERT_EQ(volumes.size(), 1u);
  // Array elements are stored in a ptree as pairs with an empty key, so the volume object is the
  // second member.
  const zel::VolumeConfig volume(zel::Path("/var/cache/stowagent"), volumes.front().second);
  EXPECT_EQ(volume.GetUri(), kVolumeUri);
  EXPECT_TRUE(volume.IsEncryptionEnabled());
  EXPECT_EQ(volume.GetBackupVaultId(), "3f6b7c2e-8d4a-4e1f-b5c9-0a2d6e8f1b37");
  EXPECT_EQ(volume.GetDataServicesDomain(), "data.example.net");
  // Split at "/" and counted from 0, the address gives "zel:", "", the host, "v1", the account as
  // piece 4 and the container as piece 5.
  EXPECT_EQ(volume.GetUriToken4(), "AUTH_account-1");
  EXPECT_EQ(volume.GetUriToken5(), "vault-main");
  // The failover host is a storage host of the configuration too; the password never reaches the sanitised text.
  EXPECT_TRUE(zel::IsConfiguredStorageHost("STORAGE-2.example.net", Holder()));
  // A configured volume is the whole address of "Uri" or "FailoverUri": scheme and host in any case, the account and
  // the container as written.
  const struct {
    const char* uri;
    bool configured;
  } volumeRows[] = {
      {"zel://storage.example.net/v1/AUTH_account-1/vault-main", true},
      {"ZEL://Storage-2.Example.NET/v1/AUTH_account-1/vault-main", true},
      {"zel://storage.example.net/v1/AUTH_account-2/vault-main", false},
      {"zel://storage.example.net/v1/AUTH_account-1/vault-main-2", false},
      {"zel://storage.example.net/v1/AUTH_account-1/VAULT-MAIN", false},
      {"zel://storage.example.net/v2/AUTH_account-1/vault-main", false},
      {"zel://storage.example.net/v1/AUTH_account-1/vault-main/", false},
      {"storage.example.net/v1/AUTH_account-1/vault-main", false},
      {"", false},
  };
  for (const auto& row : volumeRows) {
    EXPECT_EQ(zel::IsConfiguredVolume(row.uri, Holder()), row.configured) << row.uri;
  }
  // Looks for the key name, so an entry left in with a blanked value would fail too.
  EXPECT_EQ(Holder().GetSanitizedConfigurationJson().find("Password"), std::string::npos);
  // An encrypted volume is usable only with a password the agent holds (none here).
  zel::test::ExpectError([&] { zel::VolumeConfig(zel::Path("/var/cache/stowagent"), kVolumeUri, Holder()); },
                         zel::ExCode::MalformedData, "Missing password for encrypted volume");
}

TEST_F(ConfigurationExampleTest, BackupConfigurationFiltersRetentionAndRunTimes) {
  // "42" picks the backup configuration out of the loaded document by its identifier.
  const BackupConfig config("42", Holder());
  EXPECT_EQ(config.GetName(), "Home folders");
  EXPECT_TRUE(config.IsEnabled());
  EXPECT_EQ(config.GetVolumeUri(), kVolumeUri);
  EXPECT_EQ(config.GetDaysToKeepOldFileVersions(), 30);
  EXPECT_FALSE(config.GetKeepOldFileVersionsIndefinitely());

  struct Filter {
    std::string pattern;
    FsFilter::Type type;
  };
  // Compares in order, pattern and type. The size assertion keeps the iterator from running past
  // the end; it leaves only this lambda, so the caller carries on.
  const auto expectFilters = [](const zel::FsFilterListPtr& actual, const std::vector<Filter>& expected) {
    ASSERT_EQ(actual->size(), expected.size());
    auto filter = actual->begin();
    for (const Filter& want : expected) {
      EXPECT_EQ(filter->GetPattern(), want.pattern);
      EXPECT_EQ(filter->GetType(), want.type);
      ++filter;
    }
  };
  // One trailing separator of a pattern goes.
  expectFilters(config.GetInclusions(), {{"/home", FsFilter::Folder}, {"/etc/fstab", FsFilter::File}});
  expectFilters(config.GetExclusions(),
                {{"/home/ada/.cache", FsFilter::Folder}, {"/home/ada/.bash_history", FsFilter::File}});

  std::list<bpt::ptime> runTimes;
  config.GetRunTimes(runTimes);
  // List equality covers count and order as well as the times.
  EXPECT_EQ(runTimes, (std::list<bpt::ptime>{bpt::time_from_string("2025-07-06 03:00:00"),
                                             bpt::time_from_string("2025-07-13 00:00:00")}));
}

TEST_F(ConfigurationExampleTest, EachScheduleEntryGivesItsNextRun) {
  const BackupConfig config("42", Holder());
  struct Row {
    const char* now;
    zel::Frequency::Type frequency;
    const char* next;
  };
  // Each moment selects a different schedule entry. In the last row, Wednesday 2 July plus four
  // days is Sunday 6 July, the first run time expected in the test above.
  const Row rows[] = {
      {"2024-05-05 12:00:00", zel::Frequency::Daily, "2024-05-06 02:30:00"},
      {"2025-03-01 01:00:00", zel::Frequency::Hourly, "2025-03-01 06:00:00"},
      {"2025-07-02 12:00:00", zel::Frequency::Weekly, "2025-07-06 03:00:00"},  // a Wednesday; next Sunday
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    const bpt::ptime now = bpt::time_from_string(row.now);
    const BackupConfig::Schedule entry(config.GetSchedule(now));
    EXPECT_EQ(entry.GetFrequency(), row.frequency);
    bpt::time_duration interval;
    bpt::ptime next;
    // Starts as true so that the check below proves the call set it to false. Likewise, next
    // starts as not-a-date-time, which equals no expected time.
    bool manual = true;
    // Fills interval, next and manual. neg_infin sorts before every real time, so it cannot push
    // the next run later.
    zel::BackupSchedule::GetRunParameters(entry, interval, next, manual, bpt::neg_infin, now);
    EXPECT_EQ(next, bpt::time_from_string(row.next));
    EXPECT_FALSE(manual);
  }
}

}  // namespace
