#include <string>

#include "foundation/build_settings.hpp"
#include "foundation/version.hpp"
#include "support/service_release.hpp"
#include "support/test_support.hpp"

using testsupport::run_program;

namespace {

bool all_of_class(std::string_view text, std::string_view shape) {
  // '9' stands for a decimal digit and 'h' for a lower-case hex digit.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool ok = shape[i] == '9' ? digit : shape[i] == 'h' ? (digit || (c >= 'a' && c <= 'f')) : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TEST(VersionFlag, both_programs_print_three_lines) {
  for (const auto& program : {testsupport::hostd_program(), testsupport::gui_program()}) {
    auto run = run_program({program.string(), "--version"});
    EXPECT_EQ(run.exit_code, 0) << program;
    EXPECT_TRUE(all_of_class(run.out, "tag: v2.3.4\ncommit: hhhhhhhhh\nbuild time: 9999-99-99 99:99:99\n")) << run.out;
    EXPECT_EQ(run.out.substr(0, 12), "tag: " + std::string(build_settings::tag) + "\n");
  }
}

// A release whose version, blank and tag fill the record's field to its last
// byte, with no padding after them: every program of a bundle made for it
// reports the tag whole.
TEST(VersionFlag, a_version_and_tag_that_fill_the_whole_record_are_read_to_the_last_byte) {
  // The fixture's tag is "v" + the version: 2 * 31 + 2 = 64 bytes.
  const std::string version = "2.3." + std::string(27, '1');
  ASSERT_EQ(version.size() * 2 + 2, version::release_field_bytes);
  testsupport::TempDir dir;
  const std::filesystem::path app = dir / "Kestrune Service.app";
  testsupport::make_service_bundle(app, version, "full", std::string(build_settings::commit),
                                   {testsupport::hostd_program(), testsupport::gui_program(),
                                    testsupport::test_program("kestrune_cli")});
  for (const char* program : {"kestrune-desktop-hostd", "Kestrune"}) {
    auto run = run_program({(app / "Contents" / "MacOS" / program).string(), "--version"});
    EXPECT_EQ(run.exit_code, 0) << program << run.err;
    EXPECT_TRUE(run.out.starts_with("tag: v" + version + "\ncommit: ")) << program << ": " << run.out;
  }
}
