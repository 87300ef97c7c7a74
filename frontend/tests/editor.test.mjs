// The canvas editor: nodes added, joined only where the types allow, moved,
// saved at the revision read; and two pages saving the same canvas.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { joinMiddles, onPage, sizesNear, view, waitDrawn, zoomOf, addFromPalette, holdSaves, openPanel } from "./board_view.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  // One image in the library for the image nodes.
  const form = new FormData();
  form.append("file", new Blob([png(64, 64)], { type: "image/png" }), "ref.png");
  const r = await fetch(harness.url + "/api/resources", {
    method: "POST",
    headers: { [kTokenHeader]: harness.token },
    body: form,
  });
  const resource = (await r.json()).data.resource;
  const imageAsset = "a-" + resource.id;
  const saved = await harness.api("PUT", `/assets/${imageAsset}`, {
    asset: {
      id: imageAsset,
      kind: "image",
      title: "ref.png",
      coverUrl: "",
      tags: [],
      data: { storageKey: `resource:${resource.id}`, width: 64, height: 64, bytes: resource.size, mimeType: "image/png" },
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
});

const revisionShown = (shown) => Number(shown.trim().replace("版本 ", ""));

async function createCanvas(id, extra = {}) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes: [], connections: [], ...extra },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);

async function nodeIds(page) {
  return page.locator(".react-flow__node").evaluateAll((els) => els.map((e) => e.getAttribute("data-id")).sort());
}

async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 5 });
  await page.mouse.move(to.x, to.y, { steps: 5 });
  await page.mouse.up();
}

async function addNode(page, kind) {
  const before = await nodeIds(page);
  if (kind === "text") {
    await addFromPalette(page, "文本");
  } else {
    // The palette's "图片" makes an empty image node; a library picture is
    // offered beside it.
    await addFromPalette(page, "从素材库添加");
    await page.getByRole("dialog", { name: "选择素材" }).getByRole("button", { name: "ref.png" }).click();
  }
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length === n, before.length + 1);
  return (await nodeIds(page)).find((id) => !before.includes(id));
}

