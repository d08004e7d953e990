// Staging a release into a hidden directory beside the slots and moving it
// into place: real signed archives of the test Agent, fetched from a local
// directory or the loopback download server, extracted and checked for real.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>

#include "base/stop_token.hpp"
#include "foundation/layout.hpp"
#include "support/agent_release.hpp"
#include "support/download_server.hpp"
#include "support/test_support.hpp"
#include "upgrade/staging.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using layout::Slot;
using namespace std::chrono_literals;

// Runs Agent releases through staging, activation and slot choice against temporary data roots,
// and checks the directories left behind as closely as the returned values. Staging fetches an
// archive, checks its digest, unpacks it into a hidden directory and compares the binary's version
// with the release, yielding a StagedAgent. Its apply_after then checks the target slot, runs the
// caller's step and only afterwards moves the directory into place; prepare_release_policy chooses
// the slot and goes through the whole path. The signed archives are built once per suite and
// shared, while each test gets its own root. The activation tests skip the archives and fill in a
// StagedAgent by hand.
const std::string staged_commit = "1111111aaaaaaa";
const std::string staged_built_at = "2030-01-02 03:04:05";
const std::string digest_mismatch =
    "archive_digest_mismatch: Agent release verification failed; new version not started";

// The entries of `dir` whose names begin with ".": staging and parked slots.
std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code keeps a missing directory from throwing: the loop then has nothing to visit. An
  // empty result therefore means either no hidden entries or no directory at all.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

// Releases shared by the suite: packing and sealing take a few hundred
// milliseconds each.
class Staging : public ::testing::Test {
 public:
  // GoogleTest calls this for each suite built on the fixture, the derived ones included, and
  // tears one suite down before it sets up the next. The static pointers are thus assigned afresh
  // each time and are valid only between the two calls.
  static void SetUpTestSuite() {
    kit_ = new TempDir();
    good_ = new AgentRelease(*kit_ / "good", staged_commit, staged_built_at);
    // The release metadata names staged_commit while the packed Agent declares another commit, so
    // this archive fails at the version comparison rather than at the digest.
    liar_ = new AgentRelease(*kit_ / "liar", staged_commit, staged_built_at, {.declared_commit = "2222222bbbbbbb"});
  }
  static void TearDownTestSuite() {
    // The releases were built in directories under kit_, so the directory goes last.
    delete liar_;
    delete good_;
    delete kit_;
  }

 protected:
  Staging() { AgentRelease::trust(standins_.path()); }

  [[nodiscard]] fs::path agent_dir() const { return layout::agent_dir(root_.path()); }
  // Where the download cache would keep this release's archive. Tests look here to tell whether a
  // transaction left anything behind.
  [[nodiscard]] fs::path cached(const AgentRelease& release) const {
    return layout::downloads_dir(root_.path()) / release.filename();
  }
  // Stages without a cancel flag. A test that needs cancellation calls stage_release itself.
  kestrune::Result<agent_update::StagedAgent> stage(const agent_update::Release& release, Slot slot = Slot::a) {
    return agent_update::stage_release(root_.path(), release, slot, nullptr);
  }

  static TempDir* kit_;
  static AgentRelease* good_;
  static AgentRelease* liar_;
  TempDir root_;
  TempDir standins_;
  // Must stay declared after standins_, since members are initialised in declaration order and
  // this one reads its path.
  ScopedEnv standin_env_{"KESTRUNE_STANDIN_DIR", standins_.path().string()};
};

TempDir* Staging::kit_ = nullptr;
AgentRelease* Staging::good_ = nullptr;
AgentRelease* Staging::liar_ = nullptr;

// Takes the release by value, so the changed URL stays with the copy.
agent_update::Release with_url(agent_update::Release release, const fs::path& archive) {
  release.url = archive.string();
  return release;
}

// The release fetched straight from its archive, as from a local-directory base.
agent_update::Release local(const AgentRelease& release) { return with_url(release.release(""), release.archive()); }

