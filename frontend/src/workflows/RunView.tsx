// A workflow run as the page follows it, wherever it was started: read
// every 2 s, its steps with stage and progress, a choice among candidate
// images, retry and cancel, a confirmed new generation for a step whose
// task needs the user's word, and its results (a step's task files its
// result in the library as any task does).
import { useState } from "react";
import { api, resourceFileUrl, tasks, type TaskView } from "../api";
import { keys } from "../keys";
import { putAnswer, useServerData, useWrite } from "../serverData";
import { outcomeWords, regenerateGate } from "../taskOutcome";
import { ConfirmRegenerate } from "../taskOutcomeViews";
import { workflowKeys } from "./workflowApi";

export const kStatusText: Record<string, string> = {
  queued: "排队中",
  running: "运行中",
  waiting_selection: "等待选择",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已取消",
  pending: "等待中",
};
const kPollMs = 2000;
// What a failed step's task leaves the user: the words of its outcome and,
// where a new generation needs the user's word, "重新生成" and then the
// confirmation that it may be charged again.
function StepWayOn({
  task,
  confirming,
  busy,
  onAsk,
  onCancel,
  onConfirm,
}: {
  task: TaskView;
  confirming: boolean;
  busy: boolean;
  onAsk: () => void;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const gate = regenerateGate(task);
  const words = outcomeWords(task);
  if (gate !== "confirm" && gate !== "blocked") return null;
  return (
    <div className="zx-workflow-wayon" data-testid="step-way-on">
      {words && <p className="zx-muted">{words}</p>}
      {gate === "confirm" && !confirming && (
        <button className="zx-button" disabled={busy} onClick={onAsk}>
          重新生成
        </button>
      )}
      {gate === "confirm" && confirming && (
        <ConfirmRegenerate disabled={busy} onConfirm={onConfirm} onCancel={onCancel} />
      )}
    </div>
  );
}

export function RunView({ runId }: { runId: string }) {
  // Read every 2 s while the run is shown.
  const runKey = workflowKeys.run(runId);
  const read = useServerData(runKey, (signal) => api.get("/zadavu-workflow-runs/{id}", { path: { id: runId }, signal }), {
    every: kPollMs,
  });
  const run = read.data;
  const write = useWrite();
  const busy = write.pending;
  const error = write.error || read.error;
  const [confirming, setConfirming] = useState("");
  // The tasks of failed steps: their outcomes decide what the run offers.
  // One that cannot be read is read again with the next set.
  const failedTaskIds = (run?.steps ?? []).filter((s) => s.status === "failed" && s.taskId).map((s) => s.taskId as string);
  const stepRead = useServerData(
    [...keys.tasks, "of-run", failedTaskIds],
    async (signal) => {
      const got: Record<string, TaskView> = {};
      await Promise.all(failedTaskIds.map((id) => tasks.get(id, signal).then((t) => void (got[id] = t), () => {})));
      return got;
    },
    { enabled: failedTaskIds.length > 0, keepPrevious: true },
  );
  const stepTasks = stepRead.data ?? {};
  // The run as a step leaves it is shown as it is answered.
  // A run's action: "retry" and "cancel" of the whole run, "regenerate" and
  // "select-image" of one step.
  const act = (action: "retry" | "cancel" | "regenerate" | "select-image", body?: { nodeId: string; resourceId?: string }) => {
    setConfirming("");
    const path = { id: runId };
    return write.run(async () =>
      putAnswer(
        runKey,
        await (action === "retry"
          ? api.post("/zadavu-workflow-runs/{id}/retry", { path })
          : action === "cancel"
            ? api.post("/zadavu-workflow-runs/{id}/cancel", { path })
            : action === "regenerate"
              ? api.post("/zadavu-workflow-runs/{id}/regenerate", { path, body: { nodeId: body?.nodeId ?? "" } })
              : api.post("/zadavu-workflow-runs/{id}/select-image", {
                  path,
                  body: { nodeId: body?.nodeId ?? "", resourceId: body?.resourceId ?? "" },
                })),
      ),
    );
  };
  if (!run) return error ? <p className="zx-error">{error}</p> : <p className="zx-muted">正在读取运行…</p>;
  const moving = run.status === "queued" || run.status === "running";
  // A retry queues the same tasks again: offered only when every failed
  // step's task may be sent again without asking.
  const retryable = failedTaskIds.every((t) => stepTasks[t] && ["allowed", "none"].includes(regenerateGate(stepTasks[t])));
  return (
    <section className="zx-workflow-run" aria-label="工作流运行">
      <h3>
        运行状态：<span data-testid="run-status" data-status={run.status}>{kStatusText[run.status] ?? run.status}</span>
      </h3>
      {run.error && <p className="zx-error">{run.error}</p>}
      {error && <p className="zx-error">{error}</p>}
      <div className="zx-toolbar">
        {run.status === "failed" && retryable && (
          <button className="zx-button" disabled={busy} onClick={() => void act("retry")}>
            重试
          </button>
        )}
        {(moving || run.status === "failed") && (
          <button className="zx-button" disabled={busy} onClick={() => void act("cancel")}>
            取消
          </button>
        )}
      </div>
      <ol className="zx-workflow-steps">
        {run.steps.map((s) => (
          <li key={s.nodeId} data-step={s.nodeId} data-status={s.status}>
            <strong>{s.title}</strong> {kStatusText[s.status] ?? s.status}
            {s.stage ? ` · ${s.stage}` : ""}
            {s.progress ? ` · ${s.progress}%` : ""}
            {s.error && <span className="zx-error"> {s.error}</span>}
            {run.status === "failed" && s.status === "failed" && s.taskId && stepTasks[s.taskId] && (
              <StepWayOn
                task={stepTasks[s.taskId]}
                confirming={confirming === s.nodeId}
                busy={busy}
                onAsk={() => setConfirming(s.nodeId)}
                onCancel={() => setConfirming("")}
                onConfirm={() => void act("regenerate", { nodeId: s.nodeId })}
              />
            )}
            {s.status === "waiting_selection" && (
              <div className="zx-workflow-candidates">
                {(s.candidates ?? []).map((c) =>
                  c.resourceId ? (
                    <figure key={c.resourceId}>
                      <img src={resourceFileUrl(c.resourceId)} alt="候选图片" width={120} />
                      <button
                        className="zx-button"
                        disabled={busy}
                        onClick={() => void act("select-image", { nodeId: s.nodeId, resourceId: c.resourceId })}
                      >
                        选择
                      </button>
                    </figure>
                  ) : null,
                )}
              </div>
            )}
          </li>
        ))}
      </ol>
      {run.outputs.length > 0 && (
        <div className="zx-workflow-outputs" aria-label="运行结果">
          {run.outputs.map((o, i) =>
            o.resourceId && (o.mediaType === "image" || o.mediaType === "video" || o.mediaType === "audio") ? (
              <figure key={i} data-output={o.nodeId}>
                {o.mediaType === "image" ? (
                  <img src={resourceFileUrl(o.resourceId)} alt="运行结果" width={200} />
                ) : o.mediaType === "video" ? (
                  <video src={resourceFileUrl(o.resourceId)} controls width={240} />
                ) : (
                  <audio src={resourceFileUrl(o.resourceId)} controls />
                )}
              </figure>
            ) : (
              <p key={i}>{o.text}</p>
            ),
          )}
        </div>
      )}
    </section>
  );
}

