// The prompts a storyboard row's prepared nodes are made with. A first
// frame is compiled by the executor from the first-frame template: the
// row keeps the variables ("imagePromptTemplateVariables") and the
// prepared image node names the operation. The executor never compiles a
// video task, so a clip's text is rendered here from the video template
// as it stands now (the active template or the built-in text, with the
// user's customisation from the settings) and becomes the row's
// "videoMotionPrompt", with the variables it was rendered from kept in
// "videoPromptTemplateVariables". The server writes both with the
// prepared nodes in one save; editing a prompt later drops its variables,
// and the edited text is then sent as it stands. Pure functions.
import type { Json, JsonObject } from "../api";
import { renderPromptTemplate, type TemplatePreference } from "./promptRender";
import { firstFrameVariables, videoVariables, type ShotLike } from "./storyboardPlan";

// What the preparation writes into one row (the "rowPrompts" items of the
// storyboard preparation).
export interface RowPrompts {
  rowId: string;
  videoMotionPrompt?: string;
  videoPromptTemplateVariables?: Record<string, string>;
  imagePromptTemplateVariables?: Record<string, string>;
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v.trim() : "";
}

function textMap(v: Json | undefined): Record<string, string> | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(v)) out[k] = typeof x === "string" ? x : "";
  return out;
}

// The row as the variables read it: its lists of texts, and the first
// frame's composition as the preparation will store it (an empty image
// prompt takes the plot).
function shotOf(row: JsonObject): ShotLike {
  const strings = (v: Json | undefined) => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);
  const composition = text(row.imageGenerationPrompt) || text(row.plotDescription);
  return { ...row, imageGenerationPrompt: composition, mustHave: strings(row.mustHave), optionalDetails: strings(row.optionalDetails) };
}

// The clip's variables. A row whose text was rendered before keeps the
// motion it was rendered from; its rendered text is not motion to render
// again.
export function rowVideoVariables(row: JsonObject, visual: string): Record<string, string> {
  const vars = videoVariables(shotOf(row), visual);
  const kept = textMap(row.videoPromptTemplateVariables);
  if (kept) vars.运动与结尾 = (kept.运动与结尾 ?? "").trim();
  return vars;
}

export function rowFirstFrameVariables(row: JsonObject, visual: string): Record<string, string> {
  return firstFrameVariables(shotOf(row), visual);
}

// What the preparation of `rows` writes with its nodes, row by row. A row
// with nothing to compose or move from gets nothing: the preparation
// refuses it in its own words.
export function preparedRowPrompts(
  rows: JsonObject[],
  r: { visual: string; image: boolean; video: TemplatePreference | null },
): RowPrompts[] {
  const out: RowPrompts[] = [];
  for (const row of rows) {
    const rowId = text(row.id);
    if (!rowId) continue;
    const p: RowPrompts = { rowId };
    if (r.image) {
      const vars = rowFirstFrameVariables(row, r.visual);
      if (vars.首帧构图) p.imagePromptTemplateVariables = vars;
    }
    if (r.video) {
      const vars = rowVideoVariables(row, r.visual);
      if (vars.运动与结尾) {
        // A project without a style leaves the look's section out.
        p.videoMotionPrompt = renderPromptTemplate(r.video, vars, ["项目视觉"]);
        p.videoPromptTemplateVariables = vars;
      }
    }
    if (Object.keys(p).length > 1) out.push(p);
  }
  return out;
}
