// The steps of an assisted-creation run as the page drives them through
// the run's routes, each under the run's execution lease (its owner and
// epoch): planning on a text model (prepare, approve, execute, read the
// answer), the proposal approved with its canvas operations, those
// operations applied to the run's canvas through its snapshot and commit,
// the planned pictures prepared, approved and executed, their results
// committed into their nodes, and the run completed and released. Every
// refusal reaches the page as the server words it.
import {
  ApiError,
  api,
  creationRuns,
  type CreationGuard,
  type CreationRun,
  type CreationRunDetail,
  type CreationSubmission,
  type JsonObject,
  type TaskView,
} from "../api";
import { taskAnswerText } from "../drama/dramaTasks";
import type { ModelChoice } from "./generation";
import {
  applyProposal,
  applyResults,
  mediaItems,
  nextPlanItem,
  originBeside,
  planOf,
  planRequest,
  proposalOps,
  proposalValue,
  stateJson,
  type MediaItem,
  type NodeResult,
  type NodeShape,
  type PlanNodeType,
  type RunState,
} from "./creationPlan";

export interface RunContext {
  run: CreationRun;
  subs: CreationSubmission[];
  state: RunState;
  guard: CreationGuard;
}

// Saves the page's state with the run's status, at the revision read.
export async function saveState(c: RunContext, state: RunState, status: string): Promise<CreationRun> {
  return creationRuns.save(c.run.id, c.guard, c.run.revision, stateJson(state), status);
}

// A planning round: the request, its quote approved and its task started.
export async function startPlanning(c: RunContext, goal: string, text: ModelChoice, image: ModelChoice): Promise<void> {
  const planItem = nextPlanItem(c.subs);
  const state: RunState = { ...c.state, goal, textModel: text.key, imageModel: image.key, planItem, plan: null, planProblem: "", ops: [] };
  const run = await saveState(c, state, "running");
  const sub = await creationRuns.prepare(run.id, c.guard, planItem, 0, planRequest(goal, text, run.zadavuId ?? ""));
  if (!sub.approvedAt) await creationRuns.approve(run.id, c.guard, [sub.id]);
  if (!sub.taskId) await creationRuns.execute(run.id, c.guard, sub.id);
}

// A planning round cut short between its steps (a reload, a lost answer)
// goes on from where it stopped.
export async function continuePlanning(c: RunContext): Promise<void> {
  const sub = c.subs.find((x) => x.itemKey === c.state.planItem && !x.revokedAt);
  if (!sub) return;
  if (!sub.approvedAt) await creationRuns.approve(c.run.id, c.guard, [sub.id]);
  if (!sub.taskId) await creationRuns.execute(c.run.id, c.guard, sub.id);
}

export interface PlanSetting {
  prefix: string;
  shapes: Record<PlanNodeType, NodeShape>;
  image: ModelChoice;
}

// The finished planning task's answer read as a plan, and the proposal's
// operations made of it beside what the canvas shows; a plan the page
// cannot use is kept as its problem, for a new round.
export async function readPlan(c: RunContext, task: TaskView, setting: PlanSetting): Promise<void> {
  const answer = await taskAnswerText(task.id);
  const { plan, problem } = planOf(answer);
  if (!plan) {
    await saveState(c, { ...c.state, planProblem: problem }, "idle");
    return;
  }
  const snap = await creationRuns.snapshot(c.run.id);
  const proposalVersion = (c.run.approvedProposalVersion ?? 0) + 1;
  const ops = proposalOps(plan, { ...setting, prefix: `${setting.prefix}-v${proposalVersion}`, origin: originBeside(snap.document) });
  await saveState(c, { ...c.state, plan, ops, proposalVersion, planProblem: "" }, "waiting_proposal");
}

export async function approveProposal(c: RunContext): Promise<void> {
  if (!c.state.plan) return;
  await creationRuns.approveProposal(c.run.id, c.guard, c.run.revision, c.state.proposalVersion, proposalValue(c.state.plan), c.state.ops);
}

