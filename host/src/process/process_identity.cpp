/*
 * Identifies a process by pid, resolved executable path and start time, so that a pid taken over
 * by another process is not mistaken for the first one. An observation combines one line of ps
 * with the platform's executable path; the liveness check compares a fresh observation with the
 * stored identity and, when observing fails, decides between gone and unknown. The signal, stop
 * and verify methods all build on that check, repeating it instead of trusting an earlier answer.
 * The rest turns identities into JSON and back, into a digest, and reads them from record files in
 * the run directory. The only state is the identity itself, which these methods leave unchanged.
 */
#include "process/process_identity.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/layout.hpp"
#include "platform/platform.hpp"
#include "platform/tool_paths.hpp"
#include "process/command.hpp"

namespace process_identity {
namespace {

using kestrune::errno_text;
using kestrune::fail;
using Clock = std::chrono::steady_clock;
namespace json = kestrune::json;
namespace text = kestrune::text;

// Width and word count of a start time such as "Fri Dec 18 00:16:28 2026": 3+1+3+1+2+1+8+1+4 = 24
// bytes in five words. parse_ps_line cuts by the width and checks by the words.
constexpr std::size_t started_at_bytes = 24;
constexpr std::size_t started_at_words = 5;
constexpr std::size_t generation_digest_chars = 64;
// Largest record file accepted, used both for the size check on the path and as the limit of the
// read itself.
constexpr std::size_t max_record_bytes = 65'536;
constexpr std::uint64_t seconds_per_day = 86'400;
constexpr std::uint64_t seconds_per_hour = 3'600;
constexpr std::uint64_t seconds_per_minute = 60;

// A process that vanished between two looks gets this long to show it.
constexpr std::chrono::milliseconds absent_recheck_delay{5};
// stop() allows two seconds after SIGTERM and one after SIGKILL. Each poll step observes the
// process anew, which runs ps, so looks are further apart than the step alone.
constexpr std::chrono::milliseconds stop_term_grace{2'000};
constexpr std::chrono::milliseconds stop_kill_grace{1'000};
constexpr std::chrono::milliseconds stop_poll_step{20};
constexpr std::chrono::milliseconds force_stop_grace{500};
constexpr std::chrono::milliseconds force_stop_poll_step{10};

constexpr std::string_view mismatch_text = "PID, executable path, or start time mismatch";
constexpr std::string_view record_format_text = "invalid ownership or format for Agent process record";
constexpr std::string_view generation_digest_text = "failed to compute process generation digest";

// The two kinds steer decide_after_failure: failed means the look gave no answer, absent means it
// found no such process. Absent is rechecked before it is believed.
ObserveError failed(std::string message) { return {ObserveError::Kind::failed, std::move(message)}; }
ObserveError absent(std::string message) { return {ObserveError::Kind::absent, std::move(message)}; }

// kill(2) on a pid as the system knows it. A value that is no positive
// pid_t names no process (and must never reach kill as a group or -1).
int send_kill(std::uint32_t pid, int signo) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ESRCH;
  if (::kill(static_cast<pid_t>(pid), signo) == 0) return 0;
  return errno;
}

// Unsigned decimal with the number parser's messages.
Result<std::uint64_t> parse_unsigned(std::string_view digits, std::uint64_t max) {
  auto value = text::parse_decimal(digits, max);
  if (!value) return fail(std::string(text::decimal_error_text(value.error())));
  return *value;
}

// Sets len to the byte length of the character at i, whether or not it is white space, so that
// callers can step over whole UTF-8 characters.
bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
  return text::is_white_space(text::decode_at(s, i, len));
}

// Returns s.size() when nothing but white space is left, which callers test for before using the
// index.
std::size_t skip_white(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t len = 0;
    if (!white_at(s, i, len)) break;
    i += len;
  }
  return i;
}

// Index of the next white-space character at or after i, or npos.
std::size_t find_white(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t len = 0;
    if (white_at(s, i, len)) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  for (std::size_t i = skip_white(s, 0); i < s.size(); i = skip_white(s, i)) {
    ++words;
    const std::size_t end = find_white(s, i);
    if (end == std::string_view::npos) break;
    i = end;
  }
  return words;
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while a plain letter such
// as 0x41 gives 0x40.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// The fields kept from a ps line. The command column is only checked for presence, because the
// path comes from native_program_path.
struct PsLine {
  std::string elapsed;
  std::uint32_t uid = 0;
  std::string started_at;
};

// One line of `ps -o etime= -o uid= -o lstart= -o comm=`.
std::expected<PsLine, ObserveError> parse_ps_line(std::string_view out) {
  PsLine line;
  // For "  01:23   501 Fri Dec 18 00:16:28 2026 /bin/x" the elapsed time is "01:23", the user id
  // 501 and the start time the next 24 bytes. An elapsed time with nothing after it is refused as
  // missing.
  const std::size_t elapsed_begin = skip_white(out, 0);
  const std::size_t elapsed_end = find_white(out, elapsed_begin);
  if (elapsed_begin >= out.size() || elapsed_end == std::string_view::npos)
    return std::unexpected(failed("missing process elapsed time"));
  line.elapsed = std::string(out.substr(elapsed_begin, elapsed_end - elapsed_begin));

  const std::string_view rest = text::trim(out.substr(elapsed_end));
  const std::size_t uid_end = find_white(rest, 0);
  if (rest.empty() || uid_end == std::string_view::npos) return std::unexpected(failed("incomplete process identity"));
  auto uid = parse_unsigned(rest.substr(0, uid_end), UINT32_MAX);
  if (!uid) return std::unexpected(failed(uid.error()));
  line.uid = static_cast<std::uint32_t>(*uid);

  const std::size_t start = skip_white(rest, uid_end);
  // The start time is cut by bytes, so there must be 24 of them and the cut must not fall inside a
  // multi-byte character. skip_white stops at the end of the text at the latest, so the
  // subtraction cannot wrap.
  if (rest.size() - start < started_at_bytes ||
      (rest.size() - start > started_at_bytes && is_continuation_byte(rest[start + started_at_bytes])))
    return std::unexpected(failed("incomplete process start time"));
  const std::string_view started = rest.substr(start, started_at_bytes);
  const std::string_view after = rest.substr(start + started_at_bytes);
  std::size_t len = 0;
  // Five words in the cut, then white space, then some command text: a line whose columns are
  // shifted or missing fails one of these tests instead of giving a wrong start time.
  if (count_words(started) != started_at_words || after.empty() || !white_at(after, 0, len) ||
      text::trim(after).empty())
    return std::unexpected(failed("invalid process identity format"));
  line.started_at = std::string(started);
  return line;
}

// `ps` under the C locale, so that the start time has its fixed form.
owned_command::Command ps_command(const std::vector<std::string>& args) {
  owned_command::Command command{std::filesystem::path(platform::tools::ps)};
  command.args(args).env("LC_ALL", "C").set_stdin(owned_command::Stdio::null);
  return command;
}

// Compares the paths by their components without looking at the disk, so a symbolic link and its
// target differ. Callers resolve paths with canonical first.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.compare(b) == 0; }

// The gone-or-alive decision once a first observation failed.
// Where a pid held by a process of another start time is to be told as
// gone: set to true when that is what was seen. Null: it is the mismatch.
using ReusedPid = bool*;

Result<std::optional<std::string>> judge(const ProcessIdentity& wanted,
                                         const std::pair<ProcessIdentity, std::string>& observed, ReusedPid reused) {
  // A match gives the elapsed text. For another start time the result depends on the caller: with
  // a reuse flag it is "gone" and the flag is set, without one it is an error. The same start time
  // with another path is an error in both cases.
  if (observed.first.same_process(wanted)) return std::optional<std::string>(observed.second);
  if (reused != nullptr && !same_start_time(observed.first.started_at, wanted.started_at)) {
    *reused = true;
    return std::optional<std::string>();
  }
  return fail(std::string(mismatch_text));
}

Result<std::optional<std::string>> decide_after_failure(const ProcessIdentity& wanted, const ObserveError& first,
                                                        ReusedPid reuse) {
  const std::uint32_t pid = wanted.pid;
  // A look that failed says nothing about the process, so only the system's own answer can make it
  // gone. A pid now held by another user's process, for example, still exists and yields the first
  // error.
  if (first.kind == ObserveError::Kind::failed) {
    if (absent_process(pid) || exited_process(pid)) return std::optional<std::string>();
    return fail(first.message);
  }
  if (absent_process(pid) || exited_process(pid)) return std::optional<std::string>();
  // ps found no process, yet the pid still answers: it may be vanishing or may just have been
  // taken. Wait 5 ms, ask again, and only then observe a second time.
  std::this_thread::sleep_for(absent_recheck_delay);
  if (absent_process(pid) || exited_process(pid)) return std::optional<std::string>();
  auto second = ProcessIdentity::observe_with_elapsed(pid);
  if (second) return judge(wanted, *second, reuse);
  if (second.error().kind == ObserveError::Kind::absent) return std::optional<std::string>();
  // The second look failed without finding the process absent, so its state stays unknown and the
  // first message is reported.
  return fail(first.message);
}

// Polls liveness until the process is gone or the grace passes: true when
// gone, false when still alive at the end.
Result<bool> gone_within(const ProcessIdentity& identity, std::chrono::milliseconds grace,
                         std::chrono::milliseconds step) {
  std::optional<std::string> error;
  // An error also ends the polling by returning true, so error must be checked before gone is
  // used; otherwise an unreadable process would count as gone.
  const bool gone = kestrune::poll_until(Clock::now() + grace, step, [&] {
    auto live = identity.live_elapsed();
    if (!live) error = live.error();
    return !live || !*live;
  });
  if (error) return fail(*error);
  return gone;
}

std::string quoted_key(std::string_view key) { return "\"" + std::string(key) + "\""; }

Result<std::uint32_t> read_pid(const json::Value& value) {
  // Accepts a number held as unsigned or as signed, as long as it lies in 0 to 4294967295. Zero
  // and one pass here, and is_complete refuses them later.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  return fail("invalid value for \"pid\": expected an unsigned 32-bit integer");
}

Result<std::string> read_text(const json::Value& value, std::string_view key) {
  if (!value.is_string()) return fail("invalid value for " + quoted_key(key) + ": expected a string");
  return value.get<std::string>();
}

// The three pointers must not be null. Members are checked in the order pid, path, started_at, and
// the first bad one gives the error.
Result<ProcessIdentity> from_members(const json::Value* pid, const json::Value* path, const json::Value* started) {
  auto p = read_pid(*pid);
  if (!p) return fail(p.error());
  auto exe = read_text(*path, "path");
  if (!exe) return fail(exe.error());
  auto at = read_text(*started, "started_at");
  if (!at) return fail(at.error());
  return ProcessIdentity{*p, std::filesystem::path(*exe), *at};
}

// Members other than these three are ignored, and a missing one is named in the error.
Result<ProcessIdentity> from_object(const json::Value& object) {
  constexpr std::array<std::string_view, 3> keys = {"pid", "path", "started_at"};
  std::array<const json::Value*, 3> found{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = object.find(keys[i]);
    if (it == object.end()) return fail("missing key " + quoted_key(keys[i]));
    found[i] = &*it;
  }
  return from_members(found[0], found[1], found[2]);
}

}  // namespace

// ---------------------------------------------------------------- observation

std::expected<std::filesystem::path, ObserveError> native_program_path(std::uint32_t pid) {
  constexpr std::string_view what = "failed to read process executable path: ";
  // A value outside the range of pid_t cannot name a process, so it is reported as absent without
  // asking the platform.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
    return std::unexpected(absent(std::string(what) + errno_text(ESRCH)));
  auto path = platform::executable_of(static_cast<pid_t>(pid));
  if (path) return *path;
  if (path.error() == platform::no_such_process) return std::unexpected(absent(std::string(what) + errno_text(ESRCH)));
  return std::unexpected(failed(std::string(what) + path.error()));
}

std::expected<std::pair<ProcessIdentity, std::string>, ObserveError> ProcessIdentity::observe_with_elapsed(
    std::uint32_t pid) {
  // The signed cast refuses 0 and 1 and also values from 2147483648 up, which turn negative:
  // 4294967295 becomes -1.
  if (static_cast<std::int32_t>(pid) < 2) return std::unexpected(failed("refusing special PID"));
  // The "=" after each column name drops the heading, leaving one line per process, and -ww keeps
  // ps from cutting it to a terminal width.
  auto ran = ps_command({"-ww", "-p", std::to_string(pid), "-o", "etime=", "-o", "uid=", "-o", "lstart=", "-o", "comm="})
                 .output();
  if (!ran) return std::unexpected(failed(ran.error()));
  // ps exits with an error when no process has the pid, so this is absent rather than failed. The
  // exit status alone does not prove it, and the liveness check therefore looks again.
  if (!ran->status.success()) return std::unexpected(absent("process does not exist or identity read failed"));
  if (!text::is_utf8(ran->out)) return std::unexpected(failed(std::string(text::not_utf8_text)));
  auto line = parse_ps_line(ran->out);
  if (!line) return std::unexpected(line.error());
  if (line->uid != ::getuid()) return std::unexpected(failed("process does not belong to the current user"));
  auto native = native_program_path(pid);
  if (!native) return std::unexpected(native.error());
  std::error_code ec;
  // Resolving links here lets later comparisons work on the path text alone. It fails when the
  // executable no longer exists at that path, and the observation fails with it.
  auto canonical = std::filesystem::canonical(*native, ec);
  if (ec) return std::unexpected(failed("failed to resolve process executable path: " + errno_text(ec.value())));
  return std::pair{ProcessIdentity{pid, std::move(canonical), std::move(line->started_at)}, std::move(line->elapsed)};
}

// Drops the elapsed time and the kind of error; code that must tell absent from failed calls
// observe_with_elapsed.
Result<ProcessIdentity> ProcessIdentity::observe(std::uint32_t pid) {
  auto observed = observe_with_elapsed(pid);
  if (!observed) return fail(observed.error().message);
  return std::move(observed->first);
}

bool exited_process(std::uint32_t pid) {
  auto ran = ps_command({"-p", std::to_string(pid), "-o", "stat="}).output();
  if (ran && ran->status.success()) {
    const std::string out = text::utf8_lossy(ran->out);
    const std::size_t begin = skip_white(out, 0);
    if (begin < out.size()) {
      const std::size_t end = find_white(out, begin);
      const std::string_view word = std::string_view(out).substr(begin, end == std::string::npos ? end : end - begin);
      // Z marks a zombie, which keeps its pid and still answers signal 0 until its parent reaps
      // it, so absent_process alone would call it alive. An E anywhere in the word marks a process
      // that is exiting.
      if (word.starts_with('Z') || word.starts_with('X') || word.find('E') != std::string_view::npos) return true;
    }
  }
  // Also reached when ps failed or printed nothing, so that a missing process still counts as
  // exited.
  return absent_process(pid);
}

// Signal 0 delivers nothing and only tests for existence. A refusal for lack of permission means
// the process exists, so only ESRCH counts as absent.
bool absent_process(std::uint32_t pid) { return send_kill(pid, 0) == ESRCH; }

// ---------------------------------------------------------------- comparison and liveness

namespace {

// The widest gap two zones' clocks can show at one instant: from 12 hours
// behind universal time to 14 ahead.
constexpr std::chrono::seconds widest_zone_gap = std::chrono::hours(26);
// Every zone offset, and every daylight-saving shift, is a whole number of
// quarter hours.
constexpr std::chrono::seconds zone_offset_step = std::chrono::minutes(15);
// "hh:mm:ss": three fields of two digits, each but the last followed by ":".
constexpr std::size_t clock_fields = 3;
constexpr std::size_t clock_field_digits = 2;
// 3 * (2 + 1) - 1 = 8 bytes, since the last field has no colon after it.
constexpr std::size_t clock_text_bytes = clock_fields * (clock_field_digits + 1) - 1;
constexpr std::size_t year_digits = 4;
constexpr std::size_t max_day_digits = 2;
constexpr std::uint64_t max_hour = 23;
constexpr std::uint64_t max_minute_or_second = 59;
// The order matters: the position is compared with the weekday encoding, where Sunday is 0, and in
// the list below January is 0, so one is added for the month.
constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::uint64_t> number_in(std::string_view digits, std::size_t min_len, std::size_t max_len,
                                       std::uint64_t max) {
  if (digits.size() < min_len || digits.size() > max_len) return std::nullopt;
  auto value = text::parse_decimal(digits, max);
  if (!value) return std::nullopt;
  return *value;
}

template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
  const auto it = std::find(names.begin(), names.end(), word);
  if (it == names.end()) return std::nullopt;
  return static_cast<unsigned>(it - names.begin());
}

// A start text ("Fri Dec 18 00:16:28 2026") read as a date and time of day
// on a calendar of no zone: seconds from an origin that only a difference
// between two of them cancels. Nothing for a text that is no such date and
// time, a weekday that does not fit the date included.
std::optional<std::chrono::seconds> local_start_seconds(std::string_view started) {
  // Splits at runs of white space, so a day padded with a blank, as in "Dec  8", gives the word
  // "8". This is why one digit is accepted for the day while the year needs four.
  std::vector<std::string_view> words;
  for (std::size_t i = skip_white(started, 0); i < started.size(); i = skip_white(started, i)) {
    const std::size_t end = std::min(find_white(started, i), started.size());
    words.push_back(started.substr(i, end - i));
    i = end;
  }
  if (words.size() != started_at_words) return std::nullopt;
  const auto weekday = index_of(weekday_names, words[0]);
  const auto month = index_of(month_names, words[1]);
  const auto day = number_in(words[2], 1, max_day_digits, UINT32_MAX);
  const auto year = number_in(words[4], year_digits, year_digits, UINT32_MAX);
  const std::string_view clock = words[3];
  if (!weekday || !month || !day || !year || clock.size() != clock_text_bytes) return std::nullopt;
  std::array<std::uint64_t, clock_fields> fields{};
  for (std::size_t i = 0; i < clock_fields; ++i) {
    // Fields start at 0, 3 and 6, with colons expected at 2 and 5. Each field must have two
    // digits; hours end at 23, minutes and seconds at 59.
    const std::size_t at = i * (clock_field_digits + 1);
    if (i + 1 < clock_fields && clock[at + clock_field_digits] != ':') return std::nullopt;
    const auto field = number_in(clock.substr(at, clock_field_digits), clock_field_digits, clock_field_digits,
                                 i == 0 ? max_hour : max_minute_or_second);
    if (!field) return std::nullopt;
    fields[i] = *field;
  }
  const auto [hours, minutes, seconds] = fields;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month + 1), std::chrono::day(static_cast<unsigned>(*day))};
  // Day numbers up to 99 get this far; the calendar check refuses those the month lacks, such as
  // 30 February.
  if (!date.ok()) return std::nullopt;
  const std::chrono::sys_days days{date};
  // 18 December 2026 is a Friday, so the same date with "Thu" is refused.
  if (std::chrono::weekday(days).c_encoding() != *weekday) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()) + std::chrono::hours(hours) +
         std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
}

}  // namespace

