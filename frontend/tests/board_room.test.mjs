// The board's room at 1280x720, in the light and the dark theme: one
// palette makes a node of every type there is (a plug-in's among them)
// from the toolbar and from the board's menu; the toolbar is one row; one
// side panel at a time, each keeping the node it works on in view; the
// page keeps the window's frame with a long task queue or the timeline
// open; a node's words are stored after a short pause without "保存";
// result nodes are named by their own titles and the reference strip
// names types in the page's words.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { gate, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";
import { storedZip } from "./stored_zip.mjs";
import { addFromPalette, holdSaves, openPanel } from "./board_view.mjs";

const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-board-room-"));
const kWindow = { width: 1280, height: 720 };
const kThemes = ["light", "dark"];

// A plug-in whose one contribution is a node type of its own.
const kPluginManifest = {
  apiVersion: "zolvex.plugin/v3",
  id: "critic-cards",
  name: "剧评卡片",
  version: "1.0.0",
  contributes: { zadavuNodes: [{ type: "critic-note", label: "剧评卡", defaultWidth: 300, defaultHeight: 180 }] },
};

let fake;
let generated = "";
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const uploaded = await fetch(`${harness.url}/api/plugins`, {
    method: "POST",
    headers: { [kTokenHeader]: harness.token, "Content-Type": "application/zip" },
    body: storedZip({ "manifest.json": JSON.stringify(kPluginManifest) }),
  });
  assert.equal(uploaded.status, 200, await uploaded.text());
  fake = await startFakeProvider(png(64, 64));
  await saveFakeChannel(harness, fake, [{ model: "fake-image", capability: "image" }]);
  // A picture the library names as it names every delivered result.
  const form = new FormData();
  form.append("file", new Blob([png(64, 64)], { type: "image/png" }), "result.png");
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const resource = (await r.json()).data.resource;
  generated = "a-" + resource.id;
  const saved = await harness.api("PUT", `/assets/${generated}`, {
    asset: { id: generated, kind: "image", title: "生成图片", coverUrl: "", tags: [], data: { storageKey: `resource:${resource.id}`, width: 64, height: 64, bytes: resource.size, mimeType: "image/png" } },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
});
after(() => fake?.close());

let made = 0;
async function createCanvas(nodes = [], connections = []) {
  const id = `room${++made}`;
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: `短片 ${made}`, nodes, connections } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return id;
}

const stored = async (id) => (await shared.harness.api("GET", `/zadavu-projects/${id}`)).body.data.project;
const rectOf = (locator) => locator.evaluate((e) => JSON.parse(JSON.stringify(e.getBoundingClientRect())));
const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
const kWhole = { left: 0, top: 0, right: kWindow.width, bottom: kWindow.height };

// `prepare` runs before the page first loads (a route it needs held).
async function openCanvas(theme, id, prepare = async () => {}) {
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: theme });
  await prepare(page);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await page.getByTestId("revision").waitFor();
  return page;
}

// Holds the page's read of the installed plug-ins on its way until
// `release()`, as on a slow machine: a plug-in's node is drawn first
// without its plug-in's fields, smaller than it ends up.
async function holdPluginList(page) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await page.route("**/api/plugins", async (route) => {
    if (route.request().method() === "GET") await released;
    await route.fallback();
  });
  return release;
}

// The toolbar is one row inside the window, the page no taller than the
// window, and the board wholly on the screen.
async function assertFramed(page, what) {
  const bar = await rectOf(page.locator(".zx-editor-bar"));
  // Found and measured in one step: the idle save landing between the two
  // takes "未保存" off the page, and a part gone reads as at the top.
  const buttons = await page.evaluate(() => [...document.querySelectorAll(".zx-editor-bar > *")].map((e) => e.getBoundingClientRect().top));
  assert.ok(Math.max(...buttons) - Math.min(...buttons) < 16, `${what}: the toolbar wraps: ${JSON.stringify(buttons)}`);
  assert.ok(bar.height < 60 && inside(bar, kWhole), `${what}: toolbar ${JSON.stringify(bar)}`);
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(height <= kWindow.height, `${what}: the page is ${height} px tall`);
  assert.ok(inside(await rectOf(page.locator(".zx-board")), kWhole), `${what}: the board leaves the window`);
}

const kOwnTypes = [
  ["图片", "image", "媒体"],
  ["视频", "video", "媒体"],
  ["音频", "audio", "媒体"],
  ["文本", "text", "文字与分镜"],
  ["Markdown", "markdown", "文字与分镜"],
  ["分镜脚本", "script", "文字与分镜"],
  ["批量创作表", "batch-table", "处理"],
  ["AI超分", "upscale", "处理"],
  ["背板", "frame", "编排"],
  ["剧评卡", "critic-note", "插件"],
];

