import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { assetUrl, invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { VideoTracking } from "./Tracking.jsx";
import { TrackAnalysis } from "./Behavior.jsx";
import { shownFrame, trackRows } from "../analysis.js";

const TABS = [
  ["zones", () => t("zone-editor.zones")],
  ["tracking", () => t("tracking-activity.tracking")],
  ["review", () => t("tracks-view.review")],
  ["behavior", () => t("behavior-studio.behaviour")],
];

// What the video element plays: the original, or the playable copy the
// program prepares for formats the engine cannot decode.
function usePlayback(project, group, video) {
  const [detail, setDetail] = useState(null);
  const [error, setError] = useState(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    let timer = null;
    const key = { projectId: project.id, groupId: group.id, videoId: video.id };
    // Asks again each second while the copy is being made.
    const step = (command) =>
      invoke(command, key)
        .then((d) => {
          if (!live) return;
          setDetail(d);
          if (d.playback_status === "preparing" || !d.playback_status) timer = setTimeout(() => step("local_get_video_detail"), 1000);
        })
        .catch((e) => live && setError(e));
    step(attempt ? "local_retry_video_playback" : "local_get_video_detail");
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [video.id, attempt]);
  const status = detail && detail.playback_status;
  const src = !detail ? null : status === "ready" && detail.playback_path ? detail.playback_path : status === "native" ? detail.path : null;
  return { detail, src, status, error, retry: () => setAttempt((n) => n + 1) };
}

function Playback({ playback, children }) {
  if (playback.error) return <Failure error={playback.error} />;
  if (playback.status === "failed")
    return (
      <div class="panel-row">
        <span class="notice notice-error">{t("media-playback.the.video.could.not.be.played")}</span>
        <button class="button button-secondary" onClick={playback.retry}>{t("media-playback.try.again")}</button>
      </div>
    );
  if (!playback.src) return <p class="notice" id="playback-preparing">{t("media-playback.preparing.the.video.for.playback")}</p>;
  return children;
}

// The video with an SVG layer in the video's own pixel coordinates.
function Stage({ video, src, children, onPointer, onSize, onTime }) {
  const media = useRef(null);
  const [size, setSize] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const el = media.current;
    if (!el) return undefined;
    const meta = () => {
      const s = { width: el.videoWidth, height: el.videoHeight, duration: el.duration };
      setSize(s);
      onSize && onSize(s, el);
    };
    const time = () => onTime && onTime(el.currentTime, el);
    el.addEventListener("loadedmetadata", meta);
    el.addEventListener("timeupdate", time);
    el.addEventListener("seeked", time);
    el.addEventListener("error", () => setFailed(true));
    return () => {
      el.removeEventListener("loadedmetadata", meta);
      el.removeEventListener("timeupdate", time);
      el.removeEventListener("seeked", time);
    };
  }, [video.id, src]);

  function point(e) {
    const svg = e.currentTarget;
    const r = svg.getBoundingClientRect();
    if (!size || !r.width) return null;
    return { x: ((e.clientX - r.left) * size.width) / r.width, y: ((e.clientY - r.top) * size.height) / r.height };
  }

  return (
    <div class="media-playback">
      <div class="video-stage">
        <video class="video-stage-media" id="video-player" ref={media} src={assetUrl(src)} controls preload="auto" />
        {size && (
          <svg class="video-stage-overlay" id="video-overlay" viewBox={`0 0 ${size.width} ${size.height}`} preserveAspectRatio="none"
            onPointerDown={(e) => onPointer && onPointer("down", point(e), e)}
            onPointerMove={(e) => onPointer && onPointer("move", point(e), e)}
            onPointerUp={(e) => onPointer && onPointer("up", point(e), e)}>
            {children}
          </svg>
        )}
      </div>
      {failed && <p class="notice notice-error">{t("media-playback.the.video.could.not.be.played")}</p>}
    </div>
  );
}

