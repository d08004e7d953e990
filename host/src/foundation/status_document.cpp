/*
 * Turns the status document and the records inside it into JSON and back, and works out from its
 * generations what a forced upgrade would cost. Reading goes down from HostSnapshot::from_json: a
 * name table and a list of field readers fill each struct, and inner records are handed to their
 * own from_json, whose failure travels back up. Writing walks the same tree through the to_json
 * methods. Name tables, reader lists and to_json bodies spell the same keys separately, so a new
 * member belongs in all three. project_activity stands apart: it takes generations already built
 * and touches no JSON.
 */
#include "foundation/status_document.hpp"

#include <array>
#include <limits>

#include "base/json_record.hpp"
#include "foundation/layout.hpp"

namespace supervisor {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::first_failure;
using kestrune::json::Presence;
using kestrune::json::read_record;
using kestrune::json::RecordReader;
using kestrune::json::Value;

constexpr Presence required = Presence::required;
constexpr Presence defaulted = Presence::defaulted;

// Members in the order the daemon writes them, which is also the order of
// each record's array form.
constexpr std::array<std::string_view, 5> provider_names = {"name", "label", "status", "available", "detail"};
constexpr std::array<std::string_view, 4> traffic_names = {"tx_bytes", "rx_bytes", "tx_rate_bytes_per_sec",
                                                           "rx_rate_bytes_per_sec"};
// The position of a name is its index in the array form, so reordering this table changes what an
// array means. `activity_error` and the byte counters keep their places here although to_json may
// leave them out of an object.
constexpr std::array<std::string_view, 13> generation_names = {
    "slot",         "version",          "tag",              "pid",       "uptime_seconds",
    "state",        "own_sessions",     "external_sessions", "activity_error", "network_tx_bytes",
    "network_rx_bytes", "providers",    "error"};
// The first eight names, `service` to `error`, are the ones an array must reach, which is where
// host_min_array gets its 8. A name inserted before `generations` would make that number wrong.
constexpr std::array<std::string_view, 12> host_names = {
    "service",  "service_pid", "instance_id",   "binding",        "account_scope", "cloud",
    "providers", "error",      "generations",   "service_update", "agent_upgrade", "network_traffic"};
// An array form of the document may stop after `error`: the members after
// it have defaults.
constexpr std::size_t host_min_array = 8;

// A member holding one nested record, read by `read` when present.
template <class T, class Read>
Status nested(const RecordReader& r, std::string_view name, Presence presence, T& into, Read read) {
  auto value = r.member(name, presence);
  if (!value) return fail(value.error());
  // With no value to read, `into` keeps what its struct was initialised with: a default record for
  // `service_update`, nullopt for `network_traffic`.
  if (*value == nullptr) return {};
  auto record = read(**value);
  // The inner error is wrapped with this member's name, so the text shows which nested record it
  // came from.
  if (!record) return fail(kestrune::failure(name, record.error()));
  // Assigned only after the whole record was read, so a failed read leaves `into` untouched. When
  // T is an optional, this is also what makes it hold a value.
  into = std::move(*record);
  return {};
}

// A member holding an array of records, each read by `read`.
template <class T, class Read>
Status records(const RecordReader& r, std::string_view name, Presence presence, std::vector<T>& into, Read read) {
  auto value = r.member(name, presence);
  if (!value) return fail(value.error());
  // The member pointer is passed on without the null test that `nested` makes; array_of settles
  // what a missing member means for `into`.
  return kestrune::json::array_of(name, *value, into, read);
}

// Shared by the generation and the host reader, so `providers` is required in both: having none is
// said with an empty array, not by leaving the key out.
Status providers_of(const RecordReader& r, std::vector<ProviderFact>& into) {
  return records(r, "providers", required, into, ProviderFact::from_json);
}

template <class T>
Value nullable(const std::optional<T>& value) {
  // Keeps the key in the object with a null, where the members added by an `if` in the to_json
  // methods vanish instead.
  return value ? Value(*value) : Value(nullptr);
}

// Starts from an explicit array so that no providers gives an empty array, which the required
// `providers` member needs when read back.
Value providers_json(const std::vector<ProviderFact>& providers) {
  Value list = Value::array();
  for (const ProviderFact& fact : providers) list.push_back(fact.to_json());
  return list;
}

}  // namespace

