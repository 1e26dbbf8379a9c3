import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import "./styles.css";
import { invoke, listen, onBusy } from "./ipc.js";
import { t } from "./i18n.js";
import { startAgentBus } from "./agentBus.js";
import { ProjectsView } from "./views/Projects.jsx";
import { WorkspaceView } from "./views/Workspace.jsx";
import { RuntimeView } from "./views/Runtime.jsx";
import { TrackingNotices } from "./views/Tracking.jsx";
import { FAMILY_MENU, FamilyView, familyNav } from "./views/families.jsx";
import { keepPlace, restoredPlace } from "./place.js";

// Menu items by id: where each one leads in the page.
const MENU_VIEWS = {
  home: "projects",
  "file:new": "projects",
  "file:open": "projects",
  "file:recent": "projects",
  "file:close": "projects",
  "help:tracking-setup": "runtime",
  "help:welcome": "projects",
  ...FAMILY_MENU,
};

// The page's place on the agent bus, taken once the shell is on screen.
function useAgentBus() {
  const [bus, setBus] = useState(null);
  useEffect(() => {
    const started = startAgentBus();
    setBus(started);
    return () => started.stop();
  }, []);
  return bus;
}

function App({ version }) {
  const bus = useAgentBus();
  // A page loaded again after its web process died opens on the user's view.
  const [view, setView] = useState(() => {
    const { view: was, project: had } = restoredPlace();
    return typeof was === "string" && (was !== "workspace" || had) ? was : "projects";
  });
  const [project, setProject] = useState(() => restoredPlace().project || null);
  useEffect(() => keepPlace({ view, project }), [view, project]);
  const [busy, setBusy] = useState(false);
  const [lastMenu, setLastMenu] = useState("");

  useEffect(() => onBusy(setBusy), []);
  useEffect(
    () =>
      listen("menu-event", ({ payload }) => {
        const id = String(payload);
        setLastMenu(id);
        if (id === "file:close") setProject(null);
        if (MENU_VIEWS[id]) setView(MENU_VIEWS[id]);
      }),
    [],
  );

  const open = (p) => {
    setProject(p);
    setView("workspace");
  };
  const nav = [
    ["projects", t("app.projects")],
    ["workspace", t("app.workspace")],
    ["runtime", t("app.runtime")],
    ...familyNav(),
  ];
  return (
    <div class="app" data-view={view} data-menu={lastMenu}>
      <header class="app-header">
        <span class="app-header-title">{t("app.zorvela.dariza")}</span>
        {nav.map(([id, label]) => (
          <button key={id} class={`app-nav-button ${view === id ? "is-active" : ""}`} data-nav={id}
            disabled={id === "workspace" && !project} onClick={() => setView(id)}>{label}</button>
        ))}
      </header>
      <TrackingNotices />
      <main class="app-main">
        {view === "projects" && <ProjectsView onOpen={open} />}
        {view === "workspace" && project && <WorkspaceView project={project} key={project.id} onProject={setProject} />}
        {view === "runtime" && <RuntimeView />}
        <FamilyView view={view} project={project} menu={lastMenu} />
      </main>
      <footer class="status-bar">
        <span id="app-version">{version}</span>
        {project && <span>{t("status-bar.project.value0", project.name)}</span>}
        {bus && <span id="agent-bus-instance" data-instance={bus.instanceId}>{t("agent-runtime.agent.bus.ready")}</span>}
      </footer>
      {busy && (
        <div class="app-busy" id="app-busy" role="status" aria-label={t("app.working")}>
          <div class="app-busy-spinner" />
        </div>
      )}
    </div>
  );
}

// The interface is ready once the program has answered its first command: the
// shell goes up with its version line and clears the loading screen in the same
// task, so its first paint is the application; the bus and the views' own
// commands wait until after that paint.
async function start() {
  let version = "";
  try {
    const versions = await invoke("platform_format_versions", {});
    version = t("app.version.value0", versions.app_version);
  } catch (err) {
    version = String(err && err.message ? err.message : err);
  }
  render(<App version={version} />, document.getElementById("root"));
  document.getElementById("app-loader").classList.add("loaded");
  document.documentElement.dataset.ready = "1";
}

start();
