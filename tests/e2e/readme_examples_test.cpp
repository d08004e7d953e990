// The README's control-socket examples, sent as they stand, in the README's
// order, through the real daemon to the test Agent scripted as scripts/run
// scripts it, each answered as the README says: a README that names a
// capability without the action, a revision that is not the one the previous
// example left, a token the run's Agent does not take, params a method does
// not read, a method the daemon does not know, a row that ends the daemon
// before rows that need it, or the report of a failed update placed where
// the Service update is under way, fails here.
#include <algorithm>
#include <csignal>
#include <map>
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
  std::string row;
};

// Every row of the README's control-socket table, one example per method,
// in the table's order. The methods are the code spans of the first cell
// outside its remarks in parentheses; the example is "none", the params of
// every method of the row, or "`method`: `params`" for one of them.
std::vector<Example> readme_examples(const std::string& readme) {
  std::vector<Example> examples;
  const auto section = readme.find("## The control socket");
  std::istringstream lines(readme.substr(section == std::string::npos ? readme.size() : section));
  const std::regex code("`([^`]+)`");
  const std::regex remark(R"(\([^()]*\))");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ") && !line.starts_with("## The control socket")) break;
    if (!line.starts_with("| ") || line.starts_with("| method") || line.starts_with("|---")) continue;
    const auto split = line.rfind(" | ");
    const std::string names = std::regex_replace(line.substr(0, split), remark, "");
    const std::string example = line.substr(split + 3, line.size() - split - 3 - 2);
    std::vector<std::string> methods;
    for (std::sregex_iterator it(names.begin(), names.end(), code), end; it != end; ++it) {
      EXPECT_NE(control::find_method((*it)[1].str()), nullptr) << "not a method: " << (*it)[1] << " in " << line;
      methods.push_back((*it)[1].str());
    }
    std::vector<std::string> spans;
    for (std::sregex_iterator it(example.begin(), example.end(), code), end; it != end; ++it) spans.push_back((*it)[1].str());
    std::string only;  // the one method the params are for, if the row names it
    Value params = Value::object();
    if (example != "none") {
      EXPECT_TRUE(spans.size() == 1 || spans.size() == 2) << line;
      if (spans.size() == 2) only = spans[0];
      params = Value::parse(spans.empty() ? "" : spans.back(), nullptr, false);
      EXPECT_TRUE(params.is_object()) << line;
      EXPECT_TRUE(only.empty() || std::find(methods.begin(), methods.end(), only) != methods.end()) << line;
    }
    for (const std::string& method : methods)
      examples.push_back({method, only.empty() || only == method ? params : Value::object(), line});
  }
  return examples;
}

std::vector<Example> examples_of_the_readme() {
  return readme_examples(testsupport::read_file(std::string(KESTRUNE_SOURCE_DIR) + "/README.md"));
}

TEST(ReadmeTable, shows_every_method_of_the_daemon_once) {
  std::set<std::string> shown;
  for (const Example& example : examples_of_the_readme())
    EXPECT_TRUE(shown.insert(example.method).second) << example.method << " is shown twice";
  std::set<std::string> known;
  for (const control::Method& method : control::methods()) known.insert(std::string(method.name));
  EXPECT_EQ(shown, known);
}

// What the rows answer here that they would not on scripts/run (the start
// of the refusal): this daemon runs from no application bundle, and its
// update base is a loopback port where nothing listens. Every other row
// answers a result, but those the README itself says are refused.
constexpr const char* unserved_update_base = "https://127.0.0.1:1/base";
const std::map<std::string, std::string> refused_without_a_bundle = {
    {"update.check", "not running from an app bundle; self-update is unavailable"},
    {"update.apply_remote", "service_update_package_manager_managed"},
    {"gui.launch", "not running from an app bundle; GUI launch is unavailable"},
    {"agent.update.check", "failed to fetch Agent update metadata: "},
};
const std::map<std::string, std::string> refused_as_the_readme_says = {
    {"update.begin", "no installable update available, or an update is already in progress"},
    {"update", "not running from an app bundle; self-update is unavailable"},
    {"agent.update.force_apply", "both slots are no longer occupied; force upgrade is not needed"},
    // A daemon with no SSH agent in its environment records a fault of this
    // machine's own, which the diagnostic service does not take.
    {"diagnostics.submit", "invalid diagnostic report fault entry"},
};

class ReadmeExamples : public testsupport::DaemonFixture {
 protected:
  // As scripts/run starts its daemon: without SSH_AUTH_SOCK.
  void start_daemon() {
    launch_daemon({"SSH_AUTH_SOCK", std::string("KESTRUNE_DESKTOP_UPDATE_BASE=") + unserved_update_base});
    ASSERT_TRUE(testsupport::wait_until([&] { return serving_pid() != 0; }, 60s, 100ms))
        << reply_to("status", Value::object());
  }

