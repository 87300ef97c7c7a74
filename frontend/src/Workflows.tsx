// Canvas workflows in the page (a selection of the editor becomes a
// template in workflowDefinition.ts): the list of templates with a
// read-only view of one, and its runs: started with inputs from the
// library, followed every 2 s while they move, with a choice among
// candidate images, retry and cancel, and a new task for a step whose task
// ended uncertain once the user confirms it.
import { useMemo, useRef, useState } from "react";
import { Background, ReactFlow, ReactFlowProvider, type Edge, type Node } from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { api, newId, resourceFileUrl, tasks, type JsonObject, type Schemas, type TaskView } from "./api";
import { AssetChoice, type ChosenAsset } from "./library/AssetPicker";
import { keys } from "./keys";
import { putAnswer, useServerData, useWrite } from "./serverData";
import type { WorkflowDefinition } from "./workflowDefinition";
import { Link, matchPath, useRouter } from "./router";
import { outcomeWords, regenerateGate } from "./taskOutcome";
import { ConfirmRegenerate } from "./taskOutcomeViews";

type Operation = Schemas["Operation"];

const kStatusText: Record<string, string> = {
  queued: "排队中",
  running: "运行中",
  waiting_selection: "等待选择",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已取消",
  pending: "等待中",
};
const kPollMs = 2000;
function Preview({ definition, operations }: { definition: WorkflowDefinition; operations: Operation[] }) {
  const { nodes, edges } = useMemo(() => {
    const byId = new Map(operations.map((o) => [o.id, o]));
    const nodes: Node[] = definition.nodes.map((n, i) => {
      const op = typeof n.operationId === "string" ? byId.get(n.operationId) : undefined;
      const reason = op?.unavailableReason ?? "";
      return {
        id: n.id,
        position: { x: 40 + (i % 4) * 220, y: 40 + Math.floor(i / 4) * 140 },
        data: { label: `${n.title}${op ? ` · ${op.name}` : ""}` },
        className: reason ? "zx-workflow-node unavailable" : "zx-workflow-node",
        style: reason ? { opacity: 0.5 } : undefined,
        draggable: false,
        ariaLabel: reason ? `${n.title}：${reason}` : n.title,
      };
    });
    const edges: Edge[] = definition.edges.map((e, i) => ({
      id: `e${i}`,
      source: String(e.fromNodeId),
      target: String(e.toNodeId),
    }));
    return { nodes, edges };
  }, [definition, operations]);
  return (
    <div className="zx-workflow-preview" style={{ height: 280 }}>
      <ReactFlowProvider>
        <ReactFlow nodes={nodes} edges={edges} fitView nodesConnectable={false} nodesDraggable={false} elementsSelectable={false}>
          <Background />
        </ReactFlow>
      </ReactFlowProvider>
    </div>
  );
}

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

function RunView({ runId }: { runId: string }) {
  // Read every 2 s while the run is shown.
  const runKey = [...keys.workflows, "run", runId];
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
            o.resourceId && o.mediaType === "image" ? (
              <img key={i} src={resourceFileUrl(o.resourceId)} alt="运行结果" width={200} />
            ) : o.resourceId && o.mediaType === "video" ? (
              <video key={i} src={resourceFileUrl(o.resourceId)} controls width={240} />
            ) : (
              <p key={i}>{o.text}</p>
            ),
          )}
        </div>
      )}
    </section>
  );
}

