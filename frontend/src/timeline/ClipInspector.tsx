// The selected clip's settings: its times, volume and fades, a subtitle's
// text, and speech to subtitles for a clip with sound (the panel says which
// server it goes to and its price before anything is sent). Each field is
// stored when it is left (or Enter), one step and one save per change.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { newId, timelines } from "../api";
import { keys } from "../keys";
import { useWrite } from "../serverData";
import type { TaskStore } from "../canvas/taskStore";
import { addCues, clipEnd, clipName, resourceOfClip, type Timeline, type TimelineClip } from "./model";
import { serviceLine, useTranscriptionService } from "./transcriptionService";
import { resultOf, useFollowedTask } from "../taskFollow";

// What was typed is stored when the field goes too (another clip chosen
// before the field lost focus), not only when it is left.
function useStoreOnLeave(store: () => void) {
  const latest = useRef(store);
  useLayoutEffect(() => {
    latest.current = store;
  });
  useEffect(() => () => latest.current(), []);
}

function NumberField({
  label,
  value,
  step,
  min,
  onCommit,
}: {
  label: string;
  value: number;
  step: number;
  min?: number;
  onCommit: (v: number) => void;
}) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const commit = () => {
    const v = Number(text);
    if (text.trim() === "" || !Number.isFinite(v) || (min !== undefined && v < min)) {
      setText(String(value));
      return;
    }
    if (v !== value) onCommit(v);
  };
  useStoreOnLeave(commit);
  return (
    <label className="zx-field zx-tl-field">
      <span>{label}</span>
      <input
        type="number"
        step={step}
        min={min}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && commit()}
      />
    </label>
  );
}

interface Cue {
  startMs: number;
  endMs: number;
  text: string;
}

// Cues of the medium, placed where the clip shows that part of it.
function placed(clip: TimelineClip, cues: Cue[]): Cue[] {
  const from = clip.sourceStartMs;
  const to = clip.sourceStartMs + clip.durationMs;
  return cues
    .filter((c) => c.endMs > from && c.startMs < to)
    .map((c) => ({ ...c, startMs: Math.max(c.startMs, from) - from, endMs: Math.min(c.endMs, to) - from }));
}

function Transcribe({
  canvasId,
  clip,
  timeline,
  taskStore,
  onTimeline,
}: {
  canvasId: string;
  clip: TimelineClip;
  timeline: Timeline;
  taskStore: TaskStore;
  onTimeline: (next: Timeline) => void;
}) {
  const [taskId, setTaskId] = useState("");
  const write = useWrite();
  const { error } = write;
  // The task whose cues are placed, marked before the store's change
  // renders the panel again.
  const placedFor = useRef("");
  const { task } = useFollowedTask(taskId);
  // The canvas's queue lists it with its progress and cancel.
  useEffect(() => {
    if (taskId) taskStore.follow(taskId);
  }, [taskId, taskStore]);
  const rid = resourceOfClip(clip);
  const { service, error: unasked } = useTranscriptionService();
  const line = service ? serviceLine(service) : null;

  useEffect(() => {
    if (!task || task.status !== "succeeded" || placedFor.current === task.id) return;
    const result = resultOf<{ segments?: Cue[] }>(task);
    placedFor.current = task.id;
    const cues = placed(clip, result?.segments ?? []);
    if (cues.length > 0) onTimeline(addCues(timeline, clip.startMs, cues));
  }, [task, clip, timeline, onTimeline]);

  const start = () => {
    if (!rid) return;
    return write.run(async () => {
      const t = await timelines.transcribe(canvasId, rid, newId(), service?.service === "cloud" ? service.model : undefined);
      taskStore.add(t);
      setTaskId(t.id);
    }, [keys.tasks]);
  };
  const running = task !== null && (task.status === "queued" || task.status === "running");
  const failed = task?.status === "failed" ? task.error || task.stage : "";
  return (
    <div className="zx-tl-transcribe" role="group" aria-label="字幕转写">
      <button className="zx-button small" disabled={!rid || running || (!service && !unasked) || service?.service === "none"} onClick={() => void start()}>
        转写字幕
      </button>
      <span className={service?.service === "none" ? "zx-error" : "zx-muted"} data-testid="transcribe-service" data-service={service?.service ?? ""}>
        {line ? line.text : unasked ? `无法确认转写服务：${unasked}` : "正在确认转写服务…"}
      </span>
      {line?.price && (
        <span className="zx-muted" data-testid="transcribe-price">
          {line.price}
        </span>
      )}
      {task && running && (
        <span className="zx-muted" data-testid="transcribe-progress">
          {task.stage || "排队中"} {task.progress}%
        </span>
      )}
      {task?.status === "succeeded" && <span className="zx-muted">字幕已加入字幕轨</span>}
      {(failed || error) && (
        <p className="zx-error" role="alert">
          {failed || error}
        </p>
      )}
    </div>
  );
}

export function ClipInspector({
  canvasId,
  clip,
  timeline,
  taskStore,
  onClip,
  onTimeline,
}: {
  canvasId: string;
  clip: TimelineClip;
  timeline: Timeline;
  taskStore: TaskStore;
  onClip: (c: TimelineClip) => void;
  onTimeline: (next: Timeline) => void;
}) {
  const [text, setText] = useState(clip.text);
  useEffect(() => setText(clip.text), [clip.text]);
  useStoreOnLeave(() => clip.kind === "subtitle" && text !== clip.text && onClip({ ...clip, text }));
  const sec = (ms: number) => Math.round(ms) / 1000;
  const ms = (s: number) => Math.round(s * 1000);
  const sound = clip.kind === "audio" || clip.kind === "video";
  return (
    <div className="zx-tl-inspector" role="group" aria-label="片段设置">
      <strong>{clip.kind === "subtitle" ? "字幕" : clipName(clip)}</strong>
      <div className="zx-tl-fields">
        <NumberField label="开始（秒）" value={sec(clip.startMs)} step={0.1} min={0} onCommit={(v) => onClip({ ...clip, startMs: ms(v) })} />
        <NumberField label="时长（秒）" value={sec(clip.durationMs)} step={0.1} min={0.1} onCommit={(v) => onClip({ ...clip, durationMs: ms(v) })} />
        {sound && (
          <>
            <NumberField label="入点（秒）" value={sec(clip.sourceStartMs)} step={0.1} min={0} onCommit={(v) => onClip({ ...clip, sourceStartMs: ms(v) })} />
            <NumberField label="音量" value={clip.volume} step={0.1} min={0} onCommit={(v) => onClip({ ...clip, volume: v })} />
            <NumberField label="淡入（秒）" value={sec(clip.fadeInMs)} step={0.1} min={0} onCommit={(v) => onClip({ ...clip, fadeInMs: ms(v) })} />
            <NumberField label="淡出（秒）" value={sec(clip.fadeOutMs)} step={0.1} min={0} onCommit={(v) => onClip({ ...clip, fadeOutMs: ms(v) })} />
          </>
        )}
      </div>
      {clip.kind === "subtitle" && (
        <label className="zx-field">
          <span>字幕文字</span>
          <textarea
            rows={2}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onBlur={() => text !== clip.text && onClip({ ...clip, text })}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                if (text !== clip.text) onClip({ ...clip, text });
              }
            }}
          />
        </label>
      )}
      <span className="zx-muted">
        {sec(clip.startMs)}s - {sec(clipEnd(clip))}s
      </span>
      {sound && <Transcribe canvasId={canvasId} clip={clip} timeline={timeline} taskStore={taskStore} onTimeline={onTimeline} />}
    </div>
  );
}
