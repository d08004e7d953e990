// The release verification mode's own pieces: its command line, the config
// it writes, the digest walk, the completeness check against real `tar`
// listings and the Claude worker's manifest check.
#include "upgrade/release_smoke.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using release_smoke::DigestTable;
using release_smoke::Options;

// SHA-256 of "abc" and of the empty text.
const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string sha_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Three outcomes to tell apart: an error for bad usage, a success holding an empty optional when
// the mode wasn't asked for, and a success holding the options.
kestrune::Result<std::optional<Options>> parse(const std::vector<std::string>& args) {
  return release_smoke::parse_arguments(args);
}

// ---- command line ----

TEST(ReleaseSmokeArguments, without_the_mode_flag_nothing_is_asked) {
  // The flag counts only as an argument of its own, so the "=x.tar.gz" form doesn't switch the
  // mode on. Without it, "--commit" is no usage error either.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--commit", "abc"}, {"--verify-agent-release=x.tar.gz"}, {"--version"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The outer result says parsing went well; this inner check says the mode is off.
    EXPECT_FALSE(parsed->has_value());
  }
}

TEST(ReleaseSmokeArguments, usage_errors_in_their_order) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The order of judgement shows in rows with several faults: first the archive, then unknown
  // arguments, then the work directory, the commit and the platform. With "--bogus" and no
  // "--work-dir", the complaint is about "--bogus". In the last row "--commit" takes "--platform"
  // as its value, which leaves "p" standing alone as an unknown argument.
  const std::vector<Case> cases = {
      {{"--verify-agent-release"}, "missing --verify-agent-release <archive>"},
      // The archive is looked for before any other argument is judged.
      {{"--bogus", "--verify-agent-release"}, "missing --verify-agent-release <archive>"},
      {{"--verify-agent-release", "r.tgz", "--bogus", "--work-dir", "w"}, "unsupported smoke-test argument: --bogus"},
      {{"extra", "--verify-agent-release", "r.tgz"}, "unsupported smoke-test argument: extra"},
      {{"--verify-agent-release", "r.tgz", "--commit", "c", "--platform", "p", "--skip-signatures=yes"},
       "unsupported smoke-test argument: --skip-signatures=yes"},
      {{"--verify-agent-release", "r.tgz"}, "missing --work-dir <dir>"},
      {{"--verify-agent-release", "r.tgz", "--commit", "c", "--platform", "p"}, "missing --work-dir <dir>"},
      {{"--verify-agent-release", "r.tgz", "--work-dir", "w", "--platform", "p"}, "missing --commit <commit>"},
      {{"--verify-agent-release", "r.tgz", "--work-dir", "w", "--commit", "c"}, "missing --platform <platform>"},
      // An option with nothing after it stays unset.
      {{"--verify-agent-release", "r.tgz", "--work-dir", "w", "--platform", "p", "--commit"},
       "missing --commit <commit>"},
      // A value that looks like an option is still the value.
      {{"--verify-agent-release", "r.tgz", "--work-dir", "w", "--commit", "--platform", "p"},
       "unsupported smoke-test argument: p"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    // The expected message is printed because it identifies the row that was wrongly accepted.
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ReleaseSmokeArguments, options_anywhere_later_ones_replace_values_taken_as_written) {
  struct Case {
    std::vector<std::string> args;
    Options expected;
  };
  // An option takes the next argument whatever it looks like. In the third row the second
  // "--platform" swallows "--skip-signatures", so signatures are still verified, and "new"
  // replaces "old" as the commit. In the last row the first "--commit" is the archive's name and
  // only the second one sets the commit. Spaces, as in " c ", are kept.
  const std::vector<Case> cases = {
      {{"--verify-agent-release", "r.tgz", "--work-dir", "w", "--commit", "c", "--platform", "p"},
       {.archive = "r.tgz", .work_dir = "w", .commit = "c", .platform = "p", .verify_signatures = true}},
      {{"--work-dir", "w", "--commit", " c ", "--verify-agent-release", "r.tgz", "--platform", "p",
        "--skip-signatures"},
       {.archive = "r.tgz", .work_dir = "w", .commit = " c ", .platform = "p", .verify_signatures = false}},
      {{"--verify-agent-release", "r.tgz", "--commit", "old", "--work-dir", "w", "--platform", "p", "--commit", "new",
        "--platform", "--skip-signatures"},
       {.archive = "r.tgz",
        .work_dir = "w",
        .commit = "new",
        .platform = "--skip-signatures",
        .verify_signatures = true}},
      // The first occurrence names the archive; a later one and its value are
      // passed over.
      {{"--verify-agent-release", "first.tgz", "--verify-agent-release", "second.tgz", "--work-dir", "w", "--commit",
        "c", "--platform", "p"},
       {.archive = "first.tgz", .work_dir = "w", .commit = "c", .platform = "p", .verify_signatures = true}},
      {{"--verify-agent-release", "--commit", "--work-dir", "w", "--commit", "c", "--platform", "p"},
       {.archive = "--commit", .work_dir = "w", .commit = "c", .platform = "p", .verify_signatures = true}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_TRUE(parsed->has_value());
    // Two dereferences, one for the result and one for the optional, both checked just above.
    EXPECT_EQ(**parsed, c.expected) << c.args.size();
  }
}

// ---- config.toml ----

TEST(ReleaseSmokeConfig, writes_every_provider_switched_off_replacing_what_was_there) {
  TempDir dir;
  // The old file switches codex on, so a write that kept or merged earlier settings would show up
  // in the comparison.
  write_file(dir / "config.toml", "[provider.codex]\nenabled = true\n# much longer than what replaces it\n");
  // A default-built Status is the success value, so comparing with it prints the error if the
  // write fails.
  ASSERT_EQ(release_smoke::write_isolated_smoke_config(dir.path()), kestrune::Status());
  const std::string expected =
      "[provider.codex]\nenabled = false\n\n[provider.opencode]\nenabled = false\n\n"
      "[provider.grok]\nenabled = false\n\n[provider.claude]\nenabled = false\n\n"
      "[provider.cursor]\nenabled = false\n\n[provider.antigravity]\nenabled = false\n\n"
      "[provider.pi]\nenabled = false\n";
  // Each section takes 28 characters plus the provider's name. Seven sections make 196, the names
  // add 42 and the six blank lines between sections 6, which gives 244.
  EXPECT_EQ(expected.size(), 244u);
  EXPECT_EQ(read_file(dir / "config.toml"), expected);
  // Exactly one entry may remain, so a temporary file left beside the config fails the test.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReleaseSmokeConfig, a_link_in_its_place_is_replaced_not_followed) {
  TempDir dir;
  write_file(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "config.toml");
  ASSERT_EQ(release_smoke::write_isolated_smoke_config(dir.path()), kestrune::Status());
  // Writing through the link would have changed this file; its old text shows that the link itself
  // was replaced.
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "config.toml"));
  // file_size follows links, so this means something only after the check above has shown a file
  // of its own.
  EXPECT_EQ(fs::file_size(dir / "config.toml"), 244u);
}

