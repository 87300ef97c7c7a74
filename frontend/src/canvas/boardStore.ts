// The open canvas's one store: the document as last read or stored (its
// revision is what a save is made at), the board drawn from it, the edit
// history since the load, and what the page says about them (the unsaved
// mark, a refused save, the draft kept beside a newer version). Every
// action goes through here, so undo, the unsaved mark and the conflict
// path read the same state; the shape is the one of React Flow's own
// examples (nodes, edges and their change handlers in a zustand store).
//
// A store belongs to one editor of one canvas. Reads it starts run under
// the open session (`open`), which the editor ends when it goes.
import {
  addEdge,
  applyEdgeChanges,
  applyNodeChanges,
  type Connection,
  type EdgeChange,
  type NodeChange,
  type Viewport,
} from "@xyflow/react";
import { createStore, type StoreApi } from "zustand/vanilla";
import { ApiError, canvases, errorText, newId, tasks, type CanvasDocument, type JsonObject, type TaskView } from "../api";
import { EditHistory } from "./editHistory";
import { newOperationId, taskRequest } from "./generation";
import type { GenerationAsk } from "./GenerationPanel";
import { docNodeType, fromFlow, nodeBox, toFlow, withoutGuesses, type Box, type FlowEdge, type FlowNode } from "./graph";
import { canConnect, inputLimit, joinRefusal, kNoNodeTypes, type NodeTypeTable } from "./nodeTypes";
import { placeNode, type Point, type Size } from "./placement";
import { withFrameMoves } from "./frames";
import { moduleOf } from "./types";
import type { TaskStore } from "./taskStore";
import { timelineOf, type Timeline } from "../timeline/model";

export const kMinZoom = 0.05;

export interface BoardShape {
  nodes: FlowNode[];
  edges: FlowEdge[];
  // The canvas's timeline; null while the document has none.
  timeline: Timeline | null;
}

export interface BoardState extends BoardShape {
  doc: CanvasDocument | null;
  // The first load's refusal; the page shows it instead of a board.
  loadError: string;
  // Each load draws the board anew at the stored viewport.
  loadKey: number;
  viewport: Viewport | undefined;
  // From the edit history, after every change.
  dirty: boolean;
  canUndo: boolean;
  canRedo: boolean;
  // A save the stored revision refused: its text; "" without one.
  conflict: string;
  // The user's draft after they loaded a newer version over it: kept
  // beside the board until they bring it back or let it go.
  keptDraft: BoardShape | null;
  error: string;
  saving: boolean;
  submitting: boolean;
  generateError: string;
  // The newest stored revision the canvas's feed reported.
  latestRevision: number;
  minZoom: number;
  nodeTypes: NodeTypeTable;
  queueOpen: boolean;
  // The registry's text for the last join the user tried that it refuses;
  // "" once the next join is made or the notice is closed.
  joinRefusal: string;

  open: () => () => void;
  // The editor's word that the opened board's first frame is painted.
  shown: () => void;
  setQueueOpen: (open: boolean) => void;
  setNodeTypes: (table: NodeTypeTable) => void;
  onNodesChange: (changes: NodeChange<FlowNode>[]) => void;
  onEdgesChange: (changes: EdgeChange<FlowEdge>[]) => void;
  isValidConnection: (c: Connection | FlowEdge) => boolean;
  onConnect: (c: Connection) => void;
  // A join dropped on a node that does not take it: says why.
  refuseJoin: (sourceId: string, targetId: string) => void;
  // `run` names the field edited: changes of one field of one node in a
  // row are one step; "" makes the change a step of its own.
  editNode: (nodeId: string, metadata: JsonObject, run?: string) => void;
  // Nodes and their joins added as one step, with an edit of one node's
  // metadata (the node that asked for them).
  addJoined: (nodes: JsonObject[], connections: JsonObject[], edit?: { nodeId: string; metadata: JsonObject }) => void;
  // A finished timeline gesture: one step, then one save.
  editTimeline: (next: Timeline) => void;
  // A write the server makes of the stored canvas (a storyboard's rows, a
  // preparation): the board's own edits are saved first, `run` writes at
  // the stored revision, and the canvas read afterwards replaces the board
  // as one step that a step back undoes (saved like any edit). A refusal
  // is thrown in the system's words and changes nothing.
  serverWrite: (run: (revision: number) => Promise<unknown>) => Promise<void>;
  // Places the node in `where.view` free of the others (`placement.ts`)
  // and answers the part of the board that shows it.
  addNode: (raw: JsonObject, where: NewNodePlace) => Box;
  deleteSelection: () => void;
  step: (back: boolean) => void;
  save: () => Promise<void>;
  generate: (ask: GenerationAsk) => Promise<void>;
  // Tasks of a node's own action whose results land in new nodes beside
  // it (an upscale's): see `ResultTasks`.
  startResultTasks: (ask: ResultTasks) => Promise<void>;
  loadLatest: () => Promise<void>;
  followNewer: () => void;
  noteRevision: (revision: number) => void;
  restoreDraft: () => void;
  dropDraft: () => void;
  widenZoom: (zoom: number) => void;
  pick: (nodeId: string, additive: boolean) => void;
  unpickAll: () => void;
}

