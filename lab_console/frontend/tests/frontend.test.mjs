import test from "node:test";
import assert from "node:assert/strict";
import { t } from "../src/i18n.js";
import { featureRows, transitions } from "../src/analysis.js";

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
});
