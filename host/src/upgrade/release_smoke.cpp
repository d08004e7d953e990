/*
 * Checks a packed Agent release from end to end in an isolated work directory and prints the
 * result as JSON. run_if_requested parses the arguments and calls verify_agent_release, which
 * extracts the archive into a fresh slot and then works through it. The table of file digests
 * built by the directory walk is shared by the two completeness checks and the final report. The
 * file checks come before the managed run, so an Agent is started as standby and promoted only
 * from a slot that passed them. The first failure ends the run, and the extracted slot stays in
 * place, so another run needs a different work directory.
 */
#include "upgrade/release_smoke.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <set>
#include <vector>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/version.hpp"
#include "foundation/layout.hpp"
#include "platform/tool_paths.hpp"
#include "process/command.hpp"
#include "supervisor/supervisor.hpp"
#include "update/verify.hpp"
#include "upgrade/coexist.hpp"
#include "upgrade/extract.hpp"
#include "upgrade/release.hpp"

namespace release_smoke {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;

namespace {

constexpr std::string_view flag_mode = "--verify-agent-release";
constexpr std::string_view flag_commit = "--commit";
constexpr std::string_view flag_platform = "--platform";
constexpr std::string_view flag_work_dir = "--work-dir";
// The only option without a value, so the parser steps over one argument for it and over two for
// the others.
constexpr std::string_view flag_skip_signatures = "--skip-signatures";

constexpr std::string_view text_missing_archive = "missing --verify-agent-release <archive>";
constexpr std::string_view text_missing_work_dir = "missing --work-dir <dir>";
constexpr std::string_view text_missing_commit = "missing --commit <commit>";
constexpr std::string_view text_missing_platform = "missing --platform <platform>";
constexpr std::string_view text_unsupported = "unsupported smoke-test argument: ";

constexpr std::string_view text_blank_identity = "commit and platform must not be empty";
constexpr std::string_view text_slot_exists =
    "smoke-test slot directory already exists; provide an empty isolated directory";
constexpr std::string_view text_commit_mismatch_head = "extracted Agent commit ";
constexpr std::string_view text_commit_mismatch_mid = " does not match expected ";
constexpr std::string_view text_managed_failed = "managed standby self-check and promotion failed";
constexpr std::string_view text_cleanup_failed = "failed to clean up managed Agent after promotion";
constexpr std::string_view text_read_current = "failed to read promotion result agent/current";
constexpr std::string_view text_unexpected_current = "unexpected promotion result: agent/current = ";
constexpr std::string_view text_live_slot_left = "live Agent slot still remains after smoke test";

constexpr std::string_view text_symlink = "extracted directory contains disallowed symlink: ";
constexpr std::string_view text_non_utf8_path = "extracted path contains non-UTF-8 characters";

constexpr std::string_view text_listing_failed = "failed to read Agent archive listing";
constexpr std::string_view text_omitted = "Service extraction omitted Agent archive file: ";
constexpr std::string_view text_unexpected_file =
    "Service extraction directory contains unexpected file outside archive: ";

constexpr std::string_view text_manifest_read = "failed to read extracted claudeworker/sdk-manifest.json";
constexpr std::string_view text_manifest_parse = "failed to parse sdk-manifest.json";
constexpr std::string_view text_no_bridge_files = "sdk-manifest.json is missing bridge_files";
constexpr std::string_view text_bridge_not_text = "bridge_files contains a non-string entry";
constexpr std::string_view text_missing_bridge = "Service slot is missing Claude bridge file: ";
constexpr std::string_view text_no_files = "sdk-manifest.json is missing files";
constexpr std::string_view text_missing_sdk = "Service slot is missing Claude SDK file: ";
constexpr std::string_view text_unlisted_claude = "Service slot contains Claude file not listed in sdk-manifest.json: ";

// The managed start talks to a cloud address where nothing listens, so the
// run never reaches a real service.
constexpr std::string_view smoke_cloud_base_url = "http://127.0.0.1:1";
// Creation, standby start, promotion and the check of the current record all use this one slot, so
// they cannot drift apart.
constexpr layout::Slot smoke_slot = layout::Slot::a;

constexpr std::string_view config_name = "config.toml";
// Every provider the Agent knows, switched off, so the isolated Agent starts
// no provider tool of the user's.
constexpr std::string_view smoke_config =
    "[provider.codex]\nenabled = false\n\n"
    "[provider.opencode]\nenabled = false\n\n"
    "[provider.grok]\nenabled = false\n\n"
    "[provider.claude]\nenabled = false\n\n"
    "[provider.cursor]\nenabled = false\n\n"
    "[provider.antigravity]\nenabled = false\n\n"
    "[provider.pi]\nenabled = false\n";

// The executable's name inside a slot. The archive may hold it under a name with platform and
// commit, which verify_tar_completeness maps to this one.
constexpr std::string_view main_executable = "kestrune-agent";
// An archive entry of this name is left out of the comparison, so a file of this name in the slot
// would count as unexpected.
constexpr std::string_view archive_link_name = "kestrune";
constexpr std::string_view claude_dir = "claudeworker/";
constexpr std::string_view claude_sdk_dir = "claudeworker/sdk/";
constexpr std::string_view claude_manifest = "claudeworker/sdk-manifest.json";

// agent/current holds one slot name; anything near this size is not ours.
constexpr std::size_t max_current_bytes = 4'096;

// ---- arguments ----

// The value after an option, if there is one.
std::optional<std::string> value_after(std::span<const std::string> args, std::size_t at) {
  if (at + 1 < args.size()) return args[at + 1];
  return std::nullopt;
}

// ---- completeness ----

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep the string alive. A final newline adds no
  // empty line: "a\nb\n" gives "a" and "b", while an empty line in the middle is kept and counts
  // as an entry.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One listing of the archive by `tar` with `mode` ("-tvzf" or "-tzf").
Result<std::string> list_archive(const fs::path& archive, std::string_view mode) {
  // A relative name with a colon would read to tar as a remote archive;
  // extraction lists the same file by its absolute name.
  std::error_code ec;
  const fs::path absolute = fs::absolute(archive, ec);
  if (ec) return fail(kestrune::failure(text_listing_failed, ec.message()));
  // Names are quoted by the locale's idea of printable; the extraction lists
  // in this same locale, so both read a name alike whatever was inherited.
  auto output = owned_command::Command(fs::path(platform::tools::tar))
                    .args({std::string(mode), absolute.string()})
                    .env("LC_ALL", "C.UTF-8")
                    .output();
  if (!output) return fail(kestrune::failure(text_listing_failed, output.error()));
  // Output from a tar that failed may be cut short, and a partial listing would make good files
  // look unexpected, so nothing of it is used.
  if (!output->status.success()) return fail(std::string(text_listing_failed));
  if (!kestrune::text::is_utf8(output->out)) return fail(std::string(kestrune::text::not_utf8_text));
  return std::move(output->out);
}

// The regular files of the archive, each as its plain listing names it.
// The verbose listing tells the type; its name field ends at the first blank
// of a name, so the name comes from the plain listing of the same entry.
Result<std::vector<std::string>> regular_members(const fs::path& archive) {
  // Both strings stay in this scope because the line views and the comparison below refer to them
  // until the names are copied out.
  auto verbose = list_archive(archive, "-tvzf");
  if (!verbose) return fail(verbose.error());
  auto plain = list_archive(archive, "-tzf");
  if (!plain) return fail(plain.error());
  const auto verbose_lines = split_lines(*verbose);
  const auto plain_lines = split_lines(*plain);
  // Both listings read the same archive; if they do not line up entry for
  // entry, no name can be trusted.
  if (verbose_lines.size() != plain_lines.size()) return fail(std::string(text_listing_failed));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < verbose_lines.size(); ++i) {
    // The first character of a verbose line is the entry's type, and "-" marks a regular file;
    // directories and symbolic links are passed over here.
    if (!verbose_lines[i].starts_with('-')) continue;
    // Equal counts alone do not prove equal order. A verbose line for "./a b.txt" has to end in
    // exactly that text, blank included, or the pairing is wrong.
    if (!verbose_lines[i].ends_with(plain_lines[i])) return fail(std::string(text_listing_failed));
    names.emplace_back(plain_lines[i]);
  }
  return names;
}

// Brings a tar name to the form used as a key in the digest table: "./claudeworker/x" becomes
// "claudeworker/x". One leading "./" is removed, and "./" alone becomes empty, which the caller
// skips.
std::string normalized_member(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  return std::string(name);
}

// ---- the managed run ----

// Starts the Agent as a standby in slot "a", promotes it, and stops every
// Agent whatever happened.
Status run_managed_agent(const fs::path& work_dir, const fs::path& agent_executable) {
  // The work directory serves as the data root, so the supervisor's records and slots for this run
  // lie below it.
  auto supervisor = supervisor::Supervisor::create(supervisor::Paths::for_data_root(agent_executable, work_dir));
  Status managed = supervisor.start_replacement_standby(smoke_slot, version::number(), smoke_cloud_base_url);
  // Promotion is tried only after the standby started; otherwise the start's error is kept.
  if (managed) managed = supervisor.promote_standby(smoke_slot, std::nullopt);
  // The stop runs before either result is looked at, so a failed start or promotion does not leave
  // an Agent running. If the stop fails as well, the earlier error is the one reported.
  Status stopped = supervisor.stop(supervisor::StopMode::cleanup);
  if (!managed) return fail(kestrune::failure(text_managed_failed, managed.error()));
  if (!stopped) return fail(kestrune::failure(text_cleanup_failed, stopped.error()));

  auto current = kestrune::read_file(layout::current_slot_record(work_dir), max_current_bytes);
  // A successful promotion has to show on disk too: the record must name the slot that was
  // promoted. It is read after the stop, so it also has to outlast the cleanup.
  if (!current) return fail(kestrune::failure(text_read_current, current.error().text()));
  const std::string_view owner = kestrune::text::trim(*current);
  if (owner != layout::slot_text(smoke_slot))
    return fail(std::string(text_unexpected_current) + kestrune::text::utf8_lossy(owner));

  // A stop that reports success is not taken as proof; the supervisor is asked again and must find
  // no live slot.
  auto live = supervisor.live_slots();
  if (!live) return fail(live.error());
  if (!live->empty()) return fail(std::string(text_live_slot_left));
  return {};
}

// A fresh, empty slot "a" in the work directory.
Result<fs::path> create_slot(const fs::path& work_dir) {
  std::error_code ec;
  // Missing parent directories are created and existing ones accepted; only the slot itself has to
  // be new.
  fs::create_directories(layout::agent_dir(work_dir), ec);
  if (ec) return fail(kestrune::errno_text(ec.value()));
  const fs::path slot = layout::slot_dir(work_dir, smoke_slot);
  // A dangling link counts as taken too: nothing is created through it.
  const auto existing = fs::symlink_status(slot, ec);
  // A missing path is the expected case here, so that one error is let through while others, such
  // as denied access, end the run.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(kestrune::errno_text(ec.value()));
  if (fs::exists(existing)) return fail(std::string(text_slot_exists));
  // create_directory returns false without an error when the directory is already there, so a slot
  // that appeared after the check above is still refused.
  if (!fs::create_directory(slot, ec))
    return fail(ec ? kestrune::errno_text(ec.value()) : std::string(text_slot_exists));
  return slot;
}

// The flags are constants because this is reached only after the steps before it succeeded; a
// failed run returns an error and has no report. A new check must therefore return early on
// failure, or the report would claim too much.
Value report(const Options& options, const DigestTable& digests) {
  Value extracted = Value::object();
  for (const auto& [path, digest] : digests) extracted[path] = digest;
  return Value{{"coexist_checked", true},
               {"commit", options.commit},
               {"extracted_digests", std::move(extracted)},
               {"ok", true},
               {"platform", options.platform},
               {"promoted", true},
               {"standby_self_check", true},
               {"stopped_cleanly", true}};
}

}  // namespace

