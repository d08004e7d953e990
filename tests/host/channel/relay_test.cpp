/*
 * Runs a relay bridge between two listening Unix sockets that stand in for the old and the new
 * Agent, and checks what comes out of one side when bytes go in at the other. RelayPair owns the
 * sockets and the bridge; a test connects it, writes hand-built frames with send_all and reads
 * them back with recv_exact, while the bridge copies on threads of its own. Failures therefore
 * show up later and are polled for with wait_failure. The bridge must be connected before either
 * Agent's end is accepted. Further tests cover the frame functions alone, refused connects, and
 * the bridge's states while a connection is still pending.
 */
#include "channel/relay.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/sockios.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using kestrune::UniqueFd;
using relay::Frame;

namespace {

// The backlog of 4 lets a connect complete before the test calls accept, so one thread can play
// both sides. The address starts zeroed and the copy stops one byte short, which keeps the path
// terminated.
UniqueFd listen_at(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// Builds a frame by hand instead of through write_frame, so the tests pin the layout itself: a
// 4-byte length, an 8-byte route, both big-endian, one direction byte, then the payload. The
// length counts all that follows it, so "hello" needs 9 + 5 = 14 and the frame takes 18 bytes. It
// is passed in separately from the payload so that a test can send a length that does not fit.
std::string frame_bytes(std::uint32_t length, std::uint64_t route, std::uint8_t direction, const std::string& payload) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((route >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(direction));
  return out + payload;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into a failed assertion instead of a SIGPIPE that
    // would end the whole test program. A send may take part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Blocks until the size is reached, the stream ends or an error occurs, and in the last two cases
// returns what came so far. Asking for one byte more than expected therefore waits for the end of
// the stream and shows that nothing extra arrived.
std::string recv_exact(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out.data() + done, size - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// True when the peer has shut the socket down: a read sees end of stream.
bool sees_end(int fd) {
  char byte = 0;
  // Blocks until there is something to report. A byte that arrives or a read error both give
  // false, so this also checks that no data was left to read.
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Waits until the peer has read every byte sent on `fd`, so that the next
// send reaches the bridge in a read of its own.
void wait_consumed(int fd) {
  int queued = -1;
  EXPECT_TRUE(testsupport::wait_until([&] { return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0; },
                                      std::chrono::seconds(10)))
      << queued << " bytes still queued";
}

// Voluntary context switches so far of each thread of this process.
std::map<std::string, long> voluntary_switches() {
  std::map<std::string, long> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    // The prefix test passes over the nonvoluntary_ctxt_switches line, which only contains the
    // label further in. The label is 24 characters long, and stol skips the whitespace in front of
    // the number.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) out[task.path().filename()] = std::stol(line.substr(24));
  }
  return out;
}

// Two fake Agents' relay sockets and a bridge between them.
class RelayPair {
 public:
  // Both sockets are listening before a bridge is made, since a missing socket makes connect fail
  // at once.
  RelayPair() {
    fs::create_directory(root_ / "run");
    old_listener_ = listen_at(root_ / "run/agent-a.relay.sock");
    new_listener_ = listen_at(root_ / "run/agent-b.relay.sock");
  }

  // Accepting after the connect works because the connections already wait in the listeners'
  // queues. A failed assertion leaves only this method, not the test that called it.
  void connect_bridge() {
    auto bridge = relay::Bridge::connect(root_.path(), "a", "b");
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    bridge_ = std::move(*bridge);
    old_agent_ = UniqueFd(::accept4(old_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    new_agent_ = UniqueFd(::accept4(new_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(old_agent_.valid() && new_agent_.valid());
  }

  // Polls because the bridge records a failure from its own threads. After 10 seconds without one
  // the result is empty, which then fails the caller's comparison.
  std::optional<std::string> wait_failure() {
    std::optional<std::string> failure;
    testsupport::wait_until([&] { return (failure = bridge_->failure()).has_value(); }, std::chrono::seconds(10));
    return failure;
  }

  // Members are destroyed from the last to the first: the bridge goes before the sockets, and the
  // directory holding the socket files goes last.
  testsupport::TempDir root_;
  UniqueFd old_listener_, new_listener_, old_agent_, new_agent_;
  std::unique_ptr<relay::Bridge> bridge_;
};

}  // namespace

TEST(RelayFrames, round_trip_and_limits) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  // An empty payload is the smallest legal frame: length 9, 13 bytes on the wire.
  const Frame empty{"", 7, 0};
  ASSERT_TRUE(relay::write_frame(a.get(), empty).has_value());
  EXPECT_EQ(recv_exact(b.get(), 13), frame_bytes(9, 7, 0, ""));
  const Frame biggest{std::string(relay::max_frame_length - 9, 'x'), UINT64_MAX, 1};
  // The largest frame may exceed what the socket buffers hold, so it is written from a second
  // thread; on one thread the write could block with nobody reading.
  std::thread writer([&] { EXPECT_TRUE(relay::write_frame(a.get(), biggest).has_value()); });
  EXPECT_EQ(relay::read_frame(b.get()), biggest);
  writer.join();
  // The payload of the limit minus 8 plus the 9 bytes of route and direction is one over the
  // limit. The frame above, with the limit minus 9, just fits.
  EXPECT_EQ(testsupport::error_of(relay::write_frame(a.get(), Frame{std::string(relay::max_frame_length - 8, 'x'), 1, 0})),
            "invalid relay frame");
  EXPECT_EQ(testsupport::error_of(relay::write_frame(a.get(), Frame{"p", 1, 2})), "invalid relay frame");
  struct Case {
    std::string bytes;
    std::string error;
  };
  // A length of 8 cannot even cover route and direction. The oversized case sends no payload, yet
  // the error names the size, so the length is judged before the rest is awaited. The last case
  // stops two bytes into the length.
  const Case cases[] = {
      {frame_bytes(8, 1, 0, ""), "invalid relay frame size"},
      {frame_bytes(relay::max_frame_length + 1, 1, 0, ""), "invalid relay frame size"},
      {frame_bytes(10, 1, 2, "p"), "invalid relay direction"},
      {std::string("\0\0", 2), "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    UniqueFd w(p[0]), r(p[1]);
    send_all(w.get(), c.bytes);
    // Closing the writing end makes the truncated case end in end of stream; otherwise the read
    // would wait for bytes that never come.
    w.reset();
    EXPECT_EQ(testsupport::error_of(relay::read_frame(r.get())), c.error);
  }
}

TEST(RelayBridge, forwards_frames_both_ways_byte_for_byte) {
  RelayPair pair;
  pair.connect_bridge();
  // Two frames in one send, the second without payload, so the bridge also has to pass on a frame
  // that is nothing but its header.
  const std::string to_new = frame_bytes(9 + 5, 42, 0, "hello") + frame_bytes(9, 43, 0, "");
  send_all(pair.old_agent_.get(), to_new);
  EXPECT_EQ(recv_exact(pair.new_agent_.get(), to_new.size()), to_new);
  const std::string to_old = frame_bytes(9 + 3, 99, 1, "abc");
  send_all(pair.new_agent_.get(), to_old);
  EXPECT_EQ(recv_exact(pair.old_agent_.get(), to_old.size()), to_old);
  EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
  pair.bridge_.reset();  // a healthy bridge stops and joins both threads
  EXPECT_TRUE(sees_end(pair.old_agent_.get()));
  EXPECT_TRUE(sees_end(pair.new_agent_.get()));
}

TEST(RelayBridge, a_bad_frame_ends_the_bridge_with_its_own_cause) {
  struct Case {
    bool from_old;
    std::string bytes;
    std::string failure;
  };
  // Direction 0 belongs to frames from the old Agent and 1 to those from the new one, and route 0
  // is refused. The first two cases carry the other side's direction, and the last two rows break
  // the length limits from below and above.
  const Case cases[] = {
      {true, frame_bytes(10, 5, 1, "x"), "relay route identity/direction mismatch"},
      {false, frame_bytes(10, 5, 0, "x"), "relay route identity/direction mismatch"},
      {true, frame_bytes(10, 0, 0, "x"), "relay route identity/direction mismatch"},
      {false, frame_bytes(8, 5, 1, ""), "invalid relay frame size"},
      {true, frame_bytes(relay::max_frame_length + 1, 5, 0, ""), "invalid relay frame size"},
  };
  for (const Case& c : cases) {
    // A failure ends the bridge for good, so every case gets a fresh pair.
    RelayPair pair;
    pair.connect_bridge();
    const int sender = c.from_old ? pair.old_agent_.get() : pair.new_agent_.get();
    const int receiver = c.from_old ? pair.new_agent_.get() : pair.old_agent_.get();
    send_all(sender, c.bytes);
    // The first failure stays, not the other direction's end of stream.
    EXPECT_EQ(pair.wait_failure(), c.failure) << c.failure;
    EXPECT_TRUE(sees_end(receiver)) << "nothing of the bad frame is forwarded";
    EXPECT_TRUE(sees_end(sender));
  }
}

TEST(RelayBridge, a_closed_side_ends_both_directions) {
  RelayPair pair;
  pair.connect_bridge();
  pair.new_agent_.reset();
  // An end of stream between two frames is reported with the same text as one in the middle of a
  // frame.
  EXPECT_EQ(pair.wait_failure(), "failed to fill whole buffer");
  EXPECT_TRUE(sees_end(pair.old_agent_.get()));
}

TEST(RelayBridge, frames_sent_right_before_a_side_closes_all_reach_the_other_side) {
  // More than the receiving socket holds, read by nobody until the sender
  // has gone: its end of stream reaches the bridge while most of its frames
  // still wait there.
  RelayPair pair;
  pair.connect_bridge();
  std::string sent;
  constexpr std::size_t payload_bytes = 4096;
  // 256 frames of 13 + 4096 bytes make 1,051,904 bytes. The letter changes with the route, from
  // 'b' for route 1 to 'a' for route 26, so neighbouring frames that changed places would not
  // compare equal.
  for (std::uint64_t route = 1; route <= 256; ++route)
    sent += frame_bytes(9 + payload_bytes, route, 0, std::string(payload_bytes, static_cast<char>('a' + route % 26)));
  // Nobody reads the other side yet, so this returns only if the bridge and the sockets between
  // them take in the whole stream.
  send_all(pair.old_agent_.get(), sent);
  pair.old_agent_.reset();
  // The extra byte keeps the read going to the end of the stream, so late or surplus bytes would
  // show up in the size.
  const std::string received = recv_exact(pair.new_agent_.get(), sent.size() + 1);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the frames arrive whole and in order";
  EXPECT_EQ(pair.wait_failure(), "failed to fill whole buffer");
}

TEST(RelayBridge, connect_refusals) {
  testsupport::TempDir root;
  // The same slot twice, an unknown slot, an empty one, and "ab", which joins two valid names. The
  // run directory does not exist yet, so the error also shows that the slots are checked before
  // any socket is tried.
  for (auto [from, to] : {std::pair{"a", "a"}, std::pair{"a", "c"}, std::pair{"", "b"}, std::pair{"b", "ab"}})
    EXPECT_EQ(testsupport::error_of(relay::Bridge::connect(root.path(), from, to)),
              "relay bridge must connect two distinct fixed Agent slots");
  fs::create_directory(root / "run");
  EXPECT_EQ(testsupport::error_of(relay::Bridge::connect(root.path(), "a", "b")),
            "failed to connect to old relay socket: No such file or directory (os error 2)");
  // Only slot b listens now. With b as the old side its connect succeeds, and the failure moves on
  // to the new side.
  auto listener = listen_at(root / "run/agent-b.relay.sock");
  EXPECT_EQ(testsupport::error_of(relay::Bridge::connect(root.path(), "b", "a")),
            "failed to connect to new relay socket: No such file or directory (os error 2)");
}

TEST(RelayBridge, an_agent_that_takes_no_connection_never_holds_the_caller) {
  // The new Agent listens but takes nothing: its queue of connections is full.
  for (const bool takes_it_later : {false, true}) {
    SCOPED_TRACE(takes_it_later ? "takes it later" : "never takes it");
    RelayPair pair;
    // Calling listen again on a listening socket changes its backlog. On Linux a backlog of 0
    // still leaves room for one waiting connection, which the filler takes below, so the bridge's
    // own connect has to wait.
    ASSERT_EQ(::listen(pair.new_listener_.get(), 0), 0);
    UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (pair.root_ / "run/agent-b.relay.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    // The clock starts before the connect call, so the bridge's own time limit cannot end earlier
    // than 3 seconds on this clock.
    const auto began = std::chrono::steady_clock::now();
    auto bridge = relay::Bridge::connect(pair.root_.path(), "a", "b");
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    pair.bridge_ = std::move(*bridge);
    pair.old_agent_ = UniqueFd(::accept4(pair.old_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(pair.old_agent_.valid());
    if (!takes_it_later) {
      EXPECT_EQ(pair.wait_failure(), "failed to connect to new relay socket: Connection timed out (os error 110)");
      // The default bound is 3 s; the upper limit leaves room for a loaded
      // machine.
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_GE(took, std::chrono::seconds(3));
      EXPECT_LT(took, std::chrono::seconds(9));
      EXPECT_TRUE(sees_end(pair.old_agent_.get()));
      continue;
    }
    // The connection is still pending here, and pending is not a failure.
    EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
    // The first accept takes the filler's connection and so frees the queue for the bridge. The
    // second blocks until the bridge's own connection arrives; mixing up the two would leave the
    // test talking to the filler.
    UniqueFd taken(::accept4(pair.new_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    pair.new_agent_ = UniqueFd(::accept4(pair.new_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(pair.new_agent_.valid());
    const std::string to_new = frame_bytes(9 + 2, 7, 0, "hi");
    send_all(pair.old_agent_.get(), to_new);
    EXPECT_EQ(recv_exact(pair.new_agent_.get(), to_new.size()), to_new);
    const std::string to_old = frame_bytes(9 + 2, 8, 1, "yo");
    send_all(pair.new_agent_.get(), to_old);
    EXPECT_EQ(recv_exact(pair.old_agent_.get(), to_old.size()), to_old);
    EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
  }
}

TEST(RelayBridge, forwards_frames_split_across_reads_at_every_boundary) {
  RelayPair pair;
  pair.connect_bridge();
  const std::string first = frame_bytes(9 + 3, 1, 0, "abc");
  const std::string second = frame_bytes(9, 2, 0, "");
  // Eight different bytes in the route reveal a route that was reordered or joined wrongly after a
  // split.
  const std::string third = frame_bytes(9 + 5, 0x0102030405060708, 0, "hello");
  const std::string stream = first + second + third;
  // The frames take 16, 13 and 18 bytes, so they end at 16, 29 and 47.
  const std::size_t ends[] = {first.size(), first.size() + second.size(), stream.size()};
  // The bytes of the frames that are whole within the first `size` bytes.
  auto whole_within = [&](std::size_t size) {
    // The ends are in rising order, so the last one that fits wins; before the first frame is
    // complete the answer is 0.
    std::size_t whole = 0;
    for (std::size_t end : ends)
      if (end <= size) whole = end;
    return whole;
  };
  for (std::size_t split = 1; split < stream.size(); ++split) {
    send_all(pair.old_agent_.get(), stream.substr(0, split));
    // Without this wait both parts could arrive in one read and the split would go untested.
    wait_consumed(pair.old_agent_.get());
    // With a split at 20, the first frame's 16 bytes must come through before the rest is sent,
    // and 4 bytes of the second stay in the bridge. The other 31 bytes follow after the second
    // send. With a split below 16, nothing is read at this point.
    const std::size_t early = whole_within(split);
    EXPECT_EQ(recv_exact(pair.new_agent_.get(), early), stream.substr(0, early)) << "split at " << split;
    send_all(pair.old_agent_.get(), stream.substr(split));
    EXPECT_EQ(recv_exact(pair.new_agent_.get(), stream.size() - early), stream.substr(early)) << "split at " << split;
  }
  // One byte per read: every boundary at once.
  for (char byte : stream) {
    send_all(pair.old_agent_.get(), std::string(1, byte));
    wait_consumed(pair.old_agent_.get());
  }
  EXPECT_EQ(recv_exact(pair.new_agent_.get(), stream.size()), stream);
  EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
}

TEST(RelayBridge, forwards_a_largest_frame_between_small_ones) {
  RelayPair pair;
  pair.connect_bridge();
  // Small frames first, so the largest frame starts part-way into a read and
  // must be gathered whole across the end of what was held before.
  std::string stream;
  for (std::uint64_t route = 1; route <= 50; ++route)
    stream += frame_bytes(static_cast<std::uint32_t>(9 + route * 37), route, 1, std::string(route * 37, 'a'));
  // An empty payload makes this just the 13-byte header with the full length in it; the loop below
  // appends the payload. The 50 small frames before it take 47,825 bytes.
  std::string largest = frame_bytes(relay::max_frame_length, 99, 1, "");
  // The values run through all 256 bytes before they repeat, so a lost or doubled byte shifts the
  // pattern and shows.
  for (std::size_t i = 0; i < relay::max_frame_length - 9; ++i) largest.push_back(static_cast<char>(i * 7 + 3));
  stream += largest + frame_bytes(9 + 1, 100, 1, "z") + largest;
  // Writing and reading must run side by side: the stream is larger than the sockets can be relied
  // on to hold, and a single thread would block in the send.
  std::thread writer([&] { send_all(pair.new_agent_.get(), stream); });
  EXPECT_TRUE(recv_exact(pair.old_agent_.get(), stream.size()) == stream) << "the frames arrive byte for byte";
  writer.join();
  EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
}

TEST(RelayBridge, frames_that_wrap_around_the_held_bytes_arrive_whole_in_both_directions) {
  RelayPair pair;
  pair.connect_bridge();
  // Frames of 3 MiB and odd small sizes: while a slow reader drains one, the
  // next arrive into the room it leaves, so frames, and their length fields,
  // run across the end of the held bytes and on at the front.
  const auto stream_of = [](std::uint8_t direction) {
    std::string stream;
    for (std::uint64_t route = 1; route <= 7; ++route) {
      // Odd routes get 3 MiB plus the route, 3,145,729 bytes for route 1, and even routes get
      // about a thousand, 1,006 for route 2. The uneven sizes move each frame's start to a
      // different place in the held bytes.
      const std::size_t payload = route % 2 == 1 ? 3 * 1'048'576 + route : 1'000 + route * 3;
      std::string frame = frame_bytes(static_cast<std::uint32_t>(9 + payload), route, direction, "");
      // The content depends on position, route and direction, so bytes from another frame or from
      // the opposite stream do not match.
      for (std::size_t i = 0; i < payload; ++i) frame.push_back(static_cast<char>(i * 13 + route + direction));
      stream += frame;
    }
    return stream;
  };
  const std::string to_new = stream_of(0);
  const std::string to_old = stream_of(1);
  const auto slow_read = [](int fd, std::size_t size) {
    std::string out;
    while (out.size() < size) {
      // At most 64 KiB is taken at a time. An empty piece means the stream ended early; the loop
      // must stop there or it would spin forever.
      const std::string piece = recv_exact(fd, std::min<std::size_t>(65'536, size - out.size()));
      if (piece.empty()) break;
      out += piece;
    }
    return out;
  };
  // Two writers and two readers run at once, so each direction keeps moving while the other is
  // full. The main thread is the reader on the new side.
  std::thread old_writer([&] { send_all(pair.old_agent_.get(), to_new); });
  std::thread new_writer([&] { send_all(pair.new_agent_.get(), to_old); });
  std::string at_old;
  std::thread old_reader([&] { at_old = slow_read(pair.old_agent_.get(), to_old.size()); });
  EXPECT_TRUE(slow_read(pair.new_agent_.get(), to_new.size()) == to_new) << "old to new, byte for byte";
  // The join comes before the comparison because at_old is written by that thread.
  old_reader.join();
  EXPECT_TRUE(at_old == to_old) << "new to old, byte for byte";
  old_writer.join();
  new_writer.join();
  EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
}

TEST(RelayBridge, forwards_good_frames_read_together_with_a_bad_one_then_fails) {
  const std::string good = frame_bytes(9 + 2, 7, 0, "ok") + frame_bytes(9, 8, 0, "");
  struct Case {
    std::string bad;
    std::string failure;
  };
  // Direction 2 is no direction at all, while 1 is a real one coming from the wrong side, hence
  // the two different errors.
  const Case cases[] = {
      {frame_bytes(8, 5, 0, ""), "invalid relay frame size"},
      {frame_bytes(relay::max_frame_length + 1, 5, 0, ""), "invalid relay frame size"},
      {frame_bytes(10, 5, 2, "x"), "invalid relay direction"},
      {frame_bytes(10, 5, 1, "x"), "relay route identity/direction mismatch"},
      {frame_bytes(10, 0, 0, "x"), "relay route identity/direction mismatch"},
  };
  for (const Case& c : cases) {
    RelayPair pair;
    pair.connect_bridge();
    // One send: the bridge reads the good frames and the bad one together.
    send_all(pair.old_agent_.get(), good + c.bad + good);
    // The two good frames take 15 + 13 = 28 bytes, and asking for 29 waits for the end of the
    // stream. Neither the bad frame nor the good ones behind it may come through.
    EXPECT_EQ(recv_exact(pair.new_agent_.get(), good.size() + 1), good) << c.failure;
    EXPECT_EQ(pair.wait_failure(), c.failure);
    EXPECT_TRUE(sees_end(pair.old_agent_.get()));
  }
}

TEST(RelayBridge, an_idle_direction_sleeps_through_the_other_directions_traffic) {
  RelayPair pair;
  // The threads that appear between this snapshot and the next one are taken to be the bridge's
  // copiers.
  const auto before_bridge = voluntary_switches();
  pair.connect_bridge();
  const auto start = voluntary_switches();
  std::vector<std::string> copiers;
  for (const auto& [thread, _] : start)
    if (!before_bridge.contains(thread)) copiers.push_back(thread);
  ASSERT_EQ(copiers.size(), 2u);
  // Frame by frame, so that each one the new Agent takes in frees the
  // bridge's send buffer while the new-to-old direction waits for input.
  const std::string one = frame_bytes(9 + 1, 3, 0, "p");
  // The busy direction has to wait for input again and again over 2000 exchanges. A direction that
  // woke along with it would collect far more than the 100 switches allowed below.
  for (int i = 0; i < 2000; ++i) {
    send_all(pair.old_agent_.get(), one);
    ASSERT_EQ(recv_exact(pair.new_agent_.get(), one.size()), one);
  }
  const auto end = voluntary_switches();
  long quietest = LONG_MAX;
  // The smaller increase of the two belongs to the idle direction, so the test need not know which
  // thread serves which side. Both threads must still be running, since at throws for one that has
  // gone.
  for (const auto& thread : copiers) quietest = std::min(quietest, end.at(thread) - start.at(thread));
  EXPECT_LT(quietest, 100) << "the idle direction woke for the other one's frames";
  EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
}

namespace {

// Fills the queue of connections of the slot's relay socket, so that a
// connect to it does not complete: the listener takes one waiting
// connection, and this one holds that room. The filling connection.
UniqueFd fill_queue(RelayPair& pair, const UniqueFd& listener, const char* slot) {
  EXPECT_EQ(::listen(listener.get(), 0), 0);
  UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const fs::path path = pair.root_ / "run" / (std::string("agent-") + slot + ".relay.sock");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return filler;
}

using BridgeState = relay::Bridge::State;

}  // namespace

TEST(RelayBridge, is_up_at_once_when_both_agents_take_the_connection_and_failed_once_a_side_closes) {
  RelayPair pair;
  pair.connect_bridge();
  EXPECT_EQ(pair.bridge_->state(), BridgeState::up);
  EXPECT_TRUE(pair.bridge_->came_up());
  // Closing one Agent moves the state from up to failed, while came_up keeps its answer. That is
  // how a broken link is told apart from one that was never made.
  pair.new_agent_.reset();
  EXPECT_TRUE(pair.wait_failure().has_value());
  EXPECT_EQ(pair.bridge_->state(), BridgeState::failed);
  EXPECT_TRUE(pair.bridge_->came_up()) << "a bridge that failed once up did not fail to connect";
}

TEST(RelayBridge, connects_until_its_own_bound_and_then_fails_without_having_come_up) {
  struct Case {
    const char* slot;
    const char* failure;
  };
  // Either side may be the slow one. A full queue still yields a bridge that fails later, unlike a
  // missing socket, which connect refuses directly.
  const Case cases[] = {
      {"b", "failed to connect to new relay socket: Connection timed out (os error 110)"},
      {"a", "failed to connect to old relay socket: Connection timed out (os error 110)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    RelayPair pair;
    const UniqueFd& listener = std::string_view(c.slot) == "a" ? pair.old_listener_ : pair.new_listener_;
    const UniqueFd filler = fill_queue(pair, listener, c.slot);
    const auto began = std::chrono::steady_clock::now();
    auto bridge = relay::Bridge::connect(pair.root_.path(), "a", "b", std::chrono::milliseconds(300));
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    // The call must return before the 300 ms limit given to the bridge, or the waiting would have
    // happened in the caller.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300)) << "the caller does not wait";
    pair.bridge_ = std::move(*bridge);
    EXPECT_EQ(pair.bridge_->state(), BridgeState::connecting);
    EXPECT_EQ(pair.bridge_->failure(), std::nullopt);
    EXPECT_EQ(pair.wait_failure(), c.failure);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    EXPECT_EQ(pair.bridge_->state(), BridgeState::failed);
    EXPECT_FALSE(pair.bridge_->came_up());
  }
}

TEST(RelayBridge, connecting_turns_up_once_the_agent_takes_the_connection) {
  RelayPair pair;
  const UniqueFd filler = fill_queue(pair, pair.new_listener_, "b");
  // The limit of 30 seconds lies well beyond the sleep and the 10-second wait below, so it cannot
  // end the connection attempt during the test.
  auto bridge = relay::Bridge::connect(pair.root_.path(), "a", "b", std::chrono::seconds(30));
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  pair.bridge_ = std::move(*bridge);
  pair.old_agent_ = UniqueFd(::accept4(pair.old_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // Gives a bridge that wrongly reports up with one side missing the time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pair.bridge_->state(), BridgeState::connecting);
  EXPECT_FALSE(pair.bridge_->came_up());
  // Removes the filler's connection, which makes room in the queue. The bridge must then turn up
  // before its own connection is accepted, because a connect completes as soon as it is queued.
  UniqueFd taken(::accept4(pair.new_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(testsupport::wait_until([&] { return pair.bridge_->state() == BridgeState::up; }, std::chrono::seconds(10)));
  EXPECT_TRUE(pair.bridge_->came_up());
  pair.new_agent_ = UniqueFd(::accept4(pair.new_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const std::string to_new = frame_bytes(9 + 2, 7, 0, "up");
  send_all(pair.old_agent_.get(), to_new);
  EXPECT_EQ(recv_exact(pair.new_agent_.get(), to_new.size()), to_new);
}

TEST(RelayBridge, a_connecting_bridge_is_dropped_promptly) {
  RelayPair pair;
  const UniqueFd filler = fill_queue(pair, pair.new_listener_, "b");
  auto bridge = relay::Bridge::connect(pair.root_.path(), "a", "b", std::chrono::seconds(60));
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  const auto began = std::chrono::steady_clock::now();
  // Resets the unique_ptr inside the result, which destroys the bridge. Its 60-second connect
  // attempt has to be broken off instead of waited out.
  bridge->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}
