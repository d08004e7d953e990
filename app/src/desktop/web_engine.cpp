#include "desktop/web_engine.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "process/command.hpp"

namespace desktop {

void prefer_light_script_engine() {
  std::vector<std::string> set_here;
  for (const EngineOption& option : light_engine_options) {
    const std::string name(option.name);
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (::setenv(name.c_str(), std::string(option.value).c_str(), /*overwrite=*/0) == 0) set_here.push_back(name);
  }
  // The web process inherits them; what this application starts itself
  // (the daemon and through it the Agent, an update helper, a browser, its
  // own relaunch) runs as the user would run it. A value the user set stays
  // theirs and reaches every program.
  owned_command::keep_from_children(std::move(set_here));
}

}  // namespace desktop
