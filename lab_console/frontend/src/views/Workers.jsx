import { useEffect, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure, Progress } from "../common.jsx";
import { Area, Button, Field, Outcome, Panel, Value, parseJson, usePoll, useRun, useEvent } from "./kit.jsx";
import { useProjectPick } from "./ProjectPick.jsx";

// The page keeps this installation's client id and its paired workers' addresses
// (no secrets: the tokens and pinned fingerprints stay in the keyring).
const CLIENT_KEY = "zorvela.wnet.clientInstanceId";
const WORKERS_KEY = "zorvela.wnet.workers";
function stored(key, fallback) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : JSON.parse(v);
  } catch (e) {
    return fallback;
  }
}
function store(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    // Without page storage the pairing still holds for this session.
  }
}
function clientInstanceId() {
  let id = stored(CLIENT_KEY, "");
  if (!id) {
    id = "desk-" + crypto.randomUUID();
    store(CLIENT_KEY, id);
  }
  return id;
}

function Pairing({ clientId, onPaired }) {
  const [baseUrl, setBaseUrl] = useState("");
  const [code, setCode] = useState("");
  const [name, setName] = useState(t("distributed-tracking.this.desktop"));
  const [probe, runProbe] = useRun();
  const [state, run] = useRun();
  async function pair() {
    const r = await run("local_pair_wnet_worker", { request: { baseUrl, clientInstanceId: clientId, clientName: name, pairingPhrase: code } });
    if (!r.error) onPaired(r.value);
  }
  return (
    <Panel id="wnet-pair" title={t("distributed-tracking.pair.a.lan.worker")}>
      <div class="panel-row">
        <Field id="wnet-address" label={t("distributed-tracking.worker.address")} value={baseUrl} onInput={setBaseUrl} />
        <Button id="wnet-probe" secondary label={t("distributed-tracking.probe")} onClick={() => runProbe("local_probe_wnet_worker", { baseUrl })} />
      </div>
      <Outcome state={probe} id="wnet-probe-result" />
      <div class="panel-row">
        <Field id="wnet-code" label={t("distributed-tracking.connection.code")} value={code} onInput={setCode} />
        <Field id="wnet-client-name" label={t("distributed-tracking.client.name")} value={name} onInput={setName} />
        <Button id="wnet-pair-button" label={t("distributed-tracking.pair")} disabled={!baseUrl || !code} onClick={pair} />
      </div>
      <Outcome state={state} id="wnet-paired" />
    </Panel>
  );
}

function SendJob({ worker, clientId, project }) {
  const pick = useProjectPick(project, true);
  const [videos, setVideos] = useState([]);
  const [videoId, setVideoId] = useState("");
  const [task, setTask] = useState("{}");
  const [prepared, runPrepare] = useRun();
  const [submitted, runSubmit] = useRun();
  const [action, runAction] = useRun();
  const [imported, runImport] = useRun();
  const [jobId, setJobId] = useState("");
  const [transfer] = useEvent("zorvela://distributed-tracking-transfer");
  useEffect(() => {
    if (!pick.projectId || !pick.groupId) return;
    invoke("local_list_videos", { projectId: pick.projectId, groupId: pick.groupId }).then((v) => {
      setVideos(v || []);
      setVideoId(v && v.length ? v[0].id : "");
    }).catch(() => setVideos([]));
  }, [pick.projectId, pick.groupId]);
  const video = videos.find((v) => v.id === videoId);
  const [videoPath, setVideoPath] = useState("");
  useEffect(() => {
    setVideoPath("");
    if (!videoId) return;
    invoke("local_get_video_detail", { projectId: pick.projectId, groupId: pick.groupId, videoId })
      .then((d) => setVideoPath((d && d.path) || "")).catch(() => setVideoPath(""));
  }, [videoId]);
  const worked = { workerId: worker.workerInstanceId, baseUrl: worker.baseUrl, clientInstanceId: clientId };
  const job = usePoll(() => (jobId ? invoke("local_get_wnet_tracking_job", { ...worked, jobId }) : Promise.resolve(undefined)), 1000, [jobId]);

  async function send() {
    const p = await runPrepare("local_prepare_distributed_tracking_source", { videoPath });
    if (p.error) return;
    const taskValue = parseJson(task);
    if (taskValue.error) return;
    const src = p.value;
    const manifest = {
      contract: "zorvela-fish-tracking-worker-v1", target_id: "worker", client_instance_id: clientId,
      idempotency_key: src.sourceSha256,
      video: { source_bytes: src.sourceBytes, source_sha256: src.sourceSha256, desktop_project_id: pick.projectId,
        source_video_id: videoId, source_filename: video ? video.filename : "" },
      task: taskValue.value,
      segments: (src.segments || []).map((s) => ({ index: s.index, byte_length: s.byteLength, sha256: s.sha256 })),
    };
    const r = await runSubmit("local_submit_wnet_tracking_source", { ...worked, manifestJson: JSON.stringify(manifest), videoPath, expected: src });
    if (!r.error && r.value && r.value.id) setJobId(r.value.id);
  }
  const view = job.value || {};
  const artifacts = Array.isArray(view.artifacts) ? view.artifacts : [];
  const percent = transfer && transfer.jobId !== undefined ? Number(transfer.progressPercent) : NaN;
  return (
    <Panel id="wnet-send" title={t("distributed-tracking.send.a.tracking.job")}>
      {pick.picker}
      <div class="panel-row">
        <label class="field">
          <span class="field-label">{t("distributed-tracking.video")}</span>
          <select class="select" id="wnet-video" value={videoId} onChange={(e) => setVideoId(e.currentTarget.value)}>
            {videos.map((v) => <option key={v.id} value={v.id}>{v.filename}</option>)}
          </select>
        </label>
        <Area id="wnet-task" label={t("distributed-tracking.task")} value={task} onInput={setTask} rows={2} />
        <Button id="wnet-send-button" label={t("distributed-tracking.send")} disabled={!videoPath} onClick={send} />
      </div>
      <Outcome state={prepared} id="wnet-prepared" />
      {!Number.isNaN(percent) && <Progress fraction={percent / 100} />}
      <Outcome state={submitted} id="wnet-submitted" />
      {jobId && (
        <div class="job" id="wnet-job" data-status={view.status || ""}>
          <Failure error={job.error} />
          <Value value={job.value ? Object.fromEntries(Object.entries(view).filter(([k]) => k !== "artifacts")) : undefined} id="wnet-job-status" />
          {typeof view.progress === "number" && <Progress fraction={view.progress > 1 ? view.progress / 100 : view.progress} />}
          <div class="panel-row">
            <Button id="wnet-cancel" secondary label={t("distributed-tracking.cancel")} onClick={() => runAction("local_cancel_wnet_tracking_job", { ...worked, jobId })} />
            {artifacts.map((a) => (
              <Button key={a.name} act="wnet-import" label={t("distributed-tracking.fetch.value0", a.name)}
                onClick={() => runImport("local_import_wnet_tracking_artifact", { ...worked, jobId, artifactName: a.name,
                  expectedSha256: a.sha256, expectedBytes: a.byte_length, projectId: pick.projectId, videoId })} />
            ))}
          </div>
          <Outcome state={action} id="wnet-job-action" />
          <Outcome state={imported} id="wnet-imported" />
        </div>
      )}
    </Panel>
  );
}

