/*
 * Builds the JSON text of a diagnostic report and checks such a text. preview_report turns
 * versions, provider facts and recorded faults into entries, dumps them and applies the byte
 * limit. validate_report goes the other way: read_report fills a Report by shape and type alone,
 * then fields_valid, capability_valid and fault_valid judge the values. Both directions normalise
 * versions through version, while the surface, os and arch literals are written out in both and
 * have to agree.
 */
#include "diagnostics/report.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "diagnostics/device.hpp"

namespace diagnostics {
namespace {

using kestrune::fail;
using kestrune::json::Value;

constexpr std::size_t min_commit_chars = 7;
constexpr std::size_t max_commit_chars = 40;
constexpr std::size_t max_release_chars = 64;
constexpr int pretty_indent = 2;
constexpr std::uint32_t report_schema_version = 1;

constexpr std::string_view text_format = "invalid diagnostic report format";
constexpr std::string_view text_fields = "invalid diagnostic report fields";
constexpr std::string_view text_capability = "invalid diagnostic report capability entry";
constexpr std::string_view text_fault = "invalid diagnostic report fault entry";
constexpr std::string_view text_too_large = "diagnostic report exceeds size limit";
constexpr std::string_view text_unwritable = "failed to generate diagnostic report";

constexpr std::string_view unknown_version = "unknown";
constexpr std::string_view lifecycle_event = "application.lifecycle";
constexpr std::string_view service_component = "service";

constexpr std::array known_capabilities = std::to_array<std::string_view>(
    {"codex", "claude", "cursor", "opencode", "grok", "antigravity", "pi", "other"});

// All four states pass capability_valid, but ReportCapability::from yields only ready,
// not_installed and unavailable.
constexpr std::array capability_states =
    std::to_array<std::string_view>({"ready", "degraded", "unavailable", "not_installed"});

// Several providers fold into one capability: codex_cli and codex_app_server both become codex. A
// provider already named like a known capability, such as grok, needs no row.
constexpr std::array provider_capabilities = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"codex_cli", "codex"},
    {"codex_app_server", "codex"},
    {"claude_agent_sdk", "claude"},
    {"cursor_acp", "cursor"},
    {"opencode_acp", "opencode"},
    {"opencode_cli", "opencode"},
    {"opencode_server", "opencode"},
    {"opencode_native", "opencode"},
});

// Pairs each fault code with the stage that must accompany it as the reason. A code without a row
// makes validate_report refuse the whole report.
constexpr std::array fault_reasons = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"archive_unlisted_entry", "unpack"},
    {"archive_extract_failed", "unpack"},
    {"archive_digest_mismatch", "verify"},
    {"codesign_verify_failed", "verify"},
    {"coexist_inspect_failed", "verify"},
    {"self_check_failed", "self_check"},
    {"promote_timeout", "promote"},
    {"promote_failed", "promote"},
    {"restart_loop_detected", "restart_loop"},
    {"macos_non_aqua_security_session", "security_session"},
    {"macos_security_session_drifted", "security_session"},
});

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Takes 7 to 40 hex digits, so a short Git hash such as 1a2b3c4 and a full 40-digit one both pass.
bool is_commit(std::string_view text) {
  return text.size() >= min_commit_chars && text.size() <= max_commit_chars && kestrune::text::is_hex(text);
}

// Accepts a dotted numeric version with optional leading v and suffix. For v1.4.0-rc.2 the v is
// dropped, the text is cut at the hyphen, and 1, 4 and 0 are checked as digits; the suffix only
// has to pass the character test. A lone v7 fails for want of a dot.
bool is_release(std::string_view text) {
  if (text.empty() || text.size() > max_release_chars) return false;
  if (!std::ranges::all_of(text, [](char c) { return is_alnum(c) || c == '.' || c == '+' || c == '-'; })) return false;
  std::string_view core = text;
  while (!core.empty() && core.front() == 'v') core.remove_prefix(1);
  core = core.substr(0, core.find_first_of("-+"));
  if (core.find('.') == std::string_view::npos) return false;
  while (true) {
    const auto dot = core.find('.');
    const std::string_view part = core.substr(0, dot);
    // An empty part means a leading, trailing or doubled dot. It needs its own test because all_of
    // holds for an empty range.
    if (part.empty() || !std::ranges::all_of(part, is_digit)) return false;
    if (dot == std::string_view::npos) return true;
    core.remove_prefix(dot + 1);
  }
}

Value capability_json(const ReportCapability& c) {
  return Value{{"capability", c.capability}, {"enabled", c.enabled}, {"state", c.state}, {"version", c.version}};
}

