#include "update/shell_update_helper.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/path_compare.hpp"
#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "channel/remote.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "foundation/settings.hpp"
#include "platform/platform.hpp"
#include "process/child_reaper.hpp"
#include "process/gui_launch.hpp"
#include "process/plist_value.hpp"
#include "process/process_identity.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/pending_backups.hpp"
#include "update/recovery.hpp"
#include "update/service_update.hpp"

namespace service_update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;
namespace fs = std::filesystem;

constexpr std::string_view commit_key = "KestruneCommit";
constexpr std::string_view result_temp_prefix = ".service-update-result-tmp-";
constexpr mode_t result_file_mode = 0600;
constexpr std::chrono::milliseconds reaper_drain_wait{100};

// Test builds only: stop the transaction after the named step, announce it
// by creating the gate file and wait while that file exists, so that a test
// can kill the helper at a known point.
constexpr const char* test_stop_after_variable = "KESTRUNE_TEST_UPDATE_STOP_AFTER";
constexpr const char* test_gate_variable = "KESTRUNE_TEST_UPDATE_GATE";
constexpr std::chrono::seconds test_gate_limit{120};
constexpr std::chrono::milliseconds test_gate_step{20};

void warn(std::string_view message) { service_log::emit(service_log::Level::warn, update_log_category, message); }

// Writes all of `text` to a standard stream; a closed stream changes nothing.
void write_stream(int fd, std::string_view text) { (void)kestrune::write_all_errno(fd, text); }

std::function<void(update::InstallStep)> test_step_gate() {
  if constexpr (!build_settings::test_hooks) return {};
  const auto name = kestrune::env::text(test_stop_after_variable);
  const auto gate = kestrune::env::text(test_gate_variable);
  if (!name || !gate) return {};
  const auto stop_after = update::step_named(*name);
  if (!stop_after) return {};
  return [step = *stop_after, gate = fs::path(*gate)](update::InstallStep done) {
    if (done != step) return;
    const int fd = ::open(gate.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    (void)kestrune::poll_until(std::chrono::steady_clock::now() + test_gate_limit, test_gate_step,
                               [&] { return !fs::exists(gate); });
  };
}

Result<std::string> bundle_commit(const fs::path& bundle) {
  return update::plist_value(bundle / "Contents" / "Info.plist", commit_key);
}

// What the desktop application looked like before the update.
struct GuiState {
  bool caller_is_gui = false;
  gui_launch::RunningGui running;

  [[nodiscard]] bool handoff_wanted() const { return running.answered.has_value() || caller_is_gui; }
  // It holds gui.lock but tells nothing of itself: no holder can be queued
  // for the bundle it may run from.
  [[nodiscard]] bool silent() const { return running.lock_held && !running.answered; }
};

GuiState observe_gui(const fs::path& data_root) {
  return {.caller_is_gui = kestrune::env::is(caller_variable, "gui"),
          .running = gui_launch::observe_running_gui(data_root)};
}

// What the helper shares between the stop hook, the restart step and the
// failure handling, all on its one thread.
struct HelperState {
  bool stopped = false;
  AgentIdentities detached;
};

bool bundle_unchanged(const fs::path& bundle, const update::AppIdentity& installed, const std::string& commit) {
  auto now = update::AppIdentity::read(bundle);
  auto now_commit = bundle_commit(bundle);
  return now && now_commit && now->version == installed.version && *now_commit == commit;
}

std::string hand_over_gui(const fs::path& data_root, const fs::path& bundle, const GuiState& gui) {
  if (gui.caller_is_gui) return "caller_gui";
  if (!gui.running.answered) {
    if (!gui.running.lock_held) return "no_gui";
    warn("Service shell update notice: a legacy Kestrune Service GUI holds gui.lock without ping support; deferred "
         "old backup preserved until that GUI restarts");
    return "legacy_gui_preserved";
  }
  if (auto requested = gui_launch::request_gui_relaunch(data_root); !requested) {
    warn("Service shell update warning: failed to request running GUI relaunch (" + requested.error() +
         "); old backup preserved");
    return "relaunch_request_failed";
  }
  if (auto took = gui_launch::wait_for_gui_takeover(data_root, gui.running.answered->pid, nullptr, gui_takeover_timeout);
      !took) {
    warn("Service shell update warning: replacement GUI did not confirm takeover (" + took.error() +
         "); old backup preserved");
    return "relaunch_timeout";
  }
  const auto report = pending_backups::cleanup_waiting_for_exit(data_root, bundle, backup_cleanup_wait);
  for (const std::string& warning : report.warnings) warn("deferred backup cleanup warning: " + warning);
  return "relaunched";
}

}  // namespace

std::string restore_previous(const fs::path& data_root, const fs::path& bundle, const AgentIdentities& detached,
                             const std::string& previous_commit, std::string error) {
  auto client = connect_daemon(data_root);
  if (client) {
    // The detached daemon still runs: it only has to resume.
    if (auto resumed = client->call("service.resume", Value::object()); !resumed)
      error.append("; failed to resume previous supervision: ").append(resumed.error());
    return error;
  }
  Status restored = wait_absent(data_root);
  if (restored) restored = launch(data_root, bundle, detached, previous_commit);
  if (!restored) return error.append("; failed to restore previous Service: ").append(restored.error());
  // The previous daemon already proved itself by its commit; only a call
  // that does not go through leaves its recovery state held.
  auto again = connect_daemon(data_root);
  if (!again) return error.append("; failed to release previous recovery state: ").append(again.error());
  if (auto resumed = again->call("service.resume", Value::object()); !resumed)
    error.append("; failed to release previous recovery state: ").append(resumed.error());
  return error;
}

