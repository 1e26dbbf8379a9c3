// One long shoal track (14 animals, 100,000 frames each, as the group tracker
// writes it), read once as the review reads it, then exported as the
// trajectories CSV; prints both times as one JSON line.
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const src = process.argv[2];
const { trackIdentities } = await import(join(src, "lab_console/frontend/src/analysis.js"));
const { trajectoryCsv } = await import(join(src, "lab_console/frontend/src/trajectories.js"));

const FISH = 14, FRAMES = 100000, FPS = 30;
const identities = [];
for (let k = 0; k < FISH; ++k) {
  const rows = new Array(FRAMES);
  for (let f = 1; f <= FRAMES; ++f) {
    const missing = (f + 7 * k) % 97 === 0;
    const x = missing ? 0 : 100 + 40 * k + 30 * Math.sin(f / (50 + k)), y = missing ? 0 : 200 + 25 * Math.cos(f / (70 + k));
    rows[f - 1] = missing
      ? { num: f, frame: f, time: f / FPS, x: 0, y: 0, coord_x: 0, coord_y: 0, qc_status: "missing", coordinate_source: "missing", detection: "none" }
      : { num: f, frame: f, time: f / FPS, x, y, coord_x: x, coord_y: y, display_x: x, display_y: y, qc_status: "valid", qc_reasons: "",
        coordinate_source: "raw_measurement", identity_ambiguity: false, occlusion_risk: false, swap_risk: f % 1000 === k };
  }
  identities.push({ identityId: `fish_${String(k + 1).padStart(2, "0")}`, track_data: rows });
}
const dir = mkdtempSync(join(tmpdir(), "export-bench-"));
const file = join(dir, "long.track");
writeFileSync(file, JSON.stringify({ format: "zorvela-track-v1-multi", identities, trackingConfig: { fps: FPS } }));
identities.length = 0;

const t0 = performance.now();
const track = trackIdentities(readFileSync(file, "utf8"));
const t1 = performance.now();
const csv = trajectoryCsv(track, { fps: track.fps, pixelsPerCm: 12.5 });
const t2 = performance.now();
rmSync(dir, { recursive: true, force: true });
console.log(JSON.stringify({ read_ms: t1 - t0, export_ms: t2 - t1, rows: csv.split("\n").length - 2, csv_bytes: Buffer.byteLength(csv) }));
