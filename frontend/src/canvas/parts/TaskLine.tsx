import { useContext } from "react";
import { tasks, type TaskView } from "../../api";
import { keys } from "../../keys";
import { useServerData } from "../../serverData";
import { TaskRecoveryActions } from "../../taskRecovery";
import { TaskStoreContext, useNodeTask } from "../taskStore";
import { endedWithoutResult, outcomeWords, regenerateGate, shownError, shownStage } from "../../taskOutcome";
import { NodeGenerateContext } from "./contexts";

// The text a text task had streamed before it ended without its result:
// the task's draft, or, when the end did not fold the pieces into one, the
// pieces its replay keeps (one read; a first page of 1,000 is plenty for
// what a node shows).
function useCutText(task: TaskView): string {
  const id = task.id ?? "";
  const ended = task.type === "zadavu_text" && endedWithoutResult(task);
  const draft = ended ? (task.textDraft ?? "") : "";
  // Without an answer nothing streamed is shown.
  const read = useServerData(
    [...keys.task(id), "text"],
    (signal) => tasks.textDeltas(id, signal).then((r) => r?.textDraft || (r?.deltas ?? []).map((d) => d.content ?? "").join("")),
    { enabled: ended && !draft && id !== "" },
  );
  if (!ended) return "";
  return draft || (read.error ? "" : (read.data ?? ""));
}

// The node's newest task while it runs or when it did not end well; a
// failure shows the classified text the task view gives, never a raw error,
// what is known of its request in words, the text a cut stream had shown,
// and, where the outcome lets one follow, the way to a new generation.
export function TaskLine({ nodeId, status }: { nodeId: string; status: unknown }) {
  const task = useNodeTask(nodeId);
  if (!task) {
    // The stored state of a node whose task this page no longer follows.
    return status === "cancelled" ? (
      <div className="zx-node-task zx-muted" data-testid="node-task">
        任务已取消
      </div>
    ) : null;
  }
  if (task.status === "queued" || task.status === "running") {
    return (
      <div className="zx-node-task zx-muted" data-testid="node-task">
        {shownStage(task) || "生成中"} · {task.progress || 0}%
      </div>
    );
  }
  if (!endedWithoutResult(task)) return null;
  return <EndedTaskLine nodeId={nodeId} task={task} />;
}

// Only a node whose task ended without its result asks for what that task
// had streamed: an opened board's nodes, nearly all without such a task,
// keep no read of their own.
function EndedTaskLine({ nodeId, task }: { nodeId: string; task: TaskView }) {
  const openGeneration = useContext(NodeGenerateContext);
  const store = useContext(TaskStoreContext);
  const draft = useCutText(task);
  const words = outcomeWords(task);
  const gate = regenerateGate(task);
  return (
    <>
      {task.status === "failed" ? (
        <div className="zx-node-task zx-error" data-testid="node-task">
          {shownError(task) || "生成失败"}
        </div>
      ) : (
        <div className="zx-node-task zx-muted" data-testid="node-task">
          任务已取消
        </div>
      )}
      {draft && (
        <div className="zx-node-draft" data-testid="node-text-draft">
          <span className="zx-muted">未完成，以下是中断前已生成的部分：</span>
          <pre className="zx-stream nowheel">{draft}</pre>
        </div>
      )}
      {words && (
        <div className="zx-node-task zx-muted" data-testid="node-outcome">
          {words}
        </div>
      )}
      {(gate === "confirm" || gate === "allowed") && (
        <button className="zx-button small nodrag" onClick={() => openGeneration(nodeId)}>
          重新生成
        </button>
      )}
      <TaskRecoveryActions
        task={task}
        onTask={(t) => store?.add(t)}
        buttonClassName="zx-button small nodrag"
        answerClassName="zx-node-task zx-muted"
      />
    </>
  );
}

