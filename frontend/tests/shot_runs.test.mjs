// A storyboard's "生成全部" against the real program and loopback fakes,
// where it meets the user's own presses and the timeline: a clip the run
// holds for its first frame is sent once, by the run, with the frame,
// whatever its form is pressed meanwhile; a node pressed twice before its
// task exists, or while it runs, pays once; the run's voices reach the
// timeline under their shots, and a shot left out is named with why; the
// confirmation prices a per-second model and says which rows change length;
// a project without a style leaves the look's section out of the clips'
// prompts.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia, pngWidth, startMediaProvider } from "./fake_media_provider.mjs";
import { gate, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness, until } from "./harness.mjs";
import { channel, saveChannels, videoProfile } from "./shot_channels.mjs";
import { openPanel } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-shot-runs-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;


let clips;
let pictures;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  clips = await startMediaProvider(makeMedia(dir));
  pictures = await startFakeProvider(png(48, 27));
  const channels = [
    channel("film-ch", "Film", clips, [
      videoProfile("film-video", "Film Video", [5, 10], { mode: "per_request", per_request_cny: 1 }),
      // Priced by the second, at 720p.
      videoProfile("second-video", "Second Video", [5, 10], { mode: "per_request", per_second_cny: { "720p": 0.5 } }),
      { model: "film-speech", displayName: "Film Speech", capability: "audio" },
    ]),
    channel("pics", "Pics", pictures, [
      { model: "fake-image", displayName: "Fake Image", capability: "image", pricing: { mode: "per_request", per_request_cny: 0.25 }, capabilityConfig: { version: 1, image: {} } },
    ]),
  ];
  await saveChannels(harness, channels);
});
after(() => clips?.close());
after(() => pictures?.close());

async function settle(read, want) {
  assert.deepEqual(await until(read, want), want);
}

// As `until`, for what waits on a clip's task: up to two minutes.
async function long(read, want) {
  let got;
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    got = await read();
    if (got === want) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.deepEqual(got, want);
}

async function stored(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project ?? r.body.data;
}

async function op(name, params) {
  const r = await shared.harness.api("POST", `/ops/${name}`, { opId: `t-${name}-${Math.random().toString(36).slice(2)}`, params });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.result;
}

// A canvas with a script node of rows of these lengths and lines, and
// `more` nodes beside it.
async function storyboard(id, lengths, lines = [], more = []) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      nodes: [
        {
          id: "s",
          type: "script",
          title: "分镜脚本",
          position: { x: 40, y: 40 },
          metadata: { status: "idle", storyboard: { rows: [], visibleColumns: ["shotNumber", "durationSeconds", "videoMotionPrompt", "assets"], referenceNodeIds: [] } },
        },
        ...more,
      ],
      connections: [],
    },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await op("zadavu.script.rows.append", {
    zadavuId: id,
    nodeId: "s",
    expectedRevision: (await stored(id)).revision,
    rows: lengths.map((d, i) => ({
      durationSeconds: d,
      imageGenerationPrompt: `第${i + 1}镜首帧：雨夜街角`,
      videoMotionPrompt: `第${i + 1}镜：行人撑伞走过`,
      ...(lines[i] ? { dialogue: lines[i] } : {}),
    })),
  });
}

async function prepare(id, video = "film-ch::film-video") {
  await op("zadavu.script.prepare", {
    zadavuId: id,
    nodeId: "s",
    expectedRevision: (await stored(id)).revision,
    rowIds: (await rowsOf(id)).map((r) => r.id),
    image: { model: "pics::fake-image" },
    video: { model: video, generateAudio: "false" },
  });
}

const rowsOf = async (id) => (await stored(id)).nodes.find((n) => n.id === "s").metadata.storyboard.rows;
const script = (page) => page.locator('.react-flow__node [data-node-type="script"]');
const row = (page, n) => script(page).getByRole("table", { name: "分镜表" }).locator("tbody tr").nth(n - 1);
const panel = (page) => page.getByRole("region", { name: "生成面板" });
const imageAsks = () => pictures.state.requests.filter((r) => r.method === "POST" && r.path === "/v1/images/generations");

