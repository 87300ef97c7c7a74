// One message of a creation conversation. An assistant message follows
// the task it was started for: its progress while it runs, then the text,
// pictures or clip that delivery wrote into it. A task that finished
// before the message named it was refused by delivery for good, so the
// page writes that result itself, once, under the attach's own key.
import { useEffect } from "react";
import { ApiError, conversations, resourceFileUrl, taskEnded, tasks, type ConversationRecord } from "../api";
import { taskFailureWords } from "../drama/dramaTasks";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { useFollowedTask } from "../taskFollow";
import { awaitsResult, progressWords, turnOperationId, type ShownMessage } from "./conversationTurns";

// Writes each (task, message) once per page: the attach is idempotent on
// the server too, this only spares the calls.
const settled = new Set<string>();
// Messages whose task this page is starting now: the resume below leaves
// them to the send that owns them.
export const startingTurns = new Set<string>();
const resumed = new Set<string>();

export interface TurnHost {
  conversationId: string;
  zadavuId: string;
  // Shows a record the page read or wrote.
  put: (record: ConversationRecord) => void;
  // Names the found task in the message (after a reload between the task's
  // start and that save).
  bind: (messageId: string, taskId: string) => Promise<void>;
  // Starts the turn's task again under its own key.
  resend: (messageId: string) => void;
  busy: boolean;
}

function MediaResults({ m }: { m: ShownMessage }) {
  return (
    <>
      {m.results.map((r) =>
        m.mode === "video" ? (
          <video key={r} className="zx-conversation-result" data-testid="conversation-video" src={resourceFileUrl(r)} controls preload="metadata" />
        ) : (
          <img key={r} className="zx-conversation-result" src={resourceFileUrl(r)} alt="生成结果" />
        ),
      )}
    </>
  );
}

// The result of a finished task written into the message when delivery
// could not: read the conversation first, which may hold it already.
async function settle(host: TurnHost, m: ShownMessage, taskId: string) {
  const fresh = await conversations.load(host.conversationId);
  host.put(fresh);
  const now = (fresh.document?.messages ?? []).find((x) => typeof x === "object" && x !== null && !Array.isArray(x) && x.id === m.id);
  if (now && typeof now === "object" && !Array.isArray(now) && now.status === "done") return;
  await conversations.attach(host.conversationId, m.id, taskId);
  host.put(await conversations.load(host.conversationId));
}

function AssistantTask({ m, taskId, host }: { m: ShownMessage; taskId: string; host: TurnHost }) {
  const read = useFollowedTask(taskId);
  const t = read.task;
  const ended = t !== null && taskEnded(t);
  const waiting = awaitsResult(m, taskId);
  useEffect(() => {
    if (!t || !ended || t.status !== "succeeded" || !waiting) return;
    const key = `${m.id}:${taskId}`;
    if (settled.has(key)) return;
    settled.add(key);
    settle(host, m, taskId).catch(() => settled.delete(key));
  }, [t, ended, waiting, m, taskId, host]);
  if (!waiting) return null;
  if (t && ended && t.status !== "succeeded") {
    return (
      <span className="zx-error" data-testid="turn-failure">
        {taskFailureWords(t)}
      </span>
    );
  }
  return (
    <span className="zx-muted" data-testid="turn-progress" data-task-id={taskId}>
      {read.error || progressWords(t)}
    </span>
  );
}

// A message saved before its task was named: the task is looked for under
// the turn's key; none means it never started.
function UnstartedTurn({ m, host }: { m: ShownMessage; host: TurnHost }) {
  const mine = startingTurns.has(m.id);
  const found = useServerData(
    [...keys.tasks, "turn", m.id],
    async () => {
      try {
        return await tasks.byOperation(host.zadavuId, turnOperationId(m.id));
      } catch (e) {
        if (e instanceof ApiError && e.status === 404) return null;
        throw e;
      }
    },
    { enabled: !mine },
  );
  const { bind } = host;
  const task = found.data;
  useEffect(() => {
    if (!task || resumed.has(m.id)) return;
    resumed.add(m.id);
    bind(m.id, task.id).catch(() => resumed.delete(m.id));
  }, [task, m.id, bind]);
  if (mine || found.loading || task) return <span className="zx-muted">正在开始生成…</span>;
  return (
    <span className="zx-task-line">
      <span className="zx-error">{found.error || "生成尚未开始"}</span>
      <button className="zx-button small" disabled={host.busy} onClick={() => host.resend(m.id)}>
        重新发送
      </button>
    </span>
  );
}

export function ConversationTurn({ m, host }: { m: ShownMessage; host: TurnHost }) {
  const assistant = m.role === "assistant";
  const taskId = m.taskIds[m.taskIds.length - 1] ?? "";
  return (
    <li className="zx-conversation-turn" data-testid="conversation-message" data-role={m.role} data-message-id={m.id} data-status={m.status}>
      <span className="zx-conversation-head zx-muted">
        <span>{assistant ? "助手" : "我"}</span>
        {assistant && m.modelLabel && <span className="zx-conversation-model">{m.modelLabel}</span>}
      </span>
      {m.content && <span className="zx-conversation-text">{m.content}</span>}
      <MediaResults m={m} />
      {assistant && m.status === "error" && m.failure && <span className="zx-error">{m.failure}</span>}
      {assistant && m.status === "error" && m.failure && (
        <button className="zx-button small" disabled={host.busy} onClick={() => host.resend(m.id)}>
          重新发送
        </button>
      )}
      {assistant && m.status !== "done" && m.status !== "error" && taskId && <AssistantTask m={m} taskId={taskId} host={host} />}
      {assistant && m.status === "pending" && !taskId && <UnstartedTurn m={m} host={host} />}
    </li>
  );
}
