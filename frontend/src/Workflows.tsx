// Canvas workflows in the page (a selection of the editor becomes a
// template in workflowDefinition.ts; workflows/WorkflowEditor.tsx builds
// and changes one): the list of templates with a read-only view of one,
// and its runs: started with inputs from the library, followed every 2 s
// while they move, with a choice among candidate images, retry and cancel,
// and a new task for a step whose task ended uncertain once the user
// confirms it (workflows/RunView.tsx).
import { useMemo, useRef, useState } from "react";
import { Background, ReactFlow, ReactFlowProvider, type Edge, type Node } from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { api, newId, type JsonObject, type Schemas } from "./api";
import { AssetChoice, type ChosenAsset } from "./library/AssetPicker";
import { keys } from "./keys";
import { useServerData, useWrite } from "./serverData";
import type { WorkflowDefinition } from "./workflowDefinition";
import { Link, matchPath, useRouter } from "./router";
import { kStatusText, RunView } from "./workflows/RunView";
import { WorkflowEditor } from "./workflows/WorkflowEditor";
import { workflowKeys, workflows } from "./workflows/workflowApi";

type Operation = Schemas["Operation"];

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
      <h2>
        {view.workflow.name} <span className="zx-muted">第 {view.workflow.revision} 版</span>{" "}
        <Link to={`/workflows/${encodeURIComponent(id)}/edit`} className="zx-button small">
          编辑
        </Link>
      </h2>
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
  const editing = matchPath("/workflows/:id/edit", path);
  const making = path === "/workflows/new";
  const only = making ? null : matchPath("/workflows/:id", path);
  const openId = withRun?.id ?? editing?.id ?? only?.id ?? "";
  const { data: templates, error } = useServerData(workflowKeys.list, workflows.list);
  return (
    <section className="zx-page zx-workflows">
      <h1>
        工作流{" "}
        <Link to="/workflows/new" className="zx-button small">
          新建工作流
        </Link>
      </h1>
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
      {making && <WorkflowEditor key="new" id="" />}
      {editing && <WorkflowEditor key={editing.id} id={editing.id} />}
      {openId && !editing && <TemplateView key={openId} id={openId} runId={withRun?.run ?? ""} />}
    </section>
  );
}
