import { memo, useContext } from "react";
import type { NodeProps } from "@xyflow/react";
import { docNodeType, type FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import { nodeTypeLabel } from "../../nodeTypes";
import { NodeTypesContext } from "../../parts/contexts";
import type { NodeModule } from "../module";

// Types with no module of their own are shown and kept, without ports.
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

const kLook = guessedLook(160, 39, []);

export const otherModule: NodeModule = { view: memo(OtherNode), look: () => kLook };
