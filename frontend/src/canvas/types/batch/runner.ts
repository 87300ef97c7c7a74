// Sends a batch table's confirmed rows, each as the generation of its
// result node, with no more of the table's tasks running at once than
// its concurrency. A row is sent through the board's own generation
// (the node stored with its operation first, so a reload finds the task
// and a repeat of the request is the same task); the next waits until
// one of the running ones has ended. The nodes of rows confirmed and not
// sent yet are held on the board (`generationState.ts`), so their forms
// send nothing meanwhile, and a node already on its way is not sent
// again. One runner per table of the open canvas, kept beside the
// canvas's task list, so a table scrolled out of view (and so not drawn)
// keeps sending.
import { resourceIdOf, taskEnded } from "../../../api";
import type { FlowNode } from "../../graph";
import { endedWithoutResult } from "../../../taskOutcome";
import type { GenerationAsk } from "../../generation";
import type { BoardStore } from "../../store/types";
import type { TaskStore } from "../../taskStore";
import { metadataOf } from "../module";

export interface BatchJob {
  rowId: string;
  // The generation, or how to make it once the job may go (from the board
  // as it is then): a refusal in the system's words where it cannot.
  ask: GenerationAsk | (() => GenerationAsk | string);
  // The node generated into.
  nodeId?: string;
  // A node whose result this one is made from (a clip's first frame): the
  // job waits until it holds one, and is dropped, said, if it ends without.
  after?: string;
}

export interface RunnerView {
  // Rows confirmed and not yet sent, in order.
  queued: string[];
  // The result nodes of this table whose generation has not ended.
  running: string[];
  error: string;
}

const kIdle: RunnerView = { queued: [], running: [], error: "" };

const kNoSource = "有首帧没有生成出来，它的视频没有发送；请看首帧节点的结果，重新生成后再发送";

export class BatchRunner {
  private queue: BatchJob[] = [];
  private looping = false;
  private concurrency = 1;
  private listeners = new Set<() => void>();
  private view: RunnerView = kIdle;
  private error = "";
  private stopped = false;
  // The nodes this runner holds on the board: those of its queue.
  private held = new Set<string>();

  constructor(
    private readonly board: BoardStore,
    private readonly tasks: TaskStore,
    tableId: string,
    // The nodes whose generations count against the concurrency: by
    // default those a batch table made.
    private readonly member: (node: FlowNode) => boolean = (n) => metadataOf(n.data.raw).batchTableNodeId === tableId,
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): RunnerView => this.view;

  stop() {
    this.stopped = true;
    this.queue = [];
    this.publish();
  }

  // Adds confirmed rows (a row already waiting is not added twice) and
  // starts sending.
  enqueue(jobs: BatchJob[], concurrency: number) {
    this.concurrency = Math.max(1, Math.floor(concurrency));
    this.error = "";
    for (const j of jobs) {
      const node = jobNode(j);
      if (this.queue.some((q) => q.rowId === j.rowId && jobNode(q) === node)) continue;
      // A node another run holds, or one already on its way, is not sent again.
      if (node && !this.held.has(node) && (this.board.getState().asked[node] || this.active(node))) continue;
      this.queue.push(j);
    }
    this.publish();
    if (!this.looping) void this.loop();
  }

  // Whether a node's generation is still on its way: it is marked as
  // generating and its task (when the page has read it) has not ended.
  private active(nodeId: string): boolean {
    if (this.board.getState().asked[nodeId] === "sending") return true;
    const node = this.board.getState().nodes.find((n) => n.id === nodeId);
    if (!node) return false;
    const m = metadataOf(node.data.raw);
    if (m.status !== "generating") return false;
    // Left on its way with no task shown by a page that closed: sent again
    // with its stored operation, which answers the task it has.
    if (typeof m.taskId !== "string" || m.taskId === "") return false;
    const t = this.tasks.forNode(nodeId);
    return !(t && t.id === m.taskId && taskEnded(t));
  }

  // The table's result nodes still generating, whoever sent them (this
  // page before a reload too): they count against the concurrency.
  private running(): string[] {
    return this.board
      .getState()
      .nodes.filter((n) => this.member(n) && this.active(n.id))
      .map((n) => n.id);
  }

  private publish() {
    // The queue's nodes held, every other let go, before anyone is told.
    const queuedNodes = new Set(this.queue.map(jobNode).filter((id) => id !== ""));
    const released = [...this.held].filter((id) => !queuedNodes.has(id));
    const added = [...queuedNodes].filter((id) => !this.held.has(id));
    this.held = queuedNodes;
    if (released.length > 0) this.board.getState().hold(released, false);
    if (added.length > 0) this.board.getState().hold(added, true);
    const queued = this.queue.map((j) => j.rowId);
    const running = this.running();
    const v = this.view;
    if (v.error !== this.error || v.queued.join() !== queued.join() || v.running.join() !== running.join()) {
      this.view = { queued, running, error: this.error };
      for (const l of [...this.listeners]) l();
    }
  }

