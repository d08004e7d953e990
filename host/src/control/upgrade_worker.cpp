#include "control/upgrade_worker.hpp"

#include <string>
#include <string_view>

#include "upgrade/release.hpp"

namespace control::upgrade_worker {
namespace {

constexpr std::string_view text_host_unavailable = "Agent management state is unavailable";

}  // namespace

kestrune::Result<kestrune::json::Value> check(HostdState& state) {
  auto base = state.current_update_base();
  if (!base) return kestrune::fail(base.error());
  auto release = agent_update::check_cancellable(*base, nullptr);
  if (!release) return kestrune::fail(release.error());
  std::string current;
  {
    // The fetch ran without the host lock: an Agent start must not wait for
    // the network.
    auto host = state.host.supervisor.lock();
    if (host.poisoned()) return kestrune::fail(std::string(text_host_unavailable));
    current = host->current_commit();
  }
  return kestrune::json::Value{
      {"available", release->commit != current}, {"current_version", current}, {"version", release->commit}};
}

}  // namespace control::upgrade_worker
