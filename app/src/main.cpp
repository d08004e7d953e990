// kestrune-desktop: the menu-bar desktop application.
#include <string>
#include <vector>

#include "desktop/startup.hpp"
#include "desktop/web_engine.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  // First, while this is the only thread: it changes the environment.
  desktop::prefer_light_script_engine();
  const std::vector<std::string> args(argv, argv + argc);
  return desktop::run_desktop(args, [] { return shell::make_gtk_shell(); });
}
