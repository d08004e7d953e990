/*
 * Checks process identities, made of a pid, an executable path and a start-time text, against real
 * child processes and fixed tables. The live tests start a child, observe it by pid, alter one
 * field of the copy and show that a mismatch is refused before a signal goes out. Start-time
 * matching, elapsed texts, hashing and JSON are checked on literal values, and the last group
 * reads record files below a temporary root. Child handles are waited for late on purpose: an
 * ended child that has not been reaped keeps its pid, so the pid cannot pass to another process
 * during the checks.
 */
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

// Limit for the ready file and for the user change of setpriv; the zombie test sets a longer one
// of its own.
constexpr auto ready_deadline = std::chrono::milliseconds(5000);

// Canonical because the observed path is compared with it for equality. std::filesystem::canonical
// throws if the program does not exist, so a missing build shows up here and not as a path
// mismatch.
std::filesystem::path child_program() { return std::filesystem::canonical(testsupport::test_program("proc_child")); }

// Starts proc_child with these steps and waits for its ready file when one
// is asked for.
Child start_child(const std::vector<std::string>& steps, const std::filesystem::path& ready = {}) {
  std::vector<std::string> args = steps;
  if (!ready.empty()) {
    // The ready step goes in just before the last one: {"--ignore-term", "--stay"} becomes
    // --ignore-term --ready path --stay, which puts it behind the set-up steps. steps must not be
    // empty here, or end() - 1 would be invalid.
    args.insert(args.end() - 1, {"--ready", ready.string()});
  }
  auto child = Command(child_program()).args(args).set_stdin(owned_command::Stdio::null).spawn();
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!ready.empty()) {
    EXPECT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(ready); }, ready_deadline));
  }
  // *child is an lvalue, so the explicit move is what keeps this from being a copy.
  return std::move(*child);
}

// The outer result tells whether the wait call worked, and the inner one holds a status once the
// child has ended. A failed call counts as not running, so a test that expects a live child cannot
// pass on an error.
bool still_running(Child& child) {
  auto exited = child.try_wait();
  return exited.has_value() && !exited->has_value();
}

// Uses the raw pid and SIGKILL, which a child cannot ignore, so the wait that follows comes to an
// end even for one started with --ignore-term. The wait then reaps it.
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
  // The fixed layout "Www Mmm dd hh:mm:ss yyyy" is 3+1+3+1+2+1+8+1+4 = 24 characters, with
  // one-digit days padded by a blank.
  EXPECT_EQ(id.started_at.size(), 24u) << id.started_at;
  EXPECT_TRUE(parse_elapsed(observed->second).has_value()) << observed->second;
  EXPECT_TRUE(id.is_complete());
  EXPECT_EQ(id.verify(), kestrune::Status());
  // Takes the path as test_program gives it, without the canonical step that child_program adds.
  EXPECT_EQ(id.require_path(testsupport::test_program("proc_child")), kestrune::Status());
  EXPECT_EQ(id.validate_program_path("/usr/bin/sleep"), kestrune::Status(std::unexpected("Agent executable path mismatch")));

  // The child is still unreaped while stop runs, so stop has to accept a zombie as stopped. The
  // SIGTERM found in the status below shows that the gentle signal was enough and SIGKILL was not
  // what ended it.
  ASSERT_EQ(id.stop(), kestrune::Status());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGTERM);
  // After the wait the pid is free. verify reports the exit as an error, whereas live_elapsed
  // reports a process that has gone as an empty value.
  EXPECT_EQ(id.verify(), kestrune::Status(std::unexpected("process has already exited")));
}

