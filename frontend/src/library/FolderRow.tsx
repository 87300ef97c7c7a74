import { useState } from "react";
import { errorText, library, type AssetFolder } from "../api";
import { kAssetDrag } from "./AssetCard";

export function FolderRow({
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

