// A chapter's extraction as the asset candidates it proposes. The
// candidates' route refuses a whole batch for one character card that is
// too thin ("角色候选必须包含剧情定位、稳定设定和声音画像"), which is
// stricter than the answer's own check; so each card is judged here first
// and a thin one is shown for the user to fill in or leave out, never sent
// to fail the rest in silence. A task is applied once: what the user
// fills in or leaves out must be settled before the apply, since a second
// apply of the task with other content is refused. Pure functions.
import type { Json, JsonObject, Schemas } from "../api";
import { kCharacterCandidateSource } from "./promptTasks";
import { isJsonObject } from "./taskAnswer";

export type SceneOrProp = Schemas["SceneOrProp"];
type CardKey = keyof Schemas["CharacterCardAnswer"];

// A card as the page shows and sends it: every key of the checked card,
// its texts trimmed and its aliases a list.
export type CharacterCard = { [K in CardKey]: K extends "aliases" ? string[] : string };

export interface ChapterAssets {
  characters: CharacterCard[];
  scenes: SceneOrProp[];
  props: SceneOrProp[];
}

// The card's keys in the contract's order, so the same answer always
// gives the same card.
export const kCharacterCardKeys: readonly CardKey[] = [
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
];

function textOf(v: Json | undefined): string {
  if (typeof v === "string") return v.trim();
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  if (Array.isArray(v)) return v.map(textOf).filter((s) => s !== "").join("、");
  return "";
}

// The check asks only that a card has every key; what a model puts under
// them (a number, a list, null) is read here as text.
export function characterCard(o: Schemas["CharacterCardAnswer"]): CharacterCard {
  const aliases = (Array.isArray(o.aliases) ? o.aliases.map(textOf) : textOf(o.aliases).split(/[、,，]/))
    .map((s) => s.trim())
    .filter((s) => s !== "");
  const card = {} as Record<CardKey, string | string[]>;
  for (const key of kCharacterCardKeys) card[key] = key === "aliases" ? aliases : textOf(o[key]);
  return card as CharacterCard;
}

// The assets of an extraction's checked answer (a characters-only answer
// has no scenes or props), or null when there is none to read. A card
// whose name reads as nothing is no card.
export function chapterAssetsOf(checked: Json | null): ChapterAssets | null {
  if (!isJsonObject(checked) || !Array.isArray(checked.characters)) return null;
  const answer = checked as unknown as Schemas["ChapterAssetsAnswer"];
  const item = (v: SceneOrProp): SceneOrProp => ({ name: v.name.trim(), description: v.description.trim(), prompt: v.prompt.trim() });
  return {
    characters: answer.characters.map(characterCard).filter((c) => c.name !== ""),
    scenes: (answer.scenes ?? []).map(item),
    props: (answer.props ?? []).map(item),
  };
}

export const kSettingKeys = ["appearance", "clothing", "physique", "personality", "consistencyPrompt", "multiViewPrompt"] as const;
export const kVoiceKeys = ["role", "voiceLanguage", "voiceAge", "voiceTimbre"] as const;

// A card's keys in the user's words.
export const kKeyWords: Record<string, string> = {
  name: "名称",
  aliases: "别名",
  props: "随身道具",
  appearance: "外貌",
  clothing: "服装",
  physique: "体型",
  personality: "性格",
  consistencyPrompt: "一致性提示",
  multiViewPrompt: "三视图提示",
  role: "剧情定位",
  voiceLanguage: "语言",
  voiceAge: "声音年龄",
  voiceTimbre: "音色",
};

// What a card lacks before it may be a candidate, in words; "" when it
// may: at least three of the six setting fields, and the role and the
// three voice fields.
export function thinCardWords(card: CharacterCard): string {
  const filled = (k: keyof CharacterCard) => typeof card[k] === "string" && (card[k] as string).trim() !== "";
  const settings = kSettingKeys.filter((k) => filled(k)).length;
  const missingVoice = kVoiceKeys.filter((k) => !filled(k));
  const parts: string[] = [];
  if (settings < 3) {
    parts.push(`稳定设定只有 ${settings} 项，至少需要 3 项（${kSettingKeys.map((k) => kKeyWords[k]).join("、")}）`);
  }
  if (missingVoice.length > 0) parts.push(`缺少${missingVoice.map((k) => kKeyWords[k]).join("、")}`);
  return parts.join("；");
}

export interface CandidateInput {
  unitId: string;
  name: string;
  category: "character" | "environment" | "prop";
  details: JsonObject;
}

export interface CandidateBatch {
  // What may be sent as it is.
  candidates: CandidateInput[];
  // Cards the user must fill in or leave out, with what each lacks.
  thin: { card: CharacterCard; words: string }[];
}

function sceneDetails(item: SceneOrProp): JsonObject {
  return { description: item.description, prompt: item.prompt };
}

// Characters, then scenes, then props, in the answer's order: the same
// answer always makes the same batch, which is what a repeated apply of the
// task is recognised by.
export function candidateBatch(assets: ChapterAssets, chapterId: string): CandidateBatch {
  const out: CandidateBatch = { candidates: [], thin: [] };
  for (const card of assets.characters) {
    const words = thinCardWords(card);
    if (words) out.thin.push({ card, words });
    else out.candidates.push(characterCandidate(card, chapterId));
  }
  for (const s of assets.scenes) out.candidates.push({ unitId: chapterId, name: s.name, category: "environment", details: sceneDetails(s) });
  for (const p of assets.props) out.candidates.push({ unitId: chapterId, name: p.name, category: "prop", details: sceneDetails(p) });
  return out;
}

// A card (as extracted, or as the user completed it) as a candidate.
export function characterCandidate(card: CharacterCard, chapterId: string): CandidateInput {
  return { unitId: chapterId, name: card.name, category: "character", details: card as unknown as JsonObject };
}

// POST "/projects/:id/asset-candidates" for the task's batch: the source
// character candidates must come from, and the task applied.
export function candidatesApplyBody(
  candidates: CandidateInput[],
  sourceTaskId: string,
): { candidates: CandidateInput[]; source: string; sourceTaskId: string } {
  return { candidates, source: kCharacterCandidateSource, sourceTaskId };
}