TEST(ReleaseSmokeConfig, a_missing_work_directory_gives_the_system_error) {
  TempDir dir;
  // The text for ENOENT, passed on with no path or prefix added.
  EXPECT_EQ(error_of(release_smoke::write_isolated_smoke_config(dir / "absent")),
            "No such file or directory (os error 2)");
}

// ---- digest walk ----

kestrune::Result<DigestTable> digests_of(const fs::path& slot) {
  DigestTable table;
  // The table is filled in place, while the walk's own result only tells success or failure. The
  // error is wrapped again because this helper returns a table on success.
  if (auto walked = release_smoke::collect_extracted_digests::walk(slot, slot, table); !walked)
    return std::unexpected(walked.error());
  return table;
}

TEST(ReleaseSmokeDigests, every_regular_file_by_slot_path_without_the_slot_manifest) {
  TempDir slot;
  write_tree_file(slot / "kestrune-agent", "abc");
  // An empty file still gets an entry, with the digest of the empty text.
  write_tree_file(slot / "claudeworker" / "sdk" / "deep" / "file.js", "");
  write_tree_file(slot / ".kestrune-slot-files.json", "[\"kestrune-agent\"]");
  // Only the manifest at the slot root is the slot's own.
  write_tree_file(slot / "imageworker" / ".kestrune-slot-files.json", "abc");
  // The C++ escape stands for a single backslash in the file name. The table is expected to hold
  // it as "/", giving "name with/backslash".
  write_tree_file(slot / "name with\\backslash", "abc");
  // Directories get no entry of their own, so an empty one leaves no trace in the table.
  fs::create_directories(slot / "empty");
  // A pipe exists but isn't a regular file. Opening it to read would block with no writer, so the
  // walk has to check the type before hashing.
  ASSERT_EQ(::mkfifo((slot / "pipe").c_str(), 0600), 0);

  auto table = digests_of(slot.path());
  ASSERT_TRUE(table.has_value()) << table.error();
  const DigestTable expected = {{"claudeworker/sdk/deep/file.js", sha_empty},
                                {"imageworker/.kestrune-slot-files.json", sha_abc},
                                {"kestrune-agent", sha_abc},
                                {"name with/backslash", sha_abc}};
  // The whole table is compared, so an entry for the pipe, the empty directory or the root
  // manifest would fail here.
  EXPECT_EQ(*table, expected);
}

