#include "control/server.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "base/byte_budget.hpp"
#include "base/connection_cap.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "channel/control_wire.hpp"
#include "control/failures.hpp"
#include "control/methods.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/service_log.hpp"
#include "platform/platform.hpp"
#include "platform/unix_socket.hpp"

namespace control {
namespace {

using detail::failed;

using kestrune::AnswersOne;
using kestrune::ConnectionCap;
using kestrune::fail;
using kestrune::failure;
using kestrune::LiveConnection;
using kestrune::Status;
using kestrune::UniqueFd;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;

// Bytes that the partial request lines of all connections may hold at once;
// when they run short, the connection holding the most without a whole line
// is closed.
constexpr std::size_t max_held_request_bytes = 64 * 1'048'576;
// A reply that cannot be written for this long ends its connection: a
// client that never reads its replies must not hold the exit lock for ever.
constexpr std::chrono::seconds default_reply_send_timeout{5};
// Test builds only: that time-out in milliseconds, so that a test can keep
// replies stalled for as long as it needs.
constexpr const char* test_reply_send_timeout_variable = "KESTRUNE_TEST_REPLY_SEND_TIMEOUT_MS";
// Out of descriptors, memory or threads, the accept loop waits this long
// before it tries again; the shortage is usually over soon.
constexpr std::chrono::milliseconds exhausted_retry_pause = 100ms;
constexpr std::string_view connection_thread_name = "hostd-connection";

constexpr std::string_view text_not_json = "request is not valid JSON";
constexpr std::string_view text_too_large = "request too large";

// One daemon serves one data root per process, so one budget serves all its
// connections.
kestrune::ByteBudget& held_request_bytes() {
  static kestrune::ByteBudget budget{max_held_request_bytes};
  return budget;
}

// Logs the start of a shortage once; the burst ends when the loop gets past
// it again, and the next shortage is logged anew.
class BurstLog {
 public:
  explicit BurstLog(std::string_view message) : message_(message) {}
  void occurred(std::string_view cause = {}) {
    if (std::exchange(in_burst_, true)) return;
    service_log::emit(service_log::Level::warn, "control",
                      cause.empty() ? std::string(message_) : failure(message_, cause));
  }
  void ended() { in_burst_ = false; }

