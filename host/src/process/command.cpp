/*
 * Turns a prepared command into a posix_spawn call and then looks after the process it started.
 * spawn collects stream, signal, directory and environment choices, starts the program and gives
 * the parent's pipe ends to a Child, which writes, reads and waits. Every wait here goes through
 * reap, and the Child stores the status it gets, because the system hands out a pid's status only
 * once. Failures come back as results holding the system error's text.
 */
#include "process/command.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/env.hpp"
#include "base/private_file.hpp"
#include "platform/platform.hpp"

namespace owned_command {
namespace {

using kestrune::errno_text;
using kestrune::fail;


// Bounds one read, not the captured output; both streams share a single buffer of this size.
constexpr std::size_t read_chunk_bytes = 8'192;

constexpr std::string_view nonblocking_failed_text = "failed to configure nonblocking helper output";

// Pipe ends of one standard stream: the parent's and the child's.
struct StreamPlan {
  Pipe parent;
  Pipe child;
};

// Element 0 of a pipe is its read end and element 1 its write end. For standard input the child
// therefore gets 0 and the parent keeps 1; for the outputs it is the other way round.
Result<StreamPlan> make_pipe(bool child_reads) {
  std::array<int, 2> fds{};
  if (platform::pipe_cloexec(fds.data()) != 0) return fail(errno_text(errno));
  if (child_reads) return StreamPlan{Pipe(fds[1]), Pipe(fds[0])};
  return StreamPlan{Pipe(fds[0]), Pipe(fds[1])};
}

// RAII for the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // The attribute objects may own memory that the destroy calls free, so a copy would free it
  // twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Connects standard stream `target` of the child as `how` asks; returns
// the parent's end of a pipe, or an empty Pipe.
Result<Pipe> plan_stream(SpawnSetup& setup, int target, Stdio how, std::vector<Pipe>& child_ends) {
  switch (how) {
    // No file action is added, so the child keeps this process's own descriptor.
    case Stdio::inherit:
      return Pipe();
    case Stdio::null: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      const int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0);
      if (rc != 0) return fail(errno_text(rc));
      return Pipe();
    }
    case Stdio::piped: {
      auto plan = make_pipe(target == STDIN_FILENO);
      if (!plan) return fail(plan.error());
      const int rc = posix_spawn_file_actions_adddup2(&setup.actions, plan->child.fd(), target);
      if (rc != 0) return fail(errno_text(rc));
      // The dup2 is only recorded so far and runs during the spawn. The child's end has to stay
      // open until then, so the caller's vector takes it over.
      child_ends.push_back(std::move(plan->child));
      return std::move(plan->parent);
    }
  }
  std::unreachable();
}

// Children start with no blocked signals and default dispositions, whatever
// this process ignores (SIGPIPE in particular).
int plan_signals(SpawnSetup& setup, bool new_session) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The system lets nobody change how these two signals act, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
  // The posix_spawnattr calls return an error number instead of setting errno; this function
  // passes it on the same way, with 0 for success.
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &all); rc != 0) return rc;
  // The mask and the default set take effect only through their flags; without this call both
  // would be ignored.
  return posix_spawnattr_setflags(&setup.attr, flags);
}

// The pointers lead into `values`, which must outlive the result and stay unchanged while it is
// used. Two strings give three entries, the last being the null that ends an argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& values) {
  std::vector<char*> out;
  out.reserve(values.size() + 1);
  for (std::string& v : values) out.push_back(v.data());
  out.push_back(nullptr);
  return out;
}

