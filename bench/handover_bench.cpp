// One Agent hand-over by the real daemon, from test Agent release X (serving
// two sessions, each busy at its first probe) to release Y published on the
// loopback download server, while 50 relayed streams exchange frames through
// the daemon's relay bridge in both directions (handover_rig.hpp). Each
// frame's payload starts with its stream's sequence number, so the receiving
// side sees any frame lost, repeated or reordered; after it stands the
// moment the frame was written, so the receiving side also sees the time the
// bridge added to each frame (printed as its median and 99th percentile
// beside the lost frames). The streams send from the
// moment the bridge connects until X is told to finish its detach (it exits
// right after); then what is still in flight drains, and the bridge is
// dropped when the daemon promotes Y a tick later.
//
// The time is read from the test Agents' ledgers (CLOCK_MONOTONIC, as this
// program's steady clock): from the call that opens the hand-over to the
// moment the bridge is dropped. The Agents' work inside it is taken out:
// every call from its arrival to its answer, and Y's start from its first
// instruction to its sockets listening. What remains is the daemon's own
// added time. Of that, the hand-over's own schedule takes a known part: five
// ticks (start, a poll that finds both sessions busy, the release, the
// detach, the promotion once X has gone), so four waits for the next tick,
// one of them the release back-off after the first busy poll; the rest is
// the daemon's work, its external commands included. The running of X's
// executable to read its coexistence declaration leaves no ledger line and
// counts as the daemon's. With KESTRUNE_BENCH_TIMELINE set, each hand-over's
// calls are printed to standard error, in milliseconds from its start.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "channel/relay.hpp"
#include "handover_rig.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t streams = 50;
constexpr std::size_t payload_bytes = 1024;
// Each stream sends one frame per period in each direction.
constexpr auto frame_period = 10ms;
constexpr auto handover_limit = 180s;
// The waits this hand-over's schedule holds: the coordinator ticks every
// 250 ms, and the first busy poll of the old sessions defers the next one by
// the first release back-off, 1 s.
constexpr double tick_ms = 250;
constexpr double first_release_backoff_ms = 1000;
constexpr double scheduled_ms = 3 * tick_ms + first_release_backoff_ms;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One direction of the 50 streams: frames written into one end of the
// bridge, read and checked at the other.
struct Direction {
  explicit Direction(std::uint8_t d) : direction(d) {}

  const std::uint8_t direction;
  std::array<std::uint64_t, streams + 1> sent{};
  std::array<std::uint64_t, streams + 1> received{};
  // The sequence number each stream expects next.
  std::array<std::uint64_t, streams + 1> expected{};
  // Frames on no stream, in the wrong direction, repeated or late.
  std::uint64_t disordered = 0;
  // Each received frame's time from its write to its read, in nanoseconds.
  std::vector<std::int64_t> latencies_ns;
  std::string end_of_reading;
  std::atomic<std::int64_t> ended_ns{0};

  // Sends every stream's next frame once per period until `stop`.
  void send(int fd, const std::atomic<bool>& stop) {
    auto next = Clock::now();
    while (!stop.load()) {
      for (std::uint64_t route = 1; route <= streams && !stop.load(); ++route) {
        relay::Frame frame{std::string(payload_bytes, 's'), route, direction};
        const std::uint64_t sequence = sent[route];
        std::memcpy(frame.payload.data(), &sequence, sizeof sequence);
        const std::int64_t written_ns = now_ns();
        std::memcpy(frame.payload.data() + sizeof sequence, &written_ns, sizeof written_ns);
        if (!relay::write_frame(fd, frame)) return;
        ++sent[route];
      }
      next += frame_period;
      std::this_thread::sleep_until(next);
    }
  }

  // Reads frames until the bridge is dropped. A frame that skips ahead
  // counts as received: the ones it skipped are lost.
  void receive(int fd) {
    for (;;) {
      auto frame = relay::read_frame(fd);
      if (!frame) {
        end_of_reading = frame.error();
        ended_ns = now_ns();
        return;
      }
      const std::int64_t read_ns = now_ns();
      std::uint64_t sequence = UINT64_MAX;
      std::int64_t written_ns = read_ns;
      if (frame->payload.size() >= sizeof sequence + sizeof written_ns) {
        std::memcpy(&sequence, frame->payload.data(), sizeof sequence);
        std::memcpy(&written_ns, frame->payload.data() + sizeof sequence, sizeof written_ns);
      }
      if (frame->route_id < 1 || frame->route_id > streams || frame->direction != direction ||
          sequence < expected[frame->route_id]) {
        ++disordered;
        continue;
      }
      ++received[frame->route_id];
      expected[frame->route_id] = sequence + 1;
      latencies_ns.push_back(read_ns - written_ns);
    }
  }

