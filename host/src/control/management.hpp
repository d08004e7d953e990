// The management requests of the window that the serving Agent answers,
// relayed unchanged with the install gate on top (`management::dispatch`,
// declared with the control server), and device binding.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/remote.hpp"
#include "channel/rpc.hpp"
#include "control/state.hpp"
#include "foundation/agent_upgrade_record.hpp"

namespace control {


namespace management {

// Relays a management method to the serving Agent.
Outcome dispatch(HostdState& state, std::string_view method, const kestrune::json::Value& params);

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
