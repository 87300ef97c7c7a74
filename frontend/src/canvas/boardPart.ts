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

// What a cut read of the board's shape: each node's place by its id, and
// each join's two places (-1 where its node is missing). It serves the
// next cut while the board holds the same ids in the same order and the
// same joins, as after a measure or a move, which change boxes and not
// the shape: reading a thousand ids into a map and looking up each join's
// ends is most of a cut, and an opened board is cut again as soon as its
// first nodes are measured, while the page's code is still cold.
interface Shape {
  nodes: readonly FlowNode[];
  edges: readonly FlowEdge[];
  place: Map<string, number>;
  ends: Int32Array;
}

function sameIds(a: readonly FlowNode[], b: readonly FlowNode[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i].id !== b[i].id) return false;
  return true;
}

function shapeOf(nodes: readonly FlowNode[], edges: readonly FlowEdge[], known: Shape | null): Shape {
  const ids = known !== null && sameIds(known.nodes, nodes);
  if (ids && known.edges === edges) return { ...known, nodes };
  let place = known?.place;
  if (!ids || place === undefined) {
    place = new Map<string, number>();
    for (let i = 0; i < nodes.length; i++) place.set(nodes[i].id, i);
  }
  const ends = new Int32Array(edges.length * 2);
  for (let k = 0; k < edges.length; k++) {
    ends[k * 2] = place.get(edges[k].source) ?? -1;
    ends[k * 2 + 1] = place.get(edges[k].target) ?? -1;
  }
  return { nodes, edges, place, ends };
}

// The nodes whose box reaches into `region`, with every selected or
// dragged node (what a key or a drag acts on is the renderer's to see);
// the joins that cross the region or touch a selected node (a node's
// removal takes its joins), each with both its nodes so it can be drawn
// from port to port. The board's order is kept.
//
// It runs over the whole board as a canvas opens, so it makes no object
// per node: each node's box edges go into one array by the node's place.
function cutPart(nodes: readonly FlowNode[], edges: readonly FlowEdge[], region: Box, shape: Shape): BoardPart {
  const left = region.x;
  const top = region.y;
  const right = region.x + region.width;
  const bottom = region.y + region.height;
  const count = nodes.length;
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
    if (n.selected) picked[i] = 1;
    if (n.selected || n.dragging || (x < right && left < x2 && y < bottom && top < y2)) keep[i] = 1;
  }
  const kept: FlowEdge[] = [];
  const ends = shape.ends;
  for (let k = 0; k < edges.length; k++) {
    const e = edges[k];
    const s = ends[k * 2];
    const t = ends[k * 2 + 1];
    if (s < 0 || t < 0) continue;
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

export function boardPart(nodes: readonly FlowNode[], edges: readonly FlowEdge[], region: Box): BoardPart {
  return cutPart(nodes, edges, region, shapeOf(nodes, edges, null));
}

function same<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// `boardPart` remembered for its last board and region, and handing back
// the same arrays while what they hold is the same, so the renderer takes
// in nothing new when nothing it holds changed.
export function partCutter(): (nodes: FlowNode[], edges: FlowEdge[], region: Box | null) => BoardPart {
  let last: { nodes: FlowNode[]; edges: FlowEdge[]; region: Box | null; part: BoardPart } | null = null;
  let shape: Shape | null = null;
  return (nodes, edges, region) => {
    if (last && last.nodes === nodes && last.edges === edges && last.region === region) return last.part;
    let cut = kNoPart;
    if (region) {
      shape = shapeOf(nodes, edges, shape);
      cut = cutPart(nodes, edges, region, shape);
    }
    const before = last?.part ?? kNoPart;
    const part = {
      nodes: same(cut.nodes, before.nodes) ? before.nodes : cut.nodes,
      edges: same(cut.edges, before.edges) ? before.edges : cut.edges,
    };
    last = { nodes, edges, region, part };
    return part;
  };
}
