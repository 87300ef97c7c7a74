// A large board seen from far, where nodes are drawn as boxes on one
// canvas: a click on a box selects its node, a double click zooms to it, a
// drag moves it as one undoable step, dark mode stays dark, and at reading
// zoom a drag still saves; how the board was drawn never reaches the
// stored document. (What a fit draws: editor.test.mjs.)
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { centreOf, domNode, holdSaves, onPage, sizesNear, view, viewShows, waitDrawn, zoomOf } from "./board_view.mjs";
import { newPage, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after });

// Rows of `perRow` nodes 600 apart across and 500 down, text and image in
// turn, each text joined to the image after it. The document gives each
// node a size larger than it is drawn; what the board draws is the usual
// box of its kind, which is what the first text and image measure.
function board(count, perRow = 25) {
  const nodes = [];
  const connections = [];
  for (let i = 0; i < count; i++) {
    const position = { x: (i % perRow) * 600, y: Math.floor(i / perRow) * 500 };
    if (i % 2 === 0) nodes.push({ id: `n${i}`, type: "text", title: "文本", position, width: 340, height: 240, metadata: { content: `第 ${i} 段` } });
    else nodes.push({ id: `n${i}`, type: "image", title: "图片", position, width: 720, height: 405, metadata: {} });
    if (i % 2 === 1) connections.push({ id: `e${i}`, fromNodeId: `n${i - 1}`, toNodeId: `n${i}`, fromHandleId: "out", toHandleId: "in" });
  }
  return { nodes, connections };
}

async function createCanvas(id, doc) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: id, ...doc } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

const stored = async (id) => (await shared.harness.api("GET", `/zadavu-projects/${id}`)).body.data.project;

// Opens a canvas and fits the whole board in view, which for these
// boards is a zoom from far.
async function openFar(page, id) {
  await page.goto(shared.harness.url + `/canvas/${id}`);
  const sizeOf = await sizesNear(page);
  await page.getByRole("button", { name: "适应视图" }).click();
  await page.waitForFunction(() => new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform).a < 0.2);
  // Seen from far the board makes no element per node.
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 0);
  return centreOf(sizeOf);
}

