// The film's output settings (stored with the timeline), the render as a
// task of the queue (progress and cancel there and here), and the
// finished film: played in the page, saved to the computer.
import { useEffect, useState } from "react";
import { newId, resourceFileUrl, tasks, timelines, type RenderPlan } from "../api";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import type { TaskStore } from "../canvas/taskStore";
import { saveToComputer } from "../mediaSave";
import { kDefaultOutput, outputOf, type OutputSettings, type Timeline } from "./model";
import { resultOf, useFollowedTask } from "../taskFollow";

const kFields: { key: Exclude<keyof OutputSettings, "burnSubtitles">; label: string }[] = [
  { key: "width", label: "宽" },
  { key: "height", label: "高" },
  { key: "fps", label: "帧率" },
  { key: "sampleRate", label: "采样率" },
];

export function RenderBox({
  canvasId,
  timeline,
  plan,
  taskStore,
  onTimeline,
}: {
  canvasId: string;
  timeline: Timeline;
  plan: RenderPlan | null;
  taskStore: TaskStore;
  onTimeline: (next: Timeline) => void;
}) {
  const out = outputOf(timeline);
  const [draft, setDraft] = useState<Record<string, string>>({});
  const [started, setTaskId] = useState("");
  const write = useWrite();
  const { error } = write;
  const [saved, setSaved] = useState("");
  // The canvas's last render is shown again when the panel opens, running
  // or finished; without it a new render still starts.
  const last = useServerData([...keys.canvas(canvasId), "last-render"], (signal) => timelines.lastRender(canvasId, signal));
  const taskId = started || (last.error ? "" : (last.data?.id ?? ""));
  const { task } = useFollowedTask(taskId);
  // The canvas's queue lists it with its progress and cancel.
  useEffect(() => {
    if (taskId) taskStore.follow(taskId);
  }, [taskId, taskStore]);
  useEffect(() => setDraft({}), [timeline.output]);

  const commit = (key: keyof OutputSettings, value: number | boolean) => {
    if (out[key] === value) return;
    onTimeline({ ...timeline, output: { ...out, [key]: value } });
  };
  const render = () => {
    setSaved("");
    return write.run(async () => {
      const t = await timelines.render(canvasId, timeline, newId());
      taskStore.add(t);
      setTaskId(t.id);
    }, [keys.tasks]);
  };
  const cancel = () => {
    if (!taskId) return;
    return write.run(async () => taskStore.add(await tasks.cancel(taskId)), [keys.tasks]);
  };
  const running = task !== null && (task.status === "queued" || task.status === "running");
  const film = task?.status === "succeeded" ? resultOf<{ resourceId?: string; fileName?: string }>(task) : null;
  return (
    <div className="zx-tl-render" role="group" aria-label="渲染输出">
      <div className="zx-tl-fields">
        {kFields.map((f) => (
          <label key={f.key} className="zx-field zx-tl-field">
            <span>{f.label}</span>
            <input
              type="number"
              value={draft[f.key] ?? String(out[f.key])}
              placeholder={String(kDefaultOutput[f.key])}
              onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })}
              onBlur={(e) => {
                const v = Math.round(Number(e.target.value));
                if (Number.isFinite(v) && v > 0) commit(f.key, v);
                else setDraft({ ...draft, [f.key]: String(out[f.key]) });
              }}
            />
          </label>
        ))}
        <label className="zx-tl-check">
          <input type="checkbox" checked={out.burnSubtitles} onChange={(e) => commit("burnSubtitles", e.target.checked)} />
          烧录字幕
        </label>
      </div>
      <div className="zx-tl-actions">
        <button className="zx-button primary" disabled={!plan || running} onClick={() => void render()}>
          渲染
        </button>
        {running && (
          <button className="zx-button" onClick={() => void cancel()}>
            取消渲染
          </button>
        )}
        {task && (
          <span className="zx-muted" data-testid="render-status" data-status={task.status}>
            {task.status === "succeeded" ? "渲染完成" : task.status === "cancelled" ? "已取消" : task.status === "failed" ? task.error || task.stage : `${task.stage || "排队中"} ${task.progress}%`}
          </span>
        )}
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {film?.resourceId && (
        <div className="zx-tl-film">
          <video controls src={resourceFileUrl(film.resourceId)} data-testid="rendered-film" />
          <button className="zx-button small" onClick={() => void saveToComputer(film.fileName || "timeline.mp4", film.resourceId!).then(setSaved)}>
            保存到本机
          </button>
          {saved && <span className="zx-muted">{saved}</span>}
        </div>
      )}
    </div>
  );
}
