// A settings change from the desktop application against the real daemon:
// the file is rewritten and the daemon re-reads it, which advances its
// status revision so that the next status is probed afresh.
#include <gtest/gtest.h>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "foundation/layout.hpp"
#include "settings_writer.hpp"
#include "support/daemon_fixture.hpp"
#include "support/line_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using Clock = std::chrono::steady_clock;

class SettingsReload : public testsupport::DaemonFixture {
 protected:
  // Starts the daemon and waits until its Agent answers for the service.
  void start() {
    launch_daemon();
    testsupport::LineClient client(socket());
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          (void)client.send("{\"id\":0,\"method\":\"status\"}\n");
          auto reply = client.read_line();
          return reply && reply->find(R"("service":"running")") != std::string::npos;
        },
        20s, 100ms));
  }
  std::size_t probes() const {
    std::size_t n = 0;
    for (const auto& method : agent_.methods("a")) n += method == "status.get" ? 1 : 0;
    return n;
  }
  kestrune::Status apply(const settings_writer::SettingsChange& change) {
    return change.apply({root_.path(), settings_, settings_error_});
  }
  // The file as Python's tomllib reads it.
  Value read_with_tomllib() const {
    const auto run = testsupport::run_program(
        {"python3", "-c", "import json, sys, tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))\n",
         layout::service_settings(root_.path()).string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return Value::parse(run.out);
  }

  kestrune::Guarded<settings::Settings> settings_;
  kestrune::Guarded<std::optional<std::string>> settings_error_;
};

TEST_F(SettingsReload, a_change_the_daemon_uses_is_saved_and_reloaded) {
  start();
  const std::vector<settings_writer::SettingsChange> changes = {
      {.update_base = "https://dl.example.test/base"},
      {.early_access = true},
      {.auto_update_service = false},
  };
  for (const auto& change : changes) {
    (void)ask(R"({"id":1,"method":"status"})");
    const auto stored = Clock::now();
    const std::size_t before = probes();
    ASSERT_EQ(testsupport::error_of(apply(change)), "");
    (void)ask(R"({"id":2,"method":"status"})");
    // Within the reuse window only a new revision makes the daemon probe again.
    if (Clock::now() - stored < 1200ms) {
      EXPECT_EQ(probes(), before + 1);
    }
  }
  const Value file = read_with_tomllib();
  EXPECT_EQ(file["update_base"], "https://dl.example.test/base");
  EXPECT_EQ(file["early_access"], true);
  EXPECT_EQ(file["auto_update_service"], false);
}

}  // namespace
