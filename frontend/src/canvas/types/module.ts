// The shape of a node type's module. Every type the editor edits is one
// module in the table of `types/index.ts`, keyed by the node registry's
// type: its display (with its own fields), the box it is first drawn
// with, and, for a type that generates, its generation form, described as
// data the shared form draws. The editor knows no type by name.
import type { ComponentType } from "react";
import type { NodeProps } from "@xyflow/react";
import { resourceIdOf, type Json, type JsonObject } from "../../api";
import type { FlowNode } from "../graph";
import { plainNode, sureOf, type Look } from "../look";
import type { GenerationKind, ModelChoice } from "../generation";

// A node joined into the node being generated, as the reference strip
// shows it: its type, what it holds and the role it plays.
export interface JoinedReference {
  nodeId: string;
  type: string;
  title: string;
  // "resource:<id>" of the picture, clip or sound the node holds; "" for none.
  storageKey: string;
  // A text node's words.
  text: string;
}

// One field of a generation form. `key` is the node's draft key (the
// registry's draft field it is stored under); the shared form draws the
// control and keeps the value.
export type FormValue = string | number | boolean;

export interface FormField {
  key: string;
  label: string;
  // "mask": a mask painted over the node's own picture (`picture`, a
  // resource id); its value is the stored mask's "resource:<id>", "" for none.
  control: "select" | "number" | "toggle" | "text" | "textarea" | "mask";
  picture?: string;
  options?: { value: string; label: string }[];
  min?: number;
  max?: number;
  step?: number;
  defaultValue: FormValue;
}

export type FormValues = Record<string, FormValue>;

// What the form knows while it is filled: the chosen model, its fields'
// values and the joined references in the strip's order.
export interface FormState {
  choice: ModelChoice;
  values: FormValues;
  references: JoinedReference[];
  // The node the form generates into, as the board holds it.
  raw?: JsonObject;
}

// What a module reads besides the model before it offers its fields (the
// workspace's voices, the project's characters), loaded once per form.
export type FormOptions = Readonly<Record<string, { value: string; label: string }[]>>;

export interface OptionsContext {
  // The short-drama project the canvas belongs to; "" for none.
  projectId: string;
}

// The task request a module makes of a filled form: the task type, the
// config keys beside the channel's, and what else its input carries
// (references, metadata), all in the task road's own keys.
export interface ModuleRequest {
  taskType: string;
  prompt?: string;
  mode: string;
  config: JsonObject;
  input?: JsonObject;
  metadata?: JsonObject;
}

// The target of the quote route for a filled form; null when the module
// does not price it.
export interface QuoteTarget {
  kind: string;
  parameters: Record<string, string>;
  referenceImages?: number;
  referenceVideos?: number;
  text?: string;
}

export interface GenerationModule {
  // The models it lists: those whose capability is this kind.
  kind: GenerationKind;
  heading: string;
  // The fields the chosen model's capability offers, in the order of the
  // type's draft fields.
  fields: (choice: ModelChoice, options: FormOptions, raw: JsonObject) => FormField[];
  loadOptions?: (ctx: OptionsContext, signal: AbortSignal) => Promise<FormOptions>;
  // The role each joined reference plays, in the strip's order; a module
  // without roles shows none.
  roles?: (state: FormState) => string[];
  // What the capability refuses of the filled form, by field key ("" for
  // the form as a whole), in the system's words. Nothing is sent while any
  // is said.
  refusals?: (state: FormState) => Record<string, string>;
  request: (state: FormState, prompt: string) => ModuleRequest;
  quote?: (state: FormState, prompt: string) => QuoteTarget | null;
  // The form starts from the node's draft values (those the assistant or
  // the last generation left) where the model still offers them; without
  // it, from the capability's defaults.
  startsFromDraft?: boolean;
  // The metadata list the page files the node's current result into
  // before a new generation replaces it (none where the server keeps it).
  filesHistory?: string;
  // The count of outputs asked for, for the price line of a per-request price.
  count?: (state: FormState) => number;
  // The title a generation gives a node its user has not named (its
  // shot's or its line's); "" leaves the node's title as it is.
  title?: (state: FormState, prompt: string, raw: JsonObject) => string;
}

// Where a creatable type is offered in the palette ("添加节点"), as a
// film-maker looks for it: pictures, clips and sounds; words and the
// storyboard; what works on other nodes' results; the board's own order.
export type PaletteGroup = "media" | "story" | "processing" | "arranging";

// A new node of a type as made before the registry has answered; once it
// has, the registry's label, size and new-node metadata are used.
export interface NewNodeShape {
  label: string;
  group: PaletteGroup;
  width: number;
  height: number;
  metadata: JsonObject;
  // What the new node takes on the board once drawn (styles.css), for
  // finding it a free place.
  drawn: { width: number; height: number };
  // The box once it holds a file (a picture, clip or sound from the
  // library or a drop), where that differs from the empty node's.
  filled?: { width: number; height: number };
}

export interface NodeModule {
  view: ComponentType<NodeProps<FlowNode>>;
  look: (raw: JsonObject) => Look;
  // Offered in the palette and the board's menu under the type's label.
  creatable?: NewNodeShape;
  generation?: GenerationModule;
  // A join dropped on one of the node's own ports (`handle`) that the node
  // takes as an edit of its metadata instead of a join: the new metadata,
  // or null to leave it a join.
  takesJoin?: (raw: JsonObject, handle: string, sourceId: string, source: JsonObject) => JsonObject | null;
  // Types whose nodes may be joined into this one's input besides the
  // registry's reference joins: what the node's own action reads (the
  // text a script writes its rows from), never a generation reference.
  takes?: readonly string[];
}

export function metadataOf(raw: JsonObject): JsonObject {
  const m = raw.metadata;
  return typeof m === "object" && m !== null && !Array.isArray(m) ? m : {};
}

// A media node's look: `filled` once it holds a result, otherwise `empty`,
// taken as its measure while the node is plain (no result history under
// `historyKey`, a short title, no task line).
export function mediaLook(filled: Look, empty: Look, historyKey: string): (raw: JsonObject) => Look {
  const plain = sureOf(empty);
  return (raw) => {
    const metadata = metadataOf(raw);
    if (resourceIdOf(metadata.storageKey ?? raw.storageKey) !== null) return filled;
    return plainNode(raw, metadata, historyKey) ? plain : empty;
  };
}

export function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function text(v: Json | undefined): string {
  return typeof v === "string" ? v.trim() : "";
}

export function strings(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.map(text).filter((s) => s !== "") : [];
}
