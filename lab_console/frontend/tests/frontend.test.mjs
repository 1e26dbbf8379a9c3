import test from "node:test";
import assert from "node:assert/strict";
import { t } from "../src/i18n.js";
import { featureRows, shownFrame, trackRecords, trackRows, transitions } from "../src/analysis.js";

test("texts fill their placeholders by position and name missing keys", () => {
  const cases = [
    [["app.version.value0", "0.1.10"], "Version 0.1.10"],
    [["tracking-activity.value0.of.value1.frames", 3, 10], "3 of 10 frames"],
    [["tracking-activity.value0.of.value1.frames", 3], "3 of  frames"],
    [["no-such.key"], "no-such.key"],
    [["projects-panel.new.project", "ignored"], "New project"],
  ];
  for (const [args, expected] of cases) assert.equal(t(...args), expected, args.join(" "));
});

test("transitions count each change between consecutive episodes", () => {
  const eps = (...states) => states.map((state, i) => ({ state, startFrame: i * 10, endFrame: i * 10 + 9 }));
  const cases = [
    [[], { states: [], counts: [] }],
    [eps("rest"), { states: ["rest"], counts: [[0]] }],
    [eps("rest", "swim", "rest", "swim", "burst"), { states: ["rest", "swim", "burst"], counts: [[0, 2, 0], [1, 0, 1], [0, 0, 0]] }],
    [eps("swim", "swim"), { states: ["swim"], counts: [[1]] }],
  ];
  for (const [episodes, expected] of cases) assert.deepEqual(transitions(episodes), expected);
});

test("feature rows come from whichever list the reply carries", () => {
  assert.deepEqual(featureRows(null), []);
  assert.deepEqual(featureRows({ features: [{ label: "speed" }] }), [{ label: "speed" }]);
  assert.deepEqual(featureRows({ results: [{ label: "bend" }] }), [{ label: "bend" }]);
  assert.deepEqual(featureRows({ other: 1 }), []);
  assert.deepEqual(featureRows({ feature_comparison: { features: [{ feature: "speed", significant: true }] } }), [{ feature: "speed", significant: true }]);
});

test("track rows are read by frame, whatever the file's list framing", () => {
  const text = [
    "[",
    '{"num": 0, "head_x": 10, "head_y": 20},',
    '{"num": 1, "head_x": 11, "head_y": 21, "body_center_x": 15.5, "body_center_y": 25.5},',
    '{"num": 2, "coord_x": 12, "coord_y": "22"},',
    '{"num": "x", "head_x": 1, "head_y": 1},',
    '{"num": 3, "head_x": null, "head_y": 5},',
    "not json",
    '{"num": 4, "head_x": 14, "head_y": 24}',
    "]",
  ].join("\n");
  const rows = trackRows(text);
  assert.deepEqual([...rows.entries()], [[0, { x: 10, y: 20 }], [1, { x: 15.5, y: 25.5 }], [2, { x: 12, y: 22 }], [4, { x: 14, y: 24 }]]);
  assert.equal(trackRows("").size, 0);
});

test("the trackers' own rows are read from their quoted literal form", () => {
  // Two batches as the tracker appends them: quoted rows, ", " between, "," after the last.
  const text = [
    `"{'num': 0, 'time': 0.0, 'x': 0, 'y': 0, 'detection': 'none', 'display_x': None, 'display_y': None, 'head_x': None}", ` +
      `"{'num': 1, 'time': 0.1, 'x': 41.0, 'y': 129.0, 'display_x': 41.5, 'display_y': 128.75, 'head_x': 52.2, 'head_y': 130.0, ` +
      `'detector_input_shape': [320, 320], 'qc_suspect': False, 'kinematics_valid': True, 'raw_step_px': None, 'speed_px_s': nan, 'cm': '*'}",`,
    `'{\\'num\\': 2, \\'time\\': 0.2, \\'x\\': 43.0, \\'y\\': 131.0, \\'display_x\\': None, \\'display_y\\': None, \\'label\\': \\'рыба "Δ"\\', \\'note\\': "it\\'s"}',`,
    `"{'num': 3, 'x': 1e1, 'y': -2.5, 'tail': (1, 2), 'text': 'a\\\\nb \\\\x41'}", "{broken", `,
    `{'num': 4, 'x': 7, 'y': 8},`,
  ].join("\n");
  const records = trackRecords(text);
  assert.deepEqual(records.map((r) => r.num), [0, 1, 2, 3, 4]);
  assert.equal(records[1].qc_suspect, false);
  assert.ok(Number.isNaN(records[1].speed_px_s));
  assert.deepEqual(records[1].detector_input_shape, [320, 320]);
  assert.equal(records[2].label, 'рыба "Δ"');
  assert.equal(records[2].note, "it's");
  assert.equal(records[3].text, "a\nb A");
  // The shown point is the tracker's display point; a frame without a detection has none.
  assert.deepEqual([...trackRows(text).entries()], [[1, { x: 41.5, y: 128.75 }], [2, { x: 43, y: 131 }], [3, { x: 10, y: -2.5 }], [4, { x: 7, y: 8 }]]);
});

test("a track document carries its rows under track_data", () => {
  const doc = JSON.stringify({ schema: "x", track_data: [{ num: 0, coord_x: 1, coord_y: 2 }, { num: 1, display_x: 3, display_y: 4, x: 9, y: 9 }] }, null, 2);
  assert.deepEqual([...trackRows(doc).entries()], [[0, { x: 1, y: 2 }], [1, { x: 3, y: 4 }]]);
});

test("the frame shown is the one on screen at the playing time", () => {
  // A 60-frame clip of 6 s: frame k from k/10 s until (k+1)/10 s.
  const cases = [
    [0, 0], [0.05, 0], [0.1, 1], [1.02, 10], [1.05, 10], [1.099, 10], [3.0, 30], [4.55, 45], [5.99, 59], [6.0, 59], [7, 59], [-1, 0],
  ];
  for (const [time, frame] of cases) assert.equal(shownFrame(time, 6, 60), frame, String(time));
  assert.equal(shownFrame(1, 0, 60), 0);
  assert.equal(shownFrame(1, 6, 0), 0);
});

