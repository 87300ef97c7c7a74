import { memo, useEffect, useState } from "react";
import { raw, taskEnded, tasks, type Schemas, type TaskView } from "../api";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import { takeEvents, type StreamEvent } from "./sse";
import { codeWords, mayRetry, shownStage, taskKindWords } from "../taskOutcome";
import { TaskOutcomeNotes } from "../taskOutcomeViews";
import { useTaskList, type TaskStore } from "./taskStore";

const kStatusText: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

const kReconnectMs = [500, 1000, 2000, 5000];

// The text of a text task as it streams. A dropped stream is opened again
// with the sequence of the last delta shown as Last-Event-ID, so the server
// resumes after it; a delta already shown is never added twice.
function TextStream({ taskId }: { taskId: string }) {
  const [text, setText] = useState("");
  const [failed, setFailed] = useState("");
  useEffect(() => {
    let last = 0;
    let shown = "";
    let done = false;
    let tries = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let abort: AbortController | null = null;
    const add = (sequence: number, content: string) => {
      if (sequence <= last) return;
      last = sequence;
      shown += content;
      setText(shown);
    };
    const handle = (e: StreamEvent) => {
      if (e.event === "delta") {
        const d = JSON.parse(e.data) as Schemas["TextDelta"];
        add(d.sequence, d.content);
      } else if (e.event === "terminal") {
        const d = JSON.parse(e.data) as Schemas["TextReplay"];
        for (const delta of d.deltas ?? []) add(delta.sequence, delta.content);
        // A long backlog is cut per read; the stored result is the whole text.
        if (d.finalText) setText(d.finalText);
        done = true;
      } else if (e.event === "error") {
        setFailed((JSON.parse(e.data) as Schemas["TextErrorEvent"]).message ?? "");
        done = true;
      }
    };
    const open = async () => {
      abort = new AbortController();
      const headers: Record<string, string> = { Accept: "text/event-stream" };
      if (last > 0) headers["Last-Event-ID"] = String(last);
      try {
        const r = await raw.get("/tasks/{id}/text-events", { path: { id: taskId }, headers, signal: abort.signal });
        if (!r.ok || !r.body) {
          const envelope = (await r.json().catch(() => null)) as Partial<Schemas["Failure"]> | null;
          throw new Error(envelope?.msg || `HTTP ${r.status}`);
        }
        setFailed("");
        tries = 0;
        const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = "";
        while (!done) {
          const { value, done: ended } = await reader.read();
          if (ended) break;
          const got = takeEvents(buffer + value);
          buffer = got.rest;
          for (const e of got.events) if (!done) handle(e);
        }
        if (done) void reader.cancel();
      } catch (e) {
        if (abort.signal.aborted) return;
        setFailed(e instanceof Error ? e.message : String(e));
      }
      if (done || abort.signal.aborted) return;
      timer = setTimeout(() => void open(), kReconnectMs[Math.min(tries++, kReconnectMs.length - 1)]);
    };
    void open();
    return () => {
      done = true;
      abort?.abort();
      if (timer !== null) clearTimeout(timer);
    };
  }, [taskId]);
  return (
    <>
      <pre className="zx-stream" data-testid="task-text">
        {text}
      </pre>
      {failed && <div className="zx-error">{failed}</div>}
    </>
  );
}

const TaskRow = memo(function TaskRow({ task, store }: { task: TaskView; store: TaskStore }) {
  // The server's own refusal is what the user reads.
  const write = useWrite();
  const { pending: busy, error: message } = write;
  const act = (what: "retry" | "cancel") =>
    write.run(async () => store.add(await (what === "retry" ? tasks.retry(task.id) : tasks.cancel(task.id))), [keys.tasks]);
  const ended = taskEnded(task);
  return (
    <li className="zx-task" data-task-id={task.id} data-status={task.status}>
      <div className="zx-task-head">
        <strong>{taskKindWords(task.type)}</strong>
        <span className="zx-muted zx-task-prompt">{task.prompt}</span>
        <span data-testid="task-status">{kStatusText[task.status] ?? task.status}</span>
      </div>
      <div className="zx-task-line">
        <span data-testid="task-stage">{shownStage(task)}</span>
        <progress max={100} value={Math.max(0, Math.min(100, task.progress || 0))} />
        <span className="zx-muted">{task.progress || 0}%</span>
      </div>
      <TaskOutcomeNotes task={task} reasonClassName="zx-muted zx-task-reason" />
      {task.status === "failed" && task.error && (
        <div className="zx-error" data-testid="task-error">
          {codeWords(task.error, "生成失败")}
        </div>
      )}
      {task.status === "cancelled" && task.stage !== "任务已取消" && <div className="zx-muted">任务已取消</div>}
      {task.type === "zadavu_text" && <TextStream taskId={task.id} />}
      <div className="zx-toolbar">
        {mayRetry(task) && (
          <button className="zx-button small" disabled={busy} onClick={() => void act("retry")}>
            重试
          </button>
        )}
        {!ended && (
          <button className="zx-button small" disabled={busy} onClick={() => void act("cancel")}>
            取消
          </button>
        )}
      </div>
      {message && (
        <div className="zx-error" role="alert">
          {message}
        </div>
      )}
    </li>
  );
});

// How often the open queue asks which tasks of the canvas are active, to
// find those started elsewhere; each found is then followed on its own.
const kListMs = 2000;

export function TaskQueue({ store, onClose }: { store: TaskStore; onClose: () => void }) {
  const list = useTaskList(store);
  const active = useServerData([...keys.canvasTasks(store.canvasId), "active"], (signal) => tasks.active(store.canvasId, signal), { every: kListMs });
  useEffect(() => {
    for (const t of active.data ?? []) store.found(t);
  }, [active.data, store]);
  const pollError = active.error;
  return (
    <aside className="zx-side zx-queue" role="region" aria-label="任务队列">
      <div className="zx-toolbar">
        <strong>任务队列</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      {pollError && <p className="zx-error">{pollError}</p>}
      {list.length === 0 && <p className="zx-muted">没有进行中的任务</p>}
      <ul className="zx-task-list">
        {list.map((t) => (
          <TaskRow key={t.id} task={t} store={store} />
        ))}
      </ul>
    </aside>
  );
}
