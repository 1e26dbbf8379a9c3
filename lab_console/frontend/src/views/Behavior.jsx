import { useState } from "preact/hooks";
import { CommandFailure, agentCommand, invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { useCharts } from "../charts.js";
import { featureRows, transitions } from "../analysis.js";

const ANALYZERS = ["wavelet", "hmm", "umap_hdbscan", "matrix_profile", "vae"];

function Table({ rows, id }) {
  if (!Array.isArray(rows) || !rows.length) return null;
  const columns = Array.from(new Set(rows.flatMap((r) => Object.keys(r)))).filter((c) => typeof rows[0][c] !== "object" || rows[0][c] === null);
  return (
    <table class="table" id={id}>
      <thead><tr>{columns.map((c) => <th key={c}>{c}</th>)}</tr></thead>
      <tbody>
        {rows.map((r, i) => <tr key={i} data-label={r.label ?? r.feature ?? ""}>{columns.map((c) => <td key={c}>{r[c] === null || r[c] === undefined ? "" : String(r[c])}</td>)}</tr>)}
      </tbody>
    </table>
  );
}

// What an analyser found, as tables and charts.
function AnalyzerResult({ result, charts }) {
  const rows = featureRows(result);
  const raw = (result && result.raw) || {};
  const embedding = Array.isArray(raw.embedding_sample) ? raw.embedding_sample.filter((p) => Array.isArray(p) && p.length >= 2) : [];
  const withMeans = rows.filter((r) => Number.isFinite(r.group_a_mean) && Number.isFinite(r.group_b_mean));
  return (
    <div class="behavior-analyzer-result">
      <Table rows={rows} id="analyzer-table" />
      {charts && embedding.length > 0 && <charts.Scatter points={embedding} label={t("behavior-studio.embedding")} />}
      {charts && withMeans.length > 0 && (
        <charts.PowerMap power={[withMeans.map((r) => r.group_a_mean), withMeans.map((r) => r.group_b_mean)]} label={t("behavior-studio.wavelet.power")} />
      )}
    </div>
  );
}

async function trackFileOf(project, group, video) {
  const data = await invoke("local_get_tracking_data", { projectId: project.id, groupId: group.id, videoId: video.id });
  return data.file_path;
}

export function TrackAnalysis({ project, group, video }) {
  const charts = useCharts();
  const [summary, setSummary] = useState(null);
  const [analyzer, setAnalyzer] = useState(ANALYZERS[0]);
  const [analysis, setAnalysis] = useState(null);
  const [error, setError] = useState(null);
  const [running, setRunning] = useState(false);

  async function analyze() {
    setError(null);
    setRunning(true);
    try {
      const trackFile = await trackFileOf(project, group, video);
      const reply = await agentCommand({ command: "behavior.analyze_track", trackFile, trackId: video.id });
      setSummary(reply.result || reply);
    } catch (err) {
      setError(err);
    } finally {
      setRunning(false);
    }
  }
  async function runAnalyzer() {
    setError(null);
    setRunning(true);
    try {
      const trackFile = await trackFileOf(project, group, video);
      const reply = await agentCommand({ command: "behavior.analyzers.run", analyzer_id: analyzer, track_files_a: [trackFile], track_files_b: [trackFile] });
      setAnalysis(reply.result || reply);
    } catch (err) {
      setError(err);
    } finally {
      setRunning(false);
    }
  }

  const states = summary && summary.stateFrameCounts ? Object.entries(summary.stateFrameCounts).map(([k, v]) => [k, Number(v)]) : [];
  const zones = summary && summary.zoneFrameCounts ? Object.entries(summary.zoneFrameCounts).map(([k, v]) => [k, Number(v)]) : [];
  const episodes = (summary && Array.isArray(summary.motionEpisodes) && summary.motionEpisodes) || [];
  const moves = transitions(episodes);
  return (
    <div class="behavior-studio">
      <div class="panel-row">
        <button class="button" id="behavior-analyze" onClick={analyze} disabled={running}>{t("behavior-studio.analyse.track")}</button>
        <select class="select" id="analyzer-id" value={analyzer} onChange={(e) => setAnalyzer(e.currentTarget.value)}>
          {ANALYZERS.map((a) => <option key={a} value={a}>{a}</option>)}
        </select>
        <button class="button button-secondary" id="analyzer-run" onClick={runAnalyzer} disabled={running}>{t("behavior-studio.run.analyser")}</button>
        {running && <span class="notice">{t("behavior-studio.running")}</span>}
      </div>
      <Failure error={error} />
      {summary && (
        <div class="behavior-summary" id="behavior-summary">
          <p class="notice">{t("behavior-studio.value0.frames.dominant.state.value1", summary.frameCount ?? 0, summary.dominantState ?? "")}</p>
          <h3 class="panel-title">{t("behavior-studio.motion.states")}</h3>
          {charts && <charts.BarChart entries={states} label={t("behavior-studio.motion.states")} />}
          {zones.length > 0 && <h3 class="panel-title">{t("behavior-studio.zones")}</h3>}
          {charts && zones.length > 0 && <charts.BarChart entries={zones} label={t("behavior-studio.zones")} />}
          {episodes.length > 0 && <h3 class="panel-title">{t("behavior-studio.episodes")}</h3>}
          {charts && episodes.length > 0 && <charts.Timeline episodes={episodes} frameCount={summary.frameCount} label={t("behavior-studio.episodes")} />}
          {moves.states.length > 1 && <h3 class="panel-title">{t("behavior-studio.transitions")}</h3>}
          {charts && moves.states.length > 1 && <charts.TransitionMatrix states={moves.states} counts={moves.counts} label={t("behavior-studio.transitions")} />}
          {Array.isArray(summary.cautions) && summary.cautions.map((c, i) => <p key={i} class="notice">{c}</p>)}
        </div>
      )}
      {analysis && <AnalyzerResult result={analysis} charts={charts} />}
    </div>
  );
}

// Two groups' tracks compared, feature by feature.
export function GroupComparison({ project }) {
  const charts = useCharts();
  const [groups, setGroups] = useState(null);
  const [a, setA] = useState("");
  const [b, setB] = useState("");
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [running, setRunning] = useState(false);

  async function load() {
    setError(null);
    try {
      setGroups(await invoke("local_list_groups", { projectId: project.id }));
    } catch (err) {
      setError(err);
    }
  }
  async function tracksOf(groupId) {
    const videos = await invoke("local_list_videos", { projectId: project.id, groupId });
    const files = [];
    for (const v of videos) {
      const data = await invoke("local_get_tracking_data", { projectId: project.id, groupId, videoId: v.id });
      if (data.frames > 0) files.push(data.file_path);
    }
    return files;
  }
  async function compare() {
    setError(null);
    setRunning(true);
    try {
      const [filesA, filesB] = [await tracksOf(a), await tracksOf(b)];
      const reply = await agentCommand({ command: "behavior.group.compare", track_files_a: filesA, track_files_b: filesB, window_sec: 1.0, step_sec: 0.5, n_clusters: 2 });
      const found = reply.result || reply;
      if (found && found.ok === false) throw new CommandFailure("local_agent_command", String(found.error || ""));
      setResult(found);
    } catch (err) {
      setError(err);
    } finally {
      setRunning(false);
    }
  }

  const rows = featureRows(result);
  const differing = rows.filter((r) => r.significant);
  return (
    <section class="panel track-cohort-graphs">
      <h2 class="panel-title">{t("track-cohort-graphs.group.comparison")}</h2>
      {!groups && <button class="button button-secondary" id="comparison-open" onClick={load}>{t("track-cohort-graphs.choose.groups")}</button>}
      {groups && (
        <div class="panel-row">
          <select class="select" id="comparison-a" value={a} onChange={(e) => setA(e.currentTarget.value)}>
            <option value="">{t("track-cohort-graphs.group.a")}</option>
            {groups.map((g) => <option key={g.id} value={g.id}>{g.name}</option>)}
          </select>
          <select class="select" id="comparison-b" value={b} onChange={(e) => setB(e.currentTarget.value)}>
            <option value="">{t("track-cohort-graphs.group.b")}</option>
            {groups.map((g) => <option key={g.id} value={g.id}>{g.name}</option>)}
          </select>
          <button class="button" id="comparison-run" onClick={compare} disabled={!a || !b || a === b || running}>{t("track-cohort-graphs.compare")}</button>
        </div>
      )}
      <Failure error={error} />
      {result && (
        <div id="comparison-result">
          <p class="notice" id="comparison-differing">
            {differing.length ? t("track-cohort-graphs.the.groups.differ.in.value0", differing.map((r) => r.label ?? r.feature).join(", ")) : t("track-cohort-graphs.no.feature.differs")}
          </p>
          <AnalyzerResult result={result} charts={charts} />
        </div>
      )}
    </section>
  );
}
