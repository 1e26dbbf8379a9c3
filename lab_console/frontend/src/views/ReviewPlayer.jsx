import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { frameTime, identityColour, labelPlaces, markSizes, shownFrame } from "../analysis.js";
import { movesOf, pointsOf, shownIdentities } from "../corrections.js";
import { Playback, Stage, ZoneShape } from "./stage.jsx";
import { VARIANT_MARKER, variantsOf, zoneTracksOf } from "../setup.js";
import runs from "../review-runs.json" with { type: "json" };

// The trackers whose results a video may keep beside its own track.
const TRACKERS = ["zorvela", "idtrackerai", "trex", "sleap", "deeplabcut", "apt", "zebrazoom"];

const SPEEDS = [0.25, 0.5, 1, 2, 4];
const TRAIL = 30;

// Frames read at once, and how many such pieces are held: the review holds
// the frames around the one shown, whatever the track's length. A frame
// whose piece is not held yet (the first, a seek) is drawn from a short run
// read first: a whole piece is many times its rows to build and parse.
const PIECE = runs.piece;
const FIRST_RUN = runs.firstRun;
const KEPT = 12;

// The track of a video as its index describes it (animals, frames, rate and
// the identity report's problems) with its first piece of frames. A video
// with tracks one a well (a plate's) and none of its own takes its frames and
// rate from a well's track; the wells' points come from the zone overlay.
export function useTrack(project, group, video, version = 0, wellTrack = null) {
  const [track, setTrack] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let live = true;
    setTrack(null);
    setError(null);
    const dataOf = (videoId) => invoke("local_get_tracking_data", { projectId: project.id, groupId: group.id, videoId });
    dataOf(video.id)
      .then(async (data) => {
        const none = { identities: [], frames: 0, problems: [], placed: [] };
        if (!(data.frames > 0) && wellTrack) {
          const well = await dataOf(wellTrack);
          if (!(well.frames > 0)) return none;
          const { summary } = await invoke("local_read_tracking_file", { filePath: well.file_path, frameCount: 0 });
          return { ...none, frames: summary.frames, fps: summary.fps || null, wells: true, version: Math.random() };
        }
        if (!(data.frames > 0)) return none;
        // No first frame: the track's summary comes with frames 0 on.
        return invoke("local_read_tracking_file", { filePath: data.file_path, frameCount: FIRST_RUN }).then((run) => {
          const s = run.summary;
          return { file: data.file_path, identities: s.identities.map((id) => ({ id })), frames: s.frames, fps: s.fps || null,
            problems: s.problems, placed: s.placed, primary: s.primary, first: { from: 0, count: FIRST_RUN, rows: run.rows },
            version: Math.random() };
        });
      })
      .then((read) => live && setTrack(read))
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [video.id, version, wellTrack]);
  return [track, error];
}

