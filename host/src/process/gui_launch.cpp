/*
 * Talks to a running desktop window over a Unix socket, starts a new copy from its application
 * bundle, and waits for one copy to give way to another. Each socket exchange opens its own
 * connection, sends one word and reads one line; the ping and relaunch requests only judge that
 * line. A launch goes either through the `open` tool or through a direct child process, and only
 * the direct way yields a child whose early exit the takeover wait can notice. The ping reply and
 * the instance lock are separate signs of a running copy, both found through the data root.
 */
#include "process/gui_launch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <limits>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/path_compare.hpp"
#include "base/poll.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "platform/events.hpp"
#include "platform/platform.hpp"
#include "platform/unix_socket.hpp"
#include "platform/tool_paths.hpp"
#include "process/plist_value.hpp"

namespace gui_launch {
namespace {

namespace fs = std::filesystem;
using kestrune::errno_text;
using kestrune::fail;
using kestrune::Result;
using kestrune::UniqueFd;

// The reply line is read through a buffer of this size.
constexpr std::size_t reply_buffer_bytes = 8'192;

constexpr std::string_view data_root_env = "KESTRUNE_DESKTOP_DATA_ROOT";

// Forwarded to an application started through LaunchServices, in order.
constexpr std::array<std::string_view, 6> forwarded_env = {
    "KESTRUNE_DESKTOP_DATA_ROOT",        "KESTRUNE_DESKTOP_UPDATE_BASE",  "KESTRUNE_DESKTOP_CLOUD_BASE_URL",
    "KESTRUNE_DESKTOP_AGENT_BINARY",     "KESTRUNE_DESKTOP_HOSTD_BINARY", "KESTRUNE_DESKTOP_EXPECTED_TEAM_ID"};
// Never handed to `open`: session leftovers and launchd's own job name.
constexpr std::array<std::string_view, 4> withheld_env = {"SSH_TTY", "SSH_CLIENT", "SSH_CONNECTION",
                                                          "XPC_SERVICE_NAME"};

// `open` returns once LaunchServices has the request.
constexpr std::chrono::milliseconds open_timeout{10'000};
constexpr std::size_t open_output_cap_bytes = 65'536;
// Each step costs a whole ping exchange, so the real interval is this pause plus the time the
// exchange takes.
constexpr std::chrono::milliseconds takeover_poll_step{25};
// Shared by the two polls of the exit wait: the identity check used without an exit descriptor,
// and the test of the lock.
constexpr std::chrono::milliseconds exit_poll_step{15};

constexpr std::string_view invalid_ping_text = "invalid management window ping response";
constexpr std::string_view identity_mismatch_text = "management window product identity mismatch";
constexpr std::string_view connect_failed_text = "failed to connect to management window";
constexpr std::string_view relaunch_refused_text = "management window did not acknowledge relaunch request";
constexpr std::string_view early_exit_text = "新版管理窗口启动后提前退出（{status}），未完成接管";
constexpr std::string_view takeover_timeout_text = "等待新版管理窗口完成启动并接管实例锁超时";
constexpr std::string_view no_executable_text = "无法从应用包解析管理窗口可执行文件：";

// Fills the first `{status}` mark. The template must contain one: otherwise find gives npos and
// replace throws std::out_of_range.
std::string with_status(std::string_view templ, const std::string& status) {
  std::string text(templ);
  text.replace(text.find("{status}"), std::string_view("{status}").size(), status);
  return text;
}

// Variables a started application must not inherit: session leftovers and
// the name of the launchd job the caller may run in.
void strip_inherited_env(owned_command::Command& command) {
  for (std::string_view name : withheld_env) command.env_remove(std::string(name));
}

// The explicit length of 3 keeps the leading NUL in the set; measured as a C string the set would
// be empty and nothing would ever match.
bool has_line_breaking_control(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Splits whole seconds from the rest: 750 ms becomes 0 s and 750000 µs, 2000 ms becomes 2 s and 0
// µs. A time-out of zero would switch the socket's limit off instead of failing at once, so
// callers must pass a positive one.
timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

// Collects chunks up to the first line feed and drops whatever follows it, since a connection
// carries a single reply. A peer that closes without a line feed still gives a result, the bytes
// received so far, so an immediate close yields an empty line.
Result<std::string> read_line(int fd) {
  std::string line;
  std::array<char, reply_buffer_bytes> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // A signal only interrupts the wait, so the read is repeated. An expired receive time-out
      // arrives here as EAGAIN and ends the exchange as a failure.
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (const std::size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      break;
    }
    line.append(chunk);
  }
  // Checked on the joined line, because a multi-byte character may be split between two chunks
  // that are each invalid alone.
  if (!kestrune::text::is_utf8(line)) return fail(std::string(kestrune::text::not_utf8_text));
  return line;
}

kestrune::Status write_all(int fd, std::string_view bytes) {
  if (auto sent = kestrune::unix_socket::write_all(fd, bytes); !sent) return fail(errno_text(sent.error()));
  return {};
}


// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist, so a comparison always has something to work on.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// A bundle in a temporary folder is a build or a test copy: LaunchServices
// would register it as an application, so it is started directly.
bool in_temporary_folder(const fs::path& bundle) {
  const fs::path resolved = canonical_or_same(bundle);
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  // The system's temporary folder is resolved too, so that both sides of the comparison are free
  // of symbolic links.
  if (!ec && kestrune::path_at_or_below(resolved, canonical_or_same(temp))) return true;
  // On macOS `/tmp` is a symbolic link to `/private/tmp`. The resolved form matches a bundle that
  // could be resolved, the literal one a bundle whose path had to stay as given.
  return kestrune::path_at_or_below(resolved, "/tmp") || kestrune::path_at_or_below(resolved, canonical_or_same("/tmp"));
}

}  // namespace

// Stops at the first fault and names the key concerned. It judges only the shape of the record:
// whether the product is the right one and the pid is not 0 is left to ping_gui.
Result<GuiPing> parse_gui_ping(std::string_view line) {
  auto doc = kestrune::json::parse_strict(line);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("expected a JSON object");
  GuiPing ping;
  const auto product = doc->find("product");
  if (product == doc->end()) return fail("missing key `product`");
  if (!product->is_string()) return fail("key `product` must be a string");
  ping.product = product->get<std::string>();
  const auto pid = doc->find("pid");
  if (pid == doc->end()) return fail("missing key `pid`");
  // The range is tested on the 64-bit value before it is narrowed; 4294967296 would otherwise turn
  // into pid 0.
  if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX)
    return fail("key `pid` must be an unsigned 32-bit integer");
  ping.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  // Pairs each optional key with the member it fills. An absent key leaves the member empty, while
  // one of the wrong type refuses the whole reply.
  for (auto [key, field] : {std::pair{"version", &ping.version}, std::pair{"commit", &ping.commit}}) {
    const auto value = doc->find(key);
    if (value == doc->end()) continue;
    if (!value->is_string()) return fail(std::string("key `") + key + "` must be a string");
    *field = value->get<std::string>();
  }
  if (const auto visible = doc->find("window_visible"); visible != doc->end()) {
    if (!visible->is_boolean()) return fail("key `window_visible` must be a boolean");
    ping.window_visible = visible->get<bool>();
  }
  return ping;
}

// Writes each member under the key that parse_gui_ping reads, even when it is empty, so a change
// of name or type has to be made in both.
std::string render_gui_ping(const GuiPing& ping) {
  kestrune::json::Value doc = kestrune::json::Value::object();
  doc["product"] = ping.product;
  doc["pid"] = ping.pid;
  doc["version"] = ping.version;
  doc["commit"] = ping.commit;
  doc["window_visible"] = ping.window_visible;
  return kestrune::json::dump(doc);
}

// `connecting` is true when the address, the socket or the connection could not be made, and false
// for a failure to set a time-out, write or read. Callers use it to decide whether the text needs
// the "failed to connect" prefix. The descriptor closes itself on each way out.
std::expected<std::string, WordExchangeError> exchange_word(const fs::path& data_root, std::string_view word,
                                                            std::chrono::milliseconds io_timeout) {
  auto io_error = [](int err) { return std::unexpected(WordExchangeError{false, errno_text(err)}); };
  const fs::path socket_path = layout::gui_socket(data_root);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The array must also hold the terminating NUL, so a path of exactly its size is already too
  // long. With the 104 bytes macOS provides, 103 is the longest path that fits.
  if (socket_path.native().size() >= sizeof addr.sun_path)
    return std::unexpected(WordExchangeError{true, errno_text(ENAMETOOLONG)});
  // The extra byte copies the terminating NUL from c_str().
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  UniqueFd fd(platform::socket_cloexec(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return std::unexpected(WordExchangeError{true, errno_text(errno)});
  const timeval tv = to_timeval(io_timeout);
  // The send time-out also bounds the connect when the listener's backlog
  // is full, so a wedged copy cannot hold the caller.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return io_error(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(WordExchangeError{true, errno_text(errno)});
  // Applies to each recv on its own, so a reply that arrives in several pieces may take longer
  // than `io_timeout` in total.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return io_error(errno);
  if (auto written = write_all(fd.get(), std::string(word) + "\n"); !written)
    return std::unexpected(WordExchangeError{false, written.error()});
  auto line = read_line(fd.get());
  if (!line) return std::unexpected(WordExchangeError{false, line.error()});
  // The text is moved out because the two result types differ in their error, so `line` itself
  // cannot be returned.
  return std::move(*line);
}

// Adds the identity check to the exchange: another product, or a pid of 0, is refused even when
// the reply is well formed. Callers can therefore rely on a non-zero pid, which leaves 0 free to
// mean "no previous copy" in wait_for_gui_takeover.
Result<GuiPing> ping_gui(const fs::path& data_root) {
  auto line = exchange_word(data_root, "ping", ping_io_timeout);
  if (!line) {
    if (line.error().connecting) return fail(kestrune::failure(connect_failed_text, line.error().text));
    return fail(line.error().text);
  }
  auto ping = parse_gui_ping(kestrune::text::trim(*line));
  if (!ping) return fail(kestrune::failure(invalid_ping_text, ping.error()));
  if (ping->product != gui_product || ping->pid == 0) return fail(std::string(identity_mismatch_text));
  return ping;
}

// The acknowledgement is the bare product name, not a JSON record. It says only that the request
// was accepted; that a new copy has really taken over is what wait_for_gui_takeover finds out.
kestrune::Status request_gui_relaunch(const fs::path& data_root) {
  auto line = exchange_word(data_root, "relaunch", relaunch_io_timeout);
  if (!line) {
    if (line.error().connecting) return fail(kestrune::failure(connect_failed_text, line.error().text));
    return fail(line.error().text);
  }
  if (kestrune::text::trim(*line) != gui_product) return fail(std::string(relaunch_refused_text));
  return {};
}

// Tests the lock by trying to take it: an empty result means another holder, so the answer is
// true, while an obtained lock means nobody held it. A failed attempt is an error, not an answer.
Result<bool> is_gui_running(const fs::path& data_root) {
  const fs::path lock_path = layout::gui_lock(data_root);
  struct stat st {};
  // Done before the lock is touched, so that asking the question leaves no lock file behind. A
  // path that cannot be examined counts as not running.
  if (::stat(lock_path.c_str(), &st) != 0) return false;
  auto lock = instance::InstanceLock::acquire(lock_path);
  if (!lock) return fail(lock.error());
  // An obtained lock is released here, when it goes out of scope.
  return !lock->has_value();
}

RunningGui observe_running_gui(const fs::path& data_root) {
  RunningGui gui;
  if (auto ping = ping_gui(data_root)) gui.answered = std::move(*ping);
  const auto held = is_gui_running(data_root);
  gui.lock_held = held && *held;
  if (gui.answered) {
    // Looked up from the pid that has just answered. If that process has gone in the meantime,
    // `holder` stays empty while `answered` is kept, so callers must test the two separately.
    if (auto observed = process_identity::ProcessIdentity::observe_with_elapsed(gui.answered->pid))
      gui.holder = std::move(observed->first);
  }
  return gui;
}

std::optional<fs::path> bundle_executable(const fs::path& bundle) {
  auto name = update::plist_value(bundle / "Contents" / "Info.plist", "CFBundleExecutable");
  if (!name) return std::nullopt;
  // The name is joined to a fixed folder, so it has to be a single component: "../Other" would
  // lead out of Contents/MacOS, and "." would name the folder itself. Whether the file exists is
  // not tested here.
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) return std::nullopt;
  return bundle / "Contents" / "MacOS" / *name;
}

// The overrides come first and skip all the other tests, and direct start wins when both are set.
// Without them LaunchServices is chosen only for an `.app` bundle with a native executable outside
// the temporary folders.
bool should_use_launch_services(const fs::path& bundle, const fs::path& executable) {
  if (kestrune::env::is("KESTRUNE_GUI_RELAUNCH_DIRECT", "1")) return false;
  if (kestrune::env::is("KESTRUNE_GUI_RELAUNCH_USE_OPEN", "1")) return true;
  if (bundle.extension() != ".app") return false;
  if (!platform::is_native_executable(executable)) return false;
  return !in_temporary_folder(bundle);
}

std::vector<std::pair<std::string, std::string>> collect_launch_services_env(
    const std::optional<fs::path>& data_root) {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool data_root_added = false;
  for (std::string_view name : forwarded_env) {
    auto raw = kestrune::env::raw(name);
    if (!raw) continue;
    const std::string& value = *raw;
    // Trimming serves the test only; a value that passes is forwarded with its blanks intact.
    if (!kestrune::text::is_utf8(value) || kestrune::text::trim(value).empty() || has_line_breaking_control(value))
      continue;
    pairs.emplace_back(std::string(name), value);
    if (name == data_root_env) data_root_added = true;
  }
  // The environment's own data root takes precedence over the argument. A blank or unusable
  // variable was skipped above, so the argument fills the gap in that case.
  if (data_root && !data_root_added) {
    const std::string text = data_root->string();
    if (!has_line_breaking_control(text)) pairs.emplace_back(std::string(data_root_env), text);
  }
  return pairs;
}

// For a background start with one variable A=1 the result is `-g -a <bundle> --env A=1 --args
// --background`. `--args` has to come last, because `open` hands everything after it to the
// application.
std::vector<std::string> build_open_args(const fs::path& bundle, bool background,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> args;
  if (background) args.emplace_back("-g");
  args.emplace_back("-a");
  args.push_back(bundle.string());
  for (const auto& [name, value] : env) {
    if (name.empty() || std::ranges::find(withheld_env, name) != withheld_env.end()) continue;
    // An "=" in the name would move the split: name "A=B" with value "C" would read as A holding
    // "B=C".
    if (has_line_breaking_control(name) || name.find('=') != std::string::npos) continue;
    if (has_line_breaking_control(value)) continue;
    args.emplace_back("--env");
    args.push_back(name + "=" + value);
  }
  if (background) {
    args.emplace_back("--args");
    args.emplace_back("--background");
  }
  return args;
}

// Success means that `open` accepted the request, not that the window is up. The failure text
// prefers standard error, then standard output, and falls back to the exit status alone.
kestrune::Status spawn_via_launch_services(const fs::path& bundle, bool background,
                                           const std::optional<fs::path>& data_root) {
  owned_command::Command command{fs::path(platform::tools::open)};
  command.args(build_open_args(bundle, background, collect_launch_services_env(data_root)));
  // This cleans the environment of `open` itself; the variables meant for the application travel
  // as `--env` arguments instead.
  strip_inherited_env(command);
  auto output = owned_command::output_cancellable(std::move(command), open_timeout, open_output_cap_bytes);
  if (!output) return fail(output.error());
  if (output->status.success()) return {};
  std::string detail(kestrune::text::trim(kestrune::text::utf8_lossy(output->err)));
  if (detail.empty()) detail = kestrune::text::trim(kestrune::text::utf8_lossy(output->out));
  const std::string status = output->status.text();
  if (detail.empty()) return fail("LaunchServices open 退出失败（" + status + "）");
  return fail("LaunchServices open 失败（" + status + "）：" + detail);
}

Result<owned_command::Child> spawn_direct(const fs::path& executable, bool background) {
  owned_command::Command command{executable};
  if (background) command.arg("--background");
  strip_inherited_env(command);
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::null)
      .set_stderr(owned_command::Stdio::null)
      .new_session();
  return command.spawn();
}

// The executable is looked up first in either case, since the choice depends on it and a bundle
// without one then fails before anything starts. A failed `open` is reported and not retried as a
// direct start, so a request already accepted cannot lead to a second copy.
Result<LaunchOutcome> launch_bundle_gui(const fs::path& bundle, bool background,
                                        const std::optional<fs::path>& data_root) {
  const auto executable = bundle_executable(bundle);
  if (!executable) return fail(std::string(no_executable_text) + bundle.string());
  if (should_use_launch_services(bundle, *executable)) {
    if (auto opened = spawn_via_launch_services(bundle, background, data_root); !opened) return fail(opened.error());
    return LaunchOutcome{LaunchOutcome::Kind::launch_services, std::nullopt};
  }
  auto child = spawn_direct(*executable, background);
  if (!child) return fail(child.error());
  return LaunchOutcome{LaunchOutcome::Kind::direct, std::move(*child)};
}

// A failed ping is not an error here, only a sign that the new copy is not ready. `child` may be
// null, as after a LaunchServices start, and then only an answer or the time-out ends the wait.
Result<GuiPing> wait_for_gui_takeover(const fs::path& data_root, std::uint32_t previous_pid,
                                      owned_command::Child* child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto new_copy = [&]() -> std::optional<GuiPing> {
    auto ping = ping_gui(data_root);
    // The old copy may go on answering for a while. With a previous pid of 410, replies from 410
    // are ignored and one from 522 ends the wait.
    if (ping && (previous_pid == 0 || ping->pid != previous_pid)) return std::move(*ping);
    return std::nullopt;
  };
  std::optional<Result<GuiPing>> outcome;
  kestrune::poll_until(deadline, takeover_poll_step, [&] {
    if (auto ping = new_copy()) {
      outcome = std::move(*ping);
      return true;
    }
    if (child == nullptr) return false;
    auto exited = child->try_wait();
    if (!exited) {
      outcome = fail(exited.error());
    } else if (*exited) {
      // A new copy may have begun to answer between the first ping and the exit check, so it is
      // asked once more; an answer outweighs the child's exit.
      if (auto ping = new_copy())
        outcome = std::move(*ping);
      else
        outcome = fail(with_status(early_exit_text, (*exited)->text()));
    }
    return outcome.has_value();
  });
  if (outcome) return std::move(*outcome);
  return fail(std::string(takeover_timeout_text));
}

namespace {

// `alive` means that the deadline passed first. Errors travel in the surrounding Result, not as a
// value here.
enum class ExitWait { gone, alive, stopped };

// Waits until the previous copy has gone, the deadline passes or `stop` is
// set. Its identity is checked once, after its exit is watched: a pid reused
// in between then fails the check, so the descriptor can only belong to the
// copy that was checked. Without a descriptor for its exit (an old kernel),
// the identity is asked again in steps.
Result<ExitWait> await_exit(const process_identity::ProcessIdentity& previous,
                            std::chrono::steady_clock::time_point deadline, const kestrune::StopToken* stop) {
  // An incomplete identity names no live process.
  if (!previous.is_complete()) return ExitWait::gone;
  std::optional<platform::ProcessExit> exit;
  // A pid above the limit of pid_t would turn negative in the cast. Such a pid gets no descriptor
  // and is followed by the stepwise check instead.
  if (previous.pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    if (auto watched = platform::ProcessExit::watch(static_cast<pid_t>(previous.pid))) exit = std::move(*watched);
  }
  // A query that fails counts as gone, just like one that finds no such process.
  auto is_alive = [&] {
    const auto live = previous.live_elapsed();
    return live && live->has_value();
  };
  if (!is_alive()) return ExitWait::gone;
  if (!exit) {
    bool stopped = false;
    const bool gone = kestrune::poll_until(deadline, exit_poll_step, [&] {
      // Asked before the identity, so a stop is reported as a stop even if the process disappears
      // in the same step.
      stopped = kestrune::stopped(stop);
      return stopped || !is_alive();
    });
    if (stopped) return ExitWait::stopped;
    return gone ? ExitWait::gone : ExitWait::alive;
  }
  // Gives the stop token a descriptor of its own, so that one poll wakes for the exit, the stop or
  // the deadline without stepping.
  auto stop_fd = platform::StopDescriptor::watch(stop);
  if (!stop_fd) return fail(stop_fd.error());
  pollfd fds[1] = {{exit->fd(), POLLIN, 0}};
  auto ready = platform::poll_ready(fds, *stop_fd, deadline);
  if (!ready) return fail(ready.error());
  if (*ready == platform::Ready::stopped) return ExitWait::stopped;
  return *ready == platform::Ready::input ? ExitWait::gone : ExitWait::alive;
}

}  // namespace

kestrune::Status wait_for_gui_exit(const process_identity::ProcessIdentity& previous, const fs::path& data_root,
                                   std::chrono::milliseconds timeout, const kestrune::StopToken* stop) {
  // One deadline covers both phases: with a time-out of 5 s and an exit after 3 s, 2 s remain for
  // the lock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto exited = await_exit(previous, deadline, stop);
  if (!exited) return fail(exited.error());
  if (*exited == ExitWait::stopped) return fail(std::string(exit_wait_stopped_text));
  const bool alive = *exited == ExitWait::alive;
  // The lock has no event to wait on; it is free as soon as its holder has
  // gone unless another copy took it, so this rarely takes a step.
  bool locked = false;
  bool stopped = false;
  // When the process is still alive the time is already used up, so a deadline long past is given
  // and no more waiting is done for the lock.
  const bool free = kestrune::poll_until(alive ? std::chrono::steady_clock::time_point{} : deadline, exit_poll_step,
                                         [&] {
                                           const auto running = is_gui_running(data_root);
                                           locked = running && *running;
                                           stopped = kestrune::stopped(stop);
                                           return !locked || stopped;
                                         });
  if (stopped) return fail(std::string(exit_wait_stopped_text));
  // Both conditions are needed. In the message below, `alive=false, locked=true` tells that the
  // process ended but the lock was still held.
  if (free && !alive) return {};
  return fail("timed out waiting for previous management window (PID " + std::to_string(previous.pid) +
              ") to exit (alive=" + (alive ? "true" : "false") + ", locked=" + (locked ? "true" : "false") + ")");
}

}  // namespace gui_launch
