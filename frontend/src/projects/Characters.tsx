import { useState } from "react";
import { library, resourceFileUrl } from "../api";
import { AssetChoice, type ChosenAsset } from "../library/AssetPicker";
import { useWrite } from "../serverData";
import { WriteStatus } from "./common";
import { projects, type CharacterCard, type ProjectDetail, type VoiceProfile } from "./projectApi";

// A project's characters: their images from the library and their voices.

const kVoiceStatus: Record<string, string> = { ready: "已就绪", missing: "未设置", unavailable: "不可用" };
const kVisualStatus: Record<string, string> = { ready: "形象完整", partial: "形象不完整", missing: "未设置形象" };

function CharacterItem({
  projectId,
  title,
  assetId,
  card,
  voices,
  archived,
  onChanged,
}: {
  projectId: string;
  title: string;
  assetId: string;
  card: CharacterCard;
  voices: VoiceProfile[];
  archived: boolean;
  onChanged: () => void;
}) {
  const [voice, setVoice] = useState(card.voice?.profile.id ?? "");
  const [image, setImage] = useState<ChosenAsset | null>(null);
  const write = useWrite();
  const uploadSample = (file: File | undefined) => {
    if (!file) return;
    void write.run(async () => {
      const stored = await library.uploadFile(file);
      await projects.bindVoice(projectId, assetId, { sampleResourceId: stored.id });
      onChanged();
    });
  };
  return (
    <li className="zx-card zx-character" data-asset-id={assetId}>
      <div className="zx-character-head">
        <strong>{title}</strong>
        <span className="zx-badge" data-testid="visual-status">
          {kVisualStatus[card.visualStatus] ?? card.visualStatus}
        </span>
        <span className={`zx-badge ${card.voiceStatus}`} data-testid="voice-status">
          声音：{kVoiceStatus[card.voiceStatus] ?? card.voiceStatus}
        </span>
        {card.voice && <span className="zx-muted">{card.voice.profile.name}</span>}
      </div>
      <div className="zx-character-images">
        {card.representations.map((r) => (
          <img key={r.id} src={resourceFileUrl(r.resourceId)} alt={r.role} title={r.role} />
        ))}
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
        <button
          className="zx-button small"
          disabled={archived || write.pending || !voice}
          onClick={() =>
            void write.run(async () => {
              await projects.bindVoice(projectId, assetId, { voiceProfileId: voice });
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
    </li>
  );
}

export function Characters({
  detail,
  voices,
  archived,
  onChanged,
}: {
  detail: ProjectDetail;
  voices: VoiceProfile[];
  archived: boolean;
  onChanged: () => void;
}) {
  const projectId = detail.project.id;
  const [name, setName] = useState("");
  const write = useWrite();
  const characters = detail.assets.filter((a) => a.category === "character" && a.character);
  const add = () =>
    void write.run(async () => {
      await projects.createCharacter(projectId, name.trim());
      setName("");
      onChanged();
    });
  return (
    <section className="zx-project-section" aria-label="角色">
      <h2>角色</h2>
      <ul className="zx-canvas-list">
        {characters.map((c) => (
          <CharacterItem
            key={c.id}
            projectId={projectId}
            assetId={c.id}
            title={c.title}
            card={c.character as CharacterCard}
            voices={voices}
            archived={archived}
            onChanged={onChanged}
          />
        ))}
      </ul>
      {characters.length === 0 && <p className="zx-muted">还没有角色</p>}
      <div className="zx-toolbar">
        <input
          aria-label="角色名称"
          placeholder="角色名称"
          value={name}
          disabled={archived}
          onChange={(e) => setName(e.target.value)}
        />
        <button className="zx-button primary" disabled={archived || write.pending || !name.trim()} onClick={add}>
          新建角色
        </button>
        <WriteStatus write={write} onReload={onChanged} />
      </div>
    </section>
  );
}

// The project's own materials (characters have their section): each
