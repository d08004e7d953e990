/*
 * Passes a data root from one daemon to another while its Agents keep running. detach yields the
 * Agents' identities, either from the daemon's reply or through the supplied reader; launch takes
 * them, starts the bundle's daemon and accepts it only when it reports the expected commit and
 * each of those Agents still verifies; resume then asks for supervision to go on. Between these
 * steps service.lock is the evidence that no daemon serves the root, which is why the detaching
 * side waits for it instead of relying on a reply.
 */
#include "update/service_handover.hpp"
#include "update/service_update.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/unique_fd.hpp"
#include "channel/remote.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "process/child_reaper.hpp"
#include "process/command.hpp"
#include "process/launchd_host.hpp"

namespace service_update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;
using process_identity::ProcessIdentity;
using Clock = std::chrono::steady_clock;

constexpr std::string_view daemon_executable = "kestrune-desktop-hostd";
constexpr std::string_view reload_log_prefix = "service-reload-";
constexpr std::string_view reload_log_suffix = ".log";
constexpr mode_t reload_log_mode = 0600;
constexpr std::string_view bundle_variable = "KESTRUNE_DESKTOP_APP_BUNDLE";
constexpr std::string_view owner_variable = "KESTRUNE_SERVICE_UPGRADE_OWNER";
constexpr std::string_view data_root_variable = "KESTRUNE_DESKTOP_DATA_ROOT";
constexpr std::string_view text_wait_failed = "failed to wait for owned Service exit";

// All or nothing: one malformed entry fails the whole reply, because a shortened list would make
// the later health check pass over an Agent. An empty array is valid and gives an empty list.
Result<AgentIdentities> identities_of(const Value& reply) {
  const auto agents = reply.is_object() ? reply.find("agents") : reply.end();
  if (!reply.is_object() || agents == reply.end() || !agents->is_array())
    return fail("invalid service.detach reply: agents is not an array of process identities");
  AgentIdentities identities;
  for (const Value& entry : *agents) {
    auto identity = ProcessIdentity::from_json_value(entry);
    if (!identity) return fail(identity.error());
    identities.push_back(std::move(*identity));
  }
  return identities;
}

// With no daemon answering, the Agents are read under service.lock so that
// no daemon starts meanwhile and adopts them.
Result<AgentIdentities> read_without_daemon(const std::filesystem::path& data_root, const std::string& unanswered,
                                            LiveAgentsReader read_live) {
  auto lock = instance::InstanceLock::acquire(layout::service_lock(data_root));
  if (!lock) return fail(lock.error());
  // An empty result, unlike an error, means the lock is held elsewhere: a daemon may be there
  // without answering, so the connection failure is the one reported. The lock object stays alive
  // until read_live has returned.
  if (!lock->has_value()) return fail(unanswered);
  return read_live(data_root);
}

// The reload log: a new private file for this relaunch.
Result<std::filesystem::path> create_reload_log(const std::filesystem::path& logs) {
  auto ns = kestrune::epoch_nanoseconds();
  if (!ns) return fail(ns.error());
  const std::filesystem::path path =
      logs / (std::string(reload_log_prefix) + std::to_string(*ns) + std::string(reload_log_suffix));
  // O_EXCL turns an existing name into a failure, so two relaunches cannot share a log, and
  // O_NOFOLLOW refuses a link. Only the path is handed on, hence the descriptor is closed straight
  // away.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, reload_log_mode);
  if (fd < 0) return fail(kestrune::sys_failure("failed to create Service reload log", errno));
  ::close(fd);
  return path;
}

void append_line(const std::filesystem::path& file, std::string_view line) {
  // Without O_CREAT a log that has vanished is not made again. Failures are ignored because launch
  // has already sent the same notice to the service log.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  kestrune::UniqueFd owned(fd);
  (void)kestrune::write_all(fd, std::string(line) + "\n");
}

Status prepare_logs_dir(const std::filesystem::path& logs) {
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  struct stat st {};
  // This test also covers a failed create_directories, whose error code is not read. lstat does
  // not follow links, so a symbolic link to a directory is refused as well.
  if (::lstat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::string(text_log_dir_ownership));
  // Runs before launch creates its own reload log, so the clean-up cannot touch the new one.
  service_log::cleanup_service_reload_logs(logs);
  return {};
}

