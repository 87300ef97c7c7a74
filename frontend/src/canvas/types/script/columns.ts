import type { Json, JsonObject } from "../../../api";
import { isObject, metadataOf } from "../module";

// The columns of a storyboard table the user can show, in the table's
// order: a row's own keys, and "assets" for its first frame and clip.
export interface Column {
  key: string;
  label: string;
  // How a cell is edited: a number, a line, a paragraph; none for the
  // shot number (the table numbers its rows) and the assets.
  edit?: "number" | "line" | "text";
}

export const kColumns: readonly Column[] = [
  { key: "shotNumber", label: "镜号" },
  { key: "durationSeconds", label: "时长(秒)", edit: "number" },
  { key: "plotDescription", label: "剧情", edit: "text" },
  { key: "shotSize", label: "景别", edit: "line" },
  { key: "camera", label: "运镜", edit: "line" },
  { key: "imageGenerationPrompt", label: "画面提示词", edit: "text" },
  { key: "videoMotionPrompt", label: "视频运动提示词", edit: "text" },
  { key: "dialogue", label: "台词", edit: "text" },
  { key: "assets", label: "首帧与视频" },
];

export const kDefaultColumns = ["shotNumber", "durationSeconds", "videoMotionPrompt", "dialogue", "assets"];

// The storyboard object of a script node's metadata (empty when missing).
export function storyboardOf(raw: JsonObject): JsonObject {
  const b = metadataOf(raw).storyboard;
  return isObject(b) ? b : {};
}

export function rowsOf(raw: JsonObject): JsonObject[] {
  const rows = storyboardOf(raw).rows;
  return Array.isArray(rows) ? rows.filter(isObject) : [];
}

export function visibleColumns(raw: JsonObject): string[] {
  const v = storyboardOf(raw).visibleColumns;
  const keys = Array.isArray(v) ? v.filter((k): k is string => typeof k === "string") : kDefaultColumns;
  return kColumns.map((c) => c.key).filter((k) => keys.includes(k));
}

export function cellText(row: JsonObject, key: string): string {
  const v: Json | undefined = row[key];
  if (typeof v === "number") return String(v);
  return typeof v === "string" ? v : "";
}

// The metadata with the storyboard changed by `more`.
export function withStoryboard(raw: JsonObject, more: (b: JsonObject) => JsonObject): JsonObject {
  const metadata = metadataOf(raw);
  return { ...metadata, storyboard: more(storyboardOf(raw)) };
}

// The rows in a new order, numbered again from 1.
export function reordered(rows: JsonObject[], from: number, to: number): JsonObject[] {
  if (from < 0 || from >= rows.length || to < 0 || to >= rows.length || from === to) return rows;
  const next = [...rows];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next.map((r, i) => ({ ...r, shotNumber: i + 1 }));
}
