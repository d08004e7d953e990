/*
 * Builds a test Agent release on disk and describes it as a download server would announce it.
 * Construction does all the work in a fixed order: lay out the slot tree as the options ask, seal
 * the native executables, then pack the tree and take the archive's digest. After that the object
 * is only read: `release` and `latest_txt` report the stored commit, build time and digest, and
 * `publish` copies the archive out. All releases in a process share one lazily made kit of signing
 * chains and stripped programs. A tool that fails to run or exits with an error surfaces as an
 * exception.
 */
#include "support/agent_release.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/build_settings.hpp"
#include "support/fixture_cache.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"
#include "support/fixture_step.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

void must_run(const std::vector<std::string>& argv) { run_or_throw(argv, "agent release fixture"); }

// What every release shares, made once for the build tree: the two chains
// (making one costs a dozen openssl runs) and the programs without their
// debug sections, so that sealing, packing and digesting handle a fraction
// of the bytes.
struct Kit {
  // The order of these members matters, since each initializer reads earlier ones: `other_chain`
  // needs the root of `trusted_chain`, and `agent` and `helper` need `programs`.
  fs::path trusted_chain = signing_chain({"--team", std::string(build_settings::expected_team_id)});
  // Issued under the trusted chain's root, so a seal from it differs by team and not by root.
  fs::path other_chain = signing_chain({"--team", "OTHER00001", "--root", trusted_chain.string()});
  fs::path programs = cached("agent release programs", input_fingerprint({test_agent_program()}), [](const fs::path& dir) {
    must_run({"objcopy", "--strip-debug", test_agent_program().string(), (dir / "kestrune-agent").string()});
    // The helper programs of a slot are real executables too: the Agent
    // without any symbols serves as one.
    must_run({"objcopy", "--strip-all", test_agent_program().string(), (dir / "helper").string()});
  });
  fs::path agent = programs / "kestrune-agent";
  fs::path helper = programs / "helper";
};

// Built on the first call and kept until the process exits. If building throws, nothing is kept
// and the next call tries again.
const Kit& kit() {
  static const Kit shared;
  return shared;
}

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Sets mode 0755 outright, so the umask and the source file's mode have no say in what tar
  // records.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

void write_plain(const fs::path& path, const std::string& bytes, bool executable) {
  write_tree_file(path, bytes);
  fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

std::string agent_id() { return std::string(build_settings::agent_signing_id); }

}  // namespace

// Seals one file after the fact, outside a release's own construction. It does not repack, so an
// archive made earlier keeps the bytes it had.
void seal_file(const fs::path& path, const std::string& identifier, AgentRelease::Seal seal) {
  switch (seal) {
    case AgentRelease::Seal::none:
      return;
    case AgentRelease::Seal::trusted:
      seal_parts(kit().trusted_chain, {{path, identifier}}, "agent release fixture");
      return;
    case AgentRelease::Seal::other_team:
      seal_parts(kit().other_chain, {{path, identifier}}, "agent release fixture");
      return;
  }
}

AgentRelease::AgentRelease(const fs::path& dir, std::string commit, std::string built_at, Options options)
    : commit_(std::move(commit)), built_at_(std::move(built_at)), options_(std::move(options)), tree_(dir / "tree") {
  // The tree directory must exist before anything is laid out, and `archive_` can be named here
  // because `filename` reads only the commit and the options, both already set. Sealing has to
  // come before packing, or the archive would carry unsealed programs.
  fs::create_directories(tree_);
  archive_ = dir / filename();
  lay_out();
  seal_all();
  pack();
}

AgentRelease::AgentRelease(const fs::path& dir, std::string commit, std::string built_at)
    : AgentRelease(dir, std::move(commit), std::move(built_at), Options{}) {}

std::string AgentRelease::filename() const { return agent_update::archive_filename(options_.platform, commit_); }

std::string AgentRelease::main_name() const { return "kestrune_" + options_.platform + "_" + commit_; }

void AgentRelease::lay_out() const {
  if (options_.main_binary) copy_program(kit().agent, tree_ / main_name());
  // Creating a symlink does not check its target, so a release without its main binary, or with an
  // odd `link_target`, still gets a dangling link instead of an error.
  if (options_.link) fs::create_symlink(options_.link_target.value_or(main_name()), tree_ / "kestrune");
  if (options_.coexist_info) write_coexist_info();
  if (options_.coexist_sleep_ms)
    write_plain(tree_ / "coexist-info.sleep-ms", std::to_string(*options_.coexist_sleep_ms), false);
  if (options_.session_viewer) copy_program(kit().helper, tree_ / "session-viewer");
  if (options_.imageworker) copy_program(kit().helper, tree_ / "imageworker" / "kestrune-imageworker");
  if (options_.claudeworker) write_claudeworker();
  // Extra files come after the standard pieces, so a native one at the same path replaces the
  // standard program.
  for (const File& file : options_.extra_files) {
    if (file.native)
      copy_program(kit().helper, tree_ / file.path);
    else
      write_plain(tree_ / file.path, file.bytes, file.executable);
  }
  // Random bytes: the archive is as large as the release, as with real
  // programs that gzip barely shrinks.
  if (options_.payload_bytes > 0) write_incompressible(tree_ / "payload.bin", options_.payload_bytes);
}

