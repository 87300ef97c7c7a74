import type { Edge, Node } from "@xyflow/react";
import type { Json, JsonObject } from "../api";
import type { NodeKinds } from "./kinds";

// A missing or blank type counts as text.
export function docNodeType(raw: JsonObject): string {
  const t = typeof raw.type === "string" ? raw.type.trim() : "";
  return t === "" ? "text" : t;
}

export interface NodeData extends Record<string, unknown> {
  raw: JsonObject;
}
export interface EdgeData extends Record<string, unknown> {
  raw: JsonObject;
}

export type FlowNode = Node<NodeData>;
export type FlowEdge = Edge<EdgeData>;

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function declaredSize(v: Json | undefined): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// A node as the renderer has not drawn it yet: its first measure is
// reported, even where its look is sure.
export function unmeasured(n: FlowNode): FlowNode {
  if (n.measured === undefined) return n;
  const { measured: _guess, ...rest } = n;
  return rest;
}

// Once the board has measured a node its own ports hold, not the guesses.
export function withoutGuesses(nodes: FlowNode[], measured: ReadonlySet<string>): FlowNode[] {
  if (measured.size === 0) return nodes;
  return nodes.map((n) => {
    if (!measured.has(n.id) || n.handles === undefined) return n;
    const { handles: _guess, ...rest } = n;
    return rest;
  });
}

// The board's nodes and edges of a document's. Each node starts with the
// usual box of its kind and its guessed ports (look.ts); the box used to
// decide what is in view is at least the size the document gives, but a
// plain node's sure look is its measure from the start, so the renderer's
// first measure of it changes nothing (the ports stay the guessed ones,
// which are where a plain node draws them, until a measure of another
// size replaces both).
export function toFlow(nodes: Json[], connections: Json[], kinds: NodeKinds): { nodes: FlowNode[]; edges: FlowEdge[] } {
  const flowNodes: FlowNode[] = [];
  // A board holds few types: each one's view is found once.
  const views = new Map<Json | undefined, string>();
  for (const n of nodes) {
    if (!isObject(n) || typeof n.id !== "string" || n.id === "") continue;
    const p = isObject(n.position) ? n.position : {};
    let view = views.get(n.type);
    if (view === undefined) {
      view = kinds.viewOf(docNodeType(n));
      views.set(n.type, view);
    }
    const look = kinds.look(n);
    const node: FlowNode = {
      id: n.id,
      type: view,
      position: { x: typeof p.x === "number" ? p.x : 0, y: typeof p.y === "number" ? p.y : 0 },
      data: { raw: n },
      initialWidth: Math.max(look.width, declaredSize(n.width)),
      initialHeight: Math.max(look.height, declaredSize(n.height)),
      handles: look.handles,
    };
    if (look.measured) node.measured = look.measured;
    flowNodes.push(node);
  }
  const flowEdges: FlowEdge[] = [];
  for (const c of connections) {
    if (!isObject(c) || typeof c.fromNodeId !== "string" || typeof c.toNodeId !== "string") continue;
    flowEdges.push({
      id: typeof c.id === "string" && c.id !== "" ? c.id : `${c.fromNodeId}->${c.toNodeId}`,
      source: c.fromNodeId,
      target: c.toNodeId,
      sourceHandle: typeof c.fromHandleId === "string" ? c.fromHandleId : null,
      targetHandle: typeof c.toHandleId === "string" ? c.toHandleId : null,
      data: { raw: c },
    });
  }
  return { nodes: flowNodes, edges: flowEdges };
}

// A node of the board in the document's form: every key the editor does
// not know is kept from what was read; only the place comes from the board.
export function nodeDoc(n: FlowNode): JsonObject {
  return { ...n.data.raw, position: { x: n.position.x, y: n.position.y } };
}

// A join of the board in the document's form.
export function edgeDoc(e: FlowEdge): JsonObject {
  const out: JsonObject = { ...(e.data?.raw ?? {}), id: e.id, fromNodeId: e.source, toNodeId: e.target };
  if (e.sourceHandle) out.fromHandleId = e.sourceHandle;
  else delete out.fromHandleId;
  if (e.targetHandle) out.toHandleId = e.targetHandle;
  else delete out.toHandleId;
  return out;
}

// Back to the document's form.
export function fromFlow(nodes: FlowNode[], edges: FlowEdge[]): { nodes: JsonObject[]; connections: JsonObject[] } {
  return { nodes: nodes.map(nodeDoc), connections: edges.map(edgeDoc) };
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Where a node stands on the board: its measured box, or before it is
// drawn the box it is given for the first frame.
export function nodeBox(n: FlowNode): Box {
  const width = n.measured?.width ?? n.width ?? n.initialWidth ?? 0;
  const height = n.measured?.height ?? n.height ?? n.initialHeight ?? 0;
  return { x: n.position.x, y: n.position.y, width, height };
}

// The box that holds every one of `boxes` (none: an empty box at 0, 0).
export function boundsOf(boxes: readonly Box[]): Box {
  if (boxes.length === 0) return { x: 0, y: 0, width: 0, height: 0 };
  let x1 = Infinity;
  let y1 = Infinity;
  let x2 = -Infinity;
  let y2 = -Infinity;
  for (const b of boxes) {
    x1 = Math.min(x1, b.x);
    y1 = Math.min(y1, b.y);
    x2 = Math.max(x2, b.x + b.width);
    y2 = Math.max(y2, b.y + b.height);
  }
  return { x: x1, y: y1, width: x2 - x1, height: y2 - y1 };
}

// Each document node's usual box, found once per node as read.
const looks = new WeakMap<JsonObject, { width: number; height: number }>();

// The box a node is drawn with: as measured, or before it has been drawn
// the usual box of its kind (what it will measure, whatever larger size
// the document gives it).
export function drawnBox(n: FlowNode, kinds: NodeKinds): Box {
  const m = n.measured;
  if (m?.width !== undefined && m.height !== undefined) return { x: n.position.x, y: n.position.y, width: m.width, height: m.height };
  let look = looks.get(n.data.raw);
  if (!look) {
    look = kinds.look(n.data.raw);
    looks.set(n.data.raw, look);
  }
  return { x: n.position.x, y: n.position.y, width: look.width, height: look.height };
}
