// A loopback HTTPS diagnostic service (tests/fixtures/diagnostic_service.py)
// with a certificate of its own that curl is told to trust, and the device
// identity and consent files the Agent would write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class DiagnosticService {
 public:
  DiagnosticService() {
    const auto made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir_ / "key.pem").string(),
                                   "-out", ca_bundle().string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    server_ = std::make_unique<Child>(std::vector<std::string>{
        "python3", std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/diagnostic_service.py", ca_bundle().string(),
        (dir_ / "key.pem").string(), dir_.path().string()});
    port_ = server_->read_line().value_or("");
    EXPECT_FALSE(port_.empty());
  }
  // The certificate curl must trust (CURL_CA_BUNDLE).
  [[nodiscard]] std::filesystem::path ca_bundle() const { return dir_ / "cert.pem"; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + port_; }
  // Every request received so far, oldest first.
  [[nodiscard]] std::vector<nlohmann::json> requests() const { return read_jsonl(dir_ / "requests.jsonl"); }
  // The answer to every later request.
  void respond(int code, const std::string& body) const {
    write_file(dir_ / "response.json", nlohmann::json{{"code", code}, {"body", body}}.dump());
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> server_;
  std::string port_;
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
