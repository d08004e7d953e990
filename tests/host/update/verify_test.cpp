// Verification of a signed application archive: a real bundle of real
// programs, sealed by the test signer with an openssl-made chain, checked by
// the codesign, spctl, ditto and lipo stand-ins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/build_settings.hpp"
#include "support/fixture_cache.hpp"
#include "support/fixture_step.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"
#include "update/download.hpp"
#include "update/verify.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Verifies application bundles and archives against a manifest and an expected signing identity,
// mostly by spoiling one thing at a time and comparing the error text. The suite set-up makes the
// certificate chains and one sealed template; each test then gets its own copy, changes it, seals
// it again where the fault must lie elsewhere than in the seal, and runs the verification. The
// archive tests put a digest check and an extraction before that same verification. Sealing has to
// come after every change to a bundle that is meant to pass.
const std::string verify_arch(build_settings::architecture);
const std::string bundle_id(build_settings::expected_bundle_id);
const std::string team(build_settings::expected_team_id);
constexpr const char* app_name = "Kestrune Service.app";

// An ASSERT returns only from the function it stands in, so after a failure here the calling test
// is marked failed but runs on.
void must_run(const std::vector<std::string>& argv) {
  const auto ran = run_program(argv);
  ASSERT_EQ(ran.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << ran.err;
}

// The programs come from the build tree; the directory in KESTRUNE_STANDIN_DIR is another one and
// holds the root certificate they trust.
std::string standin(const std::string& name) { return (build_dir() / "standins" / name).string(); }

// What a bundle's Info.plist says; the defaults match the manifest.
struct Plist {
  std::string identifier = bundle_id;
  std::string executable = "Kestrune";
  std::string version = "2.4.0";
  // The blanks are deliberate: the manifest says "0123abc" and the untouched bundle passes, so the
  // comparison has to ignore white space around the commit.
  std::string commit = " 0123abc ";
};

// Callers name just the field they want wrong, as in info_plist({.version = "2.4.1"}), and the
// others keep matching the manifest.
std::string info_plist(const Plist& p) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>" + p.identifier + "</string>\n"
         "<key>CFBundleExecutable</key><string>" + p.executable + "</string>\n"
         "<key>CFBundleShortVersionString</key><string>" + p.version + "</string>\n"
         "<key>LSMinimumSystemVersion</key><string>13.0</string>\n"
         "<key>KestruneCommit</key><string>" + p.commit + "</string>\n"
         "</dict>\n</plist>\n";
}

// One set-up for the build tree: the trusted chain and three others, and a
// sealed bundle every test copies.
class Verify : public ::testing::Test {
 public:
  // Runs once for Verify and once more for VerifyArchive, which inherits it, so every static set
  // here must stand being assigned again.
  static void SetUpTestSuite() {
    const fs::path good = signing_chain();
    chains_ = {{"good", good},
               {"other-team", signing_chain({"--team", "OTHER00001", "--root", good.string()})},
               {"no-marker", signing_chain({"--no-marker", "--root", good.string()})},
               {"self-made", signing_chain({"--name", "Self Made"})}};
    dir_ = new TempDir();
    fs::create_directories(*dir_ / "standins");
    fs::copy_file(good / "root.pem", *dir_ / "standins" / "root.pem");
    // The key covers the leaf certificate, the three programs, the libraries and the signer, so a
    // change to one of them builds a new bundle and not a stale hit. On a miss the callback seals
    // with the good chain, so chains_ must be filled before this call.
    template_ = cached("verify test bundle " + read_file(good / "leaf.pem"),
                       input_fingerprint({gui_program(), hostd_program(), test_program("kestrune_cli")}) +
                           build_libraries_fingerprint() + signer_inputs(),
                       [](const fs::path& dir) { make_template(dir / app_name); });
  }
  static void TearDownTestSuite() { delete dir_; }

