// Which builds carry the daemon's test hooks: only a configuration that
// asks for them, as scripts/test does; a plain one, a release and
// scripts/run's have none.
#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// The arguments a script gives cmake after the source and build paths (its
// configure command may go on over lines ending in "\\").
std::vector<std::string> script_arguments(const std::string& script_name) {
  std::istringstream script(read_file(fs::path(KESTRUNE_SOURCE_DIR) / "scripts" / script_name));
  const std::string prefix = "cmake -S . -B \"$BUILD_DIR\" ";
  for (std::string line; std::getline(script, line);) {
    // The command may stand indented inside a branch of the script.
    line.erase(0, line.find_first_not_of(" \t"));
    if (!line.starts_with(prefix)) continue;
    std::string command = line.substr(prefix.size());
    while (command.ends_with("\\")) {
      command.pop_back();
      std::string next;
      if (!std::getline(script, next)) break;
      command += " " + next;
    }
    // Words as the shell splits them: blanks inside double quotes belong to
    // the word, the quotes go; a redirection ends the command.
    std::vector<std::string> args;
    std::string word;
    bool quoted = false, in_word = false;
    for (char c : command + " ") {
      if (c == '"') {
        quoted = !quoted;
        in_word = true;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        if (in_word && word.starts_with(">")) break;
        if (in_word) args.push_back(word);
        word.clear();
        in_word = false;
      } else {
        word.push_back(c);
        in_word = true;
      }
    }
    return args;
  }
  ADD_FAILURE() << "no cmake configure line in scripts/" << script_name;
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

TEST(BuildSettings, test_hooks_only_in_the_builds_that_ask_for_them) {
  constexpr const char* without = "inline constexpr bool test_hooks = false;";
  // A plain configuration, the tests on and no build type: no hooks.
  EXPECT_EQ(test_hooks_line({}), without);
  EXPECT_EQ(test_hooks_line({"-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"}), without);
  EXPECT_EQ(test_hooks_line(script_arguments("run")), without);
  // The build the tests run against asks for them.
  EXPECT_EQ(test_hooks_line(script_arguments("test")), "inline constexpr bool test_hooks = true;");
}

}  // namespace
