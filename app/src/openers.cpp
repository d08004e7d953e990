/*
 * Decides which addresses may be handed to the system's "open" tool and starts the tool on them. A
 * web request is reduced to a bare https origin, compared with the origins the build and the
 * current environment allow, and only then opened, so what is started is the normalized text and
 * not the caller's own string. A privacy pane is picked by name from a fixed table. Both routes
 * end in one helper that spawns the tool without waiting for it, so success means started, not
 * shown.
 */
#include "openers.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/rollout.hpp"
#include "platform/tool_paths.hpp"
#include "process/child_reaper.hpp"
#include "process/command.hpp"

namespace openers {

namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

constexpr std::string_view https_prefix = "https://";
constexpr std::string_view not_https_text = "仅允许打开 HTTPS 官方入口地址";
constexpr std::string_view invalid_origin_text = "无效的 Web 入口地址";
constexpr std::string_view foreign_origin_text = "仅允许打开当前环境对应的官方 Web 端地址";
constexpr std::string_view browser_failure_prefix = "无法打开浏览器：";
constexpr std::string_view unknown_pane_text = "未知的权限设置入口";
constexpr std::string_view settings_failure_prefix = "打开系统设置失败：";

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> privacy_panes = {{
    {"files", "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders"},
    {"full_disk", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
    {"privacy", "x-apple.systempreferences:com.apple.preference.security?Privacy"},
}};

// Walks the text by decoded characters rather than bytes, so white space outside ASCII is found
// too.
bool has_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = kestrune::text::decode_at(text, i, length);
    if (kestrune::text::is_white_space(c) || kestrune::text::is_control(c)) return true;
    i += length;
  }
  return false;
}

// Starts "open" with one address and leaves it running; the reaper collects
// it once it has handed the address on.
Status start_open(const std::string& address) {
  auto child = open_command(address).spawn();
  if (!child) return fail(child.error());
  // The address is already on its way; a reaper that cannot start only
  // leaves the finished tool unreaped until this process exits.
  (void)child_reaper::adopt(std::move(*child));
  return {};
}

}  // namespace

owned_command::Command open_command(const std::string& address) {
  owned_command::Command command{std::filesystem::path(platform::tools::open)};
  command.arg(address);
  return command;
}

Result<std::string> normalize_https_origin(std::string_view text) {
  const std::string_view trimmed = kestrune::text::trim(text);
  if (!trimmed.starts_with(https_prefix)) return fail(std::string(not_https_text));
  const std::string_view rest = trimmed.substr(https_prefix.size());
  const std::string_view raw_host = rest.substr(0, rest.find_first_of("/?#"));
  // An @ would put a user name in front of the real host, so such a text is refused rather than
  // cut down.
  if (raw_host.empty() || raw_host.find('@') != std::string_view::npos || has_space_or_control(raw_host))
    return fail(std::string(invalid_origin_text));
  std::string host = kestrune::text::ascii_lower(raw_host);
  for (const std::string_view domain : {build_settings::cn_domain, build_settings::global_domain}) {
    for (const std::string_view alias : {"www.", "api."})
      if (host == std::string(alias) + std::string(domain)) host = rollout::official_web_host(domain);
  }
  return std::string(https_prefix) + host;
}

Result<std::string> resolve_cloud_web_url(const std::optional<std::string>& requested, std::string_view current_origin) {
  // Normalized first, since it is both the default and one of the allowed origins: an unusable
  // current origin fails the call even when the requested one is good.
  auto current = normalize_https_origin(current_origin);
  if (!current) return current;
  Result<std::string> candidate = *current;
  if (requested && !kestrune::text::trim(*requested).empty()) candidate = normalize_https_origin(*requested);
  if (!candidate) return candidate;
  // The comparison with the current origin admits an environment that none of the other three
  // tests knows.
  const bool allowed = *candidate == rollout::official_web_origin(build_settings::cn_domain) ||
                       *candidate == rollout::official_web_origin(build_settings::global_domain) ||
                       config_paths::is_prod_cloud_origin(*candidate) || *candidate == *current;
  if (!allowed) return fail(std::string(foreign_origin_text));
  return candidate;
}

Result<std::string> open_cloud_web(const std::optional<std::string>& requested, const std::filesystem::path& data_root) {
  auto origin = resolve_cloud_web_url(requested, config_paths::effective_web_origin(data_root));
  if (!origin) return origin;
  if (auto started = start_open(*origin); !started) return fail(std::string(browser_failure_prefix) + started.error());
  return origin;
}

Status open_permission_pane(std::string_view pane) {
  // Names must match exactly; one that matches no row falls out of the loop to the unknown-pane
  // failure, with nothing started.
  for (const auto& [name, url] : privacy_panes) {
    if (name != pane) continue;
    if (auto started = start_open(std::string(url)); !started)
      return fail(std::string(settings_failure_prefix) + started.error());
    return {};
  }
  return fail(std::string(unknown_pane_text));
}

}  // namespace openers
