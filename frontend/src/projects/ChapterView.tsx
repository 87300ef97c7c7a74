import { useState, type ReactNode } from "react";
import { Link } from "../router";
import { keys } from "../keys";
import { refresh, useServerData, useWrite } from "../serverData";
import { ConfirmDelete, KeptDraft, WriteStatus } from "./common";
import { Candidates } from "./Candidates";
import { ChapterBreakdown } from "./ChapterBreakdown";
import { ChapterCanvas } from "./ChapterCanvas";
import { ChapterStoryboard } from "./ChapterStoryboard";
import { ChapterCast, ShotResults } from "./ChapterResults";
import { ChapterAssets, ShotAssets } from "../library/ChapterUses";
import { Receipts } from "./Receipts";
import { RegisterOutput } from "./RegisterOutput";
import { ChapterWorkflow } from "./Workflow";
import { projects, type Shot, type ShotRevision } from "./projectApi";

// "/projects/:id/chapters/:unitId": a chapter's text and its storyboard,
// each shot revised against the revision the page read.

function ShotItem({
  projectId,
  shot,
  revision,
  archived,
  onChanged,
  children,
}: {
  projectId: string;
  shot: Shot;
  revision?: ShotRevision;
  archived: boolean;
  onChanged: () => void;
  children?: ReactNode;
}) {
  const [revising, setRevising] = useState(false);
  const [plot, setPlot] = useState("");
  // The shot's current revision when the new version was begun: saving is
  // refused once another version was written since.
  const [base, setBase] = useState("");
  const [kept, setKept] = useState<string | null>(null);
  const write = useWrite();
  const shown = revision?.plotDescription ?? shot.description;
  const current = shot.currentRevisionId ?? "";
  const begin = (text: string) => {
    setPlot(text);
    setBase(current);
    setRevising(true);
  };
  // The newer version is shown and the draft kept beside it; it can be
  // brought back once the newer version has arrived.
  const loadLatest = () => {
    setKept(plot);
    setRevising(false);
    write.clear();
    onChanged();
  };
  return (
    <li className="zx-card zx-shot" data-shot-id={shot.id}>
      <div className="zx-shot-head">
        <strong>
          镜头 {shot.position + 1}：{shot.title}
        </strong>
        <span className="zx-badge" data-testid="shot-version">
          版本 {revision?.version ?? "-"}
        </span>
      </div>
      <p className="zx-plain-text" data-testid="shot-plot">
        {shown}
      </p>
      {kept !== null && (
        <KeptDraft
          label="镜头草稿"
          texts={[kept]}
          canRestore={!archived && current !== base}
          onRestore={() => {
            begin(kept);
            setKept(null);
          }}
          onDrop={() => setKept(null)}
        />
      )}
      {revising ? (
        <div className="zx-chapter-editor">
          <textarea aria-label="新版本剧情描述" rows={3} value={plot} onChange={(e) => setPlot(e.target.value)} />
          <div className="zx-toolbar">
            <button
              className="zx-button primary"
              disabled={write.pending}
              onClick={() =>
                void write.run(async () => {
                  await projects.reviseShot(projectId, shot.id, plot, base, revision);
                  setRevising(false);
                  onChanged();
                })
              }
            >
              保存新版本
            </button>
            <button className="zx-button" onClick={() => setRevising(false)}>
              取消
            </button>
          </div>
        </div>
      ) : (
        <div className="zx-toolbar">
          <button className="zx-button small" disabled={archived} onClick={() => begin(shown)}>
            新版本
          </button>
          <ConfirmDelete
            label="删除镜头"
            disabled={archived || write.pending}
            onConfirm={() =>
              void write.run(async () => {
                await projects.deleteShot(projectId, shot.id);
                onChanged();
              })
            }
          />
        </div>
      )}
      <WriteStatus write={write} onReload={write.stale && revising ? loadLatest : onChanged} />
      {children}
    </li>
  );
}

