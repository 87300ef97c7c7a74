// A workflow being edited, as plain data the editor changes one step at a
// time: the definition's nodes, edges and outputs with each node's place on
// the board. Every change is a pure function from one draft to the next, so
// the rules (a medium joins only a port of its kind, a single port keeps its
// newest join, no join closes a loop) hold whichever view made the change.
import type { Json, JsonObject, Schemas } from "../api";
import type { WorkflowDefinition, WorkflowEdge, WorkflowNode } from "../workflowDefinition";

export type Operation = Schemas["Operation"];
export type OperationField = Schemas["OperationField"];
export type OperationPort = Schemas["OperationPort"];

// A type, not an interface, so a map of places is plain JSON.
export type Place = { x: number; y: number };

export interface Draft {
  nodes: WorkflowNode[];
  edges: WorkflowEdge[];
  outputs: string[];
  positions: Record<string, Place>;
}

export const kMediaWords: Record<string, string> = { image: "图片", video: "视频", audio: "音频", text: "文本" };

// What the palette offers besides the catalogue: the inputs a run may
// replace, and a fixed text.
export interface InputKind {
  key: string;
  title: string;
  role: "input" | "constant";
  mediaType: string;
}

export const kInputKinds: InputKind[] = [
  { key: "input:image", title: "图片输入", role: "input", mediaType: "image" },
  { key: "input:video", title: "视频输入", role: "input", mediaType: "video" },
  { key: "input:audio", title: "音频输入", role: "input", mediaType: "audio" },
  { key: "constant:text", title: "固定文本", role: "constant", mediaType: "text" },
];

export const kDepthOperation = "video.depth";

export function isStep(node: WorkflowNode): boolean {
  return node.role === "operation" || node.role === "generation" || node.role === "depth";
}

export function operationOf(node: WorkflowNode, ops: Operation[]): Operation | undefined {
  if (node.role !== "operation" || typeof node.operationId !== "string") return undefined;
  return ops.find((o) => o.id === node.operationId);
}

// The ports a node takes joins at, in the catalogue's order.
export function portsOf(node: WorkflowNode, ops: Operation[]): OperationPort[] {
  return operationOf(node, ops)?.inputs ?? [];
}

