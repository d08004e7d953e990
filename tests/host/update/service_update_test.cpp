// The Service update record's rules and the check that fills it, against a
// local update directory.
#include <gtest/gtest.h>

#include "base/stop_token.hpp"
#include "base/guarded.hpp"
#include "foundation/build_settings.hpp"
#include "support/test_support.hpp"
#include "update/service_update.hpp"

namespace {

using namespace testsupport;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;
using nlohmann::json;
namespace fs = std::filesystem;

// Checks the update record's rules and the check that fills it, with files on disk in place of a
// server. The fixture lays out an installed bundle and, on request, release metadata; the check
// compares the two and returns the resulting record. That record is shared between calls, so in a
// test with several checks the later ones start from what the earlier ones left. The tests after
// the fixture's work on bare snapshots and need no bundle.
const std::string arch(build_settings::architecture);

class ServiceUpdate : public ::testing::Test {
 protected:
  ServiceUpdate()
      : root_env_("KESTRUNE_DESKTOP_DATA_ROOT", (dir_ / "root").string()),
        standins_("KESTRUNE_STANDIN_DIR", (dir_ / "standins").string()) {
    // The installed side of every comparison: a check reports 1.0.0 and c0ffee0 as the current
    // version and commit, and only a release publishing that same pair is expected to count as
    // current.
    write_tree_file(bundle() / "Contents" / "Info.plist",
               "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>1.0.0</string>"
               "<key>KestruneCommit</key><string>c0ffee0</string></dict></plist>");
  }
  fs::path bundle() const { return dir_ / "K.app"; }
  // Writes the metadata where a check on base() looks for it, under "service" and the build's
  // architecture. No archive is put beside it, since these tests stop at the metadata.
  void publish(const std::string& version, const std::string& commit) {
    write_tree_file(dir_ / "updates" / "service" / arch / "latest.json",
               json{{"version", version}, {"arch", arch}, {"commit", commit}, {"url", "/x.zip"},
                    {"sha256", std::string(64, 'a')}}
                   .dump());
  }
  // The two trailing slashes send each check through the trimming: "updates//" has to become
  // "updates/service/" plus the architecture.
  std::string base() const { return (dir_ / "updates").string() + "//"; }

  // Must stay ahead of the two environment members, whose initialisers use its path; members are
  // built in the order of declaration.
  TempDir dir_;
  ScopedEnv root_env_;
  ScopedEnv standins_;
  kestrune::Guarded<ServiceUpdateSnapshot> shared_;
};

TEST_F(ServiceUpdate, check_fills_the_record_and_a_failed_check_keeps_the_release_data) {
  publish("1.1.0", "beef001");
  // Set before the check, so that the expectation below tells a kept flag from a default one. The
  // guard is a temporary and is gone by the end of the statement, which leaves the record free for
  // the check.
  shared_.lock()->blocking_agent_upgrade = true;
  auto found = service_update::check_cancellable(shared_, bundle(), base(), nullptr);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->phase, UpdatePhase::available);
  EXPECT_TRUE(found->available);
  EXPECT_EQ(found->version, "1.1.0");
  EXPECT_EQ(found->commit, "beef001");
  EXPECT_EQ(found->current_version, "1.0.0");
  EXPECT_EQ(found->current_commit, "c0ffee0");
  EXPECT_TRUE(found->can_self_update);
  EXPECT_TRUE(found->blocking_agent_upgrade);  // a check never changes the Agent flags

  // The record still holds 1.1.0 from the first check, so the failure that follows has release
  // data to keep.
  fs::remove_all(dir_ / "updates");
  auto failed = service_update::check_cancellable(shared_, bundle(), base(), nullptr);
  // A check that fails still returns a record: the failure is in its phase and error, not in the
  // result.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->phase, UpdatePhase::failed);
  EXPECT_TRUE(failed->error->starts_with("failed to read update metadata: ")) << *failed->error;
  EXPECT_TRUE(failed->available);
  EXPECT_EQ(failed->version, "1.1.0");
  EXPECT_TRUE(failed->checked_at);

  auto blank = service_update::check_cancellable(shared_, bundle(), " ", nullptr);
  EXPECT_EQ(blank->error, "update source is not configured");
}

TEST_F(ServiceUpdate, no_check_runs_while_checking_or_applying) {
  for (UpdatePhase phase : {UpdatePhase::applying, UpdatePhase::checking}) {
    shared_.lock()->phase = phase;
    shared_.lock()->version = "kept";
    // No update source at all: a check that ran would fail.
    auto same = service_update::check_cancellable(shared_, bundle(), "", nullptr);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->phase, phase);
    EXPECT_FALSE(same->error);
  }
}

TEST_F(ServiceUpdate, a_stopped_check_puts_the_earlier_record_back) {
  publish("1.1.0", "beef001");
  // A copy of the whole record, so the comparison at the end covers its phase and error as well as
  // the version.
  const ServiceUpdateSnapshot before = *shared_.lock();
  kestrune::StopToken stop;
  // Stopped before the check begins, so the outcome does not depend on timing. Version 1.1.0 is
  // published and would be found otherwise.
  stop.request_stop();
  auto restored = service_update::check_cancellable(shared_, bundle(), base(), &stop);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, before);
}

