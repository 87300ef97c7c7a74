import { memo, useContext } from "react";
import { NodeResizer, type NodeProps } from "@xyflow/react";
import type { FlowNode } from "../../graph";
import { frameState, kCollapsedFrame } from "../../frames";
import { guessedLook } from "../../look";
import { NodeEditContext } from "../../parts/contexts";
import { isObject, metadataOf, type NodeModule } from "../module";

// A frame: its label and the area its members stand in. Collapsing keeps
// the open size in the frame's metadata, so expanding brings it back.
function FrameNode({ id, data, selected }: NodeProps<FlowNode>) {
  const edit = useContext(NodeEditContext);
  const metadata = metadataOf(data.raw);
  const state = frameState(data.raw);
  const title = typeof data.raw.title === "string" && data.raw.title ? data.raw.title : "背板";
  const stored = isObject(metadata.frame) ? metadata.frame : {};
  const setFrame = (more: Partial<typeof state>) => edit(id, { ...metadata, frame: { ...stored, ...state, ...more } });
  const size = state.collapsed ? kCollapsedFrame : { width: state.expandedWidth, height: state.expandedHeight };
  return (
    <div className={"zx-node zx-node-frame" + (state.collapsed ? " collapsed" : "")} data-node-type="frame" style={size}>
      {!state.collapsed && (
        <NodeResizer
          isVisible={selected}
          minWidth={kCollapsedFrame.width}
          minHeight={120}
          onResizeEnd={(_, p) => setFrame({ expandedWidth: Math.round(p.width), expandedHeight: Math.round(p.height) })}
        />
      )}
      <div className="zx-frame-label">
        <span className="zx-frame-title">{title}</span>
        <button className="zx-button small nodrag" onClick={() => setFrame({ collapsed: !state.collapsed })}>
          {state.collapsed ? "展开" : "折叠"}
        </button>
      </div>
    </div>
  );
}

const kLook = guessedLook(760, 520, []);

// The frame groups the nodes placed in it (see `frames.ts`).
export const frameModule: NodeModule = {
  view: memo(FrameNode),
  look: () => kLook,
  creatable: {
    label: "背板",
    group: "arranging",
    width: 760,
    height: 520,
    metadata: { frame: { collapsed: false, expandedWidth: 760, expandedHeight: 520 } },
    drawn: { width: 760, height: 520 },
  },
};
