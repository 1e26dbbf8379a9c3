import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../ipc.js";
import { keyPart, t } from "../i18n.js";
import { Failure, Progress } from "../common.jsx";
import { Value, usePoll } from "./kit.jsx";
import { keepPlace, restoredPage, restoredPlace } from "../place.js";
import { SCENARIOS, activeJobs, arenaOf, isWell, jobPreviewUrl, startCaution, startRefusal, trackingTask, tracksOfVideo } from "../setup.js";

export async function projectScenario(project) {
  const meta = await invoke("local_get_project_metadata", { projectId: project.id });
  try {
    const config = JSON.parse((meta && meta.external_tool_config_json) || "{}");
    return config.experimentScenarioId || "fry_plate_top";
  } catch (_) {
    return "fry_plate_top";
  }
}

export const scenarioLabel = (s) => {
  const key = `projects-panel.${String(s).replace(/_/g, ".")}`;
  const text = t(key);
  return text === key ? s : text;
};
// What a scenario needs, in the user's words.
export const scenarioNeeds = (s) => {
  const key = `tracking-activity.needs.${keyPart(s)}`;
  const text = t(key);
  return text === key ? "" : text;
};

// The live state of the program's tracking: a fresh snapshot on every change
// the program announces, and a slow poll besides.
export function useRuntimeSnapshot(projectId) {
  const [snapshot, setSnapshot] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let live = true;
    const load = () =>
      invoke("local_runtime_snapshot", projectId ? { projectId } : {})
        .then((s) => live && (setSnapshot(s), setError(null)))
        .catch((e) => live && setError(e));
    load();
    const off = listen("zorvela://runtime-state-changed", load);
    const timer = setInterval(load, 1000);
    return () => {
      live = false;
      off();
      clearInterval(timer);
    };
  }, [projectId]);
  return [snapshot, error];
}

export function jobOf(snapshot, videoId) {
  const jobs = (snapshot && Array.isArray(snapshot.trackingJobs) && snapshot.trackingJobs) || [];
  return jobs.find((j) => j.videoId === videoId || j.sourceVideoId === videoId) || null;
}

export function statusText(status) {
  const key = `runtime-status.${status || "idle"}`;
  const text = t(key);
  return text === key ? String(status || "") : text;
}

export function JobProgress({ job }) {
  if (!job) return <p class="notice">{t("tracking-activity.not.tracked.yet")}</p>;
  const percent = Number(job.progressPercent) || (job.totalFrames ? (100 * (job.frames || 0)) / job.totalFrames : 0);
  return (
    <div class="tracking-job" data-status={job.status}>
      <div class="panel-row">
        <span class={`job-status ${job.status}`} id="tracking-status">{statusText(job.status)}</span>
        <span class="notice">{t("tracking-activity.value0.of.value1.frames", job.frames ?? 0, job.totalFrames ?? 0)}</span>
      </div>
      <Progress fraction={job.status === "completed" ? 1 : percent / 100} />
      {(job.error || job.message) && <p class={`notice ${job.error ? "notice-error" : ""}`} id="tracking-message">{String(job.error || job.message)}</p>}
      {activeJobs({ trackingJobs: [job] }).length > 0 && <p class="notice notice-banner" id="tracking-close-note">{t("tracking-activity.closing.the.window.stops.this.job")}</p>}
    </div>
  );
}

// The shoal's identity encoder holds a GPU request to the letter: without a
// usable CUDA device the job would fail after loading, so say it first.
export function computeRefusal({ scenario, compute, cudaUsable }) {
  if (scenario === "adult_dedor_side" && compute === "gpu" && cudaUsable === false)
    return ["tracking-activity.the.gpu.mode.needs.a.cuda.device.choose.cpu"];
  return null;
}

