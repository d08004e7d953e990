// Taking the running daemon out of the way without stopping its Agents,
// starting a daemon from a bundle and proving it, and handing supervision
// back: the three moves of a Service update around the bundle swap.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "channel/remote.hpp"
#include "process/process_identity.hpp"

namespace service_update {

using AgentIdentities = std::vector<process_identity::ProcessIdentity>;

// Reads the live Agent generations of a data root from their records while
// no daemon serves it (the caller holds service.lock): each one's verified
// identity, or the first failure. Supplied by the program, which knows the
// supervisor.
using LiveAgentsReader = kestrune::Result<AgentIdentities> (*)(const std::filesystem::path& data_root);

// How long the update waits for things of the daemon.
inline constexpr std::chrono::milliseconds control_connect_timeout{500};
inline constexpr std::chrono::milliseconds control_call_timeout{30'000};
// A daemon that took the connection but did not answer "ping" within the
// connect time-out may only be slow on a loaded machine: it is asked again,
// on a new connection, until this long after the first try. One that
// refuses the connection, or has no socket, is gone and is not asked again.
inline constexpr std::chrono::milliseconds control_answer_window{5'000};
inline constexpr std::chrono::milliseconds control_answer_retry_step{20};
inline constexpr std::chrono::milliseconds absent_timeout{15'000};
inline constexpr std::chrono::milliseconds absent_poll_step{20};
inline constexpr std::chrono::milliseconds health_window{5'000};
inline constexpr std::chrono::milliseconds health_io_timeout{250};
inline constexpr std::chrono::milliseconds health_poll_step{20};

inline constexpr std::string_view text_lock_not_released =
    "Service did not release the management lock within timeout; Agent remains running";
inline constexpr std::string_view text_log_dir_ownership = "invalid Service log directory ownership";
inline constexpr std::string_view text_reload_failed = "failed to reload Service";
inline constexpr std::string_view text_candidate_mismatch = "running Service does not match update candidate";
inline constexpr std::string_view text_not_resumed = "new Service did not confirm resuming supervision";
inline constexpr std::string_view text_no_aqua_notice =
    "Service shell reload notice: no active macOS Aqua graphical session detected; falling back to direct "
    "background host launch (transient SSH environment variables stripped)";

// Connects to the daemon that serves the data root, with the update's
// time-outs (0.5 s for "ping", 30 s per call), asking a daemon that was only
// slow to answer again within `control_answer_window`; the last try's
// failure otherwise.
kestrune::Result<remote::HostClient> connect_daemon(const std::filesystem::path& data_root);

// Makes the running daemon give up its Agents ("service.detach") and waits
// until it has let go of service.lock; with no daemon answering, reads the
// live Agents itself under service.lock. The Agents keep running either way.
kestrune::Result<AgentIdentities> detach(const std::filesystem::path& data_root, LiveAgentsReader read_live);

// The daemon behind `client` gives up its Agents ("service.detach"); waits
// until it has let go of service.lock.
kestrune::Result<AgentIdentities> detach_answering(remote::HostClient& client, const std::filesystem::path& data_root);

// Waits up to 15 s for service.lock to be free.
kestrune::Status wait_absent(const std::filesystem::path& data_root);

// Starts the daemon of `bundle` for the data root (its launchd job, or
// directly) with its standard error in a new reload log, and waits up to 5 s
// until it answers "ping" with `expected_commit` while every Agent of
// `detached` still runs.
kestrune::Status launch(const std::filesystem::path& data_root, const std::filesystem::path& bundle,
                        const AgentIdentities& detached, std::string_view expected_commit);

// "service.resume" on the daemon that serves the data root.
kestrune::Status resume(const std::filesystem::path& data_root);

}  // namespace service_update
