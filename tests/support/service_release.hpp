// Application bundles of another commit, made from this build's programs, and
// their signed releases on the loopback download server: what a Service
// update installs. A bundle holds the daemon, the application and the
// command-line tool, each a copy of a real program of this build with the
// records its commit and its release (version and tag) are read from
// rewritten inside it; where the layers are shared libraries, it also holds
// copies of those of the build's libraries the programs load that carry those
// records (Contents/Frameworks, found through the programs' own run path
// first), rewritten alike. So every program of the bundle reports the
// bundle's commit and version, as a release of that version would, and the
// build tree's programs keep theirs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class DownloadServer;

// The programs a bundle carries, as this build made them.
struct BundlePrograms {
  std::filesystem::path hostd;  // Contents/MacOS/kestrune-desktop-hostd
  std::filesystem::path app;    // Contents/MacOS/Kestrune
  std::filesystem::path cli;    // Contents/MacOS/bin/kestrune
};

// This build's commit with each hexadecimal digit moved by `by`: another
// commit of the same length.
std::string other_commit(int by);

// This build's version with its last number one higher: the release a
// newer bundle of this build names.
std::string next_version();

// A bundle's Info.plist naming `version` and `commit`.
std::string service_info_plist(const std::string& version, const std::string& commit);

// Lays out the bundle `app` of `version`: its Info.plist names
// `plist_commit`, and its programs (and their libraries) carry
// `program_commit` and report `version` (tag "v" and the version). `payload_bytes` adds incompressible bytes under
// Contents/Resources, as a large bundle has. Throws when a program cannot be
// copied or the commit record is in none of the copies.
void make_service_bundle(const std::filesystem::path& app, const std::string& version, const std::string& plist_commit,
                         const std::string& program_commit, const BundlePrograms& programs,
                         std::uint64_t payload_bytes = 0);

// Seals the bundle's three programs and the bundle itself with the test
// signer's `chain` and packs it into `zip` as a release archive.
void seal_and_pack_service_bundle(const std::filesystem::path& app, const std::filesystem::path& chain,
                                  const std::filesystem::path& zip);

// The bundle make_service_bundle lays out, made once for the build tree and
// made again when a program or library of the build changes: read-only, a
// test copies it where the update may change it.
std::filesystem::path cached_service_bundle(const std::string& version, const std::string& plist_commit,
                                            const std::string& program_commit, const BundlePrograms& programs);

// The release archive seal_and_pack_service_bundle packs from such a bundle
// named `bundle_name`, sealed with `chain`, made once for the build tree:
// read-only.
std::filesystem::path cached_service_release(const std::string& bundle_name, const std::string& version,
                                             const std::string& plist_commit, const std::string& program_commit,
                                             const BundlePrograms& programs, const std::filesystem::path& chain);

// Serves `zip` as release `version` of `commit` for this build's
// architecture, with its manifest `latest.json`, under "<prefix>/service/".
void publish_service_release(const DownloadServer& server, const std::string& prefix, const std::string& version,
                             const std::string& commit, const std::filesystem::path& zip);

}  // namespace testsupport