Value error_json(const DiagnosticError& e) {
  return Value{{"component", e.component},
               {"count", e.count},
               {"error_code", e.error_code},
               {"event", e.event},
               {"reason", e.reason}};
}

// True when the object has exactly these keys.
template <std::size_t N>
bool has_exactly(const Value& object, const std::array<std::string_view, N>& keys) {
  // As the keys are distinct, an equal member count plus the presence of each key rules out any
  // extra one. Their order plays no part.
  if (!object.is_object() || object.size() != N) return false;
  return std::ranges::all_of(keys, [&](std::string_view key) { return object.contains(key); });
}

std::optional<std::uint32_t> as_u32(const Value& v) {
  if (!v.is_number_unsigned() && !v.is_number_integer()) return std::nullopt;
  if (v.is_number_float()) return std::nullopt;
  // Negatives are caught while still read as signed; read as unsigned, -1 would wrap to a huge
  // value.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The unsigned case comes first because a value above INT64_MAX would not fit the signed read.
std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The strict reader: every key present, of its type, and no other key.
std::optional<Report> read_report(std::string_view text) {
  auto parsed = kestrune::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const Value& o = *parsed;
  static constexpr std::array top = std::to_array<std::string_view>(
      {"schema_version", "surface", "os", "arch", "component_versions", "capabilities", "recent_errors"});
  // Has to precede the lookups below, which count on every key being there.
  if (!has_exactly(o, top)) return std::nullopt;
  Report r;
  const auto schema = as_u32(o["schema_version"]);
  if (!schema || !o["surface"].is_string() || !o["os"].is_string() || !o["arch"].is_string() ||
      !o["component_versions"].is_object() || !o["capabilities"].is_array() || !o["recent_errors"].is_array())
    return std::nullopt;
  r.schema_version = *schema;
  r.surface = o["surface"].get<std::string>();
  r.os = o["os"].get<std::string>();
  r.arch = o["arch"].get<std::string>();
  for (const auto& [key, value] : o["component_versions"].items()) {
    if (!value.is_string()) return std::nullopt;
    r.component_versions.emplace_back(key, value.get<std::string>());
  }
  static constexpr std::array capability_keys =
      std::to_array<std::string_view>({"capability", "enabled", "version", "state"});
  for (const Value& c : o["capabilities"]) {
    if (!has_exactly(c, capability_keys) || !c["capability"].is_string() || !c["enabled"].is_boolean() ||
        !c["version"].is_string() || !c["state"].is_string())
      return std::nullopt;
    r.capabilities.push_back({c["capability"].get<std::string>(), c["enabled"].get<bool>(),
                              c["version"].get<std::string>(), c["state"].get<std::string>()});
  }
  static constexpr std::array error_keys =
      std::to_array<std::string_view>({"event", "error_code", "reason", "component", "count"});
  for (const Value& e : o["recent_errors"]) {
    if (!has_exactly(e, error_keys) || !e["event"].is_string() || !e["error_code"].is_string() ||
        !e["reason"].is_string() || !e["component"].is_string())
      return std::nullopt;
    // A zero count is read without complaint; fault_valid refuses it later, so it gives the fault
    // text and not the format text.
    const auto count = as_u64(e["count"]);
    if (!count) return std::nullopt;
    r.recent_errors.push_back({e["event"].get<std::string>(), e["error_code"].get<std::string>(),
                               e["reason"].get<std::string>(), e["component"].get<std::string>(), *count});
  }
  return r;
}

// True when normalising leaves the text as it is. The literal unknown passes, since version maps
// it to itself, while latest or an empty text turns into unknown and no longer matches.
bool is_own_version(std::string_view text) { return version(text) == text; }

bool fields_valid(const Report& r) {
  if (r.schema_version != report_schema_version || r.surface != "service" || r.os != "macos" || r.arch != "arm64")
    return false;
  // Counts are judged before any entry is, so 33 capabilities or 17 faults give the fields text
  // whatever the entries hold.
  if (r.capabilities.size() > max_report_capabilities || r.recent_errors.size() > max_report_errors) return false;
  bool has_service = false;
  for (const auto& [key, value] : r.component_versions) {
    if (key != "agent" && key != "service") return false;
    if (!is_own_version(value)) return false;
    // The agent entry may be missing but the service entry may not, just as preview_report always
    // writes the latter.
    has_service = has_service || key == "service";
  }
  return has_service;
}

bool capability_valid(const ReportCapability& c) {
  return known_capability(c.capability) && is_own_version(c.version) &&
         std::ranges::find(capability_states, c.state) != capability_states.end();
}

// Judges code and reason as a pair: promote_timeout passes with promote and fails with verify.
bool fault_valid(const DiagnosticError& e) {
  if (e.event != lifecycle_event || e.component != service_component || e.count == 0) return false;
  const auto reason = accepted_fault_reason(e.error_code);
  return reason && *reason == e.reason;
}

}  // namespace

