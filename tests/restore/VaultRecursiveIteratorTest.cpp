// The vault recursive iterator over a snapshot of Windows paths and two Unix folders: the selection under Folder and
// File filters, exclusions, roots, names in other spellings, no match, iterator equality, and the filters it refuses;
// over snapshots of several pages: the records read ahead are the database cursor's, and its failures reach the walk
// in their place.

#include "restore/RestoreTestSupport.h"
#include "restore/VaultRecursiveIterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace zel {
namespace {

using test::WindowsAttributes;
using ::testing::ElementsAreArray;

Path Win(const std::string& text) {
  return Path(text, PathStyle::Windows);
}

// Filters from "Folder:..." or "File:..." each.
FsFilterVectorPtr Filters(const std::vector<std::string>& specs) {
  auto filters = boost::make_shared<FsFilterVector>();
  for (const std::string& spec : specs) {
    const std::size_t colon = spec.find(':');
    filters->emplace_back(spec.substr(colon + 1), spec.substr(0, colon));
  }
  return filters;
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

// Everything a record carries to the walk, and how many records were passed over before it.
std::string Describe(const VaultFile& file, std::uint64_t passedOver) {
  std::ostringstream out;
  out << file.mFileId << ' ' << file.mDirectoryId << ' ' << file.mFullPath.ToString() << ' '
      << file.mFullPath.GetStyle() << ' ' << file.mParentPath.ToString() << ' ' << file.mName << ' ' << file.mType
      << ' ' << static_cast<std::uint64_t>(file.mSize) << ' ' << static_cast<std::uint64_t>(file.mDataOffset) << ' '
      << file.mDigest << ' ' << file.mAddedInSnapshotId << ' ' << file.mBackupConfigurationId << ' ' << file.mDeviceId
      << ' ' << file.mDeviceFileId << ' ' << file.mAttributes.ToJson() << ' ' << file.mNotValid << ' '
      << (file.mHasInlineData ? file.mData.ToString(static_cast<std::uint64_t>(file.mSize), 0) : "-") << ' '
      << file.mUnreadableCode << ' ' << file.mUnreadable << " passed " << passedOver;
  return out.str();
}

// What a walk was given: its records, then the failure that ended it, if one did.
struct WalkRecord {
  std::vector<std::string> records;
  std::optional<Exception> failure;
};

// The records the database's own cursor gives page after page, as the iterator read them before it read ahead,
// through the same selection.
WalkRecord MainCursor(VaultDb& db, const test::RestoreWorld& world, const FsFilterVectorPtr& inclusions,
                      const FsFilterVectorPtr& exclusions) {
  WalkRecord walk;
  std::vector<VaultFile> page(VaultRecursiveIterator::PAGE_FILES);
  std::uint64_t passedOver = 0;
  for (std::int64_t last = INVALID_FILE_ID;;) {
    std::size_t read = 0;
    try {
      read = db.GetNextRestoreFiles(world.mSnapshotId, world.mConfigId, last, page);
    } catch (const Exception& e) {
      walk.failure = e;
      return walk;
    }
    if (read == 0) {
      return walk;
    }
    for (std::size_t i = 0; i < read; ++i) {
      const bool included = inclusions->empty() || VaultRecursiveIterator::IsInFilter(page[i], inclusions);
      if (included && !VaultRecursiveIterator::IsInFilter(page[i], exclusions)) {
        walk.records.push_back(Describe(page[i], passedOver));
      } else {
        ++passedOver;
      }
    }
    last = page[read - 1].mFileId;
  }
}

// The same records in the same order; a difference is shown at the first record that differs.
void ExpectSameRecords(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a != actual.end() || e != expected.end()) {
    ADD_FAILURE() << "the records differ from record " << (a - actual.begin()) << " of " << actual.size() << " ("
                  << expected.size() << " expected):\n  " << (a != actual.end() ? *a : "(none)") << "\nexpected\n  "
                  << (e != expected.end() ? *e : "(none)");
  }
}

WalkRecord Walk(const boost::shared_ptr<VaultDb>& db, const test::RestoreWorld& world,
                const FsFilterVectorPtr& inclusions, const FsFilterVectorPtr& exclusions) {
  WalkRecord walk;
  try {
    for (VaultRecursiveIterator it(db, world.mSnapshotId, world.mConfigId, inclusions, exclusions), end; it != end;
         ++it) {
      walk.records.push_back(Describe(*it, it.PassedOver()));
    }
  } catch (const Exception& e) {
    walk.failure = e;
  }
  return walk;
}

// Folders of 100 items each; every tenth item a folder and every tenth a Windows file, the others files of 0 to 89
// bytes kept in their rows.
void AddPages(test::RestoreWorld& world, std::size_t items) {
  for (std::size_t i = 0; i < items; ++i) {
    const std::string folder = std::to_string(i / 100);
    const std::string name = "item-" + std::to_string(i);
    if (i % 10 == 3) {
      world.AddDirectory(Path("/p" + folder), name);
    } else if (i % 10 == 7) {
      world.AddFile(Win("C:\\w" + folder), name, "windows " + name, WindowsAttributes());
    } else {
      world.AddFile(Path("/p" + folder), name, std::string(i % 90, static_cast<char>('a' + i % 26)));
    }
  }
}

TEST(VaultRecursiveIteratorPagesTest, ReadAheadYieldsTheMainCursorsRows) {
  test::RestoreWorld world;
  AddPages(world, 3 * VaultRecursiveIterator::PAGE_FILES + 40);
  world.Finish();
  // Rows of the table that are not the snapshot's (another configuration, a version retired before it), which the
  // cursor's pages pass by, and rows that cannot be read whole.
  world.Sql(
      "update files set backupconfigurationid='other' where fileid % 13 = 0;"
      "update files set lastsnapshotid=" +
      std::to_string(world.mSnapshotId - 1) +
      " where fileid % 17 = 0;"
      "update files set metadata='[1]' where fileid % 19 = 0;");
  const auto db = boost::make_shared<VaultDb>();
  db->Open(Path(world.DbFile().string()));
  const struct {
    const char* name;
    std::vector<std::string> inclusions;
    std::vector<std::string> exclusions;
  } rows[] = {
      {"everything", {}, {}},
      // 300 records one after the other: more than a page passed over whole.
      {"pages passed over", {}, {"Folder:/p3", "Folder:/p4", "Folder:/p5"}},
      {"two folders", {"Folder:/p1", "Folder:C:\\w6"}, {"File:/p1/item-150"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const FsFilterVectorPtr inclusions = Filters(row.inclusions);
    const FsFilterVectorPtr exclusions = Filters(row.exclusions);
    const WalkRecord expected = MainCursor(*db, world, inclusions, exclusions);
    ASSERT_FALSE(expected.failure) << expected.failure->GetFullDescription();
    ASSERT_FALSE(expected.records.empty());
    const WalkRecord walk = Walk(db, world, inclusions, exclusions);
    ASSERT_FALSE(walk.failure) << walk.failure->GetFullDescription();
    ExpectSameRecords(walk.records, expected.records);
  }
}

// A leaf page of the files table in the middle of the cursor, which cannot be read; and a database file that cannot
// be opened a second time once the database's connection has it open.
TEST(VaultRecursiveIteratorPagesTest, ReadFailuresArePassedOn) {
  test::RestoreWorld world;
  AddPages(world, 3 * VaultRecursiveIterator::PAGE_FILES);
  world.Finish();
  const std::string file = world.DbFile().string();
  {
    test::RawDb raw(file);
    const std::vector<std::string> leaves =
        raw.Rows("select pageno from dbstat where name='files' and pagetype='leaf' order by path;");
    ASSERT_GE(leaves.size(), 3u);
    const std::int64_t pageSize = std::stoll(raw.Value("pragma page_size;"));
    // A page type no b-tree page has, in the middle leaf: every read that reaches it fails.
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp((std::stoll(leaves[leaves.size() / 2]) - 1) * pageSize);
    bytes.put('\x00');
    ASSERT_TRUE(bytes.good());
  }
  const auto db = boost::make_shared<VaultDb>();
  db->Open(Path(file));
  const FsFilterVectorPtr none = Filters({});
  const WalkRecord expected = MainCursor(*db, world, none, none);
  ASSERT_TRUE(expected.failure);
  ASSERT_FALSE(expected.records.empty());
  const WalkRecord walk = Walk(db, world, none, none);
  ASSERT_TRUE(walk.failure);
  ExpectSameRecords(walk.records, expected.records);
  EXPECT_EQ(walk.failure->GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_EQ(walk.failure->GetOriginatingDescription(), expected.failure->GetOriginatingDescription());
  EXPECT_EQ(walk.failure->GetErrorCode(), expected.failure->GetErrorCode());
  {
    // At the last record before the failure, every further step fails alike.
    VaultRecursiveIterator it(db, world.mSnapshotId, world.mConfigId, none, none);
    for (std::size_t i = 1; i < walk.records.size(); ++i) {
      ++it;
    }
    EXPECT_EQ(Describe(*it, it.PassedOver()), walk.records.back());
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(test::ThrownError([&] { ++it; }).GetOriginatingErrorCode(), ExCode::Database);
    }
  }

  // The database's connection goes on with the file it has open; the iterator cannot open it again.
  std::filesystem::rename(file, file + ".moved");
  const WalkRecord moved = Walk(db, world, none, none);
  ASSERT_TRUE(moved.failure);
  EXPECT_TRUE(moved.records.empty());
  EXPECT_EQ(moved.failure->GetOriginatingErrorCode(), ExCode::Database);
}

}  // namespace
}  // namespace zel
