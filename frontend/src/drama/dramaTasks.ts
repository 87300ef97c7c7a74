// A prompt operation's task from the page's side: started, followed to its
// end by the page's one task follower, and its answer
// read back as the text the model wrote. The storyboard plan goes round
// once more through the repair operation when its answer breaks the
// contract it was given.
import { taskEnded, tasks, type TaskView } from "../api";
import { showTask, untilEnded, type FollowOptions } from "../taskFollow";
import type { TaskCreateBody } from "./promptTasks";
import type { ModelChoice } from "../canvas/generation";
import { codeWords } from "../taskOutcome";
import { storyboardPlanTaskRequest, storyboardRepairOfPlan, taskMetadata, type StoryboardPlanInput } from "./promptTasks";
import { checkStoryboardAnswer, repairWords, type PlanCheck } from "./storyboardPlan";
import { taskAnswer } from "./taskAnswer";

// A task that ended without its result; `task` says how.
export class PromptTaskError extends Error {
  readonly task: TaskView;
  constructor(message: string, task: TaskView) {
    super(message);
    this.task = task;
  }
}

export type { FollowOptions };

// What the model wrote: the finished task's result text, or, for one that
// ended early, what it had streamed.
export async function taskAnswerText(id: string, signal?: AbortSignal): Promise<string> {
  const r = (await tasks.textDeltas(id, signal)) as {
    finalText?: string;
    textDraft?: string;
    deltas?: { content?: string }[];
  } | null;
  return r?.finalText || r?.textDraft || (r?.deltas ?? []).map((d) => d.content ?? "").join("");
}

// How an ended task without its result is told: the system's own text
// (a check's refusal names what the answer lacked), else the page's.
export function taskFailureWords(t: TaskView): string {
  if (t.status === "cancelled") return "任务已取消";
  return codeWords(t.error ?? "", "生成失败，请重试") || "生成失败，请重试";
}

export interface PromptTaskResult {
  task: TaskView;
  // The answer of a text task; "" for an image task.
  text: string;
}

// Follows a task already started (one the page finds again after a
// reload) to its result.
export async function promptTaskResult(task: TaskView, o: FollowOptions = {}): Promise<PromptTaskResult> {
  const ended = taskEnded(task) ? task : await untilEnded(task.id, o);
  if (ended.status !== "succeeded") throw new PromptTaskError(taskFailureWords(ended), ended);
  const text = ended.type.includes("text") ? await taskAnswerText(ended.id, o.signal) : "";
  return { task: ended, text };
}

// POST "/tasks", then the task to its result. A refused admission throws
// the route's error (ApiError) as it is.
export async function runPromptTask(body: TaskCreateBody, o: FollowOptions = {}): Promise<PromptTaskResult> {
  const created = await tasks.create(body);
  showTask(created);
  o.onUpdate?.(created);
  return promptTaskResult(created, o);
}

export interface StoryboardRun {
  // The task whose answer passed (a chapter applies it by its id), or the
  // last one tried.
  task: TaskView;
  answer: string;
  check: PlanCheck;
  // How many repairs it took.
  repairs: number;
}

// What the plan was checked against: the rules it was asked under and the
// canvas's image nodes it could reference.
export type PlanContext = Parameters<typeof checkStoryboardAnswer>[1];

// Which of the two storyboard operations a task (read singly) was for.
export function storyboardOperationOf(task: TaskView): "storyboard_plan" | "storyboard_repair" | "" {
  const op = taskMetadata(task)?.promptTemplateOperation;
  return op === "storyboard_plan" || op === "storyboard_repair" ? op : "";
}

// An ended storyboard task as the page reads it: its answer and the check
// of it, or how it ended without one. A task the server failed for an
// answer without JSON is checked from what it wrote, when it wrote
// anything, so it can be repaired from that.
export interface StoryboardAnswer {
  answer: string;
  check?: PlanCheck;
  failure?: string;
}

export async function storyboardAnswer(task: TaskView, ctx: PlanContext, signal?: AbortSignal): Promise<StoryboardAnswer> {
  if (task.status === "succeeded") {
    const { text, checked } = await taskAnswer(task.id, signal);
    return { answer: text, check: checkStoryboardAnswer(checked, ctx) };
  }
  const failure = taskFailureWords(task);
  if (task.status !== "failed") return { answer: "", failure };
  const answer = await taskAnswerText(task.id, signal).catch(() => "");
  return answer.trim() ? { answer, failure, check: { plan: null, problems: [failure] } } : { answer: "", failure };
}

// Whether a plan task's answer is owed its one repair: a plan (not a
// repair) whose answer the check refused.
export function owesRepair(task: TaskView, read: StoryboardAnswer): boolean {
  return storyboardOperationOf(task) === "storyboard_plan" && !!read.check && read.check.problems.length > 0;
}

// The one repair of a plan whose answer broke its contract, handed the
// check's words and the answer it repairs, and followed to its end. It is
// admitted under a key made from the plan's id and asked in words made
// from what the plan task keeps, so the run that planned it, a page
// reloaded or reopened (after a restart too) and a second page all get
// the same single repair task: the provider is asked once. A repair that
// ended without a result throws PromptTaskError with it.
export async function repairStoryboardPlan(
  plan: TaskView,
  read: StoryboardAnswer,
  ctx: PlanContext,
  o: FollowOptions & { fallback?: ModelChoice } = {},
): Promise<StoryboardRun> {
  const stored = plan.inputJson ? plan : await tasks.get(plan.id, o.signal);
  const body = storyboardRepairOfPlan(stored, repairWords(read.check?.problems ?? []), read.answer, o.fallback);
  if (!body) throw new Error("找不到这份分镜规划所用的文本模型，请重新生成分镜");
  const repaired = (await runPromptTask(body, o)).task;
  const { text, checked } = await taskAnswer(repaired.id, o.signal);
  return { task: repaired, answer: text, check: checkStoryboardAnswer(checked, ctx), repairs: 1 };
}

// A storyboard planned and, when its answer breaks the contract, repaired
// once: the repair is handed the check's words and the answer it
// repairs. The last check tells whether the plan may be applied.
export async function planStoryboard(input: StoryboardPlanInput, o: FollowOptions = {}): Promise<StoryboardRun> {
  const ctx: PlanContext = { duration: input.duration, count: input.count, canvasAssets: input.canvasAssets };
  let planned: TaskView;
  try {
    planned = (await runPromptTask(storyboardPlanTaskRequest(input), o)).task;
  } catch (e) {
    if (!(e instanceof PromptTaskError) || e.task.status !== "failed") throw e;
    planned = e.task;
  }
  const read = await storyboardAnswer(planned, ctx, o.signal);
  if (!read.check) throw new PromptTaskError(read.failure ?? taskFailureWords(planned), planned);
  if (read.check.problems.length === 0) {
    return { task: planned, answer: read.answer, check: read.check, repairs: 0 };
  }
  return repairStoryboardPlan(planned, read, ctx, { ...o, fallback: input.choice });
}