bool same_start_time(std::string_view a, std::string_view b) {
  // Equal texts match without being parsed, so a start time in an unknown form still equals
  // itself.
  if (a == b) return true;
  const auto first = local_start_seconds(a);
  const auto second = local_start_seconds(b);
  if (!first || !second) return false;
  const std::chrono::seconds gap = *first > *second ? *first - *second : *second - *first;
  // ps prints local time, so one process shows another text after a change of time zone. 00:16:28
  // and 09:16:28 on one day are 32400 s apart, which is 36 quarter hours and counts as the same
  // start; 32401 s leaves a remainder of 1 and does not.
  return gap <= widest_zone_gap && gap % zone_offset_step == std::chrono::seconds::zero();
}

bool ProcessIdentity::same_process(const ProcessIdentity& other) const {
  return pid == other.pid && same_path(path, other.path) && same_start_time(started_at, other.started_at);
}

// Guards the liveness check and the digest against identities read from JSON, which may hold any
// pid, a relative path or an empty start time.
bool ProcessIdentity::is_complete() const { return pid > 1 && path.is_absolute() && !started_at.empty(); }

namespace {

// Three outcomes: the elapsed text for the same live process, nullopt for one that is gone, and an
// error when neither can be established. An incomplete identity is an error before any process is
// looked at.
Result<std::optional<std::string>> decide_liveness(const ProcessIdentity& identity, ReusedPid reuse) {
  if (!identity.is_complete()) return fail("incomplete process identity or invalid PID");
  auto observed = ProcessIdentity::observe_with_elapsed(identity.pid);
  if (observed) return judge(identity, *observed, reuse);
  return decide_after_failure(identity, observed.error(), reuse);
}

}  // namespace

