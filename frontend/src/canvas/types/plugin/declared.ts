// A plug-in's canvas node types as its manifest declares them: the fields
// the node shows, the ports it is drawn with, how it is drawn and which of
// the plug-in's own interfaces it runs through. Read from the installed
// plug-ins (GET /plugins, each manifest's "contributes"); the node
// registry stays the judge of joins and of what a field may hold.
import type { Json, JsonObject, Schemas } from "../../../api";
import type { GenerationKind, ModelChoice } from "../../generation";
import { joinedPrompt } from "../../references";
import { isObject, text, type JoinedReference, type ModuleRequest } from "../module";

export type FieldKind = "string" | "number" | "boolean";

export interface DeclaredField {
  name: string;
  label: string;
  kind: FieldKind;
  description: string;
  // The allowed values; empty for a free field.
  values: string[];
  defaultValue: Json | undefined;
}

export interface DeclaredProvider {
  id: string;
  label: string;
  capabilities: GenerationKind[];
}

export interface DeclaredNode {
  pluginId: string;
  pluginName: string;
  type: string;
  label: string;
  description: string;
  fields: DeclaredField[];
  // "client": drawn by the plug-in's own page script.
  renderer: string;
  // The kinds its input port takes; null for any, [] for no input port.
  accepts: string[] | null;
  maxInputCount: number;
  showOutput: boolean;
  providers: DeclaredProvider[];
}

export type DeclaredNodes = ReadonlyMap<string, DeclaredNode>;

export const kNoDeclaredNodes: DeclaredNodes = new Map();

const kKinds: readonly GenerationKind[] = ["text", "image", "video", "audio"];

function key(s: string): string {
  return s.trim().toLowerCase();
}

function list(v: Json | undefined): Json[] {
  return Array.isArray(v) ? v : [];
}

function integer(v: Json | undefined): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.floor(v) : 0;
}

// The kind a declared field's type gives its value, as the registry reads it.
export function fieldKind(type: Json | undefined): FieldKind {
  const t = key(typeof type === "string" ? type : "");
  if (["int", "integer", "float", "number"].includes(t)) return "number";
  if (["bool", "boolean"].includes(t)) return "boolean";
  return "string";
}

function declaredFields(v: Json | undefined): DeclaredField[] {
  const byName = new Map<string, DeclaredField>();
  for (const f of list(v)) {
    if (!isObject(f)) continue;
    // The node's own title and content are not plug-in data.
    const name = typeof f.name === "string" ? f.name.trim() : "";
    if (!name || name === "title" || name === "content") continue;
    byName.set(name, {
      name,
      label: text(f.label) || name,
      kind: fieldKind(f.type),
      description: text(f.description),
      values: list(f.values).map((x) => text(x)).filter((x) => x !== ""),
      defaultValue: f.default,
    });
  }
  return [...byName.values()];
}

function accepted(v: Json | undefined): string[] | null {
  if (typeof v === "string") return v.trim() ? [key(v)] : null;
  if (Array.isArray(v)) return v.map((x) => key(typeof x === "string" ? x : "")).filter((x) => x !== "");
  return null;
}

function providersOf(contributes: JsonObject): DeclaredProvider[] {
  const out: DeclaredProvider[] = [];
  for (const p of list(contributes.providers)) {
    if (!isObject(p)) continue;
    const id = text(p.id);
    if (!id || text(p.module)) continue;
    const capabilities = list(p.capabilities)
      .map((c) => key(typeof c === "string" ? c : ""))
      .filter((c): c is GenerationKind => (kKinds as readonly string[]).includes(c));
    out.push({ id, label: text(p.label) || id, capabilities });
  }
  return out;
}

type PluginList = Schemas["PluginList"];

