import { useEffect, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { Area, Button, Field, Outcome, Panel, useRun } from "./kit.jsx";
import { useProjectPick } from "./ProjectPick.jsx";

// The outside research tools whose results the program imports.
const TOOLS = ["idtrackerai", "trex", "dreem", "sleap", "apt", "deeplabcut", "zebrazoom", "anipose", "dannce", "simba", "mars", "keypoint_moseq", "bonsai"];
const RUNTIME_KINDS = ["python_module", "import_file", "manual"];

function ToolSelect({ id, value, onChange }) {
  return (
    <label class="field">
      <span class="field-label">{t("project-modules-menu.tool")}</span>
      <select class="select" id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {TOOLS.map((x) => <option key={x} value={x}>{x}</option>)}
      </select>
    </label>
  );
}

function Probes() {
  const [tool, setTool] = useState("sleap");
  const [kind, setKind] = useState("python_module");
  const [module, setModule] = useState("");
  const [exe, setExe] = useState("");
  const [importPath, setImportPath] = useState("");
  const [probe, runProbe] = useRun();
  const [zz, runZz] = useRun();
  const opt = (v) => (v.trim() ? v : undefined);
  return (
    <Panel id="tool-probes" title={t("project-modules-menu.outside.tools")}>
      <div class="panel-row">
        <ToolSelect id="probe-tool" value={tool} onChange={setTool} />
        <label class="field">
          <span class="field-label">{t("project-modules-menu.runs.as")}</span>
          <select class="select" id="probe-kind" value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
            {RUNTIME_KINDS.map((x) => <option key={x} value={x}>{x}</option>)}
          </select>
        </label>
        <Field id="probe-module" label={t("project-modules-menu.python.module")} value={module} onInput={setModule} />
        <Field id="probe-executable" label={t("project-modules-menu.program")} value={exe} onInput={setExe} />
        <Field id="probe-import-path" label={t("project-modules-menu.result.folder")} value={importPath} onInput={setImportPath} />
        <Button id="probe-run" label={t("project-modules-menu.probe")}
          onClick={() => runProbe("local_probe_pipeline_capability", { toolId: tool, runtimeKind: kind, pythonModule: opt(module), executablePath: opt(exe), importPath: opt(importPath) })} />
      </div>
      <Outcome state={probe} id="probe-result" />
      <div class="panel-row">
        <Button id="probe-zebrazoom" secondary label={t("project-modules-menu.probe.zebrazoom")} onClick={() => runZz("local_probe_zebrazoom", {})} />
      </div>
      <Outcome state={zz} id="probe-zebrazoom-result" />
    </Panel>
  );
}

function OutputCheck({ suggested }) {
  const [tool, setTool] = useState("sleap");
  const [folder, setFolder] = useState("");
  useEffect(() => {
    if (suggested) {
      setTool(suggested.toolId);
      setFolder(suggested.importPath);
    }
  }, [suggested]);
  const [state, run] = useRun();
  const verdict = state.done && !state.error && state.value && typeof state.value === "object" ? state.value : null;
  return (
    <Panel id="tool-output-check" title={t("project-modules-menu.check.a.result.folder")}>
      <div class="panel-row">
        <ToolSelect id="check-tool" value={tool} onChange={setTool} />
        <Field id="check-folder" label={t("project-modules-menu.result.folder")} value={folder} onInput={setFolder} />
        <Button id="check-run" label={t("project-modules-menu.check")} disabled={!folder} onClick={() => run("local_validate_pipeline_output", { toolId: tool, importPath: folder })} />
      </div>
      {verdict && "valid" in verdict && (
        <p class={`notice ${verdict.valid ? "" : "notice-error"}`} id="check-verdict" data-valid={verdict.valid ? "1" : "0"}>
          {verdict.valid ? t("project-modules-menu.the.output.can.be.imported") : t("project-modules-menu.the.output.cannot.be.imported")}
          {verdict.detail && verdict.detail.summary ? " " + verdict.detail.summary : ""}
        </p>
      )}
      <Outcome state={state} id="check-result" />
    </Panel>
  );
}

// The project's import lanes: its outside-tool configuration, as the project keeps it.
function ImportLanes({ project }) {
  const pick = useProjectPick(project, false);
  const [meta, runMeta] = useRun();
  const [text, setText] = useState("");
  const [state, run] = useRun();
  const load = () => pick.projectId && runMeta("local_get_project_metadata", { projectId: pick.projectId });
  useEffect(() => { load(); }, [pick.projectId]);
  useEffect(() => {
    if (meta.value) setText(meta.value.externalToolConfigJson || meta.value.external_tool_config_json || "");
  }, [meta.value]);
  return (
    <Panel id="tool-import-lanes" title={t("project-modules-menu.import.lanes")}>
      {pick.picker}
      <Failure error={meta.error} />
      <Area id="import-lanes-json" label={t("project-modules-menu.outside.tool.configuration")} value={text} onInput={setText} rows={5} />
      <div class="panel-row">
        <Button id="import-lanes-save" label={t("project-modules-menu.save")} disabled={!pick.projectId}
          onClick={async () => { await run("local_update_project_metadata", { projectId: pick.projectId, externalToolConfigJson: text }); load(); }} />
      </div>
      <Outcome state={state} id="import-lanes-outcome" />
    </Panel>
  );
}

function Demo({ project, onSample }) {
  const pick = useProjectPick(project, false);
  const [tool, setTool] = useState("sleap");
  const [demo, runDemo] = useRun();
  const [sample, runSample] = useRun();
  return (
    <Panel id="tool-demo" title={t("project-modules-menu.demo.project.and.sample.outputs")}>
      <div class="panel-row">
        <Button id="demo-create" label={t("project-modules-menu.create.the.demo.project")} onClick={() => runDemo("local_bootstrap_pipeline_demo_project", {}, { holdsWindow: true })} />
      </div>
      <Outcome state={demo} id="demo-result" />
      {pick.picker}
      <div class="panel-row">
        <ToolSelect id="sample-tool" value={tool} onChange={setTool} />
        <Button id="sample-create" secondary label={t("project-modules-menu.make.a.sample.output")} disabled={!pick.projectId}
          onClick={async () => {
            const r = await runSample("local_generate_pipeline_sample_output", { projectId: pick.projectId, toolId: tool });
            if (!r.error && r.value && r.value.import_path) onSample({ toolId: tool, importPath: r.value.import_path });
          }} />
      </div>
      <Outcome state={sample} id="sample-result" />
    </Panel>
  );
}

export function ToolsView({ project }) {
  const [sample, setSample] = useState(null);
  return (
    <div class="families-view" id="tools-view">
      <Probes />
      <OutputCheck suggested={sample} />
      <ImportLanes project={project} />
      <Demo project={project} onSample={setSample} />
    </div>
  );
}
