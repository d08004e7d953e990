/*
 * Keeps recent faults and restart attempts in memory and starts background threads that send
 * beacons about them. upgrade_at counts an attempt where one applies and hands the fault to
 * observe, which records it and decides whether a beacon is due; deliver_beacon then checks the
 * device again on its own thread. preview builds a report from the same records. They sit behind
 * one lock, and when it is poisoned they are left untouched.
 */
#include "diagnostics/monitor.hpp"

#include <array>
#include <utility>

#include "diagnostics/report.hpp"
#include "diagnostics/upload.hpp"
#include "foundation/service_log.hpp"

namespace diagnostics {
namespace {

using kestrune::fail;
using kestrune::json::Value;

constexpr std::string_view text_unavailable = "diagnostic records unavailable";
constexpr std::string_view beacon_thread_name = "service-beacon";
constexpr std::string_view security_session_stage = "security_session";


// Built on first use and kept until the program ends, so the reference stays valid. As a fault of
// its own it also has its own beacon interval.
const Fault& restart_loop_fault() {
  static const Fault fault{"restart_loop", "restart_loop_detected"};
  return fault;
}

// Truncates, so an age of 299.9 s counts as 299 and is still inside a 300 s window.
std::chrono::seconds whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

}  // namespace

std::optional<Fault> Fault::upgrade(std::string_view error) {
  // Without a colon, find returns npos and substr keeps the whole text.
  const std::string_view code = error.substr(0, error.find(':'));
  // Every accepted fault but the session audit's comes from an upgrade step.
  const auto stage = accepted_fault_reason(code);
  if (!stage || *stage == security_session_stage) return std::nullopt;
  return Fault{std::string(*stage), std::string(code)};
}

std::string beacon_body(const Fault& fault, std::uint64_t retry_count, std::string_view service_version,
                        std::string_view agent_version) {
  return kestrune::json::dump(Value{{"agent_version", version(agent_version)},
                                    {"arch", "arm64"},
                                    {"error_code", fault.code},
                                    {"os", "macos"},
                                    {"retry_count", retry_count},
                                    {"service_version", version(service_version)},
                                    {"stage", fault.stage}});
}

void deliver_beacon(const std::filesystem::path& data_root, const std::string& body, const Device& captured) {
  // The device is read again because the thread runs later than the check in observe; identity or
  // consent may have changed since.
  const auto current = device(data_root);
  if (!current) return;
  // The captured device serves only for this comparison; the beacon is sent with the current one,
  // and a mismatch drops it without a log line.
  if (!allowed(data_root, *current) || current->credential_id != captured.credential_id) return;
  if (!send(data_root, *current, beacon_path, body))
    service_log::emit(service_log::Level::warn, "diagnostics", "service_beacon delivery_failed");
}

void Monitor::record_local_fault(Fault fault) {
  auto state = state_.lock();
  if (state.poisoned()) return;
  // Dropping the oldest entry before adding keeps the queue within max_recent_faults.
  if (state->recent_faults.size() >= max_recent_faults) state->recent_faults.pop_front();
  state->recent_faults.push_back(std::move(fault));
}

std::uint64_t Monitor::upgrade(const std::filesystem::path& data_root, std::string_view service_version,
                               std::string_view agent_version, const Fault& fault, bool beacon) {
  return upgrade_at(data_root, service_version, agent_version, fault, beacon, Clock::now());
}

std::uint64_t Monitor::upgrade_at(const std::filesystem::path& data_root, std::string_view service_version,
                                  std::string_view agent_version, const Fault& fault, bool beacon,
                                  Clock::time_point now) {
  // Only these two stages count as restart attempts, and only when a beacon is wanted; other
  // faults go to observe with a retry count of 0.
  if (beacon && (fault.stage == "promote" || fault.stage == "self_check")) {
    std::uint64_t attempts = 0;
    {
      // The inner block ends the guard before observe is called, since observe takes the same lock
      // itself.
      auto state = state_.lock();
      if (!state.poisoned()) {
        // Trimming from the front relies on the attempts being queued in time order.
        auto& queue = state->restart_attempts;
        while (!queue.empty() && whole_seconds(now - queue.front()) >= restart_attempt_window) queue.pop_front();
        if (queue.size() >= max_restart_attempts) queue.pop_front();
        queue.push_back(now);
        // Includes the present attempt: calls at 0, 100 and 200 s give 1, 2 and 3, and one at 300
        // s drops the first and gives 3 again.
        attempts = queue.size();
      }
    }
    // Zero here means the lock was poisoned, as a counted attempt gives at least 1.
    if (attempts > 0) {
      observe(data_root, service_version, agent_version, fault, attempts, now, true);
      if (attempts >= restart_loop_attempts)
        observe(data_root, service_version, agent_version, restart_loop_fault(), attempts, now, true);
      return attempts;
    }
  }
  observe(data_root, service_version, agent_version, fault, 0, now, beacon);
  return 0;
}

bool Monitor::has_restart_attempts() {
  auto state = state_.lock();
  // Expired attempts are not trimmed here; they count until the next counted attempt or recovered
  // removes them.
  return !state.poisoned() && !state->restart_attempts.empty();
}

void Monitor::recovered() {
  auto state = state_.lock();
  if (state.poisoned()) return;
  // The faults and beacon times stay, so a recovery does not shorten the beacon interval.
  state->restart_attempts.clear();
}

bool Monitor::observe(const std::filesystem::path& data_root, std::string_view service_version,
                      std::string_view agent_version, const Fault& fault, std::uint64_t retry_count,
                      Clock::time_point now, bool beacon) {
  // The files are read before the lock is taken.
  std::optional<Device> captured;
  // Without a consenting device the fault is still recorded, but last_beacon is not touched, so
  // later consent need not wait out an interval.
  if (beacon) {
    captured = device(data_root);
    if (captured && !allowed(data_root, *captured)) captured.reset();
  }
  bool send_beacon = false;
  {
    auto state = state_.lock();
    if (state.poisoned()) return false;
    if (state->recent_faults.size() >= max_recent_faults) state->recent_faults.pop_front();
    state->recent_faults.push_back(fault);
    if (captured) {
      // The key is stage and code together, so different faults do not hold each other back; the
      // same one is due again at 900 s, not at 899.
      auto last = state->last_beacon.find(fault);
      if (last == state->last_beacon.end() || whole_seconds(now - last->second) >= beacon_interval) {
        // Stored before sending, so a failed beacon is not repeated early.
        state->last_beacon[fault] = now;
        send_beacon = true;
      }
    }
  }
  if (!send_beacon) return false;
  std::string body = beacon_body(fault, retry_count, service_version, agent_version);
  // The thread may outlive this call, so the closure owns its path, body and device. Dereferencing
  // captured is valid because send_beacon is set only when it holds a value.
  auto started = beacons_.start(std::string(beacon_thread_name),
                                [root = data_root, body = std::move(body), identity = std::move(*captured)] {
                                  deliver_beacon(root, body, identity);
                                });
  // The time stored above remains, so a thread that could not start also waits out the interval.
  if (!started) {
    service_log::emit(service_log::Level::warn, "diagnostics", "service_beacon worker_unavailable");
    return false;
  }
  return true;
}

kestrune::Result<Value> Monitor::preview(const std::filesystem::path& data_root, std::string_view service_version,
                                         supervisor::HostSnapshot snapshot) {
  // Held until the return, so the faults cannot change while the report is built, and methods
  // needing the lock wait meanwhile.
  auto state = state_.lock();
  if (state.poisoned()) return fail(std::string(text_unavailable));
  std::vector<DiagnosticError> errors;
  errors.reserve(state->recent_faults.size());
  for (const Fault& fault : state->recent_faults) errors.push_back(error_entry(fault.stage, fault.code));
  // Stays empty when no generation is current; otherwise the first match wins.
  std::optional<std::string> agent_version;
  for (const auto& generation : snapshot.generations) {
    if (generation.state == "current") {
      agent_version = generation.version;
      break;
    }
  }
  auto reply = preview_report(data_root, service_version, agent_version, snapshot.providers, errors);
  if (!reply) return reply;
  // The snapshot was passed by value, so clearing the error affects only this reply.
  snapshot.agent_upgrade.error.reset();
  try {
    (*reply)["agent_upgrade"] = snapshot.agent_upgrade.to_json();
  } catch (const std::exception& e) {
    return fail(std::string("failed to serialize Agent update state: ") + e.what());
  }
  return reply;
}

kestrune::Status Monitor::join_beacons(std::chrono::steady_clock::time_point deadline) {
  // Does not take the state lock, so faults can still be recorded during the wait.
  return beacons_.join_until(deadline);
}

std::deque<Fault> Monitor::recent_faults() {
  auto state = state_.lock();
  if (state.poisoned()) return {};
  return state->recent_faults;
}

}  // namespace diagnostics