  Value reply_to(const std::string& method, const Value& params) {
    return Value::parse(ask(Value{{"id", ++id_}, {"method", method}, {"params", params}}.dump(), 240s), nullptr, false);
  }

  // The pid of the Agent the daemon serves with, once it serves; else 0.
  std::int64_t serving_pid() {
    const Value reply = reply_to("status", Value::object());
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_object()) return 0;
    const Value& status = reply["result"];
    const Value generations = status.value("generations", Value::array());
    if (status.value("service", "") != "running" || generations.empty()) return 0;
    const Value pid = generations[0].value("pid", Value());
    return pid.is_number_integer() ? pid.get<std::int64_t>() : 0;
  }

  int id_ = 0;
};

TEST_F(ReadmeExamples, each_row_in_order_is_answered_as_shown_and_a_daemon_started_again_adopts_the_agents) {
  const std::vector<Example> examples = examples_of_the_readme();
  ASSERT_FALSE(examples.empty());
  // The run's own script, with install steps long enough that an install is
  // still cancellable when the next example arrives on a loaded machine.
  Value script = Value::parse(testsupport::read_file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/run/agent-script.json"));
  script["capability_scenario"]["step_ms"] = 60'000;
  agent_.script("a", script);
  start_daemon();

  std::string body;  // what diagnostics.preview gave, as the README's pipeline passes it on
  std::int64_t detached = 0;
  for (const Example& example : examples) {
    Value params = example.params;
    if (example.method == "diagnostics.submit") params["body"] = body;
    const Value reply = reply_to(example.method, params);
    const std::string context = example.method + " " + params.dump() + " from the row " + example.row + ": " + reply.dump();
    ASSERT_TRUE(reply.is_object() && reply["id"] == id_) << context;
    std::string refusal;
    if (auto it = refused_without_a_bundle.find(example.method); it != refused_without_a_bundle.end()) refusal = it->second;
    if (auto it = refused_as_the_readme_says.find(example.method); it != refused_as_the_readme_says.end()) refusal = it->second;
    if (!refusal.empty()) {
      EXPECT_TRUE(reply.value("error", "").starts_with(refusal)) << "not refused with " << refusal << ": " << context;
      continue;
    }
    ASSERT_TRUE(reply.contains("result")) << context;
    const Value& result = reply["result"];
    if (example.method == "diagnostics.preview") body = result.value("body", "");
    if (example.method == "bind") {
      EXPECT_EQ(result, Value({{"bound", true}})) << context;
      EXPECT_TRUE(reply_to("device.auth.status", Value::object())["result"].contains("bound_cloud_origin"));
    }
    if (example.method == "service.detach") {
      // The daemon leaves, the Agent runs on, and the command the run
      // prints for it starts a daemon again that adopts the Agent.
      ASSERT_EQ(result["agents"].size(), 1u) << context;
      detached = result["agents"][0].value("pid", std::int64_t{0});
      ASSERT_TRUE(daemon_->wait_for(15s).has_value()) << "the daemon did not exit after service.detach";
      EXPECT_EQ(::kill(static_cast<pid_t>(detached), 0), 0) << "the Agent did not keep running";
      start_daemon();
      EXPECT_EQ(serving_pid(), detached) << "the daemon started again did not adopt the Agent";
    }
    if (example.method == "service.resume") {
      EXPECT_EQ(result, Value({{"resumed", true}})) << context;
    }
    if (example.method == "quit") {
      EXPECT_EQ(result["stopped"], true) << context;
      ASSERT_TRUE(daemon_->wait_for(15s).has_value()) << "the daemon did not exit after quit";
    }
  }
  ASSERT_NE(detached, 0) << "no service.detach row";
  // The application's report of a failed update goes where no update is
  // under way: before the row that applies the Service update, as on
  // scripts/run that one replaces the daemon over the next rows.
  const auto position = [&](const std::string& method) {
    return std::find_if(examples.begin(), examples.end(), [&](const Example& e) { return e.method == method; }) -
           examples.begin();
  };
  EXPECT_LT(position("update.failed"), position("update.apply_remote"));
  // The rows that end the daemon come last: after service.detach only the
  // daemon started again is asked to resume, and quit ends the table.
  std::vector<std::string> last;
  for (auto it = examples.end() - 3; it != examples.end(); ++it) last.push_back(it->method);
  EXPECT_EQ(last, (std::vector<std::string>{"service.detach", "service.resume", "quit"}));
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(static_cast<pid_t>(detached)); }, 20s, 50ms));

  // After quit the same start brings the Agent up anew.
  start_daemon();
  EXPECT_NE(serving_pid(), detached);
}

}  // namespace
