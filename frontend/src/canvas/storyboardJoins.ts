// The joins from a storyboard row to the nodes made for it: one rule for
// whoever makes them and whoever reads them. A join leaves the script node
// on the row's own port ("row:<rowId>") and carries the row's id, as the
// server's row binding writes its first frames and clips; a join that has
// either the port or the row's id counts as the row's (a user's wire from
// the port carries no id, an older join no port).
import type { JsonObject } from "../api";
import type { FlowEdge } from "./graph";

export const rowHandle = (rowId: string) => `row:${rowId}`;

// A new join of a row to a node made for it, in the document's form.
export function rowJoin(id: string, scriptId: string, rowId: string, toNodeId: string): JsonObject {
  return {
    id,
    fromNodeId: scriptId,
    toNodeId,
    fromHandleId: rowHandle(rowId),
    toHandleId: "in",
    relation: "storyboard-output",
    storyboardRowId: rowId,
  };
}

// The row a join from script `scriptId` comes from; "" for none.
export function joinedRow(e: FlowEdge, scriptId: string): string {
  if (e.source !== scriptId) return "";
  const handle = e.sourceHandle ?? "";
  if (handle.startsWith("row:") && handle.length > 4) return handle.slice(4);
  const id = e.data?.raw?.storyboardRowId;
  return typeof id === "string" ? id : "";
}