function ZonesTab({ project, group, video, playback }) {
  const [zones, setZones] = useState([]);
  useEffect(() => {
    const saved = playback.detail && Array.isArray(playback.detail.zones) ? playback.detail.zones.filter((z) => z.rect) : [];
    if (saved.length) setZones(saved);
  }, [playback.detail && playback.detail.id]);
  const [draft, setDraft] = useState(null);
  const [name, setName] = useState(t("zone-editor.arena"));
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState(null);
  const [widthCm, setWidthCm] = useState("");
  const start = useRef(null);

  function onPointer(kind, p) {
    if (!p) return;
    if (kind === "down") {
      start.current = p;
      setDraft({ x: p.x, y: p.y, width: 0, height: 0 });
    } else if (start.current) {
      const s = start.current;
      const r = { x: Math.min(s.x, p.x), y: Math.min(s.y, p.y), width: Math.abs(p.x - s.x), height: Math.abs(p.y - s.y) };
      setDraft(r);
      if (kind === "up") {
        start.current = null;
        if (r.width > 2 && r.height > 2) {
          setZones((z) => [...z, { id: `zone-${Date.now().toString(36)}-${z.length + 1}`, name, shape: "rect", rect: r }]);
        }
        setDraft(null);
        setSaved(false);
      }
    }
  }

  async function save() {
    setError(null);
    try {
      await invoke("local_set_video_zones", { projectId: project.id, groupId: group.id, videoId: video.id, zones });
      setSaved(true);
    } catch (err) {
      setError(err);
    }
  }

  async function calibrate() {
    setError(null);
    const arena = zones[0];
    const cm = Number(widthCm);
    if (!arena || !(cm > 0)) return;
    const ppc = arena.rect.width / cm;
    try {
      await invoke("local_set_calibration", {
        projectId: project.id,
        calibration: {
          arena_width_cm: cm, arena_height_cm: arena.rect.height / ppc, arena_width_px: arena.rect.width,
          arena_height_px: arena.rect.height, pixels_per_cm: ppc, unit: "cm", created_at: new Date().toISOString(),
        },
      });
      setSaved(true);
    } catch (err) {
      setError(err);
    }
  }

  return (
    <div class="zone-editor">
      <p class="notice">{t("zone-editor.drag.on.the.frame.to.draw.a.zone")}</p>
      <Playback playback={playback}>
      <Stage video={video} src={playback.src} onPointer={onPointer}>
        {zones.map((z) => <rect key={z.id} class="zone-shape" data-zone-id={z.id} x={z.rect.x} y={z.rect.y} width={z.rect.width} height={z.rect.height} />)}
        {draft && <rect class="zone-shape zone-shape-draft" x={draft.x} y={draft.y} width={draft.width} height={draft.height} />}
      </Stage>
      </Playback>
      <div class="panel-row">
        <input class="input" id="zone-name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <button class="button" id="zone-save" onClick={save} disabled={!zones.length}>{t("zone-editor.save.zones")}</button>
        <button class="button button-secondary" onClick={() => { setZones([]); setSaved(false); }}>{t("zone-editor.clear")}</button>
        {saved && <span class="notice" id="zone-saved">{t("zone-editor.saved")}</span>}
      </div>
      <div class="panel-row">
        <input class="input" id="calibration-width" value={widthCm} placeholder={t("zone-editor.arena.width.in.cm")} onInput={(e) => setWidthCm(e.currentTarget.value)} />
        <button class="button button-secondary" id="calibration-save" onClick={calibrate} disabled={!zones.length}>{t("zone-editor.calibrate.from.the.first.zone")}</button>
      </div>
      <Failure error={error} />
    </div>
  );
}

// The tracked point of the frame shown, over the playing video.
function ReviewTab({ project, group, video, playback }) {
  const [rows, setRows] = useState(null);
  const [error, setError] = useState(null);

  useEffect(() => {
    invoke("local_get_tracking_data", { projectId: project.id, groupId: group.id, videoId: video.id })
      .then((data) => (data.frames > 0 ? invoke("local_read_tracking_file", { filePath: data.file_path }) : ""))
      .then((text) => setRows(trackRows(text)))
      .catch(setError);
  }, [video.id]);

  // The frame shown, from the playing time.
  const [clock, setClock] = useState({ time: 0, duration: 0 });
  const last = useMemo(() => {
    let top = -1;
    if (rows) for (const k of rows.keys()) top = Math.max(top, k);
    return top + 1;
  }, [rows]);
  const frame = shownFrame(clock.time, clock.duration, last);
  const onSize = (size, el) => setClock({ time: el.currentTime, duration: size.duration });
  const onTime = (seconds, el) => setClock({ time: seconds, duration: el.duration });
  const point = rows && rows.get(frame);
  return (
    <div class="tracks-view">
      {rows && <p class="notice" id="track-frames">{t("tracks-view.value0.tracked.frames", rows.size)}</p>}
      {rows && rows.size === 0 && <p class="notice">{t("tracking-activity.not.tracked.yet")}</p>}
      <Playback playback={playback}>
        <Stage video={video} src={playback.src} onSize={onSize} onTime={onTime}>
          {point && <circle class="track-point" id="track-point" data-frame={frame} cx={point.x} cy={point.y} r="4" />}
        </Stage>
      </Playback>
      <Failure error={error} />
    </div>
  );
}

export function VideoPanel({ project, group, video }) {
  const [tab, setTab] = useState("zones");
  const playback = usePlayback(project, group, video);
  return (
    <section class="panel video-panel">
      <h2 class="panel-title" id="video-title">{video.filename}</h2>
      <div class="tabs">
        {TABS.map(([id, label]) => (
          <button key={id} class={`tab ${tab === id ? "is-active" : ""}`} data-tab={id} onClick={() => setTab(id)}>{label()}</button>
        ))}
      </div>
      {tab === "zones" && <ZonesTab project={project} group={group} video={video} playback={playback} />}
      {tab === "tracking" && <VideoTracking project={project} group={group} video={video} />}
      {tab === "review" && <ReviewTab project={project} group={group} video={video} playback={playback} />}
      {tab === "behavior" && <TrackAnalysis project={project} group={group} video={video} />}
    </section>
  );
}
