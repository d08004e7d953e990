// Takes an instance lock, reports "held" or "busy" on standard output, and
// keeps the lock until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "foundation/instance.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lock = instance::InstanceLock::acquire(argv[1]);
  if (!lock) {
    std::cout << "error " << lock.error() << std::endl;
    return 1;
  }
  std::cout << (lock->has_value() ? "held" : "busy") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
