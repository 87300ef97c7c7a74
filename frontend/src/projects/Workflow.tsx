import { Link } from "../router";
import { useWrite } from "../serverData";
import { useSentRevision, WriteStatus } from "./common";
import { projects, type CanvasUnitLink, type ProjectDetail, type Workflow, type WorkflowStep } from "./projectApi";

// The six-stage production workflow of a project or of one chapter: each
// step's state and its records, the moves its state allows, completion
// (the server's gate answers in its own words when a stage cannot be
// completed yet) and the canvases linked to the chapter under the stage
// they serve.

export const kStatusWords: Record<string, string> = {
  pending: "未开始",
  ready: "就绪",
  running: "进行中",
  review: "待审核",
  completed: "已完成",
  failed: "失败",
  skipped: "已跳过",
};

// The moves each state allows besides completing, with their button words.
const kMoves: Record<string, { to: string; label: string }[]> = {
  pending: [
    { to: "ready", label: "设为就绪" },
    { to: "skipped", label: "跳过" },
  ],
  ready: [
    { to: "running", label: "开始" },
    { to: "skipped", label: "跳过" },
  ],
  running: [
    { to: "review", label: "送审" },
    { to: "failed", label: "标记失败" },
  ],
  review: [
    { to: "running", label: "退回修改" },
    { to: "failed", label: "标记失败" },
  ],
  failed: [
    { to: "ready", label: "设为就绪" },
    { to: "running", label: "重新开始" },
  ],
  completed: [{ to: "running", label: "重新打开" }],
  skipped: [{ to: "ready", label: "恢复" }],
};

const when = (t?: string) => (t ? new Date(t).toLocaleString("zh-CN") : "");

function StepRow({
  projectId,
  revision,
  step,
  canvases,
  archived,
  onChanged,
}: {
  projectId: string;
  // The project revision the page read the step at.
  revision: number;
  step: WorkflowStep;
  canvases: { id: string; name: string }[];
  archived: boolean;
  onChanged: () => void;
}) {
  const write = useWrite();
  const sent = useSentRevision(revision);
  // Every answer reloads the project, so a move refused because another
  // window changed it leaves the step as it now stands on show.
  const move = (to: string) =>
    void write.run(async () => {
      sent.send();
      try {
        await projects.moveStep(projectId, step.id, to, revision);
      } finally {
        onChanged();
      }
    });
  // A ready stage is started on the way to completion (a move raises the
  // project revision by one); from any other state the server says why it
  // cannot be completed.
  const complete = () =>
    void write.run(async () => {
      sent.send();
      try {
        let at = revision;
        if (step.status === "ready") {
          await projects.moveStep(projectId, step.id, "running", at);
          at += 1;
        }
        await projects.moveStep(projectId, step.id, "completed", at);
      } finally {
        onChanged();
      }
    });
  const output = step.outputJson && step.outputJson !== "{}" ? step.outputJson : "";
  return (
    <li className={`zx-card zx-step ${step.status}`} data-step-key={step.stepKey} data-status={step.status}>
      <div className="zx-shot-head">
        <strong>
          {step.position + 1}. {step.name}
        </strong>
        <span className={`zx-badge ${step.status === "completed" ? "ready" : ""}`} data-testid="step-status">
          {kStatusWords[step.status] ?? step.status}
        </span>
      </div>
      <span className="zx-muted" data-testid="step-records">
        {step.startedAt && `开始于 ${when(step.startedAt)} · `}
        {step.completedAt && `完成于 ${when(step.completedAt)} · `}
        {!step.startedAt && !step.completedAt && `更新于 ${when(step.updatedAt)}`}
      </span>
      {step.error && <span className="zx-error">{step.error}</span>}
      {output && (
        <details data-testid="step-output">
          <summary className="zx-muted">已登记产出</summary>
          <pre className="zx-plain-text zx-muted">{output}</pre>
        </details>
      )}
      {canvases.length > 0 && (
        <span className="zx-muted">
          画布：
          {canvases.map((c) => (
            <Link key={c.id} to={`/canvas/${encodeURIComponent(c.id)}`} className="zx-step-canvas">
              {c.name}
            </Link>
          ))}
        </span>
      )}
      <div className="zx-toolbar">
        {(kMoves[step.status] ?? []).map((m) => (
          <button
            key={m.to}
            className="zx-button small"
            disabled={archived || write.pending}
            onClick={() => move(m.to)}
          >
            {m.label}
          </button>
        ))}
        {step.status !== "completed" && (
          <button
            className={`zx-button small${["ready", "running", "review"].includes(step.status) ? " primary" : ""}`}
            disabled={archived || write.pending}
            onClick={complete}
          >
            完成
          </button>
        )}
        <WriteStatus write={write} onReload={onChanged} reloaded={sent.reloaded} />
      </div>
    </li>
  );
}

