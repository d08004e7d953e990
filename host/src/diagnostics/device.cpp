/*
 * Picks the stored device identity that fits the cloud in force and answers whether its user
 * agreed to automatic diagnostics. The lookup turns the effective cloud URL into a realm name,
 * which decides the directory whose record is read; the consent check then compares the policy
 * file with the device its caller passes in. Both read through the same owner, mode and size
 * checks and then a strict JSON parse. A failure at any step comes back as an empty optional or
 * false, without saying which check refused.
 */
#include "diagnostics/device.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "diagnostics/hash.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/layout.hpp"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using kestrune::json::Value;

constexpr mode_t private_dir_mode = 0700;
constexpr mode_t private_file_mode = 0600;
// Includes the setuid, setgid and sticky bits, so a directory with mode 01700 is refused just like
// one with 0755.
constexpr mode_t permission_bits = 07777;
// Bytes of the origin's SHA-256 that name a custom realm.
constexpr std::size_t custom_realm_digest_bytes = 6;
constexpr std::uint32_t schema_version_1 = 1;

constexpr std::string_view https_prefix = "https://";

// Plain ranges, because std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A number above 32 bits is refused, not truncated: 4294967297 would otherwise become 1 and pass
// as schema version 1.
std::optional<std::uint32_t> get_u32(const Value& object, std::string_view key) {
  const auto value = kestrune::json::get_u64(object, key);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Checks only that the eight fields are present with the right types; device_is_valid judges their
// values.
std::optional<Device> parse_device(std::string_view bytes) {
  auto parsed = kestrune::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& o = *parsed;
  Device d;
  const auto version = get_u32(o, "schema_version");
  auto origin = kestrune::json::get_string(o, "cloud_origin");
  auto account = kestrune::json::get_string(o, "account_id");
  auto device_id = kestrune::json::get_string(o, "device_id");
  auto credential = kestrune::json::get_string(o, "credential_id");
  auto algorithm = kestrune::json::get_string(o, "key_algorithm");
  auto public_key = kestrune::json::get_string(o, "public_key");
  auto private_key = kestrune::json::get_string(o, "private_key");
  if (!version || !origin || !account || !device_id || !credential || !algorithm || !public_key || !private_key)
    return std::nullopt;
  d.schema_version = *version;
  d.cloud_origin = std::move(*origin);
  d.account_id = std::move(*account);
  d.device_id = std::move(*device_id);
  d.credential_id = std::move(*credential);
  d.key_algorithm = std::move(*algorithm);
  d.public_key = std::move(*public_key);
  d.private_key = std::move(*private_key);
  return d;
}

bool device_is_valid(const Device& d) {
  return d.schema_version == schema_version_1 && d.key_algorithm == "ed25519" && valid_token(d.account_id) &&
         valid_token(d.device_id) && valid_token(d.credential_id) && valid_origin(d.cloud_origin) &&
         decode_base64<32>(d.public_key).has_value() && decode_base64<64>(d.private_key).has_value();
}

// A missing consent flag makes the whole policy unreadable instead of defaulting to either answer.
// The schema version is left for allowed() to judge.
std::optional<Policy> parse_policy(std::string_view bytes) {
  auto parsed = kestrune::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& o = *parsed;
  const auto version = get_u32(o, "schema_version");
  auto account = kestrune::json::get_string(o, "account_id");
  auto device_id = kestrune::json::get_string(o, "device_id");
  const auto prompted = kestrune::json::get_bool(o, "privacy_prompt_completed");
  const auto enabled = kestrune::json::get_bool(o, "diagnostics_enabled");
  if (!version || !account || !device_id || !prompted || !enabled) return std::nullopt;
  return Policy{*version, std::move(*account), std::move(*device_id), *prompted, *enabled};
}

}  // namespace

