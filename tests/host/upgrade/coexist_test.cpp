// Whether an extracted Agent may run (every native executable of its slot
// sealed by the expected team, checked by the codesign stand-in) and beside
// whom (its coexistence declaration, read from the real test Agent).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/build_settings.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"
#include "upgrade/coexist.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using agent_update::CoexistInfo;
using nlohmann::json;

// Neighbouring rows sit on both sides of a limit: 1970-01-01 00:00:00 passes and the second before
// it fails. 2000 is a leap year because it divides by 400, while 2100 divides by 100 but not by
// 400, so its 29 February is refused.
TEST(BuildTime, accepts_only_real_calendar_times_in_the_fixed_form) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The row with "+3" has the same length as a valid time, and a number parser that takes signs
  // would read it as hour 3, so each position has to be checked for a digit. Second 60 is refused
  // as well, which rules out leap seconds.
  const Case cases[] = {
      {"2030-01-02 03:04:05", true},  {"1970-01-01 00:00:00", true},  {"2024-02-29 23:59:59", true},
      {"2000-02-29 00:00:00", true},  {"2030-12-31 23:59:59", true},  {"2030-02-29 00:00:00", false},
      {"2100-02-29 00:00:00", false}, {"1969-12-31 23:59:59", false}, {"2030-1-1 0:0:0", false},
      {"2030-01-02T03:04:05", false}, {"2030-01-02 03:04:05Z", false}, {"2030-00-10 00:00:00", false},
      {"2030-13-10 00:00:00", false}, {"2030-04-31 00:00:00", false}, {"2030-04-00 00:00:00", false},
      {"2030-01-02 24:00:00", false}, {"2030-01-02 23:60:00", false}, {"2030-01-02 23:59:60", false},
      {"2030-01-02 +3:04:05", false}, {"2030/01/02 03:04:05", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_update::valid_build_time(c.text), c.valid) << c.text;
}

// Builds a declaration from the three values the comparison could depend on. Tag, commit and
// interface version are the same on both sides, so they cannot explain a differing result.
CoexistInfo declared(std::uint64_t schema, std::string build_time, std::string minimum) {
  return CoexistInfo{.version = {.tag = "t", .commit = "c", .build_time = std::move(build_time)},
                     .minimum_coexisting_version = std::move(minimum),
                     .service_interface_version = 2,
                     .coexist_schema = schema};
}

