// kestrune-desktop-hostd: the per-user background daemon.
#include "version.hpp"

int main() {
  if (version::print_if_requested()) return 0;
  return 0;
}
