#include "upgrade/coordinator.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "channel/rpc.hpp"
#include "foundation/service_log.hpp"
#include "foundation/settings.hpp"
#include "supervisor/status.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/agent_start.hpp"
#include "upgrade/agent_upgrades.hpp"
#include "upgrade/connected_answer.hpp"
#include "upgrade/release.hpp"
#include "upgrade/staging.hpp"

namespace upgrade {
namespace {

using namespace std::chrono_literals;
using kestrune::SteadyTime;
using kestrune::json::Value;
using layout::Slot;
using service_log::Level;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;
using upgrade_status::AgentUpgradeSnapshot;
using upgrade_status::Phase;

constexpr std::string_view text_host_unavailable = "Agent management state is unavailable";
constexpr std::string_view text_package_managed =
    "Linux Service is managed by a package manager and cannot self-update";
// The JSON-RPC code of a method the Agent does not know.
constexpr std::string_view method_not_found_code = "-32601";
// The most of a failure summary sent to the Agent, in characters.
constexpr std::size_t max_failure_summary = 1024;
// Faults the release-failure hook has already recorded.
constexpr std::string_view recorded_fault_prefixes[] = {"archive_", "codesign_", "coexist_inspect_"};

std::vector<std::string> slot_texts(const std::vector<Slot>& slots) {
  std::vector<std::string> texts;
  for (Slot slot : slots) texts.emplace_back(layout::slot_text(slot));
  return texts;
}

void warn(std::string_view category, std::string_view what, std::string_view cause) {
  service_log::emit(Level::warn, category, kestrune::failure(what, cause));
}

// A staging directory that will never be activated.
void discard(const agent_update::StagedAgent& staged) {
  std::error_code ec;
  std::filesystem::remove_all(staged.staging_dir, ec);
}

class Coordinator {
 public:
  Coordinator(CoordinatorContext& context, const kestrune::StopToken& stop)
      : ctx_(context), stop_(stop), record_(context.time, context.timing.first_check), settings_(context.data_root) {}

  void run() {
    while (!ctx_.startup_finished() && !halted()) (void)stop_.wait_for(ctx_.timing.startup_poll);
    record_.check_schedule() = update_schedule::UpdateSchedule::starting_at(ctx_.time.steady(), ctx_.time.wall(),
                                                                          ctx_.timing.first_check);
    while (!stop_.stop_requested()) {
      if (!turn()) return;
      (void)stop_.wait_for(ctx_.timing.tick);
    }
  }

 private:
  // The daemon paused the coordinator (or it is ending): whatever a step
  // found is dropped.
  [[nodiscard]] bool halted() const { return stop_.stop_requested() || ctx_.pause.is_set(); }
  [[nodiscard]] SteadyTime now() const { return ctx_.time.steady(); }

  [[nodiscard]] bool paused() const { return halted() || ctx_.upgrade_held(); }

  [[nodiscard]] kestrune::Result<std::string> update_base() const {
    return settings::update_base_in_force(ctx_.data_root, ctx_.default_update_base);
  }

  // One turn of the loop; false ends the thread.
  bool turn() {
    if (paused()) {
      if (!reset_done_) pause();
      return true;
    }
    reset_done_ = false;
    Tick tick;
    network_work(tick);
    // A check owes a dead Agent its restart; should this tick be skipped,
    // the next one that takes the installation lock acts on it.
    check_unanswered_ = check_unanswered_ || tick.requested || tick.due;
    auto installing = ctx_.host.installation_lock.try_lock();
    // Held by a capability change, a binding, a forced upgrade or a detach:
    // this tick is skipped, what the network work found waits for the next.
    if (!installing) return true;
    tick.checked = std::exchange(check_unanswered_, false);
    if (installing->poisoned()) {
      warn("agent_upgrade", "Agent installation lock unavailable", kestrune::text_poisoned);
      return false;
    }
    // A forced upgrade stopped the Agents (it held the installation lock
    // meanwhile): whatever this record was heading for is void.
    if (ctx_.upgrades.inbox.take(Event::upgrade_reset)) {
      record_.reset();
      release_failure_.reset();
      if (staged_) discard(*staged_);
      staged_.reset();
      found_.reset();
    }
    if (!agent_step(tick) && !restart_step(tick)) {
      release_step(tick);
      service_update_step(tick);
    }
    report(tick);
    return true;
  }

  // What one tick carries from step to step.
  struct Tick {
    bool requested = false;
    bool due = false;
    // A check was requested or due on this tick or on one skipped since.
    bool checked = false;
    std::vector<Slot> live;
    std::optional<std::string> error;
  };

