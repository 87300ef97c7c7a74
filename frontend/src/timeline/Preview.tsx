// The timeline played in the page, close enough to judge a cut: the
// picture of the visible clip under the playhead, the sound of the audio
// clip under it (its volume and fades), and the subtitle shown. One video
// and one audio element, whatever the length of the timeline.
import { useEffect, useRef } from "react";
import { resourceFileUrl } from "../api";
import { clipAt, clipEnd, resourceOfClip, trackKind, type Timeline, type TimelineClip } from "./model";

// How far an element may drift from the playhead before it is set again.
const kDriftSec = 0.3;

function gain(c: TimelineClip, atMs: number): number {
  const into = atMs - c.startMs;
  const left = clipEnd(c) - atMs;
  let g = c.volume;
  if (c.fadeInMs > 0 && into < c.fadeInMs) g *= into / c.fadeInMs;
  if (c.fadeOutMs > 0 && left < c.fadeOutMs) g *= left / c.fadeOutMs;
  return Math.min(1, Math.max(0, g));
}

function under(tl: Timeline, kind: "video" | "audio" | "subtitle", atMs: number): TimelineClip | undefined {
  for (const t of tl.tracks) {
    if (trackKind(t) !== kind || t.visible === false) continue;
    const c = clipAt(tl, t.id, atMs);
    if (c) return t.muted === true && kind === "audio" ? undefined : c;
  }
  return undefined;
}

function follow(el: HTMLMediaElement | null, clip: TimelineClip | undefined, atMs: number, playing: boolean, volume: number) {
  if (!el) return;
  const rid = clip ? resourceOfClip(clip) : null;
  if (!clip || !rid) {
    if (!el.paused) el.pause();
    return;
  }
  const src = resourceFileUrl(rid);
  if (el.getAttribute("src") !== src) el.setAttribute("src", src);
  const want = (clip.sourceStartMs + atMs - clip.startMs) / 1000;
  if (Math.abs(el.currentTime - want) > kDriftSec || !playing) el.currentTime = want;
  el.volume = volume;
  if (playing && el.paused) void el.play().catch(() => {});
  if (!playing && !el.paused) el.pause();
}

export function Preview({ timeline, atMs, playing }: { timeline: Timeline; atMs: number; playing: boolean }) {
  const video = useRef<HTMLVideoElement>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const picture = under(timeline, "video", atMs);
  const sound = under(timeline, "audio", atMs);
  const cue = under(timeline, "subtitle", atMs);
  const image = picture?.kind === "image" ? resourceOfClip(picture) : null;
  const videoMuted = timeline.tracks.find((t) => t.id === picture?.trackId)?.muted === true;

  useEffect(() => {
    follow(video.current, picture?.kind === "video" ? picture : undefined, atMs, playing, picture && !videoMuted ? gain(picture, atMs) : 0);
    follow(audio.current, sound, atMs, playing, sound ? gain(sound, atMs) : 0);
  }, [picture, sound, atMs, playing, videoMuted]);

  return (
    <div className="zx-tl-preview" data-testid="timeline-preview" data-shown={picture?.id ?? ""} data-sound={sound?.id ?? ""}>
      <video ref={video} muted={videoMuted} playsInline style={{ visibility: picture?.kind === "video" ? "visible" : "hidden" }} />
      {image && <img src={resourceFileUrl(image)} alt="" />}
      <audio ref={audio} />
      {cue && (
        <div className="zx-tl-cue" data-testid="preview-cue">
          {cue.text}
        </div>
      )}
    </div>
  );
}
