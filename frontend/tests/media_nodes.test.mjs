// Video and audio nodes on the canvas against the real task road: a fake
// OpenAI-style video and speech provider on loopback is saved as a
// channel; a node is made from the toolbar, its form filled as the
// model's capability allows, the request the fake receives is read, and
// the result plays in the node.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { saveFakeChannel } from "./fake_provider.mjs";
import { makeMedia, pngWidth, startMediaProvider } from "./fake_media_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness } from "./harness.mjs";
import { addFromPalette, openPanel, optionTexts } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-media-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const media = makeMedia(dir);

// A video model that takes a first and a last frame, and one that takes a
// single picture; both priced per second at 720p.
const videoCapability = (maxImages) => ({
  version: 1,
  video: {
    operations: ["text_to_video", "image_to_video"],
    defaultOperation: "text_to_video",
    references: { minImages: 0, maxImages, maxVideos: 0, maxAudios: 0 },
    duration: { selection: "enum", values: [5, 10], default: 10 },
    ratios: ["9:16", "16:9"],
    defaultRatio: "9:16",
    resolutions: ["720p"],
    defaultResolution: "720p",
    generateAudio: { supported: true, default: false },
    watermark: { supported: false, default: false },
  },
});
const kPricing = { currency: "CNY", mode: "seconds", rates: { "720p": { output: 0.5, reference_video: 0 } } };

let fake;
const uploaded = {};
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startMediaProvider(media);
  await saveFakeChannel(harness, fake, [
    { model: "fake-video", displayName: "Frames Video", capability: "video", capabilityConfig: videoCapability(2), videoPricing: kPricing },
    { model: "fake-video-one", displayName: "One Picture Video", capability: "video", capabilityConfig: videoCapability(1), videoPricing: kPricing },
    { model: "fake-speech", displayName: "Fake Speech", capability: "audio" },
  ]);
  for (const [name, bytes, type] of [
    ["wide.png", png(64, 64), "image/png"],
    ["narrow.png", png(32, 32), "image/png"],
    ["tone.mp3", media.audio, "audio/mpeg"],
  ]) {
    const form = new FormData();
    form.append("file", new Blob([bytes], { type }), name);
    const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    uploaded[name] = body.data.resource.id;
  }
});
after(() => fake?.close());

async function createCanvas(id, nodes, connections = [], extra = {}) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: id, nodes, connections, ...extra } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function storedCanvas(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project ?? r.body.data;
}

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const panel = (page) => page.getByRole("region", { name: "生成面板" });

async function select(page, id) {
  await node(page, id).locator(".zx-node-title").click();
  await panel(page).waitFor();
}

// The played element's time moves on.
async function playsOn(locator) {
  const start = await locator.evaluate((m) => m.currentTime);
  await locator.evaluate(
    (m, t0) =>
      new Promise((resolve, reject) => {
        const end = setTimeout(() => reject(new Error(`stuck at ${m.currentTime}, error ${m.error?.code ?? "none"}`)), 15000);
        const check = () => {
          if (m.currentTime > t0 + 0.3) {
            clearTimeout(end);
            resolve();
          } else setTimeout(check, 50);
        };
        check();
      }),
    start,
  );
}

