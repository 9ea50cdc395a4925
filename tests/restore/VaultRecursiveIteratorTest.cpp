// The vault recursive iterator over a snapshot of Windows paths and two Unix folders: the selection under Folder and
// File filters, exclusions, roots, names in other spellings, no match, iterator equality, and the filters it refuses.

#include "restore/RestoreTestSupport.h"
#include "restore/VaultRecursiveIterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zel {
namespace {

using test::WindowsAttributes;
using ::testing::ElementsAreArray;

Path Win(const std::string& text) {
  return Path(text, PathStyle::Windows);
}

class VaultRecursiveIteratorTest : public ::testing::Test {
 protected:
  VaultRecursiveIteratorTest() {
    mWorld.AddDirectory(Win("C:\\"), "Data", WindowsAttributes());            // C:\Data
    mWorld.AddFile(Win("C:\\Data"), "a.txt", "a", WindowsAttributes());       // C:\Data\a.txt
    mWorld.AddFile(Win("c:\\data\\sub"), "b.txt", "b", WindowsAttributes());  // c:\data\sub\b.txt
    mWorld.AddFile(Win("C:\\Database"), "x", "x", WindowsAttributes());       // C:\Database\x
    mWorld.AddFile(Win("D:\\Other"), "y", "y", WindowsAttributes());          // D:\Other\y
    mWorld.AddDirectory(Win("C:\\Data\\sub"), "deep", WindowsAttributes());   // C:\Data\sub\deep
    // A decomposed spelling, as a copy from another system leaves it, in a case-sensitive tree.
    mWorld.AddFile(Path("/home/Cafe\xCC\x81"), "f", "f");  // /home/Café/f
    // The Kelvin sign, whose canonical form is the ASCII letter K.
    mWorld.AddFile(Path("/opt"), "\xE2\x84\xAA", "k");  // /opt/K
    mWorld.Finish();
    mDb->Open(Path(mWorld.DbFile().string()));
  }

  // The full paths the iterator yields under the filters ("Folder:..." or "File:..." each).
  std::vector<std::string> Select(const std::vector<std::string>& inclusions,
                                  const std::vector<std::string>& exclusions = {}) {
    VaultRecursiveIterator it(mDb, mWorld.mSnapshotId, mWorld.mConfigId, Filters(inclusions), Filters(exclusions));
    std::vector<std::string> paths;
    for (const VaultRecursiveIterator end; it != end; ++it) {
      paths.push_back(it->mFullPath.ToString());
    }
    return paths;
  }

  static FsFilterVectorPtr Filters(const std::vector<std::string>& specs) {
    auto filters = boost::make_shared<FsFilterVector>();
    for (const std::string& spec : specs) {
      const std::size_t colon = spec.find(':');
      filters->emplace_back(spec.substr(colon + 1), spec.substr(0, colon));
    }
    return filters;
  }

