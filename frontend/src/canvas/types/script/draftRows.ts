import type { Json, JsonObject } from "../../../api";
import type { CanvasAsset } from "../../../drama/promptTasks";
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

// The row drafts of a plan that passed the check, one per shot in order.
export function planRows(plan: StoryboardPlan): JsonObject[] {
  return plan.shots.map((s) => {
    const row: JsonObject = { durationSeconds: s.durationSeconds };
    for (const k of kTextKeys) row[kRowKeyOf[k] ?? k] = s[k];
    row.mustHave = [...s.mustHave];
    row.optionalDetails = [...s.optionalDetails];
    return row;
  });
}
