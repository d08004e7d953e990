// Process identity: pid, canonical executable path and start time, the one
// safe handle on a running process, and the Agent process record files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/types.h>

#include "base/json.hpp"
#include "base/result.hpp"

namespace process_identity {

using kestrune::Result;
using kestrune::Status;

// Why an observation failed.
struct ObserveError {
  enum class Kind { absent, failed };
  Kind kind;
  std::string message;
};

struct RecordedElapsed;

// A process named by pid, canonical executable path and start time (the
// 24-character `lstart` text of `ps` under the C locale). A pid can be
// reused by the system; the triple cannot.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::filesystem::path path;
  std::string started_at;

  // Observes a live process of the current user: its identity and the
  // elapsed text of `ps`.
  static std::expected<std::pair<ProcessIdentity, std::string>, ObserveError> observe_with_elapsed(std::uint32_t pid);
  // Observes a live process; the failure is the observation's message.
  static Result<ProcessIdentity> observe(std::uint32_t pid);

  // True when both name the same process: pid, path as path, and start
  // times that same_start_time takes for one.
  [[nodiscard]] bool same_process(const ProcessIdentity& other) const;
  // pid above 1, absolute path and non-empty start time.
  [[nodiscard]] bool is_complete() const;

  // The elapsed text while this very process runs; nullopt when it is gone.
  [[nodiscard]] Result<std::optional<std::string>> live_elapsed() const;
  // live_elapsed for a record about to be acted on by a start: a pid now
  // held by a process started at another time means the recorded process is
  // gone (nothing restarts under its own pid), so that gives no elapsed text
  // and `pid_reused` rather than the mismatch. The same start time with
  // another executable is still the mismatch.
  [[nodiscard]] Result<RecordedElapsed> recorded_elapsed() const;
  // Whether this very process still runs.
  [[nodiscard]] Result<bool> is_alive() const;
  // Succeeds while this very process runs; "process has already exited"
  // when it is gone.
  [[nodiscard]] Status verify() const;
  // Succeeds when the identity's path is the expected executable.
  [[nodiscard]] Status validate_program_path(const std::filesystem::path& expected) const;
  // validate_program_path, then verify.
  [[nodiscard]] Status require_path(const std::filesystem::path& expected) const;
  // Sends a signal only after a live check; a gone process is success.
  [[nodiscard]] Status signal(int signo) const;
  // TERM, up to 2 s, KILL, up to 1 s; succeeds once the process is gone.
  [[nodiscard]] Status stop() const;
  // KILL, up to 500 ms; succeeds once the process is gone.
  [[nodiscard]] Status force_stop() const;
  // The 64-character process generation digest through `shasum -a 256`.
  [[nodiscard]] Result<std::string> generation() const;

  // Compact JSON text {"pid":..,"path":..,"started_at":..} in that order.
  [[nodiscard]] Result<std::string> to_json_text() const;
  // The same three members as a JSON value to embed in a larger document.
  [[nodiscard]] Result<kestrune::json::Value> to_json_value() const;
  // Reads an identity from JSON text (object or three-element array).
  static Result<ProcessIdentity> from_json_text(std::string_view text);
  // Reads an identity from a JSON object or three-element array.
  static Result<ProcessIdentity> from_json_value(const kestrune::json::Value& value);
};

// What recorded_elapsed saw: the elapsed text while the recorded process
// runs; none when it is gone, with `pid_reused` when its pid names another
// process now.
struct RecordedElapsed {
  std::optional<std::string> elapsed;
  bool pid_reused = false;
};

// Why a record could not be read. `malformed` marks a file that passed the
// file checks but whose content is no record: empty, cut short, not JSON or
// without the identity's keys.
struct RecordError {
  bool malformed = false;
  std::string message;
};

// The contents of an Agent process record file in the data root's `run`.
struct AgentProcessRecord {
  ProcessIdentity identity;

  // read, telling a malformed content from the other failures.
  static std::expected<std::optional<AgentProcessRecord>, RecordError> read_detailed(
      const std::filesystem::path& record_path, const std::filesystem::path& data_root);

  // Reads a record after checking the file (regular, small, ours) and that it
  // lies in `<data root>/run`; nullopt when the file does not exist.
  static Result<std::optional<AgentProcessRecord>> read(const std::filesystem::path& record_path,
                                                        const std::filesystem::path& data_root);
  // The record as compact JSON text without a trailing newline.
  [[nodiscard]] Result<std::string> to_json_text() const { return identity.to_json_text(); }
};

// True when two start texts can be one start seen in two time zones: equal,
// or both read as local date-times that differ by a whole number of quarter
// hours and by no more than zone offsets span (26 hours). A laptop that
// changes zone, or a daemon and an Agent running in different ones, prints
// another text for the same process; a text that is no date-time matches
// only itself.
bool same_start_time(std::string_view a, std::string_view b);

// Whole seconds of an `etime` text ([[days-]hours:]minutes:seconds).
Result<std::uint64_t> parse_elapsed(std::string_view text);

// The canonical-to-be executable path of a pid as the system reports it.
std::expected<std::filesystem::path, ObserveError> native_program_path(std::uint32_t pid);

// True when the process is exiting, a zombie or gone.
bool exited_process(std::uint32_t pid);

// True when kill(pid, 0) fails with ESRCH.
bool absent_process(std::uint32_t pid);

}  // namespace process_identity