namespace {

bool result_file_in_run(const fs::path& data_root, const fs::path& file) {
  return !file.filename().empty() && kestrune::same_path_components(file.parent_path(), layout::run_dir(data_root));
}

}  // namespace

Result<Value> apply(const fs::path& data_root, std::string_view update_base, const fs::path& bundle,
                    LiveAgentsReader read_live) {
  auto expected = update::ExpectedIdentity::from_env();
  if (!expected) return fail(expected.error());
  const GuiState gui = observe_gui(data_root);
  auto installed = update::AppIdentity::read(bundle);
  if (!installed) return fail(installed.error());
  auto previous_commit = bundle_commit(bundle);
  if (!previous_commit) return fail(previous_commit.error());

  auto state = std::make_shared<HelperState>();
  const std::string commit = *previous_commit;
  update::RecoveryPlan plan = update::RecoveryPlan::with_resume(
      update::RecoveryPlan::create(data_root, [=] { return launch(data_root, bundle, state->detached, commit); }),
      data_root);
  plan.desktop_application = gui.running.running() || gui.handoff_wanted();

  update::InstallRequest request{
      .manifest_base = manifest_base(update_base),
      .data_root = data_root,
      .bundle = bundle,
      .installed = *installed,
      .arch = std::string(build_settings::architecture),
      .expected = *expected,
      .stop_hook =
          [=]() -> Status {
            state->stopped = true;
            auto detached = detach(data_root, read_live);
            if (!detached) return fail(detached.error());
            state->detached = std::move(*detached);
            return {};
          },
      .restart_hook =
          [=]() -> Status {
            auto new_commit = bundle_commit(bundle);
            if (!new_commit) return fail(new_commit.error());
            return launch(data_root, bundle, state->detached, *new_commit);
          },
      .plan = std::move(plan),
      .queue_kept_backup =
          [=, holder = gui.running.holder, silent = gui.silent()](const fs::path& backup) {
            // Queued without a holder it would go at the next clean-up pass,
            // the relaunched daemon's first among them, while the application
            // still runs from it. Left in place and unqueued, it is kept by
            // every sweep for as long as gui.lock is held, as the sweeps keep
            // the bundle of an application that a dead helper left running.
            if (silent) return;
            if (auto recorded = pending_backups::record(data_root, backup, bundle, holder); !recorded)
              warn("failed to record deferred Service backup for cleanup: " + recorded.error());
          },
      .after_step = test_step_gate(),
  };
  auto outcome = update::run_update_inner(std::move(request));
  if (!outcome) {
    if (state->stopped && bundle_unchanged(bundle, *installed, commit))
      return fail(restore_previous(data_root, bundle, state->detached, commit, outcome.error()));
    return fail(outcome.error());
  }

  return Value{{"gui_handoff", hand_over_gui(data_root, bundle, gui)},
               {"previous_version", outcome->previous_version},
               {"version", outcome->version}};
}

std::string outcome_line(const Result<Value>& outcome) {
  const Value document = outcome ? Value{{"result", *outcome}} : Value{{"error", outcome.error()}};
  return document.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void write_result_file(const fs::path& data_root, std::string_view line) {
  const auto named = kestrune::env::raw(result_file_variable);
  if (!named) return;
  const fs::path file(*named);
  if (!result_file_in_run(data_root, file)) return;
  const fs::path run = layout::run_dir(data_root);
  if (!kestrune::create_private_dirs(run)) return;
  // Only a real directory of this user: a `run` that is a link, or that
  // someone else owns, would take the result wherever it points. Every
  // name below is then taken relative to the directory opened here.
  kestrune::UniqueFd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  const std::string temp = std::string(result_temp_prefix) + std::to_string(::getpid()) + ".json";
  const int fd =
      ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, result_file_mode);
  if (fd < 0) return;
  kestrune::UniqueFd owned(fd);
  const bool written = kestrune::write_all_errno(fd, line).has_value() && ::fsync(fd) == 0;
  owned.reset();
  if (!written || ::renameat(dir.get(), temp.c_str(), dir.get(), file.filename().c_str()) != 0)
    ::unlinkat(dir.get(), temp.c_str(), 0);
}

bool run_if_requested(std::span<const std::string> args, LiveAgentsReader read_live) {
  if (args.size() < 2 || args[1] != apply_flag) return false;
  // As the daemon's direct child the helper's output pipes close once it has
  // detached that daemon: a write must not end it halfway through the swap.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<fs::path> data_root;
  const Result<Value> outcome = [&]() -> Result<Value> {
    auto root = config_paths::data_root();
    if (!root) return fail(root.error());
    data_root = *root;
    auto self = platform::self_executable();
    if (!self) return fail(self.error());
    auto bundle = update::app_bundle_for(*self);
    if (!bundle) return fail(std::string(text_not_a_bundle));
    auto loaded = settings::load(*root);
    if (!loaded) return fail(loaded.error());
    const std::string base = loaded->update_base.empty() ? config_paths::update_base() : loaded->update_base;
    return apply(*root, base, *bundle, read_live);
  }();

  const std::string line = outcome_line(outcome);
  if (data_root) write_result_file(*data_root, line);
  write_stream(STDOUT_FILENO, line + "\n");
  // A daemon started directly stays in the reaper's care until this process
  // ends; once it has, the system takes over.
  (void)child_reaper::drain(std::chrono::steady_clock::now() + reaper_drain_wait);
  return true;
}

}  // namespace service_update