// With WNOHANG a child that still runs gives an empty optional; with options 0 the call blocks and
// a success always holds a status. An interrupted wait is repeated, and other errors, such as a
// child already reaped, are returned.
Result<std::optional<ExitStatus>> reap(pid_t pid, int options) {
  for (;;) {
    int status = 0;
    const pid_t rc = ::waitpid(pid, &status, options);
    if (rc == pid) return std::optional<ExitStatus>(ExitStatus(status));
    if (rc == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

// Writes everything, with SIGPIPE held back for this thread so that a child
// that closed its end gives EPIPE instead of ending this process.
Status write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already waiting before the write belongs to someone else and must not be
  // swallowed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  const auto written = kestrune::write_all_errno(fd, bytes);
  const int err = written ? 0 : written.error();
  // The failed write left a SIGPIPE pending on this thread. It is taken off with a zero time-out
  // before the old mask returns, as unblocking it would deliver it and could end the process.
  if (err == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) return fail(errno_text(err));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- ExitStatus

std::optional<int> ExitStatus::code() const {
  // On Linux a raw status of 256 means exit code 1, while a raw 9 means death by signal 9 and has
  // no exit code.
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

namespace {

std::string_view signal_name(int sig) {
  struct Name {
    int sig;
    std::string_view name;
  };
  static constexpr Name names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                                   {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
                                   {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
                                   {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
                                   {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}};
  for (const Name& n : names)
    if (n.sig == sig) return n.name;
  return "unknown signal";
}

}  // namespace

// On Linux raw 256 gives "exit status: 1", and raw 139 (128 for the core dump plus 11) gives
// "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::text() const {
  if (auto exit_code = code()) return "exit status: " + std::to_string(*exit_code);
  if (auto sig = signal()) {
    std::string text = "signal: " + std::to_string(*sig) + " (" + std::string(signal_name(*sig)) + ")";
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status: " + std::to_string(raw_);
}

// ---------------------------------------------------------------- Pipe

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  // Moving a pipe onto itself would otherwise close the descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Resetting to -1 makes a second close, or the destructor after a close, do nothing. Without it, a
// number the system had since given to another file could be closed.
void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- Child

Child::Child(pid_t pid, Pipe in, Pipe out, Pipe err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

// The source is left with pid -1 and no status, so its destructor does not reap the child that now
// belongs here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The pid check matters: waitpid with -1 would reap whichever child of this process exited
    // first. The child being replaced gets one look that never blocks.
    if (pid_ > 0 && !status_) (void)reap(pid_, WNOHANG);
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) (void)reap(pid_, WNOHANG);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  auto reaped = reap(pid_, WNOHANG);
  // Only a real status is remembered. While the child runs, or after an error, the next call asks
  // the system again.
  if (reaped && *reaped) status_ = *reaped;
  return reaped;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  auto reaped = reap(pid_, 0);
  if (!reaped) return fail(reaped.error());
  status_ = *reaped;
  return *status_;
}

// Polls both pipes together, because a child blocked on one full pipe would never finish the
// other. The pipes are taken out of the Child, so a second call captures nothing. Standard input
// is left as it is: a child that reads it to the end needs write_input or close_input first.
Result<Output> Child::wait_with_output() {
  Pipe out = take_stdout();
  Pipe err = take_stderr();
  Output result;
  // A stream that was not piped has descriptor -1, which poll skips and the count below leaves
  // out.
  std::array<pollfd, 2> fds = {pollfd{out.fd(), POLLIN, 0}, pollfd{err.fd(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  std::array<char, read_chunk_bytes> buf{};
  auto open_count = std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; });
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up is also answered with a read: bytes may still be waiting, and only a read of 0
      // marks the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text(errno));
      if (n == 0) {
        // Takes the stream out of the poll; the descriptor itself is closed when `out` or `err`
        // goes out of scope.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
  auto status = wait();
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

Status Child::write_input(std::string_view bytes) {
  if (!stdin_.valid()) return fail(errno_text(EBADF));
  auto written = write_without_sigpipe(stdin_.fd(), bytes);
  // Closed even after a failed write, so the child sees the end of its input. A later call gets
  // the EBADF text.
  stdin_.close();
  return written;
}

// ---------------------------------------------------------------- Command

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  // Changes are kept in call order and replayed by child_environment, so the last one for a name
  // wins.
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::set_stdin(Stdio how) {
  stdin_ = how;
  // Lets output() tell a chosen `inherit` from the default one, which it replaces with the null
  // device.
  stdin_set_ = true;
  return *this;
}

Command& Command::set_stdout(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::set_stderr(Stdio how) {
  stderr_ = how;
  stderr_file_.reset();
  return *this;
}

Command& Command::stderr_to_file(std::filesystem::path path) {
  // With `inherit`, plan_stream adds no action for standard error, leaving it to the file that
  // spawn opens.
  stderr_ = Stdio::inherit;
  stderr_file_ = std::move(path);
  return *this;
}

Command& Command::new_session(bool on) {
  new_session_ = on;
  return *this;
}

namespace {

// Written before any other thread exists, read afterwards.
std::vector<std::string>& kept_names() {
  static std::vector<std::string> names;
  return names;
}

void erase_entry(std::vector<std::string>& entries, std::string_view name) {
  std::erase_if(entries, [&](const std::string& entry) {
    // The "=" must follow directly, so "PATH" removes "PATH=/bin" but not "PATHS=1". The size
    // check keeps the index inside the entry.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

}  // namespace

void keep_from_children(std::vector<std::string> names) { kept_names() = std::move(names); }

std::vector<std::string> Command::child_environment() const {
  std::vector<std::string> entries = kestrune::env::entries();
  // Kept names go first, so a variable the command sets itself survives. Each change then drops
  // the old entry before adding its own, which leaves no duplicate of that name.
  for (const std::string& name : kept_names()) erase_entry(entries, name);
  for (const auto& [name, value] : env_) {
    erase_entry(entries, name);
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

Result<Child> Command::spawn() const {
  SpawnSetup setup;
  std::vector<Pipe> child_ends;
  auto in = plan_stream(setup, STDIN_FILENO, stdin_, child_ends);
  if (!in) return fail(in.error());
  auto out = plan_stream(setup, STDOUT_FILENO, stdout_, child_ends);
  if (!out) return fail(out.error());
  auto err = plan_stream(setup, STDERR_FILENO, stderr_, child_ends);
  if (!err) return fail(err.error());
  if (stderr_file_) {
    // The child opens the file, so a missing file or a symbolic link as the last path part fails
    // the spawn. Without O_CREAT nothing is created.
    const int rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, stderr_file_->c_str(),
                                                    O_WRONLY | O_APPEND | O_NOFOLLOW, 0);
    if (rc != 0) return fail(errno_text(rc));
  }
  // File actions run in the order added. The error file's relative path is thus resolved in the
  // old directory, a relative program path with a slash in the new one.
  if (dir_) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, dir_->c_str()); rc != 0)
      return fail(errno_text(rc));
  }
  if (int rc = plan_signals(setup, new_session_); rc != 0) return fail(errno_text(rc));

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program_.string());
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
  std::vector<std::string> env_strings = child_environment();
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  // glibc's posix_spawn returns only after the child has executed the
  // program (or failed to), so an exec failure is reported here and the pid
  // already names the new program.
  pid_t pid = -1;
  // A bare name such as "tool" is searched for in PATH; "./tool" is run as given.
  const bool search = program_.string().find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
                        : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  // This process must drop its copies of the child's ends, or its reads would never see the end of
  // the output.
  child_ends.clear();
  if (rc != 0) return fail(errno_text(rc));
  return Child(pid, std::move(*in), std::move(*out), std::move(*err));
}

Result<Output> Command::output() const {
  // Works on a copy, so the caller's command keeps its own stream settings.
  Command command = *this;
  if (!stdin_set_) command.set_stdin(Stdio::null);
  command.set_stdout(Stdio::piped).set_stderr(Stdio::piped);
  auto child = command.spawn();
  if (!child) return fail(child.error());
  return child->wait_with_output();
}

// ---------------------------------------------------------------- runners

Status nonblocking(int fd) {
  // The present flags are read first so that adding O_NONBLOCK keeps them.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return fail(kestrune::sys_failure(nonblocking_failed_text, errno));
  return {};
}

}  // namespace owned_command