TEST_F(Staging, stages_a_verified_agent_and_hands_the_archive_back_to_the_cache) {
  auto staged = stage(local(*good_), Slot::b);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->install_root, agent_dir());
  EXPECT_EQ(staged->slot, Slot::b);
  const std::string name = staged->staging_dir.filename().string();
  ASSERT_TRUE(name.starts_with(".b-stage-")) << name;
  // Both names share one suffix: a staging directory .b-stage-200 would pair with .b-previous-200.
  // The old slot is parked under the second name during activation, and the suffix ties the two to
  // the same run.
  EXPECT_EQ(staged->previous_dir, agent_dir() / (".b-previous-" + name.substr(std::string(".b-stage-").size())));
  EXPECT_EQ(staged->coexist.version.commit, staged_commit);
  EXPECT_EQ(staged->coexist.version.build_time, staged_built_at);
  EXPECT_FALSE(staged->exchange);
  EXPECT_TRUE(fs::is_regular_file(staged->staging_dir / "kestrune-agent"));
  EXPECT_TRUE(fs::is_regular_file(staged->staging_dir / ".kestrune-slot-files.json"));
  // The cache keeps nothing once the Agent is staged, and is free again.
  EXPECT_FALSE(fs::exists(cached(*good_)));
  auto again = stage(local(*good_), Slot::a);
  EXPECT_TRUE(again) << again.error();
}

TEST_F(Staging, archive_faults_fail_before_any_staging_directory_exists) {
  const fs::path empty = *kit_ / "empty.tar.gz";
  write_file(empty, "");
  agent_update::Release wrong_digest = local(*good_);
  wrong_digest.sha256 = std::string(64, '0');
  agent_update::Release zero_bytes = with_url(good_->release(""), empty);
  // The digest of no bytes: only the size can refuse it.
  zero_bytes.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (const auto& release : {wrong_digest, zero_bytes}) {
    SCOPED_TRACE(release.url);
    EXPECT_EQ(error_of(stage(release)), digest_mismatch);
    // Even the install root is missing, not just the staging directory: the archive has to pass
    // before anything is created under it.
    EXPECT_FALSE(fs::exists(agent_dir()));
  }
}

