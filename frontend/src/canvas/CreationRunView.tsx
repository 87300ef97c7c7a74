// One assisted-creation run in the panel: the step it stands at with the
// one action that moves it on (plan, approve the proposal, write it onto
// the canvas, prepare, approve and execute the pictures, write their
// results, complete), and every item it has prepared with its state and
// task. Actions need this tab to hold the run's lease.
import { useEffect, useRef, useState } from "react";
import { creationRuns, resourceFileUrl, taskEnded, type CreationGuard, type CreationRunDetail, type CreationSubmission, type TaskView } from "../api";
import { taskFailureWords } from "../drama/dramaTasks";
import { approvedNow, itemWords, mediaStep, opWords, runPhase, runStateOf, type NodeShape, type PlanNodeType } from "./creationPlan";
import {
  approveMedia,
  approveProposal,
  continuePlanning,
  executeMedia,
  finish,
  itemsOf,
  prepareMedia,
  readPlan,
  replan,
  startPlanning,
  writeCanvas,
  writeResults,
  type RunContext,
} from "./creationSteps";
import type { ModelChoice } from "./generation";
import type { NodeTypeTable } from "./nodeTypes";
import { newNodeOf } from "./types";

const kTaskStatusText: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

// The stored image a finished task made, if any.
function taskImage(view: TaskView): string | undefined {
  if (view.status !== "succeeded" || !taskEnded(view)) return undefined;
  const out = view.outputs?.find((o) => o.resourceId && (!o.mediaType || o.mediaType.startsWith("image")));
  return out?.resourceId;
}

function submissionState(s: CreationSubmission): string {
  if (s.revokedAt) return "已撤销";
  if (s.taskId) return "已执行";
  if (s.approvedAt) return "已批准";
  return "待批准";
}

function shapeOf(type: PlanNodeType, types: NodeTypeTable): NodeShape {
  const raw = newNodeOf(type, types).raw;
  return {
    width: typeof raw.width === "number" ? raw.width : 0,
    height: typeof raw.height === "number" ? raw.height : 0,
    metadata: typeof raw.metadata === "object" && raw.metadata !== null && !Array.isArray(raw.metadata) ? raw.metadata : {},
  };
}

