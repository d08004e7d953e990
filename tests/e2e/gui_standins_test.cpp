// The PlistBuddy, open and lsregister stand-ins, run as real programs.
#include <unistd.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "platform/tool_paths.hpp"
#include "process/gui_launch.hpp"
#include "support/fake_app.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testsupport::run_program;
using testsupport::TempDir;

namespace {

// {"CFBundleExecutable":"Fake","CFBundleShortVersionString":"2.3.4",
//  "Count":-5,"Flag":true,"Nested":{"Inner":"v"}} as a binary property list.
constexpr std::array<unsigned char, 164> binary_plist = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
    0x0a, 0x5f, 0x10, 0x12, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x45, 0x78, 0x65, 0x63, 0x75, 0x74,
    0x61, 0x62, 0x6c, 0x65, 0x5f, 0x10, 0x1a, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x53, 0x68, 0x6f,
    0x72, 0x74, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x53, 0x74, 0x72, 0x69, 0x6e, 0x67, 0x55, 0x43, 0x6f,
    0x75, 0x6e, 0x74, 0x54, 0x46, 0x6c, 0x61, 0x67, 0x56, 0x4e, 0x65, 0x73, 0x74, 0x65, 0x64, 0x54, 0x46, 0x61,
    0x6b, 0x65, 0x55, 0x32, 0x2e, 0x33, 0x2e, 0x34, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb, 0x09,
    0xd1, 0x0b, 0x0c, 0x55, 0x49, 0x6e, 0x6e, 0x65, 0x72, 0x51, 0x76, 0x08, 0x13, 0x28, 0x45, 0x4b, 0x50, 0x57,
    0x5c, 0x62, 0x6b, 0x6c, 0x6f, 0x75, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x77};

// Holds an escaped ampersand, a negative number, a flag and a nested dictionary, so each printed
// form in the cases below has a source. The flag and the nested entry are asked for in this form
// only.
const std::string xml_plist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleExecutable</key>\n  <string>Fake &amp; Co</string>\n"
    "  <key>Count</key>\n  <integer>-5</integer>\n"
    "  <key>Flag</key>\n  <true/>\n"
    "  <key>Nested</key>\n  <dict><key>Inner</key><string>v</string></dict>\n"
    "</dict>\n</plist>\n";

// The command after -c is one argument. A key may be a path with colons: "Nested:Inner" becomes
// "Print :Nested:Inner".
testsupport::RunResult plist_buddy(const std::string& key, const fs::path& file) {
  return run_program({std::string(platform::tools::plist_buddy), "-c", "Print :" + key, file.string()});
}

// The start record of the one fake application that ran on `root`.
std::optional<nlohmann::json> start_record(const fs::path& root) {
  // Returns the first record found, so it suits a root where just one copy has run. A root that
  // does not exist throws; an empty one gives nullopt.
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("fake-gui-") && name.ends_with(".json"))
      return nlohmann::json::parse(testsupport::read_file(entry.path()));
  }
  return std::nullopt;
}

// Compares the full NAME=value text, for variables that must arrive unchanged.
bool has_entry(const nlohmann::json& env, const std::string& entry) {
  const auto entries = env.get<std::vector<std::string>>();
  return std::ranges::find(entries, entry) != entries.end();
}

// Looks at the name alone, for variables that must be absent whatever their value.
bool has_name(const nlohmann::json& env, const std::string& name) {
  const auto entries = env.get<std::vector<std::string>>();
  return std::ranges::any_of(entries, [&](const std::string& e) { return e.starts_with(name + "="); });
}

}  // namespace