function canvasesOf(detail: ProjectDetail, links: CanvasUnitLink[]) {
  const names = new Map<string, string>();
  for (const c of (detail as unknown as { canvases?: { id: string; name?: string; title?: string }[] }).canvases ??
    [])
    names.set(c.id, c.name || c.title || "");
  return links.map((l) => ({ id: l.zadavuId, role: l.role, name: names.get(l.zadavuId) || "打开画布" }));
}

export function WorkflowSteps({
  projectId,
  workflow,
  links,
  detail,
  archived,
  onChanged,
}: {
  projectId: string;
  workflow: Workflow;
  links: CanvasUnitLink[];
  detail: ProjectDetail;
  archived: boolean;
  onChanged: () => void;
}) {
  const steps = [...workflow.steps].sort((a, b) => a.position - b.position);
  const linked = canvasesOf(detail, links);
  const keys = new Set(steps.map((s) => s.stepKey));
  return (
    <ol className="zx-chapter-list zx-workflow" data-workflow-id={workflow.instance.id}>
      {steps.map((s) => (
        <StepRow
          key={s.id}
          projectId={projectId}
          revision={detail.project.revision}
          step={s}
          // A link in a role no stage has is shown with the storyboard.
          canvases={linked.filter((c) => c.role === s.stepKey || (s.stepKey === "storyboard" && !keys.has(c.role)))}
          archived={archived}
          onChanged={onChanged}
        />
      ))}
    </ol>
  );
}

// The chapter's workflow, or the button that starts it.
export function ChapterWorkflow({
  detail,
  unitId,
  onChanged,
}: {
  detail: ProjectDetail;
  unitId: string;
  onChanged: () => void;
}) {
  const write = useWrite();
  const projectId = detail.project.id;
  const archived = detail.project.status === "archived";
  const workflow = (detail.workflows ?? []).find((w) => w.instance.scope === "unit" && w.instance.unitId === unitId);
  const links = (detail.zadavuUnitLinks ?? []).filter((l) => l.unitId === unitId);
  return (
    <section className="zx-project-section" aria-label="本章制作流程">
      <h2>制作流程</h2>
      {workflow ? (
        <WorkflowSteps
          projectId={projectId}
          workflow={workflow}
          links={links}
          detail={detail}
          archived={archived}
          onChanged={onChanged}
        />
      ) : (
        <div className="zx-toolbar">
          <span className="zx-muted">本章的制作流程还没有开始</span>
          <button
            className="zx-button primary"
            disabled={archived || write.pending}
            onClick={() =>
              void write.run(async () => {
                await projects.startWorkflow(projectId, unitId);
                onChanged();
              })
            }
          >
            开始本章制作流程
          </button>
          <WriteStatus write={write} onReload={onChanged} />
        </div>
      )}
    </section>
  );
}

// The project-wide workflow every project has from its creation.
export function ProjectWorkflow({ detail, onChanged }: { detail: ProjectDetail; onChanged: () => void }) {
  const workflow = (detail.workflows ?? []).find((w) => w.instance.scope === "project");
  if (!workflow) return null;
  return (
    <section className="zx-project-section" aria-label="项目制作流程">
      <h2>项目制作流程</h2>
      <WorkflowSteps
        projectId={detail.project.id}
        workflow={workflow}
        links={[]}
        detail={detail}
        archived={detail.project.status === "archived"}
        onChanged={onChanged}
      />
    </section>
  );
}
