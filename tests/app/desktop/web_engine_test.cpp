// The script engine's options reach the environment the web process
// inherits, and a value the user set is left as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "desktop/web_engine.hpp"
#include "openers.hpp"
#include "process/command.hpp"
#include "process/gui_launch.hpp"
#include "support/test_support.hpp"
#include "update/helper_launch.hpp"

namespace {

std::string env_or_absent(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? "<absent>" : value;
}

class WebEngine : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& option : desktop::light_engine_options) ::unsetenv(std::string(option.name).c_str());
  }
  void TearDown() override {
    SetUp();
    owned_command::keep_from_children({});
  }
};

TEST_F(WebEngine, sets_the_light_options_and_keeps_what_the_user_set) {
  desktop::prefer_light_script_engine();
  // The engine's own names: a misspelt one is silently ignored.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"JSC_useDFGJIT", "false"},
      {"JSC_useFTLJIT", "false"},
      {"JSC_numberOfGCMarkers", "1"},
      {"JSC_useConcurrentGC", "false"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env_or_absent(name), value) << name;

  // Someone looking into the engine turned one compiler back on.
  SetUp();
  ::setenv("JSC_useDFGJIT", "true", 1);
  desktop::prefer_light_script_engine();
  EXPECT_EQ(env_or_absent("JSC_useDFGJIT"), "true");
  EXPECT_EQ(env_or_absent("JSC_useFTLJIT"), "false");
}

// A browser opened for the user runs as the user would run it: without the
// options the application set for its window, with those the user set.
TEST_F(WebEngine, the_programs_opened_for_the_user_leave_out_the_options_set_for_the_window) {
  ::setenv("JSC_useDFGJIT", "true", 1);
  desktop::prefer_light_script_engine();
  const std::vector<std::string> env = openers::open_command("https://cloud.test").child_environment();
  const auto has_entry_of = [&](std::string_view name) {
    return std::ranges::any_of(env, [&](const std::string& entry) { return entry.starts_with(std::string(name) + "="); });
  };
  EXPECT_NE(std::ranges::find(env, std::string("JSC_useDFGJIT=true")), env.end());
  for (const auto& option : desktop::light_engine_options)
    EXPECT_EQ(has_entry_of(option.name), option.name == "JSC_useDFGJIT") << option.name;
  // The application's own environment keeps them for its web process.
  EXPECT_EQ(env_or_absent("JSC_useFTLJIT"), "false");
}

// The shell update helper and the new copy of the application, started from
// here, run as the user would start them: a copy that inherited the options
// would take them for the user's own and pass them on to every program.
TEST_F(WebEngine, the_update_helper_and_the_relaunched_copy_run_without_the_options_set_for_the_window) {
  ::setenv("JSC_useDFGJIT", "true", 1);
  desktop::prefer_light_script_engine();
  const testsupport::TempDir root;
  // Each program writes the script-engine options it was given.
  const auto recorder = [&](const std::string& name, const std::string& tail) {
    const std::filesystem::path program = root.path() / name;
    testsupport::write_file(program, "#!/bin/sh\nenv | grep '^JSC_' | sort > \"" + (root.path() / name).string() +
                                         ".env\"\n" + tail);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
  };
  testsupport::ScopedEnv helper("KESTRUNE_DESKTOP_HOSTD_BINARY",
                                recorder("helper", "echo '{\"result\":null}'\n").string());
  const auto updated = service_update::invoke_for_bundle(root.path(), std::nullopt, true);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  auto copy = gui_launch::spawn_direct(recorder("copy", ""), true);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  ASSERT_TRUE(copy->wait().has_value());
  for (const std::string name : {"helper", "copy"})
    EXPECT_EQ(testsupport::read_file(root.path() / (name + ".env")), "JSC_useDFGJIT=true\n") << name;
}

}  // namespace
