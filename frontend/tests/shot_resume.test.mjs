// A confirmed "生成全部" outlives its page and its program, against the
// real program and loopback fakes: confirmed, then the page closed while
// the first frames are made, the frames land as durable tasks and nothing
// else is sent while no page has the canvas; the canvas opened again sends
// the clips and voices without a new confirmation. Killed (SIGKILL) while
// clips are made and started again, the clips on their way finish, the
// canvas opened again sends the rest, and every shot ends with its frame,
// clip and voice with no create reaching a fake twice.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { gate, startFakeProvider } from "./fake_provider.mjs";
import { launchBrowser, newPage, png, startHarness } from "./harness.mjs";
import { channel, saveChannels, videoProfile } from "./shot_channels.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-shot-resume-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

const kVideo = videoProfile("film-video", "Film Video", [5], { mode: "per_request", per_request_cny: 1 });

let media;
let pictures;
let harness;
let browser;
before(async () => {
  media = await startMediaProvider(makeMedia(dir));
  pictures = await startFakeProvider(png(48, 27));
  harness = await startHarness();
  browser = await launchBrowser();
  const channels = [
    channel("film-ch", "Film", media, [kVideo, { model: "film-speech", displayName: "Film Speech", capability: "audio" }]),
    channel("pics", "Pics", pictures, [{ model: "fake-image", displayName: "Fake Image", capability: "image", pricing: { mode: "per_request", per_request_cny: 0.25 }, capabilityConfig: { version: 1, image: {} } }]),
  ];
  await saveChannels(harness, channels);
});
after(async () => {
  await browser?.close();
  await harness?.stop();
  await media?.close();
  await pictures?.close();
});

