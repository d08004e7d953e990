#include "upgrade/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <chrono>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/stop_token.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "platform/events.hpp"
#include "process/owned_command.hpp"
#include "upgrade/tar_stream.hpp"

namespace agent_update {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using tar::LineReader;
using tar::run_tar;
using tar::TarRun;
using tar::wait_for_output;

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
constexpr std::string_view text_archive_duplicate = "archive_extract_failed: duplicate path in Agent archive";
constexpr std::string_view text_conflicting = "archive_extract_failed: conflicting target path in Agent archive";
constexpr std::string_view text_archive_symlink = "archive_extract_failed: disallowed symlink in Agent archive";
constexpr std::string_view text_special = "archive_extract_failed: disallowed special file type in Agent archive";
constexpr std::string_view text_missing_main = "archive_extract_failed: Agent archive is missing main binary";
constexpr std::string_view text_member_failed = "archive_extract_failed: failed to extract Agent runtime file";
constexpr std::string_view text_archive_too_large =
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
// tar writes what it extracts to its output one record at a time: records of
// 2,048 blocks (1 MiB) instead of its default 20 (10 KiB) wake the daemon a
// hundred times less often on the way through the pipe. Both tars read an
// archive of any record size with it.
constexpr std::string_view extract_record_blocks = "2048";
bool is_cancelled(const kestrune::StopToken* cancel) { return kestrune::stopped(cancel); }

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

// ------------------------------------------------------------------ the listing check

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

// The size column of a verbose line, in either listing format tar has:
//   GNU tar: "-rw-r--r-- 0/0        5 2026-01-01 00:00 name"
//   bsdtar:  "-rw-r--r--  1 0      0          5 Jan  1 00:00 name"
// bsdtar prints the link count, then owner and group as two columns; GNU tar
// one "owner/group" column. The listing runs with numeric owners, so the
// columns split at blanks without a name from the archive ever moving them.
std::optional<std::uint64_t> listed_size(std::string_view line, std::size_t from) {
  auto token = [&] {
    while (from < line.size() && line[from] == ' ') ++from;
    const std::size_t start = from;
    while (from < line.size() && line[from] != ' ') ++from;
    return line.substr(start, from - start);
  };
  const std::string_view first = token();
  if (first.find('/') == std::string_view::npos) {
    (void)token();  // owner, after bsdtar's link count
    (void)token();  // group
  }
  auto size = kestrune::text::parse_decimal(token());
  if (!size) return std::nullopt;
  return *size;
}

// The name with one leading "./" and every trailing "/" removed; empty or
// "." for the root entry.
std::string_view normalized_name(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  return kestrune::text::trim_trailing_slashes(name);
}

bool is_root(std::string_view normalized) { return normalized.empty() || normalized == "."; }

// Whether the system can address `path` (plain names joined by "/") below
// a directory whose own path is `base_bytes` long: every name within the
// file system's limit and the whole path within the system's. A deeper path
// could be created one directory at a time but never named, opened or
// removed again.
bool addressable(std::string_view path, std::size_t base_bytes) {
  if (base_bytes + 1 + path.size() >= static_cast<std::size_t>(PATH_MAX)) return false;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end - start > static_cast<std::size_t>(NAME_MAX)) return false;
    start = end + 1;
  }
  return true;
}

// Walks the verbose listing line by line beside the plain listing's names
// and gathers the files to extract. Every check runs on its line as tar
// lists it, so an archive past the entry limit or the byte budget stops tar
// at the line that passes it.
class ListingCheck {
 public:
  ListingCheck(const Release& release, std::size_t destination_bytes)
      : main_name_("kestrune_" + release.platform + "_" + release.commit),
        link_suffix_(" -> " + main_name_),
        destination_bytes_(destination_bytes) {}

  // The entry `listed_name` of the plain listing, `line` of the verbose one.
  Status line(const std::string& listed_name, std::string_view line) { return entry(listed_name, line); }

