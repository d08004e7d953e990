/*
 * Exercises the client side of the management window's socket and lock, and the choice between
 * starting it directly and through macOS launch services. The socket clients first meet a thread
 * that plays back one canned reply, then a separate fake_gui process that stays silent or answers
 * properly. Replies pass through the ping record's parser, whose rules are tested on their own.
 * The launch choice depends on environment variables, on where the bundle lies and on the first
 * bytes of the executable, so those tests clear the variables and build bundles on disk.
 */
#include "process/gui_launch.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/path_compare.hpp"
#include "base/unique_fd.hpp"
#include "channel/remote.hpp"
#include "foundation/build_settings.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using gui_launch::GuiPing;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Listens on gui.sock in `root` and answers one connection: records the
// request line and writes `reply` verbatim (nothing when nullopt).
class CannedGui {
 public:
  // Binds and listens on the calling thread, so a client can connect as soon as the constructor
  // returns, even if the answering thread has not reached accept yet. That thread starts in the
  // body, when request_, declared after thread_, already exists.
  CannedGui(const fs::path& root, std::optional<std::string> reply) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed struct, so the path stays terminated.
    std::strncpy(addr.sun_path, (root / "gui.sock").c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      kestrune::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      char buf[256];
      pollfd pfd{conn.get(), POLLIN, 0};
      // A request may arrive in pieces, so reading goes on until a line feed is seen. Each wait is
      // limited to 2 seconds, and a closed connection (n is 0) ends the loop too, so a client that
      // sends half a line cannot hold the thread for ever.
      while (request_.find('\n') == std::string::npos && ::poll(&pfd, 1, 2000) > 0) {
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      // With nullopt nothing is written and the client sees the connection close when conn goes
      // out of scope. The negation before the cast quiets the warning about an ignored write
      // result.
      if (reply) (void)!::write(conn.get(), reply->data(), reply->size());
    });
  }
  // A std::thread destroyed while joinable terminates the program, so the join must come first.
  // The accept has no time limit, so a client has to connect before this runs.
  ~CannedGui() {
    if (thread_.joinable()) thread_.join();
  }
  // The request line received; valid once the exchange is over.
  std::string request() {
    // Joining makes the thread's writes to request_ visible here without a lock. The joinable test
    // lets the destructor run after this call without joining twice.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  kestrune::UniqueFd listener_;
  std::thread thread_;
  std::string request_;
};

// The ping expected from a fake_gui of this same build whose window has not been shown yet.
GuiPing identity(std::uint32_t pid) {
  return {std::string(gui_launch::gui_product), pid, std::string(build_settings::version),
          std::string(build_settings::commit), false};
}

}  // namespace

TEST(GuiPingRecord, writes_sorted_compact_json) {
  const GuiPing ping{"kestrune-service-gui", 812, "2.3.4", "0a1b2c3d4", true};
  // Keys come out in alphabetical order, not in the order of the struct, where product is first.
  EXPECT_EQ(gui_launch::render_gui_ping(ping),
            R"({"commit":"0a1b2c3d4","pid":812,"product":"kestrune-service-gui","version":"2.3.4","window_visible":true})");
  EXPECT_EQ(gui_launch::parse_gui_ping(gui_launch::render_gui_ping(ping)), ping);
}