test("nodes joined text to image, one moved, saved and found in place after a reload", async () => {
  const kept = { id: "kept", type: "text", position: { x: 40, y: 420 }, customKey: { a: [1, 2] }, metadata: { content: "旧", customMeta: 7 } };
  await createCanvas("edit1", { backgroundMode: "dots", directorScenes: [{ keep: true }], nodes: [kept] });
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/edit1");
  await page.getByTestId("revision").getByText("版本 1").waitFor();

  const text = await addNode(page, "text");
  const image = await addNode(page, "image");
  await node(page, image).locator("img").evaluate((img) => img.decode());

  // Text out to image in: made.
  await drag(page, await centre(node(page, text).locator(".react-flow__handle.source")),
    await centre(node(page, image).locator(".react-flow__handle.target")));
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge").length === 1);
  // Image out dropped on the text node: refused, text nodes take no input.
  await drag(page, await centre(node(page, image).locator(".react-flow__handle.source")),
    await centre(node(page, text)));
  assert.equal(await page.locator(".react-flow__edge").count(), 1);

  // Move the image node by its title.
  const title = node(page, image).locator(".zx-node-title");
  const at = await centre(title);
  const from = await node(page, image).boundingBox();
  await drag(page, at, { x: at.x + 140, y: at.y + 90 });
  await page.waitForFunction(
    ({ id, x }) => document.querySelector(`.react-flow__node[data-id="${id}"]`).getBoundingClientRect().x > x + 100,
    { id: image, x: from.x },
  );
  const placed = { text: await node(page, text).boundingBox(), image: await node(page, image).boundingBox() };
  // Where the board has the moved node, in the canvas's own units.
  const movedTo = await node(page, image).evaluate((el) => {
    const m = /translate\(([-\d.]+)px, *([-\d.]+)px\)/.exec(el.style.transform);
    return { x: Number(m[1]), y: Number(m[2]) };
  });

  // The board also stores its edits by itself after a pause of a second,
  // which a slow machine makes between any two of the steps above: the
  // press stores what is left (or the pause after it, where the press came
  // before the move was taken in), at whichever version that is. Done is
  // the move stored and the page showing that version with nothing unsaved.
  await page.keyboard.press("Control+s");
  const settled = async () => {
    const doc = (await shared.harness.api("GET", "/zadavu-projects/edit1")).body.data.project;
    const at = doc.nodes.find((n) => n.id === image)?.position;
    if (!at || Math.abs(at.x - movedTo.x) >= 1 || Math.abs(at.y - movedTo.y) >= 1) return "move not stored";
    if ((await page.getByTestId("unsaved").count()) !== 0) return "unsaved";
    const shown = (await page.getByTestId("revision").textContent()).trim();
    return shown === `版本 ${doc.revision}` ? "stored" : `${shown} shown, ${doc.revision} stored`;
  };
  assert.equal(await until(settled, "stored"), "stored");
  const savedAt = revisionShown(await page.getByTestId("revision").textContent());
  assert.ok(savedAt >= 2, String(savedAt));

  await page.reload();
  await node(page, image).waitFor();
  for (const [key, id] of Object.entries({ text, image })) {
    const b = await node(page, id).boundingBox();
    assert.ok(Math.abs(b.x - placed[key].x) < 1 && Math.abs(b.y - placed[key].y) < 1, `${key} moved: ${JSON.stringify([b, placed[key]])}`);
  }
  assert.equal(await page.locator(".react-flow__edge").count(), 1);

  const stored = (await shared.harness.api("GET", "/zadavu-projects/edit1")).body.data.project;
  assert.equal(stored.revision, savedAt);
  assert.deepEqual(stored.connections.map((c) => [c.fromNodeId, c.toNodeId]), [[text, image]]);
  const storedImage = stored.nodes.find((n) => n.id === image);
  assert.equal(storedImage.type, "image");
  assert.match(storedImage.metadata.storageKey, /^resource:/);
  // Keys the editor does not know come back as they were.
  assert.equal(stored.backgroundMode, "dots");
  assert.deepEqual(stored.directorScenes, [{ keep: true }]);
  assert.deepEqual(stored.nodes.find((n) => n.id === "kept"), kept);
});

test("a newer revision stored beside a draft is merged into it: the draft stays unsaved on top and is then stored with it", async () => {
  await createCanvas("race1");
  const a = await newPage(shared.browser, shared.harness);
  const b = await newPage(shared.browser, shared.harness);
  for (const p of [a, b]) {
    await p.goto(shared.harness.url + "/canvas/race1");
    await p.getByTestId("revision").getByText("版本 1").waitFor();
  }
  // B's draft is there before A saves; B's saves are slow to arrive, so a
  // save B made by itself after a pause lands only after A's.
  const slowB = await holdSaves(b, "race1");
  const fromB = await addNode(b, "text");
  await node(b, fromB).locator("textarea").fill("B 的草稿");
  const fromA = await addNode(a, "text");
  await a.getByRole("button", { name: "保存", exact: true }).click();
  await a.getByTestId("revision").getByText("版本 2").waitFor();

  // B's save that went out before A's is refused by the store; A's node
  // comes in beside B's draft, which stays as B left it, and the two are
  // stored together, with nothing refused or offered.
  await b.getByTestId("unsaved").waitFor();
  slowB.release();
  await b.getByRole("button", { name: "保存", exact: true }).click();
  await node(b, fromA).waitFor();
  await b.getByTestId("revision").getByText("版本 3").waitFor();
  assert.deepEqual((await nodeIds(b)).sort(), [fromA, fromB].sort());
  assert.equal(await node(b, fromB).locator("textarea").inputValue(), "B 的草稿");
  assert.equal(await b.getByRole("alert").count(), 0);
  const kept = (await shared.harness.api("GET", "/zadavu-projects/race1")).body.data.project;
  assert.deepEqual(kept.nodes.map((n) => [n.id, n.metadata.content]).sort(), [[fromA, ""], [fromB, "B 的草稿"]].sort());
});

