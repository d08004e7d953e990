// The application's shared state without a real daemon: a status read that
// fails says why, on standard error and in the application's log, since the
// tray and the page only show that the service is in error.
#include "app_state.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "notice_log.hpp"
#include "support/scripted_hostd.hpp"
#include "support/test_support.hpp"

namespace {

using kestrune::json::Value;

// Each line of the log is parsed as a JSON document of its own. A log that was never written
// counts as no records, so a missing file shows up as a wrong count in the caller.
std::vector<Value> log_records(const std::filesystem::path& root) {
  std::vector<Value> out;
  const auto file = notice_log::path(root);
  if (!std::filesystem::exists(file)) return out;
  std::istringstream lines(testsupport::read_file(file));
  for (std::string line; std::getline(lines, line);) out.push_back(Value::parse(line));
  return out;
}

TEST(AppStateStatus, every_failed_status_read_is_logged_with_its_reason) {
  struct Case {
    std::string name;
    bool daemon;  // a daemon that answers the status methods with no document
    // Only the start is compared, so the detail that follows it may vary.
    std::string reason_start;
  };
  const Case cases[] = {
      {"no daemon", false, "failed to connect to background host: "},
      {"a reply that is no status", true, "failed to parse background host status"},
  };
  for (const Case& c : cases) {
    // A fresh root for each case keeps the log to this case's two reads, which the count of 2
    // below relies on.
    testsupport::TempDir root;
    testsupport::ScopedEnv home("HOME", (root / "home").string());
    testsupport::ScopedEnv standins("KESTRUNE_STANDIN_DIR", (root / "standins").string());
    std::optional<testsupport::ScriptedHostd> hostd;
    // One method answers with a string and the other with a number, so the connection succeeds and
    // the parsing is what fails. Left empty, nothing answers under this root.
    if (c.daemon) hostd.emplace(root.path(), std::map<std::string, Value>{{"status", "no"}, {"status.tray", 7}});
    app::AppState state(app::AppState::Init{root.path(), "2.3.4", gui_relaunch::RelaunchTarget::current(),
                                            remote::Backend(root.path()), settings::Settings::defaults(), std::nullopt,
                                            std::nullopt});
    // Capturing starts once the state is built, so the exact comparison below covers just what the
    // two reads print.
    testing::internal::CaptureStderr();
    const app::DesktopStatus light = state.status_with_activity(false);
    const app::DesktopStatus full = state.status_with_activity(true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(light.service, "failed") << c.name;
    // This has to stop the test, because the reason is dereferenced from here on.
    ASSERT_TRUE(full.error) << c.name;

    const std::string line = "Kestrune Service status read failed: " + *full.error;
    EXPECT_TRUE(full.error->starts_with(c.reason_start)) << c.name << ": " << *full.error;
    // Equality, not a search: one line per read, the light one first, and nothing else on standard
    // error.
    EXPECT_EQ(err, "Kestrune Service status read failed: " + *light.error + "\n" + line + "\n") << c.name;
    const auto records = log_records(root.path());
    ASSERT_EQ(records.size(), 2u) << c.name;
    // Index 1 is the second, full read; its record holds the printed line without the newline.
    EXPECT_EQ(records[1]["source"], "status");
    EXPECT_EQ(records[1]["level"], "warn");
    EXPECT_EQ(records[1]["message"], line);
    // The order shows which method each read uses: false asks status.tray, true asks status.
    if (hostd) {
      const auto asked = hostd->requests();
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[0]["method"], "status.tray");
      EXPECT_EQ(asked[1]["method"], "status");
    }
  }
}

}  // namespace
