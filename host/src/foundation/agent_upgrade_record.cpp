/*
 * Converts the Agent upgrade state to and from JSON. from_json hands the value to read_record,
 * which calls read_members to fill the snapshot member by member and stop at a failure; to_json
 * writes the same ten members back. The name arrays tie both directions together, since
 * enumerators are written and read by their position in them.
 */
#include "foundation/agent_upgrade_record.hpp"

#include <array>
#include <limits>

#include "base/json_record.hpp"

namespace upgrade_status {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Presence;
using kestrune::json::RecordReader;
using kestrune::json::Value;

// Position is meaning: the index of a name is cast to Phase and back, so detaching at index 3 must
// stay the fourth enumerator. A new phase needs its name at the same place, and reason_names
// follows BlockingReason alike.
constexpr std::array<std::string_view, 7> phase_names = {"idle",      "preparing", "coexisting",    "detaching",
                                                         "finishing", "force_applying", "failed"};
constexpr std::array<std::string_view, 3> reason_names = {"none", "old_sessions_active", "detach_retry_backoff"};

// The order matters too, because an array of ten values is read by position. The keys must match
// those in read_members and to_json.
constexpr std::array<std::string_view, 10> member_names = {
    "phase",           "blocking_reason", "coexisting_since",      "detach_retry_count", "next_retry_seconds",
    "last_detach_error", "pending_target", "manual_force_required", "affected_sessions",  "error"};
constexpr std::array<std::string_view, 3> pending_names = {"version", "commit", "built_at"};

// Stores the position of the member's text within names. The target is written only on success, so
// a missing or unknown name leaves it as it was.
template <std::size_t N>
Status read_enum(const RecordReader& r, std::string_view name, const std::array<std::string_view, N>& names,
                 std::size_t& into) {
  auto value = r.member(name, Presence::required);
  if (!value) return fail(value.error());
  auto index = kestrune::json::enum_of(name, **value, names);
  if (!index) return fail(index.error());
  into = *index;
  return {};
}

Result<PendingAgentRelease> pending_from_json(const Value& value) {
  return kestrune::json::read_record<PendingAgentRelease>(
      value, pending_names, pending_names.size(), [](const RecordReader& r, PendingAgentRelease& release) {
        // All three reads run before first_failure sees their results, so a failure in version
        // does not keep commit and built_at from being read.
        return kestrune::json::first_failure({r.text("version", Presence::required, release.version),
                                              r.text("commit", Presence::required, release.commit),
                                              r.text("built_at", Presence::required, release.built_at)});
      });
}

Status read_members(const RecordReader& r, AgentUpgradeSnapshot& s) {
  constexpr Presence required = Presence::required;
  std::size_t phase = 0;
  std::size_t reason = 0;
  if (auto read = read_enum(r, "phase", phase_names, phase); !read) return read;
  if (auto read = read_enum(r, "blocking_reason", reason_names, reason); !read) return read;
  // The casts stay in range because each index comes from an array with one name per enumerator.
  s.phase = static_cast<Phase>(phase);
  s.blocking_reason = static_cast<BlockingReason>(reason);
  if (auto read = kestrune::json::first_failure(
          {r.text("coexisting_since", s.coexisting_since), r.u32("detach_retry_count", required, s.detach_retry_count),
           r.u64("next_retry_seconds", s.next_retry_seconds), r.text("last_detach_error", s.last_detach_error)});
      !read)
    return read;
  auto pending = r.member("pending_target", Presence::optional);
  if (!pending) return fail(pending.error());
  // A null pointer here means there is no target, and pending_target then stays empty. A target
  // that is present must have all three of its texts.
  if (*pending != nullptr) {
    auto release = pending_from_json(**pending);
    // The member name is passed along with the inner error, which by itself concerns only a field
    // of the release.
    if (!release) return fail(kestrune::failure("pending_target", release.error()));
    s.pending_target = std::move(*release);
  }
  // Read after the target so that failures come up in member order.
  return kestrune::json::first_failure({r.flag("manual_force_required", required, s.manual_force_required),
                                        r.u64("affected_sessions", s.affected_sessions), r.text("error", s.error)});
}

// Turns an empty optional into JSON null, so its key is still written.
template <class T>
Value nullable(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}

}  // namespace

// The index is not checked, so the value must be a declared enumerator.
std::string_view phase_text(Phase phase) { return phase_names[static_cast<std::size_t>(phase)]; }
std::string_view blocking_reason_text(BlockingReason reason) { return reason_names[static_cast<std::size_t>(reason)]; }

// Phrased by exclusion, so a phase added later counts as in progress unless it is named here.
bool upgrade_in_progress(Phase phase) { return phase != Phase::idle && phase != Phase::failed; }

Value AgentUpgradeSnapshot::to_json() const {
  Value pending = nullptr;
  if (pending_target)
    pending = Value{{"version", pending_target->version},
                    {"commit", pending_target->commit},
                    {"built_at", pending_target->built_at}};
  return Value{{"phase", phase_text(phase)},
               {"blocking_reason", blocking_reason_text(blocking_reason)},
               {"coexisting_since", nullable(coexisting_since)},
               {"detach_retry_count", detach_retry_count},
               {"next_retry_seconds", nullable(next_retry_seconds)},
               {"last_detach_error", nullable(last_detach_error)},
               {"pending_target", pending},
               {"manual_force_required", manual_force_required},
               {"affected_sessions", nullable(affected_sessions)},
               {"error", nullable(error)}};
}

Result<AgentUpgradeSnapshot> AgentUpgradeSnapshot::from_json(const Value& value) {
  return kestrune::json::read_record<AgentUpgradeSnapshot>(value, member_names, member_names.size(), read_members);
}

}  // namespace upgrade_status
