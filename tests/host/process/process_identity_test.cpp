#include "process/process_identity.hpp"

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "process/owned_command.hpp"
#include "support/test_support.hpp"

using namespace process_identity;
using owned_command::Child;
using owned_command::Command;
using testsupport::TempDir;

namespace {

constexpr auto ready_deadline = std::chrono::milliseconds(5000);

std::filesystem::path child_program() { return std::filesystem::canonical(testsupport::test_program("proc_child")); }

// Starts proc_child with these steps and waits for its ready file when one
// is asked for.
Child start_child(const std::vector<std::string>& steps, const std::filesystem::path& ready = {}) {
  std::vector<std::string> args = steps;
  if (!ready.empty()) {
    args.insert(args.end() - 1, {"--ready", ready.string()});
  }
  auto child = Command(child_program()).args(args).set_stdin(owned_command::Stdio::null).spawn();
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!ready.empty()) {
    EXPECT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(ready); }, ready_deadline));
  }
  return std::move(*child);
}

bool still_running(Child& child) {
  auto exited = child.try_wait();
  return exited.has_value() && !exited->has_value();
}

void end_child(Child& child) {
  ::kill(child.id(), SIGKILL);
  (void)child.wait();
}

}  // namespace

TEST(ProcessIdentity, observes_compiled_program_with_its_own_path_and_start_time) {
  Child child = start_child({"--stay"});
  auto observed = ProcessIdentity::observe_with_elapsed(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(observed.has_value()) << observed.error().message;
  const ProcessIdentity& id = observed->first;
  EXPECT_EQ(id.pid, static_cast<std::uint32_t>(child.id()));
  EXPECT_EQ(id.path, child_program());
  EXPECT_EQ(id.started_at.size(), 24u) << id.started_at;
  EXPECT_TRUE(parse_elapsed(observed->second).has_value()) << observed->second;
  EXPECT_TRUE(id.is_complete());
  EXPECT_EQ(id.verify(), kestrune::Status());
  EXPECT_EQ(id.require_path(testsupport::test_program("proc_child")), kestrune::Status());
  EXPECT_EQ(id.validate_program_path("/usr/bin/sleep"), kestrune::Status(std::unexpected("Agent executable path mismatch")));

  ASSERT_EQ(id.stop(), kestrune::Status());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(id.verify(), kestrune::Status(std::unexpected("process has already exited")));
}

TEST(ProcessIdentity, refuses_special_and_incomplete_identities_without_running_ps) {
  for (std::uint32_t pid : {0u, 1u, 0x80000000u}) {
    auto observed = ProcessIdentity::observe_with_elapsed(pid);
    ASSERT_FALSE(observed.has_value());
    EXPECT_EQ(observed.error().kind, ObserveError::Kind::failed);
    EXPECT_EQ(observed.error().message, "refusing special PID");
  }
  const ProcessIdentity cases[] = {
      {1, "/usr/bin/sleep", "Mon Jan  1 00:00:00 2024"},
      {4242, "usr/bin/sleep", "Mon Jan  1 00:00:00 2024"},
      {4242, "/usr/bin/sleep", ""},
  };
  for (const ProcessIdentity& id : cases) {
    EXPECT_EQ(id.live_elapsed().error(), "incomplete process identity or invalid PID");
    EXPECT_EQ(id.signal(SIGKILL).error(), "incomplete process identity or invalid PID");
    EXPECT_EQ(id.generation().error(), "incomplete process identity");
  }
}

TEST(ProcessIdentity, pid_reuse_and_another_executable_are_refused_before_any_signal) {
  TempDir tmp;
  Child child = start_child({"--stay"});
  auto live = ProcessIdentity::observe(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(live.has_value()) << live.error();

  ProcessIdentity earlier_owner = *live;  // the pid's previous process
  earlier_owner.started_at = "Mon Jan  1 00:00:00 2024";
  ProcessIdentity other_program = *live;
  other_program.path = "/usr/bin/sleep";
  for (const ProcessIdentity& stale : {earlier_owner, other_program}) {
    const std::string mismatch = "PID, executable path, or start time mismatch";
    EXPECT_EQ(stale.live_elapsed().error(), mismatch);
    EXPECT_EQ(stale.signal(SIGKILL).error(), mismatch);
    EXPECT_EQ(stale.stop().error(), mismatch);
    EXPECT_EQ(stale.force_stop().error(), mismatch);
    EXPECT_TRUE(still_running(child)) << "a signal reached the process";
  }
  // Before a start, a pid held by a process of another start time names a
  // process that is gone; the same start time under another program does not.
  auto reused = earlier_owner.recorded_elapsed();
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_FALSE(reused->elapsed.has_value());
  EXPECT_TRUE(reused->pid_reused);
  EXPECT_EQ(other_program.recorded_elapsed().error(), "PID, executable path, or start time mismatch");
  auto same = live->recorded_elapsed();
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_TRUE(same->elapsed.has_value());
  EXPECT_FALSE(same->pid_reused);
  EXPECT_TRUE(still_running(child));
  end_child(child);
}

TEST(ProcessIdentity, refuses_a_process_of_another_user) {
  auto child = Command("/usr/bin/setpriv")
                   .args({"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/sleep", "30"})
                   .spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = static_cast<std::uint32_t>(child->id());
  std::string message;
  // setpriv changes its user just before it runs sleep.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto observed = ProcessIdentity::observe_with_elapsed(pid);
        if (observed) return false;
        message = observed.error().message;
        return observed.error().kind == ObserveError::Kind::failed &&
               message == "process does not belong to the current user";
      },
      ready_deadline))
      << message;
  const ProcessIdentity guessed{pid, "/usr/bin/sleep", "Mon Jan  1 00:00:00 2024"};
  EXPECT_EQ(guessed.signal(SIGTERM).error(), "process does not belong to the current user");
  EXPECT_TRUE(still_running(*child));
  end_child(*child);
}