Result<std::optional<std::string>> ProcessIdentity::live_elapsed() const {
  // No reuse flag: a pid held by a process with another start time is an error, so signal() and
  // the stops refuse to act on it.
  return decide_liveness(*this, nullptr);
}

Result<RecordedElapsed> ProcessIdentity::recorded_elapsed() const {
  RecordedElapsed result;
  // Here a reused pid means that the recorded process is gone: elapsed stays empty and pid_reused
  // is set to true.
  auto elapsed = decide_liveness(*this, &result.pid_reused);
  if (!elapsed) return fail(elapsed.error());
  result.elapsed = std::move(*elapsed);
  return result;
}

Result<bool> ProcessIdentity::is_alive() const {
  auto live = live_elapsed();
  if (!live) return fail(live.error());
  return live->has_value();
}

Status ProcessIdentity::verify() const {
  auto alive = is_alive();
  if (!alive) return fail(alive.error());
  // Unlike is_alive, a process that is gone is a failure here.
  if (!*alive) return fail("process has already exited");
  return {};
}

Status ProcessIdentity::validate_program_path(const std::filesystem::path& expected) const {
  std::error_code ec;
  // The stored path of an observed process is already resolved, so the expected one must be
  // resolved too before the two are compared. A path that does not exist fails.
  auto canonical = std::filesystem::canonical(expected, ec);
  if (ec) return fail(errno_text(ec.value()));
  if (!same_path(canonical, path)) return fail("Agent executable path mismatch");
  return {};
}