test("one palette makes a node of every type, the plug-in's among them, and the board's menu offers the same", async () => {
  const served = (await shared.harness.api("GET", "/zadavu-node-types")).body.data.nodeTypes;
  assert.deepEqual(served.map((t) => t.type).sort(), kOwnTypes.map(([, type]) => type).sort());
  for (const theme of kThemes) {
    const id = await createCanvas();
    let releasePlugins = () => {};
    const page = await openCanvas(theme, id, async (p) => (releasePlugins = await holdPluginList(p)));
    // The registry's types are in once the board is drawn.
    await page.getByRole("button", { name: "添加节点" }).click();
    const palette = page.getByRole("menu", { name: "添加节点" });
    await palette.getByRole("menuitem", { name: "剧评卡", exact: true }).waitFor();
    for (const [label, , group] of kOwnTypes) await palette.getByRole("group", { name: group }).getByRole("menuitem", { name: label, exact: true }).waitFor();
    assert.ok(inside(await rectOf(palette), kWhole), "the palette is inside the window");
    await page.screenshot({ path: join(shots, `palette-${theme}.png`) });
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
    await assertFramed(page, `${theme} board`);

    for (const [label] of kOwnTypes) {
      const before = await page.locator(".react-flow__node").count();
      await addFromPalette(page, label);
      await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length === n + 1, before);
    }
    // Each new node is where the user sees it: in the board, on the screen.
    await page.waitForFunction(() => [...document.querySelectorAll(".react-flow__node")].every((n) => n.offsetWidth > 0));
    const pane = await rectOf(page.locator(".zx-board .react-flow"));
    for (const box of await page.locator(".react-flow__node").evaluateAll((els) => els.map((e) => JSON.parse(JSON.stringify(e.getBoundingClientRect()))))) {
      assert.ok(inside(box, pane) && inside(box, kWhole), `a new node is out of view: ${JSON.stringify({ box, pane })}`);
    }
    await assertFramed(page, `${theme} board with ten new nodes`);

    // Stored as the registry makes each type: its label, size and metadata.
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByTestId("unsaved").waitFor({ state: "detached" });
    const doc = await stored(id);
    assert.deepEqual(doc.nodes.map((n) => n.type).sort(), kOwnTypes.map(([, type]) => type).sort());
    for (const [label, type] of kOwnTypes) {
      const n = doc.nodes.find((x) => x.type === type);
      const t = served.find((x) => x.type === type);
      assert.equal(n.title, label, type);
      assert.deepEqual([n.width, n.height], [t.defaultWidth, t.defaultHeight], type);
      assert.deepEqual(n.metadata, t.newNodeMetadata, type);
    }

    // The board's menu offers the same, and places the node where it was opened.
    const menuAt = await page.evaluate(() => {
      // A point of the empty board, clear of the nodes and the board's controls.
      const p = document.querySelector(".zx-board .react-flow").getBoundingClientRect();
      for (let y = p.bottom - 40; y > p.top + 40; y -= 20) {
        for (let x = p.left + 120; x < p.right - 320; x += 20) {
          if (document.elementFromPoint(x, y)?.classList.contains("react-flow__pane")) return { x, y };
        }
      }
      return null;
    });
    assert.ok(menuAt, "no empty place on the board");
    await page.mouse.click(menuAt.x, menuAt.y, { button: "right" });
    const menu = page.getByRole("menu", { name: "画布菜单" });
    await menu.waitFor();
    assert.ok(inside(await rectOf(menu), kWhole), "the board's menu is inside the window");
    const names = (m) => m.getByRole("menuitem").allTextContents();
    const offered = await names(menu);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "添加节点" }).click();
    assert.deepEqual(offered, await names(page.getByRole("menu", { name: "添加节点" })));
    assert.equal(offered.length, kOwnTypes.length + 1);
    await page.keyboard.press("Escape");
    await page.mouse.click(menuAt.x, menuAt.y, { button: "right" });
    await page.getByRole("menu", { name: "画布菜单" }).getByRole("menuitem", { name: "剧评卡", exact: true }).click();
    const placed = page.locator(".react-flow__node").filter({ has: page.locator('[data-node-type="critic-note"]') });
    await until(() => placed.count(), 2);
    // Placed by the box it was first drawn with; its plug-in's fields,
    // coming only now, make it taller, and it still lands inside the board.
    await page.waitForFunction(() => {
      const notes = [...document.querySelectorAll(".react-flow__node")].filter((n) => n.querySelector('[data-node-type="critic-note"]'));
      return notes.length === 2 && notes.every((n) => getComputedStyle(n).visibility === "visible");
    });
    assert.equal(await placed.locator(".zx-plugin-origin").count(), 0, "the plug-in's fields were drawn before their list was read");
    releasePlugins();
    await placed.locator(".zx-plugin-origin").nth(1).waitFor();
    // Where it was opened, or where its drawn box would run off the board
    // there, the free place nearest to it: inside the board either way.
    const near = async () => {
      const board = await rectOf(page.locator(".zx-board .react-flow"));
      const boxes = await placed.evaluateAll((els) => els.map((e) => JSON.parse(JSON.stringify(e.getBoundingClientRect()))));
      return boxes.some((b) => inside(b, board) && Math.hypot(b.x - menuAt.x, b.y - menuAt.y) < 400);
    };
    assert.equal(await until(near, true), true, JSON.stringify({ boxes: await placed.evaluateAll((els) => els.map((e) => e.getBoundingClientRect())), menuAt }));
    await page.screenshot({ path: join(shots, `board-menu-node-${theme}.png`) });
    await page.close();
  }
});

