// The Agent supervisor against the test Agent as a real child process.
#include "supervisor/supervisor.hpp"

#include <csignal>
#include <sys/stat.h>
#include <toml++/toml.h>

#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using process_identity::ProcessIdentity;
using supervisor::Paths;
using supervisor::StopMode;
using supervisor::Supervisor;
using testsupport::error_of;
using testsupport::gone;

// A test gets a data root of its own. Supervisors created over the same root share nothing in
// memory; what one learns about another's Agents comes from the files below it, mainly the process
// records in "run" and the slot name in "agent/current".
class SupervisorTest : public testsupport::AgentFixture {
 protected:
  ~SupervisorTest() override {
    // Whatever a test left running is stopped from its records.
    auto cleanup = Supervisor::without_connections(paths());
    (void)cleanup.stop(StopMode::force);
  }
  [[nodiscard]] const fs::path& root() const { return root_.path(); }
  // Slot a gets the test Agent through the default executable given here, so tests that use slot a
  // alone have nothing to install.
  [[nodiscard]] Paths paths() const { return Paths::for_data_root(testsupport::test_agent_program(), root()); }
  // Gives slot "b" its own executable (a link to the test Agent).
  void install_slot_b() const {
    fs::create_directories(root() / "agent" / "b");
    fs::create_symlink(testsupport::test_agent_program(), root() / "agent" / "b" / "kestrune-agent");
  }
  // Gives slot "a" a private copy of the test Agent, so that whether a
  // process of the slot's executable runs depends on this test alone.
  [[nodiscard]] fs::path install_private_slot_a() const {
    // A link would resolve to the shared test Agent, which other tests run too. The canonical path
    // is returned so that it can be compared with the path stored in process records.
    const fs::path executable = root() / "agent" / "a" / "kestrune-agent";
    fs::create_directories(executable.parent_path());
    fs::copy_file(testsupport::test_agent_program(), executable);
    return fs::canonical(executable);
  }
  // Puts a record in place as a crash or an earlier run would have left it. The "run" directory is
  // created first because a root where nothing has started yet may lack it.
  void write_record(const std::string& name, const std::string& content) const {
    fs::create_directories(root() / "run");
    testsupport::write_file(root() / "run" / name, content);
    ::chmod((root() / "run" / name).c_str(), 0600);
  }
  // The pid from the newest start in the slot's log. The slot must have been started at least
  // once, since back() on an empty list is undefined.
  [[nodiscard]] std::uint32_t last_pid(const std::string& slot) const {
    return agent_.starts(slot).back()["pid"].get<std::uint32_t>();
  }

};

// ---- slots and the routing owner ----

TEST_F(SupervisorTest, reads_the_current_slot_record) {
  struct Case {
    std::optional<std::string> content;
    std::string expected;  // the slot, "-" for none, else the error
  };
  // Blanks and line ends around the name are ignored, but case is not. A missing file means no
  // slot has been chosen, whereas an empty file is an invalid record.
  const Case cases[] = {
      {std::nullopt, "-"},
      {" \n b \n", "b"},
      {"a\n", "a"},
      {"B", "invalid Agent current slot record"},
      {"c\n", "invalid Agent current slot record"},
      {"", "invalid Agent current slot record"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root() / "agent");
    fs::create_directories(root() / "agent");
    if (c.content) testsupport::write_file(root() / "agent" / "current", *c.content);
    auto slot = layout::read_current_slot(root());
    // Folds three outcomes into one string: the slot's name, "-" for a successful read without a
    // record, or the error text.
    const std::string got = slot ? (*slot ? std::string(layout::slot_text(**slot)) : "-") : slot.error();
    EXPECT_EQ(got, c.expected) << c.content.value_or("(missing)");
  }
  fs::remove_all(root() / "agent");
  // A directory under the record's name makes the reading itself fail, which is reported
  // differently from bad content. Just the prefix is compared because the system's own text
  // follows it.
  fs::create_directories(root() / "agent" / "current");
  EXPECT_TRUE(error_of(layout::read_current_slot(root())).starts_with("failed to read Agent current slot: "));
}

TEST_F(SupervisorTest, slot_a_alone_falls_back_to_the_default_executable) {
  auto sup = Supervisor::without_connections(paths());
  // Neither slot has a file of its own yet. Slot a then uses the default executable, while slot b
  // still names its own path, although nothing exists there.
  EXPECT_EQ(sup.paths_for_slot(layout::Slot::a).agent_executable, testsupport::test_agent_program());
  EXPECT_EQ(sup.paths_for_slot(layout::Slot::b).agent_executable, root() / "agent" / "b" / "kestrune-agent");
  fs::create_directories(root() / "agent" / "a");
  // An empty file is enough: the presence of the slot's own executable decides, not its content.
  testsupport::write_file(root() / "agent" / "a" / "kestrune-agent", "");
  EXPECT_EQ(sup.paths_for_slot(layout::Slot::a).agent_executable, root() / "agent" / "a" / "kestrune-agent");
  // Choosing another executable leaves configuration and database where they were, directly under
  // the data root.
  EXPECT_EQ(sup.paths_for_slot(layout::Slot::a).agent_config, root() / "agent.toml");
  EXPECT_EQ(sup.paths_for_slot(layout::Slot::a).agent_database, root() / "kestrune.db");
}

