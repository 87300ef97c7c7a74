import { useState } from "react";
import type { JsonObject } from "../api";
import {
  candidateBatch,
  candidatesApplyBody,
  characterCandidate,
  kKeyWords,
  kSettingKeys,
  kVoiceKeys,
  thinCardWords,
  type CandidateInput,
  type ChapterAssets,
  type CharacterCard,
} from "../drama/chapterAssets";
import { dramaApi } from "../drama/dramaApi";
import { keys } from "../keys";
import { useWrite } from "../serverData";
import { CharacterCardView, SceneOrPropView } from "./assetCards";
import { WriteStatus } from "./common";
import type { AssetCandidate } from "./projectApi";

// The answer of a chapter's extraction before it is applied: its
// characters as cards, its scenes and props, and the cards too thin to be
// candidates, each shown with what it lacks for the user to fill in or
// leave out. The task is applied once, so the apply waits until every thin
// card is settled; what is sent is the answer in its order with the user's
// settlement, the same every time for the same choices.

// What the user made of a thin card: completed, or left out.
export interface CardFix {
  card: CharacterCard;
  dropped: boolean;
}

export interface SettledBatch {
  candidates: CandidateInput[];
  // Thin cards neither completed nor left out.
  open: number;
}

// Characters first, in the answer's order, each as extracted or as the
// user completed it; a card left out is not sent; then scenes and props.
export function settledBatch(assets: ChapterAssets, chapterId: string, fixes: ReadonlyMap<number, CardFix>): SettledBatch {
  const out: SettledBatch = { candidates: [], open: 0 };
  assets.characters.forEach((card, i) => {
    const fix = fixes.get(i);
    if (fix?.dropped) return;
    const shown = fix?.card ?? card;
    if (thinCardWords(shown)) out.open++;
    else out.candidates.push(characterCandidate(shown, chapterId));
  });
  out.candidates.push(...candidateBatch({ characters: [], scenes: assets.scenes, props: assets.props }, chapterId).candidates);
  return out;
}

const kFillKeys = [...kVoiceKeys, ...kSettingKeys] as const;

function ThinCard({ card, fix, onFix }: { card: CharacterCard; fix: CardFix | undefined; onFix: (f: CardFix) => void }) {
  const shown = fix?.card ?? card;
  const dropped = fix?.dropped ?? false;
  const words = thinCardWords(shown);
  return (
    <li className="zx-card zx-breakdown-card thin" data-card-name={card.name} data-settled={dropped || !words ? "true" : "false"}>
      <div className="zx-shot-head">
        <strong>{card.name}</strong>
        <span className="zx-badge">{dropped ? "不写入" : words ? "需要补全" : "已补全"}</span>
      </div>
      {!dropped && words && (
        <p className="zx-error" data-testid="thin-words">
          角色卡信息不足：{words}
        </p>
      )}
      {!dropped && (
        <div className="zx-card-fill">
          {kFillKeys.map((k) => (
            <label key={k} className="zx-field">
              <span>{kKeyWords[k]}</span>
              <input
                aria-label={`${card.name} ${kKeyWords[k]}`}
                value={shown[k]}
                onChange={(e) => onFix({ card: { ...shown, [k]: e.target.value }, dropped: false })}
              />
            </label>
          ))}
        </div>
      )}
      <div className="zx-toolbar">
        <button className="zx-button small" onClick={() => onFix({ card: shown, dropped: !dropped })}>
          {dropped ? "恢复此角色" : "不写入此角色"}
        </button>
      </div>
    </li>
  );
}

export function BreakdownPreview({
  projectId,
  chapterId,
  taskId,
  assets,
  archived,
  onApplied,
}: {
  projectId: string;
  chapterId: string;
  taskId: string;
  assets: ChapterAssets;
  archived: boolean;
  // The names sent and the candidates stored (a name the project has
  // already is left out by the route).
  onApplied: (sent: string[], stored: AssetCandidate[]) => void;
}) {
  const [fixes, setFixes] = useState<ReadonlyMap<number, CardFix>>(new Map());
  const write = useWrite();
  const batch = settledBatch(assets, chapterId, fixes);
  const total = assets.characters.length + assets.scenes.length + assets.props.length;
  const setFix = (i: number, f: CardFix) => setFixes((had) => new Map(had).set(i, f));
  const apply = () =>
    void write.run(
      async () => {
        const stored = await dramaApi.applyAssetCandidates(projectId, candidatesApplyBody(batch.candidates, taskId));
        onApplied(
          batch.candidates.map((c) => c.name),
          stored,
        );
      },
      [keys.project(projectId)],
      // Refused because the task was applied meanwhile (another tab): the
      // receipt read again shows it applied.
      { refreshRefused: true },
    );
  if (total === 0) return <p className="zx-muted">没有从本章提取到角色、场景或道具</p>;
  return (
    <div className="zx-breakdown-preview" aria-label="提取结果">
      {assets.characters.length > 0 && (
        <>
          <h3>角色（{assets.characters.length}）</h3>
          <ul className="zx-breakdown-grid">
            {assets.characters.map((card, i) =>
              thinCardWords(card) ? (
                <ThinCard key={i} card={card} fix={fixes.get(i)} onFix={(f) => setFix(i, f)} />
              ) : (
                <li key={i} className="zx-card zx-breakdown-card" data-card-name={card.name}>
                  <strong>{card.name}</strong>
                  <CharacterCardView card={card as unknown as JsonObject} />
                </li>
              ),
            )}
          </ul>
        </>
      )}
      {(
        [
          ["场景", assets.scenes],
          ["道具", assets.props],
        ] as const
      ).map(([word, list]) =>
        list.length === 0 ? null : (
          <div key={word}>
            <h3>
              {word}（{list.length}）
            </h3>
            <ul className="zx-breakdown-grid">
              {list.map((item, i) => (
                <li key={i} className="zx-card zx-breakdown-card" data-card-name={item.name}>
                  <strong>{item.name}</strong>
                  <SceneOrPropView item={item as unknown as JsonObject} />
                </li>
              ))}
            </ul>
          </div>
        ),
      )}
      <div className="zx-toolbar">
        <button className="zx-button primary" disabled={archived || write.pending || batch.open > 0} onClick={apply}>
          写入待确认资产（{batch.candidates.length} 项）
        </button>
        {batch.open > 0 && (
          <span className="zx-muted" data-testid="open-cards">
            还有 {batch.open} 张角色卡需要补全或选择不写入
          </span>
        )}
        <WriteStatus write={write} onReload={() => write.clear()} />
      </div>
    </div>
  );
}