// The scenario, the number of animals and the arena the job will use, and
// whatever is still missing before it can start.
function TrackingSetup({ project, group, video, zones, detail, cudaUsable, onReady }) {
  const [scenario, setScenario] = useState(null);
  const [animals, setAnimals] = useState("");
  const [groupAnimals, setGroupAnimals] = useState(null);
  const [compute, setCompute] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke("local_get_tracking_compute_mode", {}).then(setCompute).catch(() => setCompute(null));
  }, []);
  async function changeCompute(mode) {
    setError(null);
    try {
      setCompute(await invoke("local_set_tracking_compute_mode", { mode }));
    } catch (err) {
      setError(err);
    }
  }
  useEffect(() => {
    let live = true;
    Promise.all([projectScenario(project), invoke("local_list_groups", { projectId: project.id })])
      .then(([s, groups]) => {
        if (!live) return;
        setScenario(s);
        const g = (groups || []).find((x) => x.id === group.id);
        const fromGroup = g && Number(g.expected_animal_count) > 0 ? Number(g.expected_animal_count) : null;
        setGroupAnimals(fromGroup);
        const fromVideo = detail && Number(detail.expected_animal_count) > 0 ? Number(detail.expected_animal_count) : null;
        setAnimals(String(fromVideo || fromGroup || (SCENARIOS[s] ? SCENARIOS[s].minAnimals : 1)));
      })
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [project.id, group.id, video.id]);

  const refusal = scenario
    ? startRefusal({ scenario, animals, zones, video }) || computeRefusal({ scenario, compute, cudaUsable })
    : null;
  const caution = scenario ? startCaution({ animals, groupAnimals }) : null;
  useEffect(() => {
    onReady(scenario && !refusal ? { scenario, animals: Number(animals) } : null);
  }, [scenario, animals, zones, !!refusal]);

  async function saveCount(scope) {
    setError(null);
    const n = Number(animals);
    if (!Number.isInteger(n) || n < 1) return;
    try {
      if (scope === "group") {
        await invoke("local_set_group_tracking_settings", { groupId: group.id, expectedAnimalCount: n, trackingSubjectMode: n > 1 ? "school" : "single_animal" });
        setGroupAnimals(n);
      } else await invoke("local_set_video_tracking_settings", { projectId: project.id, groupId: group.id, videoId: video.id, expectedAnimalCount: n });
    } catch (err) {
      setError(err);
    }
  }

  if (!scenario) return <Failure error={error} />;
  const arena = arenaOf(zones);
  const wells = (zones || []).filter(isWell).length;
  return (
    <div class="tracking-setup" id="tracking-setup">
      <p class="notice" id="tracking-scenario">{t("tracking-activity.scenario.value0", scenarioLabel(scenario))}</p>
      <p class="notice" id="tracking-needs">{scenarioNeeds(scenario)}</p>
      <div class="panel-row">
        <label class="notice" for="tracking-animals">{t("tracking-activity.number.of.animals")}</label>
        <input class="input input-short" id="tracking-animals" type="number" min="1" max="100" value={animals}
          onInput={(e) => setAnimals(e.currentTarget.value)} onChange={() => saveCount("video")} />
        <button class="button button-secondary" id="tracking-animals-group" onClick={() => saveCount("group")}>{t("tracking-activity.use.for.the.whole.group")}</button>
      </div>
      {compute && (
        <div class="panel-row">
          <label class="notice" for="tracking-compute">{t("tracking-activity.compute")}</label>
          <select class="select" id="tracking-compute" value={compute} onChange={(e) => changeCompute(e.currentTarget.value)}>
            <option value="gpu">{t("tracking-activity.compute.gpu")}</option>
            <option value="cpu">{t("tracking-activity.compute.cpu")}</option>
          </select>
        </div>
      )}
      <p class="notice" id="tracking-arena">
        {arena ? t("tracking-activity.arena.value0", arena.name || "") : t("tracking-activity.no.arena.drawn.the.whole.frame.is.tracked")}
        {wells > 0 ? ` · ${t("zone-editor.value0.plate.wells", wells)}` : ""}
      </p>
      {refusal && <p class="notice notice-error" id="tracking-refusal">{t(...refusal)}</p>}
      {caution && <p class="notice notice-warning" id="tracking-caution">{t(...caution)}</p>}
      <Failure error={error} />
    </div>
  );
}

