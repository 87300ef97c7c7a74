// Where a chapter uses the project's assets, as its workspace reads them:
// the assets its shots use, each with its current version (a character's
// newest pictures show there as its version), and under each shot the
// versions it uses in their roles, each untied with "解除".
import { keys } from "../keys";
import { Refusal } from "../Refusal";
import { useServerData, useWrite } from "../serverData";
import { projects, type AssetSummary } from "../projects/projectApi";
import { assetLinks, categoryWord, roleWord } from "./linkApi";
import "./library.css";

function useChapterUses(projectId: string, unitId: string) {
  return useServerData([...keys.project(projectId), "chapter", unitId, "uses"], () => projects.workspace(projectId, unitId));
}

// A character's current version is its card's; another asset's newest is
// its count of versions.
const versionOf = (a: AssetSummary) => a.character?.version ?? a.versionCount ?? 0;

export function ChapterAssets({ projectId, unitId }: { projectId: string; unitId: string }) {
  const { data, error } = useChapterUses(projectId, unitId);
  const assets = data?.assets ?? [];
  return (
    <section className="zx-project-section" aria-label="本章素材">
      <h2>本章素材</h2>
      {error && <p className="zx-error">{error}</p>}
      {data && assets.length === 0 && <p className="zx-muted">本章的镜头还没有使用项目素材</p>}
      <ul className="zx-chapter-uses">
        {assets.map((a) => (
          <li key={a.id} data-asset-id={a.id}>
            <strong>{a.title}</strong>
            <span className="zx-muted">{categoryWord(a.category)}</span>
            <span className="zx-badge" data-testid="chapter-asset-version">
              版本 {versionOf(a)}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ShotAssets({ projectId, unitId, shotId, archived }: { projectId: string; unitId: string; shotId: string; archived: boolean }) {
  const { data } = useChapterUses(projectId, unitId);
  const write = useWrite();
  const ties = (data?.shotReferences ?? []).filter((r) => r.shotId === shotId);
  if (ties.length === 0) return null;
  return (
    <div className="zx-shot-assets">
      <ul className="zx-chapter-uses" aria-label="镜头素材">
        {ties.map((r) => (
          <li key={r.id} data-reference-id={r.id}>
            <span>{r.asset?.title ?? "已移除的素材"}</span>
            <span className="zx-muted">
              {roleWord(r.role)} · 版本 {r.referencedVersion.version}
            </span>
            <button
              className="zx-button small"
              disabled={archived || write.pending}
              onClick={() => void write.run(() => assetLinks.untie(projectId, shotId, r.id), [keys.project(projectId)])}
            >
              解除
            </button>
          </li>
        ))}
      </ul>
      <Refusal write={write} />
    </div>
  );
}
