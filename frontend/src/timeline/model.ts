// The canvas's timeline as the document stores it (version 2, times in
// milliseconds) and the pure edits the panel makes of it. Every edit
// returns a new timeline and keeps the keys it does not know, so what
// another client wrote beside them survives a save.
import { newId, type Json, type JsonObject } from "../api";

export type TrackKind = "video" | "audio" | "subtitle";
export type ClipKind = "video" | "image" | "audio" | "subtitle";

export interface DirectMedia extends JsonObject {
  id: string;
  kind: string;
  storageKey: string;
}

export interface TimelineTrack extends JsonObject {
  id: string;
  kind: string;
}

export interface TimelineClip extends JsonObject {
  id: string;
  kind: ClipKind;
  trackId: string;
  startMs: number;
  durationMs: number;
  sourceStartMs: number;
  sourceDurationMs: number;
  volume: number;
  fadeInMs: number;
  fadeOutMs: number;
  text: string;
}

export interface OutputSettings extends JsonObject {
  width: number;
  height: number;
  fps: number;
  sampleRate: number;
  burnSubtitles: boolean;
}

export interface Timeline extends JsonObject {
  version: number;
  tracks: TimelineTrack[];
  clips: TimelineClip[];
  durationMs: number;
}

// What the render takes when the timeline sets nothing of its own.
export const kDefaultOutput: OutputSettings = { width: 1920, height: 1080, fps: 30, sampleRate: 44100, burnSubtitles: true };
export const kImageClipMs = 3000;
export const kSubtitleClipMs = 2000;
export const kMinClipMs = 100;

const kDefaultTracks: TimelineTrack[] = [
  { id: "video-1", kind: "video", label: "视频" },
  { id: "audio-1", kind: "audio", label: "音频" },
  { id: "subtitle-1", kind: "subtitle", label: "字幕" },
];

export function emptyTimeline(): Timeline {
  return { version: 2, tracks: kDefaultTracks.map((t) => ({ ...t })), clips: [], durationMs: 0 };
}

const isObject = (v: Json | undefined): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: Json | undefined, or = 0) => (typeof v === "number" && Number.isFinite(v) ? v : or);

// The stored timeline, or null when the document has none the panel can
// read; a stored one keeps every key, with the numbers it edits filled.
export function timelineOf(raw: Json | undefined): Timeline | null {
  if (!isObject(raw) || raw.version !== 2) return null;
  const tracks = (Array.isArray(raw.tracks) ? raw.tracks : []).filter(isObject).map((t) => ({ ...t, id: String(t.id ?? ""), kind: String(t.kind ?? "") }));
  const clips = (Array.isArray(raw.clips) ? raw.clips : []).filter(isObject).map(
    (c): TimelineClip => ({
      ...c,
      id: String(c.id ?? ""),
      kind: String(c.kind ?? "") as ClipKind,
      trackId: String(c.trackId ?? ""),
      startMs: num(c.startMs),
      durationMs: num(c.durationMs),
      sourceStartMs: num(c.sourceStartMs),
      sourceDurationMs: num(c.sourceDurationMs),
      volume: num(c.volume, 1),
      fadeInMs: num(c.fadeInMs),
      fadeOutMs: num(c.fadeOutMs),
      text: typeof c.text === "string" ? c.text : "",
    }),
  );
  return { ...raw, version: 2, tracks, clips, durationMs: num(raw.durationMs) };
}

export function trackKind(t: TimelineTrack): TrackKind {
  return t.kind === "audio" ? "audio" : t.kind === "subtitle" || t.kind === "text" ? "subtitle" : "video";
}

export function trackFor(tl: Timeline, kind: ClipKind): TimelineTrack | undefined {
  const want: TrackKind = kind === "image" ? "video" : kind;
  return tl.tracks.find((t) => trackKind(t) === want);
}

export const clipEnd = (c: TimelineClip) => c.startMs + c.durationMs;

// The timeline's own length follows its last clip.
function settled(tl: Timeline, clips: TimelineClip[]): Timeline {
  const end = clips.reduce((m, c) => Math.max(m, clipEnd(c)), 0);
  return { ...tl, clips, durationMs: end };
}

