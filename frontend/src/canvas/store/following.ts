// The stored document and the board: a document read replaces the board
// (`show`, or `adopt` as one step after a server write), and what the
// stored nodes say is followed (the tasks of nodes still generating or
// failed, the nodes of cancelled tasks stored as cancelled).
import type { Viewport } from "@xyflow/react";
import { ApiError, canvases, tasks, type CanvasDocument, type Json, type JsonObject } from "../../api";
import { edgeDoc, fromFlow, nodeDoc, toFlow, type FlowEdge, type FlowNode } from "../graph";
import { metadataOf } from "../types/module";
import { timelineOf, type Timeline } from "../../timeline/model";
import type { BoardCore } from "./core";
import { mergeJson, mergeList, type MergeMemo } from "./merging";
import type { BoardShape } from "./types";

export const kMinZoom = 0.05;

function viewportOf(doc: CanvasDocument): Viewport {
  const v = doc.viewport;
  if (typeof v === "object" && v !== null && !Array.isArray(v)) {
    const x = typeof v.x === "number" ? v.x : 0;
    const y = typeof v.y === "number" ? v.y : 0;
    const zoom = typeof v.k === "number" && v.k > 0 ? v.k : 1;
    return { x, y, zoom };
  }
  return { x: 0, y: 0, zoom: 1 };
}

// A board brought back from a step keeps what the page has measured of
// the nodes still drawn, so they are not laid out again.
export function restored(step: BoardShape, current: FlowNode[]): FlowNode[] {
  const now = new Map(current.map((n) => [n.id, n]));
  return step.nodes.map((n) => {
    const cur = now.get(n.id);
    if (!cur?.measured) return n;
    const { handles: _guess, ...rest } = n;
    return cur.handles === undefined ? { ...rest, measured: cur.measured } : { ...n, measured: cur.measured };
  });
}

// The document to store with the board's timeline: none where the board
// has none, though a stored one the page cannot read is kept as it is.
export function withTimeline(body: CanvasDocument, timeline: Timeline | null): CanvasDocument {
  if (timeline) return { ...body, timeline };
  if (body.timeline === undefined || timelineOf(body.timeline) === null) return body;
  const { timeline: _gone, ...rest } = body;
  return rest as CanvasDocument;
}

const objects = (list: Json | undefined): JsonObject[] =>
  (Array.isArray(list) ? list : []).filter((n): n is JsonObject => typeof n === "object" && n !== null && !Array.isArray(n));
const storedNodes = (d: CanvasDocument): JsonObject[] => objects(d.nodes);

// The stored nodes name their tasks: a node on its way to a result
// ("generating" from this page or another, "loading" from the assistant's
// card or an outside agent) is followed as soon as the board reads it,
// whoever started it, so its progress shows with the queue closed. A node
// still generating without a task names its operation: the task it got (if
// the request arrived) is followed again.
function followStoredOperations(core: BoardCore, d: CanvasDocument) {
  for (const n of storedNodes(d)) {
    const m = metadataOf(n);
    const op = m.clientOperationId;
    const nodeId = typeof n.id === "string" ? n.id : "";
    const taskId = typeof m.taskId === "string" ? m.taskId : "";
    // A node the backend marked as failed shows its task's outcome, so
    // the way on from it is offered after a reload too. Each move of the
    // revision reads it again (its outcome may have moved on since).
    if (m.status === "error" && taskId) {
      core.tasks.readAgain(taskId, nodeId);
      continue;
    }
    if ((m.status === "generating" || m.status === "loading") && taskId) {
      core.tasks.follow(taskId, nodeId);
      continue;
    }
    if (m.status !== "generating" || typeof op !== "string" || core.answeredOps.has(op)) continue;
    tasks
      .byOperation(core.id, op)
      .then((t) => {
        core.answeredOps.add(op);
        core.tasks.add(t);
      })
      .catch(() => {
        // Not found: the request never arrived; a press sends it again.
      });
  }
}

