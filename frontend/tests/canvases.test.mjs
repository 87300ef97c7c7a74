// The canvas list: a new canvas, its rename in place, both surviving a
// reload; a canvas exported from its row as an archive with its media.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { kTokenHeader, newPage, png, sharedHarness } from "./harness.mjs";

const shots = process.env.ZOLVEX_SCREENSHOTS ?? tmpdir();

const shared = sharedHarness({ before, after });

test("a new canvas is listed, renamed in place and stays renamed after a reload", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/");
  await page.getByRole("button", { name: "新建画布" }).click();
  await page.waitForURL(/\/canvas\/[0-9a-f]{32}$/);
  const id = page.url().split("/").pop();
  await page.getByText("版本 1").waitFor();

  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  const row = page.locator(`[data-canvas-id="${id}"]`);
  await row.getByText("未命名画布").waitFor();

  await row.getByRole("button", { name: "重命名" }).click();
  await row.getByLabel("画布名称").fill("分镜一");
  await row.getByLabel("画布名称").press("Enter");
  await row.getByText("分镜一").waitFor();

  await page.reload();
  await page.locator(`[data-canvas-id="${id}"]`).getByText("分镜一").waitFor();
  const stored = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(stored.status, 200);
  assert.equal(stored.body.data.project.title, "分镜一");
  assert.equal(stored.body.data.project.revision, 2);
});

test("the page is served under the bridge prefix and wears the built-in appearance", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/zolvex/app/library");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  assert.equal(await page.getByTestId("brand-name").textContent(), "Zolvex");
  assert.equal(await page.locator(".zx-logo").getAttribute("src"), "/logo.svg");
  const year = new Date().getFullYear();
  await page.getByText(`© ${year} Zolvex. 保留所有权利。`).waitFor();
  // The active skin's tokens are on the root as variables.
  await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--zx-primary").trim() !== "");
  // Links keep the prefix the page was opened with.
  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  assert.match(new URL(page.url()).pathname, /^\/zolvex\/app\/$/);
  // The tab's icon is a small picture of its own: the browser asks for it
  // again at each move within the page.
  const icon = await page.locator('link[rel="icon"]').getAttribute("href");
  for (const path of ["/logo.svg", icon, "/auth/sample-video.mp4", "/auth/sample-poster.jpg"]) {
    const r = await page.request.get(shared.harness.url + path);
    assert.equal(r.status(), 200, path);
  }
  const served = await page.request.get(shared.harness.url + icon);
  assert.equal(served.headers()["content-type"], "image/png");
});

async function putCanvas(id, revision, nodes, title = id) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision, title, nodes, connections: [] } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project.revision;
}

const textNode = (id, content) => ({ id, type: "text", position: { x: 40, y: 40 }, metadata: { content } });

test("a canvas is deleted from the list after a second press and stays gone after a reload", async () => {
  await putCanvas("del-me", 0, []);
  await putCanvas("keep-me", 0, []);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/");
  const row = page.locator('[data-canvas-id="del-me"]');
  await row.getByRole("button", { name: "删除" }).click();
  assert.equal((await shared.harness.api("GET", "/zadavu-projects/del-me")).status, 200);
  await row.getByRole("button", { name: "确认删除" }).click();
  await row.waitFor({ state: "detached" });
  assert.equal((await shared.harness.api("GET", "/zadavu-projects/del-me")).status, 404);

  await page.reload();
  await page.locator('[data-canvas-id="keep-me"]').waitFor();
  const listed = (await shared.harness.api("GET", "/zadavu-projects")).body.data.projects.map((p) => p.id).sort();
  const shown = (await page.locator("[data-canvas-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-canvas-id")))).sort();
  assert.deepEqual(shown, listed);
  assert.ok(!shown.includes("del-me"));
});

test("a canvas's history lists its versions, previews one and restores it", async () => {
  let revision = await putCanvas("hist1", 0, [textNode("a", "第一稿")]);
  revision = await putCanvas("hist1", revision, [textNode("a", "第二稿"), textNode("b", "新增")]);
  const history = (await shared.harness.api("GET", "/zadavu-projects/hist1/history")).body.data;
  const first = history.snapshots.find((s) => s.revision === 1);
  assert.ok(first, JSON.stringify(history));

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/hist1");
  await page.getByTestId("revision").getByText(`版本 ${revision}`).waitFor();
  await page.getByRole("button", { name: "历史版本" }).click();
  const panel = page.getByRole("complementary", { name: "历史版本" });
  await panel.locator(`[data-snapshot-id="${first.id}"]`).getByRole("button").click();
  const preview = panel.getByTestId("history-preview");
  await preview.getByText("第一稿").waitFor();
  assert.equal(await preview.locator("[data-node-id]").count(), 1);
  // The board is not touched by a preview.
  assert.equal(await page.locator(".react-flow__node").count(), 2);

  await panel.getByRole("button", { name: "恢复此版本" }).click();
  const stored = async () => (await shared.harness.api("GET", "/zadavu-projects/hist1")).body.data.project;
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 1);
  const now = await stored();
  assert.ok(now.revision > revision);
  assert.deepEqual(now.nodes.map((n) => [n.id, n.metadata.content]), [["a", "第一稿"]]);
  await page.getByTestId("revision").getByText(`版本 ${now.revision}`).waitFor();
  assert.equal(await page.locator('.react-flow__node[data-id="a"] textarea').inputValue(), "第一稿");

  await page.reload();
  await page.getByTestId("revision").getByText(`版本 ${now.revision}`).waitFor();
  assert.deepEqual(await page.locator(".react-flow__node").evaluateAll((els) => els.map((e) => e.getAttribute("data-id"))), ["a"]);
});