void AgentRelease::write_coexist_info() const {
  std::string text;
  if (options_.coexist_json) {
    // Taken verbatim and never parsed, so a test can put malformed JSON here.
    text = *options_.coexist_json;
  } else {
    const nlohmann::json info = {
        {"version",
         {{"tag", options_.tag},
          {"commit", options_.declared_commit.empty() ? commit_ : options_.declared_commit},
          {"build_time", built_at_}}},
        {"minimum_coexisting_version", options_.minimum_coexisting_version},
        {"service_interface_version", options_.service_interface_version},
        {"coexist_schema", options_.coexist_schema}};
    text = info.dump();
  }
  write_plain(tree_ / "coexist-info.json", text, false);
}

void AgentRelease::write_claudeworker() const {
  const fs::path worker = tree_ / "claudeworker";
  write_plain(worker / "bridge.js", "// the Claude bridge\n", false);
  write_plain(worker / "sdk" / "package.json", "{\"name\":\"sdk\"}\n", false);
  nlohmann::json bridge = nlohmann::json::array({"bridge.js"});
  if (options_.sdk_manifest_lists_itself) bridge.push_back("sdk-manifest.json");
  // With the defaults this gives `bridge_files` as ["bridge.js", "sdk-manifest.json"] and `files`
  // as {"package.json": "sha256"}. That last value is the literal word, not a computed digest.
  const nlohmann::json manifest = {{"bridge_files", bridge}, {"files", {{"package.json", "sha256"}}}};
  write_plain(worker / "sdk-manifest.json", manifest.dump(2), false);
}

void AgentRelease::seal_all() const {
  // One run of the signer for each chain: the files are sealed on their own,
  // so their order does not matter.
  SealParts trusted, other_team;
  // Sorts a file into the batch of its chain; a file with `Seal::none` joins neither and stays
  // unsealed.
  const auto add = [&](const fs::path& path, const std::string& identifier, Seal seal) {
    if (seal != Seal::none) (seal == Seal::trusted ? trusted : other_team).emplace_back(path, identifier);
  };
  // These conditions mirror those in `lay_out`: a program left out of the tree must not be handed
  // to the signer.
  if (options_.main_binary) add(tree_ / main_name(), agent_id(), options_.main_seal);
  if (options_.session_viewer) add(tree_ / "session-viewer", agent_id() + ".session-viewer", Seal::trusted);
  if (options_.imageworker)
    add(tree_ / "imageworker" / "kestrune-imageworker", agent_id() + ".imageworker", options_.imageworker_seal);
  for (const File& file : options_.extra_files)
    if (file.native) add(tree_ / file.path, agent_id() + ".extra", file.seal);
  // An empty batch is skipped, so the signer never runs without files.
  if (!trusted.empty()) seal_parts(kit().trusted_chain, trusted, "agent release fixture");
  if (!other_team.empty()) seal_parts(kit().other_chain, other_team, "agent release fixture");
}

void AgentRelease::pack() {
  // Sorted names and fixed owners make two packs of one tree list alike.
  must_run({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "-czf", archive_.string(), "-C",
            tree_.string(), "."});
  // Digested anew after each pack, because file times are not fixed and two packs of one tree can
  // differ in bytes.
  const RunResult digest = run_program({"sha256sum", archive_.string()});
  if (digest.exit_code != 0) throw std::runtime_error("agent release fixture: sha256sum failed: " + digest.err);
  // sha256sum prints 64 hexadecimal digits and then the file name; only the digits are kept.
  sha256_ = digest.out.substr(0, 64);
}

agent_update::Release AgentRelease::release(std::string_view base) const {
  std::string root(base);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return {.commit = commit_,
          .tag = options_.tag,
          .built_at = built_at_,
          .filename = filename(),
          .sha256 = sha256_,
          .platform = options_.platform,
          .url = root + "/agent/" + filename()};
}

std::string AgentRelease::latest_txt() const {
  std::string key = options_.platform;
  // Only the key names swap hyphens for underscores: a platform "x-y" gives the key
  // `filename_x_y`, while the file name in its value keeps "x-y".
  for (char& c : key)
    if (c == '-') c = '_';
  return "component: agent\ncommit: " + commit_ + "\ntag: " + options_.tag + "\nbuilt_at: " + built_at_ +
         "\nfilename_" + key + ": " + filename() + "\nsha256sum_" + key + ": " + sha256_ + "\n";
}

// May be called for several releases on one `www`: each writes the same `latest.txt`, so the last
// one published is the one announced, while archives of other commits stay beside it under their
// own names.
void AgentRelease::publish(const fs::path& www) const {
  fs::create_directories(www / "agent");
  write_file(www / "agent" / "latest.txt", latest_txt());
  fs::copy_file(archive_, www / "agent" / filename(), fs::copy_options::overwrite_existing);
}

// Copies only the root certificate, replacing an earlier one. The first call in a process also
// builds the kit, and so both chains.
void AgentRelease::trust(const fs::path& standin_dir) {
  fs::create_directories(standin_dir);
  fs::copy_file(kit().trusted_chain / "root.pem", standin_dir / "root.pem", fs::copy_options::overwrite_existing);
}

}  // namespace testsupport