TEST(GuiPingRecord, reading_rules) {
  struct Case {
    std::string line;
    std::optional<GuiPing> ping;  // nullopt: refused
  };
  // A pid must be an integer that fits 32 unsigned bits: 4294967295 passes, 4294967296 does not,
  // and neither does 1.0, although its value is whole. Missing optional fields become empty or
  // false, but a present one must have the right type, so null for version and 1 for
  // window_visible are refused. Unknown keys are skipped; a repeated pid is not.
  const std::vector<Case> cases = {
      {R"({"product":"p","pid":7})", GuiPing{"p", 7, "", "", false}},
      {R"({"pid":4294967295,"product":"p","extra":[1],"window_visible":false,"version":"v"})",
       GuiPing{"p", 4294967295u, "v", "", false}},
      {R"({"pid":4294967296,"product":"p"})", std::nullopt},
      {R"({"pid":-1,"product":"p"})", std::nullopt},
      {R"({"pid":1.0,"product":"p"})", std::nullopt},
      {R"({"pid":"1","product":"p"})", std::nullopt},
      {R"({"product":"p"})", std::nullopt},
      {R"({"pid":1})", std::nullopt},
      {R"({"pid":1,"product":"p","pid":2})", std::nullopt},
      {R"({"pid":1,"product":"p","version":null})", std::nullopt},
      {R"({"pid":1,"product":"p","window_visible":1})", std::nullopt},
      {R"([1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = gui_launch::parse_gui_ping(c.line);
    if (c.ping)
      EXPECT_EQ(parsed, *c.ping) << c.line;
    else
      EXPECT_FALSE(parsed.has_value()) << c.line;
  }
}

TEST(GuiSocketClients, ping_and_relaunch_replies) {
  struct Case {
    std::string word;  // "ping" or "relaunch"
    std::optional<std::string> reply;
    std::string error;  // empty: accepted
  };
  // The reply ends at the first line feed or at the close of the connection, and blanks around it
  // are dropped, so "rest" on a second line does no harm. A well-formed record can still fail the
  // identity check: pid 0 and a foreign product give the same error.
  const std::vector<Case> cases = {
      {"ping", R"({"pid":42,"product":"kestrune-service-gui"})" "\n", ""},
      {"ping", "  " R"({"pid":42,"product":"kestrune-service-gui"})" "  \nrest", ""},
      {"ping", R"({"pid":0,"product":"kestrune-service-gui"})" "\n", "management window product identity mismatch"},
      {"ping", R"({"pid":42,"product":"other"})" "\n", "management window product identity mismatch"},
      {"ping", "not json\n", "invalid management window ping response: "},
      {"ping", "", "invalid management window ping response: "},
      {"relaunch", "  kestrune-service-gui \t\n", ""},
      {"relaunch", "kestrune-service-gui", ""},
      {"relaunch", "nope\n", "management window did not acknowledge relaunch request"},
      {"relaunch", "", "management window did not acknowledge relaunch request"},
  };
  for (const Case& c : cases) {
    TempDir root;
    CannedGui gui(root.path(), c.reply);
    std::string error;
    if (c.word == "ping") {
      const auto ping = gui_launch::ping_gui(root.path());
      error = testsupport::error_of(ping);
      if (ping) {
        EXPECT_EQ(ping->pid, 42u);
      }
    } else {
      error = testsupport::error_of(gui_launch::request_gui_relaunch(root.path()));
    }
    // Also makes sure that the client sent the bare word and one line feed, nothing more, for
    // instance "ping\n".
    EXPECT_EQ(gui.request(), c.word + "\n");
    if (c.error.empty())
      EXPECT_EQ(error, "") << c.word << " " << c.reply.value_or("");
    else
      EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(GuiSocketClients, no_listener) {
  TempDir root;
  // Error 2 is ENOENT: the fresh directory holds no gui.sock at all.
  EXPECT_EQ(testsupport::error_of(gui_launch::ping_gui(root.path())),
            "failed to connect to management window: No such file or directory (os error 2)");
  EXPECT_EQ(testsupport::error_of(gui_launch::request_gui_relaunch(root.path())),
            "failed to connect to management window: No such file or directory (os error 2)");
  // Showing the window begins with a check of who is listening, so a failed connect is reported in
  // that step's words.
  EXPECT_EQ(testsupport::error_of(remote::show_existing_window(root.path())),
            "failed to verify management window identity: No such file or directory (os error 2)");
}

TEST(GuiSocketClients, silent_peer_times_out) {
  TempDir root;
  testsupport::write_file(root / "fake-gui.script", "silent\n");
  testsupport::Child gui({testsupport::test_program("fake_gui").string()},
                         {"KESTRUNE_DESKTOP_DATA_ROOT=" + root.path().string()});
  // Readiness is judged by the listening socket, not by a ping as in the next test, since a ping
  // to this silent process would never succeed.
  ASSERT_TRUE(
      testsupport::wait_until([&] { return testsupport::listening(root / "gui.sock"); }, std::chrono::seconds(10)));
  // Error 11 is EAGAIN on Linux, which a socket read returns when its receive timeout runs out.
  const std::string timed_out = "Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(testsupport::error_of(gui_launch::ping_gui(root.path())), timed_out);
  EXPECT_EQ(testsupport::error_of(remote::show_existing_window(root.path())), timed_out);
  // "relaunch" waits 2 s for its answer, not the 750 ms of the others.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::error_of(gui_launch::request_gui_relaunch(root.path())), timed_out);
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The lower bound leaves 50 ms for timer rounding and still rules out the shorter limit; the
  // upper one leaves room for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1950));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));
}

TEST(GuiSocketClients, talk_to_a_running_application) {
  TempDir root;
  testsupport::Child gui({testsupport::test_program("fake_gui").string()},
                         {"KESTRUNE_DESKTOP_DATA_ROOT=" + root.path().string()});
  ASSERT_TRUE(testsupport::wait_until([&] { return gui_launch::ping_gui(root.path()).has_value(); },
                                      std::chrono::seconds(10)));
  // Matching the pid against the child's own shows that the answer came from the process started
  // here. The expected window_visible is false, which gives the check after show_existing_window
  // something to change.
  EXPECT_EQ(gui_launch::ping_gui(root.path()), identity(static_cast<std::uint32_t>(gui.pid())));
  EXPECT_EQ(gui_launch::is_gui_running(root.path()), true);
  ASSERT_TRUE(remote::show_existing_window(root.path()).has_value());
  auto shown = gui_launch::ping_gui(root.path());
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->window_visible);
  // An unknown word is closed without a reply.
  const auto other = gui_launch::exchange_word(root.path(), "Ping", gui_launch::ping_io_timeout);
  // The word is matched with its case, so "Ping" is unknown. A close without data is an empty
  // answer here, not an error.
  EXPECT_EQ(other, std::string());
  ASSERT_EQ(gui_launch::exchange_word(root.path(), "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
  // The process must be gone before the next probe, or it could still be holding its lock.
  EXPECT_EQ(gui.wait(), 0);
  EXPECT_EQ(gui_launch::is_gui_running(root.path()), false);
}

TEST(GuiRunning, probes_the_lock_without_creating_it) {
  TempDir root;
  const fs::path lock = root / "gui.lock";
  EXPECT_EQ(gui_launch::is_gui_running(root.path()), false);
  // Probing must leave the directory as it was; a lock file made by the probe itself would be a
  // lasting side effect of a mere question.
  EXPECT_FALSE(fs::exists(lock));
  {
    testsupport::Child holder({testsupport::test_program("hold_lock").string(), lock.string()});
    // The line "held" arrives once the helper has the lock; probing earlier would race with it.
    ASSERT_EQ(holder.read_line(), "held");
    EXPECT_EQ(gui_launch::is_gui_running(root.path()), true);
    // The closed stdin tells the helper to finish, and the wait makes sure that its lock is gone
    // before the next probe.
    holder.close_stdin();
    EXPECT_EQ(holder.wait(), 0);
  }
  // The holder has gone: not running, and the probe left the file unlocked.
  EXPECT_EQ(gui_launch::is_gui_running(root.path()), false);
  // A second helper can take the lock only if the probe did not keep one of its own.
  testsupport::Child after({testsupport::test_program("hold_lock").string(), lock.string()});
  EXPECT_EQ(after.read_line(), "held");
  // Removing the name does not disturb the helper, which still has its file open. A directory in
  // its place cannot be opened as a lock, and that has to surface as an error instead of "not
  // running".
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_TRUE(testsupport::error_of(gui_launch::is_gui_running(root.path())).starts_with("failed to open instance lock"));
}

// A fresh directory outside every temporary folder: the build tree when the
// checkout itself is not under /tmp, else /var/tmp.
fs::path fresh_dir_outside_tmp() {
  fs::path base = fs::canonical(testsupport::build_dir());
  // Both paths are made canonical first, so a build tree reached through a link, or a /tmp that is
  // itself a link, is still recognised.
  if (kestrune::path_at_or_below(base, fs::canonical("/tmp"))) base = "/var/tmp";
  std::string templ = (base / "ls-choice.XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so templ must be writable and afterwards holds
  // the real name.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base.string());
  return templ;
}

// Removes a directory made by `fresh_dir_outside_tmp` when the test ends.
struct RemovedAtEnd {
  fs::path dir;
  ~RemovedAtEnd() { fs::remove_all(dir); }
};

TEST(LaunchServicesChoice, decides_by_environment_bundle_and_place) {
  // A bundle outside every temporary folder.
  const fs::path outside_dir = fresh_dir_outside_tmp();
  const fs::path outside = outside_dir / "Out.app";
  fs::create_directories(outside / "Contents/MacOS");
  // The parent is outside_dir, so both bundles and the link go with it. remove_all deletes the
  // link itself and does not follow it into the temporary folder.
  const RemovedAtEnd cleanup{outside.parent_path()};
  const fs::path native = outside / "Contents/MacOS/Out";
  // A real executable is needed because the choice looks at the content of the file.
  fs::copy_file(testsupport::test_program("fake_gui"), native);
  const fs::path script = outside / "Contents/MacOS/script";
  testsupport::write_file(script, "#!/bin/sh\n");
  const fs::path plain_dir = outside_dir / "Out.bundle";
  fs::create_directories(plain_dir);

  TempDir tmp;
  fs::create_directories(tmp / "In.app/Contents/MacOS");
  const fs::path tmp_native = tmp / "In.app/Contents/MacOS/In";
  fs::copy_file(native, tmp_native);
  // Reached through a link whose own path lies outside /tmp.
  const fs::path via_link = outside_dir / "link.app";
  fs::create_directory_symlink(tmp / "In.app", via_link);
  TempDir private_tmp;
  fs::create_directories(private_tmp / "T.app/Contents/MacOS");

  // Cleared so that the developer's own settings cannot decide the results below.
  ScopedEnv direct("KESTRUNE_GUI_RELAUNCH_DIRECT", std::nullopt);
  ScopedEnv use_open("KESTRUNE_GUI_RELAUNCH_USE_OPEN", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  EXPECT_TRUE(gui_launch::should_use_launch_services(outside, native));
  // From here each refusal has its own cause: a script, a missing executable, a directory not
  // named .app, a bundle under the temporary folder, and a link that leads there.
  EXPECT_FALSE(gui_launch::should_use_launch_services(outside, script));
  EXPECT_FALSE(gui_launch::should_use_launch_services(outside, outside / "Contents/MacOS/missing"));
  EXPECT_FALSE(gui_launch::should_use_launch_services(plain_dir, native));
  EXPECT_FALSE(gui_launch::should_use_launch_services(tmp / "In.app", tmp_native));
  EXPECT_FALSE(gui_launch::should_use_launch_services(via_link, tmp_native));
  {
    // The process's own temporary folder counts as well.
    const fs::path parent = outside.parent_path();
    ScopedEnv own_tmp("TMPDIR", parent.string());
    EXPECT_FALSE(gui_launch::should_use_launch_services(outside, native));
  }
  {
    // The variable overrides two reasons for refusal at once, the script and the temporary place.
    // With both variables set, KESTRUNE_GUI_RELAUNCH_DIRECT wins: this bundle would otherwise
    // qualify.
    ScopedEnv force_open("KESTRUNE_GUI_RELAUNCH_USE_OPEN", "1");
    EXPECT_TRUE(gui_launch::should_use_launch_services(tmp / "In.app", script));
    ScopedEnv force_direct("KESTRUNE_GUI_RELAUNCH_DIRECT", "1");
    EXPECT_FALSE(gui_launch::should_use_launch_services(outside, native));
  }
  // Values other than exactly "1" count as unset, so the ordinary rules apply and the bundle
  // outside /tmp still qualifies.
  for (const char* not_one : {"01", "1 ", "true", ""}) {
    ScopedEnv force_direct("KESTRUNE_GUI_RELAUNCH_DIRECT", not_one);
    EXPECT_TRUE(gui_launch::should_use_launch_services(outside, native)) << not_one;
  }
}

TEST(LaunchServicesChoice, takes_every_mach_o_magic_and_elf_by_their_first_four_bytes) {
  const fs::path dir = fresh_dir_outside_tmp();
  const RemovedAtEnd cleanup{dir};
  const fs::path bundle = dir / "Magic.app";
  fs::create_directories(bundle / "Contents/MacOS");
  struct Case {
    const char* name;
    std::string bytes;
    bool native;
  };
  // The ELF literal is split because a hex escape takes as many hex digits as follow, and the E
  // would be read as part of \x7F. The two "next to" rows differ from a real magic in the last
  // byte alone (BD for BE, CB for CA), so a comparison of three bytes would fail here.
  const Case cases[] = {
      {"thin 32-bit, little-endian", "\xCE\xFA\xED\xFE", true},
      {"thin 64-bit, little-endian", "\xCF\xFA\xED\xFE", true},
      {"thin 32-bit, big-endian", "\xFE\xED\xFA\xCE", true},
      {"thin 64-bit, big-endian", "\xFE\xED\xFA\xCF", true},
      {"universal 32-bit", "\xCA\xFE\xBA\xBE", true},
      {"universal 64-bit", "\xCA\xFE\xBA\xBF", true},
      {"universal 32-bit, swapped", "\xBE\xBA\xFE\xCA", true},
      {"universal 64-bit, swapped", "\xBF\xBA\xFE\xCA", true},
      {"ELF, this platform's own", "\x7F" "ELF", true},
      {"next to universal", "\xCA\xFE\xBA\xBD", false},
      {"next to swapped universal", "\xBF\xBA\xFE\xCB", false},
      {"script", "#!/b", false},
      {"three bytes of a magic", "\xCA\xFE\xBA", false},
      {"empty", "", false},
  };
  ScopedEnv direct("KESTRUNE_GUI_RELAUNCH_DIRECT", std::nullopt);
  ScopedEnv use_open("KESTRUNE_GUI_RELAUNCH_USE_OPEN", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  int n = 0;
  for (const Case& c : cases) {
    const fs::path executable = bundle / "Contents/MacOS" / ("exe" + std::to_string(n++));
    // Four-byte cases are padded with 60 zero bytes to 64; shorter ones stay as they are, so that
    // reading fewer than four bytes is covered too.
    testsupport::write_file(executable, c.bytes + std::string(c.bytes.size() == 4 ? 60 : 0, '\0'));
    EXPECT_EQ(gui_launch::should_use_launch_services(bundle, executable), c.native) << c.name;
  }
}

TEST(LaunchServicesEnv, forwards_valid_variables_in_order) {
  ScopedEnv root("KESTRUNE_DESKTOP_DATA_ROOT", std::nullopt);
  ScopedEnv update("KESTRUNE_DESKTOP_UPDATE_BASE", " https://u.example/ ");
  ScopedEnv cloud("KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://a\nb");
  ScopedEnv agent("KESTRUNE_DESKTOP_AGENT_BINARY", "   ");
  ScopedEnv hostd("KESTRUNE_DESKTOP_HOSTD_BINARY", "/opt/hostd");
  ScopedEnv team("KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "TEAM\xff");
  ScopedEnv ssh("SSH_TTY", "/dev/pts/1");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Blanks around a value are kept, while a line feed, a value of blanks alone and the byte \xff,
  // which is invalid in UTF-8, each drop their variable. SSH_TTY is not forwarded.
  EXPECT_EQ(gui_launch::collect_launch_services_env(std::nullopt),
            (Pairs{{"KESTRUNE_DESKTOP_UPDATE_BASE", " https://u.example/ "},
                   {"KESTRUNE_DESKTOP_HOSTD_BINARY", "/opt/hostd"}}));
  EXPECT_EQ(gui_launch::collect_launch_services_env(fs::path("/data/root")),
            (Pairs{{"KESTRUNE_DESKTOP_UPDATE_BASE", " https://u.example/ "},
                   {"KESTRUNE_DESKTOP_HOSTD_BINARY", "/opt/hostd"},
                   {"KESTRUNE_DESKTOP_DATA_ROOT", "/data/root"}}));
  // A data root with a carriage return is dropped like a bad variable, which leaves the two valid
  // entries.
  EXPECT_EQ(gui_launch::collect_launch_services_env(fs::path("/data/a\rb")).size(), 2u);
  ScopedEnv set_root("KESTRUNE_DESKTOP_DATA_ROOT", "/env/root");
  // A data root from the environment beats the argument and stands first; one from the argument is
  // appended at the end.
  EXPECT_EQ(gui_launch::collect_launch_services_env(fs::path("/data/root")),
            (Pairs{{"KESTRUNE_DESKTOP_DATA_ROOT", "/env/root"},
                   {"KESTRUNE_DESKTOP_UPDATE_BASE", " https://u.example/ "},
                   {"KESTRUNE_DESKTOP_HOSTD_BINARY", "/opt/hostd"}}));
}

TEST(LaunchServicesArgs, builds_open_command_line) {
  // Just A and F survive. The others have an empty name, a session variable's name, an equals sign
  // or line feed in the name, or a line feed in the value. An equals sign inside a value, as in F,
  // is fine because the first one ends the name.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"A", "1"},           {"", "x"},          {"SSH_TTY", "t"}, {"SSH_CLIENT", "c"}, {"SSH_CONNECTION", "c"},
      {"XPC_SERVICE_NAME", "j"}, {"B=C", "x"}, {"D\n", "x"},     {"E", "x\ny"},      {"F", "two words=ok"}};
  using Args = std::vector<std::string>;
  // The background form adds -g in front and --args --background at the end; open passes whatever
  // follows --args to the application, so the --env pairs have to come before it.
  EXPECT_EQ(gui_launch::build_open_args("/Apps/K.app", true, pairs),
            (Args{"-g", "-a", "/Apps/K.app", "--env", "A=1", "--env", "F=two words=ok", "--args", "--background"}));
  EXPECT_EQ(gui_launch::build_open_args("/Apps/K.app", false, pairs),
            (Args{"-a", "/Apps/K.app", "--env", "A=1", "--env", "F=two words=ok"}));
  EXPECT_EQ(gui_launch::build_open_args("/Apps/K.app", false, {}), (Args{"-a", "/Apps/K.app"}));
}
