import { useEffect, useRef, useState, type DragEvent } from "react";
import { library } from "./api";
import { keys } from "./keys";
import { addressOfView, viewOfAddress, withFilter, type LibraryView } from "./library/assetPage";
import { AssetCard, kAssetDrag } from "./library/AssetCard";
import { EaglePanel } from "./library/EaglePanel";
import { LibraryFilters } from "./library/LibraryFilters";
import { Pager, useAssetPage } from "./library/pageParts";
import { downloadStored } from "./mediaSave";
import { FolderRow } from "./library/FolderRow";
import { useServerData, useWrite } from "./serverData";
import { batchResultText, hasNativeShell, saveOwnedMediaBatch, shellErrorText, type BatchItem } from "./shell";
import { UploadList, usePageUploads } from "./Uploads";
import "./library/library.css";

// The asset library: folders on the side, one page of the folder's cards
// under the search and filters (each with the route's count), uploads with
// their progress. What is shown is the address's ("?folder=…&q=…&page=3"),
// so a reload shows the same page. The cards and folder rows are in
// library/.
export function Library() {
  const folderRead = useServerData(keys.libraryFolders, () => library.folders());
  const folders = folderRead.data ?? [];
  const [view, setView] = useState<LibraryView>(() => viewOfAddress(window.location.search));
  // The address follows the view in place: a reload shows this page, and
  // going back leaves the library as before.
  useEffect(() => {
    const want = addressOfView(view);
    if (window.location.search !== want) window.history.replaceState(window.history.state, "", window.location.pathname + want);
  }, [view]);
  // The history moving to another library address shows that one.
  useEffect(() => {
    const onPop = () => setView(viewOfAddress(window.location.search));
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);
  // Another page starts at its top, not where the last one's switch was.
  const top = useRef<HTMLDivElement>(null);
  const shownPage = useRef(view.page);
  useEffect(() => {
    if (shownPage.current === view.page) return;
    shownPage.current = view.page;
    const at = top.current?.getBoundingClientRect().top ?? 0;
    if (at < 0) top.current?.scrollIntoView({ block: "start" });
  }, [view.page]);
  const current = view.folder;
  const assetRead = useAssetPage(view);
  const page = assetRead.data;
  const assets = page?.assets ?? null;
  const [newName, setNewName] = useState("");
  const write = useWrite();
  const error = write.error || folderRead.error || assetRead.error;
  const uploads = usePageUploads();
  const [dragging, setDragging] = useState(false);
  // The stored assets picked for a batch save, by asset id.
  const [picked, setSelection] = useState<Map<string, BatchItem>>(new Map());
  // An asset deleted, moved away or on another page leaves the selection.
  const selection = new Map([...picked].filter(([id]) => (assets ?? []).some((a) => a.id === id)));
  const [batchStatus, setBatchStatus] = useState("");
  const [saving, setSaving] = useState(false);
  const [eagleOpen, setEagleOpen] = useState(false);

  // The selection is the folder's: another folder starts without one.
  const setCurrent = (folderId: string) => {
    setView((v) => withFilter(v, { folder: folderId }));
    setSelection(new Map());
  };

  // A folder that is gone (deleted here or elsewhere, or an old address)
  // shows the whole library, so a reload never lands on an empty page.
  const known = folderRead.data;
  useEffect(() => {
    if (known && !folderRead.fetching && current && !known.some((f) => f.id === current)) {
      setView((v) => withFilter(v, { folder: "" }));
      setSelection(new Map());
    }
  }, [known, folderRead.fetching, current]);

  const select = (assetId: string, item: BatchItem | null) =>
    setSelection((m) => {
      const next = new Map(m);
      if (item) next.set(assetId, item);
      else next.delete(assetId);
      return next;
    });

  // In the window the shell asks for one folder and numbers taken names;
  // through the bridge each file is downloaded under its name.
  const saveSelection = async () => {
    const items = [...selection.values()];
    if (items.length === 0) return;
    setSaving(true);
    setBatchStatus("");
    try {
      if (hasNativeShell()) {
        setBatchStatus(batchResultText(await saveOwnedMediaBatch(items)));
      } else {
        for (const item of items) await downloadStored(item.resourceId, item.fileName);
        setBatchStatus(`已下载 ${items.length} 个文件`);
      }
    } catch (e) {
      setBatchStatus(shellErrorText(e));
    } finally {
      setSaving(false);
    }
  };

  // The typed name stays after a refusal for another try.
  // The new folder is opened once the folder list that holds it is read.
  const createFolder = () => {
    let made = "";
    void write
      .run(async () => {
        made = (await library.createFolder(newName)).id;
        setNewName("");
      }, [keys.libraryFolders])
      .then((ok) => {
        if (ok && made) setCurrent(made);
      });
  };

  // Each file is its own upload with its progress; the lists are read
  // again as each lands in the library.
  const upload = (files: File[]) => {
    write.clear();
    for (const file of files) void uploads.upload(file, current);
  };

  // An Eagle item lands in the folder shown, as an upload of its file.
  const copyFromEagle = async (file: File) => (await uploads.upload(file, current)) !== null;

  const onDrop = (e: DragEvent) => {
    // A card moved onto a folder is not an upload.
    if (e.dataTransfer.types.includes(kAssetDrag)) return;
    e.preventDefault();
    setDragging(false);
    void upload(Array.from(e.dataTransfer.files));
  };

  const folderCounts = page?.folderCounts ?? null;
  const everything = folderCounts ? Object.values(folderCounts).reduce((sum, n) => sum + n, 0) : null;
  const filtered = view.q.trim() !== "" || view.kind !== "" || view.favorite || view.recent || view.generated || view.project !== "";
  return (
    <section className="zx-page zx-library">
      <aside className="zx-folders">
        <h2>分类</h2>
        <ul>
          <li className={"zx-folder" + (current === "" ? " active" : "")}>
            <button className="zx-folder-name" onClick={() => setCurrent("")}>
              全部素材
            </button>
            {everything !== null && (
              <span className="zx-folder-count" data-testid="folder-count">
                {everything}
              </span>
            )}
          </li>
          {folders.map((f) => (
            <FolderRow
              key={f.id}
              folder={f}
              count={folderCounts ? (folderCounts[f.id] ?? 0) : undefined}
              active={current === f.id}
              onSelect={() => setCurrent(f.id)}
              onDeleted={() => current === f.id && setCurrent("")}
              onDropAsset={(assetId) => void write.run(() => library.moveAssets([assetId], f.id), [keys.library])}
            />
          ))}
        </ul>
        <div className="zx-new-folder">
          <input
            aria-label="新分类名称"
            placeholder="新分类名称"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") createFolder();
            }}
          />
          <button className="zx-button" disabled={write.pending} onClick={createFolder}>
            新建分类
          </button>
        </div>
      </aside>
      <div
        ref={top}
        className={"zx-assets" + (dragging ? " dragging" : "")}
        onDragOver={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
      >
        <div className="zx-toolbar">
          <h1>素材库</h1>
          <label className="zx-button primary">
            上传
            <input
              type="file"
              hidden
              multiple
              onChange={(e) => {
                const files = Array.from(e.target.files ?? []);
                e.target.value = "";
                void upload(files);
              }}
            />
          </label>
          <button className="zx-button" aria-pressed={eagleOpen} onClick={() => setEagleOpen((o) => !o)}>
            {eagleOpen ? "收起 Eagle" : "Eagle 素材库"}
          </button>
          {selection.size > 0 && (
            <>
              <span className="zx-muted">已选 {selection.size} 项</span>
              <button className="zx-button" disabled={saving} onClick={() => void saveSelection()}>
                批量保存
              </button>
              <button className="zx-button" onClick={() => setSelection(new Map())}>
                取消选择
              </button>
            </>
          )}
          {batchStatus && (
            <span className="zx-muted" role="status" aria-label="批量保存结果">
              {batchStatus}
            </span>
          )}
        </div>
        <LibraryFilters view={view} page={page} onView={setView} />
        {error && (
          <p className="zx-error" role="alert">
            {error}
          </p>
        )}
        {eagleOpen && <EaglePanel onCopy={copyFromEagle} />}
        <UploadList items={uploads.items} onCancel={uploads.cancel} onDismiss={uploads.dismiss} />
        {assets !== null && assets.length === 0 && (
          <p className="zx-muted">
            {filtered ? "没有符合条件的素材" : page && page.page > 1 ? "这一页没有素材" : "把文件拖到这里或点击“上传”"}
          </p>
        )}
        <Pager page={page} busy={assetRead.fetching && !assetRead.loading} onPage={(p) => setView((v) => ({ ...v, page: p }))} />
        <div className="zx-asset-grid" aria-busy={assetRead.fetching}>
          {(assets ?? []).map((a) => (
            <AssetCard
              key={a.id}
              asset={a}
              folders={folders}
              selected={selection.has(a.id)}
              onSelect={(item) => select(a.id, item)}
            />
          ))}
        </div>
        {(assets?.length ?? 0) > 0 && <Pager page={page} onPage={(p) => setView((v) => ({ ...v, page: p }))} />}
      </div>
    </section>
  );
}
