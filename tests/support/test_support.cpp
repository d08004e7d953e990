/*
 * Starts programs and watches them, and gives tests their scratch folders, environment values,
 * files and a clock. Both ways to run a program go through spawn_with_pipes: run_program feeds and
 * drains the three streams until the child ends, while Child keeps standard input and output open
 * for a test to talk over and lets standard error go where the test's own goes. Processes that
 * outlive their test are found under /proc by the environment they were started with, and killed
 * until a look finds none.
 */
#include "support/test_support.hpp"
#include "support/fixture_step.hpp"

#include "platform/unix_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// The directory the test run keeps its temporary folders in: scripts/test
// gives each run one, so that what a test leaves there is found.
std::string temp_base() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace

TempDir::TempDir() {
  // With TMPDIR=/tmp/ this holds /tmp//kt.XXXXXX, and the normal form taken below drops the
  // doubled slash. environment_names compares plain text, so the spelling matters. mkdtemp writes
  // the final name over the X's in place.
  std::string templ = temp_base() + "/kt.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + temp_base());
  // As the environment values the tests build from it will spell it.
  path_ = std::filesystem::path(templ).lexically_normal();
}

TempDir::~TempDir() {
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer getenv returned. old_ stays
  // empty for a variable that was not set, so the destructor can tell that from one set to the
  // empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_tree_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Reads to the end of the stream rather than by file size, which /proc reports as 0. A file that
// cannot be opened gives the empty text, the same as an empty file; signing_chain and
// processes_naming count on that.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_incompressible(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed makes the bytes the same in every run, so a larger file begins with the bytes
  // of a smaller one.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 14);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    // A block is 16384 words of 8 bytes, 131072 in all. A size of 200000 is written as 131072 and
    // then 68928 bytes.
    const std::uint64_t chunk = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
    left -= chunk;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string service_log_text(const std::filesystem::path& data_root) {
  std::string all;
  std::error_code ec;
  // With the error code, a missing logs folder gives no entries instead of an exception. Files
  // come in directory order, which is not sorted by name or time.
  for (const auto& entry : std::filesystem::directory_iterator(data_root / "logs", ec))
    if (entry.is_regular_file()) all += read_file(entry.path());
  return all;
}

std::string service_log_line(const std::filesystem::path& data_root, std::string_view text) {
  std::istringstream records(service_log_text(data_root));
  for (std::string line; std::getline(records, line);)
    if (line.find(text) != std::string::npos) return line;
  return {};
}

namespace {

std::vector<std::string> merged_env(const std::vector<std::string>& env_changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : env_changes) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    // The "=" is part of the comparison, so a change to A leaves AB=1 alone. "A=2" drops the old
    // entry and adds the new one, a bare "A" only drops it, and of two changes to one name the
    // later wins.
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}


// Starts argv with the given environment changes; each non-null pipe end
// pointer receives the parent's end of a pipe on that standard stream.
pid_t spawn_with_pipes(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes, int* in,
                       int* out, int* err) {
  const std::vector<std::string> env = merged_env(env_changes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int* ends[3] = {in, out, err};
  int child_ends[3] = {-1, -1, -1};
  for (int stream = 0; stream < 3; ++stream) {
    // A stream without a pointer gets no pipe: the child inherits the parent's.
    if (ends[stream] == nullptr) continue;
    int p[2];
    // Close-on-exec leaves the child only the copies dup2 makes. If it also held the write end of
    // its own standard input, it would never see the end of that input.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    *ends[stream] = stream == 0 ? p[1] : p[0];
    child_ends[stream] = stream == 0 ? p[0] : p[1];
    posix_spawn_file_actions_adddup2(&actions, child_ends[stream], stream);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends whether or not the spawn worked: while it held a write
  // end, reading the child's output would never reach its end.
  for (int fd : child_ends)
    if (fd >= 0) ::close(fd);
  // posix_spawnp returns the error number itself, so the text is made from rc, not errno.
  if (rc != 0) {
    for (int* end : ends)
      if (end != nullptr) ::close(*end);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  return pid;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
                      const std::string& input) {
  int in_fd = -1, out_fd = -1, err_fd = -1;
  const pid_t pid = spawn_with_pipes(argv, env_changes, &in_fd, &out_fd, &err_fd);
  // Input is written on its own thread because a child may fill its output pipe before it has read
  // everything; writing first and reading later would then block both sides.
  std::thread writer([fd = in_fd, input] {
    // With the signal ignored, writing to a child that has stopped reading fails and ends the loop
    // instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  RunResult result;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  // Runs until both streams end, not until the child exits, so a process the child leaves behind
  // with these pipes open delays the return.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll passes over a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  writer.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

void run_or_throw(const std::vector<std::string>& argv, std::string_view fixture) {
  const RunResult ran = run_program(argv);
  // A program killed by a signal keeps the default exit code of -1 and so counts as failed too.
  if (ran.exit_code == 0) return;
  std::string line;
  for (const auto& arg : argv) line += arg + " ";
  throw std::runtime_error(std::string(fixture) + ": " + line + "failed: " + ran.err);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes) {
  pid_ = spawn_with_pipes(argv, env_changes, &in_, &out_, nullptr);
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it is not signalled again. SIGKILL
  // cannot be caught, so the wait is not left to the child's goodwill.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Looks at the buffer before the clock: one read may bring "a\nb\n", and the second call then
    // returns "b" without touching the pipe, even with a zero deadline.
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left decides.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// The status is kept after the first reaping, so later calls to this or wait_for return the same
// result without another waitpid, which would find no child.
int Child::wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds deadline) {
  const bool ended = wait_until(
      [&] {
        if (reaped_) return true;
        // WNOHANG returns 0 while the child still runs; its pid comes back only once, with the
        // status.
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) reaped_ = true;
        return reaped_;
      },
      deadline);
  if (!ended) return std::nullopt;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Child::kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::function<ManualClock::time_point()> ManualClock::reader() const {
  // The lambda holds its own share of the state, so it stays valid after the clock is gone. Only
  // these calls count as reads; the test's own now() does not.
  return [shared = shared_] {
    shared->reads.fetch_add(1);
    return time_point(std::chrono::steady_clock::duration(shared->since_epoch.load()));
  };
}

ManualClock::time_point ManualClock::now() const {
  return time_point(std::chrono::steady_clock::duration(shared_->since_epoch.load()));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  shared_->since_epoch.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count());
}

std::uint64_t ManualClock::reads() const { return shared_->reads.load(); }

// Signal 0 sends nothing and only checks the pid. A zombie still passes that check, and a refusal
// for lack of permission means the process exists, so only ESRCH counts.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

namespace {

// Whether one of the NUL-separated NAME=VALUE entries has a value that is
// `dir` or lies below it.
bool environment_names(std::string_view entries, std::string_view dir) {
  while (!entries.empty()) {
    const auto end = entries.find('\0');
    const std::string_view entry = entries.substr(0, end);
    entries = end == std::string_view::npos ? std::string_view() : entries.substr(end + 1);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = entry.substr(eq + 1);
    // For /tmp/kt.a this accepts /tmp/kt.a and /tmp/kt.a/logs but not /tmp/kt.ab. The folder must
    // begin the value; further along in a list such as PATH it is not found.
    if (value.starts_with(dir) && (value.size() == dir.size() || value[dir.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> processes_naming(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  const std::string wanted = dir.lexically_normal().string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries of /proc are processes; the check also keeps stol from throwing on
    // names such as "self".
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    // A zombie's environment reads empty: it is gone already.
    if (environment_names(read_file(entry.path() / "environ"), wanted)) found.push_back(pid);
  }
  return found;
}

bool end_processes_naming(const std::filesystem::path& dir, std::chrono::milliseconds deadline) {
  // Killed at once and looked for again: one killed in the middle of
  // starting another leaves that one to the next look.
  return wait_until(
      [&] {
        // True comes only from a look that found nothing, so each round of kills is followed by
        // another look.
        const std::vector<pid_t> left = processes_naming(dir);
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        return left.empty();
      },
      deadline);
}

// The condition is tested before the deadline, so it is tried at least once even with a zero
// deadline, and once more after the last sleep. The call can therefore overrun by about one step
// plus the time the condition takes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

std::filesystem::path build_dir() { return KESTRUNE_BUILD_DIR; }
std::filesystem::path hostd_program() { return build_dir() / "kestrune-desktop-hostd"; }
std::filesystem::path gui_program() { return build_dir() / "kestrune-desktop"; }
std::filesystem::path test_program(const std::string& name) { return build_dir() / "testprogs" / name; }
std::filesystem::path test_agent_program() { return build_dir() / "testagent" / "kestrune-agent"; }
std::string python() { return KESTRUNE_PYTHON; }

std::string stand_in_daemon_script() { return std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/stand_in_daemon.py"; }

bool listening(const std::filesystem::path& path) { return kestrune::unix_socket::connect(path).has_value(); }

}  // namespace testsupport