  // Entering a pause: the upgrade is forgotten once, and so is whatever the
  // network work had found.
  void pause() {
    record_.reset();
    restart_flag_ = false;
    check_unanswered_ = false;
    release_failure_.reset();
    found_.reset();
    if (staged_) discard(*staged_);
    staged_.reset();
    reset_done_ = true;
  }

  // ---- network work, with neither the installation lock nor the host lock ----

  void network_work(Tick& tick) {
    if (halted()) return;
    tick.requested = ctx_.upgrades.inbox.take(Event::agent_update_requested);
    tick.due = record_.check_schedule().due(now(), ctx_.time.wall());
    if (tick.requested || tick.due) checks();
    if (!found_ && record_.needs_recheck(last_live_.size())) recheck();
    if (!staged_ && !pending_error_ && staging_wanted(last_live_.size())) stage_target();
  }

  void checks() {
    record_.check_schedule().mark_started(now(), ctx_.timing.check_interval);
    release_failure_.reset();
    auto base = update_base();
    if (!base) {
      warn("agent_upgrade", "failed to read update configuration", base.error());
      return;
    }
    const kestrune::StopToken token = ctx_.pause.token();
    if (!record_.authorization_revoked()) {
      auto release = agent_update::check_cancellable(*base, &token);
      if (release)
        found_ = std::move(*release);
      else if (!halted())
        warn("agent_upgrade", "Agent update check failed", release.error());
    }
    if (ctx_.app_bundle && !halted()) {
      auto checked = service_update::check_cancellable(ctx_.service_update, *ctx_.app_bundle, *base, &token);
      if (!checked)
        warn("service_update", "Service update check failed", checked.error());
      else if (checked->error)
        warn("service_update", "Service update check failed", *checked->error);
    }
  }

  void recheck() {
    auto base = update_base();
    if (!base) {
      pending_error_ = base.error();
      return;
    }
    const kestrune::StopToken token = ctx_.pause.token();
    auto release = agent_update::check_cancellable(*base, &token);
    if (halted()) return;
    if (!release) {
      record_.defer_target_recheck();
      return;
    }
    found_ = std::move(*release);
  }

  [[nodiscard]] bool staging_wanted(std::size_t live_count) const {
    return !record_.authorization_revoked() && record_.stage() == Stage::idle && live_count < 2 &&
           !record_.recheck_armed() && record_.target().has_value();
  }

  // The download and verification of the target into a staging directory
  // beside the slots; activation waits for the installation lock.
  void stage_target() {
    agent_update::Release target = *record_.take_target();
    {
      auto status = ctx_.upgrades.status.lock();
      if (status.poisoned()) kestrune::panic("upgrade status lock");
      if (!keeps_failed_force(*status)) {
        AgentUpgradeSnapshot preparing = record_.status();
        preparing.phase = Phase::preparing;
        preparing.pending_target = agent_update::pending_release(target);
        *status = std::move(preparing);
      }
    }
    const std::string commit = target.commit;
    auto staged = [&]() -> kestrune::Result<agent_update::StagedAgent> {
      auto slot = agent_update::choose_target(ctx_.data_root, slot_texts(last_live_));
      if (!slot) return kestrune::fail(slot.error());
      const kestrune::StopToken token = ctx_.pause.token();
      return agent_update::stage_release(ctx_.data_root, std::move(target), *slot, &token);
    }();
    if (halted()) {
      if (staged) discard(*staged);
      return;
    }
    if (!staged) {
      note_release_failure(ctx_, staged.error(), commit);
      pending_error_ = staged.error();
      release_failure_ = staged.error();
      return;
    }
    staged_ = std::move(*staged);
  }

  // ---- under the installation lock ----

  // The hand-over step under the host lock; true when the tick's error
  // ends the work of this tick.
  bool agent_step(Tick& tick) {
    if (halted()) return true;
    auto host = ctx_.host.supervisor.lock();
    if (host.poisoned()) {
      tick.error = std::string(text_host_unavailable);
      return true;
    }
    auto live = host->live_slots();
    if (!live) {
      tick.error = live.error();
      return true;
    }
    const std::uint64_t revision = ctx_.host.status_revision->revision();
    if (found_) record_.refresh_target(*found_, *host, *live);
    found_.reset();
    if (ctx_.upgrades.inbox.take(Event::device_bound)) record_.resume_authorization(*live);
    if (auto error = record_.tick_with_live(*host, *live, ctx_.host_version, ctx_.cloud_base_url)) {
      tick.error = std::move(error);
      return true;
    }
    if (ctx_.host.status_revision->revision() != revision) {
      live = host->live_slots();
      if (!live) {
        tick.error = live.error();
        return true;
      }
    }
    tick.live = std::move(*live);
    last_live_ = tick.live;
    return false;
  }

