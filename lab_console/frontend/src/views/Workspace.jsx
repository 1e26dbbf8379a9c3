import { useEffect, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { keyPart, t } from "../i18n.js";
import { Failure, Loading, useCommand, useFocusOnShow } from "../common.jsx";
import { VideoPanel } from "./VideoPanel.jsx";
import { GroupComparison } from "./Behavior.jsx";
import { BatchTracking, TrackingJobs, jobOf, statusText, useRuntimeSnapshot } from "./Tracking.jsx";
import { Confirm, ProjectFiles, ProjectRecords, Subjects } from "./Records.jsx";
import { finishedJobsKey, tracksOfVideo, videoStateOf } from "../setup.js";
import { keepPlace, restoredPlace } from "../place.js";

const COLOURS = ["#2563eb", "#059669", "#f59e0b", "#dc2626", "#7c3aed"];
const ROLES = ["unspecified", "experimental", "negative_control", "positive_control"];

function RenameField({ id, value, onInput }) {
  const ref = useFocusOnShow();
  return <input class="input" id={id} ref={ref} value={value} onInput={(e) => onInput(e.currentTarget.value)} />;
}

function Groups({ project, group, onSelect }) {
  const [list, reload] = useCommand(() => invoke("local_list_groups", { projectId: project.id }), [project.id]);
  const [name, setName] = useState("");
  const [editing, setEditing] = useState(null);
  const [error, setError] = useState(null);
  const groups = Array.isArray(list.value) ? list.value : [];

  async function act(fn) {
    setError(null);
    try {
      await fn();
      reload();
    } catch (err) {
      setError(err);
    }
  }
  const create = (e) => {
    e.preventDefault();
    act(async () => {
      const g = await invoke("local_create_group", { projectId: project.id, name, color: COLOURS[groups.length % COLOURS.length] });
      setName("");
      onSelect(g);
    });
  };
  const move = (i, d) => {
    const ids = groups.map((g) => g.id);
    const j = i + d;
    if (j < 0 || j >= ids.length) return;
    [ids[i], ids[j]] = [ids[j], ids[i]];
    act(() => invoke("local_reorder_groups", { projectId: project.id, orderedIds: ids }));
  };

  return (
    <section class="panel groups-view">
      <h2 class="panel-title">{t("groups-view.groups")}</h2>
      <form class="panel-row" onSubmit={create}>
        <input class="input" id="group-name" value={name} placeholder={t("groups-view.group.name")} onInput={(e) => setName(e.currentTarget.value)} />
        <button class="button" id="group-create" type="submit" disabled={!name.trim()}>{t("groups-view.add.group")}</button>
      </form>
      <Failure error={error} />
      <Loading state={list} />
      <ul class="list" id="group-list">
        {groups.map((g, i) => (
          <li key={g.id} class={`list-item ${group && group.id === g.id ? "is-selected" : ""}`} data-group-id={g.id} onClick={() => onSelect(g)}>
            {editing && editing.id === g.id ? (
              <form class="panel-row" onSubmit={(e) => { e.preventDefault(); const name = editing.name; act(async () => { await invoke("local_rename_group", { groupId: g.id, name }); setEditing(null); if (group && group.id === g.id) onSelect({ ...group, name }); }); }}>
                <RenameField id="group-rename-name" value={editing.name} onInput={(name) => setEditing({ ...editing, name })} />
                <button class="button" id="group-rename-save" type="submit" disabled={!editing.name.trim()}>{t("groups-view.rename")}</button>
              </form>
            ) : <span class="group-name">{g.name}</span>}
            <span class="panel-row list-item-actions" onClick={(e) => e.stopPropagation()}>
              <select class="select" data-group-role={g.id} value={g.group_role || "unspecified"} aria-label={t("groups-view.role")}
                onChange={(e) => act(() => invoke("local_set_group_role", { groupId: g.id, groupRole: e.currentTarget.value }))}>
                {ROLES.map((r) => <option key={r} value={r}>{t(`groups-view.role.${keyPart(r)}`)}</option>)}
              </select>
              <button class="button button-small button-secondary" data-group-up={g.id} onClick={() => move(i, -1)} disabled={i === 0} aria-label={t("groups-view.move.up")}>↑</button>
              <button class="button button-small button-secondary" data-group-down={g.id} onClick={() => move(i, 1)} disabled={i === groups.length - 1} aria-label={t("groups-view.move.down")}>↓</button>
              <button class="button button-small button-secondary" data-group-rename={g.id} onClick={() => setEditing({ id: g.id, name: g.name })}>{t("groups-view.rename")}</button>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

// A video's state as the user knows it.
function videoState(video, job, tracked) {
  const state = videoStateOf(video, job, tracked);
  if (state.status) return statusText(state.status);
  const text = t(...state.key);
  return text === state.key[0] ? String(state.raw ?? "") : text;
}

function Videos({ project, group, video, onSelect, version }) {
  const [list, reload] = useCommand(async () => {
    const videos = await invoke("local_list_videos", { projectId: project.id, groupId: group.id });
    const tracks = await invoke("local_list_tracks", { projectId: project.id, groupId: group.id }).catch(() => []);
    // A plate video's tracks are one a well.
    return videos.map((v) => {
      const trackIds = tracksOfVideo(tracks, v.id);
      return { ...v, trackIds, tracked: trackIds.length > 0 };
    });
  }, [project.id, group.id, version]);
  const [snapshot] = useRuntimeSnapshot(project.id);
  // A job that ends has written its track: the list reads the tracks again.
  const finished = finishedJobsKey(snapshot);
  useEffect(() => {
    if (finished) reload();
  }, [finished]);
  const [error, setError] = useState(null);
  const [report, setReport] = useState(null);
  const [importing, setImporting] = useState(false);
  const [removal, setRemoval] = useState(null);
  const videos = Array.isArray(list.value) ? list.value : [];

  // Imported videos are copied into the project folder; linked ones stay
  // where they lie and the project points at them.
  async function importFiles(link) {
    setError(null);
    setReport(null);
    setImporting(true);
    try {
      const picked = await invoke("local_pick_video_files", { title: t("video-library-modal.choose.videos.to.import") });
      const paths = (Array.isArray(picked) ? picked : []).map((p) => p.path);
      const key = { projectId: project.id, groupId: group.id };
      // One file at a time: each refusal is reported beside its file's name.
      const oneByOne = async (command, arg) => {
        const failed = [];
        for (const path of paths) {
          try {
            await invoke(command, { ...key, [arg]: path });
          } catch (err) {
            failed.push({ filename: path.split("/").pop(), error: String(err.message || err) });
          }
        }
        if (failed.length) setReport(failed);
      };
      if (link) await oneByOne("local_register_video", "videoPath");
      else if (paths.length === 1) await oneByOne("local_import_video", "sourcePath");
      else if (paths.length) {
        const r = await invoke("local_import_videos", { ...key, sourcePaths: paths });
        const failed = (r && Array.isArray(r.items) ? r.items : []).filter((i) => i.error || i.status === "failed");
        if (failed.length) setReport(failed);
      }
      reload();
    } catch (err) {
      setError(err);
    } finally {
      setImporting(false);
    }
  }
  async function askRemoval(v, what) {
    setError(null);
    try {
      const preview = what === "video" ? await invoke("local_preview_video_removal", { projectId: project.id, groupId: group.id, videoId: v.id }) : null;
      setRemoval({ video: v, what, preview });
    } catch (err) {
      setError(err);
    }
  }
  async function remove() {
    const { video: v, what } = removal;
    setRemoval(null);
    try {
      if (what === "video") {
        await invoke("local_delete_video", { projectId: project.id, groupId: group.id, videoId: v.id });
        if (video && video.id === v.id) onSelect(null);
      } else for (const id of v.trackIds) await invoke("local_delete_tracking_data", { projectId: project.id, groupId: group.id, videoId: id });
      reload();
    } catch (err) {
      setError(err);
    }
  }

  return (
    <section class="panel video-library-modal">
      <h2 class="panel-title">{t("video-library-modal.videos.of.value0", group.name)}</h2>
      <div class="panel-row">
        <button class="button" id="video-import" onClick={() => importFiles(false)} disabled={importing}>{t("video-library-modal.import.videos")}</button>
        <button class="button button-secondary" id="video-link" onClick={() => importFiles(true)} disabled={importing}>{t("video-library-modal.link.videos.where.they.lie")}</button>
        {importing && <span class="notice">{t("video-library-modal.importing")}</span>}
      </div>
      {report && (
        <div id="import-report">
          {report.map((i, k) => <p key={k} class="notice notice-error">{t("video-library-modal.value0.was.not.imported.value1", i.filename || i.source_path, i.error || i.status)}</p>)}
        </div>
      )}
      <Failure error={error} />
      <Loading state={list} />
      {!list.loading && videos.length === 0 && !list.error && <p class="notice">{t("video-library-modal.no.videos.in.this.group")}</p>}
      <ul class="list" id="video-list">
        {videos.map((v) => (
          <li key={v.id} class={`list-item ${video && video.id === v.id ? "is-selected" : ""}`} data-video-id={v.id} onClick={() => onSelect(v)}>
            <span>{v.filename}</span>
            <span class="panel-row list-item-actions">
              <span class="list-item-meta" data-video-state={v.id}>{videoState(v, jobOf(snapshot, v.id), v.tracked)}</span>
              <span onClick={(e) => e.stopPropagation()}>
                {v.tracked && <button class="button button-small button-secondary" data-remove-track={v.id} onClick={() => askRemoval(v, "track")}>{t("video-library-modal.remove.track")}</button>}
                <button class="button button-small button-secondary" data-remove-video={v.id} onClick={() => askRemoval(v, "video")}>{t("video-library-modal.remove")}</button>
              </span>
            </span>
          </li>
        ))}
      </ul>
      {removal && (
        <Confirm id="removal-confirm" onYes={remove} onNo={() => setRemoval(null)}
          text={removal.what === "video"
            ? t("video-library-modal.remove.value0.and.its.value1.tracks", removal.video.filename, removal.preview ? removal.preview.track_count : 0)
            : t("video-library-modal.remove.the.tracking.data.of.value0", removal.video.filename)} />
      )}
    </section>
  );
}

function ProjectName({ project, onRenamed }) {
  const [editing, setEditing] = useState(null);
  const [error, setError] = useState(null);
  async function save(e) {
    e.preventDefault();
    setError(null);
    try {
      await invoke("local_update_project_metadata", { projectId: project.id, name: editing });
      onRenamed({ ...project, name: editing });
      setEditing(null);
    } catch (err) {
      setError(err);
    }
  }
  return (
    <div class="panel-row">
      {editing === null ? (
        <span class="panel-row">
          <h1 class="panel-title" id="workspace-project-name">{project.name}</h1>
          <button class="button button-small button-secondary" id="project-rename" onClick={() => setEditing(project.name)}>{t("groups-view.rename")}</button>
        </span>
      ) : (
        <form class="panel-row" onSubmit={save}>
          <RenameField id="project-rename-name" value={editing} onInput={setEditing} />
          <button class="button" id="project-rename-save" type="submit" disabled={!editing.trim()}>{t("project-workspace.save")}</button>
          <button class="button button-secondary" type="button" onClick={() => setEditing(null)}>{t("project-workspace.cancel")}</button>
        </form>
      )}
      <Failure error={error} />
    </div>
  );
}

// The group and video chosen in each project, kept while the window is open,
// so that a visit to another view comes back to them.
const chosen = new Map();
{
  const { project, group, video } = restoredPlace();
  if (project && group) chosen.set(project.id, { group, video: video || null });
}

export function WorkspaceView({ project: initial, onProject }) {
  const [project, setProject] = useState(initial);
  const kept = chosen.get(initial.id) || {};
  const [group, setShownGroup] = useState(kept.group || null);
  const [video, setShownVideo] = useState(kept.video || null);
  const setGroup = (g) => {
    chosen.set(initial.id, { group: g, video: null });
    keepPlace({ group: g, video: null });
    setShownGroup(g);
  };
  const setVideo = (v) => {
    const g = (chosen.get(initial.id) || {}).group || group;
    chosen.set(initial.id, { group: g, video: v });
    keepPlace({ group: g, video: v });
    setShownVideo(v);
  };
  // The place names what this project shows, whichever project was shown before.
  useEffect(() => keepPlace({ group, video }), [initial.id]);
  const [version, setVersion] = useState(0);
  const renamed = (p) => {
    setProject(p);
    onProject && onProject(p);
  };
  return (
    <div class="project-workspace">
      <ProjectName project={project} onRenamed={renamed} />
      <div class="panel-columns">
        <div>
          <Groups project={project} group={group} onSelect={(g) => { setGroup(g); setVideo(null); }} />
          {group && <Videos project={project} group={group} video={video} onSelect={setVideo} version={version} />}
          {group && <Subjects project={project} group={group} />}
          <ProjectRecords project={project} />
          <ProjectFiles project={project} />
        </div>
        <div>
          {video ? <VideoPanel project={project} group={group} video={video} key={video.id} onChanged={() => setVersion((n) => n + 1)} /> :
            <p class="notice">{t("project-workspace.select.a.video.to.work.on")}</p>}
          <BatchTracking project={project} group={group} />
          <GroupComparison project={project} />
          <TrackingJobs project={project} />
        </div>
      </div>
    </div>
  );
}