  // Builds the bundle from the inside out and seals it last, since a file changed after sealing
  // fails the signature check.
  static void make_template(const fs::path& app) {
    fs::create_directories(app / "Contents" / "MacOS" / "bin");
    fs::create_directories(app / "Contents" / "Resources");
    write_tree_file(app / "Contents" / "Info.plist", info_plist({}));
    write_tree_file(app / "Contents" / "PkgInfo", "APPL????");
    write_tree_file(app / "Contents" / "Resources" / "readme.txt", "resources");
    // The real programs without their debug sections: they still run, and
    // every seal and check hashes a sixth of the bytes.
    const std::pair<fs::path, fs::path> programs[] = {
        {gui_program(), app / "Contents" / "MacOS" / "Kestrune"},
        {hostd_program(), app / "Contents" / "MacOS" / "kestrune-desktop-hostd"},
        {test_program("kestrune_cli"), app / "Contents" / "MacOS" / "bin" / "kestrune"}};
    for (const auto& [from, to] : programs)
      run_or_throw({"objcopy", "--strip-debug", from.string(), to.string()}, "verify test bundle");
    seal(app, "good");
  }

  // An unknown name throws from at(), where operator[] would add an empty path and carry on.
  static std::string chain(const std::string& name) { return chains_.at(name).string(); }

  // Seals the three executables and then the bundle with a chain, or ad hoc,
  // in one run of the signer.
  static void seal(const fs::path& app, const std::string& with) {
    const fs::path macos = app / "Contents" / "MacOS";
    // The bundle comes last because its seal covers the programs inside. It shares its identifier
    // with the main executable, while the other two carry the suffixes ".hostd" and ".cli".
    seal_with({{macos / "Kestrune", bundle_id},
               {macos / "kestrune-desktop-hostd", bundle_id + ".hostd"},
               {macos / "bin" / "kestrune", bundle_id + ".cli"},
               {app, bundle_id}},
              with);
  }

  // Seals one file or bundle as `id` with a chain, or ad hoc.
  static void seal_one(const fs::path& path, const std::string& id, const std::string& with) {
    seal_with({{path, id}}, with);
  }

  static void seal_with(const SealParts& parts, const std::string& with) {
    // "adhoc" is a reserved word here and not a key of chains_, as an ad-hoc seal has no
    // certificate.
    if (with == "adhoc")
      seal_parts_adhoc(parts, "verify test seal");
    else
      seal_parts(chain(with), parts, "verify test seal");
  }

  // A program beside the three, sealed with the right team and the bundle's
  // identifier by `with` (or ad hoc), then the bundle sealed again.
  static void add_nested_program(const fs::path& app, const std::string& with) {
    const fs::path helper = app / "Contents" / "MacOS" / "helper";
    fs::copy_file(test_program("kestrune_cli"), helper);
    seal_one(helper, bundle_id, with);
    // Always the good chain, whatever sealed the helper: the bundle's own seal is then valid and
    // covers the new file, which leaves the helper's signature as the only fault.
    seal_one(app, bundle_id, "good");
  }

  Verify() : standins_("KESTRUNE_STANDIN_DIR", (*dir_ / "standins").string()) {
    // Each test changes this private copy; writing to the template would spoil it for the other
    // tests and for later runs that take it from the cache.
    fs::copy(template_, work_ / "x", fs::copy_options::recursive);
  }

  fs::path app() const { return work_ / "x" / app_name; }
  fs::path macos() const { return app() / "Contents" / "MacOS"; }
  // Agrees with the default Info.plist. The digest is only a filler that verify_extracted_app does
  // not compare with anything here; manifest_of puts the real one in for the archive tests.
  update::UpdateManifest manifest() const {
    update::UpdateManifest m;
    m.version = "2.4.0";
    m.arch = verify_arch;
    m.commit = "0123abc";
    m.sha256 = std::string(64, 'a');
    return m;
  }
  // The build's architecture serves as both the manifest's and the device's, so the architecture
  // checks agree unless a test sets them apart.
  kestrune::Result<update::ArchiveFacts> verify() const {
    return update::verify_extracted_app(manifest(), app(), verify_arch, update::ExpectedIdentity{team, bundle_id});
  }
  // Runs the whole verification anew at each call, on the bundle as it is at that moment.
  std::string failure() const { return error_of(verify()); }

