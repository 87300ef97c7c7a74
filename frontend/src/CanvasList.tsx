import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { canvasArchives, canvasFolders, canvases, newId, type CanvasFolder, type CanvasSummary } from "./api";
import { keys } from "./keys";
import { Refusal } from "./Refusal";
import { useServerData, useWrite } from "./serverData";
import { saveToComputer } from "./mediaSave";
import { hasNativeShell } from "./shell";
import { useRouter } from "./router";
import { peekFirstList, takeFirstList } from "./warmup";

export const kNewCanvasTitle = "未命名画布";

// A canvas written changes the list, its folder's view and any project
// page that lists it.
const canvasChanges = (id: string) => [keys.canvases, keys.canvas(id), keys.projects, keys.projectRecords];

function RenameField({ canvas, onDone }: { canvas: CanvasSummary; onDone: () => void }) {
  const [title, setTitle] = useState(canvas.title);
  const write = useWrite();
  const submit = async () => {
    const next = title.trim();
    if (!next || next === canvas.title) return onDone();
    const ok = await write.run(async () => {
      // The whole loaded document goes back with the new title, at the
      // revision it was read at.
      const doc = await canvases.load(canvas.id);
      await canvases.save({ ...doc, title: next });
    }, canvasChanges(canvas.id));
    if (ok) onDone();
  };
  return (
    <span className="zx-rename">
      <input
        autoFocus
        aria-label="画布名称"
        value={title}
        disabled={write.pending}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void submit();
          if (e.key === "Escape") onDone();
        }}
      />
      <button className="zx-button" disabled={write.pending} onClick={() => void submit()}>
        确定
      </button>
      {write.error && <span className="zx-error">{write.error}</span>}
    </span>
  );
}

function DeleteButton({ canvas }: { canvas: CanvasSummary }) {
  const [confirming, setConfirming] = useState(false);
  const write = useWrite();
  // A canvas still in use stays; the route says why.
  const remove = () =>
    void write.run(() => canvases.remove(canvas.id), canvasChanges(canvas.id)).then(() => setConfirming(false));
  return (
    <>
      {confirming ? (
        <>
          <button className="zx-button" disabled={write.pending} onClick={remove}>
            确认删除
          </button>
          <button className="zx-button" disabled={write.pending} onClick={() => setConfirming(false)}>
            取消
          </button>
        </>
      ) : (
        <button className="zx-button" onClick={() => setConfirming(true)}>
          删除
        </button>
      )}
      <Refusal write={write} />
    </>
  );
}

// "导出": the canvas at the revision listed, with the media it uses, as one
// archive; in the window the shell's save dialog takes it, through the
// bridge it downloads. The operation id stays until the export is
// answered, so a second click or a retry makes no second archive.
function ExportButton({ canvas }: { canvas: CanvasSummary }) {
  const [status, setStatus] = useState("");
  const write = useWrite();
  const operation = useRef("");
  const run = () => {
    setStatus("");
    if (!operation.current) operation.current = `export-${canvas.id}-${canvas.revision}-${newId()}`;
    void write.run(async () => {
      try {
        const archive = await canvasArchives.export(canvas.id, canvas.revision, operation.current);
        operation.current = "";
        // A save dialog the user closed says nothing.
        const said = await saveToComputer(archive.fileName, archive.resourceId);
        setStatus(said || (hasNativeShell() ? "" : `已导出 ${archive.fileName}`));
      } catch (e) {
        operation.current = "";
        throw e;
      }
    });
  };
  return (
    <>
      <button className="zx-button" disabled={write.pending} onClick={run}>
        {write.pending ? "正在导出…" : "导出"}
      </button>
      {status && (
        <span className="zx-muted" role="status">
          {status}
        </span>
      )}
      <Refusal write={write} />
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
}: {
  folders: CanvasFolder[];
  current: string;
  onSelect: (id: string) => void;
}) {
  const [name, setName] = useState("");
  const [confirming, setConfirming] = useState("");
  const write = useWrite();
  const create = () =>
    void write.run(async () => {
      const f = await canvasFolders.save(newId(), name.trim());
      setName("");
      onSelect(f.id);
    }, [keys.canvases]);
  const remove = (id: string) =>
    void write
      .run(async () => {
        await canvasFolders.remove(id);
        if (current === id) onSelect("");
      }, [keys.canvases])
      .then(() => setConfirming(""));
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
            <button className="zx-button small" aria-label={`确认删除 ${f.name}`} onClick={() => remove(f.id)}>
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
          if (e.key === "Enter" && name.trim()) create();
        }}
      />
      <button className="zx-button" disabled={!name.trim()} onClick={create}>
        新建文件夹
      </button>
      <Refusal write={write} />
    </div>
  );
}