function ModelSelect({ label, list, value, onChange, disabled }: { label: string; list: ModelChoice[]; value: string; onChange: (key: string) => void; disabled: boolean }) {
  return (
    <label className="zx-field">
      <span className="zx-muted">{label}</span>
      <select aria-label={label} value={value} disabled={disabled || list.length === 0} onChange={(e) => onChange(e.target.value)}>
        {list.length === 0 && <option value="">没有可用模型</option>}
        {list.map((c) => (
          <option key={c.key} value={c.key}>
            {c.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export function CreationRunView({
  detail,
  guard,
  held,
  busy,
  act,
  taskViews,
  choices,
  nodeTypes,
}: {
  detail: CreationRunDetail;
  guard: CreationGuard;
  held: boolean;
  busy: boolean;
  act: (fn: () => Promise<unknown>) => Promise<boolean>;
  taskViews: Record<string, TaskView>;
  choices: ModelChoice[] | null;
  nodeTypes: NodeTypeTable | null;
}) {
  const { run, submissions: subs } = detail;
  const state = runStateOf(run.state ?? undefined);
  const c: RunContext = { run, subs, state, guard };
  const phase = runPhase(run, subs, state);
  const taskOf = (id: string) => taskViews[id];
  const texts = (choices ?? []).filter((x) => x.kind === "text");
  const images = (choices ?? []).filter((x) => x.kind === "image");
  const [goal, setGoal] = useState(state.goal);
  const [textKey, setTextKey] = useState(state.textModel);
  const [imageKey, setImageKey] = useState(state.imageModel);
  const textChoice = texts.find((x) => x.key === textKey) ?? texts[0];
  const formImage = images.find((x) => x.key === imageKey) ?? images[0];
  // The pictures are made with the model the plan was made for.
  const planImage = (choices ?? []).find((x) => x.key === state.imageModel);
  const items = planImage ? itemsOf(c, planImage) : [];
  const step = mediaStep(items, subs, taskOf);
  const off = !held || busy;

  // A finished planning task is read once into the proposal (also after a
  // reload while it ran).
  const planning = subs.find((x) => x.itemKey === state.planItem && !x.revokedAt);
  const planTask = planning?.taskId ? taskOf(planning.taskId) : undefined;
  const readOnce = useRef("");
  useEffect(() => {
    if (phase !== "planning" || !held || busy || !planTask || !taskEnded(planTask) || planTask.status !== "succeeded") return;
    if (!nodeTypes || !planImage || readOnce.current === planTask.id) return;
    readOnce.current = planTask.id;
    const setting = { prefix: `ai-${run.id.slice(0, 8)}`, shapes: { text: shapeOf("text", nodeTypes), image: shapeOf("image", nodeTypes) }, image: planImage };
    void act(() => readPlan(c, planTask, setting)).then((ok) => {
      if (!ok) readOnce.current = "";
    });
  });

  return (
    <div className="zx-field zx-creation-steps" data-testid="creation-steps" data-phase={phase}>
      {phase === "plan" && (
        <>
          {state.planProblem && (
            <p className="zx-error" data-testid="plan-problem">
              {state.planProblem}
            </p>
          )}
          <label className="zx-field">
            <span className="zx-muted">创作要求</span>
            <textarea aria-label="创作要求" rows={3} value={goal} readOnly={busy} onChange={(e) => setGoal(e.target.value)} />
          </label>
          <ModelSelect label="规划模型" list={texts} value={textChoice?.key ?? ""} onChange={setTextKey} disabled={busy} />
          <ModelSelect label="图片模型" list={images} value={formImage?.key ?? ""} onChange={setImageKey} disabled={busy} />
          <button
            className="zx-button primary"
            disabled={off || !goal.trim() || !textChoice || !formImage}
            onClick={() => void act(() => startPlanning(c, goal.trim(), textChoice!, formImage!))}
          >
            生成方案
          </button>
        </>
      )}
      {phase === "planning" && (
        <div className="zx-task-line" data-testid="planning">
          {planTask && taskEnded(planTask) && planTask.status !== "succeeded" ? (
            <>
              <span className="zx-error">{taskFailureWords(planTask)}</span>
              <button className="zx-button small" disabled={off} onClick={() => void act(() => replan(c))}>
                重新规划
              </button>
            </>
          ) : planning && !planning.taskId ? (
            <button className="zx-button small" disabled={off} onClick={() => void act(() => continuePlanning(c))}>
              继续规划
            </button>
          ) : (
            <span className="zx-muted">正在规划方案…</span>
          )}
        </div>
      )}
      {state.plan && phase !== "plan" && phase !== "planning" && (
        <div className="zx-field" data-testid="proposal">
          <strong>{state.plan.title}</strong>
          {state.plan.summary && <span className="zx-muted">{state.plan.summary}</span>}
          <span className="zx-muted">{approvedNow(run, state) ? `已批准方案：第 ${state.proposalVersion} 版` : `待批准方案：第 ${state.proposalVersion} 版`}</span>
          <ul className="zx-history zx-creation-ops" aria-label="方案操作">
            {state.ops.map((op) => (
              <li key={`${op.type}:${op.id}`}>{opWords(op, state.ops)}</li>
            ))}
          </ul>
        </div>
      )}
      {phase === "proposal" && (
        <div className="zx-task-line">
          <button className="zx-button primary" disabled={off} onClick={() => void act(() => approveProposal(c))}>
            批准方案
          </button>
          <button className="zx-button small" disabled={off} onClick={() => void act(() => replan(c))}>
            重新规划
          </button>
        </div>
      )}
      {phase === "canvas" && (
        <button className="zx-button primary" disabled={off} onClick={() => void act(() => writeCanvas(c))}>
          写入画布
        </button>
      )}
      {phase === "media" && !planImage && <p className="zx-error">方案所用的图片模型已不可用，请重新规划</p>}
      {phase === "media" && planImage && (
        <div className="zx-task-line" data-testid="media-step" data-step={step}>
          {step === "prepare" && (
            <button className="zx-button primary" disabled={off} onClick={() => void act(() => prepareMedia(c, items))}>
              准备生成图片
            </button>
          )}
          {step === "approve" && (
            <button className="zx-button primary" disabled={off} onClick={() => void act(() => approveMedia(c, items))}>
              批准全部图片
            </button>
          )}
          {step === "execute" && (
            <button className="zx-button primary" disabled={off} onClick={() => void act(() => executeMedia(c, items))}>
              执行全部图片
            </button>
          )}
          {step === "running" && <span className="zx-muted">正在生成图片…</span>}
          {step === "failed" && <span className="zx-error">有图片生成失败，请查看执行项</span>}
          {step === "results" && (
            <button className="zx-button primary" disabled={off} onClick={() => void act(() => writeResults(c, items, taskOf))}>
              写入结果
            </button>
          )}
        </div>
      )}
      {phase === "finish" && (
        <div className="zx-task-line">
          <button className="zx-button primary" disabled={off} onClick={() => void act(() => finish(c))}>
            完成创作
          </button>
          <button className="zx-button small" disabled={off} onClick={() => void act(() => replan(c))}>
            重新规划
          </button>
        </div>
      )}
      {phase === "completed" && <p className="zx-muted">创作已完成</p>}
      {subs.length > 0 && <strong>执行项</strong>}
      <ul className="zx-history" aria-label="执行项">
        {subs.map((s) => {
          const view = s.taskId ? taskViews[s.taskId] : undefined;
          const image = view ? taskImage(view) : undefined;
          return (
            <li key={s.id} className="zx-creation-item" data-testid="creation-submission" data-submission-id={s.id} data-item-key={s.itemKey}>
              <span className="zx-creation-item-name">{itemWords(s.itemKey, state.ops)}</span>
              <span className="zx-muted" data-testid="submission-state">
                {submissionState(s)}
              </span>
              {!s.revokedAt && !s.approvedAt && (
                <button className="zx-button small" disabled={off} onClick={() => void act(() => creationRuns.approve(run.id, guard, [s.id]))}>
                  批准
                </button>
              )}
              {!s.revokedAt && s.approvedAt && !s.taskId && (
                <button className="zx-button small" disabled={off} onClick={() => void act(() => creationRuns.execute(run.id, guard, s.id))}>
                  执行
                </button>
              )}
              {view && (
                <span className="zx-muted" data-testid="submission-task" data-status={view.status}>
                  {kTaskStatusText[view.status] ?? view.status}
                </span>
              )}
              {image && <img className="zx-creation-result" data-testid="submission-image" src={resourceFileUrl(image)} alt={`${s.itemKey} 的生成结果`} />}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