  static std::map<std::string, fs::path> chains_;
  // The sealed bundle, read-only.
  static fs::path template_;
  // The stand-ins' directory, trusting the good chain.
  static TempDir* dir_;
  ScopedEnv standins_;
  TempDir work_;
};

std::map<std::string, fs::path> Verify::chains_;
fs::path Verify::template_;
// Null until SetUpTestSuite has run; the constructor dereferences it, so no fixture can be made
// earlier.
TempDir* Verify::dir_ = nullptr;

TEST_F(Verify, a_signed_bundle_verifies_and_reports_its_facts) {
  auto facts = verify();
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->version, "2.4.0");
  EXPECT_EQ(facts->architectures, verify_arch);
  EXPECT_EQ(facts->signature, "Developer ID Application: Kestrune Test Signing (" + team + ")");
  EXPECT_EQ(facts->team_id, team);
  // The sealed programs still run.
  EXPECT_EQ(run_program({(macos() / "bin" / "kestrune").string(), "--version"}).exit_code, 0);
  // A program that starts after sealing shows that the signature was added without damage to the
  // executable.
  EXPECT_EQ(run_program({(macos() / "kestrune-desktop-hostd").string(), "--version"}).exit_code, 0);
}

TEST_F(Verify, each_signing_fault_fails_with_its_text) {
  // The three texts tell the stages apart: a signature that does not verify, a valid one that
  // misses the official requirement, and one that only the final assessment rejects.
  const std::string unsatisfied = "update archive does not satisfy official Developer ID signature requirement: ";
  const std::string broken = "update archive signature verification failed: codesign exited with (exit status: 1): ";
  const std::string assessed = "/usr/sbin/spctl verification failed (exit status: 3): " + app().string() + ": rejected";
  struct Case {
    std::string name;
    std::function<void(const Verify&)> spoil;
    std::string expected;
  };
  // With "wrong team" the chain ends at the trusted root, so the signature verifies and the
  // requirement fails. With "self-made root" it fails a stage earlier, as nothing vouches for that
  // root.
  const Case cases[] = {
      {"wrong team", [](const Verify& t) { seal(t.app(), "other-team"); }, unsatisfied},
      {"missing marker", [](const Verify& t) { seal(t.app(), "no-marker"); }, unsatisfied},
      {"self-made root", [](const Verify& t) { seal(t.app(), "self-made"); }, broken},
      {"ad-hoc seal", [](const Verify& t) { seal(t.app(), "adhoc"); }, unsatisfied},
      {"changed after signing",
       [](const Verify& t) { write_tree_file(t.app() / "Contents" / "Resources" / "readme.txt", "changed"); }, broken},
      {"extra unsigned executable",
       [](const Verify& t) {
         // The helper is copied without a seal and the bundle is then sealed around it, so the
         // bundle's list of files is right and the failure comes from the helper.
         fs::copy_file(test_program("kestrune_cli"), t.macos() / "helper");
         seal_one(t.app(), bundle_id, "good");
       },
       broken},
      {"unsigned bundle", [](const Verify& t) { fs::remove_all(t.app() / "Contents" / "_CodeSignature"); }, broken},
      // A program inside that the four requirement checks do not name: its
      // seal is valid, so only the assessment sees it is no Developer ID code.
      {"nested program of the right team without the markers",
       [](const Verify& t) { add_nested_program(t.app(), "no-marker"); }, assessed},
      {"nested program sealed ad hoc", [](const Verify& t) { add_nested_program(t.app(), "adhoc"); }, assessed},
  };
  for (const Case& c : cases) {
    // A spoiled bundle stays spoiled, so each case starts from a new copy; the first pass throws
    // away the one the constructor made.
    fs::remove_all(work_ / "x");
    fs::copy(template_, work_ / "x", fs::copy_options::recursive);
    c.spoil(*this);
    EXPECT_TRUE(failure().starts_with(c.expected)) << c.name << ": " << failure();
  }
}