  test::RestoreWorld mWorld;
  boost::shared_ptr<VaultDb> mDb = boost::make_shared<VaultDb>();
};

TEST_F(VaultRecursiveIteratorTest, Selections) {
  struct Row {
    const char* name;
    std::vector<std::string> inclusions;
    std::vector<std::string> exclusions;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"everything, in file order",
       {},
       {},
       {"C:\\Data", "C:\\Data\\a.txt", "c:\\data\\sub\\b.txt", "C:\\Database\\x", "D:\\Other\\y", "C:\\Data\\sub\\deep",
        "/home/Cafe\xCC\x81/f", "/opt/\xE2\x84\xAA"}},
      {"a folder, its content at any depth and in any case",
       {"Folder:C:\\Data"},
       {},
       {"C:\\Data", "C:\\Data\\a.txt", "c:\\data\\sub\\b.txt", "C:\\Data\\sub\\deep"}},
      {"a folder given with a trailing separator",
       {"Folder:C:\\Data\\sub\\"},
       {},
       {"c:\\data\\sub\\b.txt", "C:\\Data\\sub\\deep"}},
      {"a folder given with two trailing separators",
       {"Folder:C:\\Data\\sub\\\\"},
       {},
       {"c:\\data\\sub\\b.txt", "C:\\Data\\sub\\deep"}},
      {"one file", {"File:C:\\Data\\a.txt"}, {}, {"C:\\Data\\a.txt"}},
      {"a drive root", {"Folder:D:\\"}, {}, {"D:\\Other\\y"}},
      {"the root of the Unix paths", {"Folder:/"}, {}, {"/home/Cafe\xCC\x81/f", "/opt/\xE2\x84\xAA"}},
      {"an exclusion wins", {"Folder:C:\\Data"}, {"File:C:\\DATA\\A.TXT", "Folder:C:\\Data\\sub"}, {"C:\\Data"}},
      {"no match", {"Folder:E:\\"}, {}, {}},
      // An exclusion covers every spelling of the name it gives; the case stays that of a case-sensitive tree.
      {"a composed folder exclusion", {"Folder:/home"}, {"Folder:/home/Caf\xC3\xA9"}, {}},
      {"a composed file exclusion", {"Folder:/home"}, {"File:/home/Caf\xC3\xA9/f"}, {}},
      {"an exclusion in another case", {"Folder:/home"}, {"Folder:/home/caf\xC3\xA9"}, {"/home/Cafe\xCC\x81/f"}},
      {"a composed inclusion", {"Folder:/home/Caf\xC3\xA9"}, {}, {"/home/Cafe\xCC\x81/f"}},
      // An ASCII text and its canonical equivalent differ in length.
      {"an ASCII name for its canonical equivalent", {"File:/opt/K"}, {}, {"/opt/\xE2\x84\xAA"}},
      {"the same as a folder", {"Folder:/opt/K"}, {}, {"/opt/\xE2\x84\xAA"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(Select(row.inclusions, row.exclusions), ElementsAreArray(row.expected));
  }
}

TEST_F(VaultRecursiveIteratorTest, EqualityTellsOnlyTheEnd) {
  VaultRecursiveIterator first(mDb, mWorld.mSnapshotId, mWorld.mConfigId, Filters({}), Filters({}));
  VaultRecursiveIterator second(mDb, mWorld.mSnapshotId, mWorld.mConfigId, Filters({"File:D:\\Other\\y"}), Filters({}));
  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first == VaultRecursiveIterator());
  const VaultRecursiveIterator end;
  test::ExpectError([&] { *end; }, ExCode::AssertFailed, "!mIsEnd");
}

TEST_F(VaultRecursiveIteratorTest, RefusedFilters) {
  test::ExpectError([&] { Select({"Wildcard:*.txt"}); }, ExCode::NotSupported,
                    "Wildcard filters are not supported {pattern=*.txt}");
  test::ExpectError([&] { Select({}, {"Wildcard:C:\\*"}); }, ExCode::NotSupported,
                    "Wildcard filters are not supported {pattern=C:\\*}");
  test::ExpectError([&] { VaultRecursiveIterator it(mDb, mWorld.mSnapshotId, mWorld.mConfigId, Filters({}), nullptr); },
                    ExCode::AssertFailed, "filter");
  test::ExpectError([&] { VaultRecursiveIterator it(mDb, mWorld.mSnapshotId, "", Filters({}), Filters({})); },
                    ExCode::AssertFailed, "!mBackupConfigId.empty()");
}

// More files than a page: the selection runs on across the pages' ends, in file order, and tells how many records
// it passed over before each file it yields.
TEST(VaultRecursiveIteratorPagesTest, ASelectionSpansPages) {
  test::RestoreWorld world;
  std::vector<std::string> expected;
  std::vector<std::uint64_t> passedOver;
  for (std::size_t i = 0; i < 2 * VaultRecursiveIterator::PAGE_FILES + 50; ++i) {
    const std::string folder = "/d" + std::to_string(i % 3);
    world.AddFile(Path(folder), "f" + std::to_string(i), "x");
    if (folder != "/d1") {
      expected.push_back(folder + "/f" + std::to_string(i));
      passedOver.push_back((i + 1) / 3);
    }
  }
  world.Finish();
  const auto db = boost::make_shared<VaultDb>();
  db->Open(Path(world.DbFile().string()));
  auto none = boost::make_shared<FsFilterVector>();
  auto exclusions = boost::make_shared<FsFilterVector>();
  exclusions->emplace_back("/d1", "Folder");
  std::vector<std::string> paths;
  std::vector<std::uint64_t> passed;
  for (VaultRecursiveIterator it(db, world.mSnapshotId, world.mConfigId, none, exclusions), end; it != end; ++it) {
    if (it->mType == VaultFileType::File) {
      paths.push_back(it->mFullPath.ToString());
      passed.push_back(it.PassedOver());
    }
  }
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(passed, passedOver);
}

}  // namespace
}  // namespace zel
