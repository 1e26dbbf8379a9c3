import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { readRelayFrame } from "../relayFrame.js";
import { Area, Button, Field, Outcome, Panel, Value, parseJson, usePoll, useRun } from "./kit.jsx";
import { useProjectPick } from "./ProjectPick.jsx";

function Cameras() {
  const [state, run] = useRun();
  useEffect(() => { run("local_list_cameras", {}); }, []);
  return (
    <Panel id="cameras" title={t("capture-panel.cameras")}>
      <div class="panel-row"><Button id="cameras-find" secondary label={t("capture-panel.find.cameras")} onClick={() => run("local_list_cameras", {})} /></div>
      <Outcome state={state} id="cameras-list" />
    </Panel>
  );
}

function NewStream({ pick, onMade }) {
  const [camera, setCamera] = useState("0");
  const [name, setName] = useState("");
  const [width, setWidth] = useState("");
  const [height, setHeight] = useState("");
  const [fps, setFps] = useState("");
  const [state, run] = useRun();
  const number = (v) => (v.trim() === "" ? undefined : Number(v));
  async function create() {
    const r = await run("local_create_stream", {
      projectId: pick.projectId, groupId: pick.groupId, cameraIndex: Number(camera), name,
      captureWidth: number(width), captureHeight: number(height), captureFps: number(fps),
    });
    if (!r.error) onMade();
  }
  return (
    <Panel id="stream-new" title={t("capture-panel.new.stream")}>
      {pick.picker}
      <div class="panel-row">
        <Field id="stream-camera" label={t("capture-panel.camera.index")} value={camera} onInput={setCamera} type="number" />
        <Field id="stream-name" label={t("capture-panel.stream.name")} value={name} onInput={setName} />
        <Field id="stream-width" label={t("capture-panel.width")} value={width} onInput={setWidth} type="number" />
        <Field id="stream-height" label={t("capture-panel.height")} value={height} onInput={setHeight} type="number" />
        <Field id="stream-fps" label={t("capture-panel.frame.rate")} value={fps} onInput={setFps} type="number" />
        <Button id="stream-create" label={t("capture-panel.create.stream")} disabled={!pick.groupId || !name} onClick={create} />
      </div>
      <Outcome state={state} id="stream-created" />
    </Panel>
  );
}

// The stream's own preview as its capture feed serves it.
function FeedPreview({ row }) {
  const url = row.mjpeg_url || row.frame_url;
  if (!url || row.status !== "streaming") return null;
  return <img class="stream-preview" data-stream-preview={row.id} src={url} alt={row.name} />;
}

const LIVE_KEYS = ["status", "camera_connection_state", "fps", "frames", "dropped_frames", "capture_gap_count",
  "camera_disconnect_count", "camera_reconnect_attempts", "recording_state", "recorded_frames", "recording_duration_seconds",
  "recording_file_size_mb", "recording_fault", "tracking_state", "tracking_status", "tracking_message",
  "tracking_fish_found", "tracking_processed_frames", "tracking_live_lag_ms", "tracking_live_coverage_percent", "error"];

