// The Supervisor's operations: recovery, starts, standby starts and
// promotion, Agent calls, reconnecting, stopping one slot, the security-
// session migration and the status bookkeeping.
#include <algorithm>
#include <array>

#include "foundation/version.hpp"
#include "supervisor/supervisor.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;
using layout::Slot;
using process_identity::ProcessIdentity;

// Methods whose reply may take longer than the usual call.
constexpr std::array<std::string_view, 4> long_methods = {"cloud.connect", "detach.finish", "sync.proxy.install",
                                                          "provider.upgrades.pause"};
// Calls after which the authorization the status shows may have changed.
constexpr std::array<std::string_view, 2> authorization_methods = {"authorization.revoke", "authorization.refresh"};

constexpr std::string_view role_current = "current";
constexpr std::string_view role_standby = "standby";

constexpr std::string_view text_not_connected = "Agent control channel is not connected";
constexpr std::string_view text_not_running = "Agent is not running";
constexpr std::string_view text_current_not_connected = "current Agent control channel is not connected";
constexpr std::string_view text_both_current = "both Agent generations claim current role; cannot recover routing ownership";
constexpr std::string_view text_reverify = "failed to re-verify process identity";
constexpr std::string_view text_self_check = "self_check_failed";
constexpr std::string_view text_standby_not_separate = "standby slot must be separate from the current slot";
constexpr std::string_view text_standby_live = "standby slot already has a live Agent";
constexpr std::string_view text_exclusive_standby = "cannot start exclusive standby process while an Agent is still alive";
constexpr std::string_view text_previous_alive = "previous Agent is still alive before replacement";
constexpr std::string_view text_cleanup_unpromoted = "failed to clean up unpromoted Agent";
constexpr std::string_view text_no_serving = "missing connected current Agent";
constexpr std::string_view text_coexist_not_writable = "Agent coexistence state is not writable";
using kestrune::text_poisoned;

bool contains(const auto& list, std::string_view value) {
  for (const auto& item : list)
    if (item == value) return true;
  return false;
}

std::optional<std::string> record_role(const Generation& generation) {
  if (!generation.record) return std::nullopt;
  return kestrune::json::get_string(*generation.record, "role");
}

// The failure of a take-over step, after the standby was stopped.
Status with_cleanup_text(const std::string& error, const Status& stopped) {
  if (stopped) return fail(error);
  return fail(kestrune::join_failures({error, failure(text_cleanup_unpromoted, stopped.error())}));
}

Status status_of(const Result<Value>& called) {
  if (called) return {};
  return fail(called.error());
}

}  // namespace

// Names are matched whole: "cloud.connect" gets the long time-out, "cloud.connect.commit" the
// usual one.
std::chrono::milliseconds call_slot_timeout(std::string_view method) {
  return contains(long_methods, method) ? long_call_timeout : call_timeout;
}

// ---- recovery ----

void Supervisor::recover() {
  const StatusOperation operation = begin_status_operation();
  // The stored slot is a first guess that the Agents' own roles may override at the end. If it
  // cannot be read, current_slot_ keeps its value and recovery goes on.
  if (auto current = layout::read_current_slot(paths_.data_root); !current) last_error_ = current.error();
  else if (current->has_value()) current_slot_ = **current;
  // Published before the handshakes, which may take 0.75 s for each slot, so status readers have
  // sources to work from meanwhile.
  status_revision_->remember_sources(status::SnapshotSources::recovering(*this));

  for (Slot slot : layout::slots) {
    // A slot already held is left alone, so a repeated recovery does not replace a working
    // channel.
    if (generation(slot) != nullptr) continue;
    Generation found = new_generation(slot);
    std::error_code ec;
    if (!fs::exists(found.socket_path(), ec)) continue;
    auto adopted = found.recover(version::number());
    if (adopted) {
      generations_.emplace(slot, std::move(found));
      continue;
    }
    // The records are read again because the failed attempt does not tell a dead Agent from a slow
    // one. A failed check or a dead process leaves just an error and the slot unheld; a living
    // process is kept.
    auto again = found.recorded_identity();
    if (!again) {
      last_error_ = kestrune::join_failures({adopted.error(), failure(text_reverify, again.error())});
    } else if (!again->has_value()) {
      last_error_ = adopted.error();
    } else {
      // The Agent lives but did not answer in time: keep it as not running,
      // so that a later start waits for it instead of starting another.
      found.recorded = **again;
      found.exit_text = adopted.error();
      generations_.emplace(slot, std::move(found));
    }
  }

  std::vector<Slot> claims;
  for (const auto& [slot, held] : generations_)
    if (record_role(held) == role_current) claims.push_back(slot);
  // One claim beats the stored slot: with a stored and b claiming the current role, current_slot_
  // becomes b. Two claims leave it unchanged and record the error. With no claim, a lone
  // generation is taken as current, while two or none leave the slot as it was.
  if (claims.size() == 1) current_slot_ = claims.front();
  else if (claims.size() == 2) last_error_ = std::string(text_both_current);
  else if (generations_.size() == 1) current_slot_ = generations_.begin()->first;
  remember_status_sources();
}

