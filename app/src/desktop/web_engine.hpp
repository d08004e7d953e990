// How the window's script engine runs. The page answers a status poll every
// two seconds and a click now and then, on a heap of a few megabytes:
// - the engine's optimising compilers never earn back what they cost, and
//   while the window is hidden they kept compiling the poll's functions
//   again as they grew warm; the interpreter and the baseline compiler stay;
// - its collector marked in parallel helper threads that spin and yield to
//   find work, and ran beside the page in a thread of its own: for a heap
//   this small the hand-offs and wake-ups cost more than the marking, so
//   one thread marks, in the short pause the page can afford.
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
inline constexpr std::array<EngineOption, 4> light_engine_options{{
    {"JSC_useDFGJIT", "false"},
    {"JSC_useFTLJIT", "false"},
    {"JSC_numberOfGCMarkers", "1"},
    {"JSC_useConcurrentGC", "false"},
}};

// Puts the options into this process's environment, keeping any the user
// set already (to look into the engine they may want its defaults back), and
// keeps those it set from every program this process starts through an
// owned command: they are for the window's engine only. Call before any
// other thread exists and before the window is built.
void prefer_light_script_engine();

}  // namespace desktop
