import { useEffect, useRef, useState } from "react";
import { taskEnded, tasks as taskRoutes, type TaskView } from "../api";
import { useModelChoices } from "../canvas/editor/feeds";
import {
  owesRepair,
  planStoryboard,
  PromptTaskError,
  repairStoryboardPlan,
  storyboardAnswer,
  storyboardOperationOf,
  type StoryboardAnswer,
} from "../drama/dramaTasks";
import { dramaApi } from "../drama/dramaApi";
import { PlanRulesFields } from "../drama/PlanRulesFields";
import { projectStyleText } from "../drama/projectStyle";
import { characterVersionsOf } from "../drama/projectCharacters";
import { kDefaultRules, rulesOf, type RulesDraft } from "../drama/storyboardRules";
import { storyboardRulesOf, taskMetadata, type CharacterVersion, type StoryboardPlanInput } from "../drama/promptTasks";
import { chapterShotInputs, type PlanShot } from "../drama/storyboardPlan";
import { keys } from "../keys";
import { putAnswer, useServerData, useWrite } from "../serverData";
import { WriteStatus } from "./common";
import { projects, type ProjectDetail, type Shot, type Unit } from "./projectApi";
import "./chapterStoryboard.css";

// "生成分镜" on a chapter: the plan operation is run on the chapter's text
// with the project's characters (their current versions) and style, under
// the shot count and lengths the user set; the page checks the plan
// against the execution contract it was given and, when it breaks it, has
// it repaired once with the check's words. The plan is shown before it is
// written; "写入" replaces the chapter's shots from the revision the page
// read, naming the task as the source, so one task's result is written
// once. The offer is read from the chapter's newest storyboard task, so a
// result not yet written when the page (or the program) went away is
// offered again, and not once it is written. A plan found refused by the
// check gets its one repair then, wherever it was started: the repair is
// admitted under a key made from the plan, so a reload while it runs
// finds the same repair task (the newest now) and follows it, and only a
// repair that fails too leaves the user to plan again.

// What a storyboard task offers: still running, ended without a result, or
// its plan with the check by the rules it was asked under.
interface Offer extends Partial<StoryboardAnswer> {
  task: TaskView;
}

const planContext = (task: TaskView) => ({ ...storyboardRulesOf(taskMetadata(task)), canvasAssets: [] });

async function offerOf(taskId: string, signal: AbortSignal): Promise<Offer> {
  const task = await taskRoutes.get(taskId, signal);
  if (!taskEnded(task)) return { task };
  return { task, ...(await storyboardAnswer(task, planContext(task), signal)) };
}

// The chapter's storyboard tasks, newest first (the list gives the active
// ones first; ties keep its order).
function storyboardTasks(list: TaskView[], unitId: string): TaskView[] {
  return list
    .filter((t) => t.clientContext?.chapterOperation === "storyboard" && t.clientContext?.chapterId === unitId)
    .map((t, i) => ({ t, i }))
    .sort((a, b) => (b.t.createdAt ?? "").localeCompare(a.t.createdAt ?? "") || a.i - b.i)
    .map(({ t }) => t);
}

function namesOf(shot: PlanShot, characters: CharacterVersion[]): string {
  return shot.characterIds
    .map((id) => characters.find((c) => c.assetId === id || c.name === id)?.name ?? id)
    .join("、");
}

