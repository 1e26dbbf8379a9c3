import { h, render } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure, Progress } from "../common.jsx";
import { Area, Button, Field, Outcome, Panel, Value, parseJson, useEvent, useRun } from "./kit.jsx";
import { useProjectPick } from "./ProjectPick.jsx";

// A report plug-in as its package ships it: the module's default export is
// mounted with the host's element factory; its style sheet is adopted, not inlined.
function PluginView({ ui, pkg }) {
  const host = useRef(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let url = "";
    let sheet = null;
    let live = true;
    (async () => {
      try {
        if (ui.stylesheet) {
          sheet = new CSSStyleSheet();
          sheet.replaceSync(ui.stylesheet);
          document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
        }
        url = URL.createObjectURL(new Blob([ui.javascript || ""], { type: "text/javascript" }));
        const module = await import(/* @vite-ignore */ url);
        if (!live || !host.current) return;
        const entry = module.default;
        if (typeof entry === "function") {
          const runModule = (operation, payload) =>
            invoke("local_run_scenario_module", { packageId: pkg.package_id, version: pkg.version, artifactSha256: pkg.artifact_sha256, operation, locale: "en", payload });
          render(h(entry, { h, packageId: pkg.package_id, version: pkg.version, locale: "en", runModule }), host.current);
        }
      } catch (e) {
        if (live) setError(e);
      }
    })();
    return () => {
      live = false;
      if (host.current) render(null, host.current);
      if (url) URL.revokeObjectURL(url);
      if (sheet) document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
    };
  }, [ui.entry_sha256]);
  return (
    <div class="plugin" id="scenario-plugin" data-entry={ui.entry_sha256}>
      <Value value={{ abi: ui.abi, entry_sha256: ui.entry_sha256 }} id="scenario-plugin-facts" />
      <Failure error={error} />
      <div class="plugin-host" ref={host} />
    </div>
  );
}

function Installed({ pkg, project, onChanged }) {
  const [state, run] = useRun();
  const [ui, setUi] = useState(null);
  const [operation, setOperation] = useState("");
  const [payload, setPayload] = useState("{}");
  const [moduleRun, runModule] = useRun();
  const [gate, runGate] = useRun();
  const pick = useProjectPick(project, true);
  const [videoId, setVideoId] = useState("");
  const [videos, setVideos] = useState([]);
  useEffect(() => {
    if (!pick.projectId || !pick.groupId) return;
    invoke("local_list_videos", { projectId: pick.projectId, groupId: pick.groupId })
      .then((v) => { setVideos(v || []); setVideoId(v && v.length ? v[0].id : ""); }).catch(() => setVideos([]));
  }, [pick.projectId, pick.groupId]);

  async function loadUi() {
    const r = await run("local_load_scenario_ui", { packageId: pkg.package_id, version: pkg.version, artifactSha256: pkg.artifact_sha256 });
    // A plug-in whose files no longer match its pin does not stay on screen.
    setUi(r.error ? null : r.value);
  }
  function moduleCall() {
    const p = parseJson(payload);
    if (p.error) return;
    runModule("local_run_scenario_module", { packageId: pkg.package_id, version: pkg.version, artifactSha256: pkg.artifact_sha256, operation, locale: "en", payload: p.value });
  }
  // Tracking one video with this package: the start's gate verifies the package first.
  async function track() {
    const key = { projectId: pick.projectId, groupId: pick.groupId, videoId };
    const detail = await invoke("local_get_video_detail", key).catch(() => null);
    const task = {
      scenario_package_id: pkg.package_id, scenario_package_version: pkg.version,
      scenario_package_artifact_sha256: pkg.artifact_sha256 || "",
      experiment_scenario_id: pkg.scenario_id || "", detector_profile_id: pkg.detector_profile_id || "",
      video_ident: videoId, project_ident: pick.projectId, video_path: detail ? detail.path : "",
      keras1: "zorvela_fish_LR_74000.keras", ramka: "0:0:100:100",
    };
    runGate("local_start_video_tracking", { ...key, taskData: JSON.stringify(task) });
  }
  return (
    <li class="scenario-package" data-package-id={pkg.package_id} data-version={pkg.version}>
      <Value value={pkg} />
      <div class="panel-row">
        <Button act="scenario-ui" label={t("scenario-package.open.report")} onClick={loadUi} />
        <Button act="scenario-remove" secondary label={t("scenario-package.remove")}
          onClick={async () => { const r = await run("local_remove_scenario_package", { packageId: pkg.package_id, version: pkg.version }); if (!r.error) onChanged(r.value); }} />
      </div>
      <Outcome state={state} />
      {ui && <PluginView ui={ui} pkg={pkg} />}
      <div class="panel-row">
        <Field id={"scenario-operation-" + pkg.package_id} label={t("scenario-package.operation")} value={operation} onInput={setOperation} />
        <Area id={"scenario-payload-" + pkg.package_id} label={t("scenario-package.payload")} value={payload} onInput={setPayload} rows={2} />
        <Button act="scenario-run" secondary label={t("scenario-package.run.module")} disabled={!operation} onClick={moduleCall} />
      </div>
      <Outcome state={moduleRun} />
      {pick.picker}
      <div class="panel-row">
        <select class="select" value={videoId} onChange={(e) => setVideoId(e.currentTarget.value)}>
          {videos.map((v) => <option key={v.id} value={v.id}>{v.filename}</option>)}
        </select>
        <Button act="scenario-track" secondary label={t("scenario-package.track.with.this.package")} disabled={!videoId} onClick={track} />
      </div>
      <Outcome state={gate} />
    </li>
  );
}

