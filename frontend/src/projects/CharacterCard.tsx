import { useState } from "react";
import { library, resourceFileUrl, type TaskView } from "../api";
import { characterPictureOf, saveCharacters } from "../drama/chapterCanvas";
import { AssetChoice, type ChosenAsset } from "../library/AssetPicker";
import { useWrite } from "../serverData";
import { CharacterEditor } from "./CharacterEditor";
import { TurnaroundAction, type TurnaroundModel } from "./CharacterTurnaround";
import { shownFields } from "./characterDefinition";
import { assetLinks } from "../library/linkApi";
import { withHoldingCanvases, type HeldCard } from "./characterCanvases";
import { ConfirmDelete, WriteStatus } from "./common";
import { projects, type CharacterCard as Card, type VoiceProfile } from "./projectApi";

// One character of a project: its card (name, version, definition, images
// and voice, with the two readiness words the backend gives), the editor
// of its definition, its three-view sheet and the choice of its image and
// voice.

const kVoiceStatus: Record<string, string> = { ready: "已就绪", missing: "未设置", unavailable: "不可用" };
const kVisualStatus: Record<string, string> = { ready: "形象完整", partial: "形象不完整", missing: "未设置形象" };
const kRoleWords: Record<string, string> = {
  turnaround_sheet: "三视图",
  primary: "主形象",
  front: "正面",
  side: "侧面",
  back: "背面",
  expression_sheet: "表情",
};

function Images({ card }: { card: Card }) {
  const sheet = card.representations.find((r) => r.role === "turnaround_sheet");
  // The main image bound with a sheet is the same picture: shown once.
  const others = card.representations.filter(
    (r) => r.role !== "turnaround_sheet" && !(sheet && r.role === "primary" && r.resourceId === sheet.resourceId),
  );
  if (!sheet && others.length === 0) return null;
  return (
    <div className="zx-character-images">
      {sheet && (
        <figure className="zx-turnaround-sheet" data-testid="turnaround-sheet">
          <img src={resourceFileUrl(sheet.resourceId)} alt={`${kRoleWords.turnaround_sheet}`} />
        </figure>
      )}
      {others.map((r) => (
        <img key={r.id} src={resourceFileUrl(r.resourceId)} alt={r.role} title={kRoleWords[r.role] ?? r.role} />
      ))}
    </div>
  );
}

function Definition({ card }: { card: Card }) {
  const fields = shownFields(card.definition);
  if (fields.length === 0) return <p className="zx-muted">还没有角色设定</p>;
  return (
    <dl className="zx-character-definition" data-testid="character-definition">
      {fields.map((f) => (
        <div key={f.label}>
          <dt>{f.label}</dt>
          <dd>{f.text}</dd>
        </div>
      ))}
    </dl>
  );
}

