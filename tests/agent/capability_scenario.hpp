// The test Agent's capability scenario: a small, living Agent side of the
// capabilities tab. It answers "capabilities.overview" from a list of
// capabilities whose installs move through their phases over time, installs,
// cancels, upgrades and uninstalls them, keeps a model-provider store per
// capability guarded by a revision, and reports a bound, connected Agent in
// "status.get" and "device.auth.status", whose device name "device.rename"
// changes. Its model providers are the installed capabilities, all
// available. Bound, it keeps the device identity a binding leaves in the
// data root (identity/device.json, of the cloud the device is bound to);
// "device.logout" unbinds it: the identity goes, the status turns unbound.
// It has no sessions ("sessions.running.list" answers an empty list, as its
// activity counts say), and "diagnostics.self_check" reports its checks.
//
// Script member (every member optional):
//   "capability_scenario": {
//     "step_ms": 1500,              how long each install step lasts; an
//                                   upgrade takes three steps
//     "capabilities": [<record>...] the starting list, replacing the built-in one
//   }
// A record is a capability record as the overview shows it; two members of
// its own are read and never shown: "install_fails" (text: the install ends
// in the phase "failed" with this summary) and "provider_store" (true: the
// capability has a model-provider store).
#pragma once

#include <chrono>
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
  nlohmann::json self_check() const;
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
  std::string device_name_ = "Test Mac";
  std::filesystem::path data_root_;
  bool bound_ = true;
};

}  // namespace test_agent
