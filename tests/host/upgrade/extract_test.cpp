// Extraction of Agent release archives with the system tar: archives written
// in the test with Python's tarfile, a tar that pours out more than it
// listed, and the check that a slot holds only what the daemon put there.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_release.hpp"
#include "support/test_support.hpp"
#include "upgrade/extract.hpp"
#include "base/stop_token.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Namespace-scope constants of one source file are initialised from top to bottom, so main_name
// has to stay below commit and platform, from which it is built. With this commit the name ends in
// "_0123abcd"; an archive whose main program carries another commit, such as "_fedcba98", must be
// refused.
const std::string commit = "0123abcd";
const std::string platform(agent_update::platform_name());
const std::string main_name = "kestrune_" + platform + "_" + commit;

// Sets just the two fields that make up the versioned name of the main program; whatever else a
// Release holds keeps its default. The commit and platform must match main_name, or extraction
// reports a missing main binary.
agent_update::Release release() {
  agent_update::Release r;
  r.commit = commit;
  r.platform = platform;
  return r;
}

// Describes one regular file for make_tar.py. The mode is written in octal here but travels
// through JSON as a plain integer, so 0644 arrives as 420. The default of 0644 has no execute bit,
// which lets the tests see where extraction adds one.
json file(const std::string& name, const std::string& data = "x", int mode = 0644) {
  return {{"name", name}, {"type", "file"}, {"data", data}, {"mode", mode}};
}
json dir(const std::string& name, int mode = 0755) { return {{"name", name}, {"type", "dir"}, {"mode", mode}}; }
// Serves both kinds of link: the default is a symbolic link, and passing "hardlink" as the type
// makes a hard one. The target is kept as text and need not exist in the archive.
json link(const std::string& name, const std::string& target, const std::string& type = "symlink") {
  return {{"name", name}, {"type", type}, {"link", target}};
}
json special(const std::string& name, const std::string& type) { return {{"name", name}, {"type", type}}; }
// The leading "./" is the form that tar gives to names when a directory is packed as ".".
// Extraction has to drop it before it compares the name with the versioned one.
json main_file(const std::string& data = "agent") { return file("./" + main_name, data); }

