import { useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { tooLongToReview, trackIdentities } from "../analysis.js";
import { scaleOf } from "../setup.js";
import { trajectoryCsv } from "../trajectories.js";

// The most a saved text may hold.
const SAVE_LIMIT_BYTES = 33554432;

// Every animal's trajectory of the video's track, saved as one CSV table.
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
      if (!(data.frames > 0)) throw new Error(t("tracking-activity.not.tracked.yet"));
      // Said before anything is read: the whole text of a long session's track does not fit the page.
      const lines = tooLongToReview(data);
      if (lines) throw new Error(t("export-menu.track.too.long.value0.lines", lines));
      const track = trackIdentities(await invoke("local_read_tracking_file", { filePath: data.file_path }));
      const duration = frameSize && frameSize.duration;
      const fps = track.fps || (duration > 0 && track.frames > 0 ? track.frames / duration : 0);
      const content = trajectoryCsv(track, { fps, pixelsPerCm: ppc });
      // The save refuses more than this; said here before the text crosses to it.
      if (content.length > SAVE_LIMIT_BYTES)
        throw new Error(t("export-menu.the.trajectories.take.value0.mb.more.than.value1.mb", Math.round(content.length / 1e5) / 10, SAVE_LIMIT_BYTES / 1048576));
      let rows = -1;
      for (let i = content.indexOf("\n"); i >= 0; i = content.indexOf("\n", i + 1)) ++rows;
      const path = await invoke("local_save_text_file", {
        title: t("export-menu.save.the.trajectories"),
        defaultFilename: `${video.filename.replace(/\.[^.]*$/, "")}-trajectories.csv`,
        content,
      });
      if (path) setSaved({ path: String(path), rows });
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
      <p class="notice">
        {t("export-menu.one.row.per.animal.and.frame.it.was.seen")}
        {ppc ? ` ${t("export-menu.positions.also.in.cm.at.value0.px.per.cm", Number(ppc.toFixed(3)))}` : ""}
      </p>
      <Failure error={error} />
    </div>
  );
}
