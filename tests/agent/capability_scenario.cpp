#include "capability_scenario.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>

namespace test_agent {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::milliseconds default_step{1500};
// An upgrade takes this many install steps.
constexpr int upgrade_steps = 3;

constexpr int code_invalid_params = -32602;
constexpr int code_refused = -32000;
constexpr int code_revision_conflict = -32010;
// An Agent's refusals of "device.bind": already bound, and a token the
// cloud does not accept.
constexpr int code_already_bound = 1005;
constexpr int code_token_rejected = 1006;

// The members of a record that are the scenario's own and never shown.
constexpr std::array<const char*, 5> own_members = {"install_fails", "provider_store", "install_started_ms", "upgrade_started_ms",
                                                    "upgrade_target"};

struct Step {
  const char* phase;
  int percent;
};
constexpr std::array<Step, 8> install_steps = {{{"checking", 0},
                                                {"checking", 60},
                                                {"downloading", 0},
                                                {"downloading", 35},
                                                {"downloading", 70},
                                                {"downloading", 100},
                                                {"verifying", 100},
                                                {"activating", 100}}};
// Where an install that is to fail ends.
constexpr std::size_t failing_step = 6;

std::int64_t ms_of(CapabilityScenario::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

Json error(int code, const std::string& message, Json data = nullptr) {
  Json failure = {{"code", code}, {"message", message}};
  if (!data.is_null()) failure["data"] = std::move(data);
  return Json{{"error", failure}};
}

Json result(Json value) { return Json{{"result", std::move(value)}}; }

std::string text_of(const Json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json usage_windows() {
  return Json{{"buckets",
               Json::array({Json{{"id", "default"},
                                 {"windows", Json::array({Json{{"kind", "5h"}, {"remaining_percent", 72}, {"reset_at", "2026-12-17T18:00:00Z"}},
                                                          Json{{"kind", "weekly"}, {"remaining_percent", 18}, {"reset_at", "2026-12-21T08:00:00Z"}}})}}})},
              {"metrics", Json::array({Json{{"category", "credits"}, {"label", "Bonus credits"}, {"remaining", "1250.500"},
                                            {"observed_at", "2026-12-17T08:00:00Z"}}})}};
}

Json usage_plan() {
  return Json{{"source_states", Json::array({Json{{"source", {{"kind", "subscription"}, {"label", "Max plan"}}}}})},
              {"metrics", Json::array()}};
}

Json builtin_capabilities() {
  return Json::array({
      Json{{"capability", "opencode"}, {"service_key", "opencode"}, {"label", "OpenCode"}, {"installed", true},
           {"current_version", "0.9.2"}, {"can_install", true},
           {"runtime_update", {{"current_version", "0.9.2"}, {"can_upgrade", true}, {"approved_version", "0.9.3"}, {"state", "idle"}}},
           {"usage_limits", usage_windows()}, {"provider_store", true}},
      Json{{"capability", "claude"}, {"service_key", "claude"}, {"label", "Claude"}, {"installed", true}, {"host_installed", true},
           {"current_version", "2.1.0"}, {"can_install", true},
           {"runtime_update", {{"current_version", "2.1.0"}, {"can_upgrade", false}, {"state", "idle"}}},
           {"usage_limits", usage_windows()}, {"usage_balance", usage_plan()}},
      Json{{"capability", "codex"}, {"service_key", "codex"}, {"label", "Codex"}, {"installed", false}, {"can_install", true},
           {"approved_install_version", "0.32.1"}},
      Json{{"capability", "pi"}, {"service_key", "pi"}, {"label", "Pi"}, {"installed", false}, {"can_install", true},
           {"approved_install_version", "0.4.0"}, {"provider_store", true}},
      Json{{"capability", "cursor"}, {"service_key", "cursor"}, {"label", "Cursor"}, {"installed", false}, {"can_install", true},
           {"approved_install_version", "1.2.0"}, {"install_fails", "Download interrupted: checksum mismatch"}},
  });
}

Json provider_store(const std::string& capability) {
  return Json{
      {"revision", "1"},
      {"native_config_hint", "~/.config/" + capability + "/config.json"},
      {"providers", Json::array({Json{{"id", "anthropic"}, {"display_name", "Anthropic"}, {"custom", false},
                                      {"credential", {{"source", "file"}, {"masked_preview", "sk-ant-…3f9a"}, {"configured", true}}},
                                      {"models_overridden", false}, {"models", Json::array()}}})},
      {"builtin_catalog",
       Json::array({Json{{"id", "anthropic"}, {"display_name", "Anthropic"}, {"configured", true}, {"env_vars", {"ANTHROPIC_API_KEY"}},
                         {"env_detected", false}, {"default_base_url", "https://api.anthropic.example"}},
                    Json{{"id", "deepseek"}, {"display_name", "DeepSeek"}, {"configured", false}, {"env_vars", {"DEEPSEEK_API_KEY"}},
                         {"env_detected", true}, {"default_base_url", "https://api.deepseek.example"}},
                    Json{{"id", "openrouter"}, {"display_name", "OpenRouter"}, {"configured", false}, {"env_vars", {"OPENROUTER_API_KEY"}},
                         {"env_detected", false}}})},
      {"supported_protocols",
       Json::array({Json{{"id", "openai-completions"}, {"label", "OpenAI Chat Completions"}, {"base_url_placeholder", "https://api.example.com/v1"}},
                    Json{{"id", "anthropic-messages"}, {"label", "Anthropic Messages"}, {"base_url_placeholder", "https://api.example.com"}}})},
  };
}

// The cloud the scenario's device is bound to: a production origin, so that
// the identity is the one in force for a data root without a cloud setting.
constexpr const char* bound_origin = "https://app.kestrune.example";
constexpr const char* account = "ada@example.test";
// The Ed25519 key pair of the first test vector of RFC 8032, base64url:
// the public key, and the seed followed by the public key.
constexpr const char* identity_public_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr const char* identity_private_key =
    "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2DXWpgBgrEKt9VL_tPJZAc6DuFy89qmIyWvAhpo9wdRGg";
constexpr mode_t private_dir_mode = 0700;
constexpr mode_t private_file_mode = 0600;

// What a key looks like once stored: its first letters and its last four.
std::string masked(const std::string& key) {
  const std::size_t tail = std::min<std::size_t>(4, key.size());
  return key.substr(0, std::min<std::size_t>(3, key.size() - tail)) + "…" + key.substr(key.size() - tail);
}

Json shown(const Json& cap) {
  Json copy = cap;
  for (const char* member : own_members) copy.erase(member);
  return copy;
}

bool installing(const Json& cap) { return cap.contains("install_started_ms"); }

}  // namespace

CapabilityScenario::CapabilityScenario(const Json& config, std::filesystem::path data_root)
    : step_(config.is_object() && config.contains("step_ms") ? std::chrono::milliseconds(config["step_ms"].get<int>()) : default_step),
      capabilities_(config.is_object() && config.contains("capabilities") ? config["capabilities"] : builtin_capabilities()),
      stores_(Json::object()),
      sessions_(config.is_object() && config.contains("sessions") ? config["sessions"] : Json::array()),
      data_root_(std::move(data_root)),
      enrollment_token_(text_of(config, "enrollment_token")) {
  for (const Json& cap : capabilities_)
    if (cap.value("provider_store", false)) stores_[cap.value("capability", "")] = provider_store(cap.value("capability", ""));
  write_identity();
}

// The identity a binding leaves, in the private directory and file the
// daemon trusts; written through a temporary name.
void CapabilityScenario::write_identity() const {
  const std::filesystem::path dir = data_root_ / "identity";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), private_dir_mode);
  const Json device = {{"schema_version", 1},        {"cloud_origin", bound_origin},
                       {"account_id", "acct-ada"},   {"device_id", "dev-test-mac"},
                       {"credential_id", "cred-1"},  {"key_algorithm", "ed25519"},
                       {"public_key", identity_public_key}, {"private_key", identity_private_key}};
  const std::filesystem::path temp = dir / ".device.json.tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << device.dump();
  }
  ::chmod(temp.c_str(), private_file_mode);
  std::filesystem::rename(temp, dir / "device.json", ec);
}

