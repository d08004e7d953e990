/*
 * Guards the hand-over to a newly extracted Agent with two independent checks, one of its files
 * and one of what it says about itself. The signature check first holds the known components to
 * their exact identifiers, then walks the whole slot and holds the remaining native executables to
 * the team alone. The declaration comes from running the executable, which inspect does without
 * looking at its signature, so the signature check belongs before it. Failures travel back as
 * texts, and the first one ends the work.
 */
#include "upgrade/coexist.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <system_error>
#include <unistd.h>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "foundation/build_settings.hpp"
#include "platform/platform.hpp"
#include "process/owned_command.hpp"
#include "update/verify.hpp"
#include "upgrade/extract.hpp"

namespace agent_update {
namespace {

namespace fs = std::filesystem;
namespace text = kestrune::text;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Presence;
using kestrune::json::RecordReader;
using namespace std::chrono_literals;

// A declaration is a few hundred bytes; an Agent that takes longer or says
// more is not one this host can trust with a hand-over.
constexpr std::chrono::milliseconds inspect_timeout = 3s;
constexpr std::size_t max_declaration_bytes = 65'536;
constexpr std::string_view coexist_info_argument = "--coexist-info";
// Both ends are inclusive. inspect answers a version below the range and one above it with
// different texts, because only the upper case is solved by upgrading the Service.
constexpr std::uint64_t min_interface_version = 1;
constexpr std::uint64_t max_interface_version = 2;
constexpr std::size_t magic_bytes = 4;

constexpr std::string_view text_inspect_failed = "failed to read Agent coexistence declaration";
constexpr std::string_view text_declaration_failed = "Agent coexistence declaration failed (";
constexpr std::string_view text_no_interface = "Agent did not declare a Service interface version";
constexpr std::string_view text_no_range = "Agent did not declare a valid coexistence compatibility range";
constexpr std::string_view text_symlink = "Agent slot contains disallowed symlink";
constexpr std::string_view text_non_utf8_path = "Agent slot contains non-UTF-8 path";
constexpr std::string_view text_non_regular = "Agent slot contains non-regular file";
constexpr std::string_view text_magic_unread = "failed to read component magic bytes";

constexpr std::array<std::string_view, 4> info_names = {"version", "minimum_coexisting_version",
                                                        "service_interface_version", "coexist_schema"};
constexpr std::array<std::string_view, 3> version_names = {"tag", "commit", "build_time"};

// The signed parts of a slot whose identifiers are fixed; the others need
// only the team.
struct Component {
  std::string_view path;
  // Appended to the Agent's signing identifier; empty for the Agent itself, which carries that
  // identifier unchanged.
  std::string_view identifier_suffix;
  bool required;
};
// Paths are written with "/" as relative_name gives them, since the walk finds verified components
// again by comparing these strings.
constexpr std::array<Component, 3> components = {{
    {"kestrune-agent", "", true},
    {"imageworker/kestrune-imageworker", ".imageworker", false},
    {"imageworker/libvips.42.dylib", ".libvips", false},
}};

// ---- build times ----

constexpr std::size_t build_time_chars = 19;
constexpr unsigned first_year = 1970;

// Does no bounds check, so the caller must know that `at + count` lies within `s`. Signs and
// blanks are refused like any other non-digit. "07" gives 0, then 0 * 10 + 7 = 7.
bool digits_at(std::string_view s, std::size_t at, std::size_t count, unsigned& into) {
  into = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    into = into * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// 2000 is a leap year through the 400 rule, while 2100 is not.
bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be within 1 to 12, as it indexes the table as `month - 1`.
unsigned days_in_month(unsigned year, unsigned month) {
  constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// ---- the declaration ----

Result<AgentVersion> version_of(const kestrune::json::Value& value) {
  return kestrune::json::read_record<AgentVersion>(
      value, version_names, version_names.size(), [](const RecordReader& r, AgentVersion& version) {
        return kestrune::json::first_failure({r.text("tag", Presence::required, version.tag),
                                              r.text("commit", Presence::required, version.commit),
                                              r.text("build_time", Presence::required, version.build_time)});
      });
}

Status read_info(const RecordReader& r, CoexistInfo& info) {
  auto version = r.member("version", Presence::required);
  if (!version) return fail(version.error());
  auto read_version = version_of(**version);
  if (!read_version) return fail(read_version.error());
  info.version = std::move(*read_version);
  // The braces run all three reads, left to right, before the first failure is picked. A bad
  // nested version has returned by then, so it hides failures of these members.
  return kestrune::json::first_failure(
      {r.text("minimum_coexisting_version", Presence::required, info.minimum_coexisting_version),
       r.u64("service_interface_version", Presence::required, info.service_interface_version),
       r.u64("coexist_schema", Presence::required, info.coexist_schema)});
}

// ---- signatures ----

// Up to the first four bytes of a file; fewer when the file is shorter.
Result<std::string> leading_bytes(const fs::path& file) {
  // Non-blocking: a FIFO swapped in after the type check must not hang the walk.
  const kestrune::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(kestrune::sys_failure(text_magic_unread, errno));
  std::array<char, magic_bytes> magic{};
  ssize_t n = 0;
  // A read interrupted by a signal before it got data is tried again. A short count is not, and is
  // taken as a short file.
  do n = ::read(fd.get(), magic.data(), magic.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(kestrune::sys_failure(text_magic_unread, errno));
  // The count is passed on so that a short file yields a short string rather than one padded with
  // zeros; an empty file yields an empty one.
  return std::string(magic.data(), static_cast<std::size_t>(n));
}

// The slot-relative name of `entry`, with "/" separators.
Result<std::string> relative_name(const fs::path& root, const fs::path& entry) {
  // Works on the path text alone, without touching the disk or resolving links. With root "/s/a",
  // the entry "/s/b/x" becomes "../b/x" and is refused below as lying outside the slot.
  const fs::path relative = entry.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    return fail(std::make_error_code(std::errc::invalid_argument).message());
  std::string name = relative.string();
  if (!text::is_utf8(name)) return fail(std::string(text_non_utf8_path));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

Status check_regular_file(const fs::path& root, const fs::path& file, const std::set<std::string>& verified,
                          std::string_view team) {
  auto name = relative_name(root, file);
  if (!name) return fail(name.error());
  // The manifest needs no signature of its own here, and verified components have already passed
  // the stricter check that includes their identifier.
  if (*name == slot_manifest_name || verified.contains(*name)) return {};
  auto magic = leading_bytes(file);
  if (!magic) return fail(magic.error());
  // Files too short to carry a magic number cannot be executables.
  if (magic->size() < magic_bytes || !platform::is_native_executable(file)) return {};
  return update::check_team_requirement(file, team);
}

// Every native executable of the slot not verified as a component must
// still carry the expected team's signature: an unsigned or foreign helper
// would otherwise run with the Agent's trust.
Status verify_extra_native_signatures(const fs::path& root, const fs::path& dir,
                                      const std::set<std::string>& verified, std::string_view team) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path entry = it->path();
    // Looks at the entry itself rather than at what it points to, so a link is refused even when
    // its target lies inside the slot, and the recursion cannot be led out of it.
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) return fail(ec.message());
    Status checked;
    switch (status.type()) {
      // `root` stays the slot while `dir` descends, which keeps names relative to the slot and
      // comparable with `verified`.
      case fs::file_type::directory: checked = verify_extra_native_signatures(root, entry, verified, team); break;
      case fs::file_type::symlink: return fail(std::string(text_symlink));
      case fs::file_type::regular: checked = check_regular_file(root, entry, verified, team); break;
      default: return fail(std::string(text_non_regular));
    }
    if (!checked) return checked;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before the
  // check in its body; without this line a directory read halfway would pass.
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

bool valid_build_time(std::string_view t) {
  // The exact length comes first because the fixed offsets below index without checking.
  if (t.size() != build_time_chars) return false;
  if (t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits_at(t, 0, 4, year) || !digits_at(t, 5, 2, month) || !digits_at(t, 8, 2, day) ||
      !digits_at(t, 11, 2, hour) || !digits_at(t, 14, 2, minute) || !digits_at(t, 17, 2, second))
    return false;
  // Must precede the day check, which looks the month up in a table. "2024-02-29 10:00:00" passes,
  // the same day in 2023 does not, and a leap second written as 60 is refused.
  if (year < first_year || month < 1 || month > 12) return false;
  return day >= 1 && day <= days_in_month(year, month) && hour <= 23 && minute <= 59 && second <= 59;
}

Result<CoexistInfo> parse_coexist_info(std::string_view json_text) {
  auto value = kestrune::json::parse_strict(json_text);
  if (!value) return fail(value.error());
  return kestrune::json::read_record<CoexistInfo>(*value, info_names, info_names.size(), read_info);
}

Result<CoexistInfo> inspect(const fs::path& agent_executable) {
  owned_command::Command command{agent_executable};
  command.arg(std::string(coexist_info_argument));
  auto output = owned_command::output_cancellable(std::move(command), inspect_timeout, max_declaration_bytes);
  if (!output) return fail(kestrune::failure(text_inspect_failed, output.error()));
  // The Agent ran but reported failure: its exit status and its trimmed error output go into the
  // text, made valid UTF-8 first.
  if (!output->status.success())
    return fail(std::string(text_declaration_failed) + output->status.text() +
                "): " + std::string(text::trim(text::utf8_lossy(output->err))));
  auto info = parse_coexist_info(output->out);
  if (!info) return fail(info.error());
  if (info->service_interface_version < min_interface_version) return fail(std::string(text_no_interface));
  if (info->service_interface_version > max_interface_version) return fail(std::string(text_service_too_old));
  // A schema of 0 counts as undeclared; otherwise two Agents without one would compare as equal in
  // can_coexist.
  if (info->coexist_schema == 0 || !valid_build_time(info->minimum_coexisting_version) ||
      !valid_build_time(info->version.build_time))
    return fail(std::string(text_no_range));
  return info;
}

// The test is one-sided: the incoming Agent's minimum is held against the running one's build
// time, and the running one's own minimum plays no part. A running build of "2024-05-01 00:00:00"
// meets a minimum of the same second, but not one of "2024-05-01 00:00:01". An invalid time gives
// false.
bool can_coexist(const CoexistInfo& running, const CoexistInfo& incoming) {
  // Valid build times order in time byte by byte.
  return running.coexist_schema == incoming.coexist_schema && valid_build_time(running.version.build_time) &&
         valid_build_time(incoming.minimum_coexisting_version) &&
         running.version.build_time >= incoming.minimum_coexisting_version;
}

Status verify_agent_signatures(const fs::path& slot) {
  auto expected = update::ExpectedIdentity::from_env();
  if (!expected) return fail(expected.error());
  std::set<std::string> verified;
  for (const Component& component : components) {
    const fs::path file = slot / component.path;
    std::error_code ec;
    // An absent optional component is skipped. The link itself is examined, so a dangling one
    // counts as present and goes on to the check.
    if (!component.required && !fs::exists(fs::symlink_status(file, ec))) continue;
    const update::ExpectedIdentity identity{
        .team_id = expected->team_id,
        .bundle_id = std::string(build_settings::agent_signing_id) + std::string(component.identifier_suffix)};
    if (auto checked = update::check_component_requirement(file, identity); !checked) return checked;
    // Entered only once its check has passed, since the walk below exempts whatever is listed
    // here.
    verified.emplace(component.path);
  }
  return verify_extra_native_signatures(slot, slot, verified, expected->team_id);
}

}  // namespace agent_update
