/*
 * Relays management requests to the serving Agent and binds the device, keeping installs apart
 * from Agent upgrades. dispatch takes its locks in a fixed order, installation then supervisor
 * then upgrade status, and drops the supervisor lock before it calls the Agent. For an install the
 * installation lock stays held across that call; an overview instead gets the gate written into
 * its reply. handle_bind follows the same lock order.
 */
#include "control/management.hpp"

#include <optional>
#include <stdexcept>

#include "base/thread.hpp"
#include "control/failures.hpp"
#include "supervisor/binding.hpp"
#include "supervisor/supervisor.hpp"

namespace control {
namespace {

using kestrune::Result;
using kestrune::json::Value;

constexpr std::string_view text_upgrade_unavailable = "Agent upgrade state unavailable";
constexpr std::string_view text_installs_unavailable = "Agent installation state unavailable";
constexpr std::string_view text_supervision_unavailable = "Agent supervision state unavailable";
constexpr std::string_view text_bad_overview = "invalid Agent capability overview format";
constexpr std::string_view text_blocked_install = "Wait for the Agent upgrade to finish before installing a capability.";
constexpr std::string_view reason_coexisting = "coexisting";

constexpr std::string_view text_bind_installation_unavailable = "Agent installation state is unavailable";
constexpr std::string_view text_reauthorize_not_bool = "reauthorize_confirmed must be a boolean";


using kestrune::panic;

using detail::failed;

remote::ControlResult refused() { return std::unexpected(remote::ControlFailure::rpc(management::blocked_install())); }

// Marks the entries not installed yet as not installable while generations
// coexist, and says whether they do.
remote::ControlResult rewrite_overview(Value result, bool coexisting) {
  // Works on the Agent's reply, so its shape is checked before it is touched; a reply without a
  // capabilities array fails as a whole, while a single odd entry is only skipped.
  if (!result.is_object()) return failed(std::string(text_bad_overview));
  auto capabilities = result.find("capabilities");
  if (capabilities == result.end() || !capabilities->is_array()) return failed(std::string(text_bad_overview));
  if (coexisting) {
    for (Value& entry : *capabilities) {
      if (!entry.is_object()) continue;
      auto installed = entry.find("installed");
      // Only an explicit false is gated. {"installed": false} gets can_install false and a reason;
      // an entry that is installed, or whose field is missing or not a boolean, passes unchanged.
      if (installed == entry.end() || !installed->is_boolean() || installed->get<bool>()) continue;
      entry["install_gate_reason"] = reason_coexisting;
      entry["can_install"] = false;
    }
  }
  result["coexisting"] = coexisting;
  return result;
}

}  // namespace

namespace management {

rpc::RpcFailure blocked_install() {
  return rpc::RpcFailure{install_gate_code, std::string(text_blocked_install), Value{{"reason", reason_coexisting}}};
}

// The lock is released on return, so the phase may be out of date straight away; dispatch
// therefore reads it a second time for installs.
Result<upgrade_status::Phase> upgrade_phase(HostdState& state) {
  auto stored = state.upgrades.status.lock();
  if (stored.poisoned()) return std::unexpected(std::string(text_upgrade_unavailable));
  return stored->phase;
}

remote::ControlResult dispatch(HostdState& state, std::string_view method, const Value& params, Relay relay) {
  const bool install = relay == Relay::install_gated;
  const bool overview = relay == Relay::overview;
  // Declared out here so that an install keeps the lock until the Agent has answered; for the
  // other relays it stays empty.
  std::optional<kestrune::Guarded<>::Guard> installation;
  if (install) {
    auto phase = upgrade_phase(state);
    if (!phase) return failed(phase.error());
    // Refusing on the phase first spares the caller a wait for the installation lock, which
    // force_apply keeps for its whole run.
    if (upgrade_status::upgrade_in_progress(*phase)) return refused();
    installation.emplace(state.host.installation_lock.lock());
    if (installation->poisoned()) return failed(std::string(text_installs_unavailable));
  }

  bool coexisting = false;
  std::optional<rpc::ManagementConnection> connection;
  {
    auto host = state.host.supervisor.lock();
    if (host.poisoned()) return failed(std::string(text_supervision_unavailable));
    if (install || overview) {
      auto live = host->live_slots();
      if (!live) return failed(live.error());
      // Read again because an upgrade may have begun while this request waited for its locks.
      auto phase = upgrade_phase(state);
      if (!phase) return failed(phase.error());
      // Either sign is enough: one live slot with an upgrade in progress counts as coexisting, and
      // so do two live slots in an idle phase.
      coexisting = live->size() >= 2 || upgrade_status::upgrade_in_progress(*phase);
      if (install && coexisting) return refused();
    }
    auto found = host->management_connection();
    if (!found) return failed(found.error());
    connection.emplace(std::move(*found));
  }

  // The supervisor lock is gone by now, so a slow Agent holds up only this request and not
  // everything that needs the supervisor.
  auto called = connection->call(method, params);
  if (!called) return std::unexpected(remote::ControlFailure::from_channel_error(called.error()));
  if (overview) return rewrite_overview(std::move(*called), coexisting);
  return std::move(*called);
}

}  // namespace management

remote::ControlResult handle_bind(HostdState& state, const Value& params) {
  std::string token;
  std::optional<bool> reauthorize;
  if (params.is_object()) {
    if (auto it = params.find("token"); it != params.end() && it->is_string()) token = it->get<std::string>();
    // Left out, the flag stays empty and not false, so the binding code can tell "not asked" from
    // "declined". A value of another type is refused before any lock is taken.
    if (auto it = params.find("reauthorize_confirmed"); it != params.end()) {
      if (!it->is_boolean()) return failed(std::string(text_reauthorize_not_bool));
      reauthorize = it->get<bool>();
    }
  }
  auto installation = state.host.installation_lock.lock();
  if (installation.poisoned()) return failed(std::string(text_bind_installation_unavailable));
  kestrune::Status bound;
  {
    auto host = state.host.supervisor.lock();
    if (host.poisoned()) panic("host lock");
    bound = supervisor::bind_with_confirmation(*host, token, reauthorize);
  }
  // Advanced whether or not the binding succeeded; device_bound, in contrast, is posted only on
  // success.
  state.host.status_revision->advance();
  if (!bound) return failed(bound.error());
  state.upgrades.inbox.post(upgrade::Event::device_bound);
  return Value{{"bound", true}};
}

}  // namespace control
