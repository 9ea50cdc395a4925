// The record of the folders a restore made: what a change that failed while it was written leaves in the file.

#include "restore/MadeFolderRecord.h"

#include "restore/RestoreTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;

// An appended line the disk took only in part (full, with no newline written) is not trusted as the end of the file:
// the next change writes the file whole again, so that its line does not join the broken one, and a record read
// afresh holds every folder recorded but the one whose change failed (an addition synced or not, or a removal).
TEST(MadeFolderRecordTest, AChangeWrittenInPartLeavesTheNextOneWhole) {
  enum class Change { AddSynced, AddUnsynced, Remove };
  const struct {
    const char* name;
    Change change;
    const char* partLine;  // what the disk took of the change's line
  } rows[] = {
      {"an addition synced", Change::AddSynced, "+ 7 102 2f64"},
      {"an addition not synced", Change::AddUnsynced, "+ 7 102 2f64"},
      {"a removal", Change::Remove, "- 7 101 2f"},
  };
  const AbstractFs::FolderIdentity a{true, 7, 100};
  const AbstractFs::FolderIdentity b{true, 7, 101};
  const AbstractFs::FolderIdentity c{true, 7, 102};
  const AbstractFs::FolderIdentity d{true, 7, 103};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempFolder folder("made-folder-record");
    const stdfs::path file = folder.Get() / MadeFolderRecord::FILE_NAME;
    auto fs = boost::make_shared<test::DestinationFs>(Path(folder.Get().string()));
    MadeFolderRecord record(fs);
    record.Add(a, "/d/a");
    record.Add(b, "/d/b");
    bool failed = false;
    fs->beforeWrite = [&](const Path& path) {
      if (!failed && path.GetLeaf() == MadeFolderRecord::FILE_NAME) {
        failed = true;
        std::ofstream(file, std::ios::binary | std::ios::app) << row.partLine;
        ZEL_THROW(ExCode::OsCallFailed, "WRITE failed with No space left on device (28)");
      }
    };
    switch (row.change) {
      case Change::AddSynced:
        test::ExpectError([&] { record.Add(c, "/d/c"); }, ExCode::OsCallFailed);
        break;
      case Change::AddUnsynced:
        test::ExpectError([&] { record.Add(c, "/d/c", false); }, ExCode::OsCallFailed);
        break;
      case Change::Remove:
        test::ExpectError([&] { record.Remove(b, "/d/b"); }, ExCode::OsCallFailed);
        break;
    }
    ASSERT_TRUE(failed);
    fs->beforeWrite = nullptr;
    record.Add(d, "/d/d", false);
    record.Sync();
    EXPECT_EQ(ReadRaw(file).find(std::string(row.partLine) + "+"), std::string::npos) << ReadRaw(file);

    MadeFolderRecord again(fs);
    EXPECT_TRUE(again.Contains(a, "/d/a"));
    EXPECT_TRUE(again.Contains(b, "/d/b"));
    EXPECT_FALSE(again.Contains(c, "/d/c"));
    EXPECT_TRUE(again.Contains(d, "/d/d")) << ReadRaw(file);
  }
}

}  // namespace
}  // namespace zel
