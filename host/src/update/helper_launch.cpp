#include "update/helper_launch.hpp"

#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "process/child_pump.hpp"
#include "process/child_reaper.hpp"
#include "process/command.hpp"
#include "process/launchd_host.hpp"
#include "update/shell_update_helper.hpp"

namespace service_update {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view helper_relative = "Contents/MacOS/kestrune-desktop-hostd";
constexpr std::string_view caller_gui = "gui";
constexpr std::string_view data_root_variable = "KESTRUNE_DESKTOP_DATA_ROOT";
constexpr std::string_view null_device = "/dev/null";

constexpr std::string_view text_launch_failed = "failed to launch shell update helper";
constexpr std::string_view text_exited = "shell update helper exited (";
constexpr std::string_view text_invalid_response = "invalid shell update helper response";
constexpr std::string_view text_timed_out = "isolated Service shell updater did not report before timeout";
constexpr std::string_view text_no_output = "no helper output";

// The helper writes one line; anything near this size is no outcome.
constexpr std::size_t max_result_file_bytes = 1'048'576;
// How much of the helper's log the time-out quotes.
constexpr std::size_t log_excerpt_chars = 512;
// Read from the start of the log: enough for the excerpt after any
// reasonable run of leading blanks.
constexpr std::size_t log_read_bytes = 65'536;
// How often a daemon waiting for its child asks whether it is going away.
constexpr std::chrono::milliseconds leaving_step{100};

// The outcome document: its `error` text is the failure, else its `result`.
Result<Value> read_outcome(std::string_view text) {
  auto document = kestrune::json::parse(text);
  if (!document) return fail(kestrune::failure(text_invalid_response, document.error()));
  if (auto error = kestrune::json::get_string(*document, "error")) return fail(*error);
  if (document->is_object()) {
    auto result = document->find("result");
    if (result != document->end()) return *result;
  }
  return Value(nullptr);
}

// How a child run ended: its output, or the daemon went away first.
struct ChildRun {
  std::optional<owned_command::Output> output;
};

// Reads the child's standard output and error until both end and it has
// exited, through the one pump. With `leaving`, the wait also ends once the
// daemon is going away: the child is then left to the reaper, still running.
Result<ChildRun> run_child(owned_command::Child& child, const DaemonLeaving* leaving) {
  owned_command::Pipe out = child.take_stdout();
  owned_command::Pipe err = child.take_stderr();
  owned_command::Output output;
  constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  owned_command::PumpPlan plan;
  plan.out = &out;
  plan.on_out = owned_command::capped_sink(output.out, unbounded);
  plan.err = &err;
  plan.on_err = owned_command::capped_sink(output.err, unbounded);
  if (leaving != nullptr) {
    plan.leaving = *leaving;
    plan.leaving_step = leaving_step;
  }
  auto pumped = owned_command::pump(child, plan);
  if (!pumped) return fail(pumped.error());
  if (pumped->end == owned_command::PumpEnd::left) {
    if (!pumped->status)
      if (auto adopted = child_reaper::adopt(std::move(child)); !adopted) kestrune::panic(adopted.error());
    return ChildRun{};
  }
  output.status = *pumped->status;
  return ChildRun{std::move(output)};
}

// The helper as a direct child; with `leaving`, a daemon's wait that ends as
// a hand-off when the daemon goes away.
Result<Value> run_as_child(const fs::path& data_root, const std::optional<fs::path>& bundle, bool caller_is_gui,
                           const DaemonLeaving* leaving) {
  owned_command::Command command(helper_program(bundle));
  command.arg(std::string(apply_flag)).env(std::string(data_root_variable), data_root.string());
  if (caller_is_gui) command.env(std::string(caller_variable), std::string(caller_gui));
  else command.env_remove(std::string(caller_variable));
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::piped)
      .set_stderr(owned_command::Stdio::piped);
  auto child = command.spawn();
  if (!child) return fail(kestrune::failure(text_launch_failed, child.error()));
  auto run = run_child(*child, leaving);
  if (!run) return fail(run.error());
  if (!run->output) return handed_off();
  const owned_command::Output& output = *run->output;
  if (!output.status.success())
    return fail(std::string(text_exited) + output.status.text() + "): " + kestrune::text::utf8_lossy(output.err));
  return read_outcome(output.out);
}

// The start of the helper's log for the time-out text.
std::string log_excerpt(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::string head(log_read_bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(in ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  const std::string text = kestrune::text::utf8_lossy(head);
  const std::string_view trimmed = kestrune::text::trim(text);
  if (trimmed.empty()) return std::string(text_no_output);
  return std::string(kestrune::text::first_chars(trimmed, log_excerpt_chars));
}

// Waits for the result file, the daemon's departure or the time-out.
Result<Value> await_result(const fs::path& result_file, const fs::path& helper_log, const DaemonLeaving& leaving,
                           ResultWait wait) {
  std::optional<Result<Value>> outcome;
  const bool reported = kestrune::poll_until(Clock::now() + wait.limit, wait.step, [&] {
    if (leaving()) {
      outcome = handed_off();
      return true;
    }
    auto text = kestrune::read_file(result_file, max_result_file_bytes);
    if (!text) return false;
    std::error_code ignored;
    fs::remove(result_file, ignored);
    outcome = read_outcome(*text);
    return true;
  });
  if (reported) return std::move(*outcome);
  return fail(kestrune::failure(text_timed_out, log_excerpt(helper_log)));
}

}  // namespace

fs::path helper_program(const std::optional<fs::path>& bundle) {
  if (bundle) {
    const fs::path candidate = *bundle / helper_relative;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return config_paths::hostd_binary();
}

Value handed_off() { return Value{{"handed_off", true}}; }

void cleanup_stale_result_files(const fs::path& run_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(run_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(layout::service_update_result_prefix) && name.ends_with(layout::service_update_result_suffix)) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

Result<Value> invoke_for_bundle(const fs::path& data_root, const std::optional<fs::path>& bundle, bool caller_is_gui) {
  return run_as_child(data_root, bundle, caller_is_gui, nullptr);
}

Result<Value> invoke_from_hostd(const fs::path& data_root, const std::optional<fs::path>& bundle,
                                const DaemonLeaving& leaving, ResultWait wait) {
  const fs::path program = helper_program(bundle);
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return run_as_child(data_root, bundle, false, &leaving);

  const fs::path run_dir = layout::run_dir(data_root);
  const fs::path logs_dir = layout::logs_dir(data_root);
  (void)kestrune::create_private_dirs(run_dir);
  (void)kestrune::create_private_dirs(logs_dir);
  cleanup_stale_result_files(run_dir);
  service_log::cleanup_service_reload_logs(logs_dir);

  auto nanos = kestrune::epoch_nanoseconds();
  if (!nanos) return fail(nanos.error());
  const fs::path result_file = layout::service_update_result(data_root, *nanos);
  const fs::path helper_log = layout::updater_log(data_root, *nanos);
  auto launched = launchd_host::launch_updater_in_aqua(data_root, program, {std::string(apply_flag)},
                                                       {{std::string(result_file_variable), result_file.string()}},
                                                       fs::path(null_device), helper_log);
  if (!launched) return fail(launched.error());
  if (launched->kind != launchd_host::LaunchOutcome::Kind::launched)
    return run_as_child(data_root, bundle, false, &leaving);
  return await_result(result_file, helper_log, leaving, wait);
}

}  // namespace service_update
