/** @jsxRuntime classic */
/** @jsx h */
// The charts of the behaviour results, loaded when first shown. The module
// takes the host's element factory, so it adds no second copy of the framework
// to the page; all geometry is set through SVG attributes.

export default function createCharts(h) {
  const W = 560;

  // One bar per entry, its length in proportion to the entry's value; the
  // axis below carries the unit.
  function BarChart({ entries, label, unit }) {
    const rows = entries.filter(([, v]) => Number.isFinite(v));
    const max = Math.max(1, ...rows.map(([, v]) => v));
    const rowH = 22;
    const left = 150;
    const span = W - left - 60;
    const height = rows.length * rowH + 40;
    const axisY = rows.length * rowH + 6;
    return (
      <svg class="chart chart-bars" width={W} height={height} viewBox={`0 0 ${W} ${height}`} aria-label={label}>
        {rows.map(([name, value], i) => {
          const width = (span * value) / max;
          return (
            <g key={name} data-name={name} data-value={value}>
              <text class="chart-label" x={left - 8} y={i * rowH + 15} text-anchor="end">{name}</text>
              <rect class="chart-bar" data-bar={name} x={left} y={i * rowH + 4} width={width} height={rowH - 8} />
              <text class="chart-label" x={left + width + 6} y={i * rowH + 15}>{String(value)}</text>
            </g>
          );
        })}
        <line class="chart-axis" x1={left} y1={axisY} x2={left + span} y2={axisY} />
        {[0, 0.5, 1].map((f) => (
          <text key={f} class="chart-label chart-tick" x={left + span * f} y={axisY + 13} text-anchor="middle">{String(Math.round(max * f * 100) / 100)}</text>
        ))}
        {unit && <text class="chart-label chart-axis-title" x={left + span / 2} y={axisY + 28} text-anchor="middle">{unit}</text>}
      </svg>
    );
  }

  // Round steps for an axis from 0 to max.
  function ticks(max, count = 5) {
    if (!(max > 0)) return [0];
    const raw = max / count;
    const mag = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((m) => m * mag).find((v) => v >= raw) || raw;
    const out = [];
    for (let v = 0; v <= max + 1e-9; v += step) out.push(Math.round(v * 1e6) / 1e6);
    return out;
  }

  // Episodes along the clip, one colour per state, with a time axis (seconds
  // with a frame rate, frames without).
  function Timeline({ episodes, frameCount, fps, label, axisLabel }) {
    const states = Array.from(new Set(episodes.map((e) => String(e.state ?? e.label ?? ""))));
    const total = Math.max(1, frameCount || Math.max(1, ...episodes.map((e) => Number(e.endFrame) || 0)));
    const legendTop = 56;
    const height = legendTop + states.length * 16;
    const scale = fps > 0 ? 1 / fps : 1;
    const end = total * scale;
    const left = 8, span = W - 24;
    return (
      <svg class="chart chart-timeline" width={W} height={height} viewBox={`0 0 ${W} ${height}`} aria-label={label}>
        {episodes.map((e, i) => {
          const s = states.indexOf(String(e.state ?? e.label ?? ""));
          const x = left + (span * (Number(e.startFrame) || 0)) / total;
          const w = Math.max(1, (span * ((Number(e.endFrame) || 0) - (Number(e.startFrame) || 0) + 1)) / total);
          return <rect key={i} class={`chart-episode-${s % 5}`} x={x} y="4" width={w} height="14" />;
        })}
        <line class="chart-axis" x1={left} y1="20" x2={left + span} y2="20" />
        {ticks(end).map((v) => (
          <g key={v} class="chart-tick">
            <line class="chart-axis" x1={left + (span * v) / end} y1="20" x2={left + (span * v) / end} y2="24" />
            <text class="chart-label" x={left + (span * v) / end} y="34" text-anchor="middle">{String(v)}</text>
          </g>
        ))}
        {axisLabel && <text class="chart-label chart-axis-title" x={left + span / 2} y="48" text-anchor="middle">{axisLabel}</text>}
        {states.map((s, i) => (
          <g key={s}>
            <rect class={`chart-episode-${i % 5}`} x={left} y={legendTop - 10 + i * 16} width="10" height="10" />
            <text class="chart-label" x={left + 16} y={legendTop - 1 + i * 16}>{s}</text>
          </g>
        ))}
      </svg>
    );
  }

  // Transition counts between states: rows are the state left, columns the
  // state entered, both labelled.
  // The room is made from the longest state name (at about 6.6 px a
  // character of the 11 px labels): the column names rise at 60 degrees below
  // the axis title and reach past the last column.
  function TransitionMatrix({ states, counts, label, fromLabel, toLabel }) {
    const cell = 28;
    const name = Math.max(0, ...states.map((s) => String(s).length)) * 6.6 + 4;
    const left = Math.max(110, Math.ceil(name + 10));
    const top = Math.max(96, Math.ceil(18 + 6 + name * Math.sin(Math.PI / 3) + 6));
    const reach = left + (states.length - 1) * cell + cell / 2 + name * Math.cos(Math.PI / 3) + 4;
    const width = Math.max(220, left + states.length * cell + 4, Math.ceil(reach));
    const height = top + states.length * cell + 4;
    const max = Math.max(1, ...counts.flat());
    return (
      <svg class="chart chart-matrix" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-label={label}>
        {toLabel && <text class="chart-label chart-axis-title" x={left} y="12">{toLabel}</text>}
        {fromLabel && <text class="chart-label chart-axis-title" x="0" y={top - 6}>{fromLabel}</text>}
        {states.map((s, j) => (
          <text key={`c${s}`} class="chart-label chart-column-label" data-column={s} x={left + j * cell + cell / 2} y={top - 6}
            transform={`rotate(-60 ${left + j * cell + cell / 2} ${top - 6})`}>{s}</text>
        ))}
        {states.map((s, i) => (
          <text key={`r${s}`} class="chart-label" data-row={s} x={left - 6} y={top + i * cell + 18} text-anchor="end">{s}</text>
        ))}
        {counts.map((row, i) =>
          row.map((v, j) => {
            const shade = 0.08 + (0.92 * v) / max;
            // Light figures on the deeper blues, dark ones on the pale.
            return (
              <g key={`${i}-${j}`}>
                <rect class="chart-cell" x={left + j * cell} y={top + i * cell} width={cell - 2} height={cell - 2}
                  fill="#2563eb" fill-opacity={shade} />
                <text class={`chart-label ${shade > 0.5 ? "chart-on-dark" : ""}`} x={left + j * cell + 4} y={top + i * cell + 18}>{String(v)}</text>
              </g>
            );
          }),
        )}
      </svg>
    );
  }

  // Points of a two-dimensional embedding, with both axes named.
  function Scatter({ points, label, xLabel, yLabel }) {
    const size = 320;
    const pad = 30;
    const xs = points.map((p) => p[0]);
    const ys = points.map((p) => p[1]);
    const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
    const sx = (v) => pad + ((size - pad - 10) * (v - x0)) / (x1 - x0 || 1);
    const sy = (v) => size - pad - ((size - pad - 10) * (v - y0)) / (y1 - y0 || 1);
    return (
      <svg class="chart chart-scatter" width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-label={label}>
        <line class="chart-axis" x1={pad} y1={size - pad} x2={size - 10} y2={size - pad} />
        <line class="chart-axis" x1={pad} y1="10" x2={pad} y2={size - pad} />
        {points.map((p, i) => <circle key={i} class="chart-point" cx={sx(p[0])} cy={sy(p[1])} r="2.5" />)}
        {xLabel && <text class="chart-label chart-axis-title" x={(size + pad) / 2} y={size - 8} text-anchor="middle">{xLabel}</text>}
        {yLabel && <text class="chart-label chart-axis-title" x="12" y={(size - pad) / 2} text-anchor="middle" transform={`rotate(-90 12 ${(size - pad) / 2})`}>{yLabel}</text>}
      </svg>
    );
  }

  // Each feature's mean in group A and B side by side, on the feature's own
  // scale (features differ in unit), the differing ones marked.
  function GroupMeans({ rows, label, aLabel, bLabel }) {
    const rowH = 34;
    const left = 190;
    // Room right of the longest bar for its value and unit ("0.091 fraction").
    const width = W + 120;
    const span = width - left - 170;
    const height = 24 + rows.length * rowH;
    return (
      <svg class="chart chart-means" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-label={label}>
        <rect class="chart-bar chart-bar-a" x={left} y="4" width="10" height="10" />
        <text class="chart-label" x={left + 14} y="13">{aLabel}</text>
        <rect class="chart-bar chart-bar-b" x={left + 90} y="4" width="10" height="10" />
        <text class="chart-label" x={left + 104} y="13">{bLabel}</text>
        {rows.map((r, i) => {
          const max = Math.max(1e-12, Math.abs(r.a), Math.abs(r.b));
          const y = 22 + i * rowH;
          const fmt = (v) => String(Math.round(v * 1000) / 1000);
          return (
            <g key={r.label} data-feature={r.label} class={r.significant ? "is-significant" : ""}>
              <text class="chart-label" x={left - 8} y={y + 13} text-anchor="end">{r.significant ? `${r.label} *` : r.label}</text>
              <rect class="chart-bar chart-bar-a" x={left} y={y} width={(span * Math.abs(r.a)) / max} height="12" />
              <rect class="chart-bar chart-bar-b" x={left} y={y + 14} width={(span * Math.abs(r.b)) / max} height="12" />
              <text class="chart-label" x={left + (span * Math.abs(r.a)) / max + 4} y={y + 10}>{`${fmt(r.a)} ${r.unit || ""}`}</text>
              <text class="chart-label" x={left + (span * Math.abs(r.b)) / max + 4} y={y + 24}>{`${fmt(r.b)} ${r.unit || ""}`}</text>
            </g>
          );
        })}
      </svg>
    );
  }

  return { BarChart, Timeline, TransitionMatrix, Scatter, GroupMeans };
}