  // A dead Agent started again; true when a restart was tried (the tick
  // then goes straight to its report).
  bool restart_step(Tick& tick) {
    if (!tick.live.empty()) {
      if (!restart_flag_) (void)ctx_.upgrades.inbox.take(Event::agent_started);
      return false;
    }
    if (record_.status().phase != Phase::idle) return false;
    bool restart = restart_flag_;
    if (!restart) restart = ctx_.upgrades.inbox.take(Event::agent_started) || tick.checked;
    if (!restart) return false;
    auto started = start_serving_agent(ctx_.host, {.data_root = ctx_.data_root,
                                                   .host_version = ctx_.host_version,
                                                   .cloud_base_url = ctx_.cloud_base_url,
                                                   .default_update_base = ctx_.default_update_base,
                                                   .stopping = ctx_.stopping});
    restart_flag_ = started.has_value();
    if (!started) tick.error = started.error();
    return true;
  }

  void release_step(Tick& tick) {
    if (halted()) return;
    if (pending_error_) {
      tick.error = std::exchange(pending_error_, std::nullopt);
      return;
    }
    if (staged_ && !activate(tick)) return;
    migrate_step(tick);
  }

  // The staged release moved into its slot, unless the Agents changed since
  // it was chosen; false when that failed.
  bool activate(Tick& tick) {
    agent_update::StagedAgent staged = std::move(*staged_);
    staged_.reset();
    const bool still_wanted = !record_.authorization_revoked() && record_.stage() == Stage::idle &&
                              tick.live.size() < 2 && std::ranges::find(tick.live, staged.slot) == tick.live.end();
    if (!still_wanted) {
      discard(staged);
      return true;
    }
    const std::string commit = staged.release.commit;
    auto prepared = std::move(staged).apply_after({});
    if (!prepared) {
      note_release_failure(ctx_, prepared.error(), commit);
      tick.error = prepared.error();
      release_failure_ = prepared.error();
      return false;
    }
    {
      auto snapshot = ctx_.service_update.lock();
      if (!snapshot.poisoned()) snapshot->blocking_agent_upgrade = false;
    }
    record_.prepared(std::move(*prepared));
    return true;
  }

  // Where the Agent upgrade stands once the release work of this tick is
  // done. A release found for staging counts as being prepared already: the
  // network work of the next tick stages it, and neither a session move nor
  // a Service update may start ahead of it.
  [[nodiscard]] Phase phase_after_release_step(const Tick& tick) const {
    return staging_wanted(tick.live.size()) ? Phase::preparing : record_.status().phase;
  }

  // The memory's next-attempt moment paces the move itself; the drift check
  // before it runs on every idle tick, so a drift that ended or a new Agent
  // instance is seen at once.
  void migrate_step(const Tick& tick) {
    if (tick.live.size() != 1 || phase_after_release_step(tick) != Phase::idle) return;
    if (auto migrated = migrate_drifted_security_session(ctx_.host, ctx_.monitor, tick.live.front(), ctx_.host_version,
                                                         ctx_.cloud_base_url, migration_, now());
        !migrated) {
      warn("security_session", "idle-gated macOS Aqua session migration deferred", migrated.error());
      migration_.next_attempt = now() + migration_retry;
    }
  }

  // ---- the Service update record ----

  void service_update_step(const Tick& tick) {
    const bool asked = record_.take_service_update_request();
    const Phase phase = phase_after_release_step(tick);
    const auto& loaded = settings_.load();
    const bool auto_update = loaded ? loaded->auto_update_service : true;
    std::optional<std::string> apply_commit;
    std::optional<ServiceUpdateSnapshot> unsent;
    {
      auto snapshot = ctx_.service_update.lock();
      if (snapshot.poisoned()) return;
      snapshot->coexisting = service_update::waits_for_agent(phase);
      if (!(asked && agent_request(*snapshot, phase, apply_commit))) {
        const bool can_apply = ctx_.app_bundle && snapshot->can_self_update;
        if (service_update::settle_queued(*snapshot, ctx_.queued_service_update, phase, can_apply, now()))
          apply_commit = snapshot->commit;
        if (ctx_.app_bundle &&
            snapshot->can_auto_apply_shell(auto_update, tick.live.size(), phase == Phase::idle, last_auto_commit_) &&
            snapshot->begin_apply()) {
          last_auto_commit_ = snapshot->commit;
          apply_commit = snapshot->commit;
        }
      }
      // Copied out only when the Agent has not been sent this state yet.
      if (!tick.live.empty() && (!last_pushed_ || *last_pushed_ != *snapshot)) unsent = *snapshot;
    }
    if (unsent && push_service_update(ctx_.host, *unsent)) last_pushed_ = std::move(unsent);
    if (ctx_.app_bundle && apply_commit) ctx_.spawn_service_shell_apply();
    restart_flag_ = !tick.live.empty();
  }

