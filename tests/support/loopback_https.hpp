// A loopback HTTPS server from tests/fixtures (Python standard library) with
// a throwaway certificate that curl is told to trust (CURL_CA_BUNDLE). The
// script takes CERT KEY DIR and its own arguments, binds, and prints its port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace testsupport {

class LoopbackHttps {
 public:
  // `names` are the certificate's subject names: "IP:..." or "DNS:...".
  // `prefix` runs before python3 (a namespace wrapper), `args` after DIR.
  LoopbackHttps(const std::string& script, const std::vector<std::string>& names = {"IP:127.0.0.1"},
                const std::vector<std::string>& args = {}, const std::vector<std::string>& prefix = {}) {
    std::string alt_names = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) alt_names += (i ? "," : "") + names[i];
    const auto made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir_ / "key.pem").string(),
                                   "-out", ca_bundle().string(), "-days", "2", "-subj", "/CN=kestrune test server",
                                   "-addext", alt_names});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {python(), std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/" + script,
                             ca_bundle().string(), (dir_ / "key.pem").string(), dir_.path().string()});
    argv.insert(argv.end(), args.begin(), args.end());
    server_ = std::make_unique<Child>(argv);
    port_ = server_->read_line().value_or("");
    EXPECT_FALSE(port_.empty());
  }

  // The certificate curl must trust (CURL_CA_BUNDLE).
  [[nodiscard]] std::filesystem::path ca_bundle() const { return dir_ / "cert.pem"; }
  [[nodiscard]] const std::string& port() const { return port_; }
  // The server's state directory (requests, faults, files it serves).
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<Child> server_;
  std::string port_;
};

}  // namespace testsupport