// Stores one node of the stored document as `patch` makes it, reading the
// document again for each save the stored revision refuses; null when the
// node is gone or `patch` leaves it as it is.
async function patchStored(
  core: BoardCore,
  nodeId: string,
  patch: (meta: JsonObject) => JsonObject | null,
): Promise<{ latest: CanvasDocument; saved: CanvasDocument | null }> {
  let refusal: unknown = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    const latest = await canvases.load(core.id, core.session.signal);
    const list = Array.isArray(latest.nodes) ? latest.nodes : [];
    const at = list.findIndex((n) => typeof n === "object" && n !== null && !Array.isArray(n) && n.id === nodeId);
    if (at < 0) return { latest, saved: null };
    const target = list[at] as JsonObject;
    const next = patch(metadataOf(target));
    if (next === null) return { latest, saved: null };
    const patched: CanvasDocument = { ...latest, nodes: list.map((n, i) => (i === at ? { ...target, metadata: next } : n)) };
    try {
      const saved = await canvases.save(patched);
      return { latest, saved: { ...patched, revision: saved.revision, updatedAt: saved.updatedAt ?? null } };
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 409)) throw e;
      refusal = e;
    }
  }
  throw refusal;
}

// Links a node of the stored document to its task; answers the stored
// document afterwards.
export async function linkStored(core: BoardCore, nodeId: string, taskId: string): Promise<CanvasDocument> {
  const { latest, saved } = await patchStored(core, nodeId, (meta) =>
    meta.taskId === taskId ? null : { ...meta, taskId, status: "generating" },
  );
  return saved ?? latest;
}

// A node whose task was cancelled is stored as cancelled, not left
// "generating": the stored document says what became of the node. The
// change goes into the stored document as it is now, so no unsaved edit
// of the board rides along; a board without edits then shows it, one
// with edits is offered it.
async function markCancelled(core: BoardCore, nodeId: string, taskId: string) {
  try {
    const { saved } = await patchStored(core, nodeId, (meta) =>
      meta.taskId !== taskId || meta.status !== "generating" ? null : { ...meta, status: "cancelled", taskStatus: "cancelled" },
    );
    if (saved) core.get().noteRevision(saved.revision);
  } catch (e) {
    // Three refusals in a row: tried again at the next change.
    if (!(e instanceof ApiError && e.status === 409)) throw e;
  }
}

export function storeCancelled(core: BoardCore) {
  const d = core.get().doc;
  if (!d) return;
  const waiting = new Map<string, string>();
  for (const n of storedNodes(d)) {
    if (typeof n.id !== "string") continue;
    const m = metadataOf(n);
    if (m.status === "generating" && typeof m.taskId === "string" && m.taskId) waiting.set(m.taskId, n.id);
  }
  if (waiting.size === 0) return;
  for (const t of core.tasks.tasks()) {
    const nodeId = waiting.get(t.id);
    if (!nodeId || t.status !== "cancelled" || core.marking.has(t.id)) continue;
    core.marking.add(t.id);
    markCancelled(core, nodeId, t.id)
      .catch(() => {
        // Tried again at the next change of the tasks or the board.
      })
      .finally(() => core.marking.delete(t.id));
  }
}

export function followStored(core: BoardCore, d: CanvasDocument) {
  followStoredOperations(core, d);
  storeCancelled(core);
}

// The document replaces the board, with a fresh edit history.
export function show(core: BoardCore, d: CanvasDocument) {
  const f = core.flowOf(d);
  // A reload keeps what was selected, so an open generation form stays.
  const picked = new Set(core.get().nodes.filter((n) => n.selected).map((n) => n.id));
  core.history.reset();
  core.change({
    doc: d,
    nodes: picked.size === 0 ? f.nodes : f.nodes.map((n) => (picked.has(n.id) ? { ...n, selected: true } : n)),
    edges: f.edges,
    timeline: timelineOf(d.timeline),
    conflict: "",
    clashed: false,
    error: "",
    minZoom: kMinZoom,
    loadKey: core.get().loadKey + 1,
    viewport: viewportOf(d),
  });
  // What these read and store does not change the frame that shows the
  // opened board, so the first document waits for that frame.
  if (core.boardShown) followStored(core, d);
}