Status ProcessIdentity::require_path(const std::filesystem::path& expected) const {
  // Compares the paths first, so a wrong program fails before ps is run.
  if (auto valid = validate_program_path(expected); !valid) return valid;
  return verify();
}

// ---------------------------------------------------------------- signals and stops

Status ProcessIdentity::signal(int signo) const {
  // The identity is checked right before the signal is sent, so that a pid that has changed hands
  // is refused. Success also covers a process that is already gone, so it does not prove that the
  // signal was delivered.
  auto live = live_elapsed();
  if (!live) return fail(live.error());
  if (!*live) return {};
  const int err = send_kill(pid, signo);
  // The process can end between the check and kill; ESRCH then means the same as gone.
  if (err == 0 || err == ESRCH) return {};
  return fail(errno_text(err));
}

Status ProcessIdentity::stop() const {
  auto alive = is_alive();
  if (!alive) return fail(alive.error());
  if (!*alive) return {};
  if (auto sent = signal(SIGTERM); !sent) return sent;
  // If liveness cannot be determined, the stop ends with that error and sends no SIGKILL.
  auto gone = gone_within(*this, stop_term_grace, stop_poll_step);
  if (!gone) return fail(gone.error());
  if (*gone) return {};
  if (auto sent = signal(SIGKILL); !sent) return sent;
  gone = gone_within(*this, stop_kill_grace, stop_poll_step);
  if (!gone) return fail(gone.error());
  if (*gone) return {};
  return fail("Agent did not exit in time");
}

