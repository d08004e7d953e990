/*
 * Answers the handover calls of a scripted test Agent from a small state machine held in memory.
 * The constructor seeds role, sessions and detach behaviour from the script's "handover" member;
 * after that, handle() is what changes them, one request at a time under the lock. Routing calls
 * move the frozen, enabled and target state, session calls use up or remove the scripted sessions,
 * and detach calls count polls until the scripted acknowledgement is due.
 */
#include "handover.hpp"

#include <algorithm>

namespace test_agent {

using Json = nlohmann::json;

namespace {

Json ok(Json result) { return Json{{"result", std::move(result)}}; }

}  // namespace

Handover::Handover(const Json& script, bool standby) : role_(standby ? "standby" : "current") {
  const Json config = script.value("handover", Json::object());
  for (const Json& session : config.value("sessions", Json::array()))
    sessions_.push_back({session.value("id", std::string()), session.value("busy", std::uint64_t{0})});
  pristine_unbound_ = config.value("pristine_unbound", false);
  restoring_ = config.value("restoring", false);
  // A scripted freeze replaces the role chosen from the standby flag, so the Agent starts in the
  // middle of a handover.
  if (config.contains("frozen_towards")) {
    frozen_ = true;
    target_ = config["frozen_towards"].get<std::string>();
    role_ = "waiting_for_old_sessions";
  }
  acknowledge_after_ = config.value("acknowledge_after", std::uint64_t{0});
  exit_on_finish_ = config.value("exit_on_finish", true);
  pages_ = config.value("pages", Json::array());
}

Json Handover::session_ids() const {
  Json ids = Json::array();
  for (const Session& session : sessions_) ids.push_back(session.id);
  return ids;
}

// The pointer refers into sessions_, so it holds only until that container changes; callers use it
// under the lock handle() took.
Handover::Session* Handover::find(const Json& params) {
  const std::string id = params.is_object() ? params.value("session_id", std::string()) : std::string();
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.id == id; });
  return it == sessions_.end() ? nullptr : &*it;
}

std::optional<Json> Handover::handle(const std::string& method, const Json& params) {
  std::lock_guard hold(lock_);
  if (method == "role.set") {
    // A role that is missing or not text leaves the current one in place, yet the reply still
    // echoes the params.
    if (params.is_object() && params.contains("role") && params["role"].is_string()) role_ = params["role"];
    return ok(params.is_object() ? params : Json::object());
  }
  if (method == "routing.state")
    return ok({{"role", role_},
               {"enabled", enabled_},
               {"frozen", frozen_},
               {"target", target_ ? Json(*target_) : Json(nullptr)},
               {"restoring", restoring_},
               {"pristine_unbound", pristine_unbound_},
               {"sessions", session_ids()}});
  if (method == "routing.freeze") {
    frozen_ = true;
    target_ = params.is_object() ? params.value("target", std::string()) : std::string();
    return ok({{"sessions", session_ids()}});
  }
  if (method == "routing.apply") {
    frozen_ = false;
    enabled_ = true;
    return ok({{"applied", true}});
  }
  // Unlike "routing.apply", which keeps the target, cancelling also forgets it, so "routing.state"
  // reports null again.
  if (method == "routing.cancel") {
    frozen_ = false;
    enabled_ = false;
    target_.reset();
    return ok({{"cancelled", true}});
  }
  if (method == "sessions.occupancy.probe" || method == "routing.release.freeze") {
    Session* session = find(params);
    if (session == nullptr) return ok({{"idle", true}});
    const bool idle = session->busy == 0;
    // Only the probe uses up the busy count: with busy 2, two probes answer false and the third
    // true. The release freeze reads the same count unchanged.
    if (!idle && method == "sessions.occupancy.probe") --session->busy;
    return ok({{"idle", idle}});
  }
  if (method == "routing.release.apply") {
    if (Session* session = find(params))
      sessions_.erase(sessions_.begin() + (session - sessions_.data()));
    return ok({{"released", true}});
  }
  if (method == "detach.begin") {
    detach_active_ = true;
    state_calls_ = 0;
    return ok({{"active", true}});
  }
  if (method == "detach.state") {
    // Polls count only while a detach is active, and "detach.begin" restarts the count. With
    // acknowledge_after 2, the first two polls answer false and the third true.
    const bool acknowledged = detach_active_ && state_calls_++ >= acknowledge_after_;
    return ok({{"active", detach_active_}, {"acknowledged", acknowledged}, {"closing", closing_}});
  }
  if (method == "detach.connecting") return ok({{"connecting", detach_active_}, {"pages", pages_}});
  if (method == "detach.finish") {
    closing_ = true;
    Json action = ok({{"closing", true}});
    // The exit code sits beside "result" in the action, not inside it.
    if (exit_on_finish_) action["exit"] = 0;
    return action;
  }
  if (method == "detach.cancel") {
    // Once "detach.finish" has set closing_, a cancel reports false, though it still ends the
    // active detach.
    const bool cancelled = detach_active_ && !closing_;
    detach_active_ = false;
    return ok({{"cancelled", cancelled}});
  }
  if (method == "cloud.connect.cancel") return ok({{"may_have_registered", false}});
  if (method == "upgrade.unbound.stop") return Json{{"result", {{"stopping", true}}}, {"exit", 0}};
  if (method == "authorization.revoke") return ok({{"revoked", true}});
  static const char* const plain_ok[] = {"routing.forward.pause", "sync.proxy.install", "sync.proxy.restore",
                                         "viewers.restore",        "coexist.commit",     "authorization.refresh"};
  for (const char* name : plain_ok)
    if (method == name) return ok({{"ok", true}});
  return std::nullopt;
}

}  // namespace test_agent
