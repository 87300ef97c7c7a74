// The page's one way of following a task: `taskOptions(id)` reads it under
// its record's key and reads it again every second while it can still
// change, so every view of one task (its node on the board, the queue, a
// conversation's turn, a timeline render, a drama step's wait) shares one
// answer and one poll. A task stops being read once it has reached its last
// state, unless its outcome still holds a new generation back (a result
// may yet arrive, and the way on is offered as soon as the backend knows).
import { useEffect, useRef } from "react";
import { QueryObserver, queryOptions, useQuery } from "@tanstack/react-query";
import { errorText, taskEnded, tasks, type TaskView } from "./api";
import { keys } from "./keys";
import { putAnswer, queryClient, refresh, type Key } from "./serverData";
import { regenerateGate } from "./taskOutcome";

export const kFollowMs = 1000;

// Whether a task as last read may still change.
export function stillMoving(t: TaskView | undefined): boolean {
  return !t || !taskEnded(t) || regenerateGate(t) === "blocked";
}

export function taskOptions(id: string) {
  return queryOptions({
    queryKey: keys.task(id),
    queryFn: ({ signal }) => tasks.get(id, signal),
    enabled: id !== "",
    refetchInterval: (query) => (stillMoving(query.state.data) ? kFollowMs : false),
  });
}

// A task's answer the page already holds (its creation's, a list's row)
// shown at once under its key, before the first read.
export function showTask(t: TaskView): void {
  if (t?.id) putAnswer(keys.task(t.id), t);
}

// The task as the page last read it, if it has.
export function knownTask(id: string): TaskView | undefined {
  return id ? queryClient.getQueryData<TaskView>(keys.task(id)) : undefined;
}

// A view's followed task; once it has succeeded, the records its result
// joins (`changes`) read again.
export function useFollowedTask(taskId: string, changes: readonly Key[] = []) {
  const q = useQuery(taskOptions(taskId));
  const t = taskId ? (q.data ?? null) : null;
  const succeeded = t !== null && taskEnded(t) && t.status === "succeeded";
  const changed = useRef(changes);
  changed.current = changes;
  useEffect(() => {
    if (succeeded) void refresh(...changed.current);
  }, [succeeded]);
  return { task: t, running: t !== null && !taskEnded(t), error: q.error ? errorText(q.error) : "" };
}

export interface FollowOptions {
  signal?: AbortSignal;
  // Each new answer while it runs, for its progress.
  onUpdate?: (task: TaskView) => void;
}

// The task once it has reached its last state (a succeeded task whose
// result is still being fetched has not), for code that waits on it
// outside a view. A refused read ends the wait with the refusal.
export function untilEnded(id: string, o: FollowOptions = {}): Promise<TaskView> {
  return new Promise<TaskView>((resolve, reject) => {
    if (o.signal?.aborted) return reject(new DOMException("aborted", "AbortError"));
    const observer = new QueryObserver(queryClient, taskOptions(id));
    let seen: TaskView | undefined;
    let settled = false;
    let stop = () => {};
    const finish = (then: () => void) => {
      if (settled) return;
      settled = true;
      stop();
      o.signal?.removeEventListener("abort", aborted);
      then();
    };
    const aborted = () => finish(() => reject(new DOMException("aborted", "AbortError")));
    const look = () => {
      const r = observer.getCurrentResult();
      // A kept answer of an earlier read is not the wait's until it is
      // read again.
      if (r.isFetching && r.isStale && !seen) return;
      if (r.data && r.data !== seen) {
        seen = r.data;
        o.onUpdate?.(r.data);
        const ended = r.data;
        if (taskEnded(ended)) return finish(() => resolve(ended));
      }
      if (r.status === "error" && !r.isFetching) {
        const e = r.error;
        finish(() => reject(e));
      }
    };
    stop = observer.subscribe(look);
    o.signal?.addEventListener("abort", aborted, { once: true });
    look();
  });
}

// The stored result of a finished local task (a render, a transcription),
// which its single read carries as "resultJson" (the task record's), or null.
export function resultOf<T>(task: TaskView | null): T | null {
  const json = task ? (task as TaskView & { resultJson?: unknown }).resultJson : undefined;
  if (typeof json !== "string" || json === "") return null;
  try {
    return JSON.parse(json) as T;
  } catch {
    return null;
  }
}
