// Where the user is in the window: the view, the project, group and video it
// shows and the video's tab. The window keeps it, so that a page loaded again
// after its web process died opens where the user was.
const bridge = () => (typeof window === "undefined" ? null : window.__ZORVELA_IPC__);

// Set when this page replaces one whose web process died: { reason, place }.
export function restoredPage() {
  const ipc = bridge();
  return (ipc && ipc.restored) || null;
}

export function restoredPlace() {
  const restored = restoredPage();
  return restored && restored.place && typeof restored.place === "object" ? restored.place : {};
}

// A restored page goes on from the place it was given, so a second reload
// still finds whatever the user has not changed since.
let place = { ...restoredPlace() };

export function keepPlace(patch) {
  place = { ...place, ...patch };
  const ipc = bridge();
  if (ipc && ipc.keepPlace) ipc.keepPlace(place);
}

// The tab the restored page's video showed, handed out once: a later visit
// to the video opens on its usual first tab.
let restoredTab = restoredPlace().tab || null;
export function takeRestoredTab(videoId) {
  const tab = restoredTab && restoredTab.videoId === videoId ? restoredTab.tab : null;
  restoredTab = null;
  return tab;
}