// The stored form of each node and join of the board, one per board
// object, so the steps of the edit history that share a node share its
// merge too.
const nodeDocs = new WeakMap<FlowNode, JsonObject>();
const edgeDocs = new WeakMap<FlowEdge, JsonObject>();

function formOf<T extends object>(forms: WeakMap<T, JsonObject>, v: T, make: (v: T) => JsonObject): JsonObject {
  let d = forms.get(v);
  if (!d) {
    d = make(v);
    forms.set(v, d);
  }
  return d;
}

// A node that came from the server keeps what the board knows of the one
// it replaces: whether it is selected, and its measure (so it is not laid
// out again; the renderer measures it anew as its content changes).
function carried(n: FlowNode, was: FlowNode): FlowNode {
  const selected = was.selected ?? false;
  if (!was.measured) return (n.selected ?? false) === selected ? n : { ...n, selected };
  const { handles: _guess, ...rest } = n;
  return was.handles === undefined ? { ...rest, selected, measured: was.measured } : { ...n, selected, measured: was.measured };
}

// A newer stored version laid over the board the user has been editing
// since `doc` (a result bound into its node, a node marked cancelled,
// another writer's save): what only the server changed comes in, the
// user's unsaved edits stay unsaved on top of it, and every step of the
// edit history gets the server's change too, so a step back undoes only
// the user's. False, and nothing changes, when the user changed a value
// the server changed too: that is the user's to settle.
export function mergeStored(core: BoardCore, latest: CanvasDocument): boolean {
  const s = core.get();
  const doc = s.doc;
  if (!doc) return false;
  const base = { nodes: storedNodes(doc), connections: objects(doc.connections), timeline: timelineOf(doc.timeline) };
  const theirs = { nodes: storedNodes(latest), connections: objects(latest.connections), timeline: timelineOf(latest.timeline) };
  const nodeMemo: MergeMemo = new Map();
  const edgeMemo: MergeMemo = new Map();
  // Each merged entity's board object: the board's own where it stays as
  // the board had it, else one made once for all the steps.
  const boardNodes = new Map<JsonObject, FlowNode>();
  const boardEdges = new Map<JsonObject, FlowEdge>();
  const nodeOf = (d: JsonObject): FlowNode[] => {
    let n = boardNodes.get(d);
    if (!n) {
      n = toFlow([d], [], s.kinds).nodes[0];
      if (!n) return [];
      boardNodes.set(d, n);
    }
    return [n];
  };
  const edgeOf = (d: JsonObject): FlowEdge[] => {
    let e = boardEdges.get(d);
    if (!e) {
      e = toFlow([], [d], s.kinds).edges[0];
      if (!e) return [];
      boardEdges.set(d, e);
    }
    return [e];
  };
  const over = (step: BoardShape): { shape: BoardShape; clash: boolean } => {
    let clash = false;
    const clashed = () => {
      clash = true;
    };
    const mineNodes = step.nodes.map((n) => {
      const d = formOf(nodeDocs, n, nodeDoc);
      boardNodes.set(d, n);
      return d;
    });
    const mineEdges = step.edges.map((e) => {
      const d = formOf(edgeDocs, e, edgeDoc);
      boardEdges.set(d, e);
      return d;
    });
    const nodes = mergeList(base.nodes, mineNodes, theirs.nodes, clashed, nodeMemo).flatMap(nodeOf);
    const edges = mergeList(base.connections, mineEdges, theirs.connections, clashed, edgeMemo).flatMap(edgeOf);
    const timeline = mergeJson(base.timeline, step.timeline, theirs.timeline);
    if (timeline.clash) clash = true;
    const kept = timeline.value === step.timeline ? step.timeline : timelineOf(timeline.value ?? undefined);
    return { shape: { nodes, edges, timeline: kept }, clash };
  };
  const now = over({ nodes: s.nodes, edges: s.edges, timeline: s.timeline });
  if (now.clash) return false;
  const nodesBefore = new Map(s.nodes.map((n) => [n.id, n]));
  const edgesBefore = new Map(s.edges.map((e) => [e.id, e]));
  const nodes = now.shape.nodes.map((n) => {
    const was = nodesBefore.get(n.id);
    if (!was || was === n) return n;
    core.serverChanged.set(n.id, Date.now());
    return carried(n, was);
  });
  const edges = now.shape.edges.map((e) => {
    const was = edgesBefore.get(e.id);
    return !was || was === e || (was.selected ?? false) === (e.selected ?? false) ? e : { ...e, selected: was.selected };
  });
  core.history.rebase((step) => over(step).shape);
  core.change({ doc: latest, nodes, edges, timeline: now.shape.timeline, conflict: "", clashed: false });
  if (core.boardShown) followStored(core, latest);
  return true;
}

