// A 100 MiB signed update archive from the loopback download server: our
// download and its checks beside curl fetching the same file to disk and
// shasum over it. Ours runs as the product does, starting curl and shasum
// itself; the peer's curl and shasum run as processes of their own. The
// second figure adds extraction and the whole bundle verification (with the
// stand-in signing tools) to ours, to show what trusting the archive costs
// beyond fetching it.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "foundation/build_settings.hpp"
#include "process/command.hpp"
#include "update/download.hpp"
#include "update/verify.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 100 × 2^20 = 104,857,600 bytes, the size aimed at for the bundle's programs and payload
// together, before signing and zipping.
constexpr std::uint64_t archive_target_bytes = 100ull << 20;
constexpr int iterations_per_round = 3;
constexpr const char* app_name = "Kestrune Service.app";
const fs::path build_dir = KESTRUNE_BUILD_DIR;
const fs::path source_dir = KESTRUNE_SOURCE_DIR;
const std::string bundle_id(build_settings::expected_bundle_id);
const std::string team(build_settings::expected_team_id);

// Runs a set-up step to its end; any failure ends the program's set-up.
void must_run(const std::vector<std::string>& argv) {
  owned_command::Command command{fs::path(argv.front())};
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto output = command.output();
  // A command without a result and one with a failing exit status both throw. The message reads
  // argv.at(1), so callers pass at least one argument after the program.
  if (!output || !output->status.success())
    throw std::runtime_error(argv.front() + " " + argv.at(1) + " failed: " + (output ? output->err : output.error()));
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string info_plist() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>" + bundle_id + "</string>\n"
         "<key>CFBundleExecutable</key><string>Kestrune</string>\n"
         "<key>CFBundleShortVersionString</key><string>9.0.0</string>\n"
         "<key>LSMinimumSystemVersion</key><string>13.0</string>\n"
         "<key>KestruneCommit</key><string>0123abc</string>\n"
         "</dict>\n</plist>\n";
}

// Incompressible bytes, so the archive is as large as the bundle.
void write_random(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same payload bytes for the same size, so runs stay comparable.
  std::mt19937_64 random(42);
  // 65,536 words of 8 bytes make a 512 KiB block, refilled before each write so that no block is a
  // copy of the one before.
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    // The last block is cut to what is left: a size of 600,000 is written as 524,288 and then
    // 75,712 bytes.
    const auto bytes = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
    written += bytes;
  }
}

// The signed archive on the loopback server, made once for the whole run.
class Archive {
 public:
  // Each step uses what earlier ones left on disk: the chain signs the bundle, the signed bundle
  // is zipped, the server offers the zip, and the manifest describes it last. A step that throws
  // leaves no Archive behind.
  Archive() {
    const std::string signer = (source_dir / "tools/test_signer.py").string();
    must_run({KESTRUNE_PYTHON, signer, "chain", (root_ / "chain").string(), "--team", team});
    fs::create_directories(root_ / "standins");
    fs::copy_file(root_ / "chain/root.pem", root_ / "standins/root.pem");
    ::setenv("KESTRUNE_STANDIN_DIR", (root_ / "standins").c_str(), 1);

    const fs::path app = root_ / "src" / app_name;
    const fs::path macos = app / "Contents/MacOS";
    // Creates Contents and Contents/MacOS on the way, so the plain file writes and copies below
    // find their folders.
    fs::create_directories(macos / "bin");
    fs::create_directories(app / "Contents/Resources");
    write_text(app / "Contents/Info.plist", info_plist());
    write_text(app / "Contents/PkgInfo", "APPL????");
    fs::copy_file(build_dir / "kestrune-desktop", macos / "Kestrune");
    fs::copy_file(build_dir / "kestrune-desktop-hostd", macos / "kestrune-desktop-hostd");
    fs::copy_file(build_dir / "kestrune-desktop", macos / "bin/kestrune");
    const std::uint64_t programs =
        fs::file_size(macos / "Kestrune") + fs::file_size(macos / "kestrune-desktop-hostd") + fs::file_size(macos / "bin/kestrune");
    // The payload fills what the programs leave of the target. Capping their share at half keeps
    // the unsigned subtraction from wrapping: programs of 30 MiB leave a 70 MiB payload, while
    // programs of 120 MiB still get one of 50 MiB.
    write_random(app / "Contents/Resources/payload.bin", archive_target_bytes - std::min(programs, archive_target_bytes / 2));
    // The three programs, then the bundle, in one run of the signer.
    must_run({KESTRUNE_PYTHON, signer, "sign", (root_ / "chain").string(), bundle_id, (macos / "Kestrune").string(),
              bundle_id + ".hostd", (macos / "kestrune-desktop-hostd").string(), bundle_id + ".cli",
              (macos / "bin/kestrune").string(), bundle_id, app.string()});

    const fs::path server = root_ / "server";
    fs::create_directories(server / "www");
    // With --keepParent the bundle's own folder is the top entry of the zip, which is why ours()
    // looks for extracted / app_name.
    must_run({(build_dir / "standins/ditto").string(), "-c", "-k", "--keepParent", app.string(),
              (server / "www/a.zip").string()});
    must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              (server / "key.pem").string(), "-out", (server / "cert.pem").string(), "-days", "2", "-subj",
              "/CN=kestrune bench server", "-addext", "subjectAltName=IP:127.0.0.1"});
    ::setenv("CURL_CA_BUNDLE", (server / "cert.pem").c_str(), 1);
    // The first word after the script becomes $0, the port file, and the rest become "$@". Through
    // exec the server replaces the shell, so the process held here is the server itself.
    server_.emplace(std::vector<std::string>{"sh", "-c", "exec \"$@\" > \"$0\"", (server / "port").string(), KESTRUNE_PYTHON,
                                             (source_dir / "tests/fixtures/download_server.py").string(),
                                             (server / "cert.pem").string(), (server / "key.pem").string(), server.string()});
    std::string port;
    // A line read up to end of file has no newline yet, so a half-written port such as "54" is not
    // taken for the whole one. A file that does not exist yet also just means another try.
    bench::wait_for([&] {
      std::ifstream in(server / "port");
      return static_cast<bool>(std::getline(in, port)) && !in.eof();
    }, "the download server's port");

    const fs::path zip = server / "www/a.zip";
    // Version and commit repeat the values in info_plist(), so the manifest and the bundle
    // describe the same release.
    manifest_.version = "9.0.0";
    manifest_.arch = std::string(build_settings::architecture);
    manifest_.commit = "0123abc";
    manifest_.url = "https://127.0.0.1:" + port + "/a.zip";
    auto digest = update::file_sha256(zip);
    if (!digest) throw std::runtime_error(digest.error());
    manifest_.sha256 = *digest;
    manifest_.size = fs::file_size(zip);
  }

  [[nodiscard]] const update::UpdateManifest& manifest() const { return manifest_; }
  [[nodiscard]] fs::path path(const std::string& name) const { return root_ / name; }

 private:
  // Declared before server_ and therefore destroyed after it, so the folder the server works in
  // outlives the server's handle.
  bench::TempRoot root_;
  std::optional<bench::Process> server_;
  update::UpdateManifest manifest_;
};

