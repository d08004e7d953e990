// One step of the hand-over machine: the Agents' notifications and the
// authorization work that open every tick, then the hand-over itself
// (upgrade/handover.hpp).
#include <algorithm>
#include <vector>

#include "base/json.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/agent_upgrades.hpp"
#include "upgrade/handover.hpp"

namespace upgrade {
namespace {

using kestrune::json::Value;
using layout::Slot;

constexpr std::string_view text_missing_credential = "Agent revocation notification is missing credential_id";

}  // namespace

std::optional<std::string> AgentUpgrades::tick_with_live(supervisor::Supervisor& supervisor,
                                                         const std::vector<Slot>& live,
                                                         std::string_view host_version, std::string_view cloud) {
  if (auto error = take_notifications(supervisor)) return error;
  if (auto error = authorization_work(supervisor)) return error;
  if (authorization_.revoked) return std::nullopt;
  return run_handover_steps(*this, supervisor, live, StartArguments{host_version, cloud});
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
      service_update_requested_ = true;
    } else if (*method == "session.occupancy.changed") {
      if (handover_.coexisting()) {
        ReleaseWait& wait = handover_.coexistence().release_wait;
        wait.changed = true;
        wait.next_poll_at.reset();
      }
    } else if (*method == "authorization.revoked") {
      const auto params = notification.find("params");
      std::optional<std::string> credential;
      if (params != notification.end() && params->is_object()) credential = kestrune::json::get_string(*params, "credential_id");
      if (!credential || credential->empty()) return std::string(text_missing_credential);
      if (!authorization_.revoked_credentials.insert(*credential).second) continue;
      auto live = supervisor.live_slots();
      if (!live) return live.error();
      for (Slot slot : *live) authorization_.pending_revocations.emplace(slot, *credential);
    }
  }
  return std::nullopt;
}

std::optional<std::string> AgentUpgrades::authorization_work(supervisor::Supervisor& supervisor) {
  std::vector<std::string> errors;
  for (auto it = authorization_.pending_revocations.begin(); it != authorization_.pending_revocations.end();) {
    auto reply = supervisor.call_slot(it->first, "authorization.revoke", Value{{"credential_id", it->second}});
    if (!reply) {
      errors.push_back(reply.error());
      ++it;
      continue;
    }
    if (kestrune::json::get_bool(*reply, "revoked") == true) authorization_.revoked = true;
    it = authorization_.pending_revocations.erase(it);
  }
  const bool refreshes_pending = !authorization_.pending_refreshes.empty();
  for (auto it = authorization_.pending_refreshes.begin(); it != authorization_.pending_refreshes.end();) {
    auto reply = supervisor.call_slot(*it, "authorization.refresh", Value::object());
    if (!reply) {
      errors.push_back(reply.error());
      ++it;
      continue;
    }
    it = authorization_.pending_refreshes.erase(it);
  }
  if (!errors.empty()) return kestrune::join_failures(errors);
  if (refreshes_pending && authorization_.pending_revocations.empty() && authorization_.pending_refreshes.empty())
    authorization_.revoked = false;
  return std::nullopt;
}

std::optional<std::string> AgentUpgrades::start_handover(supervisor::Supervisor& supervisor,
                                                         std::string_view host_version, std::string_view cloud) {
  return start_handover_from_prepared(*this, supervisor, StartArguments{host_version, cloud});
}

}  // namespace upgrade
