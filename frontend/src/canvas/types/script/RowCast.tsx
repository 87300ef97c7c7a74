// Who is in a storyboard row: its characters as the row keeps them, each
// with the way to take it out, and the project's other characters to add.
// A change is kept in the row, and the character pictures joined into the
// row's first frame follow it, so the next first frame carries exactly the
// characters the row names.
import { newId, type JsonObject } from "../../../api";
import type { CharacterVersion } from "../../../drama/promptTasks";
import { docNodeType, type FlowEdge, type FlowNode } from "../../graph";
import { isObject, metadataOf, text } from "../module";
import { rowsOf, withStoryboard } from "./columns";
import { rowCharacter } from "./draftRows";

export function rowCast(row: JsonObject): JsonObject[] {
  return Array.isArray(row.characters) ? row.characters.filter(isObject) : [];
}

// The project's character a board node stands for ("" for none).
function characterOfNode(n: FlowNode): string {
  const m = metadataOf(n.data.raw);
  return m.workflowKind === "character" ? text(m.characterAssetId) : "";
}

export interface Recast {
  metadata: JsonObject;
  added: JsonObject[];
  removed: string[];
}

// The script's metadata with the row's characters replaced, and the
// joins into the row's first frame that make its character pictures the
// characters named: those of characters no longer named go, those of
// characters newly named come (from their character nodes on the board).
export function recastRow(
  script: JsonObject,
  rowId: string,
  characters: JsonObject[],
  nodes: FlowNode[],
  edges: FlowEdge[],
): Recast | null {
  const rows = rowsOf(script);
  const row = rows.find((r) => text(r.id) === rowId);
  if (!row) return null;
  const metadata = withStoryboard(script, (b) => ({ ...b, rows: rows.map((r) => (r === row ? { ...r, characters } : r)) }));
  const frame = nodes.find((n) => n.id === text(row.imageNodeId) && docNodeType(n.data.raw) === "image");
  if (!frame) return { metadata, added: [], removed: [] };
  const named = new Set(characters.map((c) => text(c.characterAssetId)).filter(Boolean));
  const cast = nodes.filter((n) => characterOfNode(n) !== "" && docNodeType(n.data.raw) === "image" && n.id !== frame.id);
  const castIds = new Set(cast.map((n) => n.id));
  const into = edges.filter((e) => e.target === frame.id && castIds.has(e.source));
  const byId = new Map(cast.map((n) => [n.id, n]));
  const removed = into.filter((e) => !named.has(characterOfNode(byId.get(e.source)!))).map((e) => e.id);
  const joined = new Set(into.map((e) => e.source));
  const added = cast
    .filter((n) => named.has(characterOfNode(n)) && !joined.has(n.id))
    .map((n) => ({ id: newId(), fromNodeId: n.id, toNodeId: frame.id, relation: "storyboard-asset-reference", storyboardRowId: rowId }));
  return { metadata, added, removed };
}

export function RowCast({
  row,
  shot,
  characters,
  onChange,
}: {
  row: JsonObject;
  shot: number;
  // The project's characters, current versions.
  characters: CharacterVersion[];
  onChange: (next: JsonObject[]) => void;
}) {
  const list = rowCast(row);
  const inRow = new Set(list.map((c) => text(c.characterAssetId)).filter(Boolean));
  const offer = characters.filter((c) => !inRow.has(c.assetId));
  if (list.length === 0 && characters.length === 0) return null;
  return (
    <div className="zx-script-cast nodrag" data-testid="row-cast" aria-label={`第${shot}镜的角色`}>
      <span className="zx-muted">角色</span>
      {list.map((c, i) => {
        const name = text(c.name) || text(c.characterAssetId) || "角色";
        const matched = text(c.characterAssetId) !== "";
        return (
          <span key={`${text(c.characterAssetId)}-${name}-${i}`} className={"zx-script-cast-item" + (matched ? "" : " unmatched")} data-character={text(c.characterAssetId)}>
            {matched ? name : `${name}（未匹配）`}
            <button type="button" className="zx-icon" aria-label={`移除角色 ${name} 第${shot}镜`} onClick={() => onChange(list.filter((_, j) => j !== i))}>
              ×
            </button>
          </span>
        );
      })}
      {offer.length > 0 && (
        <select
          aria-label={`添加角色 第${shot}镜`}
          value=""
          onChange={(e) => {
            const c = offer.find((x) => x.assetId === e.target.value);
            if (c) onChange([...list, rowCharacter(c)]);
          }}
        >
          <option value="">添加角色…</option>
          {offer.map((c) => (
            <option key={c.assetId} value={c.assetId}>
              {c.name}
            </option>
          ))}
        </select>
      )}
    </div>
  );
}
