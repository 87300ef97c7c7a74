// The canvas's timeline, docked under the board (its own chunk, loaded when
// first opened): video layers, audio and subtitle tracks with a ruler,
// zoom, a playhead, snapping and rippled trims; clips from the board's nodes and the library;
// the backend's plan under the tracks; the preview, the clip's settings and
// the render beside them. Every finished gesture is one step of the
// board's history and one save of the document, at the revision read.
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type PointerEvent as ReactPointerEvent } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { Asset } from "../api";
import { kMediaKinds } from "../library/assetPage";
import { AssetPicker } from "../library/AssetPicker";
import type { BoardStore } from "../canvas/store/types";
import type { TaskStore } from "../canvas/taskStore";
import { ClipInspector } from "./ClipInspector";
import { assetMedium, hasStoryboardRows, inBoardOrder, linesOf, measured, nodeMedium, picksOf, shotsLeftOut, voiceShots } from "./media";
import {
  addLines,
  addSubtitle,
  addTrack,
  appendMedia,
  clipAt,
  emptyTimeline,
  moveClip,
  removeClip,
  removeTrack,
  rippleTrim,
  splitClip,
  trackName,
  updateClip,
  updateTrack,
  withTracks,
  type Gesture,
  type Timeline,
  type TimelineClip,
  type TimelineTrack,
  type ShotLines,
  type TrackKind,
} from "./model";
import { Preview } from "./Preview";
import { RenderBox } from "./RenderBox";
import { Tracks } from "./Tracks";
import { usePlan } from "./usePlan";
import "./timeline.css";

const kAssetDrag = "application/x-zolvex-timeline-asset";
const kZooms = [5, 10, 20, 40, 80, 160];

// The library's pictures, videos and sounds, searched and paged: each is
// added at the end of its track or dragged onto a place of one.
function LibraryShelf({ onAdd }: { onAdd: (a: Asset) => void }) {
  return (
    <div className="zx-tl-shelf" aria-label="素材库媒体" role="region">
      <AssetPicker
        label="素材库"
        kinds={kMediaKinds}
        strip
        onPick={onAdd}
        item={(a) => {
          const usable = assetMedium(a) !== null;
          return (
            <div
              key={a.id}
              role="listitem"
              className={"zx-tl-shelf-item" + (usable ? "" : " unusable")}
              draggable={usable}
              onDragStart={(e) => e.dataTransfer.setData(kAssetDrag, JSON.stringify(a))}
            >
              <span>{a.title}</span>
              <button className="zx-button small" disabled={!usable} title={usable ? "" : "时间线只能加入视频、图片或音频"} onClick={() => onAdd(a)}>
                加入
              </button>
            </div>
          );
        }}
      />
    </div>
  );
}

