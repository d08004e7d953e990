// Waiting for the detached daemon to let go of service.lock.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/layout.hpp"
#include "support/test_support.hpp"
#include "update/service_handover.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A free lock is taken and given back at once; one that another process
// keeps holding makes the wait give up after 15 s with the Agent still
// running.
TEST(ServiceHandover, waiting_for_an_absent_daemon_ends_when_service_lock_is_free_or_after_15s) {
  TempDir root;
  EXPECT_THAT(service_update::wait_absent(root.path()), Succeeded());
  {
    Child holder({test_program("hold_lock").string(), layout::service_lock(root.path()).string()});
    ASSERT_EQ(holder.read_line(), "held");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(service_update::wait_absent(root.path())),
              "Service did not release the management lock within timeout; Agent remains running");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  }
  // Once its holder is gone the lock is free again.
  EXPECT_THAT(service_update::wait_absent(root.path()), Succeeded());
}

}  // namespace
