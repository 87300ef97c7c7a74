import { useEffect, useRef, useState, type DragEvent } from "react";
import { errorText, library, type Asset, type AssetFolder } from "./api";
import { AssetCard, kAssetDrag } from "./library/AssetCard";
import { EaglePanel } from "./library/EaglePanel";
import { downloadStored } from "./mediaSave";
import { FolderRow } from "./library/FolderRow";
import { batchResultText, hasNativeShell, saveOwnedMediaBatch, shellErrorText, type BatchItem } from "./shell";
import { UploadList, useUploads } from "./Uploads";

// The asset library: folders on the side, the cards of the folder shown,
// uploads with their progress. The cards and folder rows are in library/.
export function Library() {
  const [folders, setFolders] = useState<AssetFolder[]>([]);
  const [current, setCurrent] = useState<string>("");
  const [assets, setAssets] = useState<Asset[] | null>(null);
  const [newName, setNewName] = useState("");
  const [error, setError] = useState("");
  const uploads = useUploads();
  const [dragging, setDragging] = useState(false);
  // The stored assets picked for a batch save, by asset id.
  const [selection, setSelection] = useState<Map<string, BatchItem>>(new Map());
  const [batchStatus, setBatchStatus] = useState("");
  const [saving, setSaving] = useState(false);
  const [eagleOpen, setEagleOpen] = useState(false);

  const loadFolders = () =>
    library
      .folders()
      .then(setFolders)
      .catch((e) => setError(errorText(e)));
  // Only the newest read of the list lands: an older one still on its way
  // (another folder's) is given up.
  const assetsRead = useRef<AbortController | null>(null);
  const loadAssets = (folderId: string) => {
    assetsRead.current?.abort();
    const ctl = new AbortController();
    assetsRead.current = ctl;
    return library
      .assets(folderId ? { folderId } : {}, ctl.signal)
      .then((list) => {
        if (ctl.signal.aborted) return;
        setAssets(list);
        // An asset deleted or moved away leaves the selection with it.
        setSelection((m) => new Map([...m].filter(([id]) => list.some((a) => a.id === id))));
      })
      .catch((e) => !ctl.signal.aborted && setError(errorText(e)));
  };

  const currentRef = useRef(current);
  currentRef.current = current;

  useEffect(() => {
    void loadFolders();
  }, []);
  useEffect(() => {
    setAssets(null);
    setSelection(new Map());
    void loadAssets(current);
  }, [current]);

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

  const createFolder = async () => {
    setError("");
    try {
      const f = await library.createFolder(newName);
      setFolders((fs) => [...fs, f]);
      setNewName("");
      setCurrent(f.id);
    } catch (e) {
      // The typed name stays for another try.
      setError(errorText(e));
    }
  };

  // Each file is its own upload with its progress; the list is read again
  // as each lands in the library.
  const upload = (files: File[]) => {
    setError("");
    const folderId = current;
    for (const file of files) {
      void uploads.upload(file, folderId).then((done) => {
        if (done && folderId === currentRef.current) void loadAssets(folderId);
      });
    }
  };

  // An Eagle item lands in the folder shown, as an upload of its file.
  const copyFromEagle = async (file: File) => {
    const folderId = current;
    const done = await uploads.upload(file, folderId);
    if (done && folderId === currentRef.current) void loadAssets(folderId);
    return done !== null;
  };

  const onDrop = (e: DragEvent) => {
    // A card moved onto a folder is not an upload.
    if (e.dataTransfer.types.includes(kAssetDrag)) return;
    e.preventDefault();
    setDragging(false);
    void upload(Array.from(e.dataTransfer.files));
  };

  return (
    <section className="zx-page zx-library">
      <aside className="zx-folders">
        <h2>分类</h2>
        <ul>
          <li className={"zx-folder" + (current === "" ? " active" : "")}>
            <button className="zx-folder-name" onClick={() => setCurrent("")}>
              全部素材
            </button>
          </li>
          {folders.map((f) => (
            <FolderRow
              key={f.id}
              folder={f}
              active={current === f.id}
              onSelect={() => setCurrent(f.id)}
              onRenamed={(r) => setFolders((fs) => fs.map((x) => (x.id === r.id ? r : x)))}
              onDeleted={() => {
                if (current === f.id) setCurrent("");
                void loadFolders();
                void loadAssets(current === f.id ? "" : current);
              }}
              onDropAsset={(assetId) => {
                setError("");
                library
                  .moveAssets([assetId], f.id)
                  .then(() => loadAssets(current))
                  .catch((e) => setError(errorText(e)));
              }}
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
              if (e.key === "Enter") void createFolder();
            }}
          />
          <button className="zx-button" onClick={() => void createFolder()}>
            新建分类
          </button>
        </div>
      </aside>
      <div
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
        {error && (
          <p className="zx-error" role="alert">
            {error}
          </p>
        )}
        {eagleOpen && <EaglePanel onCopy={copyFromEagle} />}
        <UploadList items={uploads.items} onCancel={uploads.cancel} onDismiss={uploads.dismiss} />
        {assets !== null && assets.length === 0 && <p className="zx-muted">把文件拖到这里或点击“上传”</p>}
        <div className="zx-asset-grid">
          {(assets ?? []).map((a) => (
            <AssetCard
              key={a.id}
              asset={a}
              folders={folders}
              onChanged={() => void loadAssets(current)}
              selected={selection.has(a.id)}
              onSelect={(item) => select(a.id, item)}
            />
          ))}
        </div>
      </div>
    </section>
  );
}
