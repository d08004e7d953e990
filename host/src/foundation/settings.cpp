/*
 * Reads the settings file, checks it and turns its log section into values ready for use. load
 * reads the file with a size limit, checks the encoding, hands the text to parse and then runs the
 * validators, so a caller gets either accepted settings or one error text. A missing file gives
 * the defaults. Reloader puts a cache in front of load, keyed by the file's stamp. LogSettings
 * keeps what the file said as optional values, and resolve later fills in defaults and builds the
 * log directory's path.
 */
#include "foundation/settings.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <toml++/toml.h>

#include "base/env.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/toml_bounds.hpp"
#include "foundation/layout.hpp"

namespace settings {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

constexpr std::uint64_t seconds_per_hour = 3'600;
constexpr std::uint64_t seconds_per_minute = 60;
constexpr std::uint64_t max_rotation_seconds = 86'400;

// The value quoted the way a debug print shows a string: in double quotes,
// with quotes, backslashes and non-printable characters escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    // decode_at reports the length of the character it read in len, and the loop moves on by that
    // amount, so multi-byte characters are copied whole and not byte by byte.
    std::size_t len = 0;
    const char32_t c = kestrune::text::decode_at(value, i, len);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (!kestrune::text::is_printable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(value.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Reads a typed member of a TOML table; a wrong type is a corrupt file.
class TableReader {
 public:
  // Keeps a reference to the table, which must outlive the reader. The prefix goes into error
  // texts, so that a member of the log section is named as "log.level".
  explicit TableReader(const toml::table& table, std::string prefix = {}) : table_(table), prefix_(std::move(prefix)) {}

  // A missing key is a success that leaves out untouched; this is how the defaults already in
  // Settings survive. The other keyed readers follow the same rule.
  Status boolean(std::string_view key, bool& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    if (!node->is_boolean()) return wrong_type(key, "a boolean", *node);
    out = node->as_boolean()->get();
    return {};
  }
  Status string(std::string_view key, std::string& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    return string_node(key, *node, out);
  }
  Status optional_string(std::string_view key, std::optional<std::string>& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    // Read into a local first, so that out becomes set only when the type was right.
    std::string value;
    if (auto s = string_node(key, *node, value); !s) return s;
    out = std::move(value);
    return {};
  }
  Status optional_count(std::string_view key, std::optional<std::uint64_t>& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    return count_node(key, *node, out);
  }

  // Takes a node instead of looking up a key, so that array elements, which have no key, get the
  // same check and error text as table members.
  Status string_node(std::string_view key, const toml::node& node, std::string& out) const {
    if (!node.is_string()) return wrong_type(key, "a string", node);
    out = node.as_string()->get();
    return {};
  }
  Status count_node(std::string_view key, const toml::node& node, std::optional<std::uint64_t>& out) const {
    // TOML integers are signed 64-bit, so once negatives are refused the cast below keeps the
    // value. Zero passes here; validate refuses it for the fields that must be positive.
    if (!node.is_integer() || node.as_integer()->get() < 0)
      return wrong_type(key, "a non-negative integer", node);
    out = static_cast<std::uint64_t>(node.as_integer()->get());
    return {};
  }

 private:
  Status wrong_type(std::string_view key, std::string_view expected, const toml::node& node) const {
    const auto& where = node.source().begin;
    return fail("invalid type for `" + prefix_ + std::string(key) + "`: expected " + std::string(expected) +
                " at line " + std::to_string(where.line) + ", column " + std::to_string(where.column));
  }

  const toml::table& table_;
  std::string prefix_;
};

// Reads the log section given as an array, by position: three texts, then three counts. The order
// of names, texts and counts must agree. A shorter array leaves the remaining fields unset, and
// elements past the sixth are ignored.
Status read_log_array(const toml::array& array, const TableReader& reader, LogSettings& log) {
  constexpr std::size_t log_fields = 6;
  constexpr std::array<std::string_view, log_fields> names = {"dir", "level", "rotation_interval",
                                                              "retention_hours", "max_file_bytes", "max_total_bytes"};
  std::array<std::optional<std::string>*, 3> texts = {&log.dir, &log.level, &log.rotation_interval};
  std::array<std::optional<std::uint64_t>*, 3> counts = {&log.retention_hours, &log.max_file_bytes,
                                                         &log.max_total_bytes};
  for (std::size_t i = 0; i < array.size() && i < log_fields; ++i) {
    const toml::node& node = *array.get(i);
    // The counts start after the three texts, so element 4 goes to counts[1], which is
    // max_file_bytes.
    if (i < texts.size()) {
      std::string value;
      if (auto s = reader.string_node(names[i], node, value); !s) return s;
      *texts[i] = std::move(value);
    } else if (auto s = reader.count_node(names[i], node, *counts[i - texts.size()]); !s) {
      return s;
    }
  }
  return {};
}

Status read_log(const toml::table& root, LogSettings& log) {
  const toml::node* node = root.get("log");
  if (node == nullptr) return {};
  if (const toml::table* table = node->as_table()) {
    const TableReader reader(*table, "log.");
    if (auto s = reader.optional_string("dir", log.dir); !s) return s;
    if (auto s = reader.optional_string("level", log.level); !s) return s;
    if (auto s = reader.optional_string("rotation_interval", log.rotation_interval); !s) return s;
    if (auto s = reader.optional_count("retention_hours", log.retention_hours); !s) return s;
    if (auto s = reader.optional_count("max_file_bytes", log.max_file_bytes); !s) return s;
    return reader.optional_count("max_total_bytes", log.max_total_bytes);
  }
  // The reader is built on the root table just for its prefix; read_log_array passes it nodes
  // directly and looks up no key in that table.
  if (const toml::array* array = node->as_array()) return read_log_array(*array, TableReader(root, "log."), log);
  const auto& where = node->source().begin;
  return fail("invalid type for `log`: expected a table at line " + std::to_string(where.line) + ", column " +
              std::to_string(where.column));
}

Result<Settings> parse(std::string_view text) {
  // Runs before toml::parse, so text that breaks the bounds never reaches the parser.
  if (auto bounded = kestrune::toml_bounds::check(text); !bounded) return fail(bounded.error());
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& where = err.source().begin;
    return fail(std::string(err.description()) + " at line " + std::to_string(where.line) + ", column " +
                std::to_string(where.column));
  }
  Settings s;
  const TableReader reader(root);
  // All the reads run while the list is built, and the loop then reports the first failure in list
  // order. A partly filled s is dropped in that case.
  for (Status step : {reader.boolean("launch_at_login", s.launch_at_login), reader.string("update_base", s.update_base),
                      reader.string("cloud_base_url", s.cloud_base_url), reader.boolean("early_access", s.early_access),
                      reader.boolean("auto_update_service", s.auto_update_service), reader.string("theme", s.theme),
                      reader.string("locale", s.locale), read_log(root, s.log)}) {
    if (!step) return fail(step.error());
  }
  return s;
}

std::optional<std::string> home_dir() { return kestrune::env::raw("HOME"); }

}  // namespace

// A missing file is the one read failure that counts as success. Any other is returned, so an
// unreadable file is not mistaken for absent settings.
Result<Settings> load(const std::filesystem::path& data_root) {
  auto text = kestrune::read_file(layout::service_settings(data_root), max_settings_file_bytes);
  if (!text) {
    if (text.error().missing()) return Settings::defaults();
    return fail(kestrune::failure("failed to read settings file", text.error().text()));
  }
  if (!kestrune::text::is_utf8(*text)) return fail(kestrune::failure("failed to read settings file", kestrune::text::not_utf8_text));
  auto parsed = parse(*text);
  if (!parsed) return fail(kestrune::failure("corrupt settings file", parsed.error()));
  // As in parse, all the checks run and the first failing one in this order is reported. The log
  // section is validated here too, so a bad value surfaces on loading and not first in resolve.
  for (Status check : {validate_cloud_base_url(parsed->cloud_base_url), validate_theme(parsed->theme),
                       validate_locale(parsed->locale), parsed->log.validate()}) {
    if (!check) return fail(check.error());
  }
  return parsed;
}

// A non-empty update_base in the file wins over the configured one. A file that fails to load is
// an error and does not fall back to configured.
Result<std::string> update_base_in_force(const std::filesystem::path& data_root, std::string_view configured) {
  auto loaded = load(data_root);
  if (!loaded) return fail(loaded.error());
  if (!loaded->update_base.empty()) return std::move(loaded->update_base);
  return std::string(configured);
}

// file_ is built from the member data_root_, because the parameter has been moved from by then;
// data_root_ must therefore be declared before file_. The time source is kept as a pointer and
// must outlive the Reloader.
Reloader::Reloader(std::filesystem::path data_root, std::chrono::nanoseconds settle, const kestrune::TimeSource& time)
    : data_root_(std::move(data_root)), file_(layout::service_settings(data_root_)), settle_(settle), time_(&time) {}

// Returns a reference to last_, which a later call may overwrite. Failures are cached like
// successes: a corrupt file with a settled stamp gives the same error until the stamp changes.
const Result<Settings>& Reloader::load() {
  // The stamp is taken before the read: a change during the read leaves a
  // stamp older than the text, and the next call reads again.
  auto stamp = platform::file_stamp(file_);
  // Without a stamp there is nothing to compare, so the old one is forgotten and the file is read
  // on each such call.
  if (!stamp) {
    stamp_.reset();
    last_ = settings::load(data_root_);
    return last_;
  }
  if (stamp_ && *stamp_ == *stamp) return last_;
  // Taken before the read, so the time spent reading does not count toward the settle period.
  const auto read_at = time_->wall();
  last_ = settings::load(data_root_);
  // A stamp is kept only once the change is at least settle_ old; otherwise a second write soon
  // after the first could leave an equal stamp and go unnoticed. With a settle of 2 s and a change
  // at 10 s, a read at 11 s keeps no stamp and the next call reads again, while a read at 12 s
  // keeps it.
  const bool settled =
      !*stamp || std::chrono::nanoseconds((*stamp)->changed_ns) + settle_ <= read_at.time_since_epoch();
  if (settled)
    stamp_ = std::move(*stamp);
  else
    stamp_.reset();
  return last_;
}

Status validate_cloud_base_url(std::string_view value) {
  const std::string_view trimmed = kestrune::text::trim(value);
  // Empty text and "auto" in any letter case are accepted without a scheme. White space around the
  // value is ignored in this check.
  if (trimmed.empty() || kestrune::text::iequals_ascii(trimmed, "auto")) return {};
  const bool scheme_ok = trimmed.starts_with("https://") || trimmed.starts_with("http://");
  bool clean = true;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = 0;
    const char32_t c = kestrune::text::decode_at(trimmed, i, len);
    // The value is already trimmed, so any white space found here is inside it.
    if (kestrune::text::is_white_space(c) || kestrune::text::is_control(c)) clean = false;
    i += len;
  }
  if (!scheme_ok || !clean) return fail("invalid cloud_base_url setting");
  return {};
}

