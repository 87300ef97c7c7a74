// The JSON inside a model's answer, found by the rule the server's result
// check uses, so the page reads the very value the check passed: every "{"
// or "[" is a candidate, closed by bracket matching outside strings and
// kept when it parses. Models wrap the value in prose, code fences or
// several drafts; the walk is bounded as the server's is, so a long answer
// of unmatched brackets cannot hold the page.
//
// Also the readers of the answers of the JSON operations: the loose shapes
// a character list comes in, the chapter's scenes and props, the outline
// and the skill draft. Pure functions.
import type { Json, JsonObject } from "../api";

export const kNotJson = "模型返回的不是 JSON";
const kMaxFailedCandidates = 4096;

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The index of the bracket that closes the value opened at `start`, or
// -1; `scanned` is how far the scan looked.
function scanValue(text: string, start: number): { end: number; scanned: number } {
  const stack: string[] = [];
  let inString = false;
  let escaped = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === "\\") escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "{" || c === "[") stack.push(c);
    else if (c === "}" || c === "]") {
      const opener = c === "}" ? "{" : "[";
      if (stack.length === 0 || stack[stack.length - 1] !== opener) return { end: -1, scanned: i - start + 1 };
      if (stack.length === 1) return { end: i, scanned: i - start + 1 };
      stack.pop();
    }
  }
  return { end: -1, scanned: text.length - start };
}

export function jsonValueEnd(text: string, start: number): number {
  if (start >= text.length || (text[start] !== "{" && text[start] !== "[")) return -1;
  return scanValue(text, start).end;
}

function walkCandidates(text: string, take: (candidate: string, value: Json) => boolean): void {
  const budget = 16 * text.length + (1 << 20);
  let spent = 0;
  let failed = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== "{" && text[i] !== "[") continue;
    const scan = scanValue(text, i);
    spent += scan.scanned;
    let parsed = false;
    if (scan.end >= 0) {
      const candidate = text.slice(i, scan.end + 1);
      spent += candidate.length;
      let value: Json | undefined;
      try {
        value = JSON.parse(candidate) as Json;
        parsed = true;
      } catch {
        parsed = false;
      }
      if (parsed && take(candidate, value as Json)) return;
    }
    if (!parsed && ++failed >= kMaxFailedCandidates) return;
    if (spent >= budget) return;
  }
}

// The first JSON value of the answer, or null.
export function extractJsonText(text: string): string | null {
  let found: string | null = null;
  walkCandidates(text, (candidate) => {
    found = candidate;
    return true;
  });
  return found;
}

// The first JSON object that has `key`, else the first JSON value; null
// when the answer holds none.
export function extractPreferredJsonText(text: string, key: string): string | null {
  let preferred: string | null = null;
  let first: string | null = null;
  walkCandidates(text, (candidate, value) => {
    if (isObject(value) && Object.prototype.hasOwnProperty.call(value, key)) {
      preferred = candidate;
      return true;
    }
    if (first === null) first = candidate;
    return false;
  });
  return preferred ?? first;
}

// The key each JSON operation's answer is found by; the storyboard
// operations take the first value.
export const kPreferredKeys: Record<string, string> = {
  skill_draft: "skillName",
  character_extract: "characters",
  chapter_assets_extract: "characters",
  short_drama_outline: "chapters",
};

// The operation's JSON value of an answer, parsed; null when there is none.
export function answerJson(operation: string, text: string): Json | null {
  const key = kPreferredKeys[operation];
  const found = key ? extractPreferredJsonText(text, key) : extractJsonText(text);
  return found === null ? null : (JSON.parse(found) as Json);
}

// ---- Character cards

// The thirteen keys of a card, in the contract's order.
export const kCharacterCardKeys = [
  "name",
  "aliases",
  "role",
  "appearance",
  "clothing",
  "physique",
  "personality",
  "props",
  "consistencyPrompt",
  "multiViewPrompt",
  "voiceLanguage",
  "voiceAge",
  "voiceTimbre",
] as const;

export interface CharacterCard {
  name: string;
  aliases: string[];
  role: string;
  appearance: string;
  clothing: string;
  physique: string;
  personality: string;
  props: string;
  consistencyPrompt: string;
  multiViewPrompt: string;
  voiceLanguage: string;
  voiceAge: string;
  voiceTimbre: string;
}

function textOf(v: Json | undefined): string {
  if (typeof v === "string") return v.trim();
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  if (Array.isArray(v)) return v.map(textOf).filter((s) => s !== "").join("、");
  return "";
}

