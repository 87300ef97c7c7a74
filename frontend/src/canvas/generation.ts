// What a node can ask the task road for: the models of the configured
// catalogue that make its kind of output, the parameters their capability
// offers, the price line the catalogue gives, and the task request itself.
// Pure functions of the configuration; the panels only draw them.
import { newId, type Json, type JsonObject, type Schemas } from "../api";
import { styleDocumentOf, styleExecution, withProjectStyle, type ProjectStyle, type StyleExecution } from "../drama/projectStyle";
import { moneyText } from "../money";
import type { FlowEdge, FlowNode } from "./graph";

export type GenerationKind = "text" | "image" | "video" | "audio";

const kKinds: readonly string[] = ["text", "image", "video", "audio"];

export interface ModelChoice {
  // Unique in the list: the channel and the model it serves.
  key: string;
  label: string;
  kind: GenerationKind;
  model: string;
  channel: JsonObject | null;
  logicalModelId: string;
  capability: JsonObject;
  pricing: Json | undefined;
}

export interface ChoiceField {
  values: string[];
  defaultValue: string;
}

export interface ParameterFields {
  // The model takes a pixel size or an aspect ratio, never both.
  size?: ChoiceField;
  ratio?: ChoiceField;
  count?: { max: number };
  // The quality words the model lists, and a transparent background where
  // it may be asked for.
  quality?: ChoiceField;
  transparent?: { defaultValue: boolean };
}

export interface ParameterValues {
  size?: string;
  ratio?: string;
  count?: number;
  quality?: string;
  transparent?: boolean;
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v.trim() : "";
}

function kindOf(capability: Json | undefined): GenerationKind | null {
  const c = text(capability).toLowerCase();
  return kKinds.includes(c) ? (c as GenerationKind) : null;
}

// Channel models from the workspace's model configuration (each channel's
// "modelProfiles", which say what a model makes), then the catalogue's
// logical models. A model whose capability is not known is left out: the
// page cannot tell which node it belongs to.
export function modelChoices(config: Json | undefined, logicalModels: Json | undefined): ModelChoice[] {
  const out: ModelChoice[] = [];
  const seen = new Set<string>();
  const channels = isObject(config) && Array.isArray(config.channels) ? config.channels : [];
  for (const ch of channels) {
    if (!isObject(ch) || ch.enabled === false) continue;
    const channelId = text(ch.id);
    if (!channelId) continue;
    const profiles = Array.isArray(ch.modelProfiles) ? ch.modelProfiles : [];
    for (const p of profiles) {
      if (!isObject(p)) continue;
      const model = text(p.model);
      const kind = kindOf(p.capability);
      const key = `${channelId}/${model}`;
      if (!model || !kind || seen.has(key)) continue;
      seen.add(key);
      const name = text(p.displayName) || model;
      out.push({
        key,
        label: `${name} · ${text(ch.name) || channelId}`,
        kind,
        model,
        channel: ch,
        logicalModelId: "",
        capability: isObject(p.capabilityConfig) ? p.capabilityConfig : {},
        pricing: p.pricing,
      });
    }
  }
  // The configuration's own logical models, then the catalogue's. A
  // configured model's form is that of the route that serves it first;
  // selection sends a request to the routes that accept it.
  const configured = isObject(config) && Array.isArray(config.logicalModels) ? config.logicalModels : [];
  const listed = Array.isArray(logicalModels) ? logicalModels : [];
  for (const m of [...configured, ...listed]) {
    if (!isObject(m) || m.enabled === false) continue;
    const id = text(m.id);
    const kind = kindOf(m.capability);
    const key = `logical/${id}`;
    if (!id || !kind || seen.has(key)) continue;
    seen.add(key);
    out.push({
      key,
      label: text(m.name) || id,
      kind,
      model: text(m.code) || id,
      channel: null,
      logicalModelId: id,
      capability: isObject(m.capabilityConfig) ? m.capabilityConfig : firstRouteCapability(channels, m),
      pricing: m.pricing,
    });
  }
  return out;
}

// The capability document of a configured logical model's first route
// that can serve (enabled, weight above 0, highest priority, list order
// among equals), from its channel's profile; {} without one.
function firstRouteCapability(channels: Json[], m: JsonObject): JsonObject {
  const routes = (Array.isArray(m.routes) ? m.routes : []).filter(isObject).filter((r) => {
    const weight = typeof r.weight === "number" ? r.weight : 1;
    return r.enabled !== false && weight > 0;
  });
  const priority = (r: JsonObject) => (typeof r.priority === "number" ? r.priority : 0);
  let first: JsonObject | null = null;
  for (const r of routes) if (!first || priority(r) > priority(first)) first = r;
  if (!first) return {};
  const route = first;
  const ch = channels.find((c) => isObject(c) && text(c.id) === text(route.channelId));
  const profiles = isObject(ch) && Array.isArray(ch.modelProfiles) ? ch.modelProfiles : [];
  const p = profiles.find((x) => isObject(x) && text(x.model) === text(route.model));
  return isObject(p) && isObject(p.capabilityConfig) ? p.capabilityConfig : {};
}