TEST(ProcessIdentity, refuses_special_and_incomplete_identities_without_running_ps) {
  // These pids have a special meaning to kill: 0 is the caller's own process group and 1 is init.
  // 0x80000000 is 2147483648, one more than a signed 32-bit pid can hold; turned negative, it
  // would address a process group.
  for (std::uint32_t pid : {0u, 1u, 0x80000000u}) {
    auto observed = ProcessIdentity::observe_with_elapsed(pid);
    ASSERT_FALSE(observed.has_value());
    EXPECT_EQ(observed.error().kind, ObserveError::Kind::failed);
    EXPECT_EQ(observed.error().message, "refusing special PID");
  }
  // Each row breaks one rule and keeps the other two fields sound: a special pid, a path that is
  // not absolute, an empty start time.
  const ProcessIdentity cases[] = {
      {1, "/usr/bin/sleep", "Mon Jan  1 00:00:00 2024"},
      {4242, "usr/bin/sleep", "Mon Jan  1 00:00:00 2024"},
      {4242, "/usr/bin/sleep", ""},
  };
  for (const ProcessIdentity& id : cases) {
    EXPECT_EQ(id.live_elapsed().error(), "incomplete process identity or invalid PID");
    EXPECT_EQ(id.signal(SIGKILL).error(), "incomplete process identity or invalid PID");
    // generation needs the same complete identity but has a shorter message, without the part
    // about the pid.
    EXPECT_EQ(id.generation().error(), "incomplete process identity");
  }
}