test("a newer revision that changed what the draft changed keeps the draft, says so once, and offers the latest version beside it", async () => {
  await createCanvas("race2", { nodes: [{ id: "t", type: "text", title: "台词", position: { x: 40, y: 40 }, metadata: { content: "原文", status: "idle" } }] });
  const b = await newPage(shared.browser, shared.harness);
  await b.clock.install();
  const following = b.waitForResponse((r) => new URL(r.url()).pathname === "/api/zadavu-projects/race2/events");
  await b.goto(shared.harness.url + "/canvas/race2");
  await b.getByTestId("revision").getByText("版本 1").waitFor();
  await following;
  const slowB = await holdSaves(b, "race2");
  // The page's clock stands still while the other writer stores its
  // version, so B's pause after typing does not end (and store the draft)
  // before the newer version reaches B, however slow the machine is.
  await b.clock.pauseAt((await b.evaluate(() => Date.now())) + 1000);
  await node(b, "t").locator("textarea").fill("B 改的");
  // Another writer changes the same words meanwhile.
  const stored = (await shared.harness.api("GET", "/zadavu-projects/race2")).body.data.project;
  const other = { ...stored, nodes: stored.nodes.map((n) => ({ ...n, metadata: { ...n.metadata, content: "A 改的" } })) };
  assert.equal((await shared.harness.api("PUT", "/zadavu-projects/race2", { project: other })).status, 200);
  await b.getByRole("status").getByRole("button", { name: "加载最新版本" }).waitFor();
  assert.equal(await node(b, "t").locator("textarea").inputValue(), "B 改的");
  // A version that clashed with the draft is not stored over by the pause.
  await b.clock.resume();
  slowB.release();
  await b.getByRole("button", { name: "保存", exact: true }).click();
  const alert = b.getByRole("alert").filter({ hasText: "画布已有新版本" });
  await alert.waitFor();
  // The words are said once, the action once, on its button.
  const words = await alert.textContent();
  assert.equal(words.split("加载最新版本").length - 1, 1, words);
  assert.equal(await node(b, "t").locator("textarea").inputValue(), "B 改的");
  await alert.getByRole("button", { name: "加载最新版本" }).click();
  await b.getByTestId("revision").getByText("版本 2").waitFor();
  assert.equal(await node(b, "t").locator("textarea").inputValue(), "A 改的");
  // B's draft is still offered beside the newer version, and comes back
  // whole onto it; saving then stores it as B chose.
  const draft = b.getByRole("status", { name: "草稿" });
  await draft.getByRole("button", { name: "恢复我的草稿" }).click();
  await b.waitForFunction(() => document.querySelector('.react-flow__node[data-id="t"] textarea')?.value === "B 改的");
  await b.getByRole("button", { name: "保存", exact: true }).click();
  await b.getByTestId("revision").getByText("版本 3").waitFor();
  const kept = (await shared.harness.api("GET", "/zadavu-projects/race2")).body.data.project;
  assert.deepEqual(kept.nodes.map((n) => n.metadata.content), ["B 改的"]);
});

// True once edge `id` starts on the source port of node `from` and ends on
// the target port of node `to`; an end whose node is not drawn is not
// checked, a missing path never passes.
function edgeOnPorts({ id, from, to }) {
  const d = document.querySelector(`.react-flow__edge[data-id="${id}"] path.react-flow__edge-path`)?.getAttribute("d");
  const xs = (d ?? "").match(/-?[\d.]+(e-?\d+)?/g)?.map(Number) ?? [];
  if (xs.length < 4) return false;
  const m = new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform);
  const pane = document.querySelector(".react-flow").getBoundingClientRect();
  const on = ([x, y], nodeId, kind) => {
    const n = document.querySelector(`.react-flow__node[data-id="${nodeId}"]`);
    if (!n) return true;
    if (getComputedStyle(n).visibility !== "visible") return false;
    const b = n.querySelector(`.react-flow__handle.${kind}`).getBoundingClientRect();
    const px = pane.left + m.e + m.a * x;
    const py = pane.top + m.f + m.d * y;
    return px >= b.left - 1 && px <= b.right + 1 && py >= b.top - 1 && py <= b.bottom + 1;
  };
  return on(xs.slice(0, 2), from, "source") && on(xs.slice(-2), to, "target");
}