TEST_F(ServiceUpdate, a_poisoned_lock_makes_the_status_unavailable) {
  try {
    // The guard is still alive when the exception leaves the block, and its destruction during
    // unwinding is what poisons the lock.
    auto held = shared_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Here the result itself is the error, unlike a failed check, because there is no readable
  // record to return.
  EXPECT_EQ(error_of(service_update::check_cancellable(shared_, bundle(), base(), nullptr)),
            "Service update status unavailable");
}

TEST_F(ServiceUpdate, same_version_is_current_with_the_installed_fields) {
  publish("1.0.0", "c0ffee0");
  // This form takes no shared record and works from the bundle and the source alone.
  auto current = service_update::check_bundle_cancellable(bundle(), base(), nullptr);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->phase, UpdatePhase::current);
  EXPECT_FALSE(current->available);
  EXPECT_EQ(current->version, "1.0.0");
  EXPECT_EQ(current->commit, "c0ffee0");
}

TEST(ServiceUpdateRecord, manifest_base_drops_trailing_slashes) {
  EXPECT_EQ(service_update::manifest_base(""), "");
  EXPECT_EQ(service_update::manifest_base(" \t"), "");
  EXPECT_EQ(service_update::manifest_base("/srv/updates//"), "/srv/updates/service/" + arch);
}

TEST(ServiceUpdateRecord, begin_apply_succeeds_once_for_an_installable_update) {
  ServiceUpdateSnapshot s;
  EXPECT_EQ(error_of(s.begin_apply()), "no installable update available, or an update is already in progress");
  // A refused call leaves the record as it was, with no error noted in it.
  EXPECT_EQ(s, ServiceUpdateSnapshot{});
  // A failed phase does not block installing: the release found by an earlier check is still on
  // offer.
  s.phase = UpdatePhase::failed;
  s.available = true;
  s.can_self_update = true;
  s.error = "earlier";
  ASSERT_TRUE(s.begin_apply());
  EXPECT_EQ(s.phase, UpdatePhase::applying);
  EXPECT_FALSE(s.error);
  // The first call moved the phase to applying, and that alone refuses the second, so an update
  // cannot be started twice.
  EXPECT_FALSE(s.begin_apply());
  s.phase = UpdatePhase::checking;
  EXPECT_FALSE(s.begin_apply());
}

TEST(ServiceUpdateRecord, auto_apply_gate) {
  // A record that passes the gate; each refusal below changes one argument or one field of it, so
  // it can have only that cause.
  ServiceUpdateSnapshot ready;
  ready.phase = UpdatePhase::available;
  ready.available = true;
  ready.can_self_update = true;
  ready.commit = "abc";
  EXPECT_TRUE(ready.can_auto_apply_shell(true, 1, true, std::nullopt));
  EXPECT_TRUE(ready.can_auto_apply_shell(true, 0, true, "old"));
  EXPECT_FALSE(ready.can_auto_apply_shell(false, 1, true, std::nullopt));
  EXPECT_FALSE(ready.can_auto_apply_shell(true, 2, true, std::nullopt));
  EXPECT_FALSE(ready.can_auto_apply_shell(true, 1, false, std::nullopt));
  // The last argument is a commit: the record's own "abc" is refused, while "old" or none at all
  // passes.
  EXPECT_FALSE(ready.can_auto_apply_shell(true, 1, true, "abc"));
  ServiceUpdateSnapshot no_commit = ready;
  no_commit.commit.clear();
  EXPECT_FALSE(no_commit.can_auto_apply_shell(true, 1, true, std::nullopt));
  ServiceUpdateSnapshot current = ready;
  current.phase = UpdatePhase::current;
  EXPECT_FALSE(current.can_auto_apply_shell(true, 1, true, std::nullopt));
  ServiceUpdateSnapshot managed = ready;
  managed.can_self_update = false;
  EXPECT_FALSE(managed.can_auto_apply_shell(true, 1, true, std::nullopt));
}

TEST(ServiceUpdateRecord, reads_both_json_forms) {
  // The phase may also come as an object whose key is its name, and members left out take their
  // defaults.
  auto only_phase = ServiceUpdateSnapshot::from_json(json{{"phase", {{"applying", nullptr}}}});
  ASSERT_TRUE(only_phase);
  EXPECT_EQ(only_phase->phase, UpdatePhase::applying);
  EXPECT_EQ(only_phase->version, "");
  ServiceUpdateSnapshot full;
  full.phase = UpdatePhase::failed;
  full.version = "1";
  full.error = "e";
  full.coexisting = true;
  EXPECT_EQ(ServiceUpdateSnapshot::from_json(full.to_json()), full);
  // The array form goes by position, here phase, available and version, and may end early.
  auto array = ServiceUpdateSnapshot::from_json(json::array({"current", true, "2.0.0"}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->phase, UpdatePhase::current);
  EXPECT_EQ(array->version, "2.0.0");
  EXPECT_FALSE(ServiceUpdateSnapshot::from_json(json::array({"idle", false, "", "", nullptr, "", "", nullptr, nullptr,
                                                             false, "", false, false, 1})));
}

}  // namespace