TEST(ProcessIdentity, pid_reuse_and_another_executable_are_refused_before_any_signal) {
  TempDir tmp;
  Child child = start_child({"--stay"});
  auto live = ProcessIdentity::observe(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(live.has_value()) << live.error();

  ProcessIdentity earlier_owner = *live;  // the pid's previous process
  // Far more than 26 hours before the child's start, so the allowance for time zones cannot join
  // the two.
  earlier_owner.started_at = "Mon Jan  1 00:00:00 2024";
  ProcessIdentity other_program = *live;
  other_program.path = "/usr/bin/sleep";
  // Both copies hold the pid of a live process and differ from it in one field, so a check of the
  // pid alone would let the signals below through.
  for (const ProcessIdentity& stale : {earlier_owner, other_program}) {
    const std::string mismatch = "PID, executable path, or start time mismatch";
    EXPECT_EQ(stale.live_elapsed().error(), mismatch);
    EXPECT_EQ(stale.signal(SIGKILL).error(), mismatch);
    EXPECT_EQ(stale.stop().error(), mismatch);
    EXPECT_EQ(stale.force_stop().error(), mismatch);
    // Checked after SIGKILL, stop and force_stop were asked for. --stay would not survive SIGKILL,
    // so a living child means the comparison came before the signal.
    EXPECT_TRUE(still_running(child)) << "a signal reached the process";
  }
  // Before a start, a pid held by a process of another start time names a
  // process that is gone; the same start time under another program does not.
  auto reused = earlier_owner.recorded_elapsed();
  // recorded_elapsed has three outcomes: an elapsed time for the recorded process, no elapsed time
  // with pid_reused set when another process holds the pid, and an error when the two cannot be
  // told apart.
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_FALSE(reused->elapsed.has_value());
  EXPECT_TRUE(reused->pid_reused);
  // The start time fits but the path does not. That is no evidence that the recorded process has
  // gone, so it is an error and not a reused pid.
  EXPECT_EQ(other_program.recorded_elapsed().error(), "PID, executable path, or start time mismatch");
  auto same = live->recorded_elapsed();
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_TRUE(same->elapsed.has_value());
  EXPECT_FALSE(same->pid_reused);
  EXPECT_TRUE(still_running(child));
  end_child(child);
}

// One start seen from two time zones, or from one zone before and after a
// change, reads as two texts: they name one start when they differ by whole
// quarter hours, at most 26 hours apart.
TEST(ProcessIdentity, start_times_match_across_time_zones_only) {
  struct Case {
    const char* name;
    const char* other;
    bool same;
  };
  // The rows are shifts from this text. For +5:45, 00:16:28 becomes 06:01:28, which is 23 quarter
  // hours and so the same start. Seven minutes is 420 seconds, no multiple of 900, and is refused.
  // The limit of 26 hours is the distance between the zones UTC-12 and UTC+14.
  const std::string start = "Fri Dec 18 00:16:28 2026";
  // Several malformed rows would be an allowed shift if read loosely: "Sat Dec 18 01:16:28 2026"
  // is one hour later by its clock, and hour 24 would be a shift of 24 hours. They match nothing
  // because the weekday and the field ranges are checked too.
  const Case cases[] = {
      {"equal", "Fri Dec 18 00:16:28 2026", true},
      {"+15 min", "Fri Dec 18 00:31:28 2026", true},
      {"+5:45", "Fri Dec 18 06:01:28 2026", true},
      {"-12 h", "Thu Dec 17 12:16:28 2026", true},
      {"+14 h", "Fri Dec 18 14:16:28 2026", true},
      {"+26 h", "Sat Dec 19 02:16:28 2026", true},
      {"-26 h", "Wed Dec 16 22:16:28 2026", true},
      {"+26 h 15 min", "Sat Dec 19 02:31:28 2026", false},
      {"-26 h 15 min", "Wed Dec 16 22:01:28 2026", false},
      {"a week later, same clock", "Fri Dec 25 00:16:28 2026", false},
      {"off by 7 minutes", "Fri Dec 18 00:23:28 2026", false},
      {"+5:45 and a second", "Fri Dec 18 06:01:29 2026", false},
      {"off by a second", "Fri Dec 18 00:16:29 2026", false},
      {"weekday that does not fit the date", "Sat Dec 18 01:16:28 2026", false},
      {"no such day", "Fri Dec 32 00:16:28 2026", false},
      {"no such month", "Fri Dez 18 00:16:28 2026", false},
      {"hour 24", "Fri Dec 18 24:16:28 2026", false},
      {"one-digit hour", "Fri Dec 18 1:16:28 2026", false},
      {"two-digit year", "Fri Dec 18 01:16:28 26", false},
      {"six words", "Fri Dec 18 01:16:28 2026 UTC", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_start_time(start, c.other), c.same) << c.name;
    // The order of the arguments must not matter. The swap also puts the malformed text first, so
    // both parameters go through the checks.
    EXPECT_EQ(same_start_time(c.other, start), c.same) << c.name << " (reversed)";
  }
  // Clock shifts across a day, a month, a year and a leap day, such as a
  // daylight-saving change or a trip makes.
  const std::pair<const char*, const char*> shifted[] = {
      {"Sat Oct 31 23:30:00 2026", "Sun Nov  1 00:30:00 2026"},
      {"Thu Dec 31 20:00:00 2026", "Fri Jan  1 09:00:00 2027"},
      {"Mon Feb 28 23:00:00 2028", "Tue Feb 29 01:30:00 2028"},
      {"Tue Feb 29 22:45:00 2028", "Wed Mar  1 00:15:00 2028"},
      {"Fri Dec  4 09:59:59 2026", "Fri Dec  4 10:59:59 2026"},
  };
  // The shifts are 1, 13, 2.5, 1.5 and 1 hours. They come out right only if month lengths and the
  // leap day of 2028 are counted, since the day numbers alone would suggest gaps of weeks.
  for (const auto& [before, after] : shifted) EXPECT_TRUE(same_start_time(before, after)) << before << " / " << after;
  EXPECT_FALSE(same_start_time("Tue Feb 29 22:45:00 2027", "Wed Mar  1 00:15:00 2027")) << "no 29 February in 2027";
  // A text that is no date-time still matches itself, as before.
  EXPECT_TRUE(same_start_time("yesterday", "yesterday"));
  // Without two readable dates there is no shift to measure, so different texts do not match.
  EXPECT_FALSE(same_start_time("yesterday", "today"));
}

TEST(ProcessIdentity, a_start_time_read_in_another_time_zone_names_the_same_live_process) {
  Child child = start_child({"--stay"});
  const auto pid = static_cast<std::uint32_t>(child.id());
  auto here = ProcessIdentity::observe(pid);
  ASSERT_TRUE(here.has_value()) << here.error();
  // The lambda ends the life of the TZ setting right after this one observation, so the calls
  // further down read the clock in the original zone again.
  auto far = [&] {
    // POSIX reverses the sign: UTC-5:45 is a zone 5 hours 45 minutes ahead of UTC. The odd offset
    // tests quarter hours and not just whole hours.
    testsupport::ScopedEnv zone("TZ", "UTC-5:45");
    return ProcessIdentity::observe(pid);
  }();
  ASSERT_TRUE(far.has_value()) << far.error();
  // Shows that the zone did change the text. With equal texts the rest of the test would prove
  // nothing about zones.
  ASSERT_NE(far->started_at, here->started_at);
  EXPECT_TRUE(far->same_process(*here));
  // Recorded in the other zone: alive, not a reused pid, and signalled.
  auto live = far->live_elapsed();
  ASSERT_TRUE(live.has_value()) << live.error();
  // Two layers again: the result says that the lookup worked, the optional inside it that the
  // process is alive.
  EXPECT_TRUE(live->has_value());
  auto seen = far->recorded_elapsed();
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_TRUE(seen->elapsed.has_value());
  EXPECT_FALSE(seen->pid_reused);
  // The same start under another program is the mismatch, not a reused pid.
  ProcessIdentity other_program = *far;
  other_program.path = "/usr/bin/sleep";
  EXPECT_EQ(other_program.recorded_elapsed().error(), "PID, executable path, or start time mismatch");
  // Minutes off that no zone explains: the pid belongs to another process.
  constexpr std::size_t minute_digit = 15;  // "Www Mmm dd hh:mM:ss yyyy"
  ProcessIdentity other_start = *far;
  char& digit = other_start.started_at[minute_digit];
  // Adds 7 to the last digit of the minutes and wraps at 10: 2 becomes 9, seven minutes later, and
  // 6 becomes 3, three minutes earlier. Neither is a multiple of 15 minutes, so no zone shift on
  // top of it can make the starts match.
  digit = static_cast<char>('0' + (digit - '0' + 7) % 10);
  auto reused = other_start.recorded_elapsed();
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_TRUE(reused->pid_reused);
  ASSERT_EQ(far->stop(), kestrune::Status());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGTERM);
}

