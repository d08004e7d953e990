// kestrune-desktop: the menu-bar desktop application.
#include <string>
#include <vector>

#include "desktop/startup.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return desktop::run_desktop(args, [] { return shell::make_gtk_shell(); });
}
