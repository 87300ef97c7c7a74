// The part of the board handed to the board's renderer (React Flow) at
// reading zoom: the nodes and joins in or about the view, not all of them.
// The renderer passes over every node and join it holds on each change of
// its state (the view, a measure, a selection), so a board of a thousand
// nodes would cost a thousand of each every time; it is handed the few
// dozen about the view instead, and a new part only once the view leaves
// the region the part was cut for.
import type { Box, FlowEdge, FlowNode } from "./graph";

export interface BoardPart {
  nodes: FlowNode[];
  edges: FlowEdge[];
}

export const kNoPart: BoardPart = { nodes: [], edges: [] };

// The view in board units: the pane of `width` x `height` at
// `transform` (x, y, zoom).
function viewOf(transform: readonly [number, number, number], width: number, height: number): Box {
  const [x, y, zoom] = transform;
  return { x: -x / zoom, y: -y / zoom, width: width / zoom, height: height / zoom };
}

// The region a part is cut for: the view and half of it again on each
// side, so a pan or zoom of up to that much needs no new part.
export function regionAround(transform: readonly [number, number, number], width: number, height: number): Box {
  const v = viewOf(transform, width, height);
  return { x: v.x - v.width / 2, y: v.y - v.height / 2, width: v.width * 2, height: v.height * 2 };
}

// Whether `region` still serves the view: the view is inside it, and the
// region is under four views wide (zoomed in further, the part would hold
// many times what is seen).
export function regionHolds(region: Box, transform: readonly [number, number, number], width: number, height: number): boolean {
  const v = viewOf(transform, width, height);
  return (
    v.x >= region.x &&
    v.y >= region.y &&
    v.x + v.width <= region.x + region.width &&
    v.y + v.height <= region.y + region.height &&
    v.width * 4 > region.width
  );
}

// The nodes whose box reaches into `region`, with every selected or
// dragged node (what a key or a drag acts on is the renderer's to see);
// the joins that cross the region or touch a selected node (a node's
// removal takes its joins), each with both its nodes so it can be drawn
// from port to port. The board's order is kept.
//
// It runs over the whole board as a canvas opens, so it makes no object
// per node: each node's box edges go into one array by the node's place.
export function boardPart(nodes: readonly FlowNode[], edges: readonly FlowEdge[], region: Box): BoardPart {
  const left = region.x;
  const top = region.y;
  const right = region.x + region.width;
  const bottom = region.y + region.height;
  const count = nodes.length;
  const place = new Map<string, number>();
  const sides = new Float64Array(count * 4);
  const keep = new Uint8Array(count);
  const picked = new Uint8Array(count);
  for (let i = 0; i < count; i++) {
    const n = nodes[i];
    const x = n.position.x;
    const y = n.position.y;
    const x2 = x + (n.measured?.width ?? n.width ?? n.initialWidth ?? 0);
    const y2 = y + (n.measured?.height ?? n.height ?? n.initialHeight ?? 0);
    sides[i * 4] = x;
    sides[i * 4 + 1] = y;
    sides[i * 4 + 2] = x2;
    sides[i * 4 + 3] = y2;
    place.set(n.id, i);
    if (n.selected) picked[i] = 1;
    if (n.selected || n.dragging || (x < right && left < x2 && y < bottom && top < y2)) keep[i] = 1;
  }
  const kept: FlowEdge[] = [];
  for (const e of edges) {
    const s = place.get(e.source);
    const t = place.get(e.target);
    if (s === undefined || t === undefined) continue;
    if (!e.selected && !picked[s] && !picked[t]) {
      const x = Math.min(sides[s * 4], sides[t * 4]);
      const y = Math.min(sides[s * 4 + 1], sides[t * 4 + 1]);
      const x2 = Math.max(sides[s * 4 + 2], sides[t * 4 + 2]);
      const y2 = Math.max(sides[s * 4 + 3], sides[t * 4 + 3]);
      if (!(x < right && left < x2 && y < bottom && top < y2)) continue;
    }
    kept.push(e);
    keep[s] = 1;
    keep[t] = 1;
  }
  return { nodes: nodes.filter((_, i) => keep[i] === 1), edges: kept };
}

function same<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// `boardPart` remembered for its last board and region, and handing back
// the same arrays while what they hold is the same, so the renderer takes
// in nothing new when nothing it holds changed.
export function partCutter(): (nodes: FlowNode[], edges: FlowEdge[], region: Box | null) => BoardPart {
  let last: { nodes: FlowNode[]; edges: FlowEdge[]; region: Box | null; part: BoardPart } | null = null;
  return (nodes, edges, region) => {
    if (last && last.nodes === nodes && last.edges === edges && last.region === region) return last.part;
    const cut = region ? boardPart(nodes, edges, region) : kNoPart;
    const before = last?.part ?? kNoPart;
    const part = {
      nodes: same(cut.nodes, before.nodes) ? before.nodes : cut.nodes,
      edges: same(cut.edges, before.edges) ? before.edges : cut.edges,
    };
    last = { nodes, edges, region, part };
    return part;
  };
}
