// The script node's storyboard in the page against the real program: rows
// appended, edited, reordered and removed through the server's row writes,
// the shown columns kept, chosen rows prepared into first-frame image and
// video nodes wired to them, a refused write shown in the system's words
// with nothing changed, and a step back after each edit. Rows planned from
// a joined text by the storyboard plan operation, against a loopback model
// that answers by the contract it is sent (and, scripted, against it).
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { kFakeTextProfile, startFakeProvider } from "./fake_provider.mjs";
import { block, kDramaTextProfile, startFakeDramaModel } from "./fake_drama_model.mjs";
import { newPage, png, sharedHarness, until } from "./harness.mjs";
import { addFromPalette } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-script-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

// The channel of the fake, enabled in so many words: the storyboard
// preparation resolves its models as the assistant does, among the
// channels marked enabled.
async function saveChannels(harness, list) {
  const config = await harness.api("GET", "/workspace/model-config");
  const channels = list.map(({ id, name, provider, modelProfiles }) => ({
    id,
    name,
    enabled: true,
    baseUrl: provider.url,
    apiKey: "sk-fake",
    apiFormat: "openai",
    models: modelProfiles.map((p) => p.model),
    modelProfiles,
  }));
  const saved = await harness.api("PUT", "/workspace/model-config", { expectedRevision: config.body.data.revision, config: { channels } });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
}

let fake;
let pictures;
let drama;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startMediaProvider(makeMedia(dir));
  pictures = await startFakeProvider(png(64, 36));
  drama = await startFakeDramaModel();
  const image = { model: "fake-image", displayName: "Fake Image", capability: "image", capabilityConfig: { version: 1, image: {} } };
  await saveChannels(harness, [{ id: "pics", name: "Pics", provider: pictures, modelProfiles: [image, kFakeTextProfile] }, { id: "fake", name: "Fake", provider: fake, modelProfiles: [    {
      model: "fake-video",
      displayName: "Fake Video",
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
          resolutions: ["720p"],
          defaultResolution: "720p",
          generateAudio: { supported: true, default: false },
        },
      },
    },
  ] }, { id: "drama", name: "Drama", provider: drama, modelProfiles: [kDramaTextProfile] }]);
});
after(() => fake?.close());
after(() => drama?.close());
after(() => pictures?.close());

// Waits for `read` to give `want`, and fails with what it gave instead.
async function settle(read, want) {
  assert.deepEqual(await until(read, want), want);
}

async function createCanvas(id) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: id, nodes: [], connections: [] } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function stored(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project ?? r.body.data;
}

const scriptOf = (doc) => doc.nodes.find((n) => n.type === "script");
const storedRows = async (id) => scriptOf(await stored(id)).metadata.storyboard.rows;
const table = (page) => page.locator('.react-flow__node [data-node-type="script"]').getByRole("table", { name: "分镜表" });
const boardRows = (page) => table(page).locator("tbody tr");
// A step is taken once the script's write has landed.
const idle = (page) => settle(() => page.getByRole("button", { name: "添加分镜", exact: true }).first().isEnabled(), true);
const undo = async (page) => {
  await idle(page);
  await page.keyboard.press("Control+z");
};
const redo = (page) => page.keyboard.press("Control+y");

let made = 0;

// A click on the empty board, so the keys go to the board, not a field.
const focusBoard = (page) => page.locator(".react-flow__pane").click({ position: { x: 5, y: 5 } });

