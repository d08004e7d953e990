// Per-user launchd jobs for the daemon and the shell update helper, the
// launchctl runners and probes, and the security-session audit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "base/result.hpp"
#include "process/owned_command.hpp"

namespace launchd_host {

using kestrune::Result;
using kestrune::Status;

// (name, value) pairs given by a caller for a job's environment.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;
// A job's environment, ordered by name (byte order).
using JobEnvironment = std::map<std::string, std::string>;

// What a launch did when it did not fail.
struct LaunchOutcome {
  enum class Kind { launched, no_gui_domain, launchd_not_used };
  Kind kind;
  std::string label;  // the job label when launched
};

// What launchctl reported: its trimmed standard error, the exit code when
// it exited normally, and whether the wait status was 0.
struct LaunchctlStatus {
  std::string stderr_text;
  std::optional<int> code;
  bool success = false;
};

enum class DomainProbe { present, absent };

// In which security session the daemon runs.
struct SecuritySessionAudit {
  std::optional<std::string> session_manager;
  bool gui_domain_active = false;
  bool ssh_auth_sock_present = false;
  std::vector<std::string> leaked_ssh_keys;
  std::optional<std::string> gui_domain_probe_error;

  // One line: "session_manager=… gui_domain_active=… ssh_auth_sock_present=…
  // leaked_ssh_keys=…[ gui_domain_probe_error=…]".
  [[nodiscard]] std::string summary() const;
};

// A security session the daemon should not run in: the fault code and the
// warning the daemon logs under "security_session".
struct SecuritySessionFinding {
  std::string code;
  std::string warning;
};

// The job label of a data root: the daemon's label for HOME/.kestrune, a
// development label derived from the path otherwise.
std::string label_for_root(const std::filesystem::path& data_root);

// The canonical path when it resolves, else the path unchanged.
std::filesystem::path canonical_or_clean(const std::filesystem::path& path);

// Whether the daemon of this data root runs as a launchd job.
bool should_use_launchd(const std::filesystem::path& data_root);

// Writes, replaces and starts the job `label` in the user's gui domain.
Result<LaunchOutcome> launch_labeled_in_aqua(const std::filesystem::path& data_root, const std::string& label,
                                             const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, const EnvEntries& extra_env,
                                             const std::optional<std::filesystem::path>& stdout_path,
                                             const std::optional<std::filesystem::path>& stderr_path);

// launch_labeled_in_aqua with the shell update helper's label
// (label_for_root + ".updater").
Result<LaunchOutcome> launch_updater_in_aqua(const std::filesystem::path& data_root,
                                             const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, const EnvEntries& extra_env,
                                             const std::optional<std::filesystem::path>& stdout_path,
                                             const std::optional<std::filesystem::path>& stderr_path);

// Boots the daemon's job out when it is loaded; every failure is ignored.
void unload_if_loaded(const std::filesystem::path& data_root);

// Removes SSH_CLIENT, SSH_CONNECTION and SSH_TTY from the command's
// environment.
void strip_transient_ssh_env(owned_command::Command& command);

// The job environment: forwarded settings, the data root, then the extras
// (never a transient SSH variable).
JobEnvironment collect_managed_hostd_env(const std::filesystem::path& data_root, const EnvEntries& extra_env);

// The job property list, byte for byte.
Result<std::string> render_plist_with_args(const std::string& label, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments, const JobEnvironment& env,
                                           const std::optional<std::filesystem::path>& stdout_path,
                                           const std::optional<std::filesystem::path>& stderr_path);

// Writes `text` to `<data root>/run/<label>.plist` through an exclusive
// temporary sibling, flushed and renamed into place.
Status write_plist_atomically(const std::filesystem::path& data_root, const std::string& label, std::string_view text);

// The path as text when it is UTF-8 without NUL, line feed or carriage return.
Result<std::string> validated_path_text(std::string_view bytes, std::string_view description);

// "&", "<", ">" and the double quote as XML entities.
std::string xml_escape(std::string_view value);

// Runs launchctl with these arguments, capturing its standard error.
Result<LaunchctlStatus> run_launchctl_status(const std::vector<std::string>& arguments);
// run_launchctl_status; an unsuccessful exit is a failure.
Status run_launchctl_action(const std::vector<std::string>& arguments);
// The standard output of "launchctl managername".
Result<std::string> run_launchctl_text();
// The failure text of an unsuccessful launchctl run.
std::string format_launchctl_failure(const LaunchctlStatus& status);

// present, absent, or an error text from a "print" run.
Result<DomainProbe> classify_domain_probe(const Result<LaunchctlStatus>& status);
// Whether the gui/<uid> domain exists.
Result<DomainProbe> probe_gui_domain(uid_t uid);
// Whether the service target "gui/<uid>/<label>" is loaded.
Result<bool> probe_service_loaded(const std::string& target);
// Waits up to 3 s for the service target to be unloaded.
Status wait_unloaded(const std::string& target);

// Audits the security session this process runs in.
SecuritySessionAudit audit_current_session();

// The fault of an audit, when there is one (first matching code).
std::optional<SecuritySessionFinding> security_session_finding(const SecuritySessionAudit& audit);

// The audit session id when this process runs in an Aqua session.
std::optional<std::int32_t> current_aqua_audit_session_id();

}  // namespace launchd_host