function StreamRow({ row, reload }) {
  const [state, run] = useRun();
  const [rename, setRename] = useState(row.name);
  const [fields, setFields] = useState('{"experiment_scenario_id": "adult_tank_top", "detector_profile_id": "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top"}');
  const [arena, setArena] = useState("");
  const [fieldError, setFieldError] = useState(null);
  const act = async (command, extra = {}) => {
    await run(command, { streamId: row.id, ...extra });
    reload();
  };
  function track() {
    const f = parseJson(fields);
    const z = arena.trim() ? parseJson(arena) : { value: undefined };
    setFieldError(f.error || z.error || null);
    if (f.error || z.error) return;
    act("local_start_tracking", { scenarioTaskFields: f.value, zone: z.value });
  }
  const live = Object.fromEntries(LIVE_KEYS.filter((k) => row[k] !== undefined && row[k] !== null).map((k) => [k, row[k]]));
  return (
    <li class="stream" data-stream-id={row.id} data-stream-name={row.name} data-status={row.status} data-recording={row.recording_state} data-tracking={row.tracking_state}>
      <h3 class="stream-name">{row.name}</h3>
      <div class="stream-body">
        <FeedPreview row={row} />
        <Value value={live} id={"stream-live-" + row.id} />
      </div>
      <div class="panel-row">
        <Button act="stream-start" label={t("capture-panel.start")} onClick={() => act("local_start_stream")} />
        <Button act="stream-stop" secondary label={t("capture-panel.stop")} onClick={() => act("local_stop_stream")} />
        <Field id={"stream-rename-name-" + row.id} label={t("capture-panel.stream.name")} value={rename} onInput={setRename} />
        <Button act="stream-rename" secondary label={t("capture-panel.rename")} onClick={() => act("local_rename_stream", { name: rename })} />
        <Button act="stream-delete" secondary label={t("capture-panel.delete")} onClick={() => act("local_delete_stream")} />
      </div>
      <div class="panel-row">
        <Button act="recording-start" label={t("capture-panel.start.recording")} onClick={() => act("local_start_recording")} />
        <Button act="recording-pause" secondary label={t("capture-panel.pause")} onClick={() => act("local_pause_recording")} />
        <Button act="recording-resume" secondary label={t("capture-panel.resume")} onClick={() => act("local_resume_recording")} />
        <Button act="recording-stop" secondary label={t("capture-panel.stop.recording")} onClick={() => act("local_stop_recording")} />
      </div>
      <div class="panel-row">
        <Area id={"tracking-fields-" + row.id} label={t("capture-panel.tracking.fields")} value={fields} onInput={setFields} rows={2} />
        <Area id={"tracking-arena-" + row.id} label={t("capture-panel.arena")} value={arena} onInput={setArena} rows={2} />
        <Button act="live-tracking-start" label={t("capture-panel.start.tracking")} onClick={track} />
        <Button act="live-tracking-pause" secondary label={t("capture-panel.pause")} onClick={() => act("local_pause_tracking")} />
        <Button act="live-tracking-resume" secondary label={t("capture-panel.resume")} onClick={() => act("local_resume_tracking")} />
        <Button act="live-tracking-stop" secondary label={t("capture-panel.stop.tracking")} onClick={() => act("local_stop_tracking")} />
      </div>
      <Failure error={fieldError} />
      <Outcome state={state} id={"stream-outcome-" + row.id} />
    </li>
  );
}

// System usage as the sampler reports it; each core's load as a bar.
function Resources() {
  const stats = usePoll(() => invoke("get_resource_stats", {}), 2000, []);
  const v = stats.value || {};
  const cores = Array.isArray(v.per_core_percent) ? v.per_core_percent : [];
  const scalars = Object.fromEntries(Object.entries(v).filter(([, x]) => x === null || typeof x !== "object"));
  return (
    <Panel id="resources" title={t("capture-panel.resource.use")}>
      <Failure error={stats.error} />
      {cores.length > 0 && (
        <svg class="chart chart-cores" viewBox={`0 0 ${cores.length * 12} 50`} width={Math.min(600, cores.length * 24)} height="60">
          {cores.map((c, i) => (
            <rect key={i} class="chart-bar" data-core={i} x={i * 12 + 1} y={50 - Math.max(0, Math.min(100, c)) / 2} width="10" height={Math.max(0, Math.min(100, c)) / 2} />
          ))}
        </svg>
      )}
      <Value value={stats.value ? scalars : undefined} id="resource-stats" />
    </Panel>
  );
}

function withoutAddress(value) {
  if (!value || typeof value !== "object") return value;
  const { ws_url, ...rest } = value;
  return rest;
}

// The local frame relay: the frame server's newest frame and its telemetry.
function RelayPreview() {
  const [camera, setCamera] = useState("0");
  const [state, run] = useRun();
  const [frame, setFrame] = useState(null);
  const [telemetry, setTelemetry] = useState(null);
  const socket = useRef(null);
  const url = useRef("");
  const close = () => {
    if (socket.current) socket.current.close();
    socket.current = null;
    if (url.current) URL.revokeObjectURL(url.current);
    url.current = "";
  };
  useEffect(() => close, []);
  async function start() {
    close();
    const r = await run("start_local_stream", { cameraIndex: Number(camera) });
    if (r.error || !r.value || !r.value.ws_url) return;
    const ws = new WebSocket(r.value.ws_url);
    ws.binaryType = "arraybuffer";
    ws.onmessage = (e) => {
      if (typeof e.data === "string") return;
      const f = readRelayFrame(e.data);
      if (!f) return;
      if (f.kind === 1 && f.second.length) {
        const next = URL.createObjectURL(new Blob([f.second], { type: "image/jpeg" }));
        if (url.current) URL.revokeObjectURL(url.current);
        url.current = next;
        setFrame({ src: next, meta: f.meta });
      } else if (f.meta) {
        setTelemetry(f.meta);
      }
    };
    socket.current = ws;
  }
  async function stop() {
    close();
    setFrame(null);
    await run("stop_local_stream", {});
  }
  return (
    <Panel id="relay" title={t("capture-panel.live.preview")}>
      <div class="panel-row">
        <Field id="relay-camera" label={t("capture-panel.camera.index")} value={camera} onInput={setCamera} type="number" />
        <Button id="relay-start" label={t("capture-panel.start.preview")} onClick={start} />
        <Button id="relay-stop" secondary label={t("capture-panel.stop.preview")} onClick={stop} />
      </div>
      {/* The relay's address carries its per-run token: it stays out of sight. */}
      <Outcome state={{ ...state, value: withoutAddress(state.value) }} id="relay-outcome" />
      {frame && (
        <div class="stream-body">
          <img class="stream-preview" id="relay-frame" src={frame.src} alt="" data-frame={frame.meta ? frame.meta.frame : ""} />
          <Value value={frame.meta || undefined} id="relay-frame-meta" />
        </div>
      )}
      {telemetry && <Value value={telemetry} id="relay-telemetry" />}
    </Panel>
  );
}