TEST(CanCoexist, needs_equal_schemas_and_a_running_build_not_older_than_the_new_minimum) {
  const std::string minimum = "2030-01-02 03:04:05";
  struct Case {
    CoexistInfo running;
    CoexistInfo incoming;
    bool expected;
  };
  // The first row has the running build time equal to the new minimum, so the limit is inclusive;
  // the second is one second earlier and fails. In the third the build is years newer, yet schema
  // 1 against 2 decides. A plain text comparison would rank "garbage" above "2030-...", since 'g'
  // sorts after '2', so refusing it takes a validity check before the comparison.
  const Case cases[] = {
      {declared(1, minimum, "2000-01-01 00:00:00"), declared(1, "2031-01-01 00:00:00", minimum), true},
      {declared(1, "2030-01-02 03:04:04", "2000-01-01 00:00:00"), declared(1, "2031-01-01 00:00:00", minimum), false},
      {declared(1, "2035-01-01 00:00:00", "2000-01-01 00:00:00"), declared(2, "2031-01-01 00:00:00", minimum), false},
      // Only the running build time and the new minimum are read.
      {declared(1, "garbage", minimum), declared(1, "garbage", minimum), false},
      {declared(1, minimum, "garbage"), declared(1, "garbage", "2030-1-1 0:0:0"), false},
      {declared(1, minimum, "garbage"), declared(1, "garbage", minimum), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agent_update::can_coexist(c.running, c.incoming), c.expected)
        << c.running.version.build_time << " vs " << c.incoming.minimum_coexisting_version;
}

TEST(CoexistDeclaration, reads_the_object_or_the_array_form) {
  // The two numbers differ, and so do the two times, so a parser that swapped either pair would
  // fail the comparison.
  const CoexistInfo expected = {.version = {.tag = "v1", .commit = "abc1234", .build_time = "2030-01-02 03:04:05"},
                                .minimum_coexisting_version = "2029-01-01 00:00:00",
                                .service_interface_version = 2,
                                .coexist_schema = 7};
  // The keys come in another order than the struct's fields, with unknown ones at both levels
  // ("future" and "extra"), which must be skipped. The text also ends in a newline: trailing white
  // space is accepted, unlike the second value appended further down.
  const std::string object =
      R"( {"coexist_schema":7,"future":[1,{"x":2}],"service_interface_version":2,)"
      R"("minimum_coexisting_version":"2029-01-01 00:00:00",)"
      R"("version":{"build_time":"2030-01-02 03:04:05","commit":"abc1234","tag":"v1","extra":true}}
)";
  EXPECT_EQ(agent_update::parse_coexist_info(object), expected);
  // The array form goes by position: version, minimum, interface version, schema. The version
  // inside it is still an object with named keys.
  EXPECT_EQ(agent_update::parse_coexist_info(
                R"([{"tag":"v1","commit":"abc1234","build_time":"2030-01-02 03:04:05"},"2029-01-01 00:00:00",2,7])"),
            expected);
  // A key given twice, a second value, a missing key, a negative number.
  EXPECT_FALSE(agent_update::parse_coexist_info(R"({"coexist_schema":7,"coexist_schema":7})"));
  EXPECT_FALSE(agent_update::parse_coexist_info(object + " {}"));
  EXPECT_EQ(error_of(agent_update::parse_coexist_info(R"({"version":{"tag":"","commit":"","build_time":""},)"
                                                      R"("service_interface_version":2,"coexist_schema":1})")),
            "missing field `minimum_coexisting_version`");
  EXPECT_FALSE(agent_update::parse_coexist_info(
      R"([{"tag":"v1","commit":"abc1234","build_time":"2030-01-02 03:04:05"},"2029-01-01 00:00:00",-2,7])"));
  // A complete declaration with one key twice, at either level, the second
  // time with another value: refused, never read as the last value.
  const std::string complete = R"({"version":{"tag":"v1","commit":"abc1234","build_time":"2030-01-02 03:04:05"},)"
                               R"("minimum_coexisting_version":"2029-01-01 00:00:00",)"
                               R"("service_interface_version":2,"coexist_schema":7})";
  // The text must parse unmodified, or the refusals below could come from something other than the
  // repeated key.
  ASSERT_TRUE(agent_update::parse_coexist_info(complete));
  // Each first text occurs once in the complete declaration and is replaced by the second, which
  // holds the key twice. In the version row the added object comes before the original one, so a
  // parser that kept the last value would return the expected declaration and hide the repetition.
  const std::pair<std::string_view, std::string_view> twice[] = {
      {R"("coexist_schema":7})", R"("coexist_schema":7,"coexist_schema":1})"},
      {R"("service_interface_version":2,)", R"("service_interface_version":2,"service_interface_version":2,)"},
      {R"({"version":)", R"({"version":{"tag":"v0","commit":"0","build_time":"2020-01-01 00:00:00"},"version":)"},
      {R"("commit":"abc1234",)", R"("commit":"abc1234","commit":"fff0000",)"},
  };
  for (const auto& [key, repeated] : twice) {
    std::string text = complete;
    // The key must be found: a row that matched nothing would pass npos to replace, which throws
    // std::out_of_range.
    text.replace(text.find(key), key.size(), repeated);
    // Takes the first quoted word of the replacement as the key the error must name. For the
    // version row the quotes are at 1 and 9, so the name is the 9 - 1 - 1 = 7 characters from
    // position 2: version.
    const std::size_t open = repeated.find('"');
    const std::string name(repeated.substr(open + 1, repeated.find('"', open + 1) - open - 1));
    EXPECT_EQ(error_of(agent_update::parse_coexist_info(text)), "duplicate key \"" + name + "\"") << text;
  }
}

// This process's children named like the Agent, running or exited but not
// yet reaped.
std::size_t agent_children() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories in /proc have names made of digits alone; entries such as "self" or
    // "meminfo" are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty, and the missing
    // parentheses below skip it.
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...
    const auto open = stat.find('(');
    // The last closing parenthesis ends the name, because a process name may hold spaces and
    // parentheses itself: "12 (a) b) S 7" has the name "a) b", state S and parent 7.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    // Linux cuts this name to 15 characters; "kestrune-agent" has 14 and so compares whole. A
    // longer program name would never match here.
    if (stat.substr(open + 1, close - open - 1) == "kestrune-agent" && parent == ::getpid()) ++count;
  }
  return count;
}