std::string version(std::string_view text) {
  if (is_commit(text) || is_release(text)) return std::string(text);
  return std::string(unknown_version);
}

bool known_capability(std::string_view name) {
  return std::ranges::find(known_capabilities, name) != known_capabilities.end();
}

std::optional<std::string_view> accepted_fault_reason(std::string_view code) {
  for (const auto& [known, reason] : fault_reasons)
    if (known == code) return reason;
  return std::nullopt;
}

// Looks the provider up in provider_capabilities, then among the known capability names, and keeps
// other when both miss. The version is set to unknown for every fact.
ReportCapability ReportCapability::from(const supervisor::ProviderFact& fact) {
  ReportCapability c;
  c.capability = "other";
  bool mapped = false;
  for (const auto& [provider, capability] : provider_capabilities) {
    if (provider == fact.name) {
      c.capability = capability;
      mapped = true;
      break;
    }
  }
  if (!mapped && known_capability(fact.name)) c.capability = fact.name;
  c.enabled = fact.status != "disabled";
  c.version = unknown_version;
  // Availability outranks the status text: an available fact is ready even if its status says
  // not_installed. A disabled, unavailable one gets enabled false and state unavailable.
  if (fact.available) c.state = "ready";
  else if (fact.status == "not_installed") c.state = "not_installed";
  else c.state = "unavailable";
  return c;
}

// The stage becomes the reason. The pair is not checked here; it passes fault_valid only if
// fault_reasons gives this code the same stage.
DiagnosticError error_entry(std::string_view stage, std::string_view code) {
  return DiagnosticError{std::string(lifecycle_event), std::string(code), std::string(stage),
                         std::string(service_component), 1};
}

// Each fact and each fault becomes one entry, without merging, so two Codex providers give two
// codex entries. The limits on the number of entries are applied in validate_report, not here.
kestrune::Result<Value> preview_report(const std::filesystem::path& data_root, std::string_view service_version,
                                       const std::optional<std::string>& agent_version,
                                       const std::vector<supervisor::ProviderFact>& providers,
                                       const std::vector<DiagnosticError>& recent_errors) {
  std::string body;
  try {
    Value versions = Value::object();
    versions["service"] = version(service_version);
    // Without an Agent version the key is left out, not written as null, because read_report takes
    // only strings there.
    if (agent_version) versions["agent"] = version(*agent_version);
    Value capabilities = Value::array();
    for (const auto& fact : providers) capabilities.push_back(capability_json(ReportCapability::from(fact)));
    Value errors = Value::array();
    for (const auto& e : recent_errors) errors.push_back(error_json(e));
    const Value report{{"arch", "arm64"},
                       {"capabilities", std::move(capabilities)},
                       {"component_versions", std::move(versions)},
                       {"os", "macos"},
                       {"recent_errors", std::move(errors)},
                       {"schema_version", report_schema_version},
                       {"surface", "service"}};
    body = report.dump(pretty_indent);
  } catch (const std::exception&) {
    return fail(std::string(text_unwritable));
  }
  // Measures the indented text, whitespace included: 16384 bytes pass and 16385 do not.
  if (body.size() > max_report_bytes) return fail(std::string(text_too_large));
  // A missing device identity does not fail the preview; it only makes bound false.
  const bool bound = device(data_root).has_value();
  return Value{{"body", std::move(body)}, {"bound", bound}};
}

kestrune::Result<Value> preview(const std::filesystem::path& data_root, std::string_view service_version) {
  return preview_report(data_root, service_version, std::nullopt, {}, {});
}

// The order of the checks decides which text comes back: a report with both a bad capability and a
// bad fault gives the capability text. Empty lists pass. The byte limit is not tested here, so a
// caller such as submit has to apply it first.
kestrune::Result<Report> validate_report(std::string_view text) {
  auto report = read_report(text);
  if (!report) return fail(std::string(text_format));
  if (!fields_valid(*report)) return fail(std::string(text_fields));
  if (!std::ranges::all_of(report->capabilities, capability_valid)) return fail(std::string(text_capability));
  if (!std::ranges::all_of(report->recent_errors, fault_valid)) return fail(std::string(text_fault));
  return std::move(*report);
}

}  // namespace diagnostics