test("a video node made from the toolbar sends its prompt, 5 s and 16:9, plays its result in the node and the library has it; a second one shows its progress across a reload and keeps the first", async () => {
  await createCanvas("v1", []);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/v1`);
  await addFromPalette(page, "视频");
  const made = page.locator('.react-flow__node [data-node-type="video"]');
  await made.waitFor();
  await made.locator(".zx-node-title").click();
  await panel(page).waitFor();
  const model = panel(page).getByLabel("模型");
  assert.deepEqual(await optionTexts(model), ["Frames Video · Fake", "One Picture Video · Fake"]);
  // Only what the capability offers: no watermark switch.
  assert.equal(await panel(page).getByLabel("水印").count(), 0);
  await panel(page).getByLabel("时长（秒）").selectOption("5");
  await panel(page).getByLabel("画面比例").selectOption("16:9");
  await panel(page).getByLabel("提示词").fill("海边的日落");
  await panel(page).getByRole("button", { name: "生成" }).click();

  const play = made.getByRole("button", { name: "播放视频" });
  await play.waitFor({ timeout: 90000 });
  assert.equal(fake.state.creates.length, 1);
  const sent = fake.state.creates[0].fields;
  assert.equal(sent.prompt, "海边的日落", JSON.stringify(fake.state.creates[0]));
  assert.equal(sent.seconds, "5");
  assert.match(sent.size, /^(16:9|1280x720)$/, JSON.stringify(sent));
  // The poster stands until the clip is played.
  assert.equal(await made.locator("video").count(), 0);
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-node-poster.png") });
  await play.click();
  const video = made.locator("video");
  await video.waitFor();
  await playsOn(video);
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-node-playing.png") });

  const assets = (await shared.harness.api("GET", "/assets?page=1&kind=video")).body.data.assets;
  assert.equal(assets.length, 1, JSON.stringify(assets));

  // A second generation: its progress shows across a reload, then its clip,
  // and the first stays reachable.
  const first = (await storedCanvas("v1")).nodes[0].metadata.storageKey;
  fake.state.hold = true;
  await panel(page).getByLabel("提示词").fill("第二版");
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The progress comes with the program's first look at the job, 30 s after
  // the send; on a loaded machine that look and the page's next read of the
  // task can slip well past it. A held job left behind would stall the
  // later tests' jobs, so it is let go when this wait fails.
  const progress = async () => {
    try {
      await made.getByTestId("node-task").getByText(/%$/).waitFor({ timeout: 120000 });
    } catch (err) {
      fake.state.hold = false;
      console.error("provider:", JSON.stringify({ creates: fake.state.creates.length, polls: fake.state.polls }));
      const lines = shared.harness.stderr().split("\n");
      console.error(lines.filter((l) => /task|poll|video/i.test(l) && !/"GET /.test(l)).slice(-80).join("\n"));
      throw err;
    }
  };
  await progress();
  await page.reload();
  await progress();
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-node-reloaded.png") });
  // The queue names a clip's task as it names a picture's, by its kind;
  // the node keeps its own name, not the library's delivered "生成视频".
  await openPanel(page, "任务队列");
  const running = page.getByRole("region", { name: "任务队列" }).locator('.zx-task:not([data-status="succeeded"])');
  assert.equal(await running.locator(".zx-task-head strong").textContent(), "视频");
  assert.equal(await made.locator(".zx-node-title").textContent(), "视频");
  fake.state.hold = false;
  await made.getByTestId("node-task").waitFor({ state: "detached", timeout: 90000 });
  // The task's end reaches the page before its clip is delivered and bound
  // into the stored canvas (on a loaded machine the delivery's download and
  // its reads of the clip take seconds); read until the bind has landed,
  // within the same bound as the waits above.
  let second = first;
  for (const end = Date.now() + 90000; Date.now() < end && second === first; ) {
    second = (await storedCanvas("v1")).nodes[0].metadata.storageKey;
    if (second === first) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (second === first) {
    // This has failed now and then under the whole suite's load: what the
    // stored node holds and what the program did with the canvas
    // meanwhile, for the look it needs.
    console.error("stored node:", JSON.stringify((await storedCanvas("v1")).nodes[0].metadata));
    const lines = shared.harness.stderr().split("\n");
    console.error(lines.filter((l) => /v1|bind|deliver|video/i.test(l) && !/"GET /.test(l)).slice(-120).join("\n"));
  }
  assert.notEqual(second, first);

  // Both versions are reachable; the first is shown again on request.
  const history = made.getByTestId("node-history");
  await history.getByText("历史版本（2）").click();
  await history.getByRole("button", { name: "第 1 版" }).click();
  await history.getByRole("button", { name: "第 1 版（当前）" }).waitFor();
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  const stored = (await storedCanvas("v1")).nodes[0].metadata;
  assert.equal(stored.storageKey, first);
  assert.deepEqual(stored.mediaHistory.map((e) => e.storageKey), [first, second]);
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-node-history.png") });

  await page.goto(`${shared.harness.url}/library`);
  await page.locator(`.zx-asset-card[data-asset-id="${assets[0].id}"]`).waitFor();
});

test("two pictures joined to a video node go as first and last frame in the strip's order; a model that takes one says why and sends nothing", async () => {
  const image = (id, name, x) => ({
    id,
    type: "image",
    title: name,
    position: { x: 40, y: x },
    metadata: { status: "idle", storageKey: `resource:${uploaded[name]}` },
  });
  await createCanvas(
    "v2",
    [image("a", "wide.png", 40), image("b", "narrow.png", 300), { id: "v", type: "video", title: "镜头", position: { x: 500, y: 40 }, metadata: { status: "idle" } }],
    [
      { id: "e1", fromNodeId: "a", toNodeId: "v" },
      { id: "e2", fromNodeId: "b", toNodeId: "v" },
    ],
  );
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/v2`);
  await select(page, "v");
  const strip = panel(page).getByTestId("reference-strip");
  const roles = () => strip.locator(".zx-ref").evaluateAll((items) => items.map((li) => [li.dataset.nodeId, li.querySelector(".zx-ref-role").textContent]));
  assert.deepEqual(await roles(), [["a", "首帧"], ["b", "尾帧"]]);
  await panel(page).getByRole("button", { name: "前移 narrow.png" }).click();
  assert.deepEqual(await roles(), [["b", "首帧"], ["a", "尾帧"]]);

  // The one-picture model refuses two at the strip, before anything is sent.
  await panel(page).getByLabel("模型").selectOption({ label: "One Picture Video · Fake" });
  await panel(page).getByLabel("提示词").fill("从远到近");
  await panel(page).getByTestId("refusal-references").getByText("当前生成模式最多支持 1 张参考图").waitFor();
  assert.ok(await panel(page).getByRole("button", { name: "生成" }).isDisabled());
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-frames-refused.png") });
  const before = fake.state.creates.length;

  await panel(page).getByLabel("模型").selectOption({ label: "Frames Video · Fake" });
  assert.equal(await panel(page).getByTestId("refusal-references").count(), 0);
  await panel(page).getByRole("button", { name: "生成" }).click();
  await node(page, "v").getByRole("button", { name: "播放视频" }).waitFor({ timeout: 90000 });
  assert.equal(fake.state.creates.length, before + 1);
  const files = fake.state.creates.at(-1).files;
  assert.deepEqual(files.map((f) => pngWidth(f.bytes)), [32, 64]);
  // The order is kept on the node.
  const stored = (await storedCanvas("v2")).nodes.find((n) => n.id === "v");
  assert.deepEqual(stored.metadata.referenceNodeIds, ["b", "a"]);
});

