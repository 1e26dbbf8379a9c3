import test from "node:test";
import assert from "node:assert/strict";
import dictionary from "../en-ui-dictionary.json" with { type: "json" };
import {
  activeJobs, arenaAuditFinding, arenaConfirmation, auditAnimalCount, auditRect, jobPreviewUrl, arenaTask, calibrationFrom, insideZone, percentCircle, percentRect, plateWells, scaleOf, startCaution,
  startRefusal, toCsv, trackingTask,
} from "../src/setup.js";
import { featureRows } from "../src/analysis.js";

const frame = { width: 640, height: 360 };
const rect = (id, name, r) => ({ id, name, shape: "rect", rect: r, circle: null, points: null });

test("a dragged rectangle is kept in percent of the frame, cut to it, whichever way it was dragged", () => {
  assert.deepEqual(percentRect({ x: 320, y: 90 }, { x: 64, y: 270 }, frame), { x: 10, y: 25, width: 40, height: 50 });
  // Out past the frame's edges: cut to the frame, never negative or beyond 100.
  assert.deepEqual(percentRect({ x: -50, y: -10 }, { x: 700, y: 400 }, frame), { x: 0, y: 0, width: 100, height: 100 });
  assert.deepEqual(percentCircle({ x: 320, y: 180 }, { x: 320, y: 270 }, frame), { x: 50, y: 50, radius: 25 });
});

test("the arena check's report is read for what it found, not only for its verdict", () => {
  const report = (status, observations, outside, clipped) => ({
    schema: "zorvela-arena-check-v1", status,
    motion: { observations, outside_center_count: outside, clipped_body_count: clipped },
    suggested_rect_percent: { x: 0, y: 0, width: 100, height: 100 },
  });
  const cases = [
    ["the whole frame over a shoal", report("passed", 1351, 0, 0), "inside"],
    // Drawn 6 px inside a 1280 x 720 frame: fish touching its edge cross the arena's edge, none lies outside.
    ["a few pixels inside the frame", report("failed", 1351, 0, 52), "edge"],
    ["centres outside", report("failed", 40, 3, 5), "outside"],
    ["a still video", report("failed", 0, 0, 0), "none"],
    ["no report", null, "none"],
  ];
  for (const [name, r, finding] of cases) assert.equal(arenaAuditFinding(r), finding, name);
});

test("the arena check looks for as many animals as the video holds, not one whenever the video has no count", () => {
  const cases = [
    ["the video's own count", { videoAnimals: 8, groupAnimals: 2, scenario: "adult_dedor_side" }, 8],
    // A video not yet tracked has no count of its own: the group's is the one its job would get.
    ["no count on the video", { videoAnimals: null, groupAnimals: 3, scenario: "adult_dedor_side" }, 3],
    ["a count of zero is none", { videoAnimals: 0, groupAnimals: 2, scenario: "adult_dedor_side" }, 2],
    ["a count as text", { videoAnimals: "5", groupAnimals: 2, scenario: "adult_tank_top" }, 5],
    // The plate's count is per well: one larva in each of 24 wells is 24 animals in the frame.
    ["a plate", { videoAnimals: null, groupAnimals: 1, scenario: "fry_plate_top", wells: 24 }, 24],
    ["a plate not yet divided into wells", { groupAnimals: 1, scenario: "fry_plate_top", wells: 0 }, 1],
    ["nothing known", { videoAnimals: null, groupAnimals: undefined, scenario: "adult_dedor_side" }, null],
  ];
  for (const [name, args, expected] of cases) assert.equal(auditAnimalCount(args), expected, name);
});

