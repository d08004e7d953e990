/*
 * Compares the paths built by the layout functions with literal texts and checks the two-valued
 * Slot type, its parsing and its printing. The roots are plain texts that are not created on disk,
 * as names alone are compared. Slot letters become part of the paths, as in agent/a and
 * run/agent-a.json, so a change to slot_text would move files as well. The table does not find
 * functions by itself: a new layout function needs its own row.
 */
#include "foundation/layout.hpp"

#include <sstream>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using layout::Slot;

namespace {

const fs::path root = "/data/root";

// Every name under the data root, as other programs and earlier versions
// know it: a change here breaks them, so each is pinned by its text.
TEST(Layout, names_every_file_and_directory_under_the_data_root) {
  struct Case {
    // Built from the full root, while expected is relative to it and joined in the loop.
    fs::path got;
    std::string_view expected;
  };
  // A temporary name lies in the same directory as its final one, as agent/.current-7-99 beside
  // agent/current, so a rename between the two stays on one file system. The caller supplies the
  // 7-99 part. Where a function takes a text in place of a Slot, the text goes into the name as it
  // stands, as "x" does, without the check that parse_slot makes.
  const Case cases[] = {
      {layout::hostd_socket(root), "hostd.sock"},
      {layout::service_lock(root), "service.lock"},
      {layout::service_settings(root), "service.toml"},
      {layout::logs_dir(root), "logs"},
      {layout::rollout_bucket(root), "rollout-bucket"},
      {layout::agent_config(root), "agent.toml"},
      {layout::agent_database(root), "kestrune.db"},
      {layout::production_realm_dir(root), "realms/prod"},
      {layout::production_agent_database(root), "realms/prod/kestrune.db"},
      {layout::network_directory_cache(root), "realms/prod/network-directory-cache.json"},
      {layout::agent_dir(root), "agent"},
      {layout::current_slot_record(root), "agent/current"},
      {layout::current_slot_temp(root, "7-99"), "agent/.current-7-99"},
      {layout::slot_dir(root, Slot::a), "agent/a"},
      {layout::slot_executable(root, Slot::b), "agent/b/kestrune-agent"},
      {layout::run_dir(root), "run"},
      {layout::agent_record(root, Slot::a), "run/agent-a.json"},
      {layout::agent_record(root, "x"), "run/agent-x.json"},
      {layout::agent_launch_record(root, Slot::b), "run/agent-b.launch.json"},
      {layout::agent_launch_record_temp(root, "a", "7-99"), "run/.agent-a-launch-7-99"},
      {layout::agent_control_socket(root, Slot::b), "run/agent-b.control.sock"},
      {layout::agent_control_socket(root, "x"), "run/agent-x.control.sock"},
      {layout::agent_relay_socket(root, Slot::a), "run/agent-a.relay.sock"},
      {layout::launchd_plist(root, "com.example.job"), "run/com.example.job.plist"},
      {layout::launchd_plist_temp(root, "com.example.job", "7-99"), "run/.com.example.job-7-99.plist"},
      {layout::gui_socket(root), "gui.sock"},
      {layout::gui_lock(root), "gui.lock"},
      {layout::identity_dir(root), "identity"},
      {layout::identity_realms_dir(root), "identity/realms"},
      {layout::device_record(layout::identity_dir(root)), "identity/device.json"},
      {layout::diagnostics_policy(root), "diagnostics-policy.json"},
      {layout::updates_dir(root), "updates"},
      {layout::pending_backups(root), "updates/pending-backups.json"},
      {layout::pending_backups_temp(root, "7-99"), "updates/.pending-backups-7-99.tmp"},
      // The log directory may lie elsewhere; its names are relative to it.
      {layout::service_log_link(root), "service.log"},
      {layout::service_log_link_temp(root), "service.log.tmp"},
      {layout::retention_lock(root), ".retention.lock"},
  };
  // An expected text must stay relative: joining an absolute path would discard the root.
  for (const Case& c : cases) EXPECT_EQ(c.got, root / c.expected) << c.expected;

  // These two start elsewhere: production_root from a home directory, development_dir from a root
  // that is already built.
  EXPECT_EQ(layout::production_root("/home/u"), fs::path("/home/u/.kestrune"));
  EXPECT_EQ(layout::development_dir("/home/u/.kestrune"), fs::path("/home/u/.kestrune/dev"));
}

TEST(Slot, parses_only_the_exact_one_letter_texts) {
  EXPECT_EQ(layout::parse_slot("a"), Slot::a);
  EXPECT_EQ(layout::parse_slot("b"), Slot::b);
  using namespace std::string_view_literals;
  // The sv suffix keeps each literal's full length. It matters for the last one, which as a C
  // string would end at the zero byte and pass as a plain "a".
  for (std::string_view bad : {""sv, "A"sv, "B"sv, "c"sv, " a"sv, "a "sv, "a\n"sv, "ab"sv, "a\0"sv})
    EXPECT_EQ(testsupport::error_of(layout::parse_slot(bad)), "invalid Agent slot") << '"' << bad << '"';
}

TEST(Slot, formats_round_trip_and_names_the_other_slot) {
  // The order, a before b, is fixed too, for code that loops over the slots.
  EXPECT_EQ(layout::slots, (std::array<Slot, 2>{Slot::a, Slot::b}));
  for (Slot slot : layout::slots) {
    EXPECT_EQ(layout::parse_slot(layout::slot_text(slot)), slot);
    // Together with the next check this leaves a two-valued type one possible answer: the slot
    // that was not given.
    EXPECT_NE(layout::other_slot(slot), slot);
    EXPECT_EQ(layout::other_slot(layout::other_slot(slot)), slot);
  }
  EXPECT_EQ(layout::slot_text(Slot::a), "a");
  EXPECT_EQ(layout::slot_text(Slot::b), "b");
  EXPECT_EQ(layout::other_slot(Slot::a), Slot::b);
  std::ostringstream shown;
  // Printing gives the same letter as slot_text and not the number behind the enumerator.
  shown << Slot::b;
  EXPECT_EQ(shown.str(), "b");
}

}  // namespace
