import { useEffect, useRef, useState } from "preact/hooks";
import { assetUrl, invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { VideoTracking } from "./Tracking.jsx";
import { TrackAnalysis } from "./Behavior.jsx";

const TABS = [
  ["zones", () => t("zone-editor.zones")],
  ["tracking", () => t("tracking-activity.tracking")],
  ["review", () => t("tracks-view.review")],
  ["behavior", () => t("behavior-studio.behaviour")],
];

// The video with an SVG layer in the video's own pixel coordinates.
function Stage({ video, children, onPointer, onSize, onTime }) {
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
  }, [video.id]);

  function point(e) {
    const svg = e.currentTarget;
    const r = svg.getBoundingClientRect();
    if (!size || !r.width) return null;
    return { x: ((e.clientX - r.left) * size.width) / r.width, y: ((e.clientY - r.top) * size.height) / r.height };
  }

  return (
    <div class="media-playback">
      <div class="video-stage">
        <video class="video-stage-media" id="video-player" ref={media} src={assetUrl(video.path)} controls preload="auto" />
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

function ZonesTab({ project, group, video }) {
  const [zones, setZones] = useState([]);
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
      <Stage video={video} onPointer={onPointer}>
        {zones.map((z) => <rect key={z.id} class="zone-shape" data-zone-id={z.id} x={z.rect.x} y={z.rect.y} width={z.rect.width} height={z.rect.height} />)}
        {draft && <rect class="zone-shape zone-shape-draft" x={draft.x} y={draft.y} width={draft.width} height={draft.height} />}
      </Stage>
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

// The tracked points of the frame shown, over the playing video.
function ReviewTab({ project, group, video }) {
  const [points, setPoints] = useState([]);
  const [error, setError] = useState(null);
  const [track, setTrack] = useState(null);
  const fps = useRef(25);

  useEffect(() => {
    invoke("local_get_tracking_data", { projectId: project.id, groupId: group.id, videoId: video.id })
      .then(setTrack)
      .catch(setError);
  }, [video.id]);

  async function onTime(seconds) {
    const frameNum = Math.max(0, Math.round(seconds * fps.current));
    try {
      const reply = await invoke("local_get_zone_frame_overlay", {
        projectId: project.id, sourceVideoId: video.id, frameNum, frameCount: 1,
        zoneTracks: [{ zoneId: "arena", trackId: video.id }],
      });
      const list = Array.isArray(reply) ? reply : reply && Array.isArray(reply.points) ? reply.points : [];
      setPoints(list.filter((p) => p.frameNum === frameNum));
    } catch (err) {
      setError(err);
    }
  }

  function onSize(size, el) {
    const frames = track && track.frames;
    if (frames && size.duration > 0) fps.current = frames / size.duration;
    onTime(el.currentTime);
  }

  return (
    <div class="tracks-view">
      {track && <p class="notice" id="track-frames">{t("tracks-view.value0.tracked.frames", track.frames)}</p>}
      <Stage video={video} onTime={onTime} onSize={onSize}>
        {points.map((p, i) => <circle key={i} class="track-point" data-x={p.headX} data-y={p.headY} cx={p.bodyX ?? p.headX} cy={p.bodyY ?? p.headY} r="4" />)}
      </Stage>
      <Failure error={error} />
    </div>
  );
}

export function VideoPanel({ project, group, video }) {
  const [tab, setTab] = useState("zones");
  return (
    <section class="panel video-panel">
      <h2 class="panel-title" id="video-title">{video.filename}</h2>
      <div class="tabs">
        {TABS.map(([id, label]) => (
          <button key={id} class={`tab ${tab === id ? "is-active" : ""}`} data-tab={id} onClick={() => setTab(id)}>{label()}</button>
        ))}
      </div>
      {tab === "zones" && <ZonesTab project={project} group={group} video={video} />}
      {tab === "tracking" && <VideoTracking project={project} group={group} video={video} />}
      {tab === "review" && <ReviewTab project={project} group={group} video={video} />}
      {tab === "behavior" && <TrackAnalysis project={project} group={group} video={video} />}
    </section>
  );
}