test("the price line is the quote route's answer and changes with the duration", async () => {
  await createCanvas("v3", [{ id: "v", type: "video", title: "报价", position: { x: 40, y: 40 }, metadata: { status: "idle" } }]);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/v3`);
  await select(page, "v");
  const price = panel(page).getByTestId("price");
  const quoted = async (seconds) => {
    const r = await shared.harness.api("POST", "/ops/generation.estimate", {
      params: { targets: [{ modelKey: "fake::fake-video", kind: "video", parameters: { seconds, vquality: "720p", size: "9:16" } }] },
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const items = r.body.data.result?.items ?? r.body.data.items;
    return items[0].text;
  };
  const lines = {};
  for (const seconds of ["10", "5"]) {
    await panel(page).getByLabel("时长（秒）").selectOption(seconds);
    await page.locator('[data-testid="price"][data-quoted="true"]').waitFor();
    const want = await quoted(seconds);
    await price.getByText(`价格：${want}`, { exact: true }).waitFor();
    lines[seconds] = want;
  }
  assert.notEqual(lines["10"], lines["5"]);
});

test("an audio node offers its project's character voices, sends its voice, speed and format, and a sound in an audio node plays with its duration", async () => {
  // A project whose character speaks with the built-in voice "onyx".
  const made = await shared.harness.api("POST", "/projects", { name: "配音" });
  const projectId = made.body.data.project.id;
  const character = await shared.harness.api("POST", `/projects/${projectId}/characters`, { name: "林夏" });
  assert.equal(character.status, 200, JSON.stringify(character.body));
  const profiles = (await shared.harness.api("GET", "/voice-profiles")).body.data.profiles;
  const onyx = profiles.find((v) => v.voiceKey === "onyx");
  const bound = await shared.harness.api("PUT", `/projects/${projectId}/characters/${character.body.data.asset.id}/voice`, { voiceProfileId: onyx.id });
  assert.equal(bound.status, 200, JSON.stringify(bound.body));
  await createCanvas("a1", [
    { id: "s", type: "audio", title: "旁白", position: { x: 40, y: 40 }, metadata: { status: "idle" } },
    { id: "p", type: "audio", title: "配乐", position: { x: 40, y: 260 }, metadata: { status: "idle", storageKey: `resource:${uploaded["tone.mp3"]}` } },
  ], [], { projectId });
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/a1`);
  await select(page, "s");
  assert.deepEqual(await optionTexts(panel(page).getByLabel("模型")), ["Fake Speech · Fake"]);
  const voice = panel(page).getByLabel("音色");
  await voice.locator("option", { hasText: "林夏的声音（Onyx）" }).waitFor({ state: "attached" });
  // The character's voice comes first, then the workspace's voices.
  assert.equal(await voice.locator("option").first().textContent(), "林夏的声音（Onyx）");
  assert.ok((await voice.locator("option").allTextContents()).includes("Nova"));
  await voice.selectOption("nova");
  await panel(page).getByLabel("语速").fill("1.25");
  await panel(page).getByLabel("格式").selectOption("wav");
  await panel(page).getByLabel("提示词").fill("夜深了。");
  const asking = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/tasks");
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The task request the page sends carries the form's values.
  const asked = await asking;
  const body = JSON.parse(asked.postData());
  const config = body.input.config;
  assert.deepEqual([body.type, body.input.mode, config.audioVoice, config.audioSpeed, config.audioFormat], ["zadavu_audio", "audio", "nova", "1.25", "wav"]);
  // Either the speech reaches the fake with them, or the node says why not.
  const speaks = node(page, "s").getByRole("button", { name: "播放音频" });
  await Promise.race([speaks.waitFor({ timeout: 90000 }), node(page, "s").locator('[data-testid="node-task"].zx-error').waitFor({ timeout: 90000 })]);
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "audio-node-asked.png") });
  if (fake.state.speech.length > 0) {
    const sent = fake.state.speech[0];
    assert.deepEqual([sent.voice, sent.speed, sent.response_format], ["nova", 1.25, "wav"]);
    await speaks.waitFor();
  } else {
    // Without the speech interface installed the task fails before
    // anything is sent; the node says so and offers what its outcome allows.
    await node(page, "s").locator('[data-testid="node-task"].zx-error').waitFor();
    await node(page, "s").getByRole("button", { name: "重新生成" }).waitFor();
  }

  const play = node(page, "p").getByRole("button", { name: /播放音频/ });
  await play.click();
  const audio = node(page, "p").locator("audio");
  await audio.waitFor();
  await playsOn(audio);
  await node(page, "p").getByTestId("media-duration").getByText("0:03").waitFor();
});

