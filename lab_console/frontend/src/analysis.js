import { t } from "./i18n.js";

// Plain computations over the behaviour modules' replies.

// Transitions between consecutive motion episodes.
export function transitions(episodes) {
  const states = Array.from(new Set(episodes.map((e) => String(e.state ?? e.label ?? ""))));
  const counts = states.map(() => states.map(() => 0));
  for (let i = 1; i < episodes.length; ++i) {
    const a = states.indexOf(String(episodes[i - 1].state ?? episodes[i - 1].label ?? ""));
    const b = states.indexOf(String(episodes[i].state ?? episodes[i].label ?? ""));
    counts[a][b] += 1;
  }
  return { states, counts };
}

// The frames per grid zone of the engine's track summary, or none at all when
// no frame was placed in a zone: a shoal's track carries no positions in zone
// percent, and its one bar of "unmapped_zone" over every frame says nothing.
export function gridZoneEntries(zoneFrameCounts) {
  if (!zoneFrameCounts || typeof zoneFrameCounts !== "object") return [];
  const entries = Object.entries(zoneFrameCounts).map(([k, v]) => [k, Number(v)]);
  return entries.some(([k, v]) => k !== "unmapped_zone" && v > 0) ? entries : [];
}

// The per-feature rows of an analyser's or a comparison's reply.
export function featureRows(result) {
  if (!result || typeof result !== "object") return [];
  if (result.feature_comparison && Array.isArray(result.feature_comparison.features)) return result.feature_comparison.features;
  for (const key of ["features", "results", "comparison", "comparisons", "differences"]) if (Array.isArray(result[key])) return result[key];
  return [];
}

// The frame on screen at a playing time: frame k shows from k/fps until
// (k+1)/fps, with the frame rate taken as the track's frames over the clip.
export function shownFrame(time, duration, frames) {
  if (!(duration > 0) || !(frames > 0)) return 0;
  return Math.min(frames - 1, Math.max(0, Math.floor((time * frames) / duration + 1e-6)));
}

// Seconds shown for a frame, two decimals.
export function frameTime(frame, fps) {
  return fps > 0 ? (frame / fps).toFixed(2) : "";
}

