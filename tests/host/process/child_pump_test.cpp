/*
 * Runs the pump against a real helper process whose arguments set how much it writes, its exit
 * code, or that it stays. Each test starts the child, takes its two output pipes, fills a PumpPlan
 * with pipes, sinks and deadline, and checks how the pump ended. Stopping a child the pump did not
 * see through to its exit is left to the test.
 */
#include "process/child_pump.hpp"

#include <string>

#include "process/owned_command.hpp"
#include "support/test_support.hpp"

using namespace owned_command;
using namespace std::chrono_literals;

namespace {

// The plan points at these pipes, so a Running must outlive the pump call that uses them.
struct Running {
  OwnedCommand owned;
  Pipe out;
  Pipe err;
};

Running start(const std::vector<std::string>& steps) {
  Command command(testsupport::test_program("proc_child"));
  command.args(steps).set_stdin(Stdio::null).set_stdout(Stdio::piped).set_stderr(Stdio::piped);
  auto owned = OwnedCommand::spawn(command);
  // Throws because the ASSERT macros work only in functions returning void.
  if (!owned) throw std::runtime_error(owned.error());
  // The pipes are taken out before the command itself is moved into the result.
  Pipe out = owned->child().take_stdout();
  Pipe err = owned->child().take_stderr();
  return Running{std::move(*owned), std::move(out), std::move(err)};
}

}  // namespace

// Both streams arrive whole, in several blocks each, beside the exit status;
// a sink that refuses ends the pump with its own text while the child is
// left to its owner.
TEST(ChildPump, hands_each_stream_whole_to_its_sink_and_ends_on_a_sinks_failure) {
  struct Case {
    const char* name;
    std::size_t out_cap;
    bool succeeds;
  };
  // The child writes 200,000 bytes to stdout, which fit under 300,000 but not under 150,000. Its
  // 70,000 bytes of stderr stay below their cap in both cases, so only stdout can cause the
  // failure.
  for (const Case& c : {Case{"both streams whole", 300'000, true}, Case{"stdout past its cap", 150'000, false}}) {
    SCOPED_TRACE(c.name);
    Running run = start({"--out", "200000", "--err", "70000", "--exit", "3"});
    std::string out;
    std::string err;
    PumpPlan plan;
    plan.out = &run.out;
    plan.on_out = capped_sink(out, c.out_cap);
    plan.err = &run.err;
    plan.on_err = capped_sink(err, 100'000);
    plan.deadline = std::chrono::steady_clock::now() + 60s;
    auto pumped = pump(run.owned.child(), plan);
    if (!c.succeeds) {
      ASSERT_FALSE(pumped.has_value());
      EXPECT_EQ(pumped.error(), "helper process output exceeded limit");
      EXPECT_LE(out.size(), c.out_cap);
      EXPECT_TRUE(run.owned.stop().has_value());
      continue;
    }
    ASSERT_TRUE(pumped.has_value()) << pumped.error();
    EXPECT_EQ(pumped->end, PumpEnd::finished);
    EXPECT_TRUE(pumped->streams_ended());
    ASSERT_TRUE(pumped->status.has_value());
    EXPECT_EQ(pumped->status->code(), 3);
    EXPECT_EQ(out, std::string(200'000, 'x'));
    EXPECT_EQ(err, std::string(70'000, 'x'));
  }
}

// A child that neither writes nor exits: the deadline ends the pump, and
// `leaving` ends it sooner; either way the child still runs.
TEST(ChildPump, the_deadline_or_leaving_ends_it_with_the_child_still_running) {
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leaving" : "deadline");
    Running run = start({"--stay"});
    std::string out;
    std::string err;
    PumpPlan plan;
    plan.out = &run.out;
    plan.on_out = capped_sink(out, 1024);
    plan.err = &run.err;
    plan.on_err = capped_sink(err, 1024);
    // When leaving is tested the deadline is far off, so that it cannot be what ends the pump.
    plan.deadline = std::chrono::steady_clock::now() + (leave ? 60s : 300ms);
    if (leave) {
      int asked = 0;
      // The lambda keeps its own copy of the counter, which outlives this block: three calls
      // answer false and the fourth true.
      plan.leaving = [asked]() mutable { return ++asked > 3; };
      plan.leaving_step = 10ms;
    }
    auto pumped = pump(run.owned.child(), plan);
    ASSERT_TRUE(pumped.has_value()) << pumped.error();
    EXPECT_EQ(pumped->end, leave ? PumpEnd::left : PumpEnd::timed_out);
    // No exit status was collected, so the owner still has a child to stop.
    EXPECT_FALSE(pumped->status.has_value());
    EXPECT_TRUE(run.owned.stop().has_value());
  }
}
