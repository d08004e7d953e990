// How the window's script engine runs. The page answers a status poll every
// two seconds and a click now and then: the engine's optimising compilers
// never earn back what they cost, and while the window is hidden they keep
// compiling the poll's functions again and again as they grow warm, in a
// helper thread of the web process that costs more than the poll's own
// script. The bytecode interpreter and the baseline compiler stay.
#pragma once

#include <array>
#include <string_view>

namespace desktop {

struct EngineOption {
  std::string_view name;
  std::string_view value;
};

// Read from the environment by the engine in this process and in the web
// process it starts, which inherits the environment.
inline constexpr std::array<EngineOption, 2> light_engine_options{{
    {"JSC_useDFGJIT", "false"},
    {"JSC_useFTLJIT", "false"},
}};

// Puts the options into this process's environment, keeping any the user
// set already (to look into the engine they may want its compilers back).
// Call before any other thread exists and before the window is built.
void prefer_light_script_engine();

}  // namespace desktop
