#include "backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/poll.hpp"
#include "base/unique_fd.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/service_log.hpp"
#include "notice_log.hpp"
#include "process/child_reaper.hpp"
#include "process/command.hpp"
#include "process/launchd_host.hpp"
#include "supervisor/paths.hpp"
#include "supervisor/supervisor.hpp"

namespace remote {
namespace {

using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds daemon_start_wait = 15s;
constexpr std::chrono::milliseconds daemon_start_step = 10ms;
constexpr mode_t data_root_mode = 0700;

constexpr std::string_view not_owned_text = "background host data root is not a regular directory owned by the current user";
constexpr std::string_view spawn_failed_text = "failed to start background host";
constexpr std::string_view inspect_failed_text = "failed to inspect background host process";
constexpr std::string_view no_aqua_notice =
    "Service startup notice: no active macOS Aqua graphical session detected; falling back to direct background "
    "host launch (transient SSH environment variables stripped)";
constexpr std::string_view lock_still_held_text = "Agent stop completed, but background host still holds lock";

// Variables a directly started daemon must not inherit: an SSH login's
// leftovers, and the identity of a shell update helper that did not start it.
constexpr std::string_view withheld_env[] = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY",
                                             "KESTRUNE_SERVICE_UPGRADE_OWNER"};

}  // namespace

// The checks and the mode change go through one descriptor: between a check
// by path and a chmod by path, a link swapped in would be followed.
Status secure_data_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(kestrune::errno_text(ec.value()));
  kestrune::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A link or anything but a directory in the data root's place.
    if (errno == ELOOP || errno == ENOTDIR) return fail(std::string(not_owned_text));
    return fail(kestrune::errno_text(errno));
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return fail(kestrune::errno_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return fail(std::string(not_owned_text));
  if (::fchmod(dir.get(), data_root_mode) != 0) return fail(kestrune::errno_text(errno));
  return {};
}

namespace {

Result<owned_command::Child> spawn_direct(const std::filesystem::path& program, const std::filesystem::path& root) {
  owned_command::Command command(program);
  for (std::string_view name : withheld_env) command.env_remove(std::string(name));
  command.env("KESTRUNE_DESKTOP_DATA_ROOT", root.string())
      .set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::null)
      .set_stderr(owned_command::Stdio::null)
      .new_session();
  auto child = command.spawn();
  if (!child) return fail(failure(spawn_failed_text, child.error()));
  return child;
}

// A daemon started here leads its own session and outlives the application;
// the reaper only keeps it from staying a zombie of ours.
void hand_to_reaper(std::optional<owned_command::Child>& child) {
  if (child) (void)child_reaper::adopt(std::move(*child));
  child.reset();
}

}  // namespace

Status Backend::attach() {
  client_.reset();
  auto client = HostClient::connect(data_root_);
  if (!client) return fail(client.error());
  client_.emplace(std::move(*client));
  return {};
}

Status Backend::launch() {
  if (attach()) return {};
  if (auto prepared = secure_data_root(data_root_); !prepared) return prepared;
  const std::filesystem::path program = config_paths::hostd_binary();
  const std::string label = launchd_host::label_for_root(data_root_);
  auto outcome = launchd_host::launch_labeled_in_aqua(data_root_, label, program, {}, {}, "/dev/null", "/dev/null");
  if (!outcome) return fail(outcome.error());
  if (outcome->kind == launchd_host::LaunchOutcome::Kind::launched) return await_daemon(std::nullopt);
  if (outcome->kind == launchd_host::LaunchOutcome::Kind::no_gui_domain) {
    notice_log::notice(data_root_, service_log::Level::warn, "launch", no_aqua_notice);
  }
  auto child = spawn_direct(program, data_root_);
  if (!child) return fail(child.error());
  return await_daemon(std::move(*child));
}

Status Backend::await_daemon(std::optional<owned_command::Child> child) {
  std::optional<Status> outcome;
  std::string last_error;
  kestrune::poll_until(std::chrono::steady_clock::now() + daemon_start_wait, daemon_start_step, [&] {
    auto connected = HostClient::connect(data_root_);
    if (connected) {
      client_.emplace(std::move(*connected));
      outcome = Status();
      return true;
    }
    last_error = connected.error();
    if (!child) return false;
    auto exited = child->try_wait();
    if (!exited) {
      outcome = fail(failure(inspect_failed_text, exited.error()));
      return true;
    }
    if (!*exited) return false;
    // A daemon that was already running may have answered meanwhile: the
    // one just started then exits at once, finding service.lock held.
    if (auto again = attach(); again) outcome = Status();
    else outcome = fail("background host exited (" + (*exited)->text() + "): " + again.error());
    return true;
  });
  hand_to_reaper(child);
  if (outcome) return *outcome;
  return fail(last_error);
}

Result<HostClient*> Backend::client() {
  if (!client_) {
    auto client = HostClient::connect(data_root_);
    if (!client) return fail(client.error());
    client_.emplace(std::move(*client));
  }
  return &*client_;
}

Result<supervisor::HostSnapshot> Backend::snapshot() { return status_call(&HostClient::snapshot); }

Result<supervisor::HostSnapshot> Backend::tray_snapshot() { return status_call(&HostClient::tray_snapshot); }

Result<supervisor::HostSnapshot> Backend::status_call(Result<supervisor::HostSnapshot> (HostClient::*call)()) {
  auto client = this->client();
  if (!client) return fail(client.error());
  auto document = ((*client)->*call)();
  // A connection that failed once (or answered garbage) is not trusted for
  // the next call: it is opened afresh.
  if (!document) client_.reset();
  return document;
}

Status Backend::bind_with_confirmation(std::string_view token, std::optional<bool> reauthorize_confirmed) {
  auto client = this->client();
  if (!client) return fail(client.error());
  return (*client)->bind_with_confirmation(token, reauthorize_confirmed);
}

ControlResult Backend::management_request(std::string_view method, const Value& params) {
  auto client = this->client();
  if (!client) return std::unexpected(ControlFailure::message(client.error()));
  return (*client)->call_control(method, params);
}

QuitOutcome Backend::quit_outcome() {
  auto client = this->client();
  if (!client) return quit_locally(client.error());
  QuitOutcome outcome = (*client)->quit_outcome();
  if (outcome.stopped) client_.reset();
  return outcome;
}

// No daemon answers, so nothing else will stop the Agents: adopt them from
// their records and stop them by force. The daemon's launchd job is left
// alone, as no daemon of it runs.
QuitOutcome Backend::quit_locally(const std::string& connect_error) {
  std::vector<std::string> failures;
  Status stop = [&]() -> Status {
    auto agent = config_paths::agent_binary_for_root(data_root_);
    if (!agent) return fail(agent.error());
    auto supervisor = supervisor::Supervisor::without_connections(supervisor::Paths::for_data_root(*agent, data_root_));
    supervisor.recover();
    return supervisor.stop(supervisor::StopMode::force);
  }();
  if (!stop) failures.push_back(stop.error());
  const ServiceLockCheck lock = check_service_lock(data_root_);
  if (lock.state == ServiceLockCheck::State::failed) failures.push_back(lock.error);
  // After a failed stop its own text says what went wrong; claiming the
  // stop completed would contradict it.
  if (lock.state == ServiceLockCheck::State::held && stop) failures.push_back(failure(lock_still_held_text, connect_error));
  return outcome_of(failures, stop && lock.state == ServiceLockCheck::State::free);
}

}  // namespace remote
