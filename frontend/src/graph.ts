import type { Edge, Node } from "@xyflow/react";
import type { Json, JsonObject } from "./api";

// Which node types may feed which: a source's kind of output against the
// kinds a target accepts. Text-like, frame and script nodes take no input.
const kTargetsBySource: Record<string, readonly string[]> = {
  text: ["image", "video", "audio"],
  markdown: ["image", "video", "audio"],
  "batch-table": ["image", "video", "audio"],
  image: ["image", "video", "upscale", "audio", "batch-table"],
  video: ["video", "upscale"],
  upscale: ["image", "video"],
  audio: ["video", "audio"],
};

export function canConnect(sourceType: string, targetType: string): boolean {
  return (kTargetsBySource[sourceType] ?? []).includes(targetType);
}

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

function viewType(type: string): string {
  if (type === "text" || type === "markdown") return "text";
  if (type === "image") return "image";
  return "other";
}

export function toFlow(nodes: Json[], connections: Json[]): { nodes: FlowNode[]; edges: FlowEdge[] } {
  const flowNodes: FlowNode[] = [];
  for (const n of nodes) {
    if (!isObject(n) || typeof n.id !== "string" || n.id === "") continue;
    const p = isObject(n.position) ? n.position : {};
    flowNodes.push({
      id: n.id,
      type: viewType(docNodeType(n)),
      position: { x: typeof p.x === "number" ? p.x : 0, y: typeof p.y === "number" ? p.y : 0 },
      data: { raw: n },
    });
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

// Back to the document's form: every key the editor does not know is kept
// from what was read; only the place and the joins come from the board.
export function fromFlow(nodes: FlowNode[], edges: FlowEdge[]): { nodes: JsonObject[]; connections: JsonObject[] } {
  return {
    nodes: nodes.map((n) => ({ ...n.data.raw, position: { x: n.position.x, y: n.position.y } })),
    connections: edges.map((e) => {
      const out: JsonObject = { ...(e.data?.raw ?? {}), id: e.id, fromNodeId: e.source, toNodeId: e.target };
      if (e.sourceHandle) out.fromHandleId = e.sourceHandle;
      else delete out.fromHandleId;
      if (e.targetHandle) out.toHandleId = e.targetHandle;
      else delete out.toHandleId;
      return out;
    }),
  };
}
