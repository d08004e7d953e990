// Child processes: a prepared command and the spawned child, with the pipe
// helpers the bounded runners build on.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "base/result.hpp"

namespace owned_command {

using kestrune::Result;
using kestrune::Status;

// What a standard stream of a child is connected to.
enum class Stdio { inherit, null, piped };

// How a child ended: the raw wait status.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  // True when the wait status is 0 (exited with code 0).
  [[nodiscard]] bool success() const { return raw_ == 0; }
  // The exit code when the child exited normally.
  [[nodiscard]] std::optional<int> code() const;
  // The signal that ended the child, when one did.
  [[nodiscard]] std::optional<int> signal() const;
  [[nodiscard]] int raw() const { return raw_; }
  // "exit status: N", or "signal: N (NAME)" with " (core dumped)" when the
  // child dumped core.
  [[nodiscard]] std::string text() const;

 private:
  int raw_;
};

// The result of a command run to completion.
struct Output {
  ExitStatus status{0};
  std::string out;
  std::string err;
};

// One end of a pipe to a child; closed when dropped.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// A spawned child process. Its exit status is remembered once reaped, so a
// later wait or stop never meets "No child processes".
class Child {
 public:
  Child(pid_t pid, Pipe in, Pipe out, Pipe err);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reaps the child when it has already exited; never blocks.
  ~Child();

  [[nodiscard]] pid_t id() const { return pid_; }
  // The exit status when the child has exited (reaping it), nullopt while
  // it runs, or the system error's text.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has exited.
  Result<ExitStatus> wait();
  // Writes all of `bytes` to the child's standard input and closes it. A
  // child that closed its end yields the system error's text, never SIGPIPE.
  Status write_input(std::string_view bytes);
  // True while the child's standard input pipe is open on this side.
  [[nodiscard]] bool has_input() const { return stdin_.valid(); }
  // Closes the child's standard input.
  void close_input() { stdin_.close(); }
  // Reads the piped standard output and error to their end and waits for
  // the child. No time-out and no cap: for short local tools only.
  Result<Output> wait_with_output();
  // Hands over the pipe of a piped stream (empty Pipe when not piped).
  Pipe take_stdout() { return std::move(stdout_); }
  Pipe take_stderr() { return std::move(stderr_); }
  Pipe take_stdin() { return std::move(stdin_); }

 private:
  pid_t pid_ = -1;
  Pipe stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

// A prepared command: program, arguments, environment, working directory,
// standard streams and whether the child leads a session of its own.
class Command {
 public:
  // A program path, or a bare name found through the search path.
  explicit Command(std::filesystem::path program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  // Sets a variable in the child's environment (inherited otherwise).
  Command& env(std::string name, std::string value);
  // Removes a variable from the child's environment.
  Command& env_remove(std::string name);
  Command& current_dir(std::filesystem::path dir);
  Command& set_stdin(Stdio how);
  Command& set_stdout(Stdio how);
  Command& set_stderr(Stdio how);
  // Appends the child's standard error to the file at `path` (which must
  // exist); replaces what set_stderr chose.
  Command& stderr_to_file(std::filesystem::path path);
  // The child calls setsid before the program starts; its failure fails the
  // start.
  Command& new_session(bool on = true);

  [[nodiscard]] const std::filesystem::path& program() const { return program_; }
  [[nodiscard]] const std::vector<std::string>& arguments() const { return args_; }
  // The environment changes in the order given: a value sets, nullopt removes.
  [[nodiscard]] const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes() const {
    return env_;
  }
  // The environment the child would get now: this process's, less what it
  // keeps from its children, with the changes applied.
  [[nodiscard]] std::vector<std::string> child_environment() const;

  // Starts the child; returns once the program has been executed (so the
  // child's identity is already that of the program), or the system error's
  // text when it could not be.
  [[nodiscard]] Result<Child> spawn() const;
  // Runs the command to completion with standard input on the null device
  // unless set otherwise and both outputs captured in full. For short local
  // tools only: there is no time-out and no cap.
  [[nodiscard]] Result<Output> output() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  std::optional<std::filesystem::path> dir_;
  Stdio stdin_ = Stdio::inherit, stdout_ = Stdio::inherit, stderr_ = Stdio::inherit;
  std::optional<std::filesystem::path> stderr_file_;
  bool new_session_ = false;
  bool stdin_set_ = false;
};

// Variables this process put into its own environment for itself alone:
// every child a Command starts goes without them, unless the command sets
// one itself. Replaces the list; call before any other thread exists.
void keep_from_children(std::vector<std::string> names);

// The failure of a run whose stop token was stopped.
inline constexpr std::string_view cancelled_text = "helper process execution cancelled";

// Sets O_NONBLOCK on a pipe descriptor.
Status nonblocking(int fd);

}  // namespace owned_command