test("one side panel at a time beside the board, each keeping the node it works on in view", async () => {
  for (const theme of kThemes) {
    // A clip's node by the right edge of the board and a text joined into it.
    const id = await createCanvas(
      [
        { id: "words", type: "text", title: "台词", position: { x: 700, y: 300 }, metadata: { content: "雨夜，她转身离开", status: "idle" } },
        { id: "shot", type: "video", title: "镜头 2 · 视频", position: { x: 1050, y: 120 }, metadata: { status: "idle" } },
      ],
      [{ id: "j", fromNodeId: "words", toNodeId: "shot", fromHandleId: "out", toHandleId: "in" }],
    );
    const page = await openCanvas(theme, id);
    const shot = page.locator('.react-flow__node[data-id="shot"]');
    await shot.waitFor();
    const pane = () => rectOf(page.locator(".zx-board .react-flow"));
    assert.ok((await rectOf(shot)).right > (await pane()).right - 300, "the node starts where a panel would cover it");
    await shot.locator(".zx-node-title").click();
    const form = page.getByRole("region", { name: "生成面板" });
    await form.waitFor();
    // The board took the panel's width and moved, so the node is whole in view.
    await page.waitForFunction(() => {
      const n = document.querySelector('.react-flow__node[data-id="shot"]').getBoundingClientRect();
      const p = document.querySelector(".zx-board .react-flow").getBoundingClientRect();
      return n.left >= p.left && n.right <= p.right;
    });
    assert.ok((await rectOf(shot)).right <= (await rectOf(form)).left, "the form covers the node");
    // The reference strip names the joined node's type in the page's words.
    await form.getByTestId("reference-strip").getByText("文本", { exact: true }).waitFor();
    assert.equal(await form.getByTestId("reference-strip").getByText("text", { exact: true }).count(), 0);
    await assertFramed(page, `${theme} with the form`);
    await page.screenshot({ path: join(shots, `generation-panel-${theme}.png`) });

    for (const name of ["任务队列", "历史版本", "创作对话", "智能创作", "创作助手"]) {
      await openPanel(page, name);
      await page.locator(`.zx-workarea > aside[aria-label="${name}"]`).waitFor();
      assert.equal(await page.locator(".zx-workarea > aside").count(), 1, `${name}: one side panel`);
      await page.waitForFunction(() => {
        const n = document.querySelector('.react-flow__node[data-id="shot"]').getBoundingClientRect();
        const p = document.querySelector(".zx-board .react-flow").getBoundingClientRect();
        return n.left >= p.left && n.right <= p.right;
      });
      await assertFramed(page, `${theme} with ${name}`);
    }
    // Closed, the node's form comes back.
    await openPanel(page, "生成设置");
    await form.waitFor();
    assert.equal(await page.locator(".zx-workarea > aside").count(), 1);
    await page.close();
  }
});

