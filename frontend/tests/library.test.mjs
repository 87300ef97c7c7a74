// The asset library: folders created and refused, a file uploaded into a
// folder and shown with its preview after a reload; frames cut and sound
// separated from a video on this machine, joining its folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { kTokenHeader, newPage, png, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after });
const files = mkdtempSync(join(tmpdir(), "zx-upload-"));
after(() => rmSync(files, { recursive: true, force: true }));

const folderNames = async () => (await shared.harness.api("GET", "/asset-folders")).body.data.folders.map((f) => f.name);

test("a PNG uploaded into a new folder shows its preview, also after a reload", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  await page.getByLabel("新分类名称").fill("参考图");
  await page.getByRole("button", { name: "新建分类" }).click();
  await page.locator(".zx-folder.active").getByText("参考图").waitFor();

  const file = join(files, "square.png");
  writeFileSync(file, png(64, 64));
  await page.locator('input[type="file"]').setInputFiles(file);
  const card = page.locator(".zx-asset-card", { hasText: "square.png" });
  const natural = () => card.locator("img").evaluate(async (img) => {
    await img.decode();
    return img.naturalWidth;
  });
  assert.equal(await natural(), 64);

  await page.reload();
  await page.getByRole("button", { name: "参考图", exact: true }).click();
  assert.equal(await natural(), 64);
  // The asset is stored in that folder.
  const folder = (await shared.harness.api("GET", "/asset-folders")).body.data.folders.find((f) => f.name === "参考图");
  const listed = await shared.harness.api("GET", `/assets?page=1&folderId=${folder.id}`);
  assert.deepEqual(listed.body.data.assets.map((a) => [a.title, a.kind, a.data.width]), [["square.png", "image", 64]]);
});

test("a folder name over 40 characters is refused and the typed name stays", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  const before = await folderNames();
  const name = "长".repeat(41);
  await page.getByLabel("新分类名称").fill(name);
  await page.getByRole("button", { name: "新建分类" }).click();
  await page.getByRole("alert").getByText("素材分类名称不能超过 40 个字符").waitFor();
  assert.equal(await page.getByLabel("新分类名称").inputValue(), name);
  assert.deepEqual(await folderNames(), before);
});

test("a folder renamed in place keeps the new name", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const made = await shared.harness.api("POST", "/asset-folders", { name: "旧名" });
  assert.equal(made.status, 200);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "重命名 旧名" }).click();
  await page.getByLabel("分类名称", { exact: true }).fill("新名");
  await page.getByLabel("分类名称", { exact: true }).press("Enter");
  await page.getByRole("button", { name: "新名", exact: true }).waitFor();
  assert.ok((await folderNames()).includes("新名"));
  assert.ok(!(await folderNames()).includes("旧名"));
});

test("a video dropped on the library becomes a video asset with its preview", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  const bytes = [...(await page.request.get(shared.harness.url + "/auth/sample-video.mp4").then((r) => r.body()))];
  await page.evaluate((data) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(data)], "clip.mp4", { type: "video/mp4" }));
    const zone = document.querySelector(".zx-assets");
    zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, bytes);
  // Its poster until played, then the video itself.
  const card = page.locator(".zx-asset-card", { hasText: "clip.mp4" });
  const poster = card.getByRole("img", { name: "clip.mp4 封面" });
  assert.equal(await poster.evaluate((img) => img.decode().then(() => img.naturalWidth)), 160);
  await card.getByRole("button", { name: "播放 clip.mp4" }).click();
  const video = card.locator("video");
  await video.waitFor();
  const width = await video.evaluate(
    (v) => new Promise((resolve) => (v.readyState >= 1 ? resolve(v.videoWidth) : v.addEventListener("loadedmetadata", () => resolve(v.videoWidth)))),
  );
  assert.equal(width, 160);
  const assets = (await shared.harness.api("GET", "/assets?page=1&kind=video")).body.data.assets;
  assert.deepEqual(assets.map((a) => [a.title, a.data.width, a.data.height]), [["clip.mp4", 160, 90]]);
});

