// The cap on the connections one listener serves: who gives way, and when a
// new connection is refused.
#include "base/connection_cap.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/poll.hpp"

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

// Returns once the clock has moved on, so that what happens next is later
// than what happened before.
void after_a_tick() {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(kestrune::poll_until(before + std::chrono::seconds(1), std::chrono::milliseconds(1),
                                   [&] { return std::chrono::steady_clock::now() > before; }));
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

TEST(ConnectionCap, a_reply_its_client_leaves_unread_gives_way_before_the_longest_idle_and_its_write_ends) {
  ConnectionCap cap(3);
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(connected());
    cap.add(pairs.back().served);
  }
  // The first has idled since it was accepted; the third is answering.
  pairs[2].served->request_began();
  // The second answers a request whose reply waits for a client that never
  // reads: its socket is full and the serving thread blocks writing more.
  LiveConnection& stalled = *pairs[1].served;
  stalled.request_began();
  const std::string chunk(65'536, 'x');
  while (::send(stalled.socket().get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  std::atomic<bool> stalling = false;
  std::atomic<int> write_error = 0;
  std::thread writer([&] {
    stalled.reply_stalled();
    stalling = true;
    if (::send(stalled.socket().get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) write_error = errno;
    stalled.reply_flowed();
  });
  const auto within = [](const auto& done) {
    return kestrune::poll_until(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                std::chrono::milliseconds(5), done);
  };
  ASSERT_TRUE(within([&] { return stalling.load(); }));
  EXPECT_EQ(cap.make_room(), ConnectionCap::Room::made);
  const bool ended = within([&] { return write_error.load() != 0; });
  if (!ended) pairs[1].client.reset();  // frees the writer so that the test can end
  writer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(write_error.load(), EPIPE);
  EXPECT_FALSE(woken(*pairs[0].served));
  EXPECT_FALSE(woken(*pairs[2].served));

  // A reply that got out makes its connection busy like any other again:
  // the longest idle one gives way.
  ConnectionCap flowing(2);
  std::vector<Pair> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(connected());
    flowing.add(others.back().served);
  }
  others[1].served->request_began();
  others[1].served->reply_stalled();
  others[1].served->reply_flowed();
  EXPECT_EQ(flowing.make_room(), ConnectionCap::Room::made);
  EXPECT_TRUE(woken(*others[0].served));
  EXPECT_FALSE(woken(*others[1].served));
}

TEST(ConnectionCap, stalled_replies_give_way_in_the_order_their_stalls_began_then_the_longest_idle) {
  ConnectionCap cap(3);
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(connected());
    cap.add(pairs.back().served);
  }
  // The first idles since it was accepted. The second's request came before
  // the third's, but the third's reply stalled first.
  LiveConnection& stalled_later = *pairs[1].served;
  LiveConnection& stalled_first = *pairs[2].served;
  stalled_later.request_began();
  after_a_tick();
  stalled_first.request_began();
  stalled_first.reply_stalled();
  after_a_tick();
  stalled_later.reply_stalled();

  EXPECT_EQ(cap.make_room(), ConnectionCap::Room::made);
  EXPECT_TRUE(woken(stalled_first));
  EXPECT_FALSE(woken(stalled_later));
  EXPECT_FALSE(woken(*pairs[0].served));
  // A newcomer, idle since it was accepted, comes after both stalls and
  // after the connection idle the longest.
  for (const int expected : {1, 0}) {
    pairs.push_back(connected());
    cap.add(pairs.back().served);
    EXPECT_EQ(cap.make_room(), ConnectionCap::Room::made);
    EXPECT_TRUE(woken(*pairs[static_cast<std::size_t>(expected)].served)) << expected;
  }
  EXPECT_FALSE(woken(*pairs[3].served));
  EXPECT_FALSE(woken(*pairs[4].served));
}

}  // namespace
