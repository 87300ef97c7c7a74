import { useState } from "react";
import type { JsonObject } from "../api";
import { keys } from "../keys";
import { refresh, useWrite } from "../serverData";
import { characterApi } from "./characterApi";
import { definitionWith, draftOf, kDefinitionFields, type DefinitionDraft } from "./characterDefinition";
import { WriteStatus } from "./common";

// A character card's name and definition, edited as one form and saved as
// the character's next version (its images and voice go with it). The
// form starts from the card as it was opened; what the user did not touch
// is taken from the card as it stands when saved, so a sheet bound or a
// voice changed meanwhile is kept. A refused save keeps the form as typed
// beside the route's words.
export function CharacterEditor({
  projectId,
  assetId,
  title,
  definition,
  onDone,
}: {
  projectId: string;
  assetId: string;
  title: string;
  definition: JsonObject;
  onDone: () => void;
}) {
  const [name, setName] = useState(title);
  const [draft, setDraft] = useState<DefinitionDraft>(() => draftOf(definition));
  const [opened] = useState(() => draftOf(definition));
  const write = useWrite();
  const save = () =>
    void write
      .run(async () => {
        // Only the fields typed over count as changes: the others follow
        // the card as it stands now.
        const changed: DefinitionDraft = {};
        for (const f of kDefinitionFields) if (draft[f.key] !== opened[f.key]) changed[f.key] = draft[f.key];
        await characterApi.update(projectId, assetId, name, definitionWith(definition, changed, name));
      }, [keys.project(projectId)])
      .then((saved) => saved && onDone());
  return (
    <form
      className="zx-character-editor"
      aria-label={`${title} 的角色设定`}
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <label className="zx-field">
        <span>名称</span>
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      {kDefinitionFields.map((f) => (
        <label key={f.key} className={`zx-field${f.long ? " long" : ""}`}>
          <span>
            {f.label}
            {f.list && <span className="zx-muted">（用“、”分隔）</span>}
          </span>
          {f.long ? (
            <textarea rows={2} value={draft[f.key]} onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })} />
          ) : (
            <input value={draft[f.key]} onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })} />
          )}
        </label>
      ))}
      <div className="zx-toolbar">
        <button type="submit" className="zx-button primary small" disabled={write.pending}>
          保存设定
        </button>
        <button type="button" className="zx-button small" onClick={onDone}>
          取消
        </button>
        <WriteStatus write={write} onReload={() => void refresh(keys.project(projectId))} />
      </div>
    </form>
  );
}
