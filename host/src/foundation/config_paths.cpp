/*
 * Finds the data root, the program's executables and the cloud addresses, each by trying its
 * sources in a fixed order and taking the first usable one. data_root() reads the environment,
 * validate_data_root() applies the path rules, and resolve_root() turns the result into a
 * canonical path that need not exist yet. The functions that take a data root use the path as
 * given and do not validate it again. The cloud lookups build on each other: the override feeds
 * the effective base URL, which feeds the web origin. A configuration or cache file that cannot be
 * used counts as holding no value, so the next source is tried.
 */
#include "foundation/config_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include <toml++/toml.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/path_compare.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/toml_bounds.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "foundation/rollout.hpp"
#include "foundation/settings.hpp"
#include "platform/platform.hpp"

namespace config_paths {
namespace {

using kestrune::fail;
using kestrune::Result;
namespace fs = std::filesystem;

constexpr std::string_view hostd_name = "kestrune-desktop-hostd";
// Generous caps: the Agent configuration is four lines, the directory cache a
// small JSON object; a larger file falls through like an unreadable one.
constexpr std::size_t max_agent_config_bytes = 1024 * 1024;
constexpr std::size_t max_directory_cache_bytes = 4 * 1024 * 1024;

// The path with "." components and repeated separators removed.
fs::path normalized(const fs::path& path) {
  // The root is put back by hand so that an absolute path stays absolute: "/a//./b" becomes
  // "/a/b".
  fs::path out = path.is_absolute() ? fs::path("/") : fs::path();
  for (const auto& part : kestrune::path_components(path)) out /= part;
  return out;
}

// A link whose target is missing counts as absent, since stat follows it. A directory counts as
// present.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing file, bad text, a parse error and a missing or non-string key all give nullopt, so the
// caller cannot tell them apart.
std::optional<std::string> agent_toml_cloud_url(const fs::path& data_root) {
  auto text = kestrune::read_file(layout::agent_config(data_root), max_agent_config_bytes);
  // The encoding and bounds checks must come before the parse, which would otherwise run on
  // unchecked text.
  if (!text || !kestrune::text::is_utf8(*text) || !kestrune::toml_bounds::check(*text)) return std::nullopt;
  try {
    const toml::table root = toml::parse(*text);
    // Indexing a missing table or key yields an empty node rather than an exception, and value()
    // then gives nullopt.
    const auto value = root["agent"]["cloud_base_url"].value<std::string>();
    if (!value) return std::nullopt;
    return value;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> cached_active_origin(const fs::path& data_root) {
  auto text = kestrune::read_file(layout::network_directory_cache(data_root), max_directory_cache_bytes);
  if (!text) return std::nullopt;
  auto doc = kestrune::json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto origin = kestrune::json::get_string(*doc, "active_origin");
  if (!origin) return std::nullopt;
  const std::string trimmed(kestrune::text::trim(*origin));
  // The cache is a file on disk, so its origin is used only when it passes the production test;
  // any other text is dropped as if nothing were cached.
  if (trimmed.empty() || !is_prod_cloud_origin(trimmed)) return std::nullopt;
  return trimmed;
}

// Accepts "app-" followed by lowercase letters, digits and inner dashes: "app-pr-12" passes, while
// "app-", "app--x" and "app-x-" fail. A dot is refused too, so the label cannot span two levels of
// a host name. The caller must lowercase the text first.
bool is_preview_label(std::string_view label) {
  if (!label.starts_with("app-")) return false;
  label.remove_prefix(4);
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

Result<fs::path> data_root() {
  // HOME is needed even when the override is set, because validation compares the candidate with
  // the production root below HOME.
  const auto home = kestrune::env::raw("HOME");
  if (!home) return fail("user home directory unavailable");
  auto override_root = kestrune::env::raw("KESTRUNE_DESKTOP_DATA_ROOT");
  // A variable set to the empty text counts as unset.
  if (override_root && override_root->empty()) override_root.reset();
  std::optional<fs::path> candidate;
  if (override_root) candidate = fs::path(*override_root);
  return validate_data_root(*home, candidate);
}

// Rejects relative paths, paths with a ".." component and anything at or below the development
// directory, then returns the resolved path. The directory itself need not exist.
Result<fs::path> validate_data_root(const fs::path& home, const std::optional<fs::path>& override_root) {
  const fs::path production = layout::production_root(home);
  const fs::path candidate = override_root.value_or(production);
  bool has_parent_ref = false;
  for (const auto& part : candidate)
    if (part == "..") has_parent_ref = true;
  if (!candidate.is_absolute() || has_parent_ref)
    return fail("data root must be an absolute path without parent traversal");
  // The development test runs on both the written and the resolved path, as links can hide either
  // one. If dev is itself a link to /data/dev, only this first test matches; if /tmp/x is a link
  // into dev, only the second does.
  const bool dev_before = kestrune::path_at_or_below(candidate, layout::development_dir(production));
  auto resolved = resolve_root(candidate);
  if (!resolved) return resolved;
  // Production is resolved as well, so that the second test compares two canonical paths;
  // otherwise a link above HOME would make them differ.
  auto resolved_production = resolve_root(production);
  if (!resolved_production) return resolved_production;
  const bool dev_after = kestrune::path_at_or_below(*resolved, layout::development_dir(*resolved_production));
  if (dev_before || dev_after) return fail("release build cannot use a development instance directory");
  return resolved;
}

// Walks up through missing components until one exists, resolves that one, and appends the missing
// names on the way back. If /home is a link to /data/home and /home/u exists without .kestrune,
// then /home/u/.kestrune gives /data/home/u/.kestrune.
Result<fs::path> resolve_root(const fs::path& path) {
  const fs::path clean = normalized(path);
  struct stat st {};
  // lstat sees a dangling link as existing, so such a link fails in realpath below instead of
  // being taken for a directory yet to be created.
  if (::lstat(clean.c_str(), &st) != 0) {
    const int err = errno;
    // Only a missing entry leads to the parent. Other errors, such as denied access, end the walk.
    if (err != ENOENT) return fail(kestrune::sys_failure("failed to read data root", err));
    if (!clean.has_relative_path() || clean == clean.root_path()) return fail("data root has no parent directory");
    const fs::path name = clean.filename();
    if (name.empty()) return fail("invalid data root");
    const fs::path parent = clean.parent_path();
    // A relative path with no existing component ends here, since the parent of its first name is
    // empty.
    if (parent.empty() && !clean.is_absolute()) return fail("data root has no parent directory");
    auto resolved_parent = resolve_root(parent);
    if (!resolved_parent) return resolved_parent;
    return *resolved_parent / name;
  }
  // With a null buffer realpath allocates the result, which must be released with free once it has
  // been copied.
  char* real = ::realpath(clean.c_str(), nullptr);
  if (real == nullptr) return fail(kestrune::sys_failure("failed to resolve data root", errno));
  fs::path out(real);
  std::free(real);
  return out;
}

// A non-empty environment value wins and is returned without checking that the file exists.
Result<fs::path> agent_binary_for_root(const fs::path& data_root) {
  if (auto binary = kestrune::env::raw("KESTRUNE_DESKTOP_AGENT_BINARY"); binary && !binary->empty()) return fs::path(*binary);
  auto current = layout::read_current_slot(data_root);
  if (!current) return fail(current.error());
  // No slot record means slot a, whereas a record that cannot be read or parsed has already failed
  // above.
  return layout::slot_executable(data_root, current->value_or(layout::Slot::a));
}

// Tries the environment, then the directory of this executable, then the directory above it. The
// bare name comes last and leaves the search to whoever starts the program.
fs::path hostd_binary() {
  if (auto value = kestrune::env::text("KESTRUNE_DESKTOP_HOSTD_BINARY"); value && !kestrune::text::trim(*value).empty())
    return fs::path(*value);
  const auto self = platform::self_executable();
  if (!self) return fs::path(hostd_name);
  const fs::path dir = self->parent_path();
  if (exists_following_links(dir / hostd_name)) return dir / hostd_name;
  if (exists_following_links(dir.parent_path() / hostd_name)) return dir.parent_path() / hostd_name;
  return fs::path(hostd_name);
}

std::optional<fs::path> gui_binary() {
  const auto self = platform::self_executable();
  if (!self || !self->has_parent_path()) return std::nullopt;
  const fs::path dir = self->parent_path();
  // The names are tried in order, and a directory bearing one of them is passed over.
  for (std::string_view name : {"Kestrune", "kestrune-desktop"})
    if (is_regular_following_links(dir / name)) return dir / name;
  return std::nullopt;
}

std::string cloud_base_url() {
  const auto value = kestrune::env::text("KESTRUNE_DESKTOP_CLOUD_BASE_URL");
  if (!value) return {};
  const std::string_view trimmed = kestrune::text::trim(*value);
  if (trimmed.empty() || kestrune::text::iequals_ascii(trimmed, "auto")) return {};
  return std::string(trimmed);
}

// The two parts fail independently: an unreadable settings file does not reset a bucket that was
// loaded.
RolloutStanding rollout_standing() {
  RolloutStanding standing;
  if (auto root = data_root()) {
    standing.bucket = rollout::load_or_create_bucket(*root).value_or(0);
    if (auto loaded = settings::load(*root)) standing.early_access = loaded->early_access;
  }
  return standing;
}

// Decides on the text alone, with no lookup. It accepts the official web host or a single preview
// label in front of either domain, over https.
bool is_prod_cloud_origin(std::string_view origin) {
  const std::string_view value = kestrune::text::trim_trailing_slashes(kestrune::text::trim(origin));
  // Blank text and "auto" mean the automatic choice, which counts as production.
  if (value.empty() || kestrune::text::iequals_ascii(value, "auto")) return true;
  constexpr std::string_view scheme = "https://";
  if (!value.starts_with(scheme)) return false;
  const std::string_view host_part = value.substr(scheme.size());
  if (host_part.empty() || host_part.find_first_of("/?#@") != std::string_view::npos) return false;
  const std::string host = kestrune::text::ascii_lower(host_part);
  if (host == rollout::official_web_host(build_settings::cn_domain) || host == rollout::official_web_host(build_settings::global_domain))
    return true;
  for (std::string_view domain : {build_settings::cn_domain, build_settings::global_domain}) {
    // The leading dot makes the match end at a label boundary, so a longer domain that merely ends
    // in the same letters does not match.
    const std::string suffix = "." + std::string(domain);
    if (host.size() > suffix.size() && host.ends_with(suffix))
      return is_preview_label(std::string_view(host).substr(0, host.size() - suffix.size()));
  }
  return false;
}

// The environment goes before the settings file. "auto" is returned as a value rather than as
// nullopt, because it must still stop the search in effective_cloud_base_url().
std::optional<std::string> service_cloud_override(const fs::path& data_root) {
  if (auto value = kestrune::env::text("KESTRUNE_DESKTOP_CLOUD_BASE_URL")) {
    const std::string_view trimmed = kestrune::text::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto loaded = settings::load(data_root)) {
    const std::string_view trimmed = kestrune::text::trim(loaded->cloud_base_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string effective_cloud_base_url(const fs::path& data_root) {
  // An explicit "auto" ends here with the empty text, so a URL in agent.toml cannot override it.
  if (auto value = service_cloud_override(data_root))
    return kestrune::text::iequals_ascii(*value, "auto") ? std::string() : *value;
  if (auto value = agent_toml_cloud_url(data_root)) {
    const std::string_view trimmed = kestrune::text::trim(*value);
    return kestrune::text::iequals_ascii(trimmed, "auto") ? std::string() : std::string(trimmed);
  }
  return {};
}

// A configured URL is returned as it stands, without the production test that a cached origin must
// pass.
std::string effective_web_origin(const fs::path& data_root) {
  if (std::string configured = effective_cloud_base_url(data_root); !configured.empty()) return configured;
  if (auto cached = cached_active_origin(data_root)) return *cached;
  // With nothing configured or cached, the system locale chooses between the two domains.
  const bool cn = rollout::prefer_cn_origin("", rollout::system_locale());
  return rollout::official_web_origin(cn ? build_settings::cn_domain : build_settings::global_domain);
}

// A blank variable counts as unset. The fallback does not depend on the locale, unlike the web
// origin.
std::string update_base() {
  if (auto value = kestrune::env::text("KESTRUNE_DESKTOP_UPDATE_BASE"); value && !kestrune::text::trim(*value).empty())
    return *value;
  return rollout::official_download_base(build_settings::cn_domain);
}

}  // namespace config_paths
