import { memo, useContext, useEffect, useState, useSyncExternalStore } from "react";
import { Handle, Position, useNodesData, useReactFlow, type NodeProps } from "@xyflow/react";
import { newId, resourceFileUrl, resourceIdOf, workspace, type JsonObject, type TaskView } from "../../../api";
import { priceLine, type ModelChoice } from "../../generation";
import { docNodeType, nodeBox, type FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import type { NodeTypeTable } from "../../nodeTypes";
import { quoteModelKey } from "../../parts/PriceLine";
import { BoardAccessContext, NodeEditContext, NodeTypesContext } from "../../parts/contexts";
import { imageModule } from "../image";
import { codeWords, endedWithoutResult, outcomeWords, regenerateGate } from "../../../taskOutcome";
import { useNodeTask } from "../../taskStore";
import { metadataOf, text, type GenerationModule, type NodeModule } from "../module";
import { idleView, runnerFor, type BatchJob, type RunnerView } from "./runner";
import {
  batchTableOf,
  clampConcurrency,
  kMaxConcurrency,
  kMaxReferenceColumns,
  kMinConcurrency,
  kOperations,
  newRow,
  rowRefusal,
  rowRequest,
  withBatchTable,
  withNewColumn,
  withoutColumn,
  type BatchRow,
  type BatchTable,
} from "./table";

// A cell's port: an image node's output dropped here fills the cell.
const refHandle = (rowId: string, columnId: string) => `ref:${rowId}:${columnId}`;

// The picture an image node of the board holds ("resource:<id>"), "" for none.
function pictureOfNode(n: FlowNode | undefined): string {
  if (!n || docNodeType(n.data.raw) !== "image") return "";
  const key = text(metadataOf(n.data.raw).storageKey) || text(n.data.raw.storageKey);
  return resourceIdOf(key) ? key : "";
}

// An image node's task request, as its own form makes one.
const imageRequest: GenerationModule["request"] = (state, prompt) =>
  imageModule.generation?.request(state, prompt) ?? { taskType: "zadavu_image", mode: "image", config: {} };

// A new image node as the registry makes one (its size and new-node
// metadata), or as the image module does before the registry has answered.
function newImageNode(types: NodeTypeTable): JsonObject {
  const t = types.get("image");
  const shape = imageModule.creatable;
  return {
    type: "image",
    width: t?.defaultWidth || shape?.width || 0,
    height: t?.defaultHeight || shape?.height || 0,
    metadata: { ...(t?.newNodeMetadata ?? shape?.metadata ?? {}) },
  };
}

type RowState = "idle" | "queued" | "running" | "done" | "failed";

const kStateWords: Record<RowState, string> = {
  idle: "待发送",
  queued: "排队中",
  running: "生成中",
  done: "已生成",
  failed: "生成失败",
};

// A row's state from its result node, that node's newest task (when the
// page has read it) and the runner's queue.
function rowState(result: JsonObject | undefined, task: TaskView | undefined, queued: boolean, running: boolean): RowState {
  if (queued) return "queued";
  if (running) return "running";
  if (!result) return "idle";
  const m = metadataOf(result);
  const own = task && task.id === m.taskId ? task : undefined;
  if (own && endedWithoutResult(own)) return "failed";
  if (resourceIdOf(m.storageKey) && m.status !== "generating") return "done";
  // Ended well but not yet bound on the board: still on its way here.
  if (m.status === "generating") return "running";
  if (m.status === "error" || m.status === "cancelled") return "failed";
  return "idle";
}

// Whether a row may be sent again: its last task's outcome allows a new
// generation (at once, or with the user's word, which the preview's
// confirmation is); never while its result may still arrive.
function mayResend(state: RowState, task: TaskView | undefined): boolean {
  if (state === "done") return true;
  if (state !== "failed") return false;
  if (!task) return true;
  const gate = regenerateGate(task);
  return gate === "allowed" || gate === "confirm";
}

function Thumb({ nodeId }: { nodeId: string }) {
  const data = useNodesData<FlowNode>(nodeId);
  const rid = data ? resourceIdOf(pictureOfNode(data as FlowNode)) : null;
  if (!data) return <span className="zx-error">图片节点已删除</span>;
  const title = text(data.data.raw.title) || "图片";
  return rid ? <img src={resourceFileUrl(rid)} alt={title} title={title} draggable={false} /> : <span className="zx-muted">{title}（无图片）</span>;
}

// The image nodes of the board that hold a picture, to pick from.
function Picker({ onPick, onClose }: { onPick: (nodeId: string) => void; onClose: () => void }) {
  const board = useContext(BoardAccessContext).board;
  const images = (board?.getState().nodes ?? []).filter((n) => pictureOfNode(n) !== "");
  return (
    <div className="zx-batch-picker nodrag nowheel" role="listbox" aria-label="选择参考图">
      {images.length === 0 && <div className="zx-muted">画布上还没有带图片的图片节点</div>}
      {images.map((n) => {
        const title = text(n.data.raw.title) || "图片";
        return (
          <button key={n.id} role="option" aria-selected={false} className="zx-batch-pick" aria-label={title} onClick={() => onPick(n.id)}>
            <img src={resourceFileUrl(resourceIdOf(pictureOfNode(n)) ?? "")} alt="" draggable={false} />
            <span>{title}</span>
          </button>
        );
      })}
      <button className="zx-button small" onClick={onClose}>
        取消
      </button>
    </div>
  );
}

function ReferenceCell({
  row,
  index,
  column,
  onSet,
}: {
  row: BatchRow;
  index: number;
  column: { id: string; label: string };
  onSet: (nodeId: string) => void;
}) {
  const [picking, setPicking] = useState(false);
  const nodeId = row.references[column.id] ?? "";
  const name = `第${index + 1}行${column.label}`;
  return (
    <td className="zx-batch-ref" data-column={column.id}>
      <Handle type="target" position={Position.Left} id={refHandle(row.id, column.id)} className="zx-batch-ref-handle" />
      {nodeId ? (
        <div className="zx-batch-ref-filled" data-testid="reference" data-node={nodeId}>
          <Thumb nodeId={nodeId} />
          <button className="zx-icon nodrag" aria-label={`清除${name}`} onClick={() => onSet("")}>
            ×
          </button>
        </div>
      ) : (
        <button className="zx-button small nodrag" aria-label={`选择${name}`} onClick={() => setPicking(true)}>
          选择
        </button>
      )}
      {picking && (
        <Picker
          onClose={() => setPicking(false)}
          onPick={(id) => {
            setPicking(false);
            onSet(id);
          }}
        />
      )}
    </td>
  );
}

// A row's result: its image node's state and picture, the way to it on
// the board, and, once it failed, what became of its task and the row
// sent again alone.
function ResultCell({
  row,
  index,
  state,
  task,
  onRetry,
}: {
  row: BatchRow;
  index: number;
  state: RowState;
  task: TaskView | undefined;
  onRetry: () => void;
}) {
  const data = useNodesData<FlowNode>(row.resultNodeId);
  const flow = useReactFlow();
  const m = data ? metadataOf(data.data.raw) : {};
  const rid = state === "done" ? resourceIdOf(m.storageKey) : null;
  const own = task && task.id === m.taskId ? task : undefined;
  const failure =
    state !== "failed" ? "" : own?.status === "cancelled" ? "任务已取消" : own ? codeWords(own.error ?? "", "") : "";
  const words = state === "failed" && own ? outcomeWords(own) : "";
  return (
    <td className="zx-batch-result" data-testid="row-result">
      <span className={state === "failed" ? "zx-error" : "zx-muted"} data-testid="row-state">
        {row.resultNodeId && !data ? "结果节点已删除" : kStateWords[state]}
      </span>
      {failure && <span className="zx-error">：{failure}</span>}
      {rid && <img src={resourceFileUrl(rid)} alt="" draggable={false} />}
      {data && (
        <button
          className="zx-link nodrag"
          title="在画布上查看"
          onClick={() => void flow.fitView({ nodes: [{ id: row.resultNodeId }], duration: 200, maxZoom: 1 })}
        >
          查看
        </button>
      )}
      {mayResend(state, own) && (
        <button className="zx-button small nodrag" aria-label={`${state === "failed" ? "重新发送" : "重新生成"}第${index + 1}行`} onClick={onRetry}>
          {state === "failed" ? "重新发送" : "重新生成"}
        </button>
      )}
      {words && (
        <div className="zx-muted" data-testid="row-outcome">
          {words}
        </div>
      )}
    </td>
  );
}

// One row: its pictures, prompt, result and tools; its state follows its
// result node and task as they change.
function RowView({
  row,
  index,
  table,
  view,
  onSetReference,
  onPrompt,
  onRetry,
  onRemove,
}: {
  row: BatchRow;
  index: number;
  table: BatchTable;
  view: RunnerView;
  onSetReference: (columnId: string, nodeId: string) => void;
  onPrompt: (prompt: string) => void;
  onRetry: () => void;
  onRemove: () => void;
}) {
  const result = useNodesData<FlowNode>(row.resultNodeId);
  const task = useNodeTask(row.resultNodeId);
  const state = rowState(result?.data.raw, task, view.queued.includes(row.id), row.resultNodeId !== "" && view.running.includes(row.resultNodeId));
  return (
    <tr data-row-id={row.id} data-row-state={state}>
      <td>{index + 1}</td>
      {table.columns.map((c) => (
        <ReferenceCell key={c.id} row={row} index={index} column={c} onSet={(nodeId) => onSetReference(c.id, nodeId)} />
      ))}
      <td className="zx-batch-prompt">
        <textarea className="nowheel" rows={2} aria-label={`第${index + 1}行提示词`} value={row.prompt} onChange={(e) => onPrompt(e.target.value)} />
      </td>
      <ResultCell row={row} index={index} state={state} task={task} onRetry={onRetry} />
      <td className="zx-batch-tools">
        <button className="zx-icon" aria-label={`删除第${index + 1}行`} disabled={state === "queued" || state === "running"} onClick={onRemove}>
          ×
        </button>
        {/* The row's own output: the wire to its result node. */}
        <Handle type="source" position={Position.Right} id={`row:${row.id}`} className="zx-batch-row-handle" />
      </td>
    </tr>
  );
}

// What a confirmation would send: the rows, their refusals and the quote;
// `reading` while the models are still being read (the preview is made
// again once they are), `only` the row it was opened for.
interface Preview {
  rowIds: string[];
  refusals: string[];
  price: string;
  quoted: boolean;
  reading: boolean;
  only?: string;
}

function useRunner(tableId: string): { view: RunnerView; enqueue: ((jobs: BatchJob[], concurrency: number) => void) | null } {
  const { board, tasks } = useContext(BoardAccessContext);
  const runner = board && tasks ? runnerFor(board, tasks, tableId) : null;
  const view = useSyncExternalStore(runner ? runner.subscribe : noSubscribe, runner ? runner.snapshot : idleView);
  return { view, enqueue: runner ? (jobs, c) => runner.enqueue(jobs, c) : null };
}

const noSubscribe = () => () => {};

function BatchNode({ id, data }: NodeProps<FlowNode>) {
  const edit = useContext(NodeEditContext);
  const access = useContext(BoardAccessContext);
  const nodeTypes = useContext(NodeTypesContext);
  const raw = data.raw;
  const table = batchTableOf(raw);
  const title = text(raw.title) || "批量创作表";
  const { view, enqueue } = useRunner(id);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [concurrencyText, setConcurrencyText] = useState(String(table.concurrency));
  useEffect(() => setConcurrencyText(String(table.concurrency)), [table.concurrency]);

  const images = (access.choices ?? []).filter((c) => c.kind === "image");
  const choice: ModelChoice | undefined = images.find((c) => c.key === table.modelKey) ?? images[0];
  const change = (more: (t: BatchTable) => BatchTable, run = "") => {
    setPreview(null);
    edit(id, withBatchTable(raw, more), run);
  };
  const setRow = (rowId: string, more: (r: BatchRow) => BatchRow, run = "") =>
    change((t) => ({ ...t, rows: t.rows.map((r) => (r.id === rowId ? more(r) : r)) }), run);

  const nodes = () => access.board?.getState().nodes ?? [];
  const pictureOf = (nodeId: string) => pictureOfNode(nodes().find((n) => n.id === nodeId));
  const resultOf = (row: BatchRow) => nodes().find((n) => n.id === row.resultNodeId)?.data.raw;
  const stateOf = (row: BatchRow) =>
    rowState(
      resultOf(row),
      row.resultNodeId ? access.tasks?.forNode(row.resultNodeId) : undefined,
      view.queued.includes(row.id),
      row.resultNodeId !== "" && view.running.includes(row.resultNodeId),
    );

  // The rows a run sends: those without a result (made or on its way),
  // or, from a row's own button, that row alone.
  const open = (only?: string) => {
    const rows = only ? table.rows.filter((r) => r.id === only) : table.rows.filter((r) => ["idle", "failed"].includes(stateOf(r)));
    const refusals = rows.map((r) => rowRefusal(table, r, table.rows.indexOf(r), pictureOf)).filter((s) => s !== "");
    const reading = access.choices === null;
    if (reading) refusals.unshift("正在读取模型，读到后即可确认");
    else if (!choice) refusals.unshift("没有可用的图片模型，请先在设置中添加图片模型");
    const count = rows.length;
    const fallback = choice ? (priceLine(choice.pricing, "image", count) ?? "") : "";
    const next: Preview = { rowIds: rows.map((r) => r.id), refusals, price: fallback, quoted: false, reading, only };
    setPreview(next);
    if (!choice || count === 0) return;
    const targets = rows.map((r) => ({
      modelKey: quoteModelKey(choice),
      kind: "image",
      parameters: {},
      referenceImages: rowRequest(table, r, pictureOf).storageKeys.length,
    }));
    workspace
      .quote(targets)
      .then((q) => {
        // The route's total where it priced every task; else the
        // catalogue's wording of the model's price for the count, and
        // only without one the route's word that it has no price.
        const s = q.summary;
        const whole = s && s.unknown === 0 && (s.priced ?? 0) > 0 ? text(s.text) : "";
        setPreview((p) => (p === next ? { ...p, price: whole || p.price || text(s?.text), quoted: true } : p));
      })
      .catch(() => setPreview((p) => (p === next ? { ...p, quoted: true } : p)));
  };

  // A preview opened before the models were read is made again once they are.
  const modelsRead = access.choices !== null;
  useEffect(() => {
    if (modelsRead && preview?.reading) open(preview.only);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only the models' arrival remakes it
  }, [modelsRead]);

  // The confirmed rows: each gets its result node (beside the table,
  // joined from its row) where it has none, in one step, and is sent.
  const confirm = () => {
    const board = access.board;
    if (!preview || !choice || !board || !enqueue || preview.refusals.length > 0) return;
    const me = board.getState().nodes.find((n) => n.id === id);
    if (!me) return;
    const box = nodeBox(me);
    const added: JsonObject[] = [];
    const joins: JsonObject[] = [];
    const now = new Date().toISOString();
    const resultIds = new Map<string, string>();
    // A row that went on its way since the preview is not sent again.
    const rowIds = preview.rowIds.filter((r) => {
      const row = table.rows.find((x) => x.id === r);
      return row !== undefined && !["queued", "running"].includes(stateOf(row));
    });
    for (const rowId of rowIds) {
      const index = table.rows.findIndex((r) => r.id === rowId);
      const row = table.rows[index];
      if (!row) continue;
      if (row.resultNodeId && board.getState().nodes.some((n) => n.id === row.resultNodeId)) {
        resultIds.set(row.id, row.resultNodeId);
        continue;
      }
      const made = newImageNode(nodeTypes);
      const nodeId = newId();
      added.push({
        ...made,
        id: nodeId,
        title: `${title} · 第${index + 1}行`,
        position: { x: Math.round(box.x + box.width + 80), y: Math.round(box.y + index * 250) },
        createdAt: now,
        updatedAt: now,
        metadata: { ...metadataOf(made), batchTableNodeId: id, batchRowId: row.id },
      });
      joins.push({ id: newId(), fromNodeId: id, toNodeId: nodeId, fromHandleId: `row:${row.id}` });
      resultIds.set(row.id, nodeId);
    }
    const metadata = withBatchTable(raw, (t) => ({
      ...t,
      modelKey: choice.key,
      rows: t.rows.map((r) => (resultIds.has(r.id) ? { ...r, resultNodeId: resultIds.get(r.id) ?? "" } : r)),
    }));
    if (added.length > 0) board.getState().addJoined(added, joins, { nodeId: id, metadata });
    const jobs: BatchJob[] = [];
    for (const rowId of rowIds) {
      const row = table.rows.find((r) => r.id === rowId);
      const nodeId = resultIds.get(rowId);
      if (!row || !nodeId) continue;
      const req = rowRequest(table, row, pictureOf);
      const parts = imageRequest({ choice, values: {}, references: [] }, req.prompt);
      jobs.push({
        rowId,
        ask: {
          nodeId,
          choice,
          prompt: req.prompt,
          parts: {
            ...parts,
            input: { ...(parts.input ?? {}), referenceImages: req.storageKeys.map((storageKey) => ({ storageKey })) },
            metadata: { ...(parts.metadata ?? {}), batchTableNodeId: id, batchRowId: rowId, batchOperation: table.operation },
          },
          draft: { model: choice.model, composerContent: req.prompt, referenceNodeIds: req.nodeIds },
        },
      });
    }
    setPreview(null);
    enqueue(jobs, table.concurrency);
  };

  return (
    <div className="zx-node zx-node-batch" data-node-type="batch-table">
      <div className="zx-node-title">{title}</div>
      <div className="zx-batch nodrag">
        <div className="zx-script-bar">
          <label className="zx-field-inline">
            操作
            <select value={table.operation} onChange={(e) => change((t) => ({ ...t, operation: e.target.value }))}>
              {kOperations.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <label className="zx-field-inline">
            并发数
            <input
              type="number"
              min={kMinConcurrency}
              max={kMaxConcurrency}
              value={concurrencyText}
              onChange={(e) => setConcurrencyText(e.target.value)}
              onBlur={() => {
                const n = clampConcurrency(concurrencyText);
                setConcurrencyText(String(n));
                if (n !== table.concurrency) change((t) => ({ ...t, concurrency: n }));
              }}
              onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
            />
          </label>
          <label className="zx-field-inline">
            图片模型
            <select value={choice?.key ?? ""} onChange={(e) => change((t) => ({ ...t, modelKey: e.target.value }))}>
              {access.choices === null && <option value="">正在读取模型…</option>}
              {access.choices !== null && images.length === 0 && <option value="">没有可用的图片模型</option>}
              {images.map((c) => (
                <option key={c.key} value={c.key}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
          <button className="zx-button small" disabled={table.columns.length >= kMaxReferenceColumns} onClick={() => change(withNewColumn)}>
            添加参考列
          </button>
          <button className="zx-button small" onClick={() => change((t) => ({ ...t, rows: [...t.rows, newRow()] }))}>
            添加行
          </button>
        </div>
        <div className="zx-batch-global">
          <label className="zx-field">
            全局提示词
            <textarea
              className="nowheel"
              rows={2}
              placeholder="写在每行提示词之前；可用 @参考图1 指该行第一列的图片"
              value={table.globalPrompt}
              onChange={(e) => change((t) => ({ ...t, globalPrompt: e.target.value }), "globalPrompt")}
            />
          </label>
          <label className="zx-field-toggle">
            <input type="checkbox" checked={table.overridePrompts} onChange={(e) => change((t) => ({ ...t, overridePrompts: e.target.checked }))} />
            覆盖各行提示词
          </label>
        </div>
        {table.rows.length === 0 ? (
          <div className="zx-muted">还没有行。添加一行，为它选好参考图并写下提示词。</div>
        ) : (
          <div className="zx-script-scroll nowheel">
            <table aria-label="批量创作表">
              <thead>
                <tr>
                  <th>#</th>
                  {table.columns.map((c) => (
                    <th key={c.id}>
                      {c.label}
                      <button className="zx-icon" aria-label={`删除${c.label}列`} onClick={() => change((t) => withoutColumn(t, c.id))}>
                        ×
                      </button>
                    </th>
                  ))}
                  <th>提示词</th>
                  <th>结果</th>
                  <th aria-label="操作" />
                </tr>
              </thead>
              <tbody>
                {table.rows.map((row, i) => (
                  <RowView
                    key={row.id}
                    row={row}
                    index={i}
                    table={table}
                    view={view}
                    onSetReference={(columnId, nodeId) =>
                      setRow(row.id, (r) => {
                        const { [columnId]: _old, ...rest } = r.references;
                        return { ...r, references: nodeId ? { ...rest, [columnId]: nodeId } : rest };
                      })
                    }
                    onPrompt={(prompt) => setRow(row.id, (r) => ({ ...r, prompt }), `prompt:${row.id}`)}
                    onRetry={() => open(row.id)}
                    onRemove={() => change((t) => ({ ...t, rows: t.rows.filter((r) => r.id !== row.id) }))}
                  />
                ))}
              </tbody>
            </table>
          </div>
        )}
        <div className="zx-script-bar">
          <button className="zx-button small primary" disabled={table.rows.length === 0} onClick={() => open()}>
            预览批量生成
          </button>
          {(view.queued.length > 0 || view.running.length > 0) && (
            <span className="zx-muted" data-testid="batch-progress">
              进行中 {view.running.length} 个，待发送 {view.queued.length} 个（并发 {table.concurrency}）
            </span>
          )}
          {view.error && (
            <span className="zx-error" role="alert">
              {view.error}
            </span>
          )}
        </div>
        {preview && (
          <div className="zx-batch-preview" role="region" aria-label="批量生成预览">
            {preview.rowIds.length === 0 ? (
              <div>没有要发送的行：每行都已生成或正在生成。</div>
            ) : (
              <>
                <div data-testid="batch-count">
                  将发送 {preview.rowIds.length} 个图片任务{choice ? `，模型 ${choice.label}` : ""}，最多同时 {table.concurrency} 个。
                </div>
                {preview.price && (
                  <div data-testid="batch-price" data-quoted={preview.quoted ? "true" : "false"}>
                    价格：{preview.price}
                  </div>
                )}
              </>
            )}
            {preview.refusals.map((r) => (
              <div key={r} className="zx-error" data-testid="batch-refusal">
                {r}
              </div>
            ))}
            <div className="zx-script-bar">
              <button
                className="zx-button small primary"
                disabled={preview.rowIds.length === 0 || preview.refusals.length > 0}
                onClick={confirm}
              >
                确认发送
              </button>
              <button className="zx-button small" onClick={() => setPreview(null)}>
                取消
              </button>
            </div>
          </div>
        )}
      </div>
      <Handle type="target" position={Position.Left} id="in" />
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

const kLook = guessedLook(1280, 300, ["target", "source"]);

// The column a join dropped on a reference cell's port names, filled
// with the image node it came from.
function takesJoin(raw: JsonObject, handle: string, sourceId: string, source: JsonObject): JsonObject | null {
  const m = /^ref:(.+):([^:]+)$/.exec(handle);
  if (!m || docNodeType(source) !== "image") return null;
  const [, rowId, columnId] = m;
  const t = batchTableOf(raw);
  if (!t.rows.some((r) => r.id === rowId) || !t.columns.some((c) => c.id === columnId)) return null;
  return withBatchTable(raw, (b) => ({
    ...b,
    rows: b.rows.map((r) => (r.id === rowId ? { ...r, references: { ...r.references, [columnId]: sourceId } } : r)),
  }));
}

// The batch table: rows of reference pictures (image nodes of the board)
// and prompts, sent as one image task per row after a preview of their
// count and price, with no more running at once than its concurrency.
export const batchModule: NodeModule = {
  view: memo(BatchNode),
  look: () => kLook,
  takesJoin,
  creatable: {
    label: "批量创作表",
    group: "processing",
    width: 1280,
    height: 560,
    metadata: {
      status: "idle",
      batchTable: {
        operation: "try_on",
        concurrency: 10,
        referenceColumns: [1, 2, 3].map((n) => ({ id: `reference-${n}`, label: `参考图 ${n}` })),
        rows: [],
      },
    },
    drawn: { width: 1000, height: 220 },
  },
};