test("a canvas folder is made, a canvas moved into it and out, and the folder deleted, each as the API then reports", async () => {
  await putCanvas("filed1", 0, []);
  await putCanvas("loose1", 0, []);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/");
  const bar = page.getByRole("navigation", { name: "画布文件夹" });
  await bar.getByLabel("新文件夹名称").fill("第一集");
  await bar.getByRole("button", { name: "新建文件夹" }).click();
  await bar.getByRole("button", { name: "第一集", exact: true }).waitFor();
  const folder = (await shared.harness.api("GET", "/zadavu-folders")).body.data.folders.find((f) => f.name === "第一集");
  assert.ok(folder);

  // The new folder is selected and holds nothing yet.
  await page.locator('[data-canvas-id="loose1"]').waitFor({ state: "detached" });
  await bar.getByRole("button", { name: "全部画布" }).click();
  await page.locator('[data-canvas-id="filed1"]').getByLabel("移动到").selectOption({ label: "第一集" });
  const folderOf = async (id) => (await shared.harness.api("GET", `/zadavu-projects/${id}`)).body.data.project.folderId ?? "";
  for (const until = Date.now() + 20000; (await folderOf("filed1")) !== folder.id; ) {
    assert.ok(Date.now() < until, "the canvas was not moved");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }

  await page.reload();
  await bar.getByRole("button", { name: "第一集", exact: true }).click();
  await page.locator('[data-canvas-id="filed1"]').waitFor();
  assert.equal(await page.locator('[data-canvas-id="loose1"]').count(), 0);
  const filed = (await shared.harness.api("GET", "/zadavu-projects")).body.data.projects.filter((p) => p.folderId === folder.id).map((p) => p.id);
  assert.deepEqual(await page.locator("[data-canvas-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-canvas-id"))), filed);

  await page.locator('[data-canvas-id="filed1"]').getByLabel("移动到").selectOption({ label: "不放入文件夹" });
  await page.locator('[data-canvas-id="filed1"]').waitFor({ state: "detached" });
  assert.equal(await folderOf("filed1"), "");

  await bar.getByRole("button", { name: "删除 第一集" }).click();
  await bar.getByRole("button", { name: "确认删除 第一集" }).click();
  await bar.getByRole("button", { name: "第一集", exact: true }).waitFor({ state: "detached" });
  assert.ok(!(await shared.harness.api("GET", "/zadavu-folders")).body.data.folders.some((f) => f.id === folder.id));
  await page.reload();
  await page.locator('[data-canvas-id="filed1"]').waitFor();
  assert.equal(await bar.getByRole("button", { name: "第一集", exact: true }).count(), 0);
});

// The code the list's first load runs before anything else: the page's
// entry script and what it imports, file by file, as the bridge serves
// them (the board's renderer is fetched later, when the browser is idle).
async function firstLoadCode() {
  const get = async (path) => {
    const r = await fetch(shared.harness.url + path, { headers: { [kTokenHeader]: shared.harness.token } });
    assert.equal(r.status, 200, path);
    return r.text();
  };
  const html = await get("/");
  const todo = [...html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"|<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => m[1] ?? m[2]);
  const seen = new Map();
  while (todo.length > 0) {
    const path = todo.pop();
    if (seen.has(path)) continue;
    const code = await get(path);
    seen.set(path, code);
    // Static imports only ("from"./x.js"" or a bare "import"./x.js""); an
    // import() is a later load.
    for (const m of code.matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g)) todo.push(path.replace(/[^/]*$/, m[1]));
  }
  return seen;
}

test("the list's first load runs the page's own code but none of the board's renderer", async () => {
  const code = await firstLoadCode();
  assert.ok(code.size >= 1);
  const all = [...code.values()].join("\n");
  assert.ok(all.includes("zadavu-projects"), "the page's own code is in the first load");
  // React Flow's own class names are in its code and nowhere else.
  const renderer = [...code].filter(([, text]) => text.includes("react-flow__pane")).map(([path]) => path);
  assert.deepEqual(renderer, []);
});

