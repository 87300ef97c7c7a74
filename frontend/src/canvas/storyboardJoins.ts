// The joins from a storyboard row to the nodes made for it: one rule for
// whoever makes them and whoever reads them. A join leaves the script node
// on the row's own port ("row:<rowId>") and carries the row's id, as the
// server's row binding writes its first frames and clips; a join that has
// either the port or the row's id counts as the row's (a user's wire from
// the port carries no id, an older join no port).
import type { JsonObject } from "../api";
import type { FlowEdge, FlowNode } from "./graph";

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

// What a row's node makes of its shot, by the task's mode.
const kShotArtifacts: Record<string, string> = { image: "storyboard", video: "video", audio: "voice" };

const objectOf = (v: unknown): JsonObject | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as JsonObject) : null);

// The metadata a task of node `nodeId` carries when the node is joined to a
// row taken from a chapter's shot: the shot and what the node makes of it,
// so the server files the task's output as that shot's next version once
// it succeeds. Empty for any other node.
export function rowShotMetadata(nodes: FlowNode[], edges: FlowEdge[], nodeId: string, mode: string): JsonObject {
  const artifactType = kShotArtifacts[mode];
  if (!artifactType) return {};
  for (const e of edges) {
    if (e.target !== nodeId) continue;
    const script = nodes.find((n) => n.id === e.source && n.data.raw.type === "script");
    const rowId = script ? joinedRow(e, script.id) : "";
    if (!script || !rowId) continue;
    const board = objectOf(objectOf(script.data.raw.metadata)?.storyboard);
    const rows = Array.isArray(board?.rows) ? board.rows : [];
    const row = rows.map(objectOf).find((r) => r?.id === rowId);
    const shot = objectOf(row?.chapterShot);
    const str = (v: unknown) => (typeof v === "string" ? v : "");
    if (!shot || !str(shot.shotId) || !str(shot.projectId)) continue;
    return {
      domainProjectId: str(shot.projectId),
      unitId: str(shot.unitId),
      shotId: str(shot.shotId),
      shotRevisionId: str(shot.shotRevisionId),
      artifactType,
    };
  }
  return {};
}