// ---- starts ----

Status Supervisor::start(std::string_view host_version, std::string_view cloud) {
  // While an Agent runs, current_slot_ stands and the stored slot is not read. With none running,
  // a failure to read it ends the start, as the wrong slot could be launched. is_running also
  // drops the channel of a process that has exited.
  bool any_running = false;
  for (auto& [slot, held] : generations_) {
    if (held.is_running()) {
      any_running = true;
      break;
    }
  }
  if (!any_running) {
    auto current = layout::read_current_slot(paths_.data_root);
    if (!current) return fail(current.error());
    if (current->has_value()) current_slot_ = **current;
  }
  return start_slot(current_slot_, host_version, cloud);
}

Status Supervisor::start_slot(std::string_view slot, std::string_view host_version, std::string_view cloud) {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(parsed.error());
  return start_slot(*parsed, host_version, cloud);
}

// Reuses the slot's generation when there is one, so that its start can find a live channel and
// return at once. A failed start leaves the generation in the map. last_error_ is cleared after
// set_current has succeeded, not before.
Status Supervisor::start_slot(Slot slot, std::string_view host_version, std::string_view cloud) {
  const StatusOperation operation = begin_status_operation();
  if (generation(slot) == nullptr) generations_.emplace(slot, new_generation(slot));
  Generation& starting = *generation(slot);
  if (auto started = starting.start(host_version, cloud); !started) return started;
  // An Agent adopted by this start may still report itself as standby and must go through
  // promotion before it counts as current. No predecessor is known here, so "recover.previous" is
  // skipped. A failed promotion stops the Agent.
  if (record_role(starting) == role_standby) return promote_standby(slot, std::nullopt);
  auto made_current = set_current(slot);
  if (made_current) last_error_.reset();
  return made_current;
}

// Calls the connection directly instead of through call_slot, because it needs its own time-out
// and the cancel token, which call_slot does not pass.
Status Supervisor::check_slot(Slot slot) {
  const Generation* held = generation(slot);
  if (held == nullptr || !held->channel) return fail(std::string(text_not_connected));
  const kestrune::StopToken stop = cancel_->token();
  auto checked = held->channel->connection().call("self.check", Value::object(), self_check_timeout, &stop);
  if (!checked) return fail(failure(text_self_check, checked.error().text()));
  return {};
}

Status Supervisor::launch_standby(std::string_view slot, std::string_view host_version, std::string_view cloud) {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(parsed.error());
  return launch_standby(*parsed, host_version, cloud);
}

// Works on a separate generation and puts it into the map after the handshake has succeeded, so a
// failure leaves the slot's old entry untouched. On success that entry, with its channel, is
// replaced.
Status Supervisor::launch_standby(Slot slot, std::string_view host_version, std::string_view cloud) {
  const StatusOperation operation = begin_status_operation();
  Generation standby = new_generation(slot);
  // Must be set before start, which builds the command line with "--standby" from it.
  standby.standby = true;
  if (auto started = standby.start(host_version, cloud); !started) return started;
  generations_.insert_or_assign(slot, std::move(standby));
  return {};
}

Status Supervisor::start_standby(std::string_view slot, std::string_view host_version, std::string_view cloud) {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(std::string(text_standby_not_separate));
  return start_standby(*parsed, host_version, cloud);
}

