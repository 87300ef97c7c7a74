// "项目与镜头" of a library asset: the projects it is in (each left again
// with "移出项目"), joining another under a category, and tying its current
// version to a shot of a chapter in a role, with the chapter's ties of it
// undone one by one. Every refusal is the route's own words.
import { useState } from "react";
import type { Asset } from "../api";
import { keys } from "../keys";
import { Refusal } from "../Refusal";
import { Link } from "../router";
import { useServerData, useWrite } from "../serverData";
import { withHoldingCanvases } from "../projects/characterCanvases";
import { projects } from "../projects/projectApi";
import { assetLinks, kProjectCategories, kShotRoles, roleWord } from "./linkApi";
import "./library.css";

const kCategoryWords = new Set(kProjectCategories.map((c) => c.value));

// An asset filed under a project category keeps it; any other joins as
// material.
function firstCategory(asset: Asset): string {
  return asset.category && kCategoryWords.has(asset.category) ? asset.category : "material";
}

// `onTied` hears of each tie made or undone (a refusal said above because
// of the old ties no longer holds).
function ShotTies({ asset, projectId, onTied }: { asset: Asset; projectId: string; onTied: () => void }) {
  const detailRead = useServerData([...keys.project(projectId), "detail"], () => projects.detail(projectId));
  const detail = detailRead.data;
  const units = [...(detail?.units ?? [])].sort((a, b) => a.position - b.position);
  const [pickedUnit, setUnit] = useState("");
  const unitId = pickedUnit || units[0]?.id || "";
  const shots = (detail?.shots ?? []).filter((s) => s.unitId === unitId).sort((a, b) => a.position - b.position);
  const [pickedShot, setShot] = useState("");
  const shotId = shots.some((s) => s.id === pickedShot) ? pickedShot : (shots[0]?.id ?? "");
  const [role, setRole] = useState("reference");
  const uses = useServerData(
    [...keys.project(projectId), "chapter", unitId, "uses"],
    () => projects.workspace(projectId, unitId),
    { enabled: unitId !== "" },
  );
  const write = useWrite();
  const version = detail?.assets.find((a) => a.id === asset.id)?.primaryVersionId ?? "";
  const shotTitle = new Map(shots.map((s) => [s.id, `镜头 ${s.position + 1}：${s.title}`]));
  const ties = (uses.data?.shotReferences ?? []).filter((r) => (r.asset?.id ?? r.referencedVersion.assetId) === asset.id);
  const changed = [keys.project(projectId)];
  if (detailRead.error) return <p className="zx-error">{detailRead.error}</p>;
  if (!detail) return <p className="zx-muted">正在读取项目…</p>;
  if (units.length === 0) return <p className="zx-muted">这个项目还没有章节</p>;
  return (
    <div className="zx-shot-ties">
      <div className="zx-toolbar">
        <select aria-label="章节" value={unitId} onChange={(e) => setUnit(e.target.value)}>
          {units.map((u) => (
            <option key={u.id} value={u.id}>
              {u.title}
            </option>
          ))}
        </select>
        <select aria-label="镜头" value={shotId} onChange={(e) => setShot(e.target.value)}>
          {shots.length === 0 && <option value="">本章还没有镜头</option>}
          {shots.map((s) => (
            <option key={s.id} value={s.id}>
              {shotTitle.get(s.id)}
            </option>
          ))}
        </select>
        <select aria-label="镜头用途" value={role} onChange={(e) => setRole(e.target.value)}>
          {kShotRoles.map((r) => (
            <option key={r.value} value={r.value}>
              {r.word}
            </option>
          ))}
        </select>
        <button
          className="zx-button small primary"
          disabled={write.pending || shotId === ""}
          onClick={() => void write.run(() => assetLinks.tie(projectId, shotId, version, role), changed).then((ok) => ok && onTied())}
        >
          关联到镜头
        </button>
      </div>
      <Refusal write={write} block />
      {uses.error && <p className="zx-error">{uses.error}</p>}
      {uses.data && ties.length === 0 && <p className="zx-muted">本章还没有镜头使用这个素材</p>}
      <ul className="zx-link-list" aria-label="本章镜头中的使用">
        {ties.map((r) => (
          <li key={r.id} data-reference-id={r.id}>
            <span>
              {shotTitle.get(r.shotId) ?? "其他镜头"} · {roleWord(r.role)} · 版本 {r.referencedVersion.version}
            </span>
            <button
              className="zx-button small"
              disabled={write.pending}
              onClick={() => void write.run(() => assetLinks.untie(projectId, r.shotId, r.id), changed).then((ok) => ok && onTied())}
            >
              解除
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function AssetLinks({ asset, onClose }: { asset: Asset; onClose: () => void }) {
  const heldRead = useServerData(keys.assetProjects(asset.id), (signal) => assetLinks.projectsOf(asset.id, signal));
  const allRead = useServerData(keys.projectList, () => projects.list());
  const held = heldRead.data ?? [];
  const heldIds = new Set(held.map((p) => p.project.id));
  const open = (allRead.data ?? []).filter((p) => !heldIds.has(p.project.id) && p.project.status !== "archived");
  const [pickedJoin, setJoin] = useState("");
  const joinTo = open.some((p) => p.project.id === pickedJoin) ? pickedJoin : (open[0]?.project.id ?? "");
  const [category, setCategory] = useState(() => firstCategory(asset));
  const [pickedTie, setTie] = useState("");
  const tieIn = heldIds.has(pickedTie) ? pickedTie : (held[0]?.project.id ?? "");
  const write = useWrite();
  // Joining or leaving changes the asset's projects, the projects' own
  // views and the library's cards (the asset takes the category).
  const changed = [keys.assetProjects(asset.id), keys.projectRecords, keys.projects, keys.library];
  const readError = heldRead.error || allRead.error;
  return (
    <div className="zx-dialog-backdrop" onClick={onClose}>
      <div className="zx-dialog zx-link-dialog" role="dialog" aria-label={`项目与镜头：${asset.title}`} onClick={(e) => e.stopPropagation()}>
        <div className="zx-toolbar">
          <strong>项目与镜头：{asset.title}</strong>
          <span className="zx-spacer" />
          <button className="zx-button small" autoFocus onClick={onClose}>
            关闭
          </button>
        </div>
        {readError && <p className="zx-error">{readError}</p>}
        <h3>所在项目</h3>
        {heldRead.data && held.length === 0 && <p className="zx-muted">还不在任何项目中</p>}
        <ul className="zx-link-list" aria-label="所在项目">
          {held.map((p) => (
            <li key={p.project.id} data-project-id={p.project.id}>
              <Link to={`/projects/${encodeURIComponent(p.project.id)}`}>{p.project.name}</Link>
              {p.project.status === "archived" && <span className="zx-badge">已归档</span>}
              <button
                className="zx-button small"
                disabled={write.pending}
                onClick={() =>
                  void write.run(
                    () => assetLinks.leave(p.project.id, asset.id).catch((e: unknown) => withHoldingCanvases(e, p.project.id, asset.id)),
                    changed,
                  )
                }
              >
                移出项目
              </button>
            </li>
          ))}
        </ul>
        <div className="zx-toolbar">
          <select aria-label="加入的项目" value={joinTo} onChange={(e) => setJoin(e.target.value)} disabled={open.length === 0}>
            {open.length === 0 && <option value="">没有可加入的项目</option>}
            {open.map((p) => (
              <option key={p.project.id} value={p.project.id}>
                {p.project.name}
              </option>
            ))}
          </select>
          <select aria-label="项目中的分类" value={category} onChange={(e) => setCategory(e.target.value)}>
            {kProjectCategories.map((c) => (
              <option key={c.value} value={c.value}>
                {c.word}
              </option>
            ))}
          </select>
          <button
            className="zx-button small primary"
            disabled={write.pending || joinTo === ""}
            onClick={() => void write.run(() => assetLinks.join(joinTo, asset.id, category), changed)}
          >
            加入项目
          </button>
        </div>
        <Refusal write={write} block />
        {held.length > 0 && (
          <>
            <h3>镜头</h3>
            {held.length > 1 && (
              <select aria-label="镜头所在项目" value={tieIn} onChange={(e) => setTie(e.target.value)}>
                {held.map((p) => (
                  <option key={p.project.id} value={p.project.id}>
                    {p.project.name}
                  </option>
                ))}
              </select>
            )}
            <ShotTies key={tieIn} asset={asset} projectId={tieIn} onTied={write.clear} />
          </>
        )}
      </div>
    </div>
  );
}