  // After the last line: every regular file, extracted or not.
  Result<std::vector<ListedFile>> finish() && {
    if (!targets_.contains(main_target)) return fail(std::string(text_missing_main));
    return std::move(files_);
  }

 private:
  Status entry(const std::string& listed_name, std::string_view line) {
    auto head = read_line_head(line);
    if (!head) return fail(head.error());
    if (head->permissions.find_first_of("SsTt") != std::string_view::npos) return fail(std::string(text_unsafe_bits));
    const bool owner_execute = head->permissions[2] == 'x';

    const std::string_view name = normalized_name(listed_name);
    if (is_root(name)) {
      if (head->type == U'd') return {};
      return fail(std::string(text_root_type));
    }
    if (++entries_ > max_archive_entries) return fail(std::string(text_entry_count));
    auto path = plain_relative(name);
    if (!path || !addressable(*path, destination_bytes_)) return fail(std::string(text_unsafe_path));
    if (!seen_.insert(*path).second) return fail(std::string(text_archive_duplicate));

    switch (head->type) {
      case U'-': {
        auto size = listed_size(line, head->end);
        if (!size) return fail(std::string(text_invalid_line));
        // Every file's listed size counts, extracted or not: tar works
        // through all of them, and a small archive may expand to far more.
        if (*size > max_extracted_bytes - listed_bytes_) return fail(std::string(text_archive_too_large));
        listed_bytes_ += *size;
        if (is_deployment_file(*path)) {
          files_.push_back({{}, false, *size});
          break;
        }
        std::string target = *path == main_name_ ? std::string(main_target) : *path;
        if (!targets_.insert(target).second) return fail(std::string(text_conflicting));
        files_.push_back({std::move(target), owner_execute, *size});
        break;
      }
      case U'd':
        break;
      case U'l':
        if (*path != main_link || !line.ends_with(link_suffix_)) return fail(std::string(text_archive_symlink));
        break;
      default:
        return fail(std::string(text_special));
    }
    return {};
  }

  std::string main_name_;
  std::string link_suffix_;
  std::size_t destination_bytes_;
  std::size_t entries_ = 0;
  std::uint64_t listed_bytes_ = 0;
  std::vector<ListedFile> files_;
  std::set<std::string, std::less<>> seen_;
  std::set<std::string, std::less<>> targets_;
};

// The two listings side by side as they arrive: each name of the plain
// listing waits for its line of the verbose one and the other way round, so
// either may run ahead of the other. What the plain listing says is judged
// on its own (the entry limit); a failure of the pairs is the verbose side's.
class PairedListings {
 public:
  PairedListings(const Release& release, std::size_t destination_bytes) : check_(release, destination_bytes) {}

  // A name of the plain listing; fails past the entry limit.
  Status name(std::string_view name) {
    if (!is_root(normalized_name(name)) && ++entries_ > max_archive_entries)
      return fail(std::string(text_entry_count));
    names_.emplace_back(name);
    pair();
    return {};
  }

  // A line of the verbose listing; fails with the first failed pair.
  Status line(std::string_view line) {
    lines_.emplace_back(line);
    pair();
    return failure();
  }

  // The plain listing is whole: a verbose line beyond it is one too many.
  void names_ended() {
    names_ended_ = true;
    pair();
  }

  // The first failure of the verbose side so far.
  [[nodiscard]] Status failure() const { return failure_ ? Status(fail(*failure_)) : Status{}; }

  // After both listings ended whole.
  Result<std::vector<ListedFile>> finish() && {
    if (failure_) return fail(*failure_);
    if (!names_.empty() || !lines_.empty()) return fail(std::string(text_line_count));
    return std::move(check_).finish();
  }

 private:
  void pair() {
    while (!failure_ && !names_.empty() && !lines_.empty()) {
      if (auto checked = check_.line(names_.front(), lines_.front()); !checked) failure_ = std::move(checked.error());
      names_.pop_front();
      lines_.pop_front();
    }
    if (!failure_ && names_ended_ && names_.empty() && !lines_.empty()) failure_ = std::string(text_line_count);
  }