function PlanPreview({ shots, characters }: { shots: PlanShot[]; characters: CharacterVersion[] }) {
  return (
    <div className="zx-plan-scroll">
      <table className="zx-plan-table" aria-label="分镜预览">
        <thead>
          <tr>
            <th>镜号</th>
            <th>标题</th>
            <th>描述</th>
            <th>时长(秒)</th>
            <th>角色</th>
            <th>台词</th>
            <th>画面提示词</th>
            <th>视频提示词</th>
          </tr>
        </thead>
        <tbody>
          {shots.map((s, i) => (
            <tr key={i}>
              <td>{i + 1}</td>
              <td>{s.title}</td>
              <td>{s.description}</td>
              <td>{Number.isFinite(s.durationSeconds) ? s.durationSeconds : ""}</td>
              <td>{namesOf(s, characters)}</td>
              <td>{s.dialogue}</td>
              <td>{s.visualPrompt}</td>
              <td>{s.videoPrompt}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

interface Progress {
  planId: string;
  task: TaskView;
}

export function ChapterStoryboard({
  detail,
  unit,
  shots,
  tasks,
  onChanged,
}: {
  detail: ProjectDetail;
  unit: Unit;
  // The chapter's shots as the page read them, in order.
  shots: Shot[];
  // The chapter's tasks from its workspace.
  tasks: TaskView[];
  onChanged: () => void;
}) {
  const project = detail.project;
  const projectId = project.id;
  const archived = project.status === "archived";
  const characters = characterVersionsOf(detail);
  const style = projectStyleText(project.styleProfileJson);
  const { choices, choicesError } = useModelChoices(true);
  const texts = (choices ?? []).filter((c) => c.kind === "text");
  const [model, setModel] = useState("");
  const [rules, setRules] = useState<RulesDraft>(kDefaultRules);
  const [request, setRequest] = useState("");
  const [progress, setProgress] = useState<Progress | null>(null);
  // The task of the run made here: it is the offer until a newer one is.
  const [pinned, setPinned] = useState<string | null>(null);
  // The plans this page has asked to repair; the admission's key keeps it
  // to one repair across pages and reloads.
  const repairing = useRef(new Set<string>());
  const run = useWrite();
  const apply = useWrite();
  const choice = texts.find((c) => c.key === model) ?? texts[0];
  const asked = rulesOf(rules);

  const mine = storyboardTasks(tasks, unit.id);
  const offerId = pinned ?? mine[0]?.id ?? "";
  const offerKey = (id: string) => [...keys.project(projectId), "storyboard-offer", id];
  const offer = useServerData(offerKey(offerId), (signal) => offerOf(offerId, signal), {
    enabled: offerId !== "" && !run.pending,
    every: (d) => (d && !taskEnded(d.task) ? 1000 : false),
  });
  const ids = mine.map((t) => t.id).slice(0, 100);
  const receipts = useServerData([...keys.project(projectId), "receipts", "storyboard", ids], () =>
    ids.length ? projects.receipts(projectId, ids) : Promise.resolve([]),
  );
  const applied = (receipts.data ?? []).some((r) => r.taskId === offerId && r.applied);

  const generate = () => {
    if (!choice || asked.problem) return;
    const input: StoryboardPlanInput = {
      choice,
      target: { kind: "chapter", project: { id: projectId, name: project.name }, chapter: unit },
      plot: unit.sourceText,
      style,
      request: request.trim(),
      characters,
      canvasAssets: [],
      ...asked.rules,
    };
    void run.run(async () => {
      let planId = "";
      try {
        const done = await planStoryboard(input, {
          onUpdate: (t) => {
            planId ||= t.id;
            setProgress({ planId, task: t });
          },
        });
        putAnswer<Offer>(offerKey(done.task.id), { task: done.task, answer: done.answer, check: done.check });
        setPinned(done.task.id);
      } catch (e) {
        if (e instanceof PromptTaskError) setPinned(e.task.id);
        throw e;
      } finally {
        setProgress(null);
      }
    }, [keys.project(projectId)]);
  };

  // A plan found broken (answered while the page was away, or left by a
  // run that went away before its repair) is repaired here, once.
  const found = offer.data;
  useEffect(() => {
    // The page's model is only asked for by a plan that kept none.
    if (!found || found.task.id !== offerId || run.pending || archived || (choices === null && !choicesError)) return;
    const read = { answer: "", ...found };
    if (!owesRepair(found.task, read) || repairing.current.has(found.task.id)) return;
    const plan = found.task;
    repairing.current.add(plan.id);
    void run.run(async () => {
      try {
        const done = await repairStoryboardPlan(plan, read, planContext(plan), {
          fallback: choice,
          onUpdate: (t) => setProgress({ planId: plan.id, task: t }),
        });
        putAnswer<Offer>(offerKey(done.task.id), { task: done.task, answer: done.answer, check: done.check });
        setPinned(done.task.id);
      } catch (e) {
        if (e instanceof PromptTaskError) setPinned(e.task.id);
        throw e;
      } finally {
        setProgress(null);
      }
    }, [keys.project(projectId)]);
  });

  const shown = run.pending ? null : offer.data;
  const repairShown = !!shown && storyboardOperationOf(shown.task) === "storyboard_repair";
  const check = shown?.check;
  const plan = check?.plan ?? null;
  const canApply = !!plan && check!.problems.length === 0 && !applied && !archived;
  // Its one repair has failed too: only a new plan is left.
  const repairFailed = repairShown && taskEnded(shown.task) && (!check || check.problems.length > 0);
  const write = () =>
    void apply.run(
      () =>
        dramaApi.replaceChapterShots(projectId, unit.id, {
          shots: chapterShotInputs(plan!, characters),
          expectedShotIds: shots.map((s) => s.id),
          expectedRevision: project.revision,
          sourceTaskId: offerId,
        }),
      [keys.project(projectId)],
    );

  return (
    <section className="zx-project-section zx-plan" aria-label="生成分镜">
      <h2>生成分镜</h2>
      <div className="zx-plan-form">
        <label>
          文本模型
          <select value={choice?.key ?? ""} disabled={texts.length === 0} onChange={(e) => setModel(e.target.value)}>
            {texts.length === 0 && (
              <option value="">{choices === null ? (choicesError ? choicesError : "正在读取模型…") : "没有可用的文本模型"}</option>
            )}
            {texts.map((c) => (
              <option key={c.key} value={c.key}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        <PlanRulesFields value={rules} onChange={setRules} disabled={run.pending || archived} />
        <label className="zx-plan-request">
          本次要求
          <textarea
            rows={2}
            placeholder="节奏、镜头语言、重点情节……可不填"
            value={request}
            disabled={run.pending || archived}
            onChange={(e) => setRequest(e.target.value)}
          />
        </label>
        <p className="zx-muted" data-testid="plan-context">
          {characters.length > 0 ? `角色：${characters.map((c) => c.name).join("、")}` : "项目还没有已确认的角色"}
          {style ? ` · 项目画风：${style}` : ""}
        </p>
        {!unit.sourceText.trim() && <p className="zx-muted">章节正文为空，先填写正文再生成分镜。</p>}
        <div className="zx-toolbar">
          <button
            className="zx-button primary"
            disabled={archived || run.pending || !choice || !!asked.problem || !unit.sourceText.trim()}
            onClick={generate}
          >
            {run.pending ? "正在生成…" : plan ? "重新生成分镜" : "生成分镜"}
          </button>
          {progress && (
            <span className="zx-muted" role="status" data-testid="plan-progress">
              {progress.task.id === progress.planId ? "正在规划分镜" : "首次结果未通过检查，正在修复分镜"}…{" "}
              {progress.task.progress || 0}%
            </span>
          )}
          <WriteStatus write={run} onReload={onChanged} />
        </div>
      </div>
      {shown && !taskEnded(shown.task) && (
        <p className="zx-muted" role="status" data-testid="plan-progress">
          {repairShown ? "首次结果未通过检查，正在修复分镜" : "正在生成分镜"}… {shown.task.progress || 0}%
        </p>
      )}
      {shown?.failure && !run.error && !check && (
        <p className="zx-error" role="alert" data-testid="plan-failure">
          上次生成分镜失败：{shown.failure}
        </p>
      )}
      {repairFailed && (
        <p className="zx-error" data-testid="plan-repair-failed">
          首次规划未通过检查，已按检查意见修复一次，仍未通过。请调整要求后重新生成分镜。
        </p>
      )}
      {applied && (
        <p className="zx-muted" data-testid="plan-applied">
          这份分镜已写入本章。
        </p>
      )}
      {check && !applied && (
        <div className="zx-plan-result" data-task-id={offerId}>
          {repairShown && check.problems.length === 0 && (
            <p className="zx-muted" data-testid="plan-repaired">
              首次规划未通过检查，已按检查意见修复一次。
            </p>
          )}
          {check.problems.length > 0 && (
            <div className="zx-error" role="alert" data-testid="plan-problems">
              分镜结果未通过检查，不能写入：
              <ul>
                {check.problems.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            </div>
          )}
          {plan && (
            <>
              <div className="zx-toolbar">
                <strong>{plan.title || "分镜"}</strong>
                {plan.logline && <span className="zx-muted">{plan.logline}</span>}
                {canApply && (
                  <>
                    <button className="zx-button primary" disabled={apply.pending} onClick={write}>
                      写入 {plan.shots.length} 个分镜
                    </button>
                    {shots.length > 0 && <span className="zx-muted">将替换本章现有的 {shots.length} 个镜头</span>}
                  </>
                )}
                {/* A refusal because the chapter moved on: the newer chapter is
                    read and the plan may be written over it, unless it is this
                    plan already written from elsewhere. */}
                <WriteStatus
                  write={apply}
                  onReload={() => {
                    apply.clear();
                    onChanged();
                  }}
                />
              </div>
              <PlanPreview shots={plan.shots} characters={characters} />
            </>
          )}
        </div>
      )}
    </section>
  );
}
