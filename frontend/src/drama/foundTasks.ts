// The prompt tasks of no project (the story outline, the skill draft)
// found again from the task list: after a reload or a restart of the
// program the page no longer holds their ids, and the result of one that
// ended while nobody applied it must be offered again. The list row does
// not name the operation; a task admitted with the operation's stand-in
// prompt and no project is read once more, and its stored input says
// which operation it was started for.
import { api, tasks, type TaskView } from "../api";
import { kOperationLabels, type PromptOperation } from "./promptTasks";

// How far back the list is read, and how many candidates are read again:
// a result is offered while it is among the user's recent tasks.
const kListed = 200;
const kReadAgain = 8;

// The operation a task's stored input names, "" when none.
export function operationOfInput(inputJson: string | undefined): string {
  if (!inputJson) return "";
  try {
    const input = JSON.parse(inputJson) as { metadata?: { promptTemplateOperation?: unknown } };
    const op = input?.metadata?.promptTemplateOperation;
    return typeof op === "string" ? op : "";
  } catch {
    return "";
  }
}

// The variables a task was started with (its story and settings, its
// idea), so a result found again can be asked for once more as it was.
export function variablesOfInput(inputJson: string | undefined): Record<string, string> {
  if (!inputJson) return {};
  try {
    const input = JSON.parse(inputJson) as { metadata?: { promptTemplateVariables?: Record<string, unknown> } };
    const out: Record<string, string> = {};
    for (const [k, v] of Object.entries(input?.metadata?.promptTemplateVariables ?? {})) {
      if (typeof v === "string") out[k] = v;
    }
    return out;
  } catch {
    return {};
  }
}

// The user's tasks of `operation` that have not failed or been cancelled
// (running ones included), newest first, as single reads (with their
// stored input). Those `skip` names (made into their record already, let
// go by the user) are not read again, so they never crowd out one that
// is still to be offered.
export async function unscopedPromptTasks(
  operation: PromptOperation,
  skip: (taskId: string) => boolean,
  signal?: AbortSignal,
): Promise<TaskView[]> {
  const listed = (await api.get("/tasks", { query: { pageSize: kListed }, signal })) ?? [];
  const label = kOperationLabels[operation];
  const candidates = listed.filter(
    (t) =>
      !t.projectId &&
      t.type === "zadavu_text" &&
      t.prompt === label &&
      t.status !== "failed" &&
      t.status !== "cancelled" &&
      !skip(t.id),
  );
  const found: TaskView[] = [];
  for (const c of candidates.slice(0, kReadAgain)) {
    const one = await tasks.get(c.id, signal);
    if (operationOfInput(one.inputJson) === operation) found.push(one);
  }
  return found;
}

// Results the user said they do not want are not offered again in this
// browser. Losing the note only offers a result once more.
const kDismissedKey = "zx.prompt-results.dismissed";

export function dismissedResults(): Set<string> {
  try {
    const v = JSON.parse(window.localStorage.getItem(kDismissedKey) ?? "[]") as unknown;
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

export function dismissResult(taskId: string): void {
  try {
    const kept = [...dismissedResults()].filter((id) => id !== taskId).slice(-99);
    window.localStorage.setItem(kDismissedKey, JSON.stringify([...kept, taskId]));
  } catch {
    // A browser without storage offers the result again next time.
  }
}
