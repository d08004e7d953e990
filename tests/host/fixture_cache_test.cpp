// The cross-process fixture cache of the tests: entries found again by key,
// made again when an input changes, and never seen half made.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/fixture_cache.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Entries in a cache of the test's own, counting how often each maker ran.
class FixtureCache : public ::testing::Test {
 protected:
  fs::path entry(const std::string& what, const std::string& inputs, const std::string& content = "made") {
    return cached_in(root_ / "cache", what, inputs, [&](const fs::path& dir) {
      ++made_;
      write_file(dir / "file", content);
    });
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(root_ / "cache")) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir root_;
  int made_ = 0;
};

TEST_F(FixtureCache, an_entry_is_made_once_per_key_and_inputs) {
  write_file(root_ / "program", "version 1");
  const auto inputs = [&] { return input_fingerprint({root_ / "program"}); };
  const fs::path first = entry("bundle a", inputs());
  EXPECT_EQ(read_file(first / "file"), "made");
  EXPECT_EQ(entry("bundle a", inputs()), first);
  EXPECT_EQ(made_, 1);
  // Another key is another entry.
  EXPECT_NE(entry("bundle b", inputs()), first);
  EXPECT_EQ(made_, 2);

  // A rebuilt input, whether its size or only its time changed, never meets
  // the entry made from the one before.
  write_file(root_ / "program", "version 22");
  const fs::path resized = entry("bundle a", inputs(), "remade");
  EXPECT_NE(resized, first);
  EXPECT_EQ(read_file(resized / "file"), "remade");
  const auto time = fs::last_write_time(root_ / "program");
  fs::last_write_time(root_ / "program", time + std::chrono::seconds(1));
  EXPECT_NE(entry("bundle a", inputs()), resized);
  EXPECT_EQ(made_, 4);
  EXPECT_THROW(input_fingerprint({root_ / "none"}), std::runtime_error);
}

TEST_F(FixtureCache, a_failed_maker_leaves_nothing_behind) {
  EXPECT_THROW(cached_in(root_ / "cache", "broken", "",
                         [](const fs::path& dir) {
                           write_file(dir / "half", "x");
                           throw std::runtime_error("tool failed");
                         }),
               std::runtime_error);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(read_file(entry("broken", "") / "file"), "made");
}

// While one maker is still at work, a second caller must not find its half
// made entry: it makes the entry itself, and the first throws its own copy
// away.
TEST_F(FixtureCache, an_entry_appears_whole_and_the_loser_of_a_race_takes_the_winners) {
  std::promise<void> second_done;
  std::shared_future<void> released = second_done.get_future().share();
  std::promise<void> first_started;
  int makers = 0;
  std::thread first([&] {
    const fs::path got = cached_in(root_ / "cache", "raced", "", [&](const fs::path& dir) {
      ++makers;
      write_file(dir / "part1", "1");
      first_started.set_value();
      released.wait();
      write_file(dir / "part2", "2");
      write_file(dir / "by", "first");
    });
    EXPECT_EQ(read_file(got / "by"), "second") << "the first to publish keeps the entry";
  });
  first_started.get_future().wait();
  // Only builders' directories exist while the first one builds.
  for (const auto& name : names()) EXPECT_TRUE(name.starts_with(".")) << name;
  const fs::path got = cached_in(root_ / "cache", "raced", "", [&](const fs::path& dir) {
    ++makers;
    write_file(dir / "part1", "1");
    write_file(dir / "part2", "2");
    write_file(dir / "by", "second");
  });
  second_done.set_value();
  first.join();
  EXPECT_EQ(makers, 2);
  EXPECT_EQ(read_file(got / "part2"), "2");
  EXPECT_EQ(read_file(got / "by"), "second");
  EXPECT_EQ(names().size(), 1u) << "the losing copy is gone";
}

TEST_F(FixtureCache, entries_made_again_from_other_inputs_go_once_unused_for_an_hour) {
  const fs::path old = entry("bundle", "inputs 1").parent_path();
  const fs::path recent = entry("bundle", "inputs 2").parent_path();
  const fs::path other = entry("other", "inputs 1").parent_path();
  const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(old, hours_ago);
  fs::last_write_time(other, hours_ago);
  entry("bundle", "inputs 3");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent)) << "used within the hour";
  EXPECT_TRUE(fs::exists(other)) << "another key";
  // Using an entry marks it as used.
  fs::last_write_time(recent, hours_ago);
  entry("bundle", "inputs 2");
  entry("bundle", "inputs 4");
  EXPECT_TRUE(fs::exists(recent));
}

// Chains are shared by their options: the same options give the same chain,
// other options another chain with a root of its own unless --root names one.
TEST(SigningChain, the_same_options_share_a_chain_and_other_options_do_not) {
  const fs::path trusted = signing_chain();
  EXPECT_EQ(signing_chain(), trusted);
  const fs::path self_made = signing_chain({"--name", "Self Made"});
  EXPECT_NE(self_made, trusted);
  EXPECT_NE(read_file(self_made / "root.pem"), read_file(trusted / "root.pem"));
  const fs::path under_self_made = signing_chain({"--team", "OTHER00001", "--root", self_made.string()});
  const fs::path under_trusted = signing_chain({"--team", "OTHER00001", "--root", trusted.string()});
  EXPECT_NE(under_self_made, under_trusted);
  EXPECT_EQ(read_file(under_trusted / "root.pem"), read_file(trusted / "root.pem"));
  EXPECT_EQ(read_file(under_trusted / "team"), "OTHER00001");
}

}  // namespace
