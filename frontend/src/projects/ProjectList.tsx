import { useState } from "react";
import { Link, useRouter } from "../router";
import { keys } from "../keys";
import { refresh, useServerData, useWrite } from "../serverData";
import { ConfirmDelete, useSentRevision, WriteStatus } from "./common";
import { FromStory } from "./FromStory";
import { projects, type ProjectFolder, type ProjectSummary } from "./projectApi";

// "/projects": every project with its counts, made (by name, or from a
// story through its outline, `FromStory.tsx`), copied, archived and
// deleted from here.

function ProjectCard({
  summary,
  folders,
  onChanged,
}: {
  summary: ProjectSummary;
  folders: ProjectFolder[];
  onChanged: () => void;
}) {
  const { navigate } = useRouter();
  const write = useWrite();
  const p = summary.project;
  const sent = useSentRevision(p.revision);
  const archived = p.status === "archived";
  return (
    <li className="zx-card zx-project-card" data-project-id={p.id}>
      <Link to={`/projects/${encodeURIComponent(p.id)}`} className="zx-canvas-title">
        {p.name}
      </Link>
      {archived && <span className="zx-badge">已归档</span>}
      <span className="zx-muted" data-testid="project-counts">
        {summary.unitCount} 章（完成 {summary.completedUnitCount}）· {summary.zadavuCount} 个画布 · {summary.assetCount}{" "}
        个素材
      </span>
      {folders.length > 0 && (
        <select
          aria-label={`${p.name} 所在文件夹`}
          value={p.folderId ?? ""}
          disabled={write.pending}
          onChange={(e) => {
            const to = e.target.value;
            void write.run(async () => {
              sent.send();
              await projects.moveToFolder(p.id, to, p.revision);
              onChanged();
            });
          }}
        >
          <option value="">不在文件夹中</option>
          {folders.map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
        </select>
      )}
      <button
        className="zx-button small"
        disabled={write.pending}
        onClick={() =>
          void write.run(async () => {
            const copy = await projects.duplicate(p.id);
            onChanged();
            navigate(`/projects/${encodeURIComponent(copy.id)}`);
          })
        }
      >
        复制
      </button>
      <button
        className="zx-button small"
        disabled={write.pending}
        onClick={() =>
          void write.run(async () => {
            sent.send();
            await projects.update(p.id, p.revision, { status: archived ? "active" : "archived" });
            onChanged();
          })
        }
      >
        {archived ? "恢复" : "归档"}
      </button>
      <ConfirmDelete
        label="删除"
        disabled={write.pending}
        onConfirm={() =>
          void write.run(async () => {
            await projects.remove(p.id);
            onChanged();
          })
        }
      />
      <WriteStatus write={write} onReload={onChanged} reloaded={sent.reloaded} />
    </li>
  );
}

export function ProjectList() {
  const { navigate } = useRouter();
  const { data: list, error: loadError } = useServerData(keys.projectList, () => projects.list());
  const folderList = useServerData(keys.projectFolders, () => projects.folders()).data ?? [];
  const load = () => void refresh(keys.projects);
  const [name, setName] = useState("");
  const [folderName, setFolderName] = useState("");
  // "*" shows every project, "" those outside any folder.
  const [shown, setShown] = useState("*");
  const [fromStory, setFromStory] = useState(false);
  const write = useWrite();
  const folderWrite = useWrite();
  const addFolder = () =>
    void folderWrite.run(async () => {
      await projects.createFolder(folderName.trim());
      setFolderName("");
    }, [keys.projectFolders]);
  const visible = list?.filter((s) => shown === "*" || (s.project.folderId ?? "") === shown);
  const create = () =>
    void write.run(async () => {
      const made = await projects.create(name.trim());
      setName("");
      navigate(`/projects/${encodeURIComponent(made.id)}`);
    });
  return (
    <div className="zx-page zx-projects">
      <div className="zx-toolbar">
        <h1>项目</h1>
        <input
          aria-label="项目名称"
          placeholder="新项目名称"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") create();
          }}
        />
        <button className="zx-button primary" disabled={write.pending || !name.trim()} onClick={create}>
          新建项目
        </button>
        <button className="zx-button" aria-expanded={fromStory} onClick={() => setFromStory(true)}>
          从故事创建
        </button>
        <WriteStatus write={write} onReload={load} />
      </div>
      <FromStory open={fromStory} onOpen={() => setFromStory(true)} onClose={() => setFromStory(false)} />
      {loadError && (
        <p className="zx-error" role="alert">
          {loadError}
        </p>
      )}
      {list === null && !loadError && <p className="zx-muted">正在加载…</p>}
      <div className="zx-toolbar" role="group" aria-label="项目文件夹">
        <select aria-label="按文件夹查看项目" value={shown} onChange={(e) => setShown(e.target.value)}>
          <option value="*">全部项目</option>
          <option value="">不在文件夹中</option>
          {folderList.map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
        </select>
        <input
          aria-label="项目文件夹名称"
          placeholder="新文件夹名称"
          value={folderName}
          onChange={(e) => setFolderName(e.target.value)}
        />
        <button className="zx-button" disabled={folderWrite.pending} onClick={addFolder}>
          新建文件夹
        </button>
        <WriteStatus write={folderWrite} onReload={load} />
      </div>
      {list !== null && list.length === 0 && <p className="zx-muted zx-empty">还没有项目</p>}
      {list !== null && list.length > 0 && visible?.length === 0 && <p className="zx-muted">这个文件夹里没有项目</p>}
      <ul className="zx-canvas-list">
        {visible?.map((s) => <ProjectCard key={s.project.id} summary={s} folders={folderList} onChanged={load} />)}
      </ul>
    </div>
  );
}