test("a node brought into view is drawn with its edges on its own ports", async () => {
  // Long titles make both nodes larger than a plain node of their kind.
  const title = "一个很长很长很长很长很长很长很长很长很长很长很长很长的标题";
  await createCanvas("far1", {
    nodes: [
      { id: "near", type: "text", title, position: { x: 40, y: 40 }, metadata: { content: "近" } },
      { id: "far", type: "image", title, position: { x: 2600, y: 300 }, metadata: {} },
    ],
    connections: [{ id: "j", fromNodeId: "near", toNodeId: "far", fromHandleId: "out", toHandleId: "in" }],
  });
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/far1");
  await node(page, "near").waitFor();
  await page.waitForFunction(edgeOnPorts, { id: "j", from: "near", to: "far" }, { polling: "raf" });

  // Pan the board left by dragging the empty pane until the far node is in view.
  for (let i = 0; i < 3; i++) await drag(page, { x: 1100, y: 700 }, { x: 250, y: 700 });
  await node(page, "far").waitFor();
  await page.waitForFunction(edgeOnPorts, { id: "j", from: "near", to: "far" }, { polling: "raf" });
  const far = await node(page, "far").boundingBox();
  assert.ok(far.x > 0 && far.x < 1280, `far node not brought into view: ${JSON.stringify(far)}`);
});

test("a newer version followed by an unedited board is drawn anew, and edits there reach the board", async () => {
  await createCanvas("follow1", { nodes: [{ id: "old", type: "text", title: "文本", position: { x: 40, y: 40 }, metadata: { content: "旧" } }] });
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/follow1");
  await node(page, "old").waitFor();
  await page.getByTestId("revision").getByText("版本 1").waitFor();

  // Stored elsewhere: the node taken away, two joined nodes in its place.
  const stored = (await shared.harness.api("GET", "/zadavu-projects/follow1")).body.data.project;
  const moved = await shared.harness.api("PUT", "/zadavu-projects/follow1", {
    project: {
      ...stored,
      nodes: [
        { id: "p", type: "text", title: "文本", position: { x: 300, y: 100 }, metadata: { content: "新" } },
        { id: "q", type: "image", title: "图片", position: { x: 700, y: 120 }, metadata: {} },
      ],
      connections: [{ id: "pq", fromNodeId: "p", toNodeId: "q", fromHandleId: "out", toHandleId: "in" }],
    },
  });
  assert.equal(moved.status, 200, JSON.stringify(moved.body));

  // The page follows it by itself, drawing the board anew: what it holds
  // now, on its ports, and nothing of what it held.
  await page.getByTestId("revision").getByText("版本 2").waitFor();
  await page.waitForFunction(edgeOnPorts, { id: "pq", from: "p", to: "q" }, { polling: "raf" });
  assert.deepEqual(await nodeIds(page), ["p", "q"]);

  // Selected and removed there, the node goes with its join; the undo
  // brings both back.
  await node(page, "p").locator(".zx-node-title").click();
  await page.keyboard.press("Delete");
  await page.waitForFunction(() => !document.querySelector('.react-flow__node[data-id="p"]') && !document.querySelector('.react-flow__edge[data-id="pq"]'));
  assert.deepEqual(await nodeIds(page), ["q"]);
  await page.getByRole("button", { name: "撤销" }).click();
  await page.waitForFunction(edgeOnPorts, { id: "pq", from: "p", to: "q" }, { polling: "raf" });
  assert.deepEqual(await nodeIds(page), ["p", "q"]);
  await page.close();
});