// An asset uploaded through the page, and its resource id.
async function uploadedSquare(page, name) {
  const file = join(files, name);
  writeFileSync(file, png(64, 64));
  await page.goto(shared.harness.url + "/library");
  await page.locator('input[type="file"]').setInputFiles(file);
  const card = page.locator(".zx-asset-card", { hasText: name });
  await card.locator("img").waitFor();
  return card;
}

test("through the bridge, saving an asset downloads its stored bytes under its name", async () => {
  const context = await shared.browser.newContext({
    acceptDownloads: true,
    extraHTTPHeaders: { [kTokenHeader]: shared.harness.token },
  });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const card = await uploadedSquare(page, "保存 图.png");
  const [download] = await Promise.all([page.waitForEvent("download"), card.getByRole("button", { name: "保存到本机" }).click()]);
  assert.equal(await download.failure(), null);
  assert.equal(download.suggestedFilename(), "保存 图.png");
  const saved = join(files, "downloaded.png");
  await download.saveAs(saved);
  assert.deepEqual(readFileSync(saved), png(64, 64));
  assert.equal(await card.getByRole("button", { name: "复制到剪贴板" }).count(), 0);
});

// A page with a stand-in for the window's shell object: each call is kept
// in window.__shellCalls and answered from `answers` (a value, or
// {reject: text}); the start state is ready.
async function shellPage(answers) {
  const page = await newPage(shared.browser, shared.harness);
  await page.addInitScript((answers) => {
    window.__shellCalls = [];
    window.zolvexShell = {
      call(name, args) {
        window.__shellCalls.push([name, args ?? []]);
        if (name === "StartupState" || name === "RetryStartup") return Promise.resolve({ state: "ready" });
        const answer = answers[name];
        if (answer && typeof answer === "object" && "reject" in answer) return Promise.reject(new Error(answer.reject));
        return Promise.resolve(answer ?? null);
      },
    };
  }, answers);
  return page;
}

test("with the window's shell, saving calls it with the name and resource id and shows its refusal", async () => {
  const page = await shellPage({ SaveOwnedMedia: { reject: "本地后端尚未就绪" } });
  const card = await uploadedSquare(page, "shell.png");
  await card.getByRole("button", { name: "保存到本机" }).click();
  await card.getByRole("status").getByText("本地后端尚未就绪").waitFor();
  const calls = await page.evaluate(() => window.__shellCalls.filter(([n]) => n === "SaveOwnedMedia"));
  assert.equal(calls.length, 1);
  assert.equal(calls[0][1][0], "shell.png");
  assert.match(calls[0][1][1], /\S/);
});