test("on the list's address the list is asked for once, while the page itself is still being read", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const asked = [];
  page.on("request", (r) => new URL(r.url()).pathname === "/api/zadavu-projects" && asked.push(r.url()));
  await page.goto(shared.harness.url + "/");
  await page.getByRole("button", { name: "新建画布" }).waitFor();
  const t = await page.evaluate(() => ({
    asked: performance.getEntriesByType("resource").find((e) => new URL(e.name).pathname === "/api/zadavu-projects")?.startTime,
    // The document read to its end: the page's code runs only after this,
    // so a list asked for by that code starts later.
    read: performance.getEntriesByType("navigation")[0].domInteractive,
  }));
  assert.ok(t.asked < t.read, JSON.stringify(t));
  assert.equal(asked.length, 1);
  await page.close();
});

test("a canvas is read as soon as its link is pressed, and opened with that one read", async () => {
  const id = "press1";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: "按下即读", nodes: [{ id: "a", type: "text", position: { x: 40, y: 40 }, metadata: { content: "读" } }], connections: [] } });
  assert.equal(made.status, 200);
  const page = await newPage(shared.browser, shared.harness);
  const reads = [];
  page.on("request", (r) => new URL(r.url()).pathname === `/api/zadavu-projects/${id}` && reads.push(r.method()));
  await page.goto(shared.harness.url + "/");
  const link = page.getByRole("link", { name: "按下即读" });
  const b = await link.boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  const read = page.waitForRequest((r) => new URL(r.url()).pathname === `/api/zadavu-projects/${id}`);
  await page.mouse.down();
  await read;
  // Still on the list: the press has not been let go.
  assert.equal(new URL(page.url()).pathname, "/");
  await page.mouse.up();
  await page.locator('.react-flow__node[data-id="a"]').waitFor();
  assert.deepEqual(reads, ["GET"]);
  await page.close();
});

// Each frame from the click on, until `frames` have passed: the page's
// address and whether node `nodeId` is shown.
async function watchFrames(page, nodeId, frames = 600) {
  await page.evaluate(
    ([nodeId, frames]) => {
      window.zxFrames = [];
      document.addEventListener(
        "click",
        () => {
          const tick = () => {
            const node = document.querySelector(`.react-flow__node[data-id="${nodeId}"]`);
            window.zxFrames.push({ path: location.pathname, drawn: node !== null && getComputedStyle(node).visibility === "visible" });
            if (window.zxFrames.length < frames) requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        },
        { capture: true, once: true },
      );
    },
    [nodeId, frames],
  );
}

test("a canvas opened from the list takes its address once its board is drawn, and the history goes back to the list and forward to it", async () => {
  await putCanvas("addr-a", 0, [textNode("a1", "地址")], "记下地址");
  const page = await newPage(shared.browser, shared.harness);
  await page.clock.install();
  await page.goto(shared.harness.url + "/");
  const link = page.getByRole("link", { name: "记下地址" });
  await link.waitFor();
  await watchFrames(page, "a1");
  // The page's clock stands still from the press until the board's read
  // is answered, and then goes a frame at a time: a slow machine's read
  // does not use up the longest the address waits for the board.
  const answered = documentRead(page, "addr-a");
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await link.click();
  await answered;
  const addressDrawn = () => page.evaluate(() => window.zxFrames.some((f) => f.path === "/canvas/addr-a"));
  for (let i = 0; i < 30 && !(await addressDrawn()); i++) await page.clock.runFor(16);
  await page.clock.resume();
  await page.waitForURL(/\/canvas\/addr-a$/);
  await page.locator('.react-flow__node[data-id="a1"]').waitFor();
  // The board was on the screen before its address was written, and the
  // address came in the frames just after.
  const frames = await page.evaluate(() => window.zxFrames);
  const first = frames.findIndex((f) => f.drawn);
  assert.ok(first >= 0, JSON.stringify(frames.slice(0, 20)));
  assert.equal(frames[first].path, "/");
  const written = frames.findIndex((f) => f.path === "/canvas/addr-a");
  assert.ok(written > first && written - first <= 5, `drawn at frame ${first}, address at ${written}`);
  assert.ok(frames.slice(written).every((f) => f.path === "/canvas/addr-a" && f.drawn));

  await page.goBack();
  await link.waitFor();
  assert.equal(new URL(page.url()).pathname, "/");
  await page.goForward();
  await page.locator('.react-flow__node[data-id="a1"]').waitFor();
  assert.equal(new URL(page.url()).pathname, "/canvas/addr-a");
  // The address opens the canvas by itself too.
  await page.reload();
  await page.locator('.react-flow__node[data-id="a1"]').waitFor();
  await page.close();
});

// Holds the page's reads of canvas `id`'s document until `release()`, or
// answers each with `status` and the route's refusal at once.
async function holdRead(page, id, status = 0) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(`**/api/zadavu-projects/${id}`, async (route) => {
    if (route.request().method() !== "GET") return route.fallback();
    if (status !== 0) return route.fulfill({ status, contentType: "application/json", body: JSON.stringify({ code: status, msg: "画布不存在", data: null }) });
    await held;
    return route.fallback();
  });
  return () => release();
}