Status ProcessIdentity::force_stop() const {
  auto alive = is_alive();
  if (!alive) return fail(alive.error());
  if (!*alive) return {};
  // Goes straight to SIGKILL, with no chance for the process to clean up, and waits half a second
  // instead of stop()'s longer graces.
  if (auto sent = signal(SIGKILL); !sent) return sent;
  auto gone = gone_within(*this, force_stop_grace, force_stop_poll_step);
  if (!gone) return fail(gone.error());
  if (*gone) return {};
  // One last look once the grace has passed.
  auto still = is_alive();
  if (!still) return fail(still.error());
  if (!*still) return {};
  return fail("Agent did not exit in time after forced termination");
}

// ---------------------------------------------------------------- generation digest

Result<std::string> ProcessIdentity::generation() const {
  if (!is_complete()) return fail("incomplete process identity");
  const std::string& path_bytes = path.native();
  if (!text::is_utf8(path_bytes)) return fail("Agent executable path is not valid UTF-8");
  // The digest input is pid, path and start time with a NUL between them. Without it, path "/a1"
  // with start "2" and path "/a" with start "12" would give the same bytes. The start time enters
  // as its exact text, so two texts that same_start_time accepts as equal still give different
  // digests.
  std::string input = std::to_string(pid);
  input.push_back('\0');
  input += path_bytes;
  input.push_back('\0');
  input += started_at;

  owned_command::Command command{std::filesystem::path(platform::tools::shasum)};
  command.arg("-a").arg("256");
  command.set_stdin(owned_command::Stdio::piped)
      .set_stdout(owned_command::Stdio::piped)
      .set_stderr(owned_command::Stdio::piped);
  auto child = command.spawn();
  if (!child) return fail(child.error());
  if (!child->has_input()) {
    // Close and wait before failing, so that the tool is reaped and not left as a zombie.
    child->close_input();
    (void)child->wait_with_output();
    return fail("process generation digest stdin unavailable");
  }
  // The input is a few kilobytes at most, far below a pipe's buffer, so
  // writing it all before reading cannot dead-lock with the tool.
  auto written = child->write_input(input);
  // Wait even when the write failed, so that the tool is reaped on that path too; the write error
  // is reported afterwards.
  auto output = child->wait_with_output();
  if (!output) return fail(output.error());
  if (!written) return fail(written.error());
  if (!output->status.success())
    return fail(kestrune::failure(generation_digest_text, text::trim(text::utf8_lossy(output->err))));
  if (!text::is_utf8(output->out)) return fail(std::string(text::not_utf8_text));
  const std::string_view out = output->out;
  // shasum prints the digest, then a name for its input, so only the first word is taken.
  const std::size_t begin = skip_white(out, 0);
  if (begin >= out.size()) return fail("empty process generation digest");
  const std::size_t end = find_white(out, begin);
  const std::string_view word = out.substr(begin, end == std::string_view::npos ? end : end - begin);
  const bool hex = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // A SHA-256 digest is 256 bits, or 64 hexadecimal digits. Both letter cases are accepted and the
  // word is returned unchanged.
  if (word.size() != generation_digest_chars || !hex) return fail("invalid process generation digest format");
  return std::string(word);
}

