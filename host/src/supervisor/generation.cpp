/*
 * Brings one slot's Agent process under control and ends it again. A start prepares the
 * directories and configuration, then obtains a channel in one of three ways: waiting for a
 * recorded process, connecting to a socket already there, or spawning. A recovery just connects.
 * Both paths finish in the same handshake step, which stores the channel and the Agent's answer
 * after its checks pass, so a failed handshake leaves those fields unchanged. Stopping and the
 * running check drop the channel once the process is gone, and the shared cancel flag cuts start
 * waits and handshakes short.
 */
#include "supervisor/generation.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using kestrune::errno_text;
using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;
using process_identity::AgentProcessRecord;
using process_identity::ProcessIdentity;
using namespace std::chrono_literals;

constexpr int protocol_version = 2;
constexpr mode_t private_dir_mode = 0700;

// Re-adopting a recorded Agent: how long to wait for its socket and how
// often to try.
constexpr std::chrono::milliseconds readopt_wait = 20s;
constexpr std::chrono::milliseconds readopt_poll = 25ms;

// "service.stop" time-out, exit wait and poll, wait after a kill and poll.
struct StopTimings {
  std::chrono::milliseconds request;
  std::chrono::milliseconds exit_wait;
  std::chrono::milliseconds exit_poll;
  std::chrono::milliseconds after_kill;
  std::chrono::milliseconds after_kill_poll;
};
// Added up, a graceful stop lasts at most about 5 + 5 + 2 = 12 s and a force stop about 400 + 150
// + 500 = 1050 ms, besides the kill itself.
constexpr StopTimings graceful_stop{5s, 5s, 25ms, 2s, 25ms};
constexpr StopTimings force_stop{400ms, 150ms, 10ms, 500ms, 10ms};

// The Agent's answer when another stop of a different mode is running, and
// the code of invalid params, which a force stop shrugs off.
constexpr std::int64_t code_stop_in_other_mode = 1007;
constexpr std::int64_t code_invalid_params = -32602;


constexpr std::string_view text_exited = "Agent process exited";
constexpr std::string_view text_recovery_cancelled = "Agent recovery cancelled";
constexpr std::string_view text_init_failed = "Agent initialization failed";
constexpr std::string_view text_no_data_root = "Agent did not report data root ownership";
constexpr std::string_view text_other_data_root = "Agent data root does not belong to the current Service";
constexpr std::string_view text_force_terminated = "Agent did not exit in time and was force-terminated";
constexpr std::string_view text_not_confirmed = "Agent exit was not confirmed in time after forced termination";
constexpr std::string_view text_unconfirmed_stop = "Agent did not confirm stop in time; converged by owned process identity";
constexpr std::string_view text_stop_rejected = "stop request was rejected";

// Creates a directory with its missing parents and gives it mode 0700.
Status private_dir(const fs::path& dir, std::string_view create_what, std::string_view secure_what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(failure(create_what, errno_text(ec.value())));
  if (::chmod(dir.c_str(), private_dir_mode) != 0) return fail(kestrune::sys_failure(secure_what, errno));
  return {};
}

// Writes `agent.toml` (mode 0600) whole under a temporary name and links it
// into place without replacing anything there: the file is written once and
// never rewritten, so a kill mid-write must leave no file at all (a
// truncated one would stand for ever), and a file or link that appeared
// meanwhile is kept.
Status write_agent_config(const fs::path& path, const std::string& text) {
  auto written = kestrune::write_private_file(path, layout::agent_config_temp_name(), text,
                                              {.existing = kestrune::ExistingTarget::keep});
  if (written) return {};
  if (written.error().step == kestrune::PrivateWriteStep::secure)
    return fail(kestrune::sys_failure("failed to secure Agent configuration", written.error().err));
  return fail(kestrune::sys_failure("failed to write Agent configuration", written.error().err));
}

