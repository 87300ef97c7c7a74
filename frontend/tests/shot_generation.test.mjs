// Shots that carry their prompts, and the project's style, in the page
// against the real program: a style chosen for a project on its page, a
// customisation of the video template saved in the settings, storyboard
// rows of the project's canvas prepared into first frames and clips, the
// first frame generated through the first-frame operation with the
// style's block, the clip with the video template rendered in the page
// and the user's customisation, a prompt written anew sent as it stands,
// and the style's refusals in the system's words. A loopback text and
// image model and a loopback video provider take the requests; what they
// received is read back from them.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { newPage, sharedHarness, until } from "./harness.mjs";
import { viewAtRest } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-shots-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

const kVideoProfile = {
  model: "shot-video",
  displayName: "Shot Video",
  capability: "video",
  capabilityConfig: {
    version: 1,
    video: {
      operations: ["text_to_video", "image_to_video"],
      defaultOperation: "image_to_video",
      references: { minImages: 0, maxImages: 1, maxVideos: 0, maxAudios: 0 },
      duration: { selection: "enum", values: [5, 10], default: 5 },
      ratios: ["16:9"],
      defaultRatio: "16:9",
      generateAudio: { supported: true, default: false },
    },
  },
};

let fake;
let clips;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeDramaModel();
  clips = await startMediaProvider(makeMedia(dir));
  await saveDramaChannel(harness, fake, [
    { id: "clips", name: "Clips", enabled: true, baseUrl: clips.url, apiKey: "sk-clips", apiFormat: "openai", models: [kVideoProfile.model], modelProfiles: [kVideoProfile] },
  ]);
});
after(() => fake?.close());
after(() => clips?.close());

const api = (method, path, body) => shared.harness.api(method, path, body);