// Uploads through the route and files an asset of `kind` in `folderId`.
async function storedAsset(title, folderId, bytes = png(32, 32), type = "image/png") {
  const form = new FormData();
  form.append("file", new Blob([bytes], { type }), title);
  const r = await fetch(shared.harness.url + "/api/resources", {
    method: "POST",
    headers: { [kTokenHeader]: shared.harness.token },
    body: form,
  });
  const resource = (await r.json()).data.resource;
  const id = "a-" + resource.id;
  const saved = await shared.harness.api("PUT", `/assets/${id}`, {
    asset: {
      id,
      folderId,
      kind: "image",
      title,
      coverUrl: "",
      tags: [],
      data: { storageKey: `resource:${resource.id}`, width: 32, height: 32, bytes: resource.size, mimeType: type },
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  return id;
}

async function makeFolder(name) {
  const r = await shared.harness.api("POST", "/asset-folders", { name });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.folder.id;
}

const titlesIn = async (folderId) =>
  (await shared.harness.api("GET", `/assets?page=1${folderId ? `&folderId=${folderId}` : ""}`)).body.data.assets.map((a) => a.title).sort();

const shownTitles = (page) => page.locator(".zx-asset-card figcaption").allTextContents().then((t) => t.sort());

test("assets move between folders by the menu and by dragging, and the page shows what is stored", async () => {
  const from = await makeFolder("移出");
  const to = await makeFolder("移入");
  await storedAsset("by-menu.png", from);
  await storedAsset("by-drag.png", from);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "移出", exact: true }).click();
  const card = (title) => page.locator(".zx-asset-card", { hasText: title });
  await card("by-menu.png").waitFor();

  await card("by-menu.png").getByLabel("移动到").selectOption({ label: "移入" });
  await card("by-menu.png").waitFor({ state: "detached" });
  await card("by-drag.png").dragTo(page.locator(`[data-folder-id="${to}"]`));
  await card("by-drag.png").waitFor({ state: "detached" });
  assert.deepEqual(await titlesIn(from), []);
  assert.deepEqual(await titlesIn(to), ["by-drag.png", "by-menu.png"]);

  await page.reload();
  await page.getByRole("button", { name: "移入", exact: true }).click();
  await card("by-menu.png").waitFor();
  assert.deepEqual(await shownTitles(page), await titlesIn(to));
});

test("an asset and a folder are deleted after a second press, and stay deleted after a reload", async () => {
  const folder = await makeFolder("待删");
  await storedAsset("gone.png", folder);
  await storedAsset("stays.png", folder);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "待删", exact: true }).click();
  const gone = page.locator(".zx-asset-card", { hasText: "gone.png" });
  await gone.getByRole("button", { name: "删除" }).click();
  // One press only asks.
  assert.deepEqual(await titlesIn(folder), ["gone.png", "stays.png"]);
  await gone.getByRole("button", { name: "确认删除" }).click();
  await gone.waitFor({ state: "detached" });
  assert.deepEqual(await titlesIn(folder), ["stays.png"]);

  await page.getByRole("button", { name: "删除 待删" }).click();
  await page.getByRole("button", { name: "确认删除 待删" }).click();
  await page.getByRole("button", { name: "待删", exact: true }).waitFor({ state: "detached" });
  assert.ok(!(await folderNames()).includes("待删"));

  await page.reload();
  await page.getByRole("button", { name: "全部素材" }).waitFor();
  await page.locator(".zx-asset-card").first().waitFor();
  assert.deepEqual(await page.locator(".zx-folder-name").allTextContents(), ["全部素材", ...(await folderNames())]);
  assert.deepEqual(await shownTitles(page), await titlesIn(""));
});

test("the address of a folder that is gone shows the whole library", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library?folder=folder-gone");
  await page.locator(".zx-asset-card").first().waitFor();
  await page.waitForFunction(() => !new URL(location.href).searchParams.has("folder"));
  assert.deepEqual(await shownTitles(page), await titlesIn(""));
  await page.context().close();
});

test("an image opens in a large preview; a plain file shows its type and a file icon", async () => {
  const folder = await makeFolder("预览");
  await storedAsset("big.png", folder, png(640, 480));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "预览", exact: true }).click();
  const file = join(files, "notes.txt");
  writeFileSync(file, "第一场：夜，街口。\n");
  await page.locator('input[type="file"]').setInputFiles(file);
  const text = page.locator(".zx-asset-card", { hasText: "notes.txt" });
  await text.waitFor();
  assert.equal(await text.getByTestId("asset-kind").textContent(), "TXT 文件");
  await text.getByRole("img", { name: "文件" }).waitFor();
  assert.equal(await text.getByText("model").count(), 0);

  const image = page.locator(".zx-asset-card", { hasText: "big.png" });
  assert.equal(await image.getByTestId("asset-kind").textContent(), "图片");
  await image.getByRole("button", { name: "放大预览" }).click();
  const dialog = page.getByRole("dialog", { name: "预览" });
  const shown = await dialog.locator("img").evaluate(async (img) => {
    await img.decode();
    return img.getBoundingClientRect().width;
  });
  const small = await image.locator(".zx-asset-preview img").evaluate((img) => img.getBoundingClientRect().width);
  assert.ok(shown > small * 2, `preview ${shown} beside card ${small}`);
  await dialog.getByRole("button", { name: "关闭" }).click();
  await dialog.waitFor({ state: "detached" });
});