function MoveMenu({ canvas, folders }: { canvas: CanvasSummary; folders: CanvasFolder[] }) {
  const write = useWrite();
  const here = canvas.folderId ?? "";
  return (
    <>
      <select
        aria-label="移动到"
        value=""
        onChange={(e) => {
          const to = e.target.value;
          if (to === "") return;
          void write.run(() => moveCanvas(canvas, to === "/" ? "" : to), canvasChanges(canvas.id));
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
      <Refusal write={write} />
    </>
  );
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

// A canvas pressed while its read is on its way is opened once the read
// is in, its editor drawn with the board in one render, in the turn the
// answer lands: drawn before it, the editor's mount held the page's main
// thread while the answer was already at the browser, and its board came
// in a render and frame of its own after that. A read not in by this
// long opens the editor while it is read, which then says so.
const kWaitForRead = 80;

function useOpenOnRead() {
  const cancel = useRef<(() => void) | null>(null);
  useEffect(() => () => cancel.current?.(), []);
  return useCallback((id: string, open: () => void) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      cancel.current = null;
      flushSync(open);
    };
    const answer = canvases.aheadSettled(id);
    const timer = setTimeout(go, answer === null ? 0 : kWaitForRead);
    void answer?.then(go);
    // A list taken away first (the user went elsewhere) opens nothing.
    cancel.current = () => {
      done = true;
      clearTimeout(timer);
    };
  }, []);
}

export function CanvasList() {
  const { navigate } = useRouter();
  // A first list that came while the page was read is drawn at once, and
  // one still on its way is the first read's answer.
  const list = useServerData(keys.canvasList, (signal) => takeFirstList()?.catch(() => canvases.list(signal)) ?? canvases.list(signal), {
    initial: peekFirstList,
  });
  const folderList = useServerData(keys.canvasFolders, (signal) => canvasFolders.list(signal));
  const folders = folderList.data ?? [];
  const [renaming, setRenaming] = useState<string | null>(null);
  const [folder, setFolder] = useState("");
  const pointed = useReadOnRest();
  const opening = useRef(false);
  const openOnRead = useOpenOnRead();
  const make = useWrite();
  const items = list.data;
  const error = make.error || list.error || folderList.error;

  const create = () =>
    void make.run(async () => {
      const id = newId();
      await canvases.save({ id, revision: 0, title: kNewCanvasTitle, folderId: folder, nodes: [], connections: [] });
      navigate(`/canvas/${id}`);
    }, [keys.canvases]);

  return (
    <section className="zx-page">
      <div className="zx-toolbar">
        <h1>画布</h1>
        <button className="zx-button primary" disabled={make.pending} onClick={create}>
          新建画布
        </button>
      </div>
      <FolderBar folders={folders} current={folder} onSelect={setFolder} />
      {error && <p className="zx-error">{error}</p>}
      {items === null && !error && <p className="zx-muted">正在加载…</p>}
      {items !== null && items.length === 0 && <p className="zx-muted">还没有画布</p>}
      <ul className="zx-canvas-list">
        {(items ?? []).filter((c) => folder === "" || (c.folderId ?? "") === folder).map((c) => (
          <li key={c.id} className="zx-card" data-canvas-id={c.id}>
            {renaming === c.id ? (
              <RenameField canvas={c} onDone={() => setRenaming(null)} />
            ) : (
              <>
                <a
                  className="zx-canvas-title"
                  href="#"
                  // The canvas's read starts as the pointer rests on it, or
                  // at the latest as the press begins, not when it is let go.
                  onPointerEnter={(e) => e.pointerType !== "touch" && !opening.current && pointed.rest(c.id)}
                  onPointerLeave={pointed.leave}
                  onPointerDown={(e) => {
                    if (e.button !== 0) return;
                    pointed.leave();
                    canvases.readAhead(c.id);
                  }}
                  onClick={(e) => {
                    e.preventDefault();
                    // The canvas's address is written once its board is
                    // drawn, not while its document is on its way.
                    const open = () => navigate(`/canvas/${encodeURIComponent(c.id)}`, { addressOnceShown: true });
                    // A second press before the editor is drawn opens
                    // nothing more.
                    if (opening.current) return;
                    canvases.readAhead(c.id);
                    // A document already in is drawn in the click's own
                    // frame; one still on its way is drawn as it lands,
                    // never in this task (with the editor's first render
                    // in the task that made the read, the browser put the
                    // read on the wire some 8-10 ms later on two
                    // processors).
                    if (canvases.aheadIn(c.id)) return open();
                    opening.current = true;
                    openOnRead(c.id, open);
                  }}
                >
                  {c.title || kNewCanvasTitle}
                </a>
                <span className="zx-muted">版本 {c.revision}</span>
                <button className="zx-button" onClick={() => setRenaming(c.id)}>
                  重命名
                </button>
                <MoveMenu canvas={c} folders={folders} />
                <ExportButton canvas={c} />
                <DeleteButton canvas={c} />
              </>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
