/*
 * Builds the host's status document from the Agent generations listed in a set of captured
 * sources. probe_with_activity reads the sources side by side, and each read yields a pair: the
 * generation's entry and a whole-host view as that Agent sees it. Once all readers are joined, the
 * current slot's view becomes the document, a running Agent in another slot may fill in its cloud
 * fields, and the entries are attached as the list of generations. Failures travel as text inside
 * the entries and views, not as an error of the call. live_snapshot is the lighter way: it looks
 * at the process and never asks over the connection.
 */
#include "supervisor/status.hpp"

#include <exception>
#include <string>

#include "base/thread.hpp"
#include "channel/rpc.hpp"
#include "process/process_identity.hpp"

namespace supervisor {
namespace {

using kestrune::json::member_at;
using kestrune::json::Value;

constexpr std::string_view state_current = "current";
constexpr std::string_view state_waiting = "waiting_for_old_sessions";
constexpr std::string_view service_running = "running";
constexpr std::string_view service_failed = "failed";
constexpr std::string_view service_stopped = "stopped";
constexpr std::string_view unknown = "unknown";
constexpr std::string_view cloud_stopped = "stopped";

constexpr std::string_view text_agent_exited = "Agent process exited";
constexpr std::string_view text_reader_failed = "Agent status reader failed";

template <class T>
Value nullable(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}


// A missing member and one of another type both give nullopt, so a malformed answer reads like an
// incomplete one.
std::optional<std::string> text_at(const Value& root, std::initializer_list<std::string_view> keys) {
  const Value* at = member_at(root, keys);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// Accepts whole numbers from zero up, whichever way the value stores them: a signed 3 gives 3,
// while -1 and 2.5 give nullopt.
std::optional<std::uint64_t> count_at(const Value& root, std::initializer_list<std::string_view> keys) {
  const Value* at = member_at(root, keys);
  if (at == nullptr) return std::nullopt;
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

// Missing texts become empty and the provider is still listed. Anything but a boolean true, such
// as the text "true", reads as not available.
ProviderFact provider_of(const Value& element) {
  ProviderFact fact;
  fact.name = text_at(element, {"name"}).value_or("");
  fact.label = text_at(element, {"label"}).value_or("");
  fact.status = text_at(element, {"status"}).value_or("");
  fact.detail = text_at(element, {"detail"}).value_or("");
  const Value* available = member_at(element, {"available"});
  fact.available = available != nullptr && available->is_boolean() && available->get<bool>();
  return fact;
}

// Folds a "status.get" result into the slot's entry and its view.
void apply_status(const Value& result, GenerationSnapshot& entry, HostSnapshot& view) {
  entry.own_sessions = count_at(result, {"activity", "own"});
  entry.external_sessions = count_at(result, {"activity", "external"});
  entry.activity_error = text_at(result, {"activity_error"});
  entry.network_tx_bytes = count_at(result, {"summary", "network_tx_bytes"});
  entry.network_rx_bytes = count_at(result, {"summary", "network_rx_bytes"});
  // An uptime error that read() stored earlier is kept; the activity error fills the field only
  // when it is free.
  if (!entry.error) entry.error = entry.activity_error;
  view.service = std::string(service_running);
  // The "unknown" and empty defaults matter later: probe_with_activity takes them as gaps that
  // another slot's view may fill.
  view.binding = text_at(result, {"agent", "authorization"}).value_or(std::string(unknown));
  view.account_scope = text_at(result, {"agent", "account_scope"}).value_or("");
  view.cloud = text_at(result, {"agent", "cloud", "state"}).value_or(std::string(unknown));
  if (const Value* providers = member_at(result, {"providers"}); providers != nullptr && providers->is_array())
    for (const Value& element : *providers) view.providers.push_back(provider_of(element));
}

using SlotResult = std::pair<GenerationSnapshot, HostSnapshot>;

// A reader that failed inside still yields the slot's entry, so the
// document lists every generation.
SlotResult guarded_read(const status::GenerationSource& source, layout::Slot current_slot, bool with_activity,
                        std::chrono::milliseconds timeout, const kestrune::StopToken* cancel) {
  // probe_with_activity dereferences each result without a check, so a pair has to come back even
  // when the read throws.
  try {
    return status::read(source, current_slot, with_activity, timeout, cancel);
  } catch (const std::exception& ex) {
    // Starts from a fresh entry, so a pid or uptime gathered before the exception is not reported.
    GenerationSnapshot entry = status::slot_snapshot(source, current_slot);
    HostSnapshot view = status::unavailable(kestrune::failure(text_reader_failed, ex.what()));
    entry.error = view.error;
    return {std::move(entry), std::move(view)};
  }
}

bool empty_or_unknown(const std::string& text) { return text.empty() || text == unknown; }

}  // namespace

namespace status {

// The presence of an error chooses the service state: with a text it is "failed", without one
// "stopped". read() also uses the second form as the blank view of a living Agent.
HostSnapshot unavailable(std::optional<std::string> error) {
  HostSnapshot document;
  document.service = std::string(error ? service_failed : service_stopped);
  document.error = std::move(error);
  document.binding = std::string(unknown);
  document.cloud = std::string(unknown);
  return document;
}

GenerationSnapshot slot_snapshot(const GenerationSource& source, layout::Slot current_slot) {
  GenerationSnapshot entry;
  entry.slot = std::string(layout::slot_text(source.slot));
  entry.version = source.version;
  entry.tag = source.tag;
  // Decided by slot alone: a generation outside the current slot is shown as waiting, whether or
  // not it still has sessions.
  entry.state = std::string(source.slot == current_slot ? state_current : state_waiting);
  return entry;
}

// A failed process check gives nullopt just as an ended process does; read() reports the two with
// different errors.
std::optional<GenerationSnapshot> live_snapshot(const GenerationSource& source, layout::Slot current_slot) {
  if (!source.identity) return std::nullopt;
  auto elapsed = source.identity->live_elapsed();
  if (!elapsed || !elapsed->has_value()) return std::nullopt;
  GenerationSnapshot entry = slot_snapshot(source, current_slot);
  entry.pid = source.identity->pid;
  // An elapsed time that cannot be parsed does not hide the Agent: the entry keeps its pid and
  // carries the parse error.
  if (auto uptime = process_identity::parse_elapsed(**elapsed)) entry.uptime_seconds = *uptime;
  else entry.error = uptime.error();
  return entry;
}

std::pair<GenerationSnapshot, HostSnapshot> read(const GenerationSource& source, layout::Slot current_slot,
                                                 bool with_activity, std::chrono::milliseconds timeout,
                                                 const kestrune::StopToken* cancel) {
  GenerationSnapshot entry = slot_snapshot(source, current_slot);
  // The lambda lets each failed check return its view early while the lines after it still run. It
  // writes uptime and errors into entry by reference, so entry has to be filled first.
  HostSnapshot view = [&] {
    // Without a connection the exit text decides: an Agent that left one shows as "failed",
    // otherwise the slot is "stopped".
    if (!source.connection) return unavailable(source.exit_text);
    if (!source.identity) return unavailable(std::string(rpc::text_missing_identity));
    auto elapsed = source.identity->live_elapsed();
    if (!elapsed) return unavailable(elapsed.error());
    if (!elapsed->has_value()) return unavailable(std::string(text_agent_exited));
    if (auto uptime = process_identity::parse_elapsed(**elapsed)) entry.uptime_seconds = *uptime;
    else entry.error = uptime.error();
    HostSnapshot alive = unavailable(std::nullopt);
    alive.service_pid = source.identity->pid;
    alive.instance_id = source.instance_id;
    auto result = source.connection->read_with_activity(with_activity, timeout, cancel);
    // The process was seen alive, so a request that fails or times out still leaves pid and
    // instance id in the view beside the "failed" state.
    if (!result) {
      alive.service = std::string(service_failed);
      alive.error = result.error();
    } else {
      apply_status(*result, entry, alive);
    }
    return alive;
  }();
  entry.pid = view.service_pid;
  entry.providers = view.providers;
  // The first error wins: uptime, then activity, then the view's. An activity error stays in the
  // entry and does not reach the view.
  if (!entry.error) entry.error = view.error;
  return {std::move(entry), std::move(view)};
}

HostSnapshot probe_with_activity(const SnapshotSources& sources, bool with_activity, std::chrono::milliseconds timeout,
                                 const kestrune::StopToken* cancel) {
  const std::size_t count = sources.sources.size();
  // Sized before any reader starts and not resized afterwards: each reader writes its own element,
  // which needs no lock.
  std::vector<std::optional<SlotResult>> results(count);
  {
    // The tasks refer to locals of this function, so the readers are joined before the block ends
    // and before the results are read.
    kestrune::FanOut readers;
    for (std::size_t i = 0; i < count; ++i) {
      // The index is captured by value because the loop changes it while earlier readers may still
      // be running.
      auto task = [&, i] {
        results[i] = guarded_read(sources.sources[i], sources.current_slot, with_activity, timeout, cancel);
      };
      // No thread to be had: read this slot here rather than leave it out.
      if (!readers.start("status-reader-" + std::to_string(i), task)) task();
    }
    (void)readers.join();
  }

  std::vector<GenerationSnapshot> generations;
  std::optional<HostSnapshot> current_view;
  std::optional<HostSnapshot> other_view;
  // Goes in the order of the sources, so the list of generations does not depend on which reader
  // finished first.
  for (std::optional<SlotResult>& result : results) {
    auto& [entry, view] = *result;
    // Worked out before entry is moved into the list, which may leave its slot text empty.
    const bool serving = entry.slot == layout::slot_text(sources.current_slot);
    generations.push_back(std::move(entry));
    if (serving) current_view = std::move(view);
    else if (view.service == service_running) other_view = std::move(view);
  }

  // When no source belongs to the current slot, the document is "failed" or "stopped" depending on
  // sources.error, and the service test below then keeps other_view out.
  HostSnapshot document = current_view ? std::move(*current_view) : unavailable(sources.error);
  // With the current Agent's cloud "stopped" and binding "unknown", a running Agent elsewhere with
  // a known cloud state lends both. A binding already known stays, and if the other cloud is
  // "unknown" nothing is borrowed.
  if (other_view && document.service == service_running &&
      (document.cloud == cloud_stopped || document.cloud == unknown) && other_view->cloud != unknown) {
    document.cloud = other_view->cloud;
    if (empty_or_unknown(document.binding)) document.binding = other_view->binding;
    if (document.account_scope.empty()) document.account_scope = other_view->account_scope;
  }
  document.generations = std::move(generations);
  return document;
}

}  // namespace status
}  // namespace supervisor