std::optional<Json> CapabilityScenario::handle(const std::string& method, const Json& params) {
  std::lock_guard guard(lock_);
  if (method == "capabilities.overview") return result(overview());
  if (method == "capabilities.refresh") return result(Json{{"refreshed", true}});
  if (method == "capability.install.start") return install_start(params);
  if (method == "capability.install.cancel") return install_cancel(params);
  if (method == "capability.uninstall") return uninstall(params);
  if (method == "capability.upgrade.start") return upgrade_start(params);
  if (method == "capability.model_providers.list") return providers_list(params);
  if (method == "capability.model_providers.upsert") return providers_upsert(params);
  if (method == "capability.model_providers.delete") return providers_delete(params);
  if (method == "capability.model_providers.discover") return providers_discover(params);
  if (method == "status.get") return result(status());
  if (method == "device.auth.status") return result(device_state());
  if (method == "device.logout") return logout();
  if (method == "device.bind") return bind(params);
  if (method == "sessions.running.list") return result(sessions());
  if (method == "sessions.background_tasks.list") return tasks_list(params);
  if (method == "sessions.background_tasks.stop") return task_stop(params);
  if (method == "traffic_control.get") return result(Json{{"rate_bytes_per_second", rate_limit_}, {"limited", rate_limit_ > 0}});
  if (method == "traffic_control.set") return traffic_set(params);
  if (method == "diagnostics.self_check") return result(self_check());
  if (method == "device.rename") {
    const std::string name = text_of(params, "device_name");
    if (name.empty()) return error(code_invalid_params, "device_name is required");
    device_name_ = name;
    return result(Json{{"device_name", name}});
  }
  return std::nullopt;
}

