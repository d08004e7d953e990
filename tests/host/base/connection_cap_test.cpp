// The cap on the connections one listener serves: who gives way, and when a
// new connection is refused.
#include "base/connection_cap.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace {

using kestrune::ConnectionCap;
using kestrune::LiveConnection;
using kestrune::UniqueFd;

struct Pair {
  std::shared_ptr<LiveConnection> served;
  UniqueFd client;
};

Pair connected() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<LiveConnection>(UniqueFd(fds[0])), UniqueFd(fds[1])};
}

// True once the serving side's reads end: it was woken to close.
bool woken(const LiveConnection& live) {
  char byte = 0;
  return ::recv(live.socket().get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(ConnectionCap, the_longest_idle_gives_way_and_with_all_busy_the_new_one_is_refused) {
  ConnectionCap cap(3);
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cap.make_room(), ConnectionCap::Room::free) << i;
    pairs.push_back(connected());
    cap.add(pairs.back().served);
  }
  // The first spoke last; the second is answering: the third idles longest.
  pairs[0].served->request_began();
  pairs[0].served->request_ended();
  pairs[1].served->request_began();
  EXPECT_EQ(cap.make_room(), ConnectionCap::Room::made);
  EXPECT_FALSE(woken(*pairs[0].served));
  EXPECT_FALSE(woken(*pairs[1].served));
  EXPECT_TRUE(woken(*pairs[2].served));
  // Woken, it no longer counts, though its thread has not closed it yet.
  pairs.push_back(connected());
  cap.add(pairs.back().served);
  EXPECT_EQ(cap.make_room(), ConnectionCap::Room::made);
  EXPECT_TRUE(woken(*pairs[3].served) || woken(*pairs[0].served));

  // Every connection counted is busy: nothing gives way.
  ConnectionCap busy(2);
  std::vector<Pair> answering;
  for (int i = 0; i < 2; ++i) {
    answering.push_back(connected());
    answering.back().served->request_began();
    busy.add(answering.back().served);
  }
  EXPECT_EQ(busy.make_room(), ConnectionCap::Room::none);
  // One that ended and was closed makes room again.
  answering[0].served->close();
  EXPECT_EQ(busy.make_room(), ConnectionCap::Room::free);
}

}  // namespace