export function ChapterView({ projectId, unitId }: { projectId: string; unitId: string }) {
  const { data, error } = useServerData([...keys.project(projectId), "chapter", unitId], async () => {
    const [unit, w, d] = await Promise.all([
      projects.unit(projectId, unitId),
      projects.workspace(projectId, unitId),
      projects.detail(projectId),
    ]);
    return { unit, shots: w.shots ?? [], revisions: w.shotRevisions ?? [], refs: w.shotReferences ?? [], artifacts: w.shotArtifacts ?? [], tasks: w.tasks ?? [], detail: d };
  });
  const [title, setTitle] = useState("");
  const [plot, setPlot] = useState("");
  const write = useWrite();
  const unit = data?.unit ?? null;
  const shots = data?.shots ?? [];
  const revisions = data?.revisions ?? [];
  const archived = data?.detail.project.status === "archived";
  const projectName = data?.detail.project.name ?? "";
  // A write here changes the project: every view of it on the page (the
  // chapter, its workflow, candidates and receipts) reads again.
  const load = () => void refresh(keys.project(projectId));
  const add = () =>
    void write.run(async () => {
      await projects.createShot(projectId, unitId, title.trim(), plot);
      setTitle("");
      setPlot("");
    }, [keys.project(projectId)]);
  if (error && !unit) {
    return (
      <div className="zx-page">
        <p className="zx-error" role="alert">
          {error}
        </p>
        <Link to={`/projects/${encodeURIComponent(projectId)}`}>返回项目</Link>
      </div>
    );
  }
  if (!unit) return <p className="zx-muted zx-page">正在加载章节…</p>;
  const byId = new Map(revisions.map((r) => [r.id, r]));
  const ordered = [...shots].sort((a, b) => a.position - b.position);
  return (
    <div className="zx-page zx-projects">
      <div className="zx-toolbar">
        <Link to="/projects">项目</Link>
        <span className="zx-muted">/</span>
        <Link to={`/projects/${encodeURIComponent(projectId)}`}>{projectName}</Link>
        <span className="zx-muted">/</span>
        <h1 data-testid="chapter-title">{unit.title}</h1>
        <span className="zx-muted" data-testid="word-count">
          {unit.wordCount} 字
        </span>
      </div>
      {archived && (
        <div className="zx-banner" role="status" data-testid="archived-banner">
          项目已归档：分镜只能查看。
        </div>
      )}
      <pre className="zx-plain-text zx-chapter-text" data-testid="chapter-text">
        {unit.sourceText}
      </pre>
      {data && <ChapterWorkflow detail={data.detail} unitId={unitId} onChanged={load} />}
      {data && <ChapterBreakdown detail={data.detail} unit={unit} chapterTasks={data.tasks} />}
      {data && <Candidates detail={data.detail} unitId={unitId} onChanged={load} />}
      {data && <Receipts projectId={projectId} taskIds={data.tasks.map((t) => t.id)} />}
      {data && <ChapterStoryboard detail={data.detail} unit={unit} shots={ordered} tasks={data.tasks} onChanged={load} />}
      {data && (
        <ChapterCanvas detail={data.detail} unit={unit} shots={ordered} revisions={revisions} refs={data.refs} onChanged={load} />
      )}
      {data && <ChapterCast detail={data.detail} refs={data.refs} />}
      <ChapterAssets projectId={projectId} unitId={unitId} />
      <section className="zx-project-section" aria-label="分镜">
        <h2>分镜</h2>
        <ul className="zx-canvas-list">
          {ordered.map((s) => (
            <ShotItem
              key={s.id}
              projectId={projectId}
              shot={s}
              revision={s.currentRevisionId ? byId.get(s.currentRevisionId) : undefined}
              archived={archived}
              onChanged={load}
            >
              <ShotResults artifacts={(data?.artifacts ?? []).filter((a) => a.shotId === s.id)} />
              <ShotAssets projectId={projectId} unitId={unitId} shotId={s.id} archived={archived} />
              {data && (
                <RegisterOutput
                  projectId={projectId}
                  unitId={unitId}
                  shot={s}
                  canvasIds={(data.detail.zadavuUnitLinks ?? []).filter((l) => l.unitId === unitId).map((l) => l.zadavuId)}
                  archived={archived}
                  onChanged={load}
                />
              )}
            </ShotItem>
          ))}
        </ul>
        {ordered.length === 0 && <p className="zx-muted">还没有镜头</p>}
        <div className="zx-chapter-editor">
          <input
            aria-label="镜头标题"
            placeholder="镜头标题"
            value={title}
            disabled={archived}
            onChange={(e) => setTitle(e.target.value)}
          />
          <textarea
            aria-label="剧情描述"
            placeholder="剧情描述"
            rows={3}
            value={plot}
            disabled={archived}
            onChange={(e) => setPlot(e.target.value)}
          />
          <div className="zx-toolbar">
            <button className="zx-button primary" disabled={archived || write.pending || !title.trim()} onClick={add}>
              添加镜头
            </button>
            <WriteStatus write={write} onReload={load} />
          </div>
        </div>
      </section>
    </div>
  );
}