// A board of `count` nodes in rows of 25, text and image in turn, each
// text joined to the image after it.
function largeBoard(count) {
  const nodes = [];
  const connections = [];
  for (let i = 0; i < count; i++) {
    const at = { x: (i % 25) * 600, y: Math.floor(i / 25) * 500 };
    if (i % 2 === 0) nodes.push({ id: `n${i}`, type: "text", title: "文本", position: at, metadata: { content: `第 ${i} 段` } });
    else nodes.push({ id: `n${i}`, type: "image", title: "图片", position: at, metadata: {} });
    if (i % 2 === 1) connections.push({ id: `e${i}`, fromNodeId: `n${i - 1}`, toNodeId: `n${i}`, fromHandleId: "out", toHandleId: "in" });
  }
  return { nodes, connections };
}

// The board's nodes as drawn from far: the pane, the box on the page that
// holds every node, and once the screen shows each node and each join.
async function drawnInsidePane(page, doc, sizeOf) {
  const v = await view(page);
  const box = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  for (const n of doc.nodes) {
    const a = onPage(v, n.position);
    const b = onPage(v, { x: n.position.x + sizeOf(n).width, y: n.position.y + sizeOf(n).height });
    box.left = Math.min(box.left, a.x);
    box.top = Math.min(box.top, a.y);
    box.right = Math.max(box.right, b.x);
    box.bottom = Math.max(box.bottom, b.y);
  }
  await waitDrawn(page, [...doc.nodes.map((n) => onPage(v, n.position)), ...joinMiddles(doc, sizeOf).map((p) => onPage(v, p))]);
  // Beside the board, nothing.
  const empty = [0.2, 0.5, 0.8].flatMap((f) => [
    { x: v.left + 3, y: v.top + v.height * f },
    { x: v.left + v.width - 3, y: v.top + v.height * f },
  ]).filter((p) => p.x < box.left - 3 || p.x > box.right + 3);
  await waitDrawn(page, empty, false);
  return { pane: { left: v.left, top: v.top, right: v.left + v.width, bottom: v.top + v.height }, box };
}

for (const count of [1000, 5000]) {
  test(`fit view on ${count} nodes shows every node inside the pane, and zoom to selection closes in on one`, async () => {
    const id = `large${count}`;
    const board = largeBoard(count);
    await createCanvas(id, board);
    const page = await newPage(shared.browser, shared.harness);
    page.setDefaultTimeout(120000);
    await page.goto(shared.harness.url + `/canvas/${id}`);
    const sizeOf = await sizesNear(page);
    const before = await zoomOf(page);
    // The first node is selected while it is in view, to be found again.
    await node(page, "n0").locator(".zx-node-title").click();

    await page.getByRole("button", { name: "适应视图" }).click();
    // From far the board makes no element per node: each is a box on the
    // far view's canvas, and so is each join, between its nodes' ports.
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__node, .react-flow__edge").length === 0, null, { timeout: 120000 });
    const { pane, box } = await drawnInsidePane(page, { nodes: board.nodes, connections: board.connections }, sizeOf);
    const fitted = await zoomOf(page);
    assert.ok(fitted < before, `zoom stayed at ${fitted}`);
    assert.ok(box.left >= pane.left - 1 && box.top >= pane.top - 1 && box.right <= pane.right + 1 && box.bottom <= pane.bottom + 1,
      `nodes outside the pane: ${JSON.stringify({ pane, box })}`);
    // The board spans the pane in at least one direction, not a dot in it.
    assert.ok(box.right - box.left > (pane.right - pane.left) * 0.7 || box.bottom - box.top > (pane.bottom - pane.top) * 0.7,
      JSON.stringify({ pane, box }));

    // A zoom out by the wheel from the fitted view is not snapped back to
    // a floor above it.
    await page.mouse.move((pane.left + pane.right) / 2, (pane.top + pane.bottom) / 2);
    await page.mouse.wheel(0, 200);
    await page.waitForFunction((z) => new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform).a <= z, fitted);

    await page.getByRole("button", { name: "缩放到所选" }).click();
    await page.waitForFunction((z) => new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform).a > z * 10, fitted);
    // Near again, the node shows its contents.
    await node(page, "n0").getByRole("textbox", { name: "文本内容" }).waitFor();
    const b = await node(page, "n0").boundingBox();
    assert.ok(b.x >= pane.left && b.y >= pane.top && b.x + b.width <= pane.right && b.y + b.height <= pane.bottom,
      `selected node not in the pane: ${JSON.stringify({ b, pane })}`);
    await page.close();
  });
}

