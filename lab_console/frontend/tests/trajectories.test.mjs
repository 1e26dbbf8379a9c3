import test from "node:test";
import assert from "node:assert/strict";
import { trackIdentities } from "../src/analysis.js";
import { trajectoryCsv } from "../src/trajectories.js";

// A multi-animal document as the group tracker writes it: the video's first
// frame is frame 1, time is the frame over the rate, gaps are explicit rows.
function shoalDocument({ fish = 3, frames = 12, fps = 10 } = {}) {
  const identities = [];
  for (let k = 0; k < fish; ++k) {
    const rows = [];
    for (let f = 1; f <= frames; ++f) {
      const gap = k === 1 && (f === 5 || f === 6);
      const x = 100 * k + 3 * f + 0.25, y = 50 + 2 * f + k;
      rows.push(gap
        ? { num: f, frame: f, time: f / fps, x: 0, y: 0, coord_x: 0, coord_y: 0, qc_status: "missing", coordinate_source: "missing", detection: "none" }
        : { num: f, frame: f, time: f / fps, x, y, coord_x: x, coord_y: y, display_x: x, display_y: y, qc_status: "valid", qc_reasons: "",
          coordinate_source: "raw_measurement", identity_ambiguity: k === 2 && f === 7, swap_risk: k === 0 && f === 3, occlusion_risk: false });
    }
    identities.push({ identityId: `fish_0${k + 1}`, track_data: rows });
  }
  return {
    format: "zorvela-track-v1-multi", sourceToolId: "zorvela-native-school-tracker", primaryIdentityId: "fish_01",
    track_data: identities[0].track_data, identities, trackingConfig: { fps },
    nativeIdentityContinuityQc: { reviewTargets: [{ frame: 7, identityIds: ["fish_03"], reason: "identity_ambiguity", riskFlags: [] }] },
  };
}

test("a shoal track's points sit on the video frame their rows belong to", () => {
  const doc = shoalDocument();
  const track = trackIdentities(JSON.stringify(doc, null, 2));
  // Twelve frames of video: 0 to 11, each animal placed on frame 0.
  assert.equal(track.frames, 12);
  assert.equal(track.fps, 10);
  for (const ident of track.identities) assert.ok(ident.positions.has(0), ident.id);
  assert.ok(!track.identities.some((i) => i.positions.has(12)));
  for (const [k, ident] of track.identities.entries())
    for (const row of doc.identities[k].track_data) {
      const shown = ident.positions.get(row.num - 1);
      if (row.qc_status === "missing") assert.equal(shown, undefined, `${ident.id} ${row.num}`);
      else assert.deepEqual(shown, { x: row.x, y: row.y }, `${ident.id} ${row.num}`);
    }
  // The report's frames are the same numbers.
  assert.deepEqual(track.problems.map((p) => p.frame), [6]);
  assert.equal(track.primary, "fish_01");

  // A document that holds a frame 0 already counts from 0; a single track's
  // rows (the tank tracker's reference frame is row 0) are the video's own.
  const zero = shoalDocument({ fish: 1, frames: 3 });
  zero.identities[0].track_data.unshift({ num: 0, frame: 0, time: 0, x: 9, y: 9, coord_x: 9, coord_y: 9 });
  const read = trackIdentities(JSON.stringify(zero));
  assert.deepEqual(read.identities[0].positions.get(0), { x: 9, y: 9 });
  assert.equal(read.frames, 4);
  const single = trackIdentities('[\n{"num": 0, "time": 0, "detection": "none", "x": 0, "y": 0},\n{"num": 1, "time": 0.1, "coord_x": 3, "coord_y": 4}\n]');
  assert.deepEqual([...single.identities[0].positions.entries()], [[1, { x: 3, y: 4 }]]);
  assert.equal(single.frames, 2);
});

// A CSV line split into its fields (quoted fields unquoted).
function fields(line) {
  const out = [];
  let cur = "", quoted = false;
  for (let i = 0; i < line.length; ++i) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') (cur += '"'), ++i;
      else if (c === '"') quoted = false;
      else cur += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") out.push(cur), (cur = "");
    else cur += c;
  }
  out.push(cur);
  return out;
}

function readCsv(text) {
  const lines = text.trimEnd().split("\n");
  const header = fields(lines[0]);
  return { header, rows: lines.slice(1).map((l) => Object.fromEntries(fields(l).map((v, i) => [header[i], v]))) };
}