export default function TimelinePanel({
  store,
  taskStore,
  canvasId,
  onClose,
}: {
  store: BoardStore;
  taskStore: TaskStore;
  canvasId: string;
  onClose: () => void;
}) {
  const { stored, nodes, edges, saving } = useStore(store, useShallow((s) => ({ stored: s.timeline, nodes: s.nodes, edges: s.edges, saving: s.saving })));
  const timeline = stored ?? emptyTimeline();
  const [pxPerSec, setPxPerSec] = useState(40);
  const [playheadMs, setPlayheadMs] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [snapping, setSnapping] = useState(true);
  const [ripple, setRipple] = useState(false);
  const [selected, setSelected] = useState("");
  const [shelfOpen, setShelfOpen] = useState(false);
  const [notice, setNotice] = useState("");
  const [height, setHeight] = useState(300);
  const [linesAsCues, setLinesAsCues] = useState(true);
  const plan = usePlan(stored);
  // The board's voices and their shots, for a rippled trim of voices a
  // timeline holds without theirs.
  const joined = useMemo(() => voiceShots(nodes, edges), [nodes, edges]);

  const commit = useCallback((next: Timeline) => store.getState().editTimeline(next), [store]);
  const commitClip = useCallback((c: TimelineClip) => commit(updateClip(timeline, c.id, c)), [commit, timeline]);
  // A gesture's end: a move (onto another track of its kind too) or a
  // trim, rippled when asked; one step and one save either way.
  const commitGesture = (c: TimelineClip, gesture: Gesture, before: TimelineClip) => {
    const tl = withTracks(timeline);
    if (gesture === "move") commit(c.trackId !== before.trackId ? moveClip(tl, c.id, c.trackId, c.startMs) : updateClip(tl, c.id, c));
    else commit(ripple ? rippleTrim(tl, before, c, joined) : updateClip(tl, c.id, c));
  };
  const addTrackOf = (kind: TrackKind) => commit(addTrack(withTracks(timeline), kind).timeline);
  const dropTrack = (t: TimelineTrack) => {
    const held = timeline.clips.filter((c) => c.trackId === t.id).length;
    if (held > 0 && !window.confirm(`轨道“${trackName(t)}”上有 ${held} 个片段，一并删除？（可撤销）`)) return;
    const next = removeTrack(withTracks(timeline), t.id);
    if (next) {
      if (timeline.clips.some((c) => c.id === selected && c.trackId === t.id)) setSelected("");
      commit(next);
    }
  };

  // Playing moves the playhead with the clock until the timeline's end.
  const playFrom = useRef({ at: 0, from: 0 });
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const tick = () => {
      const ms = playFrom.current.from + (performance.now() - playFrom.current.at);
      if (ms >= timeline.durationMs) {
        setPlayheadMs(timeline.durationMs);
        setPlaying(false);
        return;
      }
      setPlayheadMs(ms);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing, timeline.durationMs]);
  const togglePlay = () => {
    if (!playing) playFrom.current = { at: performance.now(), from: playheadMs >= timeline.durationMs ? 0 : playheadMs };
    setPlaying(!playing);
  };
  const seek = (ms: number) => {
    playFrom.current = { at: performance.now(), from: ms };
    setPlayheadMs(ms);
  };

  // `leftOut`: the shots the chosen storyboards leave out, with why;
  // `lines`: their rows' lines, made cues under the voices added now.
  const addPicks = async (picks: Parameters<typeof measured>[0], at?: { ms: number; trackId: string }, leftOut = "", lines: ShotLines[] = []) => {
    if (picks.length === 0) {
      setNotice(["所选节点中没有可加入时间线的视频、图片或音频", leftOut].filter(Boolean).join("。"));
      return;
    }
    setNotice(leftOut);
    const made = await measured(picks);
    const before = new Set(timeline.clips.map((c) => c.id));
    let next = appendMedia(timeline, made);
    const added = at && next.clips.find((c) => !before.has(c.id));
    if (at && added) {
      // On the track it was dropped on when that takes it, at the drop's time.
      const moved = moveClip(next, added.id, at.trackId, at.ms);
      next = moved !== next ? moved : updateClip(next, added.id, { startMs: Math.round(at.ms) });
    }
    if (lines.length > 0) next = addLines(next, lines, new Set(next.clips.filter((c) => !before.has(c.id)).map((c) => c.id)));
    commit(next);
  };
  // The chosen nodes in the board's order of reading; a storyboard among
  // them brings its shots in shot order. A voice goes under the shot it
  // belongs to (its row, or the clip it is joined to).
  const addSelectedNodes = () => {
    const { nodes: all, edges } = store.getState();
    const chosen = inBoardOrder(all.filter((n) => n.selected));
    const picks = picksOf(chosen, all, edges);
    void addPicks(picks, undefined, shotsLeftOut(chosen, all, edges), linesAsCues ? linesOf(picks, all, edges) : []);
  };
  const dropMedia = (e: DragEvent, atMs: number, trackId: string) => {
    const raw = e.dataTransfer.getData(kAssetDrag);
    if (!raw) return;
    e.preventDefault();
    const m = assetMedium(JSON.parse(raw) as Asset);
    if (m) void addPicks([m], { ms: atMs, trackId });
  };
  const addCue = () => {
    const made = addSubtitle(timeline, playheadMs, "新字幕");
    setSelected(made.id);
    commit(made.timeline);
  };
  const chosen = timeline.clips.find((c) => c.id === selected);
  const split = () => {
    const target = chosen ?? timeline.tracks.map((t) => clipAt(timeline, t.id, playheadMs)).find((c) => c !== undefined);
    const next = target ? splitClip(timeline, target.id, playheadMs) : null;
    if (next) commit(next);
    else setNotice("播放头不在所选片段内");
  };
  const remove = () => {
    if (!chosen) return;
    setSelected("");
    commit(removeClip(timeline, chosen.id));
  };

  // The panel's top edge is dragged to give it more or less of the page.
  const resize = (e: ReactPointerEvent<HTMLDivElement>) => {
    const from = { y: e.clientY, h: height };
    const move = (ev: PointerEvent) => setHeight(Math.min(window.innerHeight - 160, Math.max(180, from.h - (ev.clientY - from.y))));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  // A storyboard whose shots bring nothing yet still says why.
  const hasMediaNodes = nodes.some((n) => n.selected && (nodeMedium(n) !== null || hasStoryboardRows(n)));
  const hasLines = useMemo(() => {
    const chosen = nodes.filter((n) => n.selected);
    return chosen.length > 0 && linesOf(picksOf(chosen, nodes, edges), nodes, edges).length > 0;
  }, [nodes, edges]);

  return (
    <section className="zx-timeline" role="region" aria-label="时间线" style={{ height }}>
      <div className="zx-tl-resize" onPointerDown={resize} title="拖动调整高度" />
      <div className="zx-toolbar zx-tl-toolbar">
        <strong>时间线</strong>
        <button className="zx-button small" onClick={togglePlay} disabled={timeline.durationMs === 0}>
          {playing ? "暂停" : "播放"}
        </button>
        <span className="zx-muted" data-testid="playhead-time">
          {(playheadMs / 1000).toFixed(1)}s / {(timeline.durationMs / 1000).toFixed(1)}s
        </span>
        <button className="zx-button small" aria-label="缩小" onClick={() => setPxPerSec(kZooms[Math.max(0, kZooms.indexOf(pxPerSec) - 1)])}>
          −
        </button>
        <button className="zx-button small" aria-label="放大" onClick={() => setPxPerSec(kZooms[Math.min(kZooms.length - 1, kZooms.indexOf(pxPerSec) + 1)])}>
          +
        </button>
        <label className="zx-tl-check">
          <input type="checkbox" checked={snapping} onChange={(e) => setSnapping(e.target.checked)} />
          吸附
        </label>
        <label className="zx-tl-check" title="裁剪时同轨道后面的片段随之移动，不留黑场；移动的镜头带着它的配音与台词字幕">
          <input type="checkbox" checked={ripple} onChange={(e) => setRipple(e.target.checked)} />
          波纹裁剪
        </label>
        <span className="zx-spacer" />
        <button className="zx-button small" disabled={!hasMediaNodes} onClick={addSelectedNodes}>
          加入所选节点
        </button>
        {hasLines && (
          <label className="zx-tl-check" title="所选分镜的台词按配音（没有配音时按镜头）的时间加到字幕轨，一行一条">
            <input type="checkbox" checked={linesAsCues} onChange={(e) => setLinesAsCues(e.target.checked)} />
            台词加为字幕
          </label>
        )}
        <button className="zx-button small" aria-pressed={shelfOpen} onClick={() => setShelfOpen((o) => !o)}>
          从素材库加入
        </button>
        <button className="zx-button small" onClick={addCue}>
          添加字幕
        </button>
        <button className="zx-button small" onClick={split}>
          在播放头分割
        </button>
        <button className="zx-button small" disabled={!chosen} onClick={remove}>
          删除片段
        </button>
        {saving && <span className="zx-muted">保存中…</span>}
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      {notice && (
        <p className="zx-muted zx-tl-notice" role="status">
          {notice}
        </p>
      )}
      {shelfOpen && <LibraryShelf onAdd={(a) => void addPicks([assetMedium(a)!])} />}
      <div className="zx-tl-body">
        <div className="zx-tl-main">
          <Tracks
            timeline={withTracks(timeline)}
            pxPerSec={pxPerSec}
            playheadMs={playheadMs}
            snapping={snapping}
            ripple={ripple}
            joined={joined}
            selected={selected}
            refusedClip={plan.refusedClip}
            refusal={plan.refusal}
            plan={plan.plan}
            onSelect={setSelected}
            onSeek={seek}
            onClip={commitGesture}
            onTrack={(t, patch) => commit(updateTrack(withTracks(timeline), t.id, patch))}
            onAddTrack={addTrackOf}
            onRemoveTrack={dropTrack}
            onDropMedia={dropMedia}
          />
          <div className="zx-tl-plan-line" data-testid="plan-summary">
            {plan.plan
              ? `渲染计划：${plan.plan.segments.filter((s) => s.kind !== "gap").length} 段画面，${plan.plan.segments.filter((s) => s.kind === "gap").length} 段黑场，${plan.plan.audio.length} 段音频，${plan.plan.subtitles.length} 条字幕，时长 ${(plan.plan.durationMs / 1000).toFixed(1)} 秒`
              : plan.refusal
                ? ""
                : timeline.clips.length === 0
                  ? "从画布选中视频、图片或音频节点后点“加入所选节点”，或从素材库加入"
                  : "正在计算渲染计划…"}
            {plan.refusal && !plan.refusedClip && (
              <span className="zx-error" role="alert">
                {plan.refusal}
              </span>
            )}
            {plan.refusal && plan.refusedClip && <span className="zx-error">渲染计划被拒绝，见标红的片段</span>}
          </div>
        </div>
        <aside className="zx-tl-side">
          <Preview timeline={timeline} atMs={playheadMs} playing={playing} />
          {chosen && (
            <ClipInspector
              key={chosen.id}
              canvasId={canvasId}
              clip={chosen}
              timeline={timeline}
              taskStore={taskStore}
              onClip={commitClip}
              onTimeline={commit}
            />
          )}
          <RenderBox
            canvasId={canvasId}
            timeline={timeline}
            plan={plan.plan}
            taskStore={taskStore}
            onTimeline={commit}
          />
        </aside>
      </div>
    </section>
  );
}