// ---- arguments ----

Result<std::optional<Options>> parse_arguments(std::span<const std::string> args) {
  // Without the mode flag the result is an empty optional, not an error, which lets the caller
  // carry on with its normal start. `args` must not include the program name, since the loop below
  // rejects words it does not know.
  const auto first = std::find(args.begin(), args.end(), flag_mode);
  if (first == args.end()) return std::optional<Options>();
  const auto archive = value_after(args, static_cast<std::size_t>(first - args.begin()));
  if (!archive) return fail(std::string(text_missing_archive));

  Options options;
  options.archive = *archive;
  std::optional<std::string> work_dir, commit, platform;
  // The options may stand on either side of the mode flag, and the last value of a repeated one
  // wins.
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg == flag_commit || arg == flag_platform || arg == flag_work_dir) {
      // A value is taken as it stands, even when it looks like an option.
      if (auto value = value_after(args, i)) {
        if (arg == flag_commit)
          commit = std::move(value);
        else if (arg == flag_platform)
          platform = std::move(value);
        else
          work_dir = std::move(value);
      }
      // An option at the very end has no value, so its variable stays empty; the step of two then
      // leaves the loop, and the matching "missing" error is returned below.
      i += 2;
    } else if (arg == flag_skip_signatures) {
      options.verify_signatures = false;
      i += 1;
    } else if (arg == flag_mode) {
      // The archive was taken from the first occurrence above; here the flag and its value are
      // only stepped over.
      i += 2;
    } else {
      return fail(std::string(text_unsupported) + arg);
    }
  }
  if (!work_dir) return fail(std::string(text_missing_work_dir));
  if (!commit) return fail(std::string(text_missing_commit));
  if (!platform) return fail(std::string(text_missing_platform));
  options.work_dir = std::move(*work_dir);
  options.commit = std::move(*commit);
  options.platform = std::move(*platform);
  return std::optional<Options>(std::move(options));
}

