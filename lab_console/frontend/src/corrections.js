// The review's identity corrections. Each moves one tracklet of the track (an
// identity's run of frames) to another identity; the rows the desktop reads
// keep the track's own identities, and these say which one each row shows.

// The identities shown: the track's, then each target the track lacks.
export function shownIdentities(trackIds, corrections) {
  const ids = [...trackIds];
  for (const c of corrections) if (!ids.includes(c.target)) ids.push(c.target);
  return ids;
}

// By the track's identity index, its moved runs: { first, last, to, id }, `to`
// an index into the shown identities.
export function movesOf(trackIds, corrections, shown) {
  const moves = trackIds.map(() => []);
  for (const c of corrections) {
    const k = trackIds.indexOf(c.identity);
    if (k >= 0) moves[k].push({ first: c.firstFrame, last: c.lastFrame, to: shown.indexOf(c.target), id: c.operationId });
  }
  return moves;
}

// A run's points by frame, from the desktop's rows column by column: at each
// frame each shown identity's point, the frame's last row with a position,
// where a row moved to the identity comes before the identity's own (as the
// corrected track keeps it after). `from` is the track's identity of the row.
export function pointsOf(rows, moves = []) {
  const byFrame = new Map();
  for (let i = 0; i < rows.frame.length; ++i) {
    const f = rows.frame[i], k = rows.identity[i], x = rows.x[i], y = rows.y[i];
    if (x === null || y === null) continue;
    let to = k, moved = null;
    for (const m of moves[k] || []) if (f >= m.first && f <= m.last) (to = m.to), (moved = m.id);
    let at = byFrame.get(f);
    if (!at) byFrame.set(f, (at = []));
    if (!moved && at[to] && at[to].moved) continue;
    at[to] = { x, y, from: k, moved };
  }
  return byFrame;
}
