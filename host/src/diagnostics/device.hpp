// The device identity the Agent stores per cloud realm, the user's consent
// to automatic diagnostics, and the checks that make either trustworthy.
// Nothing is cached: every caller reads the files again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics {

// Largest device or consent file accepted, in bytes.
inline constexpr std::size_t max_private_file_bytes = 8'192;
// Longest account, device or credential identifier, in characters.
inline constexpr std::size_t max_token_chars = 128;

// The content of one `device.json`.
struct Device {
  std::uint32_t schema_version = 0;
  std::string cloud_origin;
  std::string account_id;
  std::string device_id;
  std::string credential_id;
  std::string key_algorithm;
  std::string public_key;
  std::string private_key;
};

// The content of `diagnostics-policy.json`.
struct Policy {
  std::uint32_t schema_version = 0;
  std::string account_id;
  std::string device_id;
  bool privacy_prompt_completed = false;
  bool diagnostics_enabled = false;
};

// The realm of a cloud base URL: "prod", "dev" or "custom-" and 12 hex
// digits. Never fails.
std::string classify_realm(std::string_view cloud_base_url);

// True for a directory (not a link) owned by the effective user with mode
// exactly 0700.
bool verify_private_dir(const std::filesystem::path& path);

// The bytes of a private file: not a link, a regular file of the effective
// user with mode exactly 0600, the same file once opened, and at most
// `max_private_file_bytes` long; nothing otherwise.
std::optional<std::string> read_private_file(const std::filesystem::path& path);

// The valid identity in `device.json` of a private directory, or nothing.
std::optional<Device> load_device_from_dir(const std::filesystem::path& dir);

// The identity that applies to the cloud in force for the data root, or
// nothing.
std::optional<Device> device(const std::filesystem::path& data_root);

// True when the consent file of the data root permits automatic
// diagnostics for this device.
bool allowed(const std::filesystem::path& data_root, const Device& device);

// 1 to 128 ASCII letters, digits, "_" or "-".
bool valid_token(std::string_view text);

// "https://" and a non-empty host part of ASCII letters, digits, ".", "-",
// ":", "[" and "]".
bool valid_origin(std::string_view text);

}  // namespace diagnostics
