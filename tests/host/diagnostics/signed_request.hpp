// Device identities for tests and an independent check (OpenSSL) of the
// signature a recorded request carries.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/hash.hpp"
#include "host/diagnostics/oracle.hpp"
#include "support/diagnostic_service.hpp"

namespace signed_request {

// The 32-byte seed is the private half; the public key is derived from it and not chosen.
struct Keys {
  oracle::Bytes seed;
  oracle::Bytes public_key;
};

// The same fill byte gives the same identity on every run, and another fill gives an unrelated
// one, which is how a test gets a key that does not match.
inline Keys keys(std::uint8_t fill) {
  Keys k;
  k.seed.assign(32, fill);
  k.public_key = oracle::ed25519_public_key(k.seed);
  return k;
}

inline nlohmann::json device_json(const std::string& origin, const Keys& k, const std::string& credential = "cred-1") {
  // The stored private key is 64 bytes, the seed followed by the public key. The public key thus
  // appears twice in the file, and a test can replace one copy to make the two disagree.
  oracle::Bytes private_key = k.seed;
  private_key.insert(private_key.end(), k.public_key.begin(), k.public_key.end());
  return {{"schema_version", 1},
          {"cloud_origin", origin},
          {"account_id", "acct_1"},
          {"device_id", "dev-1"},
          {"credential_id", credential},
          {"key_algorithm", "ed25519"},
          {"public_key", oracle::base64url(k.public_key)},
          {"private_key", oracle::base64url(private_key)}};
}

// Writes the fallback identity `identity/device.json` of the data root.
inline void bind(const std::filesystem::path& root, const nlohmann::json& device) {
  testsupport::make_dir(root / "identity");
  testsupport::write_mode(root / "identity" / "device.json", device.dump());
}

// Names the same account and device as device_json, so keep the two in step. The prompt counts as
// completed either way, which makes false a refusal and not an unanswered question.
inline void consent(const std::filesystem::path& root, bool enabled) {
  testsupport::write_mode(root / "diagnostics-policy.json",
                          nlohmann::json{{"schema_version", 1},
                                         {"account_id", "acct_1"},
                                         {"device_id", "dev-1"},
                                         {"privacy_prompt_completed", true},
                                         {"diagnostics_enabled", enabled}}
                              .dump());
}

// True when the request's signature header verifies, under the public key,
// over the signing text rebuilt from the recorded request.
inline bool signature_ok(const nlohmann::json& request, const oracle::Bytes& public_key) {
  using testsupport::header_of;
  const std::string body = request["body"].get<std::string>();
  // The order of the parts and the newlines between them belong to what is signed: fixed prefix,
  // method, path, timestamp, nonce, device, credential, and last the hex SHA-256 of the body with
  // no newline after it.
  const std::string text = std::string("KESTRUNE-SERVICE-DIAG-V1\nPOST\n") + request["path"].get<std::string>() + "\n" +
                           header_of(request, "X-Kestrune-Timestamp") + "\n" + header_of(request, "X-Kestrune-Nonce") +
                           "\n" + header_of(request, "X-Kestrune-Device-ID") + "\n" +
                           header_of(request, "X-Kestrune-Credential-ID") + "\n" +
                           diagnostics::hash::hex(oracle::sha256(testbytes::bytes(body)));
  const std::string signature_text = header_of(request, "X-Kestrune-Signature");
  const auto signature = diagnostics::decode_base64<64>(signature_text);
  // Encoding the decoded bytes again must give the same text. 86 characters carry 516 bits for a
  // 512-bit signature, so without this a header with other spare bits, or with padding, could pass
  // as well.
  if (!signature || oracle::base64url(*signature) != signature_text) return false;
  return oracle::ed25519_verify(public_key, testbytes::bytes(text), *signature);
}

}  // namespace signed_request
