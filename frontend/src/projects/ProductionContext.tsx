import { useState } from "react";
import type { TaskView } from "../api";
import { keys } from "../keys";
import { refresh, useServerData, useWrite } from "../serverData";
import { WriteStatus } from "./common";
import { projects, type ProjectDetail } from "./projectApi";
import { kStages } from "./RegisterOutput";
import { kStatusWords } from "./Workflow";

// The open canvas as the workbench of one shot and stage: the chapter,
// shot and stage picked here are read back as the server places a result
// of this canvas (the shot's current version, the chapter's workflow step,
// the kind of product and the project asset it will become), and a
// finished generation of the canvas is linked there. Linking also links
// the canvas to the chapter and starts the chapter's workflow when they
// are missing; the server refuses in its own words what does not fit.

const kArtifactWords: Record<string, string> = {
  storyboard: "分镜画面",
  action_board: "动作预演板",
  video: "视频",
  delivery: "交付视频",
};

const kMediaWords: Record<string, string> = { image: "图片", video: "视频", audio: "音频", text: "文本" };

// The stages whose product is a video; the others take an image.
const kVideoStages = new Set(["video", "delivery"]);

// The project asset a linked output becomes is named after the shot.
function assetTitle(shotTitle: string, stepKey: string): string {
  return `${shotTitle.trim() || "镜头产物"} · ${kVideoStages.has(stepKey) ? "视频" : "图片"}`;
}

function taskMedia(t: TaskView): string {
  const kind = t.outputs?.[0]?.mediaType ?? (t.type.includes("video") ? "video" : t.type.includes("image") ? "image" : "");
  return kMediaWords[kind] ?? kind;
}

function taskLabel(t: TaskView): string {
  const what = (t.prompt || t.type).slice(0, 32);
  const media = taskMedia(t);
  return media ? `${what} · ${media}` : what;
}

