#include <string>

#include "foundation/build_settings.hpp"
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
