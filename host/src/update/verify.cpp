/*
 * Checks an update archive and the app bundle unpacked from it, largely by running system tools
 * and reading their exit status or output. check_archive_digest and extract_archive work on the
 * archive file; verify_extracted_app then takes the unpacked bundle, compares it with the
 * manifest, walks its tree and tests its signature, stopping at the first failure.
 * normalize_install_modes gives the files their final permissions and relies on that walk having
 * refused symlinks. Failures travel as text in Status or Result, and no step removes what a failed
 * one left on disk.
 */
#include "update/verify.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/env.hpp"
#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "platform/tool_paths.hpp"
#include "process/owned_command.hpp"
#include "process/plist_value.hpp"
#include "update/download.hpp"
#include "update/zip_entries.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::sys_failure;
using namespace std::chrono_literals;

// This timeout and the output cap below apply to tools started through run_signature_command,
// which are codesign and spctl; shasum, lipo and ditto are run without them.
constexpr std::chrono::milliseconds signature_timeout = 60s;
constexpr std::size_t signature_stdout_cap = 262'144;
// Covers set-user-ID, set-group-ID, the sticky bit and write access for others. Mode 0777 is
// refused because 0777 & 07002 leaves 02, and 04755 because it leaves 04000; 0755 leaves 0.
constexpr mode_t unsafe_mode_bits = 07002;
constexpr mode_t any_execute_bits = 0111;
constexpr mode_t directory_install_mode = 0755;
constexpr mode_t executable_install_mode = 0755;
constexpr mode_t data_install_mode = 0644;
constexpr std::string_view minimum_supported_macos = "13.0";
constexpr std::size_t team_id_length = 10;
constexpr std::string_view main_executable_name = "Kestrune";

constexpr std::string_view team_variable = "KESTRUNE_DESKTOP_EXPECTED_TEAM_ID";
constexpr std::string_view bundle_variable = "KESTRUNE_DESKTOP_EXPECTED_BUNDLE_ID";

// The three executables, in the order every check walks them.
constexpr std::array<std::string_view, 3> executables = {"Kestrune", "kestrune-desktop-hostd", "bin/kestrune"};
// These paths must be directories, and those in fixed_files must not be, wherever they occur. The
// lists fix the type only; verify_dir_entries does not demand that each path exists.
constexpr std::array<std::string_view, 5> fixed_directories = {"Contents", "Contents/MacOS", "Contents/MacOS/bin",
                                                               "Contents/Resources", "Contents/_CodeSignature"};
constexpr std::array<std::string_view, 4> fixed_files = {"Contents/PkgInfo", "Contents/Info.plist",
                                                         "Contents/CodeResources",
                                                         "Contents/_CodeSignature/CodeResources"};

// Begins with " and " so that it can follow an identifier term, and ends at "= " so that the
// quoted team ID completes it. check_team_requirement cuts off the first five characters, so a
// change to the opening must be matched there.
constexpr std::string_view developer_id_clause =
    " and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = ";

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

fs::path executable_path(const fs::path& bundle, std::string_view name) { return bundle / "Contents" / "MacOS" / name; }