TEST(ProcessIdentity, refuses_a_process_of_another_user) {
  // Changing the user id takes privileges, so this test has to run as root or with the matching
  // capability. setpriv replaces itself with sleep, which keeps the pid the same throughout.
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
        // A successful observation means that the user has not changed yet, so the polling goes
        // on. message keeps the last error for the failure text.
        if (observed) return false;
        message = observed.error().message;
        return observed.error().kind == ObserveError::Kind::failed &&
               message == "process does not belong to the current user";
      },
      ready_deadline))
      << message;
  // The start time is made up, since observing is refused. That the error names the user and not a
  // mismatch shows that ownership is checked before the start time.
  const ProcessIdentity guessed{pid, "/usr/bin/sleep", "Mon Jan  1 00:00:00 2024"};
  EXPECT_EQ(guessed.signal(SIGTERM).error(), "process does not belong to the current user");
  // sleep would die from SIGTERM, so a running child shows that the signal was held back.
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
  // A zombie has exited but still owns its pid, so exited_process is true while absent_process
  // stays false until the wait further down.
  EXPECT_FALSE(absent_process(id->pid));
  EXPECT_EQ(id->is_alive(), kestrune::Result<bool>(false));
  // Stopping a process that has already ended is a success with nothing left to do, not an error.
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
  // The ready file matters here: a SIGTERM that arrived before the child had begun to ignore it
  // would end the child at once, and the two seconds would never pass.
  Child child = start_child({"--ignore-term", "--stay"}, tmp / "ready");
  auto id = ProcessIdentity::observe(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(id.has_value()) << id.error();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(id->stop(), kestrune::Status());
  // A lower bound only, since a loaded machine may take longer. steady_clock is used because
  // changes to the system time do not affect it.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(ProcessIdentity, force_stop_kills_at_once) {
  // No ready file is needed, because SIGKILL works whether or not the child has got as far as
  // ignoring SIGTERM.
  Child child = start_child({"--ignore-term", "--stay"});
  auto id = ProcessIdentity::observe(static_cast<std::uint32_t>(child.id()));
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_EQ(id->force_stop(), kestrune::Status());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(ProcessIdentity, generation_digest_matches_an_independent_sha256) {
  // No such process has to exist, as the digest depends on the three fields alone. The path holds
  // a two-byte UTF-8 character. A hex escape swallows the hex digits after it, so the character
  // that follows \xa9 must not be one of 0-9 or a-f.
  const ProcessIdentity id{4242, "/opt/k\xc3\xa9strune/agent", "Mon Jan  1 00:00:00 2024"};
  auto digest = id.generation();
  ASSERT_TRUE(digest.has_value()) << digest.error();
  std::string input = "4242";
  // The zero byte is added as a char because a string literal would end at it. The hashed bytes
  // are pid, zero, path, zero, start time, with no zero at the end; a change to this layout
  // changes the digest of existing identities.
  input += '\0';
  input += "/opt/k\xc3\xa9strune/agent";
  input += '\0';
  input += "Mon Jan  1 00:00:00 2024";
  auto oracle = testsupport::run_program({"sha256sum"}, {}, input);
  ASSERT_EQ(oracle.exit_code, 0);
  // sha256sum prints the digest first and then the file name. 256 bits at 4 bits a digit make 64
  // hex digits.
  EXPECT_EQ(*digest, oracle.out.substr(0, 64));

  // The byte 0xff does not occur in UTF-8, so the path is refused before there is a digest.
  const ProcessIdentity bad{4242, "/opt/\xff/agent", "Mon Jan  1 00:00:00 2024"};
  EXPECT_EQ(bad.generation().error(), "Agent executable path is not valid UTF-8");
}

TEST(ProcessIdentity, parses_elapsed_texts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
    const char* error;
  };
  // The accepted form is [[days-]hours:]minutes:seconds. 2-01:02:03 is 2 * 86400 + 3600 + 120 + 3
  // = 176523 seconds. One field is too few and four are too many, while a bad or empty number
  // gives an error of its own.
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
  // A sound line is "00:05 0 Mon Jan  1 00:00:00 2024 comm": elapsed time, user id, start time in
  // its fixed width, command. User id 4294967296 is 2^32, one past the 32-bit range, while 65534
  // parses and is then refused as another user.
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
  // The temporary directory comes first so that its ps is found before the system's. The old
  // directories stay behind it because the script needs cat.
  testsupport::ScopedEnv path("PATH", tmp.path().string() + ":" + std::string(std::getenv("PATH")));
  Child child = start_child({"--stay"});
  for (const Case& c : cases) {
    // The text goes through a file and cat, not into the script itself, so the shell cannot alter
    // its blanks.
    testsupport::write_file(tmp / "line", c.line);
    testsupport::write_file(fake, "#!/bin/sh\ncat " + (tmp / "line").string() + "\n");
    ::chmod(fake.c_str(), 0755);
    auto observed = ProcessIdentity::observe_with_elapsed(static_cast<std::uint32_t>(child.id()));
    ASSERT_FALSE(observed.has_value()) << c.line;
    EXPECT_EQ(observed.error().kind, ObserveError::Kind::failed) << c.line;
    EXPECT_EQ(observed.error().message, c.error) << c.line;
  }
  // A ps that fails is read as an absent process. The empty first row above also prints nothing,
  // but its ps exits with 0, which gives Kind::failed instead.
  testsupport::write_file(fake, "#!/bin/sh\nexit 1\n");
  auto absent = ProcessIdentity::observe_with_elapsed(static_cast<std::uint32_t>(child.id()));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, ObserveError::Kind::absent);
  EXPECT_EQ(absent.error().message, "process does not exist or identity read failed");
  end_child(child);
}

