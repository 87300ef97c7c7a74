import { useEffect, useState } from "react";
import { fileUrl, library, resourceFileUrl } from "../api";
import { getMediaOrigin } from "../shell";

// A video's address for playing: in the window a media ticket of the
// loopback origin, through the bridge the file route, either way the
// playback copy when one is ready. A source the page cannot play asks for
// a copy once, and plays it when it is made.
export function VideoPreview({ resourceId, autoPlay = false, poster }: { resourceId: string; autoPlay?: boolean; poster?: string }) {
  const [src, setSrc] = useState("");
  // Counts the copies asked for, so the address is read again after one.
  const [copies, setCopies] = useState(0);
  const [note, setNote] = useState("");
  useEffect(() => {
    const origin = getMediaOrigin();
    const fallback = `${resourceFileUrl(resourceId)}?variant=playback${copies > 0 ? `&copy=${copies}` : ""}`;
    if (!origin) {
      setSrc(fallback);
      return;
    }
    library
      .mediaTicket(resourceId, "playback")
      .then((t) => setSrc(origin + t.path))
      .catch(() => setSrc(fallback));
  }, [resourceId, copies]);
  const cannotPlay = () => {
    if (copies > 0 || note) {
      setNote("此视频无法在页面中播放");
      return;
    }
    setNote("正在生成可在页面中播放的副本…");
    library
      .preparePlayback(resourceId)
      .then((ready) => {
        setNote(ready ? "" : "此视频无法在页面中播放");
        if (ready) setCopies((n) => n + 1);
      })
      .catch(() => setNote("此视频无法在页面中播放"));
  };
  if (!src) return <div className="zx-muted">正在加载…</div>;
  return (
    <>
      <video key={src} src={src} muted={!autoPlay} controls preload="metadata" autoPlay={autoPlay} poster={poster} onError={cannotPlay} />
      {note && (
        <span className="zx-muted" role="status">
          {note}
        </span>
      )}
    </>
  );
}

export function posterUrl(resourceId: string): string {
  return fileUrl("/resources/{id}/asset", { path: { id: resourceId }, query: { variant: "poster" } });
}

// "1:05" for 65 s, "1:02:03" past an hour.
export function durationText(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// A library card's media: a video is its poster with its duration until
// "播放" swaps in the player (so a page of videos holds no video element
// until one is played); a sound is a player that reads nothing until
// played, with its duration.
export function MediaCardPreview({ kind, resourceId, title, durationMs }: { kind: string; resourceId: string; title: string; durationMs: number }) {
  const [playing, setPlaying] = useState(false);
  const [posterFailed, setPosterFailed] = useState(false);
  const duration = durationMs > 0 ? durationText(durationMs) : "";
  if (kind === "audio") {
    return (
      <div className="zx-media zx-media-audio" data-testid="media-preview">
        <span className="zx-media-icon" aria-hidden="true">
          ♪
        </span>
        <audio src={resourceFileUrl(resourceId)} controls preload="none" aria-label={`播放 ${title}`} />
        {duration && <span className="zx-media-duration">{duration}</span>}
      </div>
    );
  }
  return (
    <div className="zx-media" data-testid="media-preview">
      {playing ? (
        <VideoPreview resourceId={resourceId} autoPlay poster={posterUrl(resourceId)} />
      ) : (
        <>
          {posterFailed ? (
            <span className="zx-media-icon" aria-hidden="true">
              ▶
            </span>
          ) : (
            <img src={posterUrl(resourceId)} alt={`${title} 封面`} draggable={false} loading="lazy" onError={() => setPosterFailed(true)} />
          )}
          <button className="zx-media-play" aria-label={`播放 ${title}`} onClick={() => setPlaying(true)}>
            ▶
          </button>
        </>
      )}
      {duration && !playing && <span className="zx-media-duration">{duration}</span>}
    </div>
  );
}
