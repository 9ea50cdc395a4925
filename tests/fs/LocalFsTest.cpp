// The portable directory operations of zel::LocalFs (over Boost.Filesystem), which a local file system uses
// until it has its own.

#include "fs/LocalFsTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>

#include <set>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::TempFolder;
using test::WriteRaw;

// Of the two names that look like side files only the lower-case one is hidden, so the suffix
// match is case-sensitive. The count looks at what is on disk and hides neither.
TEST(LocalFsTest, ListingsLeaveSideFilesOutButCountThem) {
  TempFolder folder("fs_portable");
  const stdfs::path root = folder.Get();
  WriteRaw(root / "a.bin", "a");
  WriteRaw(root / "a.bin.meta.json", R"({"Encrypted":false})");
  WriteRaw(root / "A.BIN.META.JSON", "{}");
  stdfs::create_directory(root / "sub");
  test::PortableListingFs fs(Path(root.string()));

  std::vector<FileStat> entries(1);  // appended to, not emptied
  fs.ListDirectory(Path(root.string()), entries);
  std::set<std::string> names;
  // Index 0 is the placeholder put in before the call, so the names start at 1.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    names.insert(entries[i].mPath.GetLeaf());
  }
  // One placeholder plus three listed names. The 4 of the next count is a different sum: two
  // files, two side-file names and the folder make 4 only because "a.bin" is one of the two files'
  // pair.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(names, (std::set<std::string>{"a.bin", "A.BIN.META.JSON", "sub"}));
  EXPECT_EQ(fs.GetNumItemsInDirectory(Path(root.string())), 4u);
  // A missing folder counts as empty here, while listing it is an error, as the rows below show.
  EXPECT_EQ(fs.GetNumItemsInDirectory(Path("missing")), 0u);
  test::ExpectError([&] { fs.GetNumItemsInDirectory(Path("a.bin")); }, ExCode::NotADirectory,
                    "Not a directory. {path=" + (root / "a.bin").string() + "}");

  const struct {
    const char* path;
    ExCode::Type code;
    std::string message;
  } failures[] = {
      {"missing", ExCode::NoSuchDirectory, "No such directory. {path=" + (root / "missing").string() + "}"},
      {"a.bin", ExCode::NotADirectory,
       "File exists where directory expected. {path=" + (root / "a.bin").string() + "}"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.path);
    // The error is rethrown on its way out, so the cause has to be read from the originating code
    // and text; the outer code only says Rethrown.
    const Exception e = test::ThrownError([&] { fs.ListDirectory(Path(failure.path), entries); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), failure.code);
    EXPECT_EQ(e.GetOriginatingDescription(), failure.message);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  }
}

TEST(LocalFsTest, PortableChanges) {
  TempFolder folder("fs_portable");
  const stdfs::path root = folder.Get();
  // The portable versions, which the local file system replaces with its own.
  test::PortableListingFs fs(Path(root.string()));
  WriteRaw(root / "a", "content");
  WriteRaw(root / "b", "other");

  // An existing destination is not overwritten, so the copy that succeeds needs the new name "c".
  EXPECT_THROW(fs.LocalFs::Copy(Path("a"), Path("b")), boost::filesystem::filesystem_error);
  fs.LocalFs::Copy(Path("a"), Path("c"));
  EXPECT_EQ(test::ReadRaw(root / "c"), "content");
  fs.LocalFs::Rename(Path("c"), Path("d"));
  EXPECT_FALSE(stdfs::exists(root / "c"));
  EXPECT_NO_THROW(fs.LocalFs::Delete(Path("never there")));
  // The 7 bytes of "content" have come from "a" through the copy "c" to the renamed "d".
  EXPECT_EQ(fs.LocalFs::GetFileSize(Path("d")), 7u);
  EXPECT_THROW(fs.LocalFs::GetFileSize(Path("missing")), boost::filesystem::filesystem_error);
  test::ExpectError([&] { fs.LocalFs::GetFileSize(AbstractFileRefPtr()); }, ExCode::AssertFailed, "ref != NULL");

  fs.LocalFs::MakeDir(Path("dir"));
  fs.LocalFs::MakeDir(Path("dir"));  // an existing folder is no error here
  EXPECT_TRUE(fs.LocalFs::IsDir(Path("dir")));
  EXPECT_FALSE(fs.LocalFs::IsDir(Path("missing")));
  WriteRaw(root / "dir" / "inside", "x");
  // The file "inside" makes the folder non-empty, which only the recursive form removes.
  EXPECT_THROW(fs.LocalFs::RemoveDir(Path("dir"), false), boost::filesystem::filesystem_error);
  fs.LocalFs::RemoveDir(Path("dir"), true);
  EXPECT_FALSE(stdfs::exists(root / "dir"));

  // The new name comes first and the existing file second; both names then share one file, hence a
  // link count of 2.
  fs.LocalFs::CreateLocalHardLink(Path("hard"), Path("a"));
  EXPECT_EQ(stdfs::hard_link_count(root / "a"), 2u);
  // Symbolic links take their paths as given, not from the working directory.
  fs.LocalFs::CreateSymlink(Path((root / "soft").string()), Path("a"), false);
  EXPECT_EQ(stdfs::read_symlink(root / "soft"), "a");
}

}  // namespace
}  // namespace zel
