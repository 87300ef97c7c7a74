// The drama steps' shared rules, bundled from the TypeScript sources with
// the build's own esbuild, without a browser or a program: the task
// request of each prompt operation, the cards of a checked answer, the
// candidates of an extraction, the storyboard plan's contract check and its mapping onto a
// chapter's shots, the page's rendering of a template, and a task followed
// to its answer against a fake of the task routes.
import assert from "node:assert/strict";
import { after, before, mock, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

let m;
before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/drama/promptTasks"; export * from "./src/drama/storyboardPlan"; export * from "./src/drama/chapterAssets"; export * from "./src/drama/promptRender"; export * from "./src/drama/dramaTasks"; export * from "./src/drama/storyboardRules"; export { modelChoices } from "./src/canvas/generation"; export { untilEnded } from "./src/taskFollow"; export { environmentManager } from "@tanstack/query-core"; export { queryClient } from "./src/serverData";`,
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
  // The page's reads run in a browser: a followed task is read again on
  // its timer, which the query library keeps off where no window is.
  m.environmentManager.setIsServer(() => false);
});
after(() => m.queryClient.clear());

const textChoice = () =>
  m.modelChoices({ channels: [{ id: "ch", name: "Ch", baseUrl: "http://x", apiFormat: "openai", models: ["t"], modelProfiles: [{ model: "t", capability: "text" }] }] }, undefined)[0];