TEST(ProcessIdentity, zombie_counts_as_gone_and_is_not_signalled) {
  // Alive long enough to be observed first even on a loaded machine.
  Child child = start_child({"--sleep", "2"});
  auto id = ProcessIdentity::observe(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(id.has_value()) << id.error();
  // Not reaped: the process stays a zombie until the wait below.
  ASSERT_TRUE(testsupport::wait_until([&] { return exited_process(id->pid); }, std::chrono::seconds(60)));
  EXPECT_FALSE(absent_process(id->pid));
  EXPECT_EQ(id->is_alive(), kestrune::Result<bool>(false));
  EXPECT_EQ(id->stop(), kestrune::Status());
  EXPECT_EQ(id->force_stop(), kestrune::Status());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0) << "the zombie's exit status shows no signal";
  EXPECT_TRUE(absent_process(id->pid));
  EXPECT_EQ(id->live_elapsed(), kestrune::Result<std::optional<std::string>>(std::nullopt));
}

TEST(ProcessIdentity, stop_kills_a_process_ignoring_term_after_two_seconds) {
  TempDir tmp;
  Child child = start_child({"--ignore-term", "--stay"}, tmp / "ready");
  auto id = ProcessIdentity::observe(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(id.has_value()) << id.error();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(id->stop(), kestrune::Status());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(ProcessIdentity, force_stop_kills_at_once) {
  Child child = start_child({"--ignore-term", "--stay"});
  auto id = ProcessIdentity::observe(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_EQ(id->force_stop(), kestrune::Status());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(ProcessIdentity, generation_digest_matches_an_independent_sha256) {
  const ProcessIdentity id{4242, "/opt/k\xc3\xa9strune/agent", "Mon Jan  1 00:00:00 2024"};
  auto digest = id.generation();
  ASSERT_TRUE(digest.has_value()) << digest.error();
  std::string input = "4242";
  input += '\0';
  input += "/opt/k\xc3\xa9strune/agent";
  input += '\0';
  input += "Mon Jan  1 00:00:00 2024";
  auto oracle = testsupport::run_program({"sha256sum"}, {}, input);
  ASSERT_EQ(oracle.exit_code, 0);
  EXPECT_EQ(*digest, oracle.out.substr(0, 64));

  const ProcessIdentity bad{4242, "/opt/\xff/agent", "Mon Jan  1 00:00:00 2024"};
  EXPECT_EQ(bad.generation().error(), "Agent executable path is not valid UTF-8");
}

TEST(ProcessIdentity, parses_elapsed_texts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
    const char* error;
  };
  const Case cases[] = {
      {"01:02", 62, nullptr},
      {"01:02:03", 3723, nullptr},
      {"2-01:02:03", 176523, nullptr},
      {"00:00", 0, nullptr},
      {"05", std::nullopt, "invalid elapsed time format"},
      {"1:2:3:4", std::nullopt, "invalid elapsed time format"},
      {"x-01:02", std::nullopt, "invalid digit found in string"},
      {"01:", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_elapsed(c.text);
    if (c.seconds) {
      EXPECT_EQ(parsed, kestrune::Result<std::uint64_t>(*c.seconds)) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

// A `ps` earlier in the search path that prints one fixed line, to reach
// the parser's refusals of malformed output.
TEST(ProcessIdentity, refuses_malformed_ps_output) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::string start = "Mon Jan  1 00:00:00 2024";
  const Case cases[] = {
      {"", "missing process elapsed time"},
      {"   00:05", "missing process elapsed time"},
      {"00:05 0", "incomplete process identity"},
      {"00:05 x0 " + start + " comm", "invalid digit found in string"},
      {"00:05 0 Mon Jan  1 00:00", "incomplete process start time"},
      {"00:05 0 " + start, "invalid process identity format"},
      {"00:05 0 " + start + "   ", "invalid process identity format"},
      {"00:05 0 Mon Jan 01 00:00:00 2024X comm", "invalid process identity format"},
      {"00:05 0 Mon Jan1 00:00:00  2024 comm", "invalid process identity format"},
      {"00:05 4294967296 " + start + " comm", "number too large to fit in target type"},
      {"00:05 65534 " + start + " comm", "process does not belong to the current user"},
  };
  TempDir tmp;
  const auto fake = tmp / "ps";
  testsupport::ScopedEnv path("PATH", tmp.path().string() + ":" + std::string(std::getenv("PATH")));
  Child child = start_child({"--stay"});
  for (const Case& c : cases) {
    testsupport::write_file(tmp / "line", c.line);
    testsupport::write_file(fake, "#!/bin/sh\ncat " + (tmp / "line").string() + "\n");
    ::chmod(fake.c_str(), 0755);
    auto observed = ProcessIdentity::observe_with_elapsed(static_cast<std::uint32_t>(child.id()));
    ASSERT_FALSE(observed.has_value()) << c.line;
    EXPECT_EQ(observed.error().kind, ObserveError::Kind::failed) << c.line;
    EXPECT_EQ(observed.error().message, c.error) << c.line;
  }
  testsupport::write_file(fake, "#!/bin/sh\nexit 1\n");
  auto absent = ProcessIdentity::observe_with_elapsed(static_cast<std::uint32_t>(child.id()));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, ObserveError::Kind::absent);
  EXPECT_EQ(absent.error().message, "process does not exist or identity read failed");
  end_child(child);
}

TEST(ProcessIdentityJson, writes_keys_in_order_without_blanks) {
  const ProcessIdentity id{4242, "/Apps/K \"S\".app/hostd", "Mon Jan  1 00:00:00 2024"};
  EXPECT_EQ(id.to_json_text(),
            kestrune::Result<std::string>(
                R"({"pid":4242,"path":"/Apps/K \"S\".app/hostd","started_at":"Mon Jan  1 00:00:00 2024"})"));
  auto value = id.to_json_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["pid"], 4242);
  const ProcessIdentity bad{4242, "/Apps/\xfe", "x"};
  EXPECT_EQ(bad.to_json_text().error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(bad.to_json_value().error(), "path contains invalid UTF-8 characters");
}

TEST(ProcessIdentityJson, reads_objects_and_three_element_arrays) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as pid 7, "/a", "s"
  };
  const Case cases[] = {
      {R"({"started_at":"s","path":"/a","pid":7})", nullptr},
      {R"({"pid":7,"path":"/a","started_at":"s","extra":[1,2]})", nullptr},
      {R"([7,"/a","s"])", nullptr},
      {R"({"pid":7,"path":"/a"})", "missing key \"started_at\""},
      {R"({"pid":7,"pid":8,"path":"/a","started_at":"s"})", "duplicate key \"pid\""},
      {R"([7,"/a","s","x"])", "invalid length 4, expected an array of 3 elements"},
      {R"([7,"/a"])", "invalid length 2, expected an array of 3 elements"},
      {R"({"pid":-1,"path":"/a","started_at":"s"})", "invalid value for \"pid\": expected an unsigned 32-bit integer"},
      {R"({"pid":4294967296,"path":"/a","started_at":"s"})",
       "invalid value for \"pid\": expected an unsigned 32-bit integer"},
      {R"({"pid":7.0,"path":"/a","started_at":"s"})", "invalid value for \"pid\": expected an unsigned 32-bit integer"},
      {R"({"pid":7,"path":1,"started_at":"s"})", "invalid value for \"path\": expected a string"},
      {R"("7")", "invalid process identity: expected a JSON object or array"},
  };
  for (const Case& c : cases) {
    auto id = ProcessIdentity::from_json_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error();
      EXPECT_TRUE(id->same_process(ProcessIdentity{7, "/a", "s"})) << c.text;
    } else {
      ASSERT_FALSE(id.has_value()) << c.text;
      EXPECT_EQ(id.error(), c.error) << c.text;
    }
  }
  auto max = ProcessIdentity::from_json_text(R"([4294967295,"/a","s"])");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->pid, 4294967295u);
}

class AgentRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root / "run"); }
  TempDir tmp;
  std::filesystem::path root = tmp / "root";
  std::filesystem::path record = root / "run" / "agent-a.json";
  std::string body = R"({"pid":77,"path":"/opt/agent","started_at":"Mon Jan  1 00:00:00 2024","slot":"a"})";
  const std::string format_text = "invalid ownership or format for Agent process record";
};

