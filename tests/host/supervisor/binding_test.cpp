// Device binding through a Supervisor that runs test Agents.
#include "supervisor/binding.hpp"

#include "supervisor/supervisor.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::json::Value;
using supervisor::Paths;
using supervisor::StopMode;
using supervisor::Supervisor;
using testsupport::error_of;

// The tests script the replies of a slot's Agent before starting it, then look at the calls it
// recorded to see which slot received the token.
class BindingTest : public testsupport::AgentFixture {
 protected:
  ~BindingTest() override {
    // The supervisor of the test body is already destroyed at this point, so a new one on the same
    // data root force-stops the Agents left running. root_ belongs to the base class and is still
    // alive here.
    auto cleanup = Supervisor::without_connections(paths());
    (void)cleanup.stop(StopMode::force);
  }
  [[nodiscard]] Paths paths() const { return Paths::for_data_root(testsupport::test_agent_program(), root_.path()); }
  // Keeps the params of device.bind alone, in the order of the calls, so routing.state requests do
  // not disturb the counts.
  std::vector<Value> bind_params(const std::string& slot) const {
    std::vector<Value> params;
    for (const auto& call : agent_.calls(slot))
      if (call["method"] == "device.bind") params.push_back(call["params"]);
    return params;
  }
  // state becomes the answer to routing.state, and a bind is answered with success.
  static Value routing(const Value& state) {
    return Value{{"routing.state", {{"result", state}}}, {"device.bind", {{"result", {{"ok", true}}}}}};
  }

};

TEST_F(BindingTest, goes_to_the_slot_whose_routing_is_enabled_or_frozen) {
  // Slot a gives enabled as the text "true" and slot b gives frozen as a real boolean. With both
  // running, the second token goes to b.
  agent_.script("a", Value{{"methods", routing(Value{{"enabled", "true"}})}});
  agent_.script("b", Value{{"methods", routing(Value{{"frozen", true}})}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  EXPECT_EQ(supervisor::bind_with_confirmation(sup, "\t one \n", std::nullopt), kestrune::Status());
  // The blanks around the token are gone, and std::nullopt leaves reauthorize_confirmed out. An
  // explicit false is sent, as the second bind shows.
  EXPECT_EQ(bind_params("a"), std::vector<Value>{Value({{"enrollment_token", "one"}})});

  fs::create_directories(root_ / "agent" / "b");
  fs::create_symlink(testsupport::test_agent_program(), root_ / "agent" / "b" / "kestrune-agent");
  ASSERT_EQ(sup.start_standby("b", "2.3.4", ""), kestrune::Status());
  EXPECT_EQ(supervisor::bind_with_confirmation(sup, "two", false), kestrune::Status());
  EXPECT_EQ(bind_params("a").size(), 1u);
  EXPECT_EQ(bind_params("b"), std::vector<Value>{Value({{"enrollment_token", "two"}, {"reauthorize_confirmed", false}})});
}

TEST_F(BindingTest, follows_the_routing_state_over_the_current_slot) {
  // Slot b serves (current) but reports no routing; the standby in slot a
  // reports routing enabled, so the token goes to slot a.
  fs::create_directories(root_ / "agent" / "b");
  fs::create_symlink(testsupport::test_agent_program(), root_ / "agent" / "b" / "kestrune-agent");
  agent_.script("a", Value{{"methods", routing(Value{{"enabled", true}})}});
  agent_.script("b", Value{{"methods", routing(Value::object())}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start_slot("b", "2.3.4", ""), kestrune::Status());
  ASSERT_EQ(sup.start_standby("a", "2.3.4", ""), kestrune::Status());
  // Without b as the current slot, a token that reached a would not show that routing comes first.
  ASSERT_EQ(sup.current_slot(), layout::Slot::b);
  EXPECT_EQ(supervisor::bind_with_confirmation(sup, "tok", std::nullopt), kestrune::Status());
  EXPECT_EQ(bind_params("a"), std::vector<Value>{Value({{"enrollment_token", "tok"}})});
  EXPECT_TRUE(bind_params("b").empty());
}

TEST_F(BindingTest, checks_in_a_fixed_order) {
  auto empty = Supervisor::without_connections(paths());
  // The token is blank as well, so this error shows that a running service is checked before the
  // token.
  EXPECT_EQ(error_of(supervisor::bind_with_confirmation(empty, "  ", std::nullopt)), "please start the service first");

  agent_.script("a", Value{{"methods", {{"routing.state", {{"error", {{"code", 3}, {"message", "no routing"}}}}}}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  // The Agent's error becomes "message (code n)" and ends the call before a bind is sent.
  EXPECT_EQ(error_of(supervisor::bind_with_confirmation(sup, "tok", std::nullopt)), "no routing (code 3)");
  EXPECT_TRUE(bind_params("a").empty());
}

TEST_F(BindingTest, a_blank_token_sends_nothing) {
  agent_.script("a", Value{{"methods", routing(Value::object())}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  // U+00A0 and U+2003 are blanks outside ASCII, so trimming has to know more than the plain space
  // and tab.
  EXPECT_EQ(error_of(supervisor::bind_with_confirmation(sup, " \u00a0\u2003 ", true)),
            "please enter the one-time binding token generated in the web app");
  EXPECT_TRUE(bind_params("a").empty());
}

TEST_F(BindingTest, an_agent_that_drops_the_bind_is_disconnected) {
  // An empty routing state picks no slot, yet the bind still reaches slot a, the one that serves.
  agent_.script("a", Value{{"methods",
                            {{"routing.state", {{"result", Value::object()}}},
                             {"device.bind", {{"no_reply", true}, {"close", true}}}}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  const std::string text = error_of(supervisor::bind_with_confirmation(sup, "tok", std::nullopt));
  EXPECT_TRUE(text.starts_with("Agent channel disconnected: ")) << text;
  const supervisor::Generation* generation = sup.generation(layout::Slot::a);
  ASSERT_NE(generation, nullptr);
  // The generation stays after the channel is dropped, and its exit_text holds the reason that the
  // error repeats behind its prefix.
  EXPECT_FALSE(generation->channel.has_value());
  EXPECT_EQ("Agent channel disconnected: " + generation->exit_text.value_or(""), text);
  // Its process still lives, so asking it for its routing state fails.
  EXPECT_EQ(error_of(supervisor::bind_with_confirmation(sup, "tok", std::nullopt)),
            "Agent control channel is not connected");
  // The second attempt failed at the routing request, so the count is still one.
  EXPECT_EQ(bind_params("a").size(), 1u);
}

TEST_F(BindingTest, an_agent_silent_past_the_time_out_is_disconnected) {
  // The Agent keeps the channel open and stays silent, so the time-out alone can end the request.
  // The 200 ms passed below keep the test short.
  agent_.script("a", Value{{"methods", {{"routing.state", {{"result", Value::object()}}}, {"device.bind", {{"no_reply", true}}}}}});
  auto sup = Supervisor::without_connections(paths());
  ASSERT_EQ(sup.start("2.3.4", ""), kestrune::Status());
  EXPECT_EQ(error_of(supervisor::bind_with_confirmation(sup, "tok", std::nullopt, std::chrono::milliseconds(200))),
            "Agent channel disconnected: Agent request timed out");
  const supervisor::Generation* generation = sup.generation(layout::Slot::a);
  ASSERT_NE(generation, nullptr);
  // A time-out costs the whole channel and not just the one request, so a later bind needs a new
  // connection.
  EXPECT_FALSE(generation->channel.has_value());
  EXPECT_EQ(generation->exit_text, "Agent request timed out");
}

}  // namespace