TEST(ProcessIdentityJson, writes_keys_in_order_without_blanks) {
  // The quotes in the path make the writer escape them. The comparison below is on the exact text,
  // so a change in key order or spacing would fail it.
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
  // Objects may have their keys in another order and carry unknown ones, but an array must have
  // exactly three elements. A repeated key is refused instead of letting the last one win, and 7.0
  // is refused although its value is whole.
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
      // "s" is no date, so this match rests on the rule that equal start texts match whatever they
      // say.
      EXPECT_TRUE(id->same_process(ProcessIdentity{7, "/a", "s"})) << c.text;
    } else {
      ASSERT_FALSE(id.has_value()) << c.text;
      EXPECT_EQ(id.error(), c.error) << c.text;
    }
  }
  // Reading checks the 32-bit range alone: the largest value passes here, although
  // observe_with_elapsed refuses a pid as large as 0x80000000.
  auto max = ProcessIdentity::from_json_text(R"([4294967295,"/a","s"])");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->pid, 4294967295u);
}

// Sets up a data root with its run directory and the path of one record in it. The members are
// initialised in the order they are declared, and root needs tmp as record needs root, so that
// order must stay.
class AgentRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root / "run"); }
  TempDir tmp;
  std::filesystem::path root = tmp / "root";
  std::filesystem::path record = root / "run" / "agent-a.json";
  std::string body = R"({"pid":77,"path":"/opt/agent","started_at":"Mon Jan  1 00:00:00 2024","slot":"a"})";
  // One text stands for several refusals of the file itself: a link, a directory, a foreign owner,
  // too many bytes.
  const std::string format_text = "invalid ownership or format for Agent process record";
};

