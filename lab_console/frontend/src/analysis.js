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
  for (const key of ["features", "results", "comparisons", "differences"]) if (Array.isArray(result[key])) return result[key];
  return [];
}

// A track file's rows by frame number: the body centre where the row has one,
// else the head, else the plain coordinate.
export function trackRows(text) {
  const rows = new Map();
  for (const raw of String(text || "").split("\n")) {
    const line = raw.trim().replace(/^\[/, "").replace(/[,\]]+$/, "").trim();
    if (!line.startsWith("{")) continue;
    let row;
    try {
      row = JSON.parse(line);
    } catch (_) {
      continue;
    }
    const num = Number(row.num);
    if (!Number.isInteger(num)) continue;
    const pick = (...keys) => keys.map((k) => (row[k] === null || row[k] === "" ? NaN : Number(row[k]))).find((v) => Number.isFinite(v));
    const x = pick("body_center_x", "head_x", "coord_x");
    const y = pick("body_center_y", "head_y", "coord_y");
    if (x !== undefined && y !== undefined) rows.set(num, { x, y });
  }
  return rows;
}
