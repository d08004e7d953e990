#include <regex>

#include "build_settings.hpp"
#include "support/test_support.hpp"

using testsupport::run_program;

TEST(VersionFlag, both_programs_print_three_lines) {
  for (const auto& program : {testsupport::hostd_program(), testsupport::gui_program()}) {
    auto run = run_program({program.string(), "--version"});
    EXPECT_EQ(run.exit_code, 0) << program;
    const std::regex form("tag: v2\\.3\\.4\ncommit: [0-9a-f]{9}\nbuild time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n");
    EXPECT_TRUE(std::regex_match(run.out, form)) << run.out;
    EXPECT_EQ(run.out.substr(0, 12), "tag: " + std::string(build_settings::tag) + "\n");
  }
}

