#include "upgrade/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "platform/tool_paths.hpp"
#include "process/owned_command.hpp"

namespace agent_update {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

// ------------------------------------------------------------------ texts

constexpr std::string_view text_list_failed = "archive_extract_failed: failed to list Agent archive";
constexpr std::string_view text_types_failed = "archive_extract_failed: failed to read Agent archive entry types";
constexpr std::string_view text_line_count = "archive_extract_failed: Agent archive listing line count mismatch";
constexpr std::string_view text_invalid_line = "archive_extract_failed: invalid archive listing line";
constexpr std::string_view text_permissions_field = "archive_extract_failed: invalid archive permissions field";
constexpr std::string_view text_unsafe_bits = "archive_extract_failed: Agent archive contains unsafe permission bits";
constexpr std::string_view text_root_type = "archive_extract_failed: invalid Agent archive root entry type";
constexpr std::string_view text_entry_count =
    "archive_extract_failed: Agent archive entry count exceeds safety limit";
constexpr std::string_view text_unsafe_path = "archive_extract_failed: unsafe path in Agent archive";
constexpr std::string_view text_duplicate = "archive_extract_failed: duplicate path in Agent archive";
constexpr std::string_view text_conflicting = "archive_extract_failed: conflicting target path in Agent archive";
constexpr std::string_view text_symlink = "archive_extract_failed: disallowed symlink in Agent archive";
constexpr std::string_view text_special = "archive_extract_failed: disallowed special file type in Agent archive";
constexpr std::string_view text_missing_main = "archive_extract_failed: Agent archive is missing main binary";
constexpr std::string_view text_member_failed = "archive_extract_failed: failed to extract Agent runtime file";
constexpr std::string_view text_too_large =
    "archive_extract_failed: Agent archive extracted size exceeds safety limit";
constexpr std::string_view text_manifest_serialize = "failed to serialize Agent slot manifest";

constexpr std::string_view text_manifest_read = "failed to read Agent slot manifest";
constexpr std::string_view text_manifest_type = "invalid Agent slot manifest file type; refusing replacement";
constexpr std::string_view text_manifest_format = "invalid Agent slot manifest format; refusing replacement";
constexpr std::string_view text_manifest_unsafe = "Agent slot manifest contains unsafe path; refusing replacement";
constexpr std::string_view text_manifest_no_main =
    "Agent slot manifest is missing main binary entry; refusing replacement";
constexpr std::string_view text_slot_invalid_path = "Agent slot contains invalid path";
constexpr std::string_view text_slot_directory = "Agent slot contains non-program directory; refusing replacement";
constexpr std::string_view text_slot_symlink = "Agent slot contains a symlink that cannot be cleaned";
constexpr std::string_view text_slot_file = "Agent slot contains non-program file; refusing replacement";

// ------------------------------------------------------------------ numbers and names

constexpr std::string_view main_target = "kestrune-agent";
constexpr std::string_view main_link = "kestrune";
// Files that must run whatever mode the archive lists for them.
constexpr std::array<std::string_view, 3> always_executable = {"kestrune-agent", "session-viewer",
                                                                "imageworker/kestrune-imageworker"};
// Files of the deployment scripts that ship in the same archive for other
// installations; a slot never holds them.
constexpr std::array<std::string_view, 12> deployment_files = {
    "stop.sh",           "start.sh",           "status.sh",          "update.sh",
    "restart.sh",        "crontab.sh",         ".deployment-profile", "config.toml.example",
    "package-manifest.txt", "agent-systemd.service", "agent-launchagent.plist", "agent-service-manager.sh"};
// The directories a slot written before manifests existed may hold.
constexpr std::array<std::string_view, 3> legacy_directories = {"imageworker", "claudeworker", "claudeworker/sdk"};
constexpr std::array<std::string_view, 2> legacy_files = {"kestrune-agent", "session-viewer"};
constexpr std::array<std::string_view, 2> legacy_file_prefixes = {"imageworker/", "claudeworker/"};

constexpr mode_t executable_file_mode = 0755;
constexpr mode_t plain_file_mode = 0644;
constexpr mode_t created_file_mode = 0666;
constexpr mode_t created_directory_mode = 0777;
constexpr std::size_t permission_chars = 9;
constexpr int manifest_indent = 2;

// Bounds on what the two listings may hold in memory. An archive within the
// entry limit whose names fit the file system lists in a few megabytes; a
// longer listing is refused as a failed listing instead of growing the
// daemon without bound.
constexpr std::size_t max_listing_bytes = 16 * 1024 * 1024;
constexpr std::size_t max_verbose_listing_bytes = 32 * 1024 * 1024;
// The most a manifest may hold: every entry of the limit at a long path.
constexpr std::size_t max_manifest_bytes = 16 * 1024 * 1024;
// The block in which a member moves from tar to its file.
constexpr std::size_t copy_block_bytes = 64 * 1024;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// ------------------------------------------------------------------ paths

// The path as plain names joined by "/" (repeated separators, a trailing
// separator and inner "." dropped), or nullopt when it is not a safe relative
// path. Everything the slot records and compares goes through this one form,
// so "a//b" and "a/./b" can neither pass as two files nor miss the manifest.
std::optional<std::string> plain_relative(std::string_view path) {
  if (path.empty() || path == "." || path == slot_manifest_name) return std::nullopt;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.front() == '/') return std::nullopt;
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      // A leading "." is a component of its own; inner ones vanish.
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (part == "..") return std::nullopt;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty() || joined == slot_manifest_name) return std::nullopt;
  return joined;
}