function TemplateView({ id, runId }: { id: string; runId: string }) {
  const { navigate } = useRouter();
  const viewRead = useServerData([...keys.workflows, "one", id], (signal) =>
    api.get("/zadavu-workflows/{id}/editor", { path: { id }, signal }),
  );
  const view = viewRead.data;
  // Without the runs the page only shows less.
  const runs =
    useServerData([...keys.workflows, "one", id, "runs"], (signal) =>
      api.get("/zadavu-workflows/{id}/runs", { path: { id }, signal }).then((d) => d.runs ?? []),
    ).data ?? [];
  // The library file chosen for an input; the template's own without one.
  const [inputs, setInputs] = useState<Record<string, ChosenAsset>>({});
  const write = useWrite();
  const starting = write.pending;
  const error = write.error || viewRead.error;
  const pendingOp = useRef<string | null>(null);

  const start = () => {
    if (!view) return;
    // One id per click, kept until the start is answered.
    const op = (pendingOp.current ??= newId());
    void write.run(async () => {
      const given: Record<string, JsonObject> = {};
      for (const [node, chosen] of Object.entries(inputs)) if (chosen.resourceId) given[node] = { resourceId: chosen.resourceId };
      try {
        const run = await api.post("/zadavu-workflows/{id}/runs", {
          path: { id },
          body: { templateRevision: view.workflow.revision, clientOperationId: op, inputs: given },
        });
        navigate(`/workflows/${encodeURIComponent(id)}/runs/${encodeURIComponent(run.id)}`);
      } finally {
        pendingOp.current = null;
      }
    }, [[...keys.workflows, "one", id, "runs"]]);
  };

  if (!view) return error ? <p className="zx-error">{error}</p> : <p className="zx-muted">正在打开工作流…</p>;
  const inputNodes = view.workflow.definition.nodes.filter((n) => n.role === "input" && n.mediaType !== "text");
  return (
    <section className="zx-workflow" aria-label="工作流">
      <h2>{view.workflow.name}</h2>
      <Preview definition={view.workflow.definition} operations={view.operations} />
      <div className="zx-workflow-inputs">
        {inputNodes.map((n) => (
          <label key={n.id}>
            {n.title}
            <AssetChoice
              label={`输入：${n.title}`}
              kind={n.mediaType}
              chosen={inputs[n.id] ?? null}
              placeholder="模板中的素材"
              clearLabel="用模板中的素材"
              onChoose={(c) =>
                setInputs((m) => {
                  const next = { ...m };
                  if (c) next[n.id] = c;
                  else delete next[n.id];
                  return next;
                })
              }
            />
          </label>
        ))}
        <button className="zx-button primary" disabled={starting} onClick={start}>
          运行
        </button>
      </div>
      {error && <p className="zx-error">{error}</p>}
      <ul className="zx-workflow-runs">
        {runs.map((r) => (
          <li key={r.id}>
            <Link to={`/workflows/${encodeURIComponent(id)}/runs/${encodeURIComponent(r.id)}`}>
              {r.createdAt ?? r.id} · {kStatusText[r.status] ?? r.status}
            </Link>
          </li>
        ))}
      </ul>
      {runId && <RunView key={runId} runId={runId} />}
    </section>
  );
}

export function WorkflowsPage() {
  const { path } = useRouter();
  const withRun = matchPath("/workflows/:id/runs/:run", path);
  const only = matchPath("/workflows/:id", path);
  const openId = withRun?.id ?? only?.id ?? "";
  const { data: templates, error } = useServerData([...keys.workflows, "list"], (signal) =>
    api.get("/zadavu-workflows", { signal }).then((d) => d.workflows ?? []),
  );
  return (
    <section className="zx-page zx-workflows">
      <h1>工作流</h1>
      {error && <p className="zx-error">{error}</p>}
      {templates && templates.length === 0 && <p className="zx-muted">还没有工作流：在画布中选择节点后“保存为工作流”。</p>}
      <ul className="zx-workflow-list">
        {(templates ?? []).map((t) => (
          <li key={t.id}>
            <Link to={`/workflows/${encodeURIComponent(t.id)}`} className={t.id === openId ? "active" : ""}>
              {t.name}
            </Link>
          </li>
        ))}
      </ul>
      {openId && <TemplateView key={openId} id={openId} runId={withRun?.run ?? ""} />}
    </section>
  );
}
