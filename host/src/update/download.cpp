/*
 * Fetches one update archive into a newly created file, by curl or by a local copy, and removes
 * the file when the transfer fails. The public entry opens the destination once and passes its
 * descriptor down; the network path then loops over origins and tries, emptying that same
 * descriptor before each try. A try runs curl under a pump that feeds a Transfer, which enforces
 * the size limit while bytes arrive. The errors of the lower steps travel up as text, and the last
 * one is what the caller sees.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "foundation/rollout.hpp"
#include "process/child_pump.hpp"
#include "process/curl.hpp"
#include "process/owned_command.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::sys_failure;

// The block in which a local archive is copied.
constexpr std::size_t copy_block_bytes = 65'536;
constexpr std::size_t max_curl_stderr_bytes = 65'536;
constexpr int tries_per_url = 3;
constexpr mode_t download_file_mode = 0600;
constexpr std::string_view curl_max_time_seconds = "120";

constexpr std::string_view text_too_large = "actual download size exceeds declared size or cache capacity";

// The match is case-sensitive, and a URL that fails it is treated as a local path.
bool is_http(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The declared size can only lower the cap: a manifest stating 3,000,000,000 bytes still gets
// 2,000,000,000. It is an upper limit here, not a check of the exact length.
std::uint64_t size_limit(const UpdateManifest& manifest) {
  return manifest.size ? std::min(*manifest.size, max_download_bytes) : max_download_bytes;
}

// The archive URL, then the same path on the other built-in origin.
std::vector<std::string> url_list(std::string_view url) {
  std::vector<std::string> urls{std::string(url)};
  const std::string cn = rollout::official_download_base(build_settings::cn_domain);
  const std::string global = rollout::official_download_base(build_settings::global_domain);
  for (const auto& [mine, other] : {std::pair{cn, global}, std::pair{global, cn}}) {
    // A URL on neither built-in origin matches no pair and is therefore the only candidate.
    if (!url.starts_with(mine)) continue;
    if (auto moved = rollout::rewrite_url_origin(url, other)) urls.push_back(std::move(*moved));
    break;
  }
  return urls;
}

// Only O_NONBLOCK is cleared and the other status flags are kept. If the flags cannot be read, the
// descriptor stays as it was.
void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Stops curl after a failed try; the stop's own failure is appended.
std::string stopped(owned_command::OwnedCommand& curl, std::string error) {
  if (auto stop = curl.stop(); !stop) error += "; " + stop.error();
  return error;
}

// One curl try in flight: its output copied into the destination as it
// comes, its error output kept up to one byte past the cap (bytes past it
// are dropped, so curl never blocks on a full pipe).
struct Transfer {
  int destination;
  std::uint64_t limit;
  std::uint64_t copied = 0;
  std::string diagnostics{};

  Status take_output(std::string_view bytes) {
    // Counting comes before writing, so the piece that crosses the limit never reaches the file:
    // with a limit of 100 and 90 copied, a piece of 20 makes 110 and fails.
    copied += bytes.size();
    if (copied > limit) return fail(std::string(text_too_large));
    if (auto wrote = kestrune::write_all_errno(destination, bytes); !wrote)
      return fail(sys_failure("failed to write download file", wrote.error()));
    return {};
  }

  Status take_diagnostics(std::string_view bytes) {
    // With 65,530 bytes kept, room is 65,537 - 65,530 = 7. The one extra byte lets the caller tell
    // output that exactly fills the cap from output that passed it.
    const std::size_t room = max_curl_stderr_bytes + 1 - std::min(diagnostics.size(), max_curl_stderr_bytes + 1);
    diagnostics.append(bytes.substr(0, std::min(bytes.size(), room)));
    return {};
  }
};

// One curl try of one URL into the destination (already empty and rewound),
// on this thread alone: its output, its error output, its exit and the stop
// token through the one pump.
Status download_http_once(std::string_view url, int destination, std::uint64_t limit,
                          const kestrune::StopToken* cancel, const DownloadTimings& timings) {
  owned_command::Command command = curl::get({.url = std::string(url), .max_time_seconds = curl_max_time_seconds});
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::piped)
      .set_stderr(owned_command::Stdio::piped);
  auto curl = owned_command::OwnedCommand::spawn(command);
  if (!curl) return fail(curl.error());
  owned_command::Pipe out = curl->child().take_stdout();
  owned_command::Pipe err = curl->child().take_stderr();
  // curl is already running here, so an early return has to stop it first.
  if (!out.valid()) return fail(stopped(*curl, "download stdout unavailable"));
  if (!err.valid()) return fail(stopped(*curl, "download stderr unavailable"));

  Transfer transfer{.destination = destination, .limit = limit};
  owned_command::PumpPlan plan;
  plan.out = &out;
  plan.on_out = [&](std::string_view bytes) { return transfer.take_output(bytes); };
  plan.err = &err;
  plan.on_err = [&](std::string_view bytes) { return transfer.take_diagnostics(bytes); };
  // This deadline is separate from the time limit given to curl, which stays at 120 seconds even
  // when the timings are shortened.
  plan.deadline = std::chrono::steady_clock::now() + timings.try_deadline;
  plan.stop = cancel;
  auto pumped = owned_command::pump(curl->child(), plan);
  if (!pumped) return fail(stopped(*curl, std::move(pumped.error())));
  if (pumped->end == owned_command::PumpEnd::stopped)
    return fail(stopped(*curl, std::string(text_download_cancelled)));
  if (pumped->end == owned_command::PumpEnd::timed_out) return fail(stopped(*curl, "download timed out"));
  // curl exited, but a pipe stayed open past the grace.
  if (!pumped->streams_ended()) return fail(std::string("timed out waiting on channel"));
  // Checked before the exit status, so too much error output fails the try even when curl exits
  // with success.
  if (transfer.diagnostics.size() > max_curl_stderr_bytes)
    return fail(std::string("download stderr output exceeded limit"));
  if (pumped->status->success()) return {};
  return fail("failed to download update archive: " + pumped->status->text() + ": " +
              command_text(transfer.diagnostics));
}

Status copy_local(std::string_view path, int destination, std::uint64_t limit) {
  // Never through a link, and never blocking on a FIFO or device: only a
  // regular file is an archive.
  kestrune::UniqueFd source(::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return fail(sys_failure("failed to open download source", errno));
  struct stat st{};
  if (::fstat(source.get(), &st) != 0) return fail(sys_failure("failed to open download source", errno));
  if (!S_ISREG(st.st_mode))
    return fail(kestrune::failure("failed to open download source", "download source is not a regular file"));
  // Non-blocking mode was needed only for the open. bounded_copy treats every read error but EINTR
  // as final, so an EAGAIN would end the copy.
  make_blocking(source.get());
  return bounded_copy(source.get(), destination, limit);
}

// Waits before a retry; true when the token stopped meanwhile.
bool backoff_cancelled(std::chrono::milliseconds wait, const kestrune::StopToken* cancel) {
  // Without a caller's token the wait runs on a local one that nobody stops, so it lasts its full
  // time.
  const kestrune::StopToken never;
  return (cancel != nullptr ? *cancel : never).wait_for(wait);
}

// Tries each URL up to three times and returns on the first success. With the default timings the
// waits are 0, 1000 and 2000 ms, and the second origin starts again without a wait. If everything
// fails, only the error of the last failure is returned.
Status download_http(std::string_view url, int destination, std::uint64_t limit, const kestrune::StopToken* cancel,
                     const DownloadTimings& timings) {
  std::string error;
  const auto cancelled = [&] { return kestrune::stopped(cancel); };
  for (const std::string& candidate : url_list(url)) {
    for (int attempt = 0; attempt < tries_per_url; ++attempt) {
      if (attempt > 0 && backoff_cancelled(timings.first_backoff * (1 << (attempt - 1)), cancel))
        return fail(std::string(text_download_cancelled));
      // Covers the first try of a URL, which has no wait that could notice the stop.
      if (cancelled()) return fail(std::string(text_download_cancelled));
      // Both calls are needed: truncating does not move the file offset, so without the seek a
      // retry would write after a gap of zero bytes left by the failed try.
      if (::ftruncate(destination, 0) != 0 || ::lseek(destination, 0, SEEK_SET) != 0) {
        error = sys_failure("failed to reset staged download file", errno);
        // Leaves the tries of this URL only; the next origin begins with its own reset.
        break;
      }
      auto tried = download_http_once(candidate, destination, limit, cancel, timings);
      if (tried) return {};
      error = std::move(tried.error());
    }
    // A stop during the last try keeps that try's error and skips the other origin.
    if (cancelled()) break;
  }
  return fail(std::move(error));
}

}  // namespace

Status download_archive_cancellable(const UpdateManifest& manifest, const fs::path& destination,
                                    const kestrune::StopToken* cancel, const DownloadTimings& timings) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(kestrune::failure("failed to create update staging directory", ec.message()));
  const std::uint64_t limit = size_limit(manifest);
  // O_EXCL makes an existing file an error, so the unlink further down can only concern a file
  // that this call created. O_NOFOLLOW also refuses a link at the final path component.
  kestrune::UniqueFd file(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, download_file_mode));
  if (!file) return fail(sys_failure("failed to create exclusive download file", errno));
  const std::string url(kestrune::text::trim(manifest.url));
  Status done = is_http(url) ? download_http(url, file.get(), limit, cancel, timings)
                             : copy_local(url, file.get(), limit);
  if (done) {
    // A failed flush returns before the clean-up below, so the file stays at its path.
    if (::fsync(file.get()) != 0) return fail(sys_failure("failed to persist downloaded file", errno));
    return {};
  }
  file.reset();
  std::string error = std::move(done.error());
  // The download error stays in front and a failed removal is appended, so the cause is not
  // hidden.
  if (::unlink(destination.c_str()) != 0) error += "; " + sys_failure("failed to clean up partial download", errno);
  return fail(std::move(error));
}

fs::path staging_path(const fs::path& data_root, const UpdateManifest& manifest, const kestrune::TimeSource& time) {
  // A clock before the epoch names the file as of the epoch.
  const std::uint64_t nanos = kestrune::epoch_nanoseconds(time).value_or(0);
  // The nanoseconds keep repeated downloads of one version apart, which the exclusive create
  // relies on. The name must also keep the form that download_cache recognises, or its clean-up
  // will not remove the file.
  return layout::downloads_dir(data_root) /
         ("Kestrune_" + manifest.version + "_" + manifest.arch + "_" + std::to_string(nanos) + ".app.zip");
}

Status bounded_copy(int reader, int writer, std::uint64_t limit) {
  std::vector<char> block(copy_block_bytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(reader, block.data(), block.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_failure("failed to read download stream", errno));
    if (n == 0) return {};
    // With a limit of 100,000 and full blocks, the first brings the total to 65,536 and is
    // written; the second makes 131,072 and fails, leaving the first block for the caller to
    // discard.
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return fail(std::string(text_too_large));
    if (auto wrote = kestrune::write_all_errno(writer, std::string_view(block.data(), static_cast<std::size_t>(n)));
        !wrote)
      return fail(sys_failure("failed to write download file", wrote.error()));
  }
}

std::string command_text(std::string_view bytes) {
  std::string text(kestrune::text::trim(kestrune::text::utf8_lossy(bytes)));
  if (text.empty()) return "command returned no diagnostic output";
  // Each character is replaced singly, so an inner CR LF pair becomes two blanks. Line ends at the
  // edges are already trimmed.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace update
