// Sends a batch table's confirmed rows, each as the generation of its
// result node, with no more of the table's tasks running at once than
// its concurrency. A row is sent through the board's own generation
// (the node stored with its operation first, so a reload finds the task
// and a repeat of the request is the same task); the next waits until
// one of the running ones has ended. One runner per table of the open
// canvas, kept beside the canvas's task list, so a table scrolled out of
// view (and so not drawn) keeps sending.
import { taskEnded } from "../../../api";
import type { GenerationAsk } from "../../generation";
import type { BoardStore } from "../../store/types";
import type { TaskStore } from "../../taskStore";
import { metadataOf } from "../module";

export interface BatchJob {
  rowId: string;
  ask: GenerationAsk;
}

export interface RunnerView {
  // Rows confirmed and not yet sent, in order.
  queued: string[];
  // The result nodes of this table whose generation has not ended.
  running: string[];
  error: string;
}

const kIdle: RunnerView = { queued: [], running: [], error: "" };

export class BatchRunner {
  private queue: BatchJob[] = [];
  private looping = false;
  private concurrency = 1;
  private listeners = new Set<() => void>();
  private view: RunnerView = kIdle;
  private error = "";
  private stopped = false;

  constructor(
    private readonly board: BoardStore,
    private readonly tasks: TaskStore,
    private readonly tableId: string,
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
      if (this.queue.some((q) => q.rowId === j.rowId)) continue;
      this.queue.push(j);
    }
    this.publish();
    if (!this.looping) void this.loop();
  }

  // Whether a node's generation is still on its way: it is marked as
  // generating and its task (when the page has read it) has not ended.
  private active(nodeId: string): boolean {
    const node = this.board.getState().nodes.find((n) => n.id === nodeId);
    if (!node) return false;
    const m = metadataOf(node.data.raw);
    if (m.status !== "generating") return false;
    const t = this.tasks.forNode(nodeId);
    return !(t && t.id === m.taskId && taskEnded(t));
  }

  // The table's result nodes still generating, whoever sent them (this
  // page before a reload too): they count against the concurrency.
  private running(): string[] {
    return this.board
      .getState()
      .nodes.filter((n) => metadataOf(n.data.raw).batchTableNodeId === this.tableId && this.active(n.id))
      .map((n) => n.id);
  }

  private publish() {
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

  private async send(job: BatchJob): Promise<boolean> {
    // A row already on its way is not sent a second time.
    if (this.active(job.ask.nodeId)) return true;
    for (let attempt = 0; attempt < 4; attempt++) {
      const s = this.board.getState();
      // The row's node goes in a save at the stored revision: a newer one
      // (a result bound meanwhile) is taken first when nothing is unsaved.
      if (s.doc && (s.latestRevision > s.doc.revision || s.conflict) && !s.dirty) await s.loadLatest();
      const before = this.taskOf(job.ask.nodeId);
      await this.board.getState().generate(job.ask);
      const after = this.board.getState();
      const now = this.taskOf(job.ask.nodeId);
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
        if (this.queue.length === 0 || this.running().length >= this.concurrency) {
          this.publish();
          await this.changed();
          continue;
        }
        const job = this.queue[0];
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

const runners = new WeakMap<TaskStore, Map<string, BatchRunner>>();

export function runnerFor(board: BoardStore, tasks: TaskStore, tableId: string): BatchRunner {
  let byTable = runners.get(tasks);
  if (!byTable) {
    byTable = new Map();
    runners.set(tasks, byTable);
  }
  let r = byTable.get(tableId);
  if (!r) {
    r = new BatchRunner(board, tasks, tableId);
    byTable.set(tableId, r);
  }
  return r;
}

export function idleView(): RunnerView {
  return kIdle;
}
