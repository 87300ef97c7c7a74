// A prompt operation's task from the page's side: started, followed to its
// end through the task routes the rest of the page reads, and its answer
// read back as the text the model wrote. The storyboard plan goes round
// once more through the repair operation when its answer breaks the
// contract it was given.
import { errorText, taskEnded, tasks, type TaskView } from "../api";
import type { TaskCreateBody } from "./promptTasks";
import { newOperationId } from "../canvas/generation";
import { codeWords } from "../taskOutcome";
import { storyboardPlanTaskRequest, storyboardRepairTaskRequest, type StoryboardPlanInput } from "./promptTasks";
import { checkStoryboardAnswer, repairWords, type PlanCheck } from "./storyboardPlan";

// A task that ended without its result; `task` says how.
export class PromptTaskError extends Error {
  readonly task: TaskView;
  constructor(message: string, task: TaskView) {
    super(message);
    this.task = task;
  }
}

export interface FollowOptions {
  signal?: AbortSignal;
  // Each read of the task while it runs, for its progress.
  onUpdate?: (task: TaskView) => void;
  intervalMs?: number;
}

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new DOMException("aborted", "AbortError"));
    const t = setTimeout(resolve, ms);
    signal?.addEventListener(
      "abort",
      () => {
        clearTimeout(t);
        reject(new DOMException("aborted", "AbortError"));
      },
      { once: true },
    );
  });
}

// Reads the task until it has reached its last state (a succeeded task
// whose result is still being fetched has not).
export async function waitForTask(id: string, o: FollowOptions = {}): Promise<TaskView> {
  for (;;) {
    const t = await tasks.get(id, o.signal);
    o.onUpdate?.(t);
    if (taskEnded(t)) return t;
    await sleep(o.intervalMs ?? 1000, o.signal);
  }
}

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
  const ended = taskEnded(task) ? task : await waitForTask(task.id, o);
  if (ended.status !== "succeeded") throw new PromptTaskError(taskFailureWords(ended), ended);
  const text = ended.type.includes("text") ? await taskAnswerText(ended.id, o.signal) : "";
  return { task: ended, text };
}

// POST "/tasks", then the task to its result. A refused admission throws
// the route's error (ApiError) as it is.
export async function runPromptTask(body: TaskCreateBody, o: FollowOptions = {}): Promise<PromptTaskResult> {
  const created = await tasks.create(body);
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

// A storyboard planned and, while its answer breaks the contract, repaired
// (at most `maxRepairs` times, once unless told): each repair is handed the
// check's words and the answer it repairs. A plan task the server failed
// for an answer without JSON is repaired from what it wrote, when it wrote
// anything. The last check tells whether the plan may be applied.
export async function planStoryboard(
  input: StoryboardPlanInput,
  o: FollowOptions & { maxRepairs?: number } = {},
): Promise<StoryboardRun> {
  const ctx = { duration: input.duration, count: input.count, canvasAssets: input.canvasAssets };
  let result: PromptTaskResult;
  let check: PlanCheck;
  try {
    result = await runPromptTask(storyboardPlanTaskRequest(input), o);
    check = checkStoryboardAnswer(result.text, ctx);
  } catch (e) {
    if (!(e instanceof PromptTaskError) || e.task.status !== "failed") throw e;
    const text = await taskAnswerText(e.task.id, o.signal).catch(() => "");
    if (!text.trim()) throw e;
    result = { task: e.task, text };
    check = { plan: null, problems: [errorText(e)] };
  }
  let repairs = 0;
  while (check.problems.length > 0 && repairs < (o.maxRepairs ?? 1)) {
    repairs++;
    const body = storyboardRepairTaskRequest({
      ...input,
      operationId: newOperationId(),
      problems: repairWords(check.problems),
      earlierAnswer: result.text,
    });
    result = await runPromptTask(body, o);
    check = checkStoryboardAnswer(result.text, ctx);
  }
  return { task: result.task, answer: result.text, check, repairs };
}
