/*
 * Reads a zip file's central directory straight from the file, unpacking nothing, and then judges
 * the names found there. The reader looks for the end record in the file's tail, follows it to the
 * 64-bit record when a field is saturated, holds the claimed directory against the real file size
 * and walks its records into a list. The check works on that list alone and never touches the
 * disk, so a caller hands it the reader's result before extracting.
 */
#include "update/zip_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "base/unique_fd.hpp"

namespace update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

constexpr std::string_view text_not_zip = "update archive is not a zip archive";
constexpr std::string_view text_unsafe_entry = "unsafe entry in update archive";

// Signatures as little-endian numbers, ready to compare with what `little` returns: 0x06054b50
// stands in the file as the bytes 50 4B 05 06, "PK" and two numbers.
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
// Sizes of the fixed parts only. The end record's comment and a central record's name, extra field
// and comment follow them and are counted separately.
constexpr std::size_t end_bytes = 22;
constexpr std::size_t max_comment_bytes = 65'535;
constexpr std::size_t zip64_locator_bytes = 20;
constexpr std::size_t zip64_end_bytes = 56;
constexpr std::size_t central_bytes = 46;
// A real bundle's directory is a few megabytes; a larger one is refused
// rather than read into memory.
constexpr std::uint64_t max_directory_bytes = 64 * 1024 * 1024;
constexpr unsigned mode_type_mask = 0170000;
constexpr unsigned mode_link = 0120000;

// Puts `width` bytes (at most 8) together from the last to the first, so 2E 00 gives 0x002E = 46.
// It does no bounds check: the caller makes sure that `at + width` lies within `bytes`. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher ones.
std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Gives exactly `length` bytes or fails. The loop is needed because pread may return fewer bytes
// than asked for; a file that ends too early is reported as no zip archive.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kestrune::errno_text(errno));
    if (n == 0) return fail(std::string(text_not_zip));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The directory's place as the archive claims it; read_zip_entries compares offset and size with
// the file before it uses them.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

// Where the central directory lies, from the end record (or its 64-bit
// form when the end record says so).
Result<Directory> find_directory(int fd, std::uint64_t file_size) {
  if (file_size < end_bytes) return fail(std::string(text_not_zip));
  // The comment's length is a 16-bit field, so the end record starts within the last 22 + 65,535 =
  // 65,557 bytes; a shorter file is read whole.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, end_bytes + max_comment_bytes);
  auto tail = read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size));
  if (!tail) return fail(tail.error());
  // Backwards from the last place where a whole end record fits, so an archive without a comment
  // matches at the first try. With a tail of exactly 22 bytes only position 0 is tried.
  for (std::size_t at = tail->size() - end_bytes + 1; at-- > 0;) {
    if (little(*tail, at, 4) != end_signature) continue;
    Directory directory{little(*tail, at + 16, 4), little(*tail, at + 12, 4), little(*tail, at + 10, 2)};
    // One saturated field is enough to take all three values from the 64-bit record.
    const bool wide = directory.offset == 0xFFFFFFFF || directory.size == 0xFFFFFFFF || directory.count == 0xFFFF;
    if (!wide) return directory;
    // From a position in the tail to one in the file: with 100,000 bytes and `at` 65,535, it is
    // 34,443 + 65,535 = 99,978. The locator sits directly before it.
    const std::uint64_t end_at = file_size - tail_size + at;
    if (end_at < zip64_locator_bytes) return fail(std::string(text_not_zip));
    auto locator = read_at(fd, end_at - zip64_locator_bytes, zip64_locator_bytes);
    if (!locator) return fail(locator.error());
    if (little(*locator, 0, 4) != zip64_locator_signature) return fail(std::string(text_not_zip));
    auto record = read_at(fd, little(*locator, 8, 8), zip64_end_bytes);
    if (!record) return fail(record.error());
    if (little(*record, 0, 4) != zip64_end_signature) return fail(std::string(text_not_zip));
    return Directory{little(*record, 48, 8), little(*record, 40, 8), little(*record, 32, 8)};
  }
  return fail(std::string(text_not_zip));
}

