import type { JsonObject } from "../api";
import type { Look } from "./look";

// What the board, its store and its helpers need of the node types'
// modules, made once from the one table (`types/index.ts`) and handed to
// them by the editor. They never import the table: its modules import
// them, and a table reached again through its own modules would be read
// half made.
export interface NodeKinds {
  // The key of the React Flow view a node of `type` is drawn with.
  viewOf: (type: string) => string;
  // The box and ports a node is first drawn with.
  look: (raw: JsonObject) => Look;
  // The types joined into a node of `type` for its own action, beyond the
  // registry's reference joins.
  takes: (type: string) => readonly string[];
}

// A new node as the registry makes one (`newNodeOf` of the table), and the
// box it is drawn with (once it holds a file, where `filled`).
export interface MadeNode {
  raw: JsonObject;
  drawn: { width: number; height: number };
}

export type NodeMaker = (type: string, filled?: boolean) => MadeNode;