test("the trajectories read back are the track's rows, in pixels and in cm", () => {
  const doc = shoalDocument();
  const track = trackIdentities(JSON.stringify(doc));
  const ppc = 7.5;
  const { header, rows } = readCsv(trajectoryCsv(track, { fps: track.fps, pixelsPerCm: ppc }));
  assert.deepEqual(header, ["frame", "time_s", "identity", "x_px", "y_px", "x_cm", "y_cm", "qc_status", "qc_reasons", "flags"]);
  const expected = doc.identities.flatMap((e) => e.track_data.filter((r) => r.qc_status !== "missing").map((r) => [r.num - 1, e.identityId, r.x, r.y]));
  const sort = (a) => a.sort((p, q) => p[0] - q[0] || String(p[1]).localeCompare(String(q[1])));
  assert.deepEqual(rows.map((r) => [Number(r.frame), r.identity, Number(r.x_px), Number(r.y_px)]), sort(expected));
  // The two missing frames of the second fish are left out, not filled.
  assert.deepEqual(rows.filter((r) => r.identity === "fish_02").map((r) => Number(r.frame)), [0, 1, 2, 3, 6, 7, 8, 9, 10, 11]);
  for (const r of rows) {
    assert.ok(Math.abs(Number(r.x_cm) - Number(r.x_px) / ppc) < 1e-6, JSON.stringify(r));
    assert.ok(Math.abs(Number(r.y_cm) - Number(r.y_px) / ppc) < 1e-6, JSON.stringify(r));
    assert.ok(Math.abs(Number(r.time_s) - Number(r.frame) / 10) < 1e-9, JSON.stringify(r));
    assert.equal(r.qc_status, "valid");
  }
  assert.equal(rows.find((r) => r.identity === "fish_01" && r.frame === "2").flags, "swap_risk");
  assert.equal(rows.find((r) => r.identity === "fish_03" && r.frame === "6").flags, "identity_ambiguity");
  assert.equal(rows.find((r) => r.identity === "fish_03" && r.frame === "5").flags, "");

  // Without a calibration there are no cm columns; without a rate no times.
  const plain = readCsv(trajectoryCsv(track, {}));
  assert.deepEqual(plain.header, ["frame", "time_s", "identity", "x_px", "y_px", "qc_status", "qc_reasons", "flags"]);
  assert.equal(plain.rows.length, rows.length);
  assert.ok(plain.rows.every((r) => r.time_s === ""));
});

test("a fish hidden in a merged body is shown where it was hidden but exported and measured as no position", async () => {
  const doc = shoalDocument();
  // Fish 3 inside fish 1's body in frames 8 and 9: its row sits at the body's centre.
  for (const f of [8, 9]) {
    const body = doc.identities[0].track_data[f - 1];
    Object.assign(doc.identities[2].track_data[f - 1], {
      x: body.x, y: body.y, coord_x: body.x, coord_y: body.y, display_x: body.x, display_y: body.y,
      detection: "zorvela_native_school", qc_status: "missing", qc_reasons: "merged_body", qc_suspect: true,
      kinematics_valid: false, occlusion_risk: true, merged_body: true,
    });
  }
  const track = trackIdentities(JSON.stringify(doc));
  const fish3 = track.identities[2];
  assert.deepEqual(fish3.positions.get(7), { x: doc.identities[0].track_data[7].x, y: doc.identities[0].track_data[7].y });
  // The window's own figures (path length, zone time) are taken from measured positions only.
  assert.deepEqual([...fish3.measured.keys()], [0, 1, 2, 3, 4, 5, 6, 9, 10, 11]);
  const { pathLength } = await import("../src/setup.js");
  const untouched = trackIdentities(JSON.stringify(shoalDocument())).identities[2];
  const gap = new Map([...untouched.positions].filter(([f]) => f !== 7 && f !== 8));
  assert.equal(pathLength(fish3.measured), pathLength(gap));
  const { rows } = readCsv(trajectoryCsv(track, { fps: track.fps }));
  assert.deepEqual(rows.filter((r) => r.identity === "fish_03").map((r) => Number(r.frame)), [0, 1, 2, 3, 4, 5, 6, 9, 10, 11]);
  assert.ok(rows.every((r) => r.qc_status === "valid"));
});

