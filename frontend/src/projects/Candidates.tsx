import { useState } from "react";
import { useWrite } from "../serverData";
import { WriteStatus } from "./common";
import { kCategoryWords } from "./Materials";
import { projects, type AssetCandidate, type ProjectDetail } from "./projectApi";

// Names found in the project's text (characters, props, places,
// materials) waiting for the user's word: confirming one makes it a
// project asset at the top of the asset folders, or merges a character
// into one the project has. Shown for the whole project, or for one
// chapter on its page.

function CandidateItem({
  detail,
  candidate,
  archived,
  onChanged,
}: {
  detail: ProjectDetail;
  candidate: AssetCandidate;
  archived: boolean;
  onChanged: () => void;
}) {
  const [into, setInto] = useState("");
  const write = useWrite();
  const c = candidate;
  const chapter = c.unitId ? detail.units.find((u) => u.id === c.unitId) : undefined;
  const characters = detail.assets.filter((a) => a.category === "character");
  return (
    <li className="zx-card zx-candidate" data-candidate-id={c.id}>
      <strong data-testid="candidate-name">{c.name}</strong>
      <span className="zx-muted">{kCategoryWords[c.category] ?? c.category}</span>
      {chapter && <span className="zx-muted">章节：{chapter.title}</span>}
      {c.category === "character" && characters.length > 0 && (
        <select aria-label={`${c.name} 合并到`} value={into} disabled={archived} onChange={(e) => setInto(e.target.value)}>
          <option value="">新建角色</option>
          {characters.map((a) => (
            <option key={a.id} value={a.id}>
              合并到 {a.title}
            </option>
          ))}
        </select>
      )}
      <button
        className="zx-button small primary"
        disabled={archived || write.pending}
        onClick={() =>
          void write.run(async () => {
            await projects.confirmCandidate(detail.project.id, c.id, into);
            onChanged();
          })
        }
      >
        确认
      </button>
      <WriteStatus write={write} onReload={onChanged} />
    </li>
  );
}

export function Candidates({
  detail,
  unitId,
  onChanged,
}: {
  detail: ProjectDetail;
  unitId?: string;
  onChanged: () => void;
}) {
  const archived = detail.project.status === "archived";
  const pending = (detail.assetCandidates ?? []).filter(
    (c) => c.status === "pending_confirmation" && (unitId === undefined || c.unitId === unitId),
  );
  if (pending.length === 0) return null;
  return (
    <section className="zx-project-section" aria-label="待确认资产">
      <h2>待确认资产</h2>
      <ul className="zx-canvas-list">
        {pending.map((c) => (
          <CandidateItem key={c.id} detail={detail} candidate={c} archived={archived} onChanged={onChanged} />
        ))}
      </ul>
    </section>
  );
}