// ---------------------------------------------------------------- elapsed text

Result<std::uint64_t> parse_elapsed(std::string_view elapsed) {
  // Reads the ps form with optional days and hours: "2-03:04:05" is 172800 + 10800 + 240 + 5 =
  // 183845 seconds, and "01:23" is 83.
  std::uint64_t days = 0;
  std::string_view rest = elapsed;
  if (const auto dash = elapsed.find('-'); dash != std::string_view::npos) {
    auto parsed = parse_unsigned(elapsed.substr(0, dash), UINT64_MAX);
    if (!parsed) return fail(parsed.error());
    days = *parsed;
    rest = elapsed.substr(dash + 1);
  }
  std::vector<std::uint64_t> pieces;
  for (;;) {
    const auto colon = rest.find(':');
    // With no colon left, colon is npos and substr takes the whole rest as the last piece.
    auto parsed = parse_unsigned(rest.substr(0, colon), UINT64_MAX);
    if (!parsed) return fail(parsed.error());
    pieces.push_back(*parsed);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::uint64_t hours = 0, minutes = 0, seconds = 0;
  if (pieces.size() == 3) {
    hours = pieces[0], minutes = pieces[1], seconds = pieces[2];
  } else if (pieces.size() == 2) {
    minutes = pieces[0], seconds = pieces[1];
  } else {
    // A bare number or more than three pieces is refused, because it would be unclear which unit
    // each piece has.
    return fail("invalid elapsed time format");
  }
  std::uint64_t total = 0;
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 4> parts = {
      {{days, seconds_per_day}, {hours, seconds_per_hour}, {minutes, seconds_per_minute}, {seconds, 1}}};
  for (const auto& [count, unit] : parts) {
    std::uint64_t product = 0;
    // The numbers come from text and may be huge: 213503982334602 days already exceed 64 bits in
    // seconds. Both the product and the sum are checked, so the total does not wrap to a small
    // value.
    if (__builtin_mul_overflow(count, unit, &product) || __builtin_add_overflow(total, product, &total))
      return fail(std::string(text::decimal_error_text(text::DecimalError::too_large)));
  }
  return total;
}

// ---------------------------------------------------------------- JSON form

Result<std::string> ProcessIdentity::to_json_text() const {
  // dump() throws on invalid UTF-8 by default, so the path is checked first. The start time is
  // written with the replace handler instead, which substitutes bad bytes and does not throw.
  if (!text::is_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  // Putting the text together by hand fixes the member order as pid, path, started_at.
  return "{\"pid\":" + std::to_string(pid) + ",\"path\":" + json::Value(path.native()).dump() +
         ",\"started_at\":" + json::Value(started_at).dump(-1, ' ', false, json::Value::error_handler_t::replace) +
         "}";
}

Result<json::Value> ProcessIdentity::to_json_value() const {
  if (!text::is_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  json::Value value = json::Value::object();
  value["pid"] = pid;
  value["path"] = path.native();
  value["started_at"] = started_at;
  return value;
}

Result<ProcessIdentity> ProcessIdentity::from_json_text(std::string_view json_text) {
  auto value = json::parse_strict(json_text);
  if (!value) return fail(value.error());
  return from_json_value(*value);
}

Result<ProcessIdentity> ProcessIdentity::from_json_value(const json::Value& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) {
    // The array form goes by position: pid, path, start time. The length is checked first because
    // the three elements are then taken by index.
    if (value.size() != 3)
      return fail("invalid length " + std::to_string(value.size()) + ", expected an array of 3 elements");
    return from_members(&value[0], &value[1], &value[2]);
  }
  return fail("invalid process identity: expected a JSON object or array");
}

// ---------------------------------------------------------------- Agent process records

std::expected<std::optional<AgentProcessRecord>, RecordError> AgentProcessRecord::read_detailed(
    const std::filesystem::path& record_path, const std::filesystem::path& data_root) {
  // The flag in RecordError is true only for a file in the right place whose content is no valid
  // record. Refusals made through this helper set it to false.
  auto refuse = [](std::string message) { return std::unexpected(RecordError{false, std::move(message)}); };
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test below. A missing
  // file is no error: it gives an empty optional.
  if (::lstat(record_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<AgentProcessRecord>();
    return refuse(errno_text(errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_record_bytes || st.st_uid != ::getuid())
    return refuse(std::string(record_format_text));
  // Read through the bounded reader as well: the file may be swapped for a
  // FIFO or a larger one between the check above and the open.
  auto bytes = kestrune::read_file(record_path, max_record_bytes);
  if (!bytes) {
    // Read failures other than system errors get the same text as a file that fails the checks
    // above.
    if (bytes.error().kind != kestrune::ReadError::Kind::system) return refuse(std::string(record_format_text));
    return refuse(bytes.error().text());
  }
  // The outcome of parsing is held back until the location has been checked. Only the object form
  // is accepted here, not the array form that from_json_value also takes.
  Result<ProcessIdentity> identity = [&]() -> Result<ProcessIdentity> {
    auto value = json::parse_strict(*bytes);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail("invalid Agent process record: expected a JSON object");
    return from_object(*value);
  }();

  // Where the file lies is checked even for a content that is no record, so
  // that only a file of this run directory is ever called malformed.
  std::error_code ec;
  // The data root and the record's parent directory are both resolved, so a data root reached
  // through a symbolic link still compares equal.
  const auto root = std::filesystem::canonical(data_root, ec);
  if (ec) return refuse(errno_text(ec.value()));
  const auto expected_dir = layout::run_dir(root);
  if (!record_path.has_parent_path()) return refuse("Agent record has no parent directory");
  const auto parent = std::filesystem::canonical(record_path.parent_path(), ec);
  if (ec) return refuse(errno_text(ec.value()));
  if (!same_path(parent, expected_dir))
    return refuse("Agent process record does not belong to the current Service run directory");
  if (!identity) return std::unexpected(RecordError{true, identity.error()});
  return std::optional<AgentProcessRecord>(AgentProcessRecord{std::move(*identity)});
}

Result<std::optional<AgentProcessRecord>> AgentProcessRecord::read(const std::filesystem::path& record_path,
                                                                   const std::filesystem::path& data_root) {
  // Keeps only the message; a caller that must tell malformed content from other refusals uses
  // read_detailed.
  auto read = read_detailed(record_path, data_root);
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace process_identity
