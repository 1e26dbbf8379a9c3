import { useEffect, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { keyPart, t } from "../i18n.js";
import { Failure, Loading, useCommand } from "../common.jsx";

// A question asked in the page before anything is removed.
export function Confirm({ id, text, onYes, onNo }) {
  return (
    <div class="confirm" id={id} role="alertdialog">
      <p class="notice">{text}</p>
      <div class="panel-row">
        <button class="button button-danger" id={`${id}-yes`} onClick={onYes}>{t("app.confirm.remove")}</button>
        <button class="button button-secondary" id={`${id}-no`} onClick={onNo}>{t("app.confirm.keep")}</button>
      </div>
    </div>
  );
}

// The values of a form's fields; empty ones are left out, numbers read as numbers.
function filled(fields, values) {
  const out = {};
  for (const [key, kind] of fields) {
    const v = String(values[key] ?? "").trim();
    if (v === "") continue;
    out[key] = kind === "int" ? Number.parseInt(v, 10) : kind === "number" ? Number(v) : v;
  }
  return out;
}
// A field that must hold a number but does not.
function badNumber(fields, values) {
  return fields.find(([key, kind]) => {
    const v = String(values[key] ?? "").trim();
    if (v === "" || kind === "text") return false;
    return kind === "int" ? !/^-?\d+$/.test(v) : !Number.isFinite(Number(v));
  });
}

function Form({ id, fields, required, onSubmit, submitLabel }) {
  const [values, setValues] = useState({});
  const [message, setMessage] = useState(null);
  const [error, setError] = useState(null);
  async function submit(e) {
    e.preventDefault();
    setError(null);
    setMessage(null);
    const bad = badNumber(fields, values);
    if (bad) return setMessage(t("experiment-metadata-form.value0.must.be.a.number", t(`experiment-metadata-form.field.${keyPart(bad[0])}`)));
    try {
      await onSubmit(filled(fields, values));
      setValues({});
    } catch (err) {
      setError(err);
    }
  }
  const ok = required.every((k) => String(values[k] ?? "").trim() !== "");
  return (
    <form class="record-form" id={id} onSubmit={submit}>
      {fields.map(([key]) => (
        <label key={key} class="record-field">
          <span class="notice">{t(`experiment-metadata-form.field.${keyPart(key)}`)}{required.includes(key) ? " *" : ""}</span>
          <input class="input" name={key} value={values[key] ?? ""} onInput={(e) => setValues({ ...values, [key]: e.currentTarget.value })} />
        </label>
      ))}
      <button class="button" type="submit" disabled={!ok}>{submitLabel}</button>
      {message && <p class="notice notice-error">{message}</p>}
      <Failure error={error} />
    </form>
  );
}

const SUBJECT_FIELDS = [["subjectCode", "text"], ["species", "text"], ["strain", "text"], ["ageDays", "int"], ["weightG", "number"], ["sex", "text"], ["treatment", "text"], ["notes", "text"]];

export function Subjects({ project, group }) {
  const [list, reload] = useCommand(() => invoke("local_list_subjects", { projectId: project.id, groupId: group.id }), [project.id, group.id]);
  const [open, setOpen] = useState(false);
  const subjects = Array.isArray(list.value) ? list.value : [];
  return (
    <section class="panel subjects-view">
      <h2 class="panel-title">{t("experiment-metadata-form.subjects.of.value0", group.name)}</h2>
      <Loading state={list} />
      {subjects.length > 0 && (
        <table class="table" id="subject-table">
          <thead><tr><th>{t("experiment-metadata-form.field.subject.code")}</th><th>{t("experiment-metadata-form.field.species")}</th><th>{t("experiment-metadata-form.field.sex")}</th><th>{t("experiment-metadata-form.field.treatment")}</th></tr></thead>
          <tbody>{subjects.map((s) => <tr key={s.id}><td>{s.subject_code}</td><td>{s.species ?? ""}</td><td>{s.sex ?? ""}</td><td>{s.treatment ?? ""}</td></tr>)}</tbody>
        </table>
      )}
      {!open && <button class="button button-secondary" id="subject-add" onClick={() => setOpen(true)}>{t("experiment-metadata-form.add.subject")}</button>}
      {open && (
        <Form id="subject-form" fields={SUBJECT_FIELDS} required={["subjectCode"]} submitLabel={t("experiment-metadata-form.add.subject")}
          onSubmit={async (v) => {
            await invoke("local_create_subject", { projectId: project.id, groupId: group.id, ...v });
            setOpen(false);
            reload();
          }} />
      )}
    </section>
  );
}

const PROTOCOL_FIELDS = [["name", "text"], ["testType", "text"], ["durationMinutes", "int"], ["temperatureC", "number"], ["lightIntensity", "text"], ["waterConditions", "text"], ["description", "text"]];

export function ProjectRecords({ project }) {
  const [list, reload] = useCommand(() => invoke("local_list_protocols", {}), []);
  const [open, setOpen] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [error, setError] = useState(null);
  const protocols = Array.isArray(list.value) ? list.value : [];
  async function use(id) {
    setError(null);
    try {
      await invoke("local_update_project_metadata", { projectId: project.id, protocolId: id });
    } catch (err) {
      setError(err);
    }
  }
  async function remove() {
    const p = removing;
    setRemoving(null);
    try {
      await invoke("local_delete_protocol", { protocolId: p.id });
      reload();
    } catch (err) {
      setError(err);
    }
  }
  return (
    <section class="panel protocols-view">
      <h2 class="panel-title">{t("experiment-metadata-form.protocols")}</h2>
      <Loading state={list} />
      <ul class="list" id="protocol-list">
        {protocols.map((p) => (
          <li key={p.id} class="list-item" data-protocol-id={p.id}>
            <span>{p.name}</span>
            <span class="panel-row">
              <span class="list-item-meta">{[p.test_type, p.duration_minutes ? `${p.duration_minutes} min` : "", Number.isFinite(p.temperature_c) ? `${p.temperature_c} °C` : ""].filter(Boolean).join(" · ")}</span>
              <button class="button button-small button-secondary" onClick={() => use(p.id)}>{t("experiment-metadata-form.use.for.this.project")}</button>
              <button class="button button-small button-secondary" onClick={() => setRemoving(p)}>{t("video-library-modal.remove")}</button>
            </span>
          </li>
        ))}
      </ul>
      {removing && <Confirm id="protocol-confirm" text={t("experiment-metadata-form.remove.the.protocol.value0", removing.name)} onYes={remove} onNo={() => setRemoving(null)} />}
      {!open && <button class="button button-secondary" id="protocol-add" onClick={() => setOpen(true)}>{t("experiment-metadata-form.add.protocol")}</button>}
      {open && (
        <Form id="protocol-form" fields={PROTOCOL_FIELDS} required={["name", "testType"]} submitLabel={t("experiment-metadata-form.add.protocol")}
          onSubmit={async (v) => {
            await invoke("local_create_protocol", v);
            setOpen(false);
            reload();
          }} />
      )}
      <Failure error={error} />
    </section>
  );
}

// A video's session fields and review.
export function VideoDetails({ project, group, video, detail, onChanged }) {
  const key = { projectId: project.id, groupId: group.id, videoId: video.id };
  const [values, setValues] = useState({});
  const [saved, setSaved] = useState(false);
  const [message, setMessage] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    if (!detail) return;
    setValues({
      sessionDate: detail.session_date ?? "", trialNumber: detail.trial_number ?? "",
      reviewStatus: detail.review_status ?? "", reviewNotes: detail.review_notes ?? "", assayTemplateId: detail.assay_template_id ?? "",
    });
  }, [detail && detail.id]);
  const set = (k) => (e) => {
    setSaved(false);
    setValues({ ...values, [k]: e.currentTarget.value });
  };
  async function save(e) {
    e.preventDefault();
    setError(null);
    setMessage(null);
    const trial = String(values.trialNumber ?? "").trim();
    if (trial !== "" && !/^\d+$/.test(trial)) return setMessage(t("experiment-metadata-form.value0.must.be.a.number", t("experiment-metadata-form.field.trial.number")));
    const date = String(values.sessionDate ?? "").trim();
    if (date !== "" && !/^\d{4}-\d{2}-\d{2}$/.test(date)) return setMessage(t("experiment-metadata-form.the.session.date.reads.yyyy.mm.dd"));
    const text = (v) => (String(v ?? "").trim() === "" ? null : String(v));
    try {
      await invoke("local_set_video_session", { ...key, sessionDate: text(date), trialNumber: trial === "" ? null : Number(trial) });
      await invoke("local_set_video_review", { ...key, reviewStatus: text(values.reviewStatus), reviewNotes: text(values.reviewNotes) });
      await invoke("local_set_video_assay_template", { ...key, assayTemplateId: text(values.assayTemplateId) });
      setSaved(true);
      onChanged && onChanged();
    } catch (err) {
      setError(err);
    }
  }
  return (
    <form class="record-form" id="video-details" onSubmit={save}>
      {[["sessionDate", "YYYY-MM-DD"], ["trialNumber", ""], ["reviewStatus", ""], ["reviewNotes", ""], ["assayTemplateId", ""]].map(([k, hint]) => (
        <label key={k} class="record-field">
          <span class="notice">{t(`experiment-metadata-form.field.${keyPart(k)}`)}</span>
          <input class="input" name={k} value={values[k] ?? ""} placeholder={hint} onInput={set(k)} />
        </label>
      ))}
      <button class="button" id="video-details-save" type="submit">{t("project-workspace.save")}</button>
      {saved && <span class="notice" id="video-details-saved">{t("zone-editor.saved")}</span>}
      {message && <p class="notice notice-error">{message}</p>}
      <Failure error={error} />
    </form>
  );
}