test("through the bridge, a batch save of a selection downloads each stored file under its name", async () => {
  const folder = await makeFolder("批量下载");
  await storedAsset("一.png", folder, png(8, 8));
  await storedAsset("二.png", folder, png(16, 16));
  await storedAsset("三.png", folder, png(24, 24));
  const context = await shared.browser.newContext({
    acceptDownloads: true,
    extraHTTPHeaders: { [kTokenHeader]: shared.harness.token },
  });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "批量下载", exact: true }).click();
  await page.getByLabel("选择 一.png").check();
  await page.getByLabel("选择 三.png").check();
  await page.getByText("已选 2 项").waitFor();
  const downloads = [];
  page.on("download", (d) => downloads.push(d));
  await page.getByRole("button", { name: "批量保存" }).click();
  await page.getByRole("status", { name: "批量保存结果" }).getByText("已下载 2 个文件").waitFor();
  const got = {};
  for (const d of downloads) {
    assert.equal(await d.failure(), null);
    const saved = join(files, "batch-" + d.suggestedFilename());
    await d.saveAs(saved);
    got[d.suggestedFilename()] = readFileSync(saved);
  }
  assert.deepEqual(Object.keys(got).sort(), ["一.png", "三.png"].sort());
  assert.deepEqual(got["一.png"], png(8, 8));
  assert.deepEqual(got["三.png"], png(24, 24));
  await context.close();
});

test("with the window's shell, a batch save hands the selection to it and shows its counts and reasons", async () => {
  const folder = await makeFolder("批量组");
  const a = await storedAsset("a.png", folder);
  const b = await storedAsset("b.png", folder);
  const page = await shellPage({
    SaveOwnedMediaBatch: {
      saved: 1,
      failed: 1,
      cancelled: false,
      directory: "/home/me/Downloads",
      failures: [{ fileName: "b.png", reason: "没有可导出的本机文件" }],
    },
  });
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "批量组", exact: true }).click();
  await page.getByLabel("选择 a.png").check();
  await page.getByLabel("选择 b.png").check();
  await page.getByRole("button", { name: "批量保存", exact: true }).click();
  await page
    .getByRole("status", { name: "批量保存结果" })
    .getByText("已保存 1 个文件到 /home/me/Downloads，1 个失败（b.png：没有可导出的本机文件）")
    .waitFor();
  const calls = await page.evaluate(() => window.__shellCalls.filter(([n]) => n === "SaveOwnedMediaBatch"));
  assert.equal(calls.length, 1);
  const [items, token] = calls[0][1];
  assert.equal(token, "");
  // storedAsset names each asset "a-" and its resource id.
  assert.deepEqual(
    items.map((i) => [i.fileName, i.resourceId]).sort(),
    [
      ["a.png", a.slice(2)],
      ["b.png", b.slice(2)],
    ].sort(),
  );
  // Leaving the folder drops the selection.
  await page.getByRole("button", { name: "全部素材" }).click();
  await page.getByText("已选 2 项").waitFor({ state: "detached" });
});

// A short clip made by ffmpeg, with a tone unless `silent`.
function clipFile(name, silent = false) {
  const out = join(files, name);
  const tone = silent ? [] : ["-f", "lavfi", "-i", "sine=frequency=440:duration=2"];
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", ...tone,
    "-c:v", "libx264", "-pix_fmt", "yuv420p", ...(silent ? [] : ["-c:a", "aac", "-shortest"]), out]);
  return out;
}

async function libraryClip(page, folder, name, silent = false) {
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: folder, exact: true }).click();
  await page.locator('input[type="file"]').setInputFiles(clipFile(name, silent));
  const card = page.locator(".zx-asset-card", { hasText: name });
  await card.getByTestId("media-preview").waitFor();
  return card;
}

const storedFile = async (storageKey) => {
  const id = storageKey.slice("resource:".length);
  const r = await fetch(`${shared.harness.url}/api/resources/${id}/file`, { headers: { [kTokenHeader]: shared.harness.token } });
  assert.equal(r.status, 200);
  return Buffer.from(await r.arrayBuffer());
};

