import { createContext, memo, useContext, useEffect, useState } from "react";
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { library, resourceFileUrl, resourceIdOf, tasks, type JsonObject, type TaskView } from "../api";
import { docNodeType, type FlowNode } from "./graph";
import { kNoNodeTypes, nodeTypeLabel, type NodeTypeTable } from "./nodeTypes";
import { useNodeTask } from "./taskStore";
import { codeWords, endedWithoutResult, outcomeWords, regenerateGate, shownStage } from "../taskOutcome";

// The workspace's node types, for the labels of the types shown read-only.
export const NodeTypesContext = createContext<NodeTypeTable>(kNoNodeTypes);

// Lets a node's own fields tell the editor that the draft changed.
export const NodeEditContext = createContext<(id: string, metadata: JsonObject) => void>(() => {});

// Opens the generation form of a node (selects it alone), where a new
// generation is confirmed and sent.
export const NodeGenerateContext = createContext<(id: string) => void>(() => {});

function metadataOf(raw: JsonObject): JsonObject {
  const m = raw.metadata;
  return typeof m === "object" && m !== null && !Array.isArray(m) ? m : {};
}

// The text a text task had streamed before it ended without its result:
// the task's draft, or, when the end did not fold the pieces into one, the
// pieces its replay keeps (one read; a first page of 1,000 is plenty for
// what a node shows).
function useCutText(task: TaskView | undefined): string {
  const id = task?.id ?? "";
  const ended = task?.type === "zadavu_text" && endedWithoutResult(task);
  const draft = ended ? (task?.textDraft ?? "") : "";
  const [read, setRead] = useState({ id: "", text: "" });
  useEffect(() => {
    if (!ended || draft || !id) return;
    const ctl = new AbortController();
    tasks
      .textDeltas(id, ctl.signal)
      .then((r) => setRead({ id, text: r?.textDraft || (r?.deltas ?? []).map((d) => d.content ?? "").join("") }))
      .catch(() => {
        // Nothing streamed is shown.
      });
    return () => ctl.abort();
  }, [ended, draft, id]);
  if (!ended) return "";
  return draft || (read.id === id ? read.text : "");
}

// The node's newest task while it runs or when it did not end well; a
// failure shows the classified text the task view gives, never a raw error,
// what is known of its request in words, the text a cut stream had shown,
// and, where the outcome lets one follow, the way to a new generation.
function TaskLine({ nodeId, status }: { nodeId: string; status: unknown }) {
  const task = useNodeTask(nodeId);
  const openGeneration = useContext(NodeGenerateContext);
  const draft = useCutText(task);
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
  const words = outcomeWords(task);
  const gate = regenerateGate(task);
  return (
    <>
      {task.status === "failed" ? (
        <div className="zx-node-task zx-error" data-testid="node-task">
          {codeWords(task.error ?? "", "生成失败") || "生成失败"}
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
    </>
  );
}

function TextNode({ id, data }: NodeProps<FlowNode>) {
  const edit = useContext(NodeEditContext);
  const metadata = metadataOf(data.raw);
  const content = typeof metadata.content === "string" ? metadata.content : "";
  return (
    <div className="zx-node zx-node-text" data-node-type="text">
      <div className="zx-node-title">{typeof data.raw.title === "string" && data.raw.title ? data.raw.title : "文本"}</div>
      <textarea
        className="nodrag nowheel"
        aria-label="文本内容"
        value={content}
        onChange={(e) => edit(id, { ...metadata, content: e.target.value })}
      />
      <TaskLine nodeId={id} status={metadata.status} />
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

// The library's titles of generated results, read once per asset for the
// nodes that show them.
const resultTitles = new Map<string, Promise<string>>();

function resultTitle(assetId: string): Promise<string> {
  let title = resultTitles.get(assetId);
  if (!title) {
    title = library
      .asset(assetId)
      .then((a) => (typeof a.title === "string" ? a.title.trim() : ""))
      .catch(() => {
        resultTitles.delete(assetId);
        return "";
      });
    resultTitles.set(assetId, title);
  }
  return title;
}

// A node that holds a generated picture is named by that result, not by
// the file it was first made from.
function useImageTitle(raw: JsonObject, metadata: JsonObject): string {
  const own = typeof raw.title === "string" && raw.title ? raw.title : "图片";
  const generated = metadata.resultOrigin === "generated" && typeof metadata.assetId === "string" ? metadata.assetId.trim() : "";
  const [read, setRead] = useState({ id: "", title: "" });
  useEffect(() => {
    if (!generated) return;
    let live = true;
    void resultTitle(generated).then((title) => live && setRead({ id: generated, title }));
    return () => {
      live = false;
    };
  }, [generated]);
  return generated && read.id === generated && read.title ? read.title : own;
}

// The picture's shown size from its recorded one, so the node has its
// final box before the picture arrives: a node placed beside it is not
// covered once it has loaded.
const kPictureWidth = 200;

function pictureSize(metadata: JsonObject): { width?: number; height?: number } {
  const w = metadata.naturalWidth;
  const h = metadata.naturalHeight;
  if (typeof w !== "number" || typeof h !== "number" || !(w > 0) || !(h > 0)) return {};
  return { width: kPictureWidth, height: Math.round((kPictureWidth * h) / w) };
}

function ImageNode({ id, data }: NodeProps<FlowNode>) {
  const metadata = metadataOf(data.raw);
  const rid = resourceIdOf(metadata.storageKey ?? data.raw.storageKey);
  const title = useImageTitle(data.raw, metadata);
  return (
    <div className="zx-node zx-node-image" data-node-type="image">
      <Handle type="target" position={Position.Left} id="in" />
      <div className="zx-node-title">{title}</div>
      {rid ? <img src={resourceFileUrl(rid)} alt="" draggable={false} {...pictureSize(metadata)} /> : <div className="zx-muted">无图片</div>}
      <TaskLine nodeId={id} status={metadata.status} />
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

// Types this editor does not edit are shown and kept, without ports.
function OtherNode({ data }: NodeProps<FlowNode>) {
  const types = useContext(NodeTypesContext);
  const type = docNodeType(data.raw);
  const label = nodeTypeLabel(types, type);
  const title = typeof data.raw.title === "string" && data.raw.title ? data.raw.title : "";
  return (
    <div className="zx-node" data-node-type={type}>
      <div className="zx-node-title" data-testid="node-type-label">
        {label}
      </div>
      {title && title !== label && <div>{title}</div>}
    </div>
  );
}

// Memoised: a board of a thousand nodes re-renders only the nodes whose
// data or state changed.
export const nodeTypes = { text: memo(TextNode), image: memo(ImageNode), other: memo(OtherNode) };
