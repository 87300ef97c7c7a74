// The part of the board handed to the board's renderer (React Flow) at
// reading zoom: the nodes and joins in or about the view, not all of them.
// The renderer passes over every node and join it holds on each change of
// its state (the view, a measure, a selection), so a board of a thousand
// nodes would cost a thousand of each every time; it is handed the few
// dozen about the view instead, and a new part only once the view leaves
// the region the part was cut for.
import { nodeBox, type Box, type FlowEdge, type FlowNode } from "./graph";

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

function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The nodes whose box reaches into `region`, with every selected or
// dragged node (what a key or a drag acts on is the renderer's to see);
// the joins that cross the region or touch a selected node (a node's
// removal takes its joins), each with both its nodes so it can be drawn
// from port to port. The board's order is kept.
export function boardPart(nodes: readonly FlowNode[], edges: readonly FlowEdge[], region: Box): BoardPart {
  const boxes = new Map<string, Box>();
  const keep = new Set<string>();
  const picked = new Set<string>();
  for (const n of nodes) {
    const b = nodeBox(n);
    boxes.set(n.id, b);
    if (n.selected) picked.add(n.id);
    if (n.selected || n.dragging || overlaps(b, region)) keep.add(n.id);
  }
  const kept: FlowEdge[] = [];
  for (const e of edges) {
    const s = boxes.get(e.source);
    const t = boxes.get(e.target);
    if (!s || !t) continue;
    const x = Math.min(s.x, t.x);
    const y = Math.min(s.y, t.y);
    const span = { x, y, width: Math.max(s.x + s.width, t.x + t.width) - x, height: Math.max(s.y + s.height, t.y + t.height) - y };
    if (!e.selected && !picked.has(e.source) && !picked.has(e.target) && !overlaps(span, region)) continue;
    kept.push(e);
    keep.add(e.source);
    keep.add(e.target);
  }
  return { nodes: nodes.filter((n) => keep.has(n.id)), edges: kept };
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