test("the arena check gets the circle's own box on a frame that is not square", () => {
  const circle = { id: "c", name: "Arena", shape: "circle", rect: null, circle: { x: 50, y: 50, radius: 30 } };
  const cases = [
    // 30 % of 720 px is 216 px: 432 px of 1280 across, 432 of 720 down.
    ["wide frame", circle, { width: 1280, height: 720 }, { x: 33.125, y: 20, width: 33.75, height: 60 }],
    ["tall frame", circle, { width: 720, height: 1280 }, { x: 20, y: 33.125, width: 60, height: 33.75 }],
    ["square frame", circle, { width: 2304, height: 2304 }, { x: 20, y: 20, width: 60, height: 60 }],
    // Past the frame's edge: cut to it, as the trackers' rectangle is.
    ["cut to the frame", { ...circle, circle: { x: 10, y: 50, radius: 30 } }, { width: 1280, height: 720 }, { x: 0, y: 20, width: 26.875, height: 60 }],
    ["frame size not known yet", circle, null, { x: 20, y: 20, width: 60, height: 60 }],
    ["a rectangle", rect("r", "Arena", { x: 10, y: 20, width: 30, height: 40 }), { width: 1280, height: 720 }, { x: 10, y: 20, width: 30, height: 40 }],
  ];
  for (const [name, zone, size, want] of cases) assert.deepEqual(auditRect(zone, size), want, name);
});

test("the arena and the wells go into the task in the trackers' forms", () => {
  const arena = rect("z1", "Arena", { x: 10, y: 20, width: 50, height: 40 });
  const counted = rect("z2", "Shelter", { x: 70, y: 5, width: 20, height: 20 });
  const cases = [
    [[], "adult_tank_top", { ramka: "0:0:100:100" }],
    [[counted, arena], "adult_tank_top", { ramka: "10:20:50:40", tracking_arena_name: "Arena", tracking_arena_shape: "rect" }],
    // No zone named as the arena: the first that is not a well.
    [[counted], "adult_tank_top", { ramka: "70:5:20:20", tracking_arena_name: "Shelter", tracking_arena_shape: "rect" }],
    [[{ id: "c", name: "Arena", shape: "circle", rect: null, circle: { x: 50, y: 50, radius: 30 } }], "adult_tank_side",
      { ramka: "20:20:60:60", tracking_arena_name: "Arena", tracking_arena_shape: "circle", tracking_arena_circle_json: '{"x":50,"y":50,"radius":30}' }],
    // A rectangle reaching past the frame is cut to it.
    [[rect("z", "Arena", { x: 90, y: 95, width: 30, height: 30 })], "adult_tank_top", { ramka: "90:95:10:5", tracking_arena_name: "Arena", tracking_arena_shape: "rect" }],
    // So is a circle reaching past the left and top edges: 30 % around (10, 20) spans 0 to 40 and 0 to 50.
    [[{ id: "c", name: "Arena", shape: "circle", rect: null, circle: { x: 10, y: 20, radius: 30 } }], "adult_tank_side",
      { ramka: "0:0:40:50", tracking_arena_name: "Arena", tracking_arena_shape: "circle", tracking_arena_circle_json: '{"x":10,"y":20,"radius":30}' }],
  ];
  for (const [zones, scenario, expected] of cases) assert.deepEqual(arenaTask(zones, scenario), expected, JSON.stringify(zones));

  const wells = plateWells({ x: 10, y: 10, width: 60, height: 40 }, 2, 3);
  assert.equal(wells.length, 6);
  assert.deepEqual(wells[4].rect, { x: 30, y: 30, width: 20, height: 20 });
  assert.deepEqual(wells[4].grid, { template: "plate", row: 2, column: 2 });
  const plate = arenaTask(wells, "fry_plate_top");
  assert.equal(plate.ramka, "0:0:100:100");
  const arenas = JSON.parse(plate.tracking_arenas_json);
  assert.deepEqual(arenas.map((a) => a.name), ["A1", "A2", "A3", "B1", "B2", "B3"]);
  assert.deepEqual(arenas[5].rect, { x: 50, y: 30, width: 20, height: 20 });
  // Other scenarios carry no wells.
  assert.equal(arenaTask(wells, "adult_tank_top").tracking_arenas_json, undefined);
});

