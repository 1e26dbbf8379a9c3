import { useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { manifestRate, scaleOf, zoneTracksOf } from "../setup.js";

// Every animal's trajectory of the video's track, saved as one CSV table: the
// desktop writes it from the track file straight to the file chosen.
export function TrajectoryExport({ project, group, video, calibration, frameSize }) {
  const [saved, setSaved] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const ppc = scaleOf(calibration);
  async function exportCsv() {
    setError(null);
    setSaved(null);
    setBusy(true);
    try {
      const data = await invoke("local_get_tracking_data", { projectId: project.id, groupId: group.id, videoId: video.id });
      if (!(data.frames > 0)) {
        // A plate's tracks are one a well: the table is of a video's own track.
        const wells = zoneTracksOf(await invoke("local_list_tracks", { projectId: project.id, groupId: group.id }), video.id).length;
        throw new Error(wells ? t("export-menu.this.plate.video.has.one.track.a.well.value0", wells) : t("tracking-activity.not.tracked.yet"));
      }
      // The rate: the video's own as its run read it (the rows' times only
      // estimate it, 30.0003 for 30), else the track's, else its frames over the clip.
      const { summary } = await invoke("local_read_tracking_file", { filePath: data.file_path, frameCount: 0 });
      const duration = frameSize && frameSize.duration;
      const fps = manifestRate(data.analysis_manifest) || summary.fps || (duration > 0 && summary.frames > 0 ? summary.frames / duration : 0);
      const done = await invoke("local_save_trajectories_csv", {
        title: t("export-menu.save.the.trajectories"),
        defaultFilename: `${video.filename.replace(/\.[^.]*$/, "")}-trajectories.csv`,
        filePath: data.file_path,
        fps: fps > 0 ? fps : null,
        pixelsPerCm: ppc || null,
      });
      if (done) setSaved({ path: String(done.path), rows: done.rows, corrections: Number(done.corrections) || 0 });
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }
  return (
    <div class="trajectory-export" id="trajectory-export">
      <div class="panel-row">
        <button class="button button-secondary" id="trajectory-export-save" onClick={exportCsv} disabled={busy}>{t("export-menu.export.trajectories.csv")}</button>
        {saved && <span class="notice" data-saved={saved.path}>{t("export-menu.value0.rows.saved.to.value1", saved.rows, saved.path)}</span>}
      </div>
      {saved && saved.corrections > 0 && (
        <p class="notice" id="trajectory-export-corrections" data-corrections={saved.corrections}>
          {t("export-menu.with.the.review.s.identity.corrections.value0.tracklets.moved", saved.corrections)}
        </p>
      )}
      <p class="notice">
        {t("export-menu.one.row.per.animal.and.frame.it.was.seen")}
        {ppc ? ` ${t("export-menu.positions.also.in.cm.at.value0.px.per.cm", Number(ppc.toFixed(3)))}` : ""}
      </p>
      <Failure error={error} />
    </div>
  );
}
