import { useState } from "react";
import { useWrite } from "../serverData";
import { ConfirmDelete, WriteStatus } from "./common";
import { projects, type AssetFolder, type ProjectDetail } from "./projectApi";

// The project's asset folders as a tree: made, renamed, moved under
// another folder or to the top, deleted when empty. The server keeps the
// tree sound (unique names among siblings, no folder under itself, at
// most 8 levels) and its refusal is shown at the folder it concerns.

// The folders depth-first, each with its depth.
export function folderTree(folders: AssetFolder[]): { folder: AssetFolder; depth: number }[] {
  const children = new Map<string, AssetFolder[]>();
  for (const f of folders) {
    const key = f.parentId ?? "";
    children.set(key, [...(children.get(key) ?? []), f]);
  }
  const out: { folder: AssetFolder; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string, depth: number) => {
    for (const f of [...(children.get(parent) ?? [])].sort((a, b) => a.position - b.position)) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk("", 0);
  return out;
}

export function FolderOptions({ folders, top }: { folders: AssetFolder[]; top: string }) {
  return (
    <>
      <option value="">{top}</option>
      {folderTree(folders).map(({ folder, depth }) => (
        <option key={folder.id} value={folder.id}>
          {"　".repeat(depth)}
          {folder.name}
        </option>
      ))}
    </>
  );
}

function FolderRow({
  projectId,
  folder,
  depth,
  folders,
  archived,
  onChanged,
}: {
  projectId: string;
  folder: AssetFolder;
  depth: number;
  folders: AssetFolder[];
  archived: boolean;
  onChanged: () => void;
}) {
  const [name, setName] = useState<string | null>(null);
  const write = useWrite();
  const rename = () =>
    void write.run(async () => {
      await projects.updateFolder(projectId, folder.id, { name: name ?? "" });
      setName(null);
      onChanged();
    });
  return (
    <li className="zx-card zx-folder" data-folder-id={folder.id} style={{ marginLeft: depth * 20 }}>
      {name === null ? (
        <strong data-testid="folder-name">{folder.name}</strong>
      ) : (
        <input
          aria-label={`${folder.name} 的新名称`}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") rename();
          }}
        />
      )}
      {name === null ? (
        <button className="zx-button small" disabled={archived} onClick={() => setName(folder.name)}>
          重命名
        </button>
      ) : (
        <>
          <button className="zx-button small primary" disabled={write.pending} onClick={rename}>
            保存
          </button>
          <button
            className="zx-button small"
            onClick={() => {
              setName(null);
              write.clear();
            }}
          >
            取消
          </button>
        </>
      )}
      <select
        aria-label={`移动 ${folder.name}`}
        value=""
        disabled={archived || write.pending}
        onChange={(e) => {
          const to = e.target.value === "-" ? "" : e.target.value;
          void write.run(async () => {
            await projects.updateFolder(projectId, folder.id, { parentId: to });
            onChanged();
          });
        }}
      >
        <option value="" disabled>
          移动到…
        </option>
        <option value="-">顶层</option>
        {folderTree(folders)
          .filter(({ folder: f }) => f.id !== folder.id)
          .map(({ folder: f, depth: d }) => (
            <option key={f.id} value={f.id}>
              {"　".repeat(d)}
              {f.name}
            </option>
          ))}
      </select>
      <ConfirmDelete
        label="删除"
        disabled={archived || write.pending}
        onConfirm={() =>
          void write.run(async () => {
            await projects.deleteFolder(projectId, folder.id);
            onChanged();
          })
        }
      />
      <WriteStatus write={write} onReload={onChanged} />
    </li>
  );
}

export function AssetFolders({
  detail,
  archived,
  onChanged,
}: {
  detail: ProjectDetail;
  archived: boolean;
  onChanged: () => void;
}) {
  const projectId = detail.project.id;
  const folders = detail.assetFolders ?? [];
  const [name, setName] = useState("");
  const [parent, setParent] = useState("");
  const write = useWrite();
  const add = () =>
    void write.run(async () => {
      await projects.createAssetFolder(projectId, name.trim(), parent);
      setName("");
      onChanged();
    });
  return (
    <section className="zx-project-section" aria-label="素材文件夹">
      <h2>素材文件夹</h2>
      <ul className="zx-chapter-list">
        {folderTree(folders).map(({ folder, depth }) => (
          <FolderRow
            key={folder.id}
            projectId={projectId}
            folder={folder}
            depth={depth}
            folders={folders}
            archived={archived}
            onChanged={onChanged}
          />
        ))}
      </ul>
      {folders.length === 0 && <p className="zx-muted">还没有文件夹</p>}
      <div className="zx-toolbar">
        <input
          aria-label="新文件夹名称"
          placeholder="文件夹名称"
          value={name}
          disabled={archived}
          onChange={(e) => setName(e.target.value)}
        />
        <select aria-label="新文件夹位置" value={parent} disabled={archived} onChange={(e) => setParent(e.target.value)}>
          <FolderOptions folders={folders} top="顶层" />
        </select>
        <button className="zx-button primary" disabled={archived || write.pending} onClick={add}>
          新建文件夹
        </button>
        <WriteStatus write={write} onReload={onChanged} />
      </div>
    </section>
  );
}
