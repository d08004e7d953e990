// The script engine's options reach the environment the web process
// inherits, and a value the user set is left as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

TEST_F(WebEngine, TurnsTheOptimisingCompilersOffAndKeepsWhatTheUserSet) {
  desktop::prefer_light_script_engine();
  EXPECT_EQ(env_or_absent("JSC_useDFGJIT"), "false");
  EXPECT_EQ(env_or_absent("JSC_useFTLJIT"), "false");

  // Someone looking into the engine turned one compiler back on.
  SetUp();
  ::setenv("JSC_useDFGJIT", "true", 1);
  desktop::prefer_light_script_engine();
  EXPECT_EQ(env_or_absent("JSC_useDFGJIT"), "true");
  EXPECT_EQ(env_or_absent("JSC_useFTLJIT"), "false");
}

}  // namespace
