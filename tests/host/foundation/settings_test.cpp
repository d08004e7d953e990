/*
 * Checks how settings are read from service.toml under a root directory, how single values are
 * validated, how log settings turn into concrete values, and when a reloader opens the file again.
 * Most tests are tables whose cases run through the same call, with exact error texts wherever the
 * message is fully known. The reloader tests take plain `load` as the truth to compare with and
 * steer two things: the stamp of the file, and a clock handed to the reloader. Order matters
 * there: the file clock must move on before an in-place change, and the old modification time is
 * put back after it.
 */
#include "foundation/settings.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/clock.hpp"
#include "base/poll.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Each call gives service.toml a whole new text before loading, so a test can run many texts
// through one root. The file stays behind, which matters to a test that also needs the state
// without one.
kestrune::Result<settings::Settings> load_text(const TempDir& root, const std::string& text) {
  write_file(root / "service.toml", text);
  return settings::load(root.path());
}

}  // namespace

TEST(Settings, missing_empty_or_unknown_only_file_gives_defaults) {
  TempDir root;
  // Nothing has been written yet, so this is the missing-file case; it has to come before the
  // calls to load_text, which leave a file behind.
  EXPECT_EQ(settings::load(root.path()), settings::Settings::defaults());
  EXPECT_EQ(load_text(root, ""), settings::Settings::defaults());
  // The three unknowns sit in different places: a top-level key, a key inside the known log table,
  // and a table of its own. None of them is an error.
  EXPECT_EQ(load_text(root, "colour = 1\n[log]\nfoo = \"bar\"\n[other]\nx = 2\n"), settings::Settings::defaults());
}