Result<owned_command::Child> start_directly(const std::filesystem::path& data_root,
                                            const std::filesystem::path& program,
                                            const launchd_host::EnvEntries& env,
                                            const std::filesystem::path& reload_log) {
  owned_command::Command command{program};
  launchd_host::strip_transient_ssh_env(command);
  command.env(std::string(data_root_variable), data_root.string());
  for (const auto& [name, value] : env) command.env(name, value);
  // Standard error is the one stream kept, as it tells why a start failed. The separate session
  // detaches the daemon from the terminal of the process that starts it.
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::null)
      .stderr_to_file(reload_log)
      .new_session();
  auto child = command.spawn();
  if (!child) return fail(kestrune::failure(text_reload_failed, child.error()));
  return child;
}

// One look at the relaunched daemon: nothing when it passes, else why not.
std::optional<std::string> health_problem(const std::filesystem::path& data_root, const AgentIdentities& detached,
                                          std::string_view expected_commit) {
  // The short limits keep one stalled look from using up the window: at 250 ms for each wait,
  // several looks fit into the 5 s of await_health.
  auto client = remote::HostClient::connect_with_timeouts(data_root, health_io_timeout, health_io_timeout);
  if (!client) return client.error();
  auto reply = client->call("ping", Value::object());
  if (!reply) return reply.error();
  const auto commit = reply->is_object() ? reply->find("commit") : reply->end();
  // An answer alone proves little, since a daemon of another build may be serving the root; a
  // missing or non-text commit counts as a mismatch too.
  if (!reply->is_object() || commit == reply->end() || !commit->is_string() ||
      commit->get<std::string>() != expected_commit)
    return std::string(text_candidate_mismatch);
  for (const ProcessIdentity& agent : detached)
    if (auto alive = agent.verify(); !alive) return alive.error();
  return std::nullopt;
}

// Waits until the daemon passes the health check, fails early when a
// directly started one has exited.
Status await_health(const std::filesystem::path& data_root, const AgentIdentities& detached,
                    std::string_view expected_commit, owned_command::Child* child) {
  std::string reason = std::string(text_candidate_mismatch);
  // Set when polling ends early without a healthy daemon. The callback returns true in that case
  // as well, so this has to be tested before `passed`.
  std::optional<std::string> exited;
  const bool passed = kestrune::poll_until(Clock::now() + health_window, health_poll_step, [&] {
    auto problem = health_problem(data_root, detached, expected_commit);
    if (!problem) return true;
    reason = std::move(*problem);
    if (child == nullptr) return false;
    // Asked only after the health check, so a passing answer wins, and the exit message can carry
    // the latest reason. A daemon started by launchd has no child handle and is judged by its
    // answers alone.
    auto status = child->try_wait();
    if (!status) {
      exited = status.error();
      return true;
    }
    if (!status->has_value()) return false;
    exited = "Service exited after reload (" + (*status)->text() + "): " + reason;
    return true;
  });
  if (exited) return fail(*exited);
  if (!passed) return fail(reason);
  return {};
}

}  // namespace

Result<remote::HostClient> connect_daemon(const std::filesystem::path& data_root) {
  std::optional<remote::HostClient> client;
  remote::ConnectFailure last;
  (void)kestrune::poll_until(Clock::now() + control_answer_window, control_answer_retry_step, [&] {
    auto tried = remote::HostClient::try_connect(data_root, control_connect_timeout, control_call_timeout);
    if (tried) {
      client.emplace(std::move(*tried));
      return true;
    }
    last = std::move(tried.error());
    // Returning true ends the polling, so a refused connection or absent socket fails at once
    // while a silent daemon is tried again. If each try takes 500 ms and each pause 20 ms, a turn
    // costs 520 ms and about ten tries start within the 5000 ms window.
    return !last.unanswered;
  });
  if (client) return std::move(*client);
  return fail(std::move(last.text));
}

Result<AgentIdentities> detach(const std::filesystem::path& data_root, LiveAgentsReader read_live) {
  auto client = connect_daemon(data_root);
  // Every connection failure leads here, a slow daemon's included; the lock then tells whether a
  // daemon is really gone.
  if (!client) return read_without_daemon(data_root, client.error(), read_live);
  return detach_answering(*client, data_root);
}