TEST_F(SupervisorTest, set_current_needs_a_generation_and_a_real_directory) {
  auto sup = Supervisor::without_connections(paths());
  // Refused before anything is written, so not even the "agent" directory appears. A name that is
  // no slot gets the same text as a slot without an Agent.
  EXPECT_EQ(error_of(sup.set_current("b")), "no verified Agent in target slot");
  EXPECT_EQ(error_of(sup.set_current("x")), "no verified Agent in target slot");
  EXPECT_FALSE(fs::exists(root() / "agent"));
  // The first successful start in a slot also makes it the current one and writes the record.
  ASSERT_EQ(sup.start_slot("a", "2.3.4", ""), kestrune::Status());
  EXPECT_EQ(testsupport::read_file(root() / "agent" / "current"), "a\n");
  // No temporary file is left beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "agent"), fs::directory_iterator()), 1);

  // With a plain file where the directory was, the record can't be written. The slot held in
  // memory must stay as it was, so that routing doesn't change without a record of it.
  fs::rename(root() / "agent", root() / "agent.moved");
  testsupport::write_file(root() / "agent", "not a directory");
  EXPECT_EQ(error_of(sup.set_current("a")), "Agent directory is not a regular directory");
  EXPECT_EQ(sup.current_slot(), layout::Slot::a);
}

TEST_F(SupervisorTest, removing_records_of_a_slot_without_records_succeeds) {
  auto sup = Supervisor::without_connections(paths());
  // A record that isn't there counts as removed, so cleaning up may be repeated.
  EXPECT_EQ(sup.remove_slot_identity_records(layout::Slot::a), kestrune::Status());
  // A directory that isn't empty can't be removed like a file; the entry inside is what forces the
  // failure, and the error names the slot concerned.
  fs::create_directories(root() / "run" / "agent-b.json");
  testsupport::write_file(root() / "run" / "agent-b.json" / "x", "");
  EXPECT_TRUE(error_of(sup.remove_slot_identity_records(layout::Slot::b))
                  .starts_with("failed to clean up process record for Agent slot b: "));
}

// ---- agent.toml ----

TEST_F(SupervisorTest, agent_config_values_survive_any_character) {
  // The string with the NUL needs its length of 14 spelled out, since a constructor working from
  // the pointer alone would stop after "nul". The values also cover quotes, backslashes, line
  // breaks, control characters and text outside ASCII.
  const std::string values[] = {
      "https://app.example.test", "/tmp/with \"quote\"", "C:\\back\\slash", "line\nbreak\r\ttab",
      std::string("nul\0bell\x07 del\x7f", 14), "plain ü €",
  };
  for (const std::string& value : values) {
    const std::string text = supervisor::agent_config_text(value, fs::path(value));
    // The header and the three keys take one line each, which makes 4 line ends. A line break
    // copied raw from a value would add a fifth and break the string it belongs to.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    // A separate TOML parser reads the text back, so the escaping is measured against the format
    // and not against the writer's own idea of it.
    toml::table table;
    ASSERT_NO_THROW(table = toml::parse(text)) << text;
    EXPECT_EQ(table["agent"]["cloud_base_url"].value<std::string>(), value);
    EXPECT_EQ(table["agent"]["data_dir"].value<std::string>(), value);
    // Port 0 on the loopback address lets the system pick a free port.
    EXPECT_EQ(table["agent"]["http_addr"].value<std::string>(), "127.0.0.1:0");
  }
  EXPECT_EQ(supervisor::agent_config_text("u", "/tmp/a\"b"),
            "[agent]\ncloud_base_url = \"u\"\nhttp_addr = \"127.0.0.1:0\"\ndata_dir = \"/tmp/a\\\"b\"\n");
  EXPECT_EQ(supervisor::agent_config_text("a\nb", "/x\x01"),
            "[agent]\ncloud_base_url = \"a\\nb\"\nhttp_addr = \"127.0.0.1:0\"\ndata_dir = \"/x\\u0001\"\n");
}

TEST_F(SupervisorTest, existing_agent_config_is_never_rewritten_nor_followed) {
  // The trailing comment would be lost if the file were parsed and written again, so comparing the
  // full text also rules out a rewrite that keeps the same values.
  const std::string custom = "[agent]\ndata_dir = \"" + root().string() + "\"\n# mine\n";
  testsupport::write_file(root() / "agent.toml", custom);
  auto sup = Supervisor::without_connections(paths());
  // The cloud address given here differs from the file, which has none, and still must not be
  // merged into it.
  ASSERT_EQ(sup.start_slot("a", "2.3.4", "https://app.example.test"), kestrune::Status());
  EXPECT_EQ(testsupport::read_file(root() / "agent.toml"), custom);
  // Needed before the second half: a running generation isn't started again, so the next start
  // would not reach the configuration step.
  ASSERT_EQ(sup.stop(StopMode::force), kestrune::Status());

  // A dangling link is never written through.
  fs::remove(root() / "agent.toml");
  // To an existence check that follows links, a dangling link looks like a missing file, and a
  // plain write would then create its target. The start has to fail, and the target must not
  // appear.
  fs::create_symlink(root() / "elsewhere.toml", root() / "agent.toml");
  EXPECT_TRUE(error_of(sup.start_slot("a", "2.3.4", "")).starts_with("failed to write Agent configuration: "));
  EXPECT_FALSE(fs::exists(root() / "elsewhere.toml"));
}

