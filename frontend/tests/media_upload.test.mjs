// Media files into the board and the library: a 300 MiB video dropped on
// a canvas goes up through a chunked upload session with its progress and
// becomes a video node, and a cancelled one leaves no resource, asset or
// node; the library shows videos and sounds with their kind, poster and
// duration, plays them, and puts one on a canvas as a node of its kind.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { newPage, sharedHarness, until, wav } from "./harness.mjs";

const shared = sharedHarness({ before, after });
const files = mkdtempSync(join(tmpdir(), "zx-media-"));
after(() => rmSync(files, { recursive: true, force: true }));

const kMiB = 1024 * 1024;
const sample = readFileSync(fileURLToPath(new URL("../public/auth/sample-video.mp4", import.meta.url)));

// The 1 s sample followed by a "free" box up to `size` bytes: a real MP4
// that plays, of any length on disk.
function paddedVideo(name, size) {
  const path = join(files, name);
  const fd = openSync(path, "w");
  writeSync(fd, sample);
  const pad = size - sample.length;
  const head = Buffer.alloc(8);
  head.writeUInt32BE(pad);
  head.write("free", 4, "latin1");
  writeSync(fd, head);
  const block = Buffer.alloc(8 * kMiB);
  for (let left = pad - 8; left > 0; left -= block.length) writeSync(fd, block, 0, Math.min(left, block.length));
  closeSync(fd);
  return path;
}

function toneWav(name) {
  const path = join(files, name);
  writeFileSync(path, wav(2));
  return path;
}

async function createCanvas(id) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: id, nodes: [], connections: [] } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

const resources = async () => (await shared.harness.api("GET", "/resources")).body.data.resources;
const usedBytes = async () => (await shared.harness.api("GET", "/resources/storage-usage")).body.data.usage.usedBytes;
const assets = async () => (await shared.harness.api("GET", "/assets?page=1")).body.data.assets;

// Drops the file at `path` on the board at (x, y) of the page, as a file
// from the desktop arrives: the test hands it to a file input of its own
// first, so the page reads it from disk as it would a dropped one.
async function dropOnBoard(page, path, x, y) {
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.type = "file";
    input.id = "zx-test-drop";
    input.hidden = true;
    document.body.appendChild(input);
  });
  await page.locator("#zx-test-drop").setInputFiles(path);
  await page.evaluate(
    ([x, y]) => {
      const input = document.getElementById("zx-test-drop");
      const dt = new DataTransfer();
      dt.items.add(input.files[0]);
      input.remove();
      const board = document.querySelector(".zx-board");
      const at = { dataTransfer: dt, bubbles: true, cancelable: true, clientX: x, clientY: y };
      board.dispatchEvent(new DragEvent("dragover", at));
      board.dispatchEvent(new DragEvent("drop", at));
    },
    [x, y],
  );
}

// The requests of one upload session, as the page sends them.
function sessionLog(page) {
  const log = { starts: 0, chunks: 0, completes: 0, single: 0 };
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === "POST" && path === "/api/resources/uploads") log.starts += 1;
    if (r.method() === "PUT" && /^\/api\/resources\/uploads\/[^/]+\/chunks\/\d+$/.test(path)) log.chunks += 1;
    if (r.method() === "POST" && /\/complete$/.test(path)) log.completes += 1;
    if (r.method() === "POST" && path === "/api/resources") log.single += 1;
  });
  return log;
}

