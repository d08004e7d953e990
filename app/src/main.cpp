// kestrune-desktop: the menu-bar desktop application.
#include "foundation/version.hpp"

int main() {
  if (version::print_if_requested()) return 0;
  return 0;
}