const Archive& archive() {
  // Built on the first call, which both benchmarks make before their timed loops, so set-up stays
  // out of the figures.
  static const Archive made;
  return made;
}

// Our download and digest check; with `verify`, extraction and the whole
// verification of the bundle as well.
void ours(benchmark::State& state, bool verify) {
  const Archive& a = archive();
  const fs::path dest = a.path("ours/downloads/a.zip");
  const fs::path extracted = a.path("ours/extracted");
  for (auto _ : state) {
    const auto started = Clock::now();
    kestrune::Status done = update::download_archive_cancellable(a.manifest(), dest, nullptr);
    // Each step runs only if the one before succeeded, so the first error is the one reported.
    if (done) done = update::check_archive_digest(a.manifest(), dest);
    if (done && verify) done = update::extract_archive(dest, extracted);
    if (done && verify) {
      auto facts = update::verify_extracted_app(a.manifest(), extracted / app_name, build_settings::architecture,
                                                update::ExpectedIdentity{team, bundle_id});
      if (!facts) done = kestrune::fail(facts.error());
    }
    // Read before the clean-up, which therefore costs no measured time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!done) state.SkipWithError(done.error().c_str());
    // The next iteration starts with neither file nor tree in place. Removing a path that does not
    // exist is no error, as after a failure or without `verify`.
    fs::remove(dest);
    fs::remove_all(extracted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * *a.manifest().size));
}

// curl to disk, then shasum over the file.
void curl_shasum(benchmark::State& state) {
  const Archive& a = archive();
  const fs::path dest = a.path("peer/a.zip");
  // curl's -o does not create missing folders.
  fs::create_directories(dest.parent_path());
  for (auto _ : state) {
    const auto started = Clock::now();
    bench::Process({"curl", "--fail", "--location", "--silent", "--show-error", "-o", dest.string(), a.manifest().url})
        .wait();
    // The path arrives as $0, so the shell never parses it as script text.
    bench::Process({"sh", "-c", "exec shasum -a 256 \"$0\" > /dev/null", dest.string()}).wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    std::error_code ec;
    // On failure file_size returns the largest uintmax_t, so a missing file counts as a mismatch
    // too.
    if (fs::file_size(dest, ec) != *a.manifest().size) state.SkipWithError("curl did not fetch the whole archive");
    fs::remove(dest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * *a.manifest().size));
}

// The initializer registers both comparisons before main runs; the archive is not built until a
// benchmark starts.
const int registered = [] {
  const auto shape = [](benchmark::internal::Benchmark* b) {
    b->Iterations(iterations_per_round)->Unit(benchmark::kMillisecond);
  };
  bench::register_rounds("update_download_digest",
                         {{"ours", [](benchmark::State& s) { ours(s, false); }}, {"curl_shasum", curl_shasum}}, shape,
                         bench::Timing::manual);
  // The peer does the same work in both groups, so the gap between the two "ours" figures is the
  // cost of extraction and verification.
  bench::register_rounds("update_download_verify",
                         {{"ours", [](benchmark::State& s) { ours(s, true); }}, {"curl_shasum", curl_shasum}}, shape,
                         bench::Timing::manual);
  return 0;
}();

}  // namespace
