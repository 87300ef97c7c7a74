import { Fragment } from "react";
import type { Json, JsonObject } from "../api";
import { kCharacterCardKeys, kKeyWords } from "../drama/chapterAssets";

// What an extraction says of a thing, as the chapter's preview and the
// pending candidates show it: a character's card, a scene's or a prop's
// description and the prompt it would be drawn from.

function text(v: Json | undefined): string {
  if (typeof v === "string") return v.trim();
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  if (Array.isArray(v)) return v.map(text).filter((s) => s !== "").join("、");
  return "";
}

// A candidate's stored details; {} when there are none or they do not read.
export function detailsOf(json: string | undefined): JsonObject {
  if (!json) return {};
  try {
    const v = JSON.parse(json) as Json;
    return typeof v === "object" && v !== null && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

const kCardShownKeys = kCharacterCardKeys.filter((k) => k !== "name");

// The card's filled fields in the contract's order; an empty one is left out.
export function CharacterCardView({ card }: { card: JsonObject }) {
  const rows = kCardShownKeys.map((k) => [k, text(card[k])] as const).filter(([, v]) => v !== "");
  if (rows.length === 0) return <p className="zx-muted">角色卡没有内容</p>;
  return (
    <dl className="zx-card-fields" data-testid="character-card">
      {rows.map(([k, v]) => (
        <Fragment key={k}>
          <dt>{kKeyWords[k] ?? k}</dt>
          <dd data-key={k}>{v}</dd>
        </Fragment>
      ))}
    </dl>
  );
}

export function SceneOrPropView({ item }: { item: JsonObject }) {
  const description = text(item.description);
  const prompt = text(item.prompt);
  if (!description && !prompt) return null;
  return (
    <dl className="zx-card-fields" data-testid="asset-card">
      {description && (
        <>
          <dt>描述</dt>
          <dd data-key="description">{description}</dd>
        </>
      )}
      {prompt && (
        <>
          <dt>画面提示</dt>
          <dd data-key="prompt">{prompt}</dd>
        </>
      )}
    </dl>
  );
}