// Returns nothing when the mode was not asked for, otherwise the exit code for the process. JSON
// goes to standard output on success only, and error text goes to standard error, so a script can
// read the output without filtering it.
std::optional<int> run_if_requested(std::span<const std::string> args) {
  auto parsed = parse_arguments(args);
  if (parsed && !parsed->has_value()) return std::nullopt;
  // An argument error is turned into a failed verification, so both kinds of failure share the
  // prefix and exit code below.
  auto verified = parsed ? verify_agent_release(**parsed) : Result<Value>(fail(parsed.error()));
  if (!verified) {
    std::cout.flush();
    std::cerr << failure_prefix << verified.error() << '\n';
    std::cerr.flush();
    return failed_exit_code;
  }
  std::cout << kestrune::json::dump(*verified) << '\n';
  std::cout.flush();
  return 0;
}

// ---- verification ----

Result<Value> verify_agent_release(const Options& options) {
  // Blanks are trimmed only for this test; the commit and the platform are used later exactly as
  // given.
  if (kestrune::text::trim(options.commit).empty() || kestrune::text::trim(options.platform).empty())
    return fail(std::string(text_blank_identity));
  // The Agent runs with a working directory of its own, so every path it is
  // given must stand on its own.
  std::error_code ec;
  const fs::path work_dir = fs::absolute(options.work_dir, ec);
  if (ec) return fail(kestrune::errno_text(ec.value()));
  auto slot = create_slot(work_dir);
  if (!slot) return fail(slot.error());

  // Extraction reads only the commit and the platform; the name is kept
  // for what the record says, the rest stays empty.
  agent_update::Release release;
  release.commit = options.commit;
  release.filename = options.archive.filename().string();
  release.platform = options.platform;
  if (auto extracted = agent_update::extract(options.archive, *slot, release); !extracted)
    return fail(extracted.error());
  // This check and the signatures come right after extraction, before the slot's content is hashed
  // or its executable started.
  if (auto owned = agent_update::require_owned_position(*slot); !owned) return fail(owned.error());
  if (options.verify_signatures) {
    if (auto signed_ok = agent_update::verify_agent_signatures(*slot); !signed_ok) return fail(signed_ok.error());
  }

  // The table is filled before the managed run, so it describes what extraction wrote and not what
  // a running Agent may have added.
  DigestTable digests;
  if (auto walked = collect_extracted_digests::walk(*slot, *slot, digests); !walked) return fail(walked.error());
  if (auto complete = verify_tar_completeness(options.archive, options.commit, options.platform, digests); !complete)
    return fail(complete.error());
  if (auto claude = verify_claude_manifest_extracted(*slot, digests); !claude) return fail(claude.error());

  const fs::path agent = *slot / main_executable;
  auto declared = agent_update::inspect(agent);
  if (!declared) return fail(declared.error());
  // The executable has to declare the very commit that was asked for. The comparison is exact, so
  // a shortened hash does not match its full form.
  if (declared->version.commit != options.commit)
    return fail(std::string(text_commit_mismatch_head) + declared->version.commit +
                std::string(text_commit_mismatch_mid) + options.commit);

  // The config has to be in the data root before the Agent starts, or that start would run without
  // the providers switched off.
  if (auto written = write_isolated_smoke_config(work_dir); !written) return fail(written.error());
  if (auto managed = run_managed_agent(work_dir, agent); !managed) return fail(managed.error());
  return report(options, digests);
}

