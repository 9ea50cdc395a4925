#include "jobs/JobNames.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

bool Finds(const std::string& key, const std::string& name) {
  return name.find(key) != std::string::npos;
}

// A stop finds the job it names and no job whose identifier merely begins with the same text.
TEST(JobNamesTest, EachKeyFindsItsOwnJobOnly) {
  struct Row {
    const char* name;
    std::string key;
    std::string own;
    std::string other;
  };
  const Row rows[] = {
      {"restore 1 vs 12", RestoreStopKey("1"), RestoreTaskName("1", "cfg", 5), RestoreTaskName("12", "cfg", 5)},
      {"cleanup 1 vs 12", CleanupStopKey("1"), CleanupTaskName("1"), CleanupTaskName("12")},
      {"backup config 4 vs 42", BackupStopKey("7", "4"), ManualBackupTaskName("7", "4"),
       ManualBackupTaskName("7", "42")},
      {"backup 7 vs 70", BackupStopKey("7", "4"), ScheduledBackupTaskName("7", "4"),
       ScheduledBackupTaskName("70", "4")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(Finds(row.key, row.own));
    EXPECT_FALSE(Finds(row.key, row.other));
  }
  // The key of a backup finds its manual and its scheduled task alike.
  EXPECT_TRUE(Finds(BackupStopKey("7", "4"), ManualBackupTaskName("7", "4")));
  // The backup engine looks for any queued cleanup by the prefix.
  EXPECT_EQ(CleanupTaskName("8812").rfind(CLEANUP_TASK_PREFIX, 0), 0u);
  EXPECT_EQ(CleanupTaskName("8812"), "Cleanup cleanupid=8812 ");
  EXPECT_EQ(RestoreTaskName("42", "17", 9000000000LL),
            "Restore restore_id=42 with configuration_id = 17, snapshot_id = 9000000000");
  EXPECT_EQ(ManualBackupTaskName("305", "17"), "Manual backup with backup_id = 305 configuration_id = 17 ");
}

}  // namespace
}  // namespace zel
