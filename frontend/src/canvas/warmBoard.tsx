import { useEffect, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Background, Controls, ReactFlow, ReactFlowProvider, useEdgesState, useNodesInitialized, useNodesState } from "@xyflow/react";
import { ServerDataProvider, silentQueryClient } from "../serverData";
import { afterPaint } from "./afterPaint";
import type { Json } from "../api";
import { toFlow, type FlowEdge, type FlowNode } from "./graph";
import { boardKinds, flowNodeTypes as nodeTypes } from "./types";

// A page's first board is drawn by code that has never run: the renderer's
// mount, its node wrappers, ports and joins run for the first time as the
// user waits for the canvas, and code run once is far slower than code run
// before (compiled whole on arrival is not warm). So once the editor's
// chunk is in and the browser is idle, a small board of the usual kinds of
// node (text, picture, clip, sound and the fallback) and a join is drawn
// once where no one sees it, measured, joined and painted, and then taken
// away. It asks the server nothing (no node holds a picture, clip, sound
// or task) and is never seen, reached by the keyboard or read out.

const kNodes: Json[] = [
  { id: "zx-warm-text", type: "text", title: "文本", position: { x: 20, y: 20 }, metadata: { content: "", status: "idle" } },
  { id: "zx-warm-image", type: "image", title: "图片", position: { x: 320, y: 20 }, metadata: { content: "", prompt: "", status: "idle" } },
  { id: "zx-warm-other", type: "other", title: "", position: { x: 20, y: 260 }, metadata: {} },
  { id: "zx-warm-video", type: "video", title: "视频", position: { x: 320, y: 260 }, metadata: { content: "", prompt: "", status: "idle" } },
  { id: "zx-warm-audio", type: "audio", title: "音频", position: { x: 560, y: 260 }, metadata: { content: "", prompt: "", status: "idle" } },
];
const kJoins: Json[] = [
  { id: "zx-warm-join", fromNodeId: "zx-warm-text", toNodeId: "zx-warm-image", fromHandleId: "out", toHandleId: "in" },
];
// Hidden by its opacity as well: the board's renderer sets each node
// visible once measured, which a hidden host alone does not overrule.
const kUnseenHost = {
  position: "fixed",
  left: "0",
  top: "0",
  width: "800px",
  height: "600px",
  visibility: "hidden",
  opacity: "0",
  pointerEvents: "none",
  overflow: "hidden",
  zIndex: "-1",
} as const;

let warm: { root: Root; host: HTMLElement } | null = null;
// Once a real board has been drawn the code is compiled, and no warm-up
// is begun again in this page's life.
let boardSeen = false;

function Drawn({ onDrawn }: { onDrawn: () => void }) {
  const measured = useNodesInitialized();
  useEffect(() => {
    if (!measured) return;
    // The joins are drawn in the render after the nodes' measure: the
    // frame after it has painted them.
    return afterPaint(onDrawn);
  }, [measured, onDrawn]);
  return null;
}

// Held as the editor holds its board: the nodes given back with their
// measures, which draws the joins. Its own id keeps the ids of its
// descriptions and background pattern apart from a board mounted while it
// is still there.
function Flow({ onDrawn }: { onDrawn: () => void }) {
  const [first] = useState(() => toFlow(kNodes, kJoins, boardKinds));
  const [nodes, , onNodesChange] = useNodesState<FlowNode>(first.nodes);
  const [edges, , onEdgesChange] = useEdgesState<FlowEdge>(first.edges);
  return (
    <ReactFlow<FlowNode, FlowEdge>
      id="zx-warm"
      nodes={nodes}
      edges={edges}
      nodeTypes={nodeTypes}
      onNodesChange={onNodesChange}
      onEdgesChange={onEdgesChange}
      onlyRenderVisibleElements
    >
      <Background />
      <Controls showInteractive={false} showFitView={false} />
      <Drawn onDrawn={onDrawn} />
    </ReactFlow>
  );
}

function WarmBoard({ onDrawn }: { onDrawn: () => void }) {
  return (
    <ReactFlowProvider>
      <Flow onDrawn={onDrawn} />
    </ReactFlowProvider>
  );
}

export function endWarmBoard() {
  const w = warm;
  warm = null;
  if (!w) return;
  w.root.unmount();
  w.host.remove();
}

// Begins the warm-up unless a board has been drawn or one is under way.
// A page not shown gets no frames to measure in, and is left alone.
export function warmBoard() {
  if (boardSeen || warm || document.visibilityState === "hidden") return;
  const host = document.createElement("div");
  host.setAttribute("aria-hidden", "true");
  host.inert = true;
  Object.assign(host.style, kUnseenHost);
  document.body.appendChild(host);
  warm = { root: createRoot(host), host };
  warm.root.render(
    <ServerDataProvider client={silentQueryClient()}>
      <WarmBoard onDrawn={endWarmBoard} />
    </ServerDataProvider>,
  );
}

// A real board is being mounted: a warm-up still under way is taken away
// after the task that mounts it (a root is not unmounted while React is
// rendering another).
export function noteBoardMounted() {
  boardSeen = true;
  if (warm) setTimeout(endWarmBoard, 0);
}