TEST(ReleaseSmokeDigests, refuses_links_and_names_that_are_not_utf8) {
  {
    TempDir slot;
    write_tree_file(slot / "kestrune-agent", "abc");
    fs::create_directories(slot / "imageworker");
    // A link is refused even when it points at a directory of the slot.
    fs::create_directory_symlink(slot / "imageworker", slot / "imageworker" / "loop");
    EXPECT_EQ(error_of(digests_of(slot.path())),
              "extracted directory contains disallowed symlink: " + (slot / "imageworker" / "loop").string());
  }
  {
    TempDir slot;
    // The byte 0xff can't occur in UTF-8. The expected error leaves the path out, unlike the one
    // for links.
    write_tree_file(slot / "dir" / std::string("bad\xff.txt"), "abc");
    EXPECT_EQ(error_of(digests_of(slot.path())), "extracted path contains non-UTF-8 characters");
  }
  {
    TempDir slot;
    // A missing root is reported as an error rather than as an empty table.
    EXPECT_EQ(error_of(digests_of(slot / "absent")), "No such file or directory (os error 2)");
  }
}

// ---- completeness against tar listings ----

// An archive made by `tar -czf` of a tree, entries named "./…".
class Completeness : public ::testing::Test {
 protected:
  static constexpr const char* commit = "0123abcd";
  static constexpr const char* platform = "linux-amd64";
  // Gives "kestrune_linux-amd64_0123abcd", the main program's name inside the archive. On the
  // extracted side the same file is listed as "kestrune-agent".
  static std::string versioned() { return std::string("kestrune_") + platform + "_" + commit; }

  void pack() {
    // Packing "." from inside the tree is what gives the entries their "./" prefix.
    const auto ran = run_program({"tar", "-czf", archive().string(), "-C", tree_.path().string(), "."});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  }
  // Kept outside the packed tree, so tar doesn't meet its own half-written output.
  [[nodiscard]] fs::path archive() const { return out_ / "release.tar.gz"; }
  // The table stands in for what extraction left on disk, so each test can state it freely without
  // extracting anything.
  kestrune::Status check(const DigestTable& table) {
    return release_smoke::verify_tar_completeness(archive(), commit, platform, table);
  }

  TempDir tree_;
  TempDir out_;
};

TEST_F(Completeness, the_extracted_files_match_the_archive_links_and_deployment_files_aside) {
  write_tree_file(tree_ / versioned(), "agent");
  // This link and start.sh below are archived but missing from the table, and the check must still
  // succeed.
  fs::create_symlink(versioned(), tree_ / "kestrune");
  write_tree_file(tree_ / "start.sh", "#!/bin/sh\n");
  // The two spaces in a row must survive the reading of the listing; splitting on white space and
  // joining again would lose one.
  write_tree_file(tree_ / "claudeworker" / "sdk" / "my file  two.js", "x");
  write_tree_file(tree_ / "imageworker" / "kestrune-imageworker", "y");
  fs::create_directories(tree_ / "empty-dir");
  pack();
  // The digests don't belong to the contents written above. The check passes all the same, so it
  // compares names and not contents.
  const DigestTable table = {{"claudeworker/sdk/my file  two.js", sha_abc},
                             {"imageworker/kestrune-imageworker", sha_abc},
                             {"kestrune-agent", sha_abc}};
  EXPECT_EQ(check(table), kestrune::Status());
}