// The stored document after a server write replaces the board as one
// step: a step back restores the board as it was, to be saved again.
export function adopt(core: BoardCore, latest: CanvasDocument) {
  const f = core.flowOf(latest);
  const picked = new Set(core.get().nodes.filter((n) => n.selected).map((n) => n.id));
  core.record();
  core.history.markClean();
  core.change({
    doc: latest,
    nodes: f.nodes.map((n) => (picked.has(n.id) ? { ...n, selected: true } : n)),
    edges: f.edges,
    timeline: timelineOf(latest.timeline),
    conflict: "",
    error: "",
  });
}

// The page's words for a newer stored version that changed what the
// user's unsaved edits changed too.
export const kClashWords = "画布已有新版本，改动了你也修改过的内容；你的修改仍在画布上";

// A store refused because of such a version.
export class ClashError extends Error {
  constructor() {
    super(kClashWords);
  }
}

// Brings a newer stored version into the board (`mergeStored`):
// "current" when there is none, "merged", or "clash" when the user's
// edits and it changed the same value (the board stays, the newer
// revision is noted and offered).
export async function catchUp(core: BoardCore): Promise<"current" | "merged" | "clash"> {
  const doc = core.get().doc;
  if (!doc) return "current";
  const latest = await canvases.load(core.id, core.session.signal);
  const now = core.get().doc;
  if (!now || typeof latest.revision !== "number" || latest.revision <= (now.revision ?? 0)) return "current";
  if (mergeStored(core, latest)) return "merged";
  core.clashAt = Math.max(core.clashAt, latest.revision);
  core.set({ clashed: true, latestRevision: Math.max(core.get().latestRevision, latest.revision) });
  return "clash";
}

// How many newer versions one store merges in before it gives up.
const kMergeTries = 4;

// Stores the board as `change` makes it at the stored revision; a newer
// stored version met on the way (a result bound meanwhile) is merged into
// the board and the store made again over it, so no write of another
// refuses the user's. `apply` takes the stored board in, in the same turn
// as the answer, with the count of edits the body was made at. Run it
// inside the store's `exclusive`. A clash throws `ClashError`, any other
// refusal its own error.
export async function storeBoard(
  core: BoardCore,
  change: (board: BoardShape) => BoardShape,
  apply: (stored: CanvasDocument, editsAt: number) => void,
): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    const s = core.get();
    const doc = s.doc;
    if (!doc) throw new Error("画布尚未读取");
    const editsAt = core.edits;
    const shape = change({ nodes: s.nodes, edges: s.edges, timeline: s.timeline });
    const body = withTimeline({ ...doc, ...fromFlow(shape.nodes, shape.edges), revision: doc.revision }, shape.timeline);
    try {
      const saved = await canvases.save(body);
      apply({ ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null }, editsAt);
      return;
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 409) || attempt + 1 >= kMergeTries) throw e;
      const caught = await catchUp(core);
      if (caught === "clash") throw new ClashError();
      // A refusal that no newer version explains (the canvas's assets changed).
      if (caught === "current") throw e;
    }
  }
}