// The tracks the panel needs are there, whatever an older client stored.
export function withTracks(tl: Timeline): Timeline {
  const missing = kDefaultTracks.filter((d) => !tl.tracks.some((t) => trackKind(t) === d.kind));
  if (missing.length === 0) return tl;
  const taken = new Set(tl.tracks.map((t) => t.id));
  return { ...tl, tracks: [...tl.tracks, ...missing.filter((t) => !taken.has(t.id)).map((t) => ({ ...t }))] };
}

export interface MediaPick {
  kind: "video" | "image" | "audio";
  resourceId: string;
  assetId?: string;
  nodeId?: string;
  title: string;
  // The medium's own length; 0 when unknown (an image).
  durationMs: number;
}

// Appends media after the last clip of their track, in the order given.
export function appendMedia(tl: Timeline, picks: MediaPick[]): Timeline {
  let next = withTracks(tl);
  const clips = [...next.clips];
  for (const p of picks) {
    const track = trackFor(next, p.kind);
    if (!track) continue;
    const at = clips.filter((c) => c.trackId === track.id).reduce((m, c) => Math.max(m, clipEnd(c)), 0);
    const length = p.kind === "image" || p.durationMs <= 0 ? kImageClipMs : Math.round(p.durationMs);
    const direct: DirectMedia = { id: p.resourceId, kind: p.kind, storageKey: `resource:${p.resourceId}` };
    if (p.assetId) direct.assetId = p.assetId;
    const clip: TimelineClip = {
      id: newId(),
      kind: p.kind,
      trackId: track.id,
      startMs: at,
      durationMs: length,
      sourceStartMs: 0,
      sourceDurationMs: p.kind === "image" ? 0 : Math.round(p.durationMs),
      volume: 1,
      fadeInMs: 0,
      fadeOutMs: 0,
      text: "",
      directMedia: direct,
    };
    if (p.nodeId) clip.nodeId = p.nodeId;
    if (p.title) clip.title = p.title;
    clips.push(clip);
    next = { ...next, clips };
  }
  return settled(next, clips);
}

export function addSubtitle(tl: Timeline, atMs: number, text: string): { timeline: Timeline; id: string } {
  const next = withTracks(tl);
  const track = trackFor(next, "subtitle")!;
  const id = newId();
  const clip: TimelineClip = {
    id,
    kind: "subtitle",
    trackId: track.id,
    startMs: Math.max(0, Math.round(atMs)),
    durationMs: kSubtitleClipMs,
    sourceStartMs: 0,
    sourceDurationMs: 0,
    volume: 1,
    fadeInMs: 0,
    fadeOutMs: 0,
    text,
    directMedia: null,
  };
  return { timeline: settled(next, [...next.clips, clip]), id };
}

// Cues of a transcription put on the subtitle track at their times.
export function addCues(tl: Timeline, offsetMs: number, cues: { startMs: number; endMs: number; text: string }[]): Timeline {
  let next = tl;
  for (const c of cues) {
    if (!c.text.trim() || c.endMs <= c.startMs) continue;
    const made = addSubtitle(next, offsetMs + c.startMs, c.text.trim());
    next = updateClip(made.timeline, made.id, { durationMs: c.endMs - c.startMs });
  }
  return next;
}

export function updateClip(tl: Timeline, id: string, patch: Partial<TimelineClip>): Timeline {
  return settled(tl, tl.clips.map((c) => (c.id === id ? ({ ...c, ...patch } as TimelineClip) : c)));
}

export function removeClip(tl: Timeline, id: string): Timeline {
  return settled(tl, tl.clips.filter((c) => c.id !== id));
}

export function updateTrack(tl: Timeline, id: string, patch: JsonObject): Timeline {
  return { ...tl, tracks: tl.tracks.map((t) => (t.id === id ? { ...t, ...patch } : t)) };
}

// Two clips where one was, cut at the time given; null when the time is
// not inside the clip by more than the shortest clip.
export function splitClip(tl: Timeline, id: string, atMs: number): Timeline | null {
  const c = tl.clips.find((x) => x.id === id);
  if (!c) return null;
  const cut = Math.round(atMs - c.startMs);
  if (cut < kMinClipMs || c.durationMs - cut < kMinClipMs) return null;
  const first: TimelineClip = { ...c, durationMs: cut, fadeOutMs: 0 };
  const second: TimelineClip = {
    ...c,
    id: newId(),
    startMs: c.startMs + cut,
    durationMs: c.durationMs - cut,
    sourceStartMs: c.kind === "subtitle" || c.kind === "image" ? c.sourceStartMs : c.sourceStartMs + cut,
    fadeInMs: 0,
  };
  const at = tl.clips.indexOf(c);
  const clips = [...tl.clips.slice(0, at), first, second, ...tl.clips.slice(at + 1)];
  return settled(tl, clips);
}