test("leaving with an unsaved node asks; staying keeps it; undo takes it away and redo brings it back", async () => {
  await createCanvas("leave1");
  const page = await newPage(shared.browser, shared.harness);
  // Opened from the list, so the browser's back stays in the page.
  await page.goto(shared.harness.url + "/");
  await page.getByRole("link", { name: "leave1" }).click();
  await page.getByTestId("revision").getByText("版本 1").waitFor();
  // A save on its way leaves the board unsaved until it lands; this one
  // never does.
  const saves = await holdSaves(page, "leave1");
  const added = await addNode(page, "text");
  await page.getByTestId("unsaved").waitFor();

  const ask = page.getByRole("alertdialog", { name: "离开页面" });
  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  await ask.waitFor();
  await ask.getByRole("button", { name: "取消" }).click();
  await ask.waitFor({ state: "detached" });
  assert.match(new URL(page.url()).pathname, /\/canvas\/leave1$/);
  assert.deepEqual(await nodeIds(page), [added]);

  // The browser's back button asks the same.
  await page.goBack();
  await ask.waitFor();
  await ask.getByRole("button", { name: "取消" }).click();
  assert.match(new URL(page.url()).pathname, /\/canvas\/leave1$/);
  assert.deepEqual(await nodeIds(page), [added]);

  // Typing in the node is a step of its own, undone before the node goes.
  await node(page, added).locator("textarea").fill("一句话");
  await page.locator(".react-flow__pane").click({ position: { x: 600, y: 400 } });
  await page.keyboard.press("Control+z");
  assert.equal(await node(page, added).locator("textarea").inputValue(), "");
  await page.keyboard.press("Control+z");
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 0);
  // Back at the stored board nothing is unsaved, so leaving would not ask.
  assert.equal(await page.getByTestId("unsaved").count(), 0);
  await page.keyboard.press("Control+Shift+z");
  await node(page, added).waitFor();
  await page.getByTestId("unsaved").waitFor();
  await page.keyboard.press("Control+Shift+z");
  assert.equal(await node(page, added).locator("textarea").inputValue(), "一句话");

  // Leaving for good drops the draft: nothing of it was stored.
  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  await ask.getByRole("button", { name: "离开" }).click();
  await page.getByRole("button", { name: "新建画布" }).waitFor();
  saves.drop();
  const stored = (await shared.harness.api("GET", "/zadavu-projects/leave1")).body.data.project;
  assert.equal(stored.revision, 1);
  assert.deepEqual(stored.nodes, []);
});

test("closing or reloading the page with unsaved edits asks the browser to confirm", async () => {
  await createCanvas("leave2");
  // Without edits the page closes without a question.
  const clean = await newPage(shared.browser, shared.harness);
  await clean.goto(shared.harness.url + "/canvas/leave2");
  await clean.getByTestId("revision").getByText("版本 1").waitFor();
  let asked = false;
  clean.on("dialog", (d) => {
    asked = true;
    void d.accept();
  });
  const closed = new Promise((resolve) => clean.once("close", resolve));
  await clean.close({ runBeforeUnload: true });
  await closed;
  assert.equal(asked, false);

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/leave2");
  await page.getByTestId("revision").getByText("版本 1").waitFor();
  const saves = await holdSaves(page, "leave2");
  const added = await addNode(page, "text");
  const dialog = page.waitForEvent("dialog");
  await page.close({ runBeforeUnload: true });
  const d = await dialog;
  assert.equal(d.type(), "beforeunload");
  await d.dismiss();
  assert.deepEqual(await nodeIds(page), [added]);
  saves.drop();
  await page.close();
});