test("only a few players are alive on a board: a fourth sends the one played longest ago back to its play line", async () => {
  const sound = (i) => ({
    id: `s${i}`,
    type: "audio",
    title: `声音 ${i}`,
    position: { x: 40 + (i % 2) * 320, y: 40 + Math.floor(i / 2) * 160 },
    metadata: { status: "idle", storageKey: `resource:${uploaded["tone.mp3"]}` },
  });
  await createCanvas("p1", [0, 1, 2, 3].map(sound));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/p1`);
  for (let i = 0; i < 4; i++) {
    await node(page, `s${i}`).getByRole("button", { name: /播放音频/ }).click();
    await node(page, `s${i}`).locator("audio").waitFor();
  }
  assert.equal(await page.locator(".react-flow audio").count(), 3);
  // The first played went back to its play line; the newest plays.
  await node(page, "s0").getByRole("button", { name: /播放音频/ }).waitFor();
  await playsOn(node(page, "s3").locator("audio"));
});

test("a join the registry refuses (video into image) shows its text and leaves the document unchanged", async () => {
  await createCanvas("j1", [
    { id: "v", type: "video", title: "片段", position: { x: 40, y: 40 }, metadata: { status: "idle" } },
    { id: "i", type: "image", title: "画面", position: { x: 500, y: 40 }, metadata: { status: "idle" } },
  ]);
  const before = await storedCanvas("j1");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/j1`);
  const from = await node(page, "v").locator(".react-flow__handle-right").boundingBox();
  const to = await node(page, "i").locator(".react-flow__handle-left").boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 12 });
  await page.mouse.up();
  await page.getByTestId("join-refusal").getByText("图片生成节点不接受视频输入", { exact: true }).waitFor();
  assert.equal(await page.locator(".react-flow__edge").count(), 0);
  assert.equal(await page.getByTestId("unsaved").count(), 0);
  const after = await storedCanvas("j1");
  assert.equal(after.revision, before.revision);
  assert.deepEqual(after.connections ?? [], []);
});