TEST(Settings, reads_every_key_in_any_order_and_inline_or_array_log) {
  TempDir root;
  auto loaded = load_text(root,
                          "[log]\nlevel = \"warn\"\nmax_file_bytes = 1000000\n\n"
                          "[x]\n");
  // The text streamed after an assertion is evaluated only when it fails, so error() is not called
  // on a result that holds a value.
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->log.level, "warn");
  // The top-level keys come first and log is an inline table. Under a [log] header, TOML would
  // count the keys that follow as members of log.
  loaded = load_text(root,
                     "locale = \"ja\"\ntheme = \"dark\"\nlaunch_at_login = false\nupdate_base = \"https://u\"\n"
                     "cloud_base_url = \" AUTO \"\nearly_access = true\nauto_update_service = false\n"
                     "log = { dir = \"d\", retention_hours = 5 }\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->launch_at_login);
  EXPECT_EQ(loaded->update_base, "https://u");
  EXPECT_EQ(loaded->cloud_base_url, " AUTO ");  // returned as written
  EXPECT_TRUE(loaded->early_access);
  EXPECT_FALSE(loaded->auto_update_service);
  EXPECT_EQ(loaded->theme, "dark");
  EXPECT_EQ(loaded->locale, "ja");
  EXPECT_EQ(loaded->log.dir, "d");
  EXPECT_EQ(loaded->log.retention_hours, 5u);
  // The array form goes by position: dir, level, rotation interval, retention hours, file limit,
  // total limit. A seventh element is ignored, not refused. The total of 3000000 is above the file
  // limit of 2, as validation demands.
  loaded = load_text(root, "log = [\"d\", \"debug\", \"2m\", 1, 2, 3000000, \"extra\"]\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->log, (settings::LogSettings{"d", "debug", "2m", 1, 2, 3000000}));
  // An array may also stop early. The members it does not reach stay unset here; resolve is what
  // puts defaults in their place.
  loaded = load_text(root, "log = [\"d\"]\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->log, (settings::LogSettings{"d", {}, {}, {}, {}, {}}));
}

TEST(Settings, load_failures_carry_their_texts) {
  struct Case {
    const char* toml;
    // Only the start is compared, because the corrupt-file errors go on with details of what was
    // wrong.
    const char* prefix;
  };
  // The first six are refused as corrupt, whether for a wrong type, a negative or fractional
  // number, a repeated key or bad syntax. The next four are well-formed TOML with a value that
  // validation rejects. The last fails earlier still: the byte 0xff cannot occur in UTF-8.
  const Case cases[] = {
      {"launch_at_login = \"yes\"\n", "corrupt settings file: "},
      {"[log]\nretention_hours = -1\n", "corrupt settings file: "},
      {"[log]\nmax_file_bytes = 1.5\n", "corrupt settings file: "},
      {"log = 5\n", "corrupt settings file: "},
      {"theme = \"dark\"\ntheme = \"light\"\n", "corrupt settings file: "},
      {"this is not toml", "corrupt settings file: "},
      {"cloud_base_url = \"ftp://x\"\n", "invalid cloud_base_url setting"},
      {"theme = \"Dark\"\n", "invalid appearance setting"},
      {"locale = \"zh-cn\"\n", "invalid language setting"},
      {"[log]\nlevel = \"verbose\"\n", "log.level must be debug, info, warn or error"},
      {"\xff = 1\n", "failed to read settings file: stream did not contain valid UTF-8"},
  };
  TempDir root;
  for (const Case& c : cases) {
    auto loaded = load_text(root, c.toml);
    ASSERT_FALSE(loaded.has_value()) << c.toml;
    EXPECT_TRUE(loaded.error().starts_with(c.prefix)) << c.toml << " -> " << loaded.error();
  }
  // Checks run in order: the cloud URL before the theme.
  EXPECT_EQ(load_text(root, "theme = \"x\"\ncloud_base_url = \"x\"\n").error(), "invalid cloud_base_url setting");
}

// Keys and headers of tens of thousands of components would overflow the
// TOML reader's stack: refused as corrupt before it reads them.
TEST(Settings, a_file_nested_past_the_bound_is_corrupt) {
  std::string deep = "a";
  // Adds 59,999 components to the first, giving a dotted path of 60,000 against a bound of 128.
  for (int i = 1; i < 60'000; ++i) deep += ".a";
  TempDir root;
  // The same path as a table header, as a key and as an array-of-tables header: each nests by its
  // dots alone, so counting brackets would not catch it.
  for (const std::string& text : {"[" + deep + "]\n", deep + " = 1\n", "[[" + deep + "]]\n"}) {
    auto loaded = load_text(root, text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "corrupt settings file: keys, tables or arrays nested deeper than 128 levels at line 1");
  }
}

TEST(Settings, unreadable_file_is_a_read_failure) {
  TempDir root;
  // A directory of that name exists, so this is not the missing-file case, yet reading it fails.
  // Taking away read permission would not do the same for a test run as root, which may read
  // regardless.
  std::filesystem::create_directory(root / "service.toml");
  auto loaded = settings::load(root.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("failed to read settings file: Is a directory")) << loaded.error();
}

TEST(Settings, the_update_base_in_force_is_the_files_when_it_names_one_else_the_daemons) {
  const struct {
    const char* name;
    // Unset means that no file is written at all, which is a different case from a file with an
    // empty text.
    std::optional<std::string> file;
    // Either the exact address expected or, for a failure, the start of the error text.
    kestrune::Result<std::string> base;
  } cases[] = {
      {"no file", std::nullopt, "https://daemon"},
      {"a file without one", "early_access = true\n", "https://daemon"},
      {"a file with an empty one", "update_base = \"\"\n", "https://daemon"},
      {"a file with its own", "update_base = \"https://file\"\n", "https://file"},
      {"a corrupt file", "update_base = \n", kestrune::fail(std::string("corrupt settings file: "))},
  };
  for (const auto& c : cases) {
    // A new root for each case, since the case without a file would otherwise find the one left by
    // another.
    TempDir root;
    if (c.file) write_file(root / "service.toml", *c.file);
    auto base = settings::update_base_in_force(root.path(), "https://daemon");
    // A corrupt file must come out as an error: falling back to the daemon's address would hide
    // that the file could not be read.
    if (c.base) {
      EXPECT_EQ(base, c.base) << c.name;
    } else {
      ASSERT_FALSE(base.has_value()) << c.name;
      EXPECT_TRUE(base.error().starts_with(c.base.error())) << c.name << ": " << base.error();
    }
  }
}

TEST(Settings, validators) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Blanks around the value are accepted and so is AUTO in capitals, but the scheme must be lower
  // case. Blanks, control characters and the no-break space are refused inside the address, and
  // "auto-ish" shows that starting with auto is not enough.
  const Case urls[] = {{"", true},
                       {" AUTO ", true},
                       {"https://host:8443/path?q=1", true},
                       {"http://x", true},
                       {"  https://x  ", true},
                       {"ftp://x", false},
                       {"HTTPS://x", false},
                       {"https://x/a b", false},
                       {"https://x/\tb", false},
                       {"https://x/\x7f", false},
                       {"https://x/\u00a0y", false},
                       {"auto-ish", false}};
  for (const Case& c : urls) EXPECT_EQ(settings::validate_cloud_base_url(c.value).has_value(), c.ok) << c.value;
  // Unlike the URL, a theme is neither trimmed nor matched without regard to case: " dark" and
  // "Dark" both fail.
  const Case themes[] = {{"", true}, {"dark", true}, {"light", true}, {"system", true}, {"Dark", false}, {" dark", false}};
  for (const Case& c : themes) EXPECT_EQ(settings::validate_theme(c.value).has_value(), c.ok) << c.value;
  // Locales are matched exactly too, region part included: zh-CN passes and zh-cn does not.
  const Case locales[] = {{"", true},   {"system", true}, {"zh-CN", true}, {"zh-TW", true},
                          {"ru", true}, {"zh-cn", false}, {"EN", false},  {"pt", false}};
  for (const Case& c : locales) EXPECT_EQ(settings::validate_locale(c.value).has_value(), c.ok) << c.value;
}

TEST(Settings, log_durations) {
  struct Case {
    std::string text;
    long long seconds;  // -1: failure
    std::string error;
  };
  // Both bounds are inclusive: 1s passes, and so does 24h as 24 * 3600 = 86400. The two huge
  // numbers fail at different steps: twenty nines do not fit in 64 bits, while nineteen fit
  // unsigned but overflow when multiplied by 3600 for hours. The last case has a bad number and a
  // bad suffix and reports the suffix, so that is checked first. Its leading tab shows that errors
  // quote the text as given, untrimmed.
  const Case cases[] = {
      {"90m", 5400, ""},
      {"24h", 86400, ""},
      {"+5s", 5, ""},
      {" 2m ", 120, ""},
      {"1s", 1, ""},
      {"25h", -1, "log.rotation_interval must be between 1s and 24h"},
      {"0s", -1, "log.rotation_interval must be between 1s and 24h"},
      {"1.5h", -1, "invalid log.rotation_interval \"1.5h\""},
      {"h", -1, "invalid log.rotation_interval \"h\""},
      {"-5s", -1, "invalid log.rotation_interval \"-5s\""},
      {"10x", -1, "invalid log.rotation_interval \"10x\": expected s, m, or h suffix"},
      {"5H", -1, "invalid log.rotation_interval \"5H\": expected s, m, or h suffix"},
      {"  ", -1, "log.rotation_interval must not be empty"},
      {"99999999999999999999s", -1, "invalid log.rotation_interval \"99999999999999999999s\""},
      {"9999999999999999999h", -1, "log.rotation_interval overflow: \"9999999999999999999h\""},
      {"\t\"x\\\u0001", -1, "invalid log.rotation_interval \"\\t\\\"x\\\\\\u{1}\": expected s, m, or h suffix"},
  };
  for (const Case& c : cases) {
    auto parsed = settings::parse_log_duration(c.text);
    if (c.seconds >= 0) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->count(), c.seconds) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

// A value in an error text shows every character that shows nothing of itself
// as an escape, and every visible one as it is.
TEST(Settings, a_quoted_value_escapes_exactly_the_characters_that_do_not_print) {
  struct Case {
    const char* name;
    std::string written;
    std::string shown;
  };
  const Case cases[] = {
      {"plain ASCII and a space", "a b", "a b"},
      {"zero-width space", "\u200B", "\\u{200b}"},
      {"no-break space", "\u00A0", "\\u{a0}"},
      {"line separator", "\u2028", "\\u{2028}"},
      {"byte-order mark", "\uFEFF", "\\u{feff}"},
      {"soft hyphen", "\u00AD", "\\u{ad}"},
      {"next line, a C1 control", "\u0085", "\\u{85}"},
      {"private use", "\uE000", "\\u{e000}"},
      {"unassigned", "\u0378", "\\u{378}"},
      {"emoji", "\U0001F600", "\U0001F600"},
      {"CJK", "\u4E2D\u6587", "\u4E2D\u6587"},
      {"accented letter and a combining mark", "e\u0301\u00E9", "e\u0301\u00E9"},
  };
  for (const Case& c : cases) {
    // The closing x is not a known suffix, which forces the error that quotes the text. Between
    // the 1 and the x, the characters under test cannot be taken for blanks at the ends and
    // trimmed.
    auto parsed = settings::parse_log_duration("1" + c.written + "x");
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), "invalid log.rotation_interval \"1" + c.shown + "x\": expected s, m, or h suffix")
        << c.name;
  }
}

TEST(Settings, log_validation_rules_in_order) {
  using LS = settings::LogSettings;
  struct Case {
    LS log;
    std::string error;  // empty: valid
  };
  // Two cases break two rules at once to fix the order: an empty dir wins over a bad level, and a
  // bad interval over a zero retention. In the size rule an unset member counts with its default:
  // a total of 5,000,000 alone is below the default file limit of 10,000,000, but passes beside a
  // file limit of 1,000,000. A file limit of 100,000,001 exceeds the default total by one.
  const Case cases[] = {
      {LS{}, ""},
      {LS{" \t", "nope", {}, {}, {}, {}}, "log.dir must not be empty"},
      {LS{{}, "INFO", {}, {}, {}, {}}, "log.level must be debug, info, warn or error"},
      {LS{{}, {}, "0s", 0, {}, {}}, "log.rotation_interval must be between 1s and 24h"},
      {LS{{}, {}, {}, 0, {}, {}}, "log.retention_hours must be positive"},
      {LS{{}, {}, {}, {}, 0, {}}, "log.max_file_bytes must be positive"},
      {LS{{}, {}, {}, {}, {}, 5'000'000}, "log.max_total_bytes must be at least log.max_file_bytes"},
      {LS{{}, {}, {}, {}, 1'000'000, 5'000'000}, ""},
      {LS{{}, {}, {}, {}, 100'000'001, {}}, "log.max_total_bytes must be at least log.max_file_bytes"},
  };
  for (const Case& c : cases) {
    auto valid = c.log.validate();
    if (c.error.empty())
      EXPECT_TRUE(valid.has_value()) << valid.error();
    else
      EXPECT_EQ(valid.has_value() ? std::string() : valid.error(), c.error);
  }
}

TEST(Settings, resolves_log_directory_and_defaults) {
  // HOME is pinned so that the expected paths for ~ do not depend on who runs the test.
  testsupport::ScopedEnv home("HOME", "/home/u");
  const std::filesystem::path root = "/data/root";
  auto defaults = settings::LogSettings{}.resolve(root);
  ASSERT_THAT(defaults, testsupport::Succeeded());
  // The defaults in full: logs under the root, level info, one hour per file, 72 hours kept, 10 MB
  // a file and 100 MB in total.
  EXPECT_EQ(*defaults, (settings::ResolvedLogSettings{"/data/root/logs", "info", std::chrono::seconds(3600), 72,
                                                      10'000'000, 100'000'000}));
  struct Case {
    std::string dir;
    std::filesystem::path expected;
  };
  // Only ~ alone or followed by a slash means the home directory; ~x is an ordinary name. Relative
  // paths are trimmed and put under the root, while absolute ones stay as they are.
  const Case cases[] = {{"~", "/home/u"},         {"~/logs/x", "/home/u/logs/x"}, {" rel/d ", "/data/root/rel/d"},
                        {"/abs", "/abs"},         {"~x", "/data/root/~x"}};
  for (const Case& c : cases) {
    settings::LogSettings log;
    log.dir = c.dir;
    EXPECT_EQ(log.resolve(root)->dir, c.expected) << c.dir;
  }
  // Without HOME there is nothing to expand to: the ~ is kept as a directory name under the root,
  // and resolving still succeeds.
  testsupport::ScopedEnv no_home("HOME", std::nullopt);
  settings::LogSettings log;
  log.dir = "~/x";
  EXPECT_EQ(log.resolve(root)->dir, "/data/root/~/x");
}

namespace {

using namespace std::chrono_literals;

// Writes `text` as a new file renamed over service.toml, as the settings
// writer does.
void replace_by_rename(const TempDir& root, const std::string& text) {
  // The new file lies in the same directory because a rename works only within one file system.
  // Afterwards service.toml is a different inode, not the old one with new bytes.
  write_file(root / "service.toml.new", text);
  std::filesystem::rename(root / "service.toml.new", root / "service.toml");
}

// Writes `text` over the start of service.toml, in place.
void rewrite_in_place(const TempDir& root, const std::string& text) {
  // Opening for both input and output does not truncate and needs an existing file. The inode
  // stays the same, and old bytes beyond the new text would remain, so the text should be as long
  // as the one it replaces.
  std::ofstream in_place(root / "service.toml", std::ios::binary | std::ios::in | std::ios::out);
  // The stream is flushed and closed on return, so the write is over before a caller puts the
  // modification time back.
  in_place << text;
}

std::int64_t changed_ns(const std::filesystem::path& file) {
  auto stamp = platform::file_stamp(file);
  // A failed lookup and a missing file both give 0. As a starting point 0 is passed by any real
  // time, and for the probe it just means another try.
  return stamp && *stamp ? (*stamp)->changed_ns : 0;
}

// Waits until the file system's clock, which moves in steps, has passed
// service.toml's change time, so that the next change gets a later one.
void let_the_file_clock_move(const TempDir& root) {
  const std::int64_t last = changed_ns(root / "service.toml");
  const auto probe = root / "clock-probe";
  ASSERT_TRUE(kestrune::poll_until(std::chrono::steady_clock::now() + 10s, 1ms, [&] {
    // The probe lies in the same directory, so it gets its times from the same clock while
    // service.toml stays untouched. It is written again on each try because only a fresh write
    // gives it a new change time.
    write_file(probe, "x");
    return changed_ns(probe) > last;
  }));
}

// The modification time put back to what it was before the last change:
// only the rest of the stamp can tell the two states apart.
void keep_modified(const TempDir& root, std::filesystem::file_time_type before) {
  // Setting the modification time updates the change time as well, and that one cannot be set this
  // way, so it still gives the change away.
  std::filesystem::last_write_time(root / "service.toml", before);
}

}  // namespace

// With every stamp trusted at once, each change below keeps the size and
// the modification time of the state before it, and the reloader still
// gives what `load` gives, failures included.
TEST(SettingsReloader, sees_a_change_by_the_files_identity_or_change_time_alone) {
  TempDir root;
  // One reloader lives through all the steps, since what it remembers from the step before is what
  // could make it answer wrongly.
  settings::Reloader reloader(root.path(), 0ns);
  // Compares twice: the first call has to notice the change, the second has to give the same
  // answer when nothing has happened since.
  const auto expect_same_as_load = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(reloader.load(), settings::load(root.path()));
    EXPECT_EQ(reloader.load(), settings::load(root.path())) << "a second call with nothing changed";
  };
  expect_same_as_load("no file");
  write_file(root / "service.toml", "theme = \"dark\"\n");
  expect_same_as_load("file created");

  auto before = std::filesystem::last_write_time(root / "service.toml");
  // Without this wait the rewrite could fall in the same clock step as the creation, leaving a
  // stamp equal to the old one and no change to see.
  let_the_file_clock_move(root);
  // "ligh" has four letters like "dark", so the file keeps its 15 bytes and its inode. It is also
  // no valid theme, which takes the reloader from a good result to a failure.
  rewrite_in_place(root, "theme = \"ligh\"\n");
  keep_modified(root, before);
  expect_same_as_load("rewritten in place");
  // The failure itself is returned, not the last settings that loaded well.
  EXPECT_EQ(reloader.load(), kestrune::Result<settings::Settings>(std::unexpected("invalid appearance setting")));

  before = std::filesystem::last_write_time(root / "service.toml");
  // No wait is needed here: both files exist until the rename, so they cannot share an inode
  // number, and identity tells them apart even within one clock step.
  replace_by_rename(root, "theme = \"light\"\n");
  keep_modified(root, before);
  expect_same_as_load("replaced by a rename");
  ASSERT_TRUE(reloader.load().has_value());
  EXPECT_EQ(reloader.load()->theme, "light");

  std::filesystem::remove(root / "service.toml");
  expect_same_as_load("removed");
  // Removing the file brings the defaults back; the light theme read before must not linger.
  EXPECT_EQ(reloader.load(), settings::Settings::defaults());
}

