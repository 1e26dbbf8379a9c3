import { useEffect, useRef, useState } from "preact/hooks";
import { assetUrl, invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { VideoTracking, projectScenario } from "./Tracking.jsx";
import { TrackAnalysis } from "./Behavior.jsx";
import { ReviewPlayer } from "./ReviewPlayer.jsx";
import { Playback, Stage, ZoneShape } from "./stage.jsx";
import { TrajectoryExport } from "./Exports.jsx";
import { Confirm, VideoDetails } from "./Records.jsx";
import { keepPlace, takeRestoredTab } from "../place.js";
import { arenaAuditFinding, arenaConfirmation, auditAnimalCount, auditRect, arenaOf, arenaRect, calibrationFrom, isConfirmed, isWell, percentCircle, percentRect, plateWells, videoFileMissing, watchFrameSize, zoneBounds } from "../setup.js";

const TABS = [
  ["zones", () => t("zone-editor.zones")],
  ["tracking", () => t("tracking-activity.tracking")],
  ["review", () => t("tracks-view.review")],
  ["behavior", () => t("behavior-studio.behaviour")],
  ["details", () => t("project-workspace.details")],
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

// The frame size of the playable file, read once from its metadata.
function useFrameSize(src) {
  const [size, setSize] = useState(null);
  useEffect(() => {
    if (!src) return undefined;
    const el = document.createElement("video");
    el.preload = "metadata";
    const unwatch = watchFrameSize(el, setSize);
    el.src = assetUrl(src);
    return () => {
      unwatch();
      el.removeAttribute("src");
      el.load();
    };
  }, [src]);
  return size;
}

const newId = (n) => `zone-${Date.now().toString(36)}-${n}`;
const fmt = (v) => (Number.isFinite(v) ? (Math.round(v * 100) / 100).toString() : "");

function ZonesTab({ project, group, video, playback, savedZones, onZones, calibration, onCalibration }) {
  // The zones as last saved (this visit's save included), once the video is known.
  const [zones, setZones] = useState([]);
  useEffect(() => {
    setZones((savedZones || []).filter((z) => zoneBounds(z)));
  }, [playback.detail && playback.detail.id]);
  const [draft, setDraft] = useState(null);
  const [shape, setShape] = useState("rect");
  const [name, setName] = useState(t("zone-editor.arena"));
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState(null);
  const [message, setMessage] = useState(null);
  const [widthCm, setWidthCm] = useState("");
  const [heightCm, setHeightCm] = useState("");
  const [rows, setRows] = useState("4");
  const [columns, setColumns] = useState("6");
  const start = useRef(null);
  const size = useRef(null);

  function geometry(p) {
    const s = start.current;
    if (shape === "circle") return { circle: percentCircle(s, p, size.current) };
    return { rect: percentRect(s, p, size.current) };
  }
  function onPointer(kind, p) {
    if (kind === "cancel") {
      start.current = null;
      setDraft(null);
      return;
    }
    if (!p) return;
    if (kind === "down") {
      start.current = p;
      setDraft(null);
    } else if (start.current) {
      const g = geometry(p);
      const zone = { id: "draft", name, shape: shape === "circle" ? "circle" : "rect", rect: null, circle: null, points: null, ...g };
      if (kind === "move") setDraft(zone);
      if (kind === "up") {
        start.current = null;
        setDraft(null);
        const b = zoneBounds(zone);
        if (b && b.width > 0.5 && b.height > 0.5) {
          setZones((z) => {
            if (shape !== "plate") return [...z, { ...zone, id: newId(z.length + 1) }];
            const r = Math.max(1, Math.min(26, Number(rows) || 1)), c = Math.max(1, Math.min(50, Number(columns) || 1));
            return [...z.filter((x) => !isWell(x)), ...plateWells(zone.rect, r, c)];
          });
          setSaved(false);
        }
      }
    }
  }

  async function save() {
    setError(null);
    try {
      await invoke("local_set_video_zones", { projectId: project.id, groupId: group.id, videoId: video.id, zones });
      setSaved(true);
      onZones && onZones(zones);
    } catch (err) {
      setError(err);
    }
  }

  async function calibrate() {
    setError(null);
    setMessage(null);
    const arena = arenaOf(zones);
    if (!arena || !size.current) return setMessage(t("zone-editor.draw.the.arena.first"));
    const b = zoneBounds(arena);
    const wpx = (b.width * size.current.width) / 100, hpx = (b.height * size.current.height) / 100;
    const made = calibrationFrom(widthCm, heightCm === "" ? String((Number(widthCm) * hpx) / wpx) : heightCm, wpx, hpx);
    if (made.error) return setMessage(t(made.error));
    try {
      await invoke("local_set_calibration", { projectId: project.id, calibration: made.calibration });
      // The project holds one calibration: an earlier one is replaced for every video.
      const before = calibration && Number(calibration.pixels_per_cm) > 0 ? Number(calibration.pixels_per_cm) : null;
      setReplaced(before !== null && before !== made.calibration.pixels_per_cm ? before : null);
      onCalibration && onCalibration(made.calibration);
    } catch (err) {
      setError(err);
    }
  }

  // The arena checked against the video by the program, then confirmed.
  const [audit, setAudit] = useState(null);
  const [auditError, setAuditError] = useState(null);
  const verdict = useRef(null);
  async function checkArena() {
    setError(null);
    setAudit(null);
    setAuditError(null);
    const a = arenaOf(zones);
    if (!a || !playback.detail) return setMessage(t("zone-editor.draw.the.arena.first"));
    try {
      // The counts as they are now: the tracking tab may have set them since the video opened.
      const key = { projectId: project.id, groupId: group.id, videoId: video.id };
      const [detail, groups, scenario] = await Promise.all([
        invoke("local_get_video_detail", key), invoke("local_list_groups", { projectId: project.id }), projectScenario(project),
      ]);
      const g = (groups || []).find((x) => x.id === group.id);
      const animals = auditAnimalCount({
        videoAnimals: detail && detail.expected_animal_count, groupAnimals: g && g.expected_animal_count,
        scenario, wells: zones.filter(isWell).length,
      });
      const args = { videoPath: playback.detail.path, arenaRect: auditRect(a, size.current) };
      if (animals) args.expectedAnimalCount = animals;
      setAudit(await invoke("local_audit_video_arena", args, { holdsWindow: true }));
    } catch (err) {
      setAuditError(err);
    }
  }
  // The verdict comes below the button the researcher just pressed, often
  // past the window's bottom edge: brought into view.
  useEffect(() => {
    if ((audit || auditError) && verdict.current) verdict.current.scrollIntoView({ block: "nearest" });
  }, [audit, auditError]);
  function confirmArena() {
    const a = arenaOf(zones);
    if (!a || !size.current) return;
    const record = arenaConfirmation(a, size.current);
    setZones((z) => z.map((x) => (x.id === a.id ? { ...x, arena_validation: record } : x)));
    setSaved(false);
  }

  // Zones kept for the whole group or project, for videos without their own.
  const [scope, setScope] = useState(null);
  async function saveScope(kind) {
    setError(null);
    setScope(null);
    try {
      if (kind === "group") await invoke("local_set_group_zones", { projectId: project.id, groupId: group.id, zones });
      else await invoke("local_set_project_zones", { projectId: project.id, zones });
      setScope({ kind, saved: zones.length });
    } catch (err) {
      setError(err);
    }
  }
  async function loadScope(kind) {
    setError(null);
    setScope(null);
    try {
      const read = kind === "group" ? await invoke("local_get_group_zones", { projectId: project.id, groupId: group.id })
        : await invoke("local_get_project_zones", { projectId: project.id });
      const list = (Array.isArray(read) ? read : []).filter((z) => zoneBounds(z));
      setZones(list);
      setSaved(false);
      setScope({ kind, loaded: list.length });
    } catch (err) {
      setError(err);
    }
  }
  const [uncalibrating, setUncalibrating] = useState(false);
  const [replaced, setReplaced] = useState(null);
  async function uncalibrate() {
    setUncalibrating(false);
    setError(null);
    try {
      await invoke("local_delete_calibration", { projectId: project.id });
      onCalibration && onCalibration(null);
    } catch (err) {
      setError(err);
    }
  }

  const remove = (id) => {
    setZones((z) => z.filter((x) => x.id !== id));
    setSaved(false);
  };
  const rename = (id, value) => {
    setZones((z) => z.map((x) => (x.id === id ? { ...x, name: value } : x)));
    setSaved(false);
  };
  const wells = zones.filter(isWell);
  const plain = zones.filter((z) => !isWell(z));
  const arena = arenaOf(zones);
  const finding = audit && arenaAuditFinding(audit);
  return (
    <div class="zone-editor">
      <p class="notice">{t("zone-editor.drag.on.the.frame.to.draw.a.zone")}</p>
      <div class="panel-row">
        <select class="select" id="zone-shape" value={shape} onChange={(e) => setShape(e.currentTarget.value)}>
          <option value="rect">{t("zone-editor.rectangle")}</option>
          <option value="circle">{t("zone-editor.circle.from.its.centre")}</option>
          <option value="plate">{t("zone-editor.plate.wells")}</option>
        </select>
        {shape === "plate" ? (
          <span class="panel-row">
            <input class="input input-short" id="plate-rows" value={rows} onInput={(e) => setRows(e.currentTarget.value)} aria-label={t("zone-editor.rows")} />
            <span class="notice">×</span>
            <input class="input input-short" id="plate-columns" value={columns} onInput={(e) => setColumns(e.currentTarget.value)} aria-label={t("zone-editor.columns")} />
          </span>
        ) : (
          <input class="input" id="zone-name" value={name} onInput={(e) => setName(e.currentTarget.value)} aria-label={t("zone-editor.zone.name")} />
        )}
      </div>
      <Playback playback={playback}>
        <Stage video={video} src={playback.src} onPointer={onPointer} onSize={(s) => (size.current = s)}>
          {({ size: s }) => (
            <g>
              {zones.map((z) => <ZoneShape key={z.id} zone={z} size={s} id={z.id} className={arena && z.id === arena.id ? "zone-shape-arena" : ""} />)}
              {draft && <ZoneShape zone={draft} size={s} className="zone-shape-draft" />}
            </g>
          )}
        </Stage>
      </Playback>
      {plain.length > 0 && (
        <table class="table" id="zone-table">
          <thead><tr><th>{t("zone-editor.zone.name")}</th><th>{t("zone-editor.shape")}</th><th>{t("zone-editor.position.and.size")}</th><th>{t("zone-editor.use")}</th><th /></tr></thead>
          <tbody>
            {plain.map((z) => {
              const b = zoneBounds(z);
              return (
                <tr key={z.id} data-zone-id={z.id}>
                  <td><input class="input" value={z.name} onInput={(e) => rename(z.id, e.currentTarget.value)} /></td>
                  <td>{z.circle ? t("zone-editor.circle") : t("zone-editor.rectangle")}</td>
                  <td>{z.circle ? t("zone-editor.centre.value0.value1.radius.value2", fmt(z.circle.x), fmt(z.circle.y), fmt(z.circle.radius)) :
                    t("zone-editor.value0.value1.value2.value3", fmt(b.x), fmt(b.y), fmt(b.width), fmt(b.height))}</td>
                  <td>{arena && z.id === arena.id ? (isConfirmed(z) ? t("zone-editor.tracking.arena.confirmed") : t("zone-editor.tracking.arena")) : t("zone-editor.counted.zone")}</td>
                  <td><button class="button button-secondary" onClick={() => remove(z.id)}>{t("zone-editor.remove")}</button></td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {arena && (
        <div class="panel-row" id="arena-review">
          <button class="button button-secondary" id="arena-check" onClick={checkArena}>{t("zone-editor.check.the.arena.over.the.video")}</button>
          <button class="button button-secondary" id="arena-confirm" onClick={confirmArena} disabled={isConfirmed(arena)}>{t("zone-editor.i.watched.the.video.the.arena.holds")}</button>
          {audit && (
            <span ref={verdict} class={`notice ${finding === "inside" ? "" : "notice-warning"}`} id="arena-audit" data-status={audit.status} data-finding={finding}>
              {finding === "inside" ? t("zone-editor.the.check.found.the.animals.inside.the.arena")
                : finding === "outside" ? t("zone-editor.the.check.found.motion.outside.the.arena")
                : finding === "none" ? t("zone-editor.the.check.saw.no.moving.animals")
                : t("zone-editor.the.check.found.animals.across.the.arena.s.edge.value0.value1.value2.value3",
                  ...["x", "y", "width", "height"].map((k) => fmt(Number((audit.suggested_rect_percent || {})[k]))))}
            </span>
          )}
          {auditError && <div ref={verdict} id="arena-audit-error"><Failure error={auditError} /></div>}
        </div>
      )}
      {wells.length > 0 && <p class="notice" id="zone-wells">{t("zone-editor.value0.plate.wells", wells.length)}</p>}
      <div class="panel-row">
        <button class="button" id="zone-save" onClick={save}>{t("zone-editor.save.zones")}</button>
        <button class="button button-secondary" id="zone-clear" onClick={() => { setZones([]); setSaved(false); }}>{t("zone-editor.clear")}</button>
        {saved && <span class="notice" id="zone-saved">{t("zone-editor.saved")}</span>}
      </div>
      <div class="panel-row" id="zone-scopes">
        <button class="button button-secondary" id="zone-save-group" onClick={() => saveScope("group")}>{t("zone-editor.save.for.the.group")}</button>
        <button class="button button-secondary" id="zone-save-project" onClick={() => saveScope("project")}>{t("zone-editor.save.for.the.project")}</button>
        <button class="button button-secondary" id="zone-load-group" onClick={() => loadScope("group")}>{t("zone-editor.use.the.group.s.zones")}</button>
        <button class="button button-secondary" id="zone-load-project" onClick={() => loadScope("project")}>{t("zone-editor.use.the.project.s.zones")}</button>
      </div>
      {scope && (
        <p class="notice" id="zone-scope-message" data-scope={scope.kind}>
          {scope.loaded !== undefined
            ? t(`zone-editor.value0.zones.read.from.the.${scope.kind}`, scope.loaded)
            : t(`zone-editor.value0.zones.saved.for.the.${scope.kind}`, scope.saved)}
        </p>
      )}
      <h3 class="panel-title">{t("zone-editor.calibration")}</h3>
      <p class="notice" id="calibration-saved">
        {calibration && Number(calibration.pixels_per_cm) > 0
          ? t("zone-editor.saved.calibration.value0.px.per.cm.arena.value1.value2.cm", fmt(Number(calibration.pixels_per_cm)), fmt(Number(calibration.arena_width_cm)), fmt(Number(calibration.arena_height_cm)))
          : t("zone-editor.no.calibration.saved.figures.are.in.pixels")}
      </p>
      <p class="notice" id="calibration-scope">{t("zone-editor.the.calibration.is.the.project.s.it.scales.every.video")}</p>
      {replaced !== null && <p class="notice notice-warning" id="calibration-replaced">{t("zone-editor.it.replaced.the.project.s.calibration.of.value0.px.per.cm", fmt(replaced))}</p>}
      <div class="panel-row">
        <input class="input" id="calibration-width" value={widthCm} placeholder={t("zone-editor.arena.width.in.cm")} onInput={(e) => setWidthCm(e.currentTarget.value)} />
        <input class="input" id="calibration-height" value={heightCm} placeholder={t("zone-editor.arena.height.in.cm")} onInput={(e) => setHeightCm(e.currentTarget.value)} />
        <button class="button button-secondary" id="calibration-save" onClick={calibrate}>{t("zone-editor.calibrate.from.the.arena")}</button>
        {calibration && <button class="button button-secondary" id="calibration-delete" onClick={() => setUncalibrating(true)}>{t("zone-editor.remove.the.calibration")}</button>}
      </div>
      {uncalibrating && <Confirm id="calibration-confirm" text={t("zone-editor.remove.the.calibration.figures.go.back.to.pixels")} onYes={uncalibrate} onNo={() => setUncalibrating(false)} />}
      {message && <p class="notice notice-error" id="calibration-message">{message}</p>}
      <Failure error={error} />
    </div>
  );
}

export function VideoPanel({ project, group, video, onChanged }) {
  const [tab, setTab] = useState(() => takeRestoredTab(video.id) || "zones");
  useEffect(() => keepPlace({ tab: { videoId: video.id, tab } }), [tab]);
  const playback = usePlayback(project, group, video);
  const frameSize = useFrameSize(playback.src);
  const [zones, setZones] = useState(null);
  const [calibration, setCalibration] = useState(null);
  useEffect(() => {
    invoke("local_get_calibration", { projectId: project.id }).then(setCalibration).catch(() => setCalibration(null));
  }, [project.id]);
  const detailZones = playback.detail && Array.isArray(playback.detail.zones) ? playback.detail.zones : [];
  const shownZones = zones || detailZones;
  return (
    <section class="panel video-panel">
      <h2 class="panel-title" id="video-title">{video.filename}</h2>
      {videoFileMissing(video) && <p class="notice notice-error" id="video-missing">{t("video-library-modal.the.video.file.is.missing.value0", video.path)}</p>}
      <div class="tabs">
        {TABS.map(([id, label]) => (
          <button key={id} class={`tab ${tab === id ? "is-active" : ""}`} data-tab={id} onClick={() => setTab(id)}>{label()}</button>
        ))}
      </div>
      {tab === "zones" && <ZonesTab project={project} group={group} video={video} playback={playback} savedZones={shownZones} onZones={setZones}
        calibration={calibration} onCalibration={setCalibration} />}
      {tab === "tracking" && <VideoTracking project={project} group={group} video={video} zones={shownZones} detail={playback.detail} />}
      {tab === "review" && <ReviewPlayer project={project} group={group} video={video} playback={playback} zones={shownZones} />}
      {tab === "review" && <TrajectoryExport project={project} group={group} video={video} calibration={calibration} frameSize={frameSize} />}
      {tab === "behavior" && <TrackAnalysis project={project} group={group} video={video} calibration={calibration} />}
      {tab === "details" && <VideoDetails project={project} group={group} video={video} detail={playback.detail} onChanged={onChanged} frameSize={frameSize} calibration={calibration} />}
    </section>
  );
}
