// Shared helpers of the test programs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace std {
// Shows the failure text of a Result in a failed assertion.
template <class T, class E>
void PrintTo(const expected<T, E>& value, ostream* os) {
  if (value.has_value()) {
    if constexpr (is_void_v<T>) {
      *os << "ok";
    } else {
      *os << "ok(" << ::testing::PrintToString(*value) << ")";
    }
  } else {
    *os << "error(" << ::testing::PrintToString(value.error()) << ")";
  }
}
}  // namespace std

#include "foundation/build_settings.hpp"

// Starts a test that provokes its fault through the programs' test hooks
// (environment variables that only a build configured with
// -DKESTRUNE_TEST_HOOKS=ON obeys, as scripts/test's is): skipped in a build
// without them, whose programs would ignore the fault.
#define KESTRUNE_NEEDS_TEST_HOOKS()                                                     \
  do {                                                                                  \
    if (!build_settings::test_hooks) GTEST_SKIP() << "built without KESTRUNE_TEST_HOOKS"; \
  } while (false)

namespace testsupport {

// Matches a Result or Status that succeeded; for one that failed, the
// assertion shows the failure text: ASSERT_THAT(loaded, Succeeded()).
MATCHER(Succeeded, "succeeded") {
  if (arg.has_value()) return true;
  *result_listener << "failed: " << arg.error();
  return false;
}

// The failure text of a result, or the empty text on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result.has_value() ? std::string() : result.error();
}

// A fresh directory in $TMPDIR (else /tmp; keep it short, so socket paths
// fit), removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
// The same, creating the missing parent directories first.
void write_tree_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// Writes `size` pseudo-random bytes (the same for every call): a file that
// an archive cannot shrink, as real programs barely shrink. Throws when the
// file cannot be written.
void write_incompressible(const std::filesystem::path& path, std::uint64_t size);
// Every service-log record written so far in the data root's `logs`, across
// the log files; empty when there are none.
std::string service_log_text(const std::filesystem::path& data_root);
// The first service-log record that holds `text`; empty when none does.
std::string service_log_line(const std::filesystem::path& data_root, std::string_view text);

// The outcome of a finished child process.
struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a program to completion with the given environment additions
// (name=value; a bare name removes the variable) and standard input.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes = {},
                      const std::string& input = {});

// A running child process with pipes on its standard streams; killed and
// reaped when the object goes away.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Reads one line (without its line feed) from standard output; nullopt at
  // end of stream or after `deadline`.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Closes the child's standard input.
  void close_stdin();
  // Waits for the child to end; its exit code, or -1 after a signal.
  int wait();
  // The same, giving up (nullopt) when the child is still running after
  // `deadline`.
  std::optional<int> wait_for(std::chrono::milliseconds deadline);
  // Sends a signal.
  void kill(int sig);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

// A steady clock that moves only when the test moves it, for code that
// takes its clock as an input. Its readers may run on other threads and
// outlive it.
class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // What the code under test reads.
  [[nodiscard]] std::function<time_point()> reader() const;
  [[nodiscard]] time_point now() const;
  void advance(std::chrono::milliseconds by);
  // How often the code under test has read the clock: a test waits for a
  // call to have begun its window before it moves the clock.
  [[nodiscard]] std::uint64_t reads() const;

 private:
  struct Shared {
    // Starts an hour past the epoch, as a real steady clock would not be at zero.
    std::atomic<std::chrono::steady_clock::duration::rep> since_epoch{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1)).count()};
    std::atomic<std::uint64_t> reads{0};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// True once no process of that pid is left, not even a zombie waiting for
// its parent to reap it.
bool reaped(pid_t pid);

// The processes but this one whose environment, as they were started, holds
// a value that is `dir` or a path below it: what runs on a test's data root,
// home or stand-in state, however far from the test it was started.
std::vector<pid_t> processes_naming(const std::filesystem::path& dir);
// Kills them, and what they start meanwhile, until none is left; false when
// some are still there after `deadline`. A test ends so what a launchd job or
// the desktop application started for it in a session of its own, which no
// teardown knows about, before its folder goes.
bool end_processes_naming(const std::filesystem::path& dir, std::chrono::milliseconds deadline);

// Ends, as it goes, what still runs naming `dir`: a command a killed daemon
// left running, a launchd job's supervisor, a child an opener started after
// its reply. Declared right after the TempDir it watches, it goes after
// everything the fixture holds but before that folder, so that nothing
// writes into the folder once it is gone.
class EndsWhatNames {
 public:
  explicit EndsWhatNames(std::filesystem::path dir) : dir_(std::move(dir)) {}
  EndsWhatNames(const EndsWhatNames&) = delete;
  EndsWhatNames& operator=(const EndsWhatNames&) = delete;
  ~EndsWhatNames() { (void)end_processes_naming(dir_, std::chrono::seconds(10)); }

 private:
  std::filesystem::path dir_;
};

// Polls `done` every `step` until it holds or `deadline` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Paths inside the build tree.
std::filesystem::path build_dir();

// True once something accepts connections on the Unix socket at `path`. The
// socket file appears at bind, a moment before the listener accepts, so a
// test that only waits for the file can be refused.
bool listening(const std::filesystem::path& path);
std::filesystem::path hostd_program();
std::filesystem::path gui_program();
std::filesystem::path test_program(const std::string& name);
// The test Agent (tests/agent), named like the real Agent.
std::filesystem::path test_agent_program();
// The Python interpreter that runs the fixtures and the test signer.
std::string python();
// tests/fixtures/stand_in_daemon.py: a scripted daemon on a real hostd.sock.
std::string stand_in_daemon_script();

}  // namespace testsupport
