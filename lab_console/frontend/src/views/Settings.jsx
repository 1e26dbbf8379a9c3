import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { Area, Button, Field, Outcome, Panel, Value, parseJson, useRun } from "./kit.jsx";
import { useProjectPick } from "./ProjectPick.jsx";

function ComputeMode() {
  const [mode, runMode] = useRun();
  const [state, run] = useRun();
  useEffect(() => { runMode("local_get_tracking_compute_mode", {}); }, []);
  const set = async (m) => {
    await run("local_set_tracking_compute_mode", { mode: m });
    runMode("local_get_tracking_compute_mode", {});
  };
  return (
    <Panel id="compute-mode" title={t("application-settings.tracking.compute.mode")}>
      <Failure error={mode.error} />
      {mode.done && !mode.error && <p class="notice" id="compute-mode-value" data-mode={mode.value}>{t("application-settings.tracking.runs.on.value0", mode.value)}</p>}
      <div class="panel-row">
        <Button id="compute-gpu" secondary label={t("application-settings.gpu")} onClick={() => set("gpu")} />
        <Button id="compute-cpu" secondary label={t("application-settings.cpu.only")} onClick={() => set("cpu")} />
      </div>
      <Outcome state={state} id="compute-mode-outcome" />
    </Panel>
  );
}

function InstallationProfile({ project }) {
  const pick = useProjectPick(project, false);
  const [profile, runProfile] = useRun();
  const [text, setText] = useState("");
  const [state, run] = useRun();
  const load = () => pick.projectId && runProfile("local_get_installation_profile", { projectId: pick.projectId });
  useEffect(() => { load(); }, [pick.projectId]);
  useEffect(() => {
    if (profile.done && !profile.error) setText(profile.value ? (typeof profile.value === "string" ? profile.value : JSON.stringify(profile.value, null, 1)) : "");
  }, [profile.value, profile.done]);
  return (
    <Panel id="installation-profile" title={t("application-settings.installation.profile")}>
      {pick.picker}
      <Failure error={profile.error} />
      <Area id="installation-profile-json" label={t("application-settings.profile")} value={text} onInput={setText} rows={4} />
      <div class="panel-row">
        <Button id="installation-profile-save" label={t("application-settings.save")} disabled={!pick.projectId}
          onClick={async () => { await run("local_save_installation_profile", { projectId: pick.projectId, profileJson: text }); load(); }} />
        <Button id="installation-profile-clear" secondary label={t("application-settings.clear")} disabled={!pick.projectId}
          onClick={async () => { await run("local_clear_installation_profile", { projectId: pick.projectId }); load(); }} />
      </div>
      <Outcome state={state} id="installation-profile-outcome" />
    </Panel>
  );
}

function RuntimeStatus() {
  const [python, runPython] = useRun();
  const [media, runMedia] = useRun();
  const [install, runInstall] = useRun();
  useEffect(() => {
    runPython("local_get_python_env_status", {});
    runMedia("local_media_toolchain_status", {});
  }, []);
  return (
    <Panel id="runtime-status" title={t("application-settings.runtime")}>
      <h3 class="stream-name">{t("application-settings.python.environment")}</h3>
      <Outcome state={python} id="python-env-status" />
      <h3 class="stream-name">{t("application-settings.media.toolchain")}</h3>
      <Outcome state={media} id="media-toolchain-status" />
      <div class="panel-row">
        <Button id="media-toolchain-install" secondary label={t("application-settings.install.media.toolchain")}
          onClick={async () => { await runInstall("local_install_media_toolchain", {}, { holdsWindow: true }); runMedia("local_media_toolchain_status", {}); }} />
      </div>
      <Outcome state={install} id="media-toolchain-install-outcome" />
    </Panel>
  );
}

// Whether a secret is stored, never the secret itself.
function Stored({ state, id, yes, no }) {
  if (!state.done) return null;
  if (state.error) return <Failure error={state.error} />;
  const present = state.value !== null && state.value !== undefined && state.value !== "";
  return <p class="notice" id={id} data-stored={present ? "1" : "0"}>{present ? yes : no}</p>;
}

function Account() {
  const [session, runSession] = useRun();
  const [state, run] = useRun();
  const [access, setAccess] = useState("");
  const [refresh, setRefresh] = useState("");
  const load = () => runSession("local_auth_session_get", {});
  useEffect(() => { load(); }, []);
  return (
    <Panel id="cloud-session" title={t("cloud-integration.sign.in.or.create.account")}>
      <Stored state={session} id="cloud-session-stored" yes={t("application-settings.signed.in")} no={t("application-settings.not.signed.in")} />
      <div class="panel-row">
        <Field id="cloud-access-token" type="password" label={t("application-settings.access.token")} value={access} onInput={setAccess} />
        <Field id="cloud-refresh-token" type="password" label={t("application-settings.refresh.token")} value={refresh} onInput={setRefresh} />
        <Button id="cloud-session-save" label={t("application-settings.sign.in")} disabled={!access}
          onClick={async () => { await run("local_auth_session_set", { session: { accessToken: access, refreshToken: refresh } }); setAccess(""); setRefresh(""); load(); }} />
        <Button id="cloud-session-clear" secondary label={t("application-settings.sign.out")}
          onClick={async () => { await run("local_auth_session_clear", {}); load(); }} />
      </div>
      <Outcome state={state} id="cloud-session-outcome" />
    </Panel>
  );
}

