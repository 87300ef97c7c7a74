// A workflow run started from a canvas: a template chosen, each of its
// inputs given a medium held by one of the canvas's nodes (or the
// template's own), and the run followed beside the board as on the
// workflows page. The runs of the chosen template stay listed, so a run
// started before a reload is found again.
import { useRef, useState } from "react";
import { api, newId, resourceIdOf, type CanvasDocument, type JsonObject } from "../api";
import { useServerData, useWrite } from "../serverData";
import { kStatusText, RunView } from "./RunView";
import { kMediaWords } from "./draft";
import { workflowKeys, workflows } from "./workflowApi";
import "./workflows.css";

interface Held {
  nodeId: string;
  title: string;
  resourceId: string;
}

// The media the canvas's nodes hold, by media type.
function heldMedia(doc: CanvasDocument | null): Record<string, Held[]> {
  const out: Record<string, Held[]> = {};
  for (const n of doc?.nodes ?? []) {
    if (typeof n !== "object" || n === null || Array.isArray(n)) continue;
    const meta = n.metadata;
    const key = typeof meta === "object" && meta !== null && !Array.isArray(meta) ? meta.storageKey : undefined;
    const resourceId = typeof key === "string" ? resourceIdOf(key) : null;
    if (!resourceId || typeof n.type !== "string" || typeof n.id !== "string") continue;
    (out[n.type] ??= []).push({ nodeId: n.id, title: typeof n.title === "string" && n.title ? n.title : n.id, resourceId });
  }
  return out;
}

export function WorkflowRunPanel({ doc, onClose }: { doc: CanvasDocument | null; onClose: () => void }) {
  const list = useServerData(workflowKeys.list, workflows.list);
  const [templateId, setTemplateId] = useState("");
  const [runId, setRunId] = useState("");
  const [inputs, setInputs] = useState<Record<string, string>>({});
  const view = useServerData(workflowKeys.one(templateId), (signal) => workflows.editor(templateId, signal), { enabled: templateId !== "" });
  // Read again every 2 s while a listed run moves, so its line tells its end.
  const runs = useServerData(workflowKeys.runs(templateId), (signal) => workflows.runs(templateId, signal), {
    enabled: templateId !== "",
    every: (list) => ((list ?? []).some((r) => r.status === "queued" || r.status === "running") ? 2000 : false),
  });
  const write = useWrite();
  const pendingOp = useRef<string | null>(null);
  const held = heldMedia(doc);
  const template = view.data?.workflow;
  const inputNodes = (template?.definition.nodes ?? []).filter((n) => n.role === "input" && n.mediaType !== "text");

  const start = () => {
    if (!template) return;
    // One id per press, kept until the start is answered.
    const op = (pendingOp.current ??= newId());
    void write.run(async () => {
      const given: Record<string, JsonObject> = {};
      for (const [node, resourceId] of Object.entries(inputs)) if (resourceId) given[node] = { resourceId };
      try {
        const run = await api.post("/zadavu-workflows/{id}/runs", {
          path: { id: template.id },
          body: { templateRevision: template.revision, clientOperationId: op, inputs: given },
        });
        setRunId(run.id);
      } finally {
        pendingOp.current = null;
      }
    }, [workflowKeys.runs(template.id)]);
  };

  const error = write.error || list.error || view.error;
  return (
    <aside className="zx-side zx-wf-run-panel" role="region" aria-label="运行工作流">
      <div className="zx-toolbar">
        <strong>工作流</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      <label>
        工作流模板
        <select
          aria-label="工作流模板"
          value={templateId}
          onChange={(e) => {
            setTemplateId(e.target.value);
            setInputs({});
            setRunId("");
          }}
        >
          <option value="">选择工作流…</option>
          {(list.data ?? []).map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
      </label>
      {list.data?.length === 0 && <p className="zx-muted">还没有工作流：在“工作流”页新建，或选择节点后“保存为工作流”。</p>}
      {template &&
        inputNodes.map((n) => (
          <label key={n.id}>
            {n.title}（{kMediaWords[n.mediaType] ?? n.mediaType}）
            <select aria-label={`输入：${n.title}`} value={inputs[n.id] ?? ""} onChange={(e) => setInputs((m) => ({ ...m, [n.id]: e.target.value }))}>
              <option value="">模板中的素材</option>
              {(held[n.mediaType] ?? []).map((h) => (
                <option key={h.nodeId} value={h.resourceId}>
                  {h.title}
                </option>
              ))}
            </select>
          </label>
        ))}
      {template && (
        <button className="zx-button primary" disabled={write.pending} onClick={start}>
          运行
        </button>
      )}
      {(runs.data ?? []).length > 0 && (
        <ul className="zx-workflow-runs" aria-label="运行记录">
          {(runs.data ?? []).map((r) => (
            <li key={r.id}>
              <button className="zx-button small" aria-pressed={r.id === runId} onClick={() => setRunId(r.id)}>
                {r.createdAt ?? r.id} · {kStatusText[r.status] ?? r.status}
              </button>
            </li>
          ))}
        </ul>
      )}
      {runId && <RunView key={runId} runId={runId} />}
    </aside>
  );
}