// Accepts exactly ten characters from A-Z and 0-9. Like is_bundle_id, it admits no quote or space,
// which lets the value stand inside a quoted requirement string without changing its syntax.
bool is_team_id(std::string_view team) {
  return team.size() == team_id_length &&
         std::all_of(team.begin(), team.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool is_bundle_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// Does no escaping; callers must have passed the text through is_team_id or is_bundle_id first.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Runs the requirement check; `refused` is the text of a non-zero exit.
Status check_requirement(const fs::path& path, const std::string& requirement, std::string_view refused) {
  // The requirement must start with "=", which tells codesign to read the argument as requirement
  // text and not as the path of a file holding it.
  auto output = run_signature_command(platform::tools::codesign, {"--verify", "--strict", "-R", requirement, path.string()});
  if (!output) return fail(kestrune::failure("failed to run system signature requirement check", output.error()));
  if (!output->status.success())
    return fail(kestrune::failure(refused, kestrune::text::trim(kestrune::text::utf8_lossy(output->err))));
  return {};
}

// With `follow` false a symlink counts as not regular, whatever it points to; with `follow` true
// its target is judged. A path that cannot be inspected also gives false.
bool is_regular(const fs::path& path, bool follow) {
  struct stat st{};
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISREG(st.st_mode);
}

// Lists a directory's entry names in the order the listing returns them.
Result<std::vector<std::string>> list_dir(const fs::path& dir, std::string_view what) {
  // The deleter closes the directory on every return below, the error paths included.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return fail(sys_failure(what, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(sys_failure(what, errno));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Requires the bundle ID and main executable name to match exactly, then checks the declared
// minimum system version against the floor and the running system. A key that cannot be read is a
// failure, not a skipped check.
Status check_bundle_metadata(const fs::path& plist, std::string_view bundle_id) {
  auto identifier = plist_value(plist, "CFBundleIdentifier");
  if (!identifier) return fail(identifier.error());
  if (*identifier != bundle_id)
    return fail("update archive bundle ID " + *identifier + " does not match expected " + std::string(bundle_id));
  auto executable = plist_value(plist, "CFBundleExecutable");
  if (!executable) return fail(executable.error());
  if (*executable != main_executable_name) return fail(std::string("update archive main executable is not Kestrune"));
  auto minimum = plist_value(plist, "LSMinimumSystemVersion");
  if (!minimum) return fail(minimum.error());
  auto system = system_version();
  if (!system) return fail(system.error());
  if (auto valid = validate_minimum_macos(*minimum, *system); !valid) return valid;
  return {};
}

// Each executable must contain the device's architecture. The returned text is the list of the
// last one checked, "bin/kestrune", since every pass overwrites it.
Result<std::string> check_executables(const fs::path& bundle, std::string_view device_arch) {
  std::string architectures;
  for (std::string_view name : executables) {
    const fs::path path = executable_path(bundle, name);
    if (!is_regular(path, true)) return fail("update archive is missing required executable: " + std::string(name));
    auto archs = lipo_arch(path);
    if (!archs) return fail("failed to read architecture of component " + std::string(name));
    bool matches = false;
    for (std::string_view rest = *archs; !rest.empty();) {
      const auto space = rest.find_first_of(" \t\n");
      // Whole words are compared: for device "arm64" the list "x86_64 arm64" matches on its second
      // word, while "arm64e" alone does not match.
      if (rest.substr(0, space) == device_arch) matches = true;
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (!matches)
      return fail("component " + std::string(name) + " architecture " + *archs + " does not match current device " +
                  std::string(device_arch));
    architectures = std::move(*archs);
  }
  return architectures;
}

// Chooses the mode from the path first. The archive's own execute bits decide only for files
// outside the named places, so a resource marked executable still ends as 0644 while an unlisted
// helper under Contents/MacOS keeps its execute permission.
mode_t install_mode(std::string_view relative, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return directory_install_mode;
  for (std::string_view name : executables)
    if (relative == "Contents/MacOS/" + std::string(name)) return executable_install_mode;
  if (relative == "Contents/Info.plist" || relative == "Contents/PkgInfo" || relative == "Contents/CodeResources" ||
      relative.starts_with("Contents/Resources/") || relative.starts_with("Contents/_CodeSignature/"))
    return data_install_mode;
  return (st.st_mode & any_execute_bits) != 0 ? executable_install_mode : data_install_mode;
}

}  // namespace

// Environment values take precedence over the built-in ones, and both are trimmed. A team ID that
// is blank after trimming is an error here, so a caller cannot take an unconfigured team for a
// check that passed. The format of both IDs is tested later, in check_component_requirement.
Result<ExpectedIdentity> ExpectedIdentity::from_env() {
  const std::string team = kestrune::env::text(team_variable).value_or(std::string(build_settings::expected_team_id));
  const std::string bundle =
      kestrune::env::text(bundle_variable).value_or(std::string(build_settings::expected_bundle_id));
  ExpectedIdentity identity{std::string(kestrune::text::trim(team)), std::string(kestrune::text::trim(bundle))};
  if (identity.team_id.empty())
    return fail(
        "expected developer team (KESTRUNE_DESKTOP_EXPECTED_TEAM_ID) is not configured; formal update failed closed");
  return identity;
}

// A certificate authority outranks the ad hoc mark; "unknown" also covers the case where codesign
// could not be run and the details are empty.
std::string CodeSignDetails::signature() const {
  if (authority) return *authority;
  return adhoc ? "adhoc" : "unknown";
}

// Runs shasum and returns the first word it prints, which precedes the file name. The word is not
// checked for length or hex digits; check_archive_digest finds out by comparison.
Result<std::string> file_sha256(const fs::path& path) {
  auto output = owned_command::Command(fs::path(platform::tools::shasum)).args({"-a", "256", path.string()}).output();
  if (!output) return fail(kestrune::failure("failed to compute digest", output.error()));
  if (!output->status.success()) return fail(std::string("failed to compute digest"));
  const std::string text = kestrune::text::utf8_lossy(output->out);
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return fail(std::string("digest output is empty"));
  std::string digest = text.substr(start, text.find_first_of(" \t\r\n", start) - start);
  // A file name holding a backslash or a line feed is printed escaped, and
  // the line then starts with a backslash that is not part of the digest.
  if (digest.starts_with('\\')) digest.erase(0, 1);
  return digest;
}

// Compares the size first when the manifest gives one, which spares hashing a file of the wrong
// length. The digest is compared in any case, ignoring letter case because hex digits may be
// written either way.
Status check_archive_digest(const UpdateManifest& manifest, const fs::path& archive) {
  if (!is_regular(archive, true)) return fail("update archive does not exist: " + archive.string());
  if (manifest.size) {
    struct stat st{};
    if (::stat(archive.c_str(), &st) != 0) return fail(sys_failure("failed to read update archive size", errno));
    if (static_cast<std::uint64_t>(st.st_size) != *manifest.size)
      return fail("update archive size " + std::to_string(st.st_size) + " does not match metadata " +
                  std::to_string(*manifest.size));
  }
  auto digest = file_sha256(archive);
  if (!digest) return fail(digest.error());
  if (!kestrune::text::iequals_ascii(*digest, kestrune::text::trim(manifest.sha256)))
    return fail(std::string("update archive digest does not match metadata"));
  return {};
}

Status extract_archive(const fs::path& archive, const fs::path& destination) {
  std::error_code ec;
  // An existing directory is accepted and its contents are kept, so callers wanting a clean tree
  // must supply a fresh path.
  fs::create_directories(destination, ec);
  if (ec) return fail(kestrune::failure("failed to create verification directory", ec.message()));
  // Safety does not rest on the tool: every entry is checked here first.
  auto entries = read_zip_entries(archive);
  // An unreadable entry list and a refused one give the same text, and ditto is not started in
  // either case.
  if (!entries || !check_zip_entries(*entries)) return fail(std::string("failed to extract update archive"));
  // The tool's output is not kept: only whether it extracted.
  auto output = owned_command::Command(fs::path(platform::tools::ditto))
                    .args({"-x", "-k", archive.string(), destination.string()})
                    .set_stdout(owned_command::Stdio::null)
                    .set_stderr(owned_command::Stdio::null)
                    .output();
  if (!output) return fail(kestrune::failure("failed to extract update archive", output.error()));
  if (!output->status.success()) return fail(std::string("failed to extract update archive"));
  return {};
}

// Runs the cheap comparisons with the manifest before the tree walk and the signature tools.
// Without an `identity` the signature must still verify, but neither the signer requirement nor
// the spctl assessment is applied. On success the facts describe what was read from the bundle.
Result<ArchiveFacts> verify_extracted_app(const UpdateManifest& manifest, const fs::path& bundle,
                                          std::string_view device_arch,
                                          const std::optional<ExpectedIdentity>& identity) {
  if (manifest.arch != device_arch)
    return fail("update archive architecture " + manifest.arch + " does not match current device " +
                std::string(device_arch));
  struct stat st{};
  const fs::path plist = bundle / "Contents" / "Info.plist";
  // lstat refuses a bundle path that is itself a symlink. This has to be tested here because the
  // walk below examines only what lies under the root.
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !is_regular(plist, true))
    return fail(std::string("update archive is missing Kestrune Service.app"));
  const std::string bundle_id = identity ? identity->bundle_id : std::string(build_settings::expected_bundle_id);
  if (auto checked = check_bundle_metadata(plist, bundle_id); !checked) return fail(checked.error());
  auto version = plist_value(plist, "CFBundleShortVersionString");
  if (!version) return fail(version.error());
  if (*version != manifest.version)
    return fail("update archive version " + *version + " does not match metadata " + manifest.version);
  const std::string commit = plist_value(plist, "KestruneCommit").value_or("");
  // A commit that is absent, unreadable or blank in the bundle skips this comparison; one that is
  // present must equal the manifest's.
  if (const auto trimmed = kestrune::text::trim(commit); !trimmed.empty() && trimmed != manifest.commit)
    return fail(std::string("update archive commit does not match metadata"));
  // Must come before check_executables, which follows symlinks: here each executable has to be a
  // regular file in its own right.
  if (auto distinct = verify_distinct_binaries(bundle); !distinct) return fail(distinct.error());
  auto architectures = check_executables(bundle, device_arch);
  if (!architectures) return fail(architectures.error());
  // One counter serves the whole recursive walk, so the limit applies to the bundle as a whole and
  // not to each directory.
  std::size_t counter = 0;
  if (auto walked = verify_dir_entries(bundle, bundle, counter); !walked) return fail(walked.error());
  if (auto verified = codesign_verifies(bundle); !verified)
    return fail(kestrune::failure("update archive signature verification failed", verified.error()));
  const CodeSignDetails details = codesign_details(bundle);
  if (identity) {
    // A valid signature shows only that the content matches its seal; this step ties it to the
    // expected team and identifiers.
    if (auto required = codesign_checks_requirement(bundle, *identity); !required) return fail(required.error());
    if (auto assessed = command_ok({"--assess", "--type", "execute", bundle.string()}); !assessed)
      return fail(assessed.error());
  }
  return ArchiveFacts{std::move(*version), std::move(*architectures), details.signature(), details.team_id};
}

// Device and inode together identify a physical file, so two executable names hard-linked to one
// file are caught even though their paths differ. lstat makes a symlink fail the regular-file
// test.
Status verify_distinct_binaries(const fs::path& bundle) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (std::string_view name : executables) {
    struct stat st{};
    if (::lstat(executable_path(bundle, name).c_str(), &st) != 0) {
      // errno is saved at once because building the message may call functions that change it.
      const int err = errno;
      return fail(std::string(err == ENOENT ? "update archive is missing required executable"
                                            : "failed to inspect component") +
                  ": " + std::string(name) + ": " + kestrune::errno_text(err));
    }
    const std::pair key{st.st_dev, st.st_ino};
    if (!S_ISREG(st.st_mode) || std::find(seen.begin(), seen.end(), key) != seen.end())
      return fail(std::string("update archive components are missing or share the same physical file"));
    seen.push_back(key);
  }
  return {};
}

// Returns lipo's trimmed list, for example "x86_64 arm64". A failed run, a non-zero exit and blank
// output all become nullopt, so the caller cannot tell them apart.
std::optional<std::string> lipo_arch(const fs::path& path) {
  auto output = owned_command::Command(fs::path(platform::tools::lipo)).args({"-archs", path.string()}).output();
  if (!output || !output->status.success()) return std::nullopt;
  std::string archs(kestrune::text::trim(kestrune::text::utf8_lossy(output->out)));
  if (archs.empty()) return std::nullopt;
  return archs;
}

// The declared minimum must have two or three numeric parts, be no lower than the supported floor
// and be no higher than the running system. On macOS 13.5, "13.0" passes, "12.6" falls below the
// floor and "14.0" asks for a newer system.
Status validate_minimum_macos(std::string_view bundle_minimum, std::string_view system_version) {
  const std::string_view trimmed = kestrune::text::trim(bundle_minimum);
  std::size_t parts = 0;
  bool well_formed = true;
  for (std::string_view rest = trimmed;;) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    // An empty part marks text such as "13." or "13..1" as malformed, and so does an empty value.
    // "13" has a valid part but fails the count below.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) well_formed = false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const std::string value(bundle_minimum);
  if (!well_formed || parts < 2 || parts > 3)
    return fail("update archive minimum macOS version " + value + " has invalid format");
  if (is_newer(minimum_supported_macos, trimmed))
    return fail("update archive minimum macOS version " + value + " is below supported floor " +
                std::string(minimum_supported_macos));
  if (is_newer(trimmed, system_version))
    return fail("current macOS " + std::string(system_version) + " is below update archive minimum macOS " + value);
  return {};
}

// Walks the tree depth first and stops at the first entry that breaks a rule. `root` stays the
// same through the recursion so that each path is judged relative to the bundle, while `counter`
// is shared by reference and must start at zero.
Status verify_dir_entries(const fs::path& root, const fs::path& dir, std::size_t& counter) {
  auto names = list_dir(dir, "failed to read update archive contents");
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    // Directories count as well as files. Testing before descending also bounds how deep the
    // recursion can go.
    if (++counter > max_bundle_entries) return fail(std::string("update archive entry count exceeds safety limit"));
    const fs::path path = dir / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(sys_failure("failed to inspect update archive entry", errno));
    const std::string relative = relative_entry(root, path);
    // Has to come before the recursion: lstat describes the link itself, so the walk never enters
    // a directory through one.
    if (S_ISLNK(st.st_mode)) return fail("symlinks are not allowed in update archive: " + relative);
    if (relative != "Contents" && !relative.starts_with("Contents/"))
      return fail("disallowed top-level entry in update archive: " + relative);
    const bool directory = S_ISDIR(st.st_mode);
    if ((!directory && !S_ISREG(st.st_mode)) || (one_of(relative, fixed_directories) && !directory) ||
        (one_of(relative, fixed_files) && directory))
      return fail("update archive entry type violates contract: " + relative);
    if ((st.st_mode & unsafe_mode_bits) != 0) return fail("unsafe permissions on update archive entry: " + relative);
    if (directory) {
      if (auto walked = verify_dir_entries(root, path, counter); !walked) return walked;
    } else if (st.st_nlink != 1) {
      // Only files are tested, since a directory's link count can vary with its contents. A count
      // of 1 means that no other name, inside or outside the bundle, leads to the same data.
      return fail("hardlinks are not allowed in update archive: " + relative);
    }
  }
  return {};
}