// Moves an install or an upgrade on to where the time says it is.
void CapabilityScenario::advance(Json& cap, Clock::time_point now) {
  const std::int64_t at = ms_of(now);
  if (installing(cap)) {
    const auto elapsed = at - cap["install_started_ms"].get<std::int64_t>();
    const auto step = static_cast<std::size_t>(elapsed / step_.count());
    const bool fails = cap.contains("install_fails");
    if (fails && step >= failing_step) {
      cap["install_state"] = Json{{"phase", "failed"}, {"percent", install_steps[failing_step].percent}, {"cancelable", false},
                                  {"error_summary", cap["install_fails"]}};
      cap.erase("install_started_ms");
    } else if (step >= install_steps.size()) {
      cap["installed"] = true;
      cap["current_version"] = cap.value("approved_install_version", "1.0.0");
      cap["runtime_update"] = Json{{"current_version", cap["current_version"]}, {"can_upgrade", false}, {"state", "idle"}};
      cap.erase("install_state");
      cap.erase("install_started_ms");
    } else {
      const Step& s = install_steps[step];
      const bool cancelable = std::string(s.phase) == "checking" || std::string(s.phase) == "downloading";
      cap["install_state"] = Json{{"phase", s.phase}, {"percent", s.percent}, {"cancelable", cancelable}, {"error_summary", ""}};
    }
  }
  if (cap.contains("upgrade_started_ms")) {
    const auto elapsed = at - cap["upgrade_started_ms"].get<std::int64_t>();
    if (elapsed >= upgrade_steps * step_.count()) {
      cap["current_version"] = cap["upgrade_target"];
      cap["runtime_update"] = Json{{"current_version", cap["upgrade_target"]}, {"can_upgrade", false}, {"state", "idle"}};
      cap.erase("upgrade_started_ms");
      cap.erase("upgrade_target");
    }
  }
}

Json CapabilityScenario::overview() {
  const auto now = Clock::now();
  Json list = Json::array();
  for (Json& cap : capabilities_) {
    advance(cap, now);
    list.push_back(shown(cap));
  }
  return Json{{"capabilities", list}};
}

Json* CapabilityScenario::find(const std::string& name) {
  for (Json& cap : capabilities_)
    if (cap.value("capability", "") == name) return &cap;
  return nullptr;
}