Result<AgentIdentities> detach_answering(remote::HostClient& client, const std::filesystem::path& data_root) {
  auto reply = client.call("service.detach", Value::object());
  if (!reply) return fail(reply.error());
  auto identities = identities_of(*reply);
  if (!identities) return fail(identities.error());
  // A reply does not mean the daemon has let go. Returning earlier would let the caller launch a
  // successor while the lock is still taken.
  if (auto absent = wait_absent(data_root); !absent) return fail(absent.error());
  return identities;
}

Status wait_absent(const std::filesystem::path& data_root) {
  std::optional<std::string> failed;
  // The lock is taken merely as a probe and dropped when the callback returns, so success means it
  // was free at that moment, not that it is reserved for the caller. An error in taking it ends
  // the wait at once instead of using up the 15 s.
  const bool free = kestrune::poll_until(Clock::now() + absent_timeout, absent_poll_step, [&] {
    auto lock = instance::InstanceLock::acquire(layout::service_lock(data_root));
    if (!lock) {
      failed = lock.error();
      return true;
    }
    return lock->has_value();
  });
  if (failed) return fail(*failed);
  if (!free) return fail(std::string(text_lock_not_released));
  return {};
}

// A failure of the health check does not end the daemon that was started; the caller must expect
// that it may still be running.
Status launch(const std::filesystem::path& data_root, const std::filesystem::path& bundle,
              const AgentIdentities& detached, std::string_view expected_commit) {
  const std::filesystem::path program = bundle / "Contents" / "MacOS" / std::string(daemon_executable);
  const std::filesystem::path logs = layout::logs_dir(data_root);
  if (auto ready = prepare_logs_dir(logs); !ready) return fail(ready.error());
  auto reload_log = create_reload_log(logs);
  if (!reload_log) return fail(reload_log.error());
  auto self = ProcessIdentity::observe(static_cast<std::uint32_t>(::getpid()));
  if (!self) return fail(self.error());
  auto owner = self->to_json_text();
  if (!owner) return fail(owner.error());
  // Both ways of starting get these same entries, so the daemon learns its bundle and the identity
  // of the process that launched it either way.
  const launchd_host::EnvEntries env = {{std::string(bundle_variable), bundle.string()},
                                        {std::string(owner_variable), *owner}};

  auto launched = launchd_host::launch_labeled_in_aqua(data_root, launchd_host::label_for_root(data_root), program,
                                                       {}, env, std::filesystem::path("/dev/null"), *reload_log);
  if (!launched) return fail(launched.error());
  if (launched->kind == launchd_host::LaunchOutcome::Kind::launched)
    return await_health(data_root, detached, expected_commit, nullptr);

  // Every outcome other than a launch through launchd goes on to the direct start, but only a
  // missing graphical domain is announced.
  if (launched->kind == launchd_host::LaunchOutcome::Kind::no_gui_domain) {
    service_log::emit(service_log::Level::warn, update_log_category, text_no_aqua_notice);
    append_line(*reload_log, text_no_aqua_notice);
  }
  auto child = start_directly(data_root, program, env, *reload_log);
  if (!child) return fail(child.error());
  // The check comes before the adoption because it polls the child for an early exit, and adopting
  // moves the child away.
  auto healthy = await_health(data_root, detached, expected_commit, &*child);
  // The daemon outlives this helper; until then the reaper waits for it, so
  // that it never lingers here as a finished child.
  if (auto adopted = child_reaper::adopt(std::move(*child)); !adopted) {
    const std::string warning = kestrune::failure(text_wait_failed, adopted.error());
    // A failed adoption changes only what is logged; the result stays that of the health check.
    if (healthy) service_log::emit(service_log::Level::warn, update_log_category, warning);
    else service_log::emit(service_log::Level::error, update_log_category, warning);
  }
  return healthy;
}

Status resume(const std::filesystem::path& data_root) {
  auto client = connect_daemon(data_root);
  if (!client) return fail(client.error());
  auto reply = client->call("service.resume", Value::object());
  if (!reply) return fail(reply.error());
  const auto resumed = reply->is_object() ? reply->find("resumed") : reply->end();
  // Only the JSON value true confirms; a missing field, false or the text "true" counts as not
  // resumed.
  if (!reply->is_object() || resumed == reply->end() || *resumed != Value(true))
    return fail(std::string(text_not_resumed));
  return {};
}

}  // namespace service_update
