#include "foundation/version.hpp"

#include "support/test_support.hpp"

TEST(Version, prints_only_when_version_is_the_first_argument) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(version::print_if_requested({"prog"}));
  EXPECT_FALSE(version::print_if_requested({"prog", "--other", "--version"}));
  EXPECT_FALSE(version::print_if_requested({"prog", "--version=1"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(version::print_if_requested({"prog", "--version", "extra"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), version::text());
}