export function ProductionContextView({
  detail,
  canvasId,
  dirty,
}: {
  detail: ProjectDetail;
  canvasId: string;
  dirty: boolean;
}) {
  const projectId = detail.project.id;
  const archived = detail.project.status === "archived";
  const ownLinks = (detail.zadavuUnitLinks ?? []).filter((l) => l.zadavuId === canvasId);
  const units = [...detail.units].sort((a, b) => a.position - b.position);
  const [pickedUnit, setUnit] = useState("");
  const [pickedShot, setShot] = useState("");
  const [pickedStage, setStage] = useState("");
  const [pickedTask, setTask] = useState("");
  const [pickedOutput, setOutput] = useState("");
  const [done, setDone] = useState("");
  const write = useWrite();

  // Until the user picks, the canvas's first linked chapter, its first
  // shot and the stage the link serves.
  const unitId =
    pickedUnit || units.find((u) => ownLinks.some((l) => l.unitId === u.id))?.id || units[0]?.id || "";
  const shots = detail.shots.filter((s) => s.unitId === unitId).sort((a, b) => a.position - b.position);
  const shot = shots.find((s) => s.id === pickedShot) ?? shots[0];
  const linkRole = ownLinks.find((l) => l.unitId === unitId)?.role ?? "";
  const stepKey = pickedStage || (kStages.some((s) => s.key === linkRole) ? linkRole : "storyboard");
  const where = { unitId, shotId: shot?.id ?? "", stepKey };

  const contextKey = [...keys.productionContext(projectId, canvasId), where.unitId, where.shotId, stepKey];
  const context = useServerData(contextKey, () =>
    where.shotId ? projects.productionContext(projectId, canvasId, where) : Promise.resolve(null),
  );
  const tasks = useServerData([...keys.canvasTasks(canvasId), "succeeded"], async () =>
    (await projects.canvasTasks(canvasId)).filter((t) => t.status === "succeeded"),
  );
  // An answer for an earlier choice is not shown as this one's.
  const ctx =
    context.data &&
    context.data.unitId === where.unitId &&
    context.data.shotId === where.shotId &&
    context.data.stepKey === stepKey
      ? context.data
      : null;

  const steps = (detail.workflows ?? []).flatMap((w) => w.steps);
  const step = ctx?.workflowStepId ? steps.find((s) => s.id === ctx.workflowStepId) : undefined;
  const revision = (detail.shotRevisions ?? []).find((r) => r.id === ctx?.shotRevisionId);
  const unitTitle = units.find((u) => u.id === unitId)?.title ?? "";
  const taskList = tasks.data ?? [];
  const taskById = new Map(taskList.map((t) => [t.id, t]));
  const chosen = taskById.get(pickedTask);
  const outputs = chosen?.outputs ?? [];
  const artifacts = (detail.shotArtifacts ?? [])
    .filter((a) => a.shotId === shot?.id && a.type === ctx?.artifactType)
    .sort((a, b) => a.version - b.version);
  const shotAssets = detail.assets.filter((a) => shot && a.shotId === shot.id);
  // Linking an unlinked canvas rewrites its document: not over unsaved edits.
  const blocked = archived || (dirty && ctx !== null && !ctx.linked);

  const pick = (f: () => void) => {
    f();
    setDone("");
    write.clear();
  };

  // After a refusal the context and records are read again, so what is
  // shown is what the server kept.
  const link = async () => {
    const ok = await write.run(async () => {
      if (!ctx || !chosen) return;
      const r = await projects.registerCanvasTask(projectId, canvasId, {
        unitId: ctx.unitId,
        shotId: ctx.shotId,
        shotRevisionId: ctx.shotRevisionId,
        stepKey: ctx.stepKey,
        taskId: chosen.id,
        ...(pickedOutput ? { resourceId: pickedOutput } : {}),
      });
      setDone(`已登记到「${r.step.name}」：项目素材「${assetTitle(shot?.title ?? "", ctx.stepKey)}」`);
      // Linking an unlinked canvas rewrites its document: every view of the
      // canvas reads again; the filed picture takes the shot's name in the
      // library, which its node shows.
    }, [keys.canvas(canvasId), keys.project(projectId), keys.library]);
    if (!ok) void refresh(contextKey, keys.canvasLinks(canvasId));
  };

  return (
    <section className="zx-production" aria-label="制作上下文">
      <h3>制作上下文</h3>
      {units.length === 0 ? (
        <p className="zx-muted">项目还没有章节</p>
      ) : (
        <div className="zx-toolbar">
          <select
            aria-label="制作章节"
            value={unitId}
            onChange={(e) =>
              pick(() => {
                setUnit(e.target.value);
                setShot("");
              })
            }
          >
            {units.map((u) => (
              <option key={u.id} value={u.id}>
                {u.title}
              </option>
            ))}
          </select>
          <select
            aria-label="制作镜头"
            value={shot?.id ?? ""}
            disabled={shots.length === 0}
            onChange={(e) => pick(() => setShot(e.target.value))}
          >
            {shots.length === 0 && <option value="">本章还没有镜头</option>}
            {shots.map((s) => (
              <option key={s.id} value={s.id}>
                {s.position + 1}. {s.title || "未命名镜头"}
              </option>
            ))}
          </select>
          <select aria-label="制作阶段" value={stepKey} onChange={(e) => pick(() => setStage(e.target.value))}>
            {kStages.map((s) => (
              <option key={s.key} value={s.key}>
                {s.label}
              </option>
            ))}
          </select>
        </div>
      )}
      {context.error && (
        <p className="zx-error" role="alert">
          {context.error}
        </p>
      )}
      {shot && !ctx && !context.error && <p className="zx-muted">正在读取制作上下文…</p>}
      {ctx && (
        <dl className="zx-context" data-testid="production-context">
          <dt>章节</dt>
          <dd data-field="unit">
            {unitTitle}
            {" · "}
            {ctx.linked ? "画布已关联本章" : "画布未关联本章，登记时会关联"}
          </dd>
          <dt>镜头</dt>
          <dd data-field="shot">
            {shot?.title || "未命名镜头"}
            {revision ? ` · 第 ${revision.version} 版` : ""}
          </dd>
          <dt>流程步骤</dt>
          <dd data-field="step">
            {ctx.workflowAvailable
              ? `${step ? `${step.position + 1}. ${step.name}` : "本阶段"} · ${step ? (kStatusWords[step.status] ?? step.status) : ""}`
              : "本章的制作流程还没有开始，登记时会开始"}
          </dd>
          <dt>产物类型</dt>
          <dd data-field="artifact">{kArtifactWords[ctx.artifactType] ?? ctx.artifactType}</dd>
          <dt>登记后</dt>
          <dd data-field="asset">项目素材「{assetTitle(shot?.title ?? "", ctx.stepKey)}」</dd>
          <dt>已登记</dt>
          <dd data-field="artifacts">
            {artifacts.length === 0 ? (
              <span className="zx-muted">本阶段还没有此镜头的产物</span>
            ) : (
              <ul className="zx-link-list">
                {artifacts.map((a) => {
                  const made = a.taskId ? taskById.get(a.taskId) : undefined;
                  return (
                    <li key={a.id} data-testid="artifact" data-task-id={a.taskId ?? ""}>
                      第 {a.version} 版 · {a.status === "stale" ? "旧镜头版本" : "当前镜头版本"}
                      {a.taskId && ` · ${made ? taskLabel(made) : "其他任务"}`}
                    </li>
                  );
                })}
              </ul>
            )}
          </dd>
          <dt>镜头素材</dt>
          <dd data-field="assets">
            {shotAssets.length === 0 ? (
              <span className="zx-muted">无</span>
            ) : (
              shotAssets.map((a) => (
                <span key={a.id} className="zx-badge" data-testid="shot-asset">
                  {a.title}
                </span>
              ))
            )}
          </dd>
        </dl>
      )}
      {ctx && (
        <div className="zx-toolbar">
          <select
            aria-label="完成的生成"
            value={pickedTask}
            onChange={(e) =>
              pick(() => {
                setTask(e.target.value);
                setOutput("");
              })
            }
          >
            <option value="">{taskList.length === 0 ? "画布上还没有完成的生成" : "选择画布上完成的生成"}</option>
            {taskList.map((t) => (
              <option key={t.id} value={t.id}>
                {taskLabel(t)}
              </option>
            ))}
          </select>
          {outputs.length > 1 && (
            <select aria-label="选择产物" value={pickedOutput} onChange={(e) => pick(() => setOutput(e.target.value))}>
              <option value="">选择产物</option>
              {outputs.map((o, i) => (
                <option key={o.resourceId ?? i} value={o.resourceId ?? ""}>
                  第 {i + 1} 个 · {kMediaWords[o.mediaType ?? ""] ?? o.mediaType}
                </option>
              ))}
            </select>
          )}
          <button className="zx-button primary" disabled={blocked || !chosen || write.pending} onClick={() => void link()}>
            登记到此阶段
          </button>
          <WriteStatus write={write} onReload={() => void refresh(contextKey, keys.canvasLinks(canvasId))} />
        </div>
      )}
      {done && (
        <p className="zx-muted" role="status">
          {done}
        </p>
      )}
    </section>
  );
}
