// The board's own edits (moves, joins, a node's fields, added and removed
// nodes, steps back and forth), each through the edit history, and what
// the view of the board keeps (the zoom floor, the selection from far).
import { addEdge, applyEdgeChanges, applyNodeChanges } from "@xyflow/react";
import { newId, type JsonObject } from "../../api";
import { kFrameType, withFrameMoves } from "../frames";
import { docNodeType, fromFlow, nodeBox, toFlow, unmeasured, withoutGuesses, type Box, type FlowNode } from "../graph";
import { canConnect, inputLimit, joinRefusal } from "../nodeTypes";
import { makeRoom, placeNode } from "../placement";
import type { BoardCore } from "./core";
import { restored } from "./following";
import type { EditActions } from "./types";

// Within this many pixels a drawn size is the size a node was placed by.
const kSameSize = 2;
// How long after a result came into a node its growing (as its picture
// decodes) moves its neighbours.
const kGrowMs = 10000;

// The board once nodes just measured are where their drawn size wants
// them: a new node drawn at another size than the one it was placed by is
// placed again by the drawn one (in the same step as its addition), each
// time it takes another size while it is new and where it was put (its
// first drawing may be a stand-in, a plug-in's node before its plug-in's
// fields are read, that then grows past the board's edge or over its
// neighbours), and a node that grew (a result came into it) moves the
// nodes it now covers out of its way. Those moves are in every step of
// the edit history too, so a step back undoes the user's edits, not the
// room made, and they are stored like an edit.
function settled(core: BoardCore, before: FlowNode[], nodes: FlowNode[], measured: ReadonlySet<string>): FlowNode[] {
  const was = new Map(before.map((n) => [n.id, n]));
  let out = nodes;
  const grown: { id: string; was: Box; now: Box }[] = [];
  for (const id of measured) {
    const n = out.find((o) => o.id === id);
    const size = n?.measured;
    if (!n || size?.width === undefined || size.height === undefined) continue;
    let asked = core.placing.get(id);
    // One drawn long after it was made (made from far, seen only now), or
    // moved since it was put there, stays where it is: the user may have
    // seen it there, or chose the place.
    if (asked && (Date.now() - asked.at > kGrowMs || n.position.x !== asked.position.x || n.position.y !== asked.position.y)) {
      core.placing.delete(id);
      asked = undefined;
    }
    if (asked) {
      if (Math.abs(size.width - asked.size.width) <= kSameSize && Math.abs(size.height - asked.size.height) <= kSameSize) continue;
      const drawn = { width: size.width, height: size.height };
      const taken = out.filter((o) => o.id !== id).map(nodeBox);
      const placed = placeNode(asked.view, drawn, taken, asked.near);
      out = out.map((o) => (o.id === id ? { ...o, position: placed.position } : o));
      core.placing.set(id, { ...asked, size: drawn, position: placed.position });
      if (placed.view !== asked.view) core.set({ placedView: placed.view });
      continue;
    }
    // Only a node whose content a stored version changed grows of itself;
    // other measures (a node drawn again as the view comes back) move
    // nothing.
    const changedAt = core.serverChanged.get(id);
    if (changedAt === undefined) continue;
    if (Date.now() - changedAt > kGrowMs) {
      core.serverChanged.delete(id);
      continue;
    }
    const old = was.get(id)?.measured;
    if (old?.width === undefined || old.height === undefined || docNodeType(n.data.raw) === kFrameType) continue;
    if (size.width <= old.width + kSameSize && size.height <= old.height + kSameSize) continue;
    grown.push({ id, was: { ...n.position, width: old.width, height: old.height }, now: nodeBox(n) });
  }
  if (grown.length === 0) return out;
  const boxes = new Map(out.filter((n) => docNodeType(n.data.raw) !== kFrameType).map((n) => [n.id, nodeBox(n)]));
  const moved = makeRoom(grown, boxes);
  if (moved.size === 0) return out;
  const from = new Map(out.filter((n) => moved.has(n.id)).map((n) => [n.id, n.position]));
  const shift = (list: FlowNode[]) =>
    list.map((n) => {
      const to = moved.get(n.id);
      const at = from.get(n.id);
      return to && at && n.position.x === at.x && n.position.y === at.y ? { ...n, position: to } : n;
    });
  core.history.rebase((b) => ({ ...b, nodes: shift(b.nodes) }));
  core.history.touch();
  core.edited();
  return shift(out);
}

