// The video stage the zone editor and the review both draw on: the playback
// gate, the video with its overlay layer, and a zone's shape.
import { useEffect, useRef, useState } from "preact/hooks";
import { assetUrl } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { isWell, watchFrameSize, zonePixels } from "../setup.js";

export function Playback({ playback, children }) {
  if (playback.error) return <Failure error={playback.error} />;
  if (playback.status === "failed")
    return (
      <div class="panel-row">
        <span class="notice notice-error" id="playback-failed">
          {t("media-playback.the.video.could.not.be.played")}
          {playback.detail && playback.detail.playback_error ? ` ${playback.detail.playback_error}` : ""}
        </span>
        <button class="button button-secondary" onClick={playback.retry}>{t("media-playback.try.again")}</button>
      </div>
    );
  if (!playback.src) return <p class="notice" id="playback-preparing">{t("media-playback.preparing.the.video.for.playback")}</p>;
  return children;
}

// The video with an SVG layer in the video's own pixel coordinates. The layer
// takes the pointer only while it draws; otherwise the video's own controls
// stay reachable beneath it.
export function Stage({ video, src, children, onPointer, onSize, onTime, media: outer, controls }) {
  const own = useRef(null);
  const media = outer || own;
  const [size, setSize] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const el = media.current;
    if (!el) return undefined;
    const unwatch = watchFrameSize(el, (s) => {
      setSize(s);
      onSize && onSize(s, el);
    });
    const time = () => onTime && onTime(el.currentTime, el);
    const fail = () => setFailed(true);
    el.addEventListener("timeupdate", time);
    el.addEventListener("seeked", time);
    el.addEventListener("error", fail);
    return () => {
      unwatch();
      el.removeEventListener("timeupdate", time);
      el.removeEventListener("seeked", time);
      el.removeEventListener("error", fail);
    };
  }, [video.id, src]);

  function point(e) {
    const svg = e.currentTarget;
    const r = svg.getBoundingClientRect();
    if (!size || !r.width) return null;
    return { x: ((e.clientX - r.left) * size.width) / r.width, y: ((e.clientY - r.top) * size.height) / r.height };
  }
  // The pointer stays with the layer while a button is down, so a drag that
  // leaves the frame still ends here.
  const handle = (kind) => (e) => {
    if (!onPointer) return;
    if (kind === "down" && e.currentTarget.setPointerCapture) e.currentTarget.setPointerCapture(e.pointerId);
    onPointer(kind, point(e), e);
  };

  return (
    <div class="media-playback">
      <div class="video-stage">
        <video class="video-stage-media" id="video-player" ref={media} src={assetUrl(src)} controls={!!controls} preload="auto" />
        {size && (
          <svg class={`video-stage-overlay ${onPointer ? "is-drawing" : ""}`} id="video-overlay" viewBox={`0 0 ${size.width} ${size.height}`}
            preserveAspectRatio="none"
            onPointerDown={handle("down")} onPointerMove={handle("move")} onPointerUp={handle("up")}
            onPointerCancel={handle("cancel")} onLostPointerCapture={handle("cancel")}>
            {children({ size })}
          </svg>
        )}
      </div>
      {failed && <p class="notice notice-error">{t("media-playback.the.video.could.not.be.played")}</p>}
    </div>
  );
}

export function ZoneShape({ zone, size, className, id }) {
  const g = zonePixels(zone, size);
  if (!g) return null;
  const cls = `zone-shape ${isWell(zone) ? "zone-shape-well" : ""} ${className || ""}`;
  if (g.kind === "circle") return <circle class={cls} data-zone-id={id} cx={g.cx} cy={g.cy} r={g.r} />;
  if (g.kind === "polygon") return <polygon class={cls} data-zone-id={id} points={g.points.map((p) => p.join(",")).join(" ")} />;
  return <rect class={cls} data-zone-id={id} x={g.x} y={g.y} width={g.width} height={g.height} />;
}
