// Rollout bucket, origin-family preference and download-base ordering.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rollout {

// The installation's stable rollout bucket, 0 to 99; made on first use.
kestrune::Result<std::uint8_t> load_or_create_bucket(const std::filesystem::path& data_root);

// The official hosts, origins and download bases of the two domains.
std::string official_web_host(std::string_view domain);
std::string official_web_origin(std::string_view domain);
std::string official_download_base(std::string_view domain);

// True when the CN domain's origins are preferred.
bool prefer_cn_origin(std::string_view configured_origin, std::string_view locale);

// LC_ALL, LC_MESSAGES or LANG, the first that is set and not blank; or empty.
std::string system_locale();

// The download bases to try, in order.
std::vector<std::string> ordered_download_bases(std::string_view configured_base, std::string_view web_origin,
                                                std::string_view locale, const std::vector<std::string>& further);

// The URL with its origin replaced by `base`.
kestrune::Result<std::string> rewrite_url_origin(std::string_view url, std::string_view base);

}  // namespace rollout
