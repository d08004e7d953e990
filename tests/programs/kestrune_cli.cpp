// The command-line tool of a test application bundle: answers --version as
// the bundle's other programs do, and nothing else.
#include "foundation/version.hpp"

int main() { return version::print_if_requested() ? 0 : 2; }
