// The task requests of the prompt operations. A task started from an
// operation does not carry its prompt: its metadata names the operation
// ("promptTemplateOperation") and a map of texts ("promptTemplateVariables")
// that holds both the template's variables and the keys of the operation's
// protected context; the executor compiles the prompt from the active
// template, the user's customisation and that context just before the
// provider call, and checks a JSON operation's answer against its contract.
// The prompt the request carries is only a stand-in (admission refuses a
// blank one), shown in the task lists until the task is compiled.
//
// A chapter's task names the business project as its project and the
// chapter in its metadata ("domainProjectId", "chapterId"): only then is it
// listed in the chapter's workspace and accepted by the chapter's apply.
// The canvas road's own request (canvas/generation.ts) marks every task as
// the canvas's; these keep the source each road needs. Pure functions.
import type { Json, JsonObject, Schemas, TaskView } from "../api";
import { imageConfig, newOperationId, type ModelChoice, type ParameterValues } from "../canvas/generation";

// What POST "/tasks" takes.
export type TaskCreateBody = Schemas["TaskCreateRequest"];

export type PromptOperation =
  | "chapter_assets_extract"
  | "storyboard_plan"
  | "storyboard_repair"
  | "storyboard_first_frame"
  | "storyboard_video"
  | "character_extract"
  | "character_turnaround"
  | "short_drama_outline"
  | "skill_draft";

// The catalogue's labels, for the stand-in prompt and the page's words.
export const kOperationLabels: Record<PromptOperation, string> = {
  chapter_assets_extract: "章节角色、场景与道具提取",
  storyboard_plan: "分镜规划",
  storyboard_repair: "分镜修复",
  storyboard_first_frame: "分镜首帧",
  storyboard_video: "分镜视频",
  character_extract: "角色卡提取",
  character_turnaround: "角色三视图",
  short_drama_outline: "短剧大纲",
  skill_draft: "技能草稿",
};

// The metadata the chapter apply and the chapter workspace recognise.
export const kChapterBreakdownOperation = "chapter_character_breakdown";
export const kChapterStoryboardSource = "short-drama-chapter-storyboard";
export const kCharacterCandidateSource = "chapter_character_extract";

// The two metadata keys that make a task a prompt operation's; for a
// canvas node's request through the canvas road's own builder.
export function promptMetadata(operation: PromptOperation, variables: Record<string, string>): JsonObject {
  const texts: JsonObject = {};
  for (const [k, v] of Object.entries(variables)) texts[k] = typeof v === "string" ? v : String(v ?? "");
  return { promptTemplateOperation: operation, promptTemplateVariables: texts };
}

export interface PromptTaskInput {
  operation: PromptOperation;
  // A text model for the JSON operations, an image model for the
  // turnaround and the first frame.
  choice: ModelChoice;
  // The task's scope: the business project for a chapter's or a
  // character's task, the canvas for a canvas's, "" for none.
  projectId: string;
  variables: Record<string, string>;
  // The admission's idempotency key: the same key admits the same task
  // once, so a request repeated after a lost answer gets the first task.
  operationId?: string;
  // More metadata: the chapter identity, the source, a node.
  metadata?: JsonObject;
  // An image model's chosen size, ratio and count.
  values?: ParameterValues;
  // The stand-in shown before compilation; the operation's label if none.
  prompt?: string;
}

// The request's config for a model choice: the model and its channel.
function choiceConfig(choice: ModelChoice): JsonObject {
  const config: JsonObject = { model: choice.model };
  const ch = choice.channel;
  if (ch) {
    for (const key of ["id", "apiFormat", "interfaceType"]) {
      const v = typeof ch[key] === "string" ? (ch[key] as string).trim() : "";
      if (v) config[key === "id" ? "channelId" : key] = v;
    }
  }
  return config;
}

// POST "/tasks" for one prompt operation.
export function promptTaskRequest(r: PromptTaskInput): TaskCreateBody {
  const { choice } = r;
  const image = choice.kind === "image";
  const config = choiceConfig(choice);
  if (image) Object.assign(config, imageConfig(choice, r.values ?? {}));
  const prompt = (r.prompt ?? "").trim() || kOperationLabels[r.operation];
  const body: TaskCreateBody = {
    projectId: r.projectId,
    type: image ? "zadavu_image" : "zadavu_text",
    prompt,
    model: choice.model,
    input: {
      mode: image ? "image" : "text",
      prompt,
      config,
      metadata: {
        ...(r.metadata ?? {}),
        ...promptMetadata(r.operation, r.variables),
        clientOperationId: r.operationId ?? newOperationId(),
      },
    },
  };
  if (choice.logicalModelId) body.logicalModelId = choice.logicalModelId;
  return body;
}