// The word for what a node is: its operation's name, or its input kind.
export function kindWords(node: WorkflowNode, ops: Operation[]): string {
  const op = operationOf(node, ops);
  if (op) return op.name;
  if (node.role === "constant") return node.mediaType === "text" ? "固定文本" : `固定${kMediaWords[node.mediaType] ?? ""}`;
  if (node.role === "input") return `${kMediaWords[node.mediaType] ?? ""}输入`;
  return node.operationId ? String(node.operationId) : "步骤";
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function configOf(node: WorkflowNode): JsonObject {
  return isObject(node.config) ? node.config : {};
}

// Nodes without a stored place are laid out in columns by how many steps
// lead to them, in definition order within a column.
function layout(nodes: WorkflowNode[], edges: WorkflowEdge[], kept: Record<string, Place>): Record<string, Place> {
  const depth = new Map<string, number>();
  const into = new Map<string, string[]>();
  for (const e of edges) into.set(e.toNodeId, [...(into.get(e.toNodeId) ?? []), e.fromNodeId]);
  const depthOf = (id: string, seen: Set<string>): number => {
    const known = depth.get(id);
    if (known !== undefined) return known;
    if (seen.has(id)) return 0;
    seen.add(id);
    const d = Math.max(-1, ...(into.get(id) ?? []).map((f) => depthOf(f, seen))) + 1;
    depth.set(id, d);
    return d;
  };
  const rows = new Map<number, number>();
  const out: Record<string, Place> = {};
  for (const n of nodes) {
    if (kept[n.id]) {
      out[n.id] = kept[n.id];
      continue;
    }
    const d = depthOf(n.id, new Set());
    const row = rows.get(d) ?? 0;
    rows.set(d, row + 1);
    out[n.id] = { x: 40 + d * 280, y: 40 + row * 170 };
  }
  return out;
}

export function emptyDraft(): Draft {
  return { nodes: [], edges: [], outputs: [], positions: {} };
}

export function draftOf(definition: WorkflowDefinition): Draft {
  const stored = isObject(definition.positions as Json | undefined) ? (definition.positions as Record<string, Place>) : {};
  const kept: Record<string, Place> = {};
  for (const [id, p] of Object.entries(stored)) {
    if (p && typeof p.x === "number" && typeof p.y === "number") kept[id] = { x: p.x, y: p.y };
  }
  const nodes = definition.nodes.map((n) => ({ ...n }));
  const edges = definition.edges.map((e) => ({ ...e, fromPort: e.fromPort || "output", toPort: e.toPort ?? "", order: e.order ?? 0 }));
  return { nodes, edges, outputs: [...definition.outputNodeIds], positions: layout(nodes, edges, kept) };
}

// The definition the routes take: in the editor's form, with the board's
// places.
export function definitionOf(draft: Draft): WorkflowDefinition {
  const positions: Record<string, Place> = {};
  for (const n of draft.nodes) if (draft.positions[n.id]) positions[n.id] = draft.positions[n.id];
  return {
    version: 1,
    nodes: draft.nodes,
    edges: draft.edges,
    outputNodeIds: draft.outputs.filter((id) => draft.nodes.some((n) => n.id === id)),
    positions,
    editorLayoutVersion: 1,
    presentationVersion: 1,
  };
}

// Node ids the editor makes: short, and unlike any the draft holds.
export function newNodeId(draft: Draft, random: () => string): string {
  for (;;) {
    const id = `n-${random().slice(0, 8)}`;
    if (!draft.nodes.some((n) => n.id === id)) return id;
  }
}

// "生成图片", then "生成图片 2", ...: a name the draft does not use yet.
export function freshTitle(draft: Draft, base: string): string {
  const taken = new Set(draft.nodes.map((n) => n.title));
  if (!taken.has(base)) return base;
  for (let i = 2; ; i++) if (!taken.has(`${base} ${i}`)) return `${base} ${i}`;
}

export function addInput(draft: Draft, kind: InputKind, id: string, at: Place): Draft {
  const node: WorkflowNode =
    kind.role === "constant"
      ? { id, title: freshTitle(draft, kind.title), mediaType: kind.mediaType, role: "constant", text: "" }
      : { id, title: freshTitle(draft, kind.title), mediaType: kind.mediaType, role: "input" };
  return { ...draft, nodes: [...draft.nodes, node], positions: { ...draft.positions, [id]: at } };
}

// A new step is a result of the run until something reads from it.
export function addStep(draft: Draft, op: Operation, id: string, at: Place): Draft {
  const node: WorkflowNode = {
    id,
    title: freshTitle(draft, op.name),
    mediaType: op.outputType,
    role: "operation",
    operationId: op.id,
    operationVersion: op.version,
    config: {},
  };
  return {
    ...draft,
    nodes: [...draft.nodes, node],
    outputs: [...draft.outputs, id],
    positions: { ...draft.positions, [id]: at },
  };
}

export function removeNode(draft: Draft, id: string): Draft {
  const positions = { ...draft.positions };
  delete positions[id];
  return {
    nodes: draft.nodes.filter((n) => n.id !== id),
    edges: draft.edges.filter((e) => e.fromNodeId !== id && e.toNodeId !== id),
    outputs: draft.outputs.filter((o) => o !== id),
    positions,
  };
}

export function moveNode(draft: Draft, id: string, at: Place): Draft {
  return { ...draft, positions: { ...draft.positions, [id]: at } };
}

export function updateNode(draft: Draft, id: string, patch: Partial<WorkflowNode>): Draft {
  return {
    ...draft,
    nodes: draft.nodes.map((n) => {
      if (n.id !== id) return n;
      const next: WorkflowNode = { ...n };
      for (const [k, v] of Object.entries(patch)) {
        if (v === undefined) delete next[k];
        else next[k] = v as Json;
      }
      return next;
    }),
  };
}

// A setting of an operation step; `undefined` clears it.
export function setConfig(draft: Draft, id: string, key: string, value: Json | undefined): Draft {
  const node = draft.nodes.find((n) => n.id === id);
  if (!node) return draft;
  const config = { ...configOf(node) };
  if (value === undefined) delete config[key];
  else config[key] = value;
  return updateNode(draft, id, { config });
}

export function setOutput(draft: Draft, id: string, on: boolean): Draft {
  const outputs = draft.outputs.filter((o) => o !== id);
  return { ...draft, outputs: on ? [...outputs, id] : outputs };
}

export function edgeKey(e: WorkflowEdge): string {
  return `${e.fromNodeId}>${e.toNodeId}:${e.toPort ?? ""}:${e.order ?? 0}`;
}

export function edgesInto(draft: Draft, nodeId: string, port: string): WorkflowEdge[] {
  return draft.edges.filter((e) => e.toNodeId === nodeId && (e.toPort ?? "") === port);
}

function reaches(draft: Draft, from: string, to: string): boolean {
  const seen = new Set<string>();
  const stack = [from];
  while (stack.length > 0) {
    const at = stack.pop() as string;
    if (at === to) return true;
    if (seen.has(at)) continue;
    seen.add(at);
    for (const e of draft.edges) if (e.fromNodeId === at) stack.push(e.toNodeId);
  }
  return false;
}

export interface Join {
  source: string;
  target: string;
  port: string;
}

// Why a join cannot be made, in the user's words; "" when it can.
export function joinRefusal(draft: Draft, ops: Operation[], join: Join): string {
  const from = draft.nodes.find((n) => n.id === join.source);
  const to = draft.nodes.find((n) => n.id === join.target);
  if (!from || !to) return "连线的步骤不存在";
  if (from.id === to.id) return "步骤不能连到自己";
  if (!isStep(to)) return `“${to.title}”是输入，不能接收连线`;
  const port = portsOf(to, ops).find((p) => p.id === join.port);
  if (!port) return `“${to.title}”没有这个端口`;
  if (from.mediaType !== port.mediaType) {
    return `“${from.title}”输出${kMediaWords[from.mediaType] ?? from.mediaType}，“${port.label}”需要${kMediaWords[port.mediaType] ?? port.mediaType}`;
  }
  if (edgesInto(draft, to.id, port.id).some((e) => e.fromNodeId === from.id)) return `“${from.title}”已连到“${port.label}”`;
  if (reaches(draft, to.id, from.id)) return "这样连接会形成循环";
  return "";
}

// Joins `source` to a port of `target`: a port that takes one join keeps
// only the newest, a port of several puts it last. What the source feeds
// is no longer a result of its own.
export function connect(draft: Draft, ops: Operation[], join: Join): Draft {
  if (joinRefusal(draft, ops, join) !== "") return draft;
  const to = draft.nodes.find((n) => n.id === join.target) as WorkflowNode;
  const port = portsOf(to, ops).find((p) => p.id === join.port) as OperationPort;
  const into = edgesInto(draft, to.id, port.id);
  const kept = port.multiple ? draft.edges : draft.edges.filter((e) => !into.includes(e));
  const order = port.multiple ? Math.max(-1, ...into.map((e) => e.order ?? 0)) + 1 : 0;
  const edge: WorkflowEdge = { fromNodeId: join.source, toNodeId: join.target, fromPort: "output", toPort: port.id, order };
  return { ...draft, edges: [...kept, edge], outputs: draft.outputs.filter((o) => o !== join.source) };
}

export function disconnect(draft: Draft, key: string): Draft {
  return { ...draft, edges: draft.edges.filter((e) => edgeKey(e) !== key) };
}

// The places the palette puts new nodes: right of what is there, one
// below the other.
export function nextPlace(draft: Draft): Place {
  const places = Object.values(draft.positions);
  if (places.length === 0) return { x: 40, y: 40 };
  const right = Math.max(...places.map((p) => p.x));
  const lowest = Math.max(...places.filter((p) => p.x === right).map((p) => p.y));
  return places.length % 3 === 0 ? { x: right + 280, y: 40 } : { x: right, y: lowest + 170 };
}

// A field's value as the node's configuration keeps it: numbers as
// numbers, an empty entry as nothing.
export function fieldValue(field: OperationField, text: string): Json | undefined {
  if (text.trim() === "") return undefined;
  if (field.type === "number") {
    const n = Number(text);
    return Number.isFinite(n) ? n : undefined;
  }
  return text;
}

export function fieldText(value: Json | undefined): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

// The palette's groups of the catalogue.
export function paletteGroups(ops: Operation[]): { title: string; ops: Operation[] }[] {
  const generate = ops.filter((o) => o.id.startsWith("generate."));
  const depth = ops.filter((o) => o.id === kDepthOperation);
  const rest = ops.filter((o) => !o.id.startsWith("generate.") && o.id !== kDepthOperation);
  return [
    { title: "生成", ops: generate },
    { title: "处理", ops: rest },
    { title: "深度", ops: depth },
  ].filter((g) => g.ops.length > 0);
}

// The same drafts compare equal however they were reached.
export function sameDraft(a: Draft, b: Draft): boolean {
  return JSON.stringify(definitionOf(a)) === JSON.stringify(definitionOf(b));
}