Status validate_theme(std::string_view value) {
  // The match is exact, with no trimming or case folding: "Dark" is refused. The empty string is
  // accepted as well.
  for (std::string_view ok : {"", "dark", "light", "system"})
    if (value == ok) return {};
  return fail("invalid appearance setting");
}

Status validate_locale(std::string_view value) {
  for (std::string_view ok : {"", "system", "en", "ko", "ja", "fr", "de", "ru", "zh-CN", "zh-TW"})
    if (value == ok) return {};
  return fail("invalid language setting");
}

Result<std::chrono::seconds> parse_log_duration(std::string_view value) {
  const std::string_view trimmed = kestrune::text::trim(value);
  // Must come before the switch, since back() needs at least one character.
  if (trimmed.empty()) return fail("log.rotation_interval must not be empty");
  std::uint64_t unit = 0;
  switch (trimmed.back()) {
    case 'h': unit = seconds_per_hour; break;
    case 'm': unit = seconds_per_minute; break;
    case 's': unit = 1; break;
    default: return fail("invalid log.rotation_interval " + quoted(value) + ": expected s, m, or h suffix");
  }
  std::string_view digits = trimmed.substr(0, trimmed.size() - 1);
  // One leading plus is allowed, so "+2h" is read like "2h" and gives 7,200 seconds.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto parsed = kestrune::text::parse_decimal(digits);
  if (!parsed) return fail("invalid log.rotation_interval " + quoted(value));
  const std::uint64_t number = *parsed;
  // Dividing first keeps the product below from wrapping; a wrapped product could land inside the
  // allowed range and be accepted. The unit is never zero here, because the default case has
  // returned.
  if (number > std::numeric_limits<std::uint64_t>::max() / unit) return fail("log.rotation_interval overflow: " + quoted(value));
  const std::uint64_t seconds = number * unit;
  // "90m" gives 90 * 60 = 5,400 and passes; "24h" gives 86,400, the upper limit, and "25h" gives
  // 90,000 and fails.
  if (seconds < 1 || seconds > max_rotation_seconds) return fail("log.rotation_interval must be between 1s and 24h");
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Fields that are not set pass their own checks. resolve calls this again, so settings that did
// not come from load are checked as well.
Status LogSettings::validate() const {
  if (dir && kestrune::text::trim(*dir).empty()) return fail("log.dir must not be empty");
  if (level && *level != "debug" && *level != "info" && *level != "warn" && *level != "error")
    return fail("log.level must be debug, info, warn or error");
  if (rotation_interval) {
    if (auto parsed = parse_log_duration(*rotation_interval); !parsed) return fail(parsed.error());
  }
  // An unset optional does not equal zero, so this refuses just an explicit 0.
  if (retention_hours == 0u) return fail("log.retention_hours must be positive");
  if (max_file_bytes == 0u) return fail("log.max_file_bytes must be positive");
  // Compares the values that will be in force, defaults included, so setting one limit can clash
  // with the default of the other. Equal limits pass.
  if (max_total_bytes.value_or(default_max_total_bytes) < max_file_bytes.value_or(default_max_file_bytes))
    return fail("log.max_total_bytes must be at least log.max_file_bytes");
  return {};
}

Result<ResolvedLogSettings> LogSettings::resolve(const std::filesystem::path& data_root) const {
  if (auto valid = validate(); !valid) return fail(valid.error());
  ResolvedLogSettings out;
  if (!dir) {
    out.dir = layout::logs_dir(data_root);
  } else {
    const std::string_view trimmed = kestrune::text::trim(*dir);
    const auto home = home_dir();
    // "~" and "~/logs" expand to the home directory. Without HOME, or for a form such as
    // "~other/logs", the text is treated as an ordinary path and ends up under data_root.
    if (home && trimmed == "~") {
      out.dir = *home;
    } else if (home && trimmed.starts_with("~/")) {
      // Both leading characters are dropped: appending "/logs" with its slash would make an
      // absolute path that replaces the home directory.
      out.dir = std::filesystem::path(*home) / std::string(trimmed.substr(2));
    } else {
      const std::filesystem::path path{std::string(trimmed)};
      out.dir = path.is_absolute() ? path : data_root / path;
    }
  }
  out.level = level.value_or("info");
  // Dereferenced without a check because validate has already parsed a configured interval; this
  // also requires default_rotation_interval to be a valid duration.
  out.rotation_interval = *parse_log_duration(rotation_interval.value_or(std::string(default_rotation_interval)));
  out.retention_hours = retention_hours.value_or(default_retention_hours);
  out.max_file_bytes = max_file_bytes.value_or(default_max_file_bytes);
  out.max_total_bytes = max_total_bytes.value_or(default_max_total_bytes);
  return out;
}

}  // namespace settings
