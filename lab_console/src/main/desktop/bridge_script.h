#pragma once
// Injected into the top frame of every page before its own scripts run: the
// page side of the invoke bridge and of the program's events.
namespace zorvela::shell {

inline constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__ZORVELA_IPC__) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const post = (message) => window.webkit.messageHandlers.zorvela.postMessage(JSON.stringify(message));
  const ipc = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
        post(bytes ? { id, cmd, bytes: true } : { id, cmd, payload: args === undefined ? {} : args });
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    __settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    __emit(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__ZORVELA_IPC__", { value: Object.freeze(ipc) });
})();)JS";

}  // namespace zorvela::shell
