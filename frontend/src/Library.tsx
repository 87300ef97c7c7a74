import { useEffect, useRef, useState, type DragEvent } from "react";
import {
  depthCaptures,
  errorText,
  library,
  newId,
  resourceFileUrl,
  resourceIdOf,
  taskEnded,
  tasks,
  type Asset,
  type AssetFolder,
  type JsonObject,
  type StoredResource,
  type TaskView,
} from "./api";
import { kindLabel } from "./assetKinds";
import { downloadStored, saveToComputer } from "./mediaSave";
import { EraseAction, UpscaleAction } from "./MediaToolActions";
import {
  batchResultText,
  copyOwnedMediaToClipboard,
  getMediaOrigin,
  hasNativeShell,
  saveOwnedMediaBatch,
  shellErrorText,
  type BatchItem,
} from "./shell";

// The size an image or video reports once the browser has read its header.
function mediaSize(file: File, kind: string): Promise<{ width: number; height: number }> {
  const url = URL.createObjectURL(file);
  return new Promise<{ width: number; height: number }>((resolve) => {
    if (kind === "image") {
      const img = new Image();
      img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => resolve({ width: 0, height: 0 });
      img.src = url;
    } else {
      const v = document.createElement("video");
      v.preload = "metadata";
      v.onloadedmetadata = () => resolve({ width: v.videoWidth, height: v.videoHeight });
      v.onerror = () => resolve({ width: 0, height: 0 });
      v.src = url;
    }
  }).finally(() => URL.revokeObjectURL(url));
}

// The asset document of an uploaded file, by the kind the server found.
async function assetDocument(file: File, resource: StoredResource, folderId: string): Promise<JsonObject> {
  const storageKey = `resource:${resource.id}`;
  const mimeType = resource.mimeType || file.type || "application/octet-stream";
  const bytes = resource.size || file.size;
  let data: JsonObject;
  switch (resource.kind) {
    case "image":
    case "video": {
      const size = await mediaSize(file, resource.kind);
      data = { storageKey, width: size.width, height: size.height, bytes, mimeType };
      break;
    }
    case "audio":
      data = { storageKey, bytes, mimeType };
      break;
    default:
      data = { storageKey, bytes, mimeType, fileName: file.name };
  }
  const kind = ["image", "video", "audio"].includes(resource.kind) ? resource.kind : "model";
  return { id: newId(), folderId, kind, title: file.name, coverUrl: "", tags: [], data };
}

function VideoPreview({ resourceId }: { resourceId: string }) {
  const [src, setSrc] = useState("");
  useEffect(() => {
    const origin = getMediaOrigin();
    if (!origin) {
      setSrc(resourceFileUrl(resourceId));
      return;
    }
    library
      .mediaTicket(resourceId)
      .then((t) => setSrc(origin + t.path))
      .catch(() => setSrc(resourceFileUrl(resourceId)));
  }, [resourceId]);
  return src ? <video src={src} muted controls preload="metadata" /> : <div className="zx-muted">正在加载…</div>;
}

function AssetActions({ asset, resourceId }: { asset: Asset; resourceId: string }) {
  const [status, setStatus] = useState("");
  const native = hasNativeShell();
  const save = async () => setStatus(await saveToComputer(asset.title, resourceId));
  const copy = async () => {
    try {
      await copyOwnedMediaToClipboard(asset.title, resourceId);
      setStatus("已复制到剪贴板");
    } catch (e) {
      setStatus(shellErrorText(e));
    }
  };
  return (
    <div className="zx-asset-actions">
      <button className="zx-button small" onClick={() => void save()}>
        保存到本机
      </button>
      {native && asset.kind === "video" && (
        <button className="zx-button small" onClick={() => void copy()}>
          复制到剪贴板
        </button>
      )}
      {status && (
        <span className="zx-muted" role="status">
          {status}
        </span>
      )}
    </div>
  );
}

