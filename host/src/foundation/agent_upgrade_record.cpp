#include "foundation/agent_upgrade_record.hpp"

#include <array>
#include <limits>


namespace upgrade_status {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;

constexpr std::array<std::string_view, 7> phase_names = {"idle",      "preparing", "coexisting",    "detaching",
                                                         "finishing", "force_applying", "failed"};
constexpr std::array<std::string_view, 3> reason_names = {"none", "old_sessions_active", "detach_retry_backoff"};

constexpr std::string_view unknown_version = "unknown";

std::string field_error(std::string_view member, std::string_view problem) {
  return "invalid Agent upgrade field `" + std::string(member) + "`: " + std::string(problem);
}

template <std::size_t N>
Result<std::size_t> name_index(const Value& object, std::string_view member, const std::array<std::string_view, N>& names) {
  auto it = object.find(member);
  if (it == object.end()) return fail(field_error(member, "missing"));
  if (!it->is_string()) return fail(field_error(member, "expected a string"));
  const std::string& name = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return fail(field_error(member, "unknown value `" + name + "`"));
}

Result<std::optional<std::string>> optional_text(const Value& object, std::string_view member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(field_error(member, "expected a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_count(const Value& object, std::string_view member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  auto count = kestrune::json::get_u64(object, member);
  if (!count) return fail(field_error(member, "expected an unsigned integer or null"));
  return std::optional<std::uint64_t>(*count);
}

Result<std::optional<PendingAgentRelease>> pending_of(const Value& object) {
  auto it = object.find("pending_target");
  if (it == object.end() || it->is_null()) return std::optional<PendingAgentRelease>();
  PendingAgentRelease release;
  for (auto [key, into] : {std::pair{"version", &release.version}, std::pair{"commit", &release.commit},
                           std::pair{"built_at", &release.built_at}}) {
    auto text = kestrune::json::get_string(*it, key);
    if (!text) return fail(field_error("pending_target", std::string("missing text `") + key + "`"));
    *into = std::move(*text);
  }
  return std::optional<PendingAgentRelease>(std::move(release));
}

template <class T>
Value nullable(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}

}  // namespace

std::string_view phase_text(Phase phase) { return phase_names[static_cast<std::size_t>(phase)]; }
std::string_view blocking_reason_text(BlockingReason reason) { return reason_names[static_cast<std::size_t>(reason)]; }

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
  if (!value.is_object()) return fail(std::string("invalid Agent upgrade record: expected an object"));
  AgentUpgradeSnapshot s;
  auto phase = name_index(value, "phase", phase_names);
  if (!phase) return fail(phase.error());
  s.phase = static_cast<Phase>(*phase);
  auto reason = name_index(value, "blocking_reason", reason_names);
  if (!reason) return fail(reason.error());
  s.blocking_reason = static_cast<BlockingReason>(*reason);
  auto count = kestrune::json::get_u64(value, "detach_retry_count");
  if (!count || *count > std::numeric_limits<std::uint32_t>::max())
    return fail(field_error("detach_retry_count", "expected an unsigned 32-bit integer"));
  s.detach_retry_count = static_cast<std::uint32_t>(*count);
  auto force = kestrune::json::get_bool(value, "manual_force_required");
  if (!force) return fail(field_error("manual_force_required", "expected a boolean"));
  s.manual_force_required = *force;

  auto since = optional_text(value, "coexisting_since");
  auto retry = optional_count(value, "next_retry_seconds");
  auto detach_error = optional_text(value, "last_detach_error");
  auto pending = pending_of(value);
  auto affected = optional_count(value, "affected_sessions");
  auto error_text = optional_text(value, "error");
  if (!since) return fail(since.error());
  if (!retry) return fail(retry.error());
  if (!detach_error) return fail(detach_error.error());
  if (!pending) return fail(pending.error());
  if (!affected) return fail(affected.error());
  if (!error_text) return fail(error_text.error());
  s.coexisting_since = *since;
  s.next_retry_seconds = *retry;
  s.last_detach_error = *detach_error;
  s.pending_target = *pending;
  s.affected_sessions = *affected;
  s.error = *error_text;
  return s;
}

}  // namespace upgrade_status
