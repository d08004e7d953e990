#include "support/service_release.hpp"

#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/build_settings.hpp"
#include "foundation/version.hpp"
#include "support/download_server.hpp"
#include "support/fixture_cache.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"
#include "support/fixture_step.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Constants, not strings: tests build their own globals from these
// functions before this file's globals would be made.
constexpr std::string_view build_commit = build_settings::commit;
constexpr std::string_view release_bundle_id = build_settings::expected_bundle_id;
constexpr const char* ldd_program = "/usr/bin/ldd";

void run_step(const std::vector<std::string>& argv) { run_or_throw(argv, "service release fixture"); }

enum class Copy { always, only_with_record };

// One record of a program rewritten: its bytes as this build wrote them, and
// as the copy holds them.
struct Restamp {
  std::string from;
  std::string to;
};

// The records a copy of this build's programs is rewritten in: the commit
// record (the stamp marker followed by the commit, which is all a program
// reports its commit from) and the release record (its version and tag), so
// that the copy reports `commit` and the release `release` everywhere.
std::vector<Restamp> restamps_for(const std::string& commit, const std::string& release) {
  const auto record_text = [](const version::ReleaseRecord& record) { return std::string(record.begin(), record.end()); };
  const auto built = version::release_record(build_settings::version, build_settings::tag);
  const auto wanted = version::release_record(release, "v" + release);
  if (!built || !wanted)
    throw std::runtime_error("service release fixture: version \"" + release + "\" does not fit the release record");
  return {{std::string(version::commit_stamp_marker) + std::string(build_commit),
           std::string(version::commit_stamp_marker) + commit},
          {record_text(*built), record_text(*wanted)}};
}

// Copies `from` to `to` with each record of `restamps` rewritten; returns
// how many records there were. With `only_with_record`, a file without any
// record is not copied.
std::size_t copy_restamped(const fs::path& from, const fs::path& to, const std::vector<Restamp>& restamps,
                           Copy copy = Copy::always) {
  std::string bytes = read_file(from);
  if (bytes.empty()) throw std::runtime_error("service release fixture: cannot read " + from.string());
  std::size_t count = 0;
  for (const Restamp& stamp : restamps) {
    for (std::size_t at = bytes.find(stamp.from); at != std::string::npos; at = bytes.find(stamp.from, at + 1)) {
      bytes.replace(at, stamp.from.size(), stamp.to);
      ++count;
    }
  }
  if (count == 0 && copy == Copy::only_with_record) return 0;
  write_tree_file(to, bytes);
  fs::permissions(to, fs::perms(0755));
  return count;
}

// The libraries of this build that `program` loads (none where the layers
// are linked into the programs), as the dynamic loader resolves them.
std::vector<fs::path> build_libraries(const fs::path& program) {
  const RunResult listed = run_program({ldd_program, program.string()});
  if (listed.exit_code != 0)
    throw std::runtime_error("service release fixture: ldd " + program.string() + " failed: " + listed.err);
  const std::string tree = build_dir().string() + "/";
  std::vector<fs::path> libraries;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const auto start = arrow + 4;
    const std::string path = line.substr(start, line.find(" (", start) - start);
    if (path.starts_with(tree)) libraries.emplace_back(path);
  }
  return libraries;
}

}  // namespace

std::string other_commit(int by) {
  const std::string digits = "0123456789abcdef";
  std::string out(build_commit);
  for (char& c : out) c = digits[(digits.find(c) + static_cast<std::size_t>(by)) % 16];
  return out;
}

std::string next_version() {
  const std::string version(build_settings::version);
  const auto dot = version.rfind('.');
  const std::string head = dot == std::string::npos ? std::string() : version.substr(0, dot + 1);
  const std::string last = dot == std::string::npos ? version : version.substr(dot + 1);
  return head + std::to_string(std::stoi(last) + 1);
}

std::string service_info_plist(const std::string& version, const std::string& commit) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>" + std::string(release_bundle_id) + "</string>\n"
         "<key>CFBundleExecutable</key><string>Kestrune</string>\n"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "<key>LSMinimumSystemVersion</key><string>13.0</string>\n"
         "<key>KestruneCommit</key><string>" + commit + "</string>\n"
         "<key>KestruneBuiltAt</key><string>2030-01-01T00:00:00Z</string>\n"
         "</dict>\n</plist>\n";
}