// "生成深度视频" on a library video: the depth capture task is followed
// until it ends; its saved video is shown here and joins the library.
function DepthAction({ resourceId, onDone }: { resourceId: string; onDone: () => void }) {
  const [task, setTask] = useState<TaskView | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const operation = useRef("");
  useEffect(() => {
    if (!task || taskEnded(task)) return;
    let gone = false;
    const timer = window.setTimeout(async () => {
      try {
        const next = await tasks.get(task.id);
        if (gone) return;
        setTask(next);
        if (taskEnded(next) && next.status === "succeeded") onDone();
      } catch (e) {
        if (!gone) setError(errorText(e));
      }
    }, 1000);
    return () => {
      gone = true;
      window.clearTimeout(timer);
    };
  }, [task, onDone]);
  const start = async () => {
    if (busy) return;
    setBusy(true);
    setError("");
    // One operation id per click, kept until the creation is answered.
    if (!operation.current) operation.current = "depth-" + newId();
    try {
      setTask(await depthCaptures.create(resourceId, operation.current));
      operation.current = "";
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const running = task !== null && !taskEnded(task);
  const result = task?.status === "succeeded" ? task.outputs?.find((o) => o.resourceId)?.resourceId : undefined;
  return (
    <div className="zx-asset-actions" data-testid="depth-action">
      <button className="zx-button small" disabled={busy || running} onClick={() => void start()}>
        生成深度视频
      </button>
      {task && (
        <span className="zx-muted" role="status" data-testid="depth-progress" data-status={task.status}>
          {task.status === "failed" ? `${task.stage}：${task.error ?? ""}` : `${task.stage} ${task.progress}%`}
        </span>
      )}
      {result && (
        <div className="zx-asset-preview" data-testid="depth-result">
          <VideoPreview resourceId={result} />
        </div>
      )}
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

const kAssetDrag = "application/x-zolvex-asset";

function FileIcon() {
  return (
    <svg className="zx-file-icon" viewBox="0 0 40 48" aria-label="文件" role="img">
      <path d="M4 2h22l10 10v32a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2z" fill="none" stroke="currentColor" strokeWidth="2" />
      <path d="M26 2v10h10M9 24h22M9 31h22M9 38h14" fill="none" stroke="currentColor" strokeWidth="2" />
    </svg>
  );
}

function LargePreview({ asset, resourceId, onClose }: { asset: Asset; resourceId: string; onClose: () => void }) {
  return (
    <div className="zx-dialog-backdrop" onClick={onClose}>
      <div className="zx-dialog" style={{ maxWidth: "92vw" }} role="dialog" aria-label="预览" onClick={(e) => e.stopPropagation()}>
        <div className="zx-toolbar">
          <strong>{asset.title}</strong>
          <span className="zx-spacer" />
          <button className="zx-button" autoFocus onClick={onClose}>
            关闭
          </button>
        </div>
        {asset.kind === "image" ? (
          <img className="zx-preview-large" src={resourceFileUrl(resourceId)} alt={asset.title} />
        ) : (
          <div className="zx-preview-large">
            <VideoPreview resourceId={resourceId} />
          </div>
        )}
      </div>
    </div>
  );
}

function AssetCard({
  asset,
  folders,
  onChanged,
  selected,
  onSelect,
}: {
  asset: Asset;
  folders: AssetFolder[];
  onChanged: () => void;
  selected: boolean;
  onSelect: (item: BatchItem | null) => void;
}) {
  const rid = resourceIdOf(asset.data?.storageKey ?? asset.data?.dataUrl ?? asset.data?.url);
  const [confirming, setConfirming] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [error, setError] = useState("");
  const previewable = rid !== null && (asset.kind === "image" || asset.kind === "video");
  const remove = async () => {
    setError("");
    try {
      await library.deleteAsset(asset.id);
      onChanged();
    } catch (e) {
      setError(errorText(e));
      setConfirming(false);
    }
  };
  const move = async (folderId: string) => {
    setError("");
    try {
      await library.moveAssets([asset.id], folderId);
      onChanged();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <figure
      className={"zx-asset-card" + (selected ? " selected" : "")}
      data-asset-id={asset.id}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(kAssetDrag, asset.id);
        e.dataTransfer.effectAllowed = "move";
      }}
    >
      <div className="zx-asset-preview">
        {rid && asset.kind === "image" && (
          <img src={resourceFileUrl(rid)} alt={asset.title} draggable={false} onClick={() => setPreviewing(true)} />
        )}
        {rid && asset.kind === "video" && <VideoPreview resourceId={rid} />}
        {!previewable && <FileIcon />}
      </div>
      <figcaption>
        {rid && (
          <input
            type="checkbox"
            aria-label={`选择 ${asset.title}`}
            checked={selected}
            onChange={(e) => onSelect(e.target.checked ? { fileName: asset.title, resourceId: rid } : null)}
          />
        )}
        {asset.title}
      </figcaption>
      <div className="zx-asset-kind" data-testid="asset-kind">
        {kindLabel(asset)}
      </div>
      {rid && <AssetActions asset={asset} resourceId={rid} />}
      {rid && asset.kind === "video" && <DepthAction resourceId={rid} onDone={onChanged} />}
      {rid && (asset.kind === "image" || asset.kind === "video") && (
        <UpscaleAction resourceId={rid} kind={asset.kind} onDone={onChanged} />
      )}
      {rid && asset.kind === "video" && (
        <EraseAction resourceId={rid} posterSrc={resourceFileUrl(rid)} onDone={onChanged} />
      )}
      <div className="zx-asset-actions">
        {previewable && (
          <button className="zx-button small" onClick={() => setPreviewing(true)}>
            放大预览
          </button>
        )}
        <select
          className="small"
          aria-label="移动到"
          value=""
          onChange={(e) => {
            if (e.target.value !== "") void move(e.target.value === "/" ? "" : e.target.value);
          }}
        >
          <option value="">移动到…</option>
          {(asset.folderId ?? "") !== "" && <option value="/">全部素材（不分类）</option>}
          {folders
            .filter((f) => f.id !== asset.folderId)
            .map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
        </select>
        {confirming ? (
          <>
            <button className="zx-button small" onClick={() => void remove()}>
              确认删除
            </button>
            <button className="zx-button small" onClick={() => setConfirming(false)}>
              取消
            </button>
          </>
        ) : (
          <button className="zx-button small" onClick={() => setConfirming(true)}>
            删除
          </button>
        )}
        {error && (
          <span className="zx-error" role="alert">
            {error}
          </span>
        )}
      </div>
      {previewing && rid && <LargePreview asset={asset} resourceId={rid} onClose={() => setPreviewing(false)} />}
    </figure>
  );
}

function FolderRow({
  folder,
  active,
  onSelect,
  onRenamed,
  onDeleted,
  onDropAsset,
}: {
  folder: AssetFolder;
  active: boolean;
  onSelect: () => void;
  onRenamed: (f: AssetFolder) => void;
  onDeleted: () => void;
  onDropAsset: (assetId: string) => void;
}) {
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [over, setOver] = useState(false);
  const remove = async () => {
    setError("");
    try {
      await library.deleteFolder(folder.id);
      onDeleted();
    } catch (e) {
      setError(errorText(e));
      setConfirming(false);
    }
  };
  const [name, setName] = useState(folder.name);
  const [error, setError] = useState("");
  const submit = async () => {
    try {
      onRenamed(await library.renameFolder(folder.id, name));
      setEditing(false);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  if (editing) {
    return (
      <li className="zx-folder">
        <input
          autoFocus
          aria-label="分类名称"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void submit();
            if (e.key === "Escape") setEditing(false);
          }}
        />
        {error && <span className="zx-error">{error}</span>}
      </li>
    );
  }
  return (
    <li
      className={"zx-folder" + (active ? " active" : "") + (over ? " drop-target" : "")}
      data-folder-id={folder.id}
      onDragOver={(e) => {
        if (!e.dataTransfer.types.includes(kAssetDrag)) return;
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        const id = e.dataTransfer.getData(kAssetDrag);
        setOver(false);
        if (!id) return;
        e.preventDefault();
        e.stopPropagation();
        onDropAsset(id);
      }}
    >
      <button className="zx-folder-name" onClick={onSelect} onDoubleClick={() => setEditing(true)}>
        {folder.name}
      </button>
      <button className="zx-button small" aria-label={`重命名 ${folder.name}`} onClick={() => setEditing(true)}>
        重命名
      </button>
      {confirming ? (
        <button className="zx-button small" aria-label={`确认删除 ${folder.name}`} onClick={() => void remove()}>
          确认删除
        </button>
      ) : (
        <button className="zx-button small" aria-label={`删除 ${folder.name}`} onClick={() => setConfirming(true)}>
          删除
        </button>
      )}
      {error && <span className="zx-error">{error}</span>}
    </li>
  );
}

export function Library() {
  const [folders, setFolders] = useState<AssetFolder[]>([]);
  const [current, setCurrent] = useState<string>("");
  const [assets, setAssets] = useState<Asset[] | null>(null);
  const [newName, setNewName] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [dragging, setDragging] = useState(false);
  // The stored assets picked for a batch save, by asset id.
  const [selection, setSelection] = useState<Map<string, BatchItem>>(new Map());
  const [batchStatus, setBatchStatus] = useState("");
  const [saving, setSaving] = useState(false);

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

  const upload = async (files: File[]) => {
    if (files.length === 0) return;
    setBusy(true);
    setError("");
    try {
      for (const file of files) {
        const resource = await library.uploadFile(file);
        await library.saveAsset(await assetDocument(file, resource, current));
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      void loadAssets(current);
    }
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
          <label className={"zx-button primary" + (busy ? " disabled" : "")}>
            上传
            <input
              type="file"
              hidden
              multiple
              disabled={busy}
              onChange={(e) => {
                const files = Array.from(e.target.files ?? []);
                e.target.value = "";
                void upload(files);
              }}
            />
          </label>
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
        {busy && <p className="zx-muted">正在上传…</p>}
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