async function ok(method, path, body) {
  const r = await harness.api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${JSON.stringify(r.body)}`);
  return r.body.data;
}

async function op(name, params) {
  return (await ok("POST", `/ops/${name}`, { opId: `t-${name}-${Math.random().toString(36).slice(2)}`, params })).result;
}

const stored = async (id) => (await ok("GET", `/zadavu-projects/${id}`)).project;

// Waits (up to two minutes) until `read` gives `want`.
async function long(read, want) {
  let got;
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    got = await read();
    if (got === want) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.deepEqual(got, want);
}

const kLines = ["你来了。", "雨停了。", "走吧。"];

// Three prepared shots with a line each.
async function storyboard(id) {
  await ok("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      connections: [],
      nodes: [
        {
          id: "s",
          type: "script",
          title: "分镜脚本",
          position: { x: 40, y: 40 },
          metadata: { status: "idle", storyboard: { rows: [], visibleColumns: ["shotNumber", "dialogue", "assets"], referenceNodeIds: [] } },
        },
      ],
    },
  });
  await op("zadavu.script.rows.append", {
    zadavuId: id,
    nodeId: "s",
    expectedRevision: (await stored(id)).revision,
    rows: kLines.map((dialogue, i) => ({ durationSeconds: 5, imageGenerationPrompt: `第${i + 1}镜首帧：雨夜街角`, videoMotionPrompt: `第${i + 1}镜：行人撑伞走过`, dialogue })),
  });
  const rowsNow = async () => (await stored(id)).nodes.find((n) => n.id === "s").metadata.storyboard.rows;
  await op("zadavu.script.prepare", {
    zadavuId: id,
    nodeId: "s",
    expectedRevision: (await stored(id)).revision,
    rowIds: (await rowsNow()).map((r) => r.id),
    image: { model: "pics::fake-image" },
    video: { model: "film-ch::film-video", generateAudio: "false" },
  });
  return rowsNow();
}

const script = (page) => page.locator('.react-flow__node [data-node-type="script"]');
const imageAsks = () => pictures.state.requests.filter((r) => r.method === "POST" && r.path === "/v1/images/generations").length;

async function openCanvas(id) {
  const page = await newPage(browser, harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(`${harness.url}/canvas/${id}`);
  await script(page).waitFor();
  return page;
}

async function confirmAll(page, concurrency) {
  await script(page).getByRole("button", { name: "生成全部" }).click();
  const dialog = page.getByRole("dialog", { name: "生成全部" });
  await dialog.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  await dialog.getByLabel("并发数").fill(concurrency);
  await dialog.getByRole("button", { name: "确认发送" }).click();
  await dialog.waitFor({ state: "detached" });
}

// How many of the rows' frames, clips and voices hold their result.
async function made(id, rows) {
  const doc = await stored(id);
  const done = (nodeId) => Boolean(doc.nodes.find((n) => n.id === nodeId)?.metadata?.storageKey);
  const voices = doc.nodes.filter((n) => n.type === "audio" && doc.connections.some((c) => c.toNodeId === n.id && c.fromNodeId === "s"));
  return [rows.filter((r) => done(r.imageNodeId)).length, rows.filter((r) => done(r.videoNodeId)).length, voices.filter((v) => done(v.id)).length].join("/");
}

test("confirmed, then the page closed while the frames are made: the canvas opened again sends the clips and voices without a new confirmation, each once", async () => {
  const id = "closed";
  const rows = await storyboard(id);
  const base = { frames: imageAsks(), clips: media.state.creates.length, speech: media.state.speech.length };
  let page = await openCanvas(id);
  // Three at a time: the frames, held at the fake; the clips and the
  // voices wait their turn.
  pictures.state.imageGate = gate();
  await confirmAll(page, "3");
  await long(async () => imageAsks() - base.frames, 3);
  // What was confirmed is with the script node.
  const kept = (await stored(id)).nodes.find((n) => n.id === "s").metadata.generateAll;
  assert.deepEqual(
    [kept.concurrency, kept.jobs.map((j) => j.kind).join(","), kept.voices.model, kept.price !== ""],
    [3, "image,image,image,video,video,video,audio,audio,audio", "film-ch::film-speech", true],
  );
  await page.close();

  // No page has the canvas: the frames land, nothing else goes.
  pictures.state.imageGate.open();
  pictures.state.imageGate = null;
  await long(() => made(id, rows), "3/0/0");
  assert.equal(media.state.creates.length - base.clips, 0);
  assert.equal(media.state.speech.length - base.speech, 0);

  // Opened again: the rest goes, with no window asking again.
  media.state.hold = true;
  page = await openCanvas(id);
  await long(async () => media.state.creates.length - base.clips, 3);
  await script(page).getByTestId("generate-all-run").getByText(/^生成全部：\d+ 个生成中，\d+ 个等待发送$/).waitFor();
  await script(page).getByTestId("generate-all-confirmed").getByText(/^按已确认的设置发送：.+；并发数 3$/).waitFor();
  // Each row says where its voice stands too.
  assert.equal((await script(page).getByTestId("row-voice").allTextContents()).length, 3);
  await page.screenshot({ path: join(shots, "shot-resume-reopened.png") });
  assert.equal(await page.getByRole("dialog", { name: "生成全部" }).count(), 0);
  media.state.hold = false;
  await long(() => made(id, rows), "3/3/3");
  await long(async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length, 6);
  await long(async () => (await script(page).getByTestId("row-voice").allTextContents()).join(), "台词配音已生成,台词配音已生成,台词配音已生成");
  await page.screenshot({ path: join(shots, "shot-resume-done.png") });
  assert.deepEqual(
    [imageAsks() - base.frames, media.state.creates.length - base.clips, media.state.speech.length - base.speech],
    [3, 3, 3],
  );
  // Opened once more: nothing is sent again.
  await page.close();
  page = await openCanvas(id);
  await script(page).getByTestId("row-bound").first().waitFor();
  assert.deepEqual(
    [imageAsks() - base.frames, media.state.creates.length - base.clips, media.state.speech.length - base.speech],
    [3, 3, 3],
  );
  await page.close();
});

test("killed while its clips are made and started again: the clips on their way finish, the canvas opened again sends the rest, and no create reaches a fake twice", async () => {
  const id = "killed";
  pictures.state.imageGate?.open();
  pictures.state.imageGate = null;
  const rows = await storyboard(id);
  const base = { frames: imageAsks(), clips: media.state.creates.length, speech: media.state.speech.length };
  // The clips stay "processing": with two at a time, the third clip and
  // the voices wait their turn.
  media.state.hold = true;
  let page = await openCanvas(id);
  await confirmAll(page, "2");
  await long(async () => media.state.creates.length - base.clips, 2);
  await long(() => made(id, rows), "3/0/0");
  await script(page).getByTestId("generate-all-run").getByText("生成全部：2 个生成中，4 个等待发送").waitFor();
  const root = harness.root;
  await harness.kill();
  await page.context().close();

  harness = await startHarness(() => ({}), { root });
  media.state.hold = false;
  page = await openCanvas(id);
  await long(() => made(id, rows), "3/3/3");
  await long(async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length, 6);
  await page.screenshot({ path: join(shots, "shot-resume-restarted.png") });
  assert.deepEqual(
    [imageAsks() - base.frames, media.state.creates.length - base.clips, media.state.speech.length - base.speech],
    [3, 3, 3],
  );
  assert.equal(await page.getByRole("dialog", { name: "生成全部" }).count(), 0);
  await page.close();
});
