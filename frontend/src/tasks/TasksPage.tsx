import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText, taskEnded, tasks, type TaskLogLine, type TaskView } from "../api";
import { Link } from "../router";
import { mayRetry, shownError, shownStage, taskKindWords } from "../taskOutcome";
import { TaskOutcomeNotes } from "../taskOutcomeViews";
import { TaskRecoveryActions } from "../taskRecovery";

// Every canvas's tasks, newest first, from the same list route the queue
// panel reads; polled while the page is shown and a listed task has not
// reached its last state.
const kPollMs = 2000;

const kStatusText: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

const kLevelText: Record<string, string> = { info: "信息", warn: "警告", warning: "警告", error: "错误" };

function timeText(at?: string): string {
  if (!at) return "";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString("zh-CN", { hour12: false });
}

// The task's log, read when the user opens it and again on "刷新日志".
function TaskLog({ taskId }: { taskId: string }) {
  const [lines, setLines] = useState<TaskLogLine[] | null>(null);
  const [error, setError] = useState("");
  const read = useCallback(() => {
    setError("");
    tasks
      .logs(taskId)
      .then(setLines)
      .catch((e) => setError(errorText(e)));
  }, [taskId]);
  useEffect(() => read(), [read]);
  return (
    <div className="zx-task-log">
      {error && (
        <div className="zx-error" role="alert">
          {error}
        </div>
      )}
      {lines !== null && lines.length === 0 && <p className="zx-muted">这个任务还没有日志</p>}
      <ol aria-label="任务日志">
        {(lines ?? []).map((l) => (
          <li key={l.id} data-level={l.level}>
            <span className="zx-muted">{timeText(l.createdAt)}</span> <strong>{kLevelText[l.level] ?? l.level}</strong>{" "}
            <span>{l.summary || l.message}</span>
          </li>
        ))}
      </ol>
      <button className="zx-button small" onClick={read}>
        刷新日志
      </button>
    </div>
  );
}

function TaskLine({ task, onChanged }: { task: TaskView; onChanged: () => void }) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [logOpen, setLogOpen] = useState(false);
  const act = async (what: "retry" | "cancel") => {
    setBusy(true);
    setMessage("");
    try {
      await (what === "retry" ? tasks.retry(task.id) : tasks.cancel(task.id));
      onChanged();
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li className="zx-task" data-task-id={task.id} data-status={task.status}>
      <div className="zx-task-head">
        <strong>{taskKindWords(task.type)}</strong>
        <span className="zx-muted zx-task-prompt">{task.prompt}</span>
        {task.model && <span className="zx-muted">{task.model}</span>}
        <span data-testid="task-status">{kStatusText[task.status] ?? task.status}</span>
      </div>
      <div className="zx-task-line">
        <span data-testid="task-stage">{shownStage(task)}</span>
        {task.projectId && <Link to={`/canvas/${encodeURIComponent(task.projectId)}`}>打开画布</Link>}
      </div>
      {task.status === "failed" && task.error && (
        <div className="zx-error" data-testid="task-error">
          {shownError(task)}
        </div>
      )}
      <TaskOutcomeNotes task={task} />
      <div className="zx-toolbar">
        {mayRetry(task) && (
          <button className="zx-button small" disabled={busy} onClick={() => void act("retry")}>
            重试
          </button>
        )}
        {!taskEnded(task) && (
          <button className="zx-button small" disabled={busy} onClick={() => void act("cancel")}>
            取消
          </button>
        )}
        <TaskRecoveryActions task={task} onTask={onChanged} />
        <button className="zx-button small" aria-expanded={logOpen} onClick={() => setLogOpen((o) => !o)}>
          {logOpen ? "收起日志" : "日志"}
        </button>
      </div>
      {logOpen && <TaskLog taskId={task.id} />}
      {message && (
        <div className="zx-error" role="alert">
          {message}
        </div>
      )}
    </li>
  );
}

export default function TasksPage() {
  const [list, setList] = useState<TaskView[] | null>(null);
  const [error, setError] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);

  const poll = useCallback(async () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    try {
      const got = (await api.get("/tasks", { query: { pageSize: 50 } })) ?? [];
      if (!live.current) return;
      setList(got);
      setError("");
      if (got.some((t) => !taskEnded(t))) timer.current = setTimeout(() => void poll(), kPollMs);
    } catch (e) {
      if (!live.current) return;
      setError(errorText(e));
      timer.current = setTimeout(() => void poll(), kPollMs);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void poll();
    return () => {
      live.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, [poll]);

  return (
    <section className="zx-page" role="region" aria-label="任务">
      <div className="zx-toolbar">
        <h1>任务</h1>
        <span className="zx-spacer" />
        <button className="zx-button" onClick={() => void poll()}>
          刷新
        </button>
      </div>
      {error && <p className="zx-error">{error}</p>}
      {list && list.length === 0 && <p className="zx-muted">还没有任务</p>}
      <ul className="zx-task-list">
        {(list ?? []).map((t) => (
          <TaskLine key={t.id} task={t} onChanged={() => void poll()} />
        ))}
      </ul>
    </section>
  );
}
