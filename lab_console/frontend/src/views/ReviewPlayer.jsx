import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { frameTime, shownFrame, trackIdentities, trail } from "../analysis.js";
import { Playback, Stage, ZoneShape } from "./VideoPanel.jsx";

const SPEEDS = [0.25, 0.5, 1, 2, 4];
const TRAIL = 30;

// The track file of a video, read whole, with its animals and problems.
export function useTrack(project, group, video) {
  const [track, setTrack] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let live = true;
    invoke("local_get_tracking_data", { projectId: project.id, groupId: group.id, videoId: video.id })
      .then((data) => (data.frames > 0 ? invoke("local_read_tracking_file", { filePath: data.file_path }) : ""))
      .then((text) => live && setTrack(trackIdentities(text)))
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [video.id]);
  return [track, error];
}

// Plays the video with every animal's position, id and trail over it.
export function ReviewPlayer({ project, group, video, playback, zones }) {
  const [track, error] = useTrack(project, group, video);
  const media = useRef(null);
  const [frame, setFrame] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [duration, setDuration] = useState(0);
  const frames = track ? track.frames : 0;
  // The frame rate: the rows' own times, else the track's frames over the clip.
  const fps = (track && track.fps) || (duration > 0 && frames > 0 ? frames / duration : 0);

  const seek = (f) => {
    const el = media.current;
    const target = Math.max(0, Math.min(Math.max(0, frames - 1), f));
    setFrame(target);
    if (el && fps > 0) el.currentTime = (target + 0.5) / fps;
  };
  const toggle = () => {
    const el = media.current;
    if (!el) return;
    if (el.paused) el.play().catch(() => setPlaying(false));
    else el.pause();
  };
  const step = (d) => {
    const el = media.current;
    if (el && !el.paused) el.pause();
    seek(frame + d);
  };

  // While playing, the frame follows the clock at the display's pace.
  useEffect(() => {
    const el = media.current;
    if (!el) return undefined;
    let raf = 0;
    const tick = () => {
      if (fps > 0) setFrame(Math.min(Math.max(0, frames - 1), Math.floor(el.currentTime * fps + 1e-6)));
      else setFrame(shownFrame(el.currentTime, el.duration, frames));
      if (!el.paused) raf = requestAnimationFrame(tick);
    };
    const onPlay = () => {
      setPlaying(true);
      raf = requestAnimationFrame(tick);
    };
    const onPause = () => {
      setPlaying(false);
      cancelAnimationFrame(raf);
    };
    // A seek from elsewhere (the keyboard of the video, a script) moves the frame too.
    const onSeeked = () => el.paused && tick();
    el.addEventListener("play", onPlay);
    el.addEventListener("pause", onPause);
    el.addEventListener("ended", onPause);
    el.addEventListener("seeked", onSeeked);
    return () => {
      cancelAnimationFrame(raf);
      el.removeEventListener("seeked", onSeeked);
      el.removeEventListener("play", onPlay);
      el.removeEventListener("pause", onPause);
      el.removeEventListener("ended", onPause);
    };
  }, [media.current, fps, frames]);
  useEffect(() => {
    if (media.current) media.current.playbackRate = speed;
  }, [speed, media.current]);

  function keys(e) {
    if (e.target && e.target.tagName === "SELECT") return;
    if (e.key === " " || e.key === "Enter" || e.key === "k") {
      e.preventDefault();
      toggle();
    } else if (e.key === "ArrowRight" || e.key === ".") {
      e.preventDefault();
      step(1);
    } else if (e.key === "ArrowLeft" || e.key === ",") {
      e.preventDefault();
      step(-1);
    }
  }

  const shown = useMemo(() => {
    if (!track) return [];
    return track.identities.map((ident, i) => ({ ident, i, at: ident.positions.get(frame), path: trail(ident.positions, frame, TRAIL) }));
  }, [track, frame]);
  const visible = shown.filter((s) => s.at).length;

  return (
    <div class="tracks-view review-player" tabIndex={0} onKeyDown={keys} id="review-player">
      {track && (
        <p class="notice" id="track-frames" data-identities={track.identities.length}>
          {t("tracks-view.value0.tracked.frames", Math.max(0, ...track.identities.map((i) => i.positions.size)))}
          {" · "}
          {t("tracks-view.value0.animals.in.the.track", track.identities.length)}
        </p>
      )}
      {track && frames === 0 && <p class="notice">{t("tracking-activity.not.tracked.yet")}</p>}
      <Playback playback={playback}>
        <Stage video={video} src={playback.src} media={media} onSize={(s) => setDuration(s.duration)}>
          {({ size }) => (
            <g>
              {(zones || []).map((z) => <ZoneShape key={z.id} zone={z} size={size} className="zone-shape-quiet" />)}
              {shown.map(({ ident, i, at, path }) => (
                <g key={ident.id} class={`track-identity track-colour-${i % 8}`} data-identity={ident.id}>
                  {path.length > 1 && <polyline class="track-trail" points={path.map((p) => `${p.x},${p.y}`).join(" ")} />}
                  {at && <circle class="track-point" data-frame={frame} data-identity={ident.id} cx={at.x} cy={at.y} r={Math.max(3, size.width / 160)} />}
                  {at && <text class="track-label" x={at.x + Math.max(5, size.width / 100)} y={at.y - Math.max(4, size.width / 120)}>{ident.id}</text>}
                </g>
              ))}
            </g>
          )}
        </Stage>
      </Playback>
      {track && frames > 0 && (
        <div class="player-controls">
          <div class="panel-row">
            <button class="button button-secondary" id="player-prev" onClick={() => step(-1)} aria-label={t("tracks-view.previous.frame")}>{t("tracks-view.previous.frame")}</button>
            <button class="button" id="player-play" onClick={toggle}>{playing ? t("tracks-view.pause") : t("tracks-view.play")}</button>
            <button class="button button-secondary" id="player-next" onClick={() => step(1)} aria-label={t("tracks-view.next.frame")}>{t("tracks-view.next.frame")}</button>
            <label class="notice" for="player-speed">{t("tracks-view.speed")}</label>
            <select class="select" id="player-speed" value={String(speed)} onChange={(e) => setSpeed(Number(e.currentTarget.value))}>
              {SPEEDS.map((s) => <option key={s} value={String(s)}>{`${s}×`}</option>)}
            </select>
            <span class="notice" id="player-frame" data-frame={frame}>
              {t("tracks-view.frame.value0.of.value1.at.value2.s", frame, frames, frameTime(frame, fps))}
            </span>
            <span class="notice" id="player-visible">{t("tracks-view.value0.of.value1.animals.placed", visible, shown.length)}</span>
          </div>
          <input class="scrub" id="player-scrub" type="range" min="0" max={Math.max(0, frames - 1)} step="1" value={frame}
            aria-label={t("tracks-view.frame")} onInput={(e) => { const el = media.current; if (el && !el.paused) el.pause(); seek(Number(e.currentTarget.value)); }} />
        </div>
      )}
      {track && track.problems.length > 0 && (
        <div class="review-problems">
          <h3 class="panel-title">{t("tracks-view.identity.problems.value0", track.problems.length)}</h3>
          <ul class="list" id="review-problems">
            {track.problems.map((p, i) => (
              <li key={i} class="list-item" data-frame={p.frame} onClick={() => { const el = media.current; if (el && !el.paused) el.pause(); seek(p.frame); }}>
                <span>{t("tracks-view.frame.value0.value1", p.frame, p.reason.replace(/_/g, " "))}</span>
                <span class="list-item-meta">{p.identities.join(", ")}{p.flags.length ? ` · ${p.flags.join(", ")}` : ""}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {track && track.identities.length > 1 && track.problems.length === 0 && <p class="notice" id="review-no-problems">{t("tracks-view.the.identity.report.lists.no.problems")}</p>}
      <Failure error={error} />
    </div>
  );
}