test("a single track exports its rows with their own status and reasons", () => {
  const text = [
    `"{'num': 0, 'time': 0.0, 'x': 0, 'y': 0, 'detection': 'none'}", `,
    `"{'num': 1, 'time': 0.04, 'x': 41.0, 'y': 129.0, 'display_x': 41.5, 'display_y': 128.75, 'qc_status': 'valid', 'qc_reasons': []}",`,
    `"{'num': 2, 'time': 0.08, 'x': 50.0, 'y': 130.0, 'qc_status': 'suspect', 'qc_reasons': ['unusual_raw_step', 'large_filter_innovation'], 'qc_suspect': True, 'kinematics_valid': False}",`,
    `"{'num': 3, 'time': 0.12, 'x': 1, 'y': 1, 'qc_status': 'missing', 'coordinate_source': 'missing'}",`,
  ].join("\n");
  const track = trackIdentities(text);
  const { rows } = readCsv(trajectoryCsv(track, { fps: track.fps }));
  assert.deepEqual(rows.map((r) => [r.frame, r.time_s, r.identity, r.x_px, r.y_px, r.qc_status, r.qc_reasons, r.flags]), [
    ["1", "0.04", "1", "41.5", "128.75", "valid", "", ""],
    ["2", "0.08", "1", "50", "130", "suspect", "unusual_raw_step;large_filter_innovation", "qc_suspect;kinematics_invalid"],
  ]);
});

test("figures carry the unit they are in", async () => {
  const { featureUnit, shoalMetricRows } = await import("../src/analysis.js");
  const cases = [
    ["cv_speed", "ratio (no unit)"], ["speed_cv", "ratio (no unit)"], ["mean_speed", "cm/s"], ["peak_speed_px_per_sec", "cm/s"],
    ["mean_angular_speed", "°/s"], ["pause_fraction", "fraction"], ["turn_rate", "1/s"], ["bout_count", ""],
  ];
  for (const [name, unit] of cases) assert.equal(featureUnit(name, "cm/s"), unit, name);
  const rows = shoalMetricRows({ meanNearestNeighborDistancePx: 20, meanConvexHullAreaPx2: 800, meanIndividualSpeedPxPerSec: 222.2,
    meanPolarization: 0.4, alignedFramePct: 35, stateDistributionPct: { a: 1 } }, 10);
  assert.deepEqual(rows.map((r) => [r.metric, r.unit, r.value_cm, r.unit_cm]), [
    ["meanNearestNeighborDistancePx", "px", 2, "cm"], ["meanConvexHullAreaPx2", "px²", 8, "cm²"],
    ["meanIndividualSpeedPxPerSec", "px/s", 22.22, "cm/s"], ["meanPolarization", "", "", ""], ["alignedFramePct", "%", "", ""],
  ]);
  assert.deepEqual(shoalMetricRows({ meanRadiusOfGyrationPx: 5 }, null).map((r) => [r.unit, r.value_cm]), [["px", ""]]);
});

test("a comparison names the tracks it left out, or counts those its reply does not name", async () => {
  const { comparisonDropped } = await import("../src/analysis.js");
  const reply = {
    ok: false, error: "Need ≥2 valid tracks per group (got 1 for A, 2 for B).",
    dataset_a: { group_id: "A", n_tracks_submitted: 3, n_tracks_valid: 1, n_windows: 4, errors: [{ track_file: "/t/short.track", error: "too few frames" }] },
    dataset_b: { group_id: "B", n_tracks_submitted: 2, n_tracks_valid: 2, n_windows: 9, errors: [] },
  };
  assert.deepEqual(comparisonDropped(reply, {}), { named: [{ side: "a", file: "/t/short.track", why: "too few frames" }], unexplained: { a: 1, b: 0 } });
  assert.deepEqual(comparisonDropped({ ok: true, warnings: ["Group B skipped: /t/x.track: missing"] }, {}).named, [{ side: "b", file: "", why: "/t/x.track: missing" }]);
  assert.deepEqual(comparisonDropped(null, {}), { named: [], unexplained: { a: 0, b: 0 } });
});

test("every animal of a shoal gets its own colour and labels scale with the frame", async () => {
  const { identityColour, markSizes } = await import("../src/analysis.js");
  for (const n of [1, 2, 8, 10, 14, 30, 100]) {
    const colours = Array.from({ length: n }, (_, i) => identityColour(i, n));
    assert.equal(new Set(colours).size, n, `${n} animals`);
  }
  // Neighbours in id order are far apart in hue.
  const hue = (c) => Number(/hsl\((\d+)/.exec(c)[1]);
  for (let i = 1; i < 14; ++i) {
    const d = Math.abs(hue(identityColour(i, 14)) - hue(identityColour(i - 1, 14)));
    assert.ok(Math.min(d, 360 - d) >= 60, `${i}: ${d}`);
  }
  // Both frames shown 700 screen pixels wide: labels of one on-screen size.
  const small = markSizes({ width: 320 }, 700), large = markSizes({ width: 3712 }, 700);
  assert.ok(Math.abs((small.font * 700) / 320 - 13) < 1e-9);
  assert.ok(Math.abs((large.font * 700) / 3712 - 13) < 1e-9);
  assert.ok(large.font > 60 && large.r > 20);
  assert.equal(markSizes({ width: 640 }).font, 13);
});
