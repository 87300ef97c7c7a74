import { useCallback, useEffect, useRef, useState } from "react";
import { canvasArchives, canvasFolders, canvases, errorText, newId, type CanvasFolder, type CanvasSummary } from "./api";
import { saveToComputer } from "./mediaSave";
import { hasNativeShell } from "./shell";
import { useRouter } from "./router";
import { peekFirstList, takeFirstList } from "./warmup";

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

// "导出": the canvas at the revision listed, with the media it uses, as one
// archive; in the window the shell's save dialog takes it, through the
// bridge it downloads. The operation id stays until the export is
// answered, so a second click or a retry makes no second archive.
function ExportButton({ canvas }: { canvas: CanvasSummary }) {
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const operation = useRef("");
  const run = async () => {
    if (busy) return;
    setBusy(true);
    setStatus("");
    setError("");
    if (!operation.current) operation.current = `export-${canvas.id}-${canvas.revision}-${newId()}`;
    try {
      const archive = await canvasArchives.export(canvas.id, canvas.revision, operation.current);
      operation.current = "";
      // A save dialog the user closed says nothing.
      const said = await saveToComputer(archive.fileName, archive.resourceId);
      setStatus(said || (hasNativeShell() ? "" : `已导出 ${archive.fileName}`));
    } catch (e) {
      setError(errorText(e));
      operation.current = "";
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button className="zx-button" disabled={busy} onClick={() => void run()}>
        {busy ? "正在导出…" : "导出"}
      </button>
      {status && (
        <span className="zx-muted" role="status">
          {status}
        </span>
      )}
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </>
  );
}

// A canvas goes into a folder by its document: read whole, saved back
// with the folder at the revision read, as a rename is.
async function moveCanvas(canvas: CanvasSummary, folderId: string) {
  const doc = await canvases.load(canvas.id);
  await canvases.save({ ...doc, folderId });
}

function FolderBar({
  folders,
  current,
  onSelect,
  onChanged,
}: {
  folders: CanvasFolder[];
  current: string;
  onSelect: (id: string) => void;
  onChanged: () => void;
}) {
  const [name, setName] = useState("");
  const [confirming, setConfirming] = useState("");
  const [error, setError] = useState("");
  const create = async () => {
    setError("");
    try {
      const f = await canvasFolders.save(newId(), name.trim());
      setName("");
      onChanged();
      onSelect(f.id);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const remove = async (id: string) => {
    setError("");
    try {
      await canvasFolders.remove(id);
      if (current === id) onSelect("");
      onChanged();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setConfirming("");
    }
  };
  return (
    <div className="zx-toolbar" role="navigation" aria-label="画布文件夹">
      <button className={"zx-button" + (current === "" ? " primary" : "")} onClick={() => onSelect("")}>
        全部画布
      </button>
      {folders.map((f) => (
        <span key={f.id} className="zx-folder" data-canvas-folder-id={f.id}>
          <button className={"zx-button" + (current === f.id ? " primary" : "")} onClick={() => onSelect(f.id)}>
            {f.name}
          </button>
          {confirming === f.id ? (
            <button className="zx-button small" aria-label={`确认删除 ${f.name}`} onClick={() => void remove(f.id)}>
              确认删除
            </button>
          ) : (
            <button className="zx-button small" aria-label={`删除 ${f.name}`} onClick={() => setConfirming(f.id)}>
              删除
            </button>
          )}
        </span>
      ))}
      <input
        aria-label="新文件夹名称"
        placeholder="新文件夹名称"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && name.trim()) void create();
        }}
      />
      <button className="zx-button" disabled={!name.trim()} onClick={() => void create()}>
        新建文件夹
      </button>
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

function MoveMenu({ canvas, folders, onMoved }: { canvas: CanvasSummary; folders: CanvasFolder[]; onMoved: () => void }) {
  const [error, setError] = useState("");
  const here = canvas.folderId ?? "";
  return (
    <>
      <select
        aria-label="移动到"
        value=""
        onChange={(e) => {
          const to = e.target.value;
          if (to === "") return;
          setError("");
          moveCanvas(canvas, to === "/" ? "" : to)
            .then(onMoved)
            .catch((err) => setError(errorText(err)));
        }}
      >
        <option value="">移动到…</option>
        {here !== "" && <option value="/">不放入文件夹</option>}
        {folders
          .filter((f) => f.id !== here)
          .map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
      </select>
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </>
  );
}

// Reads of which only the newest may land: each one started gives up the
// one before, and leaving the page gives up the last.
function useNewestRead(): () => AbortSignal {
  const current = useRef<AbortController | null>(null);
  useEffect(() => () => current.current?.abort(), []);
  return useCallback(() => {
    current.current?.abort();
    current.current = new AbortController();
    return current.current.signal;
  }, []);
}

// A canvas's document is read once the pointer has rested on its entry a
// moment, so the open finds it in and draws the board at the click; a
// pointer passing over the list reads nothing, and only the entry pointed
// at is read.
const kRestBeforeRead = 65;

function useReadOnRest() {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const rest = useCallback((id: string) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => canvases.readAhead(id), kRestBeforeRead);
  }, []);
  const leave = useCallback(() => clearTimeout(timer.current), []);
  return { rest, leave };
}

export function CanvasList() {
  const { navigate } = useRouter();
  // A first list that came while the page was read is drawn at once.
  const [items, setItems] = useState<CanvasSummary[] | null>(() => peekFirstList() ?? null);
  const [error, setError] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [folders, setFolders] = useState<CanvasFolder[]>([]);
  const [folder, setFolder] = useState("");
  const nextFolderRead = useNewestRead();
  const nextListRead = useNewestRead();
  const pointed = useReadOnRest();

  const loadFolders = useCallback(() => {
    const signal = nextFolderRead();
    return canvasFolders
      .list(signal)
      .then(setFolders)
      .catch((e) => !signal.aborted && setError(errorText(e)));
  }, [nextFolderRead]);
  useEffect(() => {
    void loadFolders();
  }, [loadFolders]);

  const reload = useCallback(() => {
    const signal = nextListRead();
    return canvases
      .list(signal)
      .then((list) => {
        setItems(list);
        setError("");
      })
      .catch((e) => !signal.aborted && setError(errorText(e)));
  }, [nextListRead]);

  // The first list may have been asked for while the page was still
  // being read; its answer counts as the newest read until another starts.
  useEffect(() => {
    const early = takeFirstList();
    if (!early) return void reload();
    const signal = nextListRead();
    early
      .then((list) => {
        if (signal.aborted) return;
        setItems(list);
        setError("");
      })
      .catch(() => !signal.aborted && void reload());
  }, [reload, nextListRead]);

  const create = async () => {
    setCreating(true);
    setError("");
    try {
      const id = newId();
      await canvases.save({ id, revision: 0, title: kNewCanvasTitle, folderId: folder, nodes: [], connections: [] });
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
      <FolderBar folders={folders} current={folder} onSelect={setFolder} onChanged={() => void Promise.all([loadFolders(), reload()])} />
      {error && <p className="zx-error">{error}</p>}
      {items === null && !error && <p className="zx-muted">正在加载…</p>}
      {items !== null && items.length === 0 && <p className="zx-muted">还没有画布</p>}
      <ul className="zx-canvas-list">
        {(items ?? []).filter((c) => folder === "" || (c.folderId ?? "") === folder).map((c) => (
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
                  // The canvas's read starts as the pointer rests on it, or
                  // at the latest as the press begins, not when it is let go.
                  onPointerEnter={(e) => e.pointerType !== "touch" && pointed.rest(c.id)}
                  onPointerLeave={pointed.leave}
                  onPointerDown={(e) => {
                    if (e.button !== 0) return;
                    pointed.leave();
                    canvases.readAhead(c.id);
                  }}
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
                <MoveMenu canvas={c} folders={folders} onMoved={() => void reload()} />
                <ExportButton canvas={c} />
                <DeleteButton canvas={c} onDeleted={() => void reload()} />
              </>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
