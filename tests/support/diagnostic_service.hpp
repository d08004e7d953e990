// A loopback HTTPS diagnostic service (tests/fixtures/diagnostic_service.py)
// with a certificate of its own that curl is told to trust, and the device
// identity and consent files the Agent would write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_https.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class DiagnosticService {
 public:
  // The certificate curl must trust (CURL_CA_BUNDLE).
  [[nodiscard]] std::filesystem::path ca_bundle() const { return server_.ca_bundle(); }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + server_.port(); }
  // Every request received so far, oldest first.
  [[nodiscard]] std::vector<nlohmann::json> requests() const { return read_jsonl(server_.dir() / "requests.jsonl"); }
  // The answer to every later request.
  void respond(int code, const std::string& body) const {
    write_file(server_.dir() / "response.json", nlohmann::json{{"code", code}, {"body", body}}.dump());
  }

 private:
  LoopbackHttps server_{"diagnostic_service.py"};
};

// The value of a recorded request's header, or "" when absent.
inline std::string header_of(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["headers"])
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  return "";
}

// Creates a directory (and its parents) with exactly this mode.
inline void make_dir(const std::filesystem::path& dir, mode_t mode = 0700) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), mode);
}

// Writes a file with exactly this mode, replacing what was there.
inline void write_mode(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::filesystem::remove(path);
  write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

}  // namespace testsupport
