import { useState } from "react";
import { library, type AssetFolder } from "../api";
import { keys } from "../keys";
import { Refusal } from "../Refusal";
import { useWrite } from "../serverData";
import { kAssetDrag } from "./AssetCard";

export function FolderRow({
  folder,
  count,
  active,
  onSelect,
  onDeleted,
  onDropAsset,
}: {
  folder: AssetFolder;
  // The route's count of the folder's assets, when read.
  count?: number;
  active: boolean;
  onSelect: () => void;
  onDeleted: () => void;
  onDropAsset: (assetId: string) => void;
}) {
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [over, setOver] = useState(false);
  const write = useWrite();
  // The folder's assets go back to "全部素材": the lists read again.
  const remove = () =>
    void write.run(() => library.deleteFolder(folder.id), [keys.library]).then((ok) => {
      setConfirming(false);
      if (ok) onDeleted();
    });
  const [name, setName] = useState(folder.name);
  const submit = () =>
    void write.run(() => library.renameFolder(folder.id, name), [keys.libraryFolders]).then((ok) => ok && setEditing(false));
  if (editing) {
    return (
      <li className="zx-folder">
        <input
          autoFocus
          aria-label="分类名称"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") submit();
            if (e.key === "Escape") setEditing(false);
          }}
        />
        <Refusal write={write} />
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
      {count !== undefined && (
        <span className="zx-folder-count" data-testid="folder-count">
          {count}
        </span>
      )}
      <button className="zx-button small" aria-label={`重命名 ${folder.name}`} onClick={() => setEditing(true)}>
        重命名
      </button>
      {confirming ? (
        <button className="zx-button small" aria-label={`确认删除 ${folder.name}`} onClick={remove}>
          确认删除
        </button>
      ) : (
        <button className="zx-button small" aria-label={`删除 ${folder.name}`} onClick={() => setConfirming(true)}>
          删除
        </button>
      )}
      <Refusal write={write} />
    </li>
  );
}