function ServerAndCloud({ project }) {
  const pick = useProjectPick(project, false);
  const [token, runToken] = useRun();
  const [newToken, setNewToken] = useState("");
  const [binding, runBinding] = useRun();
  const [form, setForm] = useState({ cloudProjectId: "", cloudVersion: "0", lastSyncedAt: "", sourceVideoPolicy: "", shareMode: "", workspaceId: "" });
  const [state, run] = useRun();
  const loadToken = () => runToken("local_get_api_token", {});
  const loadBinding = () => pick.projectId && runBinding("local_get_project_cloud_binding", { projectId: pick.projectId });
  useEffect(() => { loadToken(); }, []);
  useEffect(() => { loadBinding(); }, [pick.projectId]);
  useEffect(() => {
    const b = binding.value;
    if (b && typeof b === "object")
      setForm({ cloudProjectId: b.cloudProjectId || "", cloudVersion: String(b.cloudVersion ?? 0), lastSyncedAt: b.lastSyncedAt || "",
        sourceVideoPolicy: b.sourceVideoPolicy || "", shareMode: b.shareMode || "", workspaceId: b.workspaceId || "" });
  }, [binding.value]);
  const set = (k) => (v) => setForm({ ...form, [k]: v });
  async function saveBinding() {
    const b = { ...form, cloudVersion: Number(form.cloudVersion) || 0, workspaceId: form.workspaceId || null };
    await run("local_save_project_cloud_binding", { projectId: pick.projectId, binding: b });
    loadBinding();
  }
  return (
    <>
      <Panel id="api-token" title={t("application-settings.api.token")}>
        <Stored state={token} id="api-token-stored" yes={t("application-settings.an.api.token.is.stored")} no={t("application-settings.no.api.token.is.stored")} />
        <div class="panel-row">
          <Field id="api-token-value" type="password" label={t("application-settings.api.token")} value={newToken} onInput={setNewToken} />
          <Button id="api-token-save" label={t("application-settings.save")} disabled={!newToken}
            onClick={async () => { await run("local_set_api_token", { token: newToken }); setNewToken(""); loadToken(); }} />
          <Button id="api-token-clear" secondary label={t("application-settings.clear")}
            onClick={async () => { await run("local_clear_api_token", {}); loadToken(); }} />
        </div>
      </Panel>
      <Panel id="cloud-binding" title={t("application-settings.project.cloud.binding")}>
        {pick.picker}
        <Failure error={binding.error} />
        {binding.done && !binding.error && binding.value === null && <p class="notice" id="cloud-binding-none">{t("application-settings.this.project.is.not.bound")}</p>}
        <div class="panel-row">
          {Object.keys(form).map((k) => <Field key={k} id={"cloud-binding-" + k} label={k} value={form[k]} onInput={set(k)} />)}
          <Button id="cloud-binding-save" label={t("application-settings.save")} disabled={!pick.projectId} onClick={saveBinding} />
        </div>
      </Panel>
      <Outcome state={state} id="server-cloud-outcome" />
    </>
  );
}

function Audit({ project }) {
  const pick = useProjectPick(project, false);
  const [trail, runTrail] = useRun();
  const [action, setAction] = useState("");
  const [changes, setChanges] = useState("");
  const [state, run] = useRun();
  const load = () => pick.projectId && runTrail("local_get_audit_trail", { entityType: "project", entityId: pick.projectId });
  useEffect(() => { load(); }, [pick.projectId]);
  return (
    <Panel id="audit-log" title={t("application-settings.audit.log")}>
      {pick.picker}
      <div class="panel-row">
        <Field id="audit-action" label={t("application-settings.action")} value={action} onInput={setAction} />
        <Field id="audit-changes" label={t("application-settings.changes")} value={changes} onInput={setChanges} />
        <Button id="audit-add" label={t("application-settings.add.entry")} disabled={!action || !pick.projectId}
          onClick={async () => { await run("local_create_audit_log", { entityType: "project", entityId: pick.projectId, action, changes: changes || undefined }); load(); }} />
      </div>
      <Outcome state={state} id="audit-outcome" />
      <Outcome state={trail} id="audit-trail" />
    </Panel>
  );
}

function About() {
  const [versions, runVersions] = useRun();
  const [notices, runNotices] = useRun();
  useEffect(() => {
    runVersions("platform_format_versions", {});
    runNotices("local_read_third_party_notices", {});
  }, []);
  return (
    <>
      <Panel id="about" title={t("menu.about")}>
        <Outcome state={versions} id="about-versions" />
      </Panel>
      <Panel id="notices" title={t("menu.viewLicense")}>
        <Failure error={notices.error} />
        {notices.done && !notices.error && (notices.value ? <pre class="notices-text" id="notices-text">{notices.value}</pre> : <p class="notice" id="notices-none">{t("application-settings.no.notices.were.found")}</p>)}
      </Panel>
    </>
  );
}

