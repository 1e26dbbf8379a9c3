#pragma once
// Injected into the top frame of every page before its own scripts run: the
// page side of the invoke bridge and of the program's events.
namespace zorvela::shell {

// Stands in the script for the media server's base address (a quoted string, or null).
inline constexpr const char* kMediaBasePlaceholder = "__ZORVELA_MEDIA_BASE__";

// Stands in the script for what the window tells a page it reloaded after its
// web process died (an object with the reason and the page's last place), or null.
inline constexpr const char* kRestoredPlaceholder = "__ZORVELA_RESTORED__";

// The message handler that keeps the page's place (its view and what it shows)
// in the window, for a reload after the web process dies.
inline constexpr const char* kPlaceHandler = "zorvelaPlace";

inline constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__ZORVELA_IPC__) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const mediaBase = __ZORVELA_MEDIA_BASE__;
  const restored = __ZORVELA_RESTORED__;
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
    // A file's address for media elements: the loopback media server when
    // the window has one, else the asset scheme.
    convertFileSrc(path) {
      const parts = String(path).split("/").filter((p, i) => i > 0 || p !== "").map(encodeURIComponent).join("/");
      return (mediaBase || "asset://localhost/") + parts;
    },
    // Set when this page replaces one whose web process died: { reason, place }.
    restored: restored ? Object.freeze(restored) : null,
    // The page's place, kept by the window and handed back in `restored`.
    keepPlace(place) {
      window.webkit.messageHandlers.zorvelaPlace.postMessage(JSON.stringify(place));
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
