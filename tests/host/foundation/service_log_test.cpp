/*
 * Tests the JSON line log from the single record up to rotation, retention and the terminate
 * handler. init opens a new file, points the service.log link at it, clears old files and installs
 * one logger for the process, which emit writes to until the returned guard is dropped. A test
 * therefore keeps its guard alive while it emits, and tests cannot run side by side in one
 * process. Helpers find the current file through the link and insist on complete lines. Sizes and
 * modification times are set by hand, so most age and budget rules are tested without waiting.
 */
#include "foundation/service_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kestrune::json;
using namespace std::chrono_literals;
using service_log::Level;
using std::chrono::system_clock;
using testsupport::TempDir;

settings::ResolvedLogSettings log_settings(const fs::path& dir, std::string level = "debug") {
  // The fields are filled by position, so they must follow the order in ResolvedLogSettings; the
  // two byte limits at the end could be swapped without a compile error. The interval of one hour
  // keeps age rotation out of tests that do not ask for it.
  return {dir,
          std::move(level),
          std::chrono::hours(1),
          settings::default_retention_hours,
          settings::default_max_file_bytes,
          settings::default_max_total_bytes};
}

// Throws when init fails, because without a logger emit would drop records or print them, and the
// test would fail later with a less clear message. The caller must keep the guard: dropping it
// uninstalls the logger.
service_log::ServiceLogGuard must_init(const fs::path& root, const settings::ResolvedLogSettings& s) {
  auto guard = service_log::init(root, s);
  if (!guard) throw std::runtime_error("init failed: " + guard.error());
  // The guard inside the expected is an lvalue, so without the move this would ask for a copy.
  return std::move(*guard);
}

// Treats a last line without a newline as an error, so a half-written record fails the test and
// does not pass for a short line. An empty file gives an empty list.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  const std::string text = testsupport::read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) throw std::runtime_error("unterminated line in " + path.string());
    lines.push_back(text.substr(start, end - start));
    // A text that ends in a newline leaves start at its size, which ends the loop without adding
    // an empty line.
    start = end + 1;
  }
  return lines;
}

// The link holds a bare file name, hence the join with the directory. The result names the file of
// this moment: after a rotation a saved path still leads to the old file, which the rotation tests
// rely on.
fs::path current_file(const fs::path& dir) { return dir / fs::read_symlink(dir / "service.log"); }

// Names of the regular service log files in `dir`, oldest first.
std::vector<std::string> log_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // is_regular_file follows links, so the service.log link would count as a file; the name
    // checks keep it out.
    if (entry.is_regular_file() && name != "service.log" && name.ends_with("_service.log")) names.push_back(name);
  }
  // The sequence number keeps names of one process in creation order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Reads the number before the ending. In 2024-01-02_030405_99_12_service.log, end is at the
    // underscore before "service", the search back from there finds the one before 12, and stoull
    // reads 12 and stops at the next underscore.
    const auto seq = [](const std::string& n) {
      const auto end = n.rfind("_service.log");
      return std::stoull(n.substr(n.rfind('_', end - 1) + 1));
    };
    // Compared as numbers, since as texts 10 would come before 2.
    return seq(a) < seq(b);
  });
  return names;
}

