import { memo, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Handle, Position, useNodeConnections, useNodesData, type NodeProps } from "@xyflow/react";
import { errorText, resourceFileUrl, resourceIdOf, storyboards, type JsonObject, type StoryboardRowDraft } from "../../../api";
import { docNodeType, type FlowEdge, type FlowNode } from "../../graph";
import type { BoardStore } from "../../store/types";
import { kGenerationWords, type Asked } from "../../generationState";
import { joinedRow, rowHandle } from "../../storyboardJoins";
import { guessedLook } from "../../look";
import { BoardAccessContext, NodeEditContext, type BoardAccess } from "../../parts/contexts";
import { isObject, metadataOf, text, type NodeModule } from "../module";
import { cellText, kColumns, reordered, rowsOf, visibleColumns, withStoryboard, type Column } from "./columns";
import { PrepareForm } from "./PrepareForm";
import { DraftForm } from "./DraftForm";
import { GenerateAll, useShotRun } from "./GenerateAll";
import { confirmedRunOf } from "./confirmedRun";
import { canvasAssetsOf } from "./draftRows";
import { RowCast, recastRow } from "./RowCast";
import { useProjectCast } from "./projectCast";
import { preparedRowPrompts } from "../../../drama/shotPrompts";

// The row writes take at most this many rows at once.
const kRowsPerWrite = 32;

const noSubscribe = () => () => {};
const noNode = () => undefined;

// A node of the open board, drawn again as it changes.
function useBoardNode(store: BoardStore | null, nodeId: string): FlowNode | undefined {
  return useSyncExternalStore(store ? store.subscribe : noSubscribe, store ? () => store.getState().nodes.find((n) => n.id === nodeId) : noNode);
}

// Whether a run holds the node back or it is being sent (`generationState.ts`).
function useAsked(store: BoardStore | null, nodeId: string): Asked | undefined {
  return useSyncExternalStore(store ? store.subscribe : noSubscribe, store ? () => store.getState().asked[nodeId] : noNode);
}

// A row's first frame or clip as its bound node shows it: the state of its
// generation, its picture, and the way to it on the board.
function BoundNode({ nodeId, label, onReveal, testId = "row-bound" }: { nodeId: string; label: string; onReveal?: () => void; testId?: string }) {
  const board = useContext(BoardAccessContext);
  // The renderer holds only the nodes about the view: the bound node is
  // read from the whole board.
  const data = useBoardNode(board.board, nodeId);
  const asked = useAsked(board.board, nodeId);
  if (!nodeId) return null;
  if (!data) return <div className="zx-muted">{label}：已删除</div>;
  const m = metadataOf(data.data.raw);
  const rid = resourceIdOf(m.storageKey);
  const state = asked
    ? kGenerationWords[asked]
    : rid
      ? "已生成"
      : m.status === "generating"
        ? "生成中"
        : m.status === "error"
          ? "生成失败"
          : "待生成";
  return (
    <div className="zx-script-bound" data-testid={testId} data-bound-node={nodeId}>
      <button
        className="zx-link nodrag"
        title="在画布上查看"
        onClick={(e) => {
          // The press picks the row's node, not the script it sits in.
          e.stopPropagation();
          onReveal?.();
          board.reveal(nodeId);
        }}
      >
        {label}
      </button>
      <span className={m.status === "error" ? "zx-error" : "zx-muted"}>{state}</span>
      {rid && label === "首帧" && <img src={resourceFileUrl(rid)} alt="" draggable={false} />}
    </div>
  );
}

// A row taken from a chapter names its shot and the shot's version, so a
// shot revised on the chapter page shows here once it is taken again.
function ChapterShotMark({ row }: { row: JsonObject }) {
  const from = row.chapterShot;
  if (!isObject(from)) return null;
  return (
    <div className="zx-muted" data-testid="row-chapter-shot">
      {text(from.title)} · 版本 {typeof from.version === "number" ? from.version : "-"}
    </div>
  );
}

// The voice of each row of a script, read once for a board's nodes and
// joins (every row's cell reads it at each change of the board).
const voiceIndex = new WeakMap<FlowEdge[], { nodes: FlowNode[]; scriptId: string; byRow: Map<string, string> }>();