test("the board's menu makes a video or audio node where it was opened, with the registry's label and metadata", async () => {
  await createCanvas("m1", []);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/m1`);
  const pane = await page.locator(".react-flow__pane").boundingBox();
  for (const [label, type, dx] of [["视频", "video", 60], ["音频", "audio", 360]]) {
    const at = { x: pane.x + dx, y: pane.y + 200 };
    await page.mouse.click(at.x, at.y, { button: "right" });
    await page.getByRole("menu", { name: "画布菜单" }).getByRole("menuitem", { name: label, exact: true }).click();
    const made = page.locator(".react-flow__node").filter({ has: page.locator(`[data-node-type="${type}"]`) });
    await made.waitFor();
    const box = await made.boundingBox();
    assert.ok(Math.abs(box.x - at.x) < 4 && Math.abs(box.y - at.y) < 4, JSON.stringify([box, at]));
  }
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  const types = (await shared.harness.api("GET", "/zadavu-node-types")).body.data.nodeTypes;
  const stored = (await storedCanvas("m1")).nodes;
  for (const n of stored) {
    const t = types.find((x) => x.type === n.type);
    assert.deepEqual([n.title, n.width, n.height, n.metadata], [t.label, t.defaultWidth, t.defaultHeight, t.newNodeMetadata], n.type);
  }
  assert.deepEqual(stored.map((n) => n.type).sort(), ["audio", "video"]);
});

// A job the provider answers as failed at its first status read: that
// answer settles it. The node says what failed and that no result will
// come, never that one may still, and offers a new generation after the
// user's word; nothing asks the provider about the job again.
test("a video the provider answers as failed is settled on that first answer, with its words and a confirmed new generation", async () => {
  await createCanvas("v6", [{ id: "v", type: "video", title: "已失败", position: { x: 40, y: 40 }, metadata: { status: "idle" } }]);
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/v6`);
  await select(page, "v");
  const polls = fake.state.polls;
  const creates = fake.state.creates.length;
  fake.state.failJobs = true;
  try {
    await panel(page).getByLabel("时长（秒）").selectOption("5");
    await panel(page).getByLabel("提示词").fill("注定失败的镜头");
    await panel(page).getByRole("button", { name: "生成" }).click();
    const line = node(page, "v").locator('[data-testid="node-task"].zx-error');
    await line.waitFor({ timeout: 90000 });
    const task = (await shared.harness.api("GET", "/tasks?projectId=v6")).body.data[0];
    const read = (await shared.harness.api("GET", `/tasks/${task.id}`)).body.data;
    assert.equal(read.status, "failed");
    // Settled on the one answer: no result will come, a new generation
    // after the user's word.
    assert.equal(read.outcome?.phase, "failed", JSON.stringify(read.outcome));
    assert.equal(read.outcome?.reason, "no_result", JSON.stringify(read.outcome));
    assert.equal(read.outcome?.regenerate, "confirm", JSON.stringify(read.outcome));
    assert.equal(fake.state.polls - polls, 1);
    assert.equal((await line.textContent()).trim(), read.error);
    // The provider's own words for its failed job are kept with the
    // program's, so the user reads why the job ended.
    assert.match(read.error, /^视频生成失败：.*the job failed upstream/);
    await node(page, "v").getByTestId("node-outcome").getByText("服务商不会再返回这次请求的结果。").waitFor();
    const words = await node(page, "v").textContent();
    assert.doesNotMatch(words, /可能仍会返回|暂不能重新生成|当前模型或接口不可用/);
    assert.equal(await node(page, "v").getByRole("button", { name: "查询原任务" }).count(), 0);
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-node-provider-failed.png") });

    fake.state.failJobs = false;
    await node(page, "v").getByRole("button", { name: "重新生成" }).click();
    await panel(page).getByRole("button", { name: "重新生成" }).click();
    const confirm = panel(page).getByRole("group", { name: "确认重新生成" });
    await confirm.getByText("重新生成会创建新的任务，可能再次计费。").waitFor();
    assert.equal(fake.state.creates.length - creates, 1, "nothing is sent before the confirmation");
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-node-provider-failed-confirm.png") });
    await confirm.getByRole("button", { name: "确认重新生成" }).click();
    await node(page, "v").getByRole("button", { name: "播放视频" }).waitFor({ timeout: 90000 });
    assert.equal(fake.state.creates.length - creates, 2);
    // The first task stays as its one answer settled it.
    assert.equal((await shared.harness.api("GET", `/tasks/${task.id}`)).body.data.outcome?.reason, "no_result");
  } finally {
    fake.state.failJobs = false;
  }
});

