#include "foundation/service_update_record.hpp"

#include <array>
#include <chrono>
#include <functional>

#include "base/clock.hpp"
#include "base/json_record.hpp"

namespace service_update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Presence;
using kestrune::json::Value;

constexpr std::array<std::string_view, 6> phase_names = {"idle", "checking", "available",
                                                         "current", "applying", "failed"};

// The members in the order of the JSON form.
constexpr std::array<std::string_view, 13> member_names = {
    "phase",           "available",       "version", "commit",          "built_at",
    "current_version", "current_commit",  "checked_at", "error",        "can_self_update",
    "install_managed_by", "blocking_agent_upgrade", "coexisting"};

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Every member may be missing and keeps its default then, so an array may
// stop anywhere.
Status read_members(const kestrune::json::RecordReader& r, ServiceUpdateSnapshot& s) {
  constexpr Presence d = Presence::defaulted;
  auto phase = r.member("phase", d);
  if (!phase) return fail(phase.error());
  if (*phase != nullptr) {
    auto read = phase_from_json(**phase);
    if (!read) return fail(read.error());
    s.phase = *read;
  }
  return kestrune::json::first_failure({r.flag("available", d, s.available), r.text("version", d, s.version),
                             r.text("commit", d, s.commit), r.text("built_at", s.built_at),
                             r.text("current_version", d, s.current_version),
                             r.text("current_commit", d, s.current_commit), r.text("checked_at", s.checked_at),
                             r.text("error", s.error), r.flag("can_self_update", d, s.can_self_update),
                             r.text("install_managed_by", d, s.install_managed_by),
                             r.flag("blocking_agent_upgrade", d, s.blocking_agent_upgrade),
                             r.flag("coexisting", d, s.coexisting)});
}

}  // namespace

std::string_view phase_text(UpdatePhase phase) { return phase_names[static_cast<std::size_t>(phase)]; }

Result<UpdatePhase> phase_from_json(const Value& value) {
  auto index = kestrune::json::enum_of("phase", value, phase_names);
  if (!index) return fail(index.error());
  return static_cast<UpdatePhase>(*index);
}

nlohmann::ordered_json ServiceUpdateSnapshot::to_json() const {
  return nlohmann::ordered_json{{"phase", phase_text(phase)},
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
  return kestrune::json::read_record<ServiceUpdateSnapshot>(value, member_names, 0, read_members);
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
  const auto since_epoch = kestrune::real_time().wall().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace service_update
