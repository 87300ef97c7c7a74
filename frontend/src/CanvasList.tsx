import { useEffect, useState } from "react";
import { canvases, errorText, newId, type CanvasSummary } from "./api";
import { useRouter } from "./router";
import { takeFirstList } from "./warmup";

export const kNewCanvasTitle = "未命名画布";

function RenameField({ canvas, onDone }: { canvas: CanvasSummary; onDone: (title: string | null) => void }) {
  const [title, setTitle] = useState(canvas.title);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const next = title.trim();
    if (!next || next === canvas.title) return onDone(null);
    setBusy(true);
    setError("");
    try {
      // The whole loaded document goes back with the new title, at the
      // revision it was read at.
      const doc = await canvases.load(canvas.id);
      await canvases.save({ ...doc, title: next });
      onDone(next);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <span className="zx-rename">
      <input
        autoFocus
        aria-label="画布名称"
        value={title}
        disabled={busy}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void submit();
          if (e.key === "Escape") onDone(null);
        }}
      />
      <button className="zx-button" disabled={busy} onClick={() => void submit()}>
        确定
      </button>
      {error && <span className="zx-error">{error}</span>}
    </span>
  );
}

function DeleteButton({ canvas, onDeleted }: { canvas: CanvasSummary; onDeleted: () => void }) {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const remove = async () => {
    setBusy(true);
    setError("");
    try {
      await canvases.remove(canvas.id);
      onDeleted();
    } catch (e) {
      // A canvas still in use stays; the route says why.
      setError(errorText(e));
      setConfirming(false);
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {confirming ? (
        <>
          <button className="zx-button" disabled={busy} onClick={() => void remove()}>
            确认删除
          </button>
          <button className="zx-button" disabled={busy} onClick={() => setConfirming(false)}>
            取消
          </button>
        </>
      ) : (
        <button className="zx-button" onClick={() => setConfirming(true)}>
          删除
        </button>
      )}
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </>
  );
}

export function CanvasList() {
  const { navigate } = useRouter();
  const [items, setItems] = useState<CanvasSummary[] | null>(null);
  const [error, setError] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const reload = () =>
    canvases
      .list()
      .then((list) => {
        setItems(list);
        setError("");
      })
      .catch((e) => setError(errorText(e)));

  useEffect(() => {
    const early = takeFirstList();
    if (!early) return void reload();
    canvases
      .listFrom(early)
      .then((list) => {
        setItems(list);
        setError("");
      })
      .catch(() => void reload());
  }, []);
  const listed = items !== null;
  useEffect(() => {
    if (listed) performance.mark("zx-list");
  }, [listed]);

  const create = async () => {
    setCreating(true);
    setError("");
    try {
      const id = newId();
      await canvases.save({ id, revision: 0, title: kNewCanvasTitle, nodes: [], connections: [] });
      navigate(`/canvas/${id}`);
    } catch (e) {
      setError(errorText(e));
      setCreating(false);
    }
  };

  return (
    <section className="zx-page">
      <div className="zx-toolbar">
        <h1>画布</h1>
        <button className="zx-button primary" disabled={creating} onClick={() => void create()}>
          新建画布
        </button>
      </div>
      {error && <p className="zx-error">{error}</p>}
      {items === null && !error && <p className="zx-muted">正在加载…</p>}
      {items !== null && items.length === 0 && <p className="zx-muted">还没有画布</p>}
      <ul className="zx-canvas-list">
        {(items ?? []).map((c) => (
          <li key={c.id} className="zx-card" data-canvas-id={c.id}>
            {renaming === c.id ? (
              <RenameField
                canvas={c}
                onDone={(title) => {
                  setRenaming(null);
                  if (title !== null) void reload();
                }}
              />
            ) : (
              <>
                <a
                  className="zx-canvas-title"
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    navigate(`/canvas/${encodeURIComponent(c.id)}`);
                  }}
                >
                  {c.title || kNewCanvasTitle}
                </a>
                <span className="zx-muted">版本 {c.revision}</span>
                <button className="zx-button" onClick={() => setRenaming(c.id)}>
                  重命名
                </button>
                <DeleteButton canvas={c} onDeleted={() => void reload()} />
              </>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
