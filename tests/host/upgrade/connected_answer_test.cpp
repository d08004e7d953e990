// Whether the serving Agent's cloud connection is "connected", as the
// upgrade coordinator asks it: a real test Agent in slot "a", on a manual
// clock. The answer of a probe is reused while nothing changed, and only
// then: each case changes one thing between two questions and expects a
// second "status.get" (and its answer) or none.
#include "upgrade/connected_answer.hpp"

#include <algorithm>
#include <functional>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "supervisor/host.hpp"
#include "supervisor/supervisor.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using layout::Slot;

Value cloud(const char* state) { return {{"result", {{"agent", {{"cloud", {{"state", state}}}}}}}}; }
const Value status_changed = {{"jsonrpc", "2.0"}, {"method", "status.changed"}, {"params", Value::object()}};

class ConnectedAnswerTest : public testsupport::AgentFixture {
 protected:
  ~ConnectedAnswerTest() override {
    auto sup = host_.supervisor.lock();
    (void)sup->stop(supervisor::StopMode::force);
  }
  // Starts the Agent of slot "a" with `status_get` as its "status.get"
  // answers, one per call (the last one repeated); "traffic_control.get"
  // sends a "status.changed" notice before its answer.
  void serve(Value status_get) {
    agent_.script("a", Value{{"methods",
                              {{"status.get", std::move(status_get)},
                               {"traffic_control.get", {{"before", {status_changed}}, {"result", {{"ok", true}}}}}}}});
    auto sup = host_.supervisor.lock();
    ASSERT_EQ(sup->start_slot(Slot::a, "2.3.4", ""), kestrune::Status());
  }
  [[nodiscard]] std::size_t probes() const {
    const auto methods = agent_.methods("a");
    return static_cast<std::size_t>(std::ranges::count(methods, "status.get"));
  }

  kestrune::ManualTime time_;
  supervisor::Host host_{supervisor::Paths::for_data_root(testsupport::test_agent_program(), root_.path())};
};

struct Case {
  const char* name;
  // "status.get" answers, one per call.
  Value answers;
  // What happens between the two questions.
  std::function<void(ConnectedAnswerTest&, kestrune::ManualTime&, supervisor::Host&)> between;
  // The second answer, and whether it came from a second probe.
  bool second;
  bool probed_again;
};

TEST_F(ConnectedAnswerTest, an_answer_is_reused_only_while_nothing_changed_for_less_than_thirty_seconds) {
  const auto nothing = [](ConnectedAnswerTest&, kestrune::ManualTime&, supervisor::Host&) {};
  const Value connected_then_offline = Value::array({cloud("connected"), cloud("offline")});
  const Value failed = {{"error", {{"code", -5}, {"message", "status unavailable"}}}};
  const Value late = {{"delay_ms", 30000}, {"result", cloud("connected")["result"]}};
  const std::vector<Case> cases{
      {"nothing changed, a moment short of 30 s", connected_then_offline,
       [](auto&, auto& time, auto&) { time.advance(29'999ms); }, true, false},
      {"30 s went by", connected_then_offline, [](auto&, auto& time, auto&) { time.advance(30s); }, false, true},
      {"the Agent notified a status change", connected_then_offline,
       [](auto&, auto&, auto& host) {
         auto sup = host.supervisor.lock();
         ASSERT_TRUE(sup->call_slot(Slot::a, "traffic_control.get", Value::object()).has_value());
       },
       false, true},
      {"the status revision moved", connected_then_offline,
       [](auto&, auto&, auto& host) { host.status_revision->advance(); }, false, true},
      {"the first probe failed", Value::array({failed, cloud("connected")}), nothing, true, true},
      {"the first probe timed out", Value::array({late, cloud("connected")}), nothing, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    const std::size_t before = probes();
    // Far shorter than the late answer's delay, long enough for the others
    // on a loaded machine.
    upgrade::ConnectedAnswer answer(3s);
    EXPECT_EQ(answer.ask(host_, time_.steady()), c.answers[0] == cloud("connected"));
    EXPECT_EQ(probes(), before + 1);
    c.between(*this, time_, host_);
    EXPECT_EQ(answer.ask(host_, time_.steady()), c.second);
    EXPECT_EQ(probes(), before + (c.probed_again ? 2 : 1));
    // The next case starts from a fresh Agent.
    auto sup = host_.supervisor.lock();
    ASSERT_EQ(sup->stop(supervisor::StopMode::force), kestrune::Status());
  }
}

}  // namespace
