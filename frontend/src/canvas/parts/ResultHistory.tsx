import { useContext } from "react";
import type { Json, JsonObject } from "../../api";
import { NodeEditContext } from "./contexts";

// A node's earlier results, as its metadata keeps them (the server files
// an image node's into "imageHistory"; a video or audio node's are filed
// by the page into "mediaHistory" when a new generation replaces them).
// Choosing one shows it in the node again; the list keeps every version.
export interface HistoryEntry extends JsonObject {
  id: string;
}

function entries(v: Json | undefined): HistoryEntry[] {
  if (!Array.isArray(v)) return [];
  return v.filter((e): e is HistoryEntry => typeof e === "object" && e !== null && !Array.isArray(e) && typeof e.id === "string" && typeof e.storageKey === "string");
}

const kShown = ["storageKey", "assetId", "content", "mimeType", "durationMs"];

// The entry for the result a node shows now, to be filed before a new one
// replaces it; none without a stored result.
export function currentEntry(metadata: JsonObject): HistoryEntry | null {
  const key = typeof metadata.storageKey === "string" ? metadata.storageKey.trim() : "";
  if (!key) return null;
  const e: HistoryEntry = { id: `storage:${key}` };
  for (const k of [...kShown, "prompt", "model", "taskId"]) {
    const v = metadata[k];
    if (v !== undefined && v !== null && v !== "") e[k] = v;
  }
  return e;
}

// `list` with `entry` filed once (one entry per stored file), oldest
// first, at most 50; an entry already filed keeps its place.
export function filed(list: Json | undefined, entry: HistoryEntry | null): HistoryEntry[] {
  const out = entries(list);
  if (entry && !out.some((e) => e.storageKey === entry.storageKey)) out.push(entry);
  return out.slice(-50);
}

export function ResultHistory({ nodeId, metadata, historyKey }: { nodeId: string; metadata: JsonObject; historyKey: string }) {
  const edit = useContext(NodeEditContext);
  const list = filed(metadata[historyKey], currentEntry(metadata));
  const shown = typeof metadata.storageKey === "string" ? metadata.storageKey.trim() : "";
  if (list.length < 2) return null;
  const show = (e: HistoryEntry) => {
    const next: JsonObject = { ...metadata };
    // The result shown now stays reachable in the list.
    next[historyKey] = filed(metadata[historyKey], currentEntry(metadata));
    for (const k of kShown) {
      if (e[k] !== undefined) next[k] = e[k];
      else delete next[k];
    }
    edit(nodeId, next);
  };
  return (
    <details className="zx-node-history nodrag" data-testid="node-history">
      <summary>历史版本（{list.length}）</summary>
      <ol>
        {list.map((e, i) => (
          <li key={e.id}>
            <button className="zx-button small" disabled={e.storageKey === shown} onClick={() => show(e)}>
              第 {i + 1} 版{e.storageKey === shown ? "（当前）" : ""}
            </button>
          </li>
        ))}
      </ol>
    </details>
  );
}