Json CapabilityScenario::install_start(const Json& params) {
  const std::string name = text_of(params, "capability");
  Json* cap = find(name);
  if (cap == nullptr) return error(code_invalid_params, "unknown capability: " + name);
  advance(*cap, Clock::now());
  if (cap->value("installed", false)) return error(code_refused, name + " is already installed");
  if (installing(*cap)) return error(code_refused, name + " is already being installed");
  if (!cap->value("can_install", false)) return error(code_refused, name + " cannot be installed now");
  (*cap)["install_started_ms"] = ms_of(Clock::now());
  advance(*cap, Clock::now());
  return result(Json{{"capability", name}, {"started", true}});
}

Json CapabilityScenario::install_cancel(const Json& params) {
  const std::string name = text_of(params, "capability");
  Json* cap = find(name);
  if (cap == nullptr) return error(code_invalid_params, "unknown capability: " + name);
  advance(*cap, Clock::now());
  if (!installing(*cap) || !(*cap)["install_state"].value("cancelable", false))
    return error(code_refused, "the install of " + name + " cannot be cancelled now");
  cap->erase("install_started_ms");
  cap->erase("install_state");
  return result(Json{{"capability", name}, {"cancelled", true}});
}

Json CapabilityScenario::uninstall(const Json& params) {
  const std::string name = text_of(params, "capability");
  Json* cap = find(name);
  if (cap == nullptr) return error(code_invalid_params, "unknown capability: " + name);
  advance(*cap, Clock::now());
  if (!cap->value("installed", false)) return error(code_refused, name + " is not installed");
  if (cap->contains("upgrade_started_ms")) return error(code_refused, name + " is upgrading");
  (*cap)["installed"] = false;
  (*cap)["approved_install_version"] = cap->value("current_version", "1.0.0");
  for (const char* member : {"current_version", "runtime_update", "usage_limits", "usage_balance", "host_installed"}) cap->erase(member);
  return result(Json{{"capability", name}, {"uninstalled", true}});
}

Json CapabilityScenario::upgrade_start(const Json& params) {
  const std::string name = text_of(params, "capability");
  const std::string target = text_of(params, "target_version");
  Json* cap = find(name);
  if (cap == nullptr) return error(code_invalid_params, "unknown capability: " + name);
  advance(*cap, Clock::now());
  const Json update = cap->value("runtime_update", Json::object());
  if (!cap->value("installed", false) || !update.value("can_upgrade", false))
    return error(code_refused, name + " has no upgrade to offer");
  if (target != update.value("approved_version", "")) return error(code_invalid_params, "unknown target version: " + target);
  (*cap)["upgrade_started_ms"] = ms_of(Clock::now());
  (*cap)["upgrade_target"] = target;
  (*cap)["runtime_update"]["state"] = "upgrading";
  return result(Json{{"capability", name}, {"upgrading", true}});
}

// The model providers are the capabilities installed, each ready: one not
// installed is no provider at all, not an unavailable one.
Json CapabilityScenario::status() {
  const auto now = Clock::now();
  Json providers = Json::array();
  for (Json& cap : capabilities_) {
    advance(cap, now);
    if (!cap.value("installed", false)) continue;
    providers.push_back(Json{{"name", cap.value("capability", "")}, {"label", cap.value("label", "")}, {"status", "ready"},
                             {"available", true}, {"detail", ""}});
  }
  Json agent = bound_ ? Json{{"authorization", "logged_in"}, {"account_scope", account}, {"cloud", {{"state", "connected"}}}}
                      : Json{{"authorization", "not_logged_in"}, {"cloud", {{"state", "stopped"}}}};
  std::uint64_t own = 0;
  for (const Json& held : sessions_)
    if (held.value("own", false)) ++own;
  return Json{{"ok", true},
              {"agent", agent},
              {"activity", {{"own", own}, {"external", sessions_.size() - own}}},
              {"providers", providers}};
}

Json CapabilityScenario::device_state() const {
  Json state = {{"device_name", device_name_}, {"hostname", "test-mac.local"}, {"reauthorization_required", false}};
  if (bound_) state["bound_cloud_origin"] = bound_origin;
  return state;
}

// Unbinding forgets the identity; the device keeps its name.
Json CapabilityScenario::logout() {
  if (!bound_) return error(code_refused, "this device is not bound");
  bound_ = false;
  std::error_code ec;
  std::filesystem::remove(data_root_ / "identity" / "device.json", ec);
  return result(Json{{"logged_out", true}});
}