namespace collect_extracted_digests {

// Fills `digests` with one entry for each regular file below `dir`, keyed by its path relative to
// `root`. `root` stays the same through the recursion, so a nested file is keyed
// "claudeworker/sdk/x" and not "x". On failure the table may be partly filled and should not be
// used.
Status walk(const fs::path& root, const fs::path& dir, DigestTable& digests) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // Both the constructor and increment report through `ec`; a failed step ends the loop, and the
  // check after it keeps a partial listing from passing as a full one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return fail(kestrune::errno_text(ec.value()));
  // A fixed order, so that the first offending entry is the same on every run.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    // symlink_status looks at the entry itself. With a status that follows links, a link to a
    // directory would be walked and the refusal below never reached.
    const auto status = fs::symlink_status(entry, ec);
    if (ec) return fail(kestrune::errno_text(ec.value()));
    if (fs::is_directory(status)) {
      if (auto walked = walk(root, entry, digests); !walked) return walked;
    } else if (fs::is_symlink(status)) {
      return fail(std::string(text_symlink) + entry.string());
    } else if (fs::is_regular_file(status)) {
      std::string relative = entry.lexically_relative(root).generic_string();
      if (!kestrune::text::is_utf8(relative)) return fail(std::string(text_non_utf8_path));
      std::replace(relative.begin(), relative.end(), '\\', '/');
      // The slot manifest is left out because verify_tar_completeness fails for a table entry that
      // has no counterpart in the archive. The whole relative path is compared, so a file of the
      // same name in a subdirectory is still recorded.
      if (relative == agent_update::slot_manifest_name) continue;
      auto digest = update::file_sha256(entry);
      if (!digest) return fail(digest.error());
      digests[relative] = kestrune::text::ascii_lower(*digest);
    }
  }
  return {};
}

}  // namespace collect_extracted_digests

