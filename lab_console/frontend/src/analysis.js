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

// The per-feature rows of an analyser's or a comparison's reply.
export function featureRows(result) {
  if (!result || typeof result !== "object") return [];
  if (result.feature_comparison && Array.isArray(result.feature_comparison.features)) return result.feature_comparison.features;
  for (const key of ["features", "results", "comparison", "comparisons", "differences"]) if (Array.isArray(result[key])) return result[key];
  return [];
}

// Python literal notation, as the trackers write their rows: strings in either
// quote, None/True/False, nan/inf; JSON reads the same way.
const WORDS = { None: null, null: null, True: true, true: true, False: false, false: false, nan: NaN, inf: Infinity };
const SINGLE = /[^'\\]+/y;
const DOUBLE = /[^"\\]+/y;
const ATOM = /-?(?:\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?|inf)|nan|None|True|False|null|true|false/y;
const ESCAPES = { n: "\n", r: "\r", t: "\t", "\\": "\\", "'": "'", '"': '"', "0": "\0", a: "\x07", b: "\b", f: "\f", v: "\v", "\n": "" };

function literal(text, at) {
  let i = at;
  const space = () => {
    for (let c = text.charCodeAt(i); c === 32 || (c >= 9 && c <= 13); c = text.charCodeAt(++i));
  };
  const fail = () => {
    throw new SyntaxError(`unreadable literal at ${i}`);
  };
  function value() {
    space();
    const c = text[i];
    if (c === "{" || c === "[" || c === "(") {
      const close = c === "{" ? "}" : c === "[" ? "]" : ")";
      const out = c === "{" ? {} : [];
      ++i;
      for (;;) {
        space();
        if (text[i] === close) {
          ++i;
          return out;
        }
        const first = value();
        space();
        if (c === "{") {
          if (text[i++] !== ":") fail();
          out[String(first)] = value();
          space();
        } else out.push(first);
        if (text[i] === ",") ++i;
        else if (text[i] !== close) fail();
      }
    }
    if (c === "'" || c === '"') {
      const plain = c === "'" ? SINGLE : DOUBLE;
      let out = "";
      for (++i; i < text.length && text[i] !== c; ++i) {
        plain.lastIndex = i;
        if (plain.test(text)) {
          out += text.slice(i, plain.lastIndex);
          i = plain.lastIndex - 1;
          continue;
        }
        const e = text[++i];
        const hex = { x: 2, u: 4, U: 8 }[e];
        if (hex) {
          out += String.fromCodePoint(parseInt(text.slice(i + 1, i + 1 + hex), 16));
          i += hex;
        } else out += e in ESCAPES ? ESCAPES[e] : `\\${e}`;
      }
      if (text[i++] !== c) fail();
      return out;
    }
    ATOM.lastIndex = i;
    const m = ATOM.exec(text);
    if (!m) fail();
    i += m[0].length;
    return m[0] in WORDS ? WORDS[m[0]] : m[0] === "-inf" ? -Infinity : Number(m[0]);
  }
  const v = value();
  return [v, i];
}

// The records of a track file, in any of its forms: one JSON row a line, a
// JSON document with its rows under "track_data", or the trackers' own rows
// (each a Python literal, itself written as a quoted string). An unreadable
// stretch is skipped to the next line.
export function trackRecords(text) {
  const src = String(text || "");
  const out = [];
  const take = (v) => {
    if (typeof v === "string" && v.trim().startsWith("{")) {
      try {
        v = literal(v, 0)[0];
      } catch (_) {
        return;
      }
    }
    if (v && typeof v === "object" && !Array.isArray(v)) {
      if (Array.isArray(v.track_data)) v.track_data.forEach(take);
      else out.push(v);
    }
  };
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (/[\s,[\]]/.test(c)) {
      ++i;
      continue;
    }
    if (c === "{" || c === "'" || c === '"') {
      try {
        const [v, end] = literal(src, i);
        take(v);
        i = end;
        continue;
      } catch (_) {
        // fall through to the next line
      }
    }
    const next = src.indexOf("\n", i);
    i = next < 0 ? src.length : next + 1;
  }
  return out;
}

// A track file's rows by frame number: the position the tracker shows (its
// filtered display point), else the body centre, else the plain coordinate,
// else the head. A row without a detection has no position.
const POSITIONS = [["display_x", "display_y"], ["body_center_x", "body_center_y"], ["analysis_x", "analysis_y"], ["coord_x", "coord_y"], ["x", "y"], ["head_x", "head_y"]];

export function trackRows(text) {
  return positionsOf(trackRecords(text));
}

// `base` is the number the file gives the video's first frame: the keys are
// the video's own frame numbers, counted from 0.
// With `measuredOnly`, rows marked missing are left out: such a row may hold
// a place for the review (a fish hidden in a merged body sits at the body's
// centre) but is no position of the animal to measure from.
function positionsOf(records, base = 0, measuredOnly = false) {
  const rows = new Map();
  for (const row of records) {
    const num = Number(row.num) - base;
    if (!Number.isInteger(num) || num < 0) continue;
    if (measuredOnly && row.qc_status === "missing") continue;
    const at = rowPosition(row);
    if (at) rows.set(num, at);
  }
  return rows;
}

// The point a row shows, or null for a row without a detection.
export function rowPosition(row) {
  if (row.detection === "none" || row.coordinate_source === "missing") return null;
  const number = (v) => (v === null || v === "" || v === undefined || typeof v === "boolean" ? NaN : Number(v));
  for (const [kx, ky] of POSITIONS) {
    const x = number(row[kx]);
    const y = number(row[ky]);
    if (Number.isFinite(x) && Number.isFinite(y)) return { x, y };
  }
  return null;
}

// The frame on screen at a playing time: frame k shows from k/fps until
// (k+1)/fps, with the frame rate taken as the track's frames over the clip.
export function shownFrame(time, duration, frames) {
  if (!(duration > 0) || !(frames > 0)) return 0;
  return Math.min(frames - 1, Math.max(0, Math.floor((time * frames) / duration + 1e-6)));
}

// Every animal of a track file: the identities of a multi-animal document,
// each with its positions by frame, or the single track of the file as
// identity "1". Also the frame count, the frame rate the rows' times give,
// and the identity report's problems, each at its frame.
export function trackIdentities(text) {
  const src = String(text || "");
  let doc = null;
  const trimmed = src.trim();
  if (trimmed.startsWith("{")) {
    try {
      doc = JSON.parse(trimmed);
    } catch (_) {
      doc = null;
    }
  }
  const identities = [];
  let records = [];
  let base = 0;
  let fps = null;
  if (doc && Array.isArray(doc.identities) && doc.identities.length) {
    const lists = doc.identities.map((e) => (Array.isArray(e.track_data) ? e.track_data.filter((r) => r && typeof r === "object") : []));
    base = documentFrameBase(lists);
    doc.identities.forEach((e, k) => {
      records = records.concat(lists[k]);
      identities.push({ id: String(e.identityId ?? e.identity_id ?? identities.length + 1), positions: positionsOf(lists[k], base),
        measured: positionsOf(lists[k], base, true), rows: lists[k] });
    });
    const configured = Number(doc.trackingConfig && doc.trackingConfig.fps);
    if (configured > 0) fps = configured;
  } else {
    records = trackRecords(src);
    identities.push({ id: "1", positions: positionsOf(records), measured: positionsOf(records, 0, true), rows: records });
  }
  let frames = 0;
  for (const i of identities) for (const f of i.positions.keys()) frames = Math.max(frames, f + 1);
  const primary = doc && doc.primaryIdentityId != null ? String(doc.primaryIdentityId) : identities.length ? identities[0].id : null;
  return { identities, frames, fps: fps || rateOf(records), base, primary, problems: reviewProblems(doc, base) };
}

// The multi-animal document's writers (the group tracker from its detections,
// the import of other trackers' identities) number the video's first frame 1;
// a document that holds a frame 0 counts from 0.
function documentFrameBase(lists) {
  for (const rows of lists)
    for (const r of rows) {
      const f = r.num ?? r.frame;
      if (f !== null && f !== undefined && f !== "" && Number(f) <= 0) return 0;
    }
  return 1;
}

// Frames per second from the rows' own times: the median step.
function rateOf(records) {
  const byFrame = new Map();
  for (const r of records) {
    const f = Number(r.num ?? r.frame), t = Number(r.time);
    if (Number.isInteger(f) && Number.isFinite(t) && !byFrame.has(f)) byFrame.set(f, t);
  }
  const frames = [...byFrame.keys()].sort((a, b) => a - b);
  const rates = [];
  for (let i = 1; i < frames.length; ++i) {
    const dt = byFrame.get(frames[i]) - byFrame.get(frames[i - 1]);
    if (dt > 0) rates.push((frames[i] - frames[i - 1]) / dt);
  }
  if (!rates.length) return null;
  rates.sort((a, b) => a - b);
  return rates[Math.floor(rates.length / 2)];
}

// The identity report's review targets, by frame.
// `base` as for the rows: the frames given are the video's own.
export function reviewProblems(doc, base = 0) {
  const qc = doc && (doc.nativeIdentityContinuityQc || doc.native_identity_continuity_qc);
  const targets = qc && Array.isArray(qc.reviewTargets) ? qc.reviewTargets : [];
  return targets
    .filter((t) => t && Number.isFinite(Number(t.frame)))
    .map((t) => ({
      frame: Math.max(0, Number(t.frame) - base),
      reason: String(t.reason || ""),
      identities: Array.isArray(t.identityIds) ? t.identityIds.map(String) : [],
      flags: Array.isArray(t.riskFlags) ? t.riskFlags.map(String) : [],
    }))
    .sort((a, b) => a.frame - b.frame);
}

// The positions of the frames up to the one shown, at most `length` back.
export function trail(positions, frame, length) {
  const out = [];
  for (let f = Math.max(0, frame - length); f <= frame; ++f) {
    const p = positions.get(f);
    if (p) out.push(p);
  }
  return out;
}

// Seconds shown for a frame, two decimals.
export function frameTime(frame, fps) {
  return fps > 0 ? (frame / fps).toFixed(2) : "";
}

// The unit of a feature's values: speeds in cm/s with a calibration, else
// px/s; a coefficient of variation has none.
export function featureUnit(name, speedUnit) {
  const n = String(name || "");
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
