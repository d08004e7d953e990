#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "foundation/rollout.hpp"
#include "platform/tool_paths.hpp"
#include "process/owned_command.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::sys_failure;
using namespace std::chrono_literals;

constexpr std::size_t copy_block_bytes = 65'536;
constexpr std::size_t max_curl_stderr_bytes = 65'536;
constexpr int tries_per_url = 3;
constexpr mode_t download_file_mode = 0600;
constexpr std::string_view curl_max_time_seconds = "120";
constexpr std::chrono::milliseconds try_poll_step = 20ms;
constexpr std::chrono::milliseconds backoff_poll_step = 50ms;
constexpr std::chrono::milliseconds collector_wait = 250ms;
// How long a try waits for its copier and collector to end once curl is
// gone; its pipes are closed then, so they end at once.
constexpr std::chrono::milliseconds helper_join_timeout = 5s;

constexpr std::string_view text_too_large = "actual download size exceeds declared size or cache capacity";
constexpr std::string_view text_channel_closed = "channel is empty and sending half is closed";

// A one-shot channel: one value, or closed without one when the sender
// ended early.
template <class T>
class OneShot {
 public:
  enum class Wait { value, closed, timed_out };

  void send(T value) {
    {
      std::lock_guard guard(lock_);
      value_ = std::move(value);
      closed_ = true;
    }
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Waits up to `timeout`; the value is in `take()` when it says so.
  Wait wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    if (!ready_.wait_for(guard, timeout, [&] { return closed_; })) return Wait::timed_out;
    return value_ ? Wait::value : Wait::closed;
  }
  T take() {
    std::lock_guard guard(lock_);
    return std::move(*value_);
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<T> value_;
  bool closed_ = false;
};

// Closes the channel when the sender's body ends without sending, a panic
// included.
template <class T>
struct ClosesOnExit {
  std::shared_ptr<OneShot<T>> channel;
  ~ClosesOnExit() { channel->close(); }
};

bool is_http(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::uint64_t size_limit(const UpdateManifest& manifest) {
  return manifest.size ? std::min(*manifest.size, max_download_bytes) : max_download_bytes;
}

// The archive URL, then the same path on the other built-in origin.
std::vector<std::string> url_list(std::string_view url) {
  std::vector<std::string> urls{std::string(url)};
  const std::string cn = rollout::official_download_base(build_settings::cn_domain);
  const std::string global = rollout::official_download_base(build_settings::global_domain);
  for (const auto& [mine, other] : {std::pair{cn, global}, std::pair{global, cn}}) {
    if (!url.starts_with(mine)) continue;
    if (auto moved = rollout::rewrite_url_origin(url, other)) urls.push_back(std::move(*moved));
    break;
  }
  return urls;
}

// Reads curl's error output up to one byte past its cap.
Result<std::string> collect_stderr(int fd) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() <= max_curl_stderr_bytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kestrune::errno_text(errno));
    if (n == 0) break;
    bytes.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), max_curl_stderr_bytes + 1 - bytes.size()));
  }
  return bytes;
}

void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Stops curl after a failed try; the stop's own failure is appended.
std::string stopped(owned_command::OwnedCommand& curl, std::string error) {
  if (auto stop = curl.stop(); !stop) error += "; " + stop.error();
  return error;
}