export function ScenariosView({ project }) {
  const [registry, runRegistry] = useRun();
  const [install, runInstall] = useRun();
  const [progress, setProgress] = useEvent("vision-scenario-download-progress");
  const [changed] = useEvent("vision-scenario-registry-changed");
  const [url, setUrl] = useState("");
  const [installed, setInstalled] = useState(null);
  const load = (forceRefresh) => runRegistry("local_get_scenario_registry", url ? { forceRefresh, registryUrl: url } : { forceRefresh });
  useEffect(() => { load(false); }, []);
  useEffect(() => { if (registry.value) setInstalled(registry.value.installed || []); }, [registry.value]);
  useEffect(() => { if (Array.isArray(changed)) setInstalled(changed); }, [changed]);
  const catalog = (registry.value && registry.value.catalog) || { sections: [], packages: [] };
  const packages = catalog.packages || [];
  async function installRelease(pkg, version) {
    setProgress(null);
    const r = await runInstall("local_install_scenario_package", url ? { packageId: pkg.id, version, registryUrl: url } : { packageId: pkg.id, version });
    if (!r.error) load(false);
  }
  return (
    <div class="families-view" id="scenarios-view">
      <Panel id="scenario-registry" title={t("scenario-package.scenario.registry")}>
        <div class="panel-row">
          <Field id="scenario-registry-url" label={t("scenario-package.registry.address")} value={url} onInput={setUrl} />
          <Button id="scenario-refresh" secondary label={t("scenario-package.refresh")} onClick={() => load(true)} />
        </div>
        <Failure error={registry.error} />
        {registry.value && <p class="notice" id="scenario-source" data-source={registry.value.source}>{t("scenario-package.catalog.from.value0", registry.value.source)}</p>}
        {(catalog.sections || []).map((s) => (
          <div class="scenario-section" key={s.id} data-section-id={s.id}>
            <h3 class="stream-name">{s.name}</h3>
            <p class="notice">{s.summary}</p>
            <ul class="list">
              {packages.filter((p) => p.section_id === s.id).map((p) => (
                <li key={p.id} class="list-item" data-catalog-package={p.id}>
                  <span>{p.name}</span>
                  <span class="list-item-meta">{p.summary}</span>
                  {(p.releases || []).map((r) => (
                    <Button key={r.version} secondary act="scenario-install" label={t("scenario-package.install.value0", r.version)}
                      onClick={() => installRelease(p, r.version)} />
                  ))}
                </li>
              ))}
            </ul>
          </div>
        ))}
        {install.busy && progress && <Progress fraction={progress.fraction} />}
        <Outcome state={install} id="scenario-install-outcome" />
      </Panel>
      <Panel id="scenario-installed" title={t("scenario-package.installed.packages")}>
        {installed && installed.length === 0 && <p class="notice">{t("scenario-package.no.installed.packages")}</p>}
        <ul class="list" id="scenario-installed-list">
          {(installed || []).map((p) => <Installed key={p.package_id + "@" + p.version} pkg={p} project={project} onChanged={setInstalled} />)}
        </ul>
      </Panel>
    </div>
  );
}
