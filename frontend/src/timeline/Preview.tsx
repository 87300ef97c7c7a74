// The timeline played in the page as the render mixes it: the picture of
// the top visible video layer under the playhead with its own sound, every
// audio clip sounding there, each at its volume and fades, and the
// subtitle shown. The sound goes through one Web Audio graph, a gain per
// clip, so a volume above 1 is heard as the render makes it. Media
// elements are kept only for the clips sounding now or about to start, so
// a long timeline holds a few.
import { useEffect, useLayoutEffect, useRef } from "react";
import { resourceFileUrl } from "../api";
import { clipAt, clipEnd, resourceOfClip, trackKind, type Timeline, type TimelineClip } from "./model";

// How far an element may drift from the playhead before it is set again.
const kDriftSec = 0.3;
// An audio clip's element is made this long before it starts, so it is
// loaded and in place when the playhead reaches it.
const kAheadMs = 1500;

// The clip's gain at the time: its volume under its fades, as the render's
// afade does it.
export function clipGain(c: TimelineClip, atMs: number): number {
  const into = atMs - c.startMs;
  const left = clipEnd(c) - atMs;
  let g = c.volume;
  if (c.fadeInMs > 0 && into < c.fadeInMs) g *= Math.max(0, into) / c.fadeInMs;
  if (c.fadeOutMs > 0 && left < c.fadeOutMs) g *= Math.max(0, left) / c.fadeOutMs;
  return Math.max(0, g);
}

// The picture: the clip of the first visible video track in the list (the
// top layer) under the playhead.
function pictureAt(tl: Timeline, atMs: number): TimelineClip | undefined {
  for (const t of tl.tracks) {
    if (trackKind(t) !== "video" || t.visible === false) continue;
    const c = clipAt(tl, t.id, atMs);
    if (c) return c;
  }
  return undefined;
}

function cueAt(tl: Timeline, atMs: number): TimelineClip | undefined {
  for (const t of tl.tracks) {
    if (trackKind(t) !== "subtitle" || t.visible === false) continue;
    const c = clipAt(tl, t.id, atMs);
    if (c) return c;
  }
  return undefined;
}

// The audio clips of the mix (visible, unmuted tracks) sounding at the
// time or starting within the look-ahead.
export function voicesNear(tl: Timeline, atMs: number, aheadMs: number): TimelineClip[] {
  const heard = new Set(tl.tracks.filter((t) => trackKind(t) === "audio" && t.visible !== false && t.muted !== true).map((t) => t.id));
  return tl.clips.filter((c) => c.kind === "audio" && heard.has(c.trackId) && resourceOfClip(c) && c.startMs <= atMs + aheadMs && clipEnd(c) > atMs);
}

interface Channel {
  source: MediaElementAudioSourceNode;
  gain: GainNode;
  meter: AnalyserNode;
  samples: Float32Array<ArrayBuffer>;
}

// The page's one mixer: each element's sound through its gain and level
// meter to the speakers. Without Web Audio the element's own volume
// (at most 1) stands in.
class Mixer {
  private ctx: AudioContext | null = null;
  private channels = new Map<HTMLMediaElement, Channel>();

  private context(): AudioContext | null {
    if (!this.ctx && typeof AudioContext !== "undefined") this.ctx = new AudioContext();
    return this.ctx;
  }

  resume() {
    const ctx = this.context();
    if (ctx && ctx.state === "suspended") void ctx.resume().catch(() => {});
  }

  // An element joins the graph once something plays (an audio context
  // made before the user pressed play would start suspended).
  setGain(el: HTMLMediaElement, gain: number, join: boolean) {
    let ch = this.channels.get(el);
    const ctx = ch || !join ? this.ctx : this.context();
    if (!ch && ctx) {
      const source = ctx.createMediaElementSource(el);
      const node = ctx.createGain();
      const meter = ctx.createAnalyser();
      meter.fftSize = 1024;
      source.connect(node).connect(meter).connect(ctx.destination);
      ch = { source, gain: node, meter, samples: new Float32Array(meter.fftSize) };
      this.channels.set(el, ch);
    }
    if (ch) {
      el.volume = 1;
      ch.gain.gain.value = gain;
    } else {
      el.volume = Math.min(1, gain);
    }
  }

  // The element's level after its gain, as a linear RMS (0 when silent).
  level(el: HTMLMediaElement): number {
    const ch = this.channels.get(el);
    if (!ch) return 0;
    ch.meter.getFloatTimeDomainData(ch.samples);
    let sum = 0;
    for (const v of ch.samples) sum += v * v;
    return Math.sqrt(sum / ch.samples.length);
  }