// Lines at line feeds, each without a trailing carriage return, and no
// empty line after the last line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// ------------------------------------------------------------------ running tar

// Runs tar with `args`, handing its standard output to `consume` block by
// block; standard error goes to the null device. There is no time-out: the
// archive is local and every run ends when tar has read it. When `consume`
// fails, tar is stopped through its pinned identity and the run fails with
// that text. The exit status otherwise; a failure to start is the system's
// text.
Result<owned_command::ExitStatus> run_tar(const std::vector<std::string>& args,
                                          const std::function<Status(std::string_view)>& consume) {
  owned_command::Command command{fs::path(platform::tools::tar)};
  // The listing quotes names by the locale's idea of printable: one fixed
  // UTF-8 locale makes that the same whatever the daemon inherited.
  command.args(args).env("LC_ALL", "C.UTF-8");
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::piped)
      .set_stderr(owned_command::Stdio::null);
  auto owned = owned_command::OwnedCommand::spawn(command);
  if (!owned) return fail(owned.error());
  owned_command::Pipe out = owned->child().take_stdout();
  std::vector<char> block(copy_block_bytes);
  std::optional<std::string> failure;
  for (;;) {
    const ssize_t n = ::read(out.fd(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = kestrune::errno_text(errno);
      break;
    }
    if (n == 0) break;
    if (auto taken = consume(std::string_view(block.data(), static_cast<std::size_t>(n))); !taken) {
      failure = std::move(taken.error());
      break;
    }
  }
  if (failure) {
    auto stopped = owned->stop();
    if (!stopped) return fail(kestrune::join_failures({*failure, stopped.error()}));
    return fail(std::move(*failure));
  }
  return owned->child().wait();
}

// One listing of the archive, whole and UTF-8.
Result<std::string> list_archive(const std::vector<std::string>& args, std::string_view failed_text,
                                 std::size_t cap) {
  std::string listing;
  auto ran = run_tar(args, [&](std::string_view block) -> Status {
    if (block.size() > cap - listing.size()) return fail(std::string(failed_text));
    listing.append(block);
    return {};
  });
  if (!ran) return fail(ran.error());
  if (!ran->success()) return fail(std::string(failed_text));
  if (!kestrune::text::is_utf8(listing)) return fail(std::string(kestrune::text::not_utf8_text));
  return listing;
}

// ------------------------------------------------------------------ the listing check