test("a canvas whose board is not drawn still gets its address: after a second, when the user moves on first, or when its read fails", async () => {
  await putCanvas("addr-slow", 0, [textNode("s1", "慢")], "读得慢的画布");
  await putCanvas("addr-left", 0, [textNode("l1", "走")], "离开的画布");
  await putCanvas("addr-gone", 0, [textNode("g1", "无")], "读不到的画布");

  // A read that takes longer than the wait: the address comes while the
  // board is still being read, and the board is drawn when the answer comes.
  let page = await newPage(shared.browser, shared.harness);
  let release = await holdRead(page, "addr-slow");
  await page.goto(shared.harness.url + "/");
  await page.getByRole("link", { name: "读得慢的画布" }).click();
  await page.waitForURL(/\/canvas\/addr-slow$/, { timeout: 10000 });
  assert.equal(await page.locator('.react-flow__node[data-id="s1"]').count(), 0);
  release();
  await page.locator('.react-flow__node[data-id="s1"]').waitFor();
  await page.close();

  // Moved on before the board was drawn: the history holds the list, the
  // canvas and the page moved to, in that order.
  page = await newPage(shared.browser, shared.harness);
  release = await holdRead(page, "addr-left");
  await page.goto(shared.harness.url + "/");
  const list = page.getByRole("link", { name: "离开的画布" });
  await list.click();
  // The editor comes while the canvas is read, and the user moves on.
  await page.getByText("正在加载画布…").waitFor();
  await page.getByRole("link", { name: "素材库" }).click();
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  assert.equal(new URL(page.url()).pathname, "/library");
  release();
  await page.goBack();
  await page.locator('.react-flow__node[data-id="l1"]').waitFor();
  assert.equal(new URL(page.url()).pathname, "/canvas/addr-left");
  await page.goBack();
  await list.waitFor();
  assert.equal(new URL(page.url()).pathname, "/");
  await page.close();

  // A read refused: the page says so at the canvas's address.
  page = await newPage(shared.browser, shared.harness);
  await holdRead(page, "addr-gone", 404);
  await page.goto(shared.harness.url + "/");
  await page.getByRole("link", { name: "读不到的画布" }).click();
  await page.getByText("画布不存在或已被删除").waitFor();
  await page.waitForURL(/\/canvas\/addr-gone$/);
  await page.close();
});

// Every read of the canvases' documents the page makes, by path.
function documentReads(page) {
  const reads = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === "GET" && /^\/api\/zadavu-projects\/[^/]+$/.test(path)) reads.push(decodeURIComponent(path.split("/").pop()));
  });
  return reads;
}

const documentRead = (page, id) => page.waitForResponse((r) => new URL(r.url()).pathname === `/api/zadavu-projects/${id}`);

test("a canvas the pointer rests on in the list is read then, alone, and drawn in the click's own frame without a second read", async () => {
  await putCanvas("rest-a", 0, [textNode("a1", "第一版")], "停留的画布");
  await putCanvas("rest-b", 0, [textNode("b1", "旁边")], "旁边的画布");
  const page = await newPage(shared.browser, shared.harness);
  const reads = documentReads(page);
  await page.clock.install();
  await page.goto(shared.harness.url + "/");
  const link = page.getByRole("link", { name: "停留的画布" });
  const other = page.getByRole("link", { name: "旁边的画布" });
  await other.waitFor();
  // A pointer passing over the entries on its way reads nothing. The
  // page's clock stands still while it passes, so a slow machine's steps
  // are no rest on an entry; the time after it is then let run, for a
  // read the pass set off and did not take back.
  await page.evaluate(() => {
    window.zxPassed = [];
    for (const a of document.querySelectorAll(".zx-canvas-title")) {
      a.addEventListener("pointerenter", (e) => window.zxPassed.push({ title: a.textContent, entered: e.timeStamp, left: null }));
      a.addEventListener("pointerleave", (e) => (window.zxPassed.findLast((p) => p.title === a.textContent).left = e.timeStamp));
    }
  });
  const boxes = [await link.boundingBox(), await other.boundingBox()];
  const x = Math.max(...boxes.map((b) => b.x)) + 4;
  const top = Math.min(...boxes.map((b) => b.y)) - 8;
  const bottom = Math.max(...boxes.map((b) => b.y + b.height)) + 8;
  await page.mouse.move(x, top);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.mouse.move(x, bottom, { steps: 4 });
  await page.clock.runFor(300);
  const passed = await page.evaluate(() => window.zxPassed.map((p) => ({ title: p.title, rested: p.left - p.entered })));
  assert.equal(passed.length, 2, JSON.stringify(passed));
  assert.deepEqual(reads, [], JSON.stringify(passed));
  await page.clock.resume();
  const read = documentRead(page, "rest-a");
  await link.hover();
  await read;
  // Still on the list, and only the canvas pointed at was read.
  assert.equal(new URL(page.url()).pathname, "/");
  assert.deepEqual(reads, ["rest-a"]);
  // What the first frame after the click shows.
  await page.evaluate(() => {
    document.addEventListener(
      "click",
      () =>
        requestAnimationFrame(() => {
          const node = document.querySelector('.react-flow__node[data-id="a1"]');
          window.zxFirstFrame = {
            node: node !== null && getComputedStyle(node).visibility === "visible",
            content: node?.querySelector("textarea")?.value ?? null,
          };
        }),
      { capture: true, once: true },
    );
  });
  const feed = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/zadavu-projects/rest-a/events");
  await link.click();
  await page.getByTestId("revision").getByText("版本 1").waitFor();
  assert.deepEqual(await page.evaluate(() => window.zxFirstFrame), { node: true, content: "第一版" });
  // Once the canvas's revision feed has answered, the board has not read it again.
  await feed;
  await page.waitForTimeout(500);
  assert.deepEqual(reads, ["rest-a"]);
  await page.close();
});

