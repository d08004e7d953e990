/*
 * Runs the background host or its updater as a launchd job in the user's graphical session, and
 * reports on the session the current process belongs to. A launch first decides whether launchd
 * applies and whether the graphical domain exists, then writes a property list, removes a loaded
 * job of the same label, and registers and starts the new one. The label is derived from the data
 * root, so launching and unloading find the same job without sharing state. The probes sort
 * launchctl's answers into present, absent and failed, and the other steps rely on that
 * distinction.
 */
#include "process/launchd_host.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/env.hpp"
#include "base/fnv.hpp"
#include "base/path_compare.hpp"
#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "platform/platform.hpp"
#include "platform/tool_paths.hpp"
#include "process/launchd_plist.hpp"

namespace launchd_host {
namespace {

using kestrune::errno_text;
using kestrune::fail;
namespace text = kestrune::text;
using Clock = std::chrono::steady_clock;

// Limits one launchctl call. A launch makes several in a row, so as a whole it can take a multiple
// of this.
constexpr std::chrono::milliseconds launchctl_timeout{5'000};
constexpr std::size_t launchctl_output_cap_bytes = 65'536;
constexpr std::chrono::milliseconds unload_wait{3'000};
// With a wait of 3000 ms this allows about 60 probes at most, and fewer in practice because each
// one runs launchctl.
constexpr std::chrono::milliseconds unload_poll_step{50};
constexpr mode_t runtime_dir_mode = 0700;
// These codes count as "absent" only when launchctl printed nothing on standard error;
// classify_domain_probe gives the text priority.
constexpr std::array<int, 2> missing_exit_codes = {112, 113};

constexpr std::string_view text_write_plist = "failed to write background host launchd plist";
constexpr std::string_view text_save_plist = "failed to save background host launchd plist";
constexpr std::string_view text_create_run_dir = "failed to create background host runtime directory";
constexpr std::string_view text_protect_run_dir = "failed to protect background host runtime directory";
constexpr std::string_view text_unload_previous = "failed to unload previous background host launchd job";
constexpr std::string_view text_register = "failed to register background host in launchd graphical session";
constexpr std::string_view text_start = "failed to start background host in launchd graphical session";
constexpr std::string_view text_launchctl_unavailable = "launchctl is unavailable";

constexpr std::string_view default_data_root_name = ".kestrune";
constexpr std::string_view dev_label_suffix = ".hostd";
constexpr std::string_view updater_label_suffix = ".updater";

// Kept out of the job's environment and reported by the session audit when the current process has
// them.
constexpr std::array<std::string_view, 3> transient_ssh_vars = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"};
constexpr std::array<std::string_view, 5> forwarded_vars = {
    "KESTRUNE_DESKTOP_AGENT_BINARY", "KESTRUNE_DESKTOP_CLOUD_BASE_URL", "KESTRUNE_DESKTOP_UPDATE_BASE",
    "KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "KESTRUNE_DESKTOP_EXPECTED_BUNDLE_ID"};
// Must stay in lower case: launchctl's text is lowered before it is searched for them.
constexpr std::array<std::string_view, 4> missing_phrases = {
    "could not find domain", "could not find service", "domain does not support specified action",
    "no such process"};

bool is_transient_ssh(std::string_view name) {
  for (std::string_view v : transient_ssh_vars)
    if (v == name) return true;
  return false;
}


// The length of 3 is needed because the set begins with a NUL, which would otherwise end the
// literal.
bool has_line_control(std::string_view s) { return s.find_first_of(std::string_view("\0\n\r", 3)) != s.npos; }

// A trailing separator or a "." makes no difference; a relative data root
// that does not resolve is not the absolute one of the same names.
bool same_comparison_form(const std::filesystem::path& a, const std::filesystem::path& b) {
  return kestrune::same_path_components(canonical_or_clean(a), canonical_or_clean(b));
}

// Names the graphical domain of one user, such as "gui/501". With "/" and a label appended it
// becomes the target of a single job.
std::string gui_domain(uid_t uid) { return "gui/" + std::to_string(uid); }

owned_command::Command launchctl(const std::vector<std::string>& arguments) {
  owned_command::Command command{std::filesystem::path(platform::tools::launchctl)};
  command.args(arguments);
  return command;
}

// Creates the directory if needed, then checks what is really there before changing its mode.
Status prepare_runtime_dir(const std::filesystem::path& run_dir) {
  if (auto made = kestrune::create_private_dirs(run_dir); !made)
    return fail(kestrune::sys_failure(text_create_run_dir, made.error()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the directory is refused below,
  // before chmod would follow it to its destination.
  if (::lstat(run_dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("background host runtime directory is not a regular directory");
  // Needed for a directory that existed before, whose mode may have been wider than the owner-only
  // one wanted here.
  if (::chmod(run_dir.c_str(), runtime_dir_mode) != 0)
    return fail(kestrune::sys_failure(text_protect_run_dir, errno));
  return {};
}

// Replaces the loaded job of the same label, if any.
Status replace_loaded_job(const std::string& target) {
  auto loaded = probe_service_loaded(target);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return {};
  // bootout can return before the job has gone, hence the wait that follows; registering the same
  // label while the old job is still loaded could fail.
  if (auto out = run_launchctl_action({"bootout", target}); !out)
    return fail(kestrune::failure(text_unload_previous, out.error()));
  return wait_unloaded(target);
}

// Control characters become blanks and white-space runs one blank, so the
// summary stays one line.
std::string one_line(std::string_view s) {
  std::string out;
  // Written out only when another visible character follows, so the result neither starts nor ends
  // with a blank: "  a\n\tb " becomes "a b".
  bool pending_blank = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = text::decode_at(s, i, len);
    if (text::is_control(c) || text::is_white_space(c)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, len));
    }
    // decode_at sets `len` to the bytes of the character just read; the loop relies on it being at
    // least 1 to make progress.
    i += len;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- labels and choice

std::filesystem::path canonical_or_clean(const std::filesystem::path& path) {
  // A path that cannot be resolved comes back exactly as given, so a relative one stays relative.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

// The `.kestrune` folder in the home directory gets the fixed label; any other root gets one built
// from a hash, so that jobs of different roots can be loaded side by side. Without HOME the hashed
// form is used for every root.
std::string label_for_root(const std::filesystem::path& data_root) {
  if (auto home = kestrune::env::raw("HOME")) {
    if (same_comparison_form(data_root, std::filesystem::path(*home) / default_data_root_name))
      return std::string(build_settings::hostd_launchd_label);
  }
  // The hash covers the path's bytes as given, not its resolved form: "/a/b" and "/a/b/" lead to
  // different labels. Launch and unload must therefore be given the same spelling.
  return std::string(build_settings::dev_launchd_label_prefix) + kestrune::hex16(kestrune::fnv1a64(data_root.native())) +
         std::string(dev_label_suffix);
}

// The switch for direct launch wins when both are set. Without either, launchd is used just for
// the home directory's default root, so other roots need the explicit switch.
bool should_use_launchd(const std::filesystem::path& data_root) {
  if (kestrune::env::is("KESTRUNE_HOSTD_DIRECT_LAUNCH", "1")) return false;
  if (kestrune::env::is("KESTRUNE_HOSTD_USE_LAUNCHD", "1")) return true;
  const auto home = kestrune::env::raw("HOME");
  if (!home) return false;
  return same_comparison_form(data_root, std::filesystem::path(*home) / default_data_root_name);
}

// ---------------------------------------------------------------- environment and property list

void strip_transient_ssh_env(owned_command::Command& command) {
  // Acts on a command the caller is about to run; for a launchd job collect_managed_hostd_env and
  // the property list leave the same names out.
  for (std::string_view name : transient_ssh_vars) command.env_remove(std::string(name));
}

// Built in rising order of precedence: forwarded variables, then the data root, then the caller's
// extras. An extra entry of the same name therefore replaces an earlier one, the data root
// included.
JobEnvironment collect_managed_hostd_env(const std::filesystem::path& data_root, const EnvEntries& extra_env) {
  JobEnvironment env;
  for (std::string_view name : forwarded_vars) {
    // A variable that is set but blank counts as not set. Trimming is for this test only, and the
    // value is passed on unchanged.
    auto value = kestrune::env::text(name);
    if (value && !text::trim(*value).empty()) env[std::string(name)] = *value;
  }
  env["KESTRUNE_DESKTOP_DATA_ROOT"] = text::utf8_lossy(data_root.native());
  for (const auto& [name, value] : extra_env) {
    if (is_transient_ssh(name)) continue;
    env[name] = value;
  }
  return env;
}

std::string xml_escape(std::string_view value) { return kestrune::text::xml_escape(value); }

// The text ends up in an XML property list, which cannot carry a NUL or broken UTF-8.
// `description` becomes the start of the error message, so it should read as its subject.
Result<std::string> validated_path_text(std::string_view bytes, std::string_view description) {
  if (!text::is_utf8(bytes)) return fail(std::string(description) + " has invalid encoding");
  if (has_line_control(bytes)) return fail(std::string(description) + " contains illegal control characters");
  return std::string(bytes);
}

Result<std::string> render_plist_with_args(const std::string& label, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments, const JobEnvironment& env,
                                           const std::optional<std::filesystem::path>& stdout_path,
                                           const std::optional<std::filesystem::path>& stderr_path) {
  // Everything is checked before the job is assembled, so a bad value gives an error that names
  // its kind and no partial list.
  auto program_text = validated_path_text(program.native(), "background host executable path");
  if (!program_text) return fail(program_text.error());
  for (const std::string& arg : arguments) {
    if (!text::is_utf8(arg)) return fail("program argument has invalid encoding");
    if (has_line_control(arg)) return fail("program argument contains illegal control characters");
  }
  for (const auto& [name, value] : env) {
    // Skipped here just as when the variables are copied below, so an SSH variable that will not
    // be written cannot make the rendering fail.
    if (is_transient_ssh(name)) continue;
    if (auto ok = validated_path_text(name, "environment variable key"); !ok) return fail(ok.error());
    if (auto ok = validated_path_text(value, "environment variable value"); !ok) return fail(ok.error());
  }
  std::optional<std::string> out_text, err_text;
  if (stdout_path) {
    auto t = validated_path_text(stdout_path->native(), "stdout log path");
    if (!t) return fail(t.error());
    out_text = *t;
  }
  if (stderr_path) {
    auto t = validated_path_text(stderr_path->native(), "stderr log path");
    if (!t) return fail(t.error());
    err_text = *t;
  }

  // With run_at_load off, registering the job does not start it; the launch does that with
  // kickstart. With keep_alive off, launchd does not restart it after it ends.
  // abandon_process_group lets processes the job started outlive it, and "Aqua" restricts it to a
  // graphical session.
  launchd_plist::Job job{.label = label,
                         .program_arguments = {std::move(*program_text)},
                         .environment = std::vector<std::pair<std::string, std::string>>{},
                         .environment_layout = launchd_plist::DictLayout::lines,
                         .limit_load_to_session_type = "Aqua",
                         .run_at_load = false,
                         .keep_alive = false,
                         .abandon_process_group = true,
                         .standard_out_path = std::move(out_text),
                         .standard_error_path = std::move(err_text)};
  // The program stays at index 0, as launchd expects, and the caller's arguments follow in their
  // order.
  job.program_arguments.insert(job.program_arguments.end(), arguments.begin(), arguments.end());
  for (const auto& [name, value] : env)
    if (!is_transient_ssh(name)) job.environment->emplace_back(name, value);
  return launchd_plist::render(job);
}

Status write_plist_atomically(const std::filesystem::path& data_root, const std::string& label, std::string_view text) {
  // A tag for each call gives parallel writers separate temporary files, so neither overwrites the
  // other's half-written text.
  auto tag = kestrune::unique_temp_tag();
  if (!tag) return fail(tag.error());
  // The temporary name is unique, so an existing one is not a stale leftover.
  auto written = kestrune::write_private_file(layout::launchd_plist(data_root, label),
                                              layout::launchd_plist_temp(data_root, label, *tag).filename().native(),
                                              text, {.replace_stale_temporary = false});
  if (written) return {};
  // Chooses the wording by the step that failed: the temporary file could not be created, or it
  // was created and a later step went wrong.
  const bool created = written.error().step != kestrune::PrivateWriteStep::create;
  return fail(kestrune::sys_failure(created ? text_save_plist : text_write_plist, written.error().err));
}

// ---------------------------------------------------------------- launch and unload

Result<LaunchOutcome> launch_labeled_in_aqua(const std::filesystem::path& data_root, const std::string& label,
                                             const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, const EnvEntries& extra_env,
                                             const std::optional<std::filesystem::path>& stdout_path,
                                             const std::optional<std::filesystem::path>& stderr_path) {
  // Not using launchd and having no graphical domain are outcomes, not errors. Nothing has been
  // written or unloaded in either case, so the caller is free to start the program another way.
  if (!should_use_launchd(data_root)) return LaunchOutcome{LaunchOutcome::Kind::launchd_not_used, {}};
  // launchd puts the label of the job a process runs in into this variable. Unloading that label
  // would end this very process before it could register the replacement.
  if (auto xpc = kestrune::env::text("XPC_SERVICE_NAME"); xpc && *xpc == label)
    return fail("refusing to bootout active launchd job '" + label +
                "' from inside itself; shell update helper must run in an isolated job");
  const std::string domain = gui_domain(::geteuid());
  auto probe = probe_gui_domain(::geteuid());
  if (!probe) return fail("failed to probe macOS Aqua graphical session domain (" + domain + "): " + probe.error());
  if (*probe == DomainProbe::absent) return LaunchOutcome{LaunchOutcome::Kind::no_gui_domain, {}};
  const std::string target = domain + "/" + label;

  // Rendering and writing come before the loaded job is touched, so an invalid argument or a
  // failed write leaves the running job alone.
  auto plist = render_plist_with_args(label, program, arguments, collect_managed_hostd_env(data_root, extra_env),
                                      stdout_path, stderr_path);
  if (!plist) return fail(plist.error());
  if (auto ready = prepare_runtime_dir(layout::run_dir(data_root)); !ready) return fail(ready.error());
  if (auto written = write_plist_atomically(data_root, label, *plist); !written) return fail(written.error());
  // From here on the previous job is gone. A later failure leaves no job loaded under this label,
  // and the caller has to deal with that.
  if (auto replaced = replace_loaded_job(target); !replaced) return fail(replaced.error());

  const std::filesystem::path plist_path = layout::launchd_plist(data_root, label);
  if (!text::is_utf8(plist_path.native())) return fail("background host launchd plist path has invalid encoding");
  if (auto boot = run_launchctl_action({"bootstrap", domain, plist_path.native()}); !boot)
    return fail(kestrune::failure(text_register, boot.error()));
  // Starts the job that bootstrap only registered. If that fails, the registration is taken back
  // so that no idle job remains; the result of the bootout is ignored because the failed start is
  // the error worth reporting.
  if (auto kick = run_launchctl_action({"kickstart", target}); !kick) {
    (void)run_launchctl_action({"bootout", target});
    return fail(kestrune::failure(text_start, kick.error()));
  }
  return LaunchOutcome{LaunchOutcome::Kind::launched, label};
}

Result<LaunchOutcome> launch_updater_in_aqua(const std::filesystem::path& data_root,
                                             const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, const EnvEntries& extra_env,
                                             const std::optional<std::filesystem::path>& stdout_path,
                                             const std::optional<std::filesystem::path>& stderr_path) {
  // The suffix gives the updater a job of its own next to the host's. An updater running there can
  // replace the host's job, since its own label differs from the one being unloaded and the check
  // for the active job lets it through.
  return launch_labeled_in_aqua(data_root, label_for_root(data_root) + std::string(updater_label_suffix), program,
                                arguments, extra_env, stdout_path, stderr_path);
}

void unload_if_loaded(const std::filesystem::path& data_root) {
  // Best effort: a failed probe or bootout is ignored, and the job may still be on its way out on
  // return. The updater's job has another label and is not touched.
  if (!should_use_launchd(data_root)) return;
  const std::string target = gui_domain(::geteuid()) + "/" + label_for_root(data_root);
  auto loaded = probe_service_loaded(target);
  if (loaded && *loaded) (void)run_launchctl_action({"bootout", target});
}

// ---------------------------------------------------------------- launchctl runners and probes

Result<LaunchctlStatus> run_launchctl_status(const std::vector<std::string>& arguments) {
  // An unsuccessful exit is still a result here, because the probes have to read its code and
  // text. An error means that launchctl could not be run or did not finish within its limits.
  auto ran = owned_command::status_with_stderr(launchctl(arguments), launchctl_timeout, launchctl_output_cap_bytes);
  if (!ran) return fail(kestrune::failure(text_launchctl_unavailable, ran.error()));
  return LaunchctlStatus{std::string(text::trim(text::utf8_lossy(ran->err))), ran->status.code(),
                         ran->status.success()};
}

// For commands whose outcome is simply yes or no: it turns an unsuccessful exit into an error,
// which the probes must not do.
Status run_launchctl_action(const std::vector<std::string>& arguments) {
  auto status = run_launchctl_status(arguments);
  if (!status) return fail(status.error());
  if (status->success) return {};
  return fail(format_launchctl_failure(*status));
}

Result<std::string> run_launchctl_text() {
  // `managername` prints the kind of session the caller is in, "Aqua" for a graphical one.
  auto ran = owned_command::output_cancellable(launchctl({"managername"}), launchctl_timeout,
                                               launchctl_output_cap_bytes, nullptr);
  if (!ran) return fail(kestrune::failure(text_launchctl_unavailable, ran.error()));
  if (!ran->status.success()) {
    const std::string err = text::utf8_lossy(ran->err);
    if (!text::trim(err).empty()) return fail(std::string(text::trim(err)));
    return fail(std::string(text::trim(text::utf8_lossy(ran->out))));
  }
  return text::utf8_lossy(ran->out);
}

// Takes the most telling source available: launchctl's own words, then the exit code, as in "exit
// status 113". Without a code the process was ended by a signal.
std::string format_launchctl_failure(const LaunchctlStatus& status) {
  const std::string_view err = text::trim(status.stderr_text);
  if (!err.empty()) return std::string(err);
  if (status.code) return "exit status " + std::to_string(*status.code);
  return "terminated by signal";
}

// Keeps "not there" apart from "could not tell", since callers go on after the first and stop at
// the second. Code 113 with blank standard error gives absent; code 113 with "Permission denied"
// gives a failure carrying that text.
Result<DomainProbe> classify_domain_probe(const Result<LaunchctlStatus>& status) {
  if (!status) return fail(status.error());
  if (status->success) return DomainProbe::present;
  const std::string lower = text::ascii_lower(status->stderr_text);
  for (std::string_view phrase : missing_phrases)
    if (lower.find(phrase) != std::string::npos) return DomainProbe::absent;
  // The bare code decides only when there is no text, so an unfamiliar message is reported rather
  // than hidden behind a known code.
  if (text::trim(status->stderr_text).empty() && status->code) {
    for (int code : missing_exit_codes)
      if (*status->code == code) return DomainProbe::absent;
  }
  return fail(format_launchctl_failure(*status));
}

Result<DomainProbe> probe_gui_domain(uid_t uid) {
  return classify_domain_probe(run_launchctl_status({"print", gui_domain(uid)}));
}

// A missing domain also gives false, because a job cannot be loaded in a domain that does not
// exist.
Result<bool> probe_service_loaded(const std::string& target) {
  auto probe = classify_domain_probe(run_launchctl_status({"print", target}));
  if (!probe) return fail("failed to query background host launchd service (" + target + "): " + probe.error());
  return *probe == DomainProbe::present;
}

Status wait_unloaded(const std::string& target) {
  std::optional<std::string> error;
  const bool unloaded = kestrune::poll_until(Clock::now() + unload_wait, unload_poll_step, [&] {
    auto loaded = probe_service_loaded(target);
    if (!loaded) error = loaded.error();
    // A failed probe ends the polling as well; repeating it would only use up the wait and delay
    // the error.
    return !loaded || !*loaded;
  });
  // Must come before the test of `unloaded`, which is also true when the poll ended on a failed
  // probe.
  if (error) return fail(*error);
  if (!unloaded) return fail("previous background host launchd job did not unload in time");
  return {};
}

// ---------------------------------------------------------------- security session

SecuritySessionAudit audit_current_session() {
  // The audit itself cannot fail. A session manager that cannot be read stays unset, and a failed
  // domain probe is kept as text with the domain counted as inactive.
  SecuritySessionAudit audit;
  if (auto manager = run_launchctl_text(); manager) {
    const std::string_view trimmed = text::trim(*manager);
    if (!trimmed.empty()) audit.session_manager = std::string(trimmed);
  }
  auto probe = probe_gui_domain(::geteuid());
  if (probe) {
    audit.gui_domain_active = *probe == DomainProbe::present;
  } else {
    audit.gui_domain_probe_error = probe.error();
  }
  const auto auth_sock = kestrune::env::raw("SSH_AUTH_SOCK");
  // Says only that the variable has a value; the socket behind it is not tried.
  audit.ssh_auth_sock_present = auth_sock && !auth_sock->empty();
  // Records the names and not the values, so the summary can be logged without showing connection
  // details.
  for (std::string_view name : transient_ssh_vars)
    if (kestrune::env::is_set(name)) audit.leaked_ssh_keys.emplace_back(name);
  return audit;
}

// Gives key=value pairs on one line, such as `session_manager=Aqua gui_domain_active=true`. The
// probe error comes last because its free text may contain blanks, which would blur the border to
// a following pair.
std::string SecuritySessionAudit::summary() const {
  auto flag = [](bool v) { return v ? std::string("true") : std::string("false"); };
  std::string keys;
  for (const std::string& key : leaked_ssh_keys) keys += (keys.empty() ? "" : ",") + key;
  std::string line = "session_manager=" + session_manager.value_or("unknown") +
                     " gui_domain_active=" + flag(gui_domain_active) +
                     " ssh_auth_sock_present=" + flag(ssh_auth_sock_present) +
                     " leaked_ssh_keys=" + (keys.empty() ? std::string("none") : keys);
  if (gui_domain_probe_error) line += " gui_domain_probe_error=" + one_line(*gui_domain_probe_error);
  return line;
}

std::optional<SecuritySessionFinding> security_session_finding(const SecuritySessionAudit& audit) {
  std::optional<std::string> code;
  // The first match wins, so the order ranks the causes. An SSH login whose manager is
  // "Background" while the graphical domain is active is reported as a non-Aqua session, even
  // though its SSH variables would match the next case. The missing agent socket is named only
  // when nothing else applies.
  if (audit.gui_domain_active && audit.session_manager && !text::iequals_ascii(*audit.session_manager, "Aqua"))
    code = "macos_non_aqua_security_session";
  else if (!audit.leaked_ssh_keys.empty())
    code = "macos_ssh_env_contamination";
  else if (audit.gui_domain_probe_error)
    code = "macos_gui_domain_probe_failed";
  else if (audit.gui_domain_active && !audit.ssh_auth_sock_present)
    code = "macos_missing_ssh_auth_sock";
  if (!code) return std::nullopt;
  std::string warning = "background host security session self-check warning (" + *code + "): " + audit.summary() +
                        "; on macOS ensure Kestrune Service is started from a graphical session or launchd "
                        "gui/<uid> domain";
  return SecuritySessionFinding{*code, std::move(warning)};
}

std::optional<std::int32_t> current_aqua_audit_session_id() {
  auto manager = run_launchctl_text();
  // The session number is wanted only for a graphical session, so any other manager, or none that
  // can be read, gives no value.
  if (!manager || !text::iequals_ascii(text::trim(*manager), "aqua")) return std::nullopt;
  auto id = platform::audit_session_id();
  // Zero is treated as no session. The upper bound keeps the cast from changing the number:
  // 4294967295 would come out as -1.
  if (!id || *id == 0 || *id > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(*id);
}

}  // namespace launchd_host
