import type { NodeChange } from "@xyflow/react";
import type { JsonObject } from "../api";
import { docNodeType, nodeBox, type Box, type FlowNode } from "./graph";

// Frames: labelled areas of the board. A node belongs to a frame while the
// middle of its box lies in the frame's open area; moving the frame moves
// its members, and a collapsed frame (only its label shown) hides them.
// Membership is read from the board each time, so a node dragged out of a
// frame leaves it.

export const kFrameType = "frame";
// The label bar a collapsed frame shrinks to.
export const kCollapsedFrame = { width: 240, height: 40 };
const kOpenFrame = { width: 760, height: 520 };

export interface FrameState {
  collapsed: boolean;
  expandedWidth: number;
  expandedHeight: number;
}

function positive(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : fallback;
}

export function frameState(raw: JsonObject): FrameState {
  const m = raw.metadata;
  const f = typeof m === "object" && m !== null && !Array.isArray(m) ? m.frame : undefined;
  const o = typeof f === "object" && f !== null && !Array.isArray(f) ? f : {};
  return {
    collapsed: o.collapsed === true,
    expandedWidth: positive(o.expandedWidth, positive(raw.width, kOpenFrame.width)),
    expandedHeight: positive(o.expandedHeight, positive(raw.height, kOpenFrame.height)),
  };
}

// Asked of every node each time the board is handed to the renderer: a
// type that is not "frame" before it is trimmed is one only if it is
// longer.
function isFrame(n: FlowNode): boolean {
  const t = n.data.raw.type;
  if (t === kFrameType) return true;
  return typeof t === "string" && t.length > kFrameType.length && docNodeType(n.data.raw) === kFrameType;
}

// The area a frame holds: its open size, wherever it stands.
function frameArea(frame: FlowNode): Box {
  const s = frameState(frame.data.raw);
  return { x: frame.position.x, y: frame.position.y, width: s.expandedWidth, height: s.expandedHeight };
}

function holds(area: Box, n: FlowNode): boolean {
  const b = nodeBox(n);
  const cx = b.x + b.width / 2;
  const cy = b.y + b.height / 2;
  return cx >= area.x && cx <= area.x + area.width && cy >= area.y && cy <= area.y + area.height;
}

export function frameMembers(frame: FlowNode, nodes: readonly FlowNode[]): FlowNode[] {
  const area = frameArea(frame);
  return nodes.filter((n) => n.id !== frame.id && !isFrame(n) && holds(area, n));
}

// The moves of the board with each moved frame's members carried along by
// the same distance (those not moved with it already).
export function withFrameMoves(changes: NodeChange<FlowNode>[], nodes: readonly FlowNode[]): NodeChange<FlowNode>[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const moved = new Set(changes.filter((c) => c.type === "position" && c.position).map((c) => (c as { id: string }).id));
  const extra: NodeChange<FlowNode>[] = [];
  for (const c of changes) {
    if (c.type !== "position" || !c.position) continue;
    const frame = byId.get(c.id);
    if (!frame || !isFrame(frame)) continue;
    const dx = c.position.x - frame.position.x;
    const dy = c.position.y - frame.position.y;
    if (dx === 0 && dy === 0) continue;
    for (const m of frameMembers(frame, nodes)) {
      if (moved.has(m.id)) continue;
      moved.add(m.id);
      extra.push({ type: "position", id: m.id, position: { x: m.position.x + dx, y: m.position.y + dy }, dragging: c.dragging });
    }
  }
  return extra.length === 0 ? changes : [...changes, ...extra];
}

// The board as drawn: the members of collapsed frames hidden, frames
// behind the nodes they hold.
export function withFramesDrawn(nodes: FlowNode[]): FlowNode[] {
  if (!nodes.some(isFrame)) return nodes;
  const frames = nodes.filter(isFrame);
  const hidden = new Set<string>();
  for (const f of frames) {
    if (!frameState(f.data.raw).collapsed) continue;
    for (const m of frameMembers(f, nodes)) hidden.add(m.id);
  }
  return nodes.map((n) => {
    if (isFrame(n)) return n.zIndex === -1 ? n : { ...n, zIndex: -1 };
    const hide = hidden.has(n.id);
    return (n.hidden ?? false) === hide ? n : { ...n, hidden: hide };
  });
}