// ---- The operations

export interface ProjectRef {
  id: string;
  name: string;
}
export interface ChapterRef {
  id: string;
  title: string;
  sourceText: string;
}

// The metadata of a chapter's task.
function chapterMetadata(project: ProjectRef, chapter: ChapterRef): JsonObject {
  return { domainProjectId: project.id, chapterId: chapter.id };
}

export interface OutlineSettings {
  chapterCount: number;
  structure: string;
  wordsPerChapter: number;
  viewpoint: string;
  tone: string;
  castSize: string;
  chapterLength: string;
}

// "从故事创建": a text task of no project.
export function outlineTaskRequest(r: {
  choice: ModelChoice;
  story: string;
  settings: OutlineSettings;
  operationId?: string;
}): TaskCreateBody {
  const s = r.settings;
  return promptTaskRequest({
    operation: "short_drama_outline",
    choice: r.choice,
    projectId: "",
    operationId: r.operationId,
    variables: {
      章节数量: String(s.chapterCount),
      叙事结构: s.structure,
      每章字数: String(s.wordsPerChapter),
      叙事视角: s.viewpoint,
      整体基调: s.tone,
      角色规模: s.castSize,
      章节篇幅: s.chapterLength,
      用户故事: r.story,
    },
  });
}

// A chapter's breakdown into characters, scenes and props, or its
// characters only.
export function chapterAssetsTaskRequest(r: {
  choice: ModelChoice;
  project: ProjectRef;
  chapter: ChapterRef;
  style: string;
  charactersOnly?: boolean;
  operationId?: string;
}): TaskCreateBody {
  return promptTaskRequest({
    operation: r.charactersOnly ? "character_extract" : "chapter_assets_extract",
    choice: r.choice,
    projectId: r.project.id,
    operationId: r.operationId,
    prompt: `${r.charactersOnly ? "角色提取" : "资产提取"}：${r.chapter.title}`,
    metadata: { ...chapterMetadata(r.project, r.chapter), operation: kChapterBreakdownOperation },
    variables: {
      项目名称: r.project.name,
      章节名称: r.chapter.title,
      项目画风: r.style,
      章节正文: r.chapter.sourceText,
    },
  });
}

// A character of the project as the storyboard is told of it.
export interface CharacterVersion {
  assetId: string;
  name: string;
  versionId: string;
  definition: JsonObject;
}

// An image node of the canvas a shot may reference.
export interface CanvasAsset {
  nodeId: string;
  title: string;
  kind?: string;
}

// How long each shot may be: a range of whole seconds, or a list of the
// lengths the video model takes.
export interface DurationRule {
  min?: number;
  max?: number;
  allowed?: number[];
}
// How many shots: exactly `count`, or from `min` to `max`.
export interface CountRule {
  count?: number;
  min?: number;
  max?: number;
}

export function durationRuleText(rule: DurationRule = {}): string {
  if (rule.allowed && rule.allowed.length > 0) {
    return `每个镜头的 durationSeconds 只能取 ${rule.allowed.join("、")} 秒之一。`;
  }
  const min = Math.max(1, rule.min ?? 1);
  const max = Math.min(60, rule.max ?? 60);
  return `每个镜头的 durationSeconds 取 ${min} 到 ${max} 之间的整数秒。`;
}

export function countRuleText(rule: CountRule = {}): string {
  if (rule.count !== undefined) return `shots 数组必须恰好输出 ${rule.count} 个镜头。`;
  const min = Math.max(1, rule.min ?? 1);
  const max = rule.max ?? 200;
  return `shots 数组输出 ${min} 到 ${max} 个镜头，按剧情需要决定数量。`;
}

// The character versions as the protected context lists them: one line
// of JSON each, the asset id the model should name.
export function characterVersionsText(characters: CharacterVersion[]): string {
  if (characters.length === 0) return "（当前项目还没有已确认的角色）";
  return characters
    .map((c) => JSON.stringify({ assetId: c.assetId, name: c.name, versionId: c.versionId, definition: c.definition }))
    .join("\n");
}