// None of these cases seals the bundle again, so their signatures are broken too. That the
// specific text appears and not the signature error shows that these checks run first; moving the
// signature check ahead of them would change the expected errors.
TEST_F(Verify, bundle_checks_in_order) {
  struct Case {
    std::string name;
    std::function<void(const Verify&)> spoil;
    std::string expected;
  };
  const Case cases[] = {
      {"no bundle", [](const Verify& t) { fs::remove_all(t.app()); }, "update archive is missing Kestrune Service.app"},
      {"bundle identifier",
       [](const Verify& t) { write_tree_file(t.app() / "Contents" / "Info.plist", info_plist({.identifier = "org.other"})); },
       "update archive bundle ID org.other does not match expected " + bundle_id},
      {"main executable",
       [](const Verify& t) {
         // Names a program that does exist in the bundle, so the refusal is about the name and not
         // about a missing file.
         write_tree_file(t.app() / "Contents" / "Info.plist", info_plist({.executable = "kestrune-desktop-hostd"}));
       },
       "update archive main executable is not Kestrune"},
      {"version",
       [](const Verify& t) { write_tree_file(t.app() / "Contents" / "Info.plist", info_plist({.version = "2.4.1"})); },
       "update archive version 2.4.1 does not match metadata 2.4.0"},
      {"commit",
       [](const Verify& t) { write_tree_file(t.app() / "Contents" / "Info.plist", info_plist({.commit = "0123abd"})); },
       "update archive commit does not match metadata"},
      {"hard link",
       [](const Verify& t) {
         // Both names still exist and hold a valid program, so only a comparison of the files'
         // identity can notice that they are one.
         fs::remove(t.macos() / "kestrune-desktop-hostd");
         fs::create_hard_link(t.macos() / "Kestrune", t.macos() / "kestrune-desktop-hostd");
       },
       "update archive components are missing or share the same physical file"},
      {"symlinked executable",
       [](const Verify& t) {
         fs::remove(t.macos() / "bin" / "kestrune");
         // The target is relative to bin, so it leads to MacOS/Kestrune: the path resolves, but to
         // a file already counted as another component.
         fs::create_symlink("../Kestrune", t.macos() / "bin" / "kestrune");
       },
       "update archive components are missing or share the same physical file"},
      {"missing executable", [](const Verify& t) { fs::remove(t.macos() / "Kestrune"); },
       "update archive is missing required executable: Kestrune: No such file or directory"},
      {"not a program", [](const Verify& t) { write_tree_file(t.macos() / "bin" / "kestrune", "#!/bin/sh\n"); },
       "failed to read architecture of component bin/kestrune"},
      {"top-level file", [](const Verify& t) { write_tree_file(t.app() / "README", "x"); },
       "disallowed top-level entry in update archive: README"},
      {"bin is a file",
       [](const Verify& t) {
         // The program is moved aside first because fs::remove does not delete a directory that
         // still has entries. With a plain file named bin, looking up bin/kestrune gives "Not a
         // directory" and not "No such file or directory".
         fs::rename(t.macos() / "bin" / "kestrune", t.macos() / "kestrune-cli");
         fs::remove(t.macos() / "bin");
         write_tree_file(t.macos() / "bin", "x");
       },
       "failed to inspect component: bin/kestrune: Not a directory"},
      {"set-gid file", [](const Verify& t) { ::chmod((t.app() / "Contents" / "PkgInfo").c_str(), 02644); },
       "unsafe permissions on update archive entry: Contents/PkgInfo"},
      {"world-writable", [](const Verify& t) { ::chmod((t.app() / "Contents" / "Resources").c_str(), 0777); },
       "unsafe permissions on update archive entry: Contents/Resources"},
      {"resource symlink",
       [](const Verify& t) { fs::create_symlink("readme.txt", t.app() / "Contents" / "Resources" / "link"); },
       "symlinks are not allowed in update archive: Contents/Resources/link"},
      {"resource hard link",
       [](const Verify& t) {
         // The expected text stops at "Contents/" because the file now has two names, and the
         // order in which a directory is read decides which of them is reported.
         fs::create_hard_link(t.app() / "Contents" / "PkgInfo", t.app() / "Contents" / "Resources" / "pkg");
       },
       "hardlinks are not allowed in update archive: Contents/"},
  };
  for (const Case& c : cases) {
    fs::remove_all(work_ / "x");
    fs::copy(template_, work_ / "x", fs::copy_options::recursive);
    c.spoil(*this);
    // Compares only the beginning, so an expected text may leave out a tail that varies, such as a
    // path or a tool's message.
    EXPECT_TRUE(failure().starts_with(c.expected)) << c.name << ": " << failure();
  }
}