function PairedWorker({ worker, clientId, project, onForgotten }) {
  const [state, run] = useRun();
  const [revoked, setRevoked] = useState("");
  const worked = { workerId: worker.workerInstanceId, baseUrl: worker.baseUrl, clientInstanceId: clientId };
  return (
    <li class="worker" data-worker-id={worker.workerInstanceId}>
      <h3 class="stream-name">{worker.baseUrl}</h3>
      <Value value={worker} id={"wnet-worker-" + worker.workerInstanceId} />
      <div class="panel-row">
        <Button act="wnet-measure" label={t("distributed-tracking.measure.link")} onClick={() => run("local_measure_wnet_worker", worked)} />
        <Button act="wnet-clients" secondary label={t("distributed-tracking.clients")} onClick={() => run("local_list_wnet_worker_clients", worked)} />
        <Button act="wnet-rotate" secondary label={t("distributed-tracking.new.connection.code")} onClick={() => run("local_rotate_wnet_pairing_code", worked)} />
        <Field id={"wnet-revoke-id-" + worker.workerInstanceId} label={t("distributed-tracking.client.id")} value={revoked} onInput={setRevoked} />
        <Button act="wnet-revoke" secondary label={t("distributed-tracking.revoke")} onClick={() => run("local_revoke_wnet_worker_client", { ...worked, revokedClientId: revoked })} />
        <Button act="wnet-disconnect" secondary label={t("distributed-tracking.disconnect")} onClick={() => run("local_disconnect_wnet_worker", worked)} />
        <Button act="wnet-forget" secondary label={t("distributed-tracking.forget")}
          onClick={async () => { const r = await run("local_forget_wnet_worker", { workerId: worker.workerInstanceId }); if (!r.error) onForgotten(); }} />
      </div>
      <Outcome state={state} id={"wnet-worker-outcome-" + worker.workerInstanceId} />
      <SendJob worker={worker} clientId={clientId} project={project} />
    </li>
  );
}

