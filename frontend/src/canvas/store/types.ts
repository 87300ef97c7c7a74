// The shape of the open canvas's one store (`boardStore.ts`): its state
// and every action, in one place for the store's parts and for what reads
// the store (the editor, the node views through their contexts, the
// timeline, the batch runner).
import type { Connection, EdgeChange, NodeChange, Viewport } from "@xyflow/react";
import type { StoreApi } from "zustand/vanilla";
import type { CanvasDocument, JsonObject, TaskView } from "../../api";
import type { GenerationAsk } from "../generation";
import type { Asked } from "../generationState";
import type { Box, FlowEdge, FlowNode } from "../graph";
import type { NodeKinds } from "../kinds";
import type { NodeTypeTable } from "../nodeTypes";
import type { Point, Size } from "../placement";
import type { Timeline } from "../../timeline/model";

export interface BoardShape {
  nodes: FlowNode[];
  edges: FlowEdge[];
  // The canvas's timeline; null while the document has none.
  timeline: Timeline | null;
}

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

export interface BoardFacts extends BoardShape {
  doc: CanvasDocument | null;
  // The node types' views, boxes and own joins (from the module table).
  kinds: NodeKinds;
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
  // A newer stored version changed a value the user's unsaved edits
  // changed too: the board stays as the user has it, and the page offers
  // the newer version beside it. Every other newer version is merged into
  // the board as it is stored.
  clashed: boolean;
  // The user's draft after they loaded a newer version over it: kept
  // beside the board until they bring it back or let it go.
  keptDraft: BoardShape | null;
  error: string;
  saving: boolean;
  submitting: boolean;
  // The nodes whose generation is on its way to a task, or held back by a
  // confirmed run (`generationState.ts`).
  asked: Readonly<Record<string, Asked>>;
  // The last generation's refusal, and the node it was asked for.
  generateError: string;
  generateFor: string;
  // The newest stored revision the canvas's feed reported.
  latestRevision: number;
  minZoom: number;
  // The part of the board to show after a new node was placed again by
  // its drawn size in a part larger than the view it was asked for.
  placedView: Box | null;
  nodeTypes: NodeTypeTable;
  // The registry's text for the last join the user tried that it refuses;
  // "" once the next join is made or the notice is closed.
  joinRefusal: string;
}

// The board's own edits: each is an undo step (or part of one) and marks
// the board unsaved until it is stored.
export interface EditActions {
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
  // metadata (the node that asked for them) and the joins it replaces.
  addJoined: (nodes: JsonObject[], connections: JsonObject[], edit?: { nodeId: string; metadata: JsonObject }, removedEdgeIds?: string[]) => void;
  // A finished timeline gesture: one step, then one save.
  editTimeline: (next: Timeline) => void;
  // Places the node in `where.view` free of the others (`placement.ts`)
  // and answers the part of the board that shows it.
  addNode: (raw: JsonObject, where: NewNodePlace) => Box;
  deleteSelection: () => void;
  step: (back: boolean) => void;
  restoreDraft: () => void;
  dropDraft: () => void;
  widenZoom: (zoom: number) => void;
  pick: (nodeId: string, additive: boolean) => void;
  unpickAll: () => void;
}

// Reading and storing the document: the open session, saves (the user's
// and the idle one), server writes and newer stored versions.
export interface StoreActions {
  open: () => () => void;
  // The editor's word that the opened board's first frame is painted.
  shown: () => void;
  // Stores the board's edits at the stored revision; with nothing unsaved
  // there is nothing to store.
  save: () => Promise<void>;
  // A write the server makes of the stored canvas (a storyboard's rows, a
  // preparation): the board's own edits are saved first, `run` writes at
  // the stored revision, and the canvas read afterwards replaces the board
  // as one step that a step back undoes (saved like any edit). A refusal
  // is thrown in the system's words and changes nothing.
  serverWrite: (run: (revision: number) => Promise<unknown>) => Promise<void>;
  loadLatest: () => Promise<void>;
  followNewer: () => void;
  noteRevision: (revision: number) => void;
}

// Tasks of the board's nodes: a generation into a node, and tasks whose
// results land in new nodes.
export interface TaskActions {
  // Does nothing for a node already sending or held.
  generate: (ask: GenerationAsk) => Promise<void>;
  // A run's nodes it has confirmed and not sent yet: held (`on`) or let
  // go; a node being sent is left as it is.
  hold: (nodeIds: readonly string[], on: boolean) => void;
  // Tasks of a node's own action whose results land in new nodes beside
  // it (an upscale's): see `ResultTasks`.
  startResultTasks: (ask: ResultTasks) => Promise<void>;
}

export type BoardState = BoardFacts & EditActions & StoreActions & TaskActions;

export type BoardStore = StoreApi<BoardState>;