TEST_F(Completeness, names_beyond_ascii_are_read_as_extraction_reads_them_whatever_the_locale) {
  // In the C locale GNU tar lists bytes beyond ASCII as octal escapes, so "é" comes out as
  // "\303\251". The check must still arrive at the raw bytes that the table holds.
  const ScopedEnv c_locale("LC_ALL", "C");
  write_tree_file(tree_ / versioned(), "agent");
  write_tree_file(tree_ / "claudeworker" / "sdk" / "caf\xc3\xa9 men\xc3\xbc.js", "x");
  pack();
  EXPECT_EQ(check({{"kestrune-agent", sha_abc}, {"claudeworker/sdk/caf\xc3\xa9 men\xc3\xbc.js", sha_abc}}),
            kestrune::Status());
}

TEST_F(Completeness, a_file_left_out_or_one_too_many_is_named) {
  write_tree_file(tree_ / versioned(), "agent");
  write_tree_file(tree_ / "dir" / "a b.txt", "x");
  pack();
  // The table has the main program but not the second file, so the archive holds more than was
  // extracted.
  EXPECT_EQ(error_of(check({{"kestrune-agent", sha_abc}})),
            "Service extraction omitted Agent archive file: dir/a b.txt");
  // The versioned main file is listed under its archive name.
  EXPECT_EQ(error_of(check({{"dir/a b.txt", sha_abc}})),
            "Service extraction omitted Agent archive file: " + versioned());
  // The opposite direction: both archived files are there, and the one that no archive entry
  // accounts for is named.
  EXPECT_EQ(error_of(check({{"kestrune-agent", sha_abc}, {"dir/a b.txt", sha_abc}, {"dir/extra", sha_abc}})),
            "Service extraction directory contains unexpected file outside archive: dir/extra");
}

TEST_F(Completeness, a_regular_file_named_kestrune_is_never_counted_as_archived) {
  write_tree_file(tree_ / versioned(), "agent");
  // Same name as the usual link, but a regular file. Being in the archive doesn't help it: the
  // entry is skipped by name, so the extracted "kestrune" counts as surplus.
  write_tree_file(tree_ / "kestrune", "not a link");
  pack();
  EXPECT_EQ(error_of(check({{"kestrune-agent", sha_abc}, {"kestrune", sha_abc}})),
            "Service extraction directory contains unexpected file outside archive: kestrune");
}

// A relative archive name with a colon before any "/" reads to tar as
// host:file, a remote archive reached through a remote shell; extraction
// already lists such a name as a local file, and so must this check.
TEST_F(Completeness, a_relative_archive_name_with_a_colon_is_a_local_file) {
  write_tree_file(tree_ / versioned(), "agent");
  pack();
  // Has to stay a bare name. With a directory in front, a "/" would come before the colon and tar
  // would take it as local anyway.
  const fs::path relative = "release:1.tar.gz";
  fs::rename(archive(), out_ / relative);
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the result is judged. That also happens before the temporary directory is removed.
  const fs::path before = fs::current_path();
  fs::current_path(out_.path());
  const auto checked =
      release_smoke::verify_tar_completeness(relative, commit, platform, {{"kestrune-agent", sha_abc}});
  fs::current_path(before);
  EXPECT_EQ(checked, kestrune::Status());
}

TEST_F(Completeness, an_archive_tar_cannot_list_fails) {
  // A file that is there but isn't an archive; the second call below uses a path that doesn't
  // exist. Both must give the same message.
  write_file(archive(), "not gzip at all");
  EXPECT_EQ(error_of(check({})), "failed to read Agent archive listing");
  EXPECT_EQ(error_of(release_smoke::verify_tar_completeness(out_ / "absent.tar.gz", commit, platform, {})),
            "failed to read Agent archive listing");
}

