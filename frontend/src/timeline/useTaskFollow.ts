// A local task this panel started (a render, a transcription), read until
// it ends. The task queue lists it too, with its progress and cancel.
import { useEffect } from "react";
import { taskEnded, timelines, type TaskRecord } from "../api";
import type { TaskStore } from "../canvas/taskStore";
import { keys } from "../keys";
import { useServerData } from "../serverData";

const kReadMs = 700;

export function useTaskFollow(taskId: string, store: TaskStore): TaskRecord | null {
  const { data: task } = useServerData([...keys.tasks, "local", taskId], (signal) => timelines.task(taskId, signal), {
    enabled: taskId !== "",
    every: (t) => (t && taskEnded(t) ? false : kReadMs),
  });
  // The canvas's queue lists it with its progress and cancel.
  useEffect(() => {
    if (task) store.add(task);
  }, [task, store]);
  return taskId ? task : null;
}

// The stored result of a finished task, or null.
export function resultOf<T>(task: TaskRecord | null): T | null {
  if (!task?.resultJson) return null;
  try {
    return JSON.parse(task.resultJson) as T;
  } catch {
    return null;
  }
}