test("a script node's rows are appended, edited, reordered, prepared into wired image and video nodes, kept across a reload, and each edit is undone", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const id = `script${++made}`;
  await createCanvas(id);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await addFromPalette(page, "分镜脚本");
  const script = page.locator('.react-flow__node [data-node-type="script"]');
  await script.waitFor();

  // Six rows, each a row write of the server's: ids and shot numbers are its.
  for (let i = 0; i < 6; i++) {
    await script.getByRole("button", { name: "添加分镜" }).click();
    await settle(() => boardRows(page).count(), i + 1);
  }
  let rows = await storedRows(id);
  assert.deepEqual(
    rows.map((r) => r.shotNumber),
    [1, 2, 3, 4, 5, 6],
  );
  assert.ok(rows.every((r) => /^shot-/.test(r.id)), JSON.stringify(rows.map((r) => r.id)));

  // Row 3 edited: stored at once; a step back shows the row as it was.
  await script.getByLabel("视频运动提示词 第3镜").fill("镜头缓缓推近窗边的女孩");
  await focusBoard(page);
  await settle(async () => (await storedRows(id))[2].videoMotionPrompt, "镜头缓缓推近窗边的女孩");
  await undo(page);
  await settle(() => script.getByLabel("视频运动提示词 第3镜").inputValue(), "");
  await redo(page);
  await settle(() => script.getByLabel("视频运动提示词 第3镜").inputValue(), "镜头缓缓推近窗边的女孩");

  // A refused write: the system's words, and nothing stored changes.
  const before = await stored(id);
  await script.getByLabel("时长(秒) 第1镜").fill("0");
  await script.getByLabel("时长(秒) 第1镜").press("Enter");
  const refusal = script.getByTestId("script-refusal");
  await refusal.waitFor();
  const said = await refusal.textContent();
  assert.equal(said.trim(), "镜头时长必须为 1 至 60 秒");
  await page.screenshot({ path: join(shots, "script-refused-row.png") });
  assert.equal(await script.getByLabel("时长(秒) 第1镜").inputValue(), "6");
  const after1 = await stored(id);
  assert.equal(after1.revision, before.revision);
  assert.equal(scriptOf(after1).metadata.storyboard.rows[0].durationSeconds, 6);

  // The first-frame prompt column shown (the board's own edit, undone and
  // made again), and rows 2 and 5 given their prompts.
  await script.getByRole("button", { name: "显示列" }).click();
  const columns = script.getByRole("group", { name: "显示的列" });
  await columns.getByLabel("画面提示词").check();
  await settle(() => table(page).locator("th", { hasText: "画面提示词" }).count(), 1);
  await focusBoard(page);
  await undo(page);
  await settle(() => table(page).locator("th", { hasText: "画面提示词" }).count(), 0);
  await redo(page);
  await settle(() => table(page).locator("th", { hasText: "画面提示词" }).count(), 1);
  for (const n of [2, 5]) {
    await script.getByLabel(`画面提示词 第${n}镜`).fill(`第${n}镜：雨夜的街角`);
    await focusBoard(page);
    await settle(async () => (await storedRows(id))[n - 1].imageGenerationPrompt, `第${n}镜：雨夜的街角`);
    await idle(page);
    await script.getByLabel(`视频运动提示词 第${n}镜`).fill("行人撑伞走过");
    await focusBoard(page);
    await settle(async () => (await storedRows(id))[n - 1].videoMotionPrompt, "行人撑伞走过");
    await idle(page);
  }

  // Rows 2 and 5 prepared with one image model and one video model.
  await script.getByLabel("选择第2镜").check();
  await script.getByLabel("选择第5镜").check();
  await script.getByRole("button", { name: "准备所选镜头（2）" }).click();
  const form = script.getByRole("form", { name: "准备镜头" });
  await form.getByLabel("首帧图片模型").selectOption({ label: "Fake Image · Pics" });
  await form.getByLabel("视频模型").selectOption({ label: "Fake Video · Fake" });
  await form.getByRole("button", { name: "创建首帧与视频节点" }).click();
  await settle(async () => (await stored(id)).nodes.filter((n) => n.type === "video").length, 2);
  await idle(page);
  const doc = await stored(id);
  const scriptNode = scriptOf(doc);
  rows = scriptNode.metadata.storyboard.rows;
  for (const i of [1, 4]) {
    const img = doc.nodes.find((n) => n.id === rows[i].imageNodeId);
    const vid = doc.nodes.find((n) => n.id === rows[i].videoNodeId);
    assert.equal(img?.type, "image", JSON.stringify(rows[i]));
    assert.equal(vid?.type, "video", JSON.stringify(rows[i]));
    // Beside the script, wired from it.
    assert.ok(img.position.x > scriptNode.position.x, JSON.stringify([img.position, scriptNode.position]));
    const wired = (from, to, handle) => doc.connections.some((c) => c.fromNodeId === from && c.toNodeId === to && (!handle || c.fromHandleId === handle));
    assert.ok(wired(scriptNode.id, img.id, `row:${rows[i].id}`), JSON.stringify(doc.connections));
    assert.ok(wired(scriptNode.id, vid.id, `row:${rows[i].id}`), JSON.stringify(doc.connections));
    assert.ok(wired(img.id, vid.id), JSON.stringify(doc.connections));
  }
  for (const i of [0, 2, 3, 5]) assert.equal(rows[i].imageNodeId ?? "", "", JSON.stringify(rows[i]));
  assert.equal(doc.nodes.filter((n) => n.type === "image").length, 2);
  assert.equal(doc.nodes.filter((n) => n.type === "video").length, 2);
  // Each prepared row shows its first frame and clip, still to be made.
  const row2 = boardRows(page).nth(1);
  assert.deepEqual(await row2.getByTestId("row-bound").allTextContents(), ["首帧待生成", "视频待生成"]);
  assert.equal(await boardRows(page).nth(0).getByTestId("row-bound").count(), 0);
  // The board draws the row's wires from the row itself.
  await settle(() => page.locator(`.react-flow__edge[data-id="${doc.connections[0].id}"]`).count(), 1);
  await page.screenshot({ path: join(shots, "script-prepared.png") });

  // A step back takes the prepared nodes away; a step forward brings them.
  await focusBoard(page);
  const bound = () => boardRows(page).locator('[data-testid="row-bound"]').count();
  await undo(page);
  await settle(bound, 0);
  await redo(page);
  await settle(bound, 4);

  // Row 2's first frame, opened from its row and generated: its picture
  // shows in the row. The press picks the node alone, so its form opens
  // (a click on the node itself could land while the view still glides to it).
  await row2.getByRole("button", { name: "首帧" }).click();
  const picture = page.locator(`.react-flow__node[data-id="${rows[1].imageNodeId}"]`);
  await settle(async () => (await picture.getAttribute("class")).includes("selected"), true);
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.waitFor();
  const prompt = panel.getByLabel("提示词");
  if ((await prompt.inputValue()) === "") await prompt.fill("第2镜：雨夜的街角");
  await panel.getByRole("button", { name: "生成" }).click();
  await settle(() => row2.locator('[data-testid="row-bound"] img').count(), 1);
  assert.deepEqual(await row2.getByTestId("row-bound").allTextContents(), ["首帧已生成", "视频待生成"]);
  assert.equal(pictures.count("/v1/images/generations"), 1);
  await page.screenshot({ path: join(shots, "script-row-image.png") });
  // The chooser is the node's own passing state, not kept when the node is
  // drawn anew.
  if ((await columns.count()) === 0) await script.getByRole("button", { name: "显示列" }).click();

  // Row 6 moved up, the plot column shown: the board's own edits, saved.
  await script.getByRole("button", { name: "上移第6镜" }).click();
  await columns.getByLabel("剧情").check();
  await settle(() => table(page).locator("th", { hasText: "剧情" }).count(), 1);
  await focusBoard(page);
  await undo(page);
  await settle(() => table(page).locator("th", { hasText: "剧情" }).count(), 0);
  await redo(page);
  await page.keyboard.press("Control+s");
  await settle(async () => scriptOf(await stored(id)).metadata.storyboard.visibleColumns.includes("plotDescription"), true);
  rows = await storedRows(id);
  const moved = rows.map((r) => r.id);
  assert.deepEqual(
    rows.map((r) => r.shotNumber),
    [1, 2, 3, 4, 5, 6],
  );

  // One row removed by the server: numbered again.
  await script.getByRole("button", { name: "删除第1镜" }).click();
  await settle(() => boardRows(page).count(), 5);
  rows = await storedRows(id);
  assert.deepEqual(
    rows.map((r) => r.id),
    moved.slice(1),
  );
  assert.deepEqual(
    rows.map((r) => r.shotNumber),
    [1, 2, 3, 4, 5],
  );

  // A reload keeps the rows, the columns, the bindings and the nodes.
  await page.reload();
  await page.locator('.react-flow__node [data-node-type="script"]').waitFor();
  await settle(() => boardRows(page).count(), 5);
  assert.equal(await script.getByLabel("视频运动提示词 第2镜").inputValue(), "镜头缓缓推近窗边的女孩");
  assert.equal(await table(page).locator("th", { hasText: "剧情" }).count(), 1);
  assert.equal((await stored(id)).nodes.filter((n) => n.type === "image").length, 2);
  assert.equal(await boardRows(page).locator('[data-testid="row-bound"]').count(), 4);

  // The larger view shows the same table.
  await script.getByRole("button", { name: "展开" }).click();
  const wide = page.getByRole("dialog", { name: /分镜表/ });
  await wide.getByRole("table", { name: "分镜表" }).waitFor();
  assert.equal(await wide.locator("tbody tr").count(), 5);
  await page.screenshot({ path: join(shots, "script-opened.png") });
  await page.close();
});

