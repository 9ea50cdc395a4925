#include "foundation/Checks.h"

#include <gtest/gtest.h>

TEST(Smoke, Builds) {
  EXPECT_EQ(zel::detail::QualifiedFunctionName("zel::Path zel::Path::GetRoot() const"), "zel::Path::GetRoot");
}