// A copy of the test Agent in a directory of its own, so that it finds the
// declaration written beside it.
class Inspect : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the directory exists by now. The copy keeps
  // the file name that agent_children() looks for.
  Inspect() { fs::copy_file(test_agent_program(), agent()); }
  fs::path agent() const { return dir_ / "kestrune-agent"; }
  void declare(const std::string& text) const { write_file(dir_ / "coexist-info.json", text); }
  // The valid starting point: tests change one value of it, so that a refusal can be put down to
  // that value.
  static json good() {
    return json{{"version", {{"tag", "v2"}, {"commit", "abc1234"}, {"build_time", "2030-01-02 03:04:05"}}},
                {"minimum_coexisting_version", "2029-06-01 00:00:00"},
                {"service_interface_version", 2},
                {"coexist_schema", 1}};
  }
  TempDir dir_;
};

TEST_F(Inspect, accepts_a_declaration_this_host_serves) {
  // Both ends of the served range; the next test refuses 0 and 3, the values just outside it.
  for (const int interface : {1, 2}) {
    json declaration = good();
    declaration["service_interface_version"] = interface;
    // Indented over several lines and ended with a newline, so white space in the Agent's answer
    // must not matter.
    declare(declaration.dump(2) + "\n");
    auto info = agent_update::inspect(agent());
    // Stops here on failure, since the lines below dereference the result, which is undefined when
    // it holds an error.
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->version.commit, "abc1234");
    EXPECT_EQ(info->service_interface_version, static_cast<std::uint64_t>(interface));
    EXPECT_EQ(info->minimum_coexisting_version, "2029-06-01 00:00:00");
  }
}

TEST_F(Inspect, refuses_each_unusable_declaration_with_its_text) {
  const std::string no_range = "Agent did not declare a valid coexistence compatibility range";
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string expected;
  };
  // The expected text built from data() is read up to a NUL, so that constant has to be a
  // terminated string. The bad times are spread over the minimum and the build time, so both
  // fields must be validated, not just the one compared later.
  const Case cases[] = {
      {"interface 3", [](json& d) { d["service_interface_version"] = 3; }, agent_update::text_service_too_old.data()},
      {"interface 0", [](json& d) { d["service_interface_version"] = 0; },
       "Agent did not declare a Service interface version"},
      {"schema 0", [](json& d) { d["coexist_schema"] = 0; }, no_range},
      {"not a leap year", [](json& d) { d["minimum_coexisting_version"] = "2030-02-29 00:00:00"; }, no_range},
      {"before 1970", [](json& d) { d["version"]["build_time"] = "1969-12-31 23:59:59"; }, no_range},
      {"short form", [](json& d) { d["minimum_coexisting_version"] = "2030-1-1 0:0:0"; }, no_range},
      {"ISO form", [](json& d) { d["version"]["build_time"] = "2030-01-02T03:04:05"; }, no_range},
      {"missing key", [](json& d) { d.erase("coexist_schema"); }, "missing field `coexist_schema`"},
  };
  for (const Case& c : cases) {
    // A fresh declaration for each row, so that one row's change does not carry over into the
    // next.
    json declaration = good();
    c.change(declaration);
    declare(declaration.dump());
    EXPECT_EQ(error_of(agent_update::inspect(agent())), c.expected) << c.name;
  }
}

