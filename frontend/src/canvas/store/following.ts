// The stored document and the board: a document read replaces the board
// (`show`, or `adopt` as one step after a server write), and what the
// stored nodes say is followed (the tasks of nodes still generating or
// failed, the nodes of cancelled tasks stored as cancelled).
import type { Viewport } from "@xyflow/react";
import { ApiError, canvases, tasks, type CanvasDocument, type JsonObject } from "../../api";
import type { FlowNode } from "../graph";
import { metadataOf } from "../types/module";
import { timelineOf, type Timeline } from "../../timeline/model";
import type { BoardCore } from "./core";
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

const storedNodes = (d: CanvasDocument): JsonObject[] =>
  (Array.isArray(d.nodes) ? d.nodes : []).filter((n): n is JsonObject => typeof n === "object" && n !== null && !Array.isArray(n));

// After a reload a node still marked as generating names its operation:
// the task it got (if the request arrived) is followed again.
function followStoredOperations(core: BoardCore, d: CanvasDocument) {
  for (const n of storedNodes(d)) {
    const m = metadataOf(n);
    const op = m.clientOperationId;
    // A node the backend marked as failed shows its task's outcome, so
    // the way on from it is offered after a reload too. Each move of the
    // revision reads it again (its outcome may have moved on since), but
    // not while a live session's read of it is still on its way.
    if (m.status === "error" && typeof m.taskId === "string" && m.taskId) {
      const taskId = m.taskId;
      if (core.failedReads.get(taskId)?.aborted === false) continue;
      const signal = core.session.signal;
      core.failedReads.set(taskId, signal);
      const done = () => {
        if (core.failedReads.get(taskId) === signal) core.failedReads.delete(taskId);
      };
      tasks
        .get(taskId, signal)
        .then((t) => {
          done();
          core.tasks.add(t);
        })
        .catch(() => {
          // The node keeps the failure text it was given.
          done();
        });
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
    error: "",
    minZoom: kMinZoom,
    loadKey: core.get().loadKey + 1,
    viewport: viewportOf(d),
  });
  // What these read and store does not change the frame that shows the
  // opened board, so the first document waits for that frame.
  if (core.boardShown) followStored(core, d);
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