// A new round: an approved proposal is withdrawn first, so its unexecuted
// items are revoked and the next one needs its own approval.
export async function replan(c: RunContext): Promise<void> {
  let run = c.run;
  if (run.approvedProposalHash) run = await creationRuns.invalidateProposal(run.id, c.guard, run.revision);
  await saveState({ ...c, run }, { ...c.state, plan: null, ops: [], planProblem: "", planItem: "" }, "idle");
}

// The canvas as stored, changed by `change` and committed against its
// snapshot; a canvas saved meanwhile (the board's own save) is read again.
async function commitCanvas(c: RunContext, change: (doc: JsonObject) => { doc: JsonObject; changed: boolean }): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    const snap = await creationRuns.snapshot(c.run.id);
    const next = change(snap.document);
    if (!next.changed) return;
    try {
      await creationRuns.commit(c.run.id, c.guard, snap.snapshotHash, next.doc);
      return;
    } catch (e) {
      const moved = e instanceof ApiError && e.status === 409 && e.serverMessage === "画布已变化，请重新读取后核对";
      if (!moved || attempt >= 2) throw e;
    }
  }
}

// The approved nodes and links onto the run's canvas.
export async function writeCanvas(c: RunContext): Promise<void> {
  const { run } = await creationRuns.canvas(c.run.id, c.guard);
  await commitCanvas(c, (doc) => applyProposal(doc, c.state.ops));
  await saveState({ ...c, run }, { ...c.state, canvasVersion: c.state.proposalVersion }, "waiting_execution");
}

export function itemsOf(c: RunContext, image: ModelChoice): MediaItem[] {
  return mediaItems(c.state.ops, c.state.proposalVersion, c.run.zadavuId ?? "", image);
}

const live = (c: RunContext, it: MediaItem) => c.subs.find((s) => s.itemKey === it.itemKey && !s.revokedAt);

export async function prepareMedia(c: RunContext, items: MediaItem[]): Promise<void> {
  for (const it of items) {
    if (live(c, it)) continue;
    await creationRuns.prepare(c.run.id, c.guard, it.itemKey, c.state.proposalVersion, it.request);
  }
}

// The prepared pictures approved together (the server takes 1 to 20).
export async function approveMedia(c: RunContext, items: MediaItem[]): Promise<void> {
  const ids = items.map((it) => live(c, it)).filter((s): s is CreationSubmission => !!s && !s.approvedAt).map((s) => s.id);
  for (let i = 0; i < ids.length; i += 20) await creationRuns.approve(c.run.id, c.guard, ids.slice(i, i + 20));
}

// Each approved picture executed once: an executed item answers its task.
export async function executeMedia(c: RunContext, items: MediaItem[]): Promise<void> {
  for (const it of items) {
    const s = live(c, it);
    if (s && s.approvedAt && !s.taskId) await creationRuns.execute(c.run.id, c.guard, s.id);
  }
  await saveState(c, c.state, "waiting_task");
}

// Each picture's stored result into its node, with the resource's facts.
export async function writeResults(c: RunContext, items: MediaItem[], taskOf: (id: string) => TaskView | undefined): Promise<void> {
  const results: NodeResult[] = [];
  for (const it of items) {
    const taskId = live(c, it)?.taskId ?? "";
    const resourceId = taskOf(taskId)?.outputs?.find((o) => o.resourceId)?.resourceId;
    if (!taskId || !resourceId) continue;
    const { resource } = await api.get("/resources/{id}", { path: { id: resourceId } });
    results.push({ nodeId: it.nodeId, taskId, resourceId, width: resource.width, height: resource.height, mimeType: resource.mimeType, bytes: resource.size });
  }
  await commitCanvas(c, (doc) => applyResults(doc, results));
  await saveState(c, { ...c.state, resultsVersion: c.state.proposalVersion }, "running");
}

// The run completed, and its lease given back.
export async function finish(c: RunContext): Promise<void> {
  await saveState(c, c.state, "completed");
  await creationRuns.release(c.run.id, c.guard);
}

// A new run on the canvas, taken at once by the page that made it.
export async function createRun(zadavuId: string, clientKey: string, owner: string): Promise<CreationRunDetail> {
  const detail = await creationRuns.create(clientKey, zadavuId, {});
  await creationRuns.claim(detail.run.id, owner, detail.run.executionEpoch);
  return detail;
}
