// The rules a shot's prepared nodes and a project's image tasks are sent
// by, bundled from the TypeScript sources with the build's own esbuild,
// without a browser or a program: the prompts a preparation writes into
// its rows (the first frame's template variables, the clip's text
// rendered from the video template with the user's customisation), the
// project's style worked out for a model as the executor does, and an
// image request of the canvas road carrying the style and the template.
import assert from "node:assert/strict";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

let m;
before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/drama/shotPrompts"; export * from "./src/drama/projectStyle"; export { modelChoices, taskRequest, choiceStyleExecution } from "./src/canvas/generation";`,
      resolveDir: fileURLToPath(new URL("..", import.meta.url)),
      loader: "ts",
    },
    bundle: true,
    write: false,
    format: "esm",
    platform: "node",
    jsx: "automatic",
    logLevel: "silent",
  });
  m = await import("data:text/javascript;base64," + Buffer.from(out.outputFiles[0].text).toString("base64"));
});

const kVideoTemplate = [
  "【项目视觉】\n{{项目视觉}}",
  "【镜头意图】\n{{镜头意图}}",
  "【首帧构图】\n{{首帧构图}}",
  "【表演与调度】\n{{表演与调度}}",
  "【摄影机】\n{{摄影机}}",
  "【时间节拍】\n{{时间节拍}}",
  "【运动与结尾】\n{{运动与结尾}}",
  "【台词与声音】\n{{声音}}",
  "【执行优先级】\n{{执行优先级}}",
  "【负面要求】\n{{负面要求}}",
].join("\n\n");
const kVideoLabels = ["项目视觉", "镜头意图", "首帧构图", "表演与调度", "摄影机", "时间节拍", "运动与结尾", "声音", "执行优先级", "负面要求"];
const videoPreference = (customization) => ({
  definition: { operation: "storyboard_video", variables: kVideoLabels.map((l) => ({ label: l, placeholder: `{{${l}}}` })) },
  template: { id: "t", content: kVideoTemplate, version: 1 },
  ...(customization ? { customization } : {}),
  defaultContent: kVideoTemplate,
});

const row = (extra = {}) => ({
  id: "shot-1",
  shotNumber: 1,
  durationSeconds: 6,
  plotDescription: "林夏推门进店",
  dialogue: "有人吗？",
  narrativeIntent: "交代来意",
  performanceBlocking: "站在门口，手扶门框",
  camera: "缓慢推近",
  timeBeats: "0-3秒 推门；3-6秒 张望",
  imageGenerationPrompt: "雨夜书店门口，林夏推门",
  videoMotionPrompt: "门被推开，风铃晃动",
  mustHave: ["红围巾", " "],
  negativePrompt: "不要字幕",
  ...extra,
});

test("a prepared row takes its first frame's variables and its clip rendered from the video template with the user's customisation", () => {
  const pref = videoPreference({ mode: "append", content: "结尾停在她的眼睛上" });
  const [p] = m.preparedRowPrompts([row()], { visual: " 冷色雨夜 ", image: true, video: pref });
  assert.equal(p.rowId, "shot-1");
  assert.deepEqual(p.imagePromptTemplateVariables, {
    项目视觉: " 冷色雨夜 ",
    首帧构图: "雨夜书店门口，林夏推门",
    表演起始状态: "站在门口，手扶门框",
    负面要求: "不要字幕",
  });
  assert.equal(p.videoPromptTemplateVariables.运动与结尾, "门被推开，风铃晃动");
  assert.equal(p.videoPromptTemplateVariables.执行优先级, "红围巾");
  assert.ok(p.videoMotionPrompt.startsWith("【项目视觉】\n冷色雨夜\n\n【镜头意图】\n交代来意"), p.videoMotionPrompt);
  assert.ok(p.videoMotionPrompt.includes("【台词与声音】\n台词：有人吗？"), p.videoMotionPrompt);
  assert.ok(p.videoMotionPrompt.endsWith("【负面要求】\n不要字幕\n\n【用户个性化创作要求】\n结尾停在她的眼睛上"), p.videoMotionPrompt);

  // The row as the preparation leaves it is rendered again from the motion
  // it was rendered from, never from its rendered text: the same text, or
  // the settings' new customisation over the same motion.
  const stored = row({ videoMotionPrompt: p.videoMotionPrompt, videoPromptTemplateVariables: p.videoPromptTemplateVariables });
  const [again] = m.preparedRowPrompts([stored], { visual: "冷色雨夜", image: false, video: pref });
  assert.equal(again.videoMotionPrompt, p.videoMotionPrompt);
  const [rewritten] = m.preparedRowPrompts([stored], { visual: "冷色雨夜", image: false, video: videoPreference({ mode: "rewrite", content: "只拍：{{运动与结尾}}" }) });
  assert.equal(rewritten.videoMotionPrompt, "只拍：门被推开，风铃晃动");
});