namespace {

// Counts the opens of one file. A read that finds the same bytes again
// gives the same settings: its open is the only sign that it happened.
class OpenCounter {
 public:
  // The watch belongs to the inode, so the file must exist already and must not be replaced by a
  // rename while it is counted. Non-blocking mode lets take() stop once the queue is empty.
  explicit OpenCounter(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // A failed init skips adding the watch. The failure is recorded with ADD_FAILURE because the
    // ASSERT macros return, which a constructor does not allow.
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0)
      ADD_FAILURE() << "cannot watch " << file << ": " << std::strerror(errno);
  }
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens since the last call; the kernel queues each one as the open
  // happens, so nothing is waited for. Call it after each open: two opens in
  // a row not yet taken are folded into one.
  int take() {
    int opens = 0;
    // The bytes are read as event structures, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    // Reads until the queue is drained; an empty queue gives -1, which ends the loop like any
    // other error.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The kernel may queue events that were not asked for, such as the end of a watch, and
        // these are not opens.
        opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        // Events vary in length: a fixed header, then len bytes of name. Stepping by the header
        // alone would go wrong as soon as a name is present.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_;
};

kestrune::WallTime wall_at(std::chrono::nanoseconds since_epoch) {
  return kestrune::WallTime(std::chrono::duration_cast<kestrune::WallTime::duration>(since_epoch));
}

}  // namespace