test("from far a click selects a node, the multi-select key adds one, and a click beside every box clears the selection", async () => {
  const doc = board(300, 15);
  await createCanvas("far-click", doc);
  const page = await newPage(shared.browser, shared.harness);
  const centre = await openFar(page, "far-click");
  const v = await view(page);
  const n = (i) => doc.nodes[i];
  const workflow = page.getByRole("button", { name: "保存为工作流" });
  assert.equal(await workflow.isDisabled(), true);

  // A text node alone: its generation form opens, as after a click near.
  const p = onPage(v, centre(n(16)));
  await page.mouse.click(p.x, p.y);
  await page.getByRole("region", { name: "生成面板" }).waitFor();
  assert.equal(await workflow.isDisabled(), false);

  // With the multi-select key a second node joins the selection.
  const q = onPage(v, centre(n(18)));
  await page.keyboard.down("Control");
  await page.mouse.click(q.x, q.y);
  await page.keyboard.up("Control");
  await page.getByRole("region", { name: "生成面板" }).waitFor({ state: "detached" });

  // Near again, those two and no other are the selection.
  await page.getByRole("button", { name: "缩放到所选" }).click();
  await domNode(page, "n16").waitFor();
  const selected = await page.locator(".react-flow__node.selected").evaluateAll((els) => els.map((e) => e.getAttribute("data-id")).sort());
  assert.deepEqual(selected, ["n16", "n18"]);

  // Back far, a click between the boxes clears it.
  await page.getByRole("button", { name: "适应视图" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 0);
  const w = await view(page);
  const gap = onPage(w, { x: n(16).position.x + 450, y: n(16).position.y + 330 });
  await page.mouse.click(gap.x, gap.y);
  await page.waitForFunction(() => [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === "保存为工作流")?.disabled === true);
  await page.close();
});

test("from far a double click on a box zooms to its node", async () => {
  const doc = board(300, 15);
  await createCanvas("far-dbl", doc);
  const page = await newPage(shared.browser, shared.harness);
  const centre = await openFar(page, "far-dbl");
  const v = await view(page);
  const p = onPage(v, centre(doc.nodes[47]));
  await page.mouse.dblclick(p.x, p.y);
  await domNode(page, "n47").waitFor();
  assert.ok((await zoomOf(page)) >= 0.2);
  const b = await domNode(page, "n47").boundingBox();
  const w = await view(page);
  assert.ok(b.x >= w.left && b.y >= w.top && b.x + b.width <= w.left + w.width && b.y + b.height <= w.top + w.height,
    `node not in the pane: ${JSON.stringify({ b, w })}`);
  await page.close();
});

test("from far a drag moves the selection as one step, undone and redone, and saves where it was left", async () => {
  const doc = board(300, 15);
  await createCanvas("far-drag", doc);
  const first = await stored("far-drag");
  const page = await newPage(shared.browser, shared.harness);
  const centre = await openFar(page, "far-drag");
  // The board's saves are held on their way until the steps are seen.
  const saves = await holdSaves(page, "far-drag");
  const v = await view(page);
  const from = onPage(v, centre(doc.nodes[20]));
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  // 300 across and 200 down on the board: between its rows and columns.
  const by = { x: 300 * v.zoom, y: 200 * v.zoom };
  await page.mouse.move(from.x + by.x / 2, from.y + by.y / 2, { steps: 4 });
  await page.mouse.move(from.x + by.x, from.y + by.y, { steps: 4 });
  await page.mouse.up();
  await page.getByTestId("unsaved").waitFor();
  // The box is drawn where it was left, and no longer where it was.
  const moved = { x: doc.nodes[20].position.x + 300, y: doc.nodes[20].position.y + 200 };
  await waitDrawn(page, [onPage(v, moved)]);
  await waitDrawn(page, [onPage(v, doc.nodes[20].position)], false);

  // The whole drag is one step.
  await page.keyboard.press("Control+z");
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  await page.keyboard.press("Control+Shift+z");
  await page.getByTestId("unsaved").waitFor();

  saves.release();
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  const after = await stored("far-drag");
  const got = after.nodes.find((n) => n.id === "n20").position;
  assert.ok(Math.abs(got.x - moved.x) < 1 / v.zoom && Math.abs(got.y - moved.y) < 1 / v.zoom, JSON.stringify(got));
  // Nothing else moved, and the nodes keep every key they had.
  const before = new Map(first.nodes.map((n) => [n.id, n]));
  for (const n of after.nodes) {
    if (n.id === "n20") continue;
    assert.deepEqual(n, before.get(n.id));
  }
  await page.close();
});

test("at reading zoom a drag on a board of 1,000 nodes saves, and a fit from far leaves the stored board as it was", async () => {
  const doc = board(1000);
  await createCanvas("near-drag", doc);
  const first = await stored("near-drag");
  const page = await newPage(shared.browser, shared.harness);
  page.setDefaultTimeout(60000);
  await page.goto(shared.harness.url + "/canvas/near-drag");
  const title = domNode(page, "n1").locator(".zx-node-title");
  const centre = centreOf(await sizesNear(page));
  // Far and back first: what was drawn from far does not follow the nodes
  // into the document.
  await page.getByRole("button", { name: "适应视图" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 0);
  const v = await view(page);
  const p = onPage(v, centre(doc.nodes[1]));
  await page.mouse.click(p.x, p.y);
  await page.getByRole("button", { name: "缩放到所选" }).click();
  await title.waitFor();
  const zoom = await zoomOf(page);
  const b = await title.boundingBox();
  const at = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  const shown = await domNode(page, "n1").boundingBox();
  // The board's own save after a pause is held on its way until the drag
  // has been seen unsaved, however long the machine takes to look.
  const saving = await holdSaves(page, "near-drag");
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x + 50, at.y + 30, { steps: 5 });
  await page.mouse.move(at.x + 100, at.y + 60, { steps: 5 });
  await page.mouse.up();
  await page.getByTestId("unsaved").waitFor();
  saving.release();
  const left = await domNode(page, "n1").boundingBox();
  assert.ok(left.x - shown.x > 60 && left.y - shown.y > 30, JSON.stringify({ shown, left }));
  await page.keyboard.press("Control+s");
  await page.getByTestId("revision").getByText("版本 2").waitFor();

  // Stored where it was shown when let go.
  const after = await stored("near-drag");
  const moved = after.nodes.find((n) => n.id === "n1").position;
  const want = { x: doc.nodes[1].position.x + (left.x - shown.x) / zoom, y: doc.nodes[1].position.y + (left.y - shown.y) / zoom };
  assert.ok(Math.abs(moved.x - want.x) < 1 && Math.abs(moved.y - want.y) < 1, JSON.stringify({ moved, want }));
  const before = new Map(first.nodes.map((n) => [n.id, n]));
  for (const n of after.nodes) {
    if (n.id !== "n1") assert.deepEqual(n, before.get(n.id));
  }
  assert.deepEqual(after.connections, first.connections);
  await page.close();
});

// Drags the empty pane by `by` (screen pixels), from a point of the pane
// that no node or join covers.
async function pan(page, by) {
  const from = await page.evaluate(() => {
    const pane = document.querySelector(".react-flow").getBoundingClientRect();
    for (let y = pane.top + 40; y < pane.bottom - 40; y += 23) {
      for (let x = pane.left + pane.width / 2 - 200; x < pane.left + pane.width / 2 + 200; x += 17) {
        if (document.elementFromPoint(x, y)?.classList.contains("react-flow__pane")) return { x, y };
      }
    }
    return null;
  });
  assert.ok(from, "no empty place on the pane");
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + by.x / 2, from.y + by.y / 2, { steps: 4 });
  await page.mouse.move(from.x + by.x, from.y + by.y, { steps: 4 });
  await page.mouse.up();
}