// A new take's outline for the chosen project and group; the user fills in the cameras' files.
function takeOutline(projectId, groupId) {
  return JSON.stringify({
    takeId: "take-" + Date.now(), experimentId: projectId, groupId, masterCameraId: "cam-a",
    streams: [{ cameraId: "cam-a", path: "" }, { cameraId: "cam-b", path: "" }],
    sync: { flashRoiByCameraId: { "cam-a": { x: 0, y: 0, width: 32, height: 32 }, "cam-b": { x: 0, y: 0, width: 32, height: 32 } } },
  }, null, 1);
}

// Multi-view takes: the cameras' files, the master camera and the flash regions.
function Takes({ pick }) {
  const [take, setTake] = useState("");
  const [list, runList] = useRun();
  const [state, run] = useRun();
  const [offsets, runOffsets] = useRun();
  const reload = () => pick.projectId && runList("local_list_multiview_takes", { projectId: pick.projectId });
  useEffect(() => { reload(); setTake(takeOutline(pick.projectId, pick.groupId)); }, [pick.projectId, pick.groupId]);
  const takes = Array.isArray(list.value) ? list.value : [];
  return (
    <Panel id="takes" title={t("capture-panel.multi.view.takes")}>
      <Area id="take-json" label={t("capture-panel.take")} value={take} onInput={setTake} rows={4} />
      <div class="panel-row">
        <Button id="take-save" label={t("capture-panel.save.take")} disabled={!pick.projectId}
          onClick={async () => { await run("local_save_multiview_take", { projectId: pick.projectId, takeJson: take }); reload(); }} />
        <Button id="take-offsets" secondary label={t("capture-panel.estimate.offsets")}
          onClick={() => runOffsets("local_estimate_multiview_stream_offsets", { takeJson: take })} />
      </div>
      <Outcome state={state} id="take-saved" />
      <Outcome state={offsets} id="take-offsets-result" />
      <Failure error={list.error} />
      <ul class="list" id="take-list">
        {takes.map((k, i) => (
          <li key={k.take_id || i} class="list-item" data-take-id={k.take_id}>
            <span>{k.take_id}</span>
            <span class="list-item-meta">{k.updated_at}</span>
            <Button secondary act="take-use" label={t("capture-panel.use")} onClick={() => setTake(k.payload_json || "")} />
            <Button secondary act="take-delete" label={t("capture-panel.delete")} onClick={async () => { await run("local_delete_multiview_take", { takeId: k.take_id }); reload(); }} />
          </li>
        ))}
      </ul>
    </Panel>
  );
}

export function StreamsView({ project }) {
  const pick = useProjectPick(project, true);
  const [tick, setTick] = useState(0);
  const streams = usePoll(() => invoke("local_list_streams", {}), 1000, [tick]);
  const rows = Array.isArray(streams.value) ? streams.value : [];
  const reload = () => setTick((n) => n + 1);
  return (
    <div class="families-view" id="streams-view">
      <Cameras />
      <NewStream pick={pick} onMade={reload} />
      <Panel id="streams" title={t("capture-panel.streams")}>
        <Failure error={streams.error} />
        {rows.length === 0 && <p class="notice">{t("capture-panel.no.streams")}</p>}
        <ul class="list" id="stream-list">{rows.map((r) => <StreamRow key={r.id} row={r} reload={reload} />)}</ul>
      </Panel>
      <RelayPreview />
      <Resources />
      <Takes pick={pick} />
    </div>
  );
}
