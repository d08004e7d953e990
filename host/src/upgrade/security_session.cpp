/*
 * Compares the audit session ids of the host and one slot's Agent and, when they differ, asks the
 * supervisor to move that Agent. The caller's MigrationMemory carries state between calls.
 * Reporting comes before the wait check, so a newly drifted instance is reported even while
 * attempts are held back.
 */
#include "upgrade/security_session.hpp"

#include "foundation/service_log.hpp"
#include "supervisor/supervisor.hpp"

namespace upgrade {
namespace {

using service_log::Level;

constexpr std::string_view text_session_host_unavailable = "Agent management state is unavailable";
constexpr std::string_view session_category = "security_session";

}  // namespace

kestrune::Status migrate_drifted_security_session(supervisor::Host& host, diagnostics::Monitor& monitor,
                                                  layout::Slot slot, std::string_view host_version,
                                                  std::string_view cloud_base_url, MigrationMemory& memory,
                                                  kestrune::SteadyTime now) {
  // Held until return, so the ids compared here and the migration below see one supervisor state.
  auto supervisor = host.supervisor.lock();
  if (supervisor.poisoned()) return kestrune::fail(std::string(text_session_host_unavailable));
  const auto host_session = supervisor->host_audit_session_id();
  const auto agent_session = supervisor->slot_macos_audit_session_id(slot);
  // A missing or non-positive id counts as no drift: host 100 with Agent 0 moves nothing, host 100
  // with Agent 90 is drift.
  const bool drift = host_session && agent_session && *host_session > 0 && *agent_session > 0 &&
                     *host_session != *agent_session;
  if (!drift) {
    memory = {};
    return {};
  }
  const auto* generation = supervisor->generation(slot);
  const std::optional<std::string> instance = generation != nullptr ? generation->instance_id : std::nullopt;
  // Without a known instance, a fresh memory compares equal (both nullopt): nothing is reported,
  // yet the migration is still tried.
  if (instance != memory.recorded_instance) {
    service_log::emit(Level::warn, session_category,
                      "adopted Agent slot " + std::string(layout::slot_text(slot)) +
                          " is running in stale macOS audit session " + std::to_string(agent_session.value_or(0)) +
                          " (host Aqua session " + std::to_string(host_session.value_or(0)) +
                          "); scheduling idle-gated migration");
    monitor.record_local_fault(diagnostics::Fault{"security_session", "macos_security_session_drifted"});
    memory.recorded_instance = instance;
  }
  if (memory.next_attempt && now < *memory.next_attempt) return {};
  auto migrated = supervisor->migrate_slot_for_security_session(slot, host_version, cloud_base_url);
  if (!migrated) return kestrune::fail(migrated.error());
  if (*migrated) {
    service_log::emit(Level::info, session_category,
                      "migrated Agent slot " + std::string(layout::slot_text(slot)) +
                          " into current macOS Aqua security session");
    memory = {};
  } else {
    // Not moved at 100 s means calls before 105 s return early above.
    memory.next_attempt = now + migration_retry;
  }
  return {};
}

}  // namespace upgrade
