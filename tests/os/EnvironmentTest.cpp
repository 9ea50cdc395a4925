#include "foundation/Path.h"
#include "os/Environment.Impl.h"
#include "os/Environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

TEST(EnvironmentTest, DetectsLinuxAndAgreesWithTheFoundationCache) {
  EXPECT_EQ(Environment::GetOs(), Os::Linux);
  EXPECT_EQ(Environment::GetOs(), GetRunningOs());
  EXPECT_EQ(Environment::GetImpl().GetOs(), Os::Linux);
  EXPECT_EQ(&Environment::GetImpl(), &Environment::GetImpl());
  // Paths are made below this library; their default style must follow the facade's answer.
  EXPECT_EQ(Path().GetStyle(), GetPathStyleForOs(Environment::GetOs()));
  EXPECT_EQ(Path().GetStyle(), PathStyle::Unix);
}

TEST(EnvironmentTest, PlatformConstants) {
  const Environment::Impl& impl = Environment::GetImpl();
  EXPECT_EQ(impl.GetLineEnding(), "\n");
  EXPECT_EQ(impl.GetPathSeparatorText(), "/");
  EXPECT_EQ(impl.GetPathSeparatorChar(), '/');
  EXPECT_EQ(impl.GetPathSeparatorChar(), PATH_SEPARATOR_CHAR);
}

TEST(EnvironmentTest, OsPredicates) {
  struct Row {
    int os;
    bool isLinux, isMac, isUnix, isWindows, isXpOr2003;
  };
  // 0 (the empty cache) and 1 (unknown) satisfy none.
  const std::vector<Row> rows = {
      {0, false, false, false, false, false}, {1, false, false, false, false, false},
      {2, true, false, true, false, false},   {3, false, true, true, false, false},
      {5, false, true, true, false, false},   {6, false, false, false, true, true},
      {7, false, false, false, true, true},   {8, false, false, false, true, false},
      {13, false, false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.os);
    const auto os = static_cast<Os::Type>(row.os);
    EXPECT_EQ(Os::IsLinux(os), row.isLinux);
    EXPECT_EQ(Os::IsMacOsX(os), row.isMac);
    EXPECT_EQ(Os::IsUnix(os), row.isUnix);
    EXPECT_EQ(Os::IsWindows(os), row.isWindows);
    EXPECT_EQ(Os::IsWindowsXpOr2003(os), row.isXpOr2003);
  }
}

}  // namespace
}  // namespace zel
