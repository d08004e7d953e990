// The daemon's passive manager of the Agent generations in slots "a" and
// "b". It has no thread or lock of its own: the daemon keeps it behind the
// host lock, and every method runs on the thread that holds that lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/rpc.hpp"
#include "foundation/layout.hpp"
#include "process/process_identity.hpp"
#include "supervisor/generation.hpp"
#include "supervisor/paths.hpp"
#include "supervisor/status_revision.hpp"
#include "supervisor/status_sources.hpp"

namespace supervisor {

// Agent call time-outs of `call_slot`.
inline constexpr std::chrono::milliseconds long_call_timeout{25'000};
inline constexpr std::chrono::milliseconds call_timeout{15'000};
// "self.check" may take this long; the cancel flag cuts it short.
inline constexpr std::chrono::milliseconds self_check_timeout{45'000};

// The time-out `call_slot` uses for a method.
std::chrono::milliseconds call_slot_timeout(std::string_view method);

class Supervisor {
 public:
  // An operation run on a standby slot by `with_standby_cleanup`.
  using SlotOperation = std::function<kestrune::Status(Supervisor&, layout::Slot slot)>;

  // Current slot "a", no generations, a new status revision and cancel flag,
  // the host's audit session id read now. Reads no file.
  static Supervisor without_connections(Paths paths);
  // `without_connections`, then `recover`.
  static Supervisor create(Paths paths);

  Supervisor(Supervisor&&) noexcept = default;
  Supervisor& operator=(Supervisor&&) noexcept = default;

  // The operations that refuse a bad slot with a failure text also take the
  // slot as text, for callers that hold it as read from a record or request;
  // they parse it once and go on with the slot.

  // ---- slots, records and the routing owner ----

  // The Supervisor's paths with the slot's executable; slot "a" falls back
  // to the default executable when its own is missing.
  [[nodiscard]] Paths paths_for_slot(layout::Slot slot) const;
  // Makes the slot the routing owner and writes `agent/current`.
  kestrune::Status set_current(layout::Slot slot);
  // A text that names no slot: "no verified Agent in target slot".
  kestrune::Status set_current(std::string_view slot);
  // The process the slot's records name, checked against the slot's
  // executable but not for liveness.
  [[nodiscard]] kestrune::Result<std::optional<process_identity::ProcessIdentity>> identity_for_slot(
      layout::Slot slot) const;
  [[nodiscard]] kestrune::Result<std::optional<process_identity::ProcessIdentity>> identity_for_slot(
      std::string_view slot) const;
  // The slots whose Agent runs, in slot order.
  kestrune::Result<std::vector<layout::Slot>> live_slots();
  // Deletes both record files of the slot; missing files are fine.
  [[nodiscard]] kestrune::Status remove_slot_identity_records(layout::Slot slot) const;

  // ---- recovery and starts ----

  // Re-adopts the Agents that already run; problems go to the last error.
  void recover();
  // A generation for the slot, sharing this Supervisor's cancel flag.
  [[nodiscard]] Generation new_generation(layout::Slot slot) const;
  // Starts the serving slot's Agent.
  kestrune::Status start(std::string_view host_version, std::string_view cloud);
  // Starts or re-adopts one slot's Agent and makes it the routing owner
  // (promoting it when it reports itself a standby).
  kestrune::Status start_slot(layout::Slot slot, std::string_view host_version, std::string_view cloud);
  kestrune::Status start_slot(std::string_view slot, std::string_view host_version, std::string_view cloud);
  // The Agent's "self.check".
  kestrune::Status check_slot(layout::Slot slot);
  // Starts a standby beside the current slot.
  kestrune::Status start_standby(layout::Slot slot, std::string_view host_version, std::string_view cloud);
  // A text that names no slot: "standby slot must be separate from the current slot".
  kestrune::Status start_standby(std::string_view slot, std::string_view host_version, std::string_view cloud);
  // Starts a standby in "a" when no Agent is alive.
  kestrune::Status start_default_standby(std::string_view host_version, std::string_view cloud);
  // Starts a standby in a slot whose previous Agent died.
  kestrune::Status start_replacement_standby(layout::Slot slot, std::string_view host_version,
                                             std::string_view cloud);
  kestrune::Status start_replacement_standby(std::string_view slot, std::string_view host_version,
                                             std::string_view cloud);
  // Starts an Agent with "--standby" in the slot, replacing the generation
  // held there on success.
  kestrune::Status launch_standby(layout::Slot slot, std::string_view host_version, std::string_view cloud);
  kestrune::Status launch_standby(std::string_view slot, std::string_view host_version, std::string_view cloud);
  // Makes a standby the sole serving Agent; a failure stops the standby.
  kestrune::Status promote_standby(layout::Slot slot,
                                   const std::optional<process_identity::ProcessIdentity>& previous);
  // The last steps of a take-over: cloud connection, role, upgrades, owner.
  kestrune::Status finalize_sole_current(layout::Slot slot);
  // Runs the operation on the standby slot and stops the standby if it fails.
  kestrune::Status with_standby_cleanup(layout::Slot standby_slot, const SlotOperation& operation);
  // Operation: pause provider upgrades, self-check and claim the current role.
  static kestrune::Status pause_check_and_claim(Supervisor& supervisor, layout::Slot slot);
  // Operation: take over from a previous generation given its identity.
  static SlotOperation take_over_from(process_identity::ProcessIdentity previous, std::string host_version);

  // ---- connections and calls ----

  // One call to the slot's Agent with the method's time-out; the Agent's
  // errors arrive as "{message} (code {code})".
  kestrune::Result<kestrune::json::Value> call_slot(layout::Slot slot, std::string_view method,
                                                    const rpc::Params& params);
  // Re-attaches to the slot's running Agent, keeping the old generation when
  // that fails.
  kestrune::Status reconnect_slot(layout::Slot slot, std::string_view host_version);
  kestrune::Status reconnect_slot(std::string_view slot, std::string_view host_version);
  // `reconnect_slot` unless the slot's channel is open.
  kestrune::Status reconnect_if_needed(layout::Slot slot, std::string_view host_version);
  // True when the slot's channel is open.
  [[nodiscard]] bool slot_connected(layout::Slot slot) const;
  // The identity bound to the slot's channel, if any.
  [[nodiscard]] const process_identity::ProcessIdentity* connected_slot_identity(layout::Slot slot) const;
  // A management handle on the current slot's channel, for use outside the
  // host lock.
  [[nodiscard]] kestrune::Result<rpc::ManagementConnection> management_connection() const;
  // A status handle on the slot's channel, for use outside the host lock.
  [[nodiscard]] std::optional<rpc::StatusConnection> status_connection(layout::Slot slot) const;

  // ---- what the "initialize" records say ----

  [[nodiscard]] std::optional<std::string> slot_commit(layout::Slot slot) const;
  [[nodiscard]] std::string current_commit() const;
  [[nodiscard]] std::optional<std::int32_t> slot_macos_audit_session_id(layout::Slot slot) const;

  // ---- stopping ----

  // Stops one slot's generation (cleanup mode) and drops it.
  kestrune::Status stop_slot(layout::Slot slot);
  // Stops every Agent of both slots, from the generations and the records;
  // force mode handles the slots in parallel.
  kestrune::Status stop(StopMode mode);
  // Drops a slot whose processes are confirmed gone, with its records.
  kestrune::Status forget_dead_slot(layout::Slot slot);
  kestrune::Status forget_dead_slot(std::string_view slot);

  // Restarts a lone Agent whose security session drifted from the daemon's
  // once it is idle; true when it was restarted.
  kestrune::Result<bool> migrate_slot_for_security_session(layout::Slot slot, std::string_view host_version,
                                                           std::string_view cloud);

  // ---- status bookkeeping ----

  // Begins a status operation (sources captured first) for the caller to end.
  [[nodiscard]] StatusOperation begin_transition();
  // Keeps the serving slot's status visible until the guard goes away.
  kestrune::Result<CoexistStatus> keep_serving_slot_visible();
  // Replaces the transition sources with the Supervisor as it is now.
  void remember_status_sources();

  // ---- state ----

  [[nodiscard]] const Paths& paths() const { return paths_; }
  [[nodiscard]] layout::Slot current_slot() const { return current_slot_; }
  [[nodiscard]] const std::optional<std::string>& last_error() const { return last_error_; }
  [[nodiscard]] std::optional<std::int32_t> host_audit_session_id() const { return host_audit_session_id_; }
  [[nodiscard]] const std::shared_ptr<StatusRevision>& status_revision() const { return status_revision_; }
  [[nodiscard]] const std::shared_ptr<kestrune::RenewableStop>& cancel_flag() const { return cancel_; }
  // The generations held, in slot order.
  [[nodiscard]] const std::map<layout::Slot, Generation>& generations() const { return generations_; }
  // The slot's generation, if one is held.
  [[nodiscard]] Generation* generation(layout::Slot slot);
  [[nodiscard]] const Generation* generation(layout::Slot slot) const;

 private:
  explicit Supervisor(Paths paths);
  // Captures the sources and begins a status operation that ends with the
  // returned guard.
  StatusOperation begin_status_operation();
  kestrune::Status stop_force();
  kestrune::Status stop_in_order(StopMode mode);

  // A slot's own executable and its two record files, worked out once: the
  // upgrade coordinator looks for the Agents of both slots on every tick.
  struct SlotFiles {
    std::filesystem::path executable;
    std::array<std::filesystem::path, 2> records;
  };
  [[nodiscard]] const SlotFiles& slot_files(layout::Slot slot) const {
    return slot_files_[static_cast<std::size_t>(slot)];
  }
  // The executable an Agent of the slot runs: `paths_for_slot`'s, without
  // copying the other paths.
  [[nodiscard]] const std::filesystem::path& slot_executable(layout::Slot slot) const;

  Paths paths_;
  std::array<SlotFiles, layout::slots.size()> slot_files_;
  layout::Slot current_slot_ = layout::Slot::a;
  std::optional<std::string> last_error_;
  std::optional<std::int32_t> host_audit_session_id_;
  std::shared_ptr<StatusRevision> status_revision_;
  std::shared_ptr<kestrune::RenewableStop> cancel_;
  std::map<layout::Slot, Generation> generations_;
};

}  // namespace supervisor