// Compares whole path components, so root "/x/app" is not taken as a prefix of "/x/app2". A path
// outside the root comes back complete and then fails the "Contents" test in verify_dir_entries.
// Give the root without a trailing slash: that adds an empty last component, which no entry path
// matches.
std::string relative_entry(const fs::path& root, const fs::path& path) {
  const auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  fs::path relative;
  if (root_end == root.end()) {
    for (auto it = path_at; it != path.end(); ++it) relative /= *it;
  } else {
    relative = path;
  }
  std::string text = kestrune::text::utf8_lossy(relative.generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Sets modes from the root downwards. Call it only on a tree that verify_dir_entries has accepted,
// because chmod follows symlinks. A failure part-way leaves the entries already visited with their
// new modes.
Status normalize_install_modes(const fs::path& root, const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_failure("failed to read update archive permissions", errno));
  const std::string relative = relative_entry(root, path);
  // A directory gets 0755 before it is listed, so one unpacked without read or search permission
  // for its owner can still be entered.
  if (::chmod(path.c_str(), install_mode(relative, st)) != 0)
    return fail(sys_failure("failed to set update archive permissions (" + relative + ")", errno));
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = list_dir(path, "failed to read update archive contents");
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    struct stat entry{};
    if (::lstat((path / name).c_str(), &entry) != 0)
      return fail(sys_failure("failed to inspect update archive entry", errno));
    if (auto set = normalize_install_modes(root, path / name); !set) return set;
  }
  return {};
}