function Cloud({ project }) {
  const pick = useProjectPick(project, true);
  const [apiBase, setApiBase] = useState("");
  const [jobId, setJobId] = useState("");
  const [videoPath, setVideoPath] = useState("");
  const [videoId, setVideoId] = useState("");
  const [artifact, setArtifact] = useState("");
  const [bytes, setBytes] = useState("");
  const [sha, setSha] = useState("");
  const [state, run] = useRun();
  const [transfer] = useEvent("zorvela://distributed-tracking-transfer");
  // The cloud session's token, as the sign-in stored it.
  async function token() {
    const s = await invoke("local_auth_session_get", {});
    return s && (s.accessToken || s.access_token) ? s.accessToken || s.access_token : "";
  }
  async function upload() {
    const p = await run("local_prepare_distributed_tracking_source", { videoPath });
    if (p.error) return;
    run("local_upload_cloud_tracking_source", { apiBase, accessToken: await token(), jobId, videoPath, expected: p.value });
  }
  async function fetchResult() {
    run("local_import_cloud_tracking_artifact", { apiBase, accessToken: await token(), jobId, artifactName: artifact,
      expectedSha256: sha, expectedBytes: Number(bytes), projectId: pick.projectId, videoId });
  }
  return (
    <Panel id="cloud-send" title={t("distributed-tracking.cloud.tracking")}>
      {pick.picker}
      <div class="panel-row">
        <Field id="cloud-api" label={t("distributed-tracking.service.address")} value={apiBase} onInput={setApiBase} />
        <Field id="cloud-job" label={t("distributed-tracking.job")} value={jobId} onInput={setJobId} />
        <Field id="cloud-video-path" label={t("distributed-tracking.video.file")} value={videoPath} onInput={setVideoPath} />
        <Button id="cloud-upload" label={t("distributed-tracking.send")} onClick={upload} />
      </div>
      <div class="panel-row">
        <Field id="cloud-video-id" label={t("distributed-tracking.video")} value={videoId} onInput={setVideoId} />
        <Field id="cloud-artifact" label={t("distributed-tracking.result.file")} value={artifact} onInput={setArtifact} />
        <Field id="cloud-bytes" label={t("distributed-tracking.bytes")} value={bytes} onInput={setBytes} type="number" />
        <Field id="cloud-sha" label={t("distributed-tracking.sha256")} value={sha} onInput={setSha} />
        <Button id="cloud-fetch" secondary label={t("distributed-tracking.fetch.results")} onClick={fetchResult} />
      </div>
      {transfer && <Progress fraction={Number(transfer.progressPercent) / 100} />}
      <Outcome state={state} id="cloud-outcome" />
    </Panel>
  );
}

function Managed() {
  const [tick, setTick] = useState(0);
  const list = usePoll(() => invoke("local_list_managed_tracking_workers", {}), 2000, [tick]);
  const [name, setName] = useState("");
  const [port, setPort] = useState("");
  const [state, run] = useRun();
  const rows = Array.isArray(list.value) ? list.value : [];
  return (
    <Panel id="managed-workers" title={t("distributed-tracking.local.workers")}>
      <div class="panel-row">
        <Field id="managed-name" label={t("distributed-tracking.worker.name")} value={name} onInput={setName} />
        <Field id="managed-port" label={t("distributed-tracking.port")} value={port} onInput={setPort} type="number" />
        <Button id="managed-start" label={t("distributed-tracking.start")} disabled={!name || !port}
          onClick={async () => { await run("local_start_managed_tracking_worker", { request: { instanceId: "managed-" + crypto.randomUUID(), displayName: name, port: Number(port) } }); setTick((n) => n + 1); }} />
      </div>
      {(!name || !port) && <p class="notice" id="managed-needs">{t("distributed-tracking.give.the.worker.a.name.and.a.port")}</p>}
      <p class="notice notice-warning" id="managed-reach">{t("distributed-tracking.a.local.worker.outlives.this.program.and.listens.on.every.interface")}</p>
      <Outcome state={state} id="managed-outcome" />
      <Failure error={list.error} />
      <ul class="list" id="managed-list">
        {rows.map((w, i) => (
          <li key={w.instanceId || i} class="list-item" data-managed-id={w.instanceId}>
            <Value value={w} />
            <Button secondary act="managed-stop" label={t("distributed-tracking.stop")}
              onClick={async () => { await run("local_stop_managed_tracking_worker", { instanceId: w.instanceId }); setTick((n) => n + 1); }} />
          </li>
        ))}
      </ul>
    </Panel>
  );
}

export function WorkersView({ project }) {
  const [clientId] = useState(clientInstanceId);
  const [workers, setWorkers] = useState(() => stored(WORKERS_KEY, []));
  const keep = (list) => {
    setWorkers(list);
    store(WORKERS_KEY, list);
  };
  const paired = (w) => keep([...workers.filter((x) => x.workerInstanceId !== w.workerInstanceId), w]);
  return (
    <div class="families-view" id="workers-view">
      <p class="notice" id="wnet-client-id">{t("distributed-tracking.this.desktop.is.value0", clientId)}</p>
      <Pairing clientId={clientId} onPaired={paired} />
      <Panel id="wnet-workers" title={t("distributed-tracking.paired.workers")}>
        {workers.length === 0 && <p class="notice">{t("distributed-tracking.no.paired.workers")}</p>}
        <ul class="list" id="wnet-worker-list">
          {workers.map((w) => (
            <PairedWorker key={w.workerInstanceId} worker={w} clientId={clientId} project={project}
              onForgotten={() => keep(workers.filter((x) => x.workerInstanceId !== w.workerInstanceId))} />
          ))}
        </ul>
      </Panel>
      <Cloud project={project} />
      <Managed />
    </div>
  );
}
