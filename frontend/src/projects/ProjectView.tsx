import { useCallback, useState } from "react";
import { Link } from "../router";
import { keys } from "../keys";
import { refresh, useServerData, useWrite } from "../serverData";
import { AssetFolders } from "./AssetFolders";
import { Candidates } from "./Candidates";
import { ProjectCanvases } from "./CanvasLinks";
import { Chapters } from "./Chapters";
import { Characters } from "./Characters";
import { useSentRevision, WriteStatus } from "./common";
import { Materials, Voices } from "./Materials";
import { Overview } from "./Overview";
import { ProjectStyle } from "./ProjectStyle";
import { ProjectWorkflow } from "./Workflow";
import { projects, type ProjectDetail } from "./projectApi";

// "/projects/:id": one project with its chapters, characters, materials
// and voices.

// The project's name, renamed from the revision the page read. A rename
// refused because another window changed the project reloads it: the
// newer name is shown and the typed one stays in the field, to be saved
// over it only if the user presses again.
function ProjectName({ detail, onChanged }: { detail: ProjectDetail; onChanged: () => void }) {
  const write = useWrite();
  const p = detail.project;
  const sent = useSentRevision(p.revision);
  const [draft, setDraft] = useState<string | null>(null);
  const name = draft?.trim() ?? "";
  const save = () =>
    void write.run(async () => {
      sent.send();
      try {
        await projects.update(p.id, p.revision, { name });
        setDraft(null);
      } finally {
        onChanged();
      }
    });
  if (draft === null) {
    return (
      <>
        <h1 data-testid="project-name">{p.name}</h1>
        <button
          className="zx-button small"
          onClick={() => {
            write.clear();
            setDraft(p.name);
          }}
        >
          重命名
        </button>
      </>
    );
  }
  return (
    <>
      <h1 data-testid="project-name">{p.name}</h1>
      <input
        aria-label="项目新名称"
        value={draft}
        autoFocus
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && name) save();
          if (e.key === "Escape") setDraft(null);
        }}
      />
      <button className="zx-button small primary" disabled={write.pending || !name} onClick={save}>
        保存名称
      </button>
      <button className="zx-button small" onClick={() => setDraft(null)}>
        取消
      </button>
      <WriteStatus write={write} onReload={onChanged} reloaded={sent.reloaded} />
    </>
  );
}

function ArchiveBar({ detail, onChanged }: { detail: ProjectDetail; onChanged: () => void }) {
  const write = useWrite();
  const p = detail.project;
  const sent = useSentRevision(p.revision);
  const archived = p.status === "archived";
  const toggle = () =>
    void write.run(async () => {
      sent.send();
      await projects.update(p.id, p.revision, { status: archived ? "active" : "archived" });
      onChanged();
    });
  return (
    <>
      {archived && (
        <div className="zx-banner" role="status" data-testid="archived-banner">
          项目已归档：章节、分镜和角色只能查看，恢复项目后才能修改。
        </div>
      )}
      <div className="zx-toolbar">
        <button className="zx-button" disabled={write.pending} onClick={toggle}>
          {archived ? "恢复项目" : "归档项目"}
        </button>
        <WriteStatus write={write} onReload={onChanged} reloaded={sent.reloaded} />
      </div>
    </>
  );
}

export function ProjectView({ id }: { id: string }) {
  const { data: detail, error } = useServerData([...keys.project(id), "detail"], () => projects.detail(id));
  // Without the list the voices are only not offered; binding says why.
  const { data: voiceList } = useServerData(keys.voices, () => projects.voices());
  const voices = voiceList ?? [];
  // Every view of the project reads again, with the voices a binding uses.
  const changed = useCallback(() => void refresh(keys.project(id), keys.voices), [id]);
  if (error && !detail) {
    return (
      <div className="zx-page">
        <p className="zx-error" role="alert">
          {error}
        </p>
        <Link to="/projects">返回项目列表</Link>
      </div>
    );
  }
  if (!detail) return <p className="zx-muted zx-page">正在加载项目…</p>;
  const archived = detail.project.status === "archived";
  return (
    <div className="zx-page zx-projects">
      <div className="zx-toolbar">
        <Link to="/projects">项目</Link>
        <span className="zx-muted">/</span>
        <ProjectName detail={detail} onChanged={changed} />
      </div>
      <ArchiveBar detail={detail} onChanged={changed} />
      <Overview id={id} />
      <ProjectStyle detail={detail} archived={archived} onChanged={changed} />
      <Chapters detail={detail} archived={archived} onChanged={changed} />
      <ProjectWorkflow detail={detail} onChanged={changed} />
      <ProjectCanvases detail={detail} onChanged={changed} />
      <Characters detail={detail} voices={voices} archived={archived} onChanged={changed} />
      <Candidates detail={detail} onChanged={changed} />
      <AssetFolders detail={detail} archived={archived} onChanged={changed} />
      <Materials detail={detail} archived={archived} onChanged={changed} />
      <Voices voices={voices} />
    </div>
  );
}