test("a missing canvas is told in the page's words, not the server's", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/nothing-here");
  await page.getByText("画布不存在或已被删除").waitFor();
  assert.equal(await page.getByText("record not found").count(), 0);
});

test("an upscale node draws its own view under its title", async () => {
  await createCanvas("types1", {
    nodes: [
      { id: "board", type: "upscale", title: "第一幕", position: { x: 40, y: 300 }, metadata: {} },
    ],
  });
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/types1");
  // An edited type draws its own view under its title.
  await node(page, "board").locator('[data-node-type="upscale"]').getByText("第一幕").waitFor();
});

test("while the canvas is read the editor lays out its board unseen, and the canvas is drawn into that board", async () => {
  await createCanvas("early1", { nodes: [{ id: "a", type: "text", title: "文本", position: { x: 40, y: 40 }, metadata: { content: "早" } }] });
  const page = await newPage(shared.browser, shared.harness);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/zadavu-projects/early1", async (route) => {
    await held;
    await route.fallback();
  });
  await page.goto(shared.harness.url + "/canvas/early1");
  await page.getByText("正在加载画布…").waitFor();
  // The board is there for the renderer to measure, but not shown, and
  // nothing of the editor's is offered before the canvas is in.
  const board = page.locator(".zx-board .react-flow");
  await board.waitFor({ state: "attached" });
  assert.equal(await page.locator(".zx-board").evaluate((e) => getComputedStyle(e).visibility), "hidden");
  assert.equal(await page.getByRole("button", { name: "保存", exact: true }).count(), 0);
  await board.evaluate((e) => (e.dataset.early = "yes"));
  release();
  await node(page, "a").getByRole("textbox", { name: "文本内容" }).waitFor();
  await page.getByTestId("revision").getByText("版本 1").waitFor();
  assert.equal(await page.locator(".zx-board").evaluate((e) => getComputedStyle(e).visibility), "visible");
  // Drawn into the board laid out while it was read.
  assert.equal(await board.getAttribute("data-early"), "yes");
  await page.close();
});

