import { memo, useEffect, useState, useSyncExternalStore } from "react";
import { errorText, taskEnded, tasks, type TaskView } from "./api";
import { useTaskList, type TaskStore } from "./taskStore";

const kStatusText: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

const kKindText: Record<string, string> = { zadavu_image: "图片", zadavu_text: "文本" };

// The text of a text task as it streams. The stream's own reconnection
// sends the sequence of the last delta seen as Last-Event-ID, and the
// server resumes after it; a delta already shown is never added twice.
function TextStream({ taskId }: { taskId: string }) {
  const [text, setText] = useState("");
  const [failed, setFailed] = useState("");
  useEffect(() => {
    let last = 0;
    let shown = "";
    const source = new EventSource(`/api/tasks/${encodeURIComponent(taskId)}/text-events`);
    const add = (sequence: number, content: string) => {
      if (sequence <= last) return;
      last = sequence;
      shown += content;
      setText(shown);
    };
    source.addEventListener("delta", (e) => {
      const d = JSON.parse((e as MessageEvent<string>).data) as { sequence: number; content: string };
      add(d.sequence, d.content);
    });
    source.addEventListener("terminal", (e) => {
      const d = JSON.parse((e as MessageEvent<string>).data) as {
        deltas?: { sequence: number; content: string }[];
        finalText?: string;
      };
      for (const delta of d.deltas ?? []) add(delta.sequence, delta.content);
      // A long backlog is cut per read; the stored result is the whole text.
      if (d.finalText) setText(d.finalText);
      source.close();
    });
    // The server's "error" event carries a message; the connection's own
    // error events carry none and are left to the reconnection.
    source.addEventListener("error", (e) => {
      if (!(e instanceof MessageEvent)) return;
      try {
        setFailed((JSON.parse(e.data as string) as { message?: string }).message ?? "");
      } catch {
        setFailed("");
      }
      source.close();
    });
    return () => source.close();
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
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const act = async (what: "retry" | "cancel") => {
    setBusy(true);
    setMessage("");
    try {
      store.add(await (what === "retry" ? tasks.retry(task.id) : tasks.cancel(task.id)));
    } catch (e) {
      // The server's own refusal is what the user reads.
      setMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const ended = taskEnded(task);
  return (
    <li className="zx-task" data-task-id={task.id} data-status={task.status}>
      <div className="zx-task-head">
        <strong>{kKindText[task.type] ?? task.type}</strong>
        <span className="zx-muted zx-task-prompt">{task.prompt}</span>
        <span data-testid="task-status">{kStatusText[task.status] ?? task.status}</span>
      </div>
      <div className="zx-task-line">
        <span data-testid="task-stage">{task.stage}</span>
        <progress max={100} value={Math.max(0, Math.min(100, task.progress || 0))} />
        <span className="zx-muted">{task.progress || 0}%</span>
      </div>
      {task.status === "failed" && task.error && (
        <div className="zx-error" data-testid="task-error">
          {task.error}
        </div>
      )}
      {task.status === "cancelled" && task.stage !== "任务已取消" && <div className="zx-muted">任务已取消</div>}
      {task.type === "zadavu_text" && <TextStream taskId={task.id} />}
      <div className="zx-toolbar">
        {(task.status === "failed" || task.status === "cancelled") && (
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

export function TaskQueue({ store, onClose }: { store: TaskStore; onClose: () => void }) {
  const list = useTaskList(store);
  const pollError = useSyncExternalStore(store.subscribe, () => store.pollError);
  useEffect(() => {
    store.setPanelOpen(true);
    return () => store.setPanelOpen(false);
  }, [store]);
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