export function CharacterItem({
  projectId,
  projectName,
  title,
  assetId,
  card,
  voices,
  archived,
  turnaround,
  model,
  held,
  canvasList,
  onPlaced,
  onChanged,
}: {
  projectId: string;
  projectName: string;
  title: string;
  assetId: string;
  card: Card;
  voices: VoiceProfile[];
  archived: boolean;
  turnaround: TaskView | undefined;
  model: TurnaroundModel;
  // The project's canvases that hold this character's card, and all of
  // the project's canvases.
  held: HeldCard[];
  canvasList: { id: string; title: string }[];
  onPlaced: () => void;
  onChanged: () => void;
}) {
  const [canvasPick, setCanvasPick] = useState("");
  const place = useWrite();
  const canvasId = canvasList.some((c) => c.id === canvasPick) ? canvasPick : (canvasList[0]?.id ?? "");
  const picture = characterPictureOf({ id: assetId, title, character: card });
  const [voice, setVoice] = useState(card.voice?.profile.id ?? "");
  const [instructions, setInstructions] = useState(card.voice?.instructions ?? "");
  const [image, setImage] = useState<ChosenAsset | null>(null);
  const [editing, setEditing] = useState(false);
  const write = useWrite();
  const uploadSample = (file: File | undefined) => {
    if (!file) return;
    void write.run(async () => {
      const stored = await library.uploadFile(file);
      await projects.bindVoice(projectId, assetId, { sampleResourceId: stored.id, instructions });
      onChanged();
    });
  };
  return (
    <li className="zx-card zx-character" data-asset-id={assetId}>
      <div className="zx-character-head">
        <strong>{title}</strong>
        <span className="zx-muted" data-testid="character-version">
          版本 {card.version}
        </span>
        <span className={`zx-badge ${card.visualStatus}`} data-testid="visual-status" data-status={card.visualStatus}>
          {kVisualStatus[card.visualStatus] ?? card.visualStatus}
        </span>
        <span className={`zx-badge ${card.voiceStatus}`} data-testid="voice-status">
          声音：{kVoiceStatus[card.voiceStatus] ?? card.voiceStatus}
        </span>
        {card.voice && <span className="zx-muted">{card.voice.profile.name}</span>}
        {card.voice?.instructions && <span className="zx-muted">（{card.voice.instructions}）</span>}
      </div>
      <div className="zx-character-body">
        <Images card={card} />
        {editing ? (
          <CharacterEditor
            projectId={projectId}
            assetId={assetId}
            title={title}
            definition={card.definition}
            onDone={() => setEditing(false)}
          />
        ) : (
          <Definition card={card} />
        )}
      </div>
      <div className="zx-toolbar">
        {!editing && (
          <button className="zx-button small" disabled={archived} onClick={() => setEditing(true)}>
            编辑设定
          </button>
        )}
        <TurnaroundAction
          projectId={projectId}
          projectName={projectName}
          assetId={assetId}
          title={title}
          card={card}
          task={turnaround}
          model={model}
          archived={archived}
        />
      </div>
      <div className="zx-toolbar">
        <AssetChoice label={`${title} 的形象图片`} kind="image" chosen={image} onChoose={setImage} placeholder="选择素材库图片" disabled={archived} />
        <button
          className="zx-button small"
          disabled={archived || write.pending || !image}
          onClick={() =>
            image &&
            void write.run(async () => {
              await projects.setRepresentations(projectId, assetId, [{ role: "primary", resourceId: image.resourceId }]);
              onChanged();
            })
          }
        >
          设为形象
        </button>
        <select aria-label={`${title} 的声音`} value={voice} disabled={archived} onChange={(e) => setVoice(e.target.value)}>
          <option value="">选择内置声音</option>
          {voices
            .filter((v) => v.provider !== "user_upload")
            .map((v) => (
              <option key={v.id} value={v.id}>
                {v.name}
              </option>
            ))}
        </select>
        <input
          aria-label={`${title} 的演绎说明`}
          placeholder="演绎说明（可选）"
          value={instructions}
          disabled={archived}
          onChange={(e) => setInstructions(e.target.value)}
        />
        <button
          className="zx-button small"
          disabled={archived || write.pending || !voice}
          onClick={() =>
            void write.run(async () => {
              await projects.bindVoice(projectId, assetId, { voiceProfileId: voice, instructions });
              onChanged();
            })
          }
        >
          绑定声音
        </button>
        <label className={`zx-button small${archived ? " disabled" : ""}`}>
          上传声音样本
          <input
            type="file"
            accept="audio/*"
            hidden
            disabled={archived}
            onChange={(e) => {
              uploadSample(e.target.files?.[0]);
              e.target.value = "";
            }}
          />
        </label>
        {card.voice && (
          <button
            className="zx-button small"
            disabled={archived || write.pending}
            onClick={() =>
              void write.run(async () => {
                await projects.unbindVoice(projectId, assetId);
                setVoice("");
                onChanged();
              })
            }
          >
            解除声音
          </button>
        )}
        <WriteStatus write={write} onReload={onChanged} />
      </div>
      <div className="zx-toolbar">
        <select aria-label={`${title} 放到的画布`} value={canvasId} disabled={archived || canvasList.length === 0} onChange={(e) => setCanvasPick(e.target.value)}>
          {canvasList.length === 0 && <option value="">项目还没有画布</option>}
          {canvasList.map((c) => (
            <option key={c.id} value={c.id}>
              {c.title || "未命名画布"}
            </option>
          ))}
        </select>
        <button
          className="zx-button small"
          disabled={archived || place.pending || !canvasId || !picture?.resourceId}
          title={picture?.resourceId ? undefined : "先设置形象图片或生成三视图"}
          onClick={() =>
            picture &&
            void place.run(async () => {
              await saveCharacters(canvasId, [picture]);
              onPlaced();
            })
          }
        >
          放到画布
        </button>
        {/* Refused while a canvas of the project holds the card: the
            refusal names the canvases. */}
        <ConfirmDelete
          label="移出项目"
          disabled={archived || place.pending}
          onConfirm={() =>
            void place.run(async () => {
              await assetLinks.leave(projectId, assetId).catch((e: unknown) => withHoldingCanvases(e, projectId, assetId));
              onChanged();
            })
          }
        />
        {held.length > 0 && (
          <span className="zx-muted" data-testid="held-canvases">
            角色卡在画布：{held.map((h) => `「${h.title}」（版本 ${h.version}）`).join("、")}
          </span>
        )}
        <WriteStatus write={place} onReload={onPlaced} />
      </div>
    </li>
  );
}
