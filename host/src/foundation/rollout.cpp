/*
 * Gives an installation a persistent random number from 0 to 99 and decides which download bases
 * to try and in what order. The number is read from a file under the data root, and is drawn and
 * written only when that file is missing or holds no valid number. Base ordering looks at the web
 * origin first and falls back to the locale, which may come from the environment. The bucket file
 * is the only state that lasts between calls.
 */
#include "foundation/rollout.hpp"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "base/env.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"

namespace rollout {
namespace {

using kestrune::fail;
using kestrune::Result;

constexpr unsigned bucket_count = 100;
// Bytes above this are discarded so that every bucket is equally likely.
constexpr unsigned max_fair_byte = 199;
// The bucket file holds a number below 100; a longer file is not a bucket.
constexpr std::size_t max_bucket_file_bytes = 4096;

// Surrounding blanks and one leading plus sign are tolerated, so "+7\n" gives 7, while "100" gives
// nullopt and makes the caller draw a new bucket.
std::optional<std::uint8_t> parse_bucket(std::string_view text) {
  std::string_view digits = kestrune::text::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto value = kestrune::text::parse_decimal(digits, UINT8_MAX);
  if (!value || *value >= bucket_count) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

Result<std::uint8_t> random_bucket() {
  kestrune::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(kestrune::sys_failure("failed to open random source", errno));
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(fd.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes sets no errno, so EIO stands in for it.
    if (n != 1) return fail(kestrune::sys_failure("failed to read random byte", n < 0 ? errno : EIO));
    // The values 0 to 199 hold each remainder exactly twice: 37 and 137 both give 37. Without the
    // limit, 200 to 255 would give buckets 0 to 55 a third chance. A rejected byte just causes
    // another read.
    if (byte <= max_fair_byte) return static_cast<std::uint8_t>(byte % bucket_count);
  }
}

// The host of an "http(s)://" origin, lower-cased; nullopt without one.
std::optional<std::string> origin_host(std::string_view configured) {
  const std::string origin = kestrune::text::ascii_lower(kestrune::text::trim(configured));
  std::string_view rest = origin;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority.substr(0, authority.find(':')));
}

// The dot check keeps "notexample.com" out of the family of "example.com", while "app.example.com"
// is in it. The size test must come first, or the index would wrap around.
bool in_family(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

Result<std::uint8_t> load_or_create_bucket(const std::filesystem::path& data_root) {
  if (auto made = kestrune::create_private_dirs(data_root); !made)
    return fail(kestrune::sys_failure("failed to create data directory", made.error()));
  const auto path = layout::rollout_bucket(data_root);
  auto text = kestrune::read_file(path, max_bucket_file_bytes);
  if (text) {
    if (!kestrune::text::is_utf8(*text))
      return fail(kestrune::failure("failed to read local rollout bucket", kestrune::text::not_utf8_text));
    if (auto bucket = parse_bucket(*text)) return *bucket;
  } else if (!text.error().missing()) {
    // Only a missing file may lead to a new draw. Any other read error is returned, so that a
    // bucket that may still exist is not replaced.
    return fail(kestrune::failure("failed to read local rollout bucket", text.error().text()));
  }
  auto bucket = random_bucket();
  if (!bucket) return bucket;
  // The process id keeps two processes from sharing one temporary file.
  const std::string temp = ".rollout-bucket.tmp." + std::to_string(::getpid());
  auto written = kestrune::write_private_file(path, temp, std::to_string(*bucket) + "\n");
  if (!written) {
    switch (written.error().step) {
      case kestrune::PrivateWriteStep::create:
      case kestrune::PrivateWriteStep::write:
        return fail(kestrune::sys_failure("failed to write local rollout bucket", written.error().err));
      case kestrune::PrivateWriteStep::secure:
        return fail(kestrune::sys_failure("failed to secure rollout bucket file", written.error().err));
      case kestrune::PrivateWriteStep::commit:
        return fail(kestrune::sys_failure("failed to commit rollout bucket file", written.error().err));
    }
    // The switch must name each step: a new one without a case would reach this line, which is
    // undefined behaviour.
    std::unreachable();
  }
  return bucket;
}

std::string official_web_host(std::string_view domain) { return "app." + std::string(domain); }
std::string official_web_origin(std::string_view domain) { return "https://" + official_web_host(domain); }
std::string official_download_base(std::string_view domain) { return "https://download." + std::string(domain); }

bool prefer_cn_origin(std::string_view configured_origin, std::string_view locale) {
  // A host in either family settles the choice; the locale counts only for other hosts or when
  // there is none.
  if (auto host = origin_host(configured_origin); host && !host->empty()) {
    if (in_family(*host, build_settings::cn_domain)) return true;
    if (in_family(*host, build_settings::global_domain)) return false;
  }
  std::string normal = kestrune::text::ascii_lower(kestrune::text::trim(locale));
  // Both separator styles then match: "zh-Hans-CN" becomes "zh_hans_cn".
  std::replace(normal.begin(), normal.end(), '-', '_');
  return normal.starts_with("zh_cn") || normal.starts_with("zh_hans");
}

std::string system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = kestrune::env::text(name);
    if (!value || kestrune::text::trim(*value).empty()) continue;
    return *value;
  }
  return {};
}

std::vector<std::string> ordered_download_bases(std::string_view configured_base, std::string_view web_origin,
                                                std::string_view locale, const std::vector<std::string>& further) {
  const std::string base(kestrune::text::trim_trailing_slashes(kestrune::text::trim(configured_base)));
  if (base.empty()) return {};
  const std::string cn = official_download_base(build_settings::cn_domain);
  const std::string global = official_download_base(build_settings::global_domain);
  // With an official base the other one serves as fallback, and `further` is not used.
  if (base == cn || base == global) {
    const std::string chosen_locale = kestrune::text::trim(locale).empty() ? system_locale() : std::string(locale);
    if (prefer_cn_origin(web_origin, chosen_locale)) return {cn, global};
    return {global, cn};
  }
  std::vector<std::string> bases{base};
  for (const std::string& extra : further) {
    std::string cleaned(kestrune::text::trim_trailing_slashes(kestrune::text::trim(extra)));
    if (cleaned.empty() || std::find(bases.begin(), bases.end(), cleaned) != bases.end()) continue;
    bases.push_back(std::move(cleaned));
  }
  return bases;
}

Result<std::string> rewrite_url_origin(std::string_view url, std::string_view base) {
  std::string_view rest = url;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return fail("invalid download URL");
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("download URL missing path");
  return std::string(kestrune::text::trim_trailing_slashes(base)) + std::string(rest.substr(slash));
}

}  // namespace rollout
