// A project's style (画风) as the page applies it: the style profile
// document the project keeps, the 项目画风 text the prompt operations are
// given, and what an image task of the project carries. An image task
// sends a snapshot of the document ("styleProfileJson"), the execution
// plan the page worked out for the chosen model ("styleExecutionPlan")
// and a prompt that ends with the style block; the executor checks the
// snapshot against the project again, works the block out afresh for the
// model and swaps it in, and refuses the task when the style demands
// every asset and the model cannot apply one. The page works the plan out
// by the same rule so that it refuses such a task before sending it.
// Pure functions.
import type { Json, JsonObject, Schemas } from "../api";

type TaskCreateBody = Schemas["TaskCreateRequest"];

export const kStyleBlockTitle = "【项目画风执行规范】";
export const kStyleNegativeTitle = "【全局负面 Prompt】";

export interface StyleAsset {
  id: string;
  kind: string;
  title: string;
  enabled?: boolean;
  status: string;
  baseModels: string[];
  triggerWords: string[];
  promptFragment: string;
}

export interface StyleDocument {
  presetId: string;
  title: string;
  prompt: string;
  negativePrompt: string;
  executionPolicy: string;
  revision: number;
  assets: StyleAsset[];
}

// The project's style as the page read it: the preset id and the document
// the project stores (both "" for none).
export interface ProjectStyle {
  stylePresetId: string;
  styleProfileJson: string;
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
function str(v: Json | undefined): string {
  return typeof v === "string" ? v : "";
}
function strs(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

// The document of a stored profile text; null for none or one the page
// cannot read (the server refuses such a task in its own words).
export function styleDocumentOf(profileJson: string | undefined | null): StyleDocument | null {
  const text = (profileJson ?? "").trim();
  if (!text) return null;
  let v: Json;
  try {
    v = JSON.parse(text) as Json;
  } catch {
    return null;
  }
  if (!isObject(v)) return null;
  const assets = (Array.isArray(v.assets) ? v.assets : []).filter(isObject).map((a) => ({
    id: str(a.id),
    kind: str(a.kind),
    title: str(a.title),
    ...(typeof a.enabled === "boolean" ? { enabled: a.enabled } : {}),
    status: str(a.status),
    baseModels: strs(a.baseModels),
    triggerWords: strs(a.triggerWords),
    promptFragment: str(a.promptFragment),
  }));
  return {
    presetId: str(v.presetId),
    title: str(v.title),
    prompt: str(v.prompt),
    negativePrompt: str(v.negativePrompt),
    executionPolicy: str(v.executionPolicy),
    revision: typeof v.revision === "number" ? v.revision : 0,
    assets,
  };
}

// The 项目画风 an operation is given: the style's prompt, or its title.
export function projectStyleText(profileJson: string | undefined | null): string {
  const doc = styleDocumentOf(profileJson);
  if (!doc) return "";
  return doc.prompt.trim() || doc.title.trim();
}

export interface StyleExecution {
  // The style block: the style prompt, the negative prompt under its
  // title, and the prompt assets the model can apply.
  prompt: string;
  status: "ready" | "degraded" | "blocked";
  // One per asset left out, in the system's words.
  reasons: string[];
}

function fold(s: string): string {
  return s.trim().toLowerCase();
}

// What the chosen model can do of the style, as the executor works it out.
export function styleExecution(doc: StyleDocument, model: string, interfaceType: string): StyleExecution {
  const lines = [doc.prompt.trim()];
  const negative = doc.negativePrompt.trim();
  if (negative) lines.push(`${kStyleNegativeTitle}\n${negative}`);
  const reasons: string[] = [];
  const protocol = interfaceType.trim() || "图片";
  for (const a of doc.assets) {
    if (a.enabled === false) continue;
    if (a.status !== "validated") {
      reasons.push(`${a.title}：${a.status === "unavailable" ? "资产当前不可用" : "资产尚未验证"}`);
    } else if (a.baseModels.length > 0 && !a.baseModels.some((b) => fold(b) === fold(model))) {
      reasons.push(`${a.title}：仅兼容 ${a.baseModels.join("、")}`);
    } else if (a.kind === "lora") {
      reasons.push(`${a.title}：当前 ${protocol} 协议未启用 LoRA 适配器`);
    } else if (a.kind === "reference") {
      reasons.push(`${a.title}：项目参考图自动注入适配器尚未启用`);
    } else if (a.kind === "template" || a.kind === "prompt") {
      lines.push(a.promptFragment.trim(), ...a.triggerWords.map((w) => w.trim()));
    }
  }
  const status = reasons.length === 0 ? "ready" : doc.executionPolicy === "strict-assets" ? "blocked" : "degraded";
  return { prompt: lines.filter((l) => l.trim() !== "").join("\n"), status, reasons };
}

// Why a blocked style sends nothing, in the executor's words.
export function styleRefusal(e: StyleExecution): string {
  if (e.status !== "blocked") return "";
  return `当前图片模型无法完整执行项目画风：${e.reasons.join("；")}。请切换图片模型，或在项目设置中停用对应画风资产`;
}

// The prompt with the style block at its end, in the one form the
// executor recognises and replaces.
export function styledPrompt(prompt: string, block: string): string {
  const base = prompt.trim();
  const b = block.trim();
  if (!b) return base;
  const suffix = `${kStyleBlockTitle}\n${b}`;
  return base.endsWith(suffix) ? base : `${base}\n\n${suffix}`.trim();
}

function inputConfig(body: TaskCreateBody): JsonObject {
  const c = body.input?.config;
  return isObject(c) ? c : {};
}

// The execution of the project's style for an image request, or null when
// the project has none (or the request is not an image's).
export function requestStyleExecution(body: TaskCreateBody, style: ProjectStyle | null | undefined): StyleExecution | null {
  if (!style || body.input?.mode !== "image") return null;
  const doc = styleDocumentOf(style.styleProfileJson);
  if (!doc) return null;
  const config = inputConfig(body);
  return styleExecution(doc, str(config.model) || body.model || "", str(config.interfaceType) || str(config.apiFormat));
}

// An image request of the project with its style: the snapshot, the plan
// and the block at the prompt's end. Other requests, and a project
// without a style, pass unchanged.
export function withProjectStyle(body: TaskCreateBody, style: ProjectStyle | null | undefined): TaskCreateBody {
  const execution = requestStyleExecution(body, style);
  const doc = style ? styleDocumentOf(style.styleProfileJson) : null;
  if (!execution || !doc || !style) return body;
  const config = inputConfig(body);
  const input = body.input ?? {};
  const metadata = isObject(input.metadata) ? input.metadata : {};
  const plan: JsonObject = {
    schemaVersion: 1,
    profilePresetId: doc.presetId || style.stylePresetId,
    profileRevision: doc.revision,
    mode: "image",
    model: str(config.model) || body.model || "",
    interfaceType: str(config.interfaceType) || str(config.apiFormat),
    status: execution.status,
    prompt: execution.prompt,
  };
  const prompt = styledPrompt(str(input.prompt) || body.prompt || "", execution.prompt);
  return {
    ...body,
    prompt,
    input: {
      ...input,
      prompt,
      metadata: { ...metadata, styleProfileJson: style.styleProfileJson.trim(), styleExecutionPlan: plan },
    },
  };
}
