// A finished task's answer as the page reads it: the model's text exactly
// as it wrote it, and, for a JSON prompt operation, the value the server's
// check read in that text. The page takes the value from there rather than
// looking for JSON in the text itself, so what it shows is what passed.
import { tasks, type Json, type Schemas } from "../api";

export interface TaskAnswer {
  text: string;
  // Null for a task of no JSON operation, and for an older answer the
  // check no longer passes (its result must be made again).
  checked: Json | null;
}

// Shown where an answer has no checked value to read.
export const kAnswerUnreadable = "这份结果无法读取，请重新生成";

export async function taskAnswer(id: string, signal?: AbortSignal): Promise<TaskAnswer> {
  const r: Schemas["TextReplay"] | null = await tasks.textDeltas(id, signal);
  const text = r?.finalText || r?.textDraft || (r?.deltas ?? []).map((d) => d.content ?? "").join("");
  return { text, checked: r?.checkedJson ?? null };
}

export function isJsonObject(v: Json | undefined): v is { [key: string]: Json } {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
