// Bringing the archive a manifest names into a new private file: over
// http(s) with curl (three tries per origin, the other built-in origin as
// fall-back), or by copying a local file. Capped in size, limited in time
// per try, cancellable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "update/manifest.hpp"

namespace update {

// The most one download may bring, in bytes: the download cache's capacity.
inline constexpr std::uint64_t max_download_bytes = 2'000'000'000;

// The failure of a download whose cancel flag was set.
inline constexpr std::string_view text_download_cancelled = "download cancelled";

// The waits of a network download. The defaults are the system's; tests
// shorten them to show a stalled server without waiting minutes.
struct DownloadTimings {
  // How long one curl try may take in all.
  std::chrono::milliseconds try_deadline{120'000};
  // The wait before the second try of a URL; it doubles for the third.
  std::chrono::milliseconds first_backoff{1'000};
};

// Downloads the archive of `manifest` into `destination`, a new file (mode
// 0600) that must not exist yet. On failure nothing is left at the path,
// unless removing it failed (the text says so) or the final flush failed.
kestrune::Status download_archive_cancellable(const UpdateManifest& manifest,
                                              const std::filesystem::path& destination,
                                              const kestrune::StopToken* cancel,
                                              const DownloadTimings& timings = {});

// `updates/downloads/Kestrune_<version>_<arch>_<nanoseconds>.app.zip`.
std::filesystem::path staging_path(const std::filesystem::path& data_root, const UpdateManifest& manifest,
                                   const kestrune::TimeSource& time = kestrune::real_time());

// Copies `reader` to `writer` in 64 KiB blocks until end of input; fails
// without writing the block that would pass `limit` bytes in all.
kestrune::Status bounded_copy(int reader, int writer, std::uint64_t limit);

// A tool's error output on one line: decoded, trimmed, every CR and LF a
// blank; "command returned no diagnostic output" when nothing is left.
std::string command_text(std::string_view bytes);

}  // namespace update
