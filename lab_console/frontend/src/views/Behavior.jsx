import { useEffect, useRef, useState } from "preact/hooks";
import { CommandFailure, agentCommand, invoke } from "../ipc.js";
import { keyPart, t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { useCharts } from "../charts.js";
import { SCALE_LABEL, comparisonDropped, featureRows, featureUnit, gridZoneEntries, shoalMetricRows, transitions } from "../analysis.js";
import { scaleOf, toCsv } from "../setup.js";

const ANALYZERS = ["wavelet", "hmm", "umap_hdbscan", "matrix_profile", "vae"];
const COMPARISON = "group_comparison";
// The comparison's analysis window, in seconds.
const WINDOW_SEC = 1.0;

const num = (v, digits = 2) => (Number.isFinite(Number(v)) && v !== null && v !== "" ? Number(Number(v).toFixed(digits)).toString() : "");

function Table({ rows, id, units }) {
  if (!Array.isArray(rows) || !rows.length) return null;
  const columns = Array.from(new Set(rows.flatMap((r) => Object.keys(r)))).filter((c) => rows.every((r) => typeof r[c] !== "object" || r[c] === null));
  return (
    <table class="table" id={id}>
      <thead><tr>{columns.map((c) => <th key={c}>{c}</th>)}{units && <th>{t("behavior-studio.unit")}</th>}</tr></thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i} data-label={r.label ?? r.feature ?? ""} class={r.significant ? "is-significant" : ""}>
            {columns.map((c) => <td key={c}>{r[c] === null || r[c] === undefined ? "" : typeof r[c] === "number" ? num(r[c], 4) : String(r[c])}</td>)}
            {units && <td>{units(r)}</td>}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// A CSV or a report saved where the user chooses.
export function SaveButton({ id, name, content, label }) {
  const [saved, setSaved] = useState(null);
  const [error, setError] = useState(null);
  async function save() {
    setError(null);
    setSaved(null);
    try {
      const path = await invoke("local_save_text_file", { title: t("behavior-studio.save.results"), defaultFilename: name, content: content() });
      if (path) setSaved(String(path));
    } catch (err) {
      setError(err);
    }
  }
  return (
    <span class="panel-row">
      <button class="button button-secondary" id={id} onClick={save}>{label || t("behavior-studio.save.as.csv")}</button>
      {saved && <span class="notice" data-saved={saved}>{t("behavior-studio.saved.to.value0", saved)}</span>}
      <Failure error={error} />
    </span>
  );
}

// What an analyser or the comparison found: its table with units and its charts.
function AnalyzerResult({ result, charts, speedUnit, name }) {
  const rows = featureRows(result);
  const raw = (result && result.raw) || {};
  const embedding = Array.isArray(raw.embedding_sample) ? raw.embedding_sample.filter((p) => Array.isArray(p) && p.length >= 2) : [];
  const withMeans = rows.filter((r) => Number.isFinite(r.group_a_mean) && Number.isFinite(r.group_b_mean));
  const unit = (r) => featureUnit(r.label ?? r.feature, speedUnit);
  return (
    <div class="behavior-analyzer-result">
      {result && result.summary && typeof result.summary === "string" && <p class="notice">{result.summary}</p>}
      {result && Array.isArray(result.warnings) && result.warnings.map((w, i) => <p key={i} class="notice notice-warning">{String(w)}</p>)}
      {Number(result && result.fps) > 0 && rows.some((r) => SCALE_LABEL.test(String(r.label ?? r.feature ?? ""))) && (
        <p class="notice" id="analyzer-scales">{t("behavior-studio.scales.are.in.frames.value0.fps", num(result.fps, 1))}</p>
      )}
      <Table rows={rows} id="analyzer-table" units={unit} />
      {rows.length > 0 && <SaveButton id="analyzer-save" name={`${name || "analysis"}.csv`} content={() => toCsv(rows.map((r) => ({ ...r, unit: unit(r) })))} />}
      {charts && withMeans.length > 0 && (
        <charts.GroupMeans rows={withMeans.map((r) => ({ label: String(r.label ?? r.feature), a: r.group_a_mean, b: r.group_b_mean, significant: !!r.significant, unit: unit(r) }))}
          label={t("behavior-studio.group.means")} aLabel={t("track-cohort-graphs.group.a")} bLabel={t("track-cohort-graphs.group.b")} />
      )}
      {charts && embedding.length > 0 && <charts.Scatter points={embedding} label={t("behavior-studio.embedding")} xLabel={t("behavior-studio.component.1")} yLabel={t("behavior-studio.component.2")} />}
    </div>
  );
}

// The file the engine reads for a track: with the review's identity
// corrections, the corrected copy the desktop makes of it; `corrections`
// counts the tracklets they move.
async function correctedTrack(file) {
  const r = await invoke("local_identity_corrected_track", { filePath: file });
  return { file: r.filePath, corrections: Number(r.corrections) || 0 };
}

async function trackFileOf(project, group, video) {
  const data = await invoke("local_get_tracking_data", { projectId: project.id, groupId: group.id, videoId: video.id });
  if (!(data.frames > 0)) throw new CommandFailure("local_get_tracking_data", t("tracking-activity.not.tracked.yet"));
  return correctedTrack(data.file_path);
}

// One track's analysis, as the engine gives it: its summary and grid zones,
// and the shoal metrics of a track of several animals.
export function TrackAnalysis({ project, group, video, calibration }) {
  const charts = useCharts();
  const [summary, setSummary] = useState(null);
  const [social, setSocial] = useState(null);
  const [error, setError] = useState(null);
  const [running, setRunning] = useState(false);
  // The animals of a track of several, and the one whose states are shown.
  const [animals, setAnimals] = useState(null);
  // How many tracklets the review's corrections move in the track read.
  const [corrections, setCorrections] = useState(0);
  const ppc = scaleOf(calibration);

  // The track's frame count, from its summary: no animal has more episodes
  // than frames, so the timeline and the transitions cover all of them
  // (the engine otherwise answers the first 200, a minute or two of a shoal).
  const frames = useRef(0);
  const analyzeOne = async (trackFile, identityId) => {
    const reply = await agentCommand({ command: "behavior.analyze_track", trackFile, trackId: video.id, ...(identityId ? { identityId } : {}),
      ...(frames.current > 0 ? { maxEpisodes: frames.current } : {}) });
    return reply.result || reply;
  };
  async function showAnimal(identityId) {
    setError(null);
    setRunning(true);
    try {
      const track = await trackFileOf(project, group, video);
      setCorrections(track.corrections);
      setSummary(await analyzeOne(track.file, identityId));
      setAnimals((a) => ({ ...a, shown: identityId }));
    } catch (err) {
      setError(err);
    } finally {
      setRunning(false);
    }
  }

  async function analyze() {
    setError(null);
    setRunning(true);
    try {
      const track = await trackFileOf(project, group, video);
      const trackFile = track.file;
      setCorrections(track.corrections);
      const { summary: head } = await invoke("local_read_tracking_file", { filePath: trackFile, frameCount: 0 });
      frames.current = head && Number(head.frames) > 0 ? Number(head.frames) : 0;
      const ids = head && Array.isArray(head.identities) ? head.identities.map(String) : [];
      const shown = ids.length > 1 ? (head.primary && ids.includes(head.primary) ? head.primary : ids[0]) : null;
      setAnimals(shown ? { ids, shown } : null);
      setSummary(await analyzeOne(trackFile, shown));
      // A track of one animal has no shoal figures: the report says "not_applicable".
      const shoal = async (extra) => {
        const s = await agentCommand({ command: "behavior.social.metrics", trackFile, trackId: video.id, ...extra });
        return s.result || s;
      };
      let report = await shoal({});
      const count = Number(report && report.identityCount) || 0;
      // Measured against the animals the track holds, as many as it shows.
      if (count > 1 && Number(report.expectedAnimalCount) !== count) report = await shoal({ expectedAnimalCount: count });
      setSocial(count > 1 ? report : null);
    } catch (err) {
      setError(err);
    } finally {
      setRunning(false);
    }
  }

  const states = summary && summary.stateFrameCounts ? Object.entries(summary.stateFrameCounts).map(([k, v]) => [k, Number(v)]) : [];
  const grid = gridZoneEntries(summary && summary.zoneFrameCounts);
  const episodes = (summary && Array.isArray(summary.motionEpisodes) && summary.motionEpisodes) || [];
  const moves = transitions(episodes);
  const fps = summary && Number(summary.frameCount) > 0 && Number(summary.durationSec) > 0 ? summary.frameCount / summary.durationSec : 0;
  const speed = summary ? Number(summary.meanSpeedPxPerSec) : NaN;
  const peak = summary ? Number(summary.peakSpeedPxPerSec) : NaN;
  const socialSummary = social && social.summary && typeof social.summary === "object" ? social.summary : null;
  const socialRows = shoalMetricRows(socialSummary, ppc).map((r) => ({ ...r, value: num(r.value, 3), value_cm: r.value_cm === "" ? "" : num(r.value_cm, 3) }));
  // The engine's figures are those of one animal; a shoal's track names it.
  const several = !!social || !!animals;
  const animal = animals ? animals.shown : null;
  const shoalSpeed = socialSummary ? Number(socialSummary.meanIndividualSpeedPxPerSec) : NaN;
  return (
    <div class="behavior-studio">
      <div class="panel-row">
        <button class="button" id="behavior-analyze" onClick={analyze} disabled={running}>{t("behavior-studio.analyse.track")}</button>
        {running && <span class="notice">{t("behavior-studio.running")}</span>}
      </div>
      <p class="notice" id="behavior-scale">{ppc ? t("behavior-studio.scale.value0.px.per.cm", num(ppc)) : t("zone-editor.no.calibration.saved.figures.are.in.pixels")}</p>
      <Failure error={error} />
      {summary && corrections > 0 && (
        <p class="notice" id="behavior-corrections" data-corrections={corrections}>
          {t("behavior-studio.these.figures.read.the.track.with.the.review.s.value0.identity.corrections", corrections)}
        </p>
      )}
      {summary && (
        <div class="behavior-summary" id="behavior-summary" data-animal={animal || ""}>
          <p class="notice">{t("behavior-studio.value0.frames.dominant.state.value1", summary.frameCount ?? 0, summary.dominantState ?? "")}</p>
          {animals && (
            <div class="panel-row">
              <label class="notice" for="behavior-animal">{t("behavior-studio.states.episodes.and.transitions.of")}</label>
              <select class="select" id="behavior-animal" value={animal} disabled={running} onChange={(e) => showAnimal(e.currentTarget.value)}>
                {animals.ids.map((id) => <option key={id} value={id}>{id}</option>)}
              </select>
              <span class="notice">{t("behavior-studio.one.animal.of.value0", animals.ids.length)}</span>
            </div>
          )}
          <table class="table" id="behavior-figures">
            <tbody>
              <tr data-figure="mean-speed"><th>{several ? (animal ? t("behavior-studio.mean.speed.of.value0.alone", animal) : t("behavior-studio.mean.speed.of.the.primary.animal.alone")) : t("behavior-studio.mean.speed")}</th><td>{t("behavior-studio.value0.px.s", num(speed))}</td><td>{ppc ? t("behavior-studio.value0.cm.s", num(speed / ppc)) : ""}</td></tr>
              <tr data-figure="peak-speed"><th>{several ? (animal ? t("behavior-studio.peak.speed.of.value0.alone", animal) : t("behavior-studio.peak.speed.of.the.primary.animal.alone")) : t("behavior-studio.peak.speed")}</th><td>{t("behavior-studio.value0.px.s", num(peak))}</td><td>{ppc ? t("behavior-studio.value0.cm.s", num(peak / ppc)) : ""}</td></tr>
              {several && Number.isFinite(shoalSpeed) && (
                <tr data-figure="shoal-speed"><th>{t("behavior-studio.mean.individual.speed.of.the.shoal")}</th><td>{t("behavior-studio.value0.px.s", num(shoalSpeed))}</td><td>{ppc ? t("behavior-studio.value0.cm.s", num(shoalSpeed / ppc)) : ""}</td></tr>
              )}
            </tbody>
          </table>
          <h3 class="panel-title" id="behavior-states-title">{animal ? t("behavior-studio.motion.states.of.value0", animal) : t("behavior-studio.motion.states")}</h3>
          {charts && <charts.BarChart entries={states} label={t("behavior-studio.motion.states")} unit={t("behavior-studio.frames")} />}
          {grid.length > 0 && <h3 class="panel-title">{t("behavior-studio.grid.zones.of.the.frame")}</h3>}
          {grid.length > 0 && <p class="notice">{t("behavior-studio.the.engine.divides.the.whole.frame.into.a.grid")}</p>}
          {charts && grid.length > 0 && <charts.BarChart entries={grid} label={t("behavior-studio.grid.zones.of.the.frame")} unit={t("behavior-studio.frames")} />}
          {episodes.length > 0 && <h3 class="panel-title">{animal ? t("behavior-studio.episodes.of.value0", animal) : t("behavior-studio.episodes")}</h3>}
          {charts && episodes.length > 0 && <charts.Timeline episodes={episodes} frameCount={summary.frameCount} fps={fps} label={t("behavior-studio.episodes")} axisLabel={fps ? t("behavior-studio.time.s") : t("behavior-studio.frame")} />}
          {moves.states.length > 1 && <h3 class="panel-title">{animal ? t("behavior-studio.transitions.of.value0", animal) : t("behavior-studio.transitions")}</h3>}
          {charts && moves.states.length > 1 && <charts.TransitionMatrix states={moves.states} counts={moves.counts} label={t("behavior-studio.transitions")} fromLabel={t("behavior-studio.from")} toLabel={t("behavior-studio.to")} />}
          {Array.isArray(summary.cautions) && summary.cautions.map((c, i) => <p key={i} class="notice">{c}</p>)}
          <SaveButton id="summary-save" name={`${video.filename.replace(/\.[^.]*$/, "")}-summary.json`} label={t("behavior-studio.save.the.summary")}
            content={() => JSON.stringify({ summary, pixels_per_cm: ppc }, null, 2)} />
        </div>
      )}
      {social && (
        <div class="behavior-social" id="behavior-social">
          <h3 class="panel-title">{t("behavior-studio.shoal.metrics.value0.animals", social.identityCount)}</h3>
          <Table rows={socialRows} id="social-table" />
          <SaveButton id="social-save" name={`${video.filename.replace(/\.[^.]*$/, "")}-shoal.json`} label={t("behavior-studio.save.the.report")} content={() => JSON.stringify(social, null, 2)} />
        </div>
      )}
    </div>
  );
}

// Tracks picked from every group into A and B, then an analyser or the group
// comparison over them.
export function GroupComparison({ project }) {
  const charts = useCharts();
  const [tracks, setTracks] = useState(null);
  const [picked, setPicked] = useState({});
  const [method, setMethod] = useState(COMPARISON);
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [running, setRunning] = useState(false);
  const [calibration, setCalibration] = useState(null);

  async function load() {
    setError(null);
    try {
      const groups = await invoke("local_list_groups", { projectId: project.id });
      const out = [];
      for (const g of groups) {
        for (const v of await invoke("local_list_videos", { projectId: project.id, groupId: g.id })) {
          const data = await invoke("local_get_tracking_data", { projectId: project.id, groupId: g.id, videoId: v.id });
          if (!(data.frames > 0)) continue;
          const track = await correctedTrack(data.file_path);
          out.push({ id: v.id, file: track.file, corrections: track.corrections, name: v.filename, group: g.name, groupId: g.id });
        }
      }
      const initial = {};
      const names = Array.from(new Set(out.map((x) => x.groupId)));
      for (const x of out) initial[x.id] = names.indexOf(x.groupId) === 0 ? "a" : names.indexOf(x.groupId) === 1 ? "b" : "";
      setPicked(initial);
      setTracks(out);
      setCalibration(await invoke("local_get_calibration", { projectId: project.id }).catch(() => null));
    } catch (err) {
      setError(err);
    }
  }
  const ppc = scaleOf(calibration);
  const speedUnit = ppc ? "cm/s" : "px/s";
  const filesOf = (side) => (tracks || []).filter((x) => picked[x.id] === side).map((x) => x.file);

  // The tracks the engine left out, each named with its reason.
  const [dropped, setDropped] = useState([]);
  const nameOf = (file) => {
    const x = (tracks || []).find((y) => y.file === file);
    return x ? `${x.name} (${x.group})` : file;
  };
  // The analysers name a track by its file (the video's id): the page names its video.
  const withTrackNames = (found) => {
    let text = JSON.stringify(found);
    for (const x of tracks || []) {
      const file = String(x.file).split(/[\\/]/).pop();
      if (file) text = text.split(file).join(JSON.stringify(nameOf(x.file)).slice(1, -1));
    }
    return JSON.parse(text);
  };
  async function leftOut(found, a, b, scale) {
    const { named, unexplained } = comparisonDropped(found, { a, b });
    const out = named.map((d) => ({ side: d.side, name: d.file ? nameOf(d.file) : "", why: d.why }));
    // The reply counts but does not name a track without an analysis window:
    // each of that side's tracks is asked alone, by the same rules.
    for (const [side, files] of [["a", a], ["b", b]]) {
      if (!unexplained[side]) continue;
      for (const file of files) {
        if (named.some((d) => d.file === file)) continue;
        const alone = await agentCommand({ command: "behavior.group.compare", track_files_a: [file], track_files_b: [file], window_sec: WINDOW_SEC, step_sec: 0.5, n_clusters: 2, ...scale });
        const d = (alone.result || alone).dataset_a;
        if (d && Number(d.n_tracks_valid) === 0) out.push({ side, name: nameOf(file), why: t("track-cohort-graphs.no.value0.s.window.with.5.positions.too.short", WINDOW_SEC) });
      }
    }
    return out;
  }

  async function run() {
    setError(null);
    setResult(null);
    setDropped([]);
    setRunning(true);
    try {
      const a = filesOf("a"), b = filesOf("b");
      const scale = ppc ? { pixels_per_cm: ppc } : {};
      const request = method === COMPARISON
        ? { command: "behavior.group.compare", track_files_a: a, track_files_b: b, window_sec: WINDOW_SEC, step_sec: 0.5, n_clusters: 2, ...scale }
        : { command: "behavior.analyzers.run", analyzer_id: method, track_files_a: a, track_files_b: b, ...scale };
      const reply = await agentCommand(request);
      const found = reply.result || reply;
      setDropped(await leftOut(found, a, b, scale).catch(() => []));
      if (found && found.ok === false) throw new CommandFailure("local_agent_command", String(found.error || ""));
      setResult(withTrackNames(found));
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
      <button class="button button-secondary" id="comparison-open" onClick={load}>{tracks ? t("track-cohort-graphs.reload.tracks") : t("track-cohort-graphs.choose.tracks")}</button>
      {tracks && tracks.length === 0 && <p class="notice">{t("track-cohort-graphs.no.tracked.videos.yet")}</p>}
      {tracks && tracks.length > 0 && (
        <div>
          <table class="table" id="comparison-tracks">
            <thead><tr><th>{t("track-cohort-graphs.track")}</th><th>{t("groups-view.groups")}</th><th>{t("track-cohort-graphs.group.a")}</th><th>{t("track-cohort-graphs.group.b")}</th><th>{t("track-cohort-graphs.neither")}</th></tr></thead>
            <tbody>
              {tracks.map((x) => (
                <tr key={x.id} data-track={x.name} data-group={x.group}>
                  <td>{x.name}</td><td>{x.group}</td>
                  {["a", "b", ""].map((side) => (
                    <td key={side}><input type="radio" name={`side-${x.id}`} value={side} checked={picked[x.id] === side}
                      onChange={() => setPicked((p) => ({ ...p, [x.id]: side }))} /></td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
          <div class="panel-row">
            <select class="select" id="comparison-method" value={method} onChange={(e) => setMethod(e.currentTarget.value)}>
              <option value={COMPARISON}>{t("track-cohort-graphs.group.comparison")}</option>
              {ANALYZERS.map((a) => <option key={a} value={a}>{t(`behavior-studio.analyser.${keyPart(a)}`)}</option>)}
            </select>
            <span class="notice" id="comparison-counts">{t("track-cohort-graphs.value0.tracks.in.a.value1.in.b", filesOf("a").length, filesOf("b").length)}</span>
            <button class="button" id="comparison-run" onClick={run} disabled={running || !filesOf("a").length || !filesOf("b").length}>{t("track-cohort-graphs.compare")}</button>
            {running && <span class="notice">{t("behavior-studio.running")}</span>}
          </div>
          <p class="notice">{ppc ? t("behavior-studio.scale.value0.px.per.cm", num(ppc)) : t("zone-editor.no.calibration.saved.figures.are.in.pixels")}</p>
          {tracks.some((x) => x.corrections > 0) && (
            <p class="notice" id="comparison-corrections">
              {t("track-cohort-graphs.the.review.s.identity.corrections.are.applied.to.value0",
                tracks.filter((x) => x.corrections > 0).map((x) => `${x.name} (${x.group})`).join(", "))}
            </p>
          )}
        </div>
      )}
      {error && <p class="notice notice-error" id="comparison-error">{String(error.message || error)}</p>}
      {dropped.length > 0 && (
        <ul class="list" id="comparison-dropped">
          {dropped.map((d, i) => (
            <li key={i} class="list-item notice notice-warning" data-side={d.side}>
              {d.name ? t("track-cohort-graphs.value0.was.left.out.of.group.value1.value2", d.name, d.side.toUpperCase(), d.why)
                : t("track-cohort-graphs.group.value0.value1", d.side.toUpperCase(), d.why)}
            </li>
          ))}
        </ul>
      )}
      {result && (
        <div id="comparison-result">
          {rows.length > 0 && (
            <p class="notice" id="comparison-differing">
              {differing.length ? t("track-cohort-graphs.the.groups.differ.in.value0", differing.map((r) => r.label ?? r.feature).join(", ")) : t("track-cohort-graphs.no.feature.differs")}
            </p>
          )}
          <AnalyzerResult result={result} charts={charts} speedUnit={speedUnit} name={method} />
        </div>
      )}
    </section>
  );
}