// Compares names in both directions: a regular archive file must be in the table, and a table
// entry must come from the archive. Contents are not compared here, only paths.
Status verify_tar_completeness(const fs::path& archive, std::string_view commit, std::string_view platform,
                               const DigestTable& digests) {
  auto members = regular_members(archive);
  if (!members) return fail(members.error());
  const std::string versioned_main = "kestrune_" + std::string(platform) + "_" + std::string(commit);
  std::set<std::string> seen;
  for (const auto& member : *members) {
    const std::string name = normalized_member(member);
    // Skipped entries never reach `seen`, so if extraction did leave such a file in the slot, the
    // second loop reports it as unexpected.
    if (name.empty() || name == "." || name == archive_link_name || agent_update::is_deployment_file(name)) continue;
    // With platform "darwin-arm64" and commit "abc1234", the member
    // "./kestrune_darwin-arm64_abc1234" is looked up as "kestrune-agent". An error still names the
    // file as the archive has it.
    const std::string path = name == versioned_main ? std::string(main_executable) : name;
    if (!digests.contains(path)) return fail(std::string(text_omitted) + name);
    seen.insert(path);
  }
  // The table is ordered by path, so with several extra files the first in that order is named.
  for (const auto& [path, digest] : digests)
    if (!seen.contains(path)) return fail(std::string(text_unexpected_file) + path);
  return {};
}