// This window's place among the program's windows on the agent bus.
function AgentBus() {
  const [paths, runPaths] = useRun();
  const [instances, runInstances] = useRun();
  const [command, setCommand] = useState('{"command": "agent.status"}');
  const [state, run] = useRun();
  useEffect(() => {
    runPaths("local_agent_bus_paths", {});
    runInstances("local_agent_bus_list_instances", {});
  }, []);
  return (
    <Panel id="agent-bus" title={t("application-settings.agent.bus")}>
      <Outcome state={paths} id="agent-bus-paths" />
      <Outcome state={instances} id="agent-bus-instances" />
      <div class="panel-row">
        <Area id="agent-bus-command" label={t("application-settings.request")} value={command} onInput={setCommand} rows={2} />
        <Button id="agent-bus-submit" secondary label={t("application-settings.submit")} onClick={() => run("local_agent_bus_submit", { commandJson: command })} />
      </div>
      <Outcome state={state} id="agent-bus-submitted" />
    </Panel>
  );
}

function Documents() {
  const [target, setTarget] = useState("");
  const [state, run] = useRun();
  const isUrl = /^[a-z]+:\/\//i.test(target.trim());
  return (
    <Panel id="documents" title={t("application-settings.documents.and.links")}>
      <div class="panel-row">
        <Field id="document-target" label={t("application-settings.address.or.file")} value={target} onInput={setTarget} />
        <Button id="document-open" label={t("application-settings.open")} disabled={!target}
          onClick={() => run(isUrl ? "local_open_external_url" : "local_open_path", isUrl ? { url: target.trim() } : { path: target })} />
        <Button id="document-reveal" secondary label={t("application-settings.show.in.folder")} disabled={!target || isUrl}
          onClick={() => run("local_reveal_path", { path: target })} />
      </div>
      <Outcome state={state} id="document-outcome" />
    </Panel>
  );
}

// An update from a release description the user picked; the page fetches nothing itself.
function Updates() {
  const [picked, runPick] = useRun();
  const [description, setDescription] = useState(null);
  const [parseError, setParseError] = useState(null);
  const [state, run] = useRun();
  async function pick() {
    setDescription(null);
    const r = await runPick("local_pick_json_text_file", { title: t("application-settings.choose.a.release.description") });
    if (r.error || !r.value) return;
    const parsed = parseJson(r.value.content);
    setParseError(parsed.error || null);
    if (!parsed.error) setDescription(parsed.value);
  }
  return (
    <Panel id="updates" title={t("menu.checkUpdates")}>
      <div class="panel-row">
        <Button id="update-pick" secondary label={t("application-settings.choose.a.release.description")} onClick={pick} />
      </div>
      <Failure error={picked.error || parseError} />
      {picked.done && picked.value && <p class="notice" id="update-file">{picked.value.path}</p>}
      {description && <Value value={description} id="update-description" />}
      <div class="panel-row">
        <Button id="update-apply" label={t("application-settings.apply.update")} disabled={!description || state.busy}
          onClick={() => run("local_apply_desktop_update", { request: description })} />
        <Button id="update-apply-portable" secondary label={t("application-settings.apply.as.portable.update")} disabled={!description || state.busy}
          onClick={() => run("local_apply_portable_update", { request: description })} />
      </div>
      <Outcome state={state} id="update-outcome" />
    </Panel>
  );
}

// Which page of the settings each menu item opens.
export const SETTINGS_MENU = {
  settings: "general",
  account: "account",
  "account:cloud": "cloud",
  "help:docs": "documents",
  "help:privacy": "documents",
  "help:license": "about",
  "help:about": "about",
  "help:check-updates": "updates",
};

const TABS = [
  ["general", "application-settings.general"],
  ["account", "menu.account"],
  ["cloud", "menu.serverCloud"],
  ["audit", "application-settings.audit.log"],
  ["about", "menu.about"],
  ["documents", "menu.documentation"],
  ["updates", "menu.checkUpdates"],
];

export function SettingsView({ project, menu }) {
  const [tab, setTab] = useState(SETTINGS_MENU[menu] || "general");
  // The same menu item picked again opens its page again, whatever tab is showing.
  useEffect(() => listen("menu-event", ({ payload }) => {
    const page = SETTINGS_MENU[String(payload)];
    if (page) setTab(page);
  }), []);
  return (
    <div class="families-view" id="settings-view" data-tab={tab}>
      <div class="tabs">
        {TABS.map(([id, key]) => (
          <button key={id} class={`tab ${tab === id ? "is-active" : ""}`} data-settings-tab={id} onClick={() => setTab(id)}>{t(key)}</button>
        ))}
      </div>
      {tab === "general" && (<><ComputeMode /><InstallationProfile project={project} /><RuntimeStatus /></>)}
      {tab === "account" && <Account />}
      {tab === "cloud" && <ServerAndCloud project={project} />}
      {tab === "audit" && <Audit project={project} />}
      {tab === "about" && (<><About /><AgentBus /></>)}
      {tab === "documents" && <Documents />}
      {tab === "updates" && <Updates />}
    </div>
  );
}