TEST_F(Staging, an_agent_declaring_another_commit_leaves_no_staging_directory) {
  // This error comes from inspecting the unpacked binary, so a staging directory had already been
  // made and the failure path has to remove it.
  EXPECT_EQ(error_of(stage(local(*liar_))),
            "coexist_inspect_failed: Agent binary version does not match release metadata");
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

TEST_F(Staging, refuses_an_install_root_that_is_a_link) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", agent_dir());
  EXPECT_EQ(error_of(stage(local(*good_))),
            "Agent install root is not a regular directory");
  // The refusal has to come before any write, since a path through the link would lead into this
  // directory.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(Staging, a_set_cancel_flag_ends_staging_before_it_downloads) {
  kestrune::StopToken cancel;
  // Stopped before the call. Nobody else holds the lock here, yet the error still names the wait
  // for it, which shows that the flag is looked at before the download starts.
  cancel.request_stop();
  const auto staged =
      agent_update::stage_release(root_.path(), local(*good_), Slot::a, &cancel);
  EXPECT_EQ(error_of(staged), "download transaction cancelled while waiting for download lock");
  EXPECT_FALSE(fs::exists(cached(*good_)));
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

TEST_F(Staging, waits_while_another_download_transaction_holds_the_cache) {
  fs::create_directories(layout::updates_dir(root_.path()));
  fs::permissions(layout::updates_dir(root_.path()), fs::perms::owner_all);
  Child holder({test_program("hold_lock").string(), layout::downloads_lock(root_.path()).string()});
  // The helper prints "held" only once it owns the lock, so the stager below is sure to find the
  // cache taken.
  ASSERT_EQ(holder.read_line(), "held");
  std::atomic<bool> finished{false};
  // A failure as the starting value, so that the last check can succeed only if the thread stored
  // a real result. The thread writes it and this test reads it only after the join; the atomic
  // flag serves the polling in between.
  kestrune::Result<agent_update::StagedAgent> staged = kestrune::fail(std::string("not run"));
  std::thread stager([&] {
    staged = stage(local(*good_));
    finished.store(true);
  });
  // Nothing can come of it while the other transaction lasts.
  EXPECT_FALSE(wait_until([&] { return finished.load(); }, 500ms));
  EXPECT_FALSE(fs::exists(cached(*good_)));
  // The helper keeps the lock until its standard input closes. This must come before the join,
  // because the stager is waiting for that lock and would not finish.
  holder.close_stdin();
  stager.join();
  EXPECT_TRUE(staged) << staged.error();
}

// What a killed staging run leaves beside the slots goes at start-up; a slot
// parked by an activation that never finished goes back into place.
TEST_F(Staging, abandoned_runs_are_removed_and_a_parked_slot_without_its_slot_restored) {
  const fs::path agent = agent_dir();
  // Slot a exists, so .a-previous-300 is a leftover and goes. Slot b does not, so one of its
  // parked directories must return: -500 wins over -400, and "newest" inside it shows which was
  // chosen. The last five names miss the pattern of a dot, slot a or b, "-stage-" and a number,
  // and must survive: x1 is no number, c is no slot, one has no number, one says "stages" and one
  // lacks the dot.
  for (const char* dir : {"a", ".a-stage-100/lib", ".b-stage-200", ".a-previous-300", ".b-previous-400/old",
                          ".b-previous-500/newest", ".a-stage-x1", ".c-stage-1", ".a-stage-", ".a-stages-1", "b-stage-1"})
    fs::create_directories(agent / dir);
  write_file(agent / ".a-stage-100/lib/file", "partial");
  write_file(agent / ".a-staging-notes", "kept");

  ASSERT_EQ(error_of(agent_update::remove_abandoned_runs(root_.path())), "");
  auto left = hidden_entries(agent);
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with the list.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".a-stage-", ".a-stage-x1", ".a-stages-1", ".a-staging-notes", ".c-stage-1"}));
  EXPECT_TRUE(fs::is_directory(agent / "a"));
  EXPECT_TRUE(fs::is_directory(agent / "b-stage-1"));
  EXPECT_TRUE(fs::is_directory(agent / "b" / "newest"));

  // Nothing is touched while a staging run holds the cache.
  fs::create_directories(agent / ".a-stage-600");
  fs::create_directories(layout::updates_dir(root_.path()));
  Child holder({test_program("hold_lock").string(), layout::downloads_lock(root_.path()).string()});
  ASSERT_EQ(holder.read_line(), "held");
  // A busy cache is no error: the clean-up reports success and leaves the work undone, as the
  // surviving directory shows.
  ASSERT_EQ(error_of(agent_update::remove_abandoned_runs(root_.path())), "");
  EXPECT_TRUE(fs::exists(agent / ".a-stage-600"));
  holder.close_stdin();
}

// An archive the cache kept that fails the checks is fetched once more; a
// fresh download that is still wrong is final. Making room in the cache
// removes every archive that takes room, so the one that stays is the empty
// file an interrupted download leaves.
class CachedArchive : public Staging {
 protected:
  // The server is declared before ca_ and so already exists when its certificate bundle is read.
  // The variable makes curl accept the loopback server's certificate.
  CachedArchive() : ca_("CURL_CA_BUNDLE", server_.ca_bundle().string()) {}
  [[nodiscard]] std::size_t archive_requests(const AgentRelease& release) const {
    std::size_t count = 0;
    // Only an exact match of the archive's path adds one, so requests for other files do not
    // disturb the count.
    for (const auto& path : server_.requested()) count += path == "/agent/" + release.filename() ? 1 : 0;
    return count;
  }
  DownloadServer server_;
  ScopedEnv ca_;
};

TEST_F(CachedArchive, an_empty_cached_archive_is_downloaded_once_more) {
  good_->publish(server_.www());
  write_tree_file(cached(*good_), "");
  auto staged = stage(good_->release(server_.origin()));
  ASSERT_TRUE(staged) << staged.error();
  // One request means that the empty file was refused and replaced by a single download. Zero
  // would mean that the cached file had been used.
  EXPECT_EQ(archive_requests(*good_), 1u);
  EXPECT_FALSE(fs::exists(cached(*good_)));
}

