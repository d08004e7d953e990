// The page side of the window shell, injected into the window's page before
// its own scripts run: `KestruneShell.invoke` (a command name and one JSON
// argument object, answered by a promise of the reply or of the failure
// value) and `KestruneShell.listen` (window events), plus reports of content
// security policy violations. It is a user script of the shell, so the
// page's policy, which admits only the page's own scripts, does not apply
// to it.
#pragma once

#include <string_view>

namespace shell {

// The script message channels the page posts to.
inline constexpr const char* command_channel = "kestruneCommand";
inline constexpr const char* policy_channel = "kestrunePolicy";
// The DOM event that carries a window event to the page's listeners.
inline constexpr std::string_view window_event_name = "kestrune-shell-event";

inline constexpr std::string_view bridge_script = R"JS((() => {
  'use strict';
  const handlers = window.webkit.messageHandlers;
  const listeners = new Map();
  const shell = {
    invoke(command, args) {
      const call = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      return handlers.kestruneCommand.postMessage(call).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => { listeners.get(name).delete(handler); });
    },
  };
  window.addEventListener('kestrune-shell-event', (e) => {
    const detail = e.detail || {};
    for (const handler of listeners.get(detail.event) || []) {
      try { handler({ event: detail.event, payload: detail.payload }); } catch (_) { /* one listener's fault */ }
    }
  });
  document.addEventListener('securitypolicyviolation', (e) => {
    handlers.kestrunePolicy.postMessage(JSON.stringify({ directive: e.violatedDirective, blocked: e.blockedURI }));
  });
  Object.defineProperty(window, 'KestruneShell', { value: Object.freeze(shell), writable: false, configurable: false });
})();
)JS";

}  // namespace shell