export function editActions(core: BoardCore): EditActions {
  const { get, set } = core;
  return {
    setNodeTypes: (table) => set({ nodeTypes: table }),

    onNodesChange: (given) => {
      const changes = withFrameMoves(given, get().nodes);
      const dragging = new Set(get().nodes.filter((n) => n.dragging).map((n) => n.id));
      const moves = changes.filter((c) => c.type === "position" && c.position !== undefined);
      // A drag is one step, from where the nodes were when it began; a
      // move outside a drag (the arrow keys) is a step of its own.
      if (moves.some((c) => c.type === "position" && c.dragging === true && !dragging.has(c.id))) core.record("drag");
      else if (moves.some((c) => c.type === "position" && !c.dragging && !dragging.has(c.id))) core.record();
      if (changes.some((c) => c.type === "remove" || c.type === "add")) core.recordRun();
      if (changes.some((c) => c.type === "position" && c.dragging === false)) core.history.endRun();
      const measured = new Set<string>();
      const grew = new Set<string>();
      for (const c of changes) {
        if (c.type !== "dimensions") continue;
        measured.add(c.id);
        // A size the user drags is theirs; one the content gives may grow.
        if (c.resizing === undefined) grew.add(c.id);
      }
      const before = get().nodes;
      const nodes = withoutGuesses(applyNodeChanges(changes, before), measured);
      core.change({ nodes: grew.size > 0 ? settled(core, before, nodes, grew) : nodes });
    },

    onEdgesChange: (changes) => {
      if (changes.some((c) => c.type === "remove" || c.type === "add")) core.recordRun();
      core.change({ edges: applyEdgeChanges(changes, get().edges) });
    },

    isValidConnection: (c) => {
      if (!c.source || !c.target || c.source === c.target) return false;
      const { nodes, edges, nodeTypes, kinds } = get();
      const s = nodes.find((n) => n.id === c.source);
      const t = nodes.find((n) => n.id === c.target);
      if (!s || !t) return false;
      const target = docNodeType(t.data.raw);
      const source = docNodeType(s.data.raw);
      const taken = nodeTypes.get(source)?.canSource === true && kinds.takes(target).includes(source);
      if (!canConnect(nodeTypes, source, target) && !taken) return false;
      const limit = inputLimit(nodeTypes, target);
      return limit === 0 || edges.filter((e) => e.target === t.id).length < limit;
    },

    onConnect: (c) => {
      if (!get().isValidConnection(c)) return;
      set({ joinRefusal: "" });
      core.record();
      core.change({ edges: addEdge({ ...c, id: newId(), data: { raw: {} } }, get().edges) });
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
      core.record(run === undefined ? `edit:${nodeId}` : run === "" ? "" : `edit:${nodeId}:${run}`);
      core.change({
        nodes: get().nodes.map((n) => (n.id === nodeId ? { ...n, data: { raw: { ...n.data.raw, metadata } } } : n)),
      });
    },

    addJoined: (added, connections, edit, removed = []) => {
      const f = toFlow(added, connections, get().kinds);
      core.record();
      const nodes = [...get().nodes, ...f.nodes].map((n) =>
        edit && n.id === edit.nodeId ? { ...n, data: { ...n.data, raw: { ...n.data.raw, metadata: edit.metadata } } } : n,
      );
      const gone = new Set(removed);
      core.change({ nodes, edges: [...get().edges.filter((e) => !gone.has(e.id)), ...f.edges] });
    },

    editTimeline: (next) => {
      core.record();
      core.change({ timeline: next });
      void get().save();
    },

    addNode: (raw, where) => {
      const { position, view } = placeNode(where.view, where.size, get().nodes.map(nodeBox), where.near);
      const now = new Date().toISOString();
      const full: JsonObject = { ...raw, id: newId(), position: { x: position.x, y: position.y }, createdAt: now, updatedAt: now };
      core.placing.set(full.id as string, { view: where.view, near: where.near, size: where.size, position, at: Date.now() });
      core.record();
      // Placed by the size it was asked for: its first measure, whatever
      // its look, tells where its drawn box goes.
      core.change({ nodes: [...get().nodes, ...toFlow([full], [], get().kinds).nodes.map(unmeasured)] });
      return view;
    },

    deleteSelection: () => {
      const { nodes, edges } = get();
      const gone = new Set(nodes.filter((n) => n.selected).map((n) => n.id));
      const edgesLeft = edges.filter((e) => !e.selected && !gone.has(e.source) && !gone.has(e.target));
      if (gone.size === 0 && edgesLeft.length === edges.length) return;
      core.record();
      core.change({ nodes: nodes.filter((n) => !gone.has(n.id)), edges: edgesLeft });
    },

    step: (back) => {
      if (core.writing > 0) return;
      const current = { nodes: get().nodes, edges: get().edges, timeline: get().timeline };
      const to = back ? core.history.undo(current) : core.history.redo(current);
      if (!to) return;
      core.edited();
      core.change({ nodes: restored(to, current.nodes), edges: to.edges, timeline: to.timeline });
    },

    // The kept draft goes on the board at the newer revision; saving it
    // then stores it over that version, as the user chose. A step back
    // undoes it.
    restoreDraft: () => {
      const { keptDraft } = get();
      if (!keptDraft) return;
      core.record();
      const d = fromFlow(keptDraft.nodes, keptDraft.edges);
      const f = toFlow(d.nodes, d.connections, get().kinds);
      core.change({ nodes: f.nodes, edges: f.edges, timeline: keptDraft.timeline, keptDraft: null });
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
}