  // Resolves at the next change of the board or of the tasks (or after a
  // second, in case neither says so).
  private changed(): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        offBoard();
        offTasks();
        resolve();
      };
      const timer = setTimeout(done, 1000);
      const offBoard = this.board.subscribe(done);
      const offTasks = this.tasks.subscribe(done);
    });
  }

  // Whether a job may go now ("ready"), must wait for the node it is made
  // from ("wait"), or cannot go because that node ended without a result.
  private readiness(job: BatchJob): "ready" | "wait" | "failed" {
    if (!job.after) return "ready";
    const node = this.board.getState().nodes.find((n) => n.id === job.after);
    if (!node) return "failed";
    const m = metadataOf(node.data.raw);
    if (resourceIdOf(m.storageKey) && m.status !== "generating") return "ready";
    if (this.queue.some((q) => jobNode(q) === job.after)) return "wait";
    if (m.status !== "generating") return "failed";
    // Its task ended well but its result is not bound yet: still to come.
    const t = this.tasks.forNode(node.id);
    return t && t.id === m.taskId && endedWithoutResult(t) ? "failed" : "wait";
  }

  private async send(job: BatchJob): Promise<boolean> {
    const ask = typeof job.ask === "function" ? job.ask() : job.ask;
    if (typeof ask === "string") {
      this.error = ask;
      return false;
    }
    // A row already on its way is not sent a second time.
    if (this.active(ask.nodeId)) return true;
    for (let attempt = 0; attempt < 4; attempt++) {
      const s = this.board.getState();
      // The row's node goes in a save at the stored revision: a newer one
      // (a result bound meanwhile) is taken first when nothing is unsaved.
      if (s.doc && (s.latestRevision > s.doc.revision || s.conflict) && !s.dirty) await s.loadLatest();
      const before = this.taskOf(ask.nodeId);
      // Let go of the node in the same turn as it is sent: no press comes
      // in between.
      this.queue = this.queue.filter((q) => q !== job);
      this.publish();
      await this.board.getState().generate(ask);
      const after = this.board.getState();
      const now = this.taskOf(ask.nodeId);
      if (now && now !== before) return true;
      if (after.conflict && !after.dirty) continue;
      // Unsaved edits over a newer version are the user's to settle; the
      // rows not sent stay as they are, to be previewed and sent again.
      this.error = after.conflict
        ? "画布有未保存的修改，且已有更新的版本：请先保存或加载最新版本，再预览并发送其余的行"
        : after.generateError || "发送失败";
      return false;
    }
    this.error = this.board.getState().conflict || "画布已被修改，请稍后重试";
    return false;
  }

  private taskOf(nodeId: string): string {
    const node = this.board.getState().nodes.find((n) => n.id === nodeId);
    const id = node ? metadataOf(node.data.raw).taskId : undefined;
    return typeof id === "string" ? id : "";
  }

  private async loop() {
    this.looping = true;
    try {
      // Followed until the last ones end, for the table's line; rows
      // confirmed meanwhile join the same loop.
      while (!this.stopped && (this.queue.length > 0 || this.running().length > 0)) {
        // The canvas was left: what is still waiting is not sent.
        if (!this.tasks.live()) {
          this.queue = [];
          break;
        }
        // A job whose source ended without a result is not sent; the rest go on.
        const orphans = this.queue.filter((q) => this.readiness(q) === "failed");
        if (orphans.length > 0) {
          this.queue = this.queue.filter((q) => !orphans.includes(q));
          this.error = kNoSource;
          this.publish();
          continue;
        }
        const job = this.queue.find((q) => this.readiness(q) === "ready");
        if (!job || this.running().length >= this.concurrency) {
          this.publish();
          await this.changed();
          continue;
        }
        const ok = await this.send(job);
        this.queue = this.queue.filter((q) => q !== job);
        // A refusal stops the rest: what the page said holds for them too.
        if (!ok) this.queue = [];
        this.publish();
      }
    } finally {
      this.looping = false;
      this.publish();
    }
  }
}

// The node a job generates into.
function jobNode(job: BatchJob): string {
  return job.nodeId ?? (typeof job.ask === "function" ? "" : job.ask.nodeId);
}

const runners = new WeakMap<TaskStore, Map<string, BatchRunner>>();

export function runnerFor(board: BoardStore, tasks: TaskStore, tableId: string, member?: (node: FlowNode) => boolean): BatchRunner {
  let byTable = runners.get(tasks);
  if (!byTable) {
    byTable = new Map();
    runners.set(tasks, byTable);
  }
  let r = byTable.get(tableId);
  if (!r) {
    r = new BatchRunner(board, tasks, tableId, member);
    byTable.set(tableId, r);
  }
  return r;
}

export function idleView(): RunnerView {
  return kIdle;
}