Status Supervisor::start_standby(Slot slot, std::string_view host_version, std::string_view cloud) {
  if (slot == current_slot_) return fail(std::string(text_standby_not_separate));
  auto live = live_slots();
  if (!live) return fail(live.error());
  if (std::ranges::find(*live, slot) != live->end()) return fail(std::string(text_standby_live));
  return launch_standby(slot, host_version, cloud);
}

Status Supervisor::start_default_standby(std::string_view host_version, std::string_view cloud) {
  auto live = live_slots();
  if (!live) return fail(live.error());
  if (!live->empty()) return fail(std::string(text_exclusive_standby));
  return launch_standby(Slot::a, host_version, cloud);
}

Status Supervisor::start_replacement_standby(std::string_view slot, std::string_view host_version,
                                             std::string_view cloud) {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(parsed.error());
  return start_replacement_standby(*parsed, host_version, cloud);
}

// Unlike start_standby, this accepts the current slot too; what matters is that the process
// recorded for the slot is gone.
Status Supervisor::start_replacement_standby(Slot slot, std::string_view host_version,
                                             std::string_view cloud) {
  auto recorded = identity_for_slot(slot);
  if (!recorded) return fail(recorded.error());
  if (recorded->has_value()) {
    // A pid reused by a process of another start time is a dead Agent too.
    auto seen = (*recorded)->recorded_elapsed();
    if (!seen) return fail(seen.error());
    if (seen->elapsed) return fail(std::string(text_previous_alive));
  }
  return launch_standby(slot, host_version, cloud);
}

// ---- promotion ----

Status Supervisor::promote_standby(Slot slot, const std::optional<ProcessIdentity>& previous) {
  // The steps sit in a lambda so that a failure in any of them reaches the one stop at the end.
  // The self check comes first, before the Agent is told to take anything over.
  auto promoted = [&]() -> Status {
    if (auto checked = check_slot(slot); !checked) return checked;
    if (previous) {
      auto digest = previous->generation();
      if (!digest) return fail(digest.error());
      if (auto told = call_slot(slot, "recover.previous", Value{{"generation", *digest}}); !told)
        return fail(told.error());
    }
    if (auto retired = call_slot(slot, "relay.retire", Value::object()); !retired) return fail(retired.error());
    return finalize_sole_current(slot);
  }();
  if (promoted) {
    last_error_.reset();
    return {};
  }
  return with_cleanup_text(promoted.error(), stop_slot(slot));
}

// The order matters: the cloud connection is made and committed before the Agent takes the current
// role, upgrades resume after that, and set_current runs last, so the Supervisor does not name a
// slot current whose Agent refused a step. The first failure returns without undoing earlier
// steps; promote_standby, for one, answers it by stopping the slot.
Status Supervisor::finalize_sole_current(Slot slot) {
  if (auto s = status_of(call_slot(slot, "cloud.connect", Value::object())); !s) return s;
  if (auto s = status_of(call_slot(slot, "cloud.connect.commit", Value::object())); !s) return s;
  if (auto s = status_of(call_slot(slot, "role.set", Value{{"role", role_current}})); !s) return s;
  if (auto s = status_of(call_slot(slot, "provider.upgrades.pause", Value{{"paused", false}})); !s) return s;
  return set_current(slot);
}

// Meant for operations such as the one from take_over_from, which do not stop the standby
// themselves: a failure stops it here, and a failed stop is added to the error text.
Status Supervisor::with_standby_cleanup(Slot standby_slot, const SlotOperation& operation) {
  auto done = operation(*this, standby_slot);
  if (done) return done;
  return with_cleanup_text(done.error(), stop_slot(standby_slot));
}

// Has the shape of a SlotOperation, so it can be handed to with_standby_cleanup. Upgrades are
// paused before the check and the claim and stay paused on return; current_slot_ is not changed
// here.
Status Supervisor::pause_check_and_claim(Supervisor& supervisor, Slot slot) {
  if (auto s = status_of(supervisor.call_slot(slot, "provider.upgrades.pause", Value{{"paused", true}})); !s) return s;
  if (auto s = supervisor.check_slot(slot); !s) return s;
  return status_of(supervisor.call_slot(slot, "role.set", Value{{"role", role_current}}));
}

