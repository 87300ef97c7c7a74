// A storyboard plan ("storyboard-plan/v3") as the page reads, checks and
// applies it. The server's check of a plan stops at "the answer holds a
// JSON value", and hands that value on with the task's answer; the rules
// of the protected execution contract the model was given are checked
// here, on that value, and their breaches, in words, are what the
// repair operation is handed. A plan that passes maps onto a chapter's
// shots deterministically: the same plan always makes the same request,
// which is what lets a repeated apply of one task be recognised as the
// same. Pure functions.
import type { Json, JsonObject } from "../api";
import type { CanvasAsset, CharacterVersion, CountRule, DurationRule } from "./promptTasks";

export const kAssetRefRoles = ["character", "environment", "wardrobe", "prop", "weapon", "style", "motion", "audio"] as const;

export interface AssetRef {
  nodeId: string;
  role: string;
  priority: number;
}

// A shot of the plan with every key of the contract, in its order.
export interface PlanShot {
  title: string;
  description: string;
  durationSeconds: number;
  dialogue: string;
  characterIds: string[];
  narrativeIntent: string;
  viewerPOV: string;
  performanceBlocking: string;
  shotSize: string;
  emotion: string;
  lightingAndAtmosphere: string;
  audioEffects: string;
  visualPrompt: string;
  videoPrompt: string;
  camera: string;
  motion: string;
  timeBeats: string;
  mustHave: string[];
  optionalDetails: string[];
  continuityOut: string;
  negativePrompt: string;
  assetRefs: AssetRef[];
}

