#include "foundation/service_update_record.hpp"

#include <array>
#include <chrono>
#include <functional>

namespace service_update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;

constexpr std::array<std::string_view, 6> phase_names = {"idle", "checking", "available",
                                                         "current", "applying", "failed"};

// The members in the order of the JSON form.
constexpr std::array<std::string_view, 13> member_names = {
    "phase",           "available",       "version", "commit",          "built_at",
    "current_version", "current_commit",  "checked_at", "error",        "can_self_update",
    "install_managed_by", "blocking_agent_upgrade", "coexisting"};

std::string unknown_phase_text(std::string_view name) {
  std::string text = "unknown Service update phase `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < phase_names.size(); ++i) {
    if (i != 0) text += ", ";
    text += "`" + std::string(phase_names[i]) + "`";
  }
  return text;
}

std::string wrong_type(std::string_view member, std::string_view expected) {
  return "invalid Service update field `" + std::string(member) + "`: expected " + std::string(expected);
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Status read_member(ServiceUpdateSnapshot& s, std::string_view name, const Value& v) {
  auto text = [&](std::string& into) -> Status {
    if (!v.is_string()) return fail(wrong_type(name, "a string"));
    into = v.get<std::string>();
    return {};
  };
  auto optional = [&](std::optional<std::string>& into) -> Status {
    if (v.is_null()) {
      into.reset();
      return {};
    }
    if (!v.is_string()) return fail(wrong_type(name, "a string or null"));
    into = v.get<std::string>();
    return {};
  };
  auto flag = [&](bool& into) -> Status {
    if (!v.is_boolean()) return fail(wrong_type(name, "a boolean"));
    into = v.get<bool>();
    return {};
  };
  if (name == "phase") {
    auto phase = phase_from_json(v);
    if (!phase) return fail(phase.error());
    s.phase = *phase;
    return {};
  }
  if (name == "available") return flag(s.available);
  if (name == "version") return text(s.version);
  if (name == "commit") return text(s.commit);
  if (name == "built_at") return optional(s.built_at);
  if (name == "current_version") return text(s.current_version);
  if (name == "current_commit") return text(s.current_commit);
  if (name == "checked_at") return optional(s.checked_at);
  if (name == "error") return optional(s.error);
  if (name == "can_self_update") return flag(s.can_self_update);
  if (name == "install_managed_by") return text(s.install_managed_by);
  if (name == "blocking_agent_upgrade") return flag(s.blocking_agent_upgrade);
  if (name == "coexisting") return flag(s.coexisting);
  return {};
}

}  // namespace

std::string_view phase_text(UpdatePhase phase) { return phase_names[static_cast<std::size_t>(phase)]; }

Result<UpdatePhase> phase_from_json(const Value& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return fail(wrong_type("phase", "a phase name"));
  }
  for (std::size_t i = 0; i < phase_names.size(); ++i)
    if (phase_names[i] == name) return static_cast<UpdatePhase>(i);
  return fail(unknown_phase_text(name));
}

Value ServiceUpdateSnapshot::to_json() const {
  return Value{{"phase", phase_text(phase)},
               {"available", available},
               {"version", version},
               {"commit", commit},
               {"built_at", optional_text(built_at)},
               {"current_version", current_version},
               {"current_commit", current_commit},
               {"checked_at", optional_text(checked_at)},
               {"error", optional_text(error)},
               {"can_self_update", can_self_update},
               {"install_managed_by", install_managed_by},
               {"blocking_agent_upgrade", blocking_agent_upgrade},
               {"coexisting", coexisting}};
}

Result<ServiceUpdateSnapshot> ServiceUpdateSnapshot::from_json(const Value& value) {
  ServiceUpdateSnapshot snapshot;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto read = read_member(snapshot, it.key(), it.value()); !read) return fail(read.error());
    return snapshot;
  }
  if (value.is_array()) {
    if (value.size() > member_names.size())
      return fail("invalid Service update record: " + std::to_string(value.size()) + " elements, expected at most " +
                  std::to_string(member_names.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto read = read_member(snapshot, member_names[i], value[i]); !read) return fail(read.error());
    return snapshot;
  }
  return fail(std::string("invalid Service update record: expected an object or an array"));
}

void ServiceUpdateSnapshot::checked(Result<ServiceUpdateSnapshot> outcome) {
  if (outcome) {
    *this = std::move(*outcome);
    return;
  }
  phase = UpdatePhase::failed;
  checked_at = service_update::checked_at();
  error = std::move(outcome.error());
}

Status ServiceUpdateSnapshot::begin_apply() {
  if (!available || !can_self_update || phase == UpdatePhase::checking || phase == UpdatePhase::applying)
    return fail(std::string("no installable update available, or an update is already in progress"));
  phase = UpdatePhase::applying;
  error.reset();
  return {};
}

bool ServiceUpdateSnapshot::can_auto_apply_shell(bool auto_update_service, std::size_t live_agent_slots,
                                                 bool agent_upgrade_idle,
                                                 const std::optional<std::string>& last_auto_commit) const {
  constexpr std::size_t max_live_slots = 2;
  return auto_update_service && available && can_self_update && phase == UpdatePhase::available &&
         agent_upgrade_idle && live_agent_slots < max_live_slots && !commit.empty() &&
         (!last_auto_commit || *last_auto_commit != commit);
}

std::optional<std::string> checked_at() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace service_update
