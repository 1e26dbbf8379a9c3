// Every animal's trajectory as one CSV table, for R, pandas or a sheet: one
// line per animal and frame it was seen in, frames without a position left
// out, never filled.
import { rowPosition } from "./analysis.js";
import { csvCell } from "./setup.js";

// The row's own quality marks beside its status and reasons.
const FLAGS = ["qc_suspect", "identity_ambiguity", "occlusion_risk", "swap_risk", "occlusion_lock_active", "reacquired_after_gap"];

function qualityFlags(row) {
  const out = [];
  for (const k of FLAGS) if (row[k] === true) out.push(k);
  if (row.kinematics_valid === false) out.push("kinematics_invalid");
  return out.join(";");
}

function reasons(row) {
  const r = row.qc_reasons;
  if (Array.isArray(r)) return r.map(String).join(";");
  return r === null || r === undefined ? "" : String(r).replace(/,\s*/g, ";");
}

const fixed = (v, digits) => String(Math.round(v * 10 ** digits) / 10 ** digits);

// `track` as trackIdentities reads it; `fps` the frame rate (the time column
// stays empty without one); `pixelsPerCm` the saved calibration, which adds
// the two cm columns.
export function trajectoryCsv(track, { fps, pixelsPerCm } = {}) {
  const cm = Number(pixelsPerCm) > 0 ? Number(pixelsPerCm) : null;
  const rate = Number(fps) > 0 ? Number(fps) : null;
  const header = ["frame", "time_s", "identity", "x_px", "y_px", ...(cm ? ["x_cm", "y_cm"] : []), "qc_status", "qc_reasons", "flags"];
  const base = track.base || 0;
  // Each animal's rows by the video's frame number; a later row of a frame replaces an earlier one.
  const byAnimal = track.identities.map((ident) => {
    const rows = new Map();
    for (const row of ident.rows || []) {
      const frame = Number(row.num) - base;
      if (!Number.isInteger(frame) || frame < 0) continue;
      // A row marked missing may still hold a place for the review (a fish
      // hidden in a merged body sits at the body's centre): no position of its own.
      const at = row.qc_status === "missing" ? null : rowPosition(row);
      if (at) rows.set(frame, { row, at });
      else rows.delete(frame);
    }
    return { id: csvCell(ident.id), rows, frames: [...rows.keys()].sort((a, b) => a - b), next: 0 };
  });
  const lines = [header.join(",")];
  // Frame by frame, the animals in the track's order.
  for (;;) {
    let frame = Infinity;
    for (const a of byAnimal) if (a.next < a.frames.length && a.frames[a.next] < frame) frame = a.frames[a.next];
    if (frame === Infinity) break;
    const time = rate ? fixed(frame / rate, 6) : "";
    for (const a of byAnimal) {
      if (a.frames[a.next] !== frame) continue;
      a.next += 1;
      const { row, at } = a.rows.get(frame);
      const cells = [frame, time, a.id, at.x, at.y];
      if (cm) cells.push(fixed(at.x / cm, 6), fixed(at.y / cm, 6));
      cells.push(csvCell(row.qc_status ?? ""), csvCell(reasons(row)), qualityFlags(row));
      lines.push(cells.join(","));
    }
  }
  return lines.join("\n") + "\n";
}