// What a test before left held is let go.
function freeFakes() {
  pictures.state.imageGate?.open();
  pictures.state.imageGate = null;
  clips.state.hold = false;
}

async function openCanvas(id) {
  freeFakes();
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await script(page).waitFor();
  return page;
}

async function confirmAll(page, concurrency = "") {
  await script(page).getByRole("button", { name: "生成全部" }).click();
  const dialog = page.getByRole("dialog", { name: "生成全部" });
  await dialog.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  if (concurrency) await dialog.getByLabel("并发数").fill(concurrency);
  await dialog.getByRole("button", { name: "确认发送" }).click();
}

test("生成 pressed on a clip the run holds for its frame sends nothing; the run sends each clip once, with its frame", async () => {
  const id = "held";
  await storyboard(id, [5, 5]);
  await prepare(id);
  const creates = clips.state.creates.length;
  const frames = imageAsks().length;
  const page = await openCanvas(id);
  const asked = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/tasks") asked.push(JSON.parse(r.postData()).type);
  });

  // The fake holds both first frames: their clips wait for them.
  pictures.state.imageGate = gate();
  await confirmAll(page);
  await settle(() => imageAsks().length - frames, 2);

  // Shot 1's clip, opened and pressed while the run holds it.
  await row(page, 1).getByRole("button", { name: "视频" }).click();
  await openPanel(page, "生成设置");
  await panel(page).locator("strong", { hasText: "生成视频" }).waitFor();
  const button = panel(page).locator("button.primary");
  await button.click({ force: true });
  assert.equal((await button.textContent()).trim(), "等待发送");
  assert.equal(await button.isDisabled(), true);
  assert.equal((await panel(page).getByTestId("generation-held").textContent()).trim(), "已在批量生成中排队：等首帧生成后，用它发送");
  await page.screenshot({ path: join(shots, "shot-runs-held-clip.png") });
  // The row says so too.
  await page.getByRole("button", { name: "适应视图" }).click();
  await settle(async () => (await row(page, 1).getByTestId("row-bound").allTextContents()).join(), "首帧生成中,视频等待发送");
  assert.equal(clips.state.creates.length - creates, 0, "nothing sent while its frame is held");
  assert.deepEqual(asked, ["zadavu_image", "zadavu_image"]);

  // The frames come: each clip goes once, by the run, with its frame.
  pictures.state.imageGate.open();
  pictures.state.imageGate = null;
  await long(async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length, 4);
  const sent = clips.state.creates.slice(creates);
  assert.equal(sent.length, 2, JSON.stringify(sent.map((c) => c.fields)));
  for (const c of sent) assert.deepEqual(c.files.map((f) => pngWidth(f.bytes)), [48], "every clip carries its first frame");
  assert.deepEqual(asked.sort(), ["zadavu_image", "zadavu_image", "zadavu_video", "zadavu_video"]);
  await page.close();
});

