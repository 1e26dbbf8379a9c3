import test from "node:test";
import assert from "node:assert/strict";
import { t } from "../src/i18n.js";
import { featureRows, featureUnit, shownFrame, transitions } from "../src/analysis.js";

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