  [[nodiscard]] std::uint64_t total(const std::array<std::uint64_t, streams + 1>& counts) const {
    std::uint64_t sum = 0;
    for (auto n : counts) sum += n;
    return sum;
  }
};

// The `fraction` quantile of `samples` (nearest rank) in milliseconds; 0
// without samples.
double quantile_ms(std::vector<std::int64_t> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
  return static_cast<double>(samples[rank]) / 1e6;
}

struct Interval {
  std::int64_t from;
  std::int64_t to;
};

// Every call's [arrival, answer] in `slot`, answers matched to calls in
// order per process and method.
std::vector<Interval> call_intervals(const testsupport::TestAgentFiles& agents, const std::string& slot,
                                     std::vector<std::pair<std::int64_t, std::string>>* arrivals = nullptr) {
  const auto answers = testsupport::read_jsonl(agents.dir() / ("answers-" + slot + ".jsonl"));
  std::map<std::pair<std::int64_t, std::string>, std::vector<std::int64_t>> answered;
  for (const auto& a : answers)
    answered[{a["pid"].get<std::int64_t>(), a["method"].get<std::string>()}].push_back(a["at_ns"]);
  std::map<std::pair<std::int64_t, std::string>, std::size_t> used;
  std::vector<Interval> out;
  for (const auto& c : agents.calls(slot)) {
    const std::pair<std::int64_t, std::string> key{c["pid"].get<std::int64_t>(),
                                                   c["method"].is_string() ? c["method"].get<std::string>() : ""};
    const std::int64_t at = c["at_ns"];
    if (arrivals != nullptr) arrivals->emplace_back(at, slot + " " + key.second);
    auto& list = answered[key];
    std::size_t& next = used[key];
    while (next < list.size() && list[next] < at) ++next;
    // A call never answered (the process ended) costs the Agent nothing.
    out.push_back({at, next < list.size() ? list[next++] : at});
  }
  return out;
}

// Sums the union of `spans` inside [from, to].
std::int64_t covered(std::vector<Interval> spans, std::int64_t from, std::int64_t to) {
  std::sort(spans.begin(), spans.end(), [](const Interval& a, const Interval& b) { return a.from < b.from; });
  std::int64_t sum = 0;
  std::int64_t reached = from;
  for (const auto& s : spans) {
    const std::int64_t a = std::max(s.from, reached);
    const std::int64_t b = std::min(s.to, to);
    if (b > a) {
      sum += b - a;
      reached = b;
    }
  }
  return sum;
}

struct Timing {
  double handover_ms = 0;
  double agents_ms = 0;
};

// The hand-over's time from the ledgers, from X's first hand-over call to
// `ended_ns`.
Timing timing_of(const bench::HandoverRig& rig, std::int64_t ended_ns) {
  const auto& agents = rig.agents();
  std::vector<std::pair<std::int64_t, std::string>> arrivals;
  std::vector<Interval> work = call_intervals(agents, "a", &arrivals);
  const auto b_calls = call_intervals(agents, "b", &arrivals);
  work.insert(work.end(), b_calls.begin(), b_calls.end());
  const auto starts = agents.starts("b");
  const auto ready = testsupport::read_jsonl(agents.dir() / "ready-b.jsonl");
  if (starts.empty() || ready.empty()) throw std::runtime_error("Y never started");
  work.push_back({starts.front()["at_ns"].get<std::int64_t>(), ready.front()["at_ns"].get<std::int64_t>()});
  // The tick that starts the hand-over asks X for its routing state, then
  // pauses its provider upgrades.
  std::int64_t began = 0;
  for (const auto& c : agents.calls("a")) {
    if (c["method"] == "routing.state") began = c["at_ns"];
    if (c["method"] == "provider.upgrades.pause" && c["params"] == json{{"paused", true}}) break;
  }
  if (began == 0) throw std::runtime_error("no hand-over start in X's ledger");
  const auto ms = [began](std::int64_t at) { return static_cast<double>(at - began) / 1e6; };
  if (std::getenv("KESTRUNE_BENCH_TIMELINE") != nullptr) {
    arrivals.emplace_back(starts.front()["at_ns"].get<std::int64_t>(), "Y starts");
    arrivals.emplace_back(ready.front()["at_ns"].get<std::int64_t>(), "Y listens");
    arrivals.emplace_back(ended_ns, "the bridge is dropped");
    std::sort(arrivals.begin(), arrivals.end());
    for (const auto& [at, what] : arrivals) std::fprintf(stderr, "%10.3f %s\n", ms(at), what.c_str());
  }
  return Timing{ms(ended_ns), static_cast<double>(covered(work, began, ended_ns)) / 1e6};
}

