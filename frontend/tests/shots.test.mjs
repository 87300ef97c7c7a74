// From a storyboard's prepared shots to their clips, in the page against
// the real program: a prepared clip's form opens on the model picked once
// for all rows (stored as "<channel>::<model>") with its row's
// parameters, and "生成" sends them; a row's length the model lacks is
// said at the field before anything is sent; a row's "首帧" and "视频"
// bring their node into view and select it, beside an open panel; and
// "生成全部" sends every first frame, then every clip made from its frame,
// after one confirmation that names the tasks and their price.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia, pngWidth, startMediaProvider } from "./fake_media_provider.mjs";
import { startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness, until } from "./harness.mjs";
import { videoProfile, channel, saveChannels } from "./shot_channels.mjs";
import { openPanel, viewAtRest } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-shots-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;


let clips;
let pictures;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  clips = await startMediaProvider(makeMedia(dir));
  pictures = await startFakeProvider(png(48, 27));
  // The first video model listed is not the film's: a form that fell back
  // to it would send 4 s clips of another model.
  const channels = [
    channel("first-ch", "First", clips, [videoProfile("sora-2", "Sora 2", [4, 8, 12])]),
    channel("film-ch", "Film", clips, [
      videoProfile("film-video", "Film Video", [5, 10], { mode: "per_request", per_request_cny: 1 }),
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
  return got;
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

// A canvas with a script node of rows of these lengths, each with its
// first-frame and motion prompts and its line, if any.
async function storyboard(id, lengths, lines = []) {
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

const scriptOf = (doc) => doc.nodes.find((n) => n.id === "s");
const rowsOf = async (id) => scriptOf(await stored(id)).metadata.storyboard.rows;
const script = (page) => page.locator('.react-flow__node [data-node-type="script"]');
const row = (page, n) => script(page).getByRole("table", { name: "分镜表" }).locator("tbody tr").nth(n - 1);
const panel = (page) => page.getByRole("region", { name: "生成面板" });
const domNode = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);

// As on a busy machine: each of the page's next `count` frames takes
// longer than a move of the view (200 ms), so a move ends at the first
// frame it is drawn in.
async function slowFrames(page, count) {
  await page.evaluate((count) => {
    let left = count;
    const frame = () => {
      for (const end = performance.now() + 250; performance.now() < end; );
      if (--left > 0) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, count);
}

// Whether node `id` is drawn whole inside the board's visible pane.
async function inView(page, id) {
  const node = domNode(page, id);
  if ((await node.count()) === 0) return false;
  const b = await node.boundingBox();
  const pane = await page.locator(".zx-board .react-flow").boundingBox();
  if (!b || !pane) return false;
  return b.x >= pane.x && b.y >= pane.y && b.x + b.width <= pane.x + pane.width && b.y + b.height <= pane.y + pane.height;
}

test("rows prepared on a model picked once open their clips on it with their lengths, say a length it lacks, lead to their nodes beside an open panel, and send what the user chose", async () => {
  const id = "picked";
  await storyboard(id, [6, 5, 6, 6, 8, 6]);
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await script(page).waitFor();

  // Rows 2 and 5 prepared on the film's model, picked once for both.
  await script(page).getByLabel("选择第2镜").check();
  await script(page).getByLabel("选择第5镜").check();
  await script(page).getByRole("button", { name: "准备所选镜头（2）" }).click();
  const form = script(page).getByRole("form", { name: "准备镜头" });
  await form.getByLabel("首帧图片模型").selectOption({ label: "Fake Image · Pics" });
  await form.getByLabel("视频模型").selectOption({ label: "Film Video · Film" });
  await form.getByRole("button", { name: "创建首帧与视频节点" }).click();
  await settle(async () => (await stored(id)).nodes.filter((n) => n.type === "video").length, 2);
  const rows = await rowsOf(id);
  const doc = await stored(id);
  const video = (n) => doc.nodes.find((x) => x.id === rows[n - 1].videoNodeId);
  assert.equal(video(2).metadata.model, "film-ch::film-video");
  assert.equal(video(5).metadata.seconds, "8");

  // Row 2: its first frame made from its form, then its clip from its
  // own: the film's model, the row's 5 s, and the frame.
  await row(page, 2).getByRole("button", { name: "首帧" }).click();
  await panel(page).locator("strong", { hasText: "生成图片" }).waitFor();
  assert.equal(await panel(page).getByLabel("模型").locator("option:checked").textContent(), "Fake Image · Pics");
  await panel(page).getByRole("button", { name: "生成" }).click();
  await settle(() => row(page, 2).locator('[data-testid="row-bound"] img').count(), 1);
  // The frame came in without the board drawn anew, so the view stays on
  // the frame "首帧" led to; the table is brought back into view.
  await page.getByRole("button", { name: "适应视图" }).click();
  await row(page, 2).getByRole("button", { name: "视频" }).click();
  await panel(page).locator("strong", { hasText: "生成视频" }).waitFor();
  assert.equal(await panel(page).getByLabel("模型").locator("option:checked").textContent(), "Film Video · Film");
  assert.equal(await panel(page).getByLabel("时长（秒）").inputValue(), "5");
  assert.equal(await panel(page).getByTestId("note-seconds").count(), 0);
  await panel(page).getByRole("button", { name: "生成" }).click();
  await settle(() => clips.state.creates.length, 1);
  const sent = clips.state.creates[0];
  assert.equal(sent.fields.model, "film-video", JSON.stringify(sent.fields));
  assert.equal(sent.fields.seconds, "5", JSON.stringify(sent.fields));
  assert.deepEqual(sent.files.map((f) => pngWidth(f.bytes)), [48], "the clip carries its first frame");
  // The node keeps the model as the preparation stored it.
  await settle(async () => (await stored(id)).nodes.find((n) => n.id === rows[1].videoNodeId).metadata.model, "film-ch::film-video");
  // The view stays on the clip "视频" led to; the table back in view.
  await page.getByRole("button", { name: "适应视图" }).click();
  await settle(() => long(async () => (await row(page, 2).getByTestId("row-bound").allTextContents()).join(), "首帧已生成,视频已生成"), "首帧已生成,视频已生成");

  // Row 5's clip moved far off on the board, out of the part drawn.
  const now = await stored(id);
  const moved = { ...now, nodes: now.nodes.map((n) => (n.id === video(5).id ? { ...n, position: { x: 4200, y: 3000 } } : n)) };
  const put = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: moved });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await page.reload();
  await script(page).waitFor();
  await openPanel(page, "任务队列");
  assert.equal(await inView(page, video(5).id), false, "the clip starts out of view");

  // Its row's "视频" with the task queue open, on a slow machine (each of
  // the page's next frames longer than the view's move, so the clip is
  // drawn and measured only after the move has ended): in view beside the
  // panel, selected, and at the middle of the board's pane by the box it
  // is drawn with, once the view has come to rest.
  await slowFrames(page, 12);
  await row(page, 5).getByRole("button", { name: "视频" }).click();
  await settle(() => inView(page, video(5).id), true);
  await viewAtRest(page);
  const b = await domNode(page, video(5).id).boundingBox();
  const pane = await page.locator(".zx-board .react-flow").boundingBox();
  const off = { x: b.x + b.width / 2 - (pane.x + pane.width / 2), y: b.y + b.height / 2 - (pane.y + pane.height / 2) };
  assert.ok(Math.abs(off.x) < 4 && Math.abs(off.y) < 4, `the clip rests ${JSON.stringify(off)} off the pane's middle`);
  assert.match((await domNode(page, video(5).id).getAttribute("class")) ?? "", /\bselected\b/);
  await page.screenshot({ path: join(shots, "shot-row-video-revealed.png") });

  // Its form: the film's model, its length not offered said at the field
  // with the length used, and nothing more sent.
  await openPanel(page, "生成设置");
  await panel(page).waitFor();
  assert.equal(await panel(page).getByLabel("模型").locator("option:checked").textContent(), "Film Video · Film");
  assert.equal(await panel(page).getByLabel("时长（秒）").inputValue(), "10");
  assert.equal((await panel(page).getByTestId("note-seconds").textContent()).trim(), "分镜行的时长为 8 秒，当前模型不提供这个时长，将按 10 秒生成");
  assert.equal(clips.state.creates.length, 1);
  await page.screenshot({ path: join(shots, "shot-row-length-not-offered.png") });

  await page.close();
});

test("生成全部 on six prepared shots: one confirmation naming twelve tasks and their price, then six first frames and six clips each made from its frame", async () => {
  const id = "all";
  await storyboard(id, [5, 10, 5, 5, 10, 5]);
  await op("zadavu.script.prepare", {
    zadavuId: id,
    nodeId: "s",
    expectedRevision: (await stored(id)).revision,
    rowIds: (await rowsOf(id)).map((r) => r.id),
    image: { model: "pics::fake-image" },
    video: { model: "film-ch::film-video", generateAudio: "false" },
  });
  const creates = clips.state.creates.length;
  const images = pictures.state.requests.filter((r) => r.path === "/v1/images/generations").length;
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await script(page).waitFor();

  await script(page).getByRole("button", { name: "生成全部" }).click();
  const dialog = page.getByRole("dialog", { name: "生成全部" });
  await dialog.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  assert.equal((await dialog.getByTestId("generate-all-count").textContent()).trim(), "将发送 12 个任务：6 张首帧，6 段视频");
  assert.equal((await dialog.getByTestId("generate-all-price").textContent()).trim(), "价格：首帧 0.25 元 / 张，6 张共 1.5 元；视频 1 元 / 次，6 次共 6 元");
  await page.screenshot({ path: join(shots, "shots-generate-all-confirm.png") });
  // Nothing goes before the confirmation.
  assert.equal(clips.state.creates.length, creates);
  assert.equal(pictures.state.requests.filter((r) => r.path === "/v1/images/generations").length, images);

  // At most three at once, as the confirmation set.
  await dialog.getByLabel("并发数").fill("3");
  pictures.state.imageDelayMs = 400;
  pictures.state.imageMaxInFlight = 0;
  await dialog.getByRole("button", { name: "确认发送" }).click();
  assert.equal(await long(() => clips.state.creates.length - creates, 6), 6);
  pictures.state.imageDelayMs = 0;
  assert.ok(pictures.state.imageMaxInFlight >= 2 && pictures.state.imageMaxInFlight <= 3, String(pictures.state.imageMaxInFlight));
  const sent = clips.state.creates.slice(creates);
  assert.equal(pictures.state.requests.filter((r) => r.path === "/v1/images/generations").length - images, 6);
  for (const c of sent) {
    assert.equal(c.fields.model, "film-video", JSON.stringify(c.fields));
    assert.deepEqual(c.files.map((f) => pngWidth(f.bytes)), [48], "every clip carries its first frame");
  }
  assert.deepEqual(sent.map((c) => c.fields.seconds).sort(), ["10", "10", "5", "5", "5", "5"]);
  // Every row shows its frame and its clip made.
  const made = async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length;
  assert.equal(await long(made, 12), 12);
  await page.screenshot({ path: join(shots, "shots-generate-all-done.png") });
  // Sent once each: a second look finds nothing left to send.
  await script(page).getByRole("button", { name: "生成全部" }).click();
  await dialog.getByText("没有要发送的任务", { exact: false }).waitFor();
  await dialog.getByRole("button", { name: "取消" }).click();
  assert.equal(clips.state.creates.length - creates, 6);
  await page.close();
});

test("生成全部 voices the rows that have lines after their frames and clips: an audio node per line, titled by its row and joined from it, sent on the voice chosen at the confirmation", async () => {
  const id = "voiced";
  await storyboard(id, [5, 5], ["你来了。"]);
  await op("zadavu.script.prepare", {
    zadavuId: id,
    nodeId: "s",
    expectedRevision: (await stored(id)).revision,
    rowIds: (await rowsOf(id)).map((r) => r.id),
    image: { model: "pics::fake-image" },
    video: { model: "film-ch::film-video", generateAudio: "false" },
  });
  const creates = clips.state.creates.length;
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  const asked = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/tasks") asked.push(JSON.parse(r.postData()));
  });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await script(page).waitFor();
  await script(page).getByRole("button", { name: "生成全部" }).click();
  const dialog = page.getByRole("dialog", { name: "生成全部" });
  await dialog.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  assert.equal((await dialog.getByTestId("generate-all-count").textContent()).trim(), "将发送 5 个任务：2 张首帧，2 段视频，1 段台词配音");
  assert.equal(await dialog.getByLabel("配音模型").locator("option:checked").textContent(), "Film Speech · Film");
  // The catalogue prices the frames and clips; the voices are the channel's to charge.
  assert.equal(
    (await dialog.getByTestId("generate-all-price").textContent()).trim(),
    "价格：首帧 0.25 元 / 张，2 张共 0.5 元；视频 1 元 / 次，2 次共 2 元；台词 暂无价格，按所选渠道实际计费",
  );
  await dialog.getByLabel("音色").fill("nova");
  await page.screenshot({ path: join(shots, "shots-generate-all-voices.png") });
  assert.equal(asked.length, 0, "nothing is asked before the confirmation");
  await dialog.getByRole("button", { name: "确认发送" }).click();

  await settle(async () => asked.map((b) => b.type).sort().join(), "zadavu_audio,zadavu_image,zadavu_image,zadavu_video,zadavu_video");
  const voice = asked.find((b) => b.type === "zadavu_audio");
  assert.equal(voice.prompt, "你来了。");
  assert.equal(voice.input.config.audioVoice, "nova");
  assert.equal(voice.input.config.channelId, "film-ch");
  const rows = await rowsOf(id);
  const doc = await stored(id);
  const node = doc.nodes.find((n) => n.type === "audio");
  assert.equal(node?.title, "镜头 1 · 台词", JSON.stringify(doc.nodes.map((n) => n.title)));
  assert.equal(node.metadata.model, "film-ch::film-speech");
  assert.ok(doc.connections.some((c) => c.fromNodeId === "s" && c.toNodeId === node.id && c.fromHandleId === `row:${rows[0].id}`), JSON.stringify(doc.connections));
  // Beside its shot's clip.
  const clip = doc.nodes.find((n) => n.id === rows[0].videoNodeId);
  assert.ok(node.position.x > clip.position.x && Math.abs(node.position.y - clip.position.y) < 1, JSON.stringify([node.position, clip.position]));
  // Every clip waited for its frame.
  assert.equal(await long(() => clips.state.creates.length - creates, 2), 2);
  for (const c of clips.state.creates.slice(creates)) assert.deepEqual(c.files.map((f) => pngWidth(f.bytes)), [48]);
  await page.close();
});
