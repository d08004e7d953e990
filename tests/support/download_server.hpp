// The loopback download server (tests/fixtures/download_server.py): serves
// `service/<arch>/latest.json` and archives from its own directory, logs
// every request and injects the faults a test writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_https.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class DownloadServer {
 public:
  DownloadServer() : server_("download_server.py") {}
  // For a server inside a private network namespace, on a fixed address.
  DownloadServer(const std::vector<std::string>& names, const std::vector<std::string>& args,
                 const std::vector<std::string>& prefix)
      : server_("download_server.py", names, args, prefix) {}

  [[nodiscard]] std::filesystem::path ca_bundle() const { return server_.ca_bundle(); }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + server_.port(); }
  // Serves `bytes` at "/<path>".
  void publish(const std::string& path, const std::string& bytes) const {
    std::filesystem::create_directories((www() / path).parent_path());
    write_tree_file(www() / path, bytes);
  }
  // Makes requests of "/<path>" fail as `fault` says (see the script).
  void fault(const std::string& path, const nlohmann::json& fault) const { set_fault("/" + path, fault); }
  // The same for requests of "/<path>" that name `host` only.
  void fault_on(const std::string& host, const std::string& path, const nlohmann::json& fault) const {
    set_fault(host + "/" + path, fault);
  }
  void clear_faults() const { std::filesystem::remove(server_.dir() / "faults.json"); }
  // The paths requested so far, oldest first.
  [[nodiscard]] std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    for (const auto& r : read_jsonl(server_.dir() / "requests.jsonl")) paths.push_back(r["path"]);
    return paths;
  }
  [[nodiscard]] std::vector<nlohmann::json> requests() const { return read_jsonl(server_.dir() / "requests.jsonl"); }
  [[nodiscard]] std::filesystem::path www() const { return server_.dir() / "www"; }

 private:
  void set_fault(const std::string& key, const nlohmann::json& fault) const {
    nlohmann::json faults = nlohmann::json::object();
    if (std::filesystem::exists(server_.dir() / "faults.json"))
      faults = nlohmann::json::parse(read_file(server_.dir() / "faults.json"));
    faults[key] = fault;
    write_tree_file(server_.dir() / "faults.json", faults.dump());
  }

  LoopbackHttps server_;
};

}  // namespace testsupport
