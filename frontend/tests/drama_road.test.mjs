// The drama steps' shared road against the real program, without a
// browser: the page's own modules (src/drama, bundled with the build's
// esbuild) build each prompt operation's task, start it through POST
// "/tasks", follow it and read its answer through the task routes, and
// write its result through the project routes, with a loopback text and
// image model that answers by the contract it is sent (and, scripted,
// against it). What the model received is read back from the fake.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { kTokenHeader, startHarness, until } from "./harness.mjs";

let m;
let fake;
let clips;
let harness;

const kVideoProfile = {
  model: "drama-video",
  displayName: "Drama Video",
  capability: "video",
  capabilityConfig: {
    version: 1,
    video: {
      operations: ["text_to_video", "image_to_video"],
      defaultOperation: "text_to_video",
      references: { minImages: 0, maxImages: 1, maxVideos: 0, maxAudios: 0 },
      duration: { selection: "enum", values: [5, 10], default: 5 },
      ratios: ["16:9"],
      defaultRatio: "16:9",
    },
  },
};

// The page's calls go to "/api/..." of its own origin; here that is the
// harness's bridge, with its token, whichever program runs now.
const realFetch = globalThis.fetch;
globalThis.fetch = (url, init = {}) => {
  if (typeof url === "string" && url.startsWith("/")) {
    const headers = { ...(init.headers ?? {}), [kTokenHeader]: harness.token };
    return realFetch(harness.url + url, { ...init, headers });
  }
  return realFetch(url, init);
};

before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/drama/promptTasks"; export * from "./src/drama/taskAnswer"; export { outlineOfAnswer } from "./src/projects/storyOutline"; export { draftOfAnswer } from "./src/skills/skillDraft.ts"; export * from "./src/drama/storyboardPlan"; export * from "./src/drama/chapterAssets"; export * from "./src/drama/promptRender"; export * from "./src/drama/dramaTasks"; export * from "./src/drama/dramaApi"; export { modelChoices, taskRequest } from "./src/canvas/generation"; export { projects } from "./src/projects/projectApi"; export { environmentManager } from "@tanstack/query-core"; export { queryClient } from "./src/serverData";`,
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
  // From a file, so a failure's stack names lines of the bundle.
  const dir = mkdtempSync(join(tmpdir(), "zx-drama-road-"));
  after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, "drama.mjs"), out.outputFiles[0].text);
  m = await import(join(dir, "drama.mjs"));
  // The page's reads run in a browser: a followed task is read again on
  // its timer, which the query library keeps off where no window is.
  m.environmentManager.setIsServer(() => false);
  fake = await startFakeDramaModel();
  clips = await startMediaProvider(makeMedia(dir));
  harness = await startHarness();
  await saveDramaChannel(harness, fake, [
    { id: "clips", name: "Clips", enabled: true, baseUrl: clips.url, apiKey: "sk-clips", apiFormat: "openai", models: [kVideoProfile.model], modelProfiles: [kVideoProfile] },
  ]);
});
// What the page's client keeps is let go with the file, so no timer of
// its holds the process open.
after(() => m?.queryClient.clear());
after(async () => {
  await harness?.stop();
  await fake?.close();
  await clips?.close();
});

