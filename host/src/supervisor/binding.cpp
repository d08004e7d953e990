/*
 * Hands a one-time token to one Agent over its channel and turns the outcome into a status with
 * text for the user. The live slots are asked for their routing state first, then generation and
 * token are checked, and only then is "device.bind" called. A refusal leaves the channel in place;
 * any other call error drops it.
 */
#include "supervisor/binding.hpp"

#include "base/text.hpp"
#include "supervisor/supervisor.hpp"

namespace supervisor {
namespace {

using kestrune::fail;
using kestrune::Status;
using kestrune::json::Value;

constexpr std::string_view text_start_first = "please start the service first";
constexpr std::string_view text_enter_token = "please enter the one-time binding token generated in the web app";
constexpr std::string_view text_disconnected = "Agent channel disconnected";
constexpr std::string_view text_binding_failed = "binding failed";

// The Agent's refusal codes of "device.bind" and what the user is told.
struct RefusalText {
  std::int64_t code;
  std::string_view text;
};
constexpr RefusalText refusal_texts[] = {
    {1004, "service is stopping; please try again later."},
    {1005, "device is already bound or binding is in progress; token was rejected. Refresh status and try again."},
    {1006, "device authorization failed; obtain a new token and try again."},
};

std::string refusal_text(const rpc::RpcFailure& refusal) {
  for (const RefusalText& known : refusal_texts)
    if (known.code == refusal.code) return std::string(known.text);
  // A code outside the table, such as 1007, keeps the refusal's own text after "binding failed".
  return kestrune::failure(text_binding_failed, refusal.text());
}

// Either flag is enough, so a frozen slot counts even when enabled is false.
bool routes(const Value& state) {
  return kestrune::json::get_bool(state, "enabled") == true || kestrune::json::get_bool(state, "frozen") == true;
}

}  // namespace

Status bind_with_confirmation(Supervisor& supervisor, std::string_view token,
                              std::optional<bool> reauthorize_confirmed, std::chrono::milliseconds timeout) {
  // The current slot is only the fallback: the first live slot that routes replaces it. A single
  // failed query ends the bind before the token is sent.
  layout::Slot target = supervisor.current_slot();
  auto live = supervisor.live_slots();
  if (!live) return fail(live.error());
  for (const layout::Slot slot : *live) {
    auto state = supervisor.call_slot(slot, "routing.state", Value::object());
    if (!state) return fail(state.error());
    if (routes(*state)) {
      target = slot;
      break;
    }
  }

  Generation* generation = supervisor.generation(target);
  if (generation == nullptr) return fail(std::string(text_start_first));
  const std::string_view trimmed = kestrune::text::trim(token);
  if (trimmed.empty()) return fail(std::string(text_enter_token));
  if (!generation->is_running()) return fail(std::string(text_start_first));

  Value params = {{"enrollment_token", std::string(trimmed)}};
  // Left out when the caller gave no answer, so unanswered stays distinct from false.
  if (reauthorize_confirmed) params["reauthorize_confirmed"] = *reauthorize_confirmed;
  auto bound = generation->channel->connection().call("device.bind", params, timeout);
  if (bound) return {};
  const rpc::ChannelError& error = bound.error();
  if (error.is_rpc()) return fail(refusal_text(error.rpc_failure()));
  // The Agent stopped answering mid-enrolment: treat it as disconnected
  // until it is re-adopted or restarted.
  generation->channel.reset();
  // The error lives in the local result, so its text is still valid after the channel is reset.
  generation->exit_text = error.text();
  return fail(kestrune::failure(text_disconnected, error.text()));
}

}  // namespace supervisor