test("a queue of twenty tasks scrolls inside its panel, and the timeline stays inside the window", async () => {
  const id = await createCanvas([{ id: "n1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: { status: "idle" } }]);
  const held = gate();
  fake.state.imageGate = held;
  try {
    for (let i = 0; i < 20; i++) {
      const created = await shared.harness.api("POST", "/tasks", {
        projectId: id,
        type: "zadavu_image",
        prompt: `第 ${i + 1} 张`,
        model: "fake-image",
        input: {
          mode: "image",
          prompt: `第 ${i + 1} 张`,
          config: { model: "fake-image", channelId: "fake", apiFormat: "openai" },
          metadata: { clientOperationId: `op-queue-${i}`, nodeId: "n1", source: "zadavu" },
        },
      });
      assert.equal(created.status, 200, JSON.stringify(created.body));
    }
    for (const theme of kThemes) {
      const page = await openCanvas(theme, id);
      await openPanel(page, "任务队列");
      const queue = page.getByRole("region", { name: "任务队列" });
      await until(() => queue.locator(".zx-task").count(), 20);
      assert.equal(await queue.locator(".zx-task").count(), 20);
      await assertFramed(page, `${theme} with twenty tasks`);
      // The queue scrolls itself; the navigation and the toolbar stay on the screen.
      assert.ok(await queue.evaluate((e) => e.scrollHeight > e.clientHeight + 100), "the queue is taller than its panel");
      assert.ok(inside(await rectOf(queue), kWhole), "the queue leaves the window");
      assert.ok(inside(await rectOf(page.locator(".zx-header")), kWhole));
      await queue.locator(".zx-task").last().scrollIntoViewIfNeeded();
      assert.ok(inside(await rectOf(page.locator(".zx-editor-bar")), kWhole), "the toolbar left the screen");
      assert.equal(await page.evaluate(() => window.scrollY), 0);
      // A node added meanwhile lands in the board on the screen.
      // (The board may hold the text node the other theme's round added and
      // saved; the new one is drawn after it.)
      const texts = page.locator(".react-flow__node").filter({ has: page.locator('[data-node-type="text"]') });
      const before = await texts.count();
      await addFromPalette(page, "文本");
      await until(() => texts.count(), before + 1);
      const added = texts.last();
      assert.ok(inside(await rectOf(added), await rectOf(page.locator(".zx-board .react-flow"))));
      await page.screenshot({ path: join(shots, `queue-twenty-${theme}.png`) });

      // The timeline takes the bottom of the board, not the page's.
      await openPanel(page, "时间线");
      const timeline = page.getByRole("region", { name: "时间线" });
      await timeline.waitFor();
      assert.equal(await queue.count(), 0, "the queue gave the timeline its place");
      await assertFramed(page, `${theme} with the timeline`);
      assert.ok(inside(await rectOf(timeline), kWhole), "the timeline runs below the window");
      const board = await rectOf(page.locator(".zx-board"));
      assert.ok(board.height >= 240, `the timeline leaves the board ${board.height} px`);
      await page.screenshot({ path: join(shots, `timeline-${theme}.png`) });
      await page.close();
    }
  } finally {
    held.open();
    fake.state.imageGate = null;
  }
});

test("a text typed into a node and left for two seconds is stored without a press of 保存", async () => {
  const id = await createCanvas([{ id: "t", type: "text", title: "旁白", position: { x: 40, y: 40 }, metadata: { content: "", status: "idle", fontSize: 14 } }]);
  const page = await openCanvas("light", id);
  const box = page.locator('.react-flow__node[data-id="t"]').getByRole("textbox", { name: "文本内容" });
  // The save the pause makes is held on its way until the board has been
  // seen unsaved: on a slow machine the pause can end before the look.
  const saving = await holdSaves(page, id);
  await box.fill("雨停了，街灯一盏盏亮起");
  await page.getByTestId("unsaved").waitFor();
  saving.release();
  // Nothing pressed: the page shows the stored revision once its idle save
  // has landed, however long the machine takes to get there.
  await page.getByTestId("revision").getByText("版本 2").waitFor();
  const doc = await stored(id);
  assert.equal(doc.revision, 2);
  assert.equal(doc.nodes[0].metadata.content, "雨停了，街灯一盏盏亮起");
  assert.equal(await page.getByTestId("unsaved").count(), 0);
  // "保存" over nothing unsaved stores nothing again: no save is sent.
  const saves = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().includes(`/zadavu-projects/${id}`) && saves.push(r.url()));
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.keyboard.press("Control+s");
  await page.evaluate(() => fetch("/api/health/ready").then((r) => r.status));
  assert.deepEqual(saves, []);
  assert.equal((await stored(id)).revision, 2);
  await page.close();
});

test("result nodes are named by their own titles, not by the library's delivered name", async () => {
  const result = (id, title, x) => ({
    id,
    type: "image",
    title,
    position: { x, y: 40 },
    metadata: { status: "idle", storageKey: "resource:" + generated.slice(2), assetId: generated, resultOrigin: "generated" },
  });
  const id = await createCanvas([result("a", "雨夜A · 超分", 40), result("b", "雨夜B · 超分", 320), result("c", "图片", 600)]);
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow });
  const read = page.waitForResponse((r) => r.url().includes(`/api/assets/${generated}`));
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  const title = (n) => page.locator(`.react-flow__node[data-id="${n}"] .zx-node-title`);
  await title("a").getByText("雨夜A · 超分", { exact: true }).waitFor();
  await title("b").getByText("雨夜B · 超分", { exact: true }).waitFor();
  // A node named only by its type reads so too: the library's delivered
  // name is no name of the node.
  await title("c").getByText("图片", { exact: true }).waitFor();
  await read;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.locator(".react-flow__node").getByText("生成图片").count(), 0);
  await page.close();
});