// A TOML basic string: backslash, quote and every control character escaped.
std::string toml_basic_string(std::string_view raw) {
  const std::string text = kestrune::text::utf8_lossy(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = kestrune::text::decode_at(text, i, len);
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\b': out += "\\b"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\f': out += "\\f"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (kestrune::text::is_control(c)) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.append(text, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(errno_text(ec.value()));
  return resolved;
}

bool cancelled(const std::shared_ptr<kestrune::RenewableStop>& flag) { return flag && flag->is_set(); }

// The token for an Agent call or start beginning now.
kestrune::StopToken token_of(const std::shared_ptr<kestrune::RenewableStop>& flag) {
  return flag ? flag->token() : kestrune::StopToken();
}

// The note a stop keeps about how the Agent took "service.stop".
std::optional<std::string> stop_note(StopMode mode, const rpc::CallResult& reply) {
  if (reply) return std::nullopt;
  const rpc::ChannelError& error = reply.error();
  // A force stop waits just 400 ms for the answer, so silence there leaves no note. In the other
  // modes silence becomes a note, and stop then returns an error although the process has ended.
  if (error.is_timed_out())
    return mode == StopMode::force ? std::nullopt : std::optional<std::string>(text_unconfirmed_stop);
  // A channel that broke without an RPC answer says nothing about the outcome; the exit wait in
  // stop decides it.
  if (!error.is_rpc()) return std::nullopt;
  const rpc::RpcFailure& rejected = error.rpc_failure();
  if (rejected.code == code_stop_in_other_mode)
    return "service is already stopping in another mode; '" + std::string(stop_mode_text(mode)) +
           "' mode was rejected: " + rejected.text();
  if (mode == StopMode::force && rejected.code == code_invalid_params) return std::nullopt;
  return failure(text_stop_rejected, rejected.text());
}

}  // namespace

std::string_view stop_mode_text(StopMode mode) {
  switch (mode) {
    case StopMode::preserve: return "preserve";
    case StopMode::cleanup: return "cleanup";
    case StopMode::force: return "force";
  }
  // The cases above cover the whole enum; a new mode without a case would make this undefined
  // behaviour.
  std::unreachable();
}

// Port 0 lets the system pick a free loopback port, so two Agents running at once do not claim the
// same one.
std::string agent_config_text(std::string_view cloud_base_url, const fs::path& data_root) {
  return "[agent]\ncloud_base_url = " + toml_basic_string(cloud_base_url) + "\nhttp_addr = \"127.0.0.1:0\"\ndata_dir = " +
         toml_basic_string(data_root.native()) + "\n";
}

Generation::Generation(Paths generation_paths)
    : paths(std::move(generation_paths)), cancel(std::make_shared<kestrune::RenewableStop>()) {}

bool Generation::is_running() {
  if (!channel) return false;
  // An error from try_wait is handled like an exit: the channel is dropped and the error text
  // becomes the exit text.
  auto exited = channel->try_wait();
  if (exited && !*exited) return true;
  exit_text = exited ? std::string(text_exited) : exited.error();
  channel.reset();
  return false;
}

fs::path Generation::socket_path() const { return layout::agent_control_socket(paths.data_root, slot); }

// Records are tried in the order record_paths gives. One naming no living process is passed over,
// but the first living process settles the result: if its program path or identity does not hold,
// the search ends with that error instead of moving to the next record.
Result<std::optional<ProcessIdentity>> Generation::recorded_identity() const {
  for (const fs::path& record_path : record_paths(paths.data_root, slot)) {
    auto found = live_record_before_start(record_path, paths.data_root, paths.agent_executable);
    if (!found) return fail(found.error());
    if (!found->has_value()) continue;
    const ProcessIdentity& identity = **found;
    if (auto valid = identity.validate_program_path(paths.agent_executable); !valid) return fail(valid.error());
    if (auto verified = identity.verify(); !verified) return fail(verified.error());
    return identity;
  }
  return std::nullopt;
}

std::vector<std::string> Generation::command_line(const fs::path& database) const {
  std::vector<std::string> args = {"--config",   paths.agent_config.string(), "--db-path", database.string(),
                                   "--managed-socket-slot", std::string(layout::slot_text(slot))};
  if (standby) args.emplace_back("--standby");
  return args;
}

Status Generation::start(std::string_view host_version, std::string_view default_cloud_base_url) {
  if (is_running()) return {};
  exit_text.reset();
  if (auto made = private_dir(paths.data_root, "failed to create user data directory",
                              "failed to secure user data directory");
      !made)
    return made;
  {
    std::error_code ec;
    fs::create_directories(layout::logs_dir(paths.data_root), ec);
    if (ec) return fail(failure("failed to create logs directory", errno_text(ec.value())));
  }
  // An agent.toml already there keeps its origin, so the override is also handed to the spawn
  // below; cloud, the effective origin, picks the database.
  const std::optional<std::string> cloud_override = config_paths::service_cloud_override(paths.data_root);
  const std::string cloud = cloud_override ? *cloud_override : std::string(default_cloud_base_url);

  struct stat config_info {};
  // Any stat failure leads to the write, which keeps a file already at the path, so a wrong guess
  // here replaces nothing.
  if (::stat(paths.agent_config.c_str(), &config_info) != 0) {
    if (auto written = write_agent_config(paths.agent_config, agent_config_text(cloud, paths.data_root)); !written)
      return written;
  }
  fs::path database = paths.agent_database;
  // The production origin gets a database of its own in a private directory, so its data does not
  // mix with that of another origin under the same data root.
  if (config_paths::is_prod_cloud_origin(cloud)) {
    const fs::path realm = layout::production_realm_dir(paths.data_root);
    if (auto made = private_dir(realm, "failed to create production realm directory",
                                "failed to secure production realm directory");
        !made)
      return made;
    database = layout::production_agent_database(paths.data_root);
  }
  const std::vector<std::string> arguments = command_line(database);
  const fs::path socket = socket_path();

  // This comes before any connection or spawn: when a living recorded process fails its checks,
  // the start ends here and no second Agent is launched beside it.
  auto recorded_now = recorded_identity();
  if (!recorded_now) return fail(recorded_now.error());

  std::optional<rpc::Channel> connected;
  if (recorded_now->has_value()) {
    // An Agent of this slot already runs: wait for its socket rather than
    // start a second one beside it.
    const ProcessIdentity& identity = **recorded_now;
    const auto deadline = std::chrono::steady_clock::now() + readopt_wait;
    // stopped ends the wait for good, after a cancel or a failed identity check; last_error keeps
    // the latest failed connection and is reported when the 20 s run out.
    std::optional<std::string> stopped;
    std::string last_error;
    kestrune::poll_until(deadline, readopt_poll, [&] {
      if (cancelled(cancel)) {
        stopped = std::string(text_recovery_cancelled);
        return true;
      }
      // Without this check, a process that dies while its socket is awaited would hold the start
      // up for the rest of the 20 s.
      if (auto alive = identity.verify(); !alive) {
        stopped = alive.error();
        return true;
      }
      auto attempt = rpc::Channel::connect_owned(socket, identity);
      if (attempt) {
        connected.emplace(std::move(*attempt));
        return true;
      }
      last_error = attempt.error();
      return false;
    });
    if (stopped) return fail(*stopped);
    if (!connected) return fail(last_error);
  } else {
    std::error_code ec;
    // No record names a living process, yet something may still listen on an existing socket. If
    // the connection fails, the socket is taken as a leftover and a new Agent is spawned.
    if (fs::symlink_status(socket, ec).type() != fs::file_type::not_found && !ec) {
      if (auto attempt = rpc::Channel::connect(socket)) connected.emplace(std::move(*attempt));
    }
    if (!connected) {
      const kestrune::StopToken stop = token_of(cancel);
      auto spawned = rpc::Channel::spawn_cancellable_with_cloud_override(paths.agent_executable, arguments,
                                                                          paths.data_root, &stop, cloud_override);
      if (!spawned) return fail(spawned.error());
      connected.emplace(std::move(*spawned));
    }
  }
  return adopt_with_timeout(std::move(*connected), host_version, start_handshake_timeout);
}

// Runs the handshake and its checks in one lambda, so that the success path below stores the
// results together and the failure path has a single place for cleaning up.
Status Generation::adopt_with_timeout(rpc::Channel offered, std::string_view host_version,
                                      std::chrono::milliseconds timeout) {
  Value params = {{"protocol_version", protocol_version},
                  {"host_name", build_settings::product_name},
                  {"host_version", host_version}};
  if (audit_session_id) params["host_macos_audit_session_id"] = *audit_session_id;

  auto checked = [&]() -> Result<Value> {
    const kestrune::StopToken stop = token_of(cancel);
    auto reply = offered.connection().call("initialize", params, timeout, &stop);
    if (!reply) return fail(failure(text_init_failed, reply.error().text()));
    const Value& result = *reply;
    auto reported_root = kestrune::json::get_string(result, "data_root");
    if (!reported_root) return fail(std::string(text_no_data_root));
    // Both paths are resolved before comparing, so two spellings of one directory match: on macOS
    // /tmp/x and /private/tmp/x are the same place. A path that cannot be resolved fails the
    // handshake.
    auto theirs = canonical_path(*reported_root);
    if (!theirs) return fail(theirs.error());
    auto ours = canonical_path(paths.data_root);
    if (!ours) return fail(ours.error());
    if (*theirs != *ours) return fail(std::string(text_other_data_root));
    if (auto verified = offered.verify_identity(result, paths.agent_executable); !verified)
      return fail(verified.error());
    return std::move(*reply);
  }();

  if (checked) {
    // instance_id must be read before checked is moved into record. An answer without it is still
    // accepted and leaves the field empty.
    instance_id = kestrune::json::get_string(*checked, "instance_id");
    record = std::move(*checked);
    channel.emplace(std::move(offered));
    return {};
  }
  // Only a process this daemon started is stopped here: an Agent found
  // running belongs to whoever started it.
  std::string error = std::move(checked.error());
  if (offered.spawned() && offered.identity()) {
    if (auto stopped = offered.identity()->stop(); !stopped)
      error = kestrune::join_failures({error, failure(rpc::text_stop_launched, stopped.error())});
  }
  return fail(std::move(error));
}

Status Generation::recover(std::string_view host_version) {
  auto identity = recorded_identity();
  if (!identity) return fail(identity.error());
  // Stored before connecting, so the identity stays known even when the connection or handshake
  // fails.
  recorded = *identity;
  // With a record the channel is tied to that process; without one, whatever listens on the socket
  // is tried, and the handshake has to prove that it belongs here.
  auto connected = recorded ? rpc::Channel::connect_owned(socket_path(), *recorded) : rpc::Channel::connect(socket_path());
  if (!connected) return fail(connected.error());
  return adopt_with_timeout(std::move(*connected), host_version, recover_handshake_timeout);
}

// Asks first, then waits, then kills. The Agent's answer does not cut the sequence short: the
// process exit decides, and the answer can at most add a note. When the exit cannot be confirmed,
// the channel is kept, so stop can be called again.
Status Generation::stop(StopMode mode) {
  if (!channel) return {};
  auto exited = channel->try_wait();
  if (!exited) return fail(exited.error());
  if (!*exited) {
    const StopTimings& timing = mode == StopMode::force ? force_stop : graceful_stop;
    const Value params = {{"mode", stop_mode_text(mode)}};
    const std::optional<std::string> note =
        stop_note(mode, channel->connection().call("service.stop", params, timing.request));
    auto gone = channel->wait_timeout_interval(timing.exit_wait, timing.exit_poll);
    if (!gone) return fail(gone.error());
    if (!*gone) {
      if (auto killed = channel->kill(); !killed) return killed;
      gone = channel->wait_timeout_interval(timing.after_kill, timing.after_kill_poll);
      if (!gone) return fail(gone.error());
      if (!*gone) return fail(std::string(text_not_confirmed));
      // A kill is within what a force stop asks for, so the exit text records it just for the
      // other modes.
      if (mode != StopMode::force) exit_text = std::string(text_force_terminated);
    }
    channel.reset();
    instance_id.reset();
    // The fields are cleared before the note is returned: this error means the Agent is gone,
    // unlike the failures above, which leave the channel in place.
    if (note) return fail(*note);
    return {};
  }
  channel.reset();
  instance_id.reset();
  return {};
}

}  // namespace supervisor
