// The settings of one channel model as the channel form edits them: its
// capability document as JSON text, and its price per picture or request
// in yuan. The server checks the document (the form sends it as a draft
// and stores what comes back); the price is checked here, since the
// configuration route takes it as it is.
import type { Json, JsonObject } from "../api";

export const kCapabilities = [
  { value: "text", label: "文本" },
  { value: "image", label: "图片" },
  { value: "video", label: "视频" },
  { value: "audio", label: "音频" },
];

// The interfaces a video model may be spoken to in besides the channel's
// own (OpenAI-style videos): each vendor's own task API. The model's
// profile keeps the choice as its "protocol", which routes its tasks.
export const kVideoInterfaces = [
  { value: "minimax-video", label: "MiniMax 视频" },
  { value: "novita-video", label: "Novita 视频" },
  { value: "agnes-video", label: "Agnes 视频" },
];

// Kinds whose capability document has a section of their own; an audio
// model has none.
export function kindHasDocument(capability: string): boolean {
  return capability === "text" || capability === "image" || capability === "video";
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The document as the field shows it: "" when there is none.
export function documentText(doc: Json | undefined): string {
  return doc === undefined || doc === null ? "" : JSON.stringify(doc, null, 2);
}

// The field's text as a document, or the words that say why it is none.
export function parseDocument(text: string): { doc: JsonObject } | { error: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { error: "能力配置不是有效的 JSON" };
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return { error: "能力配置必须是 JSON 对象" };
  return { doc: parsed as JsonObject };
}

// The price field of a stored price: the yuan of a per-request table, ""
// for none or for a price the field cannot show (which it then keeps).
export function priceFieldOf(pricing: Json | undefined): string {
  if (!isObject(pricing) || pricing.mode !== "per_request") return "";
  const n = pricing.per_request_cny;
  return typeof n === "number" && Number.isFinite(n) ? String(n) : "";
}

// The field's text as the price to store: null removes the price.
export function parsePrice(text: string): { pricing: JsonObject | null } | { error: string } {
  const t = text.trim();
  if (t === "") return { pricing: null };
  if (!/^\d+(\.\d+)?$/.test(t)) return { error: "价格须是不小于 0 的数字（元）" };
  return { pricing: { mode: "per_request", per_request_cny: Number(t) } };
}
