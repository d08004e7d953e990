// Switches the login item through the desktop application's settings
// writer, as a program of its own: the login item it registers starts the
// running program, so that must not be a test binary. Started with
// "--background" (as the login item starts it) it exits at once.
//   settings_change on|off   prints "ok" or the failure text
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "foundation/config_paths.hpp"
#include "settings_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view arg = argv[1];
  if (arg == "--background") return 0;
  auto root = config_paths::data_root();
  if (!root) {
    std::cout << root.error() << "\n";
    return 1;
  }
  kestrune::Guarded<settings::Settings> in_force;
  kestrune::Guarded<std::optional<std::string>> settings_error;
  const settings_writer::SettingsChange change{.launch_at_login = arg == "on"};
  const auto result = change.apply({*root, in_force, settings_error});
  std::cout << (result ? std::string("ok") : result.error()) << "\n";
  return result ? 0 : 1;
}
