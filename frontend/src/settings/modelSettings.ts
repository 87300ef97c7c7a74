// The settings of one channel model as the channel form edits them: its
// capability document as JSON text, and its price per picture or request
// in yuan. The server checks the document (the form sends it as a draft
// and stores what comes back); the price is checked here, since the
// configuration route takes it as it is.
import type { Json, JsonObject, Schemas } from "../api";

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

// An interface an installed plug-in brings: its provider's id (what a
// channel or a model names as its interface), its label and the kinds it
// makes.
export interface PluginInterface {
  value: string;
  label: string;
  kinds: string[];
}

// The providers of the enabled plug-ins, in the order of the plug-ins' ids;
// an id taken by an earlier plug-in stays with it.
export function pluginInterfaces(answer: Schemas["PluginList"] | null | undefined): PluginInterface[] {
  if (!answer) return [];
  const out: PluginInterface[] = [];
  const views = [...answer.plugins].sort((a, b) => (a.manifest.id < b.manifest.id ? -1 : a.manifest.id > b.manifest.id ? 1 : 0));
  for (const v of views) {
    if (v.status !== "enabled" || answer.states[v.manifest.id]?.effectiveEnabled === false) continue;
    const contributes = v.manifest.contributes;
    const providers = contributes && Array.isArray(contributes.providers) ? contributes.providers : [];
    for (const p of providers) {
      if (!isObject(p as Json)) continue;
      const provider = p as JsonObject;
      const id = typeof provider.id === "string" ? provider.id.trim() : "";
      if (!id || out.some((x) => x.value === id)) continue;
      const label = typeof provider.label === "string" && provider.label.trim() ? provider.label.trim() : id;
      const kinds = Array.isArray(provider.capabilities)
        ? provider.capabilities.map((c) => (typeof c === "string" ? c.trim().toLowerCase() : "")).filter(Boolean)
        : [];
      out.push({ value: id, label: `${label}（插件「${v.manifest.name || v.manifest.id}」）`, kinds });
    }
  }
  return out;
}

// The interfaces a model of the kind may be set to besides its channel's:
// the built-in vendors' own (video) and the plug-ins' that make the kind.
export function interfacesFor(capability: string, plugins: readonly PluginInterface[]): { value: string; label: string }[] {
  const builtIn = capability === "video" ? kVideoInterfaces : [];
  const own = plugins.filter((p) => p.kinds.includes(capability) && !builtIn.some((b) => b.value === p.value));
  return [...builtIn, ...own];
}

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
