/*
 * Manages the per-user launchd agent that starts a program at login. Installing renders the
 * property list, writes it under the user's LaunchAgents directory and only then registers it,
 * because launchctl bootstrap is given the file's path. Uninstalling works the other way round:
 * unregister, then delete. Migration reads an existing file back and rewrites it when its program
 * arguments differ from the wanted ones, which relies on the parser undoing what the renderer
 * wrote. The status combines the file's presence with launchctl's answer, and the user id is
 * cached across calls.
 */
#include "process/login_item.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "platform/tool_paths.hpp"
#include "process/owned_command.hpp"
#include "process/launchd_plist.hpp"

namespace login_item {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;

// The longest failure detail taken from a tool's standard error, in bytes.
constexpr std::size_t max_detail_bytes = 200;
// A login item is a few hundred bytes; anything near this is not ours.
constexpr std::size_t max_plist_bytes = 1024 * 1024;

// Stands in when a tool fails without writing anything to standard error, so the reported failure
// is never blank.
constexpr std::string_view no_detail_text = "system did not approve the background item";
// Hands the data root in force at registration to the job, which launchd starts without the
// registering process's environment.
constexpr std::string_view data_root_env = "KESTRUNE_DESKTOP_DATA_ROOT";


// The length 3 is needed because the set begins with NUL: built from the bare literal, the view
// would end there, be empty and match nothing.
bool has_line_breaking_control(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

Result<std::string> checked_value(std::string value, std::string_view description) {
  if (has_line_breaking_control(value)) return fail(std::string(description) + " contains illegal control characters");
  return value;
}

// The inverse of xml_escape, in the order that keeps "&amp;lt;" literal.
std::string xml_unescape(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> entities = {{
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}};
  std::string out(text);
  for (const auto& [entity, plain] : entities) {
    std::string next;
    std::size_t from = 0;
    // Each search resumes behind the last match and the plain text goes into a separate string, so
    // a replacement is not scanned again in the same pass. For "&amp;lt;" the first three passes
    // find nothing and the last one yields "&lt;".
    for (std::size_t at; (at = out.find(entity, from)) != std::string::npos; from = at + entity.size())
      next.append(out, from, at - from).append(plain);
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

// Runs a short local tool to its end. Its failure to start is the text.
Result<owned_command::Output> run_tool(std::string_view tool, const std::vector<std::string>& args) {
  owned_command::Command command{fs::path(tool)};
  command.args(args);
  return command.output();
}

// Fails only when launchctl could not be run. An unsuccessful exit still comes back as output, and
// the caller decides what it means: bootstrap and status report it, bootout ignores it.
Result<owned_command::Output> run_launchctl(const std::vector<std::string>& args) {
  auto output = run_tool(platform::tools::launchctl, args);
  if (!output) return fail(kestrune::failure("launchctl unavailable", output.error()));
  return output;
}

// The step recorded in the error tells a failure to secure the file from the other write failures;
// both texts carry the errno cause.
kestrune::Status write_item(const fs::path& path, std::string_view text) {
  auto written = kestrune::write_private_file(path, kestrune::private_temp_name(path.filename().string()), text);
  if (written) return {};
  const std::string cause = kestrune::errno_text(written.error().err);
  if (written.error().step == kestrune::PrivateWriteStep::secure)
    return fail(kestrune::failure("failed to secure login item", cause));
  return fail(kestrune::failure("failed to write login item", cause));
}

}  // namespace

// The label is a build constant, yet it is given out only when the data root resolves. Everything
// that needs the label or the plist path therefore fails early without one.
Result<std::string> label() {
  if (auto root = config_paths::data_root(); !root) return fail(root.error());
  return std::string(build_settings::login_item_label);
}

Result<fs::path> plist_path() {
  const auto home = kestrune::env::text("HOME");
  if (!home) return fail("user home directory unavailable");
  auto item_label = label();
  if (!item_label) return fail(item_label.error());
  return fs::path(*home) / "Library" / "LaunchAgents" / (*item_label + ".plist");
}

std::string xml_escape(std::string_view text) { return kestrune::text::xml_escape(text); }

// Must build the list as render_plist does, program first and with the same lossy UTF-8
// conversion. Otherwise migrate would see a difference on every call and rewrite the file each
// time.
std::vector<std::string> expected_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> expected{kestrune::text::utf8_lossy(program.native())};
  expected.insert(expected.end(), args.begin(), args.end());
  return expected;
}

Result<std::string> render_plist(std::string_view item_label, const fs::path& program,
                                 const std::vector<std::string>& args) {
  // launchd's XML reader folds carriage returns into line feeds, so such a
  // value would come back as a different program or argument: refuse it.
  std::vector<std::string> values;
  auto program_text = checked_value(kestrune::text::utf8_lossy(program.native()), "login item executable path");
  if (!program_text) return fail(program_text.error());
  values.push_back(std::move(*program_text));
  for (const std::string& arg : args) {
    auto checked = checked_value(arg, "program argument");
    if (!checked) return fail(checked.error());
    values.push_back(std::move(*checked));
  }
  std::optional<std::string> root_text;
  if (auto root = config_paths::data_root()) {
    auto checked = checked_value(kestrune::text::utf8_lossy(root->native()), "data root");
    if (!checked) return fail(checked.error());
    root_text = std::move(*checked);
  }

  // The job starts when it is loaded, which includes each login, and is not restarted after it
  // exits. Abandoning the process group lets child processes outlive the job, where launchd would
  // otherwise kill what is left of the group.
  launchd_plist::Job job{.label = std::string(item_label),
                         .program_arguments = std::move(values),
                         .environment = std::nullopt,
                         .environment_layout = launchd_plist::DictLayout::one_line,
                         .limit_load_to_session_type = std::nullopt,
                         .run_at_load = true,
                         .keep_alive = false,
                         .abandon_process_group = true,
                         .standard_out_path = std::nullopt,
                         .standard_error_path = std::nullopt};
  if (root_text)
    job.environment = std::vector<std::pair<std::string, std::string>>{{std::string(data_root_env), *root_text}};
  return launchd_plist::render(job);
}

// Searches the text instead of parsing XML, so it expects the form the renderer writes. A missing
// key, array or closing tag gives nullopt, while an array without strings gives an empty list.
// Cutting at the first closing array tag is sound because escaped values hold no literal "<".
std::optional<std::vector<std::string>> current_program_arguments(std::string_view text) {
  constexpr std::string_view key_marker = "<key>ProgramArguments</key>";
  constexpr std::string_view open_array = "<array>";
  constexpr std::string_view close_array = "</array>";
  constexpr std::string_view open_string = "<string>";
  constexpr std::string_view close_string = "</string>";
  const std::size_t key = text.find(key_marker);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t array = text.find(open_array, key + key_marker.size());
  if (array == std::string_view::npos) return std::nullopt;
  const std::size_t body_begin = array + open_array.size();
  const std::size_t body_end = text.find(close_array, body_begin);
  if (body_end == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(body_begin, body_end - body_begin);
  std::vector<std::string> values;
  for (std::size_t from = 0;;) {
    const std::size_t open = body.find(open_string, from);
    if (open == std::string_view::npos) return values;
    const std::size_t value_begin = open + open_string.size();
    const std::size_t close = body.find(close_string, value_begin);
    if (close == std::string_view::npos) return std::nullopt;
    values.push_back(xml_unescape(body.substr(value_begin, close - value_begin)));
    from = close + close_string.size();
  }
}

// A long detail is cut to at most 200 bytes plus the ellipsis. The loop looks at the first byte to
// be dropped and steps back while it is a UTF-8 continuation byte: with a three-byte character at
// offsets 199 to 201, offset 200 is a continuation, so the cut moves to 199 and the whole
// character goes.
std::string trimmed_stderr(std::string_view stderr_bytes) {
  const std::string decoded = kestrune::text::utf8_lossy(stderr_bytes);
  std::string_view detail = kestrune::text::trim(decoded);
  if (detail.empty()) return std::string(no_detail_text);
  if (detail.size() <= max_detail_bytes) return std::string(detail);
  // Cut on a character boundary so the detail stays valid text.
  std::size_t cut = max_detail_bytes;
  while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0u) == 0x80u) --cut;
  return std::string(detail.substr(0, cut)) + "…";
}

// A process's user never changes, so "id -u" is asked once: the status is
// built every two seconds, and each answer would cost a child process. A
// failure is not kept, so the next call asks again.
Result<std::string> user_id() {
  static std::mutex lock;
  static std::optional<std::string> known;
  // Held while the child runs, so callers arriving together wait for one answer instead of each
  // starting a process.
  std::lock_guard held(lock);
  if (known) return *known;
  auto output = run_tool(platform::tools::id, {"-u"});
  if (!output) return fail(kestrune::failure("failed to read user identity", output.error()));
  if (!output->status.success()) return fail("failed to read user identity");
  // Reached only after a successful exit. Trimming drops the line feed that id prints: "501" plus
  // line feed becomes "501", fit for a target such as "gui/501".
  known = std::string(kestrune::text::trim(kestrune::text::utf8_lossy(output->out)));
  return *known;
}

// The file is looked at first, so without one no child process is started, and a job still loaded
// after its file was deleted counts as plist_missing.
ItemStatus status() {
  auto path = plist_path();
  if (!path) return {ItemStatus::Kind::failed, "failed to resolve user home directory"};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return {ItemStatus::Kind::plist_missing, {}};
  auto uid = user_id();
  if (!uid) return {ItemStatus::Kind::failed, "failed to resolve user identity"};
  auto item_label = label();
  if (!item_label) return {ItemStatus::Kind::failed, item_label.error()};
  auto printed = run_launchctl({"print", "gui/" + *uid + "/" + *item_label});
  if (!printed) return {ItemStatus::Kind::failed, printed.error()};
  // An unsuccessful print, as for a job that is not loaded, is reported as failed with launchctl's
  // own words.
  if (!printed->status.success()) return {ItemStatus::Kind::failed, trimmed_stderr(printed->err)};
  return {ItemStatus::Kind::loaded, {}};
}

// Registers the file in the user's gui domain. The file must already be in place, and a job
// already loaded under the label makes this fail, which install handles.
kestrune::Status bootstrap(const fs::path& plist) {
  auto uid = user_id();
  if (!uid) return fail(uid.error());
  auto done = run_launchctl({"bootstrap", "gui/" + *uid, plist.string()});
  if (!done) return fail(done.error());
  if (!done->status.success()) return fail(trimmed_stderr(done->err));
  return {};
}

kestrune::Status bootout() {
  auto uid = user_id();
  if (!uid) return fail(uid.error());
  auto item_label = label();
  if (!item_label) return fail(item_label.error());
  // Not being loaded is what a boot-out wants, so launchd's answer is moot.
  auto done = run_launchctl({"bootout", "gui/" + *uid + "/" + *item_label});
  if (!done) return fail(done.error());
  return {};
}

// Safe to repeat: the file is replaced and an older registration gives way to the new one. When
// registration fails in the end, the new file stays on disk.
kestrune::Status install(const fs::path& program, const std::vector<std::string>& args) {
  auto path = plist_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(kestrune::failure("failed to create login item directory", kestrune::errno_text(ec.value())));
  auto item_label = label();
  if (!item_label) return fail(item_label.error());
  auto text = render_plist(*item_label, program, args);
  if (!text) return fail(text.error());
  if (auto written = write_item(*path, *text); !written) return written;
  // Kept because it is the error returned if the retry fails too; the retry's own error is
  // dropped.
  auto first = bootstrap(*path);
  if (first) return {};
  // Already loaded (an older registration): replace it once.
  (void)bootout();
  if (bootstrap(*path)) return {};
  return first;
}

// The result of the boot-out is ignored, so removing the file alone decides success. With the file
// gone, launchd has nothing to load at the next login.
kestrune::Status uninstall() {
  (void)bootout();
  auto path = plist_path();
  if (!path) return fail(path.error());
  // A file that is already absent counts as removed, so a second uninstall succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return fail(kestrune::sys_failure("failed to remove login item", errno));
  return {};
}

// Returns true when the file was rewritten and false when there was nothing to do. A missing file
// is such a case: migration never creates an item that was not installed.
Result<bool> migrate(const fs::path& program, const std::vector<std::string>& args) {
  auto path = plist_path();
  if (!path) return fail(path.error());
  auto item_label = label();
  if (!item_label) return fail(item_label.error());
  auto current = kestrune::read_file(*path, max_plist_bytes);
  if (!current) {
    if (current.error().missing()) return false;
    return fail(kestrune::failure("failed to read login item", current.error().text()));
  }
  if (!kestrune::text::is_utf8(*current))
    return fail(kestrune::failure("failed to read login item", kestrune::text::not_utf8_text));
  // A file whose arguments cannot be found gives nullopt, which equals no list, so it is rewritten
  // as well. Only the program and its arguments are compared, not the other keys.
  if (current_program_arguments(*current) == expected_program(program, args)) return false;
  auto text = render_plist(*item_label, program, args);
  if (!text) return fail(text.error());
  if (auto written = write_item(*path, *text); !written) return fail(written.error());
  // A loaded item keeps running as registered; the new file counts from the
  // next login.
  if (status().kind == ItemStatus::Kind::loaded) return true;
  // Reached when the job is not loaded or its state could not be read; the new file is then
  // registered at once.
  if (auto registered = bootstrap(*path); !registered) return fail(registered.error());
  return true;
}

}  // namespace login_item
