/*
 * Checks reading and writing whole files, and then prefix and suffix tests on paths. Each file
 * test works in a temporary folder of its own and prepares or inspects files with plain streams,
 * so the functions under test are not used to prove themselves. The write tests look at the whole
 * folder as well as the target, which shows both that old contents survive a failure and that no
 * temporary file remains. The path tests only compare text and never touch the disk.
 */
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace fs = boost::filesystem;

class WholeFileTest : public ::testing::Test {
 protected:
  void TearDown() override { mTemp.Remove(); }

  // Takes names with slashes too, such as "a/b/c", and creates nothing.
  std::string At(const std::string& name) const { return (mFolder / name).string(); }

  static std::string ReadDirectly(const std::string& path) {
    // A file that cannot be opened reads as an empty string here, so a check against non-empty
    // contents fails as it should.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void WriteDirectly(const std::string& path, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text has been
    // written out before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned Mode(const std::string& path) {
    struct stat status;
    // An ASSERT cannot be used here because it returns without a value, and this function has to
    // return one.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return status.st_mode & 07777;
  }
  // Lists the direct entries of the folder, hidden ones included, so a leftover temporary beside
  // the target is noticed.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mFolder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Has to stay above mFolder, which is initialized from it: members are initialized in the order
  // of their declaration.
  test::TempFolder mTemp{"WholeFileTest"};
  const fs::path mFolder{mTemp.Get().string()};
};

std::string Bytes(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // 31 is odd, so any 256 bytes in a row contain each value once, zero included. The contents
    // begin 7, 38, 69.
    text[i] = static_cast<char>((i * 31 + 7) % 256);
  }
  return text;
}

TEST_F(WholeFileTest, RoundTripsEveryByte) {
  // Empty, one byte, both neighbours of 4096 and 4096 itself, and a size that needs more than two
  // such blocks.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 10000u}) {
    SCOPED_TRACE(size);
    const std::string file = At("data-" + std::to_string(size));
    const std::string contents = Bytes(size);
    ASSERT_TRUE(WriteWholeFile(contents, Path(file), false));
    EXPECT_EQ(ReadDirectly(file), contents);
    // Earlier contents must be replaced, not added to; with the empty file nothing may be left of
    // this text.
    std::string read = "stale";
    ASSERT_TRUE(ReadWholeFile(Path(file), read));
    EXPECT_EQ(read, contents);
  }
}

TEST_F(WholeFileTest, ReadFailuresAnswerFalse) {
  fs::create_directory(mFolder / "folder");
  // This file is readable, so the last check below can fail only because its sink throws, and that
  // exception must come back as false instead of escaping.
  WriteDirectly(At("present"), "abc");
  struct Row {
    std::string name;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"missing file", At("missing")},
      {"missing folder", At("nowhere/missing")},
      {"a folder", At("folder")},
      {"empty path", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string contents = "stale";
    EXPECT_FALSE(ReadWholeFile(Path(row.path), contents));
    // A failed read still empties the string, so a caller never mistakes old text for the file's
    // contents.
    EXPECT_EQ(contents, "");
  }
  // Contents that cannot grow end the read.
  EXPECT_FALSE(ReadWholeFileChunks(Path(At("present")), [](const char*, std::size_t) { throw std::bad_alloc(); }));
}

TEST_F(WholeFileTest, OverwriteDecidesOverAnExistingFile) {
  struct Row {
    bool overwrite;
    bool result;
    std::string after;
  };
  for (const Row& row : {Row{false, false, "old"}, Row{true, true, "new"}}) {
    SCOPED_TRACE(row.overwrite);
    const std::string file = At("target");
    // Puts the old file back for each row, since the row before may have changed it.
    WriteDirectly(file, "old");
    EXPECT_EQ(WriteWholeFile("new", Path(file), row.overwrite), row.result);
    EXPECT_EQ(ReadDirectly(file), row.after);
    EXPECT_EQ(Names(), std::set<std::string>{"target"}) << "no temporary left behind";
  }
  // Without overwrite, anything at the name counts, a dangling link too; the link is left as it was.
  fs::create_symlink(mFolder / "nothing", mFolder / "link");
  // A check that follows links would find nothing behind this one and would go on to write.
  EXPECT_FALSE(WriteWholeFile("new", Path(At("link")), false));
  // Nor may the write go through the link and create the file it points to.
  EXPECT_FALSE(fs::exists(mFolder / "nothing"));
}