const streamsOf = (bytes) => {
  const file = join(files, "probe-" + Math.random().toString(16).slice(2));
  writeFileSync(file, bytes);
  const info = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_streams", "-of", "json", file]).toString());
  return info.streams.map((s) => s.codec_type).sort();
};

test("frames cut from a library video join its folder as images, once for a double click", async () => {
  const folder = await makeFolder("截帧");
  const page = await newPage(shared.browser, shared.harness);
  const card = await libraryClip(page, "截帧", "scene.mp4");
  await card.getByRole("button", { name: "截取画面" }).click();
  const form = card.getByRole("group", { name: "截取画面" });
  await form.getByLabel("时间点（秒）").fill("0.5，1.5");
  await form.getByRole("button", { name: "截取", exact: true }).dblclick();
  await card.getByTestId("derive-status").getByText("已截取 2 张画面，已加入素材库").waitFor({ timeout: 90000 });

  for (const title of ["scene 0.5秒.png", "scene 1.5秒.png"]) {
    const frame = page.locator(".zx-asset-card", { hasText: title });
    const width = await frame.locator("img").evaluate(async (img) => {
      await img.decode();
      return img.naturalWidth;
    });
    assert.equal(width, 96, title);
  }
  await page.screenshot({ path: join(tmpdir(), "zx-library-frames.png"), fullPage: true });
  const stored = (await shared.harness.api("GET", `/assets?page=1&folderId=${folder}`)).body.data.assets;
  const images = stored.filter((a) => a.kind === "image");
  assert.deepEqual(images.map((a) => [a.title, a.data.width, a.data.height]).sort(), [
    ["scene 0.5秒.png", 96, 64],
    ["scene 1.5秒.png", 96, 64],
  ]);
  const bytes = await storedFile(images[0].data.storageKey);
  assert.equal(bytes.subarray(1, 4).toString(), "PNG");

  // The last frame, by its own button.
  await form.getByRole("button", { name: "尾帧" }).click();
  await page.locator(".zx-asset-card", { hasText: "scene 尾帧.png" }).locator("img").waitFor({ timeout: 90000 });
  await page.close();
});

test("a video's sound separates into an audio asset and a silent video; a silent video is refused", async () => {
  const folder = await makeFolder("分离");
  const page = await newPage(shared.browser, shared.harness);
  const card = await libraryClip(page, "分离", "talk.mp4");
  await card.getByRole("button", { name: "分离音频" }).click();
  await card.getByTestId("derive-status").getByText("已分离出音频和无声视频，已加入素材库").waitFor({ timeout: 90000 });
  await page.locator(".zx-asset-card", { hasText: "talk 音频.mp3" }).getByTestId("media-preview").waitFor();
  await page.locator(".zx-asset-card", { hasText: "talk 无声.mp4" }).getByTestId("media-preview").waitFor();
  await page.screenshot({ path: join(tmpdir(), "zx-library-separated.png"), fullPage: true });
  const stored = (await shared.harness.api("GET", `/assets?page=1&folderId=${folder}`)).body.data.assets;
  const byTitle = Object.fromEntries(stored.map((a) => [a.title, a]));
  assert.equal(byTitle["talk 音频.mp3"].kind, "audio");
  assert.equal(byTitle["talk 无声.mp4"].kind, "video");
  assert.deepEqual(streamsOf(await storedFile(byTitle["talk 音频.mp3"].data.storageKey)), ["audio"]);
  assert.deepEqual(streamsOf(await storedFile(byTitle["talk 无声.mp4"].data.storageKey)), ["video"]);

  const mute = await libraryClip(page, "分离", "mute.mp4", true);
  await mute.getByRole("button", { name: "分离音频" }).click();
  await mute.getByRole("alert").getByText("原视频没有音轨，无法分离音频", { exact: false }).waitFor({ timeout: 90000 });
  assert.equal((await titlesIn(folder)).length, 4);
  await page.close();
});