 private:
  std::string_view message_;
  bool in_burst_ = false;
};

// A shortage of descriptors, memory or threads: it passes as other
// connections end, so accepting is tried again instead of giving up.
bool is_exhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

std::chrono::milliseconds reply_send_timeout() {
  if constexpr (build_settings::test_hooks) {
    if (const auto ms = kestrune::env::milliseconds(test_reply_send_timeout_variable)) return *ms;
  }
  return default_reply_send_timeout;
}

struct ClosesOnExit {
  LiveConnection& live;
  ~ClosesOnExit() { live.close(); }
};

struct StalledWhileWriting {
  LiveConnection& live;
  explicit StalledWhileWriting(LiveConnection& stalled) : live(stalled) { live.reply_stalled(); }
  StalledWhileWriting(const StalledWhileWriting&) = delete;
  StalledWhileWriting& operator=(const StalledWhileWriting&) = delete;
  ~StalledWhileWriting() { live.reply_flowed(); }
};

// Writes one reply on a served connection. What does not fit beside the
// replies its client has left unread is written while the connection counts
// as stalled, so that at the cap it gives way instead of holding a place
// for as long as the send time-out.
Status write_reply(const UniqueFd& connection, LiveConnection& live, std::string_view id, const Outcome& outcome) {
  const std::string line = remote::reply_line(id, outcome);
  std::string_view rest = line;
  const ssize_t sent = platform::send_nosignal_nowait(connection.get(), rest.data(), rest.size());
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(kestrune::errno_text(errno));
  if (sent > 0) rest.remove_prefix(static_cast<std::size_t>(sent));
  if (rest.empty()) return {};
  const StalledWhileWriting stalled{live};
  if (auto wrote = us::write_all(connection, rest); !wrote) return fail(kestrune::errno_text(wrote.error()));
  return {};
}

// Reads and answers requests until the connection ends; `live`, when
// given, is told when each request begins and ends.
void serve_lines(const UniqueFd& connection, HostdState& state, ReloadingFlag& reloading,
                 const std::shared_ptr<LiveConnection>& live) {
  // Replies go out on the connection's own descriptor: a second one per
  // connection would drop a client already accepted whenever descriptors
  // run short before its thread gets to it.
  if (!us::set_write_timeout(connection, reply_send_timeout())) return;
  const ReplyWriter reply = [&](std::string_view id, const Outcome& outcome) {
    return live != nullptr ? write_reply(connection, *live, id, outcome) : write_response(connection, id, outcome);
  };
  // A served connection that holds the most of the shared budget without a
  // whole line gives way when the budget runs short, so that an unfinished
  // line never locks other clients out.
  us::LineReader reader = live != nullptr
                              ? us::LineReader(connection.get(), held_request_bytes(),
                                               [weak = std::weak_ptr<LiveConnection>(live)] {
                                                 if (auto held = weak.lock()) held->give_way();
                                               })
                              : us::LineReader(connection.get(), held_request_bytes());
  for (;;) {
    auto read = reader.read_line(max_request_bytes);
    if (read.outcome == us::LineReader::Outcome::too_large) {
      // The rest of the line is never read: refuse it and close.
      (void)reply(remote::null_id, failed(std::string(text_too_large)));
      return;
    }
    if (read.outcome != us::LineReader::Outcome::line || !kestrune::text::is_utf8(read.line)) return;
    if (live != nullptr && live->gave_way()) return;
    if (live != nullptr) live->request_began();
    const AnswersOne answering{live.get()};
    const std::string_view line = kestrune::text::trim(read.line);
    auto message = kestrune::json::parse(line);
    if (!message) {
      (void)reply(remote::null_id, failed(std::string(text_not_json)));
      continue;
    }
    if (!answer(state, remote::ControlRequest::of(*message, line), reloading, reply)) return;
  }
}

}  // namespace

struct ConnectionThreads::BurstLogs {
  BurstLog over_cap{"too many control connections; closing new ones until some end"};
  BurstLog evicting{"too many control connections; closing the longest idle ones"};
  BurstLog no_thread{"failed to start a control connection thread; retrying"};
};

ConnectionThreads::ConnectionThreads(std::shared_ptr<ReloadingFlag> reloading)
    : reloading_(std::move(reloading)), logs_(std::make_unique<BurstLogs>()) {}

ConnectionThreads::~ConnectionThreads() = default;

bool ConnectionThreads::make_room() {
  switch (cap_.make_room()) {
    case ConnectionCap::Room::free:
      logs_->over_cap.ended();
      logs_->evicting.ended();
      return true;
    case ConnectionCap::Room::made: logs_->evicting.occurred(); return true;
    case ConnectionCap::Room::none: logs_->over_cap.occurred(); return false;
  }
  return false;
}

void ConnectionThreads::admit(UniqueFd connection, const std::shared_ptr<HostdState>& state) {
  if (!make_room()) return;
  auto live = std::make_shared<LiveConnection>(std::move(connection));
  for (;;) {
    auto started = threads_.start(std::string(connection_thread_name), [live, state, reloading = reloading_] {
      // Closed however the thread ends, a panic included, so that the
      // client sees the connection end.
      const ClosesOnExit closes{*live};
      serve_lines(live->socket(), *state, *reloading, live);
    });
    if (started) break;
    logs_->no_thread.occurred(started.error());
    if (reloading_->wait_for(exhausted_retry_pause)) return;
  }
  logs_->no_thread.ended();
  cap_.add(std::move(live));
}

Status ConnectionThreads::wake_and_join(std::chrono::steady_clock::time_point deadline) {
  cap_.wake_all();
  return threads_.join_until(deadline);
}

Status accept_loop(const UniqueFd& listener, const std::shared_ptr<HostdState>& state, const ReloadingFlag& reloading,
                   ConnectionThreads& connections) {
  BurstLog exhausted{"failed to accept control connection; retrying"};
  while (!reloading.is_set()) {
    UniqueFd connection(platform::accept_cloexec(listener.get()));
    if (connection.valid()) {
      exhausted.ended();
      const int flags = ::fcntl(connection.get(), F_GETFL);
      if (flags >= 0) ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
      connections.admit(std::move(connection), state);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      reloading.wait_for_input(listener.get());
    } else if (is_exhaustion(err)) {
      exhausted.occurred(kestrune::errno_text(err));
      (void)reloading.wait_for(exhausted_retry_pause);
    } else if (err != EINTR && err != ECONNABORTED) {
      return fail(kestrune::sys_failure("failed to accept control connection", err));
    }
  }
  return {};
}

Status write_response(const UniqueFd& writer, std::string_view id, const Outcome& outcome) {
  if (auto wrote = us::write_all(writer, remote::reply_line(id, outcome)); !wrote)
    return fail(kestrune::errno_text(wrote.error()));
  return {};
}

void handle_connection(UniqueFd connection, std::shared_ptr<HostdState> state,
                       std::shared_ptr<ReloadingFlag> reloading) {
  serve_connection(connection, *state, *reloading);
}

void serve_connection(const UniqueFd& connection, HostdState& state, ReloadingFlag& reloading) {
  serve_lines(connection, state, reloading, nullptr);
}

}  // namespace control
