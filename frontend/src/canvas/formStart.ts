// Where a node's generation form starts: the model the node stores, the
// fields that model offers with the node's stored values where it still
// offers them (and, where it does not, a note at the field naming what
// is used instead), and the request those make. The form draws this; a
// storyboard's "生成全部" sends it without drawing it.
import type { JsonObject } from "../api";
import type { GenerationAsk, ModelChoice, ModuleTaskParts } from "./generation";
import type { FlowEdge, FlowNode } from "./graph";
import { joinedReferences } from "./references";
import { quoteModelKey } from "./parts/PriceLine";
import { currentEntry, filed } from "./parts/ResultHistory";
import type { FormField, FormOptions, FormValue, FormValues, GenerationModule, JoinedReference } from "./types/module";

// The model as a node stores it, in the form the storyboard preparation
// writes too (and the quote route reads): "<channel>::<model>" for a
// channel's model, so the node reopens on that very channel; a logical
// model by its code.
export const storedModelKey = quoteModelKey;

// The choice a node's stored model names: "<channel>::<model>" on that
// channel; a bare name as the first choice serving it (a channel's model
// or a logical model by its id or code).
export function choiceOfStored(list: ModelChoice[], stored: string): ModelChoice | undefined {
  const key = stored.trim();
  if (!key) return undefined;
  const at = key.indexOf("::");
  if (at >= 0) {
    const channel = key.slice(0, at).trim();
    const model = key.slice(at + 2).trim();
    return list.find((c) => c.channel !== null && String(c.channel.id ?? "").trim() === channel && c.model === model);
  }
  return list.find((c) => c.model === key || c.logicalModelId === key);
}

export interface StartValue {
  value: FormValue;
  // Said at the field when the stored value is not offered: what was
  // stored and what is used instead; "" otherwise.
  note: string;
}

function optionLabel(field: FormField, value: string): string {
  return field.options?.find((o) => o.value === value)?.label ?? value;
}

// The offered option nearest a stored number (the longer of two as near:
// a shot is rather held than cut), else the field's default.
function nearestOption(field: FormField, stored: string): string {
  const want = Number(stored);
  const offered = (field.options ?? []).map((o) => ({ value: o.value, n: Number(o.value) })).filter((o) => o.value.trim() !== "" && Number.isFinite(o.n) && o.n > 0);
  if (!Number.isFinite(want) || offered.length === 0) return String(field.defaultValue);
  let best = offered[0];
  for (const o of offered) {
    const d = Math.abs(o.n - want);
    const b = Math.abs(best.n - want);
    if (d < b || (d === b && o.n > best.n)) best = o;
  }
  return best.value;
}

// A stored draft value the field still offers, else the offered value
// nearest it with a note saying so. `shot` words a storyboard shot's
// length as its row's.
export function startValue(field: FormField, stored: unknown, shot = false): StartValue {
  if (stored === undefined || stored === null || stored === "") return { value: field.defaultValue, note: "" };
  if (field.control === "toggle") return { value: stored === true || stored === "true", note: "" };
  if (field.control === "select") {
    const v = String(stored);
    if (field.options?.some((o) => o.value === v)) return { value: v, note: "" };
    const used = nearestOption(field, v);
    const had = field.key === "seconds" && Number.isFinite(Number(v)) ? `${v} 秒` : v;
    const note =
      field.key === "seconds"
        ? `${shot ? "分镜行" : "草稿"}的时长为 ${had}，当前模型不提供这个时长，将按 ${optionLabel(field, used)}生成`
        : `草稿的${field.label}「${had}」当前模型不提供，将使用「${optionLabel(field, used)}」`;
    return { value: used, note };
  }
  if (field.control === "number") return { value: Number.isFinite(Number(stored)) ? String(stored) : field.defaultValue, note: "" };
  return { value: String(stored), note: "" };
}

// The fields in the order of the type's draft fields; any the draft does
// not name keep their own order after them.
export function orderedFields(fields: FormField[], order: readonly string[]): FormField[] {
  const at = (k: string) => {
    const i = order.indexOf(k);
    return i < 0 ? order.length : i;
  };
  return fields.map((f, i) => ({ f, i })).sort((a, b) => at(a.f.key) - at(b.f.key) || a.i - b.i).map((x) => x.f);
}

export interface FormStart {
  fields: FormField[];
  values: FormValues;
  notes: Record<string, string>;
}

// The form of one model over the node's stored draft.
export function formStart(
  module: GenerationModule,
  choice: ModelChoice,
  options: FormOptions,
  order: readonly string[],
  stored: JsonObject,
  raw: JsonObject = {},
): FormStart {
  const fields = orderedFields(module.fields(choice, options, raw), order);
  const values: FormValues = {};
  const notes: Record<string, string> = {};
  const shot = stored.workflowKind === "shot";
  for (const f of fields) {
    const s = startValue(f, module.startsFromDraft ? stored[f.key] : undefined, shot);
    values[f.key] = s.value;
    if (s.note) notes[f.key] = s.note;
  }
  return { fields, values, notes };
}

// The template a prepared node is compiled from, while its prompt is the
// one the node was made with; "" once the user wrote a prompt of their own.
export function templateInUse(stored: JsonObject, prompt: string): string {
  const template = typeof stored.promptTemplateOperation === "string" ? stored.promptTemplateOperation : "";
  const made = typeof stored.prompt === "string" ? stored.prompt.trim() : "";
  return template !== "" && prompt.trim() === made ? template : "";
}

// The generation a filled form asks for: the module's request (with the
// node's template while its prompt is the prepared one) and the draft
// kept on the node (its model as it is stored, every field's value but a
// painted mask, which serves one request, the strip's order, the current
// result filed into its history).
export function generationAsk(input: {
  nodeId: string;
  module: GenerationModule;
  choice: ModelChoice;
  fields: FormField[];
  values: FormValues;
  references: JoinedReference[];
  prompt: string;
  stored: JsonObject;
  raw?: JsonObject;
}): GenerationAsk {
  const { module, choice, fields, values, references, stored } = input;
  const prompt = input.prompt.trim();
  const state = { choice, values, references, raw: input.raw ?? {} };
  const template = templateInUse(stored, prompt);
  const templated = (p: ModuleTaskParts): ModuleTaskParts =>
    template ? { ...p, metadata: { ...p.metadata, promptTemplateOperation: template, promptTemplateVariables: stored.promptTemplateVariables ?? {} } } : p;
  const parts = templated(module.request(state, prompt));
  const draft: JsonObject = { model: storedModelKey(choice) };
  for (const f of fields) if (f.control !== "mask") draft[f.key] = values[f.key];
  if (references.length > 0) draft.referenceNodeIds = references.map((r) => r.nodeId);
  if (module.filesHistory) {
    const now = currentEntry(stored);
    if (now) draft[module.filesHistory] = filed(stored[module.filesHistory], now);
  }
  // The request made again of the board as it is stored with the node's
  // operation: a joined node's result that landed since goes with it.
  const rebuild = (board: { nodes: FlowNode[]; edges: FlowEdge[] }) => {
    const node = board.nodes.find((n) => n.id === input.nodeId);
    return node ? templated(module.request({ ...state, references: joinedReferences(node, board.nodes, board.edges) }, prompt)) : parts;
  };
  const title = module.title?.(state, prompt, input.raw ?? {}) || undefined;
  return { nodeId: input.nodeId, choice, prompt, parts, draft, rebuild, title };
}