// A file system keeps times in steps, so a file changed shortly before a
// read could change again without a new stamp: such a file is read on every
// call until the clock has passed its change time by the settle time, and
// only then is its stamp trusted. The clock, not the file, crosses the edge.
TEST(SettingsReloader, reads_a_file_changed_within_the_settle_time_on_every_call) {
  TempDir root;
  write_file(root / "service.toml", "theme = \"dark\"\n");
  // The clocks below are set relative to the file's real change time, so the test reaches an hour
  // later without waiting.
  const std::chrono::nanoseconds changed(changed_ns(root / "service.toml"));
  constexpr auto settle = settings::Reloader::default_settle;
  // Created after the file is written and its stamp taken, so that only the reloader's opens are
  // counted.
  OpenCounter opens(root / "service.toml");
  struct Case {
    const char* when;
    std::chrono::nanoseconds since_change;
    int reads_per_later_call;
  };
  // The edge is inclusive: at exactly the settle time the stamp is trusted, one nanosecond earlier
  // it is not.
  const Case cases[] = {{"just changed", 0ns, 1},
                        {"one nanosecond short of the settle time", settle - 1ns, 1},
                        {"exactly the settle time after the change", settle, 0},
                        {"long after the change", 1h, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    // Each case has its own reloader, which remembers nothing and so must read once, and its own
    // clock, which stands still throughout the case.
    kestrune::ManualTime time(wall_at(changed + c.since_change));
    settings::Reloader reloader(root.path(), settle, time);
    ASSERT_TRUE(reloader.load().has_value());
    EXPECT_EQ(opens.take(), 1) << "the first call reads";
    for (int call = 0; call < 2; ++call) {
      // The theme must be right whether or not the file was opened for it.
      EXPECT_EQ(reloader.load()->theme, "dark");
      EXPECT_EQ(opens.take(), c.reads_per_later_call);
    }
  }

  // Once the file has been still long enough, one more read takes its stamp
  // and the calls after it read nothing.
  kestrune::ManualTime time(wall_at(changed + settle / 2));
  // The clock starts halfway through the settle time, so neither of the first two calls may trust
  // the stamp.
  settings::Reloader reloader(root.path(), settle, time);
  (void)reloader.load();
  EXPECT_EQ(opens.take(), 1);
  (void)reloader.load();
  EXPECT_EQ(opens.take(), 1) << "still within the settle time";
  // The clock now stands at one and a half settle times after the change. No trusted stamp has
  // been taken yet, so the next call still reads once.
  time.advance(settle);
  (void)reloader.load();
  EXPECT_EQ(opens.take(), 1);
  EXPECT_EQ(reloader.load()->theme, "dark");
  EXPECT_EQ(opens.take(), 0);
}
