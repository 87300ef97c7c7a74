// A confirmed "生成全部", kept with its script node (`generateAll` in the
// node's metadata, saved with the board): its rows' tasks with the model
// each was confirmed on, the voices chosen, the concurrency and the price
// the user confirmed. The page sends the run while it has the canvas
// open; a page that opens the canvas again sends what is still to send,
// without a new confirmation: nothing is sent while no page has it open.
// A node counts as sent once it was stored with an operation other than
// the one it had at the confirmation (the board stores it so before its
// task is asked for); a sent node is never sent again, but one left
// "generating" with no task shown is sent once more with that same
// operation, which the task service answers with the task it already has.
import { useEffect } from "react";
import { resourceIdOf, type Json, type JsonObject } from "../../../api";
import { storedModelKey } from "../../formStart";
import type { ModelChoice } from "../../generation";
import type { NodeTypeTable } from "../../nodeTypes";
import type { BoardStore } from "../../store/types";
import type { TaskStore } from "../../taskStore";
import { isObject, metadataOf, text } from "../module";
import { runnerFor, type BatchJob, type BatchRunner } from "../batch/runner";
import { shotForm, type ShotTask } from "./shotTasks";
import { rowsOf } from "./columns";
import { joinedRow } from "../../storyboardJoins";
import type { FlowNode } from "../../graph";

export interface ConfirmedJob {
  rowId: string;
  shotNumber: number;
  kind: ShotTask["kind"];
  nodeId: string;
  after: string;
  // The model confirmed for it ("<channel>::<model>").
  model: string;
  // The node's operation and task as they stood at the confirmation.
  op: string;
  task: string;
}

export interface ConfirmedRun {
  confirmedAt: string;
  concurrency: number;
  price: string;
  // The voice the window chose, and the one chosen for each speaker.
  voices: { model: string; voice: string; speakers: Record<string, string> };
  jobs: ConfirmedJob[];
}

const kKindWords: Record<ShotTask["kind"], string> = { image: "首帧", video: "视频", audio: "台词" };

export function confirmedRunOf(raw: JsonObject): ConfirmedRun | null {
  const r = metadataOf(raw).generateAll;
  if (!isObject(r) || !Array.isArray(r.jobs)) return null;
  const jobs = r.jobs.filter(isObject).map((j) => ({
    rowId: text(j.rowId),
    shotNumber: typeof j.shotNumber === "number" ? j.shotNumber : 0,
    kind: (["image", "video", "audio"].includes(text(j.kind)) ? text(j.kind) : "image") as ShotTask["kind"],
    nodeId: text(j.nodeId),
    after: text(j.after),
    model: text(j.model),
    op: text(j.op),
    task: text(j.task),
  }));
  const voices = isObject(r.voices) ? r.voices : {};
  const speakers = isObject(voices.speakers) ? voices.speakers : {};
  return {
    confirmedAt: text(r.confirmedAt),
    concurrency: typeof r.concurrency === "number" ? r.concurrency : 1,
    price: text(r.price),
    voices: { model: text(voices.model), voice: text(voices.voice), speakers: Object.fromEntries(Object.entries(speakers).map(([k, v]) => [k, text(v as Json)])) },
    jobs: jobs.filter((j) => j.nodeId !== ""),
  };
}

export function confirmedRunJson(run: ConfirmedRun): JsonObject {
  return { ...run, voices: { ...run.voices, speakers: { ...run.voices.speakers } }, jobs: run.jobs.map((j) => ({ ...j })) } as unknown as JsonObject;
}

// The job's node as the confirmation found it: its operation and task.
export function jobMark(node: FlowNode | undefined): { op: string; task: string } {
  const m = node ? metadataOf(node.data.raw) : {};
  return { op: text(m.clientOperationId), task: text(m.taskId) };
}

const hasResult = (node: FlowNode) => {
  const m = metadataOf(node.data.raw);
  return resourceIdOf(m.storageKey ?? node.data.raw.storageKey) !== null && m.status !== "generating";
};