async function api(method, path, body) {
  const r = await harness.api(method, path, body);
  assert.ok(r.status === 200, `${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body.data;
}

async function choices() {
  const config = await api("GET", "/workspace/model-config");
  const all = m.modelChoices(config.config ?? config, undefined);
  return { text: all.find((c) => c.kind === "text"), image: all.find((c) => c.kind === "image"), video: all.find((c) => c.kind === "video") };
}

const kStory = [
  "雨夜，林夏撑着红伞走进即将关门的旧书店，发现柜台上放着一把陌生的铜钥匙。",
  "陈默是书店的常客，他说这把铜钥匙能打开书店后门的地下室，那里藏着他祖父的手稿。",
  "两人在地下室找到手稿，却发现最后一页被人撕走，林夏决定留下来查清真相。",
].join("\n\n");

const kSettings = {
  chapterCount: 3,
  structure: "三幕式",
  wordsPerChapter: 800,
  viewpoint: "第三人称",
  tone: "悬疑温情",
  castSize: "2 到 3 人",
  chapterLength: "短",
};

let project;
let chapters;

test("a story of three paragraphs becomes a project of three chapters, the outline's contract reaching the model", async () => {
  const { text } = await choices();
  assert.ok(text, "the channel's text model is offered");
  const body = m.outlineTaskRequest({ choice: text, story: kStory, settings: kSettings });
  assert.equal(body.type, "zadavu_text");
  assert.equal(body.input.metadata.promptTemplateOperation, "short_drama_outline");
  assert.equal(body.input.metadata.promptTemplateVariables.用户故事, kStory);
  const { task } = await m.runPromptTask(body);
  assert.equal(task.status, "succeeded");
  const outline = m.outlineOfAnswer((await m.taskAnswer(task.id)).checked);
  assert.equal(outline.chapters.length, 3);
  const [sent] = fake.requestsFor("short_drama_outline");
  assert.ok(sent.prompt.includes("【用户故事】\n" + kStory), sent.prompt);
  assert.ok(sent.prompt.includes("服务端固定 JSON Schema short-drama-outline/v1（不可由运营模板或用户定制覆盖）："));
  assert.ok(sent.prompt.includes("只输出一个 JSON 对象，不要输出 markdown 代码块或其他文字。"));
  // The settings filled the template's placeholders.
  assert.ok(sent.prompt.includes("三幕式") && sent.prompt.includes("悬疑温情"), sent.prompt);
  assert.ok(!/\{\{[^}]+\}\}/.test(sent.prompt), "no placeholder left");

  project = (await api("POST", "/projects", { name: outline.title + "（测试）", description: outline.synopsis })).project;
  const units = (await api("POST", `/projects/${project.id}/units/import`, { units: outline.chapters.map((c) => ({ kind: "chapter", title: c.title, sourceText: c.content })) })).units;
  assert.equal(units.length, 3);
  chapters = [];
  for (const u of units) chapters.push((await api("GET", `/projects/${project.id}/units/${u.id}`)).unit);
  assert.ok(chapters[0].sourceText.includes("铜钥匙"));
});

test("an outline that breaks its contract fails the task in the check's own words", async () => {
  const { text } = await choices();
  fake.answerOnce("short_drama_outline", "no-synopsis");
  await assert.rejects(
    m.runPromptTask(m.outlineTaskRequest({ choice: text, story: kStory, settings: kSettings })),
    (e) => e instanceof m.PromptTaskError && e.message === "短剧大纲缺少 synopsis" && e.task.status === "failed",
  );
});

// The chapter's first workflow step of `key`.
async function stepOf(unitId, key) {
  const detail = await api("GET", `/projects/${project.id}`);
  for (const w of detail.workflows ?? []) {
    if (w.instance.unitId !== unitId) continue;
    const step = w.steps.find((s) => s.stepKey === key);
    if (step) return step;
  }
  return null;
}
const revisionOf = async () => (await api("GET", `/projects/${project.id}/core`)).project.revision;
// Moves the chapter's step to running and completes it; the refusal's
// words when refused.
async function completeStep(unitId, key) {
  const move = async (status) => {
    const step = await stepOf(unitId, key);
    const r = await harness.api("PATCH", `/projects/${project.id}/workflow-steps/${step.id}`, { status, revision: await revisionOf() });
    return r.status === 200 ? "" : r.body.msg;
  };
  const now = (await stepOf(unitId, key)).status;
  if (now === "pending") assert.equal(await move("ready"), "");
  if (now === "pending" || now === "ready") assert.equal(await move("running"), "");
  return move("completed");
}

const chapterOf = (i) => ({ id: chapters[i].id, title: chapters[i].title, sourceText: chapters[i].sourceText });
const projectRef = () => ({ id: project.id, name: project.name });

test("a chapter's extraction is a chapter task, applied once as candidates; one dismissed, the rest confirmed, the stage completes", async () => {
  const { text } = await choices();
  const body = m.chapterAssetsTaskRequest({ choice: text, project: projectRef(), chapter: chapterOf(0), style: "写实电影感" });
  assert.equal(body.projectId, project.id);
  assert.deepEqual(
    [body.input.metadata.domainProjectId, body.input.metadata.chapterId, body.input.metadata.operation],
    [project.id, chapters[0].id, "chapter_character_breakdown"],
  );
  const { task } = await m.runPromptTask(body);
  const [sent] = fake.requestsFor("chapter_assets_extract");
  assert.ok(sent.prompt.includes(`【任务】\n从短剧项目《${project.name}》的章节“${chapters[0].title}”提取角色、场景和道具。`), sent.prompt);
  assert.ok(sent.prompt.includes("【项目画风】\n写实电影感"));
  assert.ok(sent.prompt.includes("【章节正文】\n" + chapters[0].sourceText));
  assert.ok(sent.prompt.includes("服务端固定 JSON Schema chapter-assets/v1"));
  // The chapter lists its own task with the operation it ran.
  const view = await api("GET", `/tasks?projectId=${project.id}&pageSize=100`);
  const summary = view.find((t) => t.id === task.id);
  assert.deepEqual(summary.clientContext, { domainProjectId: project.id, chapterId: chapters[0].id, chapterOperation: "characters" });
  const workspace = await api("GET", `/projects/${project.id}/units/${chapters[0].id}/workspace`);
  assert.ok((workspace.tasks ?? []).some((t) => t.id === task.id), JSON.stringify(workspace.tasks));

  const batch = m.candidateBatch(m.chapterAssetsOf((await m.taskAnswer(task.id)).checked), chapters[0].id);
  assert.deepEqual(batch.thin, []);
  assert.deepEqual(
    batch.candidates.map((c) => `${c.category}:${c.name}`),
    ["character:林夏", "environment:旧书店", "prop:红伞", "prop:铜钥匙"],
  );
  const applyBody = m.candidatesApplyBody(batch.candidates, task.id);
  const stored = await m.dramaApi.applyAssetCandidates(project.id, applyBody);
  assert.equal(stored.length, 4);
  assert.deepEqual(await m.projects.receipts(project.id, [task.id]), [{ taskId: task.id, op: "project.chapter.characters.apply", kind: "characters", applied: true }]);
  // The same apply again is the first one's answer; other content is refused.
  const again = await m.dramaApi.applyAssetCandidates(project.id, applyBody);
  assert.deepEqual(again.map((c) => c.id), stored.map((c) => c.id));
  await assert.rejects(m.dramaApi.applyAssetCandidates(project.id, m.candidatesApplyBody(batch.candidates.slice(1), task.id)), (e) => {
    assert.equal(e.status, 409);
    assert.equal(e.code, 40901);
    assert.equal(e.message, "这份结果已经按另一份内容写入，不能再覆盖");
    return true;
  });
  const listed = await api("GET", `/projects/${project.id}/asset-candidates?unitId=${chapters[0].id}`);
  assert.equal(listed.total, 4);

  await api("POST", `/projects/${project.id}/workflows`, { unitId: chapters[0].id });
  assert.equal(await completeStep(chapters[0].id, "assets"), "仍有待确认资产，不能完成资产拆分阶段");
  const key = stored.find((c) => c.name === "铜钥匙");
  assert.equal((await m.dramaApi.dismissCandidate(project.id, key.id)).status, "dismissed");
  for (const c of stored.filter((c) => c !== key)) await api("POST", `/projects/${project.id}/asset-candidates/${c.id}/confirm`, { assetId: "" });
  await assert.rejects(m.projects.confirmCandidate(project.id, key.id), (e) => e.message === "资产候选已处理");
  assert.equal(await completeStep(chapters[0].id, "assets"), "");
  const hero = (await api("GET", `/projects/${project.id}`)).assets.find((a) => a.category === "character");
  assert.equal(hero.title, "林夏");
  assert.equal(hero.character.definition.voiceTimbre, "清亮，语速偏快");
});

test("a malformed extraction fails in the check's words; a thin card is held back for the user instead of failing the batch", async () => {
  const { text } = await choices();
  fake.answerOnce("chapter_assets_extract", "missing-arrays");
  const body = () => m.chapterAssetsTaskRequest({ choice: text, project: projectRef(), chapter: chapterOf(2), style: "" });
  await assert.rejects(m.runPromptTask(body()), (e) => e.message === "章节资产提取结果必须包含 characters、scenes 和 props 数组");

  fake.answerOnce("chapter_assets_extract", "thin-card");
  const { task } = await m.runPromptTask(body());
  const batch = m.candidateBatch(m.chapterAssetsOf((await m.taskAnswer(task.id)).checked), chapters[2].id);
  assert.deepEqual(batch.thin.map((t) => t.card.name), ["路人甲"]);
  assert.match(batch.thin[0].words, /稳定设定只有 0 项/);
  // Sent whole, the thin card would refuse the batch.
  await assert.rejects(
    m.dramaApi.applyAssetCandidates(project.id, m.candidatesApplyBody([...batch.candidates, m.characterCandidate(batch.thin[0].card, chapters[2].id)], task.id)),
    (e) => e.message === "角色候选必须包含剧情定位、稳定设定和声音画像",
  );
  // Without it the rest goes in; the confirmed character is not proposed again.
  const stored = await m.dramaApi.applyAssetCandidates(project.id, m.candidatesApplyBody(batch.candidates, task.id));
  assert.deepEqual(stored.map((c) => c.name), []);
  assert.equal((await m.projects.receipts(project.id, [task.id])).length, 1);
});

test("characters alone are extracted with the card example, and the loose list shapes read as cards", async () => {
  const { text } = await choices();
  const body = m.chapterAssetsTaskRequest({ choice: text, project: projectRef(), chapter: chapterOf(1), style: "", charactersOnly: true });
  assert.equal(body.input.metadata.promptTemplateOperation, "character_extract");
  fake.answerOnce("character_extract", (prompt, s) => JSON.stringify({ characters: { 陈默: s.roster.characters[1] } }));
  const { task } = await m.runPromptTask(body);
  const [sent] = fake.requestsFor("character_extract");
  assert.ok(sent.prompt.includes(`的章节“${chapters[1].title}”提取角色。`), sent.prompt);
  assert.ok(sent.prompt.includes("严格 JSON 示例："));
  // Cards keyed by name come in the one list the server's check read.
  const cards = m.chapterAssetsOf((await m.taskAnswer(task.id)).checked).characters;
  assert.deepEqual(cards.map((c) => c.name), ["陈默"]);
  assert.deepEqual(Object.keys(cards[0]), [...m.kCharacterCardKeys]);
});

async function characterVersions() {
  const detail = await api("GET", `/projects/${project.id}`);
  return detail.assets
    .filter((a) => a.category === "character" && a.character)
    .map((a) => ({ assetId: a.id, name: a.title, versionId: a.character.versionId, definition: a.character.definition }));
}

const chapterPlan = async (i, extra = {}) => {
  const { text } = await choices();
  return {
    choice: text,
    target: { kind: "chapter", project: projectRef(), chapter: chapterOf(i) },
    plot: chapters[i].sourceText + "林夏推开门。陈默抬起头。两人对视。雨声渐大。",
    style: "写实电影感，冷暖对比",
    request: "节奏紧凑",
    characters: await characterVersions(),
    canvasAssets: [],
    count: { count: 6 },
    duration: { allowed: [5, 10] },
    ...extra,
  };
};

test("a chapter's storyboard of six shots is planned with the user's customisation, repaired once, applied once, and its stage completes", async () => {
  const custom = await harness.api("PATCH", "/settings/prompt-templates/storyboard_plan", { mode: "append", content: "每个镜头都要听得见雨声" });
  assert.equal(custom.status, 200, JSON.stringify(custom.body));
  fake.answerOnce("storyboard_plan", "broken-plan");
  const input = await chapterPlan(0);
  const run = await m.planStoryboard(input);
  assert.equal(run.repairs, 1);
  assert.deepEqual(run.check.problems, []);
  assert.equal(run.check.plan.shots.length, 6);
  const [planned] = fake.requestsFor("storyboard_plan");
  assert.ok(planned.prompt.includes("【用户个性化创作要求】\n每个镜头都要听得见雨声"), planned.prompt);
  assert.ok(planned.prompt.includes("【剧情】\n" + input.plot));
  assert.ok(planned.prompt.includes("- shots 数组必须恰好输出 6 个镜头。"));
  assert.ok(planned.prompt.includes("- 每个镜头的 durationSeconds 只能取 5、10 秒之一。"));
  assert.ok(planned.prompt.includes("【当前角色版本】\n" + m.characterVersionsText(input.characters)));
  // The repair was handed the check's words and the answer it repairs.
  const [repaired] = fake.requestsFor("storyboard_repair");
  assert.match(repaired.prompt, /【原始校验错误】\n1\. 第 1 个镜头的 dialogue 有 \d+ 个字，5 秒镜头最多约 25 个字/);
  assert.ok(repaired.prompt.includes("第 1 个镜头的 timeBeats 有 4 个节拍，最多 3 个"));
  assert.ok(repaired.prompt.includes("第 1 个镜头的 mustHave 有 4 项，最多 3 项"));
  const earlier = repaired.prompt.slice(repaired.prompt.indexOf("【需要修复的原始输出】\n") + "【需要修复的原始输出】\n".length);
  assert.ok(earlier.includes("这一段台词故意写得很长很长") && earlier.trimEnd().endsWith("}"), earlier);
  assert.equal(run.task.id, (await api("GET", `/tasks/${run.task.id}`)).id);
  assert.deepEqual(JSON.parse((await api("GET", `/tasks/${run.task.id}`)).inputJson).metadata.source, "short-drama-chapter-storyboard");

  const shots = m.chapterShotInputs(run.check.plan, input.characters);
  const hero = input.characters.find((c) => c.name === "林夏");
  assert.ok(shots.some((s) => s.assetVersionIds.includes(hero.versionId)), JSON.stringify(shots.map((s) => s.assetVersionIds)));
  assert.equal(await completeStep(chapters[0].id, "storyboard"), "当前章节还没有分镜，不能完成本阶段");
  const request = { shots, expectedShotIds: [], expectedRevision: await revisionOf(), sourceTaskId: run.task.id };
  const stored = await m.dramaApi.replaceChapterShots(project.id, chapters[0].id, request);
  assert.equal(stored.length, 6);
  assert.deepEqual(stored.map((s) => s.durationMs), shots.map((s) => s.durationMs));
  // Applied again, even from a stale read, it answers the first shots.
  const again = await m.dramaApi.replaceChapterShots(project.id, chapters[0].id, request);
  assert.deepEqual(again.map((s) => s.id), stored.map((s) => s.id));
  const other = { ...request, expectedRevision: await revisionOf(), expectedShotIds: stored.map((s) => s.id), shots: shots.slice(1) };
  await assert.rejects(m.dramaApi.replaceChapterShots(project.id, chapters[0].id, other), (e) => {
    assert.equal(e.code, 40901);
    assert.equal(e.message, "这份结果已经按另一份内容写入，不能再覆盖");
    return true;
  });
  assert.deepEqual(await m.projects.receipts(project.id, [run.task.id]), [{ taskId: run.task.id, op: "project.chapter.storyboard.apply", kind: "storyboard", applied: true }]);
  // The revision keeps the plan's shot for the steps after it.
  const workspace = await api("GET", `/projects/${project.id}/units/${chapters[0].id}/workspace`);
  const revision = workspace.shotRevisions.find((r) => r.id === stored[0].currentRevisionId);
  assert.deepEqual(m.planShotOfRevision(revision.actionBeatsJson), run.check.plan.shots[0]);
  assert.equal(await completeStep(chapters[0].id, "storyboard"), "");
  await harness.api("DELETE", "/settings/prompt-templates/storyboard_plan");
});

test("a character's three-view sheet is drawn from its card and bound to it", async () => {
  const { image } = await choices();
  const hero = (await characterVersions()).find((c) => c.name === "林夏");
  const body = m.turnaroundTaskRequest({ choice: image, project: projectRef(), character: hero, style: "写实电影感", values: { ratio: "16:9" } });
  assert.equal(body.type, "zadavu_image");
  assert.equal(body.input.config.size, "16:9");
  const { task } = await m.runPromptTask(body);
  assert.equal(task.status, "succeeded");
  const [sent] = fake.requestsFor("character_turnaround");
  assert.ok(sent.prompt.includes("【角色名称】\n林夏"), sent.prompt);
  assert.ok(sent.prompt.includes("【角色设定】\n剧情定位：女主角，旧书店店主\n外貌：二十五岁"), sent.prompt);
  const card = await api("GET", `/projects/${project.id}/characters/${hero.assetId}`);
  assert.equal(card.character.visualStatus, "ready");
  assert.ok(card.character.representations.some((r) => r.role === "turnaround_sheet"), JSON.stringify(card.character.representations));
});

test("a skill is drafted from the user's idea and created private from the draft", async () => {
  const { text } = await choices();
  const idea = "把一段小说改写成三分钟短剧的分场大纲";
  const { task } = await m.runPromptTask(m.skillDraftTaskRequest({ choice: text, idea }));
  const [sent] = fake.requestsFor("skill_draft");
  assert.ok(sent.prompt.includes("【用户想法】\n" + idea) && sent.prompt.includes("skill-draft/v1"), sent.prompt);
  const draft = m.draftOfAnswer((await m.taskAnswer(task.id)).checked);
  assert.ok(["drama", "ecommerce", "creative", "social", "others"].includes(draft.tag));
  const created = await api("POST", "/skills", { ...draft, isPrivate: true });
  assert.equal(created.skill.skillName, draft.skillName);
});

test("a shot's first frame carries the row's variables through the canvas road, and its clip's prompt is rendered with the user's customisation", async () => {
  const { image } = await choices();
  const workspace = await api("GET", `/projects/${project.id}/units/${chapters[0].id}/workspace`);
  const shot = m.planShotOfRevision(workspace.shotRevisions.find((r) => r.id === workspace.shots[0].currentRevisionId).actionBeatsJson);
  assert.ok(shot);
  await api("PUT", "/zadavu-projects/drama-c1", { project: { id: "drama-c1", revision: 0, title: "分镜", nodes: [{ id: "ff1", type: "image" }], connections: [] } });
  const variables = m.firstFrameVariables(shot, "写实电影感");
  const body = m.taskRequest({
    canvasId: "drama-c1",
    nodeId: "ff1",
    operationId: "op-first-frame-0001",
    choice: image,
    prompt: shot.visualPrompt,
    values: {},
    parts: { taskType: "zadavu_image", mode: "image", config: {}, metadata: m.promptMetadata("storyboard_first_frame", variables) },
  });
  const { task } = await m.runPromptTask(body);
  assert.equal(task.status, "succeeded");
  const [sent] = fake.requestsFor("storyboard_first_frame");
  assert.ok(sent.prompt.includes("【首帧构图】\n" + shot.visualPrompt), sent.prompt);
  assert.ok(sent.prompt.includes("【项目视觉】\n写实电影感"));

  const custom = await harness.api("PATCH", "/settings/prompt-templates/storyboard_video", { mode: "append", content: "结尾停留一秒" });
  assert.equal(custom.status, 200, JSON.stringify(custom.body));
  const row = m.preferenceOf(await m.dramaApi.promptPreferences(), "storyboard_video");
  const rendered = m.renderPromptTemplate(row, m.videoVariables(shot, "写实电影感"));
  assert.ok(rendered.startsWith("【项目视觉】\n写实电影感\n\n【镜头意图】\n" + shot.narrativeIntent), rendered);
  assert.ok(rendered.includes("【台词与声音】\n台词：你来了。\n音效：雨声"), rendered);
  assert.ok(rendered.endsWith("【用户个性化创作要求】\n结尾停留一秒"), rendered);
  assert.ok(!rendered.includes("{{"), rendered);
  // A video task is never compiled: the rendered text is what the model gets.
  const { video } = await choices();
  const clip = m.taskRequest({
    canvasId: "drama-c1",
    nodeId: "",
    operationId: "op-clip-000001",
    choice: video,
    prompt: rendered,
    values: {},
    parts: { taskType: "zadavu_video", mode: "video", config: { videoSeconds: "5" }, metadata: m.promptMetadata("storyboard_video", m.videoVariables(shot, "写实电影感")) },
  });
  const started = await api("POST", "/tasks", clip);
  assert.equal(await until(() => clips.state.creates.length, 1), 1);
  assert.equal(clips.state.creates[0].fields.prompt, rendered);
  await api("POST", `/tasks/${started.id}/cancel`);
  await harness.api("DELETE", "/settings/prompt-templates/storyboard_video");
});

test("results left unapplied when the program is killed are applied once after it starts again", async () => {
  const { text } = await choices();
  const extraction = await m.runPromptTask(m.chapterAssetsTaskRequest({ choice: text, project: projectRef(), chapter: chapterOf(1), style: "" }));
  const planned = await m.planStoryboard(await chapterPlan(1, { count: { count: 3 } }));
  assert.deepEqual(planned.check.problems, []);
  const root = harness.root;
  await harness.kill();
  harness = await startHarness(() => ({}), { root });

  // The page finds its tasks again and offers their results, not yet applied.
  assert.deepEqual(await m.projects.receipts(project.id, [extraction.task.id, planned.task.id]), []);
  const found = await m.promptTaskResult(await api("GET", `/tasks/${extraction.task.id}`));
  const batch = m.candidateBatch(m.chapterAssetsOf((await m.taskAnswer(found.task.id)).checked), chapters[1].id);
  assert.deepEqual(batch.candidates.map((c) => c.name), ["陈默", "铜钥匙"]);
  const body = m.candidatesApplyBody(batch.candidates, extraction.task.id);
  // The key dismissed in the first chapter is not proposed again.
  const first = await m.dramaApi.applyAssetCandidates(project.id, body);
  assert.deepEqual(first.map((c) => c.name), ["陈默"]);
  assert.deepEqual(await m.dramaApi.applyAssetCandidates(project.id, body), first);

  const plan = await m.taskAnswer(planned.task.id);
  const check = m.checkStoryboardAnswer(plan.checked, { count: { count: 3 }, duration: { allowed: [5, 10] } });
  const request = { shots: m.chapterShotInputs(check.plan, await characterVersions()), expectedShotIds: [], expectedRevision: await revisionOf(), sourceTaskId: planned.task.id };
  const shots = await m.dramaApi.replaceChapterShots(project.id, chapters[1].id, request);
  assert.deepEqual((await m.dramaApi.replaceChapterShots(project.id, chapters[1].id, request)).map((s) => s.id), shots.map((s) => s.id));
  assert.equal((await m.projects.receipts(project.id, [extraction.task.id, planned.task.id])).length, 2);
  const listed = await api("GET", `/projects/${project.id}/asset-candidates?unitId=${chapters[1].id}`);
  assert.equal(listed.total, 1);
  assert.equal((await api("GET", `/projects/${project.id}/units/${chapters[1].id}/workspace`)).shots.length, 3);
});

test("a plan the server refused for holding no JSON is repaired from what the model wrote", async () => {
  fake.answerOnce("storyboard_plan", "not-json");
  const before = fake.requestsFor("storyboard_repair").length;
  const run = await m.planStoryboard(await chapterPlan(2, { count: { count: 2 } }));
  assert.equal(run.repairs, 1);
  assert.deepEqual(run.check.problems, []);
  const repaired = fake.requestsFor("storyboard_repair")[before];
  assert.ok(repaired.prompt.includes("【原始校验错误】\n1. 分镜规划 返回内容不符合受保护 JSON 契约：模型返回的不是 JSON"), repaired.prompt);
  assert.ok(repaired.prompt.includes("【需要修复的原始输出】\n抱歉，这次我没能按要求整理出结果。"), repaired.prompt);
  // Only the storyboard's own task is applied as the chapter's storyboard.
  const workspace = await api("GET", `/projects/${project.id}/units/${chapters[2].id}/workspace`);
  assert.ok((workspace.tasks ?? []).some((t) => t.id === run.task.id));
  const extraction = (await api("GET", `/tasks?projectId=${project.id}&pageSize=100`)).find(
    (t) => t.clientContext?.chapterId === chapters[2].id && t.clientContext?.chapterOperation === "characters" && t.status === "succeeded",
  );
  const request = { shots: m.chapterShotInputs(run.check.plan, []), expectedShotIds: [], expectedRevision: await revisionOf(), sourceTaskId: extraction.id };
  await assert.rejects(m.dramaApi.replaceChapterShots(project.id, chapters[2].id, request), (e) => e.message === "不能把其他类型的生成结果写入本章分镜");
  await assert.rejects(
    m.dramaApi.replaceChapterShots(project.id, chapters[1].id, { ...request, sourceTaskId: run.task.id }),
    (e) => e.message === "不能把其他章节的生成结果写入本章",
  );
});

test("a script node's plan is told of the canvas's image nodes and may reference only those", async () => {
  const { text } = await choices();
  const input = {
    choice: text,
    target: { kind: "canvas", canvasId: "drama-c1", projectName: "分镜" },
    plot: "林夏推门。陈默回头。",
    style: "",
    request: "",
    characters: [],
    canvasAssets: [{ nodeId: "ff1", title: "林夏定妆", kind: "image" }],
    count: { min: 1, max: 32 },
  };
  const body = m.storyboardPlanTaskRequest(input);
  assert.equal(body.projectId, "drama-c1");
  assert.equal(body.input.metadata.source, "zadavu");
  assert.equal(body.input.metadata.nodeId, undefined);
  const run = await m.planStoryboard(input);
  assert.deepEqual(run.check.problems, []);
  assert.deepEqual(run.check.plan.shots[0].assetRefs, [{ nodeId: "ff1", role: "character", priority: 80 }]);
  const sent = fake.requestsFor("storyboard_plan").at(-1);
  assert.ok(sent.prompt.includes('【当前画布资产】\n{"nodeId":"ff1","title":"林夏定妆","kind":"image"}'), sent.prompt);
  assert.ok(sent.prompt.includes("- shots 数组输出 1 到 32 个镜头，按剧情需要决定数量。"));
  const invented = m.checkStoryboardAnswer(JSON.parse(JSON.stringify((await m.taskAnswer(run.task.id)).checked).replace(/"ff1"/g, '"n-made-up"')), { canvasAssets: input.canvasAssets });
  assert.ok(invented.problems.some((p) => p.includes("nodeId：n-made-up")), JSON.stringify(invented.problems));
});

test("an image task of a project with a style carries the style's block after the compiled prompt", async () => {
  const { image } = await choices();
  const doc = JSON.stringify({
    schemaVersion: 1,
    presetId: "ink-wash",
    title: "水墨",
    description: "",
    tags: [],
    prompt: "水墨晕染，留白构图",
    negativePrompt: "不要照片质感",
    coverUrl: "",
    sourceProfileId: "ink-wash",
    assets: [],
    executionPolicy: "compatible-fallback",
    source: "builtin",
    revision: 1,
  });
  await api("PATCH", `/projects/${project.id}`, { stylePresetId: "ink-wash", styleProfileJson: doc, revision: await revisionOf() });
  const hero = (await characterVersions()).find((c) => c.name === "林夏");
  const block = "水墨晕染，留白构图\n【全局负面 Prompt】\n不要照片质感";
  const body = m.turnaroundTaskRequest({ choice: image, project: projectRef(), character: hero, style: "水墨晕染，留白构图" });
  body.input.metadata.styleProfileJson = doc;
  body.input.metadata.styleExecutionPlan = { schemaVersion: 1, profilePresetId: "ink-wash", profileRevision: 1, mode: "image", model: image.model, interfaceType: "", status: "ready", prompt: block };
  const { task } = await m.runPromptTask(body);
  assert.equal(task.status, "succeeded");
  const sent = fake.requestsFor("character_turnaround").at(-1);
  assert.ok(sent.prompt.includes("【角色名称】\n林夏"), sent.prompt);
  assert.ok(sent.prompt.endsWith("\n\n【项目画风执行规范】\n" + block), sent.prompt);
});
