// The Service self-update state as the daemon keeps it and every status
// document carries it: the record and its JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace service_update {

// Where an application update stands.
enum class UpdatePhase : std::uint8_t { idle, checking, available, current, applying, failed };

// "idle", "checking", "available", "current", "applying" or "failed".
std::string_view phase_text(UpdatePhase phase);

// Reads a phase from its string, or from an object whose one key is the
// name and whose value is null.
kestrune::Result<UpdatePhase> phase_from_json(const kestrune::json::Value& value);

// The Service update state. The default value is the idle state a daemon
// starts with.
struct ServiceUpdateSnapshot {
  UpdatePhase phase = UpdatePhase::idle;
  bool available = false;
  std::string version;
  std::string commit;
  std::optional<std::string> built_at;
  std::string current_version;
  std::string current_commit;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;
  bool can_self_update = false;
  std::string install_managed_by;
  bool blocking_agent_upgrade = false;
  bool coexisting = false;

  // All thirteen members in declaration order; an absent optional member is
  // null. A Value made from it sorts them, as hostd.sock wants.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Reads an object (missing keys take their defaults, unknown keys are
  // skipped) or an array of the values in member order that may stop
  // anywhere. A value of the wrong type, or `null` where the member is not
  // optional, is a failure naming the member.
  static kestrune::Result<ServiceUpdateSnapshot> from_json(const kestrune::json::Value& value);
  // `from_json` for a record another process hands back to the daemon
  // ("update.failed"'s `previous`), held to what the daemon itself ever
  // stores: versions of dot-separated numbers, hexadecimal commits, times
  // of a time's characters, each of bounded length. A member outside them
  // is a failure naming it.
  static kestrune::Result<ServiceUpdateSnapshot> from_reported_json(const kestrune::json::Value& value);

  // Folds a check's outcome in: a found snapshot replaces this one whole; a
  // failure keeps every field but sets the phase to failed, `checked_at` to
  // now and `error` to the text.
  void checked(kestrune::Result<ServiceUpdateSnapshot> outcome);
  // Moves an installable update to applying and clears `error`; otherwise
  // fails with "no installable update available, or an update is already in
  // progress" and changes nothing.
  kestrune::Status begin_apply();
  // The gate of an automatic update: the setting is on, an installable
  // update waits in phase available with a commit that differs from the
  // last automatic one, the Agent upgrade is idle and fewer than two Agent
  // slots are live.
  [[nodiscard]] bool can_auto_apply_shell(bool auto_update_service, std::size_t live_agent_slots,
                                          bool agent_upgrade_idle,
                                          const std::optional<std::string>& last_auto_commit) const;

  bool operator==(const ServiceUpdateSnapshot&) const = default;
};

// The wall clock in whole seconds since the Unix epoch, as decimal text;
// nullopt when the clock reads before the epoch.
std::optional<std::string> checked_at();

}  // namespace service_update