const imageChoice = () =>
  m.modelChoices(
    {
      channels: [
        {
          id: "ch",
          name: "Ch",
          baseUrl: "http://x",
          apiFormat: "openai",
          models: ["i"],
          modelProfiles: [{ model: "i", capability: "image", capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1", "16:9"] } } } }],
        },
      ],
    },
    undefined,
  )[0];

const project = { id: "p1", name: "雨夜书店" };
const chapter = { id: "u1", title: "第一章", sourceText: "林夏走进书店。" };

test("each operation's request names the operation, carries its variables and protected keys as texts, and keeps its own scope and source", () => {
  const text = textChoice();
  const cases = [
    {
      body: m.outlineTaskRequest({
        choice: text,
        story: "故事",
        settings: { chapterCount: 3, structure: "三幕", wordsPerChapter: 800, viewpoint: "第三人称", tone: "温情", castSize: "3", chapterLength: "短" },
        operationId: "op-outline-1",
      }),
      operation: "short_drama_outline",
      projectId: "",
      metadata: {},
      variables: { 章节数量: "3", 叙事结构: "三幕", 每章字数: "800", 叙事视角: "第三人称", 整体基调: "温情", 角色规模: "3", 章节篇幅: "短", 用户故事: "故事" },
    },
    {
      body: m.chapterAssetsTaskRequest({ choice: text, project, chapter, style: "水墨", operationId: "op-assets-1" }),
      operation: "chapter_assets_extract",
      projectId: "p1",
      metadata: { domainProjectId: "p1", chapterId: "u1", operation: "chapter_character_breakdown" },
      variables: { 项目名称: "雨夜书店", 章节名称: "第一章", 项目画风: "水墨", 章节正文: "林夏走进书店。" },
    },
    {
      body: m.chapterAssetsTaskRequest({ choice: text, project, chapter, style: "", charactersOnly: true, operationId: "op-assets-2" }),
      operation: "character_extract",
      projectId: "p1",
      metadata: { domainProjectId: "p1", chapterId: "u1", operation: "chapter_character_breakdown" },
      variables: { 项目名称: "雨夜书店", 章节名称: "第一章", 项目画风: "", 章节正文: "林夏走进书店。" },
    },
    {
      body: m.skillDraftTaskRequest({ choice: text, idea: "想法", operationId: "op-skill-1" }),
      operation: "skill_draft",
      projectId: "",
      metadata: {},
      variables: { 用户想法: "想法" },
    },
  ];
  for (const c of cases) {
    const { metadata } = c.body.input;
    assert.equal(c.body.type, "zadavu_text", c.operation);
    assert.equal(c.body.input.mode, "text");
    assert.equal(c.body.projectId, c.projectId, c.operation);
    assert.ok(c.body.prompt.trim() !== "" && c.body.prompt === c.body.input.prompt, c.operation);
    assert.deepEqual(c.body.input.config, { model: "t", channelId: "ch", apiFormat: "openai" });
    const { promptTemplateOperation, promptTemplateVariables, clientOperationId, ...rest } = metadata;
    assert.equal(promptTemplateOperation, c.operation);
    assert.deepEqual(promptTemplateVariables, c.variables, c.operation);
    assert.match(clientOperationId, /^op-/);
    assert.deepEqual(rest, c.metadata, c.operation);
  }

  const plan = {
    choice: text,
    target: { kind: "chapter", project, chapter },
    plot: "剧情",
    style: "水墨",
    request: "快",
    characters: [{ assetId: "a1", name: "林夏", versionId: "v1", definition: { role: "主角" } }],
    canvasAssets: [],
    count: { count: 6 },
    duration: { allowed: [5, 10] },
  };
  const planned = m.storyboardPlanTaskRequest(plan);
  assert.equal(planned.projectId, "p1");
  assert.deepEqual(
    [planned.input.metadata.source, planned.input.metadata.domainProjectId, planned.input.metadata.chapterId],
    ["short-drama-chapter-storyboard", "p1", "u1"],
  );
  assert.deepEqual(planned.input.metadata.promptTemplateVariables, {
    项目名称: "雨夜书店",
    项目画风: "水墨",
    用户要求: "快",
    剧情: "剧情",
    画布资产: "（没有可引用的画布资产，assetRefs 返回空数组）",
    角色版本: '{"assetId":"a1","name":"林夏","versionId":"v1","definition":{"role":"主角"}}',
    单镜头时长规则: "每个镜头的 durationSeconds 只能取 5、10 秒之一。",
    镜头数量规则: "shots 数组必须恰好输出 6 个镜头。",
  });
  // The rules go with the task, so a page that finds it again checks its
  // answer by them.
  assert.deepEqual(planned.input.metadata.storyboardRules, { duration: { allowed: [5, 10] }, count: { count: 6 } });
  assert.deepEqual(m.storyboardRulesOf(planned.input.metadata), { duration: { allowed: [5, 10] }, count: { count: 6 } });
  assert.deepEqual(m.storyboardRulesOf({}), {});
  assert.deepEqual(m.storyboardRulesOf({ storyboardRules: "x" }), {});
  // The repair is made from the plan task as a page reads it back (its
  // metadata only), the same request every time: one key per plan.
  const stored = { id: "t-plan", projectId: "p1", type: "zadavu_text", prompt: planned.prompt, inputJson: JSON.stringify({ mode: "text", metadata: planned.input.metadata }) };
  const repair = m.storyboardRepairOfPlan(stored, "1. 太长", "{}");
  assert.deepEqual(repair, m.storyboardRepairOfPlan(stored, "1. 太长", "{}"));
  assert.equal(repair.prompt, "分镜修复：第一章");
  assert.deepEqual([repair.projectId, repair.type, repair.model], ["p1", "zadavu_text", "t"]);
  assert.deepEqual(repair.input.config, planned.input.config);
  assert.deepEqual(repair.input.metadata.storyboardRules, planned.input.metadata.storyboardRules);
  assert.equal(repair.input.metadata.promptTemplateOperation, "storyboard_repair");
  assert.equal(repair.input.metadata.source, "short-drama-chapter-storyboard");
  assert.deepEqual([repair.input.metadata.domainProjectId, repair.input.metadata.chapterId], ["p1", "u1"]);
  assert.equal(repair.input.metadata.clientOperationId, "storyboard-repair:t-plan");
  assert.equal(repair.input.metadata.repairOf, "t-plan");
  assert.deepEqual(repair.input.metadata.promptTemplateVariables, { ...planned.input.metadata.promptTemplateVariables, 校验错误: "1. 太长", 原始输出: "{}" });
  // A plan that kept no model goes to the page's; none at all, no repair.
  const bare = { ...stored, inputJson: JSON.stringify({ metadata: { promptTemplateOperation: "storyboard_plan" } }) };
  assert.equal(m.storyboardRepairOfPlan(bare, "1. 太长", "{}"), null);
  assert.equal(m.storyboardRepairOfPlan(bare, "1. 太长", "{}", text).model, "t");
  const canvas = m.storyboardPlanTaskRequest({ ...plan, target: { kind: "canvas", canvasId: "c1", projectName: "画布" }, count: {} });
  assert.equal(canvas.projectId, "c1");
  assert.equal(canvas.input.metadata.source, "zadavu");
  assert.equal(canvas.input.metadata.chapterId, undefined);
  assert.equal(canvas.input.metadata.promptTemplateVariables.镜头数量规则, "shots 数组输出 1 到 200 个镜头，按剧情需要决定数量。");
  assert.equal(m.durationRuleText({ min: 3, max: 90 }), "每个镜头的 durationSeconds 取 3 到 60 之间的整数秒。");

  const image = imageChoice();
  const turnaround = m.turnaroundTaskRequest({
    choice: image,
    project,
    character: { assetId: "a1", name: "林夏", definition: { role: "主角", appearance: "黑发", voiceAge: "青年", props: ["红伞", "钥匙"] } },
    style: "水墨",
    values: { ratio: "16:9", size: "999x999" },
  });
  assert.equal(turnaround.type, "zadavu_image");
  assert.equal(turnaround.input.mode, "image");
  assert.deepEqual(turnaround.input.config, { model: "i", channelId: "ch", apiFormat: "openai", size: "16:9" });
  const meta = turnaround.input.metadata;
  assert.deepEqual([meta.operation, meta.characterAssetId, meta.domainProjectId, meta.promptTemplateOperation], ["character_turnaround", "a1", "p1", "character_turnaround"]);
  assert.equal(meta.promptTemplateVariables.角色设定, "剧情定位：主角\n外貌：黑发\n随身道具：红伞、钥匙");
  // A first frame goes through the canvas road's own request with these keys.
  assert.deepEqual(m.promptMetadata("storyboard_first_frame", { 首帧构图: "门口" }), {
    promptTemplateOperation: "storyboard_first_frame",
    promptTemplateVariables: { 首帧构图: "门口" },
  });
});

const fullCard = (name, more = {}) => ({
  name,
  aliases: [],
  role: "主角",
  appearance: "黑发",
  clothing: "风衣",
  physique: "纤细",
  personality: "倔强",
  props: "",
  consistencyPrompt: "围巾",
  multiViewPrompt: "背面",
  voiceLanguage: "普通话",
  voiceAge: "青年",
  voiceTimbre: "清亮",
  ...more,
});

test("an extraction's checked answer is read as cards with the contract's keys in order, their values as text", () => {
  const assets = m.chapterAssetsOf({
    characters: [fullCard("林夏"), fullCard("  ", { role: "无名" }), fullCard(" 陈默 ", { aliases: "小陈、 默默", props: ["红伞", "钥匙"], voiceAge: 25, role: null })],
    scenes: [{ name: " 书店 ", description: "窄", prompt: "书店内景" }],
  });
  assert.deepEqual(assets.characters.map((c) => c.name), ["林夏", "陈默"]);
  assert.deepEqual(Object.keys(assets.characters[0]), [...m.kCharacterCardKeys]);
  const card = assets.characters[1];
  assert.deepEqual([card.aliases, card.props, card.voiceAge, card.role], [["小陈", "默默"], "红伞、钥匙", "25", ""]);
  // A characters-only answer has no scenes or props.
  assert.deepEqual([assets.scenes.map((s) => s.name), assets.props], [["书店"], []]);
  // No checked value, or one of another shape, is nothing to read.
  for (const none of [null, "文本", [fullCard("林夏")], { scenes: [] }]) assert.equal(m.chapterAssetsOf(none), null, JSON.stringify(none));
});

test("an extraction proposes characters, scenes and props in order, and holds back a card the candidates' route would refuse", () => {
  const setting = ["appearance", "clothing", "physique", "personality", "consistencyPrompt", "multiViewPrompt"];
  const only = (n) => Object.fromEntries(setting.map((k, i) => [k, i < n ? "有" : ""]));
  const answer = {
    characters: [
      fullCard("林夏"),
      fullCard("三项", only(3)),
      fullCard("两项", only(2)),
      fullCard("无音色", { voiceTimbre: " " }),
      fullCard("无定位", { role: "" }),
    ],
    scenes: [{ name: "书店", description: "窄", prompt: "书店内景" }],
    props: [{ name: "红伞", description: "旧", prompt: "红伞" }],
  };
  const batch = m.candidateBatch(m.chapterAssetsOf(answer), "u1");
  assert.deepEqual(
    batch.candidates.map((c) => `${c.category}:${c.name}`),
    ["character:林夏", "character:三项", "environment:书店", "prop:红伞"],
  );
  assert.deepEqual(batch.candidates[2], { unitId: "u1", name: "书店", category: "environment", details: { description: "窄", prompt: "书店内景" } });
  assert.deepEqual(
    batch.thin.map((t) => [t.card.name, t.words]),
    [
      ["两项", "稳定设定只有 2 项，至少需要 3 项（外貌、服装、体型、性格、一致性提示、三视图提示）"],
      ["无音色", "缺少音色"],
      ["无定位", "缺少剧情定位"],
    ],
  );
  const body = m.candidatesApplyBody(batch.candidates, "t1");
  assert.equal(body.source, "chapter_character_extract");
  assert.equal(body.sourceTaskId, "t1");
  // The same answer always makes the same batch.
  assert.equal(JSON.stringify(m.candidateBatch(m.chapterAssetsOf(answer), "u1")), JSON.stringify(batch));
});

const shot = (more = {}) => ({
  title: "开门",
  description: "林夏推门",
  durationSeconds: 6,
  dialogue: "你来了。",
  characterIds: ["a1"],
  narrativeIntent: "交代",
  viewerPOV: "跟随林夏",
  performanceBlocking: "停步",
  shotSize: "中景",
  emotion: "克制",
  lightingAndAtmosphere: "暖光",
  audioEffects: "雨声",
  visualPrompt: "门口",
  videoPrompt: "转身",
  camera: "推近",
  motion: "转身",
  timeBeats: "0-2秒 走；2-4秒 停；4-6秒 回头",
  mustHave: ["脸", "伞", "门"],
  optionalDetails: [],
  continuityOut: "面向镜头",
  negativePrompt: "无水印",
  assetRefs: [],
  ...more,
});
// A plan as the server's check hands it on.
const answerOf = (shots, more = {}) => ({ title: "t", logline: "l", styleGuide: "写实", characters: [], locations: [], shots, ...more });

test("a plan is checked against the protected execution contract, each breach in words the repair is handed", () => {
  const nodes = [{ nodeId: "n1", title: "定妆" }];
  const refs = (n, at = {}) => Array.from({ length: n }, () => ({ nodeId: "n1", role: "character", priority: 50, ...at }));
  const cases = [
    ["a plan within every rule", [shot()], {}, []],
    ["dialogue at the limit of 6 s (30)", [shot({ dialogue: "字".repeat(30) + "，。 " })], {}, []],
    ["dialogue past it", [shot({ dialogue: "字".repeat(31) })], {}, ["第 1 个镜头的 dialogue 有 31 个字，6 秒镜头最多约 30 个字，请拆分或缩短"]],
    ["a short shot still speaks 24", [shot({ durationSeconds: 2, dialogue: "字".repeat(24) })], {}, []],
    ["and not 25", [shot({ durationSeconds: 2, dialogue: "字".repeat(25) })], {}, ["第 1 个镜头的 dialogue 有 25 个字，2 秒镜头最多约 24 个字，请拆分或缩短"]],
    ["three main characters", [shot({ characterIds: ["a", "b", "c"] })], {}, ["第 1 个镜头有 3 个主要角色，最多 2 个"]],
    ["four beats", [shot({ timeBeats: "甲；乙；丙\n丁" })], {}, ["第 1 个镜头的 timeBeats 有 4 个节拍，最多 3 个"]],
    ["beats as a list", [shot({ timeBeats: ["甲", "乙", "丙", "丁"] })], {}, ["第 1 个镜头的 timeBeats 有 4 个节拍，最多 3 个"]],
    ["four must-haves", [shot({ mustHave: ["1", "2", "3", "4"] })], {}, ["第 1 个镜头的 mustHave 有 4 项，最多 3 项"]],
    ["six references", [shot({ assetRefs: refs(6) })], { canvasAssets: nodes }, []],
    ["seven", [shot({ assetRefs: refs(7) })], { canvasAssets: nodes }, ["第 1 个镜头的 assetRefs 有 7 项，最多 6 项"]],
    ["an invented node", [shot({ assetRefs: [{ nodeId: "n9", role: "prop", priority: 1 }] })], { canvasAssets: nodes }, ["第 1 个镜头的 assetRefs 引用了当前画布资产中没有的 nodeId：n9"]],
    ["any node on a chapter", [shot({ assetRefs: refs(1) })], {}, ["第 1 个镜头的 assetRefs 引用了当前画布资产中没有的 nodeId：n1"]],
    ["a role outside the list", [shot({ assetRefs: refs(1, { role: "hero" }) })], { canvasAssets: nodes }, ["第 1 个镜头的 assetRefs 的 role 必须是 character、environment、wardrobe、prop、weapon、style、motion、audio 之一"]],
    ["a priority past 100", [shot({ assetRefs: refs(1, { priority: 101 }) })], { canvasAssets: nodes }, ["第 1 个镜头的 assetRefs 的 priority 必须是 0 到 100 的整数"]],
    ["61 seconds", [shot({ durationSeconds: 61 })], {}, ["第 1 个镜头的 durationSeconds 必须是 1 到 60 的整数秒"]],
    ["half a second", [shot({ durationSeconds: 5.5 })], {}, ["第 1 个镜头的 durationSeconds 必须是 1 到 60 的整数秒"]],
    ["seconds as digits", [shot({ durationSeconds: "5" })], {}, []],
    ["a length the model does not take", [shot({ durationSeconds: 6 })], { duration: { allowed: [5, 10] } }, ["第 1 个镜头的 durationSeconds 为 6，只能取 5、10 秒之一"]],
    ["outside the range", [shot({ durationSeconds: 12 })], { duration: { min: 3, max: 10 } }, ["第 1 个镜头的 durationSeconds 为 12，必须在 3 到 10 秒之间"]],
    ["no title", [shot({ title: " " })], {}, ["第 1 个镜头缺少 title 或 description"]],
    ["one shot short", [shot(), shot()], { count: { count: 3 } }, ["镜头数量为 2 个，本次要求恰好 3 个"]],
    ["none", [], {}, ["shots 数组至少要有 1 个镜头"]],
    ["not an object", [shot(), "x"], {}, ["shots 数组的每一项都必须是镜头对象"]],
  ];
  for (const [what, shots, ctx, want] of cases) {
    assert.deepEqual(m.checkStoryboardAnswer(answerOf(shots), ctx).problems, want, what);
  }
  assert.deepEqual(m.checkStoryboardAnswer(answerOf([shot()], { styleGuide: "风".repeat(120) })).problems, []);
  assert.deepEqual(m.checkStoryboardAnswer(answerOf([shot()], { styleGuide: "风".repeat(121) })).problems, ["styleGuide 有 121 个字，最多 120 个字"]);
  assert.deepEqual(m.checkStoryboardAnswer(null).problems, ["分镜规划返回内容不符合受保护 JSON 契约：模型返回的不是 JSON"]);
  assert.deepEqual(m.checkStoryboardAnswer([1]).problems, ["分镜结果必须是一个包含 shots 数组的 JSON 对象"]);
  const second = m.checkStoryboardAnswer(answerOf([shot(), shot({ mustHave: ["1", "2", "3", "4"], characterIds: ["a", "b", "c"] })]));
  assert.equal(m.repairWords(second.problems), "1. 第 2 个镜头有 3 个主要角色，最多 2 个\n2. 第 2 个镜头的 mustHave 有 4 项，最多 3 项");
});

test("a plan maps onto a chapter's shots the same way every time, naming the characters' current versions", () => {
  const characters = [
    { assetId: "a1", name: "林夏", versionId: "v1", definition: {} },
    { assetId: "a2", name: "Chen Mo", versionId: "v2", definition: {} },
  ];
  const { plan } = m.checkStoryboardAnswer(answerOf([shot({ characterIds: ["a1", " chen mo ", "路人", "a1"] }), shot({ title: "二", durationSeconds: 10 })]));
  const shots = m.chapterShotInputs(plan, characters);
  assert.deepEqual(shots[0], {
    title: "开门",
    description: "林夏推门",
    durationMs: 6000,
    revision: {
      plotDescription: "林夏推门",
      action: "停步",
      dialogue: "你来了。",
      shotSize: "中景",
      cameraAngle: "跟随林夏",
      cameraMovement: "推近",
      durationMs: 6000,
      imagePrompt: "门口",
      videoPrompt: "转身",
      negativePrompt: "无水印",
      continuityNotes: "面向镜头",
      actionBeats: [{ schemaKey: "storyboard-plan/v3", shot: plan.shots[0] }],
    },
    assetVersionIds: ["v1", "v2"],
  });
  assert.equal(shots[1].durationMs, 10000);
  // Read again from the same answer, the request is byte for byte the same.
  const again = m.chapterShotInputs(m.checkStoryboardAnswer(answerOf([shot({ characterIds: ["a1", " chen mo ", "路人", "a1"] }), shot({ title: "二", durationSeconds: 10 })])).plan, characters);
  assert.equal(JSON.stringify(again), JSON.stringify(shots));
  // The revision's beats give the plan's shot back.
  assert.deepEqual(m.planShotOfRevision(JSON.stringify(shots[0].revision.actionBeats)), plan.shots[0]);
  assert.equal(m.planShotOfRevision("[]"), null);
  assert.equal(m.planShotOfRevision("不是 JSON"), null);
  const many = Array.from({ length: 8 }, (_, i) => ({ assetId: `x${i}`, name: `n${i}`, versionId: `w${i}`, definition: {} }));
  assert.deepEqual(m.shotInput({ ...plan.shots[0], characterIds: many.map((c) => c.assetId) }, many).assetVersionIds, ["w0", "w1", "w2", "w3", "w4", "w5"]);
});

test("the page renders a template as the server compiles it: active or built-in text, the user's append or rewrite, trimmed values in order", () => {
  const definition = {
    operation: "storyboard_video",
    variables: [
      { label: "项目视觉", placeholder: "{{项目视觉}}" },
      { label: "声音", placeholder: "{{声音}}" },
    ],
  };
  const row = (template, customization, defaultContent = "默认：{{项目视觉}}") => ({ definition, template, customization, defaultContent });
  const vars = { 项目视觉: "  水墨  ", 声音: "雨声" };
  const cases = [
    [row({ content: "【项目视觉】\n{{项目视觉}}\n\n【台词与声音】\n{{声音}}" }), "【项目视觉】\n水墨\n\n【台词与声音】\n雨声"],
    [row(null), "默认：水墨"],
    [row({ content: "{{项目视觉}}" }, { mode: "append", content: "结尾停一秒，{{声音}}" }), "水墨\n\n【用户个性化创作要求】\n结尾停一秒，雨声"],
    [row({ content: "{{项目视觉}}" }, { mode: "rewrite", content: "只要{{声音}}" }), "只要雨声"],
    [row({ content: " {{项目视觉}} " }, { mode: "inherit", content: "" }), "水墨"],
    [row({ content: "{{声音}}|{{项目视觉}}|{{其他}}" }), "雨声|水墨|{{其他}}"],
  ];
  for (const [r, want] of cases) assert.equal(m.renderPromptTemplate(r, vars), want);
  // A value holding a later placeholder is filled again, as the server does.
  assert.equal(m.renderPromptTemplate(row({ content: "{{项目视觉}}" }), { 项目视觉: "见{{声音}}", 声音: "雨" }), "见雨");
  assert.equal(m.renderPromptTemplate(row({ content: "{{项目视觉}}{{声音}}" }), {}), "");
  // A look left empty takes its section with it when asked, wherever it
  // stands; inside other words it is only left blank.
  const sections = "【项目视觉】\n{{项目视觉}}\n\n【台词与声音】\n{{声音}}";
  const noLook = { 项目视觉: "  ", 声音: "雨声" };
  assert.equal(m.renderPromptTemplate(row({ content: sections }), noLook, ["项目视觉"]), "【台词与声音】\n雨声");
  assert.equal(m.renderPromptTemplate(row({ content: "【台词与声音】\n{{声音}}\n\n【项目视觉】\n{{项目视觉}}" }), noLook, ["项目视觉"]), "【台词与声音】\n雨声");
  assert.equal(m.renderPromptTemplate(row({ content: "画风：{{项目视觉}}。{{声音}}" }), noLook, ["项目视觉"]), "画风：。雨声");
  assert.equal(m.renderPromptTemplate(row({ content: sections }), noLook), "【项目视觉】\n\n\n【台词与声音】\n雨声");
  assert.equal(m.renderPromptTemplate(row({ content: sections }), vars, ["项目视觉"]), "【项目视觉】\n水墨\n\n【台词与声音】\n雨声");
  assert.equal(m.preferenceOf([row(null)], "storyboard_video").definition.operation, "storyboard_video");
  assert.equal(m.preferenceOf([row(null)], "skill_draft"), null);

  const variables = m.videoVariables({ ...shot(), mustHave: ["脸", " ", "伞"] }, "写实");
  assert.deepEqual(variables, {
    项目视觉: "写实",
    镜头意图: "交代",
    首帧构图: "门口",
    表演与调度: "停步",
    摄影机: "推近",
    时间节拍: "0-2秒 走；2-4秒 停；4-6秒 回头",
    运动与结尾: "转身",
    声音: "台词：你来了。\n音效：雨声",
    执行优先级: "脸；伞",
    负面要求: "无水印",
  });
  // A script row's own keys take the place of the plan's.
  const rowVars = m.firstFrameVariables({ imageGenerationPrompt: "行首帧", visualPrompt: "计划首帧", performanceBlocking: "坐着" }, "写实");
  assert.deepEqual(rowVars, { 项目视觉: "写实", 首帧构图: "行首帧", 表演起始状态: "坐着", 负面要求: "" });
});

test("a task is followed to its last state and its answer read; a failure carries the system's words", async () => {
  const calls = [];
  let reads = 0;
  const views = {
    t1: () => ({ id: "t1", type: "zadavu_text", status: ++reads < 3 ? "running" : "succeeded", stage: "", progress: 50, outcome: reads === 3 ? { phase: "fetching" } : { phase: "ready" } }),
    t2: () => ({ id: "t2", type: "zadavu_text", status: "failed", stage: "生成失败", progress: 0, error: "章节资产提取结果必须包含 characters、scenes 和 props 数组" }),
    t3: () => ({ id: "t3", type: "zadavu_text", status: "failed", stage: "生成失败", progress: 0, error: "provider_timeout" }),
  };
  const deltas = {
    t1: { finalText: "最终文本", textDraft: "草稿", deltas: [{ content: "片" }] },
    t2: { deltas: [{ content: "半" }, { content: "截" }] },
  };
  const answer = (data) => ({ ok: true, status: 200, text: async () => JSON.stringify({ code: 0, data }) });
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url, init = {}) => {
    calls.push(`${init.method ?? "GET"} ${url}`);
    const path = String(url);
    if (path === "/api/tasks" && init.method === "POST") return answer(views[JSON.parse(init.body).input.metadata.clientOperationId]());
    const id = path.split("/")[3];
    if (path.endsWith("/text-deltas?after=0")) return answer(deltas[id] ?? {});
    return answer(views[id]());
  };
  try {
    const seen = [];
    const body = (op) => ({ type: "zadavu_text", input: { metadata: { clientOperationId: op } } });
    const result = await m.runPromptTask(body("t1"), { onUpdate: (t) => seen.push(t.status) });
    // Running, running, succeeded while its result is fetched, then ready.
    assert.deepEqual(seen, ["running", "running", "succeeded", "succeeded"]);
    assert.equal(result.text, "最终文本");
    assert.equal(await m.taskAnswerText("t2"), "半截");
    await assert.rejects(m.runPromptTask(body("t2")), (e) => {
      assert.ok(e instanceof m.PromptTaskError);
      assert.equal(e.message, "章节资产提取结果必须包含 characters、scenes 和 props 数组");
      assert.equal(e.task.id, "t2");
      return true;
    });
    await assert.rejects(m.runPromptTask(body("t3")), (e) => e.message === "生成失败，请重试");
    const abort = new AbortController();
    reads = -1000;
    const waiting = m.untilEnded("t1", { signal: abort.signal });
    setTimeout(() => abort.abort(), 5);
    await assert.rejects(waiting, (e) => e.name === "AbortError");
    assert.ok(calls.includes("POST /api/tasks"));
  } finally {
    globalThis.fetch = realFetch;
    mock.reset();
  }
});

test("the shot count and lengths the user sets become the plan's rules, or say what is wrong with them", () => {
  const d = (over) => ({ ...m.kDefaultRules, ...over });
  const cases = [
    [d({}), { duration: { min: 1, max: 60 } }, ""],
    [d({ count: " 6 " }), { count: { count: 6 }, duration: { min: 1, max: 60 } }, ""],
    [d({ min: "3", max: "8" }), { duration: { min: 3, max: 8 } }, ""],
    [d({ durationMode: "allowed", allowed: "10，5、5 " }), { duration: { allowed: [5, 10] } }, ""],
    [d({ count: "0" }), null, "镜头数量必须是 1 到 200 的整数"],
    [d({ count: "201" }), null, "镜头数量必须是 1 到 200 的整数"],
    [d({ count: "2.5" }), null, "镜头数量必须是 1 到 200 的整数"],
    [d({ min: "9", max: "8" }), null, "镜头时长必须是 1 到 60 的整数秒，最短不能超过最长"],
    [d({ max: "61" }), null, "镜头时长必须是 1 到 60 的整数秒，最短不能超过最长"],
    [d({ durationMode: "allowed", allowed: "5、七" }), null, "可选时长要写 1 到 60 的整数秒，用顿号或逗号隔开"],
    [d({ durationMode: "allowed", allowed: " " }), null, "可选时长要写 1 到 60 的整数秒，用顿号或逗号隔开"],
  ];
  for (const [draft, rules, problem] of cases) {
    const got = m.rulesOf(draft);
    assert.equal(got.problem, problem, JSON.stringify(draft));
    if (rules) assert.deepEqual(got.rules, rules, JSON.stringify(draft));
  }
  // The words the model is told and the check agree on the same rules.
  const { rules } = m.rulesOf(d({ count: "3", durationMode: "allowed", allowed: "5、10" }));
  assert.equal(m.countRuleText(rules.count), "shots 数组必须恰好输出 3 个镜头。");
  assert.equal(m.durationRuleText(rules.duration), "每个镜头的 durationSeconds 只能取 5、10 秒之一。");
});
