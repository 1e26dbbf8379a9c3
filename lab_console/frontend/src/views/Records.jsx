import { useEffect, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { keyPart, t } from "../i18n.js";
import { Failure, Loading, useCommand } from "../common.jsx";
import { jsonField, videoFacts } from "../setup.js";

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

// One protocol as stored, its fields and its phases edited in place.
function ProtocolEditor({ protocolId, onDone }) {
  const [values, setValues] = useState(null);
  const [message, setMessage] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke("local_get_protocol", { protocolId })
      .then((p) => setValues({
        name: p.name ?? "", testType: p.test_type ?? "", durationMinutes: p.duration_minutes ?? "", temperatureC: p.temperature_c ?? "",
        lightIntensity: p.light_intensity ?? "", waterConditions: p.water_conditions ?? "", description: p.description ?? "", phases: p.phases_json ?? "[]",
      }))
      .catch(setError);
  }, [protocolId]);
  if (!values) return <Failure error={error} />;
  async function save(e) {
    e.preventDefault();
    setError(null);
    setMessage(null);
    const bad = badNumber(PROTOCOL_FIELDS, values);
    if (bad) return setMessage(t("experiment-metadata-form.value0.must.be.a.number", t(`experiment-metadata-form.field.${keyPart(bad[0])}`)));
    const phases = jsonField(values.phases, "array");
    if (phases.error) return setMessage(t("experiment-metadata-form.the.phases.must.be.a.json.list"));
    try {
      await invoke("local_update_protocol", { id: protocolId, ...filled(PROTOCOL_FIELDS, values) });
      await invoke("local_update_protocol_phases", { protocolId, phasesJson: phases.empty ? "[]" : phases.text });
      onDone(true);
    } catch (err) {
      setError(err);
    }
  }
  const ok = String(values.name).trim() !== "" && String(values.testType).trim() !== "";
  return (
    <form class="record-form" id="protocol-edit" onSubmit={save}>
      {PROTOCOL_FIELDS.map(([key]) => (
        <label key={key} class="record-field">
          <span class="notice">{t(`experiment-metadata-form.field.${keyPart(key)}`)}</span>
          <input class="input" name={key} value={values[key]} onInput={(e) => setValues({ ...values, [key]: e.currentTarget.value })} />
        </label>
      ))}
      <label class="record-field">
        <span class="notice">{t("experiment-metadata-form.field.phases")}</span>
        <textarea class="input textarea" name="phases" rows={3} value={values.phases} onInput={(e) => setValues({ ...values, phases: e.currentTarget.value })} />
      </label>
      <div class="panel-row">
        <button class="button" id="protocol-edit-save" type="submit" disabled={!ok}>{t("project-workspace.save")}</button>
        <button class="button button-secondary" type="button" onClick={() => onDone(false)}>{t("project-workspace.cancel")}</button>
      </div>
      {message && <p class="notice notice-error">{message}</p>}
      <Failure error={error} />
    </form>
  );
}