function rowVoiceId(scriptId: string, rowId: string, nodes: FlowNode[], edges: FlowEdge[]): string {
  let index = voiceIndex.get(edges);
  if (!index || index.nodes !== nodes || index.scriptId !== scriptId) {
    const audio = new Set(nodes.filter((n) => docNodeType(n.data.raw) === "audio").map((n) => n.id));
    const byRow = new Map<string, string>();
    for (const e of edges) {
      const row = joinedRow(e, scriptId);
      if (row && audio.has(e.target) && !byRow.has(row)) byRow.set(row, e.target);
    }
    index = { nodes, scriptId, byRow };
    voiceIndex.set(edges, index);
  }
  return index.byRow.get(rowId) ?? "";
}

// A row's voice, where "生成全部" made one for its line.
function RowVoice({ scriptId, rowId, onReveal }: { scriptId: string; rowId: string; onReveal?: () => void }) {
  const { board } = useContext(BoardAccessContext);
  const voiceId = useSyncExternalStore(board ? board.subscribe : noSubscribe, () => {
    const s = board?.getState();
    return s ? rowVoiceId(scriptId, rowId, s.nodes, s.edges) : "";
  });
  return voiceId ? <BoundNode nodeId={voiceId} label="台词配音" onReveal={onReveal} testId="row-voice" /> : null;
}

// A cell edited in place: the row write is sent when the field is left
// with a changed value.
function Cell({
  row,
  column,
  onWrite,
  onReveal,
  cast,
  scriptId,
}: {
  row: JsonObject;
  column: Column;
  scriptId?: string;
  onWrite: (patch: JsonObject) => Promise<boolean>;
  onReveal?: () => void;
  cast?: ReactNode;
}) {
  const stored = cellText(row, column.key);
  const [value, setValue] = useState(stored);
  useEffect(() => setValue(stored), [stored]);
  if (column.key === "shotNumber") return <>{stored}<ChapterShotMark row={row} /></>;
  if (column.key === "assets") {
    return (
      <>
        {cast}
        <BoundNode nodeId={text(row.imageNodeId)} label="首帧" onReveal={onReveal} />
        <BoundNode nodeId={text(row.videoNodeId)} label="视频" onReveal={onReveal} />
        {scriptId && <RowVoice scriptId={scriptId} rowId={text(row.id)} onReveal={onReveal} />}
      </>
    );
  }
  const commit = () => {
    if (value === stored) return;
    const n = Number(value);
    // A refused value goes back to the stored one: the refusal says why.
    void onWrite({ [column.key]: column.edit === "number" && value.trim() !== "" && Number.isFinite(n) ? n : value }).then(
      (ok) => ok || setValue(stored),
    );
  };
  const props = {
    className: "nodrag nowheel",
    "aria-label": `${column.label} 第${stored || cellText(row, "shotNumber")}镜`,
    value,
    onChange: (e: { target: { value: string } }) => setValue(e.target.value),
    onBlur: commit,
  };
  return column.edit === "text" ? (
    <textarea rows={2} {...props} aria-label={`${column.label} 第${cellText(row, "shotNumber")}镜`} />
  ) : (
    <input
      {...props}
      aria-label={`${column.label} 第${cellText(row, "shotNumber")}镜`}
      inputMode={column.edit === "number" ? "decimal" : undefined}
      onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
    />
  );
}

// The revision a row write left the canvas at.
function revisionAfter(answer: { revision?: number }): number {
  if (typeof answer.revision !== "number") throw new Error("画布写入没有返回新的版本号");
  return answer.revision;
}

// The short-drama project the canvas belongs to ("" for none).
function projectIdOf(board: BoardAccess): string {
  const doc = board.board?.getState().doc as { projectId?: unknown } | null | undefined;
  return typeof doc?.projectId === "string" ? doc.projectId : "";
}

