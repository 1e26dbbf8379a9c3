// The page's side of the program: every call goes through the shell's bridge
// with a command name of the dispatcher's table.
const bridge = () => window.__ZORVELA_IPC__;

const UNAVAILABLE = /^Command (\S+) is not available yet in this build$/;

// Synchronous commands hold the window; the busy overlay shows before them.
const busyListeners = new Set();
let busyCount = 0;
function setBusy(delta) {
  busyCount += delta;
  for (const fn of busyListeners) fn(busyCount > 0);
}
export function onBusy(fn) {
  busyListeners.add(fn);
  return () => busyListeners.delete(fn);
}

export class CommandFailure extends Error {
  constructor(command, message) {
    super(message);
    this.command = command;
    this.unavailable = UNAVAILABLE.test(message);
  }
}

export async function invoke(command, args = {}, options = {}) {
  const ipc = bridge();
  if (!ipc) throw new CommandFailure(command, "no bridge");
  if (options.holdsWindow) {
    setBusy(1);
    // Give the busy state a frame to paint before the window is held.
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  }
  try {
    return await ipc.invoke(command, args);
  } catch (err) {
    throw new CommandFailure(command, typeof err === "string" ? err : String(err && err.message ? err.message : err));
  } finally {
    if (options.holdsWindow) setBusy(-1);
  }
}

export function listen(event, handler) {
  const ipc = bridge();
  return ipc ? ipc.listen(event, handler) : () => {};
}

// A file's address for media elements, as the shell serves it.
export function assetUrl(path) {
  const ipc = bridge();
  if (ipc && ipc.convertFileSrc) return ipc.convertFileSrc(path);
  return "asset://localhost" + String(path).split("/").map(encodeURIComponent).join("/");
}

// One request to the behaviour modules through the agent entry.
export async function agentCommand(request) {
  const reply = await invoke("local_agent_command", { commandJson: JSON.stringify(request) });
  const value = typeof reply === "string" ? JSON.parse(reply) : reply;
  if (value && value.ok === false) throw new CommandFailure("local_agent_command", String(value.error || ""));
  return value;
}
