#include "desktop/web_engine.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace desktop {
namespace {

// Written before any other thread exists, read afterwards.
std::vector<std::string_view>& set_here() {
  static std::vector<std::string_view> names;
  return names;
}

}  // namespace

void prefer_light_script_engine() {
  set_here().clear();
  for (const EngineOption& option : light_engine_options) {
    const std::string name(option.name);
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (::setenv(name.c_str(), std::string(option.value).c_str(), /*overwrite=*/0) == 0)
      set_here().push_back(option.name);
  }
}

const std::vector<std::string_view>& engine_options_set_here() { return set_here(); }

}  // namespace desktop