// An error here means that the run itself failed. A non-zero exit comes back as ordinary output,
// so each caller must look at `status` before trusting the result.
Result<owned_command::Output> run_signature_command(std::string_view program, const std::vector<std::string>& args) {
  owned_command::Command command{fs::path(program)};
  command.args(args);
  auto output = owned_command::output_cancellable(std::move(command), signature_timeout, signature_stdout_cap);
  if (!output) return fail("failed to run " + std::string(program) + ": " + output.error());
  return output;
}

// "--deep" extends the check to nested code and "--strict" tightens it. It accepts any valid
// signature, whoever made it; the signer is the concern of codesign_checks_requirement.
Status codesign_verifies(const fs::path& path) {
  auto output = run_signature_command(platform::tools::codesign, {"--verify", "--deep", "--strict", path.string()});
  if (!output) return fail(output.error());
  if (!output->status.success())
    return fail("codesign exited with (" + output->status.text() + "): " + command_text(output->err));
  return {};
}

// Collects descriptive fields and reports no errors: if codesign cannot be run, the details stay
// empty. Call codesign_verifies for a verdict on the signature.
CodeSignDetails codesign_details(const fs::path& path) {
  CodeSignDetails details;
  auto output = run_signature_command(platform::tools::codesign, {"-dv", "--verbose=4", path.string()});
  if (!output) return details;
  // codesign writes this description to standard error, so both streams are searched. The line
  // feed keeps the last line of one from joining the first of the other.
  const std::string text = kestrune::text::utf8_lossy(output->out) + "\n" + kestrune::text::utf8_lossy(output->err);
  std::size_t start = 0;
  // At the last line `end` equals the text size, so `start` becomes size + 1 and the loop ends,
  // with or without a final line feed.
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto value = [&](std::string_view key) { return std::string(kestrune::text::trim(line.substr(key.size()))); };
    // codesign lists the chain from the signing certificate up to the root, so the first
    // "Authority=" line names the signer and later ones must not replace it.
    if (line.starts_with("Authority=") && !details.authority) details.authority = value("Authority=");
    if (line.starts_with("TeamIdentifier=")) details.team_id = value("TeamIdentifier=");
    if (line.starts_with("Identifier=")) details.identifier = value("Identifier=");
    if (kestrune::text::trim(line) == "Signature=adhoc") details.adhoc = true;
    start = end + 1;
  }
  return details;
}