std::string make_tar() { return std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/make_tar.py"; }

// Uses lstat, so a link is judged by itself and not by its target. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits beside the nine permission bits, and -1 for a path
// that can't be read equals no mode a test expects.
int mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Every path below `root`, relative, sorted; directories end in "/".
std::vector<std::string> tree(const fs::path& root) {
  // The iterator does not descend into linked directories by default, so a link that points
  // outside the root adds one line and no foreign tree.
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(root).string();
    // is_directory() follows links, hence the second test: a link to a directory is listed without
    // the slash and can't pass for a real directory.
    if (it->is_directory() && !it->is_symlink()) relative += "/";
    paths.push_back(relative);
  }
  // Directory order is up to the file system, so the list is sorted by byte value. That puts
  // "-dash" before ".kestrune-slot-files.json", and both before names that begin with a letter;
  // expected lists must be in the same order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Each test gets a fresh fixture, and with it its own directory and counters. Archives and their
// descriptions lie directly in that directory while destinations lie below "slots", so a test can
// tell what was written inside a slot from what was written beside it.
class Extract : public ::testing::Test {
 protected:
  // Writes an archive of `entries` (after the records of `append`, when
  // given) and returns its path.
  fs::path archive(const json& entries, const std::optional<fs::path>& append = std::nullopt) {
    // The number is raised on each call, so a test can build several archives without one
    // overwriting another that is still to be read.
    const std::string n = std::to_string(++archives_);
    const fs::path described = dir_ / ("archive" + n + ".json");
    json description = {{"entries", entries}};
    // The key is left out altogether when there is nothing to append, so an ordinary archive is
    // described by its entries alone.
    if (append) description["append"] = append->string();
    write_file(described, description.dump());
    const fs::path path = dir_ / ("archive" + n + ".tar.gz");
    const auto made = run_program({python(), make_tar(), path.string(), described.string()});
    // An ASSERT macro returns without a value and so can't be used in a function that returns a
    // path. A failed build is recorded here with the script's error output, and the test goes on
    // with a path that may not exist.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }

  // A fresh, empty destination inside the test's directory.
  fs::path destination() {
    // The "slots" level matters to outside_slots(), which filters on that prefix. Moving
    // destinations elsewhere would make extracted files count as written outside.
    const fs::path path = dir_ / "slots" / ("slot" + std::to_string(++slots_));
    fs::create_directories(path);
    return path;
  }

  // Runs the extraction with the release that main_name belongs to and without a cancel token. The
  // cancellation test calls agent_update::extract itself because it has to pass one.
  kestrune::Status extract(const fs::path& archive_path, const fs::path& into) {
    return agent_update::extract(archive_path, into, release());
  }

  TempDir dir_;
  int archives_ = 0;
  int slots_ = 0;
};

// A "." is refused as the first component but accepted further in, so "./a" fails while "a/./b"
// passes. Repeated and trailing separators are accepted as well. The manifest's name is reserved
// at the top level alone: below "sub/" it is an ordinary file name.
TEST(SafeRelativePath, accepts_plain_names_only) {
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"kestrune-agent", true},
      {"claudeworker/sdk/index.js", true},
      {"a/./b", true},
      {"a//b/", true},
      {".hidden", true},
      {"sub/.kestrune-slot-files.json", true},
      {"name with blanks", true},
      {"-starts-with-dash", true},
      {"", false},
      {".", false},
      {"./a", false},
      {"../a", false},
      {"a/../b", false},
      {"a/..", false},
      {"/a", false},
      {"//a", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {".kestrune-slot-files.json", false},
      {".kestrune-slot-files.json/", false},
  };
  // On failure the path is printed, since the rows have no other label.
  for (const auto& c : cases) EXPECT_EQ(agent_update::is_safe_relative_path(c.path), c.safe) << c.path;
}

// One archive holds each kind of entry that is accepted, whether it ends up in the slot or is
// passed over. The versioned program becomes "kestrune-agent"; the "kestrune" link, start.sh, the
// example configuration and the empty directory are accepted and then left out.
TEST_F(Extract, writes_the_programs_with_their_modes_and_the_manifest) {
  const fs::path slot = destination();
  // Some directories, such as claudeworker/sdk and docs, have no entry of their own here, so
  // extraction must create the parents of a file itself. The "owned" entry names neither type nor
  // mode and is expected to come out as a regular file.
  const auto done = extract(archive(json::array({
                                dir("./"),
                                main_file("agent-bytes"),
                                link("./kestrune", main_name),
                                file("./session-viewer", "viewer", 0644),
                                dir("./imageworker/"),
                                file("./imageworker/kestrune-imageworker", "worker", 0600),
                                file("./imageworker/libvips.so", "lib", 0644),
                                file("./claudeworker/sdk/index.js", "sdk", 0644),
                                file("./tool", "tool", 0744),
                                file("./start.sh", "#!/bin/sh", 0755),
                                file("./config.toml.example", "x", 0644),
                                dir("./empty/"),
                                file("./docs/with blank name.txt", "blank", 0644),
                                file("./-dash", "dash", 0644),
                                // Named owners would shift the listing's columns.
                                {{"name", "./owned"}, {"data", "owned"}, {"owner", "a b 99999999999 2026-01-01 00:00"}},
                                file("./lib/./inner.txt", "inner", 0644),
                            })),
                            slot);
  ASSERT_TRUE(done) << done.error();

  // "lib/./inner.txt" must appear as "lib/inner.txt", and "empty/" must not appear: directories
  // come into being as parents of files, not from their own entries.
  const std::vector<std::string> expected_tree = {
      "-dash",
      ".kestrune-slot-files.json",
      "claudeworker/",
      "claudeworker/sdk/",
      "claudeworker/sdk/index.js",
      "docs/",
      "docs/with blank name.txt",
      "imageworker/",
      "imageworker/kestrune-imageworker",
      "imageworker/libvips.so",
      "kestrune-agent",
      "lib/",
      "lib/inner.txt",
      "owned",
      "session-viewer",
      "tool",
  };
  EXPECT_EQ(tree(slot), expected_tree);
  EXPECT_EQ(read_file(slot / "kestrune-agent"), "agent-bytes");
  EXPECT_EQ(read_file(slot / "docs/with blank name.txt"), "blank");
  EXPECT_EQ(read_file(slot / "-dash"), "dash");
  EXPECT_EQ(read_file(slot / "lib/inner.txt"), "inner");

  // The modes in the archive are not copied. session-viewer goes in as 0644 and the image worker
  // as 0600, yet both must come out as 0755, as programs known by name. "tool" goes from 0744 to
  // 0755, and the library stays at 0644.
  const struct {
    const char* path;
    int mode;
  } modes[] = {
      {"kestrune-agent", 0755},      {"session-viewer", 0755}, {"imageworker/kestrune-imageworker", 0755},
      {"tool", 0755},                {"imageworker/libvips.so", 0644}, {"claudeworker/sdk/index.js", 0644},
      {".kestrune-slot-files.json", 0644},
  };
  for (const auto& m : modes) EXPECT_EQ(mode_of(slot / m.path), m.mode) << m.path;

  // Compared as text, so order, indentation and the missing final newline are all fixed. The
  // manifest lists files alone: no directories, and not itself, although it lies in the slot.
  EXPECT_EQ(read_file(slot / ".kestrune-slot-files.json"),
            "[\n"
            "  \"-dash\",\n"
            "  \"claudeworker/sdk/index.js\",\n"
            "  \"docs/with blank name.txt\",\n"
            "  \"imageworker/kestrune-imageworker\",\n"
            "  \"imageworker/libvips.so\",\n"
            "  \"kestrune-agent\",\n"
            "  \"lib/inner.txt\",\n"
            "  \"owned\",\n"
            "  \"session-viewer\",\n"
            "  \"tool\"\n"
            "]");
  // What extraction wrote is exactly what the daemon may later replace.
  EXPECT_TRUE(agent_update::require_owned_position(slot)) << agent_update::require_owned_position(slot).error();
}

// A signed release as the download server ships it, packed by tar itself.
TEST_F(Extract, unpacks_a_signed_release_byte_for_byte) {
  // Built with the same commit that release() reports; with another one the main program inside
  // would not be recognised.
  const AgentRelease built(dir_ / "release", commit, "2026-12-01 10:00:00");
  const fs::path slot = destination();
  const auto done = extract(built.archive(), slot);
  ASSERT_TRUE(done) << done.error();

  std::vector<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(built.tree())) {
    // is_regular_file() follows links, so a link to the main program would count as a file without
    // the second condition and would then be looked for in the slot.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string relative = entry.path().lexically_relative(built.tree()).string();
    // The main program is the one file whose name changes on the way. The expected path must be
    // changed before it is used, both for the manifest and for reading the slot's copy.
    if (relative == built.main_name()) relative = "kestrune-agent";
    expected.push_back(relative);
    EXPECT_EQ(read_file(slot / relative), read_file(entry.path())) << relative;
  }
  std::sort(expected.begin(), expected.end());
  // JSON arrays are equal only when their order is equal too, which is why the expected names are
  // sorted first.
  EXPECT_EQ(json::parse(read_file(slot / ".kestrune-slot-files.json")), json(expected));
  // symlink_status() looks at the link itself. Had the link been extracted, it would point to the
  // versioned name, which doesn't exist in the slot, and a plain exists() would report such a
  // dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(slot / "kestrune")));
  EXPECT_EQ(mode_of(slot / "kestrune-agent"), 0755);
  EXPECT_EQ(mode_of(slot / "imageworker/kestrune-imageworker"), 0755);
  EXPECT_TRUE(agent_update::require_owned_position(slot));
}

// The file goes in with the default mode 0644, so the 0755 found afterwards was set by extraction
// on account of the name.
TEST_F(Extract, takes_a_plain_main_program_without_the_versioned_name) {
  const fs::path slot = destination();
  const auto done = extract(archive(json::array({file("kestrune-agent", "plain")})), slot);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(slot / "kestrune-agent"), "plain");
  EXPECT_EQ(mode_of(slot / "kestrune-agent"), 0755);
}