TEST_F(SupervisorTest, agent_config_appears_only_whole_and_a_killed_writers_leftover_is_replaced) {
  // What a writer killed mid-write leaves: a truncated temporary (read-only,
  // so only removing it lets the next write through) and no agent.toml.
  const fs::path leftover = root() / ".agent.toml.tmp";
  // Cut off in the middle of a key. Had it been taken over as the configuration, the comparison
  // with the full text below would fail.
  testsupport::write_file(leftover, "[agent]\ncloud_base_u");
  ::chmod(leftover.c_str(), 0400);
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start_slot("a", "2.3.4", ""), kestrune::Status());
  EXPECT_EQ(testsupport::read_file(root() / "agent.toml"), supervisor::agent_config_text("", root()));
  EXPECT_FALSE(fs::exists(leftover));
  struct stat info {};
  ASSERT_EQ(::stat((root() / "agent.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A link count of 1 shows that the finished file has no second name left, such as the temporary
  // one it was written under.
  EXPECT_EQ(info.st_nlink, 1u);
}

// ---- starting, the handshake and re-adoption ----

TEST_F(SupervisorTest, start_spawns_the_agent_with_its_command_line_and_handshake) {
  // These three variables are set for the test's own process and must not be passed on to the
  // Agent. The script has the Agent record them, so a missing entry in its log means that it
  // didn't inherit them.
  testsupport::ScopedEnv ssh("SSH_CLIENT", "10.0.0.1 22 22");
  testsupport::ScopedEnv owner("KESTRUNE_SERVICE_UPGRADE_OWNER", "{}");
  testsupport::ScopedEnv agent_cloud("AGENT_CLOUD_BASE_URL", "https://stale.example.test");
  agent_.script("a", {{"record_env", {"SSH_CLIENT", "KESTRUNE_SERVICE_UPGRADE_OWNER", "AGENT_CLOUD_BASE_URL"}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());

  const auto starts = agent_.starts("a");
  ASSERT_EQ(starts.size(), 1u);
  const Value& start = starts[0];
  // With an empty cloud address the database lies under "realms/prod"; with the override in the
  // next test it lies directly in the data root.
  EXPECT_EQ(start["argv"], Value({testsupport::test_agent_program().string(), "--config",
                                  (root() / "agent.toml").string(), "--db-path",
                                  (root() / "realms" / "prod" / "kestrune.db").string(), "--managed-socket-slot", "a"}));
  for (const char* removed : {"SSH_CLIENT", "KESTRUNE_SERVICE_UPGRADE_OWNER", "AGENT_CLOUD_BASE_URL"})
    EXPECT_FALSE(start["env"].contains(removed)) << removed;
  EXPECT_EQ(start["cwd"], root().string());
  // Session id and pid are equal when a process leads its own session. The Agent is thus detached
  // from the session of the process that started it, and with its streams on /dev/null it holds
  // none of that process's files as standard streams.
  EXPECT_EQ(start["sid"], start["pid"]);
  for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ(start[stream], "/dev/null") << stream;

  // An Agent that reports the current role needs no more than the handshake; the promotion calls
  // are made for one that reports standby.
  EXPECT_EQ(agent_.methods("a"), std::vector<std::string>{"initialize"});
  const Value params = agent_.calls("a")[0]["params"];
  EXPECT_EQ(params, Value({{"host_name", "Kestrune Service"}, {"host_version", "2.3.4"}, {"protocol_version", 2}}));

  EXPECT_EQ(testsupport::read_file(root() / "agent.toml"),
            "[agent]\ncloud_base_url = \"\"\nhttp_addr = \"127.0.0.1:0\"\ndata_dir = \"" + root().string() + "\"\n");
  struct stat info {};
  ASSERT_EQ(::stat((root() / "agent.toml").c_str(), &info), 0);
  // Only the owner may read or write the configuration, and the mask removes the file type bits
  // before the comparison. The realm directory is private in the same way, with the search bit
  // that directories need.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() / "realms" / "prod").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(root() / "logs"));
  EXPECT_EQ(testsupport::read_file(root() / "agent" / "current"), "a\n");

  const auto pid = start["pid"].get<std::uint32_t>();
  auto launch = process_identity::AgentProcessRecord::read(root() / "run" / "agent-a.launch.json", root());
  // Reading a record has three outcomes: an error, success without a record, or a record. Both
  // layers are checked before the identity is used.
  ASSERT_TRUE(launch && launch->has_value());
  EXPECT_EQ((*launch)->identity.pid, pid);
  const supervisor::Generation* generation = sup.generation(layout::Slot::a);
  ASSERT_NE(generation, nullptr);
  // The test Agent builds its instance id from slot and pid, so a match shows that the answer came
  // from the process just spawned.
  EXPECT_EQ(generation->instance_id, "test-a-" + std::to_string(pid));
  EXPECT_EQ(sup.slot_commit(layout::Slot::a), "7e57a6e47");
  EXPECT_EQ(sup.current_commit(), "7e57a6e47");
  ASSERT_NE(sup.connected_slot_identity(layout::Slot::a), nullptr);
  EXPECT_EQ(sup.connected_slot_identity(layout::Slot::a)->pid, pid);
  EXPECT_TRUE(sup.management_connection().has_value());

  // A running generation is not started again.
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  // The second start finds the connected generation and returns success without spawning, so the
  // log still holds one start.
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(sup.live_slots(), std::vector<layout::Slot>{layout::Slot::a});
}

TEST_F(SupervisorTest, cloud_override_reaches_the_config_and_the_agent_environment) {
  // The blanks around the override are trimmed, and it wins over the address passed to start. The
  // Agent receives the result twice, in its configuration file and in its environment.
  testsupport::ScopedEnv cloud("KESTRUNE_DESKTOP_CLOUD_BASE_URL", "  https://dev.example.test  ");
  agent_.script("a", {{"record_env", {"AGENT_CLOUD_BASE_URL"}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", "https://default.example.test"), kestrune::Status());
  const Value start = agent_.starts("a").back();
  EXPECT_EQ(start["env"]["AGENT_CLOUD_BASE_URL"], "https://dev.example.test");
  // Index 4 is the value after "--db-path".
  EXPECT_EQ(start["argv"][4], (root() / "kestrune.db").string());
  EXPECT_NE(testsupport::read_file(root() / "agent.toml").find("cloud_base_url = \"https://dev.example.test\""),
            std::string::npos);
}

TEST_F(SupervisorTest, foreign_data_root_fails_the_handshake_and_stops_only_a_spawned_agent) {
  // The Agent claims "/" as its data root in the handshake, which can't match this test's root.
  // Accepting it would connect the Service to an Agent that works on other data.
  agent_.script("a", {{"initialize", {{"data_root", "/"}}}});
  auto sup = Supervisor::without_connections(paths());
  EXPECT_EQ(error_of(sup.start_slot("a", "2.3.4", "")), "Agent data root does not belong to the current Service");
  // The process was spawned by this very start, so the failed handshake must end it and not leave
  // it running unattended.
  EXPECT_TRUE(testsupport::wait_until([&] { return gone(last_pid("a")); }, 5s));
  // The generation stays as the slot's entry but has no channel, unlike after a failed promotion,
  // where it is dropped.
  const supervisor::Generation* kept = sup.generation(layout::Slot::a);
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->channel.has_value());

  // An Agent this Supervisor did not start is left running.
  agent_.script("a", Value::object());
  // The failed handshake doesn't block the slot: with a correct answer the next start succeeds.
  ASSERT_EQ(sup.start_slot("a", "2.3.4", ""), kestrune::Status());
  const std::uint32_t pid = last_pid("a");
  agent_.script("a", {{"initialize", {{"data_root", "/"}}}});
  ASSERT_EQ(sup.stop(StopMode::force), kestrune::Status());
  EXPECT_TRUE(testsupport::wait_until([&] { return gone(pid); }, 5s));
}

TEST_F(SupervisorTest, recovery_readopts_without_a_second_spawn) {
  {
    auto first = Supervisor::without_connections(paths());
    ASSERT_EQ(first.start("2.3.4", ""), kestrune::Status());
  }  // dropping the Supervisor leaves the Agent running
  const std::uint32_t pid = last_pid("a");
  EXPECT_FALSE(gone(pid));
  // create looks for running Agents through the records and connects to them, whereas
  // without_connections starts without any channel. The slot is therefore connected before start
  // is called.
  auto second = Supervisor::create(paths());
  EXPECT_EQ(second.last_error(), std::nullopt);
  EXPECT_TRUE(second.slot_connected(layout::Slot::a));
  ASSERT_EQ(second.start("2.3.4", ""), kestrune::Status());
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  // One handshake came from the first Supervisor and one from the recovery. The start afterwards
  // finds the channel open and adds none.
  EXPECT_EQ(agent_.methods("a"), (std::vector<std::string>{"initialize", "initialize"}));
  // The recovery repeats the host version of the original start, although create was given nothing
  // but the paths.
  EXPECT_EQ(agent_.calls("a")[1]["params"]["host_version"], "2.3.4");
}

TEST_F(SupervisorTest, recovery_keeps_a_silent_live_agent_and_a_later_start_readopts_it) {
  // The second "initialize" comes too late for the recovery's wait.
  agent_.script("a", {{"methods", {{"initialize", Value::array({Value::object(), {{"delay_ms", 2000}}, Value::object()})}}}});
  {
    auto first = Supervisor::without_connections(paths());
    ASSERT_EQ(first.start("2.3.4", ""), kestrune::Status());
  }
  auto second = Supervisor::create(paths());
  const supervisor::Generation* kept = second.generation(layout::Slot::a);
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->channel.has_value());
  // Silence isn't taken as death. The timeout is noted as text, and the recorded identity is kept,
  // which is how the later start finds the process and connects to it again without spawning a
  // second one.
  EXPECT_EQ(kept->exit_text, "Agent initialization failed: Agent request timed out");
  ASSERT_TRUE(kept->recorded.has_value());
  EXPECT_EQ(kept->recorded->pid, last_pid("a"));

  ASSERT_EQ(second.start_slot("a", "2.3.4", ""), kestrune::Status());
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_TRUE(second.slot_connected(layout::Slot::a));
}

TEST_F(SupervisorTest, recovery_settles_the_routing_owner_from_the_roles) {
  install_slot_b();
  {
    auto first = Supervisor::without_connections(paths());
    ASSERT_EQ(first.start_slot("b", "2.3.4", ""), kestrune::Status());
  }
  // The file now contradicts reality: it names slot a, while the Agent that reports the current
  // role runs in slot b.
  testsupport::write_file(root() / "agent" / "current", "a\n");
  auto second = Supervisor::create(paths());
  // The running Agent's role outweighs the file, but only in memory; recovery doesn't rewrite the
  // record.
  EXPECT_EQ(second.current_slot(), layout::Slot::b);
  EXPECT_EQ(testsupport::read_file(root() / "agent" / "current"), "a\n");
  EXPECT_EQ(second.last_error(), std::nullopt);

  // Both slots claiming the current role is reported; the file's slot stays.
  ASSERT_EQ(second.start_slot("a", "2.3.4", ""), kestrune::Status());
  // Pointing the file at slot b makes the source of the fallback visible. Two claims to the
  // current role can't be settled by the roles, so the file decides, the conflict is reported, and
  // both generations are kept.
  testsupport::write_file(root() / "agent" / "current", "b\n");
  auto third = Supervisor::create(paths());
  EXPECT_EQ(third.last_error(), "both Agent generations claim current role; cannot recover routing ownership");
  EXPECT_EQ(third.current_slot(), layout::Slot::b);
  EXPECT_EQ(third.generations().size(), 2u);
}

// ---- standby starts and promotion ----

TEST_F(SupervisorTest, an_agent_reporting_standby_is_promoted_at_once) {
  agent_.script("a", {{"initialize", {{"role", "standby"}}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start_slot("a", "2.3.4", ""), kestrune::Status());
  // The order matters to a maintainer: the Agent is checked first, the relay is retired before the
  // cloud connection is made and committed, the role changes after that, and provider upgrades are
  // resumed last.
  EXPECT_EQ(agent_.methods("a"), (std::vector<std::string>{"initialize", "self.check", "relay.retire", "cloud.connect",
                                                           "cloud.connect.commit", "role.set", "provider.upgrades.pause"}));
  const auto calls = agent_.calls("a");
  EXPECT_EQ(calls[5]["params"], Value({{"role", "current"}}));
  EXPECT_EQ(calls[6]["params"], Value({{"paused", false}}));
  // The stored handshake record said "standby" and has to follow the successful "role.set", since
  // later decisions read the role from it.
  EXPECT_EQ((*sup.generation(layout::Slot::a)->record)["role"], "current");
  EXPECT_EQ(testsupport::read_file(root() / "agent" / "current"), "a\n");
}

TEST_F(SupervisorTest, a_failed_promotion_stops_the_standby) {
  // "relay.retire" comes third in the promotion, so the failure strikes after the self-check and
  // before any cloud connection.
  agent_.script("a", {{"initialize", {{"role", "standby"}}},
                      {"methods", {{"relay.retire", {{"error", {{"code", 1009}, {"message", "relay busy"}}}}}}}});
  auto sup = Supervisor::without_connections(paths());
  EXPECT_EQ(error_of(sup.start_slot("a", "2.3.4", "")), "relay busy (code 1009)");
  // The half-promoted Agent is told to stop in cleanup mode and its generation is dropped. As the
  // last call in the log is "service.stop", none of the later promotion steps was tried.
  EXPECT_EQ(sup.generation(layout::Slot::a), nullptr);
  const auto calls = agent_.calls("a");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["method"], "service.stop");
  EXPECT_EQ(calls.back()["params"], Value({{"mode", "cleanup"}}));
  EXPECT_TRUE(testsupport::wait_until([&] { return gone(last_pid("a")); }, 5s));
  // The routing record isn't written for a promotion that failed, so a later recovery won't find a
  // slot chosen that never served.
  EXPECT_FALSE(fs::exists(root() / "agent" / "current"));
}

TEST_F(SupervisorTest, standby_start_rules) {
  install_slot_b();
  auto sup = Supervisor::without_connections(paths());
  // No Agent runs yet, but slot a is already regarded as current. An unknown slot name gets the
  // same text here, while launch_standby checks the name by itself.
  EXPECT_EQ(error_of(sup.start_standby("a", "2.3.4", "")), "standby slot must be separate from the current slot");
  EXPECT_EQ(error_of(sup.start_standby("z", "2.3.4", "")), "standby slot must be separate from the current slot");
  EXPECT_EQ(error_of(sup.launch_standby("z", "2.3.4", "")), "invalid Agent slot");
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  // This kind of standby wants to be the sole process, so the Agent already running in slot a
  // rules it out.
  EXPECT_EQ(error_of(sup.start_default_standby("2.3.4", "")),
            "cannot start exclusive standby process while an Agent is still alive");
  ASSERT_EQ(sup.start_standby("b", "2.3.4", ""), kestrune::Status());
  // The flag is how the Agent learns its role at launch. Starting it must not move the routing,
  // which stays with slot a.
  EXPECT_EQ(agent_.starts("b").back()["argv"].back(), "--standby");
  EXPECT_EQ((*sup.generation(layout::Slot::b)->record)["role"], "standby");
  EXPECT_EQ(sup.current_slot(), layout::Slot::a);
  EXPECT_EQ(error_of(sup.start_standby("b", "2.3.4", "")), "standby slot already has a live Agent");
  EXPECT_EQ(sup.live_slots(), (std::vector<layout::Slot>{layout::Slot::a, layout::Slot::b}));
  // A replacement uses the slot of the Agent it replaces, so that Agent must have ended first.
  EXPECT_EQ(error_of(sup.start_replacement_standby("a", "2.3.4", "")),
            "previous Agent is still alive before replacement");
}

TEST_F(SupervisorTest, replacement_standby_takes_over_from_the_dead_agent) {
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  // Fetched before the kill because promote_standby needs the identity of the Agent that died, and
  // the replacement started next takes over the same slot.
  auto dead = sup.identity_for_slot("a");
  ASSERT_TRUE(dead && dead->has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>((*dead)->pid), SIGKILL), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return gone((*dead)->pid); }, 5s));

  ASSERT_EQ(sup.start_replacement_standby("a", "2.3.4", ""), kestrune::Status());
  ASSERT_EQ(sup.promote_standby(layout::Slot::a, **dead), kestrune::Status());
  auto digest = (*dead)->generation();
  ASSERT_TRUE(digest.has_value());
  const auto calls = agent_.calls("a");
  // Both processes of slot a write to one log. The first Agent left one "initialize"; the
  // replacement adds its own, then "self.check", "recover.previous" and the five usual promotion
  // steps from "relay.retire" on, which makes 1 + 8 = 9.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[2]["method"], "self.check");
  EXPECT_EQ(calls[3]["method"], "recover.previous");
  // The dead Agent is named by a digest of its identity, sent before the relay is retired, so the
  // new Agent knows whose work to recover.
  EXPECT_EQ(calls[3]["params"], Value({{"generation", *digest}}));
  EXPECT_EQ(calls[4]["method"], "relay.retire");
  EXPECT_EQ(calls[8]["method"], "provider.upgrades.pause");
}

// ---- calls ----

TEST_F(SupervisorTest, call_slot_texts_time_outs_and_role_tracking) {
  // The time limit depends on the method: the cloud connection and the pausing of upgrades are
  // given more time than "role.set".
  EXPECT_EQ(supervisor::call_slot_timeout("cloud.connect"), 25s);
  EXPECT_EQ(supervisor::call_slot_timeout("provider.upgrades.pause"), 25s);
  EXPECT_EQ(supervisor::call_slot_timeout("role.set"), 15s);
  auto sup = Supervisor::without_connections(paths());
  // With no generation in the slot the text is "Agent is not running"; further down, a generation
  // without a channel gets a different one.
  EXPECT_EQ(error_of(sup.call_slot(layout::Slot::a, "x", {})), "Agent is not running");

  agent_.script("a", {{"methods", {{"role.set", {{"error", {{"code", 5}, {"message", "no"}}}}}}}});
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  EXPECT_EQ(error_of(sup.call_slot(layout::Slot::a, "role.set", {{"role", "standby"}})), "no (code 5)");
  // The tracked role changes only when the Agent accepts "role.set". Here the call failed, so the
  // record must still say "current".
  EXPECT_EQ((*sup.generation(layout::Slot::a)->record)["role"], "current");
  // -32601 is the JSON-RPC code for an unknown method; the Agent's answer is passed on with
  // message and code.
  EXPECT_EQ(error_of(sup.call_slot(layout::Slot::a, "nope", {})), "method not found: nope (code -32601)");

  // Without a channel the revision still moves for authorization calls.
  sup.generation(layout::Slot::a)->channel.reset();
  // Taken after the channel is dropped, so the difference of 1 comes from the authorization call
  // alone. Such a call may change what the status shows, and the revision moves even though
  // nothing could be sent.
  const auto before = sup.status_revision()->revision();
  EXPECT_EQ(error_of(sup.call_slot(layout::Slot::a, "authorization.refresh", {})), "Agent control channel is not connected");
  EXPECT_EQ(sup.status_revision()->revision(), before + 1);
  EXPECT_EQ(error_of(sup.check_slot(layout::Slot::a)), "Agent control channel is not connected");
  EXPECT_EQ(error_of(sup.management_connection()), "current Agent control channel is not connected");
}

TEST_F(SupervisorTest, status_operations_count_while_agents_change) {
  auto sup = Supervisor::without_connections(paths());
  auto revision = sup.status_revision();
  {
    // The transition counts as an operation for as long as the object lives. The revision moves
    // once when it begins and once when it ends, from 0 to 1 to 2, so a reader can notice both
    // changes.
    auto transition = sup.begin_transition();
    EXPECT_EQ(revision->operations_in_progress(), 1u);
    EXPECT_EQ(revision->revision(), 1u);
  }
  EXPECT_EQ(revision->operations_in_progress(), 0u);
  EXPECT_EQ(revision->revision(), 2u);
  EXPECT_EQ(error_of(sup.keep_serving_slot_visible()), "missing connected current Agent");

  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  EXPECT_EQ(revision->operations_in_progress(), 0u);
  // The sources captured during the start can still be read after it has finished, while the count
  // of operations is back to 0.
  auto transition = revision->transition_sources();
  ASSERT_TRUE(transition && transition->has_value());
  ASSERT_EQ((*transition)->sources.size(), 1u);
  EXPECT_EQ((*transition)->sources[0].version, "7e57a6e47");
  EXPECT_EQ((*transition)->sources[0].tag, "v0.0.0-test");
  EXPECT_TRUE((*transition)->is_current());
  {
    // The serving slot stays visible for the lifetime of this object. Leaving the block clears the
    // sources, and reading them afterwards succeeds with an empty result rather than an error.
    auto coexist = sup.keep_serving_slot_visible();
    ASSERT_TRUE(coexist.has_value());
    auto shown = revision->coexist_sources();
    ASSERT_TRUE(shown && shown->has_value());
    EXPECT_EQ((*shown)->current_slot, layout::Slot::a);
  }
  auto cleared = revision->coexist_sources();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->has_value());

  // A connection failure makes the captured sources stale.
  sup.generation(layout::Slot::a)->channel->connection().fail("gone");
  EXPECT_FALSE((*transition)->is_current());
  // The stale capture can be renewed: refreshed() returns sources that match the state after the
  // failure.
  EXPECT_TRUE((*transition)->refreshed().is_current());
}

// ---- stopping ----

TEST_F(SupervisorTest, force_stop_notes_a_stop_in_another_mode) {
  // The Agent rejects the stop with an error and exits all the same, as one does that is already
  // stopping for another reason.
  agent_.script("a", {{"methods", {{"service.stop", {{"error", {{"code", 1007}, {"message", "busy"}}}, {"exit", 0}}}}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  // The rejection is returned to the caller although the process goes away. Channel and instance
  // id are cleared in spite of the error, so the generation doesn't look connected afterwards.
  EXPECT_EQ(error_of(sup.generation(layout::Slot::a)->stop(StopMode::force)),
            "service is already stopping in another mode; 'force' mode was rejected: busy (code 1007)");
  EXPECT_FALSE(sup.generation(layout::Slot::a)->channel.has_value());
  EXPECT_EQ(sup.generation(layout::Slot::a)->instance_id, std::nullopt);
}

TEST_F(SupervisorTest, graceful_stop_kills_an_agent_that_stays_and_succeeds) {
  // The Agent agrees to stop but stays, and it also ignores SIGTERM, which leaves SIGKILL as the
  // means to end it.
  agent_.script("a", {{"ignore_term", true}, {"methods", {{"service.stop", {{"result", {}}}}}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  supervisor::Generation& generation = *sup.generation(layout::Slot::a);
  EXPECT_EQ(generation.stop(StopMode::cleanup), kestrune::Status());
  // Having to kill the Agent doesn't turn the stop into a failure; it is noted in the exit text
  // instead.
  EXPECT_EQ(generation.exit_text, "Agent did not exit in time and was force-terminated");
  EXPECT_TRUE(gone(last_pid("a")));
  EXPECT_EQ(agent_.calls("a").back()["params"], Value({{"mode", "cleanup"}}));
}

TEST_F(SupervisorTest, force_stop_from_records_alone_kills_and_cleans_up) {
  {
    auto first = Supervisor::without_connections(paths());
    ASSERT_EQ(first.start("2.3.4", ""), kestrune::Status());
  }
  const std::uint32_t pid = last_pid("a");
  // This Supervisor holds no generation and no channel, so the process records are its one way to
  // the Agent.
  auto substitute = Supervisor::without_connections(paths());
  EXPECT_EQ(substitute.stop(StopMode::force), kestrune::Status());
  EXPECT_TRUE(gone(pid));
  // The regular and the launch record are both removed, since either could later lead to a pid
  // that belongs to someone else. The routing record survives, so the next start knows which slot
  // to use.
  EXPECT_FALSE(fs::exists(root() / "run" / "agent-a.json"));
  EXPECT_FALSE(fs::exists(root() / "run" / "agent-a.launch.json"));
  // Killed from the records: the Agent was never asked to stop.
  EXPECT_EQ(agent_.methods("a"), std::vector<std::string>{"initialize"});
  EXPECT_EQ(testsupport::read_file(root() / "agent" / "current"), "a\n");
}

TEST_F(SupervisorTest, a_record_naming_another_executable_is_never_signalled) {
  // A living process with its true identity, but not an Agent. Pid and start time fit, so the
  // executable path alone shows that the record doesn't belong to the slot.
  testsupport::Child other({"/bin/sleep", "30"});
  auto identity = ProcessIdentity::observe(static_cast<std::uint32_t>(other.pid()));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  fs::create_directories(root() / "run");
  testsupport::write_file(root() / "run" / "agent-a.json", *identity->to_json_text());
  ::chmod((root() / "run" / "agent-a.json").c_str(), 0600);

  auto sup = Supervisor::without_connections(paths());
  EXPECT_EQ(error_of(sup.live_slots()), "Agent executable path mismatch");
  EXPECT_EQ(error_of(sup.start("2.3.4", "")), "Agent executable path mismatch");
  EXPECT_TRUE(agent_.starts("a").empty());
  // Neither mode may fall back to signalling the pid. The record is also left in place, because
  // its process is alive and the mismatch is unexplained.
  for (StopMode mode : {StopMode::force, StopMode::cleanup}) {
    EXPECT_EQ(error_of(sup.stop(mode)), "Agent executable path mismatch");
    EXPECT_FALSE(gone(static_cast<std::uint32_t>(other.pid())));
    EXPECT_TRUE(fs::exists(root() / "run" / "agent-a.json"));
  }
  // Removed by hand so that the fixture's closing stop doesn't come across the record of the sleep
  // process.
  fs::remove(root() / "run" / "agent-a.json");
}

TEST_F(SupervisorTest, a_record_whose_pid_was_reused_is_removed_and_the_start_goes_on) {
  // After a power loss the Agent's records name a pid that now belongs to an
  // unrelated process, started at another time.
  testsupport::Child other({"/bin/sleep", "30"});
  const auto other_pid = static_cast<std::uint32_t>(other.pid());
  // Same pid and the Agent's own path, but a start time in 2001. The start time is what separates
  // the dead Agent from the process that holds its pid now.
  const ProcessIdentity dead{other_pid, fs::canonical(testsupport::test_agent_program()), "Mon Jan  1 00:00:00 2001"};
  // Either of the two records may be the one that survived, so both must be recognised as stale.
  for (const std::string name : {"agent-a.json", "agent-a.launch.json"}) {
    SCOPED_TRACE(name);
    write_record(name, *dead.to_json_text());
    {
      auto sup = Supervisor::without_connections(paths());
      EXPECT_EQ(sup.live_slots(), std::vector<layout::Slot>{});
      EXPECT_FALSE(fs::exists(root() / "run" / name));
    }
    // Written again because merely listing the live slots removed it; this time the start itself
    // has to deal with it.
    write_record(name, *dead.to_json_text());
    auto sup = Supervisor::without_connections(paths());
    ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
    ASSERT_NE(sup.generation(layout::Slot::a), nullptr);
    EXPECT_TRUE(sup.generation(layout::Slot::a)->is_running());
    EXPECT_NE(last_pid("a"), other_pid);
    // Quitting afterwards stops the new Agent only.
    EXPECT_EQ(sup.stop(StopMode::force), kestrune::Status());
    EXPECT_TRUE(gone(last_pid("a")));
    EXPECT_FALSE(gone(other_pid)) << "the unrelated process was signalled";
  }
  // One start for each of the two record names; looking at the slots never spawned an Agent.
  EXPECT_EQ(agent_.starts("a").size(), 2u);
}

TEST_F(SupervisorTest, a_malformed_record_never_blocks_a_start_or_a_quit) {
  // The outcome depends on whether a process with the slot's executable is running. With the
  // shared test Agent, a parallel test could change the answer.
  const fs::path executable = install_private_slot_a();
  const fs::path record = root() / "run" / "agent-a.json";
  // Three kinds of damage: an empty file, JSON cut off in the middle of a key, and complete JSON
  // that lacks members.
  for (const std::string& content : {std::string(), std::string(R"({"pid":12,"pa)"), std::string(R"({"pid":12})")}) {
    SCOPED_TRACE(content);
    // No Agent of the slot runs: the record is stale, whatever reads it first.
    write_record("agent-a.json", content);
    testing::internal::CaptureStderr();
    {
      auto quitting = Supervisor::without_connections(paths());
      EXPECT_EQ(quitting.stop(StopMode::force), kestrune::Status());
    }
    // The record is written anew before each reader, since the previous one removes it. Stopping,
    // listing and starting must all cope with it by themselves.
    write_record("agent-a.json", content);
    auto sup = Supervisor::without_connections(paths());
    EXPECT_EQ(sup.live_slots(), std::vector<layout::Slot>{});
    EXPECT_FALSE(fs::exists(record));
    write_record("agent-a.json", content);
    ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("removed stale Agent process record " + record.string()), std::string::npos) << log;
    // The new Agent wrote its own record in its place.
    auto now = process_identity::AgentProcessRecord::read(record, root());
    // Reading succeeds again, with the pid and path of the new Agent, so the damaged record has
    // been fully replaced.
    ASSERT_TRUE(now && now->has_value());
    EXPECT_EQ((*now)->identity.pid, last_pid("a"));
    EXPECT_EQ((*now)->identity.path, executable);

    // While an Agent of the slot runs, a broken record may be its own being
    // rewritten: it is left in place, and still blocks nothing.
    write_record("agent-a.json", content);
    testing::internal::CaptureStderr();
    {
      auto looking = Supervisor::without_connections(paths());
      // The slot still counts as live although its record can't be read. Removing the file here
      // could destroy a record that the Agent is just writing.
      EXPECT_EQ(looking.live_slots(), std::vector<layout::Slot>{layout::Slot::a});
      EXPECT_TRUE(fs::exists(record));
    }
    EXPECT_EQ(sup.stop(StopMode::force), kestrune::Status());
    EXPECT_TRUE(gone(last_pid("a")));
    // A stop that ends the Agent also clears away the damaged record, which nobody can be
    // rewriting any more.
    EXPECT_FALSE(fs::exists(record));
    const std::string kept = testing::internal::GetCapturedStderr();
    EXPECT_NE(kept.find("ignoring Agent process record " + record.string()), std::string::npos) << kept;
  }
}

TEST_F(SupervisorTest, an_emptied_record_beside_a_live_agent_is_read_from_the_launch_record_and_reported_once) {
  const fs::path executable = install_private_slot_a();
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  const std::uint32_t pid = last_pid("a");
  const fs::path record = root() / "run" / "agent-a.json";
  const fs::path launch = root() / "run" / "agent-a.launch.json";
  // Kept because the cases below overwrite or remove the launch record, and the last part needs
  // the original again.
  const std::string launch_text = testsupport::read_file(launch);
  // Waiting for the child reaps it, which leaves a pid without a process. It serves as the older
  // launch record of an Agent that has ended.
  testsupport::Child gone_before({"/bin/true"});
  (void)gone_before.wait();
  const ProcessIdentity older{static_cast<std::uint32_t>(gone_before.pid()), executable, "Mon Jan  1 00:00:00 2001"};
  // An older launch record whose pid a process of another start time holds now.
  testsupport::Child other({"/bin/sleep", "60"});
  // Path and pid look right, but the start time is that of another process, so this record must
  // not be taken as proof of a live Agent.
  const ProcessIdentity reused{static_cast<std::uint32_t>(other.pid()), executable, "Mon Jan  1 00:00:00 2001"};
  // Counts how often the warning about this record appears, continuing one character after each
  // hit.
  auto warnings = [&](const std::string& log) {
    std::size_t count = 0;
    const std::string line = "ignoring Agent process record " + record.string();
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };

  for (const std::string& content : {std::string(), std::string(R"({"pid":12,"pa)")}) {
    SCOPED_TRACE(content);
    write_record("agent-a.json", content);
    testing::internal::CaptureStderr();
    struct Case {
      const char* name;
      std::optional<std::string> launch_record;
      std::optional<std::uint32_t> pid;
    };
    // The launch record stands in for the unreadable one only if it names a process that still
    // runs with the same start time. In the other three cases the pid is unknown, which is a
    // successful answer without a value and not an error.
    const Case cases[] = {{"launch record naming the live Agent", launch_text, pid},
                          {"older launch record", *older.to_json_text(), std::nullopt},
                          {"older launch record, its pid reused", *reused.to_json_text(), std::nullopt},
                          {"no launch record", std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.launch_record) write_record("agent-a.launch.json", *c.launch_record);
      else fs::remove(launch);
      // Every look answers without the record reader's own words, also
      // from a Supervisor that holds no generation.
      for (int look = 0; look < 3; ++look) {
        auto seen = sup.identity_for_slot("a");
        ASSERT_TRUE(seen.has_value()) << seen.error();
        EXPECT_EQ(seen->has_value() ? std::optional((*seen)->pid) : std::nullopt, c.pid);
        auto looking = Supervisor::without_connections(paths());
        // An unknown pid doesn't mean that the Agent has ended: a process of the slot's executable
        // is still running, so the slot may not be forgotten.
        EXPECT_EQ(error_of(looking.forget_dead_slot("a")), "Agent has not been confirmed exited");
      }
    }
    EXPECT_TRUE(fs::exists(record));
    // Four cases with three looks and two calls each examine the record 24 times, yet it is
    // reported once. New Supervisors take part in every look, so the memory of the warning can't
    // belong to a single one. Writing the next content starts over.
    EXPECT_EQ(warnings(testing::internal::GetCapturedStderr()), 1u) << "once while the record stays";
  }
  EXPECT_FALSE(gone(static_cast<std::uint32_t>(other.pid())));

  // The Agent ends while its record is remembered as kept: forgetting the
  // slot asks again, finds no Agent of the slot, and goes on as beside any
  // dead Agent.
  write_record("agent-a.launch.json", launch_text);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return gone(pid); }, 5s));
  testing::internal::CaptureStderr();
  // The earlier decision to keep the record must not be reused here. With no process of the slot
  // left, the record is stale and is removed, with the message for removal and not the one for
  // ignoring it.
  EXPECT_EQ(sup.forget_dead_slot("a"), kestrune::Status());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("removed stale Agent process record " + record.string()), std::string::npos) << log;
  EXPECT_EQ(warnings(log), 0u);
  EXPECT_EQ(sup.generation(layout::Slot::a), nullptr);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(launch));
}

TEST_F(SupervisorTest, forget_dead_slot_only_once_every_process_is_gone) {
  auto sup = Supervisor::without_connections(paths());
  EXPECT_EQ(error_of(sup.forget_dead_slot("c")), "invalid Agent slot");
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  // A refusal changes nothing: the generation and the launch record are both still there, so the
  // live Agent can still be found and stopped.
  EXPECT_EQ(error_of(sup.forget_dead_slot("a")), "Agent has not been confirmed exited");
  EXPECT_NE(sup.generation(layout::Slot::a), nullptr);
  EXPECT_TRUE(fs::exists(root() / "run" / "agent-a.launch.json"));

  ASSERT_EQ(::kill(static_cast<pid_t>(last_pid("a")), SIGKILL), 0);
  // The exit has to be visible first, since forgetting the slot any earlier would be refused as
  // above.
  ASSERT_TRUE(testsupport::wait_until([&] { return gone(last_pid("a")); }, 5s));
  EXPECT_EQ(sup.forget_dead_slot("a"), kestrune::Status());
  EXPECT_EQ(sup.generation(layout::Slot::a), nullptr);
  // Both records go together with the generation, so a later recovery finds no trace of the dead
  // Agent.
  EXPECT_FALSE(fs::exists(root() / "run" / "agent-a.json"));
  EXPECT_FALSE(fs::exists(root() / "run" / "agent-a.launch.json"));
}

}  // namespace
