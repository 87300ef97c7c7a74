// A local task this panel started (a render, a transcription), read until
// it ends. The task queue lists it too, with its progress and cancel.
import { useEffect, useState } from "react";
import { taskEnded, timelines, type TaskRecord } from "../api";
import type { TaskStore } from "../canvas/taskStore";

const kReadMs = 700;

export function useTaskFollow(taskId: string, store: TaskStore): TaskRecord | null {
  const [task, setTask] = useState<TaskRecord | null>(null);
  useEffect(() => {
    setTask(null);
    if (!taskId) return;
    const stop = new AbortController();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = () => {
      timelines
        .task(taskId, stop.signal)
        .then((t) => {
          if (stop.signal.aborted) return;
          setTask(t);
          store.add(t);
          if (!taskEnded(t)) timer = setTimeout(read, kReadMs);
        })
        .catch(() => {
          if (!stop.signal.aborted) timer = setTimeout(read, kReadMs * 3);
        });
    };
    read();
    return () => {
      stop.abort();
      if (timer) clearTimeout(timer);
    };
  }, [taskId, store]);
  return task;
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