Supervisor::SlotOperation Supervisor::take_over_from(ProcessIdentity previous, std::string host_version) {
  // Both values are moved into the lambda, which can therefore run after the caller's own copies
  // are gone.
  return [previous = std::move(previous), host_version = std::move(host_version)](Supervisor& supervisor,
                                                                                  Slot slot) -> Status {
      if (!supervisor.slot_connected(slot)) {
      if (auto s = supervisor.reconnect_slot(slot, host_version); !s) return s;
    }
    if (auto s = supervisor.check_slot(slot); !s) return s;
    if (auto s = status_of(supervisor.call_slot(slot, "relay.retire", Value::object())); !s) return s;
    auto digest = previous.generation();
    if (!digest) return fail(digest.error());
    if (auto s = status_of(supervisor.call_slot(slot, "recover.previous", Value{{"generation", *digest}})); !s)
      return s;
    return supervisor.finalize_sole_current(slot);
  };
}

// ---- calls and connections ----

Result<Value> Supervisor::call_slot(Slot slot, std::string_view method, const rpc::Params& params) {
  // Does not start or reconnect anything: a slot without a generation reads as not running, one
  // without a channel as not connected. No cancel token is passed, so a call may last its full
  // time-out.
  Generation* held = generation(slot);
  if (held == nullptr) return fail(std::string(text_not_running));
  // The requested role is noted here and copied into the stored handshake record after success, so
  // record_role keeps matching the Agent: after "role.set" with "current", the record's role reads
  // "current" too.
  std::optional<std::string> role;
  if (method == "role.set" && params.is_object())
    if (auto named = params.find("role"); named != params.end() && named->is_string()) role = named->get<std::string>();

  Result<Value> outcome = fail(std::string(text_not_connected));
  if (held->channel) {
    auto replied = held->channel->connection().call(method, params, call_slot_timeout(method));
    outcome = replied ? Result<Value>(std::move(*replied)) : fail(replied.error().text());
  }
  // Advances after a failed call too, since one that timed out may still have changed the
  // authorization.
  if (contains(authorization_methods, method)) status_revision_->advance();
  if (outcome && role && held->record && held->record->is_object()) (*held->record)["role"] = *role;
  return outcome;
}

Status Supervisor::reconnect_slot(std::string_view slot, std::string_view host_version) {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(parsed.error());
  return reconnect_slot(*parsed, host_version);
}

// The old generation is replaced once the new handshake has succeeded; until then, and after a
// failure, its entry stays.
Status Supervisor::reconnect_slot(Slot slot, std::string_view host_version) {
  const StatusOperation operation = begin_status_operation();
  Generation fresh = new_generation(slot);
  if (auto recovered = fresh.recover(host_version); !recovered) return recovered;
  generations_.insert_or_assign(slot, std::move(fresh));
  return {};
}

Status Supervisor::reconnect_if_needed(Slot slot, std::string_view host_version) {
  if (slot_connected(slot)) return {};
  return reconnect_slot(slot, host_version);
}

// A channel whose connection has failed counts as disconnected even though the generation still
// holds it. Whether the process lives is not checked.
bool Supervisor::slot_connected(Slot slot) const {
  const Generation* held = generation(slot);
  return held != nullptr && held->channel && !held->channel->connection().failed();
}

// The pointer leads into the held channel: replacing, erasing or stopping the generation
// invalidates it, so copy the identity before any such step.
const ProcessIdentity* Supervisor::connected_slot_identity(Slot slot) const {
  const Generation* held = generation(slot);
  if (held == nullptr || !held->channel || !held->channel->identity()) return nullptr;
  return &*held->channel->identity();
}

Result<rpc::ManagementConnection> Supervisor::management_connection() const {
  const Generation* serving = generation(current_slot_);
  if (serving == nullptr || !serving->channel) return fail(std::string(text_current_not_connected));
  return serving->channel->management_connection();
}

std::optional<rpc::StatusConnection> Supervisor::status_connection(Slot slot) const {
  const Generation* held = generation(slot);
  if (held == nullptr || !held->channel) return std::nullopt;
  return held->channel->status_connection();
}

// ---- record queries ----

