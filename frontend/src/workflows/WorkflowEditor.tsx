// The workflow editor: a template's steps on a board, the catalogue's
// operations to add, a form for the chosen step (its name, its settings as
// the catalogue declares them, its joins port by port) and the save as the
// template's next revision. A refusal of the save that is about one step
// is shown at that step, on the board and in its form.
import { useEffect, useMemo, useRef, useState } from "react";
import {
  Background,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
  useStore,
  type Connection,
  type Edge,
  type NodeChange,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { ApiError } from "../apiClient";
import type { Json } from "../api";
import { keys } from "../keys";
import { useRouter } from "../router";
import { useServerData, useWrite } from "../serverData";
import type { WorkflowDefinition, WorkflowNode } from "../workflowDefinition";
import {
  addInput,
  addStep,
  configOf,
  connect,
  definitionOf,
  disconnect,
  draftOf,
  edgeKey,
  edgesInto,
  emptyDraft,
  fieldText,
  fieldValue,
  isStep,
  joinRefusal,
  kInputKinds,
  kindWords,
  kMediaWords,
  moveNode,
  newNodeId,
  nextPlace,
  operationOf,
  paletteGroups,
  portsOf,
  removeNode,
  setConfig,
  setOutput,
  updateNode,
  type Draft,
  type Operation,
  type OperationField,
} from "./draft";
import { kStepNodeTypes, type StepFlowNode } from "./StepNode";
import { workflowKeys, workflows } from "./workflowApi";
import "./workflows.css";

// A template opened with one step or a few is not blown up past its size.
const kFitView = { maxZoom: 1 };

const randomId = () => crypto.randomUUID().replace(/-/g, "");

interface Refusal {
  nodeId: string;
  words: string;
}

// The node a refusal names in its details, "" when it names none.
function refusedNode(e: unknown): string {
  if (!(e instanceof ApiError)) return "";
  const id = e.details?.nodeId;
  return typeof id === "string" ? id : "";
}

function FieldInput({ field, value, onChange }: { field: OperationField; value: Json | undefined; onChange: (v: Json | undefined) => void }) {
  const text = fieldText(value);
  const label = field.label;
  if (field.type === "select") {
    const options = field.options ?? [];
    // A stored value this machine no longer offers stays visible.
    const known = text === "" || options.some((o) => o.value === text);
    return (
      <select aria-label={label} value={text} onChange={(e) => onChange(e.target.value === "" ? undefined : e.target.value)}>
        <option value="">未选择</option>
        {!known && <option value={text}>{text}</option>}
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  }
  if (field.type === "textarea") {
    return <textarea aria-label={label} value={text} rows={3} onChange={(e) => onChange(fieldValue(field, e.target.value))} />;
  }
  return (
    <input
      aria-label={label}
      type={field.type === "number" ? "number" : "text"}
      min={field.min}
      max={field.max}
      value={text}
      onChange={(e) => onChange(fieldValue(field, e.target.value))}
    />
  );
}

// The form of one node: name, settings, joins into each port, whether it
// is a result of the run, and its removal.
function StepForm({
  node,
  draft,
  ops,
  refusal,
  onChange,
  onJoinWords,
}: {
  node: WorkflowNode;
  draft: Draft;
  ops: Operation[];
  refusal: string;
  onChange: (next: Draft) => void;
  onJoinWords: (words: string) => void;
}) {
  const op = operationOf(node, ops);
  const config = configOf(node);
  const title = (id: string) => draft.nodes.find((n) => n.id === id)?.title ?? id;
  return (
    <section className="zx-wf-form" aria-label="步骤设置">
      <h3>{kindWords(node, ops)}</h3>
      {refusal && (
        <p className="zx-error" role="alert">
          {refusal}
        </p>
      )}
      {op?.unavailableReason && <p className="zx-muted">{op.unavailableReason}</p>}
      <label>
        名称
        <input aria-label="步骤名称" value={node.title} onChange={(e) => onChange(updateNode(draft, node.id, { title: e.target.value }))} />
      </label>
      {node.role === "constant" && node.mediaType === "text" && (
        <label>
          文本
          <textarea aria-label="固定文本" rows={3} value={String(node.text ?? "")} onChange={(e) => onChange(updateNode(draft, node.id, { text: e.target.value }))} />
        </label>
      )}
      {(op?.fields ?? []).map((f) => (
        <label key={f.key}>
          {f.label}
          <FieldInput field={f} value={config[f.key]} onChange={(v) => onChange(setConfig(draft, node.id, f.key, v))} />
        </label>
      ))}
      {portsOf(node, ops).map((p) => {
        const joined = edgesInto(draft, node.id, p.id);
        const sources = draft.nodes.filter((n) => joinRefusal(draft, ops, { source: n.id, target: node.id, port: p.id }) === "");
        return (
          <fieldset key={p.id} className="zx-wf-joins" data-port={p.id}>
            <legend>
              {p.label}（{kMediaWords[p.mediaType] ?? p.mediaType}
              {p.required ? "，必填" : ""}
              {p.multiple ? "，可多个" : ""}）
            </legend>
            {joined.map((e) => (
              <div key={edgeKey(e)} className="zx-wf-join">
                <span>{title(e.fromNodeId)}</span>
                <button className="zx-button small" onClick={() => onChange(disconnect(draft, edgeKey(e)))}>
                  断开
                </button>
              </div>
            ))}
            <select
              aria-label={`连接到${p.label}`}
              value=""
              onChange={(e) => {
                const join = { source: e.target.value, target: node.id, port: p.id };
                const words = joinRefusal(draft, ops, join);
                onJoinWords(words);
                if (!words) onChange(connect(draft, ops, join));
              }}
            >
              <option value="">{sources.length > 0 ? "选择来源…" : "没有可连接的来源"}</option>
              {sources.map((n) => (
                <option key={n.id} value={n.id}>
                  {n.title}
                </option>
              ))}
            </select>
          </fieldset>
        );
      })}
      <label className="zx-wf-check">
        <input type="checkbox" checked={draft.outputs.includes(node.id)} onChange={(e) => onChange(setOutput(draft, node.id, e.target.checked))} />
        作为运行结果
      </label>
      <button className="zx-button danger" onClick={() => onChange(removeNode(draft, node.id))}>
        删除步骤
      </button>
    </section>
  );
}

interface Start {
  id: string;
  revision: number;
  name: string;
  description: string;
  definition: WorkflowDefinition | null;
}

// `saved` lives above the form: a save reads the template again, and the
// form opens afresh on the new revision.
function EditorForm({ start, ops, saved, setSaved }: { start: Start; ops: Operation[]; saved: string; setSaved: (words: string) => void }) {
  const { navigate } = useRouter();
  const [draft, setDraft] = useState<Draft>(() => (start.definition ? draftOf(start.definition) : emptyDraft()));
  const [name, setName] = useState(start.name);
  const [description, setDescription] = useState(start.description);
  const [selected, setSelected] = useState("");
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [joinWords, setJoinWords] = useState("");
  const [confirmDelete, setConfirmDelete] = useState(false);
  const write = useWrite();
  const remove = useWrite();
  const busy = write.pending || remove.pending;

  const change = (next: Draft) => {
    setDraft(next);
    setSaved("");
    if (!next.nodes.some((n) => n.id === selected)) setSelected("");
  };
  const add = (make: (d: Draft, id: string) => Draft) => {
    const id = newNodeId(draft, randomId);
    change(make(draft, id));
    setSelected(id);
    setReveal(id);
  };

  // A step just added is brought into view once the board has measured
  // it: new steps go below and beside the last ones, past the board's
  // edge after a few. The view pans only when the step is not already
  // shown whole, and keeps its zoom.
  const flow = useReactFlow();
  const boardRef = useRef<HTMLDivElement>(null);
  const [reveal, setReveal] = useState("");
  const revealSize = useStore((s) => {
    const m = reveal ? s.nodeLookup.get(reveal)?.measured : undefined;
    return m?.width && m.height ? `${m.width}x${m.height}` : "";
  });
  useEffect(() => {
    if (!reveal || !revealSize) return;
    setReveal("");
    const n = flow.getInternalNode(reveal);
    const area = boardRef.current?.getBoundingClientRect();
    if (!n || !area) return;
    const { x, y, zoom } = flow.getViewport();
    const at = n.internals.positionAbsolute;
    const w = n.measured.width ?? 0;
    const h = n.measured.height ?? 0;
    const margin = 12;
    const left = at.x * zoom + x;
    const top = at.y * zoom + y;
    const shown = left >= margin && top >= margin && left + w * zoom <= area.width - margin && top + h * zoom <= area.height - margin;
    if (!shown) void flow.setCenter(at.x + w / 2, at.y + h / 2, { zoom });
  }, [reveal, revealSize, flow]);

  const flowNodes: StepFlowNode[] = useMemo(
    () =>
      draft.nodes.map((n) => ({
        id: n.id,
        type: "step" as const,
        position: draft.positions[n.id] ?? { x: 0, y: 0 },
        selected: n.id === selected,
        data: {
          title: n.title,
          kind: kindWords(n, ops),
          mediaType: n.mediaType,
          ports: portsOf(n, ops),
          output: draft.outputs.includes(n.id),
          unavailable: operationOf(n, ops)?.unavailableReason ?? "",
          refusal: refusal?.nodeId === n.id ? refusal.words : "",
          step: isStep(n),
        },
      })),
    [draft, ops, selected, refusal],
  );
  const flowEdges: Edge[] = useMemo(
    () =>
      draft.edges.map((e) => ({
        id: edgeKey(e),
        source: e.fromNodeId,
        target: e.toNodeId,
        sourceHandle: "output",
        targetHandle: e.toPort || null,
      })),
    [draft.edges],
  );

  const onNodesChange = (changes: NodeChange<StepFlowNode>[]) => {
    let next = draft;
    for (const c of changes) {
      if (c.type === "position" && c.position) next = moveNode(next, c.id, c.position);
      if (c.type === "select" && c.selected) setSelected(c.id);
    }
    if (next !== draft) setDraft(next);
  };
  const onConnect = (c: Connection) => {
    const join = { source: c.source, target: c.target, port: c.targetHandle ?? "" };
    const words = joinRefusal(draft, ops, join);
    setJoinWords(words);
    if (!words) change(connect(draft, ops, join));
  };

  const save = () => {
    setRefusal(null);
    setSaved("");
    const fields = { name, description, definition: definitionOf(draft) };
    void write.run(async () => {
      try {
        const got = start.id ? await workflows.update(start.id, fields, start.revision) : await workflows.create(fields);
        setSaved(`已保存为第 ${got.revision} 版`);
        if (!start.id) navigate(`/workflows/${encodeURIComponent(got.id)}/edit`);
      } catch (e) {
        const nodeId = refusedNode(e);
        if (nodeId) {
          setRefusal({ nodeId, words: e instanceof Error ? e.message : "" });
          setSelected(nodeId);
        }
        throw e;
      }
    }, [keys.workflows]);
  };
  const deleteTemplate = () => {
    setConfirmDelete(false);
    // The list is left only once it has been read again, so it never shows
    // the template just deleted.
    void remove.run(() => workflows.remove(start.id), [workflowKeys.list]).then((done) => {
      if (done) navigate("/workflows");
    });
  };

  const node = draft.nodes.find((n) => n.id === selected);
  const error = write.error || remove.error;
  return (
    <section className="zx-wf-editor" aria-label="工作流编辑器">
      <header className="zx-wf-head">
        <input aria-label="工作流名称" value={name} placeholder="工作流名称" onChange={(e) => setName(e.target.value)} />
        <input aria-label="工作流说明" value={description} placeholder="说明（可选）" onChange={(e) => setDescription(e.target.value)} />
        {start.id && <span className="zx-muted">第 {start.revision} 版</span>}
        <button className="zx-button primary" disabled={busy} onClick={save}>
          保存
        </button>
        {start.id && !confirmDelete && (
          <button className="zx-button danger" disabled={busy} onClick={() => setConfirmDelete(true)}>
            删除工作流
          </button>
        )}
        {confirmDelete && (
          <span role="group" aria-label="确认删除工作流">
            <span className="zx-muted">删除全部版本后不能恢复，已有的运行记录会保留。</span>
            <button className="zx-button danger" disabled={busy} onClick={deleteTemplate}>
              确认删除
            </button>
            <button className="zx-button" onClick={() => setConfirmDelete(false)}>
              取消
            </button>
          </span>
        )}
      </header>
      {saved && <p role="status">{saved}</p>}
      {error && (
        <p className="zx-error" role="alert" data-testid="editor-error">
          {error}
        </p>
      )}
      <div className="zx-wf-body">
        <nav className="zx-wf-palette" aria-label="步骤目录">
          <h3>输入</h3>
          {kInputKinds.map((k) => (
            <button key={k.key} className="zx-button small" onClick={() => add((d, id) => addInput(d, k, id, nextPlace(d)))}>
              {k.title}
            </button>
          ))}
          {paletteGroups(ops).map((g) => (
            <div key={g.title}>
              <h3>{g.title}</h3>
              {g.ops.map((o) => (
                <button
                  key={o.id}
                  className="zx-button small"
                  title={o.unavailableReason || undefined}
                  disabled={!!o.unavailableReason}
                  onClick={() => add((d, id) => addStep(d, o, id, nextPlace(d)))}
                >
                  {o.name}
                  {o.id.endsWith(".ai-upscale") ? `（${kMediaWords[o.outputType]}）` : ""}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div className="zx-wf-board" ref={boardRef}>
          {draft.nodes.length === 0 && <p className="zx-muted zx-wf-empty">从左侧添加输入和步骤。</p>}
          <ReactFlow
            nodes={flowNodes}
            edges={flowEdges}
            nodeTypes={kStepNodeTypes}
            onNodesChange={onNodesChange}
            onConnect={onConnect}
            onPaneClick={() => setSelected("")}
            fitView
            fitViewOptions={kFitView}
            deleteKeyCode={null}
          >
            <Background />
            <Controls showInteractive={false} />
          </ReactFlow>
        </div>
        <aside className="zx-wf-side">
          {joinWords && <p className="zx-error">{joinWords}</p>}
          {node ? (
            <StepForm
              key={node.id}
              node={node}
              draft={draft}
              ops={ops}
              refusal={refusal?.nodeId === node.id ? refusal.words : ""}
              onChange={change}
              onJoinWords={setJoinWords}
            />
          ) : (
            <p className="zx-muted">选择一个步骤来设置它。</p>
          )}
        </aside>
      </div>
    </section>
  );
}

// `id` empty: a template made from nothing, created by its first save.
export function WorkflowEditor({ id }: { id: string }) {
  const [saved, setSaved] = useState("");
  const opsRead = useServerData(workflowKeys.operations, workflows.operations);
  const viewRead = useServerData(workflowKeys.one(id), (signal) => workflows.editor(id, signal), { enabled: id !== "" });
  const error = opsRead.error || viewRead.error;
  if (error) return <p className="zx-error">{error}</p>;
  if (!opsRead.data || (id && !viewRead.data)) return <p className="zx-muted">正在打开工作流编辑器…</p>;
  const w = viewRead.data?.workflow;
  const start: Start = w
    ? { id: w.id, revision: w.revision, name: w.name, description: w.description ?? "", definition: w.definition }
    : { id: "", revision: 0, name: "", description: "", definition: null };
  return (
    <ReactFlowProvider>
      <EditorForm key={`${start.id}:${start.revision}`} start={start} ops={opsRead.data} saved={saved} setSaved={setSaved} />
    </ReactFlowProvider>
  );
}