  // An Agent asked for the Service update; true when it starts now.
  bool agent_request(ServiceUpdateSnapshot& snapshot, Phase phase, std::optional<std::string>& apply_commit) {
    if (!ctx_.app_bundle || !snapshot.can_self_update) {
      service_log::emit(Level::warn, "service_update", text_package_managed);
      snapshot.phase = UpdatePhase::failed;
      snapshot.error = std::string(text_package_managed);
      return false;
    }
    if (!snapshot.available || snapshot.phase == UpdatePhase::applying) return false;
    auto requested = service_update::request_apply(snapshot, ctx_.queued_service_update, phase, now());
    if (!requested) return false;
    if (*requested == service_update::ApplyRequest::queued) {
      service_log::emit(Level::info, "service_update",
                        "queued remote Service shell update notification until Agent upgrade transition finishes");
      return false;
    }
    apply_commit = snapshot.commit;
    return true;
  }

  // ---- reporting ----

  void report(const Tick& tick) {
    if (halted()) return;
    if (tick.error)
      report_error(*tick.error);
    else if (record_.awaiting_retry())
      keep_waiting();
    else if (clear_error(tick) && release_failure_)
      keep_showing(*release_failure_);
    auto status = ctx_.upgrades.status.lock();
    if (status.poisoned()) kestrune::panic("upgrade status lock");
    if (keeps_failed_force(*status)) return;
    *status = record_.status();
  }

  static bool failed_force(const AgentUpgradeSnapshot& stored) {
    return stored.phase == Phase::failed && !stored.pending_target;
  }

  // A forced upgrade that failed once it had stopped the Agents stays the
  // status shown while its start error is held, that is until an Agent is
  // connected again: neither a tick's status nor the staging of the regular
  // upgrade meanwhile replaces it. Called under the upgrade status lock.
  bool keeps_failed_force(const AgentUpgradeSnapshot& stored) { return failed_force(stored) && holds_startup_error(); }

  bool holds_startup_error() {
    auto error = ctx_.startup_error.lock();
    if (error.poisoned()) kestrune::panic("upgrade error lock");
    return error->has_value();
  }

  void set_startup_error(std::optional<std::string> text) {
    auto error = ctx_.startup_error.lock();
    if (error.poisoned()) kestrune::panic("upgrade error lock");
    *error = std::move(text);
  }

  void report_error(const std::string& error) {
    const bool recorded_by_hook = std::ranges::any_of(
        recorded_fault_prefixes, [&](std::string_view prefix) { return error.starts_with(prefix); });
    if (!recorded_by_hook) {
      if (auto fault = diagnostics::Fault::upgrade(error))
        (void)ctx_.monitor.upgrade(ctx_.data_root, ctx_.host_version, record_.last_prepared_commit().value_or(""),
                                   *fault, !connected_.ask(ctx_.host, now()));
    }
    set_startup_error(error);
    last_reported_error_ = error;
    // Logged and told once for as long as the same thing keeps failing,
    // whatever the wording of its cause this time.
    std::string subject = what_failed(error);
    if (last_reported_subject_ == subject) return;
    last_reported_subject_ = std::move(subject);
    const std::string summary = record_.status().last_detach_error.value_or(error);
    warn("agent_upgrade", "Agent auto-upgrade failed", summary);
    auto host = ctx_.host.supervisor.lock();
    if (host.poisoned()) {
      warn("agent_upgrade", "failed to report Agent upgrade error", text_host_unavailable);
    } else {
      const Slot owner = record_.failure_owner(host->current_slot());
      auto told = host->call_slot(owner, "upgrade.failure",
                                  Value{{"summary", std::string(kestrune::text::first_chars(summary, max_failure_summary))}});
      if (!told) warn("agent_upgrade", "failed to report Agent upgrade error", told.error());
    }
  }

