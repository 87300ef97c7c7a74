import { useState } from "react";
import { dramaApi } from "../drama/dramaApi";
import { useWrite } from "../serverData";
import { CharacterCardView, SceneOrPropView, detailsOf } from "./assetCards";
import { WriteStatus } from "./common";
import { kCategoryWords } from "./Materials";
import { projects, type AssetCandidate, type ProjectDetail } from "./projectApi";
import "./breakdown.css";

// Names found in the project's text (characters, props, places,
// materials) waiting for the user's word, each with what the extraction
// said of it: confirming one makes it a project asset at the top of the
// asset folders, links it to an asset the project has, or merges a
// character into one the project has; a proposal the user does not want
// is dismissed, kept for the record (a later extraction does not propose
// it again) and out of the list and the chapter's assets stage. Shown for
// the whole project, or for one chapter on its page.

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
  const character = c.category === "character";
  // A character merges into a character; anything else is linked to an
  // asset of its own kind.
  const targets = detail.assets.filter((a) => a.category === c.category);
  const details = detailsOf(c.detailsJson);
  const projectId = detail.project.id;
  return (
    <li className="zx-card zx-candidate" data-candidate-id={c.id}>
      <div className="zx-candidate-head">
        <strong data-testid="candidate-name">{c.name}</strong>
        <span className="zx-muted">{kCategoryWords[c.category] ?? c.category}</span>
        {chapter && <span className="zx-muted">章节：{chapter.title}</span>}
        {targets.length > 0 && (
          <select aria-label={`${c.name} 确认为`} value={into} disabled={archived} onChange={(e) => setInto(e.target.value)}>
            <option value="">{character ? "新建角色" : "新建资产"}</option>
            {targets.map((a) => (
              <option key={a.id} value={a.id}>
                {character ? "合并到" : "关联到"} {a.title}
              </option>
            ))}
          </select>
        )}
        <button
          className="zx-button small primary"
          disabled={archived || write.pending}
          onClick={() =>
            void write.run(async () => {
              await projects.confirmCandidate(projectId, c.id, into);
              onChanged();
            })
          }
        >
          确认
        </button>
        <button
          className="zx-button small"
          disabled={archived || write.pending}
          onClick={() =>
            void write.run(async () => {
              await dramaApi.dismissCandidate(projectId, c.id);
              onChanged();
            })
          }
        >
          忽略
        </button>
        <WriteStatus write={write} onReload={onChanged} />
      </div>
      {character ? <CharacterCardView card={details} /> : <SceneOrPropView item={details} />}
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
  const mine = (detail.assetCandidates ?? []).filter((c) => unitId === undefined || c.unitId === unitId);
  const pending = mine.filter((c) => c.status === "pending_confirmation");
  const dismissed = mine.filter((c) => c.status === "dismissed");
  if (pending.length === 0 && dismissed.length === 0) return null;
  return (
    <section className="zx-project-section" aria-label="待确认资产">
      <h2>待确认资产</h2>
      {pending.length === 0 && <p className="zx-muted">没有待确认的资产</p>}
      {pending.length > 0 && (
        <ul className="zx-canvas-list">
          {pending.map((c) => (
            <CandidateItem key={c.id} detail={detail} candidate={c} archived={archived} onChanged={onChanged} />
          ))}
        </ul>
      )}
      {dismissed.length > 0 && (
        <p className="zx-muted" data-testid="dismissed-candidates">
          已忽略 {dismissed.length} 项：{dismissed.map((c) => c.name).join("、")}
        </p>
      )}
    </section>
  );
}