test("a job starts only when its scenario has what it needs", () => {
  const wells = plateWells({ x: 0, y: 0, width: 100, height: 100 }, 1, 2);
  const drawn = rect("a", "Arena", { x: 5, y: 5, width: 90, height: 90 });
  const confirmed = { ...drawn, arena_validation: arenaConfirmation(drawn, frame, new Date("2026-01-02T03:04:05Z")) };
  const cases = [
    [{ scenario: "adult_tank_top", animals: "1", zones: [] }, null],
    // The tank detectors follow one fish; several need the shoal scenario.
    [{ scenario: "adult_tank_top", animals: "3", zones: [] }, "tracking-activity.this.scenario.tracks.one.animal.per.arena.value0"],
    [{ scenario: "adult_tank_side", animals: "2", zones: [] }, "tracking-activity.this.scenario.tracks.one.animal.per.arena.value0"],
    [{ scenario: "adult_tank_top", animals: "0", zones: [] }, "tracking-activity.set.the.number.of.animals"],
    [{ scenario: "adult_tank_top", animals: "2.5", zones: [] }, "tracking-activity.set.the.number.of.animals"],
    [{ scenario: "adult_tank_top", animals: "", zones: [] }, "tracking-activity.set.the.number.of.animals"],
    [{ scenario: "adult_dedor_side", animals: "1", zones: [] }, "tracking-activity.this.scenario.needs.at.least.value0.animals"],
    [{ scenario: "adult_dedor_side", animals: "8", zones: [] }, "tracking-activity.this.scenario.needs.a.confirmed.arena"],
    [{ scenario: "adult_dedor_side", animals: "8", zones: [confirmed] }, null],
    // Above the shoal lane's own limit: its limit is named, not another scenario.
    [{ scenario: "adult_dedor_side", animals: "100", zones: [confirmed] }, null],
    [{ scenario: "adult_dedor_side", animals: "101", zones: [confirmed] }, "tracking-activity.this.scenario.tracks.at.most.value0.animals"],
    [{ scenario: "adult_dedor_side", animals: "100000", zones: [confirmed] }, "tracking-activity.this.scenario.tracks.at.most.value0.animals"],
    // Redrawn after its confirmation: confirmed no longer.
    [{ scenario: "adult_dedor_side", animals: "8", zones: [{ ...confirmed, rect: { x: 5, y: 5, width: 80, height: 80 } }] }, "tracking-activity.this.scenario.needs.a.confirmed.arena"],
    [{ scenario: "fry_plate_top", animals: "1", zones: [rect("z", "Arena", { x: 0, y: 0, width: 50, height: 50 })] }, "tracking-activity.this.scenario.needs.wells"],
    [{ scenario: "fry_plate_top", animals: "1", zones: wells }, null],
    [{ scenario: "nonsense", animals: "1", zones: [] }, "tracking-activity.unknown.scenario.value0"],
  ];
  for (const [input, key] of cases) {
    const got = startRefusal(input);
    assert.equal(got ? got[0] : null, key, JSON.stringify(input));
    if (got) assert.ok(dictionary[got[0]], got[0]);
  }
  assert.deepEqual(startRefusal({ scenario: "adult_dedor_side", animals: "100000", zones: [confirmed] }), ["tracking-activity.this.scenario.tracks.at.most.value0.animals", 100]);
  assert.deepEqual(startCaution({ animals: 1, groupAnimals: 8 }), ["tracking-activity.the.group.holds.value0.animals.but.one.is.tracked", 8]);
  assert.equal(startCaution({ animals: 8, groupAnimals: 8 }), null);
  assert.equal(startCaution({ animals: 1, groupAnimals: null }), null);
});