TEST_F(CachedArchive, a_fresh_download_failing_the_digest_is_not_retried) {
  good_->publish(server_.www());
  // Replaces the archive just published under the same path. The release still carries the digest
  // of the real one, so what is downloaded cannot match it.
  server_.publish("agent/" + good_->filename(), "not the release");
  write_tree_file(cached(*good_), "");
  EXPECT_EQ(error_of(stage(good_->release(server_.origin()))), digest_mismatch);
  // The empty cached file leads to one download, and the failure of that download ends the run. A
  // second request would mean that a fresh archive had been retried.
  EXPECT_EQ(archive_requests(*good_), 1u);
  EXPECT_FALSE(fs::exists(agent_dir() / "a"));
}

// Activation of a staged directory seeded by hand: only the owned-position
// check and the file system take part.
class Activation : public ::testing::Test {
 public:
  Activation() { fs::create_directories(agent_dir()); }

  [[nodiscard]] fs::path agent_dir() const { return layout::agent_dir(root_.path()); }
  [[nodiscard]] fs::path slot_a() const { return agent_dir() / "a"; }

  // A slot as an older daemon left it: no manifest, only known files.
  void seed_old_slot() const {
    write_tree_file(slot_a() / "kestrune-agent", "old agent");
    write_tree_file(slot_a() / "imageworker" / "kestrune-imageworker", "old worker");
  }
  // Writes the staging directory to disk on each call, so it can be used again after an activation
  // has consumed or removed the last one. The manifest lists the single program file, and the
  // suffix 7 ties the staging name to the parking name.
  [[nodiscard]] agent_update::StagedAgent staged(bool exchange = false) const {
    write_tree_file(agent_dir() / ".a-stage-7" / "kestrune-agent", "new agent");
    write_file(agent_dir() / ".a-stage-7" / ".kestrune-slot-files.json", "[\n  \"kestrune-agent\"\n]");
    agent_update::StagedAgent s;
    s.install_root = agent_dir();
    s.slot = Slot::a;
    s.staging_dir = agent_dir() / ".a-stage-7";
    s.previous_dir = agent_dir() / ".a-previous-7";
    s.release.commit = staged_commit;
    s.coexist.version.commit = staged_commit;
    s.exchange = exchange;
    return s;
  }

  TempDir root_;
};