TEST_F(WholeFileTest, CreatesMissingFoldersAndPrivateFiles) {
  const std::string file = At("a/b/c/secret.json");
  ASSERT_TRUE(WriteWholeFile("{}", Path(file), false));
  EXPECT_EQ(ReadDirectly(file), "{}");
  EXPECT_EQ(Mode(file), 0600u);
  // The folders made on the way are open to their owner alone, the first as well as the last.
  EXPECT_EQ(Mode(At("a")), 0700u);
  EXPECT_EQ(Mode(At("a/b/c")), 0700u);

  // A replaced file is private as well, whatever the old one allowed.
  const std::string shared = At("shared");
  WriteDirectly(shared, "old");
  // Sets the mode explicitly, since the mode of a newly written file depends on the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_TRUE(WriteWholeFile("new", Path(shared), true));
  EXPECT_EQ(Mode(shared), 0600u);

  // A folder that cannot be created: a regular file stands in its place.
  EXPECT_FALSE(WriteWholeFile("x", Path(At("shared/inner/file")), true));
  // The failed attempt must not damage the file that stands in the way.
  EXPECT_EQ(ReadDirectly(shared), "new");
}

// Lowers the file-size limit so that a write fails part-way, as on a full disk; SIGXFSZ is ignored so that the
// write reports EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  // The limit and the signal handler belong to the whole process, so an object of this class
  // should live only around the write that is meant to fail. The signal is ignored before the
  // limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &mOld);
    mOldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = mOld;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again in the destructor.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &mOld);
    ::signal(SIGXFSZ, mOldHandler);
  }

 private:
  // The settings found at construction, which the destructor puts back.
  rlimit mOld{};
  sighandler_t mOldHandler;
};

TEST_F(WholeFileTest, FailedWriteLeavesTheOldFile) {
  const std::string file = At("bootstrap.json");
  WriteDirectly(file, "old contents");
  // Declared outside the block so that the checks run after the limit has been lifted.
  bool written = true;
  {
    FileSizeLimit limit(4096);
    // 10000 bytes against a limit of 4096: the write starts well and fails part-way, even though
    // overwriting is allowed.
    written = WriteWholeFile(Bytes(10000), Path(file), true);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadDirectly(file), "old contents");
  EXPECT_EQ(Names(), std::set<std::string>{"bootstrap.json"}) << "no temporary left behind";

  // The same without an old file: nothing at all is left.
  {
    FileSizeLimit limit(4096);
    written = WriteWholeFile(Bytes(10000), Path(At("new.json")), false);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(Names(), std::set<std::string>{"bootstrap.json"});
}

TEST(PathPrefixTest, StartsWithFollowsTheCaseRule) {
  constexpr PathStyle::Type kUnix = PathStyle::Unix;
  constexpr PathStyle::Type kWin = PathStyle::Windows;
  struct Row {
    std::string path;
    PathStyle::Type pathStyle;
    std::string prefix;
    PathStyle::Type prefixStyle;
    bool expected;
  };
  // Case is ignored as soon as either path has the Windows style; two Unix paths must match
  // exactly. The comparison is on text and not on whole folder names, so "C:\\Windows2" does start
  // with "C:\\Windows". An empty prefix fits every path, and a prefix longer than the path fits
  // none.
  const std::vector<Row> rows = {
      {"C:\\Program Files\\x", kWin, "c:\\program files", kWin, true},
      {"C:\\Program Files\\x", kWin, "c:\\program files", kUnix, true},
      {"C:\\Program Files\\x", kUnix, "c:\\program files", kWin, true},
      {"C:\\Program Files\\x", kUnix, "c:\\program files", kUnix, false},
      {"C:\\Program Files\\x", kUnix, "C:\\Program Files", kUnix, true},
      {"C:\\Windows2", kWin, "C:\\Windows", kWin, true},
      {"\\??\\C:\\target", kWin, "\\??\\", kWin, true},
      {"/a/b", kUnix, "", kUnix, true},
      {"", kUnix, "", kUnix, true},
      {"/a", kUnix, "/a/b", kUnix, false},
      {"/a/b", kUnix, "/a/c", kUnix, false},
      {"/a/b", kUnix, "/a/b", kUnix, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " | " + row.prefix);
    EXPECT_EQ(PathStartsWith(Path(row.path, row.pathStyle), Path(row.prefix, row.prefixStyle)), row.expected);
  }
}

TEST(PathPrefixTest, EndsWithComparesExactly) {
  struct Row {
    std::string path;
    PathStyle::Type style;
    std::string suffix;
    bool expected;
  };
  // Unlike the prefix test, the style makes no difference here: ".TXT" does not match ".txt" even
  // on a Windows path. The whole path counts as its own suffix, and a suffix longer than the path
  // is simply false.
  const std::vector<Row> rows = {
      {"/a/b.txt", PathStyle::Unix, ".txt", true},
      {"C:\\a\\b.txt", PathStyle::Windows, ".TXT", false},
      {"C:\\a\\b.txt", PathStyle::Windows, "\\b.txt", true},
      {"/a/b.txt", PathStyle::Unix, "", true},
      {"b", PathStyle::Unix, "ab", false},
      {"/a/b.txt", PathStyle::Unix, "/a/b.txt", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " | " + row.suffix);
    EXPECT_EQ(PathEndsWith(Path(row.path, row.style), row.suffix), row.expected);
  }
}

}  // namespace
}  // namespace zel
