// kestrune-desktop-hostd: the per-user background daemon.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/text.hpp"
#include "control/control.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/version.hpp"
#include "platform/platform.hpp"
#include "update/manifest.hpp"
#include "upgrade/release_smoke.hpp"

namespace {

constexpr const char* app_bundle_variable = "KESTRUNE_DESKTOP_APP_BUNDLE";

// The bundle named by the environment when it names an existing directory
// (anything else there is ignored without a message), else the bundle this
// program runs from, if any.
std::optional<std::filesystem::path> app_bundle() {
  if (const auto value = kestrune::env::text(app_bundle_variable)) {
    std::error_code ec;
    if (std::filesystem::is_directory(*value, ec)) return std::filesystem::path(*value);
  }
  const auto self = platform::self_executable();
  if (!self) return std::nullopt;
  return update::app_bundle_for(*self);
}

int failed(const std::string& error) {
  std::cerr << build_settings::hostd_program << ": " << error << '\n';
  return 1;
}

}  // namespace

int main() {
  // The one-shot modes run before anything looks at the user's data root.
  if (version::print_if_requested()) return 0;
  const std::vector<std::string> args = platform::process_arguments();
  if (release_smoke::run_if_requested(std::span(args).subspan(args.empty() ? 0 : 1))) return 0;

  auto data_root = config_paths::data_root();
  if (!data_root) return failed(data_root.error());
  auto agent = config_paths::agent_binary_for_root(*data_root);
  if (!agent) return failed(agent.error());

  control::DaemonConfig config{
      .data_root = *data_root,
      .agent_executable = *agent,
      .cloud_base_url = config_paths::effective_cloud_base_url(*data_root),
      .app_bundle = app_bundle(),
      .host_version = std::string(build_settings::version),
      .update_base = config_paths::update_base(),
  };
  if (auto served = control::serve(std::move(config)); !served) return failed(served.error());
  return 0;
}
