import { useState } from "react";
import { canvases } from "../api";
import { Link } from "../router";
import { keys } from "../keys";
import { refresh, useServerData, useWrite } from "../serverData";
import { ConfirmDelete, WriteStatus } from "./common";
import { ProductionContextView } from "./ProductionContext";
import { projects, type ProjectDetail } from "./projectApi";
import "./projects.css";

// The canvases of a project seen from both sides: in the editor's toolbar
// the open canvas's project and chapters, linked to another chapter or
// unlinked; on the project page every canvas of the project with its
// chapters. A link rewrites the canvas document, so the editor offers it
// only while the board has no unsaved edit. Below the links, the canvas's
// production context for a chapter, shot and stage of its project.

const kRoleWords: Record<string, string> = {
  storyboard: "分镜",
  previz: "预演",
  video: "视频",
  delivery: "交付",
};

function LinkRow({
  projectId,
  canvasId,
  unitId,
  title,
  role,
  disabled,
  onChanged,
}: {
  projectId: string;
  canvasId: string;
  unitId: string;
  title: string;
  role: string;
  disabled?: boolean;
  onChanged: () => void;
}) {
  const write = useWrite();
  return (
    <li className="zx-canvas-link" data-unit-id={unitId}>
      <Link to={`/projects/${encodeURIComponent(projectId)}/chapters/${encodeURIComponent(unitId)}`}>{title}</Link>
      <span className="zx-muted">{kRoleWords[role] ?? role}</span>
      <button
        className="zx-button small"
        disabled={disabled || write.pending}
        onClick={() =>
          void write.run(async () => {
            await projects.unlinkCanvas(projectId, canvasId, unitId);
            onChanged();
          })
        }
      >
        取消关联
      </button>
      <WriteStatus write={write} onReload={onChanged} />
    </li>
  );
}

// The editor's entry: a button that opens the open canvas's links.
export function CanvasProjectLinks({ canvasId, dirty }: { canvasId: string; dirty: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="zx-link-entry">
      <button className="zx-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        项目关联
      </button>
      {open && <LinksPanel canvasId={canvasId} dirty={dirty} />}
    </span>
  );
}

function LinksPanel({ canvasId, dirty }: { canvasId: string; dirty: boolean }) {
  const key = keys.canvasLinks(canvasId);
  const { data, error } = useServerData(key, async (signal) => {
    const [doc, list] = await Promise.all([canvases.load(canvasId, signal), projects.list()]);
    const own = typeof doc.projectId === "string" ? doc.projectId : "";
    const detail = own ? await projects.detail(own) : null;
    return { detail, list };
  });
  const [target, setTarget] = useState("");
  const [unit, setUnit] = useState("");
  const targetDetail = useServerData([...keys.project(target), "detail"], () => projects.detail(target), { enabled: target !== "" }).data;
  const write = useWrite();
  const changed = (projectId: string) => void refresh(key, keys.project(projectId), keys.canvas(canvasId));
  const detail = data?.detail ?? null;
  const links = (detail?.zadavuUnitLinks ?? []).filter((l) => l.zadavuId === canvasId);
  const units = targetDetail?.units ?? [];
  const blocked = dirty ? "先保存画布再修改项目关联" : "";
  return (
    <div className="zx-link-panel" role="dialog" aria-label="项目关联">
      {error && <p className="zx-error">{error}</p>}
      {blocked && <p className="zx-muted">{blocked}</p>}
      {detail && (
        <div data-testid="canvas-project">
          所属项目：
          <Link to={`/projects/${encodeURIComponent(detail.project.id)}`}>{detail.project.name}</Link>
          <ul className="zx-link-list">
            {links.map((l) => (
              <LinkRow
                key={l.id}
                projectId={detail.project.id}
                canvasId={canvasId}
                unitId={l.unitId}
                title={detail.units.find((u) => u.id === l.unitId)?.title ?? "已删除的章节"}
                role={l.role}
                disabled={dirty}
                onChanged={() => changed(detail.project.id)}
              />
            ))}
          </ul>
        </div>
      )}
      {data && !detail && <p className="zx-muted">此画布还不属于任何项目</p>}
      <div className="zx-toolbar">
        <select
          aria-label="关联到项目"
          value={target}
          onChange={(e) => {
            setTarget(e.target.value);
            setUnit("");
          }}
        >
          <option value="">选择项目</option>
          {(data?.list ?? []).map((s) => (
            <option key={s.project.id} value={s.project.id}>
              {s.project.name}
            </option>
          ))}
        </select>
        <select aria-label="关联到章节" value={unit} disabled={!target} onChange={(e) => setUnit(e.target.value)}>
          <option value="">选择章节</option>
          {units.map((u) => (
            <option key={u.id} value={u.id}>
              {u.title}
            </option>
          ))}
        </select>
        <button
          className="zx-button primary"
          disabled={dirty || !target || !unit || write.pending}
          onClick={() =>
            void write.run(async () => {
              await projects.linkCanvas(target, canvasId, unit);
              changed(target);
              if (detail && detail.project.id !== target) changed(detail.project.id);
            })
          }
        >
          关联
        </button>
        <WriteStatus write={write} onReload={() => void refresh(key)} />
      </div>
      {detail && <ProductionContextView detail={detail} canvasId={canvasId} dirty={dirty} />}
    </div>
  );
}

// The project page's side: every canvas of the project, its chapters
// unlinked one by one or the canvas taken out of the project.
export function ProjectCanvases({ detail, onChanged }: { detail: ProjectDetail; onChanged: () => void }) {
  const list = detail.canvases ?? [];
  const archived = detail.project.status === "archived";
  const links = detail.zadavuUnitLinks ?? [];
  return (
    <section className="zx-project-section" aria-label="项目画布">
      <h2>画布</h2>
      {list.length === 0 && <p className="zx-muted">还没有画布；在画布的工具栏里用"项目关联"把它关联到章节</p>}
      <ul className="zx-canvas-list">
        {list.map((c) => (
          <ProjectCanvasItem
            key={c.id}
            detail={detail}
            canvas={c}
            links={links.filter((l) => l.zadavuId === c.id)}
            archived={archived}
            onChanged={onChanged}
          />
        ))}
      </ul>
    </section>
  );
}

function ProjectCanvasItem({
  detail,
  canvas,
  links,
  archived,
  onChanged,
}: {
  detail: ProjectDetail;
  canvas: { id: string; title: string };
  links: { id: string; unitId: string; role: string }[];
  archived: boolean;
  onChanged: () => void;
}) {
  const write = useWrite();
  const projectId = detail.project.id;
  return (
    <li className="zx-card zx-project-canvas" data-canvas-id={canvas.id}>
      <Link to={`/canvas/${encodeURIComponent(canvas.id)}`} className="zx-canvas-title">
        {canvas.title || "未命名画布"}
      </Link>
      <ul className="zx-link-list">
        {links.map((l) => (
          <LinkRow
            key={l.id}
            projectId={projectId}
            canvasId={canvas.id}
            unitId={l.unitId}
            title={detail.units.find((u) => u.id === l.unitId)?.title ?? "已删除的章节"}
            role={l.role}
            disabled={archived}
            onChanged={onChanged}
          />
        ))}
      </ul>
      <ConfirmDelete
        label="移出项目"
        disabled={archived || write.pending}
        onConfirm={() =>
          void write.run(async () => {
            await projects.removeCanvas(projectId, canvas.id);
            onChanged();
          })
        }
      />
      <WriteStatus write={write} onReload={onChanged} />
    </li>
  );
}
