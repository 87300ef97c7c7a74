// The tracks under the ruler: clips moved and trimmed with the pointer,
// moved onto another track of their kind by the pointer's height (the
// drag is drawn from local state and stored once, when the pointer is let
// go; a rippled trim draws the clips after it moving with it), tracks
// added, hidden, muted and removed, the playhead, and the backend's plan
// drawn below.
import { memo, useCallback, useLayoutEffect, useRef, useState, type DragEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { RenderPlan } from "../api";
import {
  clipEnd,
  clipName,
  dragged,
  fitsTrack,
  resourceOfClip,
  rippleTrim,
  snapDelta,
  snapPoints,
  trackKind,
  trackName,
  type Gesture,
  type TrackKind,
  type Timeline,
  type TimelineClip,
  type TimelineTrack,
} from "./model";
import { Waveform } from "./Waveform";

export const kHeadWidth = 120;
const kSnapPx = 8;

interface Drag {
  clip: TimelineClip;
  gesture: Gesture;
  fromX: number;
  fromY: number;
  shown: TimelineClip;
  // Drawn this far below its own track while moved onto another.
  dy: number;
}

export interface TracksProps {
  timeline: Timeline;
  pxPerSec: number;
  playheadMs: number;
  snapping: boolean;
  ripple: boolean;
  // The board's voice nodes and their shots (`rippleTrim`'s `joined`).
  joined: ReadonlyMap<string, string>;
  selected: string;
  refusedClip: string;
  refusal: string;
  plan: RenderPlan | null;
  onSelect: (clipId: string) => void;
  onSeek: (ms: number) => void;
  // The clip as the gesture left it (its track too), and as it was.
  onClip: (clip: TimelineClip, gesture: Gesture, before: TimelineClip) => void;
  onTrack: (track: TimelineTrack, patch: { visible?: boolean; muted?: boolean }) => void;
  onAddTrack: (kind: TrackKind) => void;
  onRemoveTrack: (track: TimelineTrack) => void;
  onDropMedia: (e: DragEvent, atMs: number, trackId: string) => void;
}

const kAddable: { kind: TrackKind; label: string }[] = [
  { kind: "video", label: "视频轨" },
  { kind: "audio", label: "音频轨" },
  { kind: "subtitle", label: "字幕轨" },
];

const seconds = (ms: number) => `${(ms / 1000).toFixed(ms % 1000 === 0 ? 0 : 1)}s`;

function Ruler({ lengthMs, pxPerSec, onSeek }: { lengthMs: number; pxPerSec: number; onSeek: (ms: number) => void }) {
  // A mark every second, labelled at a step the zoom leaves room for.
  const step = pxPerSec >= 60 ? 1 : pxPerSec >= 25 ? 2 : pxPerSec >= 10 ? 5 : 10;
  const marks = [];
  for (let s = 0; s * 1000 <= lengthMs; s += step) {
    marks.push(
      <span key={s} className="zx-tl-mark" style={{ left: s * pxPerSec }}>
        {s}s
      </span>,
    );
  }
  const seek = (e: ReactPointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    onSeek(Math.max(0, ((e.clientX - box.left) / pxPerSec) * 1000));
  };
  return (
    <div className="zx-tl-ruler" data-testid="timeline-ruler" onPointerDown={seek}>
      {marks}
    </div>
  );
}

const ClipView = memo(function ClipView({
  clip,
  pxPerSec,
  selected,
  refusal,
  dy,
  onPointerDown,
}: {
  clip: TimelineClip;
  pxPerSec: number;
  selected: boolean;
  refusal: string;
  dy: number;
  onPointerDown: (e: ReactPointerEvent<HTMLDivElement>, clip: TimelineClip) => void;
}) {
  const rid = resourceOfClip(clip);
  const label = clipName(clip);
  return (
    <div
      className={`zx-tl-clip zx-tl-${clip.kind}${selected ? " selected" : ""}${refusal ? " refused" : ""}${dy ? " lifted" : ""}`}
      style={{
        left: (clip.startMs / 1000) * pxPerSec,
        width: Math.max(4, (clip.durationMs / 1000) * pxPerSec),
        transform: dy ? `translateY(${dy}px)` : undefined,
      }}
      data-testid="timeline-clip"
      data-clip={clip.id}
      data-start={clip.startMs}
      data-duration={clip.durationMs}
      title={refusal || `${label} · ${seconds(clip.startMs)} - ${seconds(clipEnd(clip))}`}
      onPointerDown={(e) => onPointerDown(e, clip)}
    >
      {clip.kind === "audio" && rid && clip.sourceDurationMs > 0 && (
        <Waveform resourceId={rid} sourceStartMs={clip.sourceStartMs} sourceDurationMs={clip.sourceDurationMs} pxPerSec={pxPerSec} />
      )}
      <span className="zx-tl-handle start" data-gesture="start" aria-label="裁剪开头" />
      <span className="zx-tl-clip-label">{label}</span>
      {refusal && (
        <span className="zx-tl-refusal" role="alert">
          {refusal}
        </span>
      )}
      <span className="zx-tl-handle end" data-gesture="end" aria-label="裁剪结尾" />
    </div>
  );
});

const PlanRows = memo(function PlanRows({ plan, pxPerSec }: { plan: RenderPlan; pxPerSec: number }) {
  const at = (startMs: number, durationMs: number) => ({
    left: (startMs / 1000) * pxPerSec,
    width: Math.max(2, (durationMs / 1000) * pxPerSec),
  });
  return (
    <div className="zx-tl-plan" role="group" aria-label="渲染计划">
      <div className="zx-tl-row">
        <div className="zx-tl-head">画面</div>
        <div className="zx-tl-lane">
          {plan.segments.map((s, i) => (
            <div key={i} className={`zx-tl-seg ${s.kind}`} style={at(s.startMs, s.durationMs)} data-testid="plan-segment" data-kind={s.kind}>
              {s.kind === "gap" ? "黑场" : s.kind === "image" ? "图片" : "视频"}
            </div>
          ))}
        </div>
      </div>
      <div className="zx-tl-row">
        <div className="zx-tl-head">混音</div>
        <div className="zx-tl-lane">
          {plan.audio.map((a) => (
            <div key={a.clipId} className={`zx-tl-seg audio${a.muted ? " muted" : ""}`} style={at(a.startMs, a.durationMs)} data-testid="plan-audio">
              音量 {a.volume}
              {a.fadeOutMs ? ` · 淡出 ${seconds(a.fadeOutMs)}` : ""}
            </div>
          ))}
        </div>
      </div>
      <div className="zx-tl-row">
        <div className="zx-tl-head">字幕</div>
        <div className="zx-tl-lane">
          {plan.subtitles.map((c) => (
            <div key={c.clipId} className="zx-tl-seg cue" style={at(c.startMs, c.durationMs)} data-testid="plan-cue">
              {c.text}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
});

export function Tracks(p: TracksProps) {
  const { timeline, pxPerSec } = p;
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const lengthMs = Math.max(timeline.durationMs, p.playheadMs) + 10000;
  const width = (lengthMs / 1000) * pxPerSec;

  // One handler for every clip, so a drag re-renders the dragged clip
  // alone, not each of a long timeline's clips.
  const onSelect = useRef(p.onSelect);
  useLayoutEffect(() => {
    onSelect.current = p.onSelect;
  });
  const begin = useCallback((e: ReactPointerEvent<HTMLDivElement>, clip: TimelineClip) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    onSelect.current(clip.id);
    const gesture = ((e.target as HTMLElement).dataset.gesture as Gesture | undefined) ?? "move";
    const d: Drag = { clip, gesture, fromX: e.clientX, fromY: e.clientY, shown: clip, dy: 0 };
    dragRef.current = d;
    setDrag(d);
    e.currentTarget.setPointerCapture(e.pointerId);
  }, []);
  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = dragRef.current;
    if (!d) return;
    let delta = ((e.clientX - d.fromX) / pxPerSec) * 1000;
    if (p.snapping) {
      const c = d.clip;
      const edges = d.gesture === "move" ? [c.startMs, clipEnd(c)] : d.gesture === "start" ? [c.startMs] : [clipEnd(c)];
      delta = snapDelta(edges, delta, snapPoints(timeline, c.id, p.playheadMs), (kSnapPx / pxPerSec) * 1000);
    }
    let shown = dragged(d.clip, d.gesture, delta);
    let dy = d.dy;
    if (d.gesture === "move") {
      // The track under the pointer takes the clip when it is of its kind.
      const rows = [...(e.currentTarget.closest(".zx-tl-content")?.querySelectorAll<HTMLElement>(".zx-tl-track") ?? [])];
      const from = rows.find((r) => r.dataset.track === d.clip.trackId);
      const over = rows.find((r) => {
        const b = r.getBoundingClientRect();
        return e.clientY >= b.top && e.clientY < b.bottom;
      });
      const target = over && timeline.tracks.find((t) => t.id === over.dataset.track);
      if (from && over && target && fitsTrack(d.clip, target)) {
        shown = { ...shown, trackId: target.id };
        dy = over.getBoundingClientRect().top - from.getBoundingClientRect().top;
      }
    }
    const next = { ...d, shown, dy };
    dragRef.current = next;
    setDrag(next);
  };
  const end = () => {
    const d = dragRef.current;
    dragRef.current = null;
    setDrag(null);
    if (!d) return;
    const a = d.shown;
    const b = d.clip;
    if (a.startMs !== b.startMs || a.durationMs !== b.durationMs || a.sourceStartMs !== b.sourceStartMs || a.trackId !== b.trackId) {
      p.onClip(a, d.gesture, b);
    }
  };
  // A rippled trim draws the clips it moves (those after it on its track,
  // the voices and cues of the shots among them) where the commit will
  // leave them.
  const rippled =
    drag && p.ripple && drag.gesture !== "move" ? new Map(rippleTrim(timeline, drag.clip, drag.shown, p.joined).clips.map((c) => [c.id, c])) : null;
  const shownOf = (c: TimelineClip): TimelineClip => {
    if (!drag) return c;
    if (rippled) return rippled.get(c.id) ?? c;
    return drag.clip.id === c.id ? drag.shown : c;
  };

  return (
    <div className="zx-tl-scroll">
      <div className="zx-tl-content" style={{ width: width + kHeadWidth }}>
        <div className="zx-tl-row">
          <div className="zx-tl-head">
            <select
              aria-label="添加轨道"
              className="zx-tl-add"
              value=""
              onChange={(e) => {
                const kind = e.target.value as TrackKind;
                if (kind) p.onAddTrack(kind);
              }}
            >
              <option value="">+ 轨道</option>
              {kAddable.map((a) => (
                <option key={a.kind} value={a.kind}>
                  {a.label}
                </option>
              ))}
            </select>
          </div>
          <div className="zx-tl-lane">
            <Ruler lengthMs={lengthMs} pxPerSec={pxPerSec} onSeek={p.onSeek} />
          </div>
        </div>
        {timeline.tracks.map((t) => {
          const kind = trackKind(t);
          const hidden = t.visible === false;
          const lastOfKind = timeline.tracks.filter((o) => trackKind(o) === kind).length < 2;
          return (
            <div
              key={t.id}
              className={`zx-tl-row zx-tl-track${hidden ? " hidden" : ""}`}
              role="group"
              aria-label={`轨道 ${trackName(t)}`}
              data-kind={kind}
              data-track={t.id}
            >
              <div className="zx-tl-head">
                <span className="zx-tl-track-name">{trackName(t)}</span>
                <button
                  className="zx-tl-remove"
                  aria-label={`删除轨道 ${trackName(t)}`}
                  title={lastOfKind ? "至少保留一条这类轨道" : "删除轨道"}
                  disabled={lastOfKind}
                  onClick={() => p.onRemoveTrack(t)}
                >
                  ×
                </button>
                <label title="隐藏轨道">
                  <input type="checkbox" aria-label="隐藏" checked={hidden} onChange={(e) => p.onTrack(t, { visible: !e.target.checked })} />
                  隐藏
                </label>
                {kind !== "subtitle" && (
                  <label title="静音轨道">
                    <input type="checkbox" aria-label="静音" checked={t.muted === true} onChange={(e) => p.onTrack(t, { muted: e.target.checked })} />
                    静音
                  </label>
                )}
              </div>
              <div
                className="zx-tl-lane"
                onPointerMove={move}
                onPointerUp={end}
                onPointerCancel={end}
                onDragOver={(e) => e.preventDefault()}
                onDrop={(e) => {
                  const box = e.currentTarget.getBoundingClientRect();
                  p.onDropMedia(e, Math.max(0, ((e.clientX - box.left) / pxPerSec) * 1000), t.id);
                }}
              >
                {timeline.clips
                  .filter((c) => c.trackId === t.id)
                  .map((c) => (
                    <ClipView
                      key={c.id}
                      clip={shownOf(c)}
                      pxPerSec={pxPerSec}
                      selected={p.selected === c.id}
                      refusal={p.refusedClip === c.id ? p.refusal : ""}
                      dy={drag && drag.clip.id === c.id ? drag.dy : 0}
                      onPointerDown={begin}
                    />
                  ))}
              </div>
            </div>
          );
        })}
        {p.plan && <PlanRows plan={p.plan} pxPerSec={pxPerSec} />}
        <div className="zx-tl-playhead" data-testid="playhead" style={{ left: kHeadWidth + (p.playheadMs / 1000) * pxPerSec }} />
      </div>
    </div>
  );
}