test("a row with nothing to compose or move from gets no prompts, and an empty first-frame prompt takes the plot as the preparation does", () => {
  const pref = videoPreference();
  const cases = [
    // [row, image vars' composition or null, clip text or null]
    [row(), "雨夜书店门口，林夏推门", "render"],
    [row({ imageGenerationPrompt: "  " }), "林夏推门进店", "render"],
    [row({ imageGenerationPrompt: "", plotDescription: "" }), null, "render"],
    [row({ videoMotionPrompt: "", motion: "" }), "雨夜书店门口，林夏推门", null],
    [row({ videoMotionPrompt: "", motion: "镜头跟随" }), "雨夜书店门口，林夏推门", "render"],
  ];
  for (const [r, composition, clip] of cases) {
    const [p] = m.preparedRowPrompts([r], { visual: "", image: true, video: pref });
    assert.equal(p?.imagePromptTemplateVariables?.首帧构图 ?? null, composition, JSON.stringify(r));
    assert.equal(p?.videoMotionPrompt === undefined ? null : "render", clip, JSON.stringify(r));
  }
  assert.deepEqual(m.preparedRowPrompts([row({ imageGenerationPrompt: "", plotDescription: "", videoMotionPrompt: "" })], { visual: "", image: true, video: pref }), []);
  // Without the video template nothing is rendered; without image nodes no
  // first-frame variables are written.
  const [only] = m.preparedRowPrompts([row()], { visual: "", image: false, video: null });
  assert.equal(only, undefined);
});

const doc = (extra = {}) =>
  JSON.stringify({
    schemaVersion: 1,
    presetId: "sp1",
    title: "冷色雨夜",
    prompt: "冷色调，雨夜，胶片颗粒",
    negativePrompt: "卡通",
    assets: [],
    source: "user",
    revision: 3,
    ...extra,
  });
const asset = (extra) => ({ id: extra.title, provider: "local", status: "validated", baseModels: [], triggerWords: [], promptFragment: "", ...extra });

test("a style is worked out for the chosen model as the executor does: the block, the assets left out in its words, and a strict style refused", () => {
  const cases = [
    { name: "prompt and negative", assets: [], status: "ready", block: "冷色调，雨夜，胶片颗粒\n【全局负面 Prompt】\n卡通", reasons: [] },
    {
      name: "prompt assets applied, a switched-off one skipped",
      assets: [
        asset({ kind: "prompt", title: "颗粒", promptFragment: " 35mm 颗粒 ", triggerWords: [" film ", " "] }),
        asset({ kind: "lora", title: "关掉的", enabled: false, status: "draft" }),
        asset({ kind: "template", title: "大写也算", baseModels: [" IMG-1 "], promptFragment: "模板片段" }),
      ],
      status: "ready",
      block: "冷色调，雨夜，胶片颗粒\n【全局负面 Prompt】\n卡通\n35mm 颗粒\nfilm\n模板片段",
      reasons: [],
    },
    {
      name: "assets the model cannot take",
      assets: [
        asset({ kind: "lora", title: "雨夜LoRA", sourceId: "x" }),
        asset({ kind: "prompt", title: "草稿", status: "draft" }),
        asset({ kind: "prompt", title: "坏了", status: "unavailable" }),
        asset({ kind: "template", title: "别家", baseModels: ["sdxl", "flux"] }),
        asset({ kind: "reference", title: "参考组", referenceUrls: ["https://x/1.png"] }),
      ],
      status: "degraded",
      block: "冷色调，雨夜，胶片颗粒\n【全局负面 Prompt】\n卡通",
      reasons: ["雨夜LoRA：当前 openai 协议未启用 LoRA 适配器", "草稿：资产尚未验证", "坏了：资产当前不可用", "别家：仅兼容 sdxl、flux", "参考组：项目参考图自动注入适配器尚未启用"],
    },
  ];
  for (const c of cases) {
    const e = m.styleExecution(m.styleDocumentOf(doc({ assets: c.assets })), "img-1", "openai");
    assert.deepEqual(e, { prompt: c.block, status: c.status, reasons: c.reasons }, c.name);
    assert.equal(m.styleRefusal(e), "", c.name);
  }
  const strict = m.styleExecution(m.styleDocumentOf(doc({ executionPolicy: "strict-assets", assets: [asset({ kind: "lora", title: "雨夜LoRA", sourceId: "x" })] })), "img-1", "");
  assert.equal(strict.status, "blocked");
  assert.equal(m.styleRefusal(strict), "当前图片模型无法完整执行项目画风：雨夜LoRA：当前 图片 协议未启用 LoRA 适配器。请切换图片模型，或在项目设置中停用对应画风资产");
  assert.equal(m.projectStyleText(doc()), "冷色调，雨夜，胶片颗粒");
  assert.equal(m.projectStyleText(doc({ prompt: " " })), "冷色雨夜");
  assert.equal(m.projectStyleText(""), "");
  assert.equal(m.projectStyleText("{not json"), "");
});