// The storyboard as a table: the shown columns, the rows with their
// writes, the choice of columns and of the rows to prepare.
function ScriptTable({ id, raw, title, wide, onReveal }: { id: string; raw: JsonObject; title: string; wide: boolean; onReveal?: () => void }) {
  const edit = useContext(NodeEditContext);
  const board = useContext(BoardAccessContext);
  const rows = rowsOf(raw);
  const shown = visibleColumns(raw);
  const columns = kColumns.filter((c) => shown.includes(c.key));
  const [refusal, setRefusal] = useState("");
  const [busy, setBusy] = useState(false);
  const [picked, setPicked] = useState<string[]>([]);
  const [choosing, setChoosing] = useState(false);
  const [preparing, setPreparing] = useState(false);
  const [drafting, setDrafting] = useState(false);
  const [generatingAll, setGeneratingAll] = useState(false);
  const run = useShotRun(id).view;
  const confirmed = confirmedRunOf(raw);
  // The text and Markdown nodes joined on the left, drawn again as joins
  // and their words change.
  const joins = useNodeConnections({ handleType: "target" });
  useNodesData<FlowNode>(joins.map((c) => c.source));
  const texts = drafting ? board.joined(id).filter((r) => r.type === "text" || r.type === "markdown") : [];
  const shape = drafting ? board.board?.getState() : undefined;
  const canvasAssets = shape ? canvasAssetsOf(shape.nodes.map((n) => ({ ...n.data.raw, id: n.id }))) : [];
  const rowIds = rows.map((r) => text(r.id));
  const chosen = picked.filter((p) => rowIds.includes(p));
  const projectId = projectIdOf(board);
  const cast = useProjectCast(projectId);
  // The script node as the board holds it now (a server write may have
  // replaced it since this view was drawn).
  const current = () => board.board?.getState().nodes.find((n) => n.id === id)?.data.raw ?? raw;
  // A row's characters changed: kept in the row, and the character
  // pictures wired into its first frame follow them.
  const recast = (rowId: string, characters: JsonObject[]) => {
    const store = board.board?.getState();
    if (!store) return;
    const change = recastRow(current(), rowId, characters, store.nodes, store.edges);
    if (change) store.addJoined([], change.added, { nodeId: id, metadata: change.metadata }, change.removed);
  };

  const write = (run: (revision: number) => Promise<unknown>) => {
    setBusy(true);
    setRefusal("");
    return board
      .serverWrite(run)
      .then(() => true)
      .catch((e) => {
        setRefusal(errorText(e));
        return false;
      })
      .finally(() => setBusy(false));
  };
  // The plan's rows, each with its characters and references, appended
  // in batches the row writes take, each at the revision the one before
  // it left, all within one server write: the board takes them as one
  // step, and a step back takes them all away. A write refused (another
  // writer stored the canvas first) appends nothing of its batch; the
  // batches before it stay written and only the rows not yet written are
  // offered again, so a second "写入" writes no row twice.
  const writeDrafts = async (drafts: JsonObject[]): Promise<JsonObject[]> => {
    let written = 0;
    let late: unknown = null;
    const ok = await write(async (rev) => {
      let revision = rev;
      while (written < drafts.length) {
        const part = drafts.slice(written, written + kRowsPerWrite) as StoryboardRowDraft[];
        try {
          revision = revisionAfter(await storyboards.append(board.canvasId, id, revision, part));
        } catch (e) {
          // With rows already written the board still takes them.
          if (written === 0) throw e;
          late = e;
          return;
        }
        written += part.length;
      }
    });
    if (ok && late) setRefusal(errorText(late));
    if (written === drafts.length) setDrafting(false);
    return drafts.slice(written);
  };
  const patchRow = (rowId: string, patch: JsonObject) =>
    write((rev) => storyboards.update(board.canvasId, id, rev, [{ rowId, ...patch }]));
  const toggleColumn = (key: string) => {
    const next = shown.includes(key) ? shown.filter((k) => k !== key) : [...shown, key];
    edit(id, withStoryboard(raw, (b) => ({ ...b, visibleColumns: kColumns.map((c) => c.key).filter((k) => next.includes(k)) })));
  };
  const move = (from: number, to: number) => edit(id, withStoryboard(raw, (b) => ({ ...b, rows: reordered(rows, from, to) })));

  return (
    <div className={"zx-script" + (wide ? " wide" : "")}>
      <div className="zx-script-bar">
        <button className="zx-button small nodrag" disabled={busy} onClick={() => void write((rev) => storyboards.append(board.canvasId, id, rev, [{}]))}>
          添加分镜
        </button>
        <button className="zx-button small nodrag" aria-pressed={drafting} onClick={() => setDrafting((d) => !d)}>
          生成分镜
        </button>
        <button className="zx-button small nodrag" aria-pressed={choosing} onClick={() => setChoosing((c) => !c)}>
          显示列
        </button>
        <button className="zx-button small nodrag" disabled={chosen.length === 0} onClick={() => setPreparing(true)}>
          准备所选镜头{chosen.length > 0 ? `（${chosen.length}）` : ""}
        </button>
        <button
          className="zx-button small nodrag"
          disabled={!rows.some((r) => text(r.imageNodeId) || text(r.videoNodeId))}
          onClick={() => setGeneratingAll(true)}
        >
          生成全部
        </button>
      </div>
      {(run.queued.length > 0 || run.running.length > 0 || run.error) && (
        <div className={run.error ? "zx-error" : "zx-muted"} data-testid="generate-all-run" role={run.error ? "alert" : undefined}>
          {run.queued.length > 0 || run.running.length > 0 ? `生成全部：${run.running.length} 个生成中，${run.queued.length} 个等待发送` : ""}
          {run.error}
        </div>
      )}
      {confirmed && (run.queued.length > 0 || run.running.length > 0) && (
        <div className="zx-muted" data-testid="generate-all-confirmed">
          按已确认的设置发送：{confirmed.price || "暂无价格，按所选渠道实际计费"}；并发数 {confirmed.concurrency}
        </div>
      )}
      {generatingAll && <GenerateAll scriptId={id} onClose={() => setGeneratingAll(false)} />}
      {choosing && (
        <fieldset className="zx-script-columns nodrag" aria-label="显示的列">
          {kColumns.map((c) => (
            <label key={c.key}>
              <input type="checkbox" checked={shown.includes(c.key)} onChange={() => toggleColumn(c.key)} />
              {c.label}
            </label>
          ))}
        </fieldset>
      )}
      {refusal && !drafting && (
        <div className="zx-error zx-script-refusal" role="alert" data-testid="script-refusal">
          {refusal}
        </div>
      )}
      {/* The proposal is read and written in a window of its own over the
          page, never below the node where the board would have to be moved
          to reach it. */}
      {drafting &&
        createPortal(
          <div className="zx-dialog-backdrop">
            <div className="zx-draft-dialog" role="dialog" aria-label="生成分镜">
              <strong>生成分镜 · {title}</strong>
              {refusal && (
                <div className="zx-error zx-script-refusal" role="alert" data-testid="script-refusal">
                  {refusal}
                </div>
              )}
              <DraftForm
                canvasId={board.canvasId}
                projectId={projectId}
                projectName={shape?.doc?.title ?? ""}
                sources={texts}
                canvasAssets={canvasAssets}
                choices={board.choices}
                busy={busy}
                onCancel={() => setDrafting(false)}
                onWrite={writeDrafts}
              />
            </div>
          </div>,
          document.body,
        )}
      {preparing && chosen.length > 0 && (
        <PrepareForm
          count={chosen.length}
          choices={board.choices}
          projectId={projectIdOf(board)}
          busy={busy}
          onCancel={() => setPreparing(false)}
          onPrepare={(image, video, prompts) => {
            const ids = rowIds.filter((r) => chosen.includes(r));
            // The rows' prompts go with the nodes in the one write.
            const rowPrompts = preparedRowPrompts(
              rows.filter((r) => ids.includes(text(r.id))),
              { visual: prompts.visual, image: true, video: prompts.video },
            );
            void write((rev) => storyboards.prepare(board.canvasId, id, rev, ids, image, video, rowPrompts)).then((ok) => {
              if (!ok) return;
              setPreparing(false);
              setPicked([]);
            });
          }}
        />
      )}
      {rows.length === 0 ? (
        <div className="zx-muted">还没有分镜。添加分镜，或连接文本节点后生成分镜。</div>
      ) : (
        <div className="zx-script-scroll nowheel">
          <table aria-label="分镜表">
            <thead>
              <tr>
                <th aria-label="选择" />
                {columns.map((c) => (
                  <th key={c.key}>{c.label}</th>
                ))}
                <th aria-label="操作" />
              </tr>
            </thead>
            <tbody>
              {rows.map((row, i) => {
                const rowId = text(row.id);
                return (
                  <tr key={rowId || i} data-row-id={rowId}>
                    <td>
                      <input
                        type="checkbox"
                        className="nodrag"
                        aria-label={`选择第${i + 1}镜`}
                        checked={chosen.includes(rowId)}
                        onChange={(e) => setPicked((p) => (e.target.checked ? [...p, rowId] : p.filter((x) => x !== rowId)))}
                      />
                    </td>
                    {columns.map((c) => (
                      <td key={c.key} data-column={c.key}>
                        <Cell
                          row={row}
                          column={c}
                          scriptId={id}
                          onWrite={(patch) => patchRow(rowId, patch)}
                          onReveal={onReveal}
                          cast={c.key === "assets" ? <RowCast row={row} shot={i + 1} characters={cast.characters} onChange={(next) => recast(rowId, next)} /> : undefined}
                        />
                      </td>
                    ))}
                    <td className="zx-script-row-tools">
                      {/* The row's own output: the wires to its first frame and clip. */}
                      <Handle type="source" position={Position.Right} id={rowHandle(rowId)} className="zx-script-row-handle" />
                      <button className="zx-icon nodrag" aria-label={`上移第${i + 1}镜`} disabled={i === 0} onClick={() => move(i, i - 1)}>
                        ↑
                      </button>
                      <button
                        className="zx-icon nodrag"
                        aria-label={`下移第${i + 1}镜`}
                        disabled={i === rows.length - 1}
                        onClick={() => move(i, i + 1)}
                      >
                        ↓
                      </button>
                      <button
                        className="zx-icon nodrag"
                        aria-label={`删除第${i + 1}镜`}
                        disabled={busy}
                        onClick={() => void write((rev) => storyboards.remove(board.canvasId, id, rev, [rowId]))}
                      >
                        ×
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

function ScriptNode({ id, data }: NodeProps<FlowNode>) {
  const [open, setOpen] = useState(false);
  const title = typeof data.raw.title === "string" && data.raw.title ? data.raw.title : "分镜脚本";
  return (
    <div className="zx-node zx-node-script" data-node-type="script">
      <Handle type="target" position={Position.Left} id="in" />
      <div className="zx-node-title zx-script-head">
        <span>{title}</span>
        <button className="zx-button small nodrag" onClick={() => setOpen(true)}>
          展开
        </button>
      </div>
      <ScriptTable id={id} raw={data.raw} title={title} wide={false} />
      {open &&
        createPortal(
          <div className="zx-script-overlay" role="dialog" aria-label={`${title} · 分镜表`}>
            <div className="zx-script-overlay-head">
              <strong>{title}</strong>
              <button className="zx-button small" onClick={() => setOpen(false)}>
                收起
              </button>
            </div>
            {/* A row's node is shown on the board, which this view covers. */}
            <ScriptTable id={id} raw={data.raw} title={title} wide onReveal={() => setOpen(false)} />
          </div>,
          document.body,
        )}
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

const kLook = guessedLook(760, 260, ["target", "source"]);

// The script node: a storyboard kept as a table of shots, whose rows are
// written through the server's row writes (ids, shot numbers and checks
// are the server's) and prepared into first-frame image and video nodes.
export const scriptModule: NodeModule = {
  view: memo(ScriptNode),
  look: () => kLook,
  takes: ["text", "markdown"],
  creatable: {
    label: "分镜脚本",
    group: "story",
    width: 760,
    height: 520,
    metadata: {
      status: "idle",
      workflowKind: "script",
      storyboard: { rows: [], visibleColumns: ["shotNumber", "durationSeconds", "videoMotionPrompt", "dialogue", "assets"], referenceNodeIds: [] },
    },
    drawn: { width: 760, height: 200 },
  },
};
