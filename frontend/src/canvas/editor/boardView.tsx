// The board's view and the renderer: what part of the board the renderer
// holds, when the opened board counts as drawn, and the node being edited
// kept in view as the panels beside the board take or give back width.
import { useEffect, useLayoutEffect, useState, type MutableRefObject } from "react";
import { useReactFlow, useStoreApi, type ReactFlowInstance } from "@xyflow/react";
import { afterPaint } from "../afterPaint";
import { partCutter, regionAround, regionHolds } from "../boardPart";
import { kFarZoom } from "../farView";
import { withFramesDrawn } from "../frames";
import { nodeBox, type Box, type FlowEdge, type FlowNode } from "../graph";
import type { BoardStore } from "../store/types";

export type FlowHelpers = ReactFlowInstance<FlowNode, FlowEdge>;
export type FlowStore = ReturnType<typeof useStoreApi<FlowNode, FlowEdge>>;

type Pane = { transform: [number, number, number]; width: number; height: number };

// The renderer's helpers (view moves, screen to board points), kept in
// `into` for the board's handlers. Taken here and not by the board: they
// change once the renderer's pane is set up, and the board would be drawn
// again for it, a render of its own while the opened canvas is still
// being read.
export function FlowHelpersOf({ into }: { into: MutableRefObject<FlowHelpers | null> }) {
  const flow = useReactFlow<FlowNode, FlowEdge>();
  useLayoutEffect(() => {
    into.current = flow;
  }, [into, flow]);
  return null;
}

// Whether the opened document is drawn (its part of the view handed to
// the renderer, or the far layer showing it) and that frame painted. Read
// from the renderer's store in an effect, not in the render: the board is
// not drawn again in the click's turn for it.
export function useDrawnAndPainted(flowStore: FlowStore, loaded: boolean): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    if (!loaded || painted) return;
    let cancel: (() => void) | null = null;
    const drawnIn = (s: Pane) => s.transform[2] < kFarZoom || (s.width > 0 && s.height > 0);
    const check = () => {
      if (cancel !== null || !drawnIn(flowStore.getState())) return;
      cancel = afterPaint(() => setPainted(true));
    };
    const unsubscribe = flowStore.subscribe(check);
    check();
    return () => {
      unsubscribe();
      cancel?.();
    };
  }, [flowStore, loaded, painted]);
  return painted;
}

// The board's renderer holds only the part of the board about the view
// (`boardPart`), and from far nothing at all (the far layer draws the
// board then), so a fit of thousands of nodes makes no element for any of
// them and the open of a large board passes over a few dozen. A new
// region is taken, and the renderer given its part, in the same turn as
// the change of view that leaves the old one, before the renderer draws
// at the new view with what it held for the old.
//
// The part goes into the renderer's own store, never through its `nodes`
// and `edges` props: a prop is taken in by an effect after the render that
// passes it, so an opened board would be drawn in two passes (the page
// first, then the nodes in view). Handed over in the turn of each change
// of the board, the part is there for the render that the change brings,
// as the renderer does itself with nodes it holds on its own.
export function useBoardPart(flowStore: FlowStore, store: BoardStore) {
  useEffect(() => {
    const cut = partCutter();
    let current: Box | null = null;
    const hand = () => {
      const b = store.getState();
      // Without a region (the pane not measured yet, or seen from far)
      // the part is empty whatever the board holds.
      const part = cut(current ? withFramesDrawn(b.nodes) : b.nodes, b.edges, current);
      const { nodes: held, edges: drawnEdges, setNodes, setEdges } = flowStore.getState();
      if (part.nodes !== held) setNodes(part.nodes);
      if (part.edges !== drawnEdges && (part.edges.length > 0 || drawnEdges.length > 0)) setEdges(part.edges);
    };
    const follow = (s: Pane) => {
      const wanted =
        s.transform[2] < kFarZoom || s.width === 0 || s.height === 0
          ? null
          : current && regionHolds(current, s.transform, s.width, s.height)
            ? current
            : regionAround(s.transform, s.width, s.height);
      if (wanted === current) return;
      current = wanted;
      hand();
    };
    follow(flowStore.getState());
    hand();
    const unfollow = flowStore.subscribe(follow);
    const unwatch = store.subscribe((s, before) => {
      if (s.nodes !== before.nodes || s.edges !== before.edges) hand();
    });
    return () => {
      unfollow();
      unwatch();
    };
  }, [flowStore, store]);
}

// The room a node kept in view keeps from the pane's edges (screen pixels).
const kKeepMargin = 24;

// The shift of the view that brings `box` (on the screen) inside the pane:
// the least move, its left and top edges first where it is larger.
export function shiftIntoView(box: Box, width: number, height: number, margin = kKeepMargin): { dx: number; dy: number } {
  const along = (start: number, size: number, room: number) => {
    if (start + size > room - margin) {
      const d = room - margin - (start + size);
      return start + d < margin ? margin - start : d;
    }
    return start < margin ? margin - start : 0;
  };
  return { dx: along(box.x, box.width, width), dy: along(box.y, box.height, height) };
}

// When the pane changes size (a side panel opened, switched or closed, the
// timeline, the window), the node being edited (the one selected) is
// brought back into view if the change left it partly outside: a panel
// takes its width from the board and never hides the node it works on.
export function useKeepInView(flowStore: FlowStore, store: BoardStore, helpers: MutableRefObject<FlowHelpers | null>) {
  useEffect(() => {
    let size = { width: flowStore.getState().width, height: flowStore.getState().height };
    return flowStore.subscribe((s) => {
      if (s.width === size.width && s.height === size.height) return;
      const was = size;
      size = { width: s.width, height: s.height };
      // The pane's first measure is no change of the user's room.
      if (was.width === 0 || was.height === 0 || s.width === 0 || s.height === 0) return;
      const picked = store.getState().nodes.filter((n) => n.selected);
      if (picked.length !== 1) return;
      const [x, y, zoom] = s.transform;
      const b = nodeBox(picked[0]);
      const onScreen = { x: b.x * zoom + x, y: b.y * zoom + y, width: b.width * zoom, height: b.height * zoom };
      const { dx, dy } = shiftIntoView(onScreen, s.width, s.height);
      if (dx !== 0 || dy !== 0) void helpers.current?.setViewport({ x: x + dx, y: y + dy, zoom });
    });
  }, [flowStore, store, helpers]);
}