export interface StoryboardPlan {
  title: string;
  logline: string;
  styleGuide: string;
  characters: string[];
  locations: string[];
  shots: PlanShot[];
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
function text(v: Json | undefined): string {
  if (typeof v === "string") return v.trim();
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return "";
}
function texts(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.map(text).filter((s) => s !== "") : [];
}
// Characters as a reader counts them: spaces and punctuation left out.
export function spokenLength(s: string): number {
  return Array.from(s.replace(/[\s\p{P}]/gu, "")).length;
}
function length(s: string): number {
  return Array.from(s).length;
}
// A whole number of seconds, as a number or as its digits; NaN otherwise.
function seconds(v: Json | undefined): number {
  const n = typeof v === "number" ? v : typeof v === "string" && /^\s*\d+\s*$/.test(v) ? Number(v) : NaN;
  return Number.isInteger(n) ? n : NaN;
}

// The beats of a shot's "timeBeats": its parts between semicolons or line
// breaks (a model that gives a list is read by its items).
export function timeBeatCount(v: Json | undefined): number {
  if (Array.isArray(v)) return v.filter((x) => text(x) !== "").length;
  return text(v)
    .split(/[；;\n]+/)
    .filter((s) => s.trim() !== "").length;
}

// How many characters a shot of `durationSeconds` may speak.
export function dialogueLimit(durationSeconds: number): number {
  return Math.max(24, Math.floor(durationSeconds * 5));
}

// Every key of a shot in the contract's order, so the same answer always
// gives the same shot.
const kShotKeys = [
  "title",
  "description",
  "durationSeconds",
  "dialogue",
  "characterIds",
  "narrativeIntent",
  "viewerPOV",
  "performanceBlocking",
  "shotSize",
  "emotion",
  "lightingAndAtmosphere",
  "audioEffects",
  "visualPrompt",
  "videoPrompt",
  "camera",
  "motion",
  "timeBeats",
  "mustHave",
  "optionalDetails",
  "continuityOut",
  "negativePrompt",
  "assetRefs",
] as const;

function planShot(o: JsonObject): PlanShot {
  const shot: Record<string, Json> = {};
  for (const key of kShotKeys) {
    if (key === "durationSeconds") shot[key] = seconds(o[key]);
    else if (key === "characterIds" || key === "mustHave" || key === "optionalDetails") shot[key] = texts(o[key]);
    else if (key === "timeBeats" && Array.isArray(o[key])) shot[key] = texts(o[key]).join("；");
    else if (key === "assetRefs") {
      const refs = Array.isArray(o.assetRefs) ? o.assetRefs : [];
      shot[key] = refs.filter(isObject).map((r) => ({
        nodeId: text(r.nodeId),
        role: text(r.role),
        priority: typeof r.priority === "number" ? r.priority : Number(text(r.priority)),
      }));
    } else shot[key] = text(o[key]);
  }
  return shot as unknown as PlanShot;
}

export interface PlanCheckContext {
  duration?: DurationRule;
  count?: CountRule;
  // The canvas's image nodes the plan may reference; none for a chapter.
  canvasAssets?: CanvasAsset[];
}

export interface PlanCheck {
  // The plan read from the answer, when the answer held one.
  plan: StoryboardPlan | null;
  // Each breach in words; empty when the plan may be applied.
  problems: string[];
}

// The plan of an answer and the breaches of the execution contract: the
// shot count and lengths the task asked for, at most 2 main characters, 3
// time beats and 3 must-haves a shot, dialogue of about 5 characters a
// second (at least 24), at most 6 asset references a shot naming known
// canvas nodes with a known role and a priority of 0 to 100, and a style
// guide of at most 120 characters; and what the chapter's apply refuses
// (a shot without title or description, more than 200 shots).
export function checkStoryboardAnswer(value: Json | null, ctx: PlanCheckContext = {}): PlanCheck {
  if (value === null) return { plan: null, problems: ["分镜规划返回内容不符合受保护 JSON 契约：模型返回的不是 JSON"] };
  if (!isObject(value) || !Array.isArray(value.shots)) {
    return { plan: null, problems: ["分镜结果必须是一个包含 shots 数组的 JSON 对象"] };
  }
  const plan: StoryboardPlan = {
    title: text(value.title),
    logline: text(value.logline),
    styleGuide: text(value.styleGuide),
    characters: texts(value.characters),
    locations: texts(value.locations),
    shots: value.shots.filter(isObject).map(planShot),
  };
  const problems: string[] = [];
  if (plan.shots.length !== value.shots.length) problems.push("shots 数组的每一项都必须是镜头对象");
  const n = plan.shots.length;
  const count = ctx.count ?? {};
  if (n === 0) problems.push("shots 数组至少要有 1 个镜头");
  else if (count.count !== undefined && n !== count.count) problems.push(`镜头数量为 ${n} 个，本次要求恰好 ${count.count} 个`);
  else if (count.min !== undefined && n < count.min) problems.push(`镜头数量为 ${n} 个，本次至少需要 ${count.min} 个`);
  else if (n > Math.min(200, count.max ?? 200)) problems.push(`镜头数量为 ${n} 个，本次最多 ${Math.min(200, count.max ?? 200)} 个`);
  if (length(plan.styleGuide) > 120) problems.push(`styleGuide 有 ${length(plan.styleGuide)} 个字，最多 120 个字`);
  const duration = ctx.duration ?? {};
  const allowed = duration.allowed && duration.allowed.length > 0 ? duration.allowed : null;
  const min = Math.max(1, duration.min ?? 1);
  const max = Math.min(60, duration.max ?? 60);
  const known = new Set((ctx.canvasAssets ?? []).map((a) => a.nodeId));
  plan.shots.forEach((s, i) => {
    const at = `第 ${i + 1} 个镜头`;
    if (!s.title || !s.description) problems.push(`${at}缺少 title 或 description`);
    const d = s.durationSeconds;
    if (!Number.isInteger(d) || d < 1 || d > 60) problems.push(`${at}的 durationSeconds 必须是 1 到 60 的整数秒`);
    else if (allowed && !allowed.includes(d)) problems.push(`${at}的 durationSeconds 为 ${d}，只能取 ${allowed.join("、")} 秒之一`);
    else if (!allowed && (d < min || d > max)) problems.push(`${at}的 durationSeconds 为 ${d}，必须在 ${min} 到 ${max} 秒之间`);
    if (Number.isInteger(d) && d >= 1) {
      const spoken = spokenLength(s.dialogue);
      const limit = dialogueLimit(d);
      if (spoken > limit) problems.push(`${at}的 dialogue 有 ${spoken} 个字，${d} 秒镜头最多约 ${limit} 个字，请拆分或缩短`);
    }
    if (s.characterIds.length > 2) problems.push(`${at}有 ${s.characterIds.length} 个主要角色，最多 2 个`);
    const beats = timeBeatCount(s.timeBeats);
    if (beats > 3) problems.push(`${at}的 timeBeats 有 ${beats} 个节拍，最多 3 个`);
    if (s.mustHave.length > 3) problems.push(`${at}的 mustHave 有 ${s.mustHave.length} 项，最多 3 项`);
    if (s.assetRefs.length > 6) problems.push(`${at}的 assetRefs 有 ${s.assetRefs.length} 项，最多 6 项`);
    const unknown = s.assetRefs.filter((r) => !known.has(r.nodeId)).map((r) => r.nodeId || "（空）");
    if (unknown.length > 0) problems.push(`${at}的 assetRefs 引用了当前画布资产中没有的 nodeId：${unknown.join("、")}`);
    if (s.assetRefs.some((r) => !(kAssetRefRoles as readonly string[]).includes(r.role))) {
      problems.push(`${at}的 assetRefs 的 role 必须是 ${kAssetRefRoles.join("、")} 之一`);
    }
    if (s.assetRefs.some((r) => !Number.isInteger(r.priority) || r.priority < 0 || r.priority > 100)) {
      problems.push(`${at}的 assetRefs 的 priority 必须是 0 到 100 的整数`);
    }
  });
  return { plan, problems };
}

// The check's words as the repair operation is handed them.
export function repairWords(problems: string[]): string {
  return problems.map((p, i) => `${i + 1}. ${p}`).join("\n");
}

// ---- A chapter's shots

export const kPlanShotSchema = "storyboard-plan/v3";

// The shots PUT's input for one shot: the revision's own fields from the
// plan's, and the whole shot kept as the revision's one action beat, so
// the later steps (first frames, clips) read every field of the plan.
export type ShotInput = {
  title: string;
  description: string;
  durationMs: number;
  revision: {
    plotDescription: string;
    action: string;
    dialogue: string;
    shotSize: string;
    cameraAngle: string;
    cameraMovement: string;
    durationMs: number;
    imagePrompt: string;
    videoPrompt: string;
    negativePrompt: string;
    continuityNotes: string;
    actionBeats: JsonObject[];
  };
  assetVersionIds: string[];
};

// The characters' current versions a shot names by asset id or, for a
// character the model knew by name, by name (case and spaces aside); at
// most 6, in the shot's order.
function versionIdsOf(ids: string[], characters: CharacterVersion[]): string[] {
  const byAsset = new Map(characters.map((c) => [c.assetId, c.versionId]));
  const byName = new Map(characters.map((c) => [c.name.trim().toLowerCase(), c.versionId]));
  const out: string[] = [];
  for (const id of ids) {
    const v = byAsset.get(id) ?? byName.get(id.trim().toLowerCase());
    if (v && !out.includes(v) && out.length < 6) out.push(v);
  }
  return out;
}

export function shotInput(shot: PlanShot, characters: CharacterVersion[]): ShotInput {
  const durationMs = shot.durationSeconds * 1000;
  return {
    title: shot.title,
    description: shot.description,
    durationMs,
    revision: {
      plotDescription: shot.description,
      action: shot.performanceBlocking,
      dialogue: shot.dialogue,
      shotSize: shot.shotSize,
      cameraAngle: shot.viewerPOV,
      cameraMovement: shot.camera,
      durationMs,
      imagePrompt: shot.visualPrompt,
      videoPrompt: shot.videoPrompt,
      negativePrompt: shot.negativePrompt,
      continuityNotes: shot.continuityOut,
      actionBeats: [{ schemaKey: kPlanShotSchema, shot: shot as unknown as JsonObject }],
    },
    assetVersionIds: versionIdsOf(shot.characterIds, characters),
  };
}

export function chapterShotInputs(plan: StoryboardPlan, characters: CharacterVersion[]): ShotInput[] {
  return plan.shots.map((s) => shotInput(s, characters));
}

// The plan's shot a stored revision keeps, from its action beats' JSON
// ("actionBeatsJson"); null for a revision made by hand.
export function planShotOfRevision(actionBeatsJson: string | undefined): PlanShot | null {
  try {
    const beats = JSON.parse(actionBeatsJson ?? "") as Json;
    if (!Array.isArray(beats)) return null;
    const kept = beats.find((b) => isObject(b) && b.schemaKey === kPlanShotSchema && isObject(b.shot));
    return isObject(kept) && isObject(kept.shot) ? planShot(kept.shot) : null;
  } catch {
    return null;
  }
}

// ---- The shot's prompts

// A shot as the prompt variables read it: the plan's keys, or a script
// row's (whose prompts are "imageGenerationPrompt" and "videoMotionPrompt").
export interface ShotLike {
  [key: string]: unknown;
  mustHave?: string[];
}

function field(s: ShotLike, ...keys: string[]): string {
  for (const k of keys) {
    const v = s[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  return "";
}

// The first-frame operation's variables for a shot, with the project's
// visual style (its style text, or the plan's style guide).
export function firstFrameVariables(shot: ShotLike, projectVisual: string): Record<string, string> {
  return {
    项目视觉: projectVisual,
    首帧构图: field(shot, "imageGenerationPrompt", "visualPrompt"),
    表演起始状态: field(shot, "performanceBlocking"),
    负面要求: field(shot, "negativePrompt"),
  };
}

// The video operation's ten variables for a shot.
export function videoVariables(shot: ShotLike, projectVisual: string): Record<string, string> {
  const dialogue = field(shot, "dialogue");
  const effects = field(shot, "audioEffects");
  return {
    项目视觉: projectVisual,
    镜头意图: field(shot, "narrativeIntent"),
    首帧构图: field(shot, "imageGenerationPrompt", "visualPrompt"),
    表演与调度: field(shot, "performanceBlocking"),
    摄影机: field(shot, "camera"),
    时间节拍: field(shot, "timeBeats"),
    运动与结尾: field(shot, "videoMotionPrompt", "videoPrompt", "motion"),
    声音: [dialogue && `台词：${dialogue}`, effects && `音效：${effects}`].filter(Boolean).join("\n"),
    执行优先级: (shot.mustHave ?? []).filter((s) => s.trim()).join("；"),
    负面要求: field(shot, "negativePrompt"),
  };
}