test("at reading zoom, panning across a large board draws each node and join that comes into view on its ports", async () => {
  const doc = board(1000);
  await createCanvas("pan-near", doc);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/pan-near");
  await page.waitForFunction(viewShows, doc, { polling: "raf" });
  // Far past the part of the board the first view was given, across and
  // down, and back.
  for (const by of [{ x: -900, y: 0 }, { x: -900, y: 0 }, { x: -900, y: 0 }, { x: 0, y: -450 }, { x: 0, y: -450 }, { x: 2700, y: 900 }]) {
    await pan(page, by);
    await page.waitForFunction(viewShows, doc, { polling: "raf" });
  }
  const v = await view(page);
  assert.ok(Math.abs(v.x) < 2 && Math.abs(v.y) < 2, JSON.stringify(v));
  await page.close();
});

test("plain nodes a skin draws larger than their usual box are drawn at their own size and joined at their own ports", async () => {
  const doc = board(1000);
  await createCanvas("wide-border", doc);
  const page = await newPage(shared.browser, shared.harness);
  // A skin's wider border, there before the page draws anything.
  await page.addInitScript(() =>
    document.addEventListener("DOMContentLoaded", () => {
      const style = document.createElement("style");
      style.textContent = ":root { --zx-border-width: 5px !important; }";
      document.head.appendChild(style);
    }),
  );
  await page.goto(shared.harness.url + "/");
  await page.getByRole("link", { name: "wide-border" }).click();
  await page.waitForFunction(viewShows, doc, { polling: "raf" });
  // Wider than the usual 238 x 138 by the two extra borders.
  const size = await domNode(page, "n0").evaluate((e) => [e.offsetWidth, e.offsetHeight]);
  assert.deepEqual(size, [246, 146]);
  for (const by of [{ x: -900, y: 0 }, { x: 0, y: -450 }, { x: 900, y: 450 }]) {
    await pan(page, by);
    await page.waitForFunction(viewShows, doc, { polling: "raf" });
  }
  await page.close();
});

