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

  async function repair() {
    setError(null);
    try {
      await invoke("local_repair_runtime", {}, { holdsWindow: true });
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
          <button class="button button-secondary" id="runtime-repair" onClick={repair}>{t("python-env-panel.repair.runtime")}</button>
        </div>
        <Failure error={error} />
      </section>
    </div>
  );
}