test("the task names the number of animals and the mode the trackers read", () => {
  const project = { id: "p", name: "P" }, group = { id: "g", name: "G" }, video = { id: "v", path: "/x/v.mp4", filename: "v.mp4" };
  const one = trackingTask({ project, group, video, scenario: "adult_tank_top", animals: 1, zones: [] });
  assert.equal(one.expected_animal_count, 1);
  assert.equal(one.tracking_subject_mode, "single_animal");
  const eight = trackingTask({ project, group, video, scenario: "adult_dedor_side", animals: 8, zones: [rect("a", "Arena", { x: 5, y: 5, width: 90, height: 90 })] });
  assert.equal(eight.expected_animal_count, 8);
  assert.equal(eight.tracking_subject_mode, "school");
  assert.equal(eight.ramka, "5:5:90:90");
  assert.equal(eight.tracking_arena_validation_json, undefined);
  const confirmed = { ...rect("a", "Arena", { x: 5, y: 5, width: 90, height: 90 }) };
  confirmed.arena_validation = arenaConfirmation(confirmed, frame, new Date("2026-01-02T03:04:05Z"));
  const checked = trackingTask({ project, group, video, scenario: "adult_dedor_side", animals: 8, zones: [confirmed] });
  assert.deepEqual(JSON.parse(checked.tracking_arena_validation_json), {
    schema: "zorvela-arena-validation-v2", status: "confirmed", confirmed_by: "researcher", method: "researcher_whole_video_review",
    confirmed_at: "2026-01-02T03:04:05.000Z", arena_rect_percent: { x: 5, y: 5, width: 90, height: 90 }, source_geometry: { width_px: 640, height_px: 360 },
  });
  assert.equal(eight.detector_profile_id, "zorvela-adult-shoal-side-v1");
  assert.equal(eight.video_ident, "v");
});

test("a calibration needs positive sizes; its scale is their ratio", () => {
  for (const bad of [["0", "10", 100, 50], ["-5", "10", 100, 50], ["", "10", 100, 50], ["abc", "10", 100, 50], ["20", "10", 0, 50], ["20", "Infinity", 100, 50]])
    assert.equal(calibrationFrom(...bad).error, "zone-editor.sizes.must.be.positive.numbers", bad.join(" "));
  const { calibration } = calibrationFrom("20", "10", 400, 200);
  assert.equal(calibration.pixels_per_cm, 20);
  assert.deepEqual(Object.keys(calibration), ["arena_width_cm", "arena_height_cm", "arena_width_px", "arena_height_px", "pixels_per_cm", "unit", "created_at"]);
  assert.equal(scaleOf(calibration), 20);
  // A stored calibration the page did not make may still hold nonsense.
  for (const c of [null, { pixels_per_cm: 0 }, { pixels_per_cm: -3 }, { pixels_per_cm: "x" }]) assert.equal(scaleOf(c), null);
});

test("a position is inside a zone by the zone's own outline", () => {
  const zones = [
    rect("a", "Left", { x: 0, y: 0, width: 50, height: 100 }),
    { id: "c", name: "Ring", shape: "circle", circle: { x: 75, y: 50, radius: 20 } },
    { id: "p", name: "Triangle", shape: "points", points: [{ x: 0, y: 0 }, { x: 20, y: 0 }, { x: 0, y: 20 }] },
  ];
  assert.equal(insideZone(zones[1], { x: 480, y: 180 }, frame), true);
  assert.equal(insideZone(zones[1], { x: 480, y: 180 + 73 }, frame), false);
  assert.equal(insideZone(zones[2], { x: 30, y: 20 }, frame), true);
  assert.equal(insideZone(zones[2], { x: 120, y: 70 }, frame), false);
});

test("CSV quotes what needs quoting and keeps the columns in order", () => {
  const rows = [{ label: "speed", p: 0.01 }, { label: 'say "hi", twice', p: null }, { label: "multi\nline", extra: { a: 1 } }];
  assert.equal(toCsv(rows), 'label,p,extra\nspeed,0.01,\n"say ""hi"", twice",,\n"multi\nline",,"{""a"":1}"\n');
  assert.equal(toCsv([], ["a", "b"]), "a,b\n");
});

