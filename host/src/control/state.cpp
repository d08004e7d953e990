/*
 * Builds the daemon's shared state from the resolved configuration and folds its flags into the
 * one stop that the upgrade coordinator watches.
 */
#include "control/state.hpp"

#include "foundation/settings.hpp"

namespace control {

HostdState::HostdState(const DaemonConfig& config, std::optional<std::string> settings_error_text,
                       kestrune::SteadyClock steady_clock)
    : data_root(config.data_root),
      cloud_base_url(config.cloud_base_url),
      host_version(config.host_version),
      update_base(config.update_base),
      app_bundle(config.app_bundle),
      agent_executable(config.agent_executable),
      settings_error(std::move(settings_error_text)),
      clock(std::move(steady_clock)),
      time(clock),
      startup_error(std::in_place, settings_error),
      host(::supervisor::Paths::for_data_root(config.agent_executable, config.data_root)),
      status_cache(clock),
      tray_cache(clock),
      stopping(settings_error.has_value()) {
  // A settings error makes `stopping` start out true, so the coordinator is then paused from
  // construction on.
  feed_coordinator_pause();
}

void HostdState::feed_coordinator_pause() {
  // One of the three is enough to pause; the value is false only when all of them allow work.
  coordinator_pause.set(stopping.load() || exit_state.load() != ExitState::serving || host.cancel->is_set());
}

kestrune::Result<std::string> HostdState::current_update_base() const {
  return settings::update_base_in_force(data_root, update_base);
}

}  // namespace control
