// The diagnostic report: its fixed shape, the version normalisation, the
// capability mapping, the builder and the validation applied before a
// report is signed and sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/status_document.hpp"

namespace diagnostics {

// Longest report text built or accepted, in bytes.
inline constexpr std::size_t max_report_bytes = 16'384;
// Most capability entries a report may carry.
inline constexpr std::size_t max_report_capabilities = 32;
// Most fault entries a report may carry.
inline constexpr std::size_t max_report_errors = 16;

// One capability of the report.
struct ReportCapability {
  std::string capability;
  bool enabled = false;
  std::string version;
  std::string state;

  // The entry of one provider fact of the status document.
  static ReportCapability from(const supervisor::ProviderFact& fact);
  bool operator==(const ReportCapability&) const = default;
};

// One recorded fault of the report.
struct DiagnosticError {
  std::string event;
  std::string error_code;
  std::string reason;
  std::string component;
  std::uint64_t count = 1;

  bool operator==(const DiagnosticError&) const = default;
};

// The report body.
struct Report {
  std::uint32_t schema_version = 1;
  std::string surface;
  std::string os;
  std::string arch;
  std::vector<std::pair<std::string, std::string>> component_versions;
  std::vector<ReportCapability> capabilities;
  std::vector<DiagnosticError> recent_errors;
};

// A commit or release version unchanged; "unknown" for any other text.
std::string version(std::string_view text);

// True for the capability names a report may carry.
bool known_capability(std::string_view name);

// The stage a fault code belongs to when a report may carry it.
std::optional<std::string_view> accepted_fault_reason(std::string_view code);

// The recent-error entry of a fault with this stage and code.
DiagnosticError error_entry(std::string_view stage, std::string_view code);

// Builds the report: {"body": its pretty JSON text, "bound": whether a
// device identity is in force}, or the failure text.
kestrune::Result<kestrune::json::Value> preview_report(const std::filesystem::path& data_root,
                                                       std::string_view service_version,
                                                       const std::optional<std::string>& agent_version,
                                                       const std::vector<supervisor::ProviderFact>& providers,
                                                       const std::vector<DiagnosticError>& recent_errors);

// The preview the desktop application shows when no daemon answers: no
// Agent version, no provider facts, no recent faults.
kestrune::Result<kestrune::json::Value> preview(const std::filesystem::path& data_root,
                                                std::string_view service_version);

// Reads a report text strictly (every key required, none repeated, none
// unknown) and checks its fields; the first failed check's text otherwise.
kestrune::Result<Report> validate_report(std::string_view text);

}  // namespace diagnostics
