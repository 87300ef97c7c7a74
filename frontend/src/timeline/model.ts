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

// The kind of track a clip of this kind goes on.
export function trackKindOf(kind: ClipKind): TrackKind {
  return kind === "image" ? "video" : kind;
}

export function fitsTrack(c: TimelineClip, t: TimelineTrack): boolean {
  return trackKindOf(c.kind) === trackKind(t);
}

// Where new clips of a kind go: the lowest video layer (the film's main
// row; layers added later sit above it), the first audio or subtitle
// track.
export function trackFor(tl: Timeline, kind: ClipKind): TimelineTrack | undefined {
  const want = trackKindOf(kind);
  const of = tl.tracks.filter((t) => trackKind(t) === want);
  return want === "video" ? of[of.length - 1] : of[0];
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
  // A voice's shot: the node whose clip it starts with.
  underNodeId?: string;
}

const kKindNames: Record<string, string> = { video: "视频", image: "图片", audio: "音频", subtitle: "字幕" };

// A new track of the kind: a video layer above the others (the top layer
// is the one seen), an audio or subtitle track below the last of its kind.
export function addTrack(tl: Timeline, kind: TrackKind): { timeline: Timeline; id: string } {
  const taken = new Set(tl.tracks.map((t) => t.id));
  let n = 2;
  while (taken.has(`${kind}-${n}`)) n += 1;
  const track: TimelineTrack = { id: `${kind}-${n}`, kind, label: `${kKindNames[kind]} ${n}` };
  const of = tl.tracks.map((t, i) => (trackKind(t) === kind ? i : -1)).filter((i) => i >= 0);
  const at = of.length === 0 ? tl.tracks.length : kind === "video" ? of[0] : of[of.length - 1] + 1;
  return { timeline: { ...tl, tracks: [...tl.tracks.slice(0, at), track, ...tl.tracks.slice(at)] }, id: track.id };
}

// The track and its clips go; null for the last track of its kind, which
// the timeline keeps.
export function removeTrack(tl: Timeline, id: string): Timeline | null {
  const track = tl.tracks.find((t) => t.id === id);
  if (!track || tl.tracks.filter((t) => trackKind(t) === trackKind(track)).length < 2) return null;
  return settled({ ...tl, tracks: tl.tracks.filter((t) => t.id !== id) }, tl.clips.filter((c) => c.trackId !== id));
}

const overlaps = (a: { startMs: number; durationMs: number }, b: TimelineClip) =>
  a.startMs < clipEnd(b) && b.startMs < a.startMs + a.durationMs;

// The first audio track free over the span, else a new one below them.
function freeAudioTrack(tl: Timeline, clips: TimelineClip[], span: { startMs: number; durationMs: number }): { timeline: Timeline; id: string } {
  for (const t of tl.tracks) {
    if (trackKind(t) !== "audio") continue;
    if (!clips.some((c) => c.trackId === t.id && overlaps(span, c))) return { timeline: tl, id: t.id };
  }
  return addTrack(tl, "audio");
}

