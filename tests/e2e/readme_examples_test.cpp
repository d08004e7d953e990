// The README's examples of the methods relayed to the Agent, sent as they
// stand, in the README's order, through the real daemon to the test Agent
// scripted as scripts/run scripts it: each must be answered with a result,
// as a user who copies them from the README sees. A README that names a
// capability without the action, a revision that is not the one the
// previous example left, or a method the Agent does not answer fails here.
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "control/methods.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;

struct Example {
  std::string method;
  Value params;
};

// The rows of the README's control-socket table whose methods are all
// relayed to the Agent, one example per method, in the table's order.
std::vector<Example> relayed_examples(const std::string& readme) {
  std::vector<Example> examples;
  const auto section = readme.find("## The control socket");
  std::istringstream lines(readme.substr(section == std::string::npos ? readme.size() : section));
  const std::regex code("`([^`]+)`");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ") && !line.starts_with("## The control socket")) break;
    if (!line.starts_with("| ") || line.starts_with("| method") || line.starts_with("|---")) continue;
    const auto split = line.rfind(" | ");
    const std::string names = line.substr(0, split);
    const std::string example = line.substr(split + 3, line.size() - split - 3 - 2);
    std::vector<std::string> methods;
    for (std::sregex_iterator it(names.begin(), names.end(), code), end; it != end; ++it)
      if (control::find_method((*it)[1].str()) != nullptr) methods.push_back((*it)[1].str());
    if (methods.empty() || !control::is_forwarded_method(methods.front())) continue;
    std::smatch found;
    Value params = Value::object();
    if (example != "none") {
      EXPECT_TRUE(std::regex_search(example, found, code)) << line;
      params = Value::parse(found[1].str(), nullptr, false);
      EXPECT_TRUE(params.is_object()) << line;
    }
    for (const std::string& method : methods) {
      EXPECT_TRUE(control::is_forwarded_method(method)) << method << " shares a row with relayed methods: " << line;
      examples.push_back({method, params});
    }
  }
  return examples;
}

class ReadmeExamples : public testsupport::DaemonFixture {};

TEST_F(ReadmeExamples, every_relayed_method_is_shown_once_and_each_example_is_answered_as_shown) {
  const std::vector<Example> examples =
      relayed_examples(testsupport::read_file(std::string(KESTRUNE_SOURCE_DIR) + "/README.md"));
  std::set<std::string> shown;
  for (const Example& example : examples) EXPECT_TRUE(shown.insert(example.method).second) << example.method;
  std::set<std::string> relayed;
  for (const control::Method& method : control::methods())
    if (method.forwarded) relayed.insert(std::string(method.name));
  EXPECT_EQ(shown, relayed);

  // The run's own script, with install steps long enough that an install is
  // still cancellable when the next example arrives on a loaded machine.
  Value script = Value::parse(testsupport::read_file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/run/agent-script.json"));
  script["capability_scenario"]["step_ms"] = 60'000;
  agent_.script("a", script);
  launch_daemon();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return Value::parse(ask(R"({"id":0,"method":"status"})"))["result"].value("service", "") == "running"; }, 60s,
      100ms));
  int id = 0;
  for (const Example& example : examples) {
    const Value reply = Value::parse(ask(Value{{"id", ++id}, {"method", example.method}, {"params", example.params}}.dump()),
                                     nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.contains("result")) << example.method << " " << example.params << ": " << reply;
  }
}

}  // namespace