test("preparing nine rows in one step is refused in the system's words and makes no node", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const id = `script${++made}`;
  await createCanvas(id);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await addFromPalette(page, "分镜脚本");
  const script = page.locator('.react-flow__node [data-node-type="script"]');
  await script.waitFor();
  for (let i = 0; i < 9; i++) {
    await script.getByRole("button", { name: "添加分镜" }).click();
    await settle(() => boardRows(page).count(), i + 1);
  }
  for (let i = 1; i <= 9; i++) await script.getByLabel(`选择第${i}镜`).check();
  await script.getByRole("button", { name: "准备所选镜头（9）" }).click();
  const before = await stored(id);
  await script.getByRole("form", { name: "准备镜头" }).getByRole("button", { name: "创建首帧与视频节点" }).click();
  const refusal = script.getByTestId("script-refusal");
  await refusal.waitFor();
  assert.equal((await refusal.textContent()).trim(), "请选择 1..8 个分镜及图片或视频参数，参考图片最多 4 张");
  const afterDoc = await stored(id);
  assert.equal(afterDoc.revision, before.revision);
  assert.equal(afterDoc.nodes.length, 1);
  assert.equal(await page.locator('.react-flow__node [data-node-type="image"]').count(), 0);
  await page.screenshot({ path: join(shots, "script-nine-rows-refused.png") });
  await page.close();
});