export function canvasAssetsText(assets: CanvasAsset[]): string {
  if (assets.length === 0) return "（没有可引用的画布资产，assetRefs 返回空数组）";
  return assets.map((a) => JSON.stringify({ nodeId: a.nodeId, title: a.title, ...(a.kind ? { kind: a.kind } : {}) })).join("\n");
}

// Where a storyboard goes: a chapter of the project (applied as its
// shots), or a canvas's script node (appended as its rows).
export type StoryboardTarget =
  | { kind: "chapter"; project: ProjectRef; chapter: ChapterRef }
  | { kind: "canvas"; canvasId: string; projectName: string };

export interface StoryboardPlanInput {
  choice: ModelChoice;
  target: StoryboardTarget;
  // The plot: the chapter's text, or the script's joined text.
  plot: string;
  style: string;
  request: string;
  characters: CharacterVersion[];
  canvasAssets: CanvasAsset[];
  duration?: DurationRule;
  count?: CountRule;
  operationId?: string;
}

function storyboardVariables(r: StoryboardPlanInput): Record<string, string> {
  return {
    项目名称: r.target.kind === "chapter" ? r.target.project.name : r.target.projectName,
    项目画风: r.style,
    用户要求: r.request,
    剧情: r.plot,
    画布资产: canvasAssetsText(r.canvasAssets),
    角色版本: characterVersionsText(r.characters),
    单镜头时长规则: durationRuleText(r.duration),
    镜头数量规则: countRuleText(r.count),
  };
}

// The rules the plan was asked under, kept in the task's metadata: a page
// that finds the task again (after a reload or a restart) checks its
// answer by the same rules before it offers it.
export interface StoryboardRules {
  duration?: DurationRule;
  count?: CountRule;
}

export function storyboardRulesOf(metadata: JsonObject | undefined): StoryboardRules {
  const r = metadata?.storyboardRules;
  if (typeof r !== "object" || r === null || Array.isArray(r)) return {};
  const rules = r as StoryboardRules;
  return { duration: rules.duration, count: rules.count };
}

function storyboardScope(r: StoryboardPlanInput): { projectId: string; metadata: JsonObject } {
  const t = r.target;
  const kept: StoryboardRules = { ...(r.duration ? { duration: r.duration } : {}), ...(r.count ? { count: r.count } : {}) };
  const rules: JsonObject = { storyboardRules: kept as unknown as JsonObject };
  if (t.kind === "chapter") {
    return { projectId: t.project.id, metadata: { ...chapterMetadata(t.project, t.chapter), source: kChapterStoryboardSource, ...rules } };
  }
  // No node: the answer comes back to the script's form, not into a node.
  return { projectId: t.canvasId, metadata: { source: "zadavu", ...rules } };
}

// The model a plan went to, kept with it: the input a page reads back of
// a task names no model, and its repair must go to the same one.
const kStoryboardModelKey = "storyboardModel";

export function storyboardPlanTaskRequest(r: StoryboardPlanInput): TaskCreateBody {
  const scope = storyboardScope(r);
  const body = promptTaskRequest({
    operation: "storyboard_plan",
    choice: r.choice,
    projectId: scope.projectId,
    metadata: scope.metadata,
    operationId: r.operationId,
    prompt: r.target.kind === "chapter" ? `分镜规划：${r.target.chapter.title}` : undefined,
    variables: storyboardVariables(r),
  });
  const input = body.input as JsonObject;
  const kept: JsonObject = { config: input.config, ...(body.logicalModelId ? { logicalModelId: body.logicalModelId } : {}) };
  (input.metadata as JsonObject)[kStoryboardModelKey] = kept;
  return body;
}

function objectOf(v: Json | undefined): JsonObject | undefined {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? v : undefined;
}

// The metadata of a task's stored input, as a single read gives it.
export function taskMetadata(task: TaskView): JsonObject | undefined {
  try {
    return objectOf(objectOf(JSON.parse(task.inputJson ?? "") as Json)?.metadata);
  } catch {
    return undefined;
  }
}

// The key the repair of plan `planId` is admitted under: one plan, one
// repair task, however many times a page asks for it.
function storyboardRepairOperationId(planId: string): string {
  return `storyboard-repair:${planId}`;
}