// A universal program the architecture tool reads as x86_64 and arm64: the
// header of a two-slice fat file, then filler.
void write_universal(const fs::path& path) {
  // The lengths are given because the pieces contain zero bytes, at which a string made from the
  // bare literal would end. The header comes to 8 + 2 * 20 = 48 bytes, and the filler brings the
  // file to 112.
  std::string bytes = std::string("\xca\xfe\xba\xbe", 4) + std::string("\0\0\0\x02", 4);
  for (const char* cpu : {"\x01\0\0\x07", "\x01\0\0\x0c"}) bytes += std::string(cpu, 4) + std::string(16, '\0');
  write_tree_file(path, bytes + std::string(64, 'x'));
}

TEST_F(Verify, the_device_architecture_must_be_the_manifests_and_every_programs) {
  const update::ExpectedIdentity identity{team, bundle_id};
  // A manifest that agrees with the device gets past the first comparison, so the next failure
  // comes from the programs themselves.
  auto on_arm = manifest();
  on_arm.arch = "arm64";
  // Here the manifest and the device disagree, which is reported before a program is named.
  EXPECT_EQ(error_of(update::verify_extracted_app(manifest(), app(), "arm64", identity)),
            "update archive architecture " + verify_arch + " does not match current device arm64");
  // The first program the device cannot run names the check.
  EXPECT_EQ(error_of(update::verify_extracted_app(on_arm, app(), "arm64", identity)),
            "component Kestrune architecture " + verify_arch + " does not match current device arm64");
  // Programs built for both run on either.
  for (const char* name : {"Kestrune", "kestrune-desktop-hostd", "bin/kestrune"}) write_universal(macos() / name);
  // Replacing the three programs broke their seals and the bundle's, so everything is sealed again
  // before a pass can be expected.
  seal(app(), "good");
  auto facts = update::verify_extracted_app(on_arm, app(), "arm64", identity);
  ASSERT_TRUE(facts) << facts.error();
  // A program for several architectures reports them all, separated by a blank, and the device has
  // to match just one.
  EXPECT_EQ(facts->architectures, "x86_64 arm64");
}

// Calls the walk directly, because the full verification would stop at the missing bin/kestrune
// before it got there.
TEST_F(Verify, entry_walk_holds_fixed_paths_to_their_type) {
  fs::remove_all(macos() / "bin");
  write_tree_file(macos() / "bin", "x");
  // The walk adds to the caller's counter and does not reset it, so it has to be zeroed before
  // each new walk.
  std::size_t counter = 0;
  EXPECT_EQ(error_of(update::verify_dir_entries(app(), app(), counter)),
            "update archive entry type violates contract: Contents/MacOS/bin");
  fs::remove(app() / "Contents" / "PkgInfo");
  fs::create_directory(app() / "Contents" / "PkgInfo");
  // The first violation is mended before the second is tested; with both present, the order in
  // which the directory is read would decide the message. The empty bin is enough, as the walk
  // looks at the type of entries and not at missing programs.
  fs::remove(macos() / "bin");
  fs::create_directory(macos() / "bin");
  counter = 0;
  EXPECT_EQ(error_of(update::verify_dir_entries(app(), app(), counter)),
            "update archive entry type violates contract: Contents/PkgInfo");
}