test("an image node pressed twice before its task exists, and again while it runs, pays once", async () => {
  const id = "twice";
  const image = {
    id: "pic",
    type: "image",
    title: "海报",
    position: { x: 40, y: 520 },
    metadata: { content: "", prompt: "雨夜海报", composerContent: "雨夜海报", model: "pics::fake-image", status: "idle" },
  };
  await storyboard(id, [5], [], [image]);
  const frames = imageAsks().length;
  const page = await openCanvas(id);
  // The task's creation held on its way: pressed, no task yet.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let creates = 0;
  await page.route("**/api/tasks", async (route) => {
    if (route.request().method() !== "POST") return route.fallback();
    creates += 1;
    await held;
    return route.fallback();
  });
  await page.locator('.react-flow__node[data-id="pic"] .zx-node-title').click();
  await openPanel(page, "生成设置");
  await panel(page).locator("strong", { hasText: "生成图片" }).waitFor();
  pictures.state.imageGate = gate();
  const button = panel(page).getByRole("button", { name: "生成", exact: true });
  await button.dblclick();
  const busy = panel(page).locator("button.primary");
  await settle(() => busy.textContent(), "正在发送…");
  assert.equal(await busy.isDisabled(), true);
  await page.screenshot({ path: join(shots, "shot-runs-pressed-twice.png") });
  release();

  // The task exists and runs (the fake holds the picture): busy still.
  await settle(() => imageAsks().length - frames, 1);
  await settle(() => busy.textContent(), "生成中");
  await busy.click({ force: true });
  assert.equal(await busy.isDisabled(), true);
  pictures.state.imageGate.open();
  pictures.state.imageGate = null;
  await settle(() => panel(page).getByRole("button", { name: "生成", exact: true }).isEnabled(), true);
  assert.equal(creates, 1);
  assert.equal(imageAsks().length - frames, 1);
  await page.close();
});

test("生成全部 then 加入所选节点: every clip with its voice starting with it; a shot left out is named with why", async () => {
  const id = "voices";
  await storyboard(id, [5, 5, 5], ["你来了。", "雨停了。", "走吧。"]);
  await prepare(id);
  const page = await openCanvas(id);
  await confirmAll(page);
  const made = async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length;
  await long(made, 6);
  // Every voice made and bound before the timeline takes them.
  await long(async () => (await stored(id)).nodes.filter((n) => n.type === "audio" && n.metadata.storageKey).length, 3);
  const rows = await rowsOf(id);
  const doc = await stored(id);
  for (const r of rows) {
    const join = doc.connections.find((c) => c.fromNodeId === "s" && c.storyboardRowId === r.id && doc.nodes.find((n) => n.id === c.toNodeId)?.type === "audio");
    assert.ok(join, `row ${r.shotNumber}'s voice carries its row: ${JSON.stringify(doc.connections)}`);
    assert.equal(join.fromHandleId, `row:${r.id}`);
  }

  // Shot 3's clip shown as being made again: its first frame goes in its
  // place, said.
  const third = doc.nodes.find((n) => n.id === rows[2].videoNodeId);
  const put = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { ...doc, nodes: doc.nodes.map((n) => (n.id === third.id ? { ...n, metadata: { ...n.metadata, storageKey: undefined, taskId: undefined, content: "", status: "generating" } } : n)) },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await settle(async () => (await row(page, 3).getByTestId("row-bound").allTextContents()).join(), "首帧已生成,视频生成中");

  await page.locator('.react-flow__node[data-id="s"] .zx-node-title').click();
  await page.getByRole("button", { name: "时间线", exact: true }).click();
  const timeline = page.getByRole("region", { name: "时间线" });
  await timeline.getByRole("button", { name: "加入所选节点" }).click();
  await settle(() => timeline.getByRole("status").textContent(), "以首帧图片加入：镜头 3（视频仍在生成）");
  const media = (tl) => (tl?.clips ?? []).filter((c) => c.kind !== "subtitle");
  await settle(async () => media((await stored(id)).timeline).length, 6);
  const tl = (await stored(id)).timeline;
  const byNode = new Map(tl.clips.map((c) => [c.nodeId, c]));
  const cues = tl.clips.filter((c) => c.kind === "subtitle");
  for (const r of rows) {
    const voice = doc.connections.find((c) => c.storyboardRowId === r.id && doc.nodes.find((n) => n.id === c.toNodeId)?.type === "audio").toNodeId;
    const shot = byNode.get(r.shotNumber === 3 ? r.imageNodeId : r.videoNodeId);
    assert.ok(shot, `shot ${r.shotNumber} on the timeline`);
    const heard = byNode.get(voice);
    assert.equal(heard?.startMs, shot.startMs, `shot ${r.shotNumber}'s voice starts with it`);
    // Its line, offered as a cue, is on screen while it is heard.
    const cue = cues.find((c) => c.text === r.dialogue);
    assert.ok(cue, `shot ${r.shotNumber}'s line as a cue: ${JSON.stringify(cues)}`);
    assert.deepEqual([cue.startMs, cue.durationMs], [heard.startMs, heard.durationMs]);
  }
  assert.equal(cues.length, 3);
  await page.screenshot({ path: join(shots, "shot-runs-voices-timeline.png") });

  // Shot 3 with neither medium: left out, its voice with it, said.
  const now = await stored(id);
  const bare = now.nodes.map((n) => (n.id === rows[2].imageNodeId ? { ...n, metadata: { ...n.metadata, storageKey: undefined, status: "error" } } : n));
  const put2 = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { ...now, nodes: bare, timeline: undefined } });
  assert.equal(put2.status, 200, JSON.stringify(put2.body));
  await settle(async () => (await row(page, 3).getByTestId("row-bound").allTextContents()).join(), "首帧生成失败,视频生成中");
  await page.locator('.react-flow__node[data-id="s"] .zx-node-title').click();
  await timeline.getByRole("button", { name: "加入所选节点" }).click();
  await settle(() => timeline.getByRole("status").textContent(), "未加入时间线：镜头 3（视频仍在生成，台词配音一并未加入）");
  await settle(async () => media((await stored(id)).timeline).length, 4);
  // The line of the shot left out stays off with it.
  assert.deepEqual((await stored(id)).timeline.clips.filter((c) => c.kind === "subtitle").map((c) => c.text), [rows[0].dialogue, rows[1].dialogue]);
  await page.screenshot({ path: join(shots, "shot-runs-shot-left-out.png") });
  await page.close();
});

