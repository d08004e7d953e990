/*
 * Compares the complete argument vector that curl::get builds with an expected one, without
 * running curl. Fixed flags come first, optional ones follow and the URL is last.
 */
#include "process/curl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tool_paths.hpp"

TEST(CurlGet, builds_one_argument_list_with_the_cap_and_the_retries_only_when_asked) {
  struct Case {
    curl::Get request;
    std::vector<std::string> arguments;
  };
  // Each row adds one option to the row before: max_bytes 1024 becomes --max-filesize 1024, and
  // retries "2" also brings --retry-max-time, which repeats the 15 of --max-time.
  const std::vector<Case> cases = {
      {{.url = "https://a.example/x.zip", .max_time_seconds = "120"},
       {"--fail", "--location", "--silent", "--show-error", "--max-time", "120", "https://a.example/x.zip"}},
      {{.url = "https://a.example/latest.json", .max_time_seconds = "15", .max_bytes = 1024},
       {"--fail", "--location", "--silent", "--show-error", "--max-time", "15", "--max-filesize", "1024",
        "https://a.example/latest.json"}},
      {{.url = "https://a.example/latest.json", .max_time_seconds = "15", .max_bytes = 1024, .retries = "2"},
       {"--fail", "--location", "--silent", "--show-error", "--max-time", "15", "--max-filesize", "1024", "--retry", "2",
        "--retry-connrefused", "--retry-max-time", "15", "https://a.example/latest.json"}},
  };
  for (const Case& c : cases) {
    const owned_command::Command command = curl::get(c.request);
    EXPECT_EQ(command.program(), std::filesystem::path(platform::tools::curl));
    EXPECT_EQ(command.arguments(), c.arguments) << c.request.url;
  }
}
