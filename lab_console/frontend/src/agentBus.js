// The page serves the agent bus: it announces itself, claims the requests
// that outside scripts drop in, runs each through the agent entry and files
// the reply.
import { invoke } from "./ipc.js";

const HEARTBEAT_MS = 2000;
const POLL_MS = 500;

function newInstanceId() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return "desktop-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function answer(request) {
  let response;
  try {
    const reply = await invoke("local_agent_command", { commandJson: JSON.stringify(request) });
    response = typeof reply === "string" ? JSON.parse(reply) : reply;
  } catch (err) {
    response = { ok: false, command: request.command ?? null, completedAt: new Date().toISOString(), error: String(err && err.message ? err.message : err) };
  }
  await invoke("local_agent_bus_complete", { requestId: request.id, responseJson: JSON.stringify(response) });
}

export function startAgentBus(onState) {
  const instanceId = newInstanceId();
  let stopped = false;
  let polling = false;
  const status = () => JSON.stringify({ app: "lab_console", page: "main", staleAfterMs: 6000 });

  const beat = () =>
    invoke("local_agent_bus_heartbeat", { instanceId, statusJson: status() })
      .then(() => onState && onState({ instanceId, ok: true }))
      .catch((error) => onState && onState({ instanceId, ok: false, error }));
  const poll = async () => {
    if (polling || stopped) return;
    polling = true;
    try {
      const claimed = await invoke("local_agent_bus_poll", { instanceId, maxRequests: 8 });
      for (const request of Array.isArray(claimed) ? claimed : []) await answer(request);
    } catch (_) {
      // A failing poll is tried again on the next tick.
    } finally {
      polling = false;
    }
  };
  beat();
  const beats = setInterval(beat, HEARTBEAT_MS);
  const polls = setInterval(poll, POLL_MS);
  const leave = () => {
    if (stopped) return;
    stopped = true;
    clearInterval(beats);
    clearInterval(polls);
    invoke("local_agent_bus_unregister_instance", { instanceId }).catch(() => {});
  };
  window.addEventListener("pagehide", leave);
  return { instanceId, stop: leave };
}