std::optional<std::string> Supervisor::slot_commit(Slot slot) const {
  const Generation* held = generation(slot);
  if (held == nullptr || !held->record) return std::nullopt;
  const Value* version = kestrune::json::member_at(*held->record, {"agent", "version"});
  if (version == nullptr) return std::nullopt;
  return kestrune::json::get_string(*version, "commit");
}

std::string Supervisor::current_commit() const { return slot_commit(current_slot_).value_or(std::string()); }

std::optional<std::int32_t> Supervisor::slot_macos_audit_session_id(Slot slot) const {
  const Generation* held = generation(slot);
  if (held == nullptr || !held->record) return std::nullopt;
  auto id = kestrune::json::get_i64(*held->record, "macos_audit_session_id");
  // The range test comes before the narrowing cast: 0, negative values and 2147483648 or more
  // count as no session instead of wrapping into a false one.
  if (!id || *id <= 0 || *id > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*id);
}

// ---- stopping one slot ----

Status Supervisor::stop_slot(Slot slot) {
  const StatusOperation operation = begin_status_operation();
  if (Generation* held = generation(slot); held != nullptr) {
    // An error keeps the entry, even a mere note from a stop that did end the process. The channel
    // is gone in that case, so another stop_slot finds nothing to stop and erases the entry.
    if (auto stopped = held->stop(StopMode::cleanup); !stopped) return stopped;
  }
  if (auto it = generations_.find(slot); it != generations_.end()) generations_.erase(it);
  return {};
}

// ---- security session ----

Result<bool> Supervisor::migrate_slot_for_security_session(Slot slot, std::string_view host_version,
                                                           std::string_view cloud) {
  auto live = live_slots();
  if (!live) return fail(live.error());
  const auto agent_session = slot_macos_audit_session_id(slot);
  // A restart needs this slot to hold the one live Agent, and both session ids to be known and
  // different: host 100 with Agent 100 gives false, host 101 with Agent 100 goes on. False means
  // that no restart took place, which also covers a busy Agent below.
  if (live->size() != 1 || live->front() != slot || !host_audit_session_id_ || *host_audit_session_id_ <= 0 ||
      !agent_session || *agent_session == *host_audit_session_id_)
    return false;
  auto idle = [&]() -> Result<bool> {
    auto reply = call_slot(slot, "upgrade.idle", Value::object());
    if (!reply) return fail(reply.error());
    return kestrune::json::get_bool(*reply, "idle") == true;
  };
  auto first = idle();
  if (!first) return fail(first.error());
  if (!*first) return false;
  // Asking twice closes a gap: work could begin between the first answer and the pause, so the
  // second answer, given with upgrades paused, is the one that counts.
  if (auto paused = call_slot(slot, "provider.upgrades.pause", Value{{"paused", true}}); !paused)
    return fail(paused.error());
  auto second = idle();
  // The Agent stays in service, so upgrades are resumed. A failure to resume is dropped in favour
  // of the result of the second check.
  if (!second || !*second) {
    (void)call_slot(slot, "provider.upgrades.pause", Value{{"paused", false}});
    if (!second) return fail(second.error());
    return false;
  }
  if (auto stopped = stop_slot(slot); !stopped) return fail(stopped.error());
  if (auto started = start_slot(slot, host_version, cloud); !started) return fail(started.error());
  return true;
}

// ---- status bookkeeping ----

StatusOperation Supervisor::begin_transition() { return begin_status_operation(); }

Result<CoexistStatus> Supervisor::keep_serving_slot_visible() {
  auto serving = status::SnapshotSources::serving_slot(*this);
  if (!serving) return fail(std::string(text_no_serving));
  {
    // The block releases the lock before the counter advances, and the sources are in place by
    // then, so a reader that reacts to the new count finds them.
    auto coexist = status_revision_->coexist_.lock();
    if (coexist.poisoned()) return fail(failure(text_coexist_not_writable, text_poisoned));
    *coexist = std::move(*serving);
  }
  status_revision_->advance();
  return CoexistStatus(status_revision_);
}

void Supervisor::remember_status_sources() {
  status_revision_->remember_sources(status::SnapshotSources::capture(*this));
}

}  // namespace supervisor