export function ProjectRecords({ project }) {
  const [list, reload] = useCommand(() => invoke("local_list_protocols", {}), []);
  const [open, setOpen] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [editing, setEditing] = useState(null);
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
      await invoke("local_delete_protocol", { id: p.id });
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
              <button class="button button-small button-secondary" data-protocol-use={p.id} onClick={() => use(p.id)}>{t("experiment-metadata-form.use.for.this.project")}</button>
              <button class="button button-small button-secondary" data-protocol-edit={p.id} onClick={() => setEditing(p.id)}>{t("experiment-metadata-form.edit")}</button>
              <button class="button button-small button-secondary" data-protocol-remove={p.id} onClick={() => setRemoving(p)}>{t("video-library-modal.remove")}</button>
            </span>
          </li>
        ))}
      </ul>
      {editing && <ProtocolEditor key={editing} protocolId={editing} onDone={(changed) => { setEditing(null); if (changed) reload(); }} />}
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
export function VideoDetails({ project, group, video, detail, onChanged, frameSize, calibration }) {
  const key = { projectId: project.id, groupId: group.id, videoId: video.id };
  const [tracking, setTracking] = useState(null);
  const [trackFps, setTrackFps] = useState(null);
  useEffect(() => {
    let live = true;
    invoke("local_get_tracking_data", key)
      .then(async (d) => {
        if (!live) return;
        setTracking(d);
        // The track's own rate, from its rows' times, when its run wrote no manifest rate.
        if (d && d.frames > 0) {
          const { summary } = await invoke("local_read_tracking_file", { filePath: d.file_path, frameCount: 0 });
          if (live) setTrackFps(summary && summary.fps);
        }
      })
      .catch(() => live && setTracking(null));
    return () => {
      live = false;
    };
  }, [video.id]);
  const facts = videoFacts({ detail, video, frameSize, tracking, trackFps, calibration });
  const [values, setValues] = useState({});
  const [saved, setSaved] = useState(false);
  const [message, setMessage] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    if (!detail) return;
    setValues({
      sessionDate: detail.session_date ?? "", trialNumber: detail.trial_number ?? "",
      reviewStatus: detail.review_status ?? "", reviewNotes: detail.review_notes ?? "", assayTemplateId: detail.assay_template_id ?? "",
      assaySessionRecordId: detail.assay_session_record_id ?? "", reviewAnnotationsJson: detail.review_annotations_json ?? "",
      phaseSegmentsJson: detail.phase_segments_json ?? "",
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
    const annotations = jsonField(values.reviewAnnotationsJson, "any");
    if (annotations.error) return setMessage(t("experiment-metadata-form.value0.must.be.json", t("experiment-metadata-form.field.review.annotations.json")));
    const segments = jsonField(values.phaseSegmentsJson, "array");
    if (segments.error) return setMessage(t("experiment-metadata-form.value0.must.be.a.json.list", t("experiment-metadata-form.field.phase.segments.json")));
    try {
      await invoke("local_set_video_session", { ...key, sessionDate: text(date), trialNumber: trial === "" ? null : Number(trial) });
      await invoke("local_set_video_review", { ...key, reviewStatus: text(values.reviewStatus), reviewNotes: text(values.reviewNotes) });
      await invoke("local_set_video_assay_template", { ...key, assayTemplateId: text(values.assayTemplateId) });
      await invoke("local_set_video_assay_session_record", { ...key, assaySessionRecordId: text(values.assaySessionRecordId) });
      // A blank field clears the stored annotations.
      await invoke("local_set_video_review_annotations", { ...key, reviewAnnotationsJson: annotations.empty ? "" : annotations.text });
      if (!segments.empty || detail.phase_segments_json) await invoke("local_set_video_phase_segments", { ...key, phaseSegmentsJson: segments.empty ? "[]" : segments.text });
      setSaved(true);
      onChanged && onChanged();
    } catch (err) {
      setError(err);
    }
  }
  return (
    <div class="video-details">
    <ul class="list video-facts" id="video-facts">
      {facts.map(([k, ...v]) => <li key={k} class="notice" data-fact={k}>{t(k, ...v)}</li>)}
    </ul>
    <form class="record-form" id="video-details" onSubmit={save}>
      {[["sessionDate", "YYYY-MM-DD"], ["trialNumber", ""], ["reviewStatus", ""], ["reviewNotes", ""], ["assayTemplateId", ""]].map(([k, hint]) => (
        <label key={k} class="record-field">
          <span class="notice">{t(`experiment-metadata-form.field.${keyPart(k)}`)}</span>
          <input class="input" name={k} value={values[k] ?? ""} placeholder={hint} onInput={set(k)} />
        </label>
      ))}
      <label class="record-field">
        <span class="notice">{t("experiment-metadata-form.field.assay.session.record.id")}</span>
        <input class="input" name="assaySessionRecordId" value={values.assaySessionRecordId ?? ""} onInput={set("assaySessionRecordId")} />
      </label>
      {[["reviewAnnotationsJson", "{}"], ["phaseSegmentsJson", "[]"]].map(([k, hint]) => (
        <label key={k} class="record-field record-field-wide">
          <span class="notice">{t(`experiment-metadata-form.field.${keyPart(k)}`)}</span>
          <textarea class="input textarea" name={k} rows={3} value={values[k] ?? ""} placeholder={hint} onInput={set(k)} />
        </label>
      ))}
      <div class="panel-row record-actions">
        <button class="button" id="video-details-save" type="submit">{t("project-workspace.save")}</button>
        {saved && <span class="notice" id="video-details-saved">{t("zone-editor.saved")}</span>}
      </div>
      {message && <p class="notice notice-error record-actions">{message}</p>}
      <div class="record-actions"><Failure error={error} /></div>
    </form>
    </div>
  );
}

// Files inside the project folder, named relative to it (a folder lists all
// the files below it); the store refuses any name that leads outside.
export function ProjectFiles({ project }) {
  const [dir, setDir] = useState("");
  const [names, setNames] = useState(null);
  const [name, setName] = useState("");
  const [content, setContent] = useState("");
  const [where, setWhere] = useState(null);
  const [written, setWritten] = useState(false);
  const [error, setError] = useState(null);
  const key = { projectId: project.id };
  async function act(fn) {
    setError(null);
    setWritten(false);
    try {
      await fn();
    } catch (err) {
      setError(err);
    }
  }
  const list = () => act(async () => setNames(await invoke("local_list_project_relative_files", { ...key, relativeDir: dir.trim() })));
  const read = (path) => act(async () => {
    setName(path);
    setWhere(null);
    setContent(await invoke("local_read_project_relative_file", { ...key, relativePath: path }));
  });
  const write = () => act(async () => {
    await invoke("local_write_project_relative_file", { ...key, relativePath: name.trim(), content });
    setWritten(true);
    if (names) setNames(await invoke("local_list_project_relative_files", { ...key, relativeDir: dir.trim() }));
  });
  const resolve = () => act(async () => setWhere(await invoke("local_resolve_project_relative_file_path", { ...key, relativePath: name.trim() })));
  return (
    <section class="panel project-files">
      <h2 class="panel-title">{t("workspace-manager.project.files")}</h2>
      <form class="panel-row" onSubmit={(e) => { e.preventDefault(); list(); }}>
        <input class="input" id="project-files-dir" value={dir} placeholder={t("workspace-manager.folder.in.the.project")} onInput={(e) => setDir(e.currentTarget.value)} />
        <button class="button button-secondary" id="project-files-list" type="submit">{t("workspace-manager.list.files")}</button>
      </form>
      {names && names.length === 0 && <p class="notice" id="project-files-empty">{t("app.nothing.listed")}</p>}
      {names && names.length > 0 && (
        <ul class="list" id="project-files">
          {names.map((n) => <li key={n} class="list-item" data-file={n} onClick={() => read(n)}>{n}</li>)}
        </ul>
      )}
      <input class="input" id="project-file-name" value={name} placeholder={t("workspace-manager.file.in.the.project")} onInput={(e) => { setName(e.currentTarget.value); setWhere(null); }} />
      <textarea class="input textarea" id="project-file-content" rows={4} value={content} onInput={(e) => { setContent(e.currentTarget.value); setWritten(false); }} />
      <div class="panel-row">
        <button class="button button-secondary" id="project-file-read" disabled={!name.trim()} onClick={() => read(name.trim())}>{t("workspace-manager.read")}</button>
        <button class="button" id="project-file-write" disabled={!name.trim()} onClick={write}>{t("workspace-manager.write")}</button>
        <button class="button button-secondary" id="project-file-resolve" disabled={!name.trim()} onClick={resolve}>{t("workspace-manager.full.path")}</button>
        {written && <span class="notice" id="project-file-written">{t("zone-editor.saved")}</span>}
      </div>
      {where && <p class="notice" id="project-file-path">{String(where)}</p>}
      <Failure error={error} />
    </section>
  );
}
