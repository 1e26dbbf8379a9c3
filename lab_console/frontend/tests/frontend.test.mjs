import test from "node:test";
import assert from "node:assert/strict";
import { t } from "../src/i18n.js";
import { movesOf, pointsOf, shownIdentities } from "../src/corrections.js";
import { featureRows, featureUnit, gridZoneEntries, labelPlaces, markSizes, shownFrame, transitions } from "../src/analysis.js";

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

test("the grid zones are charted only when the track placed some frame in one", () => {
  const cases = [
    // A shoal's track: no zone positions, every frame unmapped.
    ["no frame placed", { unmapped_zone: 200 }, []],
    ["placed frames", { center_zone: 120, unmapped_zone: 3, left_zone: 77 }, [["center_zone", 120], ["unmapped_zone", 3], ["left_zone", 77]]],
    ["none counted", {}, []],
    ["no summary", undefined, []],
  ];
  for (const [name, counts, want] of cases) assert.deepEqual(gridZoneEntries(counts), want, name);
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

test("corrections show a moved run of rows as its new identity", () => {
  const ids = ["fish_1", "fish_2", "fish_3"];
  const corrections = [
    { operationId: "a", identity: "fish_1", target: "fish_2", firstFrame: 10, lastFrame: 12 },
    { operationId: "b", identity: "fish_2", target: "fish_1", firstFrame: 11, lastFrame: 20 },
    { operationId: "c", identity: "fish_3", target: "fish_9", firstFrame: 0, lastFrame: 10 },
  ];
  const shown = shownIdentities(ids, corrections);
  assert.deepEqual(shown, ["fish_1", "fish_2", "fish_3", "fish_9"]);
  const moves = movesOf(ids, corrections, shown);
  // Frames 9 to 13 of each fish; fish_3 has no position at frame 13.
  const rows = { frame: [], identity: [], x: [], y: [] };
  for (let k = 0; k < 3; ++k)
    for (let f = 9; f <= 13; ++f) {
      rows.frame.push(f);
      rows.identity.push(k);
      rows.x.push(k === 2 && f === 13 ? null : 100 * k + f);
      rows.y.push(k === 2 && f === 13 ? null : 0);
    }
  const points = pointsOf(rows, moves);
  const at = (f) => shown.map((_, i) => (points.get(f)[i] ? `${points.get(f)[i].from}:${points.get(f)[i].x}` : "-"));
  const cases = [
    // fish_3's run from 0 to 10 is shown as fish_9.
    [9, ["0:9", "1:109", "-", "2:209"]],
    // fish_1's run moved onto fish_2 is shown before fish_2's own row.
    [10, ["-", "0:10", "-", "2:210"]],
    // Both moved: the two swapped; fish_3 is itself again.
    [11, ["1:111", "0:11", "2:211", "-"]],
    [12, ["1:112", "0:12", "2:212", "-"]],
    // fish_2's run moved onto fish_1 is shown before fish_1's own row.
    [13, ["1:113", "-", "-", "-"]],
  ];
  for (const [f, expected] of cases) assert.deepEqual(at(f), expected, `frame ${f}`);
  assert.equal(points.get(10)[1].moved, "a");
  assert.equal(points.get(9)[1].moved, null);
  // No corrections: the track's own identities.
  assert.deepEqual(pointsOf(rows).get(11).map((p) => p.from), [0, 1, 2]);
});