// One regular file to extract, in listing order.
struct Member {
  std::string target;
  std::string name;  // as listed, handed back to tar
  bool executable = false;
  std::uint64_t size = 0;
};

// The type character and the nine permission characters of a verbose line.
struct LineHead {
  char32_t type = 0;
  std::string_view permissions;
  std::size_t end = 0;  // where the permission field ends
};

Result<LineHead> read_line_head(std::string_view line) {
  if (line.empty()) return fail(std::string(text_invalid_line));
  LineHead head;
  std::size_t length = 0;
  head.type = kestrune::text::decode_at(line, 0, length);
  std::size_t at = length;
  for (std::size_t i = 0; i < permission_chars; ++i) {
    if (at >= line.size()) return fail(std::string(text_permissions_field));
    std::size_t char_length = 0;
    (void)kestrune::text::decode_at(line, at, char_length);
    at += char_length;
  }
  if (at - length != permission_chars) return fail(std::string(text_permissions_field));
  head.permissions = line.substr(length, permission_chars);
  head.end = at;
  return head;
}

// The size column of a verbose line. The owner column is numeric (the
// listing runs with numeric owners), so the columns split at blanks without
// a name from the archive ever moving them.
std::optional<std::uint64_t> listed_size(std::string_view line, std::size_t from) {
  auto token = [&] {
    while (from < line.size() && line[from] == ' ') ++from;
    const std::size_t start = from;
    while (from < line.size() && line[from] != ' ') ++from;
    return line.substr(start, from - start);
  };
  (void)token();  // owner/group
  auto size = kestrune::text::parse_decimal(token());
  if (!size) return std::nullopt;
  return *size;
}

// Walks both listings side by side and returns the files to extract.
Result<std::vector<Member>> check_listing(const std::vector<std::string_view>& names,
                                          const std::vector<std::string_view>& verbose, const Release& release) {
  if (names.size() != verbose.size()) return fail(std::string(text_line_count));
  const std::string main_name = "kestrune_" + release.platform + "_" + release.commit;
  const std::string link_suffix = " -> " + main_name;
  std::vector<Member> members;
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> targets;
  std::size_t entries = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view line = verbose[i];
    auto head = read_line_head(line);
    if (!head) return fail(head.error());
    if (head->permissions.find_first_of("SsTt") != std::string_view::npos) return fail(std::string(text_unsafe_bits));
    const bool owner_execute = head->permissions[2] == 'x';

    std::string_view name = names[i];
    if (name.starts_with("./")) name.remove_prefix(2);
    name = kestrune::text::trim_trailing_slashes(name);
    if (name.empty() || name == ".") {
      if (head->type == U'd') continue;
      return fail(std::string(text_root_type));
    }
    if (++entries > max_archive_entries) return fail(std::string(text_entry_count));
    auto path = plain_relative(name);
    if (!path) return fail(std::string(text_unsafe_path));
    if (!seen.insert(*path).second) return fail(std::string(text_duplicate));

    switch (head->type) {
      case U'-': {
        if (is_deployment_file(*path)) break;
        std::string target = *path == main_name ? std::string(main_target) : *path;
        if (!targets.insert(target).second) return fail(std::string(text_conflicting));
        auto size = listed_size(line, head->end);
        if (!size) return fail(std::string(text_invalid_line));
        members.push_back({std::move(target), std::string(names[i]), owner_execute, *size});
        break;
      }
      case U'd':
        break;
      case U'l':
        if (*path != main_link || !line.ends_with(link_suffix)) return fail(std::string(text_symlink));
        break;
      default:
        return fail(std::string(text_special));
    }
  }
  if (!targets.contains(main_target)) return fail(std::string(text_missing_main));
  // What the listing says the files hold is held against the budget before
  // a byte is written: a tiny archive may expand to far more than it.
  std::uint64_t listed = 0;
  for (const Member& member : members) {
    if (member.size > max_extracted_bytes - listed) return fail(std::string(text_too_large));
    listed += member.size;
  }
  return members;
}