// The node types of the enabled plug-ins, by type. As the registry does,
// plug-ins are taken in the order of their ids and a type already taken
// stays with the first.
export function declaredNodes(answer: PluginList | null | undefined): DeclaredNodes {
  const out = new Map<string, DeclaredNode>();
  if (!answer) return out;
  const views = [...answer.plugins].sort((a, b) => (a.manifest.id < b.manifest.id ? -1 : a.manifest.id > b.manifest.id ? 1 : 0));
  for (const v of views) {
    const id = v.manifest.id;
    if (v.status !== "enabled" || answer.states[id]?.effectiveEnabled === false) continue;
    const contributes = isObject(v.manifest.contributes as Json) ? (v.manifest.contributes as JsonObject) : {};
    const providers = providersOf(contributes);
    for (const n of list(contributes.zadavuNodes)) {
      if (!isObject(n)) continue;
      const type = key(text(n.type) || text(n.id));
      if (!type || out.has(type)) continue;
      out.set(type, {
        pluginId: id,
        pluginName: v.manifest.name || id,
        type,
        label: text(n.label) || text(n.title) || text(n.defaultTitle) || type,
        description: text(n.description),
        fields: declaredFields(n.fields),
        renderer: text(n.renderer),
        accepts: accepted(n.acceptsInputKind),
        maxInputCount: integer(n.maxInputCount),
        showOutput: n.showOutputConnection !== false,
        providers,
      });
    }
  }
  return out;
}

// The value a field shows: the node's own, else the declared default.
export function fieldValue(field: DeclaredField, data: JsonObject): Json {
  const own = data[field.name];
  if (own !== undefined && own !== null) return own;
  const d = field.defaultValue;
  if (d !== undefined && d !== null) return d;
  return field.kind === "boolean" ? false : field.kind === "number" ? 0 : "";
}

// What the typed text of a field stores, in the field's kind; null when a
// number field holds no number.
export function typedValue(field: DeclaredField, input: string | boolean): Json | null {
  if (field.kind === "boolean") return input === true;
  const s = String(input);
  if (field.kind === "number") {
    if (s.trim() === "") return null;
    const n = Number(s);
    return Number.isFinite(n) ? n : null;
  }
  return s;
}

// The plug-in data a run sends: every declared field with its shown value.
export function runData(node: DeclaredNode, data: JsonObject): JsonObject {
  const out: JsonObject = { ...data };
  for (const f of node.fields) out[f.name] = fieldValue(f, data);
  return out;
}

// The interface a channel's model is sent to, as admission decides it: the
// model's own ("protocol" of its profile) when it names one, else its
// channel's interface or protocol.
function interfaceNames(ch: JsonObject, model: string): string[] {
  const profiles = Array.isArray(ch.modelProfiles) ? ch.modelProfiles.filter(isObject) : [];
  let own = "";
  for (const p of profiles) if (text(p.model) === model) own = text(p.protocol);
  if (own) return [key(own)];
  return [text(ch.interfaceType), text(ch.apiFormat)].map(key).filter((s) => s !== "");
}

// The provider of the plug-in a channel's model runs through: the one the
// model is sent to, with the model's kind among its capabilities.
export function providerOf(node: DeclaredNode, choice: ModelChoice): DeclaredProvider | null {
  const ch = choice.channel;
  if (!ch) return null;
  const names = interfaceNames(ch, choice.model);
  return node.providers.find((p) => names.includes(key(p.id)) && p.capabilities.includes(choice.kind)) ?? null;
}

// The configured models that run a node: those served through one of its
// plug-in's own interfaces.
export function runChoices(node: DeclaredNode, choices: readonly ModelChoice[]): ModelChoice[] {
  return choices.filter((c) => providerOf(node, c) !== null);
}

// Why a node cannot run now, in the page's words; "" when it can.
export function runBlocked(node: DeclaredNode, choices: readonly ModelChoice[] | null): string {
  if (node.providers.every((p) => p.capabilities.length === 0)) return "此插件没有声明生成接口，节点只保存字段";
  if (choices === null) return "正在读取模型…";
  if (runChoices(node, choices).length > 0) return "";
  const names = node.providers.map((p) => `「${p.label}」`).join("、");
  return `请先在设置中添加使用${names}接口的渠道`;
}

// The task of one run: the node's prompt with its joined words, its joined
// pictures as references, and its plug-in data handed to its provider
// (the provider's request reads it as request.providerOptions.<id>).
export function runRequest(node: DeclaredNode, choice: ModelChoice, prompt: string, data: JsonObject, references: JoinedReference[]): ModuleRequest {
  const provider = providerOf(node, choice);
  const images = references.filter((r) => r.storageKey && r.type !== "video" && r.type !== "audio").map((r) => ({ storageKey: r.storageKey }));
  return {
    taskType: `zadavu_${choice.kind}`,
    mode: choice.kind,
    prompt: joinedPrompt(prompt, references),
    config: {},
    input: images.length > 0 ? { referenceImages: images } : {},
    metadata: provider ? { providerOptions: { [provider.id]: runData(node, data) } } : {},
  };
}