test("a selected node removed after the view has left it takes its joins with it", async () => {
  const doc = {
    nodes: [
      { id: "n0", type: "text", title: "文本", position: { x: 40, y: 40 }, metadata: { content: "选中" } },
      { id: "n1", type: "image", title: "图片", position: { x: 400, y: 300 }, metadata: {} },
      { id: "far", type: "image", title: "图片", position: { x: 40, y: 30000 }, metadata: {} },
      { id: "away", type: "image", title: "图片", position: { x: 20000, y: 300 }, metadata: {} },
    ],
    connections: [
      { id: "near", fromNodeId: "n0", toNodeId: "n1", fromHandleId: "out", toHandleId: "in" },
      { id: "down", fromNodeId: "n0", toNodeId: "far", fromHandleId: "out", toHandleId: "in" },
    ],
  };
  await createCanvas("remove-away", doc);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/remove-away");
  await domNode(page, "n0").locator(".zx-node-title").click();
  await domNode(page, "n0").and(page.locator(".selected")).waitFor();
  // Well to the right, where neither n0 nor its joins are anywhere near.
  for (let i = 0; i < 4; i++) await pan(page, { x: -1000, y: 0 });
  await domNode(page, "n0").waitFor({ state: "detached" });
  const saving = await holdSaves(page, "remove-away");
  await page.keyboard.press("Delete");
  await page.getByTestId("unsaved").waitFor();
  saving.release();
  await page.keyboard.press("Control+s");
  await page.getByTestId("revision").getByText("版本 2").waitFor();
  const after = await stored("remove-away");
  assert.deepEqual(after.nodes.map((n) => n.id).sort(), ["away", "far", "n1"]);
  assert.deepEqual(after.connections, []);
  await page.close();
});

test("in dark mode the board seen from far is dark, with its boxes standing out", async () => {
  const doc = board(100, 10);
  await createCanvas("far-dark", doc);
  const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark" });
  await openFar(page, "far-dark");
  const v = await view(page);
  const shot = await page.screenshot({ clip: { x: v.left, y: v.top, width: v.width, height: v.height } });
  // The brightness of the pixels at each box's middle and on each join,
  // against the brightest pixel anywhere.
  const points = {
    boxes: doc.nodes.map((n) => onPage(v, { x: n.position.x + 4 / v.zoom, y: n.position.y + 20 })),
    empty: doc.nodes.map((n) => onPage(v, { x: n.position.x + 450, y: n.position.y + 330 })),
  };
  const read = await page.evaluate(
    async ({ b64, clip, points }) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = canvas.getContext("2d");
      g.drawImage(bitmap, 0, 0);
      const px = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const light = (p) => {
        const i = (Math.floor(p.y - clip.y) * bitmap.width + Math.floor(p.x - clip.x)) * 4;
        return (px[i] + px[i + 1] + px[i + 2]) / 3;
      };
      let white = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i] > 230 && px[i + 1] > 230 && px[i + 2] > 230) white++;
      return { white: white / (px.length / 4), boxes: points.boxes.map(light), empty: points.empty.map(light) };
    },
    { b64: shot.toString("base64"), clip: { x: v.left, y: v.top }, points },
  );
  assert.ok(read.white < 0.01, `the far board is white: ${read.white}`);
  const lightest = Math.max(...read.empty);
  assert.ok(read.boxes.every((b) => b > lightest + 8), `boxes do not stand out: ${JSON.stringify({ boxes: read.boxes.slice(0, 5), lightest })}`);
  await page.context().close();
});
