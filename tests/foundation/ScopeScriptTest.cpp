/*
 * Checks a script file whose life is tied to an object: text given at construction or through
 * Update reaches the disk, and the file is gone after Clear or destruction. Appended lines wait in
 * memory until an Update with empty text writes them. The fixture supplies a temporary folder and
 * reads the file back after each step.
 */
#include "foundation/Exception.h"
#include "foundation/ScopeScript.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace zel {
namespace {

namespace fs = boost::filesystem;

class ScopeScriptTest : public ::testing::Test {
 protected:
  void TearDown() override { mTemp.Remove(); }

  // The file's contents, or nothing when there is no file.
  std::optional<std::string> OnDisk() const {
    if (!fs::exists(mScript)) {
      return std::nullopt;
    }
    std::ifstream in(mScript, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Members are initialised in declaration order, and both paths below are built from this folder,
  // so it has to stay first.
  test::TempFolder mTemp{"ScopeScriptTest"};
  const fs::path mFolder{mTemp.Get().string()};
  const std::string mScript{(mFolder / "dump.ps1").string()};
};

TEST_F(ScopeScriptTest, ConstructorWritesOnlyGivenContents) {
  {
    ScopeScript script(mScript, "x");
    EXPECT_EQ(OnDisk(), "x");
  }
  EXPECT_EQ(OnDisk(), std::nullopt);
  ScopeScript empty(mScript, "");
  // Empty contents create no file at all, which OnDisk distinguishes from an existing empty file.
  EXPECT_EQ(OnDisk(), std::nullopt);
}

TEST_F(ScopeScriptTest, UpdateWritesLinesOrContents) {
  ScopeScript script(mScript, "");
  script.AppendLine("a");
  script.AppendLine("b");
  EXPECT_EQ(OnDisk(), std::nullopt) << "appending writes nothing";
  script.Update("");
  // Update ends each line with CR LF and keeps the lines, so the next Update writes "a" and "b"
  // again along with "c".
  EXPECT_EQ(OnDisk(), "a\r\nb\r\n");
  script.AppendLine("c");
  script.Update("");
  EXPECT_EQ(OnDisk(), "a\r\nb\r\nc\r\n");
  script.Update("whole");
  EXPECT_EQ(OnDisk(), "whole");
  script.Update("");
  EXPECT_EQ(OnDisk(), "") << "whole contents dropped the lines";
  script.AppendLine("d");
  script.Clear();
  EXPECT_EQ(OnDisk(), std::nullopt);
  script.Update("");
  EXPECT_EQ(OnDisk(), "") << "Clear dropped the lines";
}

TEST_F(ScopeScriptTest, DestructorRemovesWhateverLiesAtThePath) {
  std::ofstream(mScript) << "someone else's";
  { ScopeScript script(mScript, ""); }
  EXPECT_EQ(OnDisk(), std::nullopt);
}

TEST_F(ScopeScriptTest, UnwritableFolderThrows9022NamingThePath) {
  // A regular file stands where the parent folder should be, so opening the script fails
  // regardless of the user's permissions.
  std::ofstream((mFolder / "blocker").string()) << "a file where a folder should be";
  const std::string path = (mFolder / "blocker" / "dump.ps1").string();
  test::ExpectError([&] { ScopeScript script(path, "x"); }, ExCode::DiskWrite, "Disk write failure: \"" + path + "\"");
}

}  // namespace
}  // namespace zel