TEST_F(AgentRecordTest, reads_a_record_with_extra_keys_and_treats_a_missing_file_as_none) {
  EXPECT_EQ(AgentProcessRecord::read(record, root)->has_value(), false);
  testsupport::write_file(record, body);
  auto read = AgentProcessRecord::read(record, root);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->identity.pid, 77u);
  EXPECT_EQ((*read)->to_json_text(),
            kestrune::Result<std::string>(R"({"pid":77,"path":"/opt/agent","started_at":"Mon Jan  1 00:00:00 2024"})"));
}

TEST_F(AgentRecordTest, refuses_links_large_foreign_and_misplaced_records) {
  testsupport::write_file(tmp / "elsewhere.json", body);
  std::filesystem::create_symlink(tmp / "elsewhere.json", record);
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  std::filesystem::remove(record);

  testsupport::write_file(record, body + std::string(65'537 - body.size(), ' '));
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  testsupport::write_file(record, body + std::string(65'536 - body.size(), ' '));
  EXPECT_TRUE(AgentProcessRecord::read(record, root).has_value());

  testsupport::write_file(record, body);
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  std::filesystem::remove(record);

  std::filesystem::create_directory(record);
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  std::filesystem::remove(record);

  testsupport::write_file(root / "agent-a.json", body);
  EXPECT_EQ(AgentProcessRecord::read(root / "agent-a.json", root).error(),
            "Agent process record does not belong to the current Service run directory");

  // A linked directory that looks like <root>/run but resolves elsewhere.
  std::filesystem::create_directories(tmp / "other" / "run");
  testsupport::write_file(tmp / "other" / "run" / "agent-a.json", body);
  std::filesystem::create_directory_symlink(tmp / "other" / "run", root / "linked");
  EXPECT_EQ(AgentProcessRecord::read(root / "linked" / "agent-a.json", root).error(),
            "Agent process record does not belong to the current Service run directory");

  testsupport::write_file(record, R"({"pid":77,"path":"/opt/agent"})");
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), "missing key \"started_at\"");
}

TEST_F(AgentRecordTest, tells_a_malformed_content_from_a_refused_file) {
  struct Case {
    std::string content;
    bool malformed;
  };
  const Case cases[] = {
      {"", true},
      {R"({"pid":77,"path":"/opt/ag)", true},
      {"[77]", true},
      {R"({"pid":77,"path":"/opt/agent"})", true},
      {R"({"pid":"77","path":"/opt/agent","started_at":"x"})", true},
      {std::string(65'537, ' '), false},
  };
  for (const Case& c : cases) {
    testsupport::write_file(record, c.content);
    auto read = AgentProcessRecord::read_detailed(record, root);
    ASSERT_FALSE(read.has_value()) << c.content.substr(0, 40);
    EXPECT_EQ(read.error().malformed, c.malformed) << c.content.substr(0, 40) << ": " << read.error().message;
    EXPECT_EQ(read.error().message, AgentProcessRecord::read(record, root).error());
  }
  // A broken file outside the run directory is refused for where it lies.
  testsupport::write_file(root / "agent-a.json", "");
  auto misplaced = AgentProcessRecord::read_detailed(root / "agent-a.json", root);
  ASSERT_FALSE(misplaced.has_value());
  EXPECT_FALSE(misplaced.error().malformed);
  EXPECT_EQ(misplaced.error().message, "Agent process record does not belong to the current Service run directory");
}
