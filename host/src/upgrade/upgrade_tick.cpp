// One step of the hand-over machine: the Agents' notifications and the
// authorization work that open every tick, and the start of a hand-over
// from a prepared release.
#include <algorithm>
#include <vector>

#include "base/json.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/agent_upgrades.hpp"

namespace upgrade {
namespace {

using kestrune::json::Value;
using layout::Slot;

constexpr std::string_view text_missing_credential = "Agent revocation notification is missing credential_id";
constexpr std::string_view text_old_not_exited = "old Agent has not been confirmed exited";

std::optional<std::string> error_of(const kestrune::Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

// With no Agent running: the prepared slot started as the serving Agent.
// When the current slot's recorded Agent has died, the new one starts as a
// standby, is told which process it replaces and takes over, and the dead
// slot is forgotten.
kestrune::Status plain_start(supervisor::Supervisor& supervisor, const agent_update::PreparedAgent& staged,
                             std::string_view host_version, std::string_view cloud) {
  const auto transition = supervisor.begin_transition();
  const Slot current = supervisor.current_slot();
  auto old = supervisor.identity_for_slot(current);
  if (!old) return kestrune::fail(old.error());
  if (!old->has_value()) return supervisor.start_slot(staged.slot, host_version, cloud);
  auto alive = (*old)->is_alive();
  if (!alive) return kestrune::fail(alive.error());
  if (*alive) return kestrune::fail(std::string(text_old_not_exited));
  if (auto started = supervisor.start_standby(staged.slot, host_version, cloud); !started) return started;
  if (auto promoted = supervisor.promote_standby(staged.slot, **old); !promoted) return promoted;
  return supervisor.forget_dead_slot(current);
}

}  // namespace

std::optional<std::string> AgentUpgrades::tick_with_live(supervisor::Supervisor& supervisor,
                                                         const std::vector<Slot>& live,
                                                         std::string_view host_version, std::string_view cloud) {
  (void)live;
  if (auto error = take_notifications(supervisor)) return error;
  if (auto error = authorization_work(supervisor)) return error;
  if (authorization_revoked) return std::nullopt;
  if (!coexistence) return start_handover(supervisor, host_version, cloud);
  return std::nullopt;
}

std::optional<std::string> AgentUpgrades::take_notifications(supervisor::Supervisor& supervisor) {
  std::vector<Value> queued;
  for (const auto& [slot, generation] : supervisor.generations()) {
    if (!generation.channel) continue;
    for (Value& notification : generation.channel->take_notifications()) queued.push_back(std::move(notification));
  }
  for (const Value& notification : queued) {
    const auto method = kestrune::json::get_string(notification, "method");
    if (!method) continue;
    if (*method == "service.update.apply_requested") {
      service_update_requested = true;
    } else if (*method == "session.occupancy.changed") {
      if (coexistence) {
        coexistence->release_wait.changed = true;
        coexistence->release_wait.next_poll_at.reset();
      }
    } else if (*method == "authorization.revoked") {
      const auto params = notification.find("params");
      std::optional<std::string> credential;
      if (params != notification.end() && params->is_object()) credential = kestrune::json::get_string(*params, "credential_id");
      if (!credential || credential->empty()) return std::string(text_missing_credential);
      if (!revoked_credentials.insert(*credential).second) continue;
      auto live = supervisor.live_slots();
      if (!live) return live.error();
      for (Slot slot : *live) pending_revocations.emplace(slot, *credential);
    }
  }
  return std::nullopt;
}

std::optional<std::string> AgentUpgrades::authorization_work(supervisor::Supervisor& supervisor) {
  std::vector<std::string> errors;
  for (auto it = pending_revocations.begin(); it != pending_revocations.end();) {
    auto reply = supervisor.call_slot(it->first, "authorization.revoke", Value{{"credential_id", it->second}});
    if (!reply) {
      errors.push_back(reply.error());
      ++it;
      continue;
    }
    if (kestrune::json::get_bool(*reply, "revoked") == true) authorization_revoked = true;
    it = pending_revocations.erase(it);
  }
  const bool refreshes_pending = !pending_refreshes.empty();
  for (auto it = pending_refreshes.begin(); it != pending_refreshes.end();) {
    auto reply = supervisor.call_slot(*it, "authorization.refresh", Value::object());
    if (!reply) {
      errors.push_back(reply.error());
      ++it;
      continue;
    }
    it = pending_refreshes.erase(it);
  }
  if (!errors.empty()) return kestrune::join_failures(errors);
  if (refreshes_pending && pending_revocations.empty() && pending_refreshes.empty()) authorization_revoked = false;
  return std::nullopt;
}

std::optional<std::string> AgentUpgrades::start_handover(supervisor::Supervisor& supervisor,
                                                         std::string_view host_version, std::string_view cloud) {
  if (promotion_retry_at && now() < *promotion_retry_at) return std::nullopt;
  if (!prepared_agent) return std::nullopt;
  agent_update::PreparedAgent staged = std::move(*prepared_agent);
  prepared_agent.reset();

  StartOutcome outcome;
  if (auto live = supervisor.live_slots(); !live) {
    outcome.error = live.error();
  } else if (live->empty()) {
    outcome.error = error_of(plain_start(supervisor, staged, host_version, cloud));
  }
  // Beside a running Agent the staged release waits for a seamless,
  // exclusive or unbound start; with two Agents live nothing starts.

  if (!outcome.error && !outcome.coexistence) {
    promotion_retry_at.reset();
    new_generation_checked = false;
    // An Agent already running the staged commit means the upgrade is done.
    if (supervisor.current_commit() != staged.release.commit) prepared_agent = std::move(staged);
    return std::nullopt;
  }
  if (outcome.coexistence) {
    promotion_retry_at.reset();
    new_generation_checked = false;
    if (target) recheck_armed = true;
    coexistence = std::move(outcome.coexistence);
    return std::nullopt;
  }
  const std::string error = *outcome.error;
  if (coexistence) {
    promotion_retry_at.reset();
    new_generation_checked = false;
    return promotion_fault(error);
  }
  // Retries used up: the staged release is given back and dropped.
  if (auto given_back = retry_promotion(std::move(staged), now())) new_generation_checked = false;
  return promotion_fault(error);
}

}  // namespace upgrade