test("an analyser's rows are read from its comparison list", () => {
  assert.deepEqual(featureRows({ ok: true, comparison: [{ label: "mean_speed", significant: true }] }), [{ label: "mean_speed", significant: true }]);
});

test("every key the page's views name is in the dictionary", async () => {
  const fs = await import("node:fs");
  const path = await import("node:path");
  const dir = new URL("../src/", import.meta.url).pathname;
  const files = [];
  const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).forEach((e) => (e.isDirectory() ? walk(path.join(d, e.name)) : files.push(path.join(d, e.name))));
  walk(dir);
  const missing = [];
  for (const f of files) {
    const text = fs.readFileSync(f, "utf8");
    for (const m of text.matchAll(/\bt\(\s*"([^"]+)"/g)) if (!(m[1] in dictionary)) missing.push(`${path.basename(f)}: ${m[1]}`);
  }
  assert.deepEqual(missing, []);
});

test("the jobs under way are those of an active state", () => {
  const snap = { trackingJobs: [{ videoId: "a", status: "recovering" }, { videoId: "b", status: "completed" }, { videoId: "c", status: "running" }, { videoId: "d", status: "idle" }] };
  assert.deepEqual(activeJobs(snap).map((j) => j.videoId), ["a", "c"]);
  assert.deepEqual(activeJobs(null), []);
  assert.deepEqual(activeJobs({ trackingJobs: "x" }), []);
});

test("the keys the views build from names are in the dictionary", async () => {
  const { keyPart } = await import("../src/i18n.js");
  const { SCENARIO_IDS } = await import("../src/setup.js");
  const keys = [
    ...SCENARIO_IDS.map((s) => `tracking-activity.needs.${keyPart(s)}`),
    ...SCENARIO_IDS.map((s) => `projects-panel.${keyPart(s)}`),
    ...["unspecified", "experimental", "negative_control", "positive_control"].map((r) => `groups-view.role.${keyPart(r)}`),
    ...["wavelet", "hmm", "umap_hdbscan", "matrix_profile", "vae"].map((a) => `behavior-studio.analyser.${keyPart(a)}`),
    ...["subjectCode", "species", "strain", "ageDays", "weightG", "sex", "treatment", "notes", "name", "testType", "durationMinutes",
      "temperatureC", "lightIntensity", "waterConditions", "description", "sessionDate", "trialNumber", "reviewStatus", "reviewNotes",
      "assayTemplateId"].map((f) => `experiment-metadata-form.field.${keyPart(f)}`),
  ];
  assert.deepEqual(keys.filter((k) => !(k in dictionary)), []);
  assert.equal(keyPart("negative_control"), "negative.control");
  assert.equal(keyPart("subjectCode"), "subject.code");
});

test("zone tracks and tracker variants are picked out of a video's tracks by their ids", async () => {
  const { zoneTracksOf, variantsOf, jsonField } = await import("../src/setup.js");
  const tracks = [{ id: "v1" }, { id: "v1__zone__A1" }, { id: "v1__zone__B2" }, { id: "v10__zone__A1" }, { id: "v1__zone__" },
    { id: "v1__zone__bad.id" }, { id: "v1__tracker__blob" }, { id: "v1__tracker__blob" }, { id: "v2__tracker__blob" }, null];
  assert.deepEqual(zoneTracksOf(tracks, "v1"), [{ zoneId: "A1", trackId: "v1__zone__A1" }, { zoneId: "B2", trackId: "v1__zone__B2" }]);
  assert.deepEqual(variantsOf(tracks, "v1"), ["v1__tracker__blob"]);
  assert.deepEqual(zoneTracksOf(undefined, "v1"), []);

  assert.deepEqual(jsonField("  ", "array"), { empty: true });
  assert.deepEqual(jsonField('[{"name":"habituation","start":0}]', "array"), { value: [{ name: "habituation", start: 0 }], text: '[{"name":"habituation","start":0}]' });
  assert.equal(jsonField("{}", "array").error, "array");
  assert.equal(jsonField("[]", "object").error, "object");
  assert.ok(jsonField("[1,", "array").error.length > 0);
});