// A plan of six shots whose fifth is longer than any clip may be: the
// server passes it (it holds JSON), the page's check does not.
const tooLong = (prompt) => {
  const shots = Array.from({ length: 6 }, (_, i) => ({
    title: `镜头${i + 1}`,
    description: `第${i + 1}镜`,
    durationSeconds: i === 4 ? 90 : 4,
    dialogue: "",
    characterIds: [],
    narrativeIntent: "",
    viewerPOV: "",
    performanceBlocking: "",
    shotSize: "",
    emotion: "",
    lightingAndAtmosphere: "",
    audioEffects: "",
    visualPrompt: "",
    videoPrompt: "",
    camera: "",
    motion: "",
    timeBeats: "",
    mustHave: [],
    optionalDetails: [],
    continuityOut: "",
    negativePrompt: "",
    assetRefs: [],
  }));
  return "```json\n" + JSON.stringify({ title: block(prompt, "剧情").slice(0, 6), logline: "", styleGuide: "", characters: [], locations: [], shots }) + "\n```";
};

const kStory = "林夏在雨夜的便利店门口等人。陈默撑伞走来，两人对视后，林夏转身走进雨里，伞落在地上。";

test("a script node plans six rows from a joined text with the storyboard operation, repairs a plan that breaks its contract, and writes them once the user has seen them", async () => {
  const id = `script${++made}`;
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: "雨夜",
      nodes: [
        { id: "story", type: "text", title: "故事梗概", position: { x: 40, y: 40 }, metadata: { content: kStory, status: "idle" } },
        { id: "pic", type: "image", title: "林夏定妆", position: { x: 40, y: 400 }, metadata: { status: "idle" } },
      ],
      connections: [],
    },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  drama.answerOnce("storyboard_plan", tooLong);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await addFromPalette(page, "分镜脚本");
  const script = page.locator('.react-flow__node [data-node-type="script"]');
  await script.waitFor();
  const scriptId = await page.locator('.react-flow__node:has([data-node-type="script"])').getAttribute("data-id");

  // The text node joined on the script's left: a join the registry's
  // reference rules leave out, taken for the script's own action.
  const centre = async (l) => {
    const b = await l.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const from = await centre(page.locator('.react-flow__node[data-id="story"] .react-flow__handle.source'));
  const to = await centre(page.locator(`.react-flow__node[data-id="${scriptId}"] .react-flow__handle.target`).first());
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 5 });
  await page.mouse.move(to.x, to.y, { steps: 5 });
  await page.mouse.up();
  await settle(() => page.locator(".react-flow__edge").count(), 1);

  await script.getByRole("button", { name: "生成分镜" }).click();
  // The proposal opens over the page, not under the node: read and written
  // where it is, at 1280x720 too.
  const dialog = page.getByRole("dialog", { name: "生成分镜" });
  const form = dialog.getByRole("form", { name: "生成分镜" });
  assert.equal(await form.getByLabel("来源文本").locator("option:checked").textContent(), "故事梗概");
  await form.getByLabel("文本模型").selectOption({ label: "Drama Text · Drama" });
  await form.getByLabel("镜头数量").fill("6");
  assert.equal(await form.getByTestId("draft-assets").textContent(), "可引用的画布图片：林夏定妆");
  await form.getByRole("button", { name: "生成", exact: true }).click();
  const proposed = form.getByRole("table", { name: "拟写入的分镜" });
  await proposed.waitFor({ timeout: 30000 });
  assert.equal(await proposed.locator("tbody tr").count(), 6);

  // The plan was asked for with the joined node's words, the canvas's
  // picture and the user's count; its 90-second shot was sent back once
  // with the check's words and the answer to repair.
  const [planned] = drama.requestsFor("storyboard_plan").slice(-1);
  assert.ok(planned.prompt.includes("【剧情】\n" + kStory), planned.prompt);
  assert.ok(planned.prompt.includes('【当前画布资产】\n{"nodeId":"pic","title":"林夏定妆","kind":"image"}'), planned.prompt);
  assert.ok(planned.prompt.includes("- shots 数组必须恰好输出 6 个镜头。"), planned.prompt);
  assert.ok(!planned.prompt.includes("请把下面的文本拆成短剧分镜脚本"));
  const repairs = drama.requestsFor("storyboard_repair");
  assert.equal(repairs.length, 1);
  assert.ok(repairs[0].prompt.includes("【原始校验错误】\n1. 第 5 个镜头的 durationSeconds 必须是 1 到 60 的整数秒"), repairs[0].prompt);
  assert.ok(block(repairs[0].prompt, "需要修复的原始输出").includes('"durationSeconds":90'), repairs[0].prompt);
  // Seen, not yet written: the stored script has no row.
  assert.equal((scriptOf(await stored(id))?.metadata.storyboard.rows ?? []).length, 0);
  assert.equal(await proposed.locator("tbody tr").nth(4).locator("td").nth(1).textContent(), "6");
  await page.screenshot({ path: join(shots, "script-proposed-rows.png") });
  await page.setViewportSize({ width: 1280, height: 720 });
  const inWindow = async (l) => {
    const b = await l.boundingBox();
    return b.x >= 0 && b.y >= 0 && b.x + b.width <= 1280 && b.y + b.height <= 720;
  };
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.ok(await inWindow(dialog), "the proposal leaves the window");
    assert.ok(await inWindow(proposed.locator("tbody tr").first()), "the first proposed row is out of sight");
    assert.ok(await inWindow(form.getByRole("button", { name: "写入 6 个分镜" })), "the write is out of sight");
    await page.screenshot({ path: join(shots, `script-proposed-rows-1280x720-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });

  await form.getByRole("button", { name: "写入 6 个分镜" }).click();
  await settle(() => boardRows(page).count(), 6);
  let rows = await storedRows(id);
  const sentences = ["林夏在雨夜的便利店门口等人。", "陈默撑伞走来，两人对视后，林夏转身走进雨里，伞落在地上。"];
  assert.deepEqual(
    rows.map((x) => [x.shotNumber, x.plotDescription, x.durationSeconds]),
    Array.from({ length: 6 }, (_, i) => [i + 1, sentences[i % 2], 6]),
  );
  assert.deepEqual([rows[0].dialogue, rows[1].dialogue], ["你来了。", ""]);
  assert.equal(rows[0].imageGenerationPrompt, "首帧：林夏在雨夜的便利店门口等人。");
  assert.equal(rows[0].videoMotionPrompt, "人物缓慢转身，镜头停住");
  assert.deepEqual(rows[0].mustHave, ["人物面部清晰", "红围巾"]);
  assert.equal(await page.getByRole("form", { name: "生成分镜" }).count(), 0);

  // A step back takes the written rows away; a step forward brings them.
  await focusBoard(page);
  await undo(page);
  await settle(() => boardRows(page).count(), 0);
  await redo(page);
  await settle(() => boardRows(page).count(), 6);
  await settle(async () => (await storedRows(id)).length, 6);

  // Row 3 edited through its row write.
  await script.getByLabel("视频运动提示词 第3镜").fill("陈默撑伞从雨幕中走近，镜头跟随");
  await focusBoard(page);
  await settle(async () => (await storedRows(id))[2].videoMotionPrompt, "陈默撑伞从雨幕中走近，镜头跟随");
  await idle(page);

  // A reload keeps the rows, the edit and the join.
  await page.reload();
  await page.locator('.react-flow__node [data-node-type="script"]').waitFor();
  await settle(() => boardRows(page).count(), 6);
  assert.equal(await script.getByLabel("视频运动提示词 第3镜").inputValue(), "陈默撑伞从雨幕中走近，镜头跟随");
  assert.equal(await script.getByLabel("视频运动提示词 第1镜").inputValue(), "人物缓慢转身，镜头停住");
  const doc = await stored(id);
  assert.ok(doc.connections.some((c) => c.fromNodeId === "story" && c.toNodeId === scriptId), JSON.stringify(doc.connections));
  await page.screenshot({ path: join(shots, "script-rows-from-text.png") });
  await page.close();
});

test("a plan that is still no storyboard after its one repair is refused in the words of its failure and writes nothing", async () => {
  const id = `script${++made}`;
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      nodes: [
        { id: "story", type: "markdown", title: "大纲", position: { x: 40, y: 40 }, metadata: { content: "# 第一场\n雨夜。", status: "idle" } },
        { id: "s", type: "script", title: "分镜脚本", position: { x: 400, y: 40 }, metadata: { status: "idle", storyboard: { rows: [], visibleColumns: ["shotNumber", "durationSeconds", "videoMotionPrompt", "dialogue", "assets"], referenceNodeIds: [] } } },
      ],
      connections: [{ id: "j", fromNodeId: "story", toNodeId: "s", toHandleId: "in" }],
    },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  const script = page.locator('.react-flow__node [data-node-type="script"]');
  await script.getByRole("button", { name: "生成分镜" }).click();
  const form = page.getByRole("dialog", { name: "生成分镜" }).getByRole("form", { name: "生成分镜" });
  assert.equal(await form.getByLabel("来源文本").locator("option:checked").textContent(), "大纲");
  await form.getByLabel("文本模型").selectOption({ label: "Drama Text · Drama" });
  const cases = [
    // No JSON at all, twice: the server fails both tasks in its words.
    ["not-json", "分镜修复 返回内容不符合受保护 JSON 契约：模型返回的不是 JSON"],
    // The contract broken twice: the page's check says how.
    ["broken-plan", /^分镜结果未通过检查：第 1 个镜头的 dialogue 有 \d+ 个字，6 秒镜头最多约 30 个字，请拆分或缩短；第 1 个镜头的 timeBeats 有 4 个节拍，最多 3 个；第 1 个镜头的 mustHave 有 4 项，最多 3 项$/],
  ];
  for (const [how, words] of cases) {
    drama.answerOnce("storyboard_plan", how);
    drama.answerOnce("storyboard_repair", how);
    const repairs = drama.requestsFor("storyboard_repair").length;
    await form.getByRole("button", { name: "生成", exact: true }).click();
    // The refusal of the case before goes as the new run starts.
    const refusal = form.getByTestId("draft-refusal");
    const said = async () => ((await refusal.count()) ? (await refusal.textContent()).trim() : "");
    const fits = async () => {
      const t = await said();
      return typeof words === "string" ? t === words : words.test(t);
    };
    assert.ok(await until(fits, true), await said());
    // Repaired once, never twice.
    assert.equal(drama.requestsFor("storyboard_repair").length, repairs + 1);
    assert.equal(await form.getByRole("table", { name: "拟写入的分镜" }).count(), 0);
    assert.equal((await stored(id)).revision, 1);
    await page.screenshot({ path: join(shots, `script-plan-refused-${how}.png`) });
  }
  await page.close();
});
