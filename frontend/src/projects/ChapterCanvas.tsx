import { useState } from "react";
import { canvases, newId } from "../api";
import {
  characterPictureOf,
  shotRowDraft,
  takeChapterToCanvas,
  type ChapterShot,
  type CharacterPicture,
  type RevisionFields,
  type ShotReference,
  type TakeResult,
} from "../drama/chapterCanvas";
import { keys } from "../keys";
import { Link } from "../router";
import { useServerData, useWrite } from "../serverData";
import { WriteStatus } from "./common";
import { projects, type ProjectDetail, type Unit } from "./projectApi";

// "放到画布" of a chapter: its written shots as the rows of a script node
// on a canvas linked to the chapter (a new canvas, or one the user picks),
// with the characters the shots name beside it. Taking it again to the
// same canvas brings changed shots up to date and adds new ones.

const kNewCanvas = "";

// The characters the chapter's shots name, each at its current version.
function chapterCharacters(detail: ProjectDetail, refs: ShotReference[]): CharacterPicture[] {
  const named = new Set(refs.filter((r) => r.asset?.category === "character").map((r) => r.asset!.id));
  return detail.assets
    .filter((a) => a.category === "character" && named.has(a.id))
    .map((a) => characterPictureOf(a))
    .filter((c): c is CharacterPicture => c !== null);
}

export function ChapterCanvas({
  detail,
  unit,
  shots,
  revisions,
  refs,
  onChanged,
}: {
  detail: ProjectDetail;
  unit: Unit;
  shots: ChapterShot[];
  revisions: RevisionFields[];
  refs: ShotReference[];
  onChanged: () => void;
}) {
  const projectId = detail.project.id;
  const archived = detail.project.status === "archived";
  const all = useServerData(keys.canvases, (signal) => canvases.list(signal));
  const linked = new Set((detail.zadavuUnitLinks ?? []).filter((l) => l.unitId === unit.id).map((l) => l.zadavuId));
  const own = new Set((detail.canvases ?? []).map((c) => c.id));
  // The chapter's canvases first, then the project's, then the rest.
  const rank = (id: string) => (linked.has(id) ? 0 : own.has(id) ? 1 : 2);
  const list = [...(all.data ?? [])].sort((a, b) => rank(a.id) - rank(b.id));
  const [picked, setPicked] = useState<string | null>(null);
  const target = picked ?? list.find((c) => linked.has(c.id))?.id ?? kNewCanvas;
  const [done, setDone] = useState<(TakeResult & { title: string }) | null>(null);
  const write = useWrite();
  const byRevision = new Map(revisions.map((r) => [r.id, r]));
  const cast = chapterCharacters(detail, refs);

  const take = () =>
    void write.run(async () => {
      setDone(null);
      let canvasId = target;
      let title = list.find((c) => c.id === canvasId)?.title ?? "";
      if (canvasId === kNewCanvas) {
        canvasId = newId();
        title = `${detail.project.name} · ${unit.title}`;
        await canvases.save({ id: canvasId, revision: 0, title, nodes: [], connections: [] });
      }
      // A repeated link keeps its record; a canvas of another project moves
      // to this one.
      await projects.linkCanvas(projectId, canvasId, unit.id);
      const drafts = shots.map((s) =>
        shotRowDraft(projectId, unit.id, s, s.currentRevisionId ? byRevision.get(s.currentRevisionId) : undefined, refs.filter((r) => r.shotId === s.id)),
      );
      const result = await takeChapterToCanvas({
        canvasId,
        projectId,
        unitId: unit.id,
        scriptTitle: `${unit.title} 分镜`,
        drafts,
        characters: cast,
      });
      setPicked(canvasId);
      setDone({ ...result, title });
      onChanged();
    }, [keys.canvases, keys.project(projectId), keys.canvas(target || "-")]);

  return (
    <section className="zx-project-section" aria-label="分镜上画布">
      <h2>分镜上画布</h2>
      <p className="zx-muted">
        把本章已写入的 {shots.length} 个镜头放到画布的分镜脚本里，镜头中的角色以当前版本的角色卡放在旁边；不会再次调用模型。
      </p>
      <div className="zx-toolbar">
        <select aria-label="目标画布" value={target} disabled={archived || write.pending} onChange={(e) => setPicked(e.target.value)}>
          <option value={kNewCanvas}>新建画布</option>
          {list.map((c) => (
            <option key={c.id} value={c.id}>
              {(c.title || "未命名画布") + (linked.has(c.id) ? "（本章）" : own.has(c.id) ? "（本项目）" : "")}
            </option>
          ))}
        </select>
        <button className="zx-button primary" disabled={archived || write.pending || shots.length === 0} onClick={take}>
          {write.pending ? "正在放到画布…" : "放到画布"}
        </button>
        <WriteStatus write={write} onReload={onChanged} />
      </div>
      {shots.length === 0 && <p className="zx-muted">本章还没有镜头。</p>}
      {done && (
        <p role="status" data-testid="take-result">
          已放到画布
          <Link to={`/canvas/${encodeURIComponent(done.canvasId)}`}>「{done.title || "未命名画布"}」</Link>：新增 {done.added} 行，更新{" "}
          {done.changed} 行，{done.unchanged} 行未变；角色卡新放 {done.placed} 个，更新 {done.updated} 个。
          {done.withoutPicture.length > 0 && ` ${done.withoutPicture.join("、")} 还没有形象图片，未放角色卡。`}
        </p>
      )}
    </section>
  );
}