TEST_F(Inspect, a_failing_slow_or_oversized_agent_is_refused) {
  // No declaration beside it: the Agent says so and exits 3.
  EXPECT_EQ(error_of(agent_update::inspect(agent())),
            "Agent coexistence declaration failed (exit status: 3): no coexist-info.json beside the Agent");
  // Past the 65,536-byte output cap.
  json padded = good();
  // This string alone fills the cap, so the JSON around it takes the output past the limit.
  padded["padding"] = std::string(65'536, 'x');
  declare(padded.dump());
  EXPECT_EQ(error_of(agent_update::inspect(agent())),
            "failed to read Agent coexistence declaration: helper process output exceeded limit");
  // Past the 3 s time-out.
  declare(good().dump());
  // Half a second beyond the limit. The declaration itself is valid, so nothing but the delay can
  // cause the refusal.
  write_file(dir_ / "coexist-info.sleep-ms", "3500");
  const std::string slow = error_of(agent_update::inspect(agent()));
  EXPECT_TRUE(slow.starts_with("failed to read Agent coexistence declaration: helper process execution")) << slow;
  EXPECT_NE(slow.find("timed out"), std::string::npos) << slow;
}

TEST_F(Inspect, an_agent_that_answers_slowly_but_within_the_limit_is_read) {
  declare(good().dump());
  // The answer comes 2 s after the inspection begins, however long the
  // Agent's process takes to start on a busy machine.
  const auto answer_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The time is absolute: the Agent's start-up uses up part of the 2 s instead of adding to it,
  // which leaves one second before the 3 s limit. Another process can use the value because the
  // steady clock on Linux counts from an origin shared by the whole system.
  write_file(dir_ / "coexist-info.answer-at-ns",
             std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(answer_at.time_since_epoch()).count()));
  auto info = agent_update::inspect(agent());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version.commit, "abc1234");
}

TEST_F(Inspect, an_agent_that_answers_past_the_limit_is_stopped_and_reaped_at_the_limit) {
  declare(good().dump());
  // Long enough that the Agent cannot end by itself before the count below; only being stopped
  // explains its absence.
  write_file(dir_ / "coexist-info.sleep-ms", "60000");
  const std::string slow = error_of(agent_update::inspect(agent()));
  EXPECT_TRUE(slow.starts_with("failed to read Agent coexistence declaration: helper process execution")) << slow;
  // Counted at once, without waiting: the child must already be reaped when inspect() returns.
  EXPECT_EQ(agent_children(), 0u) << "nothing of it is left running or unreaped";
}

// ---- signatures ----

const std::string agent_id(build_settings::agent_signing_id);

// A slot of small real ELF programs sealed by a trusted chain; each test
// works on its own copy.
class SlotSignatures : public ::testing::Test {
 public:
  // Runs once for the suite, so the chains are made and the template is sealed a single time; the
  // constructor copies the template for each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    chains_["good"] = signing_chain();
    // The second chain is made with the first as its root, so the two differ in team and a refusal
    // points to the team rather than to an unknown root. The "good" chain has to be stored first,
    // because chain() throws for a name it does not hold.
    chains_["other-team"] = signing_chain({"--team", "OTHER00001", "--root", chain("good")});
    fs::create_directories(*dir_ / "standins");
    fs::copy_file(fs::path(chain("good")) / "root.pem", *dir_ / "standins" / "root.pem");
    const fs::path slot = *dir_ / "template";
    fs::create_directories(slot / "claudeworker" / "sdk");
    place_program(slot / "kestrune-agent");
    sign(slot / "kestrune-agent", "good", agent_id);
    // Files that are no executables are passed over, however short.
    write_tree_file(slot / "session-viewer.txt", "not a program");
    write_tree_file(slot / "claudeworker" / "sdk" / "empty", "");
    // Three of the four bytes of the ELF magic, so a reader must cope with a file shorter than the
    // magic. The literal is split because E is a hex digit and would otherwise be taken into the
    // escape.
    write_tree_file(slot / "claudeworker" / "sdk" / "three", "\x7f" "EL");
    write_tree_file(slot / ".kestrune-slot-files.json", "[\"kestrune-agent\"]");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string chain(const std::string& name) { return chains_.at(name).string(); }
  static void place_program(const fs::path& path) {
    // The template has no imageworker directory, and copy_file does not create missing parents.
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
  }
  static void sign(const fs::path& path, const std::string& with, const std::string& id) {
    seal_parts(chain(with), {{path, id}}, "slot signature test");
  }

  SlotSignatures() : standins_("KESTRUNE_STANDIN_DIR", (*dir_ / "standins").string()) {
    fs::copy(*dir_ / "template", slot(), fs::copy_options::recursive);
  }
  fs::path slot() const { return work_ / "slot"; }

  static std::map<std::string, fs::path> chains_;
  static TempDir* dir_;
  ScopedEnv standins_;
  TempDir work_;
};

std::map<std::string, fs::path> SlotSignatures::chains_;
TempDir* SlotSignatures::dir_ = nullptr;