const imageChoice = () =>
  m.modelChoices(
    { channels: [{ id: "ch", name: "Ch", baseUrl: "http://x", apiFormat: "openai", models: ["img-1"], modelProfiles: [{ model: "img-1", capability: "image", capabilityConfig: { version: 1, image: {} } }] }] },
    undefined,
  )[0];

test("an image of a project's canvas carries the style's snapshot, its plan and the block at the prompt's end; the template's keys pass through", () => {
  const style = { stylePresetId: "sp1", styleProfileJson: ` ${doc()} ` };
  const parts = {
    taskType: "zadavu_image",
    mode: "image",
    config: {},
    metadata: { promptTemplateOperation: "storyboard_first_frame", promptTemplateVariables: { 首帧构图: "门口" } },
  };
  const body = m.taskRequest({ canvasId: "c1", nodeId: "n1", operationId: "op-12345678", choice: imageChoice(), prompt: "门口", values: {}, parts, style });
  const block = "冷色调，雨夜，胶片颗粒\n【全局负面 Prompt】\n卡通";
  assert.equal(body.prompt, `门口\n\n【项目画风执行规范】\n${block}`);
  assert.equal(body.input.prompt, body.prompt);
  const md = body.input.metadata;
  assert.equal(md.styleProfileJson, doc());
  assert.deepEqual(md.styleExecutionPlan, {
    schemaVersion: 1,
    profilePresetId: "sp1",
    profileRevision: 3,
    mode: "image",
    model: "img-1",
    interfaceType: "openai",
    status: "ready",
    prompt: block,
  });
  assert.equal(md.promptTemplateOperation, "storyboard_first_frame");
  assert.deepEqual(md.promptTemplateVariables, { 首帧构图: "门口" });
  assert.equal(md.source, "zadavu");
  // The block already at the end is not added twice.
  assert.equal(m.styledPrompt(body.prompt, block), body.prompt);

  // Without a style, and for a text request, the request is as before.
  const plain = m.taskRequest({ canvasId: "c1", nodeId: "n1", operationId: "op-12345678", choice: imageChoice(), prompt: "门口", values: {}, parts, style: { stylePresetId: "", styleProfileJson: "" } });
  assert.equal(plain.prompt, "门口");
  assert.equal(plain.input.metadata.styleProfileJson, undefined);
  const text = m.taskRequest({ canvasId: "c1", nodeId: "n1", operationId: "op-12345678", choice: imageChoice(), prompt: "门口", values: {}, parts: { ...parts, mode: "text", taskType: "zadavu_text" }, style });
  assert.equal(text.prompt, "门口");
  assert.equal(m.choiceStyleExecution(imageChoice(), null), null);
  assert.equal(m.choiceStyleExecution(imageChoice(), style).status, "ready");
});