// Each archive is refused before a byte of it is written.
TEST_F(Extract, refuses_archives_the_slot_must_not_hold) {
  // Apart from the last three rows, which are about a missing main program, the rows include a
  // valid one, so the refusal must come from the entry under test. Those three spell out
  // json::array because braces around a single json value may be taken as a copy of that value
  // instead of a list of one. In "versioned and plain main" the two names differ but both lead to
  // "kestrune-agent", which is a conflict of targets and not a duplicate.
  const struct {
    const char* what;
    json entries;
    std::string_view error;
  } cases[] = {
      {"root entry as a file", {file("."), main_file()}, "invalid Agent archive root entry type"},
      {"set-user-ID file", {main_file(), file("tool", "x", 04755)}, "Agent archive contains unsafe permission bits"},
      {"set-group-ID file", {main_file(), file("tool", "x", 02755)}, "Agent archive contains unsafe permission bits"},
      {"sticky directory", {main_file(), dir("shared/", 01777)}, "Agent archive contains unsafe permission bits"},
      {"sticky root", {dir("./", 01755), main_file()}, "Agent archive contains unsafe permission bits"},
      {"parent component", {main_file(), file("a/../../escape")}, "unsafe path in Agent archive"},
      {"absolute path", {main_file(), file("/tmp/escape")}, "unsafe path in Agent archive"},
      {"backslash", {main_file(), file("a\\b")}, "unsafe path in Agent archive"},
      {"manifest name", {main_file(), file("./.kestrune-slot-files.json", "[]")}, "unsafe path in Agent archive"},
      {"line feed in a name", {main_file(), file("a\nb")}, "unsafe path in Agent archive"},
      {"leading dot left after one ./", {main_file(), file("././x")}, "unsafe path in Agent archive"},
      {"same name twice", {main_file(), file("a.txt"), file("a.txt")}, "duplicate path in Agent archive"},
      {"same name with and without ./", {main_file(), file("a.txt"), file("./a.txt")}, "duplicate path in Agent archive"},
      {"file and directory of one name", {main_file(), file("a"), dir("a/")}, "duplicate path in Agent archive"},
      {"repeated separators name one file", {main_file(), file("a/b"), file("a//b")}, "duplicate path in Agent archive"},
      {"versioned and plain main", {main_file(), file("kestrune-agent")}, "conflicting target path in Agent archive"},
      {"kestrune link elsewhere", {main_file(), link("kestrune", "other")}, "disallowed symlink in Agent archive"},
      {"other link to main", {main_file(), link("agent", main_name)}, "disallowed symlink in Agent archive"},
      {"hard link", {main_file(), link("hard", main_name, "hardlink")}, "disallowed special file type in Agent archive"},
      {"pipe", {main_file(), special("fifo", "fifo")}, "disallowed special file type in Agent archive"},
      {"character device", {main_file(), special("null", "char")}, "disallowed special file type in Agent archive"},
      {"block device", {main_file(), special("disk", "block")}, "disallowed special file type in Agent archive"},
      {"no main program", json::array({file("session-viewer")}), "Agent archive is missing main binary"},
      {"main of another commit", json::array({file("kestrune_" + platform + "_fedcba98")}), "Agent archive is missing main binary"},
      {"main only as a link", json::array({link("kestrune", main_name)}), "Agent archive is missing main binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new slot for each row, or a file left by one row would spoil the emptiness check of the
    // next.
    const fs::path slot = destination();
    const auto done = extract(archive(c.entries), slot);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "archive_extract_failed: " + std::string(c.error));
    EXPECT_TRUE(fs::is_empty(slot));
  }
  // The rows with an absolute path and with ".." could write outside the slot, where the check on
  // the slot's contents sees nothing.
  EXPECT_FALSE(fs::exists("/tmp/escape"));
}

// A main program of zero bytes is an error even though tar lists and writes it without complaint.
// Other files may be empty, as the test with one tar run shows for "empty-first".
TEST_F(Extract, refuses_an_empty_main_program) {
  const auto done = extract(archive(json::array({main_file("")})), destination());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "archive_extract_failed: failed to extract Agent runtime file");
}

TEST_F(Extract, counts_entries_up_to_the_limit_without_the_root) {
  json entries = json::array({dir("./"), main_file()});
  // The loop starts at 1 because the main program already counts as one entry: with max - 1
  // directories the total is exactly the maximum, and the root "./" comes on top without being
  // counted.
  for (std::size_t i = 1; i < agent_update::max_archive_entries; ++i) entries.push_back(dir("./d" + std::to_string(i) + "/"));
  const fs::path slot = destination();
  const auto at_limit = extract(archive(entries), slot);
  EXPECT_TRUE(at_limit) << at_limit.error();
  // None of the directories is created, since no file lies in them, yet each one counted towards
  // the limit.
  EXPECT_EQ(tree(slot), (std::vector<std::string>{".kestrune-slot-files.json", "kestrune-agent"}));

  // The same array grown by one entry, so that the limit is the only thing that can make the
  // second result differ from the first.
  entries.push_back(dir("./one-more/"));
  const auto past_limit = extract(archive(entries), destination());
  ASSERT_FALSE(past_limit);
  EXPECT_EQ(past_limit.error(), "archive_extract_failed: Agent archive entry count exceeds safety limit");
}

// A file that is no gzip stream and a file that doesn't exist give the same error, because in both
// cases it is tar's failed listing that is reported.
TEST_F(Extract, fails_on_an_archive_tar_cannot_read) {
  const fs::path garbage = dir_ / "garbage.tar.gz";
  write_file(garbage, "not a gzip stream");
  const auto unreadable = extract(garbage, destination());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "archive_extract_failed: failed to list Agent archive");

  const auto missing = extract(dir_ / "missing.tar.gz", destination());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "archive_extract_failed: failed to list Agent archive");
}