  // Clears the errors a tick without one ends; false when a failed forced
  // upgrade keeps its error shown.
  bool clear_error(const Tick& tick) {
    bool keep = false;
    {
      auto status = ctx_.upgrades.status.lock();
      if (status.poisoned()) kestrune::panic("upgrade status lock");
      keep = failed_force(*status);
    }
    // A failed forced upgrade stays shown until an Agent is connected again.
    if (keep && !connected_.ask(ctx_.host, now())) return false;
    {
      // Why the start-up or "start" could not bring the Agent up stays shown
      // while no Agent runs; an error of this coordinator's own goes with
      // the first tick without one.
      auto error = ctx_.startup_error.lock();
      if (error.poisoned()) kestrune::panic("upgrade error lock");
      if (!tick.live.empty() || (last_reported_error_ && *error == last_reported_error_)) error->reset();
    }
    last_reported_error_.reset();
    last_reported_subject_.reset();
    if (ctx_.monitor.has_restart_attempts() && connected_.ask(ctx_.host, now())) ctx_.monitor.recovered();
    return true;
  }

  // A tick that only waits for the retry of a failed start, relay connect or
  // detach hand-off tried nothing: the failure that attempt reported stays
  // shown, and no fault, restart attempt or recovery comes of the wait.
  void keep_waiting() {
    if (last_reported_error_) keep_showing(*last_reported_error_);
  }

  // The release that could not be staged or activated is out of the record
  // until the next check; meanwhile its failure stays the daemon's last
  // Agent error, unless another one is shown, and is not reported again.
  void keep_showing(const std::string& failure) {
    auto error = ctx_.startup_error.lock();
    if (error.poisoned()) kestrune::panic("upgrade error lock");
    if (!error->has_value()) *error = failure;
    last_reported_subject_ = what_failed(failure);
    last_reported_error_ = failure;
  }

  CoordinatorContext& ctx_;
  kestrune::StopToken stop_;
  AgentUpgrades record_;
  // service.toml, read again only when it changed.
  settings::Reloader settings_;
  // The text of the last error reported by a tick, as shown.
  std::optional<std::string> last_reported_error_;
  // What failed in the error last logged and reported to the Agent.
  std::optional<std::string> last_reported_subject_;
  std::optional<ServiceUpdateSnapshot> last_pushed_;
  std::optional<std::string> last_auto_commit_;
  MigrationMemory migration_;
  ConnectedAnswer connected_;
  // An Agent slot was live on the previous tick, or the last restart
  // succeeded.
  bool restart_flag_ = false;
  // The record has been reset for the current pause.
  bool reset_done_ = false;
  // A check ran on a tick that could not take the installation lock.
  bool check_unanswered_ = false;
  // The live slots the last tick saw, for the network work of the next.
  std::vector<Slot> last_live_;
  // A release a check found, taken into the record under the host lock.
  std::optional<agent_update::Release> found_;
  // A release verified into a staging directory, waiting for activation.
  std::optional<agent_update::StagedAgent> staged_;
  // A failure of the network work, reported by the next tick that gets
  // the installation lock.
  std::optional<std::string> pending_error_;
  // Why the last release could not be staged or activated, until the next
  // check.
  std::optional<std::string> release_failure_;
};

}  // namespace

std::string what_failed(std::string_view error) {
  const std::string_view first = error.substr(0, error.find("; "));
  const std::size_t cause = first.rfind(": ");
  if (cause == std::string_view::npos) return std::string(first);
  // A fault code alone says too little of what failed: its cause stays.
  if (first.find(':') == cause && diagnostics::Fault::upgrade(first)) return std::string(first);
  return std::string(first.substr(0, cause));
}

void note_release_failure(CoordinatorContext& context, const std::string& error, const std::string& release_commit) {
  if (error.find("requires a newer version of Kestrune Service") != std::string::npos) {
    auto snapshot = context.service_update.lock();
    if (!snapshot.poisoned()) snapshot->blocking_agent_upgrade = true;
  }
  if (auto fault = diagnostics::Fault::upgrade(error))
    (void)context.monitor.upgrade(context.data_root, context.host_version, release_commit, *fault,
                                  !ConnectedAnswer().ask(context.host, context.time.steady()));
}

bool push_service_update(supervisor::Host& host, const ServiceUpdateSnapshot& snapshot) {
  // The members keep their order on the way to the Agent.
  const rpc::Params params = snapshot.to_json();
  auto supervisor = host.supervisor.lock();
  if (supervisor.poisoned()) return false;
  auto reply = supervisor->call_slot(supervisor->current_slot(), "service.update.status", params);
  if (reply) return true;
  return reply.error().find(method_not_found_code) != std::string::npos;
}

void run_coordinator(CoordinatorContext& context, const kestrune::StopToken& stop) {
  Coordinator(context, stop).run();
}

}  // namespace upgrade
