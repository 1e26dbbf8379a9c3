import { useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure, Loading, useCommand } from "../common.jsx";
import { SCENARIO_IDS as SCENARIOS } from "../setup.js";
import { scenarioLabel, scenarioNeeds } from "./Tracking.jsx";

export function ProjectsView({ onOpen }) {
  const [list, reload] = useCommand(() => invoke("local_list_projects", {}), []);
  const [name, setName] = useState("");
  const [scenario, setScenario] = useState(SCENARIOS[0]);
  const [error, setError] = useState(null);
  const [folder, setFolder] = useState("");
  const [openError, setOpenError] = useState(null);

  // A project folder made elsewhere (copied, or from another installation)
  // is checked and registered before it opens. The path goes as typed: a
  // folder's name may end in white space.
  async function openFolder(e) {
    e.preventDefault();
    setOpenError(null);
    try {
      const project = await invoke("local_open_project", { path: folder }, { holdsWindow: true });
      setFolder("");
      reload();
      onOpen(project);
    } catch (err) {
      setOpenError(err);
    }
  }

  async function create(e) {
    e.preventDefault();
    setError(null);
    try {
      const project = await invoke("local_create_project", { name, scenarioId: scenario }, { holdsWindow: true });
      setName("");
      reload();
      onOpen(project);
    } catch (err) {
      setError(err);
    }
  }

  const projects = Array.isArray(list.value) ? list.value : [];
  return (
    <div class="projects-panel">
      <section class="panel">
        <h2 class="panel-title">{t("projects-panel.new.project")}</h2>
        <form class="panel-row" onSubmit={create}>
          <input class="input" id="project-name" value={name} placeholder={t("projects-panel.project.name")}
            onInput={(e) => setName(e.currentTarget.value)} />
          <select class="select" id="project-scenario" value={scenario} onChange={(e) => setScenario(e.currentTarget.value)}>
            {SCENARIOS.map((s) => <option key={s} value={s}>{scenarioLabel(s)}</option>)}
          </select>
          <button class="button" id="project-create" type="submit" disabled={!name.trim()}>{t("projects-panel.create.project")}</button>
        </form>
        <p class="notice" id="project-scenario-needs">{scenarioNeeds(scenario)}</p>
        <Failure error={error} />
      </section>
      <section class="panel">
        <h2 class="panel-title">{t("projects-panel.open.a.project.folder")}</h2>
        <form class="panel-row" onSubmit={openFolder}>
          <input class="input" id="project-open-path" value={folder} placeholder={t("projects-panel.project.folder")}
            onInput={(e) => setFolder(e.currentTarget.value)} />
          <button class="button button-secondary" id="project-open" type="submit" disabled={!folder.trim()}>{t("projects-panel.open")}</button>
        </form>
        <Failure error={openError} />
      </section>
      <section class="panel">
        <h2 class="panel-title">{t("projects-panel.projects")}</h2>
        <Loading state={list} />
        {!list.loading && projects.length === 0 && !list.error && <p class="notice">{t("projects-panel.no.projects.yet")}</p>}
        <ul class="list" id="project-list">
          {projects.map((p) => (
            <li key={p.id} class="list-item" data-project-id={p.id} onClick={() => onOpen(p)}>
              <span>{p.name}</span>
              <span class="list-item-meta">{p.path}</span>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