export function VideoTracking({ project, group, video, zones, detail }) {
  const [snapshot, snapError] = useRuntimeSnapshot(project.id);
  const [error, setError] = useState(null);
  const [ready, setReady] = useState(null);
  const key = { projectId: project.id, groupId: group.id, videoId: video.id };
  const status = usePoll(() => invoke("local_get_video_tracking_status", key), 2000, [video.id]);
  // A completed job whose track was removed since tracked nothing the video still has.
  const found = jobOf(snapshot, video.id);
  const tracks = usePoll(() => invoke("local_list_tracks", { projectId: project.id, groupId: group.id }), 2000, [video.id, found && found.status]);
  const gone = found && found.status === "completed" && Array.isArray(tracks.value) && tracksOfVideo(tracks.value, video.id).length === 0;
  const job = gone ? null : found;

  async function run(command, args) {
    setError(null);
    try {
      await invoke(command, args);
    } catch (err) {
      setError(err);
    }
  }
  async function start() {
    if (!ready) return;
    await run("local_set_video_tracking_settings", { ...key, expectedAnimalCount: ready.animals });
    const task = trackingTask({ project, group, video, scenario: ready.scenario, animals: ready.animals, zones });
    await run("local_start_video_tracking", { ...key, taskData: JSON.stringify(task) });
  }

  return (
    <div class="tracking-activity">
      <TrackingSetup project={project} group={group} video={video} zones={zones} detail={detail}
        cudaUsable={snapshot && snapshot.trackingCompute ? snapshot.trackingCompute.cudaDeviceUsable : null} onReady={setReady} />
      <div class="panel-row">
        <button class="button" id="tracking-start" onClick={start} disabled={!ready}>{t("tracking-activity.start.tracking")}</button>
        <button class="button button-secondary" id="tracking-stop" onClick={() => run("local_stop_video_tracking", key)}>{t("tracking-activity.stop")}</button>
        <button class="button button-secondary" id="tracking-restart" onClick={() => run("local_restart_video_tracking", key)}>{t("tracking-activity.restart")}</button>
      </div>
      <JobProgress job={job} />
      <JobPreview status={status.value} job={found} />
      <JobStatus status={status} />
      <Failure error={error || snapError} />
    </div>
  );
}

// A running job's live frames, from the preview its tracker serves on this machine.
function JobPreview({ status, job }) {
  const url = jobPreviewUrl(status, job);
  if (!url) return null;
  return (
    <div class="tracking-preview-panel">
      <p class="notice">{t("tracking-activity.live.preview")}</p>
      <img class="stream-preview" id="tracking-preview" src={url} alt={t("tracking-activity.live.preview")} />
    </div>
  );
}

// The job's own status file as the tracker last wrote it.
function JobStatus({ status }) {
  return (
    <details class="tracking-job-status" id="tracking-job-status" data-status={status.value && status.value.status}>
      <summary>{t("tracking-activity.the.job.s.status")}</summary>
      <div class="outcome">
        <Value value={status.value} id="tracking-job-status-value" />
      </div>
      <Failure error={status.error} />
    </details>
  );
}

// Every video tracking job the program knows for the project.
export function TrackingJobs({ project }) {
  const jobs = usePoll(() => invoke("local_list_video_tracking_jobs", { projectId: project.id }), 3000, [project.id]);
  return (
    <section class="panel tracking-jobs" id="tracking-jobs">
      <details>
        <summary class="panel-title" id="tracking-jobs-open">
          {t("tracking-activity.tracking.jobs.value0", Array.isArray(jobs.value) ? jobs.value.length : "")}
        </summary>
        <div class="outcome">
          <Value value={jobs.value} id="tracking-jobs-value" />
        </div>
      </details>
      <Failure error={jobs.error} />
    </section>
  );
}

