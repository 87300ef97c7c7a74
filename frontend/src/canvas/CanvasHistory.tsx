import { useEffect, useState } from "react";
import { canvases, errorText, type CanvasDocument, type CanvasSnapshot } from "../api";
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
  const [snapshots, setSnapshots] = useState<CanvasSnapshot[] | null>(null);
  const [preview, setPreview] = useState<{ id: string; doc: CanvasDocument } | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const ctl = new AbortController();
    canvases
      .history(id, ctl.signal)
      .then((h) => setSnapshots([...h.snapshots].sort((a, b) => b.revision - a.revision)))
      .catch((e) => !ctl.signal.aborted && setError(errorText(e)));
    return () => ctl.abort();
  }, [id, revision]);

  const open = async (s: CanvasSnapshot) => {
    setError("");
    try {
      const { project } = await canvases.snapshot(id, s.id);
      setPreview({ id: s.id, doc: project });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const restore = async (snapshotId: string) => {
    setBusy(true);
    setError("");
    try {
      await canvases.restore(id, snapshotId, revision);
      setPreview(null);
      onRestored();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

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
            <button className="zx-button small" aria-pressed={preview?.id === s.id} onClick={() => void open(s)}>
              版本 {s.revision}
            </button>
            <span className="zx-muted">{when(s)}</span>
          </li>
        ))}
      </ul>
      {preview && (
        <>
          <SnapshotPreview doc={preview.doc} />
          <button className="zx-button primary" disabled={busy || unsaved} onClick={() => void restore(preview.id)}>
            恢复此版本
          </button>
        </>
      )}
    </aside>
  );
}