TEST_F(Activation, moves_the_old_slot_aside_after_the_preparatory_step) {
  seed_old_slot();
  bool old_in_place_during_step = false;
  auto prepared = staged().apply_after([&]() -> kestrune::Status {
    // Read from inside the step: the old Agent must still be at its path here, so parking it can
    // only happen after the step has returned.
    old_in_place_during_step = read_file(slot_a() / "kestrune-agent") == "old agent";
    return {};
  });
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(old_in_place_during_step);
  EXPECT_EQ(prepared->slot, Slot::a);
  EXPECT_EQ(prepared->binary, slot_a() / "kestrune-agent");
  EXPECT_EQ(prepared->release.commit, staged_commit);
  EXPECT_EQ(read_file(slot_a() / "kestrune-agent"), "new agent");
  // The slot is replaced as a whole directory, not merged: a program that only the old slot had is
  // gone afterwards.
  EXPECT_FALSE(fs::exists(slot_a() / "imageworker"));
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

// Nothing is seeded, so the slot path does not exist and there is no old slot to park. The step
// must run all the same.
TEST_F(Activation, an_empty_target_takes_the_staged_directory_after_the_step) {
  bool ran = false;
  auto prepared = staged().apply_after([&]() -> kestrune::Status {
    ran = true;
    return {};
  });
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(ran);
  EXPECT_EQ(read_file(slot_a() / "kestrune-agent"), "new agent");
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

TEST_F(Activation, refusals_leave_the_old_slot_untouched_and_remove_the_staging_directory) {
  struct Case {
    std::string name;
    std::function<void(const Activation&)> seed;
    std::string expected;
    std::function<void(const Activation&)> untouched;
  };
  const Case cases[] = {
      {"foreign file",
       [](const Activation& t) {
         t.seed_old_slot();
         write_file(t.slot_a() / "notes.txt", "the user's");
       },
       "Agent slot contains non-program file; refusing replacement",
       [](const Activation& t) {
         EXPECT_EQ(read_file(t.slot_a() / "notes.txt"), "the user's");
         EXPECT_EQ(read_file(t.slot_a() / "kestrune-agent"), "old agent");
       }},
      {"target is a file", [](const Activation& t) { write_file(t.slot_a(), "not a slot"); },
       "Agent target slot is not a regular directory",
       [](const Activation& t) { EXPECT_EQ(read_file(t.slot_a()), "not a slot"); }},
      {"target is a link",
       [](const Activation& t) {
         fs::create_directories(t.root_ / "elsewhere");
         fs::create_symlink(t.root_ / "elsewhere", t.slot_a());
       },
       "Agent target slot is not a regular directory",
       [](const Activation& t) { EXPECT_EQ(fs::read_symlink(t.slot_a()), t.root_ / "elsewhere"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one root, so whatever the last one put at the slot path goes first. For a
    // link, this removes the link and not the directory behind it.
    fs::remove_all(slot_a(), ec);
    c.seed(*this);
    bool ran = false;
    const auto prepared = staged().apply_after([&]() -> kestrune::Status {
      ran = true;
      return {};
    });
    EXPECT_EQ(error_of(prepared), c.expected);
    // The target is checked before the step. A caller that stops running agents in the step must
    // not have done so for an activation that is then refused.
    EXPECT_FALSE(ran);
    c.untouched(*this);
    EXPECT_TRUE(hidden_entries(agent_dir()).empty());
  }
}

TEST_F(Activation, a_failing_preparatory_step_keeps_the_old_slot) {
  seed_old_slot();
  // The step's own error comes back unchanged, and since the old slot is parked only after a
  // successful step, there is nothing to move back.
  const auto prepared = staged().apply_after([] { return kestrune::Status(kestrune::fail("agents did not stop")); });
  EXPECT_EQ(error_of(prepared), "agents did not stop");
  EXPECT_EQ(read_file(slot_a() / "kestrune-agent"), "old agent");
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

TEST_F(Activation, a_failed_final_rename_restores_the_old_slot) {
  seed_old_slot();
  agent_update::StagedAgent s = staged();
  // The staged directory vanishing after the checks makes the rename into
  // place fail once the old slot is already parked.
  const fs::path staging = s.staging_dir;
  const auto prepared = std::move(s).apply_after([&]() -> kestrune::Status {
    fs::remove_all(staging);
    return {};
  });
  // The caller sees the error of the failed rename itself. By then slot a has gone to
  // .a-previous-7 and come back, which the checks below confirm.
  EXPECT_EQ(error_of(prepared), kestrune::errno_text(ENOENT));
  EXPECT_EQ(read_file(slot_a() / "kestrune-agent"), "old agent");
  EXPECT_EQ(read_file(slot_a() / "imageworker" / "kestrune-imageworker"), "old worker");
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

TEST_F(Activation, an_exchange_never_leaves_the_slot_path_empty) {
  seed_old_slot();
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  // Polls the slot path without pause for as long as the activation runs. Parking the old slot and
  // then moving the new one in would leave a gap in which lstat fails and is counted; an atomic
  // exchange has none.
  std::thread watcher([&] {
    struct stat st {};
    while (!done.load())
      if (::lstat(slot_a().c_str(), &st) != 0) missing.fetch_add(1);
  });
  auto prepared = staged(true).apply_after({});
  // The watcher is stopped and joined before the first ASSERT: a failed one returns from the test,
  // and destroying a thread that is still joinable ends the program.
  done.store(true);
  watcher.join();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(read_file(slot_a() / "kestrune-agent"), "new agent");
  // The old slot went out under the staging name and was removed.
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

TEST_F(Activation, exchange_slots_names_the_failure) {
  // Only the first path exists, so the exchange itself fails with ENOENT and its message gets the
  // prefix checked here.
  fs::create_directories(slot_a());
  EXPECT_EQ(error_of(agent_update::exchange_slots(slot_a(), agent_dir() / "missing")),
            "failed to atomically replace Agent slot: " + kestrune::errno_text(ENOENT));
}

// The choice of the target slot, and the refusals that come before any download.
class Policy : public Staging {};

TEST_F(Policy, refuses_live_slot_lists_before_anything_is_downloaded) {
  // Two different live slots leave no free one, whatever their order. Anything else that is not a
  // plain slot list is invalid: an unknown name, a capital letter or the same slot three times.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b"}, "two Agent generations are running; new version must wait in queue"},
      {{"b", "a"}, "two Agent generations are running; new version must wait in queue"},
      {{"c"}, "invalid live Agent slot list; refusing replacement"},
      {{"a", "A"}, "invalid live Agent slot list; refusing replacement"},
      {{"a", "a", "a"}, "invalid live Agent slot list; refusing replacement"},
  };
  for (const auto& [live, expected] : cases) {
    EXPECT_EQ(error_of(agent_update::prepare_release_policy(
                  root_.path(), local(*good_), live, nullptr)),
              expected);
  }
  // The record counts only when no slot is live, hence the empty list in the call below. "c" names
  // no slot and is refused rather than taken as no record.
  write_tree_file(agent_dir() / "current", "c\n");
  EXPECT_EQ(error_of(agent_update::prepare_release_policy(
                root_.path(), local(*good_), {}, nullptr)),
            "invalid Agent current slot record");
  // With no downloads directory, none of the refusals above can have reached the fetching stage.
  EXPECT_FALSE(fs::exists(layout::downloads_dir(root_.path())));
  EXPECT_FALSE(fs::exists(agent_dir() / "a"));
}

TEST_F(Policy, stages_into_the_slot_that_does_not_serve) {
  struct Case {
    std::vector<std::string> live;
    std::optional<std::string> current;
    Slot expected;
  };
  // With nothing live and no record the choice is a; a record of b also gives a, the slot not in
  // service. With a live, the choice is b although the record says b too. The record is accepted
  // with or without its newline.
  const Case cases[] = {
      {{}, std::nullopt, Slot::a},
      {{}, "b\n", Slot::a},
      // A live slot decides, whatever the record says.
      {{"a"}, "b", Slot::b},
      {{"b"}, "b", Slot::a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.live) + " " + c.current.value_or("(none)"));
    std::error_code ec;
    // Each case installs a slot, which would otherwise still be there when the next one checks
    // that the other slot was not created.
    fs::remove_all(agent_dir(), ec);
    if (c.current) write_tree_file(agent_dir() / "current", *c.current);
    auto prepared = agent_update::prepare_release_policy(
        root_.path(), local(*good_), c.live, nullptr);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->slot, c.expected);
    EXPECT_EQ(prepared->binary, agent_dir() / layout::slot_text(c.expected) / "kestrune-agent");
    EXPECT_EQ(prepared->coexist.version.commit, staged_commit);
    EXPECT_TRUE(fs::is_regular_file(prepared->binary));
    EXPECT_FALSE(fs::exists(agent_dir() / layout::slot_text(layout::other_slot(c.expected))));
    EXPECT_TRUE(hidden_entries(agent_dir()).empty());
  }
}

TEST_F(Policy, replaces_an_older_release_in_the_target_slot) {
  const AgentRelease newer(*kit_ / "newer", "3333333ccccccc", "2030-02-03 04:05:06");
  ASSERT_TRUE(agent_update::prepare_release_policy(root_.path(), local(*good_),
                                                   {"b"}, nullptr));
  // Slot b is live in both calls, so both releases go to slot a and the second has to replace the
  // first. The new commit shows that it did.
  auto prepared = agent_update::prepare_release_policy(
      root_.path(), local(newer), {"b"}, nullptr);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->slot, Slot::a);
  EXPECT_EQ(prepared->coexist.version.commit, "3333333ccccccc");
  EXPECT_TRUE(hidden_entries(agent_dir()).empty());
}

}  // namespace
