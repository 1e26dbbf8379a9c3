import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure, Progress } from "../common.jsx";

// Which detector each recording scenario tracks with.
const DETECTORS = {
  fry_plate_top: "zorvela-fry-plate-pose-v57",
  adult_dedor_side: "zorvela-adult-shoal-side-v1",
  adult_tank_side: "zorvela-zezivo-duridaze-rozi-v2-adult-side",
  adult_tank_top: "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top",
};

async function projectScenario(project) {
  const meta = await invoke("local_get_project_metadata", { projectId: project.id });
  try {
    const config = JSON.parse((meta && meta.external_tool_config_json) || "{}");
    return config.experimentScenarioId || "fry_plate_top";
  } catch (_) {
    return "fry_plate_top";
  }
}

// The tracker needs a pose classifier and an arena; the shipped classifier and
// the whole frame (in percent) stand until the video has its own arena.
function taskFor(project, video, scenario) {
  return {
    experiment_scenario_id: scenario,
    detector_profile_id: DETECTORS[scenario],
    video_ident: video.id,
    project_ident: project.id,
    video_path: video.path,
    keras1: "zorvela_fish_LR_74000.keras",
    ramka: "0:0:100:100",
  };
}

// The live state of the program's tracking: a fresh snapshot on every change
// the program announces, and a slow poll besides.
export function useRuntimeSnapshot(projectId) {
  const [snapshot, setSnapshot] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let live = true;
    const load = () =>
      invoke("local_runtime_snapshot", { projectId })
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

function jobOf(snapshot, videoId) {
  const jobs = (snapshot && Array.isArray(snapshot.trackingJobs) && snapshot.trackingJobs) || [];
  return jobs.find((j) => j.videoId === videoId || j.sourceVideoId === videoId) || null;
}

function statusText(status) {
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
    </div>
  );
}

export function VideoTracking({ project, group, video }) {
  const [snapshot, snapError] = useRuntimeSnapshot(project.id);
  const [error, setError] = useState(null);
  const key = { projectId: project.id, groupId: group.id, videoId: video.id };
  const job = jobOf(snapshot, video.id);

  async function run(command, args) {
    setError(null);
    try {
      await invoke(command, args);
    } catch (err) {
      setError(err);
    }
  }
  async function start() {
    try {
      const scenario = await projectScenario(project);
      await run("local_start_video_tracking", { ...key, taskData: JSON.stringify(taskFor(project, video, scenario)) });
    } catch (err) {
      setError(err);
    }
  }

  return (
    <div class="tracking-activity">
      <div class="panel-row">
        <button class="button" id="tracking-start" onClick={start}>{t("tracking-activity.start.tracking")}</button>
        <button class="button button-secondary" id="tracking-stop" onClick={() => run("local_stop_video_tracking", key)}>{t("tracking-activity.stop")}</button>
        <button class="button button-secondary" id="tracking-restart" onClick={() => run("local_restart_video_tracking", key)}>{t("tracking-activity.restart")}</button>
      </div>
      <JobProgress job={job} />
      <Failure error={error || snapError} />
    </div>
  );
}

// A whole group's videos as one batch of the supervisor.
export function BatchTracking({ project, group }) {
  const [snapshot] = useRuntimeSnapshot(project.id);
  const [error, setError] = useState(null);
  if (!group) return null;
  const batch = snapshot && snapshot.batch;

  async function start() {
    setError(null);
    try {
      const scenario = await projectScenario(project);
      const videos = await invoke("local_list_videos", { projectId: project.id, groupId: group.id });
      const targets = videos.map((v) => ({
        groupId: group.id, groupName: group.name, sourceVideoId: v.id, trackingVideoId: v.id, filename: v.filename,
        arenaName: "A1", taskData: taskFor(project, v, scenario),
      }));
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
      {batch && (
        <div class="tracking-batch" data-status={batch.status}>
          <p class="notice">{t("agent-tracking-batch.value0.of.value1.jobs.completed", batch.completedJobs ?? 0, batch.totalJobs ?? 0)}</p>
          <Progress fraction={(batch.totalJobs ? (batch.completedJobs || 0) / batch.totalJobs : 0)} />
        </div>
      )}
      <Failure error={error} />
    </section>
  );
}
