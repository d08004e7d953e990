/*
 * Signs a body with the device key, posts it through curl and reduces the reply to a status word.
 * submit is the path for a report: it needs a bound device, checks size and content, and hands the
 * unchanged text to send. send can also be called directly with another path and does no check of
 * the body itself. Within send the timestamp and nonce are made first, because the signature
 * covers them and the headers repeat them.
 */
#include "diagnostics/upload.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/unique_fd.hpp"
#include "diagnostics/ed25519.hpp"
#include "diagnostics/hash.hpp"
#include "diagnostics/report.hpp"
#include "foundation/config_paths.hpp"
#include "platform/tool_paths.hpp"
#include "process/owned_command.hpp"

namespace diagnostics {
namespace {

using kestrune::fail;
using namespace std::chrono_literals;

constexpr std::size_t nonce_bytes = 24;
// The same five seconds are given twice, here to owned_command and below to curl as text, so a
// change has to be made in both.
constexpr std::chrono::milliseconds request_timeout = 5s;
constexpr std::string_view curl_max_time_seconds = "5";
constexpr std::size_t receipt_cap_bytes = 1'024;

constexpr std::string_view text_no_clock = "system time unavailable";
constexpr std::string_view text_no_nonce = "failed to generate diagnostic request nonce";
constexpr std::string_view text_no_identity = "device identity unavailable";
constexpr std::string_view text_key_mismatch = "device signing key mismatch";
constexpr std::string_view text_unreachable = "failed to connect to diagnostic service";
constexpr std::string_view text_rejected = "diagnostic service rejected request";
constexpr std::string_view text_bad_receipt = "invalid diagnostic receipt";
constexpr std::string_view text_unbound = "bind this device first";
constexpr std::string_view text_report_too_large = "diagnostic report exceeds size limit";

// A production device follows the production web origin in force; any
// other device talks to the origin it was bound to.
std::string origin_for(const std::filesystem::path& data_root, const Device& device) {
  if (config_paths::is_prod_cloud_origin(device.cloud_origin)) {
    std::string web = config_paths::effective_web_origin(data_root);
    // The origin in force counts only if it is itself a production origin and valid; otherwise the
    // device keeps the one it was bound to.
    if (config_paths::is_prod_cloud_origin(web) && valid_origin(web)) return web;
  }
  return device.cloud_origin;
}

// Gives 24 random bytes as base64, which makes 32 characters with no padding, since 24 is a
// multiple of 3.
kestrune::Result<std::string> nonce() {
  kestrune::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::string(text_no_nonce));
  std::array<std::uint8_t, nonce_bytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read may return fewer bytes than asked, hence the loop. End of file fails like an error
    // does, and both are caught before the cast, where a negative count would turn into a huge
    // one.
    if (n <= 0) return fail(std::string(text_no_nonce));
    got += static_cast<std::size_t>(n);
  }
  return encode_base64(bytes);
}

}  // namespace

kestrune::Result<std::string> send(const std::filesystem::path& data_root, const Device& device,
                                   std::string_view path, std::string_view body) {
  const std::string url = origin_for(data_root, device) + std::string(path);

  const auto since_epoch = kestrune::real_time().wall().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is refused before it can become a
  // timestamp.
  if (since_epoch.count() < 0) return fail(std::string(text_no_clock));
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  auto request_nonce = nonce();
  if (!request_nonce) return fail(request_nonce.error());

  const auto private_key = decode_base64<64>(device.private_key);
  const auto public_key = decode_base64<32>(device.public_key);
  if (!private_key || !public_key) return fail(std::string(text_no_identity));
  ed25519::Bytes32 seed{};
  // The stored private key is 64 bytes: the 32-byte seed, then the public key belonging to it.
  std::copy_n(private_key->begin(), seed.size(), seed.begin());
  const auto body_bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // Signs the path, not the full URL. The strings passed here must be the very ones sent in the
  // headers below, or the signature would cover other values.
  const ed25519::Signature signature = ed25519::sign_request(seed, path, timestamp, *request_nonce,
                                                             device.device_id, device.credential_id, body_bytes);
  const bool matches_public = signature.public_key == *public_key;
  const bool matches_private = std::equal(signature.public_key.begin(), signature.public_key.end(),
                                          private_key->begin() + static_cast<std::ptrdiff_t>(seed.size()));
  // The public key derived from the seed must equal both stored copies, so a mixed-up identity
  // stops here before anything is sent.
  if (!matches_public || !matches_private) return fail(std::string(text_key_mismatch));
  std::array<std::uint8_t, 64> rs{};
  std::copy(signature.r.begin(), signature.r.end(), rs.begin());
  std::copy(signature.s.begin(), signature.s.end(), rs.begin() + 32);

  // Both callers send a JSON object, which cannot begin with the "@" that
  // would make curl read a file instead.
  owned_command::Command curl{std::filesystem::path(platform::tools::curl)};
  // curl honours --disable only as the first argument; it then ignores the user's curlrc. With
  // --fail an HTTP status of 400 or more ends in a nonzero exit, and =https shuts out every other
  // protocol.
  curl.args({"--disable", "--silent", "--fail", "--proto", "=https", "--max-time", std::string(curl_max_time_seconds),
             "--request", "POST"});
  curl.args({"--header", "Content-Type: application/json"});
  curl.args({"--header", "X-Kestrune-Device-ID: " + device.device_id});
  curl.args({"--header", "X-Kestrune-Credential-ID: " + device.credential_id});
  curl.args({"--header", "X-Kestrune-Timestamp: " + timestamp});
  curl.args({"--header", "X-Kestrune-Nonce: " + *request_nonce});
  curl.args({"--header", "X-Kestrune-Signature: " + encode_base64(rs)});
  curl.args({"--data-binary", std::string(body), "--url", url});

  auto output = owned_command::output_cancellable(std::move(curl), request_timeout, receipt_cap_bytes);
  if (!output) return fail(std::string(text_unreachable));
  if (!output->status.success()) return fail(std::string(text_rejected));
  auto receipt = kestrune::json::parse_strict(output->out);
  if (!receipt || !receipt->is_object()) return fail(std::string(text_bad_receipt));
  const auto status = kestrune::json::get_string(*receipt, "status");
  if (!status) return fail(std::string(text_bad_receipt));
  // The word discarded is valid only for the beacon path; in answer to a report it counts as a bad
  // receipt.
  if (*status == "accepted" || *status == "retry_later" || (*status == "discarded" && path == beacon_path))
    return *status;
  return fail(std::string(text_bad_receipt));
}

kestrune::Result<kestrune::json::Value> submit(const std::filesystem::path& data_root, std::string_view body) {
  const auto bound = device(data_root);
  if (!bound) return fail(std::string(text_unbound));
  // Size is tested before parsing, as validate_report does not test it.
  if (body.size() > max_report_bytes) return fail(std::string(text_report_too_large));
  if (auto valid = validate_report(body); !valid) return fail(valid.error());
  // The text goes out byte for byte as received; the parsed Report serves only for the check.
  auto status = send(data_root, *bound, snapshot_path, body);
  if (!status) return fail(status.error());
  return kestrune::json::Value{{"status", std::move(*status)}};
}

}  // namespace diagnostics