// ------------------------------------------------------------------ writing the slot

// Opens (creating as needed) each directory of `parts` below `dir`, never
// through a symbolic link.
Result<kestrune::UniqueFd> open_parents(int dir, const std::vector<std::string_view>& parts) {
  kestrune::UniqueFd current(::dup(dir));
  if (!current) return fail(kestrune::errno_text(errno));
  for (const std::string_view part : parts) {
    const std::string component(part);
    if (::mkdirat(current.get(), component.c_str(), created_directory_mode) != 0 && errno != EEXIST)
      return fail(kestrune::errno_text(errno));
    kestrune::UniqueFd next(
        ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(kestrune::errno_text(errno));
    current = std::move(next);
  }
  return current;
}

// Creates the file `relative` (plain names joined by "/") below `root`, new,
// with its parents.
Result<kestrune::UniqueFd> create_new_file(int root, std::string_view relative) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  const std::string leaf(parts.back());
  parts.pop_back();
  auto parent = open_parents(root, parts);
  if (!parent) return fail(parent.error());
  kestrune::UniqueFd file(::openat(parent->get(), leaf.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created_file_mode));
  if (!file) return fail(kestrune::errno_text(errno));
  return file;
}

// Flushes the file's data and gives it its final mode.
Status seal_file(int fd, mode_t mode) {
  if (::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) return fail(kestrune::errno_text(errno));
  return {};
}

// Streams one member from tar into `file`, stopping tar the moment more than
// `remaining` bytes have come. The bytes written.
Result<std::uint64_t> stream_member(const fs::path& archive, const Member& member, int file,
                                    std::uint64_t remaining) {
  std::uint64_t written = 0;
  auto ran = run_tar({"--no-recursion", "-xzOf", archive.string(), "--", member.name},
                     [&](std::string_view block) -> Status {
                       if (block.size() > remaining - written) return fail(std::string(text_too_large));
                       written += block.size();
                       if (auto wrote = kestrune::write_all_errno(file, block); !wrote)
                         return fail(kestrune::errno_text(wrote.error()));
                       return {};
                     });
  if (!ran) return fail(ran.error());
  if (!ran->success()) return fail(std::string(text_member_failed));
  return written;
}

Status write_manifest(int root, std::vector<std::string> targets) {
  std::sort(targets.begin(), targets.end());
  std::string text;
  try {
    text = nlohmann::json(targets).dump(manifest_indent);
  } catch (const nlohmann::json::exception& error) {
    return fail(kestrune::failure(text_manifest_serialize, error.what()));
  }
  const std::string name(slot_manifest_name);
  kestrune::UniqueFd file(
      ::openat(root, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created_file_mode));
  if (!file) return fail(kestrune::errno_text(errno));
  if (auto wrote = kestrune::write_all_errno(file.get(), text); !wrote)
    return fail(kestrune::errno_text(wrote.error()));
  return seal_file(file.get(), plain_file_mode);
}

Status extract_members(const fs::path& archive, const fs::path& destination, const std::vector<Member>& members) {
  kestrune::UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(kestrune::errno_text(errno));
  std::uint64_t total = 0;
  std::vector<std::string> written;
  for (const Member& member : members) {
    auto file = create_new_file(root.get(), member.target);
    if (!file) return fail(file.error());
    auto size = stream_member(archive, member, file->get(), max_extracted_bytes - total);
    if (!size) return fail(size.error());
    if (*size == 0 && member.target == main_target) return fail(std::string(text_member_failed));
    total += *size;
    const bool executable = member.executable || contains(always_executable, member.target);
    if (auto sealed = seal_file(file->get(), executable ? executable_file_mode : plain_file_mode); !sealed)
      return sealed;
    written.push_back(member.target);
  }
  return write_manifest(root.get(), std::move(written));
}

// ------------------------------------------------------------------ the owned-position check

// What a manifest says the slot owns.
struct Owned {
  std::set<std::string, std::less<>> files;
  std::set<std::string, std::less<>> directories;
};

