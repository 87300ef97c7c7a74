// "作为新版本": a finished picture (a node's result, a task's output, a
// library image) becomes the next version of a confirmed character of a
// project, in the view it shows. The new version keeps the character's
// other pictures, its definition and its voice; the picture takes the
// place of the one it had in that view. A character's versions are where
// a project asset holds pictures, so the other categories are not offered.
import { useState } from "react";
import { keys } from "../keys";
import { Refusal } from "../Refusal";
import { useServerData, useWrite } from "../serverData";
import { projects, type AssetSummary } from "../projects/projectApi";
import "./library.css";

export const kCharacterViews: { value: string; word: string }[] = [
  { value: "primary", word: "主形象" },
  { value: "front", word: "正面" },
  { value: "side", word: "侧面" },
  { value: "back", word: "背面" },
  { value: "expression_sheet", word: "表情" },
  { value: "turnaround_sheet", word: "三视图" },
];

// The pictures of the next version: the character's own, with `resourceId`
// in `role` instead of what it had there.
export function nextRepresentations(asset: AssetSummary, role: string, resourceId: string): { role: string; resourceId: string }[] {
  const kept = (asset.character?.representations ?? []).filter((r) => r.role !== role).map((r) => ({ role: r.role, resourceId: r.resourceId }));
  return [...kept, { role, resourceId }];
}

const confirmedCharacters = (assets: AssetSummary[]) =>
  assets.filter((a) => a.category === "character" && a.status === "confirmed" && a.character);

function VersionForm({ resourceId, projectId, onClose }: { resourceId: string; projectId: string; onClose: () => void }) {
  const listRead = useServerData(keys.projectList, () => projects.list());
  const open = (listRead.data ?? []).filter((p) => p.project.status !== "archived");
  const [pickedProject, setProject] = useState(projectId);
  const project = open.some((p) => p.project.id === pickedProject) ? pickedProject : (open[0]?.project.id ?? "");
  const detailRead = useServerData([...keys.project(project), "detail"], () => projects.detail(project), { enabled: project !== "" });
  const characters = confirmedCharacters(detailRead.data?.assets ?? []);
  const [pickedCharacter, setCharacter] = useState("");
  const character = characters.find((c) => c.id === pickedCharacter) ?? characters[0];
  const [role, setRole] = useState("primary");
  const [done, setDone] = useState("");
  const write = useWrite();
  const attach = () => {
    if (!character) return;
    setDone("");
    void write.run(async () => {
      const made = await projects.setRepresentations(project, character.id, nextRepresentations(character, role, resourceId));
      setDone(`已作为“${made.asset.title}”的版本 ${made.character.version}`);
    }, [keys.project(project)]);
  };
  const readError = listRead.error || detailRead.error;
  return (
    <div className="zx-as-version">
      {readError && <p className="zx-error">{readError}</p>}
      {listRead.data && open.length === 0 && <p className="zx-muted">还没有进行中的项目</p>}
      <label className="zx-field">
        <span>项目</span>
        <select aria-label="新版本的项目" value={project} onChange={(e) => setProject(e.target.value)}>
          {open.map((p) => (
            <option key={p.project.id} value={p.project.id}>
              {p.project.name}
            </option>
          ))}
        </select>
      </label>
      {detailRead.data && characters.length === 0 && <p className="zx-muted">这个项目还没有已确认的角色</p>}
      {characters.length > 0 && (
        <>
          <label className="zx-field">
            <span>角色</span>
            <select aria-label="新版本的角色" value={character?.id ?? ""} onChange={(e) => setCharacter(e.target.value)}>
              {characters.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.title}（当前版本 {c.character?.version}）
                </option>
              ))}
            </select>
          </label>
          <label className="zx-field">
            <span>形象视角</span>
            <select aria-label="新版本的形象视角" value={role} onChange={(e) => setRole(e.target.value)}>
              {kCharacterViews.map((v) => (
                <option key={v.value} value={v.value}>
                  {v.word}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
      <div className="zx-toolbar">
        <button className="zx-button primary" disabled={write.pending || !character} onClick={attach}>
          确认作为新版本
        </button>
        <button className="zx-button" onClick={onClose}>
          {done ? "完成" : "取消"}
        </button>
      </div>
      <Refusal write={write} block />
      {done && (
        <p className="zx-muted" role="status" data-testid="new-version">
          {done}
        </p>
      )}
    </div>
  );
}

// The action and its dialog; `projectId` is chosen first when given (the
// canvas's own project).
export function AsNewVersion({ resourceId, projectId = "", small = true }: { resourceId: string; projectId?: string; small?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button className={"zx-button" + (small ? " small" : "")} onClick={() => setOpen(true)}>
        作为新版本
      </button>
      {open && (
        <div className="zx-dialog-backdrop" onClick={() => setOpen(false)}>
          <div className="zx-dialog" role="dialog" aria-label="作为新版本" onClick={(e) => e.stopPropagation()}>
            <strong>作为角色的新版本</strong>
            <VersionForm resourceId={resourceId} projectId={projectId} onClose={() => setOpen(false)} />
          </div>
        </div>
      )}
    </>
  );
}
