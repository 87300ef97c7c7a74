import { resourceFileUrl } from "../api";
import { characterPictureOf, type ShotReference } from "../drama/chapterCanvas";
import type { ProjectDetail, ShotArtifact } from "./projectApi";

// What the chapter's shots have become: each shot's current first frame,
// clip and voice with their versions (a new take of a shot is its next
// version), and the characters the shots name at their current version.
// Outputs made on a canvas from the chapter's rows are filed here as their
// tasks succeed.

const kResults: { type: string; label: string }[] = [
  { type: "storyboard", label: "首帧" },
  { type: "video", label: "视频" },
  { type: "voice", label: "配音" },
];

// The shot's current output of a type: the selected one, else the latest.
function currentOf(artifacts: ShotArtifact[], type: string): { current: ShotArtifact; count: number } | null {
  const own = artifacts.filter((a) => a.type === type && a.resourceId);
  if (own.length === 0) return null;
  const latest = own.reduce((a, b) => (b.version > a.version ? b : a));
  return { current: own.find((a) => a.selected) ?? latest, count: own.length };
}

export function ShotResults({ artifacts }: { artifacts: ShotArtifact[] }) {
  return (
    <div className="zx-shot-results" data-testid="shot-results">
      {kResults.map(({ type, label }) => {
        const found = currentOf(artifacts, type);
        const id = found?.current.resourceId ?? "";
        return (
          <div key={type} className="zx-shot-result" data-testid={`shot-result-${type}`} data-version={found?.current.version ?? 0}>
            <span className="zx-muted">{label}</span>
            {!found ? (
              <span className="zx-muted">未生成</span>
            ) : (
              <>
                {type === "storyboard" && <img src={resourceFileUrl(id)} alt={label} width={120} />}
                {type === "video" && <video src={resourceFileUrl(id)} width={160} controls preload="metadata" />}
                {type === "voice" && <audio src={resourceFileUrl(id)} controls preload="metadata" />}
                <span className="zx-badge" data-testid="shot-result-version">
                  第 {found.current.version} 版
                </span>
                {found.current.status === "stale" && <span className="zx-muted">（旧镜头版本）</span>}
                {found.count > 1 && <span className="zx-muted">共 {found.count} 版</span>}
              </>
            )}
          </div>
        );
      })}
    </div>
  );
}

// The characters the chapter's shots name, each at its current version.
export function ChapterCast({ detail, refs }: { detail: ProjectDetail; refs: ShotReference[] }) {
  const named = new Set(refs.filter((r) => r.asset?.category === "character").map((r) => r.asset!.id));
  const cast = detail.assets.filter((a) => a.category === "character" && named.has(a.id));
  return (
    <section className="zx-project-section" aria-label="本章角色">
      <h2>本章角色</h2>
      {cast.length === 0 && <p className="zx-muted">本章镜头还没有角色</p>}
      <ul className="zx-canvas-list">
        {cast.map((a) => {
          const picture = characterPictureOf(a);
          return (
            <li key={a.id} className="zx-card zx-chapter-cast" data-testid="chapter-character" data-asset-id={a.id}>
              {picture?.resourceId && <img src={resourceFileUrl(picture.resourceId)} alt={a.title} width={80} />}
              <strong>{a.title}</strong>
              <span className="zx-badge" data-testid="character-version">
                当前版本 {a.character?.version ?? "-"}
              </span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
