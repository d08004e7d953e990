/*
 * Pins down the behaviour of the small helpers the rest of the program builds on: JSON reading and
 * dumping, a locked value that remembers a failed holder, polling up to a deadline, environment
 * reads, text checks, private file writes and a short hash. Many tests walk a local table of
 * inputs and expected answers and stream the input into the failure message, so a broken row can
 * be told from its neighbours. Results that may be missing are mostly checked with ASSERT before
 * they are dereferenced. The file tests each work in their own temporary directory, while the
 * environment test changes state shared by the whole process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/env.hpp"
#include "base/fnv.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

using namespace kestrune;

TEST(StrictJson, refuses_duplicate_keys_at_any_depth) {
  // The duplicate sits at the top level here, then inside a member's object, then inside an array
  // element, so a check of the outermost object alone would fail the later two.
  EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(json::parse_strict(R"({"x":{"b":true,"b":false}})").has_value());
  EXPECT_FALSE(json::parse_strict(R"([{"k":1},{"k":2,"k":3}])").has_value());
  // Equal keys in sibling objects are fine.
  auto ok = json::parse_strict(R"([{"k":1},{"k":2}])");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)[1]["k"], 2);
}

TEST(StrictJson, tells_integers_from_floats_over_full_64_bit_range) {
  struct Case {
    const char* text;
    bool integer;
  };
  // Spelling and range decide, not the value: 1.0 and 1e3 are whole numbers but count as floats.
  // 18446744073709551616 is one past UINT64_MAX; it still parses, only no longer as an integer.
  const Case cases[] = {
      {"18446744073709551615", true}, {"-9223372036854775808", true}, {"0", true},
      {"1.0", false},                 {"1e3", false},                 {"18446744073709551616", false},
  };
  for (const Case& c : cases) {
    auto v = json::parse_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json::is_integer(*v), c.integer) << c.text;
  }
  auto max = json::parse_strict(R"({"n":18446744073709551615})");
  EXPECT_EQ(json::get_u64(*max, "n"), UINT64_MAX);
  // UINT64_MAX is above INT64_MAX, so the signed getter has to answer nothing; a plain conversion
  // would wrap it to -1.
  EXPECT_EQ(json::get_i64(*max, "n"), std::nullopt);
}

TEST(StrictJson, refuses_invalid_utf8_and_trailing_garbage) {
  EXPECT_FALSE(json::parse_strict("\"\xff\"").has_value());
  EXPECT_FALSE(json::parse_strict("{} x").has_value());
  // Empty input holds no value at all and is an error, not a null.
  EXPECT_FALSE(json::parse_strict("").has_value());
}

// `depth` arrays and objects, alternating, around a number.
std::string nested(std::size_t depth) {
  // The opening part grows at its end and the closing part at its front, so the brackets mirror
  // each other: depth 3 gives [{"k":[1]}] and depth 0 just 1. No spaces are written, which lets
  // the result be compared with compact dump() output.
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(Json, both_readers_take_nesting_up_to_the_limit_and_refuse_one_level_more) {
  using Reader = Result<json::Value> (*)(std::string_view);
  // One function pointer type holds either reader, so the limit and its error text are checked
  // identically for both.
  for (Reader read : {Reader{&json::parse}, Reader{&json::parse_strict}}) {
    auto at_limit = read(nested(json::max_nesting_depth));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    EXPECT_EQ(json::dump(*at_limit), nested(json::max_nesting_depth));
    // The input follows max_nesting_depth but the expected text spells out 128, so changing the
    // limit means looking at these messages too.
    EXPECT_EQ(read(nested(json::max_nesting_depth + 1)), fail("JSON nesting deeper than 128 levels"));
    // Far past it, as an attacker would send: refused early, nothing built.
    EXPECT_EQ(read(std::string(100'000, '[') + std::string(100'000, ']')), fail("JSON nesting deeper than 128 levels"));
    // This input is also cut short, yet the depth error must be the one reported: the limit has to
    // stop the reader before it finds the missing closing brackets.
    EXPECT_EQ(read(std::string(100'000, '[')), fail("JSON nesting deeper than 128 levels"));
  }
}

TEST(Json, the_lenient_reader_keeps_the_last_of_two_keys_and_gives_the_parser_text) {
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})"), json::Value({{"a", 2}}));
  auto bad = json::parse("{\"a\":}");
  ASSERT_FALSE(bad.has_value());
  // Column 6 is the closing brace, counted from 1, where a value was due. Only the start of the
  // message is compared, which leaves the rest of the JSON library's wording free.
  EXPECT_TRUE(bad.error().starts_with("[json.exception.parse_error.101] parse error at line 1, column 6")) << bad.error();
  // Lenient covers repeated keys only; broken UTF-8 and text after the value are refused here as
  // well.
  EXPECT_FALSE(json::parse("\"\xff\"").has_value());
  EXPECT_FALSE(json::parse("{} x").has_value());
}

TEST(Json, a_members_number_text_is_kept_as_written) {
  struct Case {
    const char* text;
    std::optional<std::string_view> id;
  };
  // Converting to a number would lose spellings such as 1E2, 1.50 or the thirty digits. Only a
  // member of the outermost object counts, not one nested deeper or text inside a string. The last
  // duplicate decides even when it is no number, so 1 followed by "x" gives nothing, and an
  // escaped key matches once decoded.
  const Case cases[] = {
      {R"({"id":1E2})", "1E2"},
      {R"({"id":-0,"method":"ping"})", "-0"},
      {R"( { "method" : "ping" , "id" : 1.50 } )", "1.50"},
      {R"({"id":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"x":{"id":5},"s":"\"id\":6,[{","a":[1,{"id":2}],"id":7})", "7"},
      {R"({"id":1,"id":-2.5e-3})", "-2.5e-3"},
      {R"({"id":1,"id":"x"})", std::nullopt},
      {R"({"\u0069d":8})", "8"},
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":[7]})", std::nullopt},
      {R"({"ids":7})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([7])", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each row must be valid JSON first, so that a missing answer comes from the member rules and
    // not from a typo in the table.
    ASSERT_TRUE(json::parse(c.text).has_value()) << c.text;
    EXPECT_EQ(json::member_number_text(c.text, "id"), c.id) << c.text;
  }
}

TEST(StrictJson, dumps_sorted_compact) {
  auto v = json::parse_strict(R"({ "b" : [1, 2], "a" : {"z":null, "B":"x"} })");
  ASSERT_TRUE(v.has_value());
  // Keys are ordered by byte value, which puts "B" (0x42) before "z" (0x7A); array elements keep
  // their order.
  EXPECT_EQ(json::dump(*v), R"({"a":{"B":"x","z":null},"b":[1,2]})");
}

TEST(Guarded, a_holder_that_throws_poisons_the_lock) {
  Guarded<int> state(std::in_place, 1);
  // This temporary guard is gone at the end of the statement; were it kept, the lock() in the try
  // block would meet a lock its own thread still holds.
  EXPECT_FALSE(state.lock().poisoned());
  try {
    auto guard = state.lock();
    *guard = 2;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto guard = state.lock();
  EXPECT_TRUE(guard.poisoned());
  // Poisoning undoes nothing: the 2 stored before the throw is still there, and the next holder
  // must decide whether it can be used.
  EXPECT_EQ(*guard, 2);
}

TEST(Guarded, a_poisoned_value_is_reached_only_after_asking) {
  Guarded<int> state(std::in_place, 1);
  try {
    auto guard = state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // A holder that never asks cannot work on the poisoned value, neither
  // through lock() nor through try_lock().
  {
    // The braces end this guard's life, so that the try_lock() in the next block finds the lock
    // free.
    auto guard = state.lock();
    EXPECT_THROW(*guard = 5, PoisonedLock);
    // Called by name because an int has no member to reach with an arrow.
    EXPECT_THROW((void)guard.operator->(), PoisonedLock);
  }
  {
    // The answer is an optional guard, hence the two stars below: the first opens the optional,
    // the second asks the guard for its value and must throw.
    auto guard = state.try_lock();
    ASSERT_TRUE(guard.has_value());
    try {
      (void)**guard;
      FAIL() << "an unasked poisoned guard gave its value";
    } catch (const PoisonedLock& e) {
      EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
    }
  }
  // Asking opens the value; the answer survives a move of the guard.
  auto guard = state.lock();
  // More than a check: this call is the asking itself, and without it reading *moved would throw
  // PoisonedLock.
  ASSERT_TRUE(guard.poisoned());
  auto moved = std::move(guard);
  EXPECT_EQ(*moved, 1);
  // A sound lock gives its value without being asked.
  Guarded<int> sound(std::in_place, 7);
  EXPECT_EQ(*sound.lock(), 7);
}

TEST(PollUntil, answers_whether_the_condition_came_before_the_deadline) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Already true: asked once, no waiting, even with the deadline passed.
  int asked = 0;
  // The deadline is a second past and the step an hour, so looking at the clock first would answer
  // false and sleeping first would hang the test.
  EXPECT_TRUE(poll_until(Clock::now() - 1s, 1h, [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);
  // Never true: asked until the deadline, once more at it, and the wait
  // ends at the deadline even with a step far longer than the wait.
  asked = 0;
  auto start = Clock::now();
  // The hour's step has to be cut to the 60 ms left: one question at once, one at the deadline,
  // two in all. The 5 s bound is wide so that a slow machine does not fail the test.
  EXPECT_FALSE(poll_until(start + 60ms, 1h, [&] {
    ++asked;
    return false;
  }));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(asked, 2);
  // Becomes true on the third question: stops there, before the deadline.
  asked = 0;
  start = Clock::now();
  EXPECT_TRUE(poll_until(start + 10s, 5ms, [&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  EXPECT_LT(Clock::now() - start, 5s);
  // Three questions have two pauses of 5 ms between them, so less than 10 ms would mean a pause
  // was skipped.
  EXPECT_GE(Clock::now() - start, 10ms);
}

TEST(Env, reads_unset_empty_text_and_raw_bytes_apart) {
  // The variable is cleared first, whatever the test was started with, and again at the end. The
  // checks between are EXPECTs, which do not leave the test early, so a failed one still reaches
  // the last unsetenv().
  const char* name = "KESTRUNE_BASE_TEST_ENV";
  ::unsetenv(name);
  EXPECT_EQ(env::raw(name), std::nullopt);
  EXPECT_EQ(env::text(name), std::nullopt);
  EXPECT_FALSE(env::is_set(name));
  // Unset does not equal empty; the same question is answered true once the variable is set to "".
  EXPECT_FALSE(env::is(name, ""));
  ::setenv(name, "", 1);
  EXPECT_EQ(env::raw(name), "");
  EXPECT_TRUE(env::is_set(name));
  EXPECT_TRUE(env::is(name, ""));
  EXPECT_FALSE(env::is(name, "1"));
  ::setenv(name, "1", 1);
  EXPECT_TRUE(env::is(name, "1"));
  EXPECT_FALSE(env::is(name, "1 "));
  // Bytes that are not UTF-8 are there raw but are no text.
  ::setenv(name, "caf\xe9", 1);
  EXPECT_EQ(env::raw(name), "caf\xe9");
  // The same answer as for an unset variable, so a caller who must tell the two apart needs raw()
  // or is_set().
  EXPECT_EQ(env::text(name), std::nullopt);
  bool listed = false;
  for (const std::string& entry : env::entries()) listed = listed || entry == std::string(name) + "=caf\xe9";
  EXPECT_TRUE(listed);
  ::unsetenv(name);
}

TEST(Text, parses_unsigned_decimals_with_the_number_parser_texts) {
  using text::DecimalError;
  struct Case {
    std::string in;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // The default lets rows with a value leave the error out, where it is not compared. A failing
    // row has to name its error, or it would expect empty.
    DecimalError error = DecimalError::empty;
  };
  // The maximum is inclusive: with 255, "255" passes and "256" is too large. Overflow of 64 bits
  // is the same error and must not wrap to 0. Leading zeros are accepted, but signs, spaces and
  // separators are invalid digits, unlike in strtoull, which takes a sign and leading spaces.
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt, DecimalError::too_large},
      {"99999999999999999999999", UINT64_MAX, std::nullopt, DecimalError::too_large},
      {"4294967295", UINT32_MAX, 4294967295},
      {"4294967296", UINT32_MAX, std::nullopt, DecimalError::too_large},
      {"255", 255, 255},
      {"256", 255, std::nullopt, DecimalError::too_large},
      {"9", 5, std::nullopt, DecimalError::too_large},
      {"", UINT64_MAX, std::nullopt, DecimalError::empty},
      {"+1", UINT64_MAX, std::nullopt, DecimalError::invalid_digit},
      {"-1", UINT64_MAX, std::nullopt, DecimalError::invalid_digit},
      {" 1", UINT64_MAX, std::nullopt, DecimalError::invalid_digit},
      {"1 ", UINT64_MAX, std::nullopt, DecimalError::invalid_digit},
      {"1_000", UINT64_MAX, std::nullopt, DecimalError::invalid_digit},
      {"\xd9\xa1", UINT64_MAX, std::nullopt, DecimalError::invalid_digit},  // Arabic-Indic one
  };
  for (const Case& c : cases) {
    auto parsed = text::parse_decimal(c.in, c.max);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << c.in;
      EXPECT_EQ(*parsed, *c.value) << c.in;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.in;
      EXPECT_EQ(parsed.error(), c.error) << c.in;
    }
  }
  EXPECT_EQ(text::decimal_error_text(DecimalError::empty), "cannot parse integer from empty string");
  EXPECT_EQ(text::decimal_error_text(DecimalError::invalid_digit), "invalid digit found in string");
  EXPECT_EQ(text::decimal_error_text(DecimalError::too_large), "number too large to fit in target type");
}

TEST(Guarded, try_lock_reports_a_busy_lock) {
  Guarded<int> state;
  auto held = state.lock();
  EXPECT_FALSE(state.try_lock().has_value());
  // Gives the lock back while the guard is still in scope, so the next try_lock() succeeds before
  // the guard's destructor has run.
  held.unlock();
  EXPECT_TRUE(state.try_lock().has_value());
}

TEST(Text, trims_unicode_white_space_only) {
  struct Case {
    std::string in, out;
  };
  // Inner spaces stay, and text made of white space alone becomes empty. The last row holds a byte
  // that is not UTF-8: it must be kept, and the space after it still trimmed.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000x\u2028\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
      {"\u0085", ""},
      {"", ""},
      {"\xff ", "\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, printable_by_general_category_at_the_table_edges) {
  // Many rows sit on either side of an edge, such as 0x7E and 0x7F, or 0xE01EF and 0xE01F0. The
  // plain space is printable while other spaces, 0xA0 and 0x200A, are not.
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false},   {0x20, true},      {0x7E, true},     {0x7F, false},   {0x9F, false},     {0xA0, false},
      {0xA1, true},    {0x200A, false},   {0x200B, false},  {0x200F, false}, {0x2010, true},    {0xFFFD, true},
      {0xFFFE, false}, {0xE0100, true},   {0xE01EF, true},  {0xE01F0, false}, {0x10FFFD, false}, {0x10FFFF, false},
  };
  // The cast makes a failure show the code point as a hex number, since a char32_t cannot be
  // streamed to a narrow stream in C++20.
  for (const auto& [c, printable] : cases) EXPECT_EQ(text::is_printable(c), printable) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Text, validates_utf8) {
  EXPECT_TRUE(text::is_utf8("h\u00e9\U0001F600"));
  // U+FFFD written out properly is valid text, so a validator must not take that character as the
  // sign of a failed decoding.
  EXPECT_TRUE(text::is_utf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(text::is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(text::is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(text::is_utf8("\xE2\x82"));          // truncated
  EXPECT_FALSE(text::is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(PrivateFile, writes_atomically_with_mode_0600) {
  testsupport::TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_private_file(target, private_temp_name("state.json"), "one").has_value());
  ASSERT_TRUE(write_private_file(target, private_temp_name("state.json"), "two").has_value());
  EXPECT_EQ(testsupport::read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means only the target is left: neither of the two writes left its temporary behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PrivateFile, never_writes_through_a_planted_symlink) {
  testsupport::TempDir dir;
  const auto target = dir / "state";
  const auto victim = dir / "victim";
  testsupport::write_file(victim, "keep");
  // The name is drawn once and kept, because the link must sit at exactly the temporary name the
  // write will use. Opening it without care would follow the link and overwrite "keep".
  const std::string temp = private_temp_name("state");
  std::filesystem::create_symlink(victim, dir / temp);
  ASSERT_TRUE(write_private_file(target, temp, "new").has_value());
  EXPECT_EQ(testsupport::read_file(victim), "keep");
  EXPECT_EQ(testsupport::read_file(target), "new");
}

TEST(PrivateFile, failure_leaves_the_target_untouched) {
  testsupport::TempDir dir;
  const auto target = dir / "state";
  std::filesystem::create_directories(target / "occupied");  // rename over a non-empty directory fails
  auto written = write_private_file(target, private_temp_name("state"), "x");
  ASSERT_FALSE(written.has_value());
  // The step tells how far the write came: the temporary was created and filled, and only putting
  // it in the target's place failed.
  EXPECT_EQ(written.error().step, PrivateWriteStep::commit);
  EXPECT_TRUE(std::filesystem::is_directory(target / "occupied"));
  // The one entry is the target directory itself, so the temporary was removed after the failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PrivateFile, keeps_a_clashing_temporary_when_stale_replacement_is_off) {
  testsupport::TempDir dir;
  const auto target = dir / "state";
  testsupport::write_file(dir / ".state.tmp", "someone else's");
  auto written = write_private_file(target, ".state.tmp", "x", {.replace_stale_temporary = false});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, PrivateWriteStep::create);
  EXPECT_EQ(written.error().err, EEXIST);
  // Zero stands for no failed clean-up. The file in the way belongs to another writer, so it must
  // survive with its content, as the next check shows.
  EXPECT_EQ(written.error().cleanup_err, 0);
  EXPECT_EQ(testsupport::read_file(dir / ".state.tmp"), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(target));
  // With replacement on, the same leftover is taken for a crashed writer's.
  ASSERT_TRUE(write_private_file(target, ".state.tmp", "x").has_value());
  EXPECT_EQ(testsupport::read_file(target), "x");
}

TEST(PrivateFile, failure_text_joins_a_failed_clean_up) {
  // With no clean-up error given, the label is left out and only the main error's text remains.
  EXPECT_EQ(private_write_failure({PrivateWriteStep::commit, EISDIR}, "failed to clean up state"),
            errno_text(EISDIR));
  // The main error comes first, then the label and the reason the clean-up failed, so neither
  // hides the other.
  EXPECT_EQ(private_write_failure({PrivateWriteStep::write, ENOSPC, EACCES}, "failed to clean up state"),
            errno_text(ENOSPC) + "; failed to clean up state: " + errno_text(EACCES));
}

TEST(PrivateFile, unique_temporary_tags_carry_pid_and_clock) {
  auto first = unique_temp_tag();
  auto second = unique_temp_tag();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first->starts_with(std::to_string(::getpid()) + "-"));
  // Both tags start with the same process id, so what follows the dash has to tell them apart.
  EXPECT_NE(*first, *second);
}

TEST(PrivateFile, keeping_an_existing_target_leaves_it_and_no_temporary_behind) {
  testsupport::TempDir dir;
  const auto target = dir / "once";
  ASSERT_TRUE(write_private_file(target, ".once.tmp", "first", PrivateWriteOptions{.existing = ExistingTarget::keep}).has_value());
  EXPECT_EQ(testsupport::read_file(target), "first");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A count of 1 shows that no second name, such as a leftover .once.tmp, still refers to the same
  // file.
  EXPECT_EQ(st.st_nlink, 1u);
  // Neither a file nor a dangling link at the target is replaced.
  auto again = write_private_file(target, ".once.tmp", "second", PrivateWriteOptions{.existing = ExistingTarget::keep});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().step, PrivateWriteStep::commit);
  EXPECT_EQ(again.error().err, EEXIST);
  EXPECT_EQ(testsupport::read_file(target), "first");
  const auto link = dir / "link";
  // The link's destination does not exist, so a test that follows links would call the target
  // free, and a write through it would create "nowhere".
  std::filesystem::create_symlink(dir / "nowhere", link);
  EXPECT_FALSE(write_private_file(link, ".link.tmp", "x", PrivateWriteOptions{.existing = ExistingTarget::keep}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // The two entries are "once" and "link"; the refused writes left no temporaries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// The FNV-1a reference values, and the digits always sixteen: the names built
// from them (lock files, job labels) must not change between builds.
TEST(ShortHash, matches_fnv1a_reference_values_as_sixteen_digits) {
  struct Case {
    std::string_view bytes;
    std::string_view digits;
  };
  // Empty input gives the hash's starting value, as no byte is mixed in. The last row passes its
  // length, 2, because the zero byte would otherwise end the string early.
  const Case cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      // A high byte hashes as the unsigned value it is, not a negative char.
      {std::string_view("\xff\x00", 2), "0a99a607b6f60bea"},
  };
  for (const Case& c : cases) {
    const std::string digits = hex16(fnv1a64(c.bytes));
    EXPECT_EQ(digits, c.digits) << c.bytes;
  }
  EXPECT_EQ(hex16(0), "0000000000000000");
  // Small values are padded on the left: 0xabc becomes thirteen zeros and abc, so names built from
  // the digits keep one length.
  EXPECT_EQ(hex16(0xabc), "0000000000000abc");
  EXPECT_EQ(hex16(UINT64_MAX), "ffffffffffffffff");
}