// One curl try of one URL into the destination (already empty and rewound).
// The copier and the collector are joined before it returns, so the next
// try never truncates a file that a copier of this one still writes.
Status download_http_once(std::string_view url, int destination, std::uint64_t limit,
                          const std::atomic<bool>* cancel, const DownloadTimings& timings) {
  owned_command::Command command{fs::path(platform::tools::curl)};
  command.args({"--fail", "--location", "--silent", "--show-error", "--max-time", std::string(curl_max_time_seconds),
                std::string(url)});
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::piped)
      .set_stderr(owned_command::Stdio::piped);
  auto curl = owned_command::OwnedCommand::spawn(command);
  if (!curl) return fail(curl.error());
  owned_command::Pipe out = curl->child().take_stdout();
  owned_command::Pipe err = curl->child().take_stderr();
  if (!out.valid()) return fail(stopped(*curl, "download stdout unavailable"));
  if (!err.valid()) return fail(stopped(*curl, "download stderr unavailable"));
  kestrune::UniqueFd writer(::fcntl(destination, F_DUPFD_CLOEXEC, 0));
  if (!writer) return fail(stopped(*curl, kestrune::errno_text(errno)));
  make_blocking(out.fd());
  make_blocking(err.fd());

  auto copied = std::make_shared<OneShot<Status>>();
  auto collected = std::make_shared<OneShot<Result<std::string>>>();
  auto copier = kestrune::OwnedThread::start(
      "update-download-copier",
      [copied, reader = std::make_shared<owned_command::Pipe>(std::move(out)),
       file = std::make_shared<kestrune::UniqueFd>(std::move(writer)), limit] {
        ClosesOnExit<Status> closes{copied};
        Status result = bounded_copy(reader->fd(), file->get(), limit);
        reader->close();
        file->reset();
        copied->send(std::move(result));
      });
  if (!copier) return fail(stopped(*curl, copier.error()));
  auto collector = kestrune::OwnedThread::start(
      "update-download-stderr", [collected, reader = std::make_shared<owned_command::Pipe>(std::move(err))] {
        ClosesOnExit<Result<std::string>> closes{collected};
        auto bytes = collect_stderr(reader->fd());
        reader->close();
        collected->send(std::move(bytes));
      });
  const auto join_helpers = [&] {
    const auto deadline = std::chrono::steady_clock::now() + helper_join_timeout;
    (void)copier->join_until(deadline);
    if (collector) (void)collector->join_until(deadline);
  };
  if (!collector) {
    std::string error = stopped(*curl, collector.error());
    join_helpers();
    return fail(std::move(error));
  }

  const auto deadline = std::chrono::steady_clock::now() + timings.try_deadline;
  std::optional<std::string> failure;
  for (;;) {
    if (cancel != nullptr && cancel->load()) {
      failure = std::string(text_download_cancelled);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = "download timed out";
      break;
    }
    const auto waited = copied->wait_for(try_poll_step);
    if (waited == OneShot<Status>::Wait::timed_out) continue;
    if (waited == OneShot<Status>::Wait::closed) {
      failure = kestrune::failure("download reader failed", text_channel_closed);
    } else if (auto result = copied->take(); !result) {
      failure = std::move(result.error());
    }
    break;
  }
  if (failure) {
    std::string error = stopped(*curl, std::move(*failure));
    join_helpers();
    return fail(std::move(error));
  }
  auto status = curl->wait_until(deadline);
  if (!status) {
    join_helpers();
    return fail(status.error());
  }
  const auto waited = collected->wait_for(collector_wait);
  join_helpers();
  if (waited == OneShot<Result<std::string>>::Wait::timed_out) return fail(std::string("timed out waiting on channel"));
  if (waited == OneShot<Result<std::string>>::Wait::closed) return fail(std::string(text_channel_closed));
  auto diagnostics = collected->take();
  if (!diagnostics) return fail(diagnostics.error());
  if (diagnostics->size() > max_curl_stderr_bytes) return fail(std::string("download stderr output exceeded limit"));
  if (status->success()) return {};
  return fail("failed to download update archive: " + status->text() + ": " + command_text(*diagnostics));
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
  make_blocking(source.get());
  return bounded_copy(source.get(), destination, limit);
}

// Waits before a retry, reading the cancel flag every 50 ms.
bool backoff_cancelled(std::chrono::milliseconds wait, const std::atomic<bool>* cancel) {
  return kestrune::poll_until(std::chrono::steady_clock::now() + wait, backoff_poll_step,
                              [&] { return cancel != nullptr && cancel->load(); });
}

Status download_http(std::string_view url, int destination, std::uint64_t limit, const std::atomic<bool>* cancel,
                     const DownloadTimings& timings) {
  std::string error;
  const auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
  for (const std::string& candidate : url_list(url)) {
    for (int attempt = 0; attempt < tries_per_url; ++attempt) {
      if (attempt > 0 && backoff_cancelled(timings.first_backoff * (1 << (attempt - 1)), cancel))
        return fail(std::string(text_download_cancelled));
      if (cancelled()) return fail(std::string(text_download_cancelled));
      if (::ftruncate(destination, 0) != 0 || ::lseek(destination, 0, SEEK_SET) != 0) {
        error = sys_failure("failed to reset staged download file", errno);
        break;
      }
      auto tried = download_http_once(candidate, destination, limit, cancel, timings);
      if (tried) return {};
      error = std::move(tried.error());
    }
    if (cancelled()) break;
  }
  return fail(std::move(error));
}

}  // namespace

Status download_archive_cancellable(const UpdateManifest& manifest, const fs::path& destination,
                                    const std::atomic<bool>* cancel, const DownloadTimings& timings) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(kestrune::failure("failed to create update staging directory", ec.message()));
  const std::uint64_t limit = size_limit(manifest);
  kestrune::UniqueFd file(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, download_file_mode));
  if (!file) return fail(sys_failure("failed to create exclusive download file", errno));
  const std::string url(kestrune::text::trim(manifest.url));
  Status done = is_http(url) ? download_http(url, file.get(), limit, cancel, timings)
                             : copy_local(url, file.get(), limit);
  if (done) {
    if (::fsync(file.get()) != 0) return fail(sys_failure("failed to persist downloaded file", errno));
    return {};
  }
  file.reset();
  std::string error = std::move(done.error());
  if (::unlink(destination.c_str()) != 0) error += "; " + sys_failure("failed to clean up partial download", errno);
  return fail(std::move(error));
}

fs::path staging_path(const fs::path& data_root, const UpdateManifest& manifest) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return layout::downloads_dir(data_root) /
         ("Kestrune_" + manifest.version + "_" + manifest.arch + "_" + std::to_string(nanos) + ".app.zip");
}

Status bounded_copy(int reader, int writer, std::uint64_t limit) {
  std::vector<char> block(copy_block_bytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(reader, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_failure("failed to read download stream", errno));
    if (n == 0) return {};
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
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace update
