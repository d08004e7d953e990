// kestrune-desktop-hostd: the per-user background daemon.
#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/text.hpp"
#include "control/control.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/version.hpp"
#include "platform/platform.hpp"
#include "supervisor/detached_agents.hpp"
#include "update/manifest.hpp"
#include "update/shell_update_helper.hpp"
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

// A one-shot mode of the program: the process's exit code when the command
// line (program name first) asks for it, nothing when it does not.
using ModeRun = std::optional<int> (*)(std::span<const std::string> args);

struct ProcessMode {
  std::string_view name;
  ModeRun run;
};

std::optional<int> version_mode(std::span<const std::string> args) {
  if (!version::print_if_requested(std::vector<std::string>(args.begin(), args.end()))) return std::nullopt;
  return 0;
}

// The shell update helper ends with code 0 whatever the update's outcome:
// the outcome is its output.
std::optional<int> shell_update_mode(std::span<const std::string> args) {
  if (!service_update::run_if_requested(args, &supervisor::live_agent_identities)) return std::nullopt;
  return 0;
}

std::optional<int> release_verification_mode(std::span<const std::string> args) {
  return release_smoke::run_if_requested(args.subspan(args.empty() ? 0 : 1));
}

// The modes in the order they are offered the command line, before anything
// looks at the user's data root.
constexpr std::array<ProcessMode, 3> modes = {{
    {"version", &version_mode},
    {"shell update helper", &shell_update_mode},
    {"release verification", &release_verification_mode},
}};

// The daemon itself, when no mode took the command line.
int run_daemon() {
  auto data_root = config_paths::data_root();
  if (!data_root) return failed(data_root.error());
  auto agent = config_paths::agent_binary_for_root(*data_root);
  if (!agent) return failed(agent.error());

  control::DaemonConfig config{
      .data_root = *data_root,
      .agent_executable = *agent,
      .cloud_base_url = config_paths::effective_cloud_base_url(*data_root),
      .app_bundle = app_bundle(),
      .host_version = std::string(version::number()),
      .update_base = config_paths::update_base(),
  };
  if (auto served = control::serve(std::move(config)); !served) return failed(served.error());
  return 0;
}

}  // namespace

int main() {
  const std::vector<std::string> args = platform::process_arguments();
  for (const ProcessMode& mode : modes)
    if (const std::optional<int> code = mode.run(args)) return *code;
  return run_daemon();
}
