// The management requests of the window that the serving Agent answers,
// relayed unchanged with the install gate on top, and device binding.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/remote.hpp"
#include "channel/rpc.hpp"
#include "control/state.hpp"
#include "foundation/agent_upgrade_record.hpp"

namespace control {

namespace management {

// How a relayed method is gated before it reaches the serving Agent.
enum class Relay : std::uint8_t {
  plain,
  // Refused while an Agent upgrade runs or generations coexist; holds the
  // installation lock.
  install_gated,
  // The overview of capabilities, with the install gate written into it.
  overview,
};

// Relays a management method to the serving Agent, gated as `relay` says.
Outcome dispatch(HostdState& state, std::string_view method, const kestrune::json::Value& params, Relay relay);

// The code of the install gate's refusal.
inline constexpr std::int64_t install_gate_code = 1014;

// The refusal of an install or uninstall while Agent generations coexist.
rpc::RpcFailure blocked_install();

// The stored Agent upgrade phase. Failure: "Agent upgrade state
// unavailable".
kestrune::Result<upgrade_status::Phase> upgrade_phase(HostdState& state);

}  // namespace management

// "bind": the token to the Agent that owns routing.
remote::ControlResult handle_bind(HostdState& state, const kestrune::json::Value& params);

}  // namespace control
