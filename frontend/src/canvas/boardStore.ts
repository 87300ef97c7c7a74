// The open canvas's one store: the document as last read or stored (its
// revision is what a save is made at), the board drawn from it, the edit
// history since the load, and what the page says about them (the unsaved
// mark, a refused save, the draft kept beside a newer version). Every
// action goes through here, so undo, the unsaved mark and the conflict
// path read the same state; the shape is the one of React Flow's own
// examples (nodes, edges and their change handlers in a zustand store),
// made of parts by concern: the board's edits (`store/editing.ts`),
// reading and storing (`store/storing.ts`) and the nodes' tasks
// (`store/tasks.ts`), sharing one core (`store/core.ts`).
//
// A store belongs to one editor of one canvas. Reads it starts run under
// the open session (`open`), which the editor ends when it goes.
import { createStore } from "zustand/vanilla";
import { canvases, type CanvasDocument } from "../api";
import type { NodeKinds } from "./kinds";
import { kNoNodeTypes } from "./nodeTypes";
import type { TaskStore } from "./taskStore";
import { BoardCore } from "./store/core";
import { editActions } from "./store/editing";
import { kMinZoom, show } from "./store/following";
import { storeActions, type Ahead } from "./store/storing";
import { taskActions } from "./store/tasks";
import type { BoardState, BoardStore } from "./store/types";

export { kMinZoom } from "./store/following";
export type { BoardShape, BoardState, BoardStore, NewNodePlace, ResultTasks } from "./store/types";

export interface BoardOptions {
  // The node types' views, boxes and own joins, from the module table.
  kinds: NodeKinds;
  // How long the board's edits wait for more before they are stored by
  // themselves; 0 (or none) leaves every save to the user.
  idleSaveMs?: number;
}

export function createBoardStore(id: string, taskStore: TaskStore, options: BoardOptions): BoardStore {
  // The canvas read ahead of the editor, taken as the store is made: a
  // document already in is the store's first board, so the editor's first
  // render draws it; one on its way is what the open waits for.
  let ahead: Ahead | null = canvases.takeAhead(id);
  let showFirst = (_d: CanvasDocument) => {};
  const made = createStore<BoardState>()((_set, _get, api) => {
    const core = new BoardCore(id, taskStore, api);
    showFirst = (d) => show(core, d);
    const take = () => {
      const waiting = ahead;
      ahead = null;
      return waiting;
    };
    return {
      doc: null,
      kinds: options.kinds,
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
      clashed: false,
      keptDraft: null,
      error: "",
      saving: false,
      submitting: false,
      asked: {},
      generateError: "",
      generateFor: "",
      latestRevision: 0,
      minZoom: kMinZoom,
      placedView: null,
      nodeTypes: kNoNodeTypes,
      joinRefusal: "",
      ...editActions(core),
      ...storeActions(core, take, options.idleSaveMs ?? 0),
      ...taskActions(core),
    };
  });
  if (ahead?.doc) {
    showFirst(ahead.doc);
    ahead = null;
  }
  return made;
}