// A tar that lists a member of the whole budget and then pours out bytes
// without end: the copy is stopped the moment the budget is passed, with
// flat memory.
TEST_F(Extract, stops_tar_the_moment_the_byte_budget_is_passed) {
  const fs::path tools = dir_ / "bin";
  fs::create_directories(tools);
  // The script tells the runs apart by the start of an argument: "-x" for the extraction, "-tv"
  // for the verbose listing, and anything else for the plain one. The listed size equals the
  // budget exactly, so the listing is accepted and the limit has to be enforced again while bytes
  // are being copied.
  write_file(tools / "tar",
             "#!" + python() +
                 "\nimport sys\n"
                 "args = sys.argv[1:]\n"
                 "name = '" + main_name + "'\n"
                 "if any(a.startswith('-x') for a in args):\n"
                 "    block = bytes(65536)\n"
                 "    while True:\n"
                 "        sys.stdout.buffer.write(block)\n"
                 "elif any(a.startswith('-tv') for a in args):\n"
                 "    print('-rwxr-xr-x 0/0 " + std::to_string(agent_update::max_extracted_bytes) +
                 " 2026-01-01 00:00 ' + name)\n"
                 "else:\n"
                 "    print(name)\n");
  // Without the execute bit the search along PATH would pass over this script and run the system's
  // tar instead.
  fs::permissions(tools / "tar", fs::perms::owner_all);
  // The old value is read before it is replaced and kept behind the new directory, so other
  // programs are still found while "tar" resolves to the script.
  const char* path = std::getenv("PATH");
  ScopedEnv env("PATH", tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

  // RUSAGE_SELF leaves child processes out, so the figures describe the extracting process and not
  // the script.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const fs::path slot = destination();
  const fs::path archive_path = dir_ / "release.tar.gz";
  write_file(archive_path, "unread by the fake tar");
  const auto done = extract(archive_path, slot);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "archive_extract_failed: Agent archive extracted size exceeds safety limit");
  // The partly written program stays behind after the failure, cut at the budget to the byte. The
  // absent manifest shows that the manifest is not written before the files are complete.
  EXPECT_EQ(fs::file_size(slot / "kestrune-agent"), agent_update::max_extracted_bytes);
  EXPECT_FALSE(fs::exists(slot / ".kestrune-slot-files.json"));
  // ru_maxrss is in KiB: the peak grew by far less than what passed through.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

// A tar program of the test's own, found first on PATH for the scope. It
// writes its process id to "tar.pid" beside itself on every run.
class FakeTar {
 public:
  // The member order carries the sequence: path_with() creates the directory and the script while
  // its result is being computed, and only then does env_ put that directory on PATH.
  FakeTar(const fs::path& tools, const std::string& body)
      : pid_file_(tools / "tar.pid"), env_("PATH", path_with(tools, body)) {}

  // True once the last tar run started is no longer a process at all.
  bool last_run_gone() const {
    // Needs at least one run that has written its process id; otherwise there is no number to
    // parse. As each run replaces the file, the answer concerns the run that wrote last.
    return testsupport::reaped(std::stoi(read_file(pid_file_)));
  }
  // The file appears by a rename, so once it exists it holds a complete process id.
  bool started() const { return fs::exists(pid_file_); }

 private:
  static std::string path_with(const fs::path& tools, const std::string& body) {
    fs::create_directories(tools);
    // This preamble gives each body the flags "plain" and "verbose"; when neither is set, the run
    // is the extraction. out() flushes after each line because Python buffers output to a pipe in
    // blocks, and a script that sleeps after printing would otherwise keep its lines to itself.
    write_file(tools / "tar", "#!" + python() +
                                  "\nimport os, sys, time\n"
                                  // The two listings run at once: each run writes its
                                  // own temporary, or one rename finds the other's gone.
                                  "mine = os.path.join(os.path.dirname(sys.argv[0]), 'tar.pid.%d' % os.getpid())\n"
                                  "open(mine, 'w').write(str(os.getpid()))\n"
                                  "os.rename(mine, os.path.join(os.path.dirname(sys.argv[0]), 'tar.pid'))\n"
                                  "args = sys.argv[1:]\n"
                                  "plain = '-tzf' in args\n"
                                  "verbose = '-tvzf' in args\n"
                                  "def out(line):\n"
                                  "    sys.stdout.write(line + '\\n')\n"
                                  "    sys.stdout.flush()\n" +
                                  body);
    fs::permissions(tools / "tar", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  // Must stay above env_: members are initialised in the order of their declaration.
  fs::path pid_file_;
  ScopedEnv env_;
};

// A listing that never ends, or a file listed past the budget ahead of a
// listing that never ends: tar is stopped at the line that decides, and the
// refusal comes before anything is written.
TEST_F(Extract, stops_the_listing_at_the_entry_limit_and_the_byte_budget) {
  // The scripts sleep for 30 seconds or never end after the line that decides, so a caller that
  // waited for tar to finish would hang. In the second row 31 files of 10 bytes make 310 bytes,
  // and the last entry alone adds 1 GiB. In the third, 10 + 536870903 gives 536870913, one byte
  // more than 512 MiB, while the larger file by itself stays below that: both sizes must be read
  // and added up.
  const struct {
    const char* what;
    std::string body;
    std::string_view error;
  } cases[] = {
      {"endless names",
       "if plain:\n"
       "    i = 0\n"
       "    while True:\n"
       "        out('f%d' % i)\n"
       "        i += 1\n"
       "time.sleep(30)\n",
       "Agent archive entry count exceeds safety limit"},
      // A deployment file is never extracted, yet tar works through it.
      {"a skipped file past the budget",
       "names = ['" + main_name + "'] + ['f%d' % i for i in range(30)] + ['start.sh']\n"
       "if plain:\n"
       "    for n in names: out(n)\n"
       "    sys.exit(0)\n"
       "if verbose:\n"
       "    for n in names[:-1]: out('-rw-r--r-- 0/0 10 2026-01-01 00:00 ' + n)\n"
       "    out('-rwxr-xr-x 0/0 1073741824 2026-01-01 00:00 start.sh')\n"
       "time.sleep(30)\n",
       "Agent archive extracted size exceeds safety limit"},
      // The same file in bsdtar's columns: link count, owner, group, size.
      {"bsdtar's listing of a file past the budget",
       "names = ['" + main_name + "', 'big']\n"
       "if plain:\n"
       "    for n in names: out(n)\n"
       "    sys.exit(0)\n"
       "if verbose:\n"
       "    out('-rwxr-xr-x  0 501    20         10 Jan  1 00:00 ' + names[0])\n"
       "    out('-rw-r--r--  0 501    20  536870903 Jan  1 00:00 big')\n"
       "time.sleep(30)\n",
       "Agent archive extracted size exceeds safety limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row has its own directory, so the process id read below can't be one left by an earlier
    // row. The object lives for one pass of the loop.
    const FakeTar tar(dir_ / "bin" / c.what, c.body);
    const fs::path slot = destination();
    // The archive named here is never created. These scripts don't open it, and extraction leaves
    // it to tar to find out whether it can be read.
    const auto done = extract(dir_ / "unread.tar.gz", slot);
    EXPECT_EQ(error_of(done), "archive_extract_failed: " + std::string(c.error));
    EXPECT_TRUE(fs::is_empty(slot));
    // Checked as soon as extract() returns: the process must not merely be told to stop but be
    // waited for as well, or it would remain as a zombie.
    EXPECT_TRUE(tar.last_run_gone());
  }
}

// The daemon's stop sets the cancel flag: a tar run under way, listing or
// extracting, is stopped and reaped, and the extraction fails.
TEST_F(Extract, a_cancelled_extraction_stops_tar) {
  // In the first row every run prints the name and then sleeps, so the stop arrives during the
  // listings. In the second both listings finish, and the extraction writes 5 of the 10 listed
  // bytes before it sleeps, so the stop arrives in the middle of a file.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"listing", "out('" + main_name + "')\ntime.sleep(30)\n"},
      {"extracting",
       "if plain:\n"
       "    out('" + main_name + "')\n"
       "elif verbose:\n"
       "    out('-rwxr-xr-x 0/0 10 2026-01-01 00:00 " + main_name + "')\n"
       "else:\n"
       "    sys.stdout.write('12345')\n"
       "    sys.stdout.flush()\n"
       "    time.sleep(30)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FakeTar tar(dir_ / "bin" / c.what, c.body);
    const fs::path slot = destination();
    // c.what is a char pointer; the string_view makes this a comparison of the text and not of
    // addresses.
    const bool listing = std::string_view(c.what) == "listing";
    // Declared before the thread that refers to it. Locals are destroyed in reverse order, so the
    // thread is joined before the token goes away, even when the test leaves early.
    const kestrune::StopToken cancel;
    std::jthread stopper([&] {
      // In the second case the extraction has begun once the slot holds the
      // main file.
      (void)wait_until([&] { return tar.started() && (listing || fs::exists(slot / "kestrune-agent")); }, 20s, 10ms);
      // Requested even if the wait ran out of time, so extract() is not left to run until the
      // script's own sleep ends.
      cancel.request_stop();
    });
    const auto done = agent_update::extract(dir_ / "unread.tar.gz", slot, release(), &cancel);
    stopper.join();
    // This error lacks the "archive_extract_failed: " prefix of the other failures, which lets a
    // caller tell a requested stop from a bad archive.
    EXPECT_EQ(error_of(done), "helper process execution cancelled");
    EXPECT_TRUE(tar.last_run_gone());
  }
}

// One run of tar extracts every file, whatever lies between them: files
// passed over, empty files, links and directories; each file gets exactly
// its own bytes.
TEST_F(Extract, extracts_every_file_in_one_tar_run) {
  const fs::path tools = dir_ / "logging-tar";
  fs::create_directories(tools);
  // Logs each run's options: every argument but the archive, which comes last.
  write_file(tools / "tar",
             "#!/bin/sh\nrun=\nn=0\nfor a in \"$@\"; do n=$((n + 1)); [ \"$n\" -lt \"$#\" ] && run=\"$run $a\"; done\n"
             "echo \"${run# }\" >> \"$(dirname \"$0\")/runs\"\nexec /bin/tar \"$@\"\n");
  fs::permissions(tools / "tar", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ScopedEnv env("PATH", tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

  json entries = json::array({dir("./"), file("./empty-first", ""), main_file("agent-bytes"), link("./kestrune", main_name)});
  std::vector<std::string> expected = {".kestrune-slot-files.json", "empty-first", "kestrune-agent"};
  // File i holds i * 37 bytes of one letter: file0 is empty, file1 has 37 times "b", file26 has
  // 962 times "a" and file39 has 1443 times "n". The stream carries no borders between files, so a
  // cut in the wrong place shows up as a wrong length or a foreign letter.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "lib/file" + std::to_string(i);
    entries.push_back(file("./" + name, std::string(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i % 26))));
    expected.push_back(name);
    // Placed between file20 and file21 on purpose. tar writes the 11 bytes of this file into the
    // stream as well, and extraction has to consume them without storing them, or file21 and all
    // later files would be shifted.
    if (i == 20) entries.push_back(file("./start.sh", "passed over"));
  }
  const fs::path slot = destination();
  ASSERT_EQ(error_of(extract(archive(entries), slot)), "");
  std::vector<std::string> files = tree(slot);
  // The expected list names files alone. Erasing keeps the sorted order that tree() produced.
  std::erase_if(files, [](const std::string& p) { return p.ends_with("/"); });
  // Sorting as text puts "lib/file10" ahead of "lib/file2", so the order in which the loop added
  // the names would not match.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(read_file(slot / ("lib/file" + std::to_string(i))),
              std::string(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i % 26)));
  EXPECT_EQ(read_file(slot / "kestrune-agent"), "agent-bytes");
  EXPECT_EQ(read_file(slot / "empty-first"), "");
  // Three lines mean three runs: two listings and a single extraction for all files. "O" sends the
  // contents to standard output, and a blocking factor of 2048 makes records of 2048 * 512 bytes,
  // which is 1 MiB.
  EXPECT_EQ(read_file(tools / "runs"), "-tzf\n--numeric-owner -tvzf\n-b 2048 -xzOf\n");
}

// tar's stream must hold exactly what it listed: fewer bytes, or a failed
// run, leave the extraction failed.
TEST_F(Extract, fails_when_tar_writes_less_than_it_listed_or_fails) {
  // Both listing branches leave the script, so the code added per row runs in the extraction
  // alone. The listing promises 5 + 5 = 10 bytes.
  const std::string listing =
      "if plain:\n"
      "    out('" + main_name + "'); out('other')\n"
      "    sys.exit(0)\n"
      "if verbose:\n"
      "    out('-rwxr-xr-x 0/0 5 2026-01-01 00:00 " + main_name + "')\n"
      "    out('-rw-r--r-- 0/0 5 2026-01-01 00:00 other')\n"
      "    sys.exit(0)\n";
  // "short" delivers 7 bytes: the main program is complete and the second file gets 2 of its 5.
  // "failed" delivers all 10 and then exits with 2, so a complete stream is not enough without a
  // clean exit status.
  const struct {
    const char* what;
    std::string extraction;
  } cases[] = {
      {"short", "sys.stdout.write('1234567')\n"},
      {"failed", "sys.stdout.write('1234567890')\nsys.exit(2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FakeTar tar(dir_ / "bin" / c.what, listing + c.extraction);
    const auto done = extract(dir_ / "unread.tar.gz", destination());
    EXPECT_EQ(error_of(done), "archive_extract_failed: failed to extract Agent runtime file");
  }
}

// The two listings run at once, yet they are judged as if one ran after
// the other: line for line, the plain listing's failure first, even when
// the verbose one refused a line before the plain one failed.
TEST_F(Extract, judges_the_two_listings_line_for_line_and_the_plain_one_first) {
  // The inner quotes belong to the value: it is pasted into the scripts as a Python string
  // literal.
  const std::string line = "'-rwxr-xr-x 0/0 5 2026-01-01 00:00 " + main_name + "'";
  // In the last row the "s" in "-rwsr-xr-x" is what the verbose listing is refused for, yet the
  // expected error is that of the plain one. The plain script prints its name and then polls the
  // other process with signal 0. That still succeeds for a zombie, so the loop ends early only if
  // the verbose tar has been stopped and reaped while the plain one is running. A missing pid file
  // means that the verbose run hasn't begun, and the loop goes on.
  const struct {
    const char* what;
    std::string body;
    std::string_view error;
  } cases[] = {
      {"a verbose line too many",
       "if plain:\n    out('" + main_name + "')\nelse:\n    out(" + line + "); out('-rw-r--r-- 0/0 1 2026-01-01 00:00 x')\n",
       "Agent archive listing line count mismatch"},
      {"a verbose line too few",
       "if plain:\n    out('" + main_name + "'); out('x')\nelse:\n    out(" + line + ")\n",
       "Agent archive listing line count mismatch"},
      {"the verbose listing fails",
       "if plain:\n    out('" + main_name + "')\nelse:\n    out(" + line + "); sys.exit(2)\n",
       "failed to read Agent archive entry types"},
      // The verbose tar refuses its first line and is stopped; only then
      // does the plain one fail.
      {"the plain listing fails after the verbose one refused a line",
       "mine = os.path.join(os.path.dirname(sys.argv[0]), 'verbose.pid')\n"
       "if verbose:\n"
       "    open(mine + '.tmp', 'w').write(str(os.getpid())); os.rename(mine + '.tmp', mine)\n"
       "    out('-rwsr-xr-x 0/0 5 2026-01-01 00:00 " + main_name + "')\n"
       "    time.sleep(30)\n"
       "out('" + main_name + "')\n"
       "deadline = time.time() + 30\n"
       "while time.time() < deadline:\n"
       "    try:\n"
       "        os.kill(int(open(mine).read()), 0)\n"
       "    except (OSError, ValueError):\n"
       "        if os.path.exists(mine): break\n"
       "    time.sleep(0.01)\n"
       "sys.exit(2)\n",
       "failed to list Agent archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FakeTar tar(dir_ / "bin" / c.what, c.body);
    const fs::path slot = destination();
    EXPECT_EQ(error_of(extract(dir_ / "unread.tar.gz", slot)), "archive_extract_failed: " + std::string(c.error));
    // Disagreement between the listings is found before the extraction starts, so the slot is
    // untouched.
    EXPECT_TRUE(fs::is_empty(slot));
  }
}

// Paths that no call of the system could name again once created.
TEST_F(Extract, refuses_member_paths_too_deep_or_long_to_address) {
  std::string deep;
  // 50,000 times "a/" gives 100,000 bytes. The single names are short, and it is the depth that a
  // recursive walk or clean-up would have to cope with.
  for (int i = 0; i < 50'000; ++i) deep += "a/";
  std::string long_path;
  while (long_path.size() < PATH_MAX) long_path += "directory/";
  // Each row breaks a different bound: the depth, the length of the whole path with each component
  // still short, and the length of one component in a short path. The last row shows that a
  // directory is judged too, although an empty one is never created.
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"50,000 components", deep + "f"},
      {"longer than a path may be", long_path + "f"},
      {"a name longer than a name may be", std::string(NAME_MAX + 1, 'n')},
      {"an empty directory that deep", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path slot = destination();
    // The trailing slash chooses the entry type, so the last row becomes a directory and the
    // others become files.
    const json entry = c.name.ends_with("/") ? dir(c.name) : file(c.name);
    const auto done = extract(archive(json::array({main_file(), entry})), slot);
    EXPECT_EQ(error_of(done), "archive_extract_failed: unsafe path in Agent archive");
    EXPECT_TRUE(fs::is_empty(slot));
  }
  // Deep and long, and still within what the system names.
  std::string within;
  // 200 times "d/" makes 400 bytes, and the longest permitted file name is added to that. On
  // Linux, where NAME_MAX is 255, the member path has 655 bytes, well below PATH_MAX.
  for (int i = 0; i < 200; ++i) within += "d/";
  const fs::path slot = destination();
  const auto done = extract(archive(json::array({main_file(), file(within + std::string(NAME_MAX, 'n'), "deep")})), slot);
  ASSERT_EQ(error_of(done), "");
  EXPECT_EQ(read_file(slot / (within + std::string(NAME_MAX, 'n'))), "deep");
}

// ------------------------------------------------------------------ archives written by others

const fs::path go_testdata = "/usr/share/go-1.19/src/archive/tar/testdata";

// Archives from the test suites of two other tar readers, each handed over
// as it is and again after a valid main program, so that the check meant for
// its hostile entry is the one that refuses it.
class HostileArchives : public Extract {
 public:
  // Runs once before the first test of the suite, because unpacking the package for each test
  // would be slow. The archives are shared by the tests and must therefore only be read.
  static void SetUpTestSuite() {
    python_archives_ = new TempDir();
    fs::path deb;
    std::error_code ec;
    // With an error code the iterator doesn't throw for a missing directory but is empty at once.
    // The path then stays empty, and the assertion below can say what has to be installed.
    for (const auto& entry : fs::directory_iterator(KESTRUNE_DEB_CACHE, ec))
      if (entry.path().filename().string().starts_with("libpython3.11-testsuite_")) deb = entry.path();
    ASSERT_FALSE(deb.empty()) << "no libpython3.11-testsuite package in " << KESTRUNE_DEB_CACHE
                              << ": run scripts/install-deps";
    // The paths are passed as "$1" and "$2" and not pasted into the command, so blanks in them do
    // no harm; the "sh" before them fills "$0". Stripping 5 components removes ".", "usr", "lib",
    // "python3.11" and "test", which leaves the bare file names that python_archive() expects.
    const auto taken = run_program({"/bin/sh", "-c",
                                    "dpkg-deb --fsys-tarfile \"$1\" | tar -x -C \"$2\" --strip-components=5 "
                                    "./usr/lib/python3.11/test/testtar.tar ./usr/lib/python3.11/test/recursion.tar",
                                    "sh", deb.string(), python_archives_->path().string()});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    // One file stands for the whole package, so that a missing installation is reported here and
    // not as a puzzling refusal later on.
    ASSERT_TRUE(fs::exists(go_testdata / "gnu-sparse-big.tar")) << "install golang-1.19-src";
  }
  static void TearDownTestSuite() {
    // Freed by hand because a static pointer has no owner that would do it. It is reset so that
    // nothing can use the old address after the suite has ended.
    delete python_archives_;
    python_archives_ = nullptr;
  }

 protected:
  // Valid only between the set-up and the tear-down of the suite; outside that span the pointer is
  // null.
  static fs::path python_archive(const std::string& name) { return python_archives_->path() / name; }

  // Everything in the test's directory outside the slots.
  std::vector<std::string> outside_slots() {
    // The prefix also matches the line "slots/" itself, so creating the first destination doesn't
    // change the result. Archives and their descriptions do count, and a snapshot must be taken
    // after they are built.
    std::vector<std::string> paths = tree(dir_.path());
    std::erase_if(paths, [](const std::string& p) { return p.starts_with("slots/"); });
    return paths;
  }

  static TempDir* python_archives_;
};
TempDir* HostileArchives::python_archives_ = nullptr;

// The value is the highest resident size since the process began and never falls. The difference
// of two readings therefore shows a new peak, not the memory in use at the moment.
long peak_resident_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(HostileArchives, are_refused_and_write_nothing_outside_the_slot) {
  const std::string list_failed = "failed to list Agent archive";
  // Hides the helper function special() for the rest of this test.
  const std::string special = "disallowed special file type in Agent archive";
  const std::string too_large = "Agent archive extracted size exceeds safety limit";
  const std::string no_main = "Agent archive is missing main binary";
  // as_is is the error for the archive alone, and after_main the one with a valid main program in
  // front. Equal texts in a row show that the entry itself is refused and that the missing main
  // program doesn't come first.
  const struct {
    fs::path tar;
    std::string as_is;
    std::string after_main;
  } cases[] = {
      {go_testdata / "hardlink.tar", special, special},
      {go_testdata / "gnu-not-utf8.tar", "unsafe path in Agent archive", "unsafe path in Agent archive"},
      // 60 GB of holes in a few kilobytes, and 512 MiB of holes beside one
      // more file: the listed sizes pass the budget while tar lists them,
      // whether or not a main program follows.
      {go_testdata / "gnu-sparse-big.tar", too_large, too_large},
      {go_testdata / "pax-sparse-big.tar", too_large, too_large},
      {go_testdata / "gnu-incremental.tar", too_large, too_large},
      {go_testdata / "neg-size.tar", list_failed, list_failed},
      {go_testdata / "writer-big.tar", list_failed, list_failed},
      {go_testdata / "writer-big-long.tar", list_failed, list_failed},
      {go_testdata / "issue10968.tar", list_failed, list_failed},
      {go_testdata / "issue11169.tar", list_failed, list_failed},
      {go_testdata / "issue12435.tar", list_failed, list_failed},
      {go_testdata / "pax-bad-hdr-file.tar", list_failed, list_failed},
      {python_archive("testtar.tar"), special, special},
      {python_archive("recursion.tar"), list_failed, list_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tar.string());
    ASSERT_TRUE(fs::exists(c.tar));
    // With an empty list of entries the result holds just the appended records. Both archives go
    // through make_tar.py because extraction calls tar with "z" and these files are plain tar.
    const fs::path alone = archive(json::array(), c.tar);
    const fs::path after_main = archive(json::array({main_file()}), c.tar);
    // Taken once both archives exist; otherwise their own files would look like something that
    // extraction had written.
    const auto outside = outside_slots();
    const long peak_before = peak_resident_kib();
    for (const auto& [path, error] : {std::pair{alone, c.as_is}, std::pair{after_main, c.after_main}}) {
      const fs::path slot = destination();
      const auto done = extract(path, slot);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "archive_extract_failed: " + error);
      EXPECT_TRUE(fs::is_empty(slot));
    }
    // Compares names, not contents: it finds files that were added or removed beside the slots.
    EXPECT_EQ(outside_slots(), outside);
    // Refusing never costs the daemon memory in proportion to the archive.
    EXPECT_LT(peak_resident_kib() - peak_before, 32 * 1024);
  }
}

TEST_F(HostileArchives, refuse_each_link_device_and_pipe_of_the_python_archive) {
  // Each row copies a single member out of the large archive. As a whole that archive is refused
  // for its first unacceptable entry, and the later types would never be reached. A contiguous
  // file ("conttype") is not accepted in place of a regular one.
  const struct {
    const char* member;
    std::string_view error;
  } cases[] = {
      {"ustar/symtype", "disallowed symlink in Agent archive"},
      {"ustar/lnktype", "disallowed special file type in Agent archive"},
      {"ustar/blktype", "disallowed special file type in Agent archive"},
      {"ustar/chrtype", "disallowed special file type in Agent archive"},
      {"ustar/fifotype", "disallowed special file type in Agent archive"},
      {"ustar/conttype", "disallowed special file type in Agent archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const fs::path described = dir_ / "copy.json";
    // Written directly and not through archive(), which has no parameter for the "copy" key. The
    // main program is placed in front so that its absence can't be the reason for the refusal.
    write_file(described, json{{"entries", json::array({main_file()})},
                               {"copy", {{"archive", python_archive("testtar.tar").string()},
                                         {"members", json::array({c.member})}}}}
                              .dump());
    const fs::path path = dir_ / "copy.tar.gz";
    const auto made = run_program({python(), make_tar(), path.string(), described.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path slot = destination();
    const auto done = extract(path, slot);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "archive_extract_failed: " + std::string(c.error));
    EXPECT_TRUE(fs::is_empty(slot));
  }
}

// tar ends the name at the NUL inside its extended header: what remains is
// a plain name, written inside the slot and nowhere else.
TEST_F(HostileArchives, a_name_cut_at_its_nul_stays_inside_the_slot) {
  const fs::path alone = archive(json::array(), go_testdata / "pax-nul-path.tar");
  // On its own the archive fails merely for lack of a main program, which shows that the shortened
  // name passed the path check.
  const auto refused = extract(alone, destination());
  EXPECT_EQ(error_of(refused), "archive_extract_failed: Agent archive is missing main binary");

  const fs::path slot = destination();
  const auto outside = outside_slots();
  const auto done = extract(archive(json::array({main_file()}), go_testdata / "pax-nul-path.tar"), slot);
  ASSERT_TRUE(done) << done.error();
  const auto files = tree(slot);
  // Three lines are the manifest, the shortened name and the main program, in byte order ".", "0",
  // "k". A directory would add a line of its own, so the count also shows that the name was not
  // split into a path.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], ".kestrune-slot-files.json");
  EXPECT_TRUE(files[1].starts_with("0123456789")) << files[1];
  EXPECT_EQ(files[2], "kestrune-agent");
  EXPECT_EQ(mode_of(slot / files[1]), 0644);
  EXPECT_TRUE(agent_update::require_owned_position(slot));
}

// The target's tar is bsdtar, whose listing puts a link count and separate
// owner and group columns before the size: the sizes must be read from it
// as well, so the budget holds before anything is written.
TEST_F(HostileArchives, bsdtar_listings_are_read_as_well) {
  ASSERT_TRUE(fs::exists("/usr/bin/bsdtar")) << "install libarchive-tools";
  const fs::path tools = dir_ / "bsdtar";
  fs::create_directories(tools);
  // The link is called "tar" because that is the name extraction looks up on PATH; the code under
  // test runs unchanged.
  fs::create_symlink("/usr/bin/bsdtar", tools / "tar");
  const char* path = std::getenv("PATH");
  ScopedEnv env("PATH", tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

  const fs::path slot = destination();
  // The owner's name holds blanks and a number that looks like a size followed by a date. Were it
  // printed in the listing, the columns would be misread, so the numeric form has to be requested
  // from this tar too.
  const auto done = extract(archive(json::array({
                                dir("./"),
                                main_file("agent-bytes"),
                                link("./kestrune", main_name),
                                {{"name", "./owned"}, {"data", "owned"}, {"owner", "a b 99999999999 2026-01-01 00:00"}},
                                file("./tool", "tool", 0744),
                                file("./start.sh", "#!/bin/sh", 0755),
                            })),
                            slot);
  ASSERT_EQ(error_of(done), "");
  EXPECT_EQ(tree(slot), (std::vector<std::string>{".kestrune-slot-files.json", "kestrune-agent", "owned", "tool"}));
  EXPECT_EQ(read_file(slot / "kestrune-agent"), "agent-bytes");
  EXPECT_EQ(read_file(slot / "owned"), "owned");
  EXPECT_EQ(mode_of(slot / "tool"), 0755);

  // The sizes that count are the expanded ones, with the holes included. If the size were taken
  // from the wrong column, these small archives would seem to fit the budget.
  for (const char* sparse : {"gnu-sparse-big.tar", "pax-sparse-big.tar"}) {
    SCOPED_TRACE(sparse);
    const fs::path refused_slot = destination();
    const auto refused = extract(archive(json::array({main_file()}), go_testdata / sparse), refused_slot);
    EXPECT_EQ(error_of(refused), "archive_extract_failed: Agent archive extracted size exceeds safety limit");
    EXPECT_TRUE(fs::is_empty(refused_slot));
  }
}

// ------------------------------------------------------------------ owned position

class OwnedPosition : public ::testing::Test {
 protected:
  // Builds a slot by hand, independent of extraction. A name ending in "/" becomes an empty
  // directory and any other name a file with one byte. Without a manifest argument no manifest is
  // written, which is the case for the built-in list; an empty text would be a manifest that
  // exists and can't be parsed.
  fs::path slot(const std::vector<std::string>& files, const std::optional<std::string>& manifest = std::nullopt) {
    const fs::path path = dir_ / ("slot" + std::to_string(++slots_));
    fs::create_directories(path);
    for (const auto& f : files) {
      if (f.ends_with("/"))
        fs::create_directories(path / f);
      else
        write_tree_file(path / f, "x");
    }
    if (manifest) write_file(path / ".kestrune-slot-files.json", *manifest);
    return path;
  }

  TempDir dir_;
  int slots_ = 0;
};

TEST_F(OwnedPosition, judges_slots_by_their_manifest_or_the_built_in_list) {
  // The programs that a slot without a manifest may hold. None of these paths is more than two
  // directories deep, and the rows built on the list add one thing each that does not belong to
  // it.
  const std::vector<std::string> legacy = {"kestrune-agent", "session-viewer", "imageworker/kestrune-imageworker",
                                           "imageworker/libvips.so", "claudeworker/bridge.js",
                                           "claudeworker/sdk/index.js"};
  const std::string deep_manifest = R"(["kestrune-agent", "a/b/c.txt"])";
  // Takes both vectors by value, so extending the base leaves "legacy" unchanged for the following
  // rows.
  const auto with = [&](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // A manifest replaces the built-in list and doesn't add to it: session-viewer is refused as soon
  // as a manifest leaves it out. Listed files may be missing, but nothing may be present that is
  // not listed or a parent of something listed. With "a/b/c.txt" the directories "a" and "a/b" are
  // accepted and "a/x" is not. Paths in the manifest are normalised before they are compared, so
  // "a//b.txt" covers "a/b.txt".
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::optional<std::string> manifest;
    std::string_view error;  // empty: owned
  } cases[] = {
      {"legacy programs", legacy, std::nullopt, ""},
      {"legacy main alone", {"kestrune-agent"}, std::nullopt, ""},
      {"legacy with a stray file", with(legacy, {"notes.txt"}), std::nullopt,
       "Agent slot contains non-program file; refusing replacement"},
      {"legacy with a deeper directory", with(legacy, {"claudeworker/sdk/lib/"}), std::nullopt,
       "Agent slot contains non-program directory; refusing replacement"},
      {"legacy with another directory", with(legacy, {"data/"}), std::nullopt,
       "Agent slot contains non-program directory; refusing replacement"},
      {"manifest two directories deep", {"kestrune-agent", "a/b/c.txt"}, deep_manifest, ""},
      {"manifest with fewer files than listed", {"kestrune-agent"}, deep_manifest, ""},
      {"manifest and an unlisted empty directory", {"kestrune-agent", "a/b/c.txt", "a/x/"}, deep_manifest,
       "Agent slot contains non-program directory; refusing replacement"},
      {"manifest and an unlisted file", {"kestrune-agent", "a/b/c.txt", "a/b/d.txt"}, deep_manifest,
       "Agent slot contains non-program file; refusing replacement"},
      {"manifest does not extend the legacy list", {"kestrune-agent", "session-viewer"}, R"(["kestrune-agent"])",
       "Agent slot contains non-program file; refusing replacement"},
      {"manifest of normalised paths", {"kestrune-agent", "a/b.txt"}, R"(["kestrune-agent", "a//b.txt"])", ""},
      {"manifest not an array", {"kestrune-agent"}, R"({"files": []})",
       "invalid Agent slot manifest format; refusing replacement"},
      {"manifest holding a number", {"kestrune-agent"}, R"(["kestrune-agent", 7])",
       "invalid Agent slot manifest format; refusing replacement"},
      {"manifest not JSON", {"kestrune-agent"}, "[\"kestrune-agent\"", "invalid Agent slot manifest format; refusing replacement"},
      {"manifest with a parent path", {"kestrune-agent"}, R"(["kestrune-agent", "../x"])",
       "Agent slot manifest contains unsafe path; refusing replacement"},
      {"manifest naming itself", {"kestrune-agent"}, R"(["kestrune-agent", ".kestrune-slot-files.json"])",
       "Agent slot manifest contains unsafe path; refusing replacement"},
      {"manifest without the main program", {"session-viewer"}, R"(["session-viewer"])",
       "Agent slot manifest is missing main binary entry; refusing replacement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto owned = agent_update::require_owned_position(slot(c.files, c.manifest));
    if (c.error.empty())
      EXPECT_TRUE(owned) << owned.error();
    else
      EXPECT_EQ(error_of(owned), c.error);
  }
}

TEST_F(OwnedPosition, refuses_links_and_special_files) {
  // The link bears the name of a known program and points to a valid file in the same slot, so its
  // type is the only possible reason for the refusal.
  const fs::path linked = slot({"kestrune-agent"});
  fs::create_symlink("kestrune-agent", linked / "session-viewer");
  EXPECT_EQ(error_of(agent_update::require_owned_position(linked)),
            "Agent slot contains a symlink that cannot be cleaned");

  const fs::path linked_dir = slot({"kestrune-agent"});
  // A check that followed this link would walk the whole file system, and a clean-up that did so
  // would delete from it.
  fs::create_directory_symlink("/", linked_dir / "imageworker");
  EXPECT_EQ(error_of(agent_update::require_owned_position(linked_dir)),
            "Agent slot contains a symlink that cannot be cleaned");

  const fs::path pipe = slot({"kestrune-agent"});
  // The pipe also has an accepted name. It has to be judged by its type without being opened,
  // since opening a pipe for reading blocks until a writer appears.
  ASSERT_EQ(::mkfifo((pipe / "session-viewer").c_str(), 0600), 0);
  EXPECT_EQ(error_of(agent_update::require_owned_position(pipe)),
            "Agent slot contains non-program file; refusing replacement");

  // The link leads to a manifest with valid content. It is refused all the same, and before the
  // unlisted list.json is noticed, so the type of the manifest is checked ahead of the slot's
  // contents.
  const fs::path manifest_link = slot({"kestrune-agent", "list.json"});
  write_file(manifest_link / "list.json", R"(["kestrune-agent"])");
  fs::create_symlink("list.json", manifest_link / ".kestrune-slot-files.json");
  EXPECT_EQ(error_of(agent_update::require_owned_position(manifest_link)),
            "invalid Agent slot manifest file type; refusing replacement");

  // The trailing slash makes slot() create a directory under the manifest's name. It must give an
  // error and not be treated as if there were no manifest.
  const fs::path manifest_dir = slot({"kestrune-agent", ".kestrune-slot-files.json/"});
  EXPECT_EQ(error_of(agent_update::require_owned_position(manifest_dir)),
            "invalid Agent slot manifest file type; refusing replacement");

  const fs::path bad_name = slot({"kestrune-agent"});
  // The byte 0xff occurs nowhere in valid UTF-8, so the name can't be a JSON string and could not
  // be listed in a manifest. The hyphen after it also ends the escape: a hexadecimal digit in its
  // place would be read as part of the number.
  write_file(bad_name / std::string("bad-\xff-name"), "x");
  EXPECT_EQ(error_of(agent_update::require_owned_position(bad_name)), "Agent slot contains invalid path");
}

}  // namespace
