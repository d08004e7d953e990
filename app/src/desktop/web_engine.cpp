#include "desktop/web_engine.hpp"

#include <cstdlib>
#include <string>

namespace desktop {

void prefer_light_script_engine() {
  for (const EngineOption& option : light_engine_options)
    (void)::setenv(std::string(option.name).c_str(), std::string(option.value).c_str(), /*overwrite=*/0);
}

}  // namespace desktop