// The path's components as the file system walks them: empty and "."
// components vanish; nullopt when one is "..". A backslash separates too,
// so no reading of the name can climb out.
std::optional<std::vector<std::string_view>> components(std::string_view name) {
  // "a//./b\c" gives a, b, c, and an empty name gives an empty list. The parts are views into
  // `name`, which must outlive them. A ".." is refused even where the path would stay inside, as
  // in "a/../b".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

// The first `count` components joined, ASCII letters in lower case: the
// target's file system ignores case by default, so "Link/x" passes through
// a link named "link".
std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    for (const char c : parts[i]) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

Result<std::vector<ZipEntry>> read_zip_entries(const std::filesystem::path& archive) {
  kestrune::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(kestrune::errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(kestrune::errno_text(errno));
  auto directory = find_directory(fd.get(), static_cast<std::uint64_t>(info.st_size));
  if (!directory) return fail(directory.error());
  // The offset is tested before the subtraction, which would otherwise wrap. Subtracting also
  // avoids a sum of two 64-bit values that could overflow: in a file of 1,000 bytes, offset 900
  // leaves 100, so size 200 fails.
  if (directory->size > max_directory_bytes || directory->offset > static_cast<std::uint64_t>(info.st_size) ||
      directory->size > static_cast<std::uint64_t>(info.st_size) - directory->offset)
    return fail(std::string(text_not_zip));
  auto bytes = read_at(fd.get(), directory->offset, static_cast<std::size_t>(directory->size));
  if (!bytes) return fail(bytes.error());
  std::vector<ZipEntry> entries;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < directory->count; ++i) {
    // The claimed count needs no limit of its own, since a count too large fails here once the
    // bytes run out. `at` never passes the end, because the whole record is checked before each
    // advance.
    if (bytes->size() - at < central_bytes || little(*bytes, at, 4) != central_signature)
      return fail(std::string(text_not_zip));
    const std::size_t name_length = little(*bytes, at + 28, 2);
    const std::size_t extra_length = little(*bytes, at + 30, 2);
    const std::size_t comment_length = little(*bytes, at + 32, 2);
    // The upper half of the external attributes holds the Unix mode: 0xA1ED0000 gives 0120755, a
    // symbolic link.
    const auto mode = static_cast<unsigned>(little(*bytes, at + 38, 4) >> 16);
    const std::size_t record = central_bytes + name_length + extra_length + comment_length;
    if (bytes->size() - at < record) return fail(std::string(text_not_zip));
    entries.push_back({bytes->substr(at + central_bytes, name_length), (mode & mode_type_mask) == mode_link});
    at += record;
  }
  return entries;
}

Status check_zip_entries(const std::vector<ZipEntry>& entries) {
  std::set<std::string, std::less<>> links;
  std::vector<std::vector<std::string_view>> paths;
  for (const ZipEntry& entry : entries) {
    const std::string_view name = entry.name;
    // Tested on the raw name, because `components` drops the empty part before a leading slash and
    // "/etc/x" would come out as etc, x.
    const bool absolute = name.starts_with('/') || name.starts_with('\\') || (name.size() > 1 && name[1] == ':');
    auto parts = components(name);
    if (absolute || !parts || name.find('\0') != std::string_view::npos) return fail(std::string(text_unsafe_entry));
    // All links are gathered before any path is tested against them. Only true ancestors count
    // later: with a link "app/link", the entry "App/Link/x" fails at depth 2, while the link's own
    // entry is tested no deeper than "app".
    if (entry.link) links.insert(joined(*parts, parts->size()));
    paths.push_back(std::move(*parts));
  }
  // A link anywhere in the archive, before or after, may not lead into an
  // entry: the tool might create it first.
  for (const auto& parts : paths)
    for (std::size_t depth = 1; depth < parts.size(); ++depth)
      if (links.contains(joined(parts, depth))) return fail(std::string(text_unsafe_entry));
  return {};
}

}  // namespace update