// The manifest's sets, nullopt when the slot has no manifest.
Result<std::optional<Owned>> read_manifest(const fs::path& slot) {
  const fs::path path = slot / slot_manifest_name;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<Owned>();
    return fail(kestrune::sys_failure(text_manifest_read, errno));
  }
  if (!S_ISREG(info.st_mode)) return fail(std::string(text_manifest_type));
  auto bytes = kestrune::read_file(path, max_manifest_bytes);
  if (!bytes) return fail(kestrune::failure(text_manifest_read, bytes.error().text()));
  auto parsed = kestrune::json::parse(*bytes);
  if (!parsed || !parsed->is_array()) return fail(std::string(text_manifest_format));
  for (const auto& entry : *parsed)
    if (!entry.is_string()) return fail(std::string(text_manifest_format));
  Owned owned;
  for (const auto& entry : *parsed) {
    auto path_text = plain_relative(entry.get_ref<const std::string&>());
    if (!path_text) return fail(std::string(text_manifest_unsafe));
    for (std::size_t cut = path_text->rfind('/'); cut != std::string::npos && cut > 0;
         cut = path_text->rfind('/', cut - 1))
      owned.directories.insert(path_text->substr(0, cut));
    owned.files.insert(std::move(*path_text));
  }
  if (!owned.files.contains(main_target)) return fail(std::string(text_manifest_no_main));
  return std::optional<Owned>(std::move(owned));
}

bool owned_file(const std::optional<Owned>& owned, std::string_view relative) {
  if (owned) return relative == slot_manifest_name || owned->files.contains(relative);
  if (contains(legacy_files, relative)) return true;
  return std::any_of(legacy_file_prefixes.begin(), legacy_file_prefixes.end(),
                     [&](std::string_view prefix) { return relative.starts_with(prefix); });
}

bool owned_directory(const std::optional<Owned>& owned, std::string_view relative) {
  return owned ? owned->directories.contains(relative) : contains(legacy_directories, relative);
}

// Looks at every entry below `dir` without following links; the first one
// the daemon does not own ends the walk.
Status walk(const fs::path& root, const fs::path& dir, const std::optional<Owned>& owned) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::string relative = path.lexically_relative(root).generic_string();
    if (!kestrune::text::is_utf8(relative)) return fail(std::string(text_slot_invalid_path));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_directory(status)) {
      if (!owned_directory(owned, relative)) return fail(std::string(text_slot_directory));
      if (auto inner = walk(root, path, owned); !inner) return inner;
    } else if (fs::is_symlink(status)) {
      return fail(std::string(text_slot_symlink));
    } else if (!fs::is_regular_file(status) || !owned_file(owned, relative)) {
      return fail(std::string(text_slot_file));
    }
  }
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

bool is_deployment_file(std::string_view path) { return contains(deployment_files, path); }

bool is_safe_relative_path(std::string_view path) { return plain_relative(path).has_value(); }

kestrune::Status extract(const fs::path& archive, const fs::path& destination, const Release& release) {
  // A relative name with a colon would read to tar as a remote archive.
  std::error_code ec;
  const std::string archive_path = fs::absolute(archive, ec).string();
  if (ec) return fail(ec.message());
  auto plain = list_archive({"-tzf", archive_path}, text_list_failed, max_listing_bytes);
  if (!plain) return fail(plain.error());
  auto verbose =
      list_archive({"--numeric-owner", "-tvzf", archive_path}, text_types_failed, max_verbose_listing_bytes);
  if (!verbose) return fail(verbose.error());
  auto members = check_listing(split_lines(*plain), split_lines(*verbose), release);
  if (!members) return fail(members.error());
  return extract_members(archive_path, destination, *members);
}

kestrune::Status require_owned_position(const fs::path& slot) {
  auto owned = read_manifest(slot);
  if (!owned) return fail(owned.error());
  return walk(slot, slot, *owned);
}

}  // namespace agent_update