TEST_F(SlotSignatures, a_slot_without_image_worker_passes_with_the_agent_alone) {
  // The streamed call runs only when the check fails, so a passing test verifies the slot once.
  EXPECT_TRUE(agent_update::verify_agent_signatures(slot())) << error_of(agent_update::verify_agent_signatures(slot()));
}

TEST_F(SlotSignatures, each_foreign_unsigned_or_odd_entry_fails_with_its_text) {
  // The rows expect this text for the Agent and for programs under imageworker, where the
  // identifier counts too. Programs elsewhere in the slot get the team text below, as their
  // identifier is free.
  const std::string component = "update archive does not satisfy official Developer ID signature requirement";
  const std::string team = "component does not satisfy official Developer ID team signature requirement";
  struct Case {
    std::string name;
    // A change may use ASSERT macros because it returns void, but a failing one leaves just the
    // lambda; the row then goes on to the verification.
    std::function<void(const fs::path&)> change;
    std::string expected_prefix;  // empty: passes
  };
  // The Mach-O row is no real program, just four magic bytes and a few characters: the leading
  // bytes are enough for a file to need a signature, even two directories down.
  const Case cases[] = {
      {"image worker with its identifier",
       [](const fs::path& s) {
         place_program(s / "imageworker" / "kestrune-imageworker");
         sign(s / "imageworker" / "kestrune-imageworker", "good", agent_id + ".imageworker");
         place_program(s / "imageworker" / "libvips.42.dylib");
         sign(s / "imageworker" / "libvips.42.dylib", "good", agent_id + ".libvips");
       },
       ""},
      {"image library of the team with the Agent's identifier",
       [](const fs::path& s) {
         // The library is placed without the worker, so it is checked in its own right, and the
         // right team does not make up for the wrong identifier.
         place_program(s / "imageworker" / "libvips.42.dylib");
         sign(s / "imageworker" / "libvips.42.dylib", "good", agent_id);
       },
       component},
      {"image worker with the Agent's identifier",
       [](const fs::path& s) {
         place_program(s / "imageworker" / "kestrune-imageworker");
         sign(s / "imageworker" / "kestrune-imageworker", "good", agent_id);
       },
       component},
      {"Agent of another team", [](const fs::path& s) { sign(s / "kestrune-agent", "other-team", agent_id); },
       component},
      {"no Agent", [](const fs::path& s) { fs::remove(s / "kestrune-agent"); }, component},
      {"extra program of the team, any identifier",
       [](const fs::path& s) {
         place_program(s / "claudeworker" / "sdk" / "node");
         sign(s / "claudeworker" / "sdk" / "node", "good", "org.example.node");
       },
       ""},
      {"extra program of another team",
       [](const fs::path& s) {
         place_program(s / "claudeworker" / "sdk" / "node");
         // Sealed with the Agent's own identifier, which must not make up for the foreign team.
         sign(s / "claudeworker" / "sdk" / "node", "other-team", agent_id);
       },
       team},
      {"unsigned extra program", [](const fs::path& s) { place_program(s / "claudeworker" / "helper"); }, team},
      {"unsigned Mach-O magic",
       [](const fs::path& s) { write_tree_file(s / "deep" / "er" / "lib", std::string("\xcf\xfa\xed\xfe rest")); },
       team},
      {"symbolic link", [](const fs::path& s) { fs::create_symlink("../kestrune-agent", s / "claudeworker" / "k"); },
       "Agent slot contains disallowed symlink"},
      {"FIFO", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "claudeworker" / "pipe").c_str(), 0600), 0); },
       "Agent slot contains non-regular file"},
      {"name that is not UTF-8", [](const fs::path& s) { write_tree_file(s / "odd\xff", "x"); },
       "Agent slot contains non-UTF-8 path"},
  };
  for (const Case& c : cases) {
    // Without this the recursive copy would throw on the first file that already exists, and
    // entries added by an earlier row would remain.
    fs::remove_all(slot());
    fs::copy(*dir_ / "template", slot(), fs::copy_options::recursive);
    c.change(slot());
    const auto verified = agent_update::verify_agent_signatures(slot());
    if (c.expected_prefix.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      EXPECT_TRUE(error_of(verified).starts_with(c.expected_prefix)) << c.name << ": " << error_of(verified);
    }
  }
}

}  // namespace
