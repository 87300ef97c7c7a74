import { memo, useContext } from "react";
import { Handle, Position, type NodeProps } from "@xyflow/react";
import type { FlowNode } from "../../graph";
import { guessedLook, plainNode, sureOf } from "../../look";
import { NodeEditContext } from "../../parts/contexts";
import { TaskLine } from "../../parts/TaskLine";
import { metadataOf, type NodeModule } from "../module";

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

const kLook = guessedLook(238, 138, ["source"]);
const kPlain = sureOf(kLook);

// Text and Markdown nodes: their words, edited in place; a text node
// generates text from its prompt.
export const textModule: NodeModule = {
  view: memo(TextNode),
  look: (raw) => (plainNode(raw, metadataOf(raw)) ? kPlain : kLook),
  creatable: { label: "文本", group: "story", width: 340, height: 240, metadata: { content: "", status: "idle", fontSize: 14 }, drawn: { width: 240, height: 150 } },
  generation: {
    kind: "text",
    heading: "生成文本",
    fields: () => [],
    request: () => ({ taskType: "zadavu_text", mode: "text", config: {} }),
  },
};

export const markdownModule: NodeModule = {
  view: textModule.view,
  look: textModule.look,
  creatable: { label: "Markdown", group: "story", width: 420, height: 320, metadata: { content: "", status: "idle" }, drawn: { width: 240, height: 150 } },
};
