// Which builds carry the daemon's test hooks: the project configured as
// the tests, a release and scripts/run configure it.
#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// The arguments scripts/run gives cmake after the source and build paths.
std::vector<std::string> run_script_arguments() {
  std::istringstream script(read_file(fs::path(KESTRUNE_SOURCE_DIR) / "scripts" / "run"));
  const std::string prefix = "cmake -S . -B \"$BUILD_DIR\" ";
  for (std::string line; std::getline(script, line);) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::vector<std::string> args;
    for (std::string word; words >> word && !word.starts_with(">");) args.push_back(word);
    return args;
  }
  ADD_FAILURE() << "no cmake configure line in scripts/run";
  return {};
}

// Configures the project in a scratch directory and reads the generated
// build settings' test-hook line.
std::string test_hooks_line(const std::vector<std::string>& args) {
  TempDir build;
  std::vector<std::string> command = {"cmake", "-S", KESTRUNE_SOURCE_DIR, "-B", build.path().string()};
  command.insert(command.end(), args.begin(), args.end());
  const auto configured = run_program(command);
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  std::istringstream header(read_file(build / "generated" / "foundation" / "build_settings.hpp"));
  for (std::string line; std::getline(header, line);)
    if (line.find("bool test_hooks") != std::string::npos) return line;
  return "";
}

TEST(BuildSettings, test_hooks_only_in_the_build_the_tests_run_against) {
  // This very build has them on: the end-to-end tests of the hooks show it.
  EXPECT_EQ(test_hooks_line({"-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"}),
            "inline constexpr bool test_hooks = false;");
  EXPECT_EQ(test_hooks_line(run_script_arguments()), "inline constexpr bool test_hooks = false;");
}

}  // namespace