TEST_F(AgentRecordTest, reads_a_record_with_extra_keys_and_treats_a_missing_file_as_none) {
  // A missing file is a success with an empty optional, so callers can tell it from a refused
  // record.
  EXPECT_EQ(AgentProcessRecord::read(record, root)->has_value(), false);
  testsupport::write_file(record, body);
  auto read = AgentProcessRecord::read(record, root);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->identity.pid, 77u);
  // The extra "slot" key is accepted on reading but not kept, so it is gone when the record is
  // written again.
  EXPECT_EQ((*read)->to_json_text(),
            kestrune::Result<std::string>(R"({"pid":77,"path":"/opt/agent","started_at":"Mon Jan  1 00:00:00 2024"})"));
}

TEST_F(AgentRecordTest, refuses_links_large_foreign_and_misplaced_records) {
  // The link points to a sound record, so the link itself is the one reason left to refuse it.
  testsupport::write_file(tmp / "elsewhere.json", body);
  std::filesystem::create_symlink(tmp / "elsewhere.json", record);
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  std::filesystem::remove(record);

  // One byte over the limit of 64 KiB. JSON allows trailing blanks, so the size is the sole fault;
  // the same text at exactly 65,536 bytes is read below.
  testsupport::write_file(record, body + std::string(65'537 - body.size(), ' '));
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  testsupport::write_file(record, body + std::string(65'536 - body.size(), ' '));
  EXPECT_TRUE(AgentProcessRecord::read(record, root).has_value());

  testsupport::write_file(record, body);
  // Giving a file to another user takes privileges, as the setpriv test does.
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  std::filesystem::remove(record);

  std::filesystem::create_directory(record);
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), format_text);
  std::filesystem::remove(record);

  // Directly in the root and not in run: a sound file is still refused for its place.
  testsupport::write_file(root / "agent-a.json", body);
  EXPECT_EQ(AgentProcessRecord::read(root / "agent-a.json", root).error(),
            "Agent process record does not belong to the current Service run directory");

  // A linked directory that looks like <root>/run but resolves elsewhere.
  std::filesystem::create_directories(tmp / "other" / "run");
  testsupport::write_file(tmp / "other" / "run" / "agent-a.json", body);
  std::filesystem::create_directory_symlink(tmp / "other" / "run", root / "linked");
  EXPECT_EQ(AgentProcessRecord::read(root / "linked" / "agent-a.json", root).error(),
            "Agent process record does not belong to the current Service run directory");

  // The file itself is acceptable here, so the message of the JSON reader comes through unchanged.
  testsupport::write_file(record, R"({"pid":77,"path":"/opt/agent"})");
  EXPECT_EQ(AgentProcessRecord::read(record, root).error(), "missing key \"started_at\"");
}

TEST_F(AgentRecordTest, tells_a_malformed_content_from_a_refused_file) {
  struct Case {
    std::string content;
    bool malformed;
  };
  // malformed is true when the file was accepted but its content could not be read as a record.
  // The last row is no JSON either, yet its 65,537 bytes are refused for size first, so the flag
  // stays false.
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
    // Both readers must give the same message; read_detailed adds just the flag.
    EXPECT_EQ(read.error().message, AgentProcessRecord::read(record, root).error());
  }
  // A broken file outside the run directory is refused for where it lies.
  testsupport::write_file(root / "agent-a.json", "");
  auto misplaced = AgentProcessRecord::read_detailed(root / "agent-a.json", root);
  ASSERT_FALSE(misplaced.has_value());
  EXPECT_FALSE(misplaced.error().malformed);
  EXPECT_EQ(misplaced.error().message, "Agent process record does not belong to the current Service run directory");
}