test("a canvas changed after the pointer rested on it opens at its latest revision, not at the one read ahead or another canvas's", async () => {
  let revision = await putCanvas("rest-c", 0, [textNode("c1", "第一版")], "会变的画布");
  await putCanvas("rest-d", 0, [textNode("d1", "别的画布")], "先指的画布");
  const page = await newPage(shared.browser, shared.harness);
  const reads = documentReads(page);
  await page.goto(shared.harness.url + "/");
  // Another canvas read ahead first, then this one.
  let read = documentRead(page, "rest-d");
  await page.getByRole("link", { name: "先指的画布" }).hover();
  await read;
  read = documentRead(page, "rest-c");
  await page.getByRole("link", { name: "会变的画布" }).hover();
  await read;
  revision = await putCanvas("rest-c", revision, [textNode("c1", "第二版")], "会变的画布");
  await page.getByRole("link", { name: "会变的画布" }).click();
  await page.getByTestId("revision").getByText(`版本 ${revision}`).waitFor();
  const content = page.locator('.react-flow__node[data-id="c1"]').getByRole("textbox", { name: "文本内容" });
  await page.waitForFunction(() => document.querySelector('.react-flow__node[data-id="c1"] textarea')?.value === "第二版");
  assert.equal(await content.inputValue(), "第二版");
  assert.equal(await page.locator('.react-flow__node[data-id="d1"]').count(), 0);
  assert.equal(await page.getByTestId("unsaved").count(), 0);
  assert.deepEqual(reads.slice(0, 2), ["rest-d", "rest-c"]);
  await page.close();
});

test("a canvas pressed twice in the list while its read is on its way opens once, and the browser's back returns to the list", async () => {
  await putCanvas("twice", 0, [textNode("w1", "两下")], "按两下的画布");
  const page = await newPage(shared.browser, shared.harness);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/zadavu-projects/twice", async (route) => {
    await held;
    await route.fallback();
  });
  await page.goto(shared.harness.url + "/");
  const link = page.getByRole("link", { name: "按两下的画布" });
  // Both presses land in one turn, before the editor is drawn.
  await link.evaluate((a) => {
    a.click();
    a.click();
  });
  await page.getByText("正在加载画布…").waitFor();
  release();
  await page.locator('.react-flow__node[data-id="w1"]').getByRole("textbox", { name: "文本内容" }).waitFor();
  await page.waitForURL((u) => u.pathname === "/canvas/twice");
  await page.goBack();
  await link.waitFor();
  assert.equal(new URL(page.url()).pathname, "/");
  await page.close();
});

// The page's own clock, run by hand, is how long a press waits for the
// read; the read itself is held on its way.
test("a canvas pressed in the list is drawn with its board in the turn its read lands, never without it", async () => {
  await putCanvas("in-one", 0, [textNode("o1", "一次画好"), { ...textNode("o2", "第二个"), position: { x: 420, y: 40 } }], "一次画好的画布");
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  // What the page held as the editor first came into it: its nodes drawn
  // and seen, counted before the browser could paint.
  await page.addInitScript(() => {
    window.zxFirstEditor = null;
    new MutationObserver((_, o) => {
      if (!document.querySelector(".zx-editor")) return;
      o.disconnect();
      const seen = [...document.querySelectorAll(".react-flow__node")].filter((n) => n.checkVisibility({ visibilityProperty: true }));
      window.zxFirstEditor = { nodes: seen.length, loading: document.body.innerText.includes("正在加载画布…") };
    }).observe(document, { childList: true, subtree: true });
  });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/zadavu-projects/in-one", async (route) => {
    await held;
    await route.fallback();
  });
  await page.clock.install();
  await page.goto(shared.harness.url + "/");
  const link = page.getByRole("link", { name: "一次画好的画布" });
  await link.waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await link.click();
  await page.clock.runFor(20);
  assert.equal(await page.evaluate(() => window.zxFirstEditor), null);
  release();
  await page.waitForFunction(() => window.zxFirstEditor !== null);
  assert.deepEqual(await page.evaluate(() => window.zxFirstEditor), { nodes: 2, loading: false });
  await page.clock.runFor(1000);
  await page.waitForURL((u) => u.pathname === "/canvas/in-one");
  await page.screenshot({ path: join(shots, "zx-canvas-open-drawn-dark.png") });
  await page.close();
});

