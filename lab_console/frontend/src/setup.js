// The tracking set-up as plain values: what each scenario needs, the task the
// tracker gets from the drawn zones, and the checks the page makes before a
// job may start.

// Zone geometry is kept in percent of the video frame; circles have their
// radius in percent of the frame's shorter side, as the trackers read it.

import { keyPart } from "./i18n.js";

// What each recording scenario needs before a job can start.
export const SCENARIOS = {
  fry_plate_top: { detector: "zorvela-fry-plate-pose-v57", wells: true, minAnimals: 1, maxAnimals: 1, perWell: true },
  // The tank detectors are validated for one adult fish per arena.
  adult_tank_top: { detector: "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top", wells: false, minAnimals: 1, maxAnimals: 1 },
  adult_tank_side: { detector: "zorvela-zezivo-duridaze-rozi-v2-adult-side", wells: false, minAnimals: 1, maxAnimals: 1 },
  // The shoal lane tracks only inside an arena the researcher confirmed.
  adult_dedor_side: { detector: "zorvela-adult-shoal-side-v1", wells: false, minAnimals: 2, maxAnimals: 100, confirmedArena: true },
};
export const SCENARIO_IDS = Object.keys(SCENARIOS);

const round = (v) => Math.round(v * 1000) / 1000;

// A rectangle dragged in frame pixels, in percent of the frame, cut to it.
export function percentRect(a, b, size) {
  const clamp = (v, max) => Math.max(0, Math.min(max, v));
  const x0 = clamp(Math.min(a.x, b.x), size.width), x1 = clamp(Math.max(a.x, b.x), size.width);
  const y0 = clamp(Math.min(a.y, b.y), size.height), y1 = clamp(Math.max(a.y, b.y), size.height);
  return {
    x: round((100 * x0) / size.width), y: round((100 * y0) / size.height),
    width: round((100 * (x1 - x0)) / size.width), height: round((100 * (y1 - y0)) / size.height),
  };
}

// A circle dragged from its centre, in percent (radius of the shorter side).
export function percentCircle(centre, edge, size) {
  const short = Math.min(size.width, size.height);
  const cx = Math.max(0, Math.min(size.width, centre.x)), cy = Math.max(0, Math.min(size.height, centre.y));
  const r = Math.hypot(edge.x - centre.x, edge.y - centre.y);
  return { x: round((100 * cx) / size.width), y: round((100 * cy) / size.height), radius: round((100 * r) / short) };
}

// A zone's outline in frame pixels: {kind: "rect"|"circle"|"polygon", ...}.
export function zonePixels(zone, size) {
  const sx = size.width / 100, sy = size.height / 100, sr = Math.min(size.width, size.height) / 100;
  if (zone.circle) return { kind: "circle", cx: zone.circle.x * sx, cy: zone.circle.y * sy, r: zone.circle.radius * sr };
  if (Array.isArray(zone.points) && zone.points.length >= 3)
    return { kind: "polygon", points: zone.points.map((p) => [p.x * sx, p.y * sy]) };
  if (zone.rect) return { kind: "rect", x: zone.rect.x * sx, y: zone.rect.y * sy, width: zone.rect.width * sx, height: zone.rect.height * sy };
  return null;
}

// The bounding rectangle of a zone in percent.
export function zoneBounds(zone) {
  if (zone.circle) {
    // The radius is of the shorter side; without the frame's shape the box is
    // taken as square in percent, which the tracker's circle mask corrects.
    const { x, y, radius } = zone.circle;
    return { x: x - radius, y: y - radius, width: 2 * radius, height: 2 * radius };
  }
  if (Array.isArray(zone.points) && zone.points.length) {
    const xs = zone.points.map((p) => p.x), ys = zone.points.map((p) => p.y);
    return { x: Math.min(...xs), y: Math.min(...ys), width: Math.max(...xs) - Math.min(...xs), height: Math.max(...ys) - Math.min(...ys) };
  }
  return zone.rect || null;
}