test("a 300 MiB video dropped on the board goes up in chunks with its progress and becomes a video node; a cancelled one leaves nothing", async () => {
  const size = 300 * kMiB;
  const path = paddedVideo("镜头.mp4", size);
  await createCanvas("drop1");
  const page = await newPage(shared.browser, shared.harness);
  const log = sessionLog(page);
  await page.goto(`${shared.harness.url}/canvas/drop1`);
  await page.getByRole("button", { name: "添加节点" }).waitFor();
  const board = await page.locator(".zx-board").boundingBox();

  // Cancelled after a few chunks: the upload's row goes, and nothing of it
  // is stored: no resource, no asset, no node.
  const resourcesBefore = (await resources()).length;
  const assetsBefore = (await assets()).length;
  const usedBefore = await usedBytes();
  await dropOnBoard(page, path, board.x + 200, board.y + 150);
  const row = page.getByTestId("upload").filter({ hasText: "镜头.mp4" });
  const bar = row.getByRole("progressbar");
  await page.waitForFunction(() => {
    const p = document.querySelector(".zx-upload progress");
    return p && p.value >= 3 * 8 * 1024 * 1024;
  });
  await row.getByRole("button", { name: "取消" }).click();
  await row.waitFor({ state: "detached" });
  const sentBeforeStop = log.chunks;
  await page.waitForTimeout(500);
  assert.equal(log.chunks, sentBeforeStop, "no chunk is sent after the cancel");
  assert.equal(log.completes, 0);
  assert.equal(log.single, 0, "a file over the limit never goes as one request");
  assert.ok(sentBeforeStop >= 3 && sentBeforeStop < 38, `${sentBeforeStop} chunks`);
  assert.equal((await resources()).length, resourcesBefore);
  assert.equal((await assets()).length, assetsBefore);
  assert.equal(await usedBytes(), usedBefore);
  assert.equal(await page.locator(".react-flow__node").count(), 0);
  // Nor are its chunks kept on disk until the session would expire.
  const sessions = join(shared.harness.dataDir, "chunk-sessions");
  assert.equal(await until(() => (existsSync(sessions) ? readdirSync(sessions).length : 0), 0), 0, "the cancelled session's folder is removed");

  // Sent whole: every chunk once, the bar on the way, then a video node.
  log.chunks = 0;
  log.starts = 0;
  await dropOnBoard(page, path, board.x + 200, board.y + 150);
  await page.waitForFunction(() => {
    const p = document.querySelector(".zx-upload progress");
    return p && p.value > 0 && p.value < p.max / 2;
  });
  await page.screenshot({ path: join(tmpdir(), "zx-chunked-upload.png") });
  assert.match(await row.getByTestId("upload-percent").textContent(), /^\d+% · [\d.]+ MB \/ 300\.0 MB$/);
  assert.equal(await bar.getAttribute("max"), String(size));
  const node = page.locator(".react-flow__node").filter({ has: page.locator('[data-node-type="video"]') });
  await node.waitFor({ timeout: 120000 });
  await row.waitFor({ state: "detached" });
  await page.screenshot({ path: join(tmpdir(), "zx-dropped-video.png") });
  assert.deepEqual([log.starts, log.chunks, log.completes], [1, 38, 1]);
  // Where it was dropped, in view.
  const box = await node.boundingBox();
  assert.ok(Math.abs(box.x - (board.x + 200)) < 40 && Math.abs(box.y - (board.y + 150)) < 40, JSON.stringify([box, board]));

  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  const stored = (await shared.harness.api("GET", "/zadavu-projects/drop1")).body.data.project.nodes;
  assert.equal(stored.length, 1);
  const [video] = stored;
  assert.equal(video.type, "video");
  assert.equal(video.title, "镜头.mp4");
  const rid = video.metadata.storageKey.replace(/^resource:/, "");
  const resource = (await shared.harness.api("GET", `/resources/${rid}`)).body.data.resource;
  assert.deepEqual([resource.kind, resource.size, resource.status], ["video", size, "ready"]);
  const asset = (await assets()).find((a) => a.id === video.metadata.assetId);
  assert.deepEqual([asset?.kind, asset?.title, asset?.data.durationMs > 0], ["video", "镜头.mp4", true]);
  assert.equal((await resources()).length, resourcesBefore + 1);
  assert.equal(await usedBytes(), usedBefore + size);
  rmSync(path);
});

