// Starting the shell update helper. The daemon runs it as a launchd job of
// its own, because the helper detaches and replaces the very daemon that
// started it, and waits for its result file; without a graphical session it
// runs it as a direct child. The desktop application runs it as a direct
// child and reads the outcome from its standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace service_update {

// The program that applies an update: the bundle's own daemon program when
// it is an existing file, else the installed daemon program.
std::filesystem::path helper_program(const std::optional<std::filesystem::path>& bundle);

// True once the daemon is going away (its exit state left "serving"): the
// helper has detached it, or the user quits.
using DaemonLeaving = std::function<bool()>;

// How long the daemon waits for the helper's result, and how often it
// looks.
struct ResultWait {
  std::chrono::milliseconds limit{180'000};
  std::chrono::milliseconds step{100};
};

// The daemon's answer when the helper detached it before reporting:
// {"handed_off": true}.
kestrune::json::Value handed_off();

// Starts the helper as the daemon: as the data root's ".updater" launchd job
// reporting through a result file in `run`, or, without a graphical session
// or without launchd, as a direct child. Returns the outcome's `result`
// (null when absent), `handed_off()` once `leaving` answers true, or the
// error: the helper's own, the launchd start's, or the time-out with the
// start of the helper's log.
kestrune::Result<kestrune::json::Value> invoke_from_hostd(const std::filesystem::path& data_root,
                                                          const std::optional<std::filesystem::path>& bundle,
                                                          const DaemonLeaving& leaving, ResultWait wait = {});

// Runs the helper as a direct child and waits for it, however long it takes:
// the outcome's `result` (null when absent) or its error. `caller_is_gui`
// tells the helper that the desktop application relaunches itself.
kestrune::Result<kestrune::json::Value> invoke_for_bundle(const std::filesystem::path& data_root,
                                                          const std::optional<std::filesystem::path>& bundle,
                                                          bool caller_is_gui);

// Removes every "service-update-result-*.json" in `run_dir`; the helper's
// temporary files (their names begin with a dot) stay.
void cleanup_stale_result_files(const std::filesystem::path& run_dir);

}  // namespace service_update
