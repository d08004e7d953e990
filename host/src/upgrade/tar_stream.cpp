#include "upgrade/tar_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/text.hpp"
#include "platform/tool_paths.hpp"

namespace agent_update::tar {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

Result<TarRun> TarRun::start(const std::vector<std::string>& args) {
  owned_command::Command command{std::filesystem::path(platform::tools::tar)};
  // The listing quotes names by the locale's idea of printable: one fixed
  // UTF-8 locale makes that the same whatever the daemon inherited.
  command.args(args).env("LC_ALL", "C.UTF-8");
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::piped)
      .set_stderr(owned_command::Stdio::null);
  auto owned = owned_command::OwnedCommand::spawn(command);
  if (!owned) return fail(owned.error());
  owned_command::Pipe out = owned->child().take_stdout();
  return TarRun(std::move(*owned), std::move(out));
}

Status TarRun::read_into(const std::function<Status(std::string_view)>& consume) {
  const ssize_t n = ::read(out_.fd(), block_.data(), block_.size());
  if (n < 0 && errno == EINTR) return {};
  if (n < 0) return fail(kestrune::errno_text(errno));
  if (n == 0) {
    out_.close();
    return {};
  }
  return consume(std::string_view(block_.data(), static_cast<std::size_t>(n)));
}

std::string TarRun::stopped(std::string why) {
  out_.close();
  auto done = owned_.stop();
  // tar may end by itself between the look and the signal: gone is stopped.
  if (!done) {
    auto exited = owned_.child().try_wait();
    if (exited && *exited) done = {};
  }
  if (!done) return kestrune::join_failures({why, done.error()});
  return why;
}

Status wait_for_output(const std::array<int, 2>& fds, const platform::StopDescriptor& stop,
                       const kestrune::StopToken* cancel, std::array<bool, 2>& ready) {
  for (;;) {
    if (kestrune::stopped(cancel)) return fail(std::string(owned_command::cancelled_text));
    std::array<struct pollfd, 3> polled = {{{.fd = fds[0], .events = POLLIN, .revents = 0},
                                            {.fd = fds[1], .events = POLLIN, .revents = 0},
                                            {.fd = stop.fd(), .events = POLLIN, .revents = 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(kestrune::errno_text(errno));
    }
    ready = {polled[0].revents != 0, polled[1].revents != 0};
    if (ready[0] || ready[1]) return {};
  }
}

Result<owned_command::ExitStatus> run_tar(const std::vector<std::string>& args,
                                          const std::function<Status(std::string_view)>& consume,
                                          const kestrune::StopToken* cancel) {
  if (kestrune::stopped(cancel)) return fail(std::string(owned_command::cancelled_text));
  auto stop = platform::StopDescriptor::watch(cancel);
  if (!stop) return fail(stop.error());
  auto run = TarRun::start(args);
  if (!run) return fail(run.error());
  while (run->fd() >= 0) {
    std::array<bool, 2> ready{};
    if (auto waited = wait_for_output({run->fd(), -1}, *stop, cancel, ready); !waited)
      return fail(run->stopped(std::move(waited.error())));
    if (auto read = run->read_into(consume); !read) return fail(run->stopped(std::move(read.error())));
  }
  return run->wait();
}

Status LineReader::feed(std::string_view block) {
  if (block.size() > cap_ - taken_) return fail(std::string(too_long_));
  taken_ += block.size();
  for (std::size_t newline = block.find('\n'); newline != std::string_view::npos; newline = block.find('\n')) {
    partial_.append(block.substr(0, newline));
    block.remove_prefix(newline + 1);
    if (auto handled = take_line(); !handled) return handled;
  }
  partial_.append(block);
  return {};
}

Status LineReader::take_line() {
  std::string line = std::exchange(partial_, {});
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line feed is never part of a multi-byte sequence: each line is
  // valid UTF-8 exactly when the whole output is.
  if (!kestrune::text::is_utf8(line)) return fail(std::string(kestrune::text::not_utf8_text));
  return on_line_(line);
}

}  // namespace agent_update::tar