  ListingCheck check_;
  std::deque<std::string> names_;
  std::deque<std::string> lines_;
  std::size_t entries_ = 0;
  bool names_ended_ = false;
  std::optional<std::string> failure_;
};

// Both listings, run at once and checked as they come: the files to
// extract. What the plain listing says comes first, as if it had run
// alone: a failure of the verbose side stops that tar, but the plain one
// still runs to its end, and its own failure is the one reported.
Result<std::vector<ListedFile>> check_archive(const std::string& archive, const Release& release,
                                          std::size_t destination_bytes, const kestrune::StopToken* cancel) {
  if (is_cancelled(cancel)) return fail(std::string(owned_command::cancelled_text));
  auto stop = platform::StopDescriptor::watch(cancel);
  if (!stop) return fail(stop.error());
  PairedListings paired(release, destination_bytes);
  LineReader names_reader(max_listing_bytes, text_list_failed, [&](std::string_view n) { return paired.name(n); });
  LineReader lines_reader(max_verbose_listing_bytes, text_types_failed,
                          [&](std::string_view l) { return paired.line(l); });
  auto names = TarRun::start({"-tzf", archive});
  if (!names) return fail(names.error());
  auto lines = TarRun::start({"--numeric-owner", "-tvzf", archive});
  if (!lines) return fail(names->stopped(std::move(lines.error())));
  std::optional<std::string> lines_failure;
  const auto stop_lines = [&](std::string why) {
    if (!lines_failure) lines_failure = lines->stopped(std::move(why));
  };
  while (names->fd() >= 0 || lines->fd() >= 0) {
    std::array<bool, 2> ready{};
    if (auto waited = wait_for_output({names->fd(), lines->fd()}, *stop, cancel, ready); !waited) {
      std::string why = names->stopped(std::move(waited.error()));
      return fail(lines->stopped(std::move(why)));
    }
    if (ready[0]) {
      auto read = names->read_into([&](std::string_view block) { return names_reader.feed(block); });
      if (read && names->fd() < 0) read = names_reader.finish();
      if (!read) return fail(lines->stopped(names->stopped(std::move(read.error()))));
      if (names->fd() < 0) paired.names_ended();
      if (auto pairs = paired.failure(); !pairs && lines->fd() >= 0) stop_lines(std::move(pairs.error()));
    }
    if (ready[1] && lines->fd() >= 0) {
      auto read = lines->read_into([&](std::string_view block) { return lines_reader.feed(block); });
      if (!read) stop_lines(std::move(read.error()));
    }
  }
  auto names_exit = names->wait();
  if (!names_exit) return fail(names_exit.error());
  if (!names_exit->success()) return fail(std::string(text_list_failed));
  if (lines_failure) return fail(std::move(*lines_failure));
  auto lines_exit = lines->wait();
  if (!lines_exit) return fail(lines_exit.error());
  if (!lines_exit->success()) return fail(std::string(text_types_failed));
  if (auto last = lines_reader.finish(); !last) return fail(last.error());
  return std::move(paired).finish();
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

// Splits tar's one stream of every regular file's contents at the listed
// sizes: each file to extract is created new below the slot, written, and
// sealed with its mode the moment its last byte has come; the bytes of a
// file passed over are dropped. More bytes than listed pass the byte budget
// the listing granted.
class SlotWriter {
 public:
  SlotWriter(int root, const std::vector<ListedFile>& files) : root_(root), files_(files) {}

  // Opens the first file (and passes over or seals those listed empty).
  Status start() { return next_file(); }

  Status feed(std::string_view block) {
    while (!block.empty()) {
      if (index_ >= files_.size()) return fail(std::string(text_archive_too_large));
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, block.size()));
      if (file_) {
        if (auto wrote = kestrune::write_all_errno(file_.get(), block.substr(0, take)); !wrote)
          return fail(kestrune::errno_text(wrote.error()));
      }
      block.remove_prefix(take);
      remaining_ -= take;
      if (remaining_ == 0) {
        if (auto sealed = seal_current(); !sealed) return sealed;
        if (auto next = next_file(); !next) return next;
      }
    }
    return {};
  }

  // After tar has ended: the targets written, when every file came whole.
  Result<std::vector<std::string>> finish() && {
    if (index_ < files_.size()) return fail(std::string(text_member_failed));
    return std::move(written_);
  }

 private:
  Status next_file() {
    while (index_ < files_.size()) {
      const ListedFile& listed = files_[index_];
      if (!listed.target.empty()) {
        auto file = create_new_file(root_, listed.target);
        if (!file) return fail(file.error());
        file_ = std::move(*file);
      }
      remaining_ = listed.size;
      if (remaining_ > 0) return {};
      if (auto sealed = seal_current(); !sealed) return sealed;
    }
    return {};
  }

  // Ends the current file: flushed, given its mode and recorded.
  Status seal_current() {
    const ListedFile& listed = files_[index_++];
    if (listed.target.empty()) return {};
    if (listed.size == 0 && listed.target == main_target) return fail(std::string(text_member_failed));
    const bool executable = listed.executable || contains(always_executable, listed.target);
    const kestrune::UniqueFd file = std::move(file_);
    if (auto sealed = seal_file(file.get(), executable ? executable_file_mode : plain_file_mode); !sealed)
      return sealed;
    written_.push_back(listed.target);
    return {};
  }

  int root_;
  const std::vector<ListedFile>& files_;
  std::size_t index_ = 0;
  std::uint64_t remaining_ = 0;
  kestrune::UniqueFd file_;
  std::vector<std::string> written_;
};

