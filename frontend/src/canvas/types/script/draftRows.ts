import type { Json, JsonObject } from "../../../api";
import type { CanvasAsset, CharacterVersion } from "../../../drama/promptTasks";
import type { StoryboardPlan } from "../../../drama/storyboardPlan";

// What the script's "生成分镜" hands the storyboard plan and takes back:
// the canvas's image nodes a shot may reference, and a checked plan read
// into the row drafts the row writes take.

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
function text(v: Json | undefined): string {
  return typeof v === "string" ? v.trim() : "";
}

// The canvas's image nodes as the plan is told of them: what the user put
// on the board to be referenced (pictures, character cards), not the
// first frames the storyboard made itself ("shot"), which are its output.
export function canvasAssetsOf(nodes: JsonObject[]): CanvasAsset[] {
  const out: CanvasAsset[] = [];
  for (const n of nodes) {
    if (n.type !== "image") continue;
    const id = text(n.id);
    const kind = isObject(n.metadata) ? text(n.metadata.workflowKind) : "";
    if (!id || kind === "shot") continue;
    out.push({ nodeId: id, title: text(n.title) || "图片", kind: kind || "image" });
  }
  return out;
}

// The plan's shot keys under the row's own where they differ.
const kRowKeyOf: Record<string, string> = {
  description: "plotDescription",
  visualPrompt: "imageGenerationPrompt",
  videoPrompt: "videoMotionPrompt",
};
const kTextKeys = [
  "description",
  "dialogue",
  "narrativeIntent",
  "viewerPOV",
  "performanceBlocking",
  "shotSize",
  "emotion",
  "lightingAndAtmosphere",
  "audioEffects",
  "camera",
  "motion",
  "timeBeats",
  "visualPrompt",
  "videoPrompt",
  "continuityOut",
  "negativePrompt",
] as const;

// A row's character as the row keeps it: the project's character asset
// and the version the plan was told of; a name the plan gave that no
// character of the project bears keeps the name alone (unmatched).
export function rowCharacter(c: CharacterVersion): JsonObject {
  return { characterAssetId: c.assetId, name: c.name, versionId: c.versionId };
}

// The plan's character ids of a shot as row characters: an asset id, or
// (as a model may answer) a character's name, case and spaces aside; each
// character once.
export function rowCharacters(ids: string[], characters: CharacterVersion[]): JsonObject[] {
  const out: JsonObject[] = [];
  const seen = new Set<string>();
  for (const raw of ids) {
    const id = raw.trim();
    if (!id) continue;
    const c = characters.find((x) => x.assetId === id) ?? characters.find((x) => x.name.trim().toLowerCase() === id.toLowerCase());
    const key = c ? `asset:${c.assetId}` : `name:${id}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(c ? rowCharacter(c) : { characterAssetId: "", name: id });
  }
  return out;
}

// The row drafts of a plan that passed the check, one per shot in order,
// with the shot's characters and the canvas pictures it references.
export function planRows(plan: StoryboardPlan, characters: CharacterVersion[] = []): JsonObject[] {
  return plan.shots.map((s) => {
    const row: JsonObject = { durationSeconds: s.durationSeconds };
    for (const k of kTextKeys) row[kRowKeyOf[k] ?? k] = s[k];
    row.mustHave = [...s.mustHave];
    row.optionalDetails = [...s.optionalDetails];
    row.characters = rowCharacters(s.characterIds, characters);
    row.assetBindings = s.assetRefs.map((r) => ({ nodeId: r.nodeId, role: r.role, priority: r.priority }));
    return row;
  });
}
