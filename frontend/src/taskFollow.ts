// A task the page started, read every second until it ends. Its creation's
// answer is shown at once (`showTask`); once it has succeeded, the records
// its result joins read again.
import { useEffect, useRef } from "react";
import { taskEnded, tasks, type TaskView } from "./api";
import { keys } from "./keys";
import { putAnswer, refresh, useServerData, type Key } from "./serverData";

const kFollowMs = 1000;

export function showTask(t: TaskView): void {
  putAnswer(keys.task(t.id), t);
}

export function useFollowedTask(taskId: string, changes: readonly Key[] = []) {
  const read = useServerData(keys.task(taskId), (signal) => tasks.get(taskId, signal), {
    enabled: taskId !== "",
    every: (t) => (t && taskEnded(t) ? false : kFollowMs),
  });
  const t = read.data;
  const succeeded = t !== null && taskEnded(t) && t.status === "succeeded";
  const changed = useRef(changes);
  changed.current = changes;
  useEffect(() => {
    if (succeeded) void refresh(...changed.current);
  }, [succeeded]);
  return { ...read, task: taskId ? t : null, running: t !== null && !taskEnded(t) };
}