// Binding takes the one token the cloud issued, and only while unbound; it
// leaves the identity a binding leaves.
Json CapabilityScenario::bind(const Json& params) {
  if (bound_) return error(code_already_bound, "device is already bound");
  if (enrollment_token_.empty() || text_of(params, "enrollment_token") != enrollment_token_)
    return error(code_token_rejected, "enrollment token was not accepted");
  bound_ = true;
  write_identity();
  return result(Json{{"bound", true}, {"bound_cloud_origin", bound_origin}});
}

Json CapabilityScenario::self_check() const {
  return Json{{"checks", Json::array({Json{{"name", "agent.control_socket"}, {"passed", true}},
                                      Json{{"name", "device.identity"}, {"passed", bound_}},
                                      Json{{"name", "cloud.connection"}, {"passed", bound_}}})}};
}

// The sessions as the list shows them: without their tasks.
Json CapabilityScenario::sessions() const {
  Json list = Json::array();
  for (Json held : sessions_) {
    held.erase("tasks");
    list.push_back(std::move(held));
  }
  return Json{{"sessions", list}};
}

Json* CapabilityScenario::session(const Json& params, Json& failure) {
  const std::string id = text_of(params, "session_id");
  for (Json& held : sessions_)
    if (held.value("session_id", "") == id) return &held;
  failure = error(code_invalid_params, "unknown session: " + id);
  return nullptr;
}

Json CapabilityScenario::tasks_list(const Json& params) {
  Json failure;
  const Json* held = session(params, failure);
  return held ? result(Json{{"tasks", held->value("tasks", Json::array())}}) : failure;
}

// Stops a running task; a run id, when given, must be the task's own run, so
// that a stop meant for an earlier run of the task never ends a later one.
Json CapabilityScenario::task_stop(const Json& params) {
  Json failure;
  Json* held = session(params, failure);
  if (held == nullptr) return failure;
  const std::string id = text_of(params, "task_id");
  if (!held->contains("tasks")) (*held)["tasks"] = Json::array();
  for (Json& task : (*held)["tasks"]) {
    if (task.value("task_id", "") != id) continue;
    const Json run = params.is_object() ? params.value("run_id", Json(nullptr)) : Json(nullptr);
    if (!run.is_null() && run != task.value("run_id", Json(nullptr)))
      return error(code_refused, "background task " + id + " is not on run " + run.dump());
    if (task.value("terminal", false)) return error(code_refused, "background task " + id + " is not running");
    task["state"] = "stopped";
    task["status"] = "stopped";
    task["terminal"] = true;
    return result(Json{{"session_id", held->value("session_id", "")}, {"stopped", true}, {"task_id", id}});
  }
  return error(code_invalid_params, "unknown background task: " + id);
}

Json CapabilityScenario::traffic_set(const Json& params) {
  const Json rate = params.is_object() ? params.value("rate_bytes_per_second", Json(nullptr)) : Json(nullptr);
  if (!rate.is_number_unsigned() && !(rate.is_number_integer() && rate.get<std::int64_t>() >= 0))
    return error(code_invalid_params, "rate_bytes_per_second must be a non-negative integer");
  rate_limit_ = rate.get<std::uint64_t>();
  return result(Json{{"rate_bytes_per_second", rate_limit_}, {"limited", rate_limit_ > 0}});
}

Json* CapabilityScenario::store_for(const Json& params, Json& failure) {
  const std::string name = text_of(params, "capability");
  auto it = stores_.find(name);
  if (it == stores_.end()) {
    failure = error(code_invalid_params, name + " has no model providers");
    return nullptr;
  }
  return &*it;
}

Json CapabilityScenario::providers_list(const Json& params) {
  Json failure;
  Json* store = store_for(params, failure);
  return store ? result(*store) : failure;
}

