// The reloading flag ends waits as soon as it is set, with no timer.
#include "control/reloading.hpp"

#include <sys/socket.h>

#include <future>

#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace us = kestrune::unix_socket;

// Waits that end only through the flag are bounded here by a generous
// deadline, so a wait that never ends fails the test instead of hanging it.
constexpr auto hang_deadline = 10s;

struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = us::Fd(fds[0]);
    b = us::Fd(fds[1]);
  }
  us::Fd a;
  us::Fd b;
};

TEST(ReloadingFlag, a_wait_for_input_ends_when_another_thread_sets_the_flag) {
  auto flag = control::ReloadingFlag::create();
  ASSERT_TRUE(flag.has_value()) << flag.error();
  Pair quiet;  // never gets input
  auto waited = std::async(std::launch::async, [&] { (*flag)->wait_for_input(quiet.b.get()); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);  // really waiting
  (*flag)->set();
  EXPECT_EQ(waited.wait_for(hang_deadline), std::future_status::ready);
  EXPECT_TRUE((*flag)->is_set());
  EXPECT_TRUE((*flag)->flag().load());
  // Once set, later waits do not block at all.
  (*flag)->wait_for_input(quiet.b.get());
  EXPECT_TRUE((*flag)->wait_for(std::chrono::milliseconds(hang_deadline)));
}

TEST(ReloadingFlag, a_wait_for_input_ends_on_input_and_a_timed_wait_on_its_time) {
  auto flag = control::ReloadingFlag::create();
  ASSERT_TRUE(flag.has_value()) << flag.error();
  Pair pair;
  auto waited = std::async(std::launch::async, [&] { (*flag)->wait_for_input(pair.b.get()); });
  ASSERT_TRUE(us::write_all(pair.a, "x"));
  EXPECT_EQ(waited.wait_for(hang_deadline), std::future_status::ready);
  EXPECT_FALSE((*flag)->is_set());
  EXPECT_FALSE((*flag)->wait_for(1ms));
}

}  // namespace