Result<ProviderFact> ProviderFact::from_json(const Value& value) {
  // The third argument is the shortest array accepted. Here it is the full five, so `label` can be
  // missing from an object but not from an array.
  return read_record<ProviderFact>(value, provider_names, provider_names.size(),
                                   [](const RecordReader& r, ProviderFact& fact) {
                                     // The braces evaluate left to right and completely, so every
                                     // member is read before first_failure looks at the results.
                                     // The fact may therefore be partly filled when the read
                                     // fails.
                                     return first_failure({r.text("name", required, fact.name),
                                                           r.text("label", defaulted, fact.label),
                                                           r.text("status", required, fact.status),
                                                           r.flag("available", required, fact.available),
                                                           r.text("detail", required, fact.detail)});
                                   });
}

Result<NetworkTrafficSnapshot> NetworkTrafficSnapshot::from_json(const Value& value) {
  return read_record<NetworkTrafficSnapshot>(
      value, traffic_names, traffic_names.size(), [](const RecordReader& r, NetworkTrafficSnapshot& traffic) {
        return first_failure({r.u64("tx_bytes", required, traffic.tx_bytes),
                              r.u64("rx_bytes", required, traffic.rx_bytes),
                              r.u64("tx_rate_bytes_per_sec", required, traffic.tx_rate_bytes_per_sec),
                              r.u64("rx_rate_bytes_per_sec", required, traffic.rx_rate_bytes_per_sec)});
      });
}

Result<GenerationSnapshot> GenerationSnapshot::from_json(const Value& value) {
  return read_record<GenerationSnapshot>(
      value, generation_names, generation_names.size(), [](const RecordReader& r, GenerationSnapshot& g) {
        // Calls without a Presence fill std::optional fields, which stay empty when the member is
        // missing or null; the others name their rule.
        return first_failure(
            {r.text("slot", required, g.slot), r.text("version", required, g.version),
             r.text("tag", defaulted, g.tag), r.u32("pid", g.pid), r.u64("uptime_seconds", g.uptime_seconds),
             r.text("state", required, g.state), r.u64("own_sessions", g.own_sessions),
             r.u64("external_sessions", g.external_sessions), r.text("activity_error", g.activity_error),
             r.u64("network_tx_bytes", g.network_tx_bytes), r.u64("network_rx_bytes", g.network_rx_bytes),
             providers_of(r, g.providers), r.text("error", g.error)});
      });
}

Result<HostSnapshot> HostSnapshot::from_json(const Value& value) {
  return read_record<HostSnapshot>(value, host_names, host_min_array, [](const RecordReader& r, HostSnapshot& s) {
    return first_failure(
        {r.text("service", required, s.service), r.u32("service_pid", s.service_pid),
         r.text("instance_id", s.instance_id), r.text("binding", required, s.binding),
         r.text("account_scope", required, s.account_scope), r.text("cloud", required, s.cloud),
         providers_of(r, s.providers), r.text("error", s.error),
         records(r, "generations", defaulted, s.generations, GenerationSnapshot::from_json),
         nested(r, "service_update", defaulted, s.service_update, service_update::ServiceUpdateSnapshot::from_json),
         nested(r, "agent_upgrade", defaulted, s.agent_upgrade, upgrade_status::AgentUpgradeSnapshot::from_json),
         nested(r, "network_traffic", Presence::optional, s.network_traffic, NetworkTrafficSnapshot::from_json)});
  });
}

Value ProviderFact::to_json() const {
  return Value{{"name", name}, {"label", label}, {"status", status}, {"available", available}, {"detail", detail}};
}

Value NetworkTrafficSnapshot::to_json() const {
  return Value{{"tx_bytes", tx_bytes},
               {"rx_bytes", rx_bytes},
               {"tx_rate_bytes_per_sec", tx_rate_bytes_per_sec},
               {"rx_rate_bytes_per_sec", rx_rate_bytes_per_sec}};
}