const kKindWords: Record<string, string> = { text: "文本", image: "图片", video: "视频", audio: "音频" };

export interface LeftOutModel {
  label: string;
  reason: string;
}

// The models of the configured channels a node of `kind` does not offer,
// each with the reason, so a model the user added is never just missing.
export function leftOutModels(config: Json | undefined, kind: GenerationKind): LeftOutModel[] {
  const out: LeftOutModel[] = [];
  const channels = isObject(config) && Array.isArray(config.channels) ? config.channels : [];
  for (const ch of channels) {
    if (!isObject(ch) || !text(ch.id)) continue;
    const channelName = text(ch.name) || text(ch.id);
    const profiles = (Array.isArray(ch.modelProfiles) ? ch.modelProfiles : []).filter(isObject);
    const names = strings(ch.models);
    for (const p of profiles) if (text(p.model) && !names.includes(text(p.model))) names.push(text(p.model));
    for (const model of names) {
      const p = profiles.find((q) => text(q.model) === model);
      const label = `${(p && text(p.displayName)) || model} · ${channelName}`;
      const capability = text(p?.capability).toLowerCase();
      if (ch.enabled === false) out.push({ label, reason: "所在渠道已停用" });
      else if (!kKindWords[capability]) out.push({ label, reason: "未指定类型，请在设置的渠道中为它选择类型" });
      else if (capability !== kind) out.push({ label, reason: `${kKindWords[capability]}模型，不用于${kKindWords[kind]}节点` });
    }
  }
  return out;
}

function strings(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.map(text).filter((s) => s !== "") : [];
}

function choiceField(values: string[], fallback: Json | undefined): ChoiceField {
  const d = text(fallback);
  return { values, defaultValue: values.includes(d) ? d : values[0] };
}

// Text models take the prompt alone. An image model offers what its
// capability's image section names: its size values under the parameter
// it uses ("size" or "aspect_ratio"; "none" offers neither), a count
// when it may make more than one picture and does not always make a fixed
// number, its quality words where it supports a quality, and a
// transparent background where it may be asked for. The image section has no seed, so no seed field is offered.
export function parameterFields(choice: ModelChoice): ParameterFields {
  if (choice.kind !== "image") return {};
  const image = choice.capability.image;
  if (!isObject(image)) return {};
  const fields: ParameterFields = {};
  const size = image.size;
  if (isObject(size)) {
    const values = strings(size.values);
    const parameter = text(size.parameter);
    if (values.length > 0 && parameter === "size") fields.size = choiceField(values, size.default);
    if (values.length > 0 && parameter === "aspect_ratio") fields.ratio = choiceField(values, size.default);
  }
  const quality = image.quality;
  if (isObject(quality) && quality.supported === true) {
    const values = strings(quality.values);
    if (values.length > 0) fields.quality = choiceField(values, quality.default);
  }
  const transparent = image.transparentBackground;
  if (isObject(transparent) && transparent.supported === true) fields.transparent = { defaultValue: transparent.default === true };
  const fixed = typeof image.fixedOutputs === "number" ? image.fixedOutputs : 0;
  const max = typeof image.maxOutputs === "number" ? Math.floor(image.maxOutputs) : 0;
  if (fixed <= 0 && max > 1) fields.count = { max };
  return fields;
}

export function defaultValues(fields: ParameterFields): ParameterValues {
  const v: ParameterValues = {};
  if (fields.size) v.size = fields.size.defaultValue;
  if (fields.ratio) v.ratio = fields.ratio.defaultValue;
  if (fields.count) v.count = 1;
  return v;
}

function yuan(n: number): string {
  return String(Math.round(n * 10000) / 10000);
}

// The price as the catalogue words it: a text, or the display lines of a
// price object, or its amount with currency and unit. A price table of one
// price per request (per picture for an image model) says that price and,
// for more than one picture, what the count costs. Anything else (or no
// entry) gives no line.
export function priceLine(pricing: Json | undefined, kind: GenerationKind = "text", count = 1): string | null {
  const t = text(pricing);
  if (t) return t;
  if (!isObject(pricing)) return null;
  const each = pricing.per_request_cny;
  if (pricing.mode === "per_request" && typeof each === "number" && Number.isFinite(each) && each >= 0) {
    const unit = kind === "image" ? "张" : "次";
    const n = Math.max(1, Math.floor(count));
    return n > 1 ? `${yuan(each)} 元 / ${unit}，${n} ${unit}共 ${yuan(each * n)} 元` : `${yuan(each)} 元 / ${unit}`;
  }
  for (const key of ["displayLines", "display_lines", "display"]) {
    const v = pricing[key];
    const lines = typeof v === "string" ? [text(v)].filter(Boolean) : strings(v);
    if (lines.length > 0) return lines.join("；");
  }
  const amount = pricing.price ?? pricing.amount;
  if (typeof amount === "number" || (typeof amount === "string" && amount.trim() !== "")) {
    const currency = text(pricing.currency);
    const unit = text(pricing.unit);
    const value = String(amount).trim();
    return `${currency ? moneyText(value, currency) : value}${unit ? " / " + unit : ""}`;
  }
  return null;
}