test("a canvas whose read is slow opens its editor while it is read, and one left before it opens stays closed", async () => {
  await putCanvas("slow-read", 0, [textNode("s1", "慢")], "读得很慢的画布");
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/zadavu-projects/slow-read", async (route) => {
    await held;
    await route.fallback();
  });
  await page.clock.install();
  await page.goto(shared.harness.url + "/");
  const link = page.getByRole("link", { name: "读得很慢的画布" });
  await link.waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await link.click();
  // The list stays while the read is given its moment.
  await page.clock.runFor(50);
  assert.equal(await link.count(), 1);
  assert.equal(await page.locator(".zx-editor").count(), 0);
  await page.screenshot({ path: join(shots, "zx-canvas-open-waiting-dark.png") });
  // Past it, the editor says it is reading, and the board comes with the read.
  await page.clock.runFor(50);
  await page.getByText("正在加载画布…").waitFor();
  await page.screenshot({ path: join(shots, "zx-canvas-open-loading-dark.png") });
  release();
  await page.locator('.react-flow__node[data-id="s1"]').getByRole("textbox", { name: "文本内容" }).waitFor();
  await page.clock.runFor(1000);
  await page.waitForURL((u) => u.pathname === "/canvas/slow-read");

  // Pressed, then another page chosen before the editor came: the canvas
  // does not open later over that page.
  let releaseAgain;
  const heldAgain = new Promise((resolve) => (releaseAgain = resolve));
  await page.unroute("**/api/zadavu-projects/slow-read");
  await page.route("**/api/zadavu-projects/slow-read", async (route) => {
    await heldAgain;
    await route.fallback();
  });
  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  await link.waitFor();
  await page.evaluate(() => {
    document.querySelector('[data-canvas-id="slow-read"] a').click();
    document.querySelector('.zx-nav a[href$="/library"]').click();
  });
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  await page.clock.runFor(1000);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/zadavu-projects/slow-read");
  releaseAgain();
  await (await answered).finished();
  await page.clock.runFor(1000);
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  assert.equal(await page.locator(".zx-editor").count(), 0);
  assert.equal(new URL(page.url()).pathname, "/library");
  await page.close();
});

// One read ahead is kept at a time: a rest on another entry while a
// pressed canvas waits for its read would take that read's place.
test("resting on another canvas while a pressed one waits for its read reads nothing more", async () => {
  await putCanvas("pressed", 0, [textNode("p1", "按下的")], "按下的画布");
  await putCanvas("passed-over", 0, [textNode("q1", "路过的")], "路过的画布");
  const page = await newPage(shared.browser, shared.harness);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/zadavu-projects/pressed", async (route) => {
    await held;
    await route.fallback();
  });
  const reads = { pressed: 0, passed: 0 };
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path === "/api/zadavu-projects/pressed") reads.pressed++;
    if (path === "/api/zadavu-projects/passed-over") reads.passed++;
  });
  await page.clock.install();
  await page.goto(shared.harness.url + "/");
  const pressed = page.getByRole("link", { name: "按下的画布" });
  const passed = page.getByRole("link", { name: "路过的画布" });
  await passed.waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await pressed.click();
  await passed.hover();
  await page.clock.runFor(70);
  release();
  await page.locator('.react-flow__node[data-id="p1"]').getByRole("textbox", { name: "文本内容" }).waitFor();
  await page.clock.runFor(1000);
  await page.waitForURL((u) => u.pathname === "/canvas/pressed");
  assert.deepEqual(reads, { pressed: 1, passed: 0 });
  await page.close();
});