export type Gesture = "move" | "start" | "end";

// The clip as a gesture leaves it, the change in time already snapped.
export function dragged(c: TimelineClip, gesture: Gesture, deltaMs: number): TimelineClip {
  const d = Math.round(deltaMs);
  const bounded = c.kind === "video" || c.kind === "audio";
  const room = bounded && c.sourceDurationMs > 0 ? c.sourceDurationMs - c.sourceStartMs : Infinity;
  if (gesture === "move") return { ...c, startMs: Math.max(0, c.startMs + d) };
  if (gesture === "end") {
    const length = Math.min(room, Math.max(kMinClipMs, c.durationMs + d));
    return { ...c, durationMs: Math.round(length) };
  }
  // The start: the source moves with it for media, so the picture stays
  // where it was on the timeline.
  let shift = Math.min(d, c.durationMs - kMinClipMs);
  shift = Math.max(shift, -c.startMs);
  if (bounded) shift = Math.max(shift, -c.sourceStartMs);
  return {
    ...c,
    startMs: c.startMs + shift,
    durationMs: c.durationMs - shift,
    sourceStartMs: bounded ? c.sourceStartMs + shift : c.sourceStartMs,
  };
}

// The times a moved edge snaps to: zero, the playhead and every other
// clip's edges.
export function snapPoints(tl: Timeline, except: string, playheadMs: number): number[] {
  const points = [0, playheadMs];
  for (const c of tl.clips) if (c.id !== except) points.push(c.startMs, clipEnd(c));
  return points;
}

// The change that brings the nearest of the moved edges onto a point
// within reach, or the change as it was.
export function snapDelta(edges: number[], deltaMs: number, points: number[], reachMs: number): number {
  let best = deltaMs;
  let bestGap = reachMs;
  for (const e of edges) {
    for (const p of points) {
      const gap = Math.abs(e + deltaMs - p);
      if (gap < bestGap) {
        bestGap = gap;
        best = p - e;
      }
    }
  }
  return best;
}

export function clipAt(tl: Timeline, trackId: string, atMs: number): TimelineClip | undefined {
  return tl.clips.find((c) => c.trackId === trackId && c.startMs <= atMs && atMs < clipEnd(c));
}

export function resourceOfClip(c: TimelineClip): string | null {
  const d = c.directMedia;
  if (!isObject(d) || typeof d.storageKey !== "string") return null;
  const key = d.storageKey.trim();
  return key.startsWith("resource:") && key.length > 9 ? key.slice(9).trim() : null;
}

export function assetOfClip(c: TimelineClip): string {
  const d = c.directMedia;
  return isObject(d) && typeof d.assetId === "string" ? d.assetId : "";
}

export function outputOf(tl: Timeline): OutputSettings {
  const o = isObject(tl.output) ? tl.output : {};
  return {
    width: num(o.width) || kDefaultOutput.width,
    height: num(o.height) || kDefaultOutput.height,
    fps: num(o.fps) || kDefaultOutput.fps,
    sampleRate: num(o.sampleRate) || kDefaultOutput.sampleRate,
    burnSubtitles: typeof o.burnSubtitles === "boolean" ? o.burnSubtitles : kDefaultOutput.burnSubtitles,
  };
}

const kKindNames: Record<string, string> = { video: "视频", image: "图片", audio: "音频", subtitle: "字幕" };

// What a clip is called on its track: a subtitle's text, else its title,
// else its kind.
export function clipName(c: TimelineClip): string {
  if (c.kind === "subtitle") return c.text || kKindNames.subtitle;
  return typeof c.title === "string" && c.title ? c.title : (kKindNames[c.kind] ?? c.kind);
}

export function trackName(t: TimelineTrack): string {
  return typeof t.label === "string" && t.label ? t.label : kKindNames[trackKind(t)];
}
