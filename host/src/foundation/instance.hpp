// Single-instance locks and the holder's socket.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace instance {

// An exclusive advisory lock on a lock file, held for as long as the object
// lives; the operating system releases it when the holder dies.
class InstanceLock {
 public:
  // Held: the lock. nullopt: another process (or another handle in this
  // process) holds it. Failure: a text.
  static kestrune::Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& path);

  // Binds a listening Unix-domain socket at `socket_path`, replacing a stale
  // socket file left by a dead holder. Only the holder calls this.
  kestrune::Result<kestrune::UniqueFd> bind(const std::filesystem::path& socket_path) const;

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(kestrune::UniqueFd fd) : fd_(std::move(fd)) {}
  kestrune::UniqueFd fd_;
};

}  // namespace instance