test("the toolbar's controls and the rail's names come once the opened board is drawn, and the board keeps its place as they come", async () => {
  for (const theme of ["light", "dark"]) {
    const id = `controls-${theme}`;
    await createCanvas(id, {
      nodes: [
        { id: "a", type: "text", title: "文本", position: { x: 40, y: 40 }, metadata: { content: "先画" } },
        { id: "b", type: "image", title: "图片", position: { x: 420, y: 40 }, metadata: { content: "", prompt: "" } },
      ],
      connections: [{ id: "ab", fromNodeId: "a", toNodeId: "b", fromHandleId: "out", toHandleId: "in" }],
    });
    const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: theme });
    // What the first frame with a drawn node held of the rail and the toolbar.
    await page.addInitScript(() => {
      window.zxFirstFrame = null;
      const frame = () => {
        if (document.querySelector(".react-flow__node")) {
          const buttons = [...document.querySelectorAll(".zx-editor-bar button")].map((b) => b.textContent.trim());
          window.zxFirstFrame = { rail: document.querySelectorAll(".zx-rail button").length, save: buttons.includes("保存") };
        } else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(`**/api/zadavu-projects/${id}`, async (route) => {
      await held;
      await route.fallback();
    });
    await page.goto(`${shared.harness.url}/`);
    await page.getByRole("link", { name: id }).click();
    await page.getByText("正在加载画布…").waitFor();
    const paneBox = () => page.locator(".zx-board .react-flow").evaluate((e) => JSON.parse(JSON.stringify(e.getBoundingClientRect())));
    const whileRead = await paneBox();
    assert.equal(await page.getByRole("navigation", { name: "面板" }).count(), 0);
    await page.screenshot({ path: `/tmp/zx-editor-controls-read-${theme}.png` });
    release();

    // The rail and the controls come, and work; the board's pane is where
    // it was laid out while the canvas was read.
    const rail = page.getByRole("navigation", { name: "面板" });
    await rail.getByRole("button", { name: "任务队列", exact: true }).waitFor();
    await page.getByRole("button", { name: "保存", exact: true }).waitFor();
    await page.waitForFunction(() => window.zxFirstFrame !== null);
    assert.deepEqual(await page.evaluate(() => window.zxFirstFrame), { rail: 0, save: false });
    assert.deepEqual(await paneBox(), whileRead);
    await page.screenshot({ path: `/tmp/zx-editor-controls-drawn-${theme}.png` });
    await openPanel(page, "历史版本");
    assert.equal(await rail.getByRole("button", { name: "历史版本", exact: true }).getAttribute("aria-pressed"), "true");
    await node(page, "a").getByRole("textbox", { name: "文本内容" }).fill("后改");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByTestId("revision").getByText("版本 2").waitFor();
    await page.close();
  }
});

test("what the board needs besides the document is asked for only after the drawn board's first frame", async () => {
  // Beside the node drawn, one stored as failed and one still generating:
  // their tasks are read again, after that frame too.
  await createCanvas("after-frame", {
    nodes: [
      { id: "a", type: "text", title: "文本", position: { x: 40, y: 40 }, metadata: { content: "先画" } },
      { id: "b", type: "text", title: "文本", position: { x: 400, y: 40 }, metadata: { content: "", status: "error", taskId: "gone-task" } },
      { id: "c", type: "text", title: "文本", position: { x: 760, y: 40 }, metadata: { content: "", status: "generating", clientOperationId: "op-after-frame" } },
    ],
  });
  const page = await newPage(shared.browser, shared.harness);
  // The time of the first frame whose board holds a drawn node.
  await page.addInitScript(() => {
    window.zxDrawnAt = null;
    const frame = () => {
      if (document.querySelector(".react-flow__node")) window.zxDrawnAt = performance.now();
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  await page.goto(shared.harness.url + "/canvas/after-frame");
  await page.getByTestId("revision").getByText("版本 1").waitFor();
  const later = [
    "/api/zadavu-projects/after-frame/drawings/board",
    "/api/zadavu-node-types",
    "/api/workspace/model-config",
    "/api/workspace/bootstrap",
    "/api/tasks/gone-task",
    "/api/tasks/by-operation/op-after-frame",
  ];
  await page.waitForFunction(
    (paths) => paths.every((p) => performance.getEntriesByType("resource").some((e) => new URL(e.name).pathname === p)),
    later,
  );
  const { drawnAt, asked } = await page.evaluate((paths) => {
    const entries = performance.getEntriesByType("resource");
    return {
      drawnAt: window.zxDrawnAt,
      asked: paths.map((p) => [p, entries.find((e) => new URL(e.name).pathname === p).startTime]),
    };
  }, later);
  assert.notEqual(drawnAt, null);
  for (const [path, at] of asked) assert.ok(at > drawnAt, `${path} asked at ${at.toFixed(1)} ms, before the frame at ${drawnAt.toFixed(1)} ms`);
  // The revision feed is open: a revision stored elsewhere is offered.
  const stored = (await shared.harness.api("GET", "/zadavu-projects/after-frame")).body.data.project;
  const moved = await shared.harness.api("PUT", "/zadavu-projects/after-frame", { project: { ...stored, title: "别处改过" } });
  assert.equal(moved.status, 200, JSON.stringify(moved.body));
  await node(page, "a").getByRole("textbox", { name: "文本内容" }).fill("改了");
  // The newer revision is merged in under the edit.
  const movedTo = (await shared.harness.api("GET", "/zadavu-projects/after-frame")).body.data.project.revision;
  await page.waitForFunction(
    (r) => Number(/版本 (\d+)/.exec(document.querySelector('[data-testid="revision"]')?.textContent ?? "")?.[1] ?? 0) >= r,
    movedTo,
  );
  assert.equal(await node(page, "a").getByRole("textbox", { name: "文本内容" }).inputValue(), "改了");
  await page.close();
});