TEST_F(Verify, entry_walk_admits_4096_entries_and_refuses_the_next) {
  std::size_t counter = 0;
  ASSERT_TRUE(update::verify_dir_entries(app(), app(), counter));
  // Measured and not written down as a number, so the test still holds when the template gains or
  // loses a file.
  const std::size_t present = counter;
  const fs::path extra = app() / "Contents" / "Resources" / "many";
  fs::create_directories(extra);
  // The extra 1 stands for the directory "many" itself. If 12 entries were present, i would run
  // from 0 to 4082 and make 4083 files: 12 + 1 + 4083 = 4096.
  for (std::size_t i = 0; i + present + 1 < update::max_bundle_entries; ++i) write_tree_file(extra / std::to_string(i), "");
  counter = 0;
  EXPECT_TRUE(update::verify_dir_entries(app(), app(), counter));
  // The limit is inclusive: exactly this many entries pass, and the one file added next is
  // refused.
  EXPECT_EQ(counter, update::max_bundle_entries);
  write_tree_file(extra / "one-more", "");
  counter = 0;
  EXPECT_EQ(error_of(update::verify_dir_entries(app(), app(), counter)),
            "update archive entry count exceeds safety limit");
}

TEST_F(Verify, minimum_system_and_identity_rules) {
  EXPECT_TRUE(update::validate_minimum_macos("13.0", "14.0"));
  // Two or three numeric parts are accepted; the loop below shows that one part, four parts or a
  // letter are not.
  EXPECT_TRUE(update::validate_minimum_macos("13.0.1", "14.0"));
  for (const char* bad : {"13", "13.0.1.2", "13.x"})
    EXPECT_EQ(error_of(update::validate_minimum_macos(bad, "14.0")),
              "update archive minimum macOS version " + std::string(bad) + " has invalid format");
  // The device is new enough for 12.7, so this failure comes from the fixed floor of 13.0 and not
  // from the comparison with the running system.
  EXPECT_EQ(error_of(update::validate_minimum_macos("12.7", "14.0")),
            "update archive minimum macOS version 12.7 is below supported floor 13.0");
  EXPECT_EQ(error_of(update::validate_minimum_macos("15.0", "14.2")),
            "current macOS 14.2 is below update archive minimum macOS 15.0");
  {
    // A variable holding only blanks counts as not set, and the result is an error, not a default
    // team. The block ends this setting before the next one is made.
    ScopedEnv blank("KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "   ");
    EXPECT_EQ(error_of(update::ExpectedIdentity::from_env()),
              "expected developer team (KESTRUNE_DESKTOP_EXPECTED_TEAM_ID) is not configured; formal update failed "
              "closed");
  }
  // Nine characters, one short of a team ID. Reading the environment accepts it; the format is
  // refused only when the identity is used for a requirement.
  ScopedEnv short_team("KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "ABCDEFGHI");
  auto identity = update::ExpectedIdentity::from_env();
  ASSERT_TRUE(identity);
  EXPECT_EQ(error_of(update::check_component_requirement(app(), *identity)), "invalid signing identity format");
  EXPECT_EQ(error_of(update::check_team_requirement(app(), "abc")), "invalid signing team ID format");
  // The team requirement can be checked on a single program, apart from the bundle around it.
  EXPECT_TRUE(update::check_team_requirement(macos() / "Kestrune", team));
}

TEST_F(Verify, details_of_a_signature) {
  const auto details = update::codesign_details(app());
  EXPECT_EQ(details.identifier, bundle_id);
  EXPECT_EQ(details.team_id, team);
  EXPECT_FALSE(details.adhoc);
  // Sealing again replaces the earlier signature, so the second reading finds no trace of the
  // team's.
  seal(app(), "adhoc");
  const auto adhoc = update::codesign_details(app());
  EXPECT_TRUE(adhoc.adhoc);
  EXPECT_EQ(adhoc.signature(), "adhoc");
  // The details come back as a plain value, not a result, so a path that does not exist shows up
  // as "unknown" and not as an error.
  EXPECT_EQ(update::codesign_details(work_ / "nothing").signature(), "unknown");
}

TEST_F(Verify, install_modes_are_normalised) {
  ::chmod((app() / "Contents" / "Resources" / "readme.txt").c_str(), 0755);
  fs::copy_file(test_program("kestrune_cli"), macos() / "extra");
  ::chmod((macos() / "extra").c_str(), 0700);
  write_tree_file(macos() / "data", "x");
  ::chmod((macos() / "data").c_str(), 0600);
  ::chmod((macos() / "Kestrune").c_str(), 0500);
  // Place counts as well as the earlier mode: readme.txt goes from 0755 to 0644 because it is a
  // resource, while the program "extra" beside the main executable goes from 0700 to 0755. The
  // plain file "data" in that same directory ends at 0644.
  ASSERT_TRUE(update::normalize_install_modes(app(), app()));
  const auto mode = [](const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // The mask keeps the set-user, set-group and sticky bits, so one of those left behind would
    // fail the comparison too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(app() / "Contents" / "Resources" / "readme.txt"), 0644u);
  EXPECT_EQ(mode(macos() / "extra"), 0755u);
  EXPECT_EQ(mode(macos() / "data"), 0644u);
  EXPECT_EQ(mode(macos() / "Kestrune"), 0755u);
  EXPECT_EQ(mode(app() / "Contents" / "Resources"), 0755u);
  EXPECT_EQ(update::relative_entry(app(), macos() / "bin"), "Contents/MacOS/bin");
  // A path that is not below the root comes back unchanged, without a chain of "..".
  EXPECT_EQ(update::relative_entry("/a/b", "/c/d"), "/c/d");
}

// The archive: digest, extraction and the hostile zips of Go's test data.
class VerifyArchive : public Verify {
 protected:
  fs::path zip_of_app() const {
    const fs::path zip = work_ / "app.zip";
    // With --keepParent the archive holds the application directory itself, which is where run()
    // looks for it after extraction.
    must_run({standin("ditto"), "-c", "-k", "--keepParent", app().string(), zip.string()});
    return zip;
  }
  static std::string go_zip(const std::string& name) {
    return "/usr/share/go-1.19/src/archive/zip/testdata/" + name;
  }
  // Takes digest and size from the zip at hand, so the first check passes and the test reaches the
  // later steps. The file must exist, since the digest is used without a look at the result.
  update::UpdateManifest manifest_of(const fs::path& zip) const {
    auto m = manifest();
    m.sha256 = *update::file_sha256(zip);
    m.size = fs::file_size(zip);
    return m;
  }
  // Digest, extraction and verification, as the install transaction runs them.
  std::string run(const fs::path& zip, const update::UpdateManifest& m) const {
    // The digest is compared before anything is unpacked. Each step returns its own error, so an
    // empty string means that all three passed.
    if (auto digest = update::check_archive_digest(m, zip); !digest) return digest.error();
    const fs::path out = work_ / "extracted";
    // A test may call this more than once, and files left from an earlier archive would otherwise
    // mix with the new ones.
    fs::remove_all(out);
    if (auto extracted = update::extract_archive(zip, out); !extracted) return extracted.error();
    return error_of(
        update::verify_extracted_app(m, out / app_name, verify_arch, update::ExpectedIdentity{team, bundle_id}));
  }
};

TEST_F(VerifyArchive, a_signed_archive_round_trips_and_the_digest_guards_it) {
  const fs::path zip = zip_of_app();
  auto m = manifest_of(zip);
  // The digest is made upper case and still has to match, so the comparison must ignore case.
  for (char& c : m.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(run(zip, m), "");
  auto wrong = m;
  // Swaps one valid hexadecimal digit for another, so the text keeps its form and only its value
  // is wrong.
  wrong.sha256[0] = wrong.sha256[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(run(zip, wrong), "update archive digest does not match metadata");
  auto sized = m;
  *sized.size += 1;
  // The digest is right here, so the size has to be compared on its own. The message gives the
  // file's real size first and the manifest's second.
  EXPECT_EQ(run(zip, sized), "update archive size " + std::to_string(*m.size) + " does not match metadata " +
                                 std::to_string(*sized.size));
  EXPECT_EQ(run(work_ / "none.zip", m), "update archive does not exist: " + (work_ / "none.zip").string());
}

TEST_F(VerifyArchive, hostile_zips_fail_before_or_at_the_bundle_checks) {
  struct Case {
    std::string zip;
    std::string expected;
  };
  // Extraction refuses what could write outside; what extracts is no bundle.
  const Case cases[] = {{"dupdir.zip", "failed to extract update archive"},
                        {"symlink.zip", "update archive is missing Kestrune Service.app"},
                        {"unix.zip", "update archive is missing Kestrune Service.app"},
                        {"test-trailing-junk.zip", "update archive is missing Kestrune Service.app"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::exists(go_zip(c.zip))) << "install golang-1.19-src";
    const fs::path copy = work_ / c.zip;
    fs::copy_file(go_zip(c.zip), copy, fs::copy_options::overwrite_existing);
    // Each manifest is made from the very zip it goes with, so none of these archives is stopped
    // by the digest.
    EXPECT_EQ(run(copy, manifest_of(copy)), c.expected) << c.zip;
  }
}

TEST_F(VerifyArchive, extraction_refuses_escaping_entries_and_writes_nothing_outside) {
  // The parent entry climbs one level above the extraction directory. The link kinds first store a
  // symbolic link, marked by the file mode in the upper 16 bits of external_attr, to the directory
  // given as third argument, and then a file whose path goes through it. The "./" spelling is the
  // same path with another text, so comparing names as written would miss it.
  const char* script = R"(
import sys, zipfile
out, kind = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w") as z:
    if kind == "absolute":
        z.writestr("/tmp/kestrune-escape", "x")
    elif kind == "parent":
        z.writestr("a/../../kestrune-escape", "x")
    else:
        link = zipfile.ZipInfo("link")
        link.external_attr = 0o120777 << 16
        z.writestr(link, sys.argv[3])
        z.writestr("./link/kestrune-escape" if kind == "dot-through-link" else "link/kestrune-escape", "x")
)";
  for (const char* kind : {"absolute", "parent", "through-link", "dot-through-link"}) {
    const fs::path zip = work_ / (std::string(kind) + ".zip");
    // Succeeds when the directory is already there, as it is from the second kind on.
    fs::create_directories(work_ / "outside");
    must_run({python(), "-c", script, zip.string(), kind, (work_ / "outside").string()});
    EXPECT_EQ(run(zip, manifest_of(zip)), "failed to extract update archive") << kind;
    EXPECT_FALSE(fs::exists(work_ / "outside" / "kestrune-escape")) << kind;
    // With "extracted" directly below the work directory, "a/../../kestrune-escape" would land
    // exactly here.
    EXPECT_FALSE(fs::exists(work_ / "kestrune-escape")) << kind;
    // The stand-in refuses on its own as well.
    const fs::path by_tool = work_ / "by-tool";
    // Emptied for each kind, so the tool's exit code cannot come from what an earlier kind left
    // behind.
    fs::remove_all(by_tool);
    const auto extracted = run_program({standin("ditto"), "-x", "-k", zip.string(), by_tool.string()});
    EXPECT_NE(extracted.exit_code, 0) << kind;
    EXPECT_FALSE(fs::exists(work_ / "outside" / "kestrune-escape")) << kind;
  }
}

}  // namespace
