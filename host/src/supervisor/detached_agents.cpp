/*
 * Lets a throwaway Supervisor recover the data root's Agents, then collects the identity of each
 * slot it reports live.
 */
#include "supervisor/detached_agents.hpp"

#include "channel/rpc.hpp"
#include "foundation/config_paths.hpp"
#include "supervisor/paths.hpp"
#include "supervisor/supervisor.hpp"

namespace supervisor {

kestrune::Result<std::vector<process_identity::ProcessIdentity>> live_agent_identities(
    const std::filesystem::path& data_root) {
  using kestrune::fail;
  auto agent = config_paths::agent_binary_for_root(data_root);
  if (!agent) return fail(agent.error());
  auto adopting = Supervisor::without_connections(Paths::for_data_root(*agent, data_root));
  adopting.recover();
  auto live = adopting.live_slots();
  if (!live) return fail(live.error());
  std::vector<process_identity::ProcessIdentity> identities;
  for (const layout::Slot slot : *live) {
    auto identity = adopting.identity_for_slot(slot);
    if (!identity) return fail(identity.error());
    // A live slot without an identity fails the whole call, so the caller does not get a partial
    // list.
    if (!identity->has_value()) return fail(std::string(rpc::text_missing_identity));
    // Recovery may lie some time back, so the process is checked again just before its identity is
    // handed out.
    if (auto verified = (*identity)->verify(); !verified) return fail(verified.error());
    identities.push_back(std::move(**identity));
  }
  return identities;
}

}  // namespace supervisor
