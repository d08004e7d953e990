// The line reader over real socket pairs, with a budget shared by readers.
#include "platform/unix_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "support/test_support.hpp"

namespace {

namespace us = kestrune::unix_socket;
using Outcome = us::LineReader::Outcome;

struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    writer = us::Fd(fds[0]);
    reader = us::Fd(fds[1]);
  }
  us::Fd writer;
  us::Fd reader;
};

TEST(LineReader, readers_sharing_a_budget_hold_no_more_than_it_together) {
  constexpr std::size_t limit = 10'000;
  kestrune::ByteBudget budget(limit);
  Pair first_pair;
  Pair second_pair;
  auto first = std::make_unique<us::LineReader>(first_pair.reader.get(), budget);
  auto second = std::make_unique<us::LineReader>(second_pair.reader.get(), budget);

  // The first holds 6,000 bytes of a line that is not finished yet.
  ASSERT_TRUE(us::write_all(first_pair.writer, std::string(6'000, 'a')));
  first_pair.writer.reset();
  EXPECT_EQ(first->read_line(limit).outcome, Outcome::line);  // ends at end of stream
  EXPECT_EQ(budget.used(), 0u);                               // handed out, nothing held

  Pair third_pair;
  first = std::make_unique<us::LineReader>(third_pair.reader.get(), budget);
  ASSERT_TRUE(us::write_all(third_pair.writer, std::string(6'000, 'b') + "\n" + std::string(1'000, 'c')));
  auto line = first->read_line(limit);
  ASSERT_EQ(line.outcome, Outcome::line);
  EXPECT_EQ(line.line.size(), 6'001u);
  EXPECT_EQ(budget.used(), 1'000u);  // the start of the next line stays held

  // The second would pass the limit with its 9,500 bytes: the read that
  // would do so fails and takes nothing.
  ASSERT_TRUE(us::write_all(second_pair.writer, std::string(9'500, 'd')));
  second_pair.writer.reset();
  auto refused = second->read_line(limit);
  EXPECT_EQ(refused.outcome, Outcome::error);
  EXPECT_EQ(refused.err, ENOBUFS);
  EXPECT_LE(budget.used(), limit);

  // Readers that go away give their shares back.
  first.reset();
  second.reset();
  EXPECT_EQ(budget.used(), 0u);
}

// A buffer grows in doubling steps, so it holds up to twice the bytes of its
// line: the budget pays for what it holds.
TEST(LineReader, a_partial_line_is_charged_the_memory_its_buffer_holds) {
  constexpr std::size_t limit = 48 * 1024;
  kestrune::ByteBudget budget(limit);
  Pair pair;
  us::LineReader reader(pair.reader.get(), budget);
  // Under the limit by its length, over it by its buffer (64 KiB).
  ASSERT_TRUE(us::write_all(pair.writer, std::string(40'000, 'a')));
  pair.writer.reset();
  auto refused = reader.read_line(1'048'576);
  EXPECT_EQ(refused.outcome, Outcome::error);
  EXPECT_EQ(refused.err, ENOBUFS);
  EXPECT_LE(budget.used(), limit);
}

TEST(LineReader, a_long_line_handed_out_gives_its_memory_back) {
  kestrune::ByteBudget budget(1'048'576);
  Pair pair;
  us::LineReader reader(pair.reader.get(), budget);
  ASSERT_TRUE(us::write_all(pair.writer, std::string(150'000, 'a') + "\n" + std::string(100, 'b')));
  auto line = reader.read_line(1'048'576);
  ASSERT_EQ(line.outcome, Outcome::line);
  EXPECT_EQ(line.line.size(), 150'001u);
  EXPECT_LT(budget.used(), 1'000u);
  pair.writer.reset();
  EXPECT_EQ(reader.read_line(1'048'576).line, std::string(100, 'b'));
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ByteBudget, shares_move_and_give_back_once) {
  kestrune::ByteBudget budget(100);
  kestrune::ByteBudget::Share a(budget);
  EXPECT_TRUE(a.resize(60));
  kestrune::ByteBudget::Share b(budget);
  EXPECT_FALSE(b.resize(41));
  EXPECT_TRUE(b.resize(40));
  EXPECT_EQ(budget.used(), 100u);
  {
    kestrune::ByteBudget::Share moved(std::move(a));
    EXPECT_EQ(budget.used(), 100u);
  }
  EXPECT_EQ(budget.used(), 40u);
  b = kestrune::ByteBudget::Share();
  EXPECT_EQ(budget.used(), 0u);
  kestrune::ByteBudget::Share unbounded;
  EXPECT_TRUE(unbounded.resize(1'000'000));
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
