import { useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure, Loading, Progress, useCommand } from "../common.jsx";

function Facts({ value, id }) {
  if (!value || typeof value !== "object") return null;
  const rows = Object.entries(value).filter(([, v]) => v === null || typeof v !== "object");
  return (
    <table class="table" id={id}>
      <tbody>{rows.map(([k, v]) => <tr key={k}><th>{k}</th><td>{v === null ? "" : String(v)}</td></tr>)}</tbody>
    </table>
  );
}

export function RuntimeView() {
  const [readiness, reloadReadiness] = useCommand(() => invoke("local_get_runtime_readiness", {}), []);
  const [setup, reloadSetup] = useCommand(() => invoke("local_get_runtime_setup_status", {}), []);
  const [error, setError] = useState(null);
  const [installPython, setInstallPython] = useState(true);
  const [includeGpu, setIncludeGpu] = useState(false);

  async function repair() {
    setError(null);
    try {
      await invoke("local_repair_runtime", { installPython, includeGpu }, { holdsWindow: true });
    } catch (err) {
      setError(err);
    }
    reloadReadiness();
    reloadSetup();
  }

  const s = setup.value || {};
  const fraction = Number(s.progressPercent ?? s.progress ?? 0) / 100;
  return (
    <div class="python-env-panel">
      <section class="panel">
        <h2 class="panel-title">{t("python-env-panel.runtime.readiness")}</h2>
        <Loading state={readiness} />
        <Facts value={readiness.value} id="runtime-readiness" />
      </section>
      <section class="panel">
        <h2 class="panel-title">{t("python-env-panel.set.up.progress")}</h2>
        <Loading state={setup} />
        {setup.value && <Progress fraction={fraction} />}
        <Facts value={setup.value} id="runtime-setup" />
        <div class="panel-row">
          <label class="notice"><input type="checkbox" id="runtime-install-python" checked={installPython}
            onChange={(e) => setInstallPython(e.currentTarget.checked)} /> {t("python-env-panel.install.the.private.interpreter")}</label>
          <label class="notice"><input type="checkbox" id="runtime-include-gpu" checked={includeGpu}
            onChange={(e) => setIncludeGpu(e.currentTarget.checked)} /> {t("python-env-panel.include.gpu.support")}</label>
          <button class="button button-secondary" id="runtime-repair" onClick={repair}>{t("python-env-panel.repair.runtime")}</button>
        </div>
        <Failure error={error} />
      </section>
    </div>
  );
}
