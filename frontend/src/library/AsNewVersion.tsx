// "作为新版本": a finished picture (a node's result, a task's output, a
// library image) becomes the next version of a project asset, in the view
// it shows. A character's new version keeps its other pictures, its
// definition and its voice, the picture taking the place of the one it
// had in the chosen view; a prop's or a scene's new version holds the
// picture. Material and other assets are media themselves and are not
// offered.
import { useState } from "react";
import { keys } from "../keys";
import { Refusal } from "../Refusal";
import { useServerData, useWrite } from "../serverData";
import { projects, type AssetSummary } from "../projects/projectApi";
import { categoryWord } from "./linkApi";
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

// Confirmed characters, then the props and scenes not archived (a new
// version leaves one a draft, and it takes further versions).
const versionTargets = (assets: AssetSummary[]) => [
  ...assets.filter((a) => a.category === "character" && a.status === "confirmed" && a.character),
  ...assets.filter((a) => (a.category === "prop" || a.category === "environment") && a.status !== "archived"),
];

const currentVersion = (a: AssetSummary) => a.character?.version ?? a.versionCount ?? 0;

function VersionForm({ resourceId, projectId, onClose }: { resourceId: string; projectId: string; onClose: () => void }) {
  const listRead = useServerData(keys.projectList, () => projects.list());
  const open = (listRead.data ?? []).filter((p) => p.project.status !== "archived");
  const [pickedProject, setProject] = useState(projectId);
  const project = open.some((p) => p.project.id === pickedProject) ? pickedProject : (open[0]?.project.id ?? "");
  const detailRead = useServerData([...keys.project(project), "detail"], () => projects.detail(project), { enabled: project !== "" });
  const targets = versionTargets(detailRead.data?.assets ?? []);
  const [picked, setPicked] = useState("");
  const target = targets.find((c) => c.id === picked) ?? targets[0];
  const isCharacter = target?.category === "character";
  const [role, setRole] = useState("primary");
  const [done, setDone] = useState("");
  const write = useWrite();
  const attach = () => {
    if (!target) return;
    setDone("");
    void write.run(async () => {
      if (target.category === "character") {
        const made = await projects.setRepresentations(project, target.id, nextRepresentations(target, role, resourceId));
        setDone(`已作为“${made.asset.title}”的版本 ${made.character.version}`);
      } else {
        const made = await projects.addVersion(project, target.id, "", resourceId);
        setDone(`已作为“${target.title}”的版本 ${made.version}`);
      }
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
      {detailRead.data && targets.length === 0 && <p className="zx-muted">这个项目还没有已确认的角色、道具或场景</p>}
      {targets.length > 0 && (
        <>
          <label className="zx-field">
            <span>素材</span>
            <select aria-label="新版本的素材" value={target?.id ?? ""} onChange={(e) => setPicked(e.target.value)}>
              {targets.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.title}（{categoryWord(c.category)} · 当前版本 {currentVersion(c)}）
                </option>
              ))}
            </select>
          </label>
        </>
      )}
      {isCharacter && (
        <>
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
        <button className="zx-button primary" disabled={write.pending || !target} onClick={attach}>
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
            <strong>作为项目素材的新版本</strong>
            <VersionForm resourceId={resourceId} projectId={projectId} onClose={() => setOpen(false)} />
          </div>
        </div>
      )}
    </>
  );
}