// Lists inside lists and objects that hold their own "characters" list
// are unfolded; anything that is not an object is dropped. The walk keeps
// its own stack, so a deep answer cannot exhaust the page's.
function flattenCards(list: Json[]): JsonObject[] {
  const out: JsonObject[] = [];
  const stack: Json[][] = [list];
  const at: number[] = [0];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    const i = at[at.length - 1];
    if (i >= top.length) {
      stack.pop();
      at.pop();
      continue;
    }
    at[at.length - 1] = i + 1;
    const item = top[i];
    if (Array.isArray(item)) {
      stack.push(item);
      at.push(0);
    } else if (isObject(item)) {
      if (Array.isArray(item.characters)) {
        stack.push(item.characters);
        at.push(0);
      } else out.push(item);
    }
  }
  return out;
}

// The cards of an answer in any of the shapes a model gives them: a list
// of cards (nested lists too), an object whose "characters" is a list, or
// an object keyed by name. Only objects with a name are cards.
export function characterCardObjects(value: Json | null): JsonObject[] {
  if (value === null) return [];
  let list: JsonObject[];
  if (Array.isArray(value)) list = flattenCards(value);
  else if (isObject(value) && Array.isArray(value.characters)) list = flattenCards(value.characters);
  else if (isObject(value) && isObject(value.characters)) {
    list = Object.entries(value.characters).flatMap(([key, card]) =>
      isObject(card) ? [textOf(card.name) ? card : { ...card, name: key }] : [],
    );
  } else list = [];
  return list.filter((c) => textOf(c.name) !== "");
}

// A card with every key of the contract: texts trimmed, aliases a list of
// texts without blanks, anything missing empty.
export function characterCard(o: JsonObject): CharacterCard {
  const aliases = (Array.isArray(o.aliases) ? o.aliases.map(textOf) : textOf(o.aliases).split(/[、,，]/))
    .map((s) => s.trim())
    .filter((s) => s !== "");
  // In the contract's order, so the same answer always gives the same card.
  const card: Record<string, Json> = {};
  for (const key of kCharacterCardKeys) card[key] = key === "aliases" ? aliases : textOf(o[key]);
  return card as unknown as CharacterCard;
}

export function characterCardsOf(value: Json | null): CharacterCard[] {
  return characterCardObjects(value).map(characterCard);
}

// ---- Chapter assets

export interface SceneOrProp {
  name: string;
  description: string;
  prompt: string;
}

export interface ChapterAssets {
  characters: CharacterCard[];
  scenes: SceneOrProp[];
  props: SceneOrProp[];
}

function sceneOrProp(v: Json): SceneOrProp | null {
  if (!isObject(v)) return null;
  const item = { name: textOf(v.name), description: textOf(v.description), prompt: textOf(v.prompt) };
  return item.name ? item : null;
}

// The assets of an extraction answer; a characters-only answer has no
// scenes or props.
export function chapterAssetsOf(value: Json | null): ChapterAssets {
  const list = (v: Json | undefined) => (Array.isArray(v) ? v.map(sceneOrProp).filter((x): x is SceneOrProp => x !== null) : []);
  return {
    characters: characterCardsOf(value),
    scenes: isObject(value) ? list(value.scenes) : [],
    props: isObject(value) ? list(value.props) : [],
  };
}

// ---- Outline and skill draft

export interface DramaOutline {
  title: string;
  synopsis: string;
  chapters: { title: string; content: string }[];
}

export function outlineOf(value: Json | null): DramaOutline {
  const o = isObject(value) ? value : {};
  const chapters = Array.isArray(o.chapters) ? o.chapters : [];
  return {
    title: textOf(o.title),
    synopsis: textOf(o.synopsis),
    chapters: chapters
      .filter(isObject)
      .map((c) => ({ title: textOf(c.title), content: typeof c.content === "string" ? c.content.trim() : textOf(c.content) }))
      .filter((c) => c.title !== "" || c.content !== ""),
  };
}

export const kSkillTags = ["drama", "ecommerce", "creative", "social", "others"] as const;

export interface SkillDraft {
  skillName: string;
  tag: string;
  description: string;
  instruction: string;
}

export function skillDraftOf(value: Json | null): SkillDraft {
  const o = isObject(value) ? value : {};
  return {
    skillName: textOf(o.skillName),
    tag: textOf(o.tag).toLowerCase(),
    description: textOf(o.description),
    instruction: typeof o.instruction === "string" ? o.instruction.trim() : "",
  };
}
