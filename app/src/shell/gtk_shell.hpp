// The window shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator.
#pragma once

#include <memory>

#include "desktop/shell.hpp"

namespace shell {

// A shell that connects to the display only when it runs.
std::unique_ptr<desktop::Shell> make_gtk_shell();

}  // namespace shell