// From the page's start, each board drawn outside the page's own root:
// how its host is kept from the user, whether its joins were drawn, and
// when it came and went.
const watchUnseenBoards = (page, openOnSight = null) =>
  page.addInitScript((openOnSight) => {
    window.zxUnseen = [];
    let current = null;
    // A canvas opened on sight opens once its read lands; the unseen board
    // ends on a frame. Frames are held until the opened board is mounted,
    // so the two are always there together, however slow the read.
    const held = [];
    if (openOnSight) {
      const frame = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => {
        if (window.zxBoth !== undefined) return frame(cb);
        held.push(cb);
        return 0;
      };
      window.zxReleaseFrames = () => held.splice(0).forEach((cb) => frame(cb));
    }
    new MutationObserver(() => {
      const board = [...document.querySelectorAll(".react-flow")].find((e) => !e.closest("#root"));
      if (board && !current) {
        const host = [...document.body.children].find((e) => e.contains(board));
        current = {
          added: performance.now(),
          removed: null,
          joins: false,
          types: [],
          ariaHidden: host.getAttribute("aria-hidden"),
          inert: host.inert,
          visibility: getComputedStyle(host).visibility,
          nodeSeen: false,
        };
        window.zxUnseen.push(current);
        if (openOnSight) document.querySelector(`[data-canvas-id="${openOnSight}"] a`).click();
      }
      // The ids in the page once the opened board is mounted beside it.
      if (openOnSight && window.zxBoth === undefined && document.querySelector("#root .react-flow")) {
        const ids = [...document.querySelectorAll("[id]")].map((e) => e.id);
        window.zxBoth = document.querySelectorAll(".react-flow").length;
        window.zxTwice = ids.filter((id, i) => ids.indexOf(id) !== i);
        window.zxReleaseFrames();
      }
      if (board && board.querySelector(".react-flow__edge path")) current.joins = true;
      if (board) for (const n of board.querySelectorAll("[data-node-type]")) if (!current.types.includes(n.dataset.nodeType)) current.types.push(n.dataset.nodeType);
      // Its renderer makes each measured node visible itself, whatever its
      // host says: the user must see none of them.
      if (board) for (const n of board.querySelectorAll(".react-flow__node")) if (n.checkVisibility({ opacityProperty: true, visibilityProperty: true })) current.nodeSeen = true;
      if (!board && current) {
        current.removed = performance.now();
        current = null;
      }
    }).observe(document, { childList: true, subtree: true });
  }, openOnSight);

const unseenGone = (page) => page.waitForFunction(() => window.zxUnseen.length > 0 && window.zxUnseen.every((u) => u.removed !== null), null, { timeout: 20000 });

test("on the list a board is drawn once where no one sees it and taken away, asking the server nothing", async () => {
  const id = "warm1";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: "预热之后", nodes: [{ id: "a", type: "text", position: { x: 40, y: 40 }, metadata: { content: "热" } }], connections: [] } });
  assert.equal(made.status, 200);
  const page = await newPage(shared.browser, shared.harness);
  await watchUnseenBoards(page);
  await page.goto(shared.harness.url + "/");
  await page.getByRole("link", { name: "预热之后" }).waitFor();
  await unseenGone(page);
  const seen = await page.evaluate(() => {
    const u = window.zxUnseen[0];
    const asked = performance
      .getEntriesByType("resource")
      .filter((e) => new URL(e.name).pathname.startsWith("/api/") && e.startTime >= u.added && e.startTime <= u.removed)
      .map((e) => new URL(e.name).pathname);
    return { count: window.zxUnseen.length, ...u, asked, left: document.querySelectorAll(".react-flow").length, hosts: document.body.children.length };
  });
  assert.equal(seen.count, 1);
  assert.equal(seen.joins, true, "its joins were drawn");
  // A board of clips and sounds opens with their nodes' code run before.
  for (const type of ["text", "image", "video", "audio"]) assert.ok(seen.types.includes(type), `a ${type} node was drawn: ${seen.types}`);
  assert.equal(seen.ariaHidden, "true");
  assert.equal(seen.inert, true);
  assert.equal(seen.visibility, "hidden");
  assert.equal(seen.nodeSeen, false, "a node of the unseen board was on screen");
  assert.deepEqual(seen.asked, []);
  assert.equal(seen.left, 0);
  // Opened and left again, the page does not draw one a second time.
  await page.getByRole("link", { name: "预热之后" }).click();
  await page.locator('.react-flow__node[data-id="a"]').waitFor();
  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  await page.getByRole("link", { name: "预热之后" }).waitFor();
  await page.evaluate(() => new Promise((resolve) => requestIdleCallback(() => requestIdleCallback(resolve, { timeout: 2000 }), { timeout: 2000 })));
  assert.equal(await page.evaluate(() => window.zxUnseen.length), 1);
  assert.equal(await page.evaluate(() => document.body.children.length), seen.hosts);
  await page.close();
});

test("a canvas opened while the unseen board is drawn is drawn as always, and the unseen board is taken away", async () => {
  const id = "warm2";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: "预热之中", nodes: [{ id: "a", type: "text", position: { x: 40, y: 40 }, metadata: { content: "中" } }], connections: [] } });
  assert.equal(made.status, 200);
  const page = await newPage(shared.browser, shared.harness);
  const reads = [];
  page.on("request", (r) => new URL(r.url()).pathname === `/api/zadavu-projects/${id}` && reads.push(r.method()));
  await watchUnseenBoards(page, id);
  await page.goto(shared.harness.url + "/");
  await page.waitForURL(new RegExp(`/canvas/${id}$`));
  await page.locator('.react-flow__node[data-id="a"]').getByRole("textbox", { name: "文本内容" }).waitFor();
  await page.getByTestId("revision").getByText("版本 1").waitFor();
  await unseenGone(page);
  assert.equal(await page.evaluate(() => window.zxUnseen.length), 1);
  assert.equal(await page.locator(".react-flow").count(), 1);
  assert.equal(await page.locator("#root .react-flow").count(), 1);
  assert.deepEqual(reads, ["GET"]);
  // While both were there, no id of the page was given twice.
  assert.equal(await page.evaluate(() => window.zxBoth), 2);
  assert.deepEqual(await page.evaluate(() => window.zxTwice), []);
  await page.close();
});