void handover(benchmark::State& state) {
  Timing sum;
  double sent = 0;
  double lost = 0;
  double disordered = 0;
  std::vector<std::int64_t> latencies_ns;
  for (auto _ : state) {
    state.PauseTiming();
    const json sessions = json::array({{{"id", "claude:s1"}, {"busy", 1}}, {{"id", "codex:s2"}, {"busy", 1}}});
    bench::HandoverRig rig(json{{"sessions", sessions}});
    state.ResumeTiming();
    rig.publish_y();
    auto [old_end, new_end] = rig.accept_bridge(std::chrono::seconds(240));
    Direction to_new(0);
    Direction to_old(1);
    std::atomic<bool> stop{false};
    std::thread send_new([&] { to_new.send(old_end.get(), stop); });
    std::thread send_old([&] { to_old.send(new_end.get(), stop); });
    std::thread read_new([&] { to_new.receive(new_end.get()); });
    std::thread read_old([&] { to_old.receive(old_end.get()); });
    const fs::path x_calls = rig.agents().dir() / "calls-a.jsonl";
    std::string failure;
    try {
      bench::wait_for([&] { return testsupport::read_file(x_calls).find("\"detach.finish\"") != std::string::npos; },
                      "X to finish its detach", std::chrono::duration_cast<std::chrono::seconds>(handover_limit));
      stop = true;
      bench::wait_for([&] { return to_new.ended_ns != 0 && to_old.ended_ns != 0; }, "the bridge to be dropped");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    stop = true;
    ::shutdown(old_end.get(), SHUT_RDWR);
    ::shutdown(new_end.get(), SHUT_RDWR);
    for (auto* t : {&send_new, &send_old, &read_new, &read_old}) t->join();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const std::int64_t ended = std::min(to_new.ended_ns, to_old.ended_ns);
    state.PauseTiming();
    bench::wait_for([&] { return testsupport::read_file(rig.root() / "agent/current") == "b\n"; }, "Y to be current");
    const Timing t = timing_of(rig, ended);
    sum.handover_ms += t.handover_ms;
    sum.agents_ms += t.agents_ms;
    for (const auto* d : {&to_new, &to_old}) {
      sent += static_cast<double>(d->total(d->sent));
      lost += static_cast<double>(d->total(d->sent)) - static_cast<double>(d->total(d->received));
      disordered += static_cast<double>(d->disordered);
      latencies_ns.insert(latencies_ns.end(), d->latencies_ns.begin(), d->latencies_ns.end());
    }
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["handover_ms"] = sum.handover_ms / n;
  state.counters["agents_ms"] = sum.agents_ms / n;
  const double daemon_ms = (sum.handover_ms - sum.agents_ms) / n;
  state.counters["daemon_ms"] = daemon_ms;
  state.counters["scheduled_ms"] = scheduled_ms;
  state.counters["daemon_beyond_schedule_ms"] = daemon_ms - scheduled_ms;
  state.counters["frames_sent"] = sent / n;
  state.counters["frames_lost"] = lost / n;
  state.counters["frames_disordered"] = disordered / n;
  // The time the daemon's bridge added to each relayed frame, over every
  // frame of every hand-over of the round.
  state.counters["frame_added_latency_p50_ms"] = quantile_ms(latencies_ns, 0.50);
  state.counters["frame_added_latency_p99_ms"] = quantile_ms(latencies_ns, 0.99);
}

const int registered = [] {
  bench::register_rounds("handover_50_streams", {{"ours", handover}},
                         [](benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kMillisecond); });
  return 0;
}();

}  // namespace