// Makes a file with a chosen size and modification time, which the retention rules go by.
void make_file(const fs::path& path, std::uintmax_t size, system_clock::time_point modified) {
  testsupport::write_file(path, "");
  // Sets the size without building the content in memory, which suits the rows of five million
  // bytes.
  fs::resize_file(path, size);
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  // Splits nanoseconds into whole seconds and a rest: 1,500,000,000 becomes 1 and 500,000,000. The
  // same time is used for access and modification. This has to come after resizing, which would
  // set the modification time to the present.
  const timespec times[2] = {{static_cast<time_t>(since / 1'000'000'000), static_cast<long>(since % 1'000'000'000)},
                             {static_cast<time_t>(since / 1'000'000'000), static_cast<long>(since % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + path.string());
}

// "2024-01-02T03:04:05.678Z" computed with the C library, as an oracle.
std::string c_library_time(system_clock::time_point t) {
  // For times from 1970 on: the cast and the division cut toward zero, so an earlier time would
  // leave a negative rest for the milliseconds.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // The C library counts years from 1900 and months from 0. With ms at 951,782,400,999 the last
  // field is the rest of the division by 1,000, which is 999.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// True when `text` has the form of `shape`, where '9' stands for any ASCII
// digit and every other character for itself.
bool has_shape(std::string_view text, std::string_view shape) {
  // Equal lengths let one index serve both texts below.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Replaces the record's time, its last member, with "TIME" after checking
// its form.
std::string without_time(const std::string& line) {
  constexpr std::string_view shape = R"("time":"9999-99-99T99:99:99.999Z"})";
  // The length is checked first because the subtraction is unsigned and would wrap round on a
  // short line. The shape includes the closing brace, so the time must be the last member. A bad
  // line is returned as a text that matches no expected record, so the caller's comparison fails
  // and shows it.
  if (line.size() < shape.size() || !has_shape(std::string_view(line).substr(line.size() - shape.size()), shape))
    return "bad time in: " + line;
  return line.substr(0, line.size() - shape.size()) + R"("time":"TIME"})";
}

// A second process holding a shared lock on a file, as another daemon does
// on the log file it writes. Released and reaped when the object goes.
class LockHolder {
 public:
  // Waiting for the child's word means the lock is held once the constructor returns; otherwise a
  // retention pass could run before it. A child that ends without a line is reported as having
  // said nothing.
  explicit LockHolder(const fs::path& file) : child_({testsupport::test_program("hold_shared_lock"), file}) {
    const auto said = child_.read_line();
    if (said != "locked") throw std::runtime_error("hold_shared_lock said: " + said.value_or("nothing"));
  }
  ~LockHolder() {
    // Closing the child's input is its signal to end, so it must come before the wait, which could
    // otherwise block for good.
    child_.close_stdin();
    child_.wait();
  }
  // A copy would release and reap the same child a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  testsupport::Child child_;
};

// ---------------------------------------------------------------- records

TEST(ServiceLogRecord, writes_exact_bytes_for_each_category_row_and_level) {
  struct Case {
    Level level;
    std::string category;
    std::string message;
    std::string expected;
  };
  // Panic records look alike at the three levels tried. For agent_upgrade and the other
  // categories, warn and error add an error_code and change the reason. A category other than
  // panic and agent_upgrade becomes the event service.lifecycle, with its own name kept in
  // operation and source. The members are in alphabetical order, which the exact comparison fixes
  // too.
  const std::vector<Case> cases = {
      {Level::debug, "panic", "p",
       R"({"component":"service","error_code":"service_panic","event":"service.panic","level":"debug","message":"p","operation":"panic_hook","reason":"service_panic","source":"panic","time":"TIME"})"},
      {Level::info, "panic", "p",
       R"({"component":"service","error_code":"service_panic","event":"service.panic","level":"info","message":"p","operation":"panic_hook","reason":"service_panic","source":"panic","time":"TIME"})"},
      {Level::error, "panic", "p",
       R"({"component":"service","error_code":"service_panic","event":"service.panic","level":"error","message":"p","operation":"panic_hook","reason":"service_panic","source":"panic","time":"TIME"})"},
      {Level::info, "agent_upgrade", "a",
       R"({"component":"service","event":"service.agent_upgrade","level":"info","message":"a","operation":"agent_upgrade","reason":"agent_upgrade_event","source":"agent_upgrade","time":"TIME"})"},
      {Level::debug, "agent_upgrade", "a",
       R"({"component":"service","event":"service.agent_upgrade","level":"debug","message":"a","operation":"agent_upgrade","reason":"agent_upgrade_event","source":"agent_upgrade","time":"TIME"})"},
      {Level::warn, "agent_upgrade", "a",
       R"({"component":"service","error_code":"service_agent_upgrade_warning","event":"service.agent_upgrade","level":"warn","message":"a","operation":"agent_upgrade","reason":"agent_upgrade_warning","source":"agent_upgrade","time":"TIME"})"},
      {Level::error, "agent_upgrade", "a",
       R"({"component":"service","error_code":"service_agent_upgrade_warning","event":"service.agent_upgrade","level":"error","message":"a","operation":"agent_upgrade","reason":"agent_upgrade_warning","source":"agent_upgrade","time":"TIME"})"},
      {Level::info, "lifecycle", "started",
       R"({"component":"service","event":"service.lifecycle","level":"info","message":"started","operation":"lifecycle","reason":"service_event","source":"lifecycle","time":"TIME"})"},
      {Level::debug, "relay", "r",
       R"({"component":"service","event":"service.lifecycle","level":"debug","message":"r","operation":"relay","reason":"service_event","source":"relay","time":"TIME"})"},
      {Level::warn, "control", "c",
       R"({"component":"service","error_code":"service_lifecycle_warning","event":"service.lifecycle","level":"warn","message":"c","operation":"control","reason":"service_warning","source":"control","time":"TIME"})"},
      {Level::error, "settings", "service.toml load failed: bad",
       R"({"component":"service","error_code":"service_lifecycle_warning","event":"service.lifecycle","level":"error","message":"service.toml load failed: bad","operation":"settings","reason":"service_warning","source":"settings","time":"TIME"})"},
      // Escaping: quotes, backslashes and control characters of the source
      // are escaped, non-ASCII text stays UTF-8; the message is one line.
      {Level::info, "odd\x01 \"cat\"", "say \"hi\" \\ \xC3\xA9 \xE6\x97\xA5\n\tnext",
       "{\"component\":\"service\",\"event\":\"service.lifecycle\",\"level\":\"info\",\"message\":\"say \\\"hi\\\" "
       "\\\\ \xC3\xA9 \xE6\x97\xA5 next\",\"operation\":\"odd\\u0001 \\\"cat\\\"\",\"reason\":\"service_event\","
       "\"source\":\"odd\\u0001 \\\"cat\\\"\",\"time\":\"TIME\"}"},
  };
  TempDir root;
  const fs::path dir = root / "logs";
  auto guard = must_init(root.path(), log_settings(dir));
  // The two times enclose the emits. In this fixed-width form the order of the texts is the order
  // of the times, so plain string comparison is enough below.
  const std::string before = c_library_time(system_clock::now());
  for (const Case& c : cases) service_log::emit(c.level, c.category, c.message);
  const std::string after = c_library_time(system_clock::now());

  const std::vector<std::string> lines = lines_of(current_file(dir));
  // Must stop the test on a mismatch, as the loop indexes both lists by the same number.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(without_time(lines[i]), cases[i].expected) << "case " << i;
    // A line ends with 24 characters of time, a quote and a brace, so the time starts 26 bytes
    // from the end.
    const std::string time = lines[i].substr(lines[i].size() - 26, 24);
    EXPECT_LE(before, time);
    EXPECT_GE(after, time);
  }
}

TEST(ServiceLogRecord, utc_parts_match_the_c_library_and_clamp_before_epoch) {
  // Chosen for the edges of the calendar: 2000 is a leap year although it is divisible by 100,
  // 2100 is not, and the millisecond before a new year must not round up into it.
  std::vector<system_clock::time_point> times = {
      system_clock::time_point{},
      system_clock::time_point{std::chrono::milliseconds(951'782'400'999)},  // 2000-02-29 00:00:00.999
      system_clock::time_point{std::chrono::seconds(4'107'542'399)},         // 2100-02-28 23:59:59
      system_clock::time_point{std::chrono::seconds(4'107'542'400)},         // 2100-03-01 (no leap day)
      system_clock::time_point{std::chrono::milliseconds(946'684'799'999)},  // 1999-12-31 23:59:59.999
  };
  // Steps of 37 days and 12,345 seconds from 1970 to the end of 2199 give 2,262 samples in which
  // both the date and the time of day keep changing.
  for (std::int64_t s = 0; s < 7'258'118'400; s += 86'400 * 37 + 12'345) times.emplace_back(std::chrono::seconds(s));
  for (const auto& t : times) {
    const auto p = service_log::internal::utc_parts(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
    ASSERT_EQ(buf, c_library_time(t)) << t.time_since_epoch().count();
  }
  // Five seconds before the epoch would be second 55 of the last minute of 1969; clamping gives
  // the epoch itself, so the second is 0.
  const auto before_epoch = service_log::internal::utc_parts(system_clock::time_point{} - 5s);
  EXPECT_EQ(before_epoch.year, 1970);
  EXPECT_EQ(before_epoch.month, 1u);
  EXPECT_EQ(before_epoch.day, 1u);
  EXPECT_EQ(before_epoch.second, 0u);
}

TEST(ServiceLogRecord, sanitize_line_makes_one_line_and_truncates_on_a_character_boundary) {
  // The suffix comes on top of the 1,024 bytes that are kept, so a cut line has at most 1,024 + 14
  // = 1,038 bytes. A text of exactly 1,024 bytes is not cut.
  const std::string suffix = "...[truncated]";
  struct Case {
    std::string in;
    std::string out;
  };
  // A run of white space and control characters becomes one blank, and runs at either end vanish;
  // no-break space, ideographic space and the C1 next-line character belong to these. The byte FF
  // is not valid UTF-8 and becomes U+FFFD. Some literals are split in two because a hex escape
  // would take in letters that follow it, such as the a of "and".
  const std::vector<Case> cases = {
      {"first\nsecond\tthird", "first second third"},
      {"  \t lead and trail \r\n", "lead and trail"},
      {"bell\x07here\x1F" "and\x7F" "del", "bell here and del"},
      {"nbsp\xC2\xA0ideographic\xE3\x80\x80nel\xC2\x85" "end", "nbsp ideographic nel end"},
      {"many \n\n\t   spaces", "many spaces"},
      {"", ""},
      {" \t\n", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {std::string(2000, 'a'), std::string(1024, 'a') + suffix},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + suffix},
      // "é" takes bytes 1,023 and 1,024: it is dropped whole.
      {std::string(1023, 'a') + "\xC3\xA9" + "tail", std::string(1023, 'a') + suffix},
      // A four-byte character ending exactly at byte 1,024 stays.
      {std::string(1020, 'a') + "\xF0\x9F\x98\x80" + "x", std::string(1020, 'a') + "\xF0\x9F\x98\x80" + suffix},
  };
  // Shows at most 40 bytes of the input, which keeps failures of the 2,000-byte rows readable.
  for (const Case& c : cases) EXPECT_EQ(service_log::internal::sanitize_line(c.in), c.out) << c.in.substr(0, 40);
}

TEST(ServiceLogRecord, stores_sanitised_and_truncated_messages) {
  TempDir root;
  const fs::path dir = root / "logs";
  auto guard = must_init(root.path(), log_settings(dir));
  // These two go through emit and back out of the file, to show that it applies sanitize_line
  // before encoding the record.
  service_log::emit(Level::info, "lifecycle", "a\nb\t\tc");
  service_log::emit(Level::info, "lifecycle", std::string(2000, 'z'));
  const auto lines = lines_of(current_file(dir));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::get_string(*json::parse_strict(lines[0]), "message"), "a b c");
  EXPECT_EQ(json::get_string(*json::parse_strict(lines[1]), "message"),
            std::string(1024, 'z') + "...[truncated]");
}

// ---------------------------------------------------------------- levels

TEST(ServiceLogLevels, writes_only_records_at_or_above_the_minimum_level) {
  struct Case {
    std::string level_text;
    std::vector<std::string> written;
  };
  // Level names must match exactly. verbose and WARN are both unknown and fall back to info, so
  // WARN lets info records through where warn would not.
  const std::vector<Case> cases = {
      {"debug", {"debug", "info", "warn", "error"}},
      {"info", {"info", "warn", "error"}},
      {"warn", {"warn", "error"}},
      {"error", {"error"}},
      {"verbose", {"info", "warn", "error"}},
      {"WARN", {"info", "warn", "error"}},
  };
  for (const Case& c : cases) {
    TempDir root;
    const fs::path dir = root / "logs";
    {
      // The guard goes at the end of the inner block, so each round reads a finished log and
      // leaves no logger for the next.
      auto guard = must_init(root.path(), log_settings(dir, c.level_text));
      service_log::emit(Level::debug, "lifecycle", "debug");
      service_log::emit(Level::info, "lifecycle", "info");
      service_log::emit(Level::warn, "lifecycle", "warn");
      service_log::emit(Level::error, "lifecycle", "error");
    }
    std::vector<std::string> written;
    for (const auto& line : lines_of(current_file(dir)))
      written.push_back(*json::get_string(*json::parse_strict(line), "message"));
    EXPECT_EQ(written, c.written) << c.level_text;
  }
}

TEST(ServiceLogLevels, without_a_logger_drops_debug_and_info_and_writes_warnings_unsanitised) {
  // Relies on no guard being alive, which holds because the other tests drop theirs when they end.
  testing::internal::CaptureStderr();
  service_log::emit(Level::debug, "lifecycle", "quiet debug");
  service_log::emit(Level::info, "lifecycle", "quiet info");
  service_log::emit(Level::warn, "launch", "a\tb\n  c");
  service_log::emit(Level::error, "settings", "broken");
  // The message is printed alone, without level or category, and its tab and line break survive,
  // as sanitize_line is not applied on this path.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a\tb\n  c\nbroken\n");
}

// ---------------------------------------------------------------- guard

TEST(ServiceLogGuard, dropping_uninstalls_only_its_own_logger) {
  TempDir root;
  const fs::path first_dir = root / "first";
  const fs::path second_dir = root / "second";
  // The optionals let the test drop the first guard before the second, against the usual reverse
  // order.
  std::optional<service_log::ServiceLogGuard> first(must_init(root.path(), log_settings(first_dir)));
  // The second init takes over as the installed logger, so "one" already goes to the second
  // directory.
  std::optional<service_log::ServiceLogGuard> second(must_init(root.path(), log_settings(second_dir)));
  service_log::emit(Level::info, "lifecycle", "one");
  // The first guard is no longer the installed one and must leave the second in place. Had it
  // uninstalled that one, "two" would be lost, since info records are dropped without a logger.
  first.reset();
  service_log::emit(Level::info, "lifecycle", "two");
  EXPECT_TRUE(lines_of(current_file(first_dir)).empty());
  EXPECT_EQ(lines_of(current_file(second_dir)).size(), 2u);

  second.reset();
  testing::internal::CaptureStderr();
  service_log::emit(Level::info, "lifecycle", "gone");
  service_log::emit(Level::warn, "lifecycle", "after drop");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after drop\n");
  // Still two lines: neither record found its way into the file after its guard had gone.
  EXPECT_EQ(lines_of(current_file(second_dir)).size(), 2u);
}

// ---------------------------------------------------------------- files

TEST(ServiceLogFiles, init_creates_a_private_file_named_by_time_and_sequence_and_links_it) {
  TempDir root;
  // Several missing levels, so init has to create the parents too.
  const fs::path dir = root / "a" / "b" / "logs";
  const auto before = system_clock::now();
  auto guard = must_init(root.path(), log_settings(dir));
  const auto after = system_clock::now();

  ASSERT_TRUE(fs::is_symlink(dir / "service.log"));
  const std::string target = fs::read_symlink(dir / "service.log");
  // A bare name keeps the link valid if the directory is moved.
  EXPECT_EQ(target.find('/'), std::string::npos);
  // symlink_status looks at the link itself; following it would miss a leftover link whose target
  // is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "service.log.tmp")));
  // YYYY-MM-DD_HHMMSS_<nanoseconds>_<sequence>_service.log
  ASSERT_TRUE(has_shape(target.substr(0, 18), "9999-99-99_999999_")) << target;
  ASSERT_TRUE(target.ends_with("_service.log")) << target;
  EXPECT_TRUE(service_log::internal::is_service_log_name(target));
  // The first 18 characters are the date, the time and their underscores, as in
  // 2024-01-02_030405_. What is left before the ending is the nanoseconds and the sequence number,
  // such as 1704164645000000000_1.
  const std::string numbers = target.substr(18, target.size() - 18 - std::string_view("_service.log").size());
  const auto separator = numbers.find('_');
  ASSERT_NE(separator, std::string::npos) << target;
  const std::string nanos_text = numbers.substr(0, separator);
  const std::string seq_text = numbers.substr(separator + 1);
  // stoll would accept a sign or stop quietly at a letter, so the digits are checked first.
  ASSERT_TRUE(!nanos_text.empty() && has_shape(nanos_text, std::string(nanos_text.size(), '9'))) << target;
  ASSERT_TRUE(!seq_text.empty() && has_shape(seq_text, std::string(seq_text.size(), '9'))) << target;
  const auto nanos = std::stoll(nanos_text);
  EXPECT_LE(std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count(), nanos);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count(), nanos);
  // The readable part and the nanoseconds must name the same instant, in UTC. From
  // 2024-01-02T03:04:05.000Z the pieces 2024-01-02, 03, 04 and 05 are joined to 2024-01-02_030405.
  const std::string date_time = c_library_time(system_clock::time_point{std::chrono::nanoseconds(nanos)});
  EXPECT_EQ(target.substr(0, 17), date_time.substr(0, 10) + "_" + date_time.substr(11, 2) + date_time.substr(14, 2) +
                                      date_time.substr(17, 2));

  struct stat st {};
  ASSERT_EQ(::stat((dir / target).c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so none of these may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((dir / ".retention.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The retention lock is there to be locked and holds no data.
  EXPECT_EQ(st.st_size, 0);
}

TEST(ServiceLogFiles, init_reports_each_failure_with_its_text) {
  struct Case {
    std::string what;
    // Called with the path of the log directory before that exists, to put one obstacle in the way
    // of init.
    std::function<void(const fs::path& dir)> prepare;
    std::string expected;
  };
  // Each row blocks one step and checks the words that name it. Where the expected text ends in an
  // error number, it also fixes which system error reaches the caller: 21 is EISDIR, 40 ELOOP and
  // 17 EEXIST.
  const std::vector<Case> cases = {
      {"log dir is a file", [](const fs::path& dir) { testsupport::write_file(dir, "x"); },
       "create Service log directory: "},
      {"retention lock is a directory",
       [](const fs::path& dir) { fs::create_directories(dir / ".retention.lock"); },
       "open log retention lock: Is a directory (os error 21)"},
      {"retention lock is a symlink",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         testsupport::write_file(dir / "elsewhere", "");
         fs::create_symlink("elsewhere", dir / ".retention.lock");
       },
       "open log retention lock: Too many levels of symbolic links (os error 40)"},
      {"temporary link is a full directory",
       [](const fs::path& dir) {
         fs::create_directories(dir / "service.log.tmp");
         testsupport::write_file(dir / "service.log.tmp" / "keep", "");
       },
       "create Service latest log symlink: File exists (os error 17)"},
      {"latest link is a full directory",
       [](const fs::path& dir) {
         fs::create_directories(dir / "service.log");
         testsupport::write_file(dir / "service.log" / "keep", "");
       },
       "update Service latest log symlink: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    TempDir root;
    const fs::path dir = root / "logs";
    c.prepare(dir);
    auto guard = service_log::init(root.path(), log_settings(dir));
    ASSERT_FALSE(guard.has_value()) << c.what;
    EXPECT_TRUE(guard.error().starts_with(c.expected)) << c.what << ": " << guard.error();
    // The error number in brackets must end the text. This adds most to the first row, which gives
    // just the beginning.
    EXPECT_TRUE(guard.error().ends_with(")")) << c.what << ": " << guard.error();
    // Nothing was installed.
    testing::internal::CaptureStderr();
    service_log::emit(Level::warn, "lifecycle", "still plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "still plain\n") << c.what;
  }
  // A failed link update leaves the new file on disk, empty, and no
  // temporary link behind.
  TempDir root;
  const fs::path dir = root / "logs";
  fs::create_directories(dir / "service.log" / "sub");
  ASSERT_FALSE(service_log::init(root.path(), log_settings(dir)).has_value());
  // A link left here would be dangling or not, so the link itself is looked at and not its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "service.log.tmp")));
  const auto files = log_files(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(dir / files[0]), 0u);
}

// ---------------------------------------------------------------- rotation

std::string record_for(const std::string& message) {
  // The line emit writes for an info record of the lifecycle category, newline included, used to
  // work out sizes. The time has a fixed width, so the constant one gives the right length. The
  // message is not escaped, so it must not need escaping.
  return R"({"component":"service","event":"service.lifecycle","level":"info","message":")" + message +
         R"(","operation":"lifecycle","reason":"service_event","source":"lifecycle","time":"2024-01-02T03:04:05.678Z"})"
         "\n";
}

TEST(ServiceLogRotation, rotates_by_size_unless_the_file_is_empty) {
  TempDir root;
  const fs::path dir = root / "logs";
  const std::string small = "small";
  const std::string big(1000, 'B');
  auto s = log_settings(dir);
  s.max_file_bytes = 2 * record_for(small).size();  // two small records fit exactly
  auto guard = must_init(root.path(), s);
  const auto message_of = [](const std::string& line) {
    return *json::get_string(*json::parse_strict(line), "message");
  };

  // The size is judged before writing, as the bytes in the file plus the new record. An oversized
  // record is still written to an empty file, since a new file would offer no more room.
  service_log::emit(Level::info, "lifecycle", big);  // too big, but the file is empty
  ASSERT_EQ(log_files(dir).size(), 1u);
  service_log::emit(Level::info, "lifecycle", small);  // the file has bytes: rotate
  service_log::emit(Level::info, "lifecycle", small);  // exactly full: no rotation
  service_log::emit(Level::info, "lifecycle", small);  // over: rotate
  service_log::emit(Level::info, "lifecycle", big);    // rotate, first record of the new file

  const auto files = log_files(dir);
  // Must hold before the loop, which indexes expected by file number.
  ASSERT_EQ(files.size(), 4u);
  const std::vector<std::vector<std::string>> expected = {{big}, {small, small}, {small}, {big}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<std::string> messages;
    for (const auto& line : lines_of(dir / files[i])) messages.push_back(message_of(line));
    EXPECT_EQ(messages, expected[i]) << files[i];
  }
  EXPECT_EQ(fs::read_symlink(dir / "service.log"), files.back());
  // The second file is full to the last byte, so a size equal to the limit is allowed and rotation
  // starts beyond it.
  EXPECT_EQ(fs::file_size(dir / files[1]), s.max_file_bytes);
}

TEST(ServiceLogRotation, previous_file_is_deleted_at_once_when_over_budget) {
  TempDir root;
  const fs::path dir = root / "logs";
  auto s = log_settings(dir);
  // n0 to n4 have the same length, so each file holds exactly one record.
  const auto record_size = record_for("n0").size();
  s.max_file_bytes = record_size;
  // The budget has room for one full file, so each rotation has to clear away the file before it.
  s.max_total_bytes = record_size;
  auto guard = must_init(root.path(), s);
  // Maintenance is not called here: rotation itself must start the clean-up. The fifth record
  // leaves just the file with n4.
  for (int i = 0; i < 5; ++i) service_log::emit(Level::info, "lifecycle", "n" + std::to_string(i));
  const auto files = log_files(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::read_symlink(dir / "service.log"), files[0]);
  const auto lines = lines_of(dir / files[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::get_string(*json::parse_strict(lines[0]), "message"), "n4");
}

TEST(ServiceLogRotation, rotates_by_age_in_maintenance_and_on_write) {
  TempDir root;
  const fs::path dir = root / "logs";
  auto s = log_settings(dir);
  s.rotation_interval = 1s;  // the shortest interval the settings allow
  auto guard = must_init(root.path(), s);
  service_log::emit(Level::info, "lifecycle", "first");
  // Saved as a path so that it goes on naming this file after the link has moved.
  const fs::path first = current_file(dir);

  // A quiet daemon still rotates: maintenance opens a new file once the
  // current one has reached the interval.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        // File age runs in real time, so the call is repeated every 50 ms, for at most 5 seconds,
        // until the one-second interval has passed.
        service_log::internal::maintain_installed_logger();
        return current_file(dir) != first;
      },
      5s, 50ms));
  const fs::path second = current_file(dir);
  EXPECT_EQ(lines_of(first).size(), 1u);
  // Maintenance rotates without writing a record of its own.
  EXPECT_TRUE(lines_of(second).empty());

  // A write finding the file aged rotates before writing.
  int writes = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        service_log::emit(Level::info, "lifecycle", "tick");
        ++writes;
        return current_file(dir) != second;
      },
      5s, 50ms));
  // The last write found the file aged and went to the new one, so the old file has one line fewer
  // than there were writes.
  EXPECT_EQ(lines_of(second).size(), static_cast<std::size_t>(writes - 1));
  EXPECT_EQ(lines_of(current_file(dir)).size(), 1u);
}

TEST(ServiceLogRotation, concurrent_writers_lose_and_tear_no_record) {
  TempDir root;
  const fs::path dir = root / "logs";
  auto s = log_settings(dir);
  // A record takes 187 to 189 bytes here, so 21 fit in a file and the 800 records need 39 files.
  // The threads therefore meet many rotations.
  s.max_file_bytes = 4096;
  auto guard = must_init(root.path(), s);
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i)
        service_log::emit(Level::info, "lifecycle", std::to_string(t) + ":" + std::to_string(i));
    });
  // The files are read after the writers have ended, so an unfinished write cannot be taken for a
  // torn one.
  for (auto& w : writers) w.join();
  std::set<std::string> seen;
  const auto files = log_files(dir);
  EXPECT_GT(files.size(), 1u);
  for (const auto& f : files) {
    // The limit holds with several writers too, so checking the size and writing the record must
    // happen as one step.
    EXPECT_LE(fs::file_size(dir / f), s.max_file_bytes);
    for (const auto& line : lines_of(dir / f)) {
      auto record = json::parse_strict(line);
      ASSERT_TRUE(record.has_value()) << line;
      // Each message names its thread and number and is unique, so the size of the set shows
      // whether a record was lost. A torn line would already fail in lines_of or parse_strict.
      seen.insert(*json::get_string(*record, "message"));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

// ---------------------------------------------------------------- retention

TEST(ServiceLogRetention, recognises_only_service_log_names) {
  struct Case {
    std::string name;
    bool recognised;
  };
  // A recognised name has 17 bytes that are not examined, an underscore, two numbers of ASCII
  // digits joined by an underscore, and _service.log; the short form leaves out the numbers. One
  // number or three are therefore refused, and so is an empty one. The short form measures 17 + 12
  // = 29 bytes.
  const std::vector<Case> cases = {
      {"2024-01-02_030405_1704164645000000000_1_service.log", true},
      {"2024-01-02_030405_0_12_service.log", true},
      {"2024-01-02_030405_service.log", true},   // the short form, 29 bytes
      {"anything-at-all!!_7_8_service.log", true},  // the first 17 bytes are not examined
      {"service.log", false},
      {"service.log.tmp", false},
      {"2024-01-02_030405__1_service.log", false},
      {"2024-01-02_030405_1__service.log", false},
      {"2024-01-02_030405_1_service.log", false},
      {"2024-01-02_030405_1_2_3_service.log", false},
      {"2024-01-02_030405_1a_2_service.log", false},
      {"2024-01-02_030405_\xD9\xA1_2_service.log", false},  // Arabic-Indic digit one
      {"2024-01-02_030405-1_2_service.log", false},
      {"2024-01-02_030405_1_2_service.log.gz", false},
      {"2024-01-02_030405_1_2_agent.log", false},
      {"2024-01-02_030405_", false},
      {"2024-01-02_030405_ service.log", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(service_log::internal::is_service_log_name(c.name), c.recognised) << c.name;

  // Retention removes every old file it recognises and nothing else: not
  // other names, not directories, not links.
  TempDir root;
  const fs::path dir = root / "logs";
  fs::create_directories(dir);
  // Ten days is far beyond the one hour of retention set below, so name and kind of file alone
  // decide.
  const auto old = system_clock::now() - std::chrono::hours(24 * 10);
  // The two skipped names belong to the link that init makes itself.
  for (const Case& c : cases)
    if (c.name != "service.log" && c.name != "service.log.tmp") make_file(dir / c.name, 10, old);
  fs::create_directories(dir / "2024-01-02_030405_5_5_service.log");
  // The target is an old log that retention removes, while the link must stay although its name is
  // recognised. It is dangling afterwards, which is why the check below is is_symlink and not
  // exists.
  fs::create_symlink("2024-01-02_030405_0_12_service.log", dir / "2024-01-02_030405_6_6_service.log");
  auto s = log_settings(dir);
  s.retention_hours = 1;
  auto guard = must_init(root.path(), s);
  for (const Case& c : cases) {
    if (c.name == "service.log" || c.name == "service.log.tmp") continue;
    EXPECT_EQ(fs::exists(dir / c.name), !c.recognised) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "2024-01-02_030405_5_5_service.log"));
  EXPECT_TRUE(fs::is_symlink(dir / "2024-01-02_030405_6_6_service.log"));
}

TEST(ServiceLogRetention, deletes_oldest_first_but_never_a_file_another_process_holds) {
  TempDir root;
  const fs::path dir = root / "logs";
  fs::create_directories(dir);
  const auto now = system_clock::now();
  const fs::path oldest = dir / "2024-01-01_000000_1_1_service.log";
  const fs::path middle = dir / "2024-01-01_000000_2_2_service.log";
  const fs::path newest = dir / "2024-01-01_000000_3_3_service.log";
  make_file(oldest, 1000, now - 3h);
  make_file(middle, 1000, now - 2h);
  make_file(newest, 1000, now - 1h);
  // Thinning and legacy removal spare held files too.
  const fs::path old_reload = dir / "service-reload-held.log";
  // Eight days is past the seven that reload logs are kept, so the lock alone saves this file.
  make_file(old_reload, 10, now - std::chrono::hours(24 * 8));
  const fs::path legacy = root / "hostd-stderr.log";
  make_file(legacy, 10, now);
  // The locks must be in place before init, whose first retention pass is what is tested.
  LockHolder hold_oldest(oldest);
  LockHolder hold_reload(old_reload);
  LockHolder hold_legacy(legacy);

  auto s = log_settings(dir);
  // The files exceed this by 500 bytes. The oldest is held and passed over, deleting the middle
  // one leaves 2,000 bytes, and so the newest stays. The new log file is still empty.
  s.max_total_bytes = 2500;  // 3,000 bytes on disk
  auto guard = must_init(root.path(), s);
  EXPECT_TRUE(fs::exists(oldest));   // over budget, but in use
  EXPECT_FALSE(fs::exists(middle));  // the oldest free file goes first
  EXPECT_TRUE(fs::exists(newest));   // back within budget
  EXPECT_TRUE(fs::exists(current_file(dir)));
  EXPECT_TRUE(fs::exists(old_reload));
  EXPECT_TRUE(fs::exists(legacy));
}

TEST(ServiceLogRetention, deletes_files_older_than_the_retention_period) {
  TempDir root;
  const fs::path dir = root / "logs";
  fs::create_directories(dir);
  const auto now = system_clock::now();
  const fs::path too_old = dir / "2024-01-01_000000_1_1_service.log";
  const fs::path recent = dir / "2024-01-01_000000_2_2_service.log";
  const fs::path other = dir / "notes.log";
  make_file(too_old, 10, now - 2h);
  make_file(recent, 10, now - 30min);
  // As old as too_old, but its name is not that of a service log.
  make_file(other, 10, now - 2h);
  auto s = log_settings(dir);
  s.retention_hours = 1;
  {
    // A retention period too long to express keeps everything.
    auto forever = s;
    // This many hours do not fit the clock's range. An overflow in the conversion could put the
    // limit in the future, and then every log would look too old.
    forever.retention_hours = UINT64_MAX;
    auto guard = must_init(root.path(), forever);
    EXPECT_TRUE(fs::exists(too_old));
  }
  auto guard = must_init(root.path(), s);
  EXPECT_FALSE(fs::exists(too_old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other));
  // The first logger's file is closed but recent: it stays beside the
  // current one and the recent seeded file.
  EXPECT_EQ(log_files(dir).size(), 3u);
}

TEST(ServiceLogRetention, maintenance_removes_legacy_output_files) {
  TempDir root;
  const fs::path dir = root / "logs";
  fs::create_directories(dir);
  const auto now = system_clock::now();
  // Fixed names, three under the root and two in the log directory. They are removed at any age,
  // which is why they are dated to the present.
  const std::vector<fs::path> legacy = {root / "service-stdout.log", root / "service-stderr.log",
                                        root / "hostd-stderr.log", dir / "agent-a.stderr.log",
                                        dir / "agent-b.stderr.log"};
  for (const auto& p : legacy) make_file(p, 5, now);
  make_file(root / "agent-a.stderr.log", 5, now);  // only looked for in the log directory
  fs::create_directories(dir / "agent-b.stderr.log.d");
  auto guard = must_init(root.path(), log_settings(dir));
  for (const auto& p : legacy) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(root / "agent-a.stderr.log"));

  // Made again after init has cleared it, to show that later maintenance passes repeat the
  // removal.
  make_file(root / "service-stdout.log", 5, now);
  service_log::internal::maintain_installed_logger();
  EXPECT_FALSE(fs::exists(root / "service-stdout.log"));
}

// ---------------------------------------------------------------- reload logs

TEST(ServiceLogReloadLogs, keeps_the_newest_ten_within_seven_days_and_ten_million_bytes) {
  struct File {
    std::string name;
    std::chrono::seconds age;
    std::uintmax_t size;
    bool kept;
  };
  struct Case {
    std::string what;
    std::vector<File> files;
  };
  std::vector<Case> cases;
  {
    // Aged 1 to 12 hours. Counted from the newest, 1 to 10 fill the ten places and 11 and 12 go.
    Case twelve{"twelve logs: the two oldest go", {}};
    for (int h = 1; h <= 12; ++h)
      twelve.files.push_back({"service-reload-" + std::to_string(h) + ".log", std::chrono::hours(h), 100, h <= 10});
    cases.push_back(twelve);
  }
  cases.push_back({"age",
                   {{"service-reload-8d.log", std::chrono::hours(24 * 8), 100, false},
                    {"service-reload-6d.log", std::chrono::hours(24 * 6), 100, true}}});
  {
    // Twelve logs aged 0 to 11 seconds are kept although that is two more than ten. They still
    // take up the places, so the one-hour log goes, though it is far from seven days old.
    Case young{"young logs are kept beyond the count", {}};
    for (int i = 0; i < 12; ++i)
      young.files.push_back({"service-reload-y" + std::to_string(i) + ".log", std::chrono::seconds(i), 100, true});
    young.files.push_back({"service-reload-old.log", std::chrono::hours(1), 100, false});
    cases.push_back(young);
  }
  // Sizes are added up from the newest. The first two reach ten million exactly and stay, and c
  // would exceed it by one byte and goes. d stays, which shows that the pass continues after a
  // deletion and that the bytes of c are not counted.
  cases.push_back({"bytes",
                   {{"service-reload-a.log", std::chrono::hours(1), 5'000'000, true},
                    {"service-reload-b.log", std::chrono::hours(2), 5'000'000, true},
                    {"service-reload-c.log", std::chrono::hours(3), 1, false},
                    {"service-reload-d.log", std::chrono::hours(4), 0, true}}});
  // Both the beginning and the ending of the name must match. Nothing is needed between them:
  // service-reload-.log counts as a reload log, and at nine days it is deleted.
  cases.push_back({"other names are left alone",
                   {{"service-reload-x.txt", std::chrono::hours(24 * 9), 1, true},
                    {"reload-service-1.log", std::chrono::hours(24 * 9), 1, true},
                    {"service-reload-.log", std::chrono::hours(24 * 9), 1, false}}});

  // Read once, so the ages within a case are measured from the same instant and their order is
  // certain.
  const auto now = system_clock::now();
  for (const Case& c : cases) {
    TempDir dir;
    for (const File& f : c.files) make_file(dir / f.name, f.size, now - f.age);
    // A directory with a matching name, which must survive in each case.
    fs::create_directories(dir / "service-reload-dir.log");
    // Called directly on the directory; no logger is installed or needed.
    service_log::cleanup_service_reload_logs(dir.path());
    for (const File& f : c.files) EXPECT_EQ(fs::exists(dir / f.name), f.kept) << c.what << ": " << f.name;
    EXPECT_TRUE(fs::is_directory(dir / "service-reload-dir.log")) << c.what;
  }
  // A missing directory is no failure.
  service_log::cleanup_service_reload_logs("/nonexistent-kestrune-dir");
}

// ---------------------------------------------------------------- panic hook

TEST(ServiceLogPanic, terminate_handler_records_the_failure_and_chains) {
  struct Case {
    std::string mode;
    std::string message;
    std::string runtime_text;  // printed by the runtime's own handler
  };
  // The runtime prints what() on an indented line of its own; in the record the whole text is one
  // line with single blanks, as for other messages.
  const std::vector<Case> cases = {
      {"throw",
       "Service panic: terminate called after throwing an instance of 'std::runtime_error' what(): boom second line",
       "terminate called after throwing an instance of 'std::runtime_error'"},
      {"terminate", "Service panic: terminate called without an active exception",
       "terminate called without an active exception"},
  };
  for (const Case& c : cases) {
    TempDir root;
    // Run as a separate program, because terminating ends the process and would take the tests
    // with it.
    const auto run = testsupport::run_program({testsupport::test_program("log_panic"), root.path(), c.mode});
    // Ending by SIGABRT, together with the runtime's own text on standard error, shows that the
    // handler passed control on after writing its record.
    EXPECT_EQ(run.signal, SIGABRT) << c.mode << ": " << run.err;
    EXPECT_NE(run.err.find(c.runtime_text), std::string::npos) << run.err;
    // Read through the link after the process has died, so the record must have reached the file
    // before the abort, with its newline.
    const auto lines = lines_of(root / "logs" / "service.log");
    // The panic record is the second line; this check keeps the index below in range.
    ASSERT_EQ(lines.size(), 2u) << c.mode;
    EXPECT_EQ(without_time(lines[1]),
              R"({"component":"service","error_code":"service_panic","event":"service.panic","level":"error","message":")" +
                  c.message +
                  R"(","operation":"panic_hook","reason":"service_panic","source":"panic","time":"TIME"})");
  }
}

}  // namespace
