import { createContext } from "react";
import type { JsonObject } from "../../api";
import type { ModelChoice } from "../generation";
import type { NodeMaker } from "../kinds";
import type { BoardStore, ResultTasks } from "../store/types";
import type { TaskStore } from "../taskStore";
import type { JoinedReference } from "../types/module";
import { kNoNodeTypes, type NodeTypeTable } from "../nodeTypes";

// The workspace's node types, for the labels of the types shown read-only.
export const NodeTypesContext = createContext<NodeTypeTable>(kNoNodeTypes);

// Lets a node's own fields tell the editor that the draft changed; `run`
// names the field (a field's keystrokes in a row are one step; "" makes
// the change a step of its own).
export const NodeEditContext = createContext<(id: string, metadata: JsonObject, run?: string) => void>(() => {});

// Opens the generation form of a node (selects it alone), where a new
// generation is confirmed and sent.
export const NodeGenerateContext = createContext<(id: string) => void>(() => {});

// The canvas shown, for node views that write through the server.
export interface BoardAccess {
  canvasId: string;
  serverWrite: (run: (revision: number) => Promise<unknown>) => Promise<void>;
  // The models the workspace offers, null while they load.
  choices: ModelChoice[] | null;
  // The open board and its task list, for a node that adds nodes and
  // sends their generations itself (the batch table); null outside one.
  board: BoardStore | null;
  tasks: TaskStore | null;
  // The nodes joined into a node as the board holds them now (the whole
  // board, not only the part drawn).
  joined: (nodeId: string) => JoinedReference[];
  // Tasks whose results land in new nodes beside a node (`ResultTasks`).
  startResultTasks: (ask: ResultTasks) => Promise<void>;
  // A new node of a type, as the registry and its module make one.
  newNode: NodeMaker;
  // Selects a node alone and brings it into the part of the board in
  // view, beside whatever panel is open (the renderer holds only the
  // nodes about the view, so a node far off is found on the board).
  reveal: (nodeId: string) => void;
}

export const BoardAccessContext = createContext<BoardAccess>({
  canvasId: "",
  serverWrite: async () => {},
  choices: null,
  board: null,
  tasks: null,
  joined: () => [],
  startResultTasks: async () => {},
  newNode: (type) => ({ raw: { type, title: "", metadata: {} }, drawn: { width: 200, height: 80 } }),
  reveal: () => {},
});