// Whether a point in frame pixels lies in a zone.
export function insideZone(zone, p, size) {
  const g = zonePixels(zone, size);
  if (!g) return false;
  if (g.kind === "rect") return p.x >= g.x && p.x <= g.x + g.width && p.y >= g.y && p.y <= g.y + g.height;
  if (g.kind === "circle") return Math.hypot(p.x - g.cx, p.y - g.cy) <= g.r;
  let inside = false;
  const pts = g.points;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i], [xj, yj] = pts[j];
    if (yi > p.y !== yj > p.y && p.x < ((xj - xi) * (p.y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// Zones of the plate grid are its wells; every other zone may be the arena.
export const isWell = (z) => z.shape === "grid" || !!z.grid;

// The arena: the zone named as such, else the first zone that is not a well.
export function arenaOf(zones) {
  const list = (zones || []).filter((z) => !isWell(z));
  return list.find((z) => z.role === "arena" || /^arena$/i.test(String(z.name || "").trim())) || list[0] || null;
}

// A zone's bounds cut to the frame, in percent: the rectangle the trackers get.
export function arenaRect(zone) {
  const b = zone && zoneBounds(zone);
  if (!b) return null;
  // Cut at both edges: a circle reaching past the left or top edge loses
  // what lies beyond it from its width or height too.
  const c = (v) => Math.max(0, Math.min(100, v));
  const x = c(b.x), y = c(b.y);
  return { x: round(x), y: round(y), width: round(c(b.x + b.width) - x), height: round(c(b.y + b.height) - y) };
}

// The arena's rectangle as the arena check gets it, in percent of the frame.
// A circle's radius is of the frame's shorter side: on a frame that is not
// square its box spans fewer percent of the longer side than the square box
// of arenaRect, which would let the check count motion in the corners
// outside the circle as inside.
export function auditRect(zone, size) {
  if (!zone || !zone.circle || !size || !(size.width > 0) || !(size.height > 0)) return arenaRect(zone);
  const { x, y, radius } = zone.circle;
  const short = Math.min(size.width, size.height);
  const rx = (radius * short) / size.width, ry = (radius * short) / size.height;
  return arenaRect({ rect: { x: x - rx, y: y - ry, width: 2 * rx, height: 2 * ry } });
}

// What the arena check's report found, as the zone editor says it: its
// verdict lumps no motion at all and bodies crossing the arena's edge in with
// motion outside, and each asks the researcher something else.
export function arenaAuditFinding(report) {
  const m = (report && report.motion) || {};
  if (report && report.status === "passed") return "inside";
  if (!(Number(m.observations) > 0)) return "none";
  if (Number(m.outside_center_count) > 0) return "outside";
  return "edge";
}

// How many animals the arena check looks for in each sampled frame: as many
// as the video holds, since it tests only that many of a frame's moving bodies
// (one when told nothing, which passes a shoal whose other fish swim outside).
// The count is the one the job would track, the video's, else its group's; it
// is per arena, so a plate holds one set per well. Null when neither is known:
// nothing is sent then.
export function auditAnimalCount({ videoAnimals, groupAnimals, scenario, wells = 0 }) {
  const given = [videoAnimals, groupAnimals].map(Number).find((n) => Number.isInteger(n) && n > 0);
  if (!given) return null;
  const need = SCENARIOS[scenario];
  return need && need.perWell && wells > 0 ? given * wells : given;
}

// The researcher's confirmation of an arena after looking over the whole
// video, bound to the rectangle and the frame size it was made for.
export function arenaConfirmation(zone, size, when = new Date()) {
  return {
    schema: "zorvela-arena-validation-v2", status: "confirmed", confirmed_by: "researcher",
    method: "researcher_whole_video_review", confirmed_at: when.toISOString(),
    arena_rect_percent: arenaRect(zone), source_geometry: { width_px: size.width, height_px: size.height },
  };
}

// Whether a zone's confirmation still holds for its present rectangle.
export function isConfirmed(zone) {
  const v = zone && zone.arena_validation;
  const r = arenaRect(zone);
  if (!v || v.status !== "confirmed" || !v.arena_rect_percent || !r) return false;
  return ["x", "y", "width", "height"].every((k) => Math.abs(Number(v.arena_rect_percent[k]) - r[k]) < 1e-6);
}

// The task members the arena and wells give the tracker.
export function arenaTask(zones, scenario) {
  const out = {};
  const arena = arenaOf(zones);
  const r = arenaRect(arena);
  if (r) {
    out.ramka = `${r.x}:${r.y}:${r.width}:${r.height}`;
    out.tracking_arena_name = arena.name || "";
    if (isConfirmed(arena)) out.tracking_arena_validation_json = JSON.stringify(arena.arena_validation);
    if (arena.circle) {
      out.tracking_arena_shape = "circle";
      out.tracking_arena_circle_json = JSON.stringify(arena.circle);
    } else out.tracking_arena_shape = "rect";
  } else out.ramka = "0:0:100:100";
  if (SCENARIOS[scenario] && SCENARIOS[scenario].wells) {
    const wells = (zones || []).filter(isWell);
    out.tracking_arenas_json = JSON.stringify(
      wells.map((w) => ({ id: w.id, name: w.name, shape: w.circle ? "circle" : "rect", rect: zoneBounds(w), grid: w.grid || null })),
    );
  }
  return out;
}

// A plate's wells as a grid of rectangles over the given bounds (percent).
export function plateWells(bounds, rows, columns, template = "plate") {
  const out = [];
  const w = bounds.width / columns, h = bounds.height / rows;
  for (let r = 0; r < rows; ++r)
    for (let c = 0; c < columns; ++c)
      out.push({
        id: `well-r${r + 1}-c${c + 1}`, name: `${String.fromCharCode(65 + (r % 26))}${c + 1}`, shape: "grid",
        rect: { x: round(bounds.x + c * w), y: round(bounds.y + r * h), width: round(w), height: round(h) },
        circle: null, points: null, grid: { template, row: r + 1, column: c + 1 },
      });
  return out;
}

// Why a job may not start yet, as a dictionary key with its values; null when it may.
export function startRefusal({ scenario, animals, zones, video }) {
  if (videoFileMissing(video)) return ["video-library-modal.the.video.file.is.missing.value0", video.path];
  const need = SCENARIOS[scenario];
  if (!need) return ["tracking-activity.unknown.scenario.value0", scenario];
  const n = Number(animals);
  if (!Number.isInteger(n) || n < 1) return ["tracking-activity.set.the.number.of.animals"];
  if (need.wells && !(zones || []).some(isWell)) return ["tracking-activity.this.scenario.needs.wells"];
  if (n < need.minAnimals) return ["tracking-activity.this.scenario.needs.at.least.value0.animals", need.minAnimals];
  if (n > need.maxAnimals)
    return need.maxAnimals > 1 ? ["tracking-activity.this.scenario.tracks.at.most.value0.animals", need.maxAnimals] : ["tracking-activity.this.scenario.tracks.one.animal.per.arena.value0", n];
  if (need.confirmedArena && !isConfirmed(arenaOf(zones))) return ["tracking-activity.this.scenario.needs.a.confirmed.arena"];
  return null;
}

// A caution shown before the start: a single-animal run of a group that
// holds several animals.
export function startCaution({ animals, groupAnimals }) {
  const g = Number(groupAnimals);
  if (Number(animals) === 1 && Number.isInteger(g) && g > 1) return ["tracking-activity.the.group.holds.value0.animals.but.one.is.tracked", g];
  return null;
}

// The task of one video's job.
export function trackingTask({ project, group, video, scenario, animals, zones }) {
  const n = Math.max(1, Number(animals) || 1);
  return {
    experiment_scenario_id: scenario,
    detector_profile_id: SCENARIOS[scenario] ? SCENARIOS[scenario].detector : undefined,
    video_ident: video.id,
    project_ident: project.id,
    group_ident: group ? group.id : undefined,
    group_name: group ? group.name : undefined,
    project_name: project.name,
    video_path: video.path,
    video_filename: video.filename,
    keras1: "zorvela_fish_LR_74000.keras",
    expected_animal_count: n,
    tracking_subject_mode: n > 1 ? "school" : "single_animal",
    ...arenaTask(zones, scenario),
  };
}

// A calibration from the arena's size in cm and in pixels; a dictionary key
// of the refusal when a size is not a positive number.
export function calibrationFrom(widthCm, heightCm, widthPx, heightPx) {
  const nums = [widthCm, heightCm, widthPx, heightPx].map((v) => (typeof v === "string" && v.trim() === "" ? NaN : Number(v)));
  if (!nums.every((v) => Number.isFinite(v) && v > 0)) return { error: "zone-editor.sizes.must.be.positive.numbers" };
  const [wc, hc, wp, hp] = nums;
  return {
    calibration: {
      arena_width_cm: wc, arena_height_cm: hc, arena_width_px: wp, arena_height_px: hp,
      pixels_per_cm: wp / wc, unit: "cm", created_at: new Date().toISOString(),
    },
  };
}

// A scale the analysers may use: a positive finite pixels-per-cm, else none.
export function scaleOf(calibration) {
  const v = calibration && Number(calibration.pixels_per_cm);
  return Number.isFinite(v) && v > 0 ? v : null;
}

// One CSV field, quoted where needed.
export function csvCell(v) {
  if (v === null || v === undefined) return "";
  const s = typeof v === "object" ? JSON.stringify(v) : String(v);
  return /[",\n\r]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// Rows as CSV text: a header of the columns, quoted where needed.
export function toCsv(rows, columns) {
  const cols = columns || Array.from(new Set(rows.flatMap((r) => Object.keys(r))));
  const cell = csvCell;
  return [cols.map(cell).join(","), ...rows.map((r) => cols.map((c) => cell(r[c])).join(","))].join("\n") + "\n";
}

const ACTIVE = new Set(["queued", "paused", "running", "starting", "stopping", "recovering", "initializing"]);

// The jobs under way in a runtime snapshot. The page starts jobs only when the
// user asks, so the jobs of its first snapshot were taken up by the program
// itself when it started.
// A video whose file cannot be found where its row points: the listing gives
// no size for it.
export function videoFileMissing(video) {
  return !!video && "file_size_bytes" in video && video.file_size_bytes === null && !!video.path;
}

// What the video list says of a video, as a key with its values, or the
// tracking job's status: a missing file first, then a job that has not been
// undone since (a removed track is no longer completed), then the track,
// then the store's import state.
export function videoStateOf(video, job, tracked) {
  if (videoFileMissing(video)) return { key: ["video-library-modal.file.missing"] };
  if (job && job.status && !(job.status === "completed" && !tracked)) return { status: job.status };
  if (tracked) return { key: ["video-library-modal.tracked"] };
  return { key: [`video-library-modal.status.${keyPart(video.status || "")}`], raw: video.status };
}

// The jobs that have ended, as one text that changes when another ends.
export function finishedJobsKey(snapshot) {
  const jobs = (snapshot && Array.isArray(snapshot.trackingJobs) && snapshot.trackingJobs) || [];
  return jobs.filter((j) => j && j.status && !ACTIVE.has(j.status)).map((j) => `${j.videoId}:${j.status}:${j.updatedAt ?? ""}`).sort().join("|");
}

// The address of a running job's live preview in its status file. Only a
// loopback address is taken: the status file is written by the job, and the
// window shows nothing from elsewhere. The file is read every two seconds,
// the supervisor's record of the job sooner: once that says the job ended,
// its preview is gone even while the file last read still says running.
const PREVIEW_STATUSES = new Set(["running", "initializing", "starting", "recovering"]);
export function jobPreviewUrl(status, job = null) {
  if (!status || typeof status !== "object" || !PREVIEW_STATUSES.has(status.status)) return null;
  if (job && job.status && !ACTIVE.has(job.status)) return null;
  for (const url of [status.mjpeg_url, status.frame_url]) {
    if (typeof url !== "string") continue;
    let u;
    try {
      u = new URL(url);
    } catch (_) {
      continue;
    }
    if (u.protocol === "http:" && u.hostname === "127.0.0.1" && !u.username && !u.password) return u.href;
  }
  return null;
}

export function activeJobs(snapshot) {
  const jobs = (snapshot && Array.isArray(snapshot.trackingJobs) && snapshot.trackingJobs) || [];
  return jobs.filter((j) => j && ACTIVE.has(j.status));
}

// The per-zone track files of a video (one per well) as the overlay command
// asks for them: the zone is the part of the id after the video's marker.
export function zoneTracksOf(tracks, videoId) {
  const prefix = `${videoId}__zone__`;
  return (tracks || [])
    .map((x) => String((x && x.id) || ""))
    .filter((id) => id.startsWith(prefix) && id.length > prefix.length && /^[A-Za-z0-9_-]+$/.test(id))
    .map((id) => ({ zoneId: id.slice(prefix.length), trackId: id }));
}

// The tracks a video has: its own and one a well (a plate's), by track id.
export function tracksOfVideo(tracks, videoId) {
  const own = (tracks || []).some((x) => x && x.id === videoId) ? [videoId] : [];
  return [...own, ...zoneTracksOf(tracks, videoId).map((z) => z.trackId)];
}

// The other trackers' results kept beside a video's own track.
export const VARIANT_MARKER = "__tracker__";
export function variantsOf(tracks, videoId) {
  const prefix = `${videoId}${VARIANT_MARKER}`;
  return [...new Set((tracks || []).map((x) => String((x && x.id) || "")).filter((id) => id.startsWith(prefix) && id.length > prefix.length))];
}

// A JSON text the user typed for a field that stores JSON: an array or an
// object as typed, refused with the parser's text otherwise.
export function jsonField(text, kind) {
  const s = String(text ?? "").trim();
  if (s === "") return { empty: true };
  let value;
  try {
    value = JSON.parse(s);
  } catch (e) {
    return { error: String(e.message || e) };
  }
  if (kind === "array" && !Array.isArray(value)) return { error: "array" };
  if (kind === "object" && (!value || typeof value !== "object" || Array.isArray(value))) return { error: "object" };
  return { value, text: JSON.stringify(value) };
}

// Reports a video element's frame size and length whenever they are known
// or change: the engine may announce the metadata before the frame size (a
// later "resize" brings it) or correct the length afterwards, and the
// metadata may be in before the listeners are. Returns the unwatching.
export function watchFrameSize(el, report) {
  const read = () => el.videoWidth > 0 && report({ width: el.videoWidth, height: el.videoHeight, duration: el.duration });
  const events = ["loadedmetadata", "resize", "durationchange"];
  for (const e of events) el.addEventListener(e, read);
  if (el.readyState >= 1) read();
  return () => {
    for (const e of events) el.removeEventListener(e, read);
  };
}

// What the Details tab says of the video file: where it is, its size, its
// frame size and length as the player reads them, and its frame rate as the
// tracking run read it (the player does not give one).
export function videoFacts({ detail, video, frameSize, tracking, trackFps, calibration }) {
  const out = [];
  const path = (detail && detail.path) || (video && video.path);
  if (path) out.push(["project-workspace.file.value0", path]);
  const bytes = video && Number(video.file_size_bytes);
  if (bytes > 0) out.push(["project-workspace.size.value0.mb", Math.round(bytes / 1e4) / 100]);
  if (frameSize && frameSize.width > 0) out.push(["project-workspace.frame.size.value0.value1.px", frameSize.width, frameSize.height]);
  if (frameSize && Number(frameSize.duration) > 0 && Number.isFinite(Number(frameSize.duration)))
    out.push(["project-workspace.duration.value0.s", Math.round(Number(frameSize.duration) * 100) / 100]);
  const manifest = tracking && tracking.analysis_manifest;
  // The run's manifest says the source rate; else the track's own rows do.
  const fps = rateIn(manifest, 3) > 0 ? rateIn(manifest, 3) : Number(trackFps);
  if (fps > 0) out.push(["project-workspace.frame.rate.value0.frames.per.second", Math.round(fps * 1000) / 1000]);
  else out.push(["project-workspace.frame.rate.known.once.the.video.is.tracked"]);
  const ppc = scaleOf(calibration);
  out.push(ppc ? ["project-workspace.calibration.value0.px.per.cm.the.project.s", Math.round(ppc * 1000) / 1000] : ["project-workspace.no.calibration.figures.in.pixels"]);
  return out;
}

// The video's own frame rate as its tracking run's manifest gives it; NaN
// when the manifest says none.
export const manifestRate = (manifest) => rateIn(manifest, 3);

// The video's own frame rate somewhere in a run's manifest: its source rate
// first, else a plain rate, looked for a few levels down.
function rateIn(value, depth) {
  if (!value || typeof value !== "object" || depth < 0) return NaN;
  for (const k of ["source_fps", "sourceFps", "fps"]) if (Number(value[k]) > 0) return Number(value[k]);
  for (const v of Object.values(value)) {
    const found = rateIn(v, depth - 1);
    if (found > 0) return found;
  }
  return NaN;
}