// The identity corrections of the track's ledger, each with the frames it
// moves, read once per track and again after each one saved here.
function useCorrections(track) {
  const [state, setState] = useState({ list: [], file: null, message: null });
  const [error, setError] = useState(null);
  const file = track && track.file;
  useEffect(() => {
    if (!file) return undefined;
    let live = true;
    setError(null);
    invoke("local_read_identity_corrections", { filePath: file })
      .then((r) => live && setState({ list: r.corrections, file, message: r.message || null }))
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [file, track && track.version]);
  // The operations saved: one per tracklet of the animal's run, and of the
  // target's too when it was placed there (a swap).
  const save = async (identityId, targetIdentityId, frameNum) => {
    const r = await invoke("local_save_identity_correction", { filePath: file, identityId, targetIdentityId, frameNum });
    setState({ list: r.corrections, file, message: r.message || null });
    return r.operations || [r.operation];
  };
  // Until this track's are read, none are applied. The key changes only with
  // what is applied, so a track without corrections is read once.
  const list = state.file === file ? state.list : [];
  // Why the ledger beside the track is not applied (made on an earlier track).
  const message = state.file === file ? state.message : null;
  return { list, key: JSON.stringify(list), save, error, message };
}

// Each animal's points around the frame shown, read a piece at a time; while
// playing the next piece is asked for before it is reached. Pieces far from
// the frame are let go. A frame whose piece is neither held nor asked for
// gets a short run from it first, then its piece.
function usePositions(track, frame, playing, moves, movesKey) {
  const held = useRef(new Map());
  const asked = useRef(new Set());
  const short = useRef(null);
  const [, setRead] = useState(0);
  const [error, setError] = useState(null);
  // New corrections read the held frames again, so each row shows its identity as corrected.
  const key = track && `${track.version}:${movesKey}`;
  if (held.current.key !== key) {
    held.current = new Map();
    held.current.key = key;
    asked.current = new Set();
    short.current = track && track.first ? { ...track.first, points: pointsOf(track.first.rows, moves) } : null;
  }
  const piece = Math.floor(frame / PIECE);
  const inShort = (f) => short.current && f >= short.current.from && f < short.current.from + short.current.count;
  useEffect(() => {
    if (!track || !track.file) return;
    const wanted = [piece];
    if (frame % PIECE < TRAIL && piece > 0) wanted.push(piece - 1);
    if (playing || frame % PIECE > PIECE / 2) wanted.push(piece + 1);
    const map = held.current;
    const readPieces = () => {
      for (const p of wanted) {
        if (p * PIECE >= track.frames || map.has(p) || asked.current.has(p)) continue;
        readPiece(p);
      }
    };
    const readPiece = (p) => {
      asked.current.add(p);
      invoke("local_read_tracking_file", { filePath: track.file, frameNum: p * PIECE, frameCount: PIECE })
        .then((run) => {
          asked.current.delete(p);
          if (held.current !== map) return;
          map.set(p, pointsOf(run.rows, moves));
          // The pieces farthest from the one shown go first.
          while (map.size > KEPT) {
            let far = null;
            for (const q of map.keys()) if (far === null || Math.abs(q - piece) > Math.abs(far - piece)) far = q;
            map.delete(far);
          }
          setRead((n) => n + 1);
        })
        .catch((e) => {
          asked.current.delete(p);
          setError(e);
        });
    };
    if (map.has(piece) || asked.current.has(piece) || inShort(frame)) {
      readPieces();
      return;
    }
    // Asked one after the other, so that the frame is drawn before the piece is read.
    const from = frame;
    invoke("local_read_tracking_file", { filePath: track.file, frameNum: from, frameCount: FIRST_RUN })
      .then((run) => {
        if (held.current !== map) return;
        short.current = { from, count: FIRST_RUN, points: pointsOf(run.rows, moves) };
        setRead((n) => n + 1);
      })
      .catch(setError)
      .finally(() => held.current === map && readPieces());
  }, [key, piece, playing, frame % PIECE < TRAIL, frame % PIECE > PIECE / 2, held.current.has(piece) || !!inShort(frame)]);
  const at = (f, k) => {
    const p = held.current.get(Math.floor(f / PIECE));
    const points = p ? p.get(f) : inShort(f) ? short.current.points.get(f) : undefined;
    return points ? points[k] : undefined;
  };
  return { at, ready: held.current.has(piece) || !!inShort(frame), error };
}

// Plays the video with every animal's position, id and trail over it.
// The track files kept for the video: its own, the per-zone ones and the
// other trackers' variants.
function useTrackFiles(project, group, video, version) {
  const [tracks, setTracks] = useState([]);
  useEffect(() => {
    let live = true;
    invoke("local_list_tracks", { projectId: project.id, groupId: group.id })
      .then((list) => live && setTracks(Array.isArray(list) ? list : []))
      .catch(() => live && setTracks([]));
    return () => {
      live = false;
    };
  }, [video.id, version]);
  return tracks;
}

// Each well's animal at the frame, from the per-zone track files.
function useZoneOverlay(project, video, zoneTracks, frame) {
  const [points, setPoints] = useState([]);
  const [error, setError] = useState(null);
  const ids = zoneTracks.map((z) => z.trackId).join(",");
  useEffect(() => {
    if (!zoneTracks.length) return undefined;
    let live = true;
    invoke("local_get_zone_frame_overlay", { projectId: project.id, sourceVideoId: video.id, frameNum: frame, frameCount: 1, zoneTracks })
      .then((p) => live && (setPoints(Array.isArray(p) ? p : []), setError(null)))
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [ids, frame]);
  return [points, error];
}

export function ReviewPlayer({ project, group, video, playback, zones }) {
  const [version, setVersion] = useState(0);
  const tracks = useTrackFiles(project, group, video, version);
  const zoneTracks = useMemo(() => zoneTracksOf(tracks, video.id), [tracks]);
  const [track, error] = useTrack(project, group, video, version, zoneTracks.length ? zoneTracks[0].trackId : null);
  const media = useRef(null);
  const [frame, setShownFrame] = useState(0);
  // The frame as last set, so steps given faster than the page redraws all count.
  const current = useRef(0);
  const setFrame = (f) => {
    current.current = f;
    setShownFrame(f);
  };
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
    seek(current.current + d);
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
    // Paused, the picture and the points are one frame: the frame the clock
    // stopped in is drawn, and the video is put on that frame's middle as a
    // seek puts it (left where it stopped, the picture runs a frame ahead).
    const onPause = () => {
      setPlaying(false);
      cancelAnimationFrame(raf);
      if (el.ended || !(fps > 0)) return tick();
      const f = Math.min(Math.max(0, frames - 1), Math.floor(el.currentTime * fps + 1e-6));
      setFrame(f);
      el.currentTime = (f + 0.5) / fps;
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
    // Enter or space on a button presses that button.
    if (e.target && e.target.tagName === "BUTTON" && (e.key === " " || e.key === "Enter")) return;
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

  const corrections = useCorrections(track);
  const trackIds = useMemo(() => (track ? track.identities.map((x) => x.id) : []), [track]);
  const shownIds = useMemo(() => shownIdentities(trackIds, corrections.list), [trackIds, corrections.key]);
  const moves = useMemo(() => movesOf(trackIds, corrections.list, shownIds), [shownIds]);
  const positions = usePositions(track, frame, playing, moves, corrections.key);
  const shown = !track ? [] : shownIds.map((id) => ({ id })).map((ident, i) => {
    const path = [];
    for (let f = Math.max(0, frame - TRAIL); f <= frame; ++f) {
      const p = positions.at(f, i);
      if (p) path.push(p);
    }
    return { ident, i, at: positions.at(frame, i), path };
  });
  const visible = shown.filter((s) => s.at).length;
  const [zonePoints, zoneError] = useZoneOverlay(project, video, zoneTracks, frame);

  return (
    <div class="tracks-view review-player" tabIndex={0} onKeyDown={keys} id="review-player">
      {track && !track.wells && frames > 0 && (
        <p class="notice" id="track-frames" data-identities={track.identities.length}>
          {t("tracks-view.value0.tracked.frames", Math.max(0, ...track.placed))}
          {" · "}
          {t("tracks-view.value0.animals.in.the.track", track.identities.length)}
        </p>
      )}
      {track && frames === 0 && <p class="notice">{t("tracking-activity.not.tracked.yet")}</p>}
      <Playback playback={playback}>
        <Stage video={video} src={playback.src} media={media} onSize={(s) => setDuration(s.duration)}>
          {({ size }) => {
            const m = markSizes(size, media.current && media.current.clientWidth);
            const placedAt = shown.filter((s) => s.at);
            const places = labelPlaces(placedAt.map((s) => ({ x: s.at.x, y: s.at.y, text: s.ident.id })), m, size.width, size.height);
            const labelAt = new Map(placedAt.map((s, k) => [s.ident.id, places[k]]));
            return (
            <g>
              {(zones || []).map((z) => <ZoneShape key={z.id} zone={z} size={size} className="zone-shape-quiet" />)}
              {shown.map(({ ident, i, at, path }) => {
                const colour = identityColour(i, shown.length);
                return (
                <g key={ident.id} class="track-identity" data-identity={ident.id} data-colour={colour} fill={colour} stroke={colour}>
                  {path.length > 1 && <polyline class="track-trail" stroke-width={m.line} points={path.map((p) => `${p.x},${p.y}`).join(" ")} />}
                  {at && <circle class="track-point" data-frame={frame} data-identity={ident.id} cx={at.x} cy={at.y} r={m.r} stroke-width={m.halo / 2} />}
                  {at && <text class="track-label" font-size={m.font} stroke-width={m.halo} x={labelAt.get(ident.id).x} y={labelAt.get(ident.id).y}>{ident.id}</text>}
                </g>
                );
              })}
              {zonePoints.filter((p) => p.frameNum === frame).map((p) => (
                <g key={p.zoneId} class="zone-overlay" data-zone-track={p.zoneId}>
                  {Number.isFinite(p.tailX) && <line class="track-trail" stroke-width={m.line} x1={p.headX} y1={p.headY} x2={p.tailX} y2={p.tailY} />}
                  <circle class="track-point" cx={p.headX} cy={p.headY} r={Math.max(2, size.width / 200)} stroke-width={m.halo / 2} />
                  <text class="track-label" font-size={m.font * 0.7} stroke-width={m.halo * 0.7} x={p.headX + Math.max(4, size.width / 120)} y={p.headY}>{p.zoneId}</text>
                </g>
              ))}
            </g>
            );
          }}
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
            <span class="notice" id="player-frame" data-frame={frame} data-ready={positions.ready ? "1" : "0"}>
              {t("tracks-view.frame.value0.of.value1.at.value2.s", frame, frames, frameTime(frame, fps))}
            </span>
            {!track.wells && <span class="notice" id="player-visible">{t("tracks-view.value0.of.value1.animals.placed", visible, shown.length)}</span>}
          </div>
          <input class="scrub" id="player-scrub" type="range" min="0" max={Math.max(0, frames - 1)} step="1" value={frame}
            aria-label={t("tracks-view.frame")} onInput={(e) => { const el = media.current; if (el && !el.paused) el.pause(); seek(Number(e.currentTarget.value)); }} />
        </div>
      )}
      {track && track.file && trackIds.length > 1 && (
        <IdentityCorrection frame={frame} shown={shown} ids={shownIds} corrections={corrections} ready={positions.ready} />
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
      {zoneTracks.length > 0 && <p class="notice" id="review-zone-tracks">{t("tracks-view.value0.per.zone.tracks.drawn.at.this.frame", zoneTracks.length)}</p>}
      <Failure error={error || positions.error || zoneError || corrections.error} />
      <TrackVariants project={project} group={group} video={video} tracks={tracks} onChanged={() => setVersion((n) => n + 1)} />
    </div>
  );
}

// A correction made at the frame shown: the animal picked there is really
// another one over its whole run (its tracklet, with those joined to it
// across gaps of one frame). When
// that other one is placed at the frame too, the two trade names (a swap, one
// correction). The desktop saves it in the track's ledger; the review then
// shows it applied.
function IdentityCorrection({ frame, shown, ids, corrections, ready }) {
  const here = shown.filter((s) => s.at);
  const [picked, setPicked] = useState("");
  const [target, setTarget] = useState("");
  const [saved, setSaved] = useState(null);
  const [error, setError] = useState(null);
  // The track's own identity of the point shown under the picked name.
  const point = here.find((s) => s.ident.id === picked) || here[0];
  const targets = point ? ids.filter((id) => id !== point.ident.id) : [];
  const to = targets.includes(target) ? target : targets[0] || "";
  async function save() {
    if (!point || !to) return;
    setError(null);
    setSaved(null);
    try {
      const op = await corrections.save(ids[point.at.from], to, frame);
      setSaved(op);
    } catch (e) {
      setError(e);
    }
  }
  // The other animal of a swap: the first operation that moves another one's rows.
  const partner = saved && saved.find((op) => op.sourceIdentityId !== saved[0].sourceIdentityId);
  return (
    <div class="identity-correction" id="identity-correction">
      <h3 class="panel-title">{t("tracks-view.correct.an.identity.at.this.frame")}</h3>
      <div class="panel-row">
        <select class="select" id="correction-identity" aria-label={t("tracks-view.animal.at.this.frame")} value={point ? point.ident.id : ""}
          disabled={!ready || !here.length} onChange={(e) => setPicked(e.currentTarget.value)}>
          {here.map((s) => <option key={s.ident.id} value={s.ident.id}>{s.ident.id}</option>)}
        </select>
        <label class="notice" for="correction-target">{t("tracks-view.is.really")}</label>
        <select class="select" id="correction-target" value={to} disabled={!point} onChange={(e) => setTarget(e.currentTarget.value)}>
          {targets.map((id) => <option key={id} value={id}>{id}</option>)}
        </select>
        <button class="button" id="correction-save" disabled={!ready || !point || !to} onClick={save}>{t("tracks-view.reassign.its.tracklet")}</button>
      </div>
      {saved && (
        <p class="notice" id="correction-saved" data-operation={saved[0].operationId} data-tracklet={saved[0].toTrackletId}
          data-swapped={partner ? partner.toTrackletId : ""}>
          {partner
            ? t("tracks-view.value0.and.value1.traded.names.saved.as.value2.and.value3", saved[0].toTrackletId, partner.toTrackletId,
              saved[0].operationId, partner.operationId)
            : t("tracks-view.value0.is.now.value1.saved.as.value2", saved[0].toTrackletId, saved[0].targetIdentityId, saved[0].operationId)}
        </p>
      )}
      {corrections.message && <p class="notice" id="correction-earlier">{corrections.message}</p>}
      {corrections.list.length > 0 && (
        <ul class="list" id="correction-list">
          {corrections.list.map((c) => (
            <li key={c.operationId} class="list-item" data-operation={c.operationId} data-identity={c.identity} data-target={c.target}
              data-first={c.firstFrame} data-last={c.lastFrame}>
              <span>{t("tracks-view.value0.shown.as.value1", c.identity, c.target)}</span>
              <span class="list-item-meta">{t("tracks-view.frames.value0.to.value1", c.firstFrame, c.lastFrame)}</span>
            </li>
          ))}
        </ul>
      )}
      <Failure error={error} />
    </div>
  );
}

// Another tracker's result for this video: kept beside its own track, and
// made the video's track when the user says so.
function TrackVariants({ project, group, video, tracks, onChanged }) {
  const [tracker, setTracker] = useState(TRACKERS[0]);
  const [written, setWritten] = useState(null);
  const [promoted, setPromoted] = useState(null);
  const [error, setError] = useState(null);
  const variants = variantsOf(tracks, video.id);
  const label = (id) => {
    const row = tracks.find((x) => x.id === id);
    return row ? row.filename : id;
  };
  async function keepFile() {
    setError(null);
    setWritten(null);
    setPromoted(null);
    try {
      const picked = await invoke("local_pick_json_text_file", { title: t("tracks-view.choose.a.track.file") });
      if (!picked) return;
      const path = await invoke("local_write_tracking_artifact", { projectId: project.id, videoId: `${video.id}${VARIANT_MARKER}${tracker}`, content: picked.content });
      setWritten(path);
      onChanged();
    } catch (err) {
      setError(err);
    }
  }
  async function promote(id) {
    setError(null);
    setPromoted(null);
    try {
      const base = await invoke("local_promote_tracking_variant", { projectId: project.id, groupId: group.id, videoId: id });
      setPromoted({ id, base });
      onChanged();
    } catch (err) {
      setError(err);
    }
  }
  return (
    <div class="track-variants" id="track-variants">
      <h3 class="panel-title">{t("tracks-view.other.trackers.results")}</h3>
      {variants.length > 0 && (
        <ul class="list" id="track-variant-list">
          {variants.map((id) => (
            <li key={id} class="list-item" data-variant={id}>
              <span>{label(id)}</span>
              <button class="button button-small button-secondary" data-promote={id} onClick={() => promote(id)}>{t("tracks-view.make.it.the.video.s.track")}</button>
            </li>
          ))}
        </ul>
      )}
      <div class="panel-row">
        <select class="select" id="track-variant-tracker" value={tracker} onChange={(e) => setTracker(e.currentTarget.value)} aria-label={t("tracks-view.tracker")}>
          {TRACKERS.map((x) => <option key={x} value={x}>{t(`tracks-view.tracker.${x}`)}</option>)}
        </select>
        <button class="button button-secondary" id="track-variant-keep" onClick={keepFile}>{t("tracks-view.keep.a.track.file.of.this.tracker")}</button>
      </div>
      {written && <p class="notice" id="track-variant-written">{t("tracks-view.kept.as.value0", String(written))}</p>}
      {promoted && <p class="notice" id="track-variant-promoted">{t("tracks-view.value0.is.now.the.video.s.track", label(promoted.id))}</p>}
      <Failure error={error} />
    </div>
  );
}
