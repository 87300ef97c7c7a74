import { useEffect, useRef, useState, type SyntheticEvent } from "react";
import { api, fileUrl, library, resourceFileUrl } from "../../api";
import { getMediaOrigin } from "../../shell";

// A board may hold hundreds of clips: only a few media elements are alive
// at once. A node shows its poster (or, for a sound, its duration) until
// it is played; starting one more player than the limit sends the one
// played longest ago back to its poster.
const kLivePlayers = 3;
const live: { id: string; stop: () => void }[] = [];

function claimPlayer(id: string, stop: () => void) {
  const i = live.findIndex((p) => p.id === id);
  if (i >= 0) live.splice(i, 1);
  live.push({ id, stop });
  while (live.length > kLivePlayers) live.shift()?.stop();
}

function releasePlayer(id: string) {
  const i = live.findIndex((p) => p.id === id);
  if (i >= 0) live.splice(i, 1);
}

function posterUrl(resourceId: string): string {
  return fileUrl("/resources/{id}/asset", { path: { id: resourceId }, query: { variant: "poster" } });
}

// Where the page plays a stored clip: its playback copy where the source
// cannot play in the page (made on the first play), else the file itself;
// in the window through a media ticket of the loopback origin.
async function playbackSource(resourceId: string, video: boolean): Promise<string> {
  let variant = "";
  if (video) {
    try {
      await api.post("/resources/{id}/playback", { path: { id: resourceId } });
      variant = "playback";
    } catch {
      // The file itself is played.
    }
  }
  const origin = getMediaOrigin();
  if (origin) {
    try {
      const t = await library.mediaTicket(resourceId);
      return origin + t.path;
    } catch {
      // Falls back to the file route.
    }
  }
  return variant
    ? fileUrl("/resources/{id}/asset", { path: { id: resourceId }, query: { variant: "playback" } })
    : resourceFileUrl(resourceId);
}

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "";
  const s = Math.round(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// A node's video or sound: the poster (or a play line) until pressed,
// then the native player with its scrubbing, and the duration beside it.
export function MediaResult({
  nodeId,
  resourceId,
  kind,
  durationSeconds,
}: {
  nodeId: string;
  resourceId: string;
  kind: "video" | "audio";
  durationSeconds: number;
}) {
  const playerId = `${nodeId}/${resourceId}`;
  const [src, setSrc] = useState("");
  const [duration, setDuration] = useState(durationSeconds);
  const [posterFailed, setPosterFailed] = useState(false);
  const element = useRef<HTMLMediaElement | null>(null);
  useEffect(() => () => releasePlayer(playerId), [playerId]);
  const play = async () => {
    const url = await playbackSource(resourceId, kind === "video");
    claimPlayer(playerId, () => setSrc(""));
    setSrc(url);
  };
  useEffect(() => {
    if (src) void element.current?.play().catch(() => {});
  }, [src]);
  const onMeta = (e: SyntheticEvent<HTMLMediaElement>) => {
    const d = e.currentTarget.duration;
    if (Number.isFinite(d) && d > 0) setDuration(d);
  };
  const shown = formatDuration(duration);
  if (src) {
    return (
      <div className={`zx-media zx-media-${kind} nodrag nowheel`} data-testid="node-media">
        {kind === "video" ? (
          <video ref={(v) => void (element.current = v)} src={src} controls playsInline onLoadedMetadata={onMeta} poster={posterFailed ? undefined : posterUrl(resourceId)} />
        ) : (
          <audio ref={(a) => void (element.current = a)} src={src} controls onLoadedMetadata={onMeta} />
        )}
        {shown && <span className="zx-muted zx-media-duration" data-testid="media-duration">{shown}</span>}
      </div>
    );
  }
  return (
    <div className={`zx-media zx-media-${kind}`} data-testid="node-media">
      {kind === "video" && !posterFailed && (
        <img className="zx-media-poster" src={posterUrl(resourceId)} alt="" draggable={false} onError={() => setPosterFailed(true)} />
      )}
      <button className="zx-button small nodrag" aria-label={kind === "video" ? "播放视频" : "播放音频"} onClick={() => void play()}>
        ▶ 播放{shown ? ` · ${shown}` : ""}
      </button>
    </div>
  );
}
