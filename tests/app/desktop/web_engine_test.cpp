// The script engine's options reach the environment the web process
// inherits, and a value the user set is left as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "desktop/web_engine.hpp"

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
  void TearDown() override { SetUp(); }
};

TEST_F(WebEngine, SetsTheLightOptionsAndKeepsWhatTheUserSet) {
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

}  // namespace
