// tar runs whose standard output the daemon reads as it comes: the two
// listings of an Agent archive and the extraction that streams every file
// through one pipe. Used by the safe extraction alone.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "platform/events.hpp"
#include "process/owned_command.hpp"

namespace agent_update::tar {

// The block in which tar's output moves from the pipe to its reader.
inline constexpr std::size_t copy_block_bytes = 64 * 1024;

// One tar run whose standard output is read as it comes; standard error
// goes to the null device. There is no time-out: the archive is local and
// every run ends when tar has read it, when its reader has seen enough, or
// when the daemon stops. Then tar is stopped through its pinned identity.
class TarRun {
 public:
  static kestrune::Result<TarRun> start(const std::vector<std::string>& args);

  // Its output while it may still say something; -1 once it ended.
  [[nodiscard]] int fd() const { return out_.fd(); }

  // Reads what is there and hands it to `consume`; at the end of the output
  // the pipe is closed. A failed read or `consume` fails.
  kestrune::Status read_into(const std::function<kestrune::Status(std::string_view)>& consume);

  // Stops it and fails with `why`, the stop's own failure joined when it
  // could not be stopped.
  std::string stopped(std::string why);

  kestrune::Result<owned_command::ExitStatus> wait() { return owned_.child().wait(); }

 private:
  TarRun(owned_command::OwnedCommand owned, owned_command::Pipe out)
      : owned_(std::move(owned)), out_(std::move(out)), block_(copy_block_bytes) {}

  owned_command::OwnedCommand owned_;
  owned_command::Pipe out_;
  std::vector<char> block_;
};

// Waits in one poll for output of any of `fds` (-1 entries are left out)
// and the daemon's stop: the index of each ready descriptor set in `ready`.
// Fails with the cancellation text once the stop is seen.
kestrune::Status wait_for_output(const std::array<int, 2>& fds, const platform::StopDescriptor& stop,
                                 const kestrune::StopToken* cancel, std::array<bool, 2>& ready);

// Runs tar with `args`, handing its standard output to `consume` block by
// block, until tar ends, `consume` fails or the daemon stops (then tar is
// stopped and the run fails with that text). The exit status otherwise; a
// failure to start is the system's text.
kestrune::Result<owned_command::ExitStatus> run_tar(const std::vector<std::string>& args,
                                                    const std::function<kestrune::Status(std::string_view)>& consume,
                                                    const kestrune::StopToken* cancel);

// Cuts tar's output into lines as it arrives (at line feeds, a trailing
// carriage return removed, no empty line after the last line feed) and
// hands each to `on_line`, so a listing is judged entry by entry while tar
// still runs. More than `cap` bytes in all fail with `too_long`.
class LineReader {
 public:
  using OnLine = std::function<kestrune::Status(std::string_view)>;
  LineReader(std::size_t cap, std::string_view too_long, OnLine on_line)
      : cap_(cap), too_long_(too_long), on_line_(std::move(on_line)) {}

  kestrune::Status feed(std::string_view block);

  // The last line, when the output did not end with a line feed.
  kestrune::Status finish() { return partial_.empty() ? kestrune::Status{} : take_line(); }

 private:
  kestrune::Status take_line();

  std::size_t cap_;
  std::string_view too_long_;
  OnLine on_line_;
  std::size_t taken_ = 0;
  std::string partial_;
};

}  // namespace agent_update::tar