test("a provider's 500 on a video request shows the failure's words and the action its outcome allows at once", async () => {
  await createCanvas("v5", [{ id: "v", type: "video", title: "失败", position: { x: 40, y: 40 }, metadata: { status: "idle" } }]);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/v5`);
  await select(page, "v");
  fake.state.createStatus = 500;
  try {
    await panel(page).getByLabel("时长（秒）").selectOption("5");
    await panel(page).getByLabel("提示词").fill("会失败");
    await panel(page).getByRole("button", { name: "生成" }).click();
    const line = node(page, "v").locator('[data-testid="node-task"].zx-error');
    await line.waitFor({ timeout: 90000 });
    const task = (await shared.harness.api("GET", "/tasks?projectId=v5")).body.data[0];
    const read = (await shared.harness.api("GET", `/tasks/${task.id}`)).body.data;
    assert.equal(read.status, "failed");
    assert.equal((await line.textContent()).trim(), read.error);
    assert.doesNotMatch(await node(page, "v").textContent(), /fake-raw-body|upstream exploded/);
    // What the node offers follows the outcome, as soon as it is known.
    const again = node(page, "v").getByRole("button", { name: "重新生成" });
    const gate = read.outcome?.regenerate;
    if (gate === "allowed" || gate === "confirm") await again.waitFor();
    else {
      // A result may still come: no new generation, but the user may ask
      // the provider about the original job, and reads its answer.
      assert.equal(await again.count(), 0, JSON.stringify(read.outcome));
      await node(page, "v").getByRole("button", { name: "查询原任务" }).click();
      await node(page, "v").getByTestId("provider-query").waitFor();
      const now = (await shared.harness.api("GET", `/tasks/${task.id}`)).body.data;
      if (["allowed", "confirm"].includes(now.outcome?.regenerate)) await again.waitFor();
    }
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? dir, "video-node-failed.png") });
  } finally {
    fake.state.createStatus = 200;
  }
});