// A catalogue's price of one second of video at a resolution ("per_second_cny",
// its resolutions read as the quote route reads them: "720" is "720p");
// null where it names none.
export function perSecondPrice(pricing: Json | undefined, resolution: string): number | null {
  if (!isObject(pricing) || !isObject(pricing.per_second_cny)) return null;
  const norm = (r: string) => {
    const t = r.trim().toLowerCase();
    return /^[0-9]+$/.test(t) ? `${t}p` : t;
  };
  const want = norm(resolution);
  if (!want) return null;
  for (const [k, v] of Object.entries(pricing.per_second_cny)) {
    if (norm(k) === want && typeof v === "number" && Number.isFinite(v) && v >= 0) return v;
  }
  return null;
}

// A fresh client operation id: letters and digits, within the 8 to 128
// characters the admission accepts.
export function newOperationId(): string {
  return "op-" + newId();
}

// The config keys of an image request: the chosen size or ratio (both
// go as "size"), the count, the quality and the transparent background,
// only where the model offers them.
export function imageConfig(choice: ModelChoice, values: ParameterValues): JsonObject {
  const fields = parameterFields(choice);
  const config: JsonObject = {};
  if (fields.size && values.size) config.size = values.size;
  if (fields.ratio && values.ratio) config.size = values.ratio;
  if (fields.count && values.count !== undefined) {
    config.count = String(Math.min(fields.count.max, Math.max(1, Math.floor(values.count))));
  }
  if (fields.quality && values.quality) config.quality = values.quality;
  if (fields.transparent && values.transparent !== undefined) config.transparentBackground = values.transparent ? "true" : "false";
  return config;
}

// What a node type's module makes of its filled form (types/module.ts):
// the task type, the mode, its own config keys and what else the input
// carries.
export interface ModuleTaskParts {
  taskType: string;
  // The prompt sent, where the module adds to the form's own.
  prompt?: string;
  mode: string;
  config: JsonObject;
  input?: JsonObject;
  metadata?: JsonObject;
}

// A generation the form asks for: the node, the chosen model, the prompt,
// the module's task parts and the draft values kept on the node.
export interface GenerationAsk {
  nodeId: string;
  choice: ModelChoice;
  prompt: string;
  parts: ModuleTaskParts;
  draft: JsonObject;
  // The node's title from now on, where the form names it (a voice after
  // its shot or its line); none keeps the node's own.
  title?: string;
  // The request made again of the board as it is stored with the node's
  // operation: a result that landed in a joined node between the press
  // and the store (a first frame) is sent with it rather than left out.
  rebuild?: (board: { nodes: FlowNode[]; edges: FlowEdge[] }) => ModuleTaskParts;
}

export interface TaskRequestInput {
  canvasId: string;
  nodeId: string;
  operationId: string;
  choice: ModelChoice;
  prompt: string;
  values: ParameterValues;
  // The module's parts; without them a text or image request of `values`.
  parts?: ModuleTaskParts;
  // The style of the canvas's project: an image request carries it.
  style?: ProjectStyle | null;
}

// A channel of the user's configuration is named by its id: admission takes
// its address, key and headers from the sealed configuration, so no secret
// passes through the page (it only ever holds their redacted form). Only
// offered parameters are sent.
export function taskRequest(r: TaskRequestInput): Schemas["TaskCreateRequest"] {
  const { choice } = r;
  const parts: ModuleTaskParts = r.parts ?? {
    taskType: choice.kind === "image" ? "zadavu_image" : "zadavu_text",
    mode: choice.kind,
    config: imageConfig(choice, r.values),
  };
  const config: JsonObject = { model: choice.model };
  const ch = choice.channel;
  if (ch) {
    for (const key of ["id", "apiFormat", "interfaceType"]) {
      const v = text(ch[key]);
      if (v) config[key === "id" ? "channelId" : key] = v;
    }
  }
  Object.assign(config, parts.config);
  const prompt = parts.prompt ?? r.prompt;
  const input: JsonObject = {
    mode: parts.mode,
    prompt,
    config,
    ...(parts.input ?? {}),
    metadata: { ...(parts.metadata ?? {}), clientOperationId: r.operationId, nodeId: r.nodeId, source: "zadavu" },
  };
  const body: Schemas["TaskCreateRequest"] = {
    projectId: r.canvasId,
    type: parts.taskType,
    prompt,
    model: choice.model,
    input,
  };
  if (choice.logicalModelId) body.logicalModelId = choice.logicalModelId;
  return withProjectStyle(body, r.style);
}

// What the chosen image model can do of the project's style (null without
// one): a "blocked" style sends nothing (projectStyle.ts).
export function choiceStyleExecution(choice: ModelChoice, style: ProjectStyle | null | undefined): StyleExecution | null {
  const doc = choice.kind === "image" && style ? styleDocumentOf(style.styleProfileJson) : null;
  if (!doc) return null;
  const ch = choice.channel;
  return styleExecution(doc, choice.model, (ch && (text(ch.interfaceType) || text(ch.apiFormat))) || "");
}