// ---- Claude manifest ----

TEST(ReleaseSmokeClaude, the_manifest_must_name_exactly_the_workers_files) {
  // Which worker files exist is read from this table, not from the disk. "kestrune-agent" lies
  // outside claudeworker/ and so needs no mention in the manifest.
  const DigestTable table = {{"claudeworker/bridge.js", sha_abc},
                             {"claudeworker/sdk-manifest.json", sha_abc},
                             {"claudeworker/sdk/a.js", sha_abc},
                             {"claudeworker/sdk/lib/b.js", sha_abc},
                             {"kestrune-agent", sha_abc}};
  struct Case {
    std::string manifest;
    // Empty means the manifest must be accepted. A text ending in ": " is only the start of the
    // message, since the parser's own words follow it.
    std::string error;
  };
  // Names in bridge_files are looked up under claudeworker/, and keys of files under
  // claudeworker/sdk/. Only the keys matter, as the values 1 and null in the first row show.
  // Listed files that are missing are reported before files that are unlisted: the row with "c.js"
  // also leaves "lib/b.js" out, but the complaint is about "c.js".
  const std::vector<Case> cases = {
      {R"({"bridge_files":["bridge.js","sdk-manifest.json"],"files":{"a.js":1,"lib/b.js":null}})", ""},
      {"{", "failed to parse sdk-manifest.json: "},
      {R"({"files":{}})", "sdk-manifest.json is missing bridge_files"},
      {R"(["bridge.js"])", "sdk-manifest.json is missing bridge_files"},
      {R"({"bridge_files":"bridge.js","files":{}})", "sdk-manifest.json is missing bridge_files"},
      {R"({"bridge_files":["bridge.js",7],"files":{}})", "bridge_files contains a non-string entry"},
      {R"({"bridge_files":["bridge.js","gone.js"],"files":{}})",
       "Service slot is missing Claude bridge file: claudeworker/gone.js"},
      {R"({"bridge_files":["bridge.js"]})", "sdk-manifest.json is missing files"},
      {R"({"bridge_files":["bridge.js"],"files":["a.js"]})", "sdk-manifest.json is missing files"},
      {R"({"bridge_files":["bridge.js"],"files":{"a.js":1,"c.js":1}})",
       "Service slot is missing Claude SDK file: claudeworker/sdk/c.js"},
      // A manifest that does not list itself leaves itself unlisted.
      {R"({"bridge_files":["bridge.js"],"files":{"a.js":1,"lib/b.js":1}})",
       "Service slot contains Claude file not listed in sdk-manifest.json: claudeworker/sdk-manifest.json"},
      {R"({"bridge_files":["bridge.js","sdk-manifest.json"],"files":{"a.js":1}})",
       "Service slot contains Claude file not listed in sdk-manifest.json: claudeworker/sdk/lib/b.js"},
  };
  for (const auto& c : cases) {
    TempDir slot;
    // The manifest is the one file written to disk, in a fresh slot for each row, so no row sees
    // an earlier manifest.
    write_tree_file(slot / "claudeworker" / "sdk-manifest.json", c.manifest);
    const std::string error = error_of(release_smoke::verify_claude_manifest_extracted(slot.path(), table));
    if (c.error.empty() || c.error.ends_with(": ")) {
      // Any text starts with the empty string, so the prefix test alone would accept an error in
      // the first row. Requiring both texts to be empty or both non-empty makes that row demand
      // success.
      EXPECT_TRUE(error.starts_with(c.error) && (c.error.empty() == error.empty())) << c.manifest << " -> " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.manifest;
    }
  }
}

TEST(ReleaseSmokeClaude, a_slot_without_the_worker_fails_at_the_read) {
  TempDir slot;
  // The empty table plays no part, because the manifest is read before anything is compared. The
  // system's error follows the prefix.
  EXPECT_EQ(error_of(release_smoke::verify_claude_manifest_extracted(slot.path(), {})),
            "failed to read extracted claudeworker/sdk-manifest.json: No such file or directory (os error 2)");
}

}  // namespace