test("the confirmation prices a per-second model by each row's length and says which rows change length; without a style the clips' prompts have no look section", async () => {
  const id = "seconds";
  await storyboard(id, [5, 8], ["你来了。"]);
  // Prepared in the page, on a canvas of no project: no style to start from.
  const page = await openCanvas(id);
  await script(page).getByLabel("选择第1镜").check();
  await script(page).getByLabel("选择第2镜").check();
  await script(page).getByRole("button", { name: "准备所选镜头（2）" }).click();
  const form = script(page).getByRole("form", { name: "准备镜头" });
  await form.getByLabel("首帧图片模型").selectOption({ label: "Fake Image · Pics" });
  await form.getByLabel("视频模型").selectOption({ label: "Second Video · Film" });
  assert.equal(await form.getByLabel("项目视觉").inputValue(), "");
  await form.getByRole("button", { name: "创建首帧与视频节点" }).click();
  await settle(async () => (await stored(id)).nodes.filter((n) => n.type === "video").length, 2);
  for (const r of await rowsOf(id)) {
    assert.ok(!r.videoMotionPrompt.includes("【项目视觉】"), r.videoMotionPrompt);
    assert.ok(r.videoMotionPrompt.startsWith("【镜头意图】"), r.videoMotionPrompt);
  }

  // With a voice the route cannot price, each model is priced on its own:
  // the clips by the second, for 5 and 10 s.
  await script(page).getByRole("button", { name: "生成全部" }).click();
  const dialog = page.getByRole("dialog", { name: "生成全部" });
  await dialog.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  assert.equal(
    (await dialog.getByTestId("generate-all-price").textContent()).trim(),
    "价格：首帧 0.25 元 / 张，2 张共 0.5 元；视频 2 段共 7.5 元（720p 0.5 元 / 秒，共 15 秒）；台词 暂无价格，按所选渠道实际计费",
  );
  assert.equal(
    (await dialog.getByTestId("generate-all-lengths").textContent()).trim(),
    "所选视频模型不提供这些镜头的时长，将按它提供的时长生成：第2镜 8 秒改为 10 秒",
  );
  await page.screenshot({ path: join(shots, "shot-runs-confirm-seconds.png") });
  await dialog.getByRole("button", { name: "取消" }).click();
  await page.close();
});