// Holds the slot's Claude files against their own manifest, again in both directions. Entries of
// "bridge_files" are relative to claudeworker/, and keys of "files" to claudeworker/sdk/; both are
// brought to full slot paths before the lookup. The values in "files" are not used.
Status verify_claude_manifest_extracted(const fs::path& slot, const DigestTable& digests) {
  // Nothing in a slot outgrows what extraction accepts in all.
  auto bytes = kestrune::read_file(slot / claude_manifest, agent_update::max_extracted_bytes);
  if (!bytes) return fail(kestrune::failure(text_manifest_read, bytes.error().text()));
  auto manifest = kestrune::json::parse(*bytes);
  if (!manifest) return fail(kestrune::failure(text_manifest_parse, manifest.error()));

  std::set<std::string> listed;
  // The key is looked up only once it is known to exist; a manifest that is not an object, or
  // lacks the key, ends in the same error as one whose value is not an array.
  const Value* bridge =
      manifest->is_object() && manifest->contains("bridge_files") ? &(*manifest)["bridge_files"] : nullptr;
  if (bridge == nullptr || !bridge->is_array()) return fail(std::string(text_no_bridge_files));
  for (const auto& entry : *bridge) {
    if (!entry.is_string()) return fail(std::string(text_bridge_not_text));
    std::string path = std::string(claude_dir) + entry.get<std::string>();
    if (!digests.contains(path)) return fail(std::string(text_missing_bridge) + path);
    listed.insert(std::move(path));
  }
  // The manifest is known to be an object by now, because `bridge` would otherwise be null and the
  // method would have returned.
  const Value* files = manifest->contains("files") ? &(*manifest)["files"] : nullptr;
  if (files == nullptr || !files->is_object()) return fail(std::string(text_no_files));
  for (const auto& [key, value] : files->items()) {
    std::string path = std::string(claude_sdk_dir) + key;
    if (!digests.contains(path)) return fail(std::string(text_missing_sdk) + path);
    listed.insert(std::move(path));
  }
  // Only paths under claudeworker/ are held to the list. The manifest lies there as well, so it
  // passes only if "bridge_files" names it.
  for (const auto& [path, digest] : digests)
    if (path.starts_with(claude_dir) && !listed.contains(path)) return fail(std::string(text_unlisted_claude) + path);
  return {};
}

// The file is written under a temporary name that is handed over with the final one, and the
// failure text also covers a temporary file that could not be removed.
Status write_isolated_smoke_config(const fs::path& work_dir) {
  auto written =
      kestrune::write_private_file(work_dir / config_name, kestrune::private_temp_name(config_name), smoke_config);
  if (!written) return fail(kestrune::private_write_failure(written.error(), "failed to remove temporary config"));
  return {};
}

}  // namespace release_smoke