// The confirmed jobs still to send: their node is there without a
// result, and was not sent since the confirmation (or was left on its
// way with no task shown). A clip waits for its frame only while the
// frame is still to come.
export function jobsToSend(run: ConfirmedRun, nodes: FlowNode[]): ConfirmedJob[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  return run.jobs.flatMap((j) => {
    const node = byId.get(j.nodeId);
    if (!node || hasResult(node)) return [];
    const m = metadataOf(node.data.raw);
    const now = jobMark(node);
    const sent = now.op !== j.op || now.task !== j.task;
    if (sent && !(m.status === "generating" && now.task === "")) return [];
    const frame = j.after ? byId.get(j.after) : undefined;
    return [{ ...j, after: frame && !hasResult(frame) ? j.after : "" }];
  });
}

// The runner of a script's "生成全部": the generations of its rows'
// bound nodes count against its concurrency, whoever sent them.
export function shotRunner(board: BoardStore, tasks: TaskStore, scriptId: string): BatchRunner {
  return runnerFor(board, tasks, `script:${scriptId}`, (n) => {
    const s = board.getState();
    const script = s.nodes.find((x) => x.id === scriptId);
    if (!script) return false;
    if (rowsOf(script.data.raw).some((r) => text(r.imageNodeId) === n.id || text(r.videoNodeId) === n.id)) return true;
    // A row's voice: joined from the row.
    return s.edges.some((e) => e.target === n.id && joinedRow(e, scriptId) !== "");
  });
}

// The runner's jobs of confirmed tasks: each made when it goes, as its
// node's form would make it, and refused where the node's model is no
// longer the one confirmed.
export function batchJobs(list: ConfirmedJob[], store: BoardStore, choices: ModelChoice[], types: NodeTypeTable): BatchJob[] {
  return list.map((t) => ({
    rowId: t.rowId,
    nodeId: t.nodeId,
    after: t.after || undefined,
    ask: () => {
      const form = shotForm(t.nodeId, store.getState(), choices, types);
      const who = `第${t.shotNumber}镜${kKindWords[t.kind]}`;
      if (typeof form === "string") return `${who}：${form}`;
      if (form.refusals.length > 0) return `${who}：${form.refusals.join("；")}`;
      if (t.model && storedModelKey(form.choice) !== t.model) return `${who}：模型已不是确认时的模型，未发送；请再点“生成全部”预览并确认`;
      return form.ask;
    },
  }));
}

// The runs of this page's canvas it has sent or resumed, so each is
// taken up once.
const taken = new WeakMap<TaskStore, Set<string>>();

export function takeRun(tasks: TaskStore, scriptId: string, run: ConfirmedRun): boolean {
  let set = taken.get(tasks);
  if (!set) {
    set = new Set();
    taken.set(tasks, set);
  }
  const key = `${scriptId}\n${run.confirmedAt}`;
  if (set.has(key)) return false;
  set.add(key);
  return true;
}

// The confirmed runs of the open canvas sent on: what is still to send
// of each, within its confirmed concurrency.
export function resumeConfirmedRuns(store: BoardStore, tasks: TaskStore, choices: ModelChoice[], types: NodeTypeTable) {
  const s = store.getState();
  if (!s.doc || !tasks.live()) return;
  for (const script of s.nodes) {
    const run = confirmedRunOf(script.data.raw);
    if (!run || !takeRun(tasks, script.id, run)) continue;
    const rest = jobsToSend(run, s.nodes);
    if (rest.length === 0) continue;
    shotRunner(store, tasks, script.id).enqueue(batchJobs(rest, store, choices, types), run.concurrency);
  }
}

// The open canvas's confirmed runs taken up once its document and the
// models are read (and again as a newer document is read).
export function useConfirmedRuns(store: BoardStore, tasks: TaskStore, choices: ModelChoice[] | null) {
  useEffect(() => {
    if (choices === null) return;
    const go = () => resumeConfirmedRuns(store, tasks, choices, store.getState().nodeTypes);
    go();
    return store.subscribe((s, prev) => {
      if (s.doc !== prev.doc) go();
    });
  }, [store, tasks, choices]);
}
