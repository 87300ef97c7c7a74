// What the parts of the board's store share beyond its state: the edit
// history, the count of edits, the open session's reads, the operations
// and writes on their way. One per store, made with it; the parts
// (`editing.ts`, `storing.ts`, `tasks.ts`, `following.ts`) act through it.
import type { StoreApi } from "zustand/vanilla";
import type { CanvasDocument, JsonObject } from "../../api";
import { EditHistory } from "../editHistory";
import { toFlow, type Box, type FlowEdge, type FlowNode } from "../graph";
import type { Point, Size } from "../placement";
import type { TaskStore } from "../taskStore";
import { metadataOf } from "../types/module";
import type { BoardShape, BoardState } from "./types";

export class BoardCore {
  readonly history = new EditHistory<BoardShape>();
  // Counts every change of the board, so a save knows whether edits came
  // in while it was on its way.
  edits = 0;
  session = new AbortController();
  // A newer stored version is being read and merged into the board.
  following = false;
  // The newest revision whose merge clashed with the user's edits: not
  // tried again until the feed reports a newer one.
  clashAt = 0;
  // Server writes on their way: steps wait for them to land.
  writing = 0;
  // Everything that stores the board or lays a stored version over it
  // (saves, a generation's saves, merges, server writes, loads) runs one
  // at a time, each at the revision the one before left: a save never
  // goes out at a revision a merge is about to move.
  private turns: Promise<unknown> = Promise.resolve();
  // A client operation id is kept with its node from the save before the
  // request until the answer arrives; the ones already answered here are
  // never sent again, so a new press makes a new task.
  readonly pendingOps = new Map<string, string>();
  readonly answeredOps = new Set<string>();
  // Nodes whose generation (or result tasks) is being asked for.
  readonly inFlight = new Set<string>();
  // Cancelled tasks whose nodes are being stored as cancelled.
  readonly marking = new Set<string>();
  // Nodes just added, with where they were asked for, the size they were
  // last placed by and where that put them: placed again by their drawn
  // size each time it is measured anew while they are new and unmoved.
  readonly placing = new Map<string, { view: Box; size: Size; near?: Point; position: Point; at: number }>();
  // Nodes a stored version changed (a result came into them), with when:
  // one drawn larger soon after (its picture decoded) makes room for itself.
  readonly serverChanged = new Map<string, number>();
  // Whether the editor has painted the board once (`shown`).
  boardShown = false;
  // The save on its way, if any: a save asked for meanwhile waits for it.
  saveRun: Promise<void> | null = null;
  // Told of every edit of the user's (the idle save follows them).
  onEdit: () => void = () => {};

  constructor(
    readonly id: string,
    readonly tasks: TaskStore,
    readonly api: StoreApi<BoardState>,
  ) {}

  // Runs `fn` once everything asked for before it has ended.
  exclusive<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.turns.then(fn, fn);
    this.turns = run.catch(() => {});
    return run;
  }

  get = () => this.api.getState();
  set = (partial: Partial<BoardState>) => this.api.setState(partial);

  private marks() {
    return { dirty: this.history.dirty(), canUndo: this.history.canUndo(), canRedo: this.history.canRedo() };
  }

  // Every edit of the user's goes through here first: the board it
  // changes from becomes an undo step.
  record(key = "") {
    const { nodes, edges, timeline } = this.get();
    this.history.record({ nodes, edges, timeline }, key);
    this.edited();
  }

  // A change of the board that is no new step (a step back or forth).
  edited() {
    this.edits += 1;
    this.onEdit();
  }

  // A change that removes or adds is one step with the removal of the
  // node's edges, which the board reports in a second call of the turn.
  recordRun() {
    this.record("remove");
    queueMicrotask(() => this.history.endRun());
  }

  // A change of the state with the marks of the edit history after it.
  change(partial: Partial<BoardState>) {
    this.set({ ...partial, ...this.marks() });
  }

  // The board's nodes and edges of a stored document.
  flowOf(d: CanvasDocument): { nodes: FlowNode[]; edges: FlowEdge[] } {
    return toFlow(Array.isArray(d.nodes) ? d.nodes : [], Array.isArray(d.connections) ? d.connections : [], this.get().kinds);
  }

  // The nodes with node `nodeId`'s metadata changed by `more`.
  withNodeMetadata(nodes: FlowNode[], nodeId: string, more: (m: JsonObject) => JsonObject): FlowNode[] {
    return nodes.map((n) =>
      n.id === nodeId ? { ...n, data: { ...n.data, raw: { ...n.data.raw, metadata: more(metadataOf(n.data.raw)) } } } : n,
    );
  }
}
