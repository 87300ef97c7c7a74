// A character's definition as its card's form edits it. The definition is
// a free object (a confirmed candidate brings the extraction's card, a
// user's character starts empty): the form shows the setting, the voice
// portrait and the aliases, and a save changes only the members the user
// changed, so members the form does not know, and loose shapes it leaves
// alone, are kept as stored. Pure functions.
import type { Json, JsonObject } from "../api";
import { kSettingWords } from "../drama/promptTasks";

export interface DefinitionField {
  key: string;
  label: string;
  // A list of names, written as a JSON array.
  list?: boolean;
  // A paragraph rather than a phrase.
  long?: boolean;
}

const kLongKeys = new Set(["appearance", "clothing", "consistencyPrompt", "multiViewPrompt"]);
const kListKeys = new Set(["props", "aliases"]);

// The setting in the words the turnaround is drawn from, then the voice
// portrait and the other names the text calls the character by.
export const kDefinitionFields: DefinitionField[] = [
  ...kSettingWords,
  ["voiceLanguage", "语言口音"],
  ["voiceAge", "声音年龄感"],
  ["voiceTimbre", "音色"],
  ["aliases", "别名"],
].map(([key, label]) => ({ key, label, list: kListKeys.has(key), long: kLongKeys.has(key) }));

// A member as the form shows it: a text as it is, a list of texts joined
// with "、", anything else as nothing.
export function fieldText(definition: JsonObject, key: string): string {
  const v: Json | undefined = definition[key];
  if (typeof v === "string") return v;
  if (typeof v === "number") return String(v);
  if (Array.isArray(v)) return v.filter((x): x is string => typeof x === "string" && x.trim() !== "").join("、");
  return "";
}

// A list typed in one line: "、", commas, semicolons or line breaks part it.
export function listOf(text: string): string[] {
  return text
    .split(/[、,，;；\n]/)
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

export type DefinitionDraft = Record<string, string>;

export function draftOf(definition: JsonObject): DefinitionDraft {
  const draft: DefinitionDraft = {};
  for (const f of kDefinitionFields) draft[f.key] = fieldText(definition, f.key);
  return draft;
}

// The definition to save: `current` (the card as it stands now) with the
// fields the draft changed; a text trimmed, a list parted. A "name" member
// follows the card's new name, so the storyboard is not told an old one.
export function definitionWith(current: JsonObject, draft: DefinitionDraft, name: string): JsonObject {
  const out: JsonObject = { ...current };
  for (const f of kDefinitionFields) {
    const typed = draft[f.key];
    if (typed === undefined || typed === fieldText(current, f.key)) continue;
    out[f.key] = f.list ? listOf(typed) : typed.trim();
  }
  if (typeof current.name === "string" && name.trim()) out.name = name.trim();
  return out;
}

// The filled fields, in the form's order, for the card's summary.
export function shownFields(definition: JsonObject): { label: string; text: string }[] {
  return kDefinitionFields
    .map((f) => ({ label: f.label, text: fieldText(definition, f.key).trim() }))
    .filter((f) => f.text !== "");
}
