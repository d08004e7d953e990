/*
 * Checks that the version text reaches standard output only when the flag is the first argument
 * after the program name, and that a release record is a marker followed by a fixed-size field
 * holding number, space and tag, filled up with NUL bytes.
 */
#include "foundation/version.hpp"

#include "foundation/build_settings.hpp"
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

TEST(Version, the_release_record_holds_the_version_and_tag_of_this_build_or_refuses_what_does_not_fit) {
  EXPECT_EQ(version::number(), build_settings::version);
  EXPECT_EQ(version::tag(), build_settings::tag);
  EXPECT_TRUE(version::text().starts_with("tag: " + std::string(build_settings::tag) + "\n"));

  const auto record = version::release_record("2.3.10", "v2.3.10");
  ASSERT_TRUE(record.has_value());
  const std::string bytes(record->begin(), record->end());
  EXPECT_EQ(bytes.size(), version::release_stamp_marker.size() + version::release_field_bytes);
  // The 14 bytes are six for 2.3.10, one space and seven for v2.3.10; everything after them must
  // be NUL.
  EXPECT_EQ(bytes.substr(0, version::release_stamp_marker.size() + 14),
            std::string(version::release_stamp_marker) + "2.3.10 v2.3.10");
  EXPECT_EQ(bytes.find_first_not_of('\0', version::release_stamp_marker.size() + 14), std::string::npos);

  // With the space and the two bytes of v1 this number fills the field to its last byte, so one
  // more digit no longer fits.
  const std::string longest(version::release_field_bytes - 3, '9');
  EXPECT_TRUE(version::release_record(longest, "v1").has_value());
  for (const auto& [number, tag] : std::vector<std::pair<std::string, std::string>>{
           {longest + "9", "v1"}, {"2.3 4", "v2.3.4"}, {"2.3.4", ""}, {"", "v"}, {std::string("2.3\0", 4), "v2"}})
    EXPECT_FALSE(version::release_record(number, tag).has_value()) << number << " " << tag;
}
