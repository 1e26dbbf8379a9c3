/** @jsxRuntime classic */
/** @jsx h */
// The charts of the behaviour results, loaded when first shown. The module
// takes the host's element factory, so it adds no second copy of the framework
// to the page; all geometry is set through SVG attributes.

export default function createCharts(h) {
  const W = 560;

  // One bar per entry, its length in proportion to the entry's value.
  function BarChart({ entries, label }) {
    const rows = entries.filter(([, v]) => Number.isFinite(v));
    const max = Math.max(1, ...rows.map(([, v]) => v));
    const rowH = 22;
    const left = 150;
    const height = rows.length * rowH + 8;
    return (
      <svg class="chart chart-bars" width={W} height={height} viewBox={`0 0 ${W} ${height}`} aria-label={label}>
        {rows.map(([name, value], i) => {
          const width = ((W - left - 60) * value) / max;
          return (
            <g key={name} data-name={name} data-value={value}>
              <text class="chart-label" x={left - 8} y={i * rowH + 15} text-anchor="end">{name}</text>
              <rect class="chart-bar" data-bar={name} x={left} y={i * rowH + 4} width={width} height={rowH - 8} />
              <text class="chart-label" x={left + width + 6} y={i * rowH + 15}>{String(value)}</text>
            </g>
          );
        })}
      </svg>
    );
  }

  // Episodes along the frames, one colour per state.
  function Timeline({ episodes, frameCount, label }) {
    const states = Array.from(new Set(episodes.map((e) => String(e.state ?? e.label ?? ""))));
    const total = Math.max(1, frameCount || Math.max(1, ...episodes.map((e) => Number(e.endFrame) || 0)));
    const height = 24 + states.length * 16;
    return (
      <svg class="chart chart-timeline" width={W} height={height} viewBox={`0 0 ${W} ${height}`} aria-label={label}>
        <line class="chart-axis" x1="0" y1="20" x2={W} y2="20" />
        {episodes.map((e, i) => {
          const s = states.indexOf(String(e.state ?? e.label ?? ""));
          const x = (W * (Number(e.startFrame) || 0)) / total;
          const w = Math.max(1, (W * ((Number(e.endFrame) || 0) - (Number(e.startFrame) || 0) + 1)) / total);
          return <rect key={i} class={`chart-episode-${s % 5}`} x={x} y="4" width={w} height="14" />;
        })}
        {states.map((s, i) => (
          <g key={s}>
            <rect class={`chart-episode-${i % 5}`} x="0" y={26 + i * 16} width="10" height="10" />
            <text class="chart-label" x="16" y={35 + i * 16}>{s}</text>
          </g>
        ))}
      </svg>
    );
  }

  // Transition counts between states as a matrix of cells.
  function TransitionMatrix({ states, counts, label }) {
    const cell = 28;
    const left = 110;
    const size = left + states.length * cell + 4;
    const max = Math.max(1, ...counts.flat());
    return (
      <svg class="chart chart-matrix" width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-label={label}>
        {states.map((s, i) => (
          <text key={`r${s}`} class="chart-label" x={left - 6} y={left + i * cell + 18} text-anchor="end">{s}</text>
        ))}
        {counts.map((row, i) =>
          row.map((v, j) => (
            <g key={`${i}-${j}`}>
              <rect class="chart-cell" x={left + j * cell} y={left + i * cell} width={cell - 2} height={cell - 2}
                fill="#2563eb" fill-opacity={0.08 + (0.92 * v) / max} />
              <text class="chart-label" x={left + j * cell + 4} y={left + i * cell + 18}>{String(v)}</text>
            </g>
          )),
        )}
      </svg>
    );
  }

  // Points of a two-dimensional embedding.
  function Scatter({ points, label }) {
    const size = 320;
    const xs = points.map((p) => p[0]);
    const ys = points.map((p) => p[1]);
    const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
    const sx = (v) => 10 + ((size - 20) * (v - x0)) / (x1 - x0 || 1);
    const sy = (v) => size - 10 - ((size - 20) * (v - y0)) / (y1 - y0 || 1);
    return (
      <svg class="chart chart-scatter" width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-label={label}>
        {points.map((p, i) => <circle key={i} class="chart-point" cx={sx(p[0])} cy={sy(p[1])} r="2.5" />)}
      </svg>
    );
  }

  // Power per scale (rows) and time (columns).
  function PowerMap({ power, label }) {
    const rows = power.length;
    const cols = rows ? power[0].length : 0;
    const cw = Math.max(1, Math.floor(W / Math.max(1, cols)));
    const ch = 8;
    const max = Math.max(1e-12, ...power.flat());
    return (
      <svg class="chart chart-power" width={cw * cols} height={ch * rows} viewBox={`0 0 ${cw * cols} ${ch * rows}`} aria-label={label}>
        {power.map((row, i) =>
          row.map((v, j) => (
            <rect key={`${i}-${j}`} class="chart-cell" x={j * cw} y={i * ch} width={cw} height={ch} fill="#dc2626" fill-opacity={v / max} />
          )),
        )}
      </svg>
    );
  }

  return { BarChart, Timeline, TransitionMatrix, Scatter, PowerMap };
}