// Checks the bundle and the three executables separately, each against its own identifier. With
// bundle ID "a.b" the bundle and main executable must be signed as "a.b", the command-line tool as
// "a.b.cli" and the daemon as "a.b.hostd", all by the same team.
Status codesign_checks_requirement(const fs::path& bundle, const ExpectedIdentity& identity) {
  const struct {
    fs::path path;
    std::string identifier;
  } parts[] = {{bundle, identity.bundle_id},
               {executable_path(bundle, "Kestrune"), identity.bundle_id},
               {executable_path(bundle, "bin/kestrune"), identity.bundle_id + ".cli"},
               {executable_path(bundle, "kestrune-desktop-hostd"), identity.bundle_id + ".hostd"}};
  for (const auto& part : parts)
    if (auto checked = check_component_requirement(part.path, {identity.team_id, part.identifier}); !checked)
      return checked;
  return {};
}

Status check_component_requirement(const fs::path& path, const ExpectedIdentity& identity) {
  // Has to precede the string building below, where both values are placed between quotes
  // unescaped.
  if (!is_team_id(identity.team_id) || !is_bundle_id(identity.bundle_id))
    return fail(std::string("invalid signing identity format"));
  const std::string requirement =
      "=identifier " + in_quotes(identity.bundle_id) + std::string(developer_id_clause) + in_quotes(identity.team_id);
  return check_requirement(path, requirement,
                           "update archive does not satisfy official Developer ID signature requirement");
}

// Tests the team alone, for a component whose identifier is not fixed.
Status check_team_requirement(const fs::path& path, std::string_view team_id) {
  if (!is_team_id(team_id)) return fail(std::string("invalid signing team ID format"));
  // Dropping the leading " and " leaves an expression that starts at "anchor", since no identifier
  // term comes before it.
  const std::string requirement = "=" + std::string(developer_id_clause.substr(5)) + in_quotes(team_id);
  return check_requirement(path, requirement, "component does not satisfy official Developer ID team signature requirement");
}

// Runs spctl with the given arguments and turns a non-zero exit into an error carrying its
// standard error text. verify_extracted_app uses it to ask whether system policy would let the
// bundle execute.
Status command_ok(const std::vector<std::string>& args) {
  auto output = run_signature_command(platform::tools::spctl, args);
  if (!output) return fail(output.error());
  if (!output->status.success())
    return fail("/usr/sbin/spctl verification failed (" + output->status.text() + "): " + command_text(output->err));
  return {};
}

}  // namespace update