// One tar run writes every regular file to its standard output in listing
// order (one decompression of the archive), split into the slot's files.
Status extract_files(const fs::path& archive, const fs::path& destination, const std::vector<ListedFile>& files,
                     const kestrune::StopToken* cancel) {
  kestrune::UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(kestrune::errno_text(errno));
  SlotWriter writer(root.get(), files);
  if (auto started = writer.start(); !started) return started;
  auto ran = run_tar({"-b", std::string(extract_record_blocks), "-xzOf", archive.string()},
                     [&](std::string_view block) { return writer.feed(block); }, cancel);
  if (!ran) return fail(ran.error());
  if (!ran->success()) return fail(std::string(text_member_failed));
  auto written = std::move(writer).finish();
  if (!written) return fail(written.error());
  return write_manifest(root.get(), std::move(*written));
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

namespace {

// A relative name with a colon would read to tar as a remote archive.
Result<std::string> absolute_text(const fs::path& path) {
  std::error_code ec;
  std::string text = fs::absolute(path, ec).string();
  if (ec) return fail(ec.message());
  return text;
}

}  // namespace

kestrune::Status extract(const fs::path& archive, const fs::path& destination, const Release& release,
                         const kestrune::StopToken* cancel) {
  auto checked = check_listings(archive, destination, release, cancel);
  if (!checked) return fail(checked.error());
  return extract_checked(archive, destination, *checked, cancel);
}

kestrune::Result<CheckedArchive> check_listings(const fs::path& archive, const fs::path& destination,
                                                const Release& release, const kestrune::StopToken* cancel) {
  auto archive_path = absolute_text(archive);
  if (!archive_path) return fail(archive_path.error());
  auto destination_path = absolute_text(destination);
  if (!destination_path) return fail(destination_path.error());
  auto files = check_archive(*archive_path, release, destination_path->size(), cancel);
  if (!files) return fail(files.error());
  return CheckedArchive{std::move(*files)};
}

kestrune::Status extract_checked(const fs::path& archive, const fs::path& destination, const CheckedArchive& checked,
                                 const kestrune::StopToken* cancel) {
  auto archive_path = absolute_text(archive);
  if (!archive_path) return fail(archive_path.error());
  return extract_files(*archive_path, destination, checked.files, cancel);
}

kestrune::Status require_owned_position(const fs::path& slot) {
  auto owned = read_manifest(slot);
  if (!owned) return fail(owned.error());
  return walk(slot, slot, *owned);
}

}  // namespace agent_update
