// Who speaks a storyboard row's line, and with which voice: the row's
// characters (`characters[].characterAssetId`) and the name before the
// line's colon ("林夏：你来了。"), matched to the characters of the
// project the canvas belongs to. A character with a bound voice speaks
// with it and its binding's instructions; any other speaker with the
// voice the confirmation of "生成全部" chose for them.
import type { Json, JsonObject } from "../../../api";
import { isObject, text } from "../module";

// A project character as the voicing reads it.
export interface CastMember {
  assetId: string;
  name: string;
  // The bound profile's voice key, "" for none.
  voice: string;
  voiceName: string;
  instructions: string;
}

export interface Speaker {
  // The character's asset id, else "name:" and the line's name, else ""
  // for a line nobody is named for.
  key: string;
  name: string;
  member: CastMember | null;
}

// The name before a line's colon: at most 20 characters, no line break;
// a note in brackets after it ("林夏（画外音）") is not part of the name.
const kNamed = /^\s*([^：:\n]{1,20}?)\s*[：:]\s*/u;

function nameOf(raw: string): string {
  return raw.replace(/[（(][^）)]*[）)]\s*$/u, "").trim();
}

export function castOf(assets: readonly Json[] | undefined): CastMember[] {
  return (assets ?? []).filter(isObject).flatMap((a) => {
    if (!isObject(a.character)) return [];
    const voice = isObject(a.character.voice) ? a.character.voice : {};
    const profile = isObject(voice.profile) ? voice.profile : {};
    return [{ assetId: text(a.id), name: text(a.title).trim(), voice: text(profile.voiceKey), voiceName: text(profile.name), instructions: text(voice.instructions).trim() }];
  });
}

// The asset ids of a row's characters, in the row's order.
export function rowCharacterIds(row: JsonObject): string[] {
  const list = Array.isArray(row.characters) ? row.characters : [];
  return list.filter(isObject).map((c) => text(c.characterAssetId).trim()).filter((id) => id !== "");
}

// The speaker of a row's line and the words to voice (the line without
// the speaker's name in front). A named speaker is the project's
// character of that name (the row's own first); a line with no name is
// the row's character when the row has exactly one.
export function speakerOf(row: JsonObject, line: string, cast: readonly CastMember[]): { speaker: Speaker; words: string } {
  const ids = rowCharacterIds(row);
  const inRow = ids.map((id) => cast.find((c) => c.assetId === id)).filter((c): c is CastMember => c !== undefined);
  const named = kNamed.exec(line);
  if (named) {
    const name = nameOf(named[1]);
    const words = line.slice(named[0].length).trim();
    const member = inRow.find((c) => c.name === name) ?? cast.find((c) => c.name === name) ?? null;
    if (name && words) return { speaker: member ? { key: member.assetId, name: member.name, member } : { key: `name:${name}`, name, member: null }, words };
  }
  if (ids.length === 1) {
    const member = inRow[0] ?? null;
    const listed = Array.isArray(row.characters) ? row.characters.filter(isObject)[0] : undefined;
    const name = member?.name || text(listed?.name).trim() || text(listed?.characterName).trim();
    return { speaker: { key: member ? member.assetId : ids[0], name: name || "未命名角色", member }, words: line };
  }
  return { speaker: { key: "", name: "", member: null }, words: line };
}