async function ok(method, path, body) {
  const r = await api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${JSON.stringify(r.body)}`);
  return r.body.data;
}

// A project's settings changed at its current revision. A finished task's
// binding can move the project on between the read and the write; the
// write then reads the revision again.
async function patchProject(id, fields) {
  for (let tries = 0; ; tries++) {
    const { revision } = (await ok("GET", `/projects/${id}/core`)).project;
    const r = await api("PATCH", `/projects/${id}`, { revision, ...fields });
    if (r.status === 409 && r.body.reason === "conflict" && tries < 5) continue;
    assert.equal(r.status, 200, `PATCH /projects/${id}: ${JSON.stringify(r.body)}`);
    return r.body.data;
  }
}

// Waits until `read` answers `want` (compared as JSON), then checks it.
async function settle(read, want) {
  const text = JSON.stringify(want);
  assert.deepEqual(JSON.parse(await until(async () => JSON.stringify(await read()), text)), want);
}

const kStyle = { title: "冷色雨夜", prompt: "冷色调雨夜，胶片颗粒，二维手绘动画", negativePrompt: "真人摄影，文字水印" };

async function newStyle(extra = {}) {
  const doc = { schemaVersion: 1, presetId: "user", ...kStyle, assets: [], source: "user", revision: 1, ...extra };
  return (await ok("POST", "/style-profiles", { profileJson: JSON.stringify(doc) })).profile;
}

// A project with a chapter and a canvas of it holding a script node of
// two shots (or the nodes given); the canvas belongs to the project
// through its link.
let made = 0;
async function projectCanvas(rows, nodes = null) {
  const n = ++made;
  const project = (await ok("POST", "/projects", { name: `雨夜书店 ${n}` })).project;
  const unit = (await ok("POST", `/projects/${project.id}/units`, { kind: "chapter", title: "第一章", sourceText: "林夏推门进店。" })).unit;
  const canvas = `shots${n}`;
  await ok("PUT", `/zadavu-projects/${canvas}`, {
    project: {
      id: canvas,
      revision: 0,
      title: `分镜画布 ${n}`,
      connections: [],
      nodes: nodes ?? [
        {
          id: "script",
          type: "script",
          title: "分镜脚本",
          position: { x: 40, y: 40 },
          width: 760,
          height: 520,
          metadata: {
            status: "idle",
            workflowKind: "script",
            storyboard: { rows, visibleColumns: ["shotNumber", "durationSeconds", "videoMotionPrompt", "dialogue", "assets"], referenceNodeIds: [] },
          },
        },
      ],
    },
  });
  await ok("POST", `/projects/${project.id}/zadavu-links`, { zadavuId: canvas, unitId: unit.id });
  return { project, canvas };
}

const shotRow = (id, n, extra = {}) => ({
  id,
  shotNumber: n,
  durationSeconds: 5,
  plotDescription: `第${n}镜：林夏推门进店`,
  dialogue: n === 1 ? "有人吗？" : "",
  characters: [],
  narrativeIntent: "交代林夏来到书店",
  viewerPOV: "",
  performanceBlocking: "林夏站在门口，手扶门框",
  shotSize: "全景",
  emotion: "",
  lightingAndAtmosphere: "",
  audioEffects: "雨声",
  camera: "缓慢推近",
  motion: "",
  timeBeats: "0-2秒 推门；2-5秒 张望",
  imageGenerationPrompt: `雨夜书店门口，第${n}镜`,
  videoMotionPrompt: "门被推开，风铃晃动，她停下张望",
  mustHave: ["红围巾"],
  optionalDetails: [],
  continuityOut: "",
  negativePrompt: "不要字幕",
  assetBindings: [],
  status: "idle",
  ...extra,
});

const stored = async (canvas) => (await ok("GET", `/zadavu-projects/${canvas}`)).project;
const scriptRows = async (canvas) => (await stored(canvas)).nodes.find((x) => x.id === "script").metadata.storyboard.rows;
const nodeOf = async (canvas, id) => (await stored(canvas)).nodes.find((x) => x.id === id);
const inputOf = async (taskId) => JSON.parse((await ok("GET", `/tasks/${taskId}`)).inputJson);

// `label` as the choice reads it (a favourite is starred).
async function chooseStyle(page, projectId, title, label = title) {
  await page.goto(`${shared.harness.url}/projects/${projectId}`);
  const section = page.getByRole("region", { name: "项目画风" });
  await section.getByLabel("选择画风").selectOption({ label });
  await section.getByRole("button", { name: "应用画风" }).click();
  await section.getByTestId("project-style").getByText(title, { exact: true }).waitFor();
  return section;
}

// A shot's first frame or clip, with the whole board in view, and its
// generation form opened.
async function openNode(page, nodeId) {
  await page.locator(".react-flow__pane").click({ position: { x: 5, y: 5 } });
  await page.getByRole("button", { name: "适应视图" }).click();
  // The view glides to its fit: the title is pressed once it holds still.
  const title = page.locator(`.react-flow__node[data-id="${nodeId}"] .zx-node-title`);
  await title.waitFor();
  await viewAtRest(page);
  await title.click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.waitFor();
  return panel;
}

test("a prepared shot's first frame runs the first-frame operation with the project's style, and its clip the video template with the user's appended requirement", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.emulateMedia({ colorScheme: "dark" });
  const profile = await newStyle();

  // The user's requirement appended to the video template, in the settings.
  await page.goto(`${shared.harness.url}/settings/prompts`);
  const template = page.getByRole("form", { name: "提示词模板 分镜视频" });
  await template.getByLabel("方式").selectOption("append");
  await template.getByLabel("模板内容").fill("结尾停在她的眼睛上，保持两秒");
  await template.getByRole("button", { name: "保存" }).click();
  await template.getByRole("status").getByText("已保存").waitFor();

  // The project's style chosen on its page.
  const { project, canvas } = await projectCanvas([shotRow("shot-a", 1), shotRow("shot-b", 2)]);
  const section = await chooseStyle(page, project.id, kStyle.title);
  await page.screenshot({ path: join(shots, "project-style-1280x720-dark.png") });
  const core = (await ok("GET", `/projects/${project.id}/core`)).project;
  assert.equal(core.stylePresetId, profile.id);
  assert.equal(core.styleProfileJson, profile.profileJson);
  assert.equal(await section.getByRole("button", { name: "应用画风" }).isDisabled(), true);

  // Both shots prepared: the look starts from the project's style.
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  const script = page.locator('.react-flow__node [data-node-type="script"]');
  await script.getByLabel("选择第1镜").check();
  await script.getByLabel("选择第2镜").check();
  await script.getByRole("button", { name: "准备所选镜头（2）" }).click();
  const form = script.getByRole("form", { name: "准备镜头" });
  await form.getByLabel("首帧图片模型").selectOption({ label: "Drama Image · Drama" });
  await form.getByLabel("视频模型").selectOption({ label: "Shot Video · Clips" });
  await settle(() => form.getByLabel("项目视觉").inputValue(), kStyle.prompt);
  await form.getByRole("button", { name: "创建首帧与视频节点" }).click();
  await settle(async () => (await stored(canvas)).nodes.filter((x) => x.type === "video").length, 2);

  // Each row keeps what its prompts were filled from; its clip's text is
  // the video template rendered with the row and the user's requirement.
  const rows = await scriptRows(canvas);
  for (const [i, row] of rows.entries()) {
    assert.deepEqual(row.imagePromptTemplateVariables, {
      项目视觉: kStyle.prompt,
      首帧构图: `雨夜书店门口，第${i + 1}镜`,
      表演起始状态: "林夏站在门口，手扶门框",
      负面要求: "不要字幕",
    });
    assert.equal(row.videoPromptTemplateVariables.运动与结尾, "门被推开，风铃晃动，她停下张望");
    assert.ok(row.videoMotionPrompt.startsWith(`【项目视觉】\n${kStyle.prompt}\n\n【镜头意图】\n交代林夏来到书店`), row.videoMotionPrompt);
    assert.ok(row.videoMotionPrompt.endsWith("【用户个性化创作要求】\n结尾停在她的眼睛上，保持两秒"), row.videoMotionPrompt);
    const frame = await nodeOf(canvas, row.imageNodeId);
    assert.equal(frame.metadata.promptTemplateOperation, "storyboard_first_frame");
    assert.deepEqual(frame.metadata.promptTemplateVariables, row.imagePromptTemplateVariables);
    assert.equal((await nodeOf(canvas, row.videoNodeId)).metadata.prompt, row.videoMotionPrompt);
  }

  // Shot 1's first frame: compiled from the first-frame template, the
  // project's style block at its end.
  const first = await openNode(page, rows[0].imageNodeId);
  await first.getByTestId("prompt-template-note").getByText("按「分镜首帧」模板生成", { exact: false }).waitFor();
  await first.getByTestId("project-style-note").getByText(`按项目画风「${kStyle.title}」生成`).waitFor();
  await page.screenshot({ path: join(shots, "shot-first-frame-panel-1280x720-dark.png") });
  await first.getByRole("button", { name: "生成", exact: true }).click();
  await settle(() => fake.requestsFor("storyboard_first_frame").length, 1);
  const [frameAsk] = fake.requestsFor("storyboard_first_frame");
  assert.ok(frameAsk.prompt.includes("【首帧构图】\n雨夜书店门口，第1镜"), frameAsk.prompt);
  assert.ok(frameAsk.prompt.includes(`【项目视觉】\n${kStyle.prompt}`), frameAsk.prompt);
  assert.ok(frameAsk.prompt.endsWith(`【项目画风执行规范】\n${kStyle.prompt}\n【全局负面 Prompt】\n${kStyle.negativePrompt}`), frameAsk.prompt);
  await settle(async () => Boolean((await nodeOf(canvas, rows[0].imageNodeId)).metadata.storageKey), true);
  const frameTask = (await nodeOf(canvas, rows[0].imageNodeId)).metadata.taskId;
  const frameInput = await inputOf(frameTask);
  assert.equal(frameInput.metadata.promptTemplateOperation, "storyboard_first_frame");
  assert.equal(frameInput.metadata.styleProfileJson, profile.profileJson);
  assert.deepEqual(
    { presetId: frameInput.metadata.styleExecutionPlan.profilePresetId, status: frameInput.metadata.styleExecutionPlan.status, model: frameInput.metadata.styleExecutionPlan.model },
    { presetId: profile.id, status: "ready", model: "drama-image" },
  );

  // Shot 1's clip: the rendered text, from its first frame (once the
  // board shows the frame bound).
  const firstRow = script.getByRole("table", { name: "分镜表" }).locator("tbody tr").first();
  await firstRow.getByTestId("row-bound").first().getByText("已生成").waitFor();
  const clip = await openNode(page, rows[0].videoNodeId);
  assert.equal((await clip.getByLabel("提示词").inputValue()).trim(), rows[0].videoMotionPrompt);
  // Pressed once the form has its price line and holds still.
  await clip.getByText("价格：", { exact: false }).waitFor();
  await clip.getByRole("button", { name: "生成", exact: true }).click();
  await settle(() => clips.state.creates.length, 1);
  const asked = clips.state.creates[0];
  assert.ok(asked.fields.prompt.includes("【用户个性化创作要求】\n结尾停在她的眼睛上，保持两秒"), asked.fields.prompt);
  assert.ok(asked.fields.prompt.includes("【运动与结尾】\n门被推开，风铃晃动，她停下张望"), asked.fields.prompt);
  assert.equal(asked.files.length, 1, "the clip starts from the first frame");
  // A clip carries no image style: the executor styles images only.
  await settle(async () => Boolean((await nodeOf(canvas, rows[0].videoNodeId)).metadata.taskId), true);
  const clipInput = await inputOf((await nodeOf(canvas, rows[0].videoNodeId)).metadata.taskId);
  assert.equal(clipInput.metadata.styleProfileJson, undefined);

  // Shot 2's first frame written anew: sent as it stands (with the
  // style), no longer through the template, and the node keeps none.
  const second = await openNode(page, rows[1].imageNodeId);
  await second.getByLabel("提示词").fill("林夏在门口回头，雨丝斜飞");
  await second.getByTestId("prompt-template-note").getByText("提示词已改写，不再套用「分镜首帧」模板").waitFor();
  await second.getByRole("button", { name: "生成", exact: true }).click();
  await settle(() => fake.requestsFor("image").length, 1);
  const [own] = fake.requestsFor("image");
  assert.ok(own.prompt.startsWith("林夏在门口回头，雨丝斜飞\n\n【项目画风执行规范】\n"), own.prompt);
  const rewritten = await nodeOf(canvas, rows[1].imageNodeId);
  assert.equal(rewritten.metadata.promptTemplateOperation, undefined);
  assert.equal(rewritten.metadata.promptTemplateVariables, undefined);
  assert.equal(fake.requestsFor("storyboard_first_frame").length, 1);

  // Shot 2's clip text edited in its row (once the board shows both
  // results bound): its variables are dropped.
  const boardRow = (n) => script.getByRole("table", { name: "分镜表" }).locator("tbody tr").nth(n - 1);
  // The provider's clip is fetched on the program's own poll.
  await boardRow(1).getByTestId("row-bound").getByText("视频已生成").waitFor({ timeout: 90000 });
  await settle(() => boardRow(1).getByTestId("row-bound").allTextContents(), ["首帧已生成", "视频已生成"]);
  await settle(() => boardRow(2).getByTestId("row-bound").allTextContents(), ["首帧已生成", "视频待生成"]);
  await script.getByLabel("视频运动提示词 第2镜").fill("她转身离开");
  await page.locator(".react-flow__pane").click({ position: { x: 5, y: 5 } });
  await settle(async () => (await scriptRows(canvas))[1].videoMotionPrompt, "她转身离开");
  assert.equal((await scriptRows(canvas))[1].videoPromptTemplateVariables, undefined);
  assert.ok((await scriptRows(canvas))[1].imagePromptTemplateVariables, "the first frame's variables stay with their own prompt");

  await api("DELETE", "/settings/prompt-templates/storyboard_video");
  await page.close();
});

test("a style edited and marked favourite in the settings is applied again on its project, its three-view sheets are drawn in it, and a style the model cannot apply, or one taken away meanwhile, is refused in the system's words", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.emulateMedia({ colorScheme: "dark" });
  const dawn = { title: "水彩晨光", prompt: "水彩晨光，纸面纹理", negativePrompt: "霓虹，赛博朋克" };
  await newStyle({ ...dawn });
  const other = await newStyle({ title: "素描", prompt: "铅笔素描" });

  // Marked favourite, then edited, in the settings.
  await page.goto(`${shared.harness.url}/settings/styles`);
  const list = page.getByRole("list", { name: "风格列表" });
  const item = list.getByRole("listitem", { name: `风格 ${dawn.title}` });
  await item.getByRole("button", { name: "收藏" }).click();
  await item.getByRole("status").getByText("已收藏").waitFor();
  await item.getByLabel("已收藏").waitFor();
  await item.getByRole("button", { name: "编辑" }).click();
  const edit = item.getByRole("form", { name: `编辑风格 ${dawn.title}` });
  assert.equal(await edit.getByLabel("风格提示词").inputValue(), dawn.prompt);
  dawn.prompt = "水彩晨光，纸面纹理，柔和逆光";
  await edit.getByLabel("风格提示词").fill(dawn.prompt);
  await edit.getByRole("button", { name: "保存风格" }).click();
  await item.getByRole("status").getByText("已保存").waitFor();
  await page.screenshot({ path: join(shots, "styles-1280x720-dark.png") });
  let profiles = (await ok("GET", "/style-profiles")).profiles;
  assert.deepEqual(profiles.map((p) => [p.name, p.favorite]), [[dawn.title, true], ["素描", false], ["冷色雨夜", false]]);
  const profile = profiles[0];
  assert.equal(profile.revision, 2);
  assert.equal(JSON.parse(profile.profileJson).prompt, dawn.prompt);

  // Chosen for a project (favourites are marked in the choice); edited in
  // the settings again, the project says so and takes it on again.
  const project = (await ok("POST", "/projects", { name: "晨光书店" })).project;
  const lin = (await ok("POST", `/projects/${project.id}/characters`, { name: "林夏", definition: { role: "旧书店店主", appearance: "齐肩短发", clothing: "米色风衣" } })).asset.id;
  const section = await chooseStyle(page, project.id, dawn.title, `★ ${dawn.title}`);
  const newer = JSON.parse(profile.profileJson);
  newer.negativePrompt = "霓虹，赛博朋克，过曝";
  dawn.negativePrompt = newer.negativePrompt;
  await ok("PATCH", `/style-profiles/${profile.id}`, { profileJson: JSON.stringify(newer) });
  await page.reload();
  const banner = section.getByRole("status").filter({ hasText: "在我的风格中已修改" });
  await banner.waitFor();
  await page.screenshot({ path: join(shots, "project-style-edited-1280x720-dark.png") });
  await banner.getByRole("button", { name: "重新应用" }).click();
  await banner.waitFor({ state: "detached" });
  profiles = (await ok("GET", "/style-profiles")).profiles;
  const applied = (await ok("GET", `/projects/${project.id}/core`)).project;
  assert.equal(applied.styleProfileJson, profiles.find((p) => p.id === profile.id).profileJson);

  // The character's three-view sheet: the style told to the operation and
  // its block at the end of what the model is sent.
  await page.getByLabel("三视图模型").selectOption({ label: "Drama Image · Drama" });
  const card = page.locator(`.zx-character[data-asset-id="${lin}"]`);
  await card.getByRole("button", { name: "生成三视图" }).click();
  await settle(() => fake.requestsFor("character_turnaround").length, 1);
  const [sheet] = fake.requestsFor("character_turnaround");
  const block = `${dawn.prompt}\n【全局负面 Prompt】\n${dawn.negativePrompt}`;
  assert.ok(sheet.prompt.includes(`【项目画风】\n${dawn.prompt}`), sheet.prompt);
  assert.ok(sheet.prompt.endsWith(`【项目画风执行规范】\n${block}`), sheet.prompt);
  const sheetTask = (await ok("GET", `/tasks?projectId=${project.id}&pageSize=5`)).find((t) => t.type === "zadavu_image");
  const sheetInput = await inputOf(sheetTask.id);
  assert.equal(sheetInput.metadata.styleProfileJson, applied.styleProfileJson);
  assert.equal(sheetInput.metadata.styleExecutionPlan.prompt, block);

  // A style that demands an asset no image model here can apply: nothing
  // is sent, the refusal in the system's words.
  const strict = await newStyle({
    title: "严格画风",
    executionPolicy: "strict-assets",
    assets: [{ id: "lora-1", kind: "lora", provider: "civitai", title: "雨夜LoRA", sourceId: "123", status: "validated" }],
  });
  await patchProject(project.id, { stylePresetId: strict.id, styleProfileJson: strict.profileJson });
  await page.reload();
  const refusal = "当前图片模型无法完整执行项目画风：雨夜LoRA：当前 openai 协议未启用 LoRA 适配器。请切换图片模型，或在项目设置中停用对应画风资产";
  await page.getByLabel("三视图模型").selectOption({ label: "Drama Image · Drama" });
  await card.getByTestId("turnaround-style-refusal").getByText(refusal).waitFor();
  assert.equal(await card.getByRole("button", { name: "生成三视图" }).isDisabled(), true);
  await card.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "turnaround-style-refused-1280x720-dark.png") });

  // The same on a canvas of the project: the form says why and sends nothing.
  const pic = { id: "pic", type: "image", title: "插画", position: { x: 80, y: 80 }, width: 240, height: 180, metadata: { status: "idle" } };
  const { project: second, canvas } = await projectCanvas([], [pic]);
  await patchProject(second.id, { stylePresetId: strict.id, styleProfileJson: strict.profileJson });
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  let panel = await openNode(page, "pic");
  await panel.getByLabel("提示词").fill("晨光里的书店");
  await panel.getByTestId("refusal-form").getByText(refusal).waitFor();
  assert.equal(await panel.getByRole("button", { name: "生成", exact: true }).isDisabled(), true);

  // A style taken away from the project after the page read it: the task
  // is refused by the program before anything reaches the model.
  const before = fake.state.requests.length;
  await patchProject(second.id, { stylePresetId: other.id, styleProfileJson: other.profileJson });
  await page.reload();
  panel = await openNode(page, "pic");
  await panel.getByTestId("project-style-note").getByText("按项目画风「素描」生成").waitFor();
  await panel.getByLabel("提示词").fill("晨光里的书店");
  await patchProject(second.id, { stylePresetId: "", styleProfileJson: "" });
  await panel.getByRole("button", { name: "生成", exact: true }).click();
  const failed = async () => {
    const id = (await nodeOf(canvas, "pic")).metadata.taskId;
    return id ? (await ok("GET", `/tasks/${id}`)).error ?? "" : "";
  };
  // The task list tells the refusal as its reason and what to do.
  await settle(failed, "项目画风已发生变化。请返回项目列表后重新打开当前项目再生成。");
  assert.equal(fake.state.requests.length, before);
  await page.locator('.react-flow__node[data-id="pic"]').getByText("项目画风已发生变化", { exact: false }).waitFor();
  await page.screenshot({ path: join(shots, "canvas-style-gone-1280x720-dark.png") });
  await page.close();
});
