import test from "node:test";
import assert from "node:assert/strict";
import { t } from "../src/i18n.js";
import { featureRows, featureUnit, labelPlaces, markSizes, shownFrame, transitions } from "../src/analysis.js";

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

test("the frame shown is the one on screen at the playing time", () => {
  // A 60-frame clip of 6 s: frame k from k/10 s until (k+1)/10 s.
  const cases = [
    [0, 0], [0.05, 0], [0.1, 1], [1.02, 10], [1.05, 10], [1.099, 10], [3.0, 30], [4.55, 45], [5.99, 59], [6.0, 59], [7, 59], [-1, 0],
  ];
  for (const [time, frame] of cases) assert.equal(shownFrame(time, 6, 60), frame, String(time));
  assert.equal(shownFrame(1, 0, 60), 0);
  assert.equal(shownFrame(1, 6, 0), 0);
});


test("figures carry the unit they are in; a time scale's row is a power, not a speed", () => {
  const cases = [
    ["cv_speed", "ratio (no unit)"], ["mean_speed", "cm/s"], ["peak_speed_px_per_sec", "cm/s"], ["mean_angular_speed", "°/s"],
    ["pause_fraction", "fraction"], ["turn_rate", "1/s"], ["bout_count", ""],
    ["speed @ 16 fr (0.53s)", "power (no unit)"], ["angular @ 4 fr (0.13s)", "power (no unit)"], ["speed @ 2.5 fr (0.08s)", "power (no unit)"],
  ];
  for (const [name, unit] of cases) assert.equal(featureUnit(name, "cm/s"), unit, name);
});

test("labels of animals close together do not cover each other; apart they sit beside their points", () => {
  const m = markSizes({ width: 3712 }, 700);
  const overlap = (a, b, w, h) => Math.abs(a.x - b.x) < w && Math.abs(a.y - b.y) < h;
  const crowd = [0, 1, 2, 3].map((k) => ({ x: 1000 + k * 20, y: 1000 + k * 10, text: `fish_0${k + 1}` }));
  const places = labelPlaces(crowd, m);
  const w = 7 * m.font * 0.62, h = m.font * 1.1;
  for (let a = 0; a < places.length; a++)
    for (let b = a + 1; b < places.length; b++) assert.ok(!overlap(places[a], places[b], w, h), `labels ${a} and ${b} overlap`);
  const apart = [{ x: 100, y: 100, text: "fish_01" }, { x: 3000, y: 3000, text: "fish_02" }];
  assert.deepEqual(labelPlaces(apart, m), apart.map((p) => ({ x: p.x + m.r + m.dx, y: p.y - m.r - m.dy })));
  // At the right edge the label goes to the left of its point, inside the frame.
  const [edge] = labelPlaces([{ x: 3700, y: 500, text: "fish_08" }], m, 3712);
  assert.ok(edge.x + 7 * m.font * 0.62 <= 3700 && edge.x >= 0, JSON.stringify(edge));
  // Near the bottom edge a crowd's labels stack upwards, inside the frame.
  const low = labelPlaces([0, 1, 2].map((k) => ({ x: 500 + k * 10, y: 3700, text: "fish_0" + k })), m, 3712, 3712);
  assert.ok(low.every((p) => p.y <= 3712), JSON.stringify(low));
  assert.equal(new Set(low.map((p) => Math.round(p.y))).size, 3);
});
