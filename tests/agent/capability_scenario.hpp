// The test Agent's capability scenario: a small, living Agent side of the
// capabilities tab. It answers "capabilities.overview" from a list of
// capabilities whose installs move through their phases over time, installs,
// cancels, upgrades and uninstalls them, keeps a model-provider store per
// capability guarded by a revision, and reports a bound, connected Agent in
// "status.get" and "device.auth.status", whose device name "device.rename"
// changes. Its model providers are the installed capabilities, all
// available. Bound, it keeps the device identity a binding leaves in the
// data root (identity/device.json, of the cloud the device is bound to);
// "device.logout" unbinds it: the identity goes, the status turns unbound;
// "device.bind" with the scripted enrollment token binds it again.
// Its sessions are the scripted ones ("sessions.running.list", none unless
// scripted, as its activity counts say), each with its background tasks,
// which "sessions.background_tasks.stop" stops; "traffic_control.get" and
// "traffic_control.set" read and change its upload limit in bytes per second
// (0: none); "diagnostics.self_check" reports its checks. Nothing changes on
// its own but an install or an upgrade that was asked for.
//
// Script member (every member optional):
//   "capability_scenario": {
//     "step_ms": 1500,              how long each install step lasts; an
//                                   upgrade takes three steps
//     "capabilities": [<record>...] the starting list, replacing the built-in one
//     "sessions": [<session>...]    running sessions, as "sessions.running.list"
//                                   shows them, each with a member "tasks": its
//                                   background tasks as "sessions.background_tasks.list"
//                                   shows them
//     "enrollment_token": "<text>"  the one-time token the cloud would accept:
//                                   "device.bind" with it binds an unbound
//                                   device; any other token is refused as the
//                                   cloud refuses a bad one (code 1006), and
//                                   every token while bound (code 1005).
//                                   Without it no token binds.
//   }
// A record is a capability record as the overview shows it; two members of
// its own are read and never shown: "install_fails" (text: the install ends
// in the phase "failed" with this summary) and "provider_store" (true: the
// capability has a model-provider store).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace test_agent {

class CapabilityScenario {
 public:
  using Clock = std::chrono::steady_clock;

  // `config` is the script's "capability_scenario" member; the device
  // identity lives under `data_root`.
  CapabilityScenario(const nlohmann::json& config, std::filesystem::path data_root);

  // The action ({"result": ...} or {"error": ...}) for a method of the
  // scenario, or nullopt when the method is not one of them.
  std::optional<nlohmann::json> handle(const std::string& method, const nlohmann::json& params);

 private:
  nlohmann::json overview();
  void advance(nlohmann::json& cap, Clock::time_point now);
  nlohmann::json* find(const std::string& name);
  nlohmann::json install_start(const nlohmann::json& params);
  nlohmann::json install_cancel(const nlohmann::json& params);
  nlohmann::json uninstall(const nlohmann::json& params);
  nlohmann::json upgrade_start(const nlohmann::json& params);
  nlohmann::json status();
  nlohmann::json device_state() const;
  nlohmann::json logout();
  nlohmann::json bind(const nlohmann::json& params);
  nlohmann::json self_check() const;
  nlohmann::json sessions() const;
  nlohmann::json* session(const nlohmann::json& params, nlohmann::json& failure);
  nlohmann::json tasks_list(const nlohmann::json& params);
  nlohmann::json task_stop(const nlohmann::json& params);
  nlohmann::json traffic_set(const nlohmann::json& params);
  void write_identity() const;
  nlohmann::json providers_list(const nlohmann::json& params);
  nlohmann::json providers_upsert(const nlohmann::json& params);
  nlohmann::json providers_delete(const nlohmann::json& params);
  nlohmann::json providers_discover(const nlohmann::json& params);
  nlohmann::json* store_for(const nlohmann::json& params, nlohmann::json& failure);

  std::mutex lock_;  // guards everything below; every connection thread answers through it
  std::chrono::milliseconds step_;
  nlohmann::json capabilities_;  // records, with the scenario's own timing members
  nlohmann::json stores_;        // capability name -> model-provider snapshot
  nlohmann::json sessions_;      // session records, each with its "tasks"
  std::uint64_t rate_limit_ = 0;  // bytes per second; 0: no limit
  std::string device_name_ = "Test Mac";
  std::filesystem::path data_root_;
  std::string enrollment_token_;  // empty: no token binds
  bool bound_ = true;
};

}  // namespace test_agent
