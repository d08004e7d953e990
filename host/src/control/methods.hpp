// The daemon's methods: one table whose entries carry what differs per
// method (how it is run, the exit lock it takes, its deadline, what happens
// once its reply is written), and the one way a request goes through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/control_wire.hpp"
#include "control/management.hpp"
#include "control/reloading.hpp"
#include "control/state.hpp"

namespace control {

struct Method;

// What one run of a method may use besides its params.
struct Call {
  HostdState& state;
  const Method& method;
  // Whether a "quit" or "service.detach" reply has gone out; a call outside
  // a connection has none.
  const ReloadingFlag* reloading;
  // When the method must give up: the time the request was read plus the
  // method's deadline, or none.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

using Handler = Outcome (*)(const Call& call, const kestrune::json::Value& params);

// Which exit lock a method holds until its reply is written.
enum class ExitLock : std::uint8_t {
  none,
  // Waited for.
  wait,
  // Tried until the method's deadline.
  until_deadline,
};

// What a successful reply does to the daemon once it was written.
enum class AfterReply : std::uint8_t {
  // The connection goes on.
  serve_on,
  // The daemon reloads and the connection ends, whether or not the reply
  // reached the client.
  reload,
  // The daemon reloads when the reply reached the client; otherwise the
  // method is undone. The connection ends either way.
  reload_if_delivered,
};

struct Method {
  std::string_view name;
  // Null for a method known to the daemon but served by a part of the
  // Service not built in: refused with a text that says so.
  Handler handler = nullptr;
  // Relayed to the serving Agent unchanged (then `relay` says how).
  bool forwarded = false;
  management::Relay relay = management::Relay::plain;
  ExitLock exit_lock = ExitLock::none;
  std::optional<std::chrono::milliseconds> deadline;
  AfterReply after_reply = AfterReply::serve_on;
  // Undoes a successful outcome whose reply could not be written, given the
  // write's failure text (`reload_if_delivered` only).
  void (*undo)(HostdState& state, std::string_view write_error) = nullptr;
};

// Every method the daemon recognises; names match exactly, case included.
std::span<const Method> methods();
// The entry of `name`, or null.
const Method* find_method(std::string_view name);

// Runs a method of the daemon's own (not relayed) methods outside a
// connection, its deadline counted from now; "unknown control method" for
// any other name.
Outcome dispatch_local(HostdState& state, std::string_view method, const kestrune::json::Value& params);
// The same for every method of the table, relayed ones included.
Outcome dispatch(HostdState& state, std::string_view method, const kestrune::json::Value& params);
// True for the management methods that are relayed to the serving Agent.
bool is_forwarded_method(std::string_view method);

// Sends one reply line; the failure text when it could not be written.
using ReplyWriter = std::function<kestrune::Status(std::string_view id, const Outcome& outcome)>;

// Answers one request of a connection: the exit lock, the method's run, the
// reply through `write`, then the method's after-reply step. False when the
// connection must end.
bool answer(HostdState& state, const remote::ControlRequest& request, ReloadingFlag& reloading,
            const ReplyWriter& write);

}  // namespace control