// Appends media after the last clip of their track, in the order given;
// a voice that names its shot starts with that shot's clip instead (one
// added now or one already there), on the first audio track free there.
export function appendMedia(tl: Timeline, picks: MediaPick[]): Timeline {
  let next = withTracks(tl);
  const clips = [...next.clips];
  const placed = new Map<string, TimelineClip>();
  const shotOf = (nodeId: string) => placed.get(nodeId) ?? clips.find((c) => c.nodeId === nodeId && trackKindOf(c.kind) === "video");
  // Pictures first, then the voices under them, then the sounds of no shot
  // after whatever the audio track holds by then.
  const rank = (p: MediaPick) => (p.kind !== "audio" ? 0 : p.underNodeId ? 1 : 2);
  const ordered = [0, 1, 2].flatMap((r) => picks.filter((p) => rank(p) === r));
  for (const p of ordered) {
    const length = p.kind === "image" || p.durationMs <= 0 ? kImageClipMs : Math.round(p.durationMs);
    const shot = p.kind === "audio" && p.underNodeId ? shotOf(p.underNodeId) : undefined;
    let track = trackFor(next, p.kind);
    let at = 0;
    if (shot) {
      const free = freeAudioTrack(next, clips, { startMs: shot.startMs, durationMs: length });
      next = free.timeline;
      track = next.tracks.find((t) => t.id === free.id);
      at = shot.startMs;
    } else if (track) {
      const id = track.id;
      at = clips.filter((c) => c.trackId === id).reduce((m, c) => Math.max(m, clipEnd(c)), 0);
    }
    if (!track) continue;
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
    if (shot && p.underNodeId) clip.shotNodeId = p.underNodeId;
    if (p.title) clip.title = p.title;
    clips.push(clip);
    if (p.nodeId && trackKindOf(p.kind) === "video") placed.set(p.nodeId, clip);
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

// A storyboard row's lines and the voices that speak them.
export interface ShotLines {
  shotNodeId: string;
  voiceNodeIds: string[];
  text: string;
}

const spoken = (line: string) => Math.max(1, Array.from(line.replace(/[\s\p{P}]/gu, "")).length);

// Rows' lines as subtitle cues on the first subtitle track, one a line:
// across the time of the row's voices among the clips just added
// (`added`), else of its shot's clip, each line's share as long as its
// spoken characters; each cue keeps its shot, as a voice does.
export function addLines(tl: Timeline, rows: ShotLines[], added: ReadonlySet<string>): Timeline {
  let next = tl;
  const fresh = tl.clips.filter((c) => added.has(c.id));
  for (const row of rows) {
    const voices = fresh.filter((c) => c.kind === "audio" && typeof c.nodeId === "string" && row.voiceNodeIds.includes(c.nodeId));
    const shot = fresh.find((c) => c.nodeId === row.shotNodeId && trackKindOf(c.kind) === "video");
    const over = voices.length > 0 ? voices : shot ? [shot] : [];
    if (over.length === 0) continue;
    const from = Math.min(...over.map((c) => c.startMs));
    const span = Math.max(...over.map(clipEnd)) - from;
    const lines = row.text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
    const total = lines.reduce((n, l) => n + spoken(l), 0);
    let said = 0;
    for (const line of lines) {
      const start = from + Math.round((span * said) / total);
      said += spoken(line);
      const end = from + Math.round((span * said) / total);
      if (end <= start) continue;
      const made = addSubtitle(next, start, line);
      next = updateClip(made.timeline, made.id, { durationMs: end - start, shotNodeId: row.shotNodeId });
    }
  }
  return next;
}

export function updateClip(tl: Timeline, id: string, patch: Partial<TimelineClip>): Timeline {
  return settled(tl, tl.clips.map((c) => (c.id === id ? ({ ...c, ...patch } as TimelineClip) : c)));
}

export function removeClip(tl: Timeline, id: string): Timeline {
  return settled(tl, tl.clips.filter((c) => c.id !== id));
}

// The clip on another track of its kind, at the time given; the
// timeline as it was when the track cannot take it.
export function moveClip(tl: Timeline, id: string, trackId: string, startMs: number): Timeline {
  const c = tl.clips.find((x) => x.id === id);
  const t = tl.tracks.find((x) => x.id === trackId);
  if (!c || !t || !fitsTrack(c, t)) return tl;
  return updateClip(tl, id, { trackId, startMs: Math.max(0, Math.round(startMs)) });
}

// The board node of the shot a voice or a line's cue was placed under,
// kept on the clip ("shotNodeId"), so it goes where its shot goes.
export function shotOfClip(c: TimelineClip): string {
  return typeof c.shotNodeId === "string" ? c.shotNodeId : "";
}

// The clip of the shot a voice or cue goes with: of its shot's clips (a
// split shot has several) the one it starts in, else the nearest. `joined`
// names the shot of a voice node placed without the key.
function shotClipOf(tl: Timeline, c: TimelineClip, joined?: ReadonlyMap<string, string>): TimelineClip | undefined {
  const node = shotOfClip(c) || (typeof c.nodeId === "string" ? (joined?.get(c.nodeId) ?? "") : "");
  if (!node) return undefined;
  const of = tl.clips.filter((s) => s.nodeId === node && trackKindOf(s.kind) === "video");
  const within = of.find((s) => s.startMs <= c.startMs && c.startMs < clipEnd(s));
  if (within) return within;
  const gap = (s: TimelineClip) => Math.abs(s.startMs - c.startMs);
  return of.sort((a, b) => gap(a) - gap(b))[0];
}

// A trim that closes (or opens) its own gap: the clip keeps its start and
// every clip after it on its track moves by what the clip's end moved, and
// with a moved shot go its voices and its lines' cues on the other tracks,
// so a line stays under its shot. `before` is the clip as it was, `after`
// as the trim left it; `joined` as for `shotClipOf`.
export function rippleTrim(tl: Timeline, before: TimelineClip, after: TimelineClip, joined?: ReadonlyMap<string, string>): Timeline {
  const trimmed: TimelineClip = { ...after, startMs: before.startMs };
  const delta = clipEnd(trimmed) - clipEnd(before);
  const oldEnd = clipEnd(before);
  const moved = new Set(tl.clips.filter((c) => c.id !== before.id && c.trackId === before.trackId && c.startMs >= oldEnd).map((c) => c.id));
  if (delta !== 0 && trackKindOf(before.kind) === "video") {
    for (const c of tl.clips) {
      if (c.id === before.id || moved.has(c.id) || trackKindOf(c.kind) === "video") continue;
      const shot = shotClipOf(tl, c, joined);
      if (shot && moved.has(shot.id)) moved.add(c.id);
    }
  }
  return settled(
    tl,
    tl.clips.map((c) => {
      if (c.id === before.id) return trimmed;
      if (moved.has(c.id)) return { ...c, startMs: Math.max(0, c.startMs + delta) };
      return c;
    }),
  );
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

// What a clip is called on its track: a subtitle's text, else its title,
// else its kind.
export function clipName(c: TimelineClip): string {
  if (c.kind === "subtitle") return c.text || kKindNames.subtitle;
  return typeof c.title === "string" && c.title ? c.title : (kKindNames[c.kind] ?? c.kind);
}

export function trackName(t: TimelineTrack): string {
  return typeof t.label === "string" && t.label ? t.label : kKindNames[trackKind(t)];
}
