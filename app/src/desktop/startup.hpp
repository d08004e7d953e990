// The desktop application's start-up, in order: the version request, its
// own executable, the data root, the single-instance lock gui.lock (a
// second copy asks the first to show its window), gui.sock, the settings
// and the login item, the daemon (attached or launched), the shared state,
// then the window shell's event loop with the tray, the gui.sock listener,
// the deferred backup clean-up and the 2-second tray refresh.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/application.hpp"
#include "desktop/shell.hpp"

namespace desktop {

// The window "main" as built into the program, adjusted for the mode the
// application starts in: hidden in background mode.
WindowConfig main_window_config(bool background);

// True when any argument after the program name is exactly "--background".
bool background_mode(const std::vector<std::string>& args);

// Makes the window shell; called once start-up needs it.
using ShellFactory = std::function<std::unique_ptr<Shell>()>;

// Runs the application with `args` (program name first) and returns its
// exit code: 0 after --version, after handing over to a running copy and
// after quitting; 1 for a fatal start-up failure; 101 when the shell cannot
// be built.
int run_desktop(const std::vector<std::string>& args, const ShellFactory& make_shell);

}  // namespace desktop