void make_service_bundle(const fs::path& app, const std::string& version, const std::string& plist_commit,
                         const std::string& program_commit, const BundlePrograms& programs,
                         std::uint64_t payload_bytes) {
  // Rewriting in place keeps every offset in the programs only at the same
  // length.
  if (program_commit.size() != build_commit.size())
    throw std::runtime_error("service release fixture: commit \"" + program_commit + "\" is not as long as " +
                             std::string(build_commit));
  fs::create_directories(app / "Contents" / "Resources");
  write_tree_file(app / "Contents" / "Info.plist", service_info_plist(version, plist_commit));
  write_tree_file(app / "Contents" / "PkgInfo", "APPL????");
  const fs::path macos = app / "Contents" / "MacOS";
  const std::pair<fs::path, fs::path> copies[] = {{programs.hostd, macos / "kestrune-desktop-hostd"},
                                                  {programs.app, macos / "Kestrune"},
                                                  {programs.cli, macos / "bin" / "kestrune"}};
  const std::vector<Restamp> restamps = restamps_for(program_commit, version);
  std::size_t stamped = 0;
  std::set<fs::path> libraries;
  for (const auto& [from, to] : copies) {
    stamped += copy_restamped(from, to, restamps);
    for (const fs::path& library : build_libraries(from)) libraries.insert(library);
  }
  // Only the libraries that carry a record: the programs load the others
  // from the build tree, as the same library under the same name, so the
  // bundle stays a fifth of the size it would have with every library in it
  // and every update of the tests copies, seals, packs and verifies less.
  for (const fs::path& library : libraries)
    stamped += copy_restamped(library, app / "Contents" / "Frameworks" / library.filename(), restamps,
                              Copy::only_with_record);
  // Every program reports its commit and release from the records: a bundle
  // in which none was rewritten would report this build's.
  if (stamped == 0)
    throw std::runtime_error("service release fixture: the records of this build (commit " + std::string(build_commit) +
                             ") are in none of the bundle's programs and libraries");
  if (payload_bytes > 0) write_incompressible(app / "Contents" / "Resources" / "payload.bin", payload_bytes);
}

void seal_and_pack_service_bundle(const fs::path& app, const fs::path& chain, const fs::path& zip) {
  const fs::path macos = app / "Contents" / "MacOS";
  SealParts parts;
  // Nested code is sealed on its own before the bundle: each library under
  // its name, as a framework's library is.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(app / "Contents" / "Frameworks", ec))
    parts.emplace_back(entry.path(), entry.path().stem().string());
  const std::string id(release_bundle_id);
  parts.insert(parts.end(), {{macos / "Kestrune", id},
                             {macos / "kestrune-desktop-hostd", id + ".hostd"},
                             {macos / "bin" / "kestrune", id + ".cli"},
                             {app, id}});
  seal_parts(chain, parts, "service release fixture");
  run_step({(build_dir() / "standins" / "ditto").string(), "-c", "-k", "--keepParent", app.string(), zip.string()});
}

namespace {

// The key of a bundle of `programs` and what it is made from: the programs
// and the libraries they load, found again when any of them changes.
std::pair<std::string, std::string> bundle_key(const std::string& version, const std::string& plist_commit,
                                               const std::string& program_commit, const BundlePrograms& programs) {
  return {"service bundle, commit and release restamped, " + version + " " + plist_commit + " " + program_commit + " " + programs.hostd.string() +
              " " + programs.app.string() + " " + programs.cli.string(),
          input_fingerprint({programs.hostd, programs.app, programs.cli}) + build_libraries_fingerprint()};
}

}  // namespace

fs::path cached_service_bundle(const std::string& version, const std::string& plist_commit,
                               const std::string& program_commit, const BundlePrograms& programs) {
  const auto [what, inputs] = bundle_key(version, plist_commit, program_commit, programs);
  return cached(what, inputs, [&](const fs::path& dir) {
    make_service_bundle(dir, version, plist_commit, program_commit, programs);
  });
}

fs::path cached_service_release(const std::string& bundle_name, const std::string& version,
                                const std::string& plist_commit, const std::string& program_commit,
                                const BundlePrograms& programs, const fs::path& chain) {
  const auto [bundle, inputs] = bundle_key(version, plist_commit, program_commit, programs);
  // The leaf certificate tells one chain from another wherever it lies.
  const std::string leaf = read_file(chain / "leaf.pem");
  if (leaf.empty()) throw std::runtime_error("service release fixture: no leaf.pem in " + chain.string());
  const fs::path ditto = build_dir() / "standins" / "ditto";
  const fs::path dir = cached("service release " + bundle_name + " " + bundle + " " + leaf,
                              inputs + signer_inputs() + input_fingerprint({ditto}), [&](const fs::path& out) {
                                const fs::path app = out / "bundle" / bundle_name;
                                make_service_bundle(app, version, plist_commit, program_commit, programs);
                                seal_and_pack_service_bundle(app, chain, out / "release.zip");
                                fs::remove_all(out / "bundle");
                              });
  return dir / "release.zip";
}

void publish_service_release(const DownloadServer& server, const std::string& prefix, const std::string& version,
                             const std::string& commit, const fs::path& zip) {
  const std::string arch(build_settings::architecture);
  const std::string dir = prefix + "/service/" + arch + "/";
  const std::string name = "Kestrune_" + version + ".zip";
  const std::string bytes = read_file(zip);
  server.publish(dir + name, bytes);
  const RunResult digest = run_program({"/usr/bin/shasum", "-a", "256", zip.string()});
  if (digest.exit_code != 0) throw std::runtime_error("service release fixture: shasum failed: " + digest.err);
  const nlohmann::json manifest = {{"version", version},
                                   {"arch", arch},
                                   {"commit", commit},
                                   {"built_at", "2030-01-01T00:00:00Z"},
                                   {"url", server.origin() + "/" + dir + name},
                                   {"sha256", digest.out.substr(0, 64)},
                                   {"size", bytes.size()}};
  server.publish(dir + "latest.json", manifest.dump());
}

}  // namespace testsupport
