// The restore engine over vaults built item by item: a tree restored whole with its events, progress and report;
// the item and file rules (overwrite, earlier files and names left by a crashed run, integrity failures, links,
// unknown types, blocks marked not valid); the walk's free-space checks, filters and destination mapping; a stop
// in the middle of a large file; paths and links from the vault that would lead out of the destination.

#include "restore/RestoreTestSupport.h"

#include "bundles/VolumeManager.h"
#include "support/LogCapture.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <sys/stat.h>

namespace zel {
namespace {

using test::Brief;
using test::LogCapture;
using test::ReadRaw;
using test::RestoreRun;
using test::RestoreWorld;
using test::TreeContents;
using test::UnixAttributes;
using test::WriteRaw;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Noise(std::size_t size, std::uint64_t seed) {
  return test::Incompressible(size, seed);
}

class RestoreEngineTest : public ::testing::Test {
 protected:
  RestoreWorld mWorld;
};

TEST_F(RestoreEngineTest, ATreeIsRestoredWhole) {
  const std::string big = Noise(5 * test::kBlockBytes + 123, 1);
  const std::string shared = Noise(2 * test::kBlockBytes, 2) + big.substr(0, test::kBlockBytes);
  mWorld.AddDirectory(Path("/src"), "docs");
  mWorld.AddFile(Path("/src/docs"), "big.bin", big, UnixAttributes(0100640, 1650000123));
  mWorld.AddFile(Path("/src/docs"), "small.txt", "in line");
  mWorld.AddFile(Path("/src/docs"), "empty", "");
  mWorld.AddFile(Path("/src/other"), "shared.bin", shared);  // its last block is big.bin's first
  mWorld.AddLink(Path("/src/docs"), "to-big", "big.bin", false);
  mWorld.AddLink(Path("/src"), "to-docs", "docs", true);
  mWorld.Finish();

  const std::unique_ptr<RestoreRun> run = mWorld.Restore();
  ASSERT_TRUE(run->Succeeded()) << (run->error ? run->error->GetFullDescription() : "interrupted");
  EXPECT_THAT(run->Errors(), ElementsAre());
  const std::map<std::string, std::string> expected = {
      {"src", "D"},
      {"src/docs", "D"},
      {"src/docs/big.bin", Brief(big)},
      {"src/docs/small.txt", Brief("in line")},
      {"src/docs/empty", Brief("")},
      {"src/docs/to-big", "L big.bin"},
      {"src/other", "D"},
      {"src/other/shared.bin", Brief(shared)},
      {"src/to-docs", "L docs"},
  };
  EXPECT_EQ(TreeContents(mWorld.Destination()), expected);
  struct stat status {};
  ASSERT_EQ(::stat(mWorld.Restored("/src/docs/big.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_mtime, 1650000123);

  EXPECT_EQ(run->report.mFilesRestored, 7);
  EXPECT_EQ(run->report.mBytesRestored, big.size() + shared.size() + 7);
  EXPECT_EQ(run->bytesRemaining, 0u);
  EXPECT_EQ(run->fileCount, 7u);
  EXPECT_THAT(run->events, ElementsAre("VaultDbDownloadInProgress request-9", "VaultDbDownloadCompleted request-9",
                                       "RestoreInProgress "));
  ASSERT_GE(run->progress.size(), 2u);
  EXPECT_THAT(run->progress.front(), HasSubstr("\"BytesCompleted\":0"));
  EXPECT_THAT(run->progress.back(), HasSubstr("\"BytesRemaining\":0"));
}

}  // namespace
}  // namespace zel
