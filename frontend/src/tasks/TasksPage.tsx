import { useState } from "react";
import { api, taskEnded, tasks, type TaskView } from "../api";
import { keys } from "../keys";
import { AsNewVersion } from "../library/AsNewVersion";
import { Link } from "../router";
import { useServerData, useWrite } from "../serverData";
import { mayRetry, resentRunning, shownError, shownStage, taskKindWords } from "../taskOutcome";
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
  const { data: lines, error, reload: read } = useServerData([...keys.task(taskId), "logs"], () => tasks.logs(taskId));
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

function TaskLine({ task }: { task: TaskView }) {
  const write = useWrite();
  const busy = write.pending;
  const message = write.error;
  const [logOpen, setLogOpen] = useState(false);
  // A finished picture can become a character's next version.
  const picture =
    task.status === "succeeded" ? task.outputs?.find((o) => o.resourceId && (o.mediaType ? o.mediaType === "image" : task.type.includes("image")))?.resourceId : undefined;
  const act = (what: "retry" | "cancel") =>
    write.run(() => (what === "retry" ? tasks.retry(task.id) : tasks.cancel(task.id)), [keys.tasks]);
  return (
    <li className="zx-task" data-task-id={task.id} data-status={task.status}>
      <div className="zx-task-head">
        <strong>{taskKindWords(task.type)}</strong>
        <span className="zx-muted zx-task-prompt">{task.prompt}</span>
        {task.model && <span className="zx-muted">{task.model}</span>}
        <span data-testid="task-status">{resentRunning(task) ? kStatusText.running : (kStatusText[task.status] ?? task.status)}</span>
      </div>
      <div className="zx-task-line">
        <span data-testid="task-stage">{shownStage(task)}</span>
        {task.projectId && <Link to={`/canvas/${encodeURIComponent(task.projectId)}`}>打开画布</Link>}
      </div>
      {task.status === "failed" && task.error && !resentRunning(task) && (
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
        <TaskRecoveryActions task={task} />
        {picture && <AsNewVersion resourceId={picture} />}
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
  // Polled while a listed task has not reached its last state (a resent
  // job that runs has not), or the list could not be read.
  const {
    data: list,
    error,
    reload: poll,
  } = useServerData([...keys.tasks, "all"], async (signal) => (await api.get("/tasks", { query: { pageSize: 50 }, signal })) ?? [], {
    every: (got) => (!got || got.some((t) => !taskEnded(t) || resentRunning(t)) ? kPollMs : false),
  });

  return (
    <section className="zx-page" role="region" aria-label="任务">
      <div className="zx-toolbar">
        <h1>任务</h1>
        <span className="zx-spacer" />
        <button className="zx-button" onClick={poll}>
          刷新
        </button>
      </div>
      {error && <p className="zx-error">{error}</p>}
      {list && list.length === 0 && <p className="zx-muted">还没有任务</p>}
      <ul className="zx-task-list">
        {(list ?? []).map((t) => (
          <TaskLine key={t.id} task={t} />
        ))}
      </ul>
    </section>
  );
}
