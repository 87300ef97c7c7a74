import type { Json, JsonObject } from "../../../api";

// The rows a text model writes for a storyboard: the words it is asked
// with, and its answer read back into row drafts the row writes take.

const kTextKeys = [
  "plotDescription",
  "dialogue",
  "narrativeIntent",
  "viewerPOV",
  "performanceBlocking",
  "shotSize",
  "emotion",
  "lightingAndAtmosphere",
  "audioEffects",
  "camera",
  "motion",
  "timeBeats",
  "imageGenerationPrompt",
  "videoMotionPrompt",
  "continuityOut",
  "negativePrompt",
];
const kListKeys = ["mustHave", "optionalDetails"];

export function storyboardPrompt(source: string): string {
  return [
    "请把下面的文本拆成短剧分镜脚本。只输出一个 JSON 数组，不要输出任何其他文字。",
    "数组的每一项是一个镜头，包含这些字段：durationSeconds（镜头时长，1 到 60 的整数秒）、plotDescription（剧情）、shotSize（景别）、camera（运镜）、dialogue（台词，没有则为空字符串）、imageGenerationPrompt（首帧画面提示词）、videoMotionPrompt（视频运动提示词）。",
    "除 durationSeconds 外的字段都是字符串。",
    "",
    "文本：",
    source.trim(),
  ].join("\n");
}

function asText(v: Json | undefined): string | undefined {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return undefined;
}

function draftOf(item: Json): JsonObject | null {
  if (typeof item !== "object" || item === null || Array.isArray(item)) return null;
  const row: JsonObject = {};
  const seconds = typeof item.durationSeconds === "number" ? item.durationSeconds : Number(asText(item.durationSeconds));
  // A model's length outside the accepted 1 to 60 seconds is brought
  // inside; the user sees the rows before they are written.
  if (Number.isFinite(seconds) && asText(item.durationSeconds) !== "") row.durationSeconds = Math.min(60, Math.max(1, Math.round(seconds)));
  for (const k of kTextKeys) {
    const v = asText(item[k]);
    if (v !== undefined) row[k] = v;
  }
  for (const k of kListKeys) {
    const v = item[k];
    if (Array.isArray(v)) row[k] = v.map(asText).filter((s): s is string => s !== undefined);
  }
  return Object.keys(row).length > 0 ? row : null;
}

// The row drafts of a model's answer: a JSON array of shots, bare, in a
// code fence or inside an object under "rows" or "shots". Keys the row
// writes do not take are left out. Empty when nothing is readable.
export function parseDraftRows(answer: string): JsonObject[] {
  const start = answer.indexOf("[");
  const end = answer.lastIndexOf("]");
  let value: Json | undefined;
  const tryParse = (t: string) => {
    try {
      return JSON.parse(t) as Json;
    } catch {
      return undefined;
    }
  };
  if (start >= 0 && end > start) value = tryParse(answer.slice(start, end + 1));
  if (value === undefined) {
    const open = answer.indexOf("{");
    const close = answer.lastIndexOf("}");
    if (open >= 0 && close > open) value = tryParse(answer.slice(open, close + 1));
  }
  if (typeof value === "object" && value !== null && !Array.isArray(value)) value = value.rows ?? value.shots;
  if (!Array.isArray(value)) return [];
  return value.map(draftOf).filter((r): r is JsonObject => r !== null);
}
