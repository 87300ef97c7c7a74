import { useEffect, useRef, useState } from "react";
import { characterPictureOf, saveCharacters } from "../drama/chapterCanvas";
import { errorText } from "../api";
import { keys } from "../keys";
import { refresh, useServerData, useWrite } from "../serverData";
import { heldCards } from "./characterCanvases";
import { CharacterItem } from "./CharacterCard";
import { TurnaroundModelPicker, useTurnaroundModel, useTurnarounds } from "./CharacterTurnaround";
import { WriteStatus } from "./common";
import { projects, type CharacterCard, type ProjectDetail, type VoiceProfile } from "./projectApi";
import "./characters.css";

// A project's characters: their cards, their three-view sheets, their
// images from the library and their voices, and the canvases that hold
// their cards. A card on a canvas follows its character: once the
// character has a newer version (a new sheet, a new picture, an edited
// card), the page brings the canvas's card to it.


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
  const model = useTurnaroundModel();
  const turnarounds = useTurnarounds(projectId);
  const write = useWrite();
  const characters = detail.assets.filter((a) => a.category === "character" && a.character);
  const ids = characters.map((c) => c.id);
  const heldKey = [...keys.project(projectId), "character-cards", ids];
  const heldRead = useServerData(heldKey, (signal) => heldCards(projectId, ids, signal), { enabled: ids.length > 0 });
  const [syncError, setSyncError] = useState("");
  // Each canvas is brought to a version once; a refusal is shown, not
  // tried again until the page is opened again.
  const synced = useRef(new Set<string>());
  useEffect(() => {
    const held = heldRead.data;
    if (!held || archived) return;
    for (const c of characters) {
      const picture = characterPictureOf(c);
      if (!picture?.resourceId) continue;
      for (const h of held[c.id] ?? []) {
        const once = `${h.canvasId}:${picture.versionId}`;
        if (h.versionId === picture.versionId || synced.current.has(once)) continue;
        synced.current.add(once);
        void saveCharacters(h.canvasId, [picture], true).then(
          () => void refresh(heldKey, keys.canvas(h.canvasId)),
          (e: unknown) => setSyncError(`画布「${h.title}」中的角色卡未能更新：${errorText(e)}`),
        );
      }
    }
  });
  const add = () =>
    void write.run(async () => {
      await projects.createCharacter(projectId, name.trim());
      setName("");
      onChanged();
    });
  return (
    <section className="zx-project-section" aria-label="角色">
      <h2>角色</h2>
      {characters.length > 0 && (
        <div className="zx-toolbar" aria-label="三视图设置">
          <span className="zx-muted">三视图用</span>
          <TurnaroundModelPicker model={model} />
        </div>
      )}
      <ul className="zx-canvas-list">
        {characters.map((c) => (
          <CharacterItem
            key={c.id}
            projectId={projectId}
            projectName={detail.project.name}
            assetId={c.id}
            title={c.title}
            card={c.character as CharacterCard}
            voices={voices}
            archived={archived}
            turnaround={turnarounds[c.id]}
            model={model}
            held={heldRead.data?.[c.id] ?? []}
            canvasList={detail.canvases ?? []}
            onPlaced={() => void refresh(heldKey)}
            onChanged={onChanged}
          />
        ))}
      </ul>
      {characters.length === 0 && <p className="zx-muted">还没有角色</p>}
      {syncError && (
        <p className="zx-error" role="alert">
          {syncError}
        </p>
      )}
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