Value GenerationSnapshot::to_json() const {
  Value out = {{"slot", slot},
               {"version", version},
               {"tag", tag},
               {"pid", nullable(pid)},
               {"uptime_seconds", nullable(uptime_seconds)},
               {"state", state},
               {"own_sessions", nullable(own_sessions)},
               {"external_sessions", nullable(external_sessions)},
               {"providers", providers_json(providers)},
               {"error", nullable(error)}};
  // These three are added only when set. A reader gets nullopt for a missing key just as for a
  // null, so the value survives a round trip.
  if (activity_error) out["activity_error"] = *activity_error;
  if (network_tx_bytes) out["network_tx_bytes"] = *network_tx_bytes;
  if (network_rx_bytes) out["network_rx_bytes"] = *network_rx_bytes;
  return out;
}

Value HostSnapshot::to_json() const {
  Value list = Value::array();
  for (const GenerationSnapshot& generation : generations) list.push_back(generation.to_json());
  Value out = {{"service", service},
               {"service_pid", nullable(service_pid)},
               {"instance_id", nullable(instance_id)},
               {"binding", binding},
               {"account_scope", account_scope},
               {"cloud", cloud},
               {"providers", providers_json(providers)},
               {"error", nullable(error)},
               {"generations", std::move(list)},
               // Sorted like every object the daemon writes on hostd.sock.
               {"service_update", Value(service_update.to_json())},
               {"agent_upgrade", agent_upgrade.to_json()}};
  if (network_traffic) out["network_traffic"] = network_traffic->to_json();
  return out;
}

}  // namespace supervisor

namespace upgrade_status {
namespace {

// A generation reporting this text cannot be compared with the target, so it is never counted as
// an old one.
constexpr std::string_view unknown_version = "unknown";

// The own sessions a generation would lose to a forced upgrade, when it is
// an older generation that still holds sessions.
std::optional<std::uint64_t> busy_old_sessions(const supervisor::GenerationSnapshot& generation,
                                               const PendingAgentRelease& target) {
  // nullopt stands for every reason not to count a generation, and a returned number is never 0.
  // With a pid, no error, version "abc", target commit "def" and 3 own sessions the result is 3.
  if (!generation.pid || generation.error) return std::nullopt;
  // Age is judged only by the version differing from the target's commit, so a generation already
  // running the target does not count.
  if (generation.version.empty() || generation.version == unknown_version || generation.version == target.commit)
    return std::nullopt;
  if (!generation.own_sessions || *generation.own_sessions == 0) return std::nullopt;
  return generation.own_sessions;
}

const supervisor::GenerationSnapshot* slot_of(const std::vector<supervisor::GenerationSnapshot>& pair,
                                              layout::Slot slot) {
  // Matches by slot text because the order of the two entries is not relied on. The caller must
  // pass at least two entries, as both indexes are read unchecked; the pointer returned points
  // into `pair`.
  const std::string_view text = layout::slot_text(slot);
  if (pair[0].slot == text) return &pair[0];
  if (pair[1].slot == text) return &pair[1];
  return nullptr;
}

}  // namespace

void project_activity(AgentUpgradeSnapshot& snapshot, const std::vector<supervisor::GenerationSnapshot>& generations) {
  // Both fields are cleared first, so each early return below leaves "no force needed" and not the
  // answer of an earlier call.
  snapshot.affected_sessions.reset();
  snapshot.manual_force_required = false;
  // The size test also guards the fixed indexes in slot_of.
  if (!snapshot.pending_target || generations.size() != 2) return;
  const supervisor::GenerationSnapshot* a = slot_of(generations, layout::Slot::a);
  const supervisor::GenerationSnapshot* b = slot_of(generations, layout::Slot::b);
  // Two entries naming the same slot end here too, since the other slot is then not found.
  if (a == nullptr || b == nullptr) return;
  const auto busy_a = busy_old_sessions(*a, *snapshot.pending_target);
  const auto busy_b = busy_old_sessions(*b, *snapshot.pending_target);
  // Both slots must be held by busy old generations; if either is not, the fields stay cleared.
  if (!busy_a || !busy_b) return;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The room left is compared before adding, so the sum stops at the maximum and cannot wrap: 3
  // and 5 give 8, while max - 1 and 3 give max.
  snapshot.affected_sessions = *busy_a > max - *busy_b ? max : *busy_a + *busy_b;
  // While the force is being applied the session count is still reported, but no further manual
  // step is asked for.
  snapshot.manual_force_required = snapshot.phase != Phase::force_applying;
}

}  // namespace upgrade_status