TEST(PlistBuddyStandin, prints_top_level_keys_of_xml_and_binary_lists) {
  TempDir dir;
  testsupport::write_file(dir / "xml.plist", xml_plist);
  // Built from the iterators, so zero bytes in the table are kept and the file gets its full
  // length.
  testsupport::write_file(dir / "bin.plist", std::string(binary_plist.begin(), binary_plist.end()));
  struct Case {
    std::string file;
    std::string key;
    std::string out;
  };
  // Values are printed bare with one line break, and &amp; comes out as a plain ampersand. A
  // dictionary prints as a block with its entries indented by four spaces. The same Count must
  // print alike from both formats.
  const std::vector<Case> cases = {
      {"xml.plist", "CFBundleExecutable", "Fake & Co\n"},
      {"xml.plist", "Count", "-5\n"},
      {"xml.plist", "Flag", "true\n"},
      {"xml.plist", "Nested:Inner", "v\n"},
      {"xml.plist", "Nested", "Dict {\n    Inner = v\n}\n"},
      {"bin.plist", "CFBundleExecutable", "Fake\n"},
      {"bin.plist", "CFBundleShortVersionString", "2.3.4\n"},
      {"bin.plist", "Count", "-5\n"},
  };
  for (const Case& c : cases) {
    const auto result = plist_buddy(c.key, dir / c.file);
    // The exit code is checked with the error text at hand, so a failed read is told apart from a
    // wrong value.
    EXPECT_EQ(result.exit_code, 0) << c.file << " " << c.key << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.file << " " << c.key;
  }
}

// Callers depend on where the tool writes: a missing key and an unreadable file are reported on
// stderr, a missing file on stdout. All of them exit with 1.
TEST(PlistBuddyStandin, fails_like_the_tool) {
  TempDir dir;
  testsupport::write_file(dir / "xml.plist", xml_plist);
  testsupport::write_file(dir / "junk.plist", "not a property list");
  auto missing_key = plist_buddy("KestruneCommit", dir / "xml.plist");
  EXPECT_EQ(missing_key.exit_code, 1);
  // Nothing may be printed on stdout for a missing key, or a caller could take the message for the
  // value.
  EXPECT_EQ(missing_key.out, "");
  EXPECT_EQ(missing_key.err, "Print: Entry, \":KestruneCommit\", Does Not Exist\n");
  auto missing_file = plist_buddy("CFBundleExecutable", dir / "none.plist");
  EXPECT_EQ(missing_file.exit_code, 1);
  EXPECT_EQ(missing_file.out, "File Doesn't Exist, Will Create: " + (dir / "none.plist").string() + "\n");
  auto junk = plist_buddy("CFBundleExecutable", dir / "junk.plist");
  EXPECT_EQ(junk.exit_code, 1);
  EXPECT_EQ(junk.err, "Error Reading File: " + (dir / "junk.plist").string() + "\n");
  // A call without -c fails as well, even though the file is a good list.
  EXPECT_EQ(run_program({std::string(platform::tools::plist_buddy), "-x", (dir / "xml.plist").string()}).exit_code,
            1);
}

