import { useState } from "react";
import { canvases, type CanvasDocument, type CanvasSnapshot } from "../api";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import { docNodeType } from "./graph";

function when(s: CanvasSnapshot): string {
  if (!s.createdAt) return "";
  const d = new Date(s.createdAt);
  return Number.isNaN(d.getTime()) ? s.createdAt : d.toLocaleString("zh-CN");
}

// What a stored version held, node by node, without touching the board.
function SnapshotPreview({ doc }: { doc: CanvasDocument }) {
  const nodes = Array.isArray(doc.nodes) ? doc.nodes : [];
  return (
    <div className="zx-field" data-testid="history-preview">
      <strong>{doc.title}</strong>
      <span className="zx-muted">
        {nodes.length} 个节点 · {Array.isArray(doc.connections) ? doc.connections.length : 0} 条连线
      </span>
      <ul className="zx-history">
        {nodes.map((n, i) => {
          if (typeof n !== "object" || n === null || Array.isArray(n)) return null;
          const m = n.metadata;
          const content =
            typeof m === "object" && m !== null && !Array.isArray(m) && typeof m.content === "string" ? m.content : "";
          return (
            <li key={typeof n.id === "string" ? n.id : i} data-node-id={typeof n.id === "string" ? n.id : ""}>
              <span className="zx-muted">{typeof n.title === "string" && n.title ? n.title : docNodeType(n)}</span>
              <span>{content}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The canvas's stored versions. A restore replaces the stored canvas at
// the revision the board shows, so it waits until the board has nothing
// unsaved.
export function CanvasHistory({
  id,
  revision,
  unsaved,
  onRestored,
  onClose,
}: {
  id: string;
  revision: number;
  unsaved: boolean;
  onRestored: () => void;
  onClose: () => void;
}) {
  // Read again at each revision the board shows (every save adds one).
  const read = useServerData([...keys.canvasHistory(id), revision], (signal) =>
    canvases.history(id, signal).then((h) => [...h.snapshots].sort((a, b) => b.revision - a.revision)),
  { keepPrevious: true });
  const snapshots = read.data;
  const [shown, setShown] = useState("");
  const preview = useServerData([...keys.canvasHistory(id), "snapshot", shown], () => canvases.snapshot(id, shown), {
    enabled: shown !== "",
  });
  const previewDoc: { id: string; doc: CanvasDocument } | null = shown && preview.data ? { id: shown, doc: preview.data.project } : null;
  const write = useWrite();
  const busy = write.pending;
  const error = write.error || read.error || preview.error;

  const restore = (snapshotId: string) =>
    void write.run(async () => {
      await canvases.restore(id, snapshotId, revision);
      setShown("");
      onRestored();
    }, [keys.canvas(id), keys.canvasList]);

  return (
    <aside className="zx-side" aria-label="历史版本">
      <div className="zx-toolbar">
        <strong>历史版本</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {unsaved && <p className="zx-unsaved">有未保存的修改：保存或撤销后才能恢复历史版本</p>}
      {snapshots === null && !error && <p className="zx-muted">正在加载…</p>}
      {snapshots !== null && snapshots.length === 0 && <p className="zx-muted">还没有历史版本</p>}
      <ul className="zx-history">
        {(snapshots ?? []).map((s) => (
          <li key={s.id} data-snapshot-id={s.id}>
            <button className="zx-button small" aria-pressed={shown === s.id} onClick={() => setShown(s.id)}>
              版本 {s.revision}
            </button>
            <span className="zx-muted">{when(s)}</span>
          </li>
        ))}
      </ul>
      {previewDoc && (
        <>
          <SnapshotPreview doc={previewDoc.doc} />
          <button className="zx-button primary" disabled={busy || unsaved} onClick={() => restore(previewDoc.id)}>
            恢复此版本
          </button>
        </>
      )}
    </aside>
  );
}
