// The board itself: React Flow with the node views of the module table,
// the drawing and far layers, the board's own controls, and the contexts
// the node views talk to the editor through.
import { memo, useCallback, type MouseEvent, type ReactNode } from "react";
import { Background, ControlButton, Controls, ReactFlow, type Connection, type FinalConnectionState, type Viewport } from "@xyflow/react";
import type { JsonObject } from "../../api";
import { DrawingLayer } from "../drawing/DrawingLayer";
import { FarLayer } from "../FarLayer";
import type { FlowEdge, FlowNode } from "../graph";
import type { NodeTypeTable } from "../nodeTypes";
import { BoardAccessContext, NodeEditContext, NodeGenerateContext, NodeTypesContext, type BoardAccess } from "../parts/contexts";
import type { BoardStore } from "../store/types";
import { TaskStoreContext, type TaskStore } from "../taskStore";
import { flowNodeTypes } from "../types";
import { FitIcon, SelectionIcon } from "./icons";

const kDeleteKeys = ["Backspace", "Delete"];
export const kMaxZoom = 2;

export function NodeContexts({
  tasks,
  nodeTypes,
  access,
  edit,
  openGeneration,
  children,
}: {
  tasks: TaskStore;
  nodeTypes: NodeTypeTable;
  access: BoardAccess;
  edit: (id: string, metadata: JsonObject, run?: string) => void;
  openGeneration: (id: string) => void;
  children: ReactNode;
}) {
  return (
    <TaskStoreContext.Provider value={tasks}>
      <NodeTypesContext.Provider value={nodeTypes}>
        <BoardAccessContext.Provider value={access}>
          <NodeEditContext.Provider value={edit}>
            <NodeGenerateContext.Provider value={openGeneration}>{children}</NodeGenerateContext.Provider>
          </NodeEditContext.Provider>
        </BoardAccessContext.Provider>
      </NodeTypesContext.Provider>
    </TaskStoreContext.Provider>
  );
}

// Drawn again only when what it is handed changes: each of the editor's
// renders (the opened document among them) would otherwise pass React
// Flow new handlers, which it takes into its store, re-running every
// node's and join's selector, and render its pane anew.
export const BoardFlow = memo(function BoardFlow({
  flowKey,
  store,
  canvasId,
  connect,
  far,
  drawn,
  pen,
  onPenOff,
  viewport,
  minZoom,
  onMenu,
  onPaneClick,
  showNodes,
}: {
  flowKey: number;
  store: BoardStore;
  canvasId: string;
  connect: (c: Connection) => void;
  // Whether the board is seen from far (the far layer draws it).
  far: boolean;
  // Whether the opened board's first frame is painted.
  drawn: boolean;
  pen: boolean;
  onPenOff: () => void;
  // The view the renderer's mount (`flowKey`) starts at; it reads it only
  // then.
  viewport: Viewport | undefined;
  minZoom: number;
  // A right press on the empty board, at the pointer.
  onMenu: (at: { x: number; y: number }) => void;
  onPaneClick: () => void;
  showNodes: (list: FlowNode[]) => void;
}) {
  // The store's actions are made once with it.
  const { onNodesChange, onEdgesChange, isValidConnection, refuseJoin, unpickAll } = store.getState();
  const connectEnd = useCallback(
    (_: unknown, c: FinalConnectionState) => {
      if (!c.isValid && c.fromNode && c.toNode) refuseJoin(c.fromNode.id, c.toNode.id);
    },
    [refuseJoin],
  );
  const paneMenu = useCallback(
    (e: MouseEvent | globalThis.MouseEvent) => {
      e.preventDefault();
      onMenu({ x: e.clientX, y: e.clientY });
    },
    [onMenu],
  );
  const paneClick = useCallback(() => {
    onPaneClick();
    if (far) unpickAll();
  }, [onPaneClick, far, unpickAll]);
  return (
    <ReactFlow<FlowNode, FlowEdge>
      key={flowKey}
      nodeTypes={flowNodeTypes}
      onNodesChange={onNodesChange}
      onEdgesChange={onEdgesChange}
      onConnect={connect}
      isValidConnection={isValidConnection}
      onConnectEnd={connectEnd}
      onPaneContextMenu={paneMenu}
      onPaneClick={paneClick}
      defaultViewport={viewport}
      deleteKeyCode={kDeleteKeys}
      minZoom={minZoom}
      maxZoom={kMaxZoom}
      onlyRenderVisibleElements
    >
      <Background />
      {drawn && <DrawingLayer canvasId={canvasId} pen={pen} onPenOff={onPenOff} />}
      {far && <FarLayer store={store} onZoomTo={(n) => showNodes([n])} />}
      <Controls showInteractive={false} showFitView={false}>
        <ControlButton onClick={() => showNodes(store.getState().nodes)} title="适应视图" aria-label="适应视图">
          <FitIcon />
        </ControlButton>
        <ControlButton onClick={() => showNodes(store.getState().nodes.filter((n) => n.selected))} title="缩放到所选" aria-label="缩放到所选">
          <SelectionIcon />
        </ControlButton>
      </Controls>
    </ReactFlow>
  );
});