test("the library shows a video and a sound with kind, poster and duration, plays them, and puts the video on a canvas", async () => {
  await createCanvas("lib1");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/library`);
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  await page.locator('input[type="file"]').setInputFiles([paddedVideo("片段.mp4", 64 * 1024), toneWav("台词.wav")]);
  const video = page.locator(".zx-asset-card", { hasText: "片段.mp4" });
  const sound = page.locator(".zx-asset-card", { hasText: "台词.wav" });
  await video.waitFor();
  await sound.waitFor();
  assert.equal(await video.getByTestId("asset-kind").textContent(), "视频");
  assert.equal(await sound.getByTestId("asset-kind").textContent(), "音频");
  assert.equal(await sound.locator(".zx-media-duration").textContent(), "0:02");
  assert.equal(await video.locator(".zx-media-duration").textContent(), "0:01");
  // A poster, the video's own frame, and no video element until played.
  const poster = video.getByRole("img", { name: "片段.mp4 封面" });
  assert.equal(await poster.evaluate((img) => img.decode().then(() => img.naturalWidth)), 160);
  assert.equal(await page.locator("video").count(), 0);
  await page.screenshot({ path: join(tmpdir(), "zx-library-media.png") });

  await video.getByRole("button", { name: "播放 片段.mp4" }).click();
  const played = video.locator("video");
  await page.waitForFunction((v) => v.currentTime > 0.2, await played.elementHandle(), { timeout: 15000 });
  const audio = sound.locator("audio");
  await audio.evaluate((a) => {
    a.muted = true;
    return a.play();
  });
  await page.waitForFunction((a) => a.currentTime > 0.2, await audio.elementHandle(), { timeout: 15000 });

  // "添加到画布" opens the canvas with the video as a video node, in view.
  await video.getByRole("button", { name: "添加到画布" }).click();
  await video.getByLabel("添加到画布").selectOption({ label: "lib1" });
  await page.waitForURL(/\/canvas\/lib1$/);
  const node = page.locator(".react-flow__node").filter({ has: page.locator('[data-node-type="video"]') });
  await node.waitFor();
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  const [stored] = (await shared.harness.api("GET", "/zadavu-projects/lib1")).body.data.project.nodes;
  const asset = (await assets()).find((a) => a.title === "片段.mp4");
  assert.deepEqual(
    [stored.type, stored.title, stored.metadata.assetId, stored.metadata.storageKey, stored.width, stored.height],
    ["video", "片段.mp4", asset.id, asset.data.storageKey, 720, 405],
  );
  assert.equal(stored.metadata.durationMs, asset.data.durationMs);
});

test("a library video the page cannot play is played from the copy it asks for", async (t) => {
  const clip = join(files, "hevc.mp4");
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=2",
    "-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", clip]);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/library`);
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  const hevc = await page.evaluate(() => document.createElement("video").canPlayType('video/mp4; codecs="hvc1.1.6.L93.B0"'));
  if (hevc !== "") return t.skip("this browser plays HEVC itself");
  const asked = [];
  page.on("request", (r) => r.method() === "POST" && /\/api\/resources\/[^/]+\/playback$/.test(new URL(r.url()).pathname) && asked.push(r.url()));
  await page.locator('input[type="file"]').setInputFiles(clip);
  const card = page.locator(".zx-asset-card", { hasText: "hevc.mp4" });
  await card.getByRole("button", { name: "播放 hevc.mp4" }).click();
  await page.waitForFunction(
    () => {
      const v = document.querySelector(".zx-asset-card video");
      return v && v.src.includes("copy=1") && v.currentTime > 0.2;
    },
    undefined,
    { timeout: 120000 },
  );
  assert.equal(asked.length, 1);
  const rid = new URL(asked[0]).pathname.split("/")[3];
  const resource = (await shared.harness.api("GET", `/resources/${rid}`)).body.data.resource;
  assert.equal(resource.playbackStatus, "ready");
});

test("an upload started in the library goes on while a canvas is opened, its progress in the page's frame, and its asset is stored and listed", async () => {
  const size = 40 * kMiB;
  const path = paddedVideo("离开素材库.mp4", size);
  const made = await shared.harness.api("PUT", "/zadavu-projects/away1", { project: { id: "away1", revision: 0, title: "去别处", nodes: [], connections: [] } });
  assert.equal(made.status, 200);
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  // The chunks after the first wait until the canvas is open, as over a
  // slow line: the upload is surely in flight when the library is left.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/resources/uploads/*/chunks/*", async (route) => {
    if (!route.request().url().endsWith("/chunks/0")) await held;
    await route.fallback();
  });
  const log = sessionLog(page);
  await page.goto(shared.harness.url + "/library");
  await page.locator('input[type="file"]').setInputFiles(path);
  const row = page.getByTestId("upload").filter({ hasText: "离开素材库.mp4" });
  await row.waitFor();
  assert.ok(await until(() => log.chunks >= 2, true), "the upload is under way");

  // To the canvas list and into a canvas, within the page.
  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  await page.getByRole("link", { name: "去别处" }).click();
  await page.waitForURL(/\/canvas\/away1$/);
  await page.getByRole("button", { name: "添加节点" }).waitFor();
  // Its progress is reachable from the page's frame.
  const frame = page.getByTestId("frame-uploads");
  await frame.waitFor();
  assert.match(await frame.locator("summary").textContent(), /^正在上传 1 个文件 · \d+%$/);
  await frame.locator("summary").click();
  await frame.getByTestId("upload").filter({ hasText: "离开素材库.mp4" }).waitFor();
  await page.screenshot({ path: join(files, "upload-in-frame.png") });
  if (process.env.ZOLVEX_SCREENSHOTS) await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS, "upload-in-frame.png") });
  release();

  // Stored whole and listed; the frame has nothing left to show.
  const asset = async () => (await assets()).find((a) => a.title === "离开素材库.mp4");
  assert.ok(await until(async () => (await asset()) !== undefined, true), "the asset is stored");
  assert.equal(log.completes, 1);
  assert.equal((await asset()).kind, "video");
  await frame.waitFor({ state: "detached" });
  await page.getByRole("link", { name: "素材库", exact: true }).click();
  await page.getByText("离开素材库.mp4").first().waitFor();
  await page.close();
});