// A row label of a time scale: "speed @ 16 fr (0.53s)".
export const SCALE_LABEL = / @ \d+(\.\d+)? fr \(/;

// The unit of a feature's values: speeds in cm/s with a calibration, else
// px/s; a coefficient of variation has none.
export function featureUnit(name, speedUnit) {
  const n = String(name || "");
  // A wavelet row holds its signal's power at one time scale, not the signal.
  if (SCALE_LABEL.test(n)) return t("behavior-studio.unit.power");
  if (/(^|_)cv($|_)|coefficient/i.test(n)) return t("behavior-studio.unit.ratio");
  if (/speed/i.test(n) && !/angular/i.test(n)) return speedUnit;
  if (/angular/i.test(n)) return "°/s";
  if (/frac|pct|ratio|straightness/i.test(n)) return t("behavior-studio.unit.fraction");
  if (/rate/i.test(n)) return "1/s";
  return "";
}

// The shoal report's figures, each with its unit as its name gives it, and in
// cm beside pixels when calibrated.
export function shoalMetricRows(summary, pixelsPerCm) {
  if (!summary || typeof summary !== "object") return [];
  const ppc = Number(pixelsPerCm) > 0 ? Number(pixelsPerCm) : null;
  const units = [[/PxPerSec$/, "px/s", "cm/s", 1], [/Px2$/, "px²", "cm²", 2], [/Px$/, "px", "cm", 1], [/Pct$/, "%", null, 0]];
  return Object.entries(summary).filter(([, v]) => typeof v === "number").map(([metric, value]) => {
    const u = units.find(([re]) => re.test(metric));
    const cm = u && u[2] && ppc ? value / ppc ** u[3] : "";
    return { metric, value, unit: u ? u[1] : "", value_cm: cm, unit_cm: cm === "" ? "" : u[2] };
  });
}

// The tracks a comparison left out, as far as its reply says: each failed
// file with the engine's reason, and per side how many more it dropped
// without one (tracks with no analysis window, too short for it).
export function comparisonDropped(result, sides) {
  const out = { named: [], unexplained: { a: 0, b: 0 } };
  if (!result || typeof result !== "object") return out;
  for (const side of ["a", "b"]) {
    const d = result[`dataset_${side}`];
    if (!d || typeof d !== "object") continue;
    const errors = Array.isArray(d.errors) ? d.errors.filter((e) => e && typeof e === "object") : [];
    for (const e of errors) out.named.push({ side, file: String(e.track_file ?? e.file ?? ""), why: String(e.error ?? "") });
    const submitted = Number(d.n_tracks_submitted ?? (sides && sides[side] ? sides[side].length : 0));
    const valid = Number(d.n_tracks_valid ?? 0);
    if (submitted > valid) out.unexplained[side] = Math.max(0, submitted - valid - errors.length);
  }
  // The analysers' own form: their skipped files as warnings.
  for (const w of Array.isArray(result.warnings) ? result.warnings : []) {
    const m = /^Group ([AB]) skipped: (.*)$/s.exec(String(w));
    if (m) out.named.push({ side: m[1].toLowerCase(), file: "", why: m[2] });
  }
  return out;
}

// Each animal's own colour: hues spread evenly over the animals, alternate
// ones lighter, and neighbours in id order far apart on the wheel, so that
// 14 fish get 14 colours told apart.
export function identityColour(i, n) {
  const count = Math.max(1, n);
  const step = count > 2 ? Math.round(count / 2.618) || 1 : 1;
  // A step coprime to the count visits every hue once.
  let s = step;
  while (gcd(s, count) !== 1) s += 1;
  const slot = (i * s) % count;
  const hue = Math.round((slot * 360) / count);
  const light = i % 2 ? 70 : 52;
  return `hsl(${hue}, 90%, ${light}%)`;
}

function gcd(a, b) {
  return b ? gcd(b, a % b) : a;
}

// Marks and labels in the frame's own pixels, sized for the screen: the same
// on-screen size on a 320-pixel clip and on a 3712-pixel one, whatever the
// frame is shown at (`shownWidth`, screen pixels; the frame's own width when
// unknown).
export function markSizes(size, shownWidth) {
  const w = Math.max(1, Number(size && size.width) || 1);
  const shown = Number(shownWidth) > 0 ? Number(shownWidth) : w;
  const scale = w / shown;
  const font = 13 * scale;
  return { r: Math.max(4 * scale, w / 160), font, halo: 3 * scale, line: 2 * scale, dx: 2 * scale, dy: 2 * scale };
}

// Where each label goes, beside its point: a label that would cover one
// already placed moves down a line at a time (up to six lines), so the names
// of animals close together stay readable. `points` are {x, y, text} in the
// frame's pixels; the answer gives {x, y} for each, in the same order. A
// label that would run past the frame's right edge (`frameWidth`) goes to the
// left of its point; one that would be pushed past the bottom edge
// (`frameHeight`) looks for room upwards instead.
export function labelPlaces(points, m, frameWidth = Infinity, frameHeight = Infinity) {
  const placed = [];
  return points.map((p) => {
    const width = Math.max(1, String(p.text).length) * m.font * 0.62;
    const height = m.font * 1.1;
    const right = p.x + m.r + m.dx;
    const x = right + width > frameWidth ? Math.max(0, p.x - m.r - m.dx - width) : right;
    let y = p.y - m.r - m.dy;
    const covers = (top) => placed.some((b) => x < b.x + b.w && b.x < x + width && top - height < b.y && b.y - b.h < top);
    const first = y;
    for (let step = 0; step < 6 && covers(y); step++) y += height;
    if (y > frameHeight) {
      y = first;
      for (let step = 0; step < 6 && covers(y) && y - 2 * height > 0; step++) y -= height;
    }
    placed.push({ x, y, w: width, h: height });
    return { x, y };
  });
}