test("a video's state: a missing file first, a removed track no longer completed", async () => {
  const { videoStateOf, startRefusal, videoFileMissing } = await import("../src/setup.js");
  const row = { id: "v", path: "/data/clip.mp4", status: "ready", file_size_bytes: 1234 };
  const gone = { ...row, file_size_bytes: null };
  const done = { videoId: "v", status: "completed" };
  const cases = [
    [[row, null, false], { key: ["video-library-modal.status.ready"], raw: "ready" }],
    [[row, null, true], { key: ["video-library-modal.tracked"] }],
    [[row, done, true], { status: "completed" }],
    // After "Remove track" the job's record still says completed; the video is not tracked.
    [[row, done, false], { key: ["video-library-modal.status.ready"], raw: "ready" }],
    [[row, { status: "running" }, false], { status: "running" }],
    [[gone, done, true], { key: ["video-library-modal.file.missing"] }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(videoStateOf(...args), expected, JSON.stringify(args));
  assert.equal(videoFileMissing({ path: "/a.mp4" }), false);
  assert.equal(videoFileMissing(gone), true);
  // The start is refused for the missing file, before anything about the arena.
  assert.deepEqual(startRefusal({ scenario: "adult_dedor_side", animals: "8", zones: [], video: gone }),
    ["video-library-modal.the.video.file.is.missing.value0", "/data/clip.mp4"]);
  assert.ok(dictionary["video-library-modal.the.video.file.is.missing.value0"]);
  assert.equal(startRefusal({ scenario: "adult_tank_top", animals: "1", zones: [], video: row }), null);
  // The list reads the tracks again when a job ends, not while one runs.
  const { finishedJobsKey } = await import("../src/setup.js");
  const running = finishedJobsKey({ trackingJobs: [{ videoId: "v", status: "running" }] });
  const ended = finishedJobsKey({ trackingJobs: [{ videoId: "v", status: "completed" }] });
  assert.equal(running, "");
  assert.notEqual(ended, running);
  assert.equal(finishedJobsKey(null), "");
});

test("the Details tab states the file, its size, frame size, length and rate", async () => {
  const { videoFacts } = await import("../src/setup.js");
  const facts = videoFacts({
    detail: { path: "/lab/clip.mp4" }, video: { path: "/lab/clip.mp4", file_size_bytes: 12_345_678 },
    frameSize: { width: 3712, height: 3712, duration: 32.04 },
    tracking: { frames: 961, analysis_manifest: { native_school_tracking: { source_fps: 30 } } },
  });
  assert.deepEqual(facts, [
    ["project-workspace.file.value0", "/lab/clip.mp4"], ["project-workspace.size.value0.mb", 12.35],
    ["project-workspace.frame.size.value0.value1.px", 3712, 3712], ["project-workspace.duration.value0.s", 32.04],
    ["project-workspace.frame.rate.value0.frames.per.second", 30], ["project-workspace.no.calibration.figures.in.pixels"],
  ]);
  for (const [k] of facts) assert.ok(dictionary[k], k);
  // The rate from the track's own rows when the run's manifest has none, and the project's calibration.
  const bare = { detail: null, video: { path: "/a.mp4" }, frameSize: null };
  const cases = [
    [{ tracking: null }, ["project-workspace.frame.rate.known.once.the.video.is.tracked"], ["project-workspace.no.calibration.figures.in.pixels"]],
    [{ tracking: { frames: 60, analysis_manifest: null }, trackFps: 25, calibration: { pixels_per_cm: 362.6 } },
      ["project-workspace.frame.rate.value0.frames.per.second", 25], ["project-workspace.calibration.value0.px.per.cm.the.project.s", 362.6]],
  ];
  for (const [given, rate, scale] of cases) {
    assert.deepEqual(videoFacts({ ...bare, ...given }), [["project-workspace.file.value0", "/a.mp4"], rate, scale], JSON.stringify(given));
    for (const [k] of [rate, scale]) assert.ok(dictionary[k], k);
  }
});

test("the frame size is taken whenever the engine comes to know it, in whichever order it tells", async () => {
  const { watchFrameSize } = await import("../src/setup.js");
  const meta = { readyState: 1, videoWidth: 320, videoHeight: 240, duration: 3 };
  // The orders the engine's media pipeline was seen to give, under load the
  // metadata first and the frame size only with a later resize.
  const cases = [
    ["size with the metadata", {}, [["loadedmetadata", meta]], meta],
    ["size after the metadata", {}, [["loadedmetadata", { ...meta, videoWidth: 0, videoHeight: 0 }], ["resize", meta]], meta],
    ["length after the size", {}, [["loadedmetadata", { ...meta, duration: Infinity }], ["durationchange", meta]], meta],
    ["metadata before the listeners", meta, [], meta],
    ["no frame size yet", {}, [["loadedmetadata", { ...meta, videoWidth: 0, videoHeight: 0 }]], null],
  ];
  for (const [name, before, steps, expected] of cases) {
    const el = Object.assign(new EventTarget(), { readyState: 0, videoWidth: 0, videoHeight: 0, duration: NaN }, before);
    let seen = null;
    const unwatch = watchFrameSize(el, (s) => (seen = s));
    for (const [event, state] of steps) {
      Object.assign(el, state);
      el.dispatchEvent(new Event(event));
    }
    assert.deepEqual(seen, expected && { width: expected.videoWidth, height: expected.videoHeight, duration: expected.duration }, name);
    unwatch();
    Object.assign(el, { videoWidth: 640 });
    el.dispatchEvent(new Event("resize"));
    assert.deepEqual(seen, expected && { width: expected.videoWidth, height: expected.videoHeight, duration: expected.duration }, `${name}, unwatched`);
  }
});

test("a running job's preview is shown from its loopback address only", () => {
  const stream = "http://127.0.0.1:41234/stream?token=abc";
  const frame = "http://127.0.0.1:41234/frame?token=abc";
  const cases = [
    [{ status: "running", mjpeg_url: stream, frame_url: frame }, stream],
    // Only the single frame published: that one.
    [{ status: "running", mjpeg_url: null, frame_url: frame }, frame],
    // A job that has ended shows nothing, whatever its file still holds.
    [{ status: "completed", mjpeg_url: stream, frame_url: frame }, null],
    [{ status: "error", mjpeg_url: null, frame_url: null }, null],
    [{ status: "running" }, null],
    // Anything but plain http on 127.0.0.1 is not the tracker's preview.
    [{ status: "running", mjpeg_url: "http://example.org:41234/stream" }, null],
    [{ status: "running", mjpeg_url: "https://127.0.0.1:41234/stream" }, null],
    [{ status: "running", mjpeg_url: "http://user:pw@127.0.0.1:41234/stream" }, null],
    [{ status: "running", mjpeg_url: "javascript:alert(1)//127.0.0.1" }, null],
    [{ status: "running", mjpeg_url: "not an address", frame_url: frame }, frame],
    [null, null],
    ["running", null],
  ];
  for (const [status, want] of cases) assert.equal(jobPreviewUrl(status), want, JSON.stringify(status));
  // The supervisor says the job ended before the status file is read again:
  // its preview server is closed, and an address shown would be a broken image.
  const running = { status: "running", mjpeg_url: stream, frame_url: frame };
  for (const [job, want] of [[{ status: "running" }, stream], [{ status: "completed" }, null], [{ status: "failed" }, null],
    [{ status: "stopping" }, stream], [null, stream]])
    assert.equal(jobPreviewUrl(running, job), want, JSON.stringify(job));
});
