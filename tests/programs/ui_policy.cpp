// Prints the content security policy the desktop application serves the
// page under, so the browser tests serve the page under exactly that policy.
#include <iostream>

#include "ui_assets.hpp"

int main() {
  std::cout << ui_assets::content_security_policy() << '\n';
  return 0;
}
