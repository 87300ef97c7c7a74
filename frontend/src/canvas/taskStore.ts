// The tasks one open canvas follows. While the queue panel is open the
// canvas's active tasks are listed every 2 s; a task that leaves that list
// is read on its own until it has reached its last state (done, the
// failure text, cancelled), so that state stays in view. With the panel
// hidden the list is polled only while a task this page asked for (found
// again for one of its nodes, or confirmed on the assistant's card) has not
// ended, for its node's sake.
// Nodes subscribe to the task of their own id only, so a poll re-renders
// the nodes whose task changed and no other. A stopped store's reads are
// given up, so no answer of a left canvas lands.
import { createContext, useContext, useSyncExternalStore } from "react";
import { tasks, taskEnded, type TaskView } from "../api";
import { regenerateGate } from "../taskOutcome";

export const kPollMs = 2000;

// The parts of a task the page shows; a poll that changes none of them
// keeps the same object, so nothing re-renders.
function shownKey(t: TaskView): string {
  return [t.status, t.stage, t.progress, t.error ?? "", t.resultState ?? "", t.outcome?.reason ?? "", t.outcome?.regenerate ?? "", t.outcome?.phase ?? ""].join("\u0000");
}

// The node a task was asked for: a list row names it in its client
// context, a single read in the metadata of its public input.
export function taskNodeId(t: TaskView): string {
  if (t.clientContext?.nodeId) return t.clientContext.nodeId;
  if (!t.inputJson) return "";
  try {
    const input = JSON.parse(t.inputJson) as { metadata?: { nodeId?: unknown } };
    return typeof input.metadata?.nodeId === "string" ? input.metadata.nodeId : "";
  } catch {
    return "";
  }
}

export class TaskStore {
  readonly canvasId: string;
  private byId = new Map<string, TaskView>();
  private byNode = new Map<string, TaskView>();
  private own = new Set<string>();
  // Tasks asked for by `follow` whose read is on its way.
  private asked = new Set<string>();
  private list: TaskView[] = [];
  private listeners = new Set<() => void>();
  private panelOpen = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // The poll on its way, if any: one at a time.
  private reads: AbortController | null = null;
  private stopped = false;
  pollError = "";

  constructor(canvasId: string) {
    this.canvasId = canvasId;
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  tasks = (): TaskView[] => this.list;
  forNode = (nodeId: string): TaskView | undefined => this.byNode.get(nodeId);

  private notify() {
    for (const l of [...this.listeners]) l();
  }

  // Takes in read tasks; true when something shown changed.
  private merge(read: TaskView[]): boolean {
    let changed = false;
    for (const t of read) {
      if (!t || !t.id || (t.projectId && t.projectId !== this.canvasId)) continue;
      const old = this.byId.get(t.id);
      if (old && shownKey(old) === shownKey(t)) continue;
      this.byId.set(t.id, t);
      changed = true;
      const node = taskNodeId(t);
      if (!node) continue;
      // A node shows its newest task.
      const current = this.byNode.get(node);
      if (!current || current.id === t.id || (t.createdAt ?? "") >= (current.createdAt ?? "")) this.byNode.set(node, t);
    }
    if (changed) {
      this.list = [...this.byId.values()].sort((a, b) => (b.createdAt ?? "").localeCompare(a.createdAt ?? ""));
      this.notify();
    }
    return changed;
  }

  // A task this page asked for or found again for one of its nodes.
  add(t: TaskView) {
    if (t?.id) this.own.add(t.id);
    this.merge([t]);
    this.schedule();
  }

  // Tasks started for this canvas outside the board (a generation
  // confirmed on the assistant's card): each not yet known is read once and
  // then followed as the page's own, so its node shows it with the queue
  // hidden.
  follow(ids: string[]) {
    for (const id of new Set(ids)) {
      if (!id || this.byId.has(id) || this.asked.has(id) || this.stopped) continue;
      this.asked.add(id);
      tasks
        .get(id)
        .then((t) => {
          if (!this.stopped) this.add(t);
        })
        .catch(() => {
          // Not readable now: the queue still lists it, and a later call asks again.
        })
        .finally(() => this.asked.delete(id));
    }
  }

  setPanelOpen(open: boolean) {
    if (this.panelOpen === open) return;
    this.panelOpen = open;
    if (open) {
      this.clearTimer();
      void this.poll();
    } else {
      this.schedule();
    }
  }

  // The editor starts the store when it mounts and stops it when it goes;
  // a mount run twice (as development builds do) starts it again.
  start() {
    this.stopped = false;
    if (this.panelOpen) void this.poll();
    else this.schedule();
  }

  // Whether the editor that follows these tasks is still open.
  live(): boolean {
    return !this.stopped;
  }

  stop() {
    this.stopped = true;
    this.clearTimer();
    this.reads?.abort();
    this.reads = null;
  }

  // Tasks still to be read: those that have not ended, and those that
  // ended while their outcome still holds a new generation back (a result
  // may yet arrive), so the action the outcome allows is offered as soon
  // as the backend knows it.
  private followed(): TaskView[] {
    return this.list.filter((t) => (!taskEnded(t) || regenerateGate(t) === "blocked") && (this.panelOpen || this.own.has(t.id)));
  }

  private clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule() {
    if (this.stopped || this.reads !== null || this.timer !== null) return;
    if (!this.panelOpen && this.followed().length === 0) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.poll();
    }, kPollMs);
  }

  async poll() {
    if (this.stopped || this.reads !== null) return;
    const ctl = new AbortController();
    this.reads = ctl;
    const { signal } = ctl;
    try {
      const read: TaskView[] = [];
      const listed = new Set<string>();
      if (this.panelOpen || this.followed().length > 0) {
        for (const t of await tasks.active(this.canvasId, signal)) {
          read.push(t);
          listed.add(t.id);
        }
      }
      // Tasks that were active here and are not in the active list any more
      // have ended (or are not active for another reason): one read each.
      for (const t of this.followed()) {
        if (listed.has(t.id) || signal.aborted) continue;
        try {
          read.push(await tasks.get(t.id, signal));
        } catch {
          // Read again at the next tick.
        }
      }
      if (signal.aborted) return;
      const hadError = this.pollError !== "";
      this.pollError = "";
      if (!this.merge(read) && hadError) this.notify();
    } catch (e) {
      if (signal.aborted) return;
      const message = e instanceof Error ? e.message : String(e);
      if (message !== this.pollError) {
        this.pollError = message;
        this.notify();
      }
    } finally {
      if (this.reads === ctl) {
        this.reads = null;
        this.schedule();
      }
    }
  }
}

export const TaskStoreContext = createContext<TaskStore | null>(null);

const none = () => () => {};

export function useNodeTask(nodeId: string): TaskView | undefined {
  const store = useContext(TaskStoreContext);
  return useSyncExternalStore(store ? store.subscribe : none, () => store?.forNode(nodeId));
}

// The newest task of a node of the given store ("" names none), for views
// outside the board's own context.
export function useStoreNodeTask(store: TaskStore, nodeId: string): TaskView | undefined {
  return useSyncExternalStore(store.subscribe, () => (nodeId ? store.forNode(nodeId) : undefined));
}

export function useTaskList(store: TaskStore): TaskView[] {
  return useSyncExternalStore(store.subscribe, store.tasks);
}
