import { useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure, Loading, useCommand } from "../common.jsx";
import { VideoPanel } from "./VideoPanel.jsx";
import { GroupComparison } from "./Behavior.jsx";
import { BatchTracking } from "./Tracking.jsx";

const COLOURS = ["#2563eb", "#059669", "#f59e0b", "#dc2626", "#7c3aed"];

function Groups({ project, group, onSelect }) {
  const [list, reload] = useCommand(() => invoke("local_list_groups", { projectId: project.id }), [project.id]);
  const [name, setName] = useState("");
  const [error, setError] = useState(null);
  const groups = Array.isArray(list.value) ? list.value : [];

  async function create(e) {
    e.preventDefault();
    setError(null);
    try {
      const g = await invoke("local_create_group", { projectId: project.id, name, color: COLOURS[groups.length % COLOURS.length] });
      setName("");
      reload();
      onSelect(g);
    } catch (err) {
      setError(err);
    }
  }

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
        {groups.map((g) => (
          <li key={g.id} class={`list-item ${group && group.id === g.id ? "is-selected" : ""}`} data-group-id={g.id} onClick={() => onSelect(g)}>
            <span>{g.name}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Videos({ project, group, video, onSelect }) {
  const [list, reload] = useCommand(() => invoke("local_list_videos", { projectId: project.id, groupId: group.id }), [project.id, group.id]);
  const [error, setError] = useState(null);
  const [importing, setImporting] = useState(false);
  const videos = Array.isArray(list.value) ? list.value : [];

  async function importFiles() {
    setError(null);
    setImporting(true);
    try {
      const picked = await invoke("local_pick_video_files", { title: t("video-library-modal.choose.videos.to.import") });
      const paths = (Array.isArray(picked) ? picked : []).map((p) => p.path);
      if (paths.length) await invoke("local_import_videos", { projectId: project.id, groupId: group.id, sourcePaths: paths });
      reload();
    } catch (err) {
      setError(err);
    } finally {
      setImporting(false);
    }
  }

  return (
    <section class="panel video-library-modal">
      <h2 class="panel-title">{t("video-library-modal.videos.of.value0", group.name)}</h2>
      <div class="panel-row">
        <button class="button" id="video-import" onClick={importFiles} disabled={importing}>{t("video-library-modal.import.videos")}</button>
        {importing && <span class="notice">{t("video-library-modal.importing")}</span>}
      </div>
      <Failure error={error} />
      <Loading state={list} />
      {!list.loading && videos.length === 0 && !list.error && <p class="notice">{t("video-library-modal.no.videos.in.this.group")}</p>}
      <ul class="list" id="video-list">
        {videos.map((v) => (
          <li key={v.id} class={`list-item ${video && video.id === v.id ? "is-selected" : ""}`} data-video-id={v.id} onClick={() => onSelect(v)}>
            <span>{v.filename}</span>
            <span class="list-item-meta">{v.status}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function WorkspaceView({ project }) {
  const [group, setGroup] = useState(null);
  const [video, setVideo] = useState(null);
  return (
    <div class="project-workspace">
      <h1 class="panel-title" id="workspace-project-name">{project.name}</h1>
      <div class="panel-columns">
        <div>
          <Groups project={project} group={group} onSelect={(g) => { setGroup(g); setVideo(null); }} />
          {group && <Videos project={project} group={group} video={video} onSelect={setVideo} />}
        </div>
        <div>
          {video ? <VideoPanel project={project} group={group} video={video} key={video.id} /> :
            <p class="notice">{t("project-workspace.select.a.video.to.work.on")}</p>}
          <BatchTracking project={project} group={group} />
          <GroupComparison project={project} />
        </div>
      </div>
    </div>
  );
}