// The repair of a plan task whose answer failed the check, made from what
// the plan task keeps (its inputs, its rules, its scope and its model),
// the check's words and the answer to repair, so every page that asks
// for it asks in the same words; a plan that kept no model goes to
// `fallback`. Null when neither names one. Its own task is what a chapter
// applies (the chapter identity is repeated).
export function storyboardRepairOfPlan(
  plan: TaskView,
  problems: string,
  earlierAnswer: string,
  fallback?: ModelChoice,
): TaskCreateBody | null {
  const meta = taskMetadata(plan) ?? {};
  const kept = objectOf(meta[kStoryboardModelKey]);
  const config = objectOf(kept?.config) ?? (fallback ? choiceConfig(fallback) : {});
  if (typeof config.model !== "string" || !config.model) return null;
  const model = config.model;
  const logicalModelId = kept ? (typeof kept.logicalModelId === "string" ? kept.logicalModelId : "") : (fallback?.logicalModelId ?? "");
  const variables: Record<string, string> = {};
  for (const [k, v] of Object.entries(objectOf(meta.promptTemplateVariables) ?? {})) {
    if (typeof v === "string") variables[k] = v;
  }
  const rest: JsonObject = { ...meta };
  delete rest.promptTemplateOperation;
  delete rest.promptTemplateVariables;
  delete rest.clientOperationId;
  const planned = kOperationLabels.storyboard_plan;
  const stand = (plan.prompt ?? "").startsWith(planned)
    ? kOperationLabels.storyboard_repair + (plan.prompt ?? "").slice(planned.length)
    : kOperationLabels.storyboard_repair;
  const body: TaskCreateBody = {
    projectId: plan.projectId ?? "",
    type: plan.type || "zadavu_text",
    prompt: stand,
    model,
    input: {
      mode: "text",
      prompt: stand,
      config,
      metadata: {
        ...rest,
        [kStoryboardModelKey]: { config, ...(logicalModelId ? { logicalModelId } : {}) },
        repairOf: plan.id,
        ...promptMetadata("storyboard_repair", { ...variables, 校验错误: problems, 原始输出: earlierAnswer }),
        clientOperationId: storyboardRepairOperationId(plan.id),
      },
    },
  };
  if (logicalModelId) body.logicalModelId = logicalModelId;
  return body;
}

// The setting of a character in words, from its definition: what the
// turnaround is drawn from.
export const kSettingWords: [string, string][] = [
  ["role", "剧情定位"],
  ["appearance", "外貌"],
  ["clothing", "服装"],
  ["physique", "体型"],
  ["personality", "性格"],
  ["props", "随身道具"],
  ["consistencyPrompt", "一致性要求"],
  ["multiViewPrompt", "三视图要点"],
];
export function characterSettingText(definition: JsonObject): string {
  const lines: string[] = [];
  for (const [key, word] of kSettingWords) {
    const v = definition[key];
    const t = typeof v === "string" ? v.trim() : Array.isArray(v) ? v.filter((x) => typeof x === "string").join("、") : "";
    if (t) lines.push(`${word}：${t}`);
  }
  return lines.join("\n");
}

// The node id a character's turnaround task names: no canvas node, the
// card it is drawn for, so the project's task list tells the card's tasks.
export const kTurnaroundNodePrefix = "character-turnaround:";
export function turnaroundNodeId(assetId: string): string {
  return kTurnaroundNodePrefix + assetId;
}

// "生成三视图" on a character card: an image task of the project that the
// backend binds to the card as its turnaround sheet when it succeeds.
export function turnaroundTaskRequest(r: {
  choice: ModelChoice;
  project: ProjectRef;
  character: { assetId: string; name: string; definition: JsonObject };
  style: string;
  values?: ParameterValues;
  operationId?: string;
}): TaskCreateBody {
  return promptTaskRequest({
    operation: "character_turnaround",
    choice: r.choice,
    projectId: r.project.id,
    values: r.values,
    operationId: r.operationId,
    prompt: `${r.character.name} 三视图`,
    metadata: {
      operation: "character_turnaround",
      characterAssetId: r.character.assetId,
      domainProjectId: r.project.id,
      nodeId: turnaroundNodeId(r.character.assetId),
    },
    variables: {
      角色名称: r.character.name,
      项目画风: r.style,
      角色设定: characterSettingText(r.character.definition),
    },
  });
}

// "AI 起草" on the skills page: a text task of no project.
export function skillDraftTaskRequest(r: { choice: ModelChoice; idea: string; operationId?: string }): TaskCreateBody {
  return promptTaskRequest({
    operation: "skill_draft",
    choice: r.choice,
    projectId: "",
    operationId: r.operationId,
    variables: { 用户想法: r.idea },
  });
}
