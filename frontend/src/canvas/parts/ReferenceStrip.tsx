import { resourceFileUrl, resourceIdOf } from "../../api";
import type { JoinedReference } from "../types/module";

// The nodes joined into the one being generated, in the order they are
// sent, each with the role it plays; the user moves one earlier or later.
// A node without a picture to show is named by its type in the page's
// words (`typeLabel`). A refusal of the references is said under the strip.
export function ReferenceStrip({
  references,
  roles,
  refusal,
  typeLabel,
  onMove,
}: {
  references: JoinedReference[];
  roles: string[];
  refusal: string;
  typeLabel: (type: string) => string;
  onMove: (from: number, to: number) => void;
}) {
  if (references.length === 0 && !refusal) return null;
  return (
    <div className="zx-field" role="group" aria-label="参考素材">
      <span>参考素材</span>
      <ol className="zx-ref-strip" data-testid="reference-strip">
        {references.map((r, i) => {
          const rid = r.type === "image" ? resourceIdOf(r.storageKey) : null;
          return (
            <li key={r.nodeId} className="zx-ref" data-node-id={r.nodeId}>
              {rid ? <img src={resourceFileUrl(rid)} alt="" /> : <span className="zx-ref-kind">{typeLabel(r.type)}</span>}
              <span className="zx-ref-title">{r.title}</span>
              <strong className="zx-ref-role" data-testid="reference-role">
                {roles[i] ?? ""}
              </strong>
              <button className="zx-button small" aria-label={`前移 ${r.title}`} disabled={i === 0} onClick={() => onMove(i, i - 1)}>
                ↑
              </button>
              <button className="zx-button small" aria-label={`后移 ${r.title}`} disabled={i === references.length - 1} onClick={() => onMove(i, i + 1)}>
                ↓
              </button>
            </li>
          );
        })}
      </ol>
      {refusal && (
        <p className="zx-error zx-field-refusal" role="alert" data-testid="refusal-references">
          {refusal}
        </p>
      )}
    </div>
  );
}