test("a canvas exported from the list downloads one archive with its nodes and the picture it uses", async () => {
  const files = mkdtempSync(join(tmpdir(), "zx-export-"));
  try {
    const form = new FormData();
    form.append("file", new Blob([png(24, 16)], { type: "image/png" }), "shot.png");
    const uploaded = await fetch(shared.harness.url + "/api/resources", {
      method: "POST",
      headers: { [kTokenHeader]: shared.harness.token },
      body: form,
    });
    const resource = (await uploaded.json()).data.resource;
    const storageKey = `resource:${resource.id}`;
    const nodes = [
      { id: "t1", type: "text", title: "台词", position: { x: 40, y: 40 }, width: 340, height: 240, metadata: { content: "开场 <一>" } },
      { id: "i1", type: "image", title: "镜头", position: { x: 420, y: 40 }, width: 340, height: 240, metadata: { storageKey } },
    ];
    const id = "export-me";
    const saved = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
      project: { id, revision: 0, title: "导出 画布", nodes, connections: [{ id: "e1", source: "t1", target: "i1" }] },
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));

    const context = await shared.browser.newContext({ acceptDownloads: true, extraHTTPHeaders: { [kTokenHeader]: shared.harness.token } });
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    await page.goto(shared.harness.url + "/");
    const row = page.locator(`[data-canvas-id="${id}"]`);
    const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("button", { name: "导出" }).click()]);
    assert.equal(await download.failure(), null);
    assert.equal(download.suggestedFilename(), "导出 画布.zip");
    const zip = join(files, "out.zip");
    await download.saveAs(zip);
    await row.getByRole("status").getByText("已导出 导出 画布.zip").waitFor();
    await page.screenshot({ path: join(tmpdir(), "zx-canvas-export.png") });

    const listing = execFileSync("unzip", ["-Z1", zip]).toString().trim().split("\n");
    assert.deepEqual(listing, ["projects/0/files/0000.png", "projects.json"]);
    const manifest = JSON.parse(execFileSync("unzip", ["-p", zip, "projects.json"]).toString());
    const project = manifest.projects[0].project;
    assert.equal(project.id, id);
    assert.equal(project.title, "导出 画布");
    assert.deepEqual(project.nodes.map((n) => [n.id, n.type, n.title]), [["t1", "text", "台词"], ["i1", "image", "镜头"]]);
    assert.equal(project.nodes[0].metadata.content, "开场 <一>");
    assert.deepEqual(manifest.projects[0].files, [{ bytes: resource.size, mimeType: "image/png", path: "projects/0/files/0000.png", storageKey }]);
    assert.deepEqual(execFileSync("unzip", ["-p", zip, "projects/0/files/0000.png"]), png(24, 16));
    await context.close();
  } finally {
    rmSync(files, { recursive: true, force: true });
  }
});

test("in the window an export goes to the shell's save dialog, and a canvas changed since the list is refused", async () => {
  const id = "export-shell";
  const put = (revision, title) =>
    shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision, title, nodes: [], connections: [] } });
  assert.equal((await put(0, "窗口导出")).status, 200);
  const page = await newPage(shared.browser, shared.harness);
  await page.addInitScript(() => {
    window.__saves = [];
    window.zolvexShell = {
      call(name, args) {
        if (name === "StartupState" || name === "RetryStartup") return Promise.resolve({ state: "ready" });
        if (name === "SaveOwnedMedia") window.__saves.push(args);
        return Promise.resolve(name === "SaveOwnedMedia" ? true : null);
      },
    };
  });
  await page.goto(shared.harness.url + "/");
  const row = page.locator(`[data-canvas-id="${id}"]`);
  await row.getByText("版本 1").waitFor();
  // Changed elsewhere after the list was read.
  assert.equal((await put(1, "窗口导出")).status, 200);
  await row.getByRole("button", { name: "导出" }).click();
  await row.getByRole("alert").getByText("画布已变化，请重新读取").waitFor();
  assert.deepEqual(await page.evaluate(() => window.__saves), []);

  await page.reload();
  await row.getByText("版本 2").waitFor();
  await row.getByRole("button", { name: "导出" }).click();
  await row.getByRole("status").getByText("已保存").waitFor();
  const saves = await page.evaluate(() => window.__saves);
  assert.equal(saves.length, 1);
  assert.equal(saves[0][0], "窗口导出.zip");
  const file = await fetch(`${shared.harness.url}/api/resources/${saves[0][1]}/file`, { headers: { [kTokenHeader]: shared.harness.token } });
  assert.equal(file.status, 200);
  assert.equal(Buffer.from(await file.arrayBuffer()).subarray(0, 2).toString(), "PK");
});