std::string classify_realm(std::string_view cloud_base_url) {
  std::string_view text = kestrune::text::trim(cloud_base_url);
  if (text.empty() || kestrune::text::iequals_ascii(text, "auto") || config_paths::is_prod_cloud_origin(text))
    return "prod";
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return "dev";
  const std::string scheme = kestrune::text::ascii_lower(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") return "dev";
  const std::string_view rest = text.substr(separator + 3);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return "dev";
  std::string authority = kestrune::text::ascii_lower(rest);
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  if (authority.ends_with(default_port)) authority.resize(authority.size() - default_port.size());
  const std::string origin = scheme + "://" + authority;
  if (origin == build_settings::dev_web_origin) return "dev";
  const auto digest = hash::sha256(origin);
  // device() uses this name as a folder name, so changing the normalisation or the digest length
  // would leave stored identities unfound.
  return "custom-" + hash::hex(std::span(digest).first(custom_realm_digest_bytes));
}

bool verify_private_dir(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & permission_bits) == private_dir_mode;
}

std::optional<std::string> read_private_file(const fs::path& path) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
  if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid() ||
      (before.st_mode & permission_bits) != private_file_mode)
    return std::nullopt;
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  kestrune::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return std::nullopt;
  // Device and inode tie the descriptor to the file whose owner and mode were checked above; a
  // file swapped in between is refused.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return std::nullopt;
  std::string bytes;
  char buffer[4096];
  // The bound is inclusive so that a file of exactly 8,192 bytes gets one more read, which reports
  // the end. One more byte ends the loop and the file is refused.
  while (bytes.size() <= max_private_file_bytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<Device> load_device_from_dir(const fs::path& dir) {
  if (!verify_private_dir(dir)) return std::nullopt;
  const auto bytes = read_private_file(layout::device_record(dir));
  if (!bytes) return std::nullopt;
  auto parsed = parse_device(*bytes);
  if (!parsed || !device_is_valid(*parsed)) return std::nullopt;
  return parsed;
}

std::optional<Device> device(const fs::path& data_root) {
  const fs::path identity = layout::identity_dir(data_root);
  if (!verify_private_dir(identity)) return std::nullopt;
  const std::string realm = classify_realm(config_paths::effective_cloud_base_url(data_root));
  // Development identities sit directly in the identity directory, with no realm folder.
  if (realm == "dev") return load_device_from_dir(identity);
  const fs::path realms = layout::identity_realms_dir(data_root);
  // An unusable realms directory does not end the search; the identity directory is still tried
  // below.
  if (verify_private_dir(realms)) {
    if (auto found = load_device_from_dir(realms / realm)) {
      // A production record must also name a production origin itself; otherwise the search moves
      // on to the fallback.
      if (realm != "prod" || config_paths::is_prod_cloud_origin(found->cloud_origin)) return found;
    }
  }
  // The identity directory may hold another realm's record, so it counts only when its own origin
  // classifies to the wanted realm.
  auto fallback = load_device_from_dir(identity);
  if (fallback && classify_realm(fallback->cloud_origin) == realm) return fallback;
  return std::nullopt;
}

// Consent belongs to one account on one device: a policy left from another account does not carry
// over, and a missing or unreadable file means no.
bool allowed(const fs::path& data_root, const Device& device) {
  const auto bytes = read_private_file(layout::diagnostics_policy(data_root));
  if (!bytes) return false;
  const auto policy = parse_policy(*bytes);
  return policy && policy->schema_version == schema_version_1 && policy->account_id == device.account_id &&
         policy->device_id == device.device_id && policy->privacy_prompt_completed && policy->diagnostics_enabled;
}

bool valid_token(std::string_view text) {
  if (text.empty() || text.size() > max_token_chars) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

// The scheme is matched in lower case only, and since "/" is not an accepted character, an origin
// with a trailing slash or path is refused.
bool valid_origin(std::string_view text) {
  if (!text.starts_with(https_prefix)) return false;
  const std::string_view host = text.substr(https_prefix.size());
  if (host.empty()) return false;
  for (char c : host)
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

}  // namespace diagnostics