export type BoardStore = StoreApi<BoardState>;

// New nodes to the right of `fromNodeId`, each joined from it and holding
// the result of one task: the nodes are placed and stored with their
// operations before any request (so a reload finds the tasks and each
// result has its node to land in), then `create` makes each node's task,
// and each node is stored linked to it. `metadata` is the acting node's
// own, stored in the same save. Like a generation, the start drops the
// edit history: a step back past it would lose a task's node. A refusal
// of a request is thrown in the system's words; the nodes of the requests
// already made stay.
export interface ResultTasks {
  fromNodeId: string;
  metadata?: JsonObject;
  results: { raw: JsonObject; size: Size }[];
  create: (nodeId: string, operationId: string, index: number) => Promise<TaskView>;
}

// The part of the board in view, the box the new node will be drawn with,
// and where the user wants it (a drop), if anywhere.
export interface NewNodePlace {
  view: Box;
  size: Size;
  near?: Point;
}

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

function metadataOf(raw: JsonObject): JsonObject {
  const m = raw.metadata;
  return typeof m === "object" && m !== null && !Array.isArray(m) ? m : {};
}

// A board brought back from a step keeps what the page has measured of
// the nodes still drawn, so they are not laid out again.
function restored(step: BoardShape, current: FlowNode[]): FlowNode[] {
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
function withTimeline(body: CanvasDocument, timeline: Timeline | null): CanvasDocument {
  if (timeline) return { ...body, timeline };
  if (body.timeline === undefined || timelineOf(body.timeline) === null) return body;
  const { timeline: _gone, ...rest } = body;
  return rest as CanvasDocument;
}

export function createBoardStore(id: string, taskStore: TaskStore): BoardStore {
  const history = new EditHistory<BoardShape>();
  // Counts every change of the board, so a save knows whether edits came
  // in while it was on its way.
  let edits = 0;
  let session = new AbortController();
  let reloading = false;
  // Server writes on their way: steps wait for them to land.
  let writing = 0;
  // A client operation id is kept with its node from the save before the
  // request until the answer arrives; the ones already answered here are
  // never sent again, so a new press makes a new task.
  const pendingOps = new Map<string, string>();
  const answeredOps = new Set<string>();
  // The failed tasks of stored nodes being read, with the reading session.
  const failedReads = new Map<string, AbortSignal>();
  const inFlight = new Set<string>();
  // Whether the editor has painted the board once (`shown`).
  let boardShown = false;
  // A save asked for while another was on its way.
  let saveAgain = false;
  // The canvas read ahead of the editor, taken as the store is made: a
  // document already in is the store's first board, so the editor's first
  // render draws it; one on its way is what the open waits for.
  let ahead = canvases.takeAhead(id);
  let showFirst: (d: CanvasDocument) => void = () => {};

  const made = createStore<BoardState>()((set, get, store) => {
    const marks = () => ({ dirty: history.dirty(), canUndo: history.canUndo(), canRedo: history.canRedo() });
    // Every edit of the user's goes through here first: the board it
    // changes from becomes an undo step.
    const record = (key = "") => {
      const { nodes, edges, timeline } = get();
      history.record({ nodes, edges, timeline }, key);
      edits += 1;
    };
    // A change that removes or adds is one step with the removal of the
    // node's edges, which the board reports in a second call of the turn.
    const recordRun = () => {
      record("remove");
      queueMicrotask(() => history.endRun());
    };
    const change = (partial: Partial<BoardState>) => set({ ...partial, ...marks() });

    // After a reload a node still marked as generating names its
    // operation: the task it got (if the request arrived) is followed again.
    const followStoredOperations = (d: CanvasDocument) => {
      for (const n of Array.isArray(d.nodes) ? d.nodes : []) {
        if (typeof n !== "object" || n === null || Array.isArray(n)) continue;
        const m = metadataOf(n);
        const op = m.clientOperationId;
        // A node the backend marked as failed shows its task's outcome, so
        // the way on from it is offered after a reload too. Each move of the
        // revision reads it again (its outcome may have moved on since), but
        // not while a live session's read of it is still on its way.
        if (m.status === "error" && typeof m.taskId === "string" && m.taskId) {
          const taskId = m.taskId;
          if (failedReads.get(taskId)?.aborted === false) continue;
          const signal = session.signal;
          failedReads.set(taskId, signal);
          const done = () => {
            if (failedReads.get(taskId) === signal) failedReads.delete(taskId);
          };
          tasks
            .get(taskId, signal)
            .then((t) => {
              done();
              taskStore.add(t);
            })
            .catch(() => {
              // The node keeps the failure text it was given.
              done();
            });
          continue;
        }
        if (m.status !== "generating" || typeof op !== "string" || answeredOps.has(op)) continue;
        tasks
          .byOperation(id, op)
          .then((t) => {
            answeredOps.add(op);
            taskStore.add(t);
          })
          .catch(() => {
            // Not found: the request never arrived; a press sends it again.
          });
      }
    };

    const show = (d: CanvasDocument) => {
      const f = toFlow(Array.isArray(d.nodes) ? d.nodes : [], Array.isArray(d.connections) ? d.connections : []);
      // A reload keeps what was selected, so an open generation form stays.
      const picked = new Set(get().nodes.filter((n) => n.selected).map((n) => n.id));
      history.reset();
      change({
        doc: d,
        nodes: picked.size === 0 ? f.nodes : f.nodes.map((n) => (picked.has(n.id) ? { ...n, selected: true } : n)),
        edges: f.edges,
        timeline: timelineOf(d.timeline),
        conflict: "",
        error: "",
        minZoom: kMinZoom,
        loadKey: get().loadKey + 1,
        viewport: viewportOf(d),
      });
      // What these read and store does not change the frame that shows
      // the opened board, so the first document waits for that frame.
      if (boardShown) followStored(d);
    };
    showFirst = show;

    // Links a node of the stored document to its task, reading the
    // document again for each save the stored revision refuses.
    const linkStored = async (nodeId: string, taskId: string): Promise<CanvasDocument> => {
      let refusal: unknown = null;
      for (let attempt = 0; attempt < 3; attempt++) {
        const latest = await canvases.load(id, session.signal);
        const list = Array.isArray(latest.nodes) ? latest.nodes : [];
        const at = list.findIndex((n) => typeof n === "object" && n !== null && !Array.isArray(n) && n.id === nodeId);
        if (at < 0) return latest;
        const target = list[at] as JsonObject;
        const meta = metadataOf(target);
        if (meta.taskId === taskId) return latest;
        const patched: CanvasDocument = {
          ...latest,
          nodes: list.map((n, i) => (i === at ? { ...target, metadata: { ...meta, taskId, status: "generating" } } : n)),
        };
        try {
          const saved = await canvases.save(patched);
          return { ...patched, revision: saved.revision, updatedAt: saved.updatedAt ?? null };
        } catch (e) {
          if (!(e instanceof ApiError && e.status === 409)) throw e;
          refusal = e;
        }
      }
      throw refusal;
    };

    // A node whose task was cancelled is stored as cancelled, not left
    // "generating": the stored document says what became of the node. The
    // change goes into the stored document as it is now (read again for
    // each refused save), so no unsaved edit of the board rides along; a
    // board without edits then shows it, one with edits is offered it.
    const marking = new Set<string>();
    const markCancelled = async (nodeId: string, taskId: string) => {
      for (let attempt = 0; attempt < 3; attempt++) {
        const latest = await canvases.load(id, session.signal);
        const list = Array.isArray(latest.nodes) ? latest.nodes : [];
        const at = list.findIndex((n) => typeof n === "object" && n !== null && !Array.isArray(n) && n.id === nodeId);
        if (at < 0) return;
        const target = list[at] as JsonObject;
        const meta = metadataOf(target);
        if (meta.taskId !== taskId || meta.status !== "generating") return;
        const patched: CanvasDocument = {
          ...latest,
          nodes: list.map((n, i) => (i === at ? { ...target, metadata: { ...meta, status: "cancelled", taskStatus: "cancelled" } } : n)),
        };
        try {
          const saved = await canvases.save(patched);
          get().noteRevision(saved.revision);
          return;
        } catch (e) {
          if (!(e instanceof ApiError && e.status === 409)) throw e;
        }
      }
    };
    const storeCancelled = () => {
      const d = get().doc;
      if (!d) return;
      const waiting = new Map<string, string>();
      for (const n of Array.isArray(d.nodes) ? d.nodes : []) {
        if (typeof n !== "object" || n === null || Array.isArray(n) || typeof n.id !== "string") continue;
        const m = metadataOf(n);
        if (m.status === "generating" && typeof m.taskId === "string" && m.taskId) waiting.set(m.taskId, n.id);
      }
      if (waiting.size === 0) return;
      for (const t of taskStore.tasks()) {
        const nodeId = waiting.get(t.id);
        if (!nodeId || t.status !== "cancelled" || marking.has(t.id)) continue;
        marking.add(t.id);
        markCancelled(nodeId, t.id)
          .catch(() => {
            // Tried again at the next change of the tasks or the board.
          })
          .finally(() => marking.delete(t.id));
      }
    };

    const followStored = (d: CanvasDocument) => {
      followStoredOperations(d);
      storeCancelled();
    };

    // The stored document after a server write replaces the board as one
    // step: a step back restores the board as it was, to be saved again.
    const adopt = (latest: CanvasDocument) => {
      const f = toFlow(Array.isArray(latest.nodes) ? latest.nodes : [], Array.isArray(latest.connections) ? latest.connections : []);
      const picked = new Set(get().nodes.filter((n) => n.selected).map((n) => n.id));
      record();
      history.markClean();
      change({
        doc: latest,
        nodes: f.nodes.map((n) => (picked.has(n.id) ? { ...n, selected: true } : n)),
        edges: f.edges,
        timeline: timelineOf(latest.timeline),
        conflict: "",
        error: "",
      });
    };

    const withNodeMetadata = (nodes: FlowNode[], nodeId: string, more: (m: JsonObject) => JsonObject) =>
      nodes.map((n) =>
        n.id === nodeId ? { ...n, data: { ...n.data, raw: { ...n.data.raw, metadata: more(metadataOf(n.data.raw)) } } } : n,
      );

    return {
      doc: null,
      nodes: [],
      edges: [],
      timeline: null,
      loadError: "",
      loadKey: 0,
      viewport: undefined,
      dirty: false,
      canUndo: false,
      canRedo: false,
      conflict: "",
      keptDraft: null,
      error: "",
      saving: false,
      submitting: false,
      generateError: "",
      latestRevision: 0,
      minZoom: kMinZoom,
      nodeTypes: kNoNodeTypes,
      queueOpen: false,
      joinRefusal: "",

      // Starts a session and reads the canvas; the answer lands only while
      // the session lasts, and while it lasts a newer stored revision is
      // followed whenever the board allows. Returns its end.
      open: () => {
        session.abort();
        const mine = new AbortController();
        session = mine;
        const waiting = ahead;
        ahead = null;
        if (get().doc === null) {
          (waiting?.answer ?? canvases.load(id, mine.signal))
            .then((d) => {
              if (!mine.signal.aborted) show(d);
            })
            .catch((e) => {
              if (mine.signal.aborted) return;
              set({ loadError: e instanceof ApiError && e.status === 404 ? "画布不存在或已被删除" : errorText(e) });
            });
        }
        const unfollow = store.subscribe(() => get().followNewer());
        const unwatch = taskStore.subscribe(storeCancelled);
        return () => {
          unfollow();
          unwatch();
          mine.abort();
        };
      },

      shown: () => {
        if (boardShown) return;
        boardShown = true;
        const d = get().doc;
        if (d) followStored(d);
      },

      setQueueOpen: (open) => set({ queueOpen: open }),

      setNodeTypes: (table) => set({ nodeTypes: table }),

      onNodesChange: (given) => {
        const changes = withFrameMoves(given, get().nodes);
        const dragging = new Set(get().nodes.filter((n) => n.dragging).map((n) => n.id));
        const moves = changes.filter((c) => c.type === "position" && c.position !== undefined);
        // A drag is one step, from where the nodes were when it began; a
        // move outside a drag (the arrow keys) is a step of its own.
        if (moves.some((c) => c.type === "position" && c.dragging === true && !dragging.has(c.id))) record("drag");
        else if (moves.some((c) => c.type === "position" && !c.dragging && !dragging.has(c.id))) record();
        if (changes.some((c) => c.type === "remove" || c.type === "add")) recordRun();
        if (changes.some((c) => c.type === "position" && c.dragging === false)) history.endRun();
        const measured = new Set<string>();
        for (const c of changes) if (c.type === "dimensions") measured.add(c.id);
        change({ nodes: withoutGuesses(applyNodeChanges(changes, get().nodes), measured) });
      },

      onEdgesChange: (changes) => {
        if (changes.some((c) => c.type === "remove" || c.type === "add")) recordRun();
        change({ edges: applyEdgeChanges(changes, get().edges) });
      },

      isValidConnection: (c) => {
        if (!c.source || !c.target || c.source === c.target) return false;
        const { nodes, edges, nodeTypes } = get();
        const s = nodes.find((n) => n.id === c.source);
        const t = nodes.find((n) => n.id === c.target);
        if (!s || !t) return false;
        const target = docNodeType(t.data.raw);
        const source = docNodeType(s.data.raw);
        const taken = nodeTypes.get(source)?.canSource === true && (moduleOf(target).takes ?? []).includes(source);
        if (!canConnect(nodeTypes, source, target) && !taken) return false;
        const limit = inputLimit(nodeTypes, target);
        return limit === 0 || edges.filter((e) => e.target === t.id).length < limit;
      },

      onConnect: (c) => {
        if (!get().isValidConnection(c)) return;
        set({ joinRefusal: "" });
        record();
        change({ edges: addEdge({ ...c, id: newId(), data: { raw: {} } }, get().edges) });
      },

      refuseJoin: (sourceId, targetId) => {
        const { nodes, nodeTypes } = get();
        const s = nodes.find((n) => n.id === sourceId);
        const t = nodes.find((n) => n.id === targetId);
        if (!s || !t || s.id === t.id) return;
        const text = joinRefusal(nodeTypes, docNodeType(s.data.raw), docNodeType(t.data.raw));
        const limit = inputLimit(nodeTypes, docNodeType(t.data.raw));
        set({ joinRefusal: text || (limit > 0 ? `最多连接 ${limit} 个输入` : "") });
      },

      editNode: (nodeId, metadata, run) => {
        record(run === undefined ? `edit:${nodeId}` : run === "" ? "" : `edit:${nodeId}:${run}`);
        change({
          nodes: get().nodes.map((n) => (n.id === nodeId ? { ...n, data: { raw: { ...n.data.raw, metadata } } } : n)),
        });
      },

      addJoined: (added, connections, edit) => {
        const f = toFlow(added, connections);
        record();
        const nodes = [...get().nodes, ...f.nodes].map((n) =>
          edit && n.id === edit.nodeId ? { ...n, data: { ...n.data, raw: { ...n.data.raw, metadata: edit.metadata } } } : n,
        );
        change({ nodes, edges: [...get().edges, ...f.edges] });
      },

      editTimeline: (next) => {
        record();
        change({ timeline: next });
        void get().save();
      },

      serverWrite: async (run) => {
        if (get().dirty) await get().save();
        const { doc, dirty, conflict } = get();
        if (!doc) return;
        if (dirty) throw new Error(conflict || get().error || "画布尚未保存");
        const editsBefore = edits;
        writing += 1;
        try {
          await run(doc.revision);
          const latest = await canvases.load(id, session.signal);
          // An edit made while the write was on its way stays on the board;
          // the newer version is offered beside it.
          if (edits !== editsBefore) {
            get().noteRevision(latest.revision);
            return;
          }
          adopt(latest);
        } finally {
          writing -= 1;
        }
      },

      addNode: (raw, where) => {
        const { position, view } = placeNode(where.view, where.size, get().nodes.map(nodeBox), where.near);
        const now = new Date().toISOString();
        const full: JsonObject = { ...raw, id: newId(), position: { x: position.x, y: position.y }, createdAt: now, updatedAt: now };
        record();
        change({ nodes: [...get().nodes, ...toFlow([full], []).nodes] });
        return view;
      },

      deleteSelection: () => {
        const { nodes, edges } = get();
        const gone = new Set(nodes.filter((n) => n.selected).map((n) => n.id));
        const edgesLeft = edges.filter((e) => !e.selected && !gone.has(e.source) && !gone.has(e.target));
        if (gone.size === 0 && edgesLeft.length === edges.length) return;
        record();
        change({ nodes: nodes.filter((n) => !gone.has(n.id)), edges: edgesLeft });
      },

      step: (back) => {
        if (writing > 0) return;
        const current = { nodes: get().nodes, edges: get().edges, timeline: get().timeline };
        const to = back ? history.undo(current) : history.redo(current);
        if (!to) return;
        edits += 1;
        change({ nodes: restored(to, current.nodes), edges: to.edges, timeline: to.timeline });
      },

      save: async () => {
        const { doc, saving, nodes, edges, timeline } = get();
        if (!doc) return;
        if (saving) {
          // Asked again while one is on its way: the edits after it go
          // in the next, once this one is answered.
          saveAgain = true;
          return;
        }
        saveAgain = false;
        set({ saving: true, error: "" });
        const body = withTimeline({ ...doc, ...fromFlow(nodes, edges), revision: doc.revision }, timeline);
        const editsSent = edits;
        try {
          const saved = await canvases.save(body);
          // Edits made while the save was on its way are not in it.
          if (edits === editsSent) history.markClean();
          change({
            doc: { ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null },
            conflict: "",
          });
        } catch (e) {
          // The draft stays on the board whatever the answer was.
          saveAgain = false;
          if (e instanceof ApiError && e.status === 409) set({ conflict: e.message });
          else set({ error: errorText(e) });
        } finally {
          set({ saving: false });
        }
        if (saveAgain && get().dirty) void get().save();
      },

      generate: async (ask) => {
        const { doc } = get();
        if (!doc || inFlight.has(ask.nodeId)) return;
        const target = get().nodes.find((n) => n.id === ask.nodeId);
        if (!target) return;
        inFlight.add(ask.nodeId);
        set({ submitting: true, generateError: "" });
        try {
          const metadata = metadataOf(target.data.raw);
          // The stored operation is sent again only while nothing says its
          // request got an answer: a node that shows a task, or one whose
          // task ended, asks for a new generation with a new operation.
          const stored =
            typeof metadata.clientOperationId === "string" && metadata.status === "generating" && !metadata.taskId
              ? metadata.clientOperationId
              : "";
          let op = pendingOps.get(ask.nodeId);
          if (!op) op = stored && !answeredOps.has(stored) ? stored : newOperationId();
          pendingOps.set(ask.nodeId, op);
          // The node is stored with its operation before the request, so a
          // reload finds the task and the result has a node to land in.
          const operation = op;
          const mark = (nodes: FlowNode[]) =>
            withNodeMetadata(nodes, ask.nodeId, (m) => ({ ...m, ...ask.draft, prompt: ask.prompt, clientOperationId: operation, status: "generating" }));
          const body = withTimeline({ ...doc, ...fromFlow(mark(get().nodes), get().edges), revision: doc.revision }, get().timeline);
          const saved = await canvases.save(body);
          // A step back past the operation's mark would lose the task's node.
          history.reset();
          change({
            nodes: mark(get().nodes),
            doc: { ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null },
            conflict: "",
          });
          const task = await tasks.create(
            taskRequest({ canvasId: id, nodeId: ask.nodeId, operationId: op, choice: ask.choice, prompt: ask.prompt, values: {}, parts: ask.parts }),
          );
          answeredOps.add(op);
          pendingOps.delete(ask.nodeId);
          taskStore.add(task);
          set({ queueOpen: true });
          // A result lands only in a node that shows its task: the link is
          // saved at once (the same answer on a replay links the same task).
          const linked = (nodes: FlowNode[]) =>
            withNodeMetadata(nodes, ask.nodeId, (m) => ({ ...m, taskId: task.id, status: "generating" }));
          const linkBody = { ...body, revision: saved.revision, ...fromFlow(linked(get().nodes), get().edges) };
          let relinked;
          try {
            relinked = await canvases.save(linkBody);
          } catch (e) {
            // Another result was bound into the canvas meanwhile. With no
            // edits of the user's own on the board, the link goes into the
            // stored document as it is now, which then replaces the board.
            if (!(e instanceof ApiError && e.status === 409) || get().dirty) throw e;
            show(await linkStored(ask.nodeId, task.id));
            return;
          }
          history.markClean();
          change({
            nodes: linked(get().nodes),
            doc: { ...linkBody, revision: relinked.revision, updatedAt: relinked.updatedAt ?? null },
          });
        } catch (e) {
          if (e instanceof ApiError && e.status === 409) set({ conflict: e.message });
          else set({ generateError: errorText(e) });
        } finally {
          inFlight.delete(ask.nodeId);
          set({ submitting: false });
        }
      },

      startResultTasks: async (ask) => {
        const { doc } = get();
        const from = get().nodes.find((n) => n.id === ask.fromNodeId);
        if (!doc || !from || inFlight.has(ask.fromNodeId)) return;
        inFlight.add(ask.fromNodeId);
        try {
          // Beside the acting node, top to bottom, clear of every other node.
          const box = nodeBox(from);
          const taken = get().nodes.map(nodeBox);
          const area = { x: box.x + box.width + 40, y: box.y - 40, width: 2400, height: 6000 };
          let next = { x: area.x + 40, y: box.y };
          const now = new Date().toISOString();
          const made = ask.results.map(({ raw, size }) => {
            const { position } = placeNode(area, size, taken, next);
            taken.push({ ...position, ...size });
            next = { x: position.x, y: position.y + size.height + 24 };
            const metadata = { ...metadataOf(raw), clientOperationId: newOperationId(), status: "generating" };
            return { ...raw, id: newId(), position: { x: position.x, y: position.y }, createdAt: now, updatedAt: now, metadata };
          });
          const flow = toFlow(made, []);
          const joins: FlowEdge[] = made.map((n) => ({
            id: newId(),
            source: ask.fromNodeId,
            target: n.id as string,
            sourceHandle: "out",
            targetHandle: "in",
            data: { raw: {} },
          }));
          const withActor = (nodes: FlowNode[]) =>
            ask.metadata ? withNodeMetadata(nodes, ask.fromNodeId, () => ask.metadata ?? {}) : nodes;
          const nodes = [...withActor(get().nodes), ...flow.nodes];
          const edges = [...get().edges, ...joins];
          const body = withTimeline({ ...doc, ...fromFlow(nodes, edges), revision: doc.revision }, get().timeline);
          const saved = await canvases.save(body);
          history.reset();
          change({ nodes, edges, doc: { ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null }, conflict: "" });
          const linked = new Map<string, string>();
          let refusal: unknown = null;
          for (const [i, n] of made.entries()) {
            const op = String(metadataOf(n).clientOperationId);
            try {
              const task = await ask.create(n.id as string, op, i);
              answeredOps.add(op);
              taskStore.add(task);
              linked.set(n.id as string, task.id);
            } catch (e) {
              refusal = e;
              break;
            }
          }
          if (linked.size > 0) {
            set({ queueOpen: true });
            const link = (list: FlowNode[]) =>
              list.map((n) => {
                const taskId = linked.get(n.id);
                return taskId ? { ...n, data: { raw: { ...n.data.raw, metadata: { ...metadataOf(n.data.raw), taskId, status: "generating" } } } } : n;
              });
            const current = get().doc ?? doc;
            const linkBody = withTimeline({ ...current, ...fromFlow(link(get().nodes), get().edges) }, get().timeline);
            try {
              const relinked = await canvases.save(linkBody);
              history.markClean();
              change({ nodes: link(get().nodes), doc: { ...linkBody, revision: relinked.revision, updatedAt: relinked.updatedAt ?? null } });
            } catch (e) {
              // A result was bound meanwhile: each link goes into the stored
              // document as it is now, which then replaces the board.
              if (!(e instanceof ApiError && e.status === 409) || get().dirty) throw e;
              let latest: CanvasDocument | null = null;
              for (const [nodeId, taskId] of linked) latest = await linkStored(nodeId, taskId);
              if (latest) show(latest);
            }
          }
          // The nodes whose request was refused are taken away again.
          const unsent = made.filter((n) => !linked.has(n.id as string)).map((n) => n.id as string);
          if (unsent.length > 0 && refusal) {
            const gone = new Set(unsent);
            change({ nodes: get().nodes.filter((n) => !gone.has(n.id)), edges: get().edges.filter((e) => !gone.has(e.target)) });
            await get().save();
            history.reset();
            change({});
          }
          if (refusal) throw refusal;
        } finally {
          inFlight.delete(ask.fromNodeId);
        }
      },

      // The newer version replaces the board; unsaved edits stay beside it.
      loadLatest: async () => {
        try {
          const latest = await canvases.load(id, session.signal);
          const { dirty, nodes, edges, timeline } = get();
          if (dirty) set({ keptDraft: { nodes, edges, timeline } });
          show(latest);
        } catch (e) {
          if (!session.signal.aborted) set({ error: errorText(e) });
        }
      },

      // A newer stored revision replaces a board without unsaved edits;
      // with edits the draft stays and the page offers the latest version.
      followNewer: () => {
        const { doc, latestRevision, dirty, saving, submitting } = get();
        // A server write of the page's own reads its result itself, as one
        // step that a reload here would drop.
        if (!doc || latestRevision <= doc.revision || dirty || saving || submitting || reloading || writing > 0) return;
        reloading = true;
        const signal = session.signal;
        canvases
          .load(id, signal)
          .then((d) => {
            const now = get().doc;
            if (writing > 0 || (now && typeof d.revision === "number" && d.revision <= now.revision)) return;
            show(d);
          })
          .catch((e) => !signal.aborted && set({ error: errorText(e) }))
          .finally(() => {
            reloading = false;
          });
      },

      noteRevision: (revision) => set({ latestRevision: Math.max(get().latestRevision, revision) }),

      // The kept draft goes on the board at the newer revision; saving it
      // then stores it over that version, as the user chose. A step back
      // undoes it.
      restoreDraft: () => {
        const { keptDraft } = get();
        if (!keptDraft) return;
        record();
        const d = fromFlow(keptDraft.nodes, keptDraft.edges);
        const f = toFlow(d.nodes, d.connections);
        change({ nodes: f.nodes, edges: f.edges, timeline: keptDraft.timeline, keptDraft: null });
      },

      dropDraft: () => set({ keptDraft: null }),

      // A fit past the usual floor lowers it, so the next wheel step does
      // not snap back.
      widenZoom: (zoom) => set({ minZoom: Math.min(get().minZoom, zoom) }),

      // A click on a node drawn from far, as the board's own click on a
      // node: an unselected node becomes the selection (or joins it while
      // the multi-select key is held); a selected one leaves it only with
      // that key.
      pick: (nodeId, additive) => {
        const { nodes, edges } = get();
        const node = nodes.find((n) => n.id === nodeId);
        if (!node) return;
        if (node.selected) {
          if (additive) get().onNodesChange([{ type: "select", id: nodeId, selected: false }]);
          return;
        }
        if (additive) {
          get().onNodesChange([{ type: "select", id: nodeId, selected: true }]);
          return;
        }
        get().onNodesChange(
          nodes.filter((n) => (n.selected ?? false) !== (n.id === nodeId)).map((n) => ({ type: "select", id: n.id, selected: n.id === nodeId })),
        );
        const picked = edges.filter((e) => e.selected);
        if (picked.length > 0) get().onEdgesChange(picked.map((e) => ({ type: "select", id: e.id, selected: false })));
      },

      unpickAll: () => {
        const { nodes, edges } = get();
        const nodeChanges = nodes.filter((n) => n.selected).map((n) => ({ type: "select" as const, id: n.id, selected: false }));
        const edgeChanges = edges.filter((e) => e.selected).map((e) => ({ type: "select" as const, id: e.id, selected: false }));
        if (nodeChanges.length > 0) get().onNodesChange(nodeChanges);
        if (edgeChanges.length > 0) get().onEdgesChange(edgeChanges);
      },
    };
  });
  if (ahead?.doc) {
    showFirst(ahead.doc);
    ahead = null;
  }
  return made;
}