  release(el: HTMLMediaElement) {
    const ch = this.channels.get(el);
    if (!ch) return;
    ch.source.disconnect();
    ch.gain.disconnect();
    ch.meter.disconnect();
    this.channels.delete(el);
  }

  close() {
    for (const el of [...this.channels.keys()]) this.release(el);
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
  }
}

// Keeps one element on its clip: the source, the time inside it, playing
// while the timeline plays and the clip is under the playhead.
function follow(mixer: Mixer, el: HTMLMediaElement, clip: TimelineClip, atMs: number, playing: boolean, gain: number) {
  const rid = resourceOfClip(clip);
  if (!rid) return;
  const src = resourceFileUrl(rid);
  if (el.getAttribute("src") !== src) el.setAttribute("src", src);
  const sounding = atMs >= clip.startMs && atMs < clipEnd(clip);
  const want = (clip.sourceStartMs + Math.max(0, atMs - clip.startMs)) / 1000;
  if (!sounding || !playing || Math.abs(el.currentTime - want) > kDriftSec) {
    if (Math.abs(el.currentTime - want) > 0.001) el.currentTime = want;
  }
  mixer.setGain(el, sounding ? gain : 0, playing);
  const run = playing && sounding;
  if (run && el.paused) void el.play().catch(() => {});
  if (!run && !el.paused) el.pause();
}

export function Preview({ timeline, atMs, playing }: { timeline: Timeline; atMs: number; playing: boolean }) {
  const video = useRef<HTMLVideoElement>(null);
  const voices = useRef(new Map<string, HTMLAudioElement>());
  const mixer = useRef<Mixer | null>(null);
  if (!mixer.current) mixer.current = new Mixer();
  const picture = pictureAt(timeline, atMs);
  const cue = cueAt(timeline, atMs);
  const near = voicesNear(timeline, atMs, kAheadMs);
  const image = picture?.kind === "image" ? resourceOfClip(picture) : null;
  const videoMuted = timeline.tracks.find((t) => t.id === picture?.trackId)?.muted === true;

  useEffect(() => {
    const m = mixer.current!;
    return () => m.close();
  }, []);
  useEffect(() => {
    if (playing) mixer.current!.resume();
  }, [playing]);

  useLayoutEffect(() => {
    const m = mixer.current!;
    const v = video.current;
    if (v) {
      if (picture?.kind === "video") {
        follow(m, v, picture, atMs, playing, videoMuted ? 0 : clipGain(picture, atMs));
      } else if (!v.paused) {
        v.pause();
      }
    }
    for (const c of near) {
      const el = voices.current.get(c.id);
      if (!el) continue;
      follow(m, el, c, atMs, playing, clipGain(c, atMs));
      // What the clip gives the mix now, for whoever checks the preview.
      el.dataset.gain = (atMs >= c.startMs ? clipGain(c, atMs) : 0).toFixed(3);
      el.dataset.level = m.level(el).toFixed(4);
    }
  });

  // One ref function per clip, so an element is met once when it comes
  // and once when it goes; leaving the mix, it leaves the graph too.
  const refs = useRef(new Map<string, (el: HTMLAudioElement | null) => void>());
  const keep = (id: string) => {
    let ref = refs.current.get(id);
    if (!ref) {
      ref = (el) => {
        const held = voices.current.get(id);
        if (el) {
          voices.current.set(id, el);
          return;
        }
        refs.current.delete(id);
        if (!held) return;
        held.pause();
        mixer.current?.release(held);
        voices.current.delete(id);
      };
      refs.current.set(id, ref);
    }
    return ref;
  };

  return (
    <div
      className="zx-tl-preview"
      data-testid="timeline-preview"
      data-shown={picture?.id ?? ""}
      data-sound={near.filter((c) => c.startMs <= atMs).map((c) => c.id).join(" ")}
    >
      <video ref={video} muted={videoMuted} playsInline style={{ visibility: picture?.kind === "video" ? "visible" : "hidden" }} />
      {image && <img src={resourceFileUrl(image)} alt="" />}
      {near.map((c) => (
        <audio key={c.id} ref={keep(c.id)} data-voice={c.id} preload="auto" />
      ))}
      {cue && (
        <div className="zx-tl-cue" data-testid="preview-cue">
          {cue.text}
        </div>
      )}
    </div>
  );
}
