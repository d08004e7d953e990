// Installs the service log in a data root and then ends through
// std::terminate in a second thread: "throw" lets an exception escape the
// thread, "terminate" calls std::terminate with no exception.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "foundation/service_log.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: log_panic <data-root> throw|terminate\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string_view mode = argv[2];
  const settings::ResolvedLogSettings log_settings{root / "logs", "info", std::chrono::hours(1),
                                                   settings::default_retention_hours, settings::default_max_file_bytes,
                                                   settings::default_max_total_bytes};
  auto guard = service_log::init(root, log_settings);
  if (!guard) {
    std::fprintf(stderr, "init: %s\n", guard.error().c_str());
    return 1;
  }
  service_log::emit(service_log::Level::info, "lifecycle", "before the failure");
  std::thread failing([mode] {
    if (mode == "throw") throw std::runtime_error("boom\n\tsecond line");
    std::terminate();
  });
  failing.join();
  return 0;
}