TEST(OpenStandin, starts_the_bundle_detached_with_only_session_and_given_variables) {
  TempDir dir;
  const fs::path root = dir / "root";
  const fs::path state = dir / "standins";
  fs::create_directories(root);
  const fs::path bundle = testsupport::make_fake_app(dir.path(), "Fake");
  const std::vector<std::string> argv = {std::string(platform::tools::open),
                                         "-g",
                                         "-a",
                                         bundle.string(),
                                         "--env",
                                         "KESTRUNE_DESKTOP_DATA_ROOT=" + root.string(),
                                         "--env",
                                         "EXTRA=a=b c",
                                         "--args",
                                         "--background"};
  // The caller's output pipes close when open returns: run_program reads
  // them to their end, so it would hang on a child that kept them.
  const auto result = run_program(argv, {"KESTRUNE_STANDIN_DIR=" + state.string(), "SSH_TTY=/dev/pts/9",
                                         "KESTRUNE_DESKTOP_UPDATE_BASE=https://u.example", "DISPLAY=:42"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // A zero exit code means only that the copy was started. The ping waits until it serves its
  // root, and the record is read after that.
  ASSERT_TRUE(testsupport::wait_until([&] { return gui_launch::ping_gui(root).has_value(); }, std::chrono::seconds(10)));
  const auto record = start_record(root);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["args"], nlohmann::json::array({"--background"}));
  const auto& env = (*record)["env"];
  EXPECT_TRUE(has_entry(env, "KESTRUNE_DESKTOP_DATA_ROOT=" + root.string()));
  EXPECT_TRUE(has_entry(env, "EXTRA=a=b c"));
  // DISPLAY was set for `open` itself and not given by --env, so it stands for the session
  // variables that do pass through.
  EXPECT_TRUE(has_entry(env, "DISPLAY=:42"));
  EXPECT_TRUE(has_entry(env, "KESTRUNE_STANDIN_DIR=" + state.string()));
  // This and the next variable were in the environment of `open` too, but neither belongs to the
  // session nor was given by --env, so they must not reach the application.
  EXPECT_FALSE(has_name(env, "SSH_TTY"));
  EXPECT_FALSE(has_name(env, "KESTRUNE_DESKTOP_UPDATE_BASE"));
  // getsid(0) is the session of the test. A different one, together with a different parent below,
  // shows that the application was detached and does not depend on the test or on `open`.
  EXPECT_NE((*record)["sid"], ::getsid(0));
  EXPECT_NE((*record)["ppid"], ::getpid());
  for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ((*record)[stream], "/dev/null") << stream;
  // The call is recorded.
  const nlohmann::json logged = nlohmann::json::parse(testsupport::read_file(state / "open.log"));
  // The log holds the arguments without the program's own path, hence begin() + 1.
  EXPECT_EQ(logged, nlohmann::json(std::vector<std::string>(argv.begin() + 1, argv.end())));
  // No fixture ends the copy in this test, so it has to be told to quit here; otherwise it would
  // go on serving a folder that TempDir deletes.
  EXPECT_EQ(gui_launch::exchange_word(root, "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
}

// The two failures have different texts: one names the missing bundle, the other speaks of the
// executable. The launch code puts such text into its own error, so the wording matters beyond
// this test.
TEST(OpenStandin, reports_missing_bundle_or_executable) {
  TempDir dir;
  const std::vector<std::string> env = {"KESTRUNE_STANDIN_DIR=" + (dir / "standins").string()};
  auto missing = run_program({std::string(platform::tools::open), "-a", (dir / "None.app").string()}, env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Unable to find application named '" + (dir / "None.app").string() + "'\n");
  fs::create_directories(dir / "Bad.app/Contents");
  // A name that leads out of Contents/MacOS is treated as a missing executable. The bundle and its
  // list exist here, so the bad name is what gets refused.
  testsupport::write_file(dir / "Bad.app/Contents/Info.plist", testsupport::info_plist("../escape"));
  auto bad = run_program({std::string(platform::tools::open), "-a", (dir / "Bad.app").string()}, env);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "The application cannot be opened because its executable is missing.\n");
  // Without -a there is nothing to open, which is a failure even when the other options are well
  // formed. Only the exit code is fixed here.
  EXPECT_EQ(run_program({std::string(platform::tools::open), "--env", "X=1"}, env).exit_code, 1);
}

TEST(LsregisterStandin, records_the_call_and_succeeds) {
  TempDir dir;
  // The path contains a space to show that it stays a single argument.
  const auto result = run_program({std::string(platform::tools::lsregister), "-f", "/Apps/K K.app"},
                                  {"KESTRUNE_STANDIN_DIR=" + (dir / "s").string()});
  EXPECT_EQ(result.exit_code, 0);
  // Arguments are joined by tabs and the call ends with a line break, so the space inside the path
  // can't be taken for a separator.
  EXPECT_EQ(testsupport::read_file(dir / "s/lsregister.log"), "-f\t/Apps/K K.app\n");
}
