// A bundle whose rows fail while the walk's batch of commits is open: the batch is lost whole, the run fails and
// commits nothing of it, also where the rollback itself fails, and the next run stores the tree again and restores it
// byte for byte.

#include "EngineTestSupport.h"

#include "foundation/Exception.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <strings.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::EngineWorld;
using test::NoiseBytes;
using test::RunResult;
using test::WriteFile;

// Hooks on every connection opened while they are installed (an SQLite auto extension): the SQL function
// bundle_rows_failing(), which opens the gate the walk waits at, and an authorizer that refuses to compile ROLLBACK
// while armed, so that a connection opened then can never roll a transaction back.
test::Gate* gBundleRowsFailing = nullptr;
std::atomic<bool> gRollbackRefused{false};

void BundleRowsFailing(sqlite3_context* context, int, sqlite3_value**) {
  if (gBundleRowsFailing != nullptr) {
    gBundleRowsFailing->Open();
  }
  sqlite3_result_int(context, 0);
}

int RefuseRollback(void*, int action, const char* first, const char*, const char*, const char*) {
  return action == SQLITE_TRANSACTION && gRollbackRefused.load() && first != nullptr &&
                 ::strcasecmp(first, "ROLLBACK") == 0
             ? SQLITE_DENY
             : SQLITE_OK;
}

int InstallBatchLossHooks(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_create_function(db, "bundle_rows_failing", 0, SQLITE_UTF8, nullptr, &BundleRowsFailing, nullptr, nullptr);
  sqlite3_set_authorizer(db, &RefuseRollback, nullptr);
  return SQLITE_OK;
}

class BatchLossHooks {
 public:
  explicit BatchLossHooks(test::Gate& gate) {
    gBundleRowsFailing = &gate;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InstallBatchLossHooks));
  }
  ~BatchLossHooks() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&InstallBatchLossHooks));
    gRollbackRefused = false;
    gBundleRowsFailing = nullptr;
  }
  BatchLossHooks(const BatchLossHooks&) = delete;
  BatchLossHooks& operator=(const BatchLossHooks&) = delete;
};

std::map<stdfs::path, std::string> FilesOfTree(EngineWorld& world) {
  std::map<stdfs::path, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(world.mTree.Get())) {
    if (entry.is_regular_file()) {
      files[entry.path()] = test::ReadRaw(entry.path());
    }
  }
  return files;
}

// The second run changes a file and adds one of 12 MiB, whose first 10 MiB fill a bundle during the walk, and files in
// a folder the walk reaches after it. Their reading waits until that bundle's rows have begun to fail (inside its
// commit, on an upload thread), so the batch is open and its walk still going when they do; the failing insert ends
// its statement alone, takes the whole transaction with it, or ends its statement on a connection that cannot roll
// back. The world's steady clock stands still during a run, so the walk's batch never commits for its interval: a
// machine slow enough to take two seconds before the rows fail commits nothing the test expects lost.
TEST(BatchLossTest, ABundleWhoseRowsFailInsideTheOpenBatchLosesTheBatchAndTheNextRunStoresTheTreeAgain) {
  const struct {
    const char* name;
    const char* raise;
    bool rollbackFails;
  } cases[] = {
      {"the statement fails", "abort", false},
      {"SQLite rolls the batch back", "rollback", false},
      {"the statement fails and no rollback can run", "abort", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    test::Gate rowsFailing;
    const BatchLossHooks hooks(rowsFailing);
    EngineWorld world;
    WriteFile(world.mTree / "a.txt", NoiseBytes(3000, 1));
    WriteFile(world.mTree / "b.txt", NoiseBytes(5000, 2));
    const RunResult first = world.RunBackup();
    ASSERT_TRUE(first.Succeeded());
    const std::string lastBundle = world.OpenVault()->Value("select max(bundleid) from bundles");
    world.OpenVault()->Exec("create trigger bundle_rows_fail before insert on blocks when new.bundleid > " +
                            lastBundle + " begin select bundle_rows_failing(); select raise(" + row.raise +
                            ", 'injected'); end;");

    WriteFile(world.mTree / "a.txt", NoiseBytes(3000, 3));
    WriteFile(world.mTree / "big.bin", NoiseBytes(12 << 20, 4));
    for (int i = 0; i < 5; ++i) {
      WriteFile(world.mTree / "later" / ("c" + std::to_string(i) + ".txt"), NoiseBytes(2000, 10 + i));
    }
    world.mSource->mBeforeOpen = [&rowsFailing](const Path& path) {
      if (path.GetText().find("/later/") != std::string::npos) {
        EXPECT_TRUE(rowsFailing.Wait()) << "the bundle's rows never failed";
      }
    };
    gRollbackRefused = row.rollbackFails;
    const RunResult lost = world.RunBackup();
    gRollbackRefused = false;
    world.mSource->mBeforeOpen = nullptr;
    ASSERT_FALSE(lost.Succeeded());

    // Nothing of the batch reached the file: no row of the run's bundles, no version of its snapshot, and the changed
    // file keeps its version of the first run.
    {
      auto db = world.OpenVault();
      EXPECT_EQ(db->Value("select count(*) from bundles where bundleid > " + lastBundle), "0");
      EXPECT_EQ(db->Value("select count(*) from blocks where bundleid > " + lastBundle), "0");
      EXPECT_EQ(db->Value("select count(*) from files where addedinsnapshotid = " + std::to_string(lost.snapshotId)),
                "0");
      EXPECT_EQ(db->Rows("select addedinsnapshotid, lastsnapshotid from files where filename = 'a.txt'"),
                std::vector<std::string>{std::to_string(first.snapshotId) + "|2000000000"});
      EXPECT_EQ(db->Value("PRAGMA quick_check"), "ok");
      db->Exec("drop trigger bundle_rows_fail;");
    }

    const RunResult next = world.RunBackup();
    ASSERT_TRUE(next.Succeeded());
    // A snapshot the failed run could not roll back (its rollback refused) is rolled back by the next opening.
    EXPECT_NE(
        world.OpenVault()->Value("select state from snapshots where snapshotid = " + std::to_string(lost.snapshotId)),
        "0");
    EXPECT_TRUE(test::RestoredFiles(world, next.snapshotId) == FilesOfTree(world));
  }
}

}  // namespace
}  // namespace zel
