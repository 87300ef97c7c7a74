import { useState } from "react";
import { useWrite } from "../serverData";
import { CharacterItem } from "./CharacterCard";
import { TurnaroundModelPicker, useTurnaroundModel, useTurnarounds } from "./CharacterTurnaround";
import { WriteStatus } from "./common";
import { projects, type CharacterCard, type ProjectDetail, type VoiceProfile } from "./projectApi";
import "./characters.css";

// A project's characters: their cards, their three-view sheets, their
// images from the library and their voices.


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