// A whole group's videos as one batch of the supervisor, each with its own
// zones and the group's number of animals.
export function BatchTracking({ project, group }) {
  const [snapshot] = useRuntimeSnapshot(project.id);
  const [error, setError] = useState(null);
  const [message, setMessage] = useState(null);
  if (!group) return null;
  const batch = snapshot && snapshot.batch;

  async function start() {
    setError(null);
    setMessage(null);
    try {
      const scenario = await projectScenario(project);
      const groups = await invoke("local_list_groups", { projectId: project.id });
      const g = (groups || []).find((x) => x.id === group.id) || group;
      const videos = await invoke("local_list_videos", { projectId: project.id, groupId: group.id });
      const targets = [];
      for (const v of videos) {
        const d = await invoke("local_get_video_detail", { projectId: project.id, groupId: group.id, videoId: v.id });
        const zones = Array.isArray(d.zones) && d.zones.length ? d.zones : Array.isArray(d.group_zones) ? d.group_zones : [];
        const animals = Number(d.expected_animal_count) || Number(g.expected_animal_count) || (SCENARIOS[scenario] ? SCENARIOS[scenario].minAnimals : 1);
        const refusal = startRefusal({ scenario, animals, zones, video: v });
        if (refusal) {
          setMessage(`${v.filename}: ${t(...refusal)}`);
          return;
        }
        const arena = arenaOf(zones);
        targets.push({
          groupId: group.id, groupName: group.name, sourceVideoId: v.id, trackingVideoId: v.id, filename: v.filename,
          arenaName: arena ? arena.name : "A1", taskData: trackingTask({ project, group, video: v, scenario, animals, zones }),
        });
      }
      const plan = {
        projectId: project.id, scope: "group", groupCount: 1, videoCount: targets.length, jobCount: targets.length,
        skippedTrackedCount: 0, targets, fingerprint: `${group.id}:${targets.map((x) => x.sourceVideoId).join(",")}`,
      };
      await invoke("local_runtime_start_tracking_batch", { planJson: JSON.stringify(plan) });
    } catch (err) {
      setError(err);
    }
  }
  async function cancel() {
    setError(null);
    try {
      await invoke("local_runtime_cancel_tracking_batch", { projectId: project.id });
    } catch (err) {
      setError(err);
    }
  }

  return (
    <section class="panel agent-tracking-batch">
      <h2 class="panel-title">{t("agent-tracking-batch.track.the.whole.group.value0", group.name)}</h2>
      <div class="panel-row">
        <button class="button" id="batch-start" onClick={start}>{t("agent-tracking-batch.start.batch")}</button>
        <button class="button button-secondary" id="batch-cancel" onClick={cancel}>{t("agent-tracking-batch.cancel.batch")}</button>
      </div>
      {batch && !message && (
        <div class="tracking-batch" data-status={batch.status}>
          <p class="notice">{t("agent-tracking-batch.value0.of.value1.jobs.completed", batch.completedJobs ?? 0, batch.totalJobs ?? 0)}</p>
          <Progress fraction={(batch.totalJobs ? (batch.completedJobs || 0) / batch.totalJobs : 0)} />
        </div>
      )}
      {message && <p class="notice notice-error" id="batch-message">{message}</p>}
      <Failure error={error} />
    </section>
  );
}

// Across the window: what closing it does while jobs run, and which jobs the
// program took up again when it started.
export function TrackingNotices() {
  const [snapshot] = useRuntimeSnapshot(null);
  // A page loaded again after its web process died resumed no job: it shows
  // what the page before it showed.
  const restored = restoredPage();
  const [resumed, setResumed] = useState(() => (restored ? restoredPlace().resumed || [] : null));
  const running = activeJobs(snapshot);
  useEffect(() => {
    if (snapshot && !resumed) setResumed(activeJobs(snapshot));
  }, [snapshot]);
  useEffect(() => {
    if (resumed) keepPlace({ resumed: resumed.map((j) => ({ filename: j.filename, videoId: j.videoId })) });
  }, [resumed]);
  return (
    <div class="tracking-notices">
      {restored && (
        <p class="notice notice-warning" id="page-restored" role="status">{t("app.the.window.stopped.unexpectedly.and.was.reloaded.where")}</p>
      )}
      {resumed && resumed.length > 0 && (
        <p class="notice notice-warning" id="tracking-resumed">
          {t("tracking-activity.resumed.after.the.program.started.value0", resumed.map((j) => j.filename || j.videoId).join(", "))}
        </p>
      )}
      {running.length > 0 && (
        <p class="notice notice-banner" id="tracking-close-warning" role="alert">{t("tracking-activity.closing.the.window.stops.value0.tracking.jobs", running.length)}</p>
      )}
    </div>
  );
}