namespace {

// The stored provider a change makes, from the one held (if any) and the
// catalog entry (for a built-in one).
Json stored_provider(const Json& change, const Json* held, const Json* catalog) {
  const bool custom = change.value("custom", false);
  const std::string id = change.value("id", "");
  Json provider = {{"id", id}, {"custom", custom}};
  provider["display_name"] = custom ? change.value("display_name", id) : (catalog ? catalog->value("display_name", id) : id);
  if (change.contains("base_url")) provider["base_url"] = change["base_url"];
  if (custom) provider["api_protocol"] = change.value("api_protocol", "openai-completions");
  const std::string action = change.value("api_key_action", "keep");
  const bool env = catalog != nullptr && catalog->value("env_detected", false);
  if (action == "set") {
    provider["credential"] = {{"source", "file"}, {"masked_preview", masked(change.value("api_key", ""))}, {"configured", true}};
  } else if (action == "clear" || held == nullptr) {
    provider["credential"] = {{"source", env ? "env" : "none"}, {"configured", env}};
  } else {
    provider["credential"] = held->value("credential", Json{{"configured", false}});
  }
  const bool overridden = change.value("models_action", "inherit") == "override";
  provider["models_overridden"] = overridden;
  provider["models"] = overridden ? change.value("models", Json::array()) : Json::array();
  return provider;
}

void bump(Json& store) { store["revision"] = std::to_string(std::stoll(store.value("revision", "0")) + 1); }

void mark_configured(Json& store) {
  for (Json& entry : store["builtin_catalog"]) {
    const std::string id = entry.value("id", "");
    entry["configured"] = std::any_of(store["providers"].begin(), store["providers"].end(),
                                      [&](const Json& p) { return p.value("id", "") == id; });
  }
}

Json conflict(const Json& store) {
  return error(code_revision_conflict, "model provider configuration changed; reload and try again",
               Json{{"revision", store["revision"]}});
}

}  // namespace

Json CapabilityScenario::providers_upsert(const Json& params) {
  Json failure;
  Json* store = store_for(params, failure);
  if (store == nullptr) return failure;
  if (text_of(params, "revision") != store->value("revision", "")) return conflict(*store);
  const Json change = params.value("provider", Json::object());
  const std::string id = change.is_object() ? change.value("id", "") : "";
  if (id.empty()) return error(code_invalid_params, "provider id is required");
  Json& providers = (*store)["providers"];
  auto held = std::find_if(providers.begin(), providers.end(), [&](const Json& p) { return p.value("id", "") == id; });
  const Json* catalog = nullptr;
  for (const Json& entry : (*store)["builtin_catalog"])
    if (entry.value("id", "") == id) catalog = &entry;
  if (!change.value("custom", false) && catalog == nullptr) return error(code_invalid_params, "unknown built-in provider: " + id);
  Json made = stored_provider(change, held == providers.end() ? nullptr : &*held, catalog);
  if (held == providers.end()) providers.push_back(std::move(made));
  else *held = std::move(made);
  bump(*store);
  mark_configured(*store);
  return result(*store);
}

Json CapabilityScenario::providers_delete(const Json& params) {
  Json failure;
  Json* store = store_for(params, failure);
  if (store == nullptr) return failure;
  if (text_of(params, "revision") != store->value("revision", "")) return conflict(*store);
  const std::string id = text_of(params, "provider_id");
  Json& providers = (*store)["providers"];
  auto held = std::find_if(providers.begin(), providers.end(), [&](const Json& p) { return p.value("id", "") == id; });
  if (held == providers.end()) return error(code_invalid_params, "unknown provider: " + id);
  providers.erase(held);
  bump(*store);
  mark_configured(*store);
  return result(*store);
}

Json CapabilityScenario::providers_discover(const Json& params) {
  Json failure;
  if (store_for(params, failure) == nullptr) return failure;
  const Json discover = params.value("discover", Json::object());
  const std::string id = discover.is_object() ? discover.value("provider_id", "") : "";
  const std::string prefix = id.empty() ? "model" : id;
  return result(Json{{"models", Json::array({Json{{"id", prefix + "-large"}, {"name", "Large"}, {"context_window", 200000}, {"max_tokens", 8192},
                                                  {"input", {"text", "image"}}, {"reasoning", true}},
                                             Json{{"id", prefix + "-small"}, {"context_window", 32000}, {"input", {"text"}}}})}});
}

}  // namespace test_agent
