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
  for (const key of ["features", "results", "comparisons", "differences"]) if (Array.isArray(result[key])) return result[key];
  return [];
}
