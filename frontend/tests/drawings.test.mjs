// The canvas's drawing board: pen strokes drawn on the board are saved
// through the drawing routes, shown again after a reload where they were
// drawn, and taken back by undo (the button and Ctrl+Z).
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { newPage, sharedHarness, until } from "./harness.mjs";

const shared = sharedHarness({ before, after });
const shots = process.env.ZOLVEX_SCREENSHOTS ?? tmpdir();

async function createCanvas(id) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes: [{ id: "t", type: "text", title: "说明", position: { x: 40, y: 40 }, metadata: { content: "画在旁边" } }], connections: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function stored(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}/drawings/board`);
  if (r.status === 404) return null;
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.drawing;
}

const liveStrokes = (d) => (d?.snapshot?.elements ?? []).filter((e) => e.type === "freedraw" && !e.isDeleted);

// A stroke from `from` by the steps given, in screen pixels.
async function draw(page, from, steps) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  let at = { ...from };
  for (const [dx, dy] of steps) {
    at = { x: at.x + dx, y: at.y + dy };
    await page.mouse.move(at.x, at.y, { steps: 4 });
  }
  await page.mouse.up();
}

const bar = (page) => page.getByRole("toolbar", { name: "画笔工具" });
const strokes = (page) => page.getByTestId("drawing-layer").locator("path[data-stroke-id]");

async function savedStatus(page) {
  await bar(page).getByTestId("drawing-status").getByText("画板已保存", { exact: true }).waitFor();
}

test("a pen stroke is saved, shown after a reload where it was drawn, and undone", async () => {
  await createCanvas("d1");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/d1`);
  await page.locator('.react-flow__node[data-id="t"]').waitFor();
  await page.getByRole("button", { name: "画笔" }).click();
  const pane = await page.locator(".react-flow__pane").boundingBox();
  const start = { x: pane.x + pane.width / 2, y: pane.y + pane.height / 2 };
  await draw(page, start, [[40, 10], [40, 30], [30, 40]]);
  await page.getByRole("button", { name: "红色" }).click();
  await draw(page, { x: start.x, y: start.y + 120 }, [[60, 0], [60, -20]]);
  await savedStatus(page);
  assert.equal(await strokes(page).count(), 2);
  // Drawing with the pen neither moved the board nor marked it unsaved.
  assert.equal(await page.getByTestId("unsaved").count(), 0);
  let d = await stored("d1");
  assert.equal(d.engine, "excalidraw");
  assert.equal(d.shapeCount, 2);
  assert.deepEqual(liveStrokes(d).map((e) => e.strokeColor), ["#1e1e1e", "#e03131"]);
  assert.ok(liveStrokes(d)[0].points.length >= 4, JSON.stringify(liveStrokes(d)[0].points));
  await page.screenshot({ path: join(shots, "zx-drawing-drawn.png") });
  const before = await strokes(page).first().boundingBox();

  await page.reload();
  await page.locator('.react-flow__node[data-id="t"]').waitFor();
  await strokes(page).nth(1).waitFor();
  assert.equal(await strokes(page).count(), 2);
  const again = await strokes(page).first().boundingBox();
  for (const k of ["x", "y", "width", "height"]) assert.ok(Math.abs(again[k] - before[k]) < 1.5, `${k}: ${again[k]} vs ${before[k]}`);

  // Undo walks the strokes drawn since the board was read: the button takes
  // back the newest, Ctrl+Z the one before, Ctrl+Shift+Z brings it back;
  // each step is stored, and the board's own history is not walked.
  await page.getByRole("button", { name: "画笔" }).click();
  assert.equal(await bar(page).getByRole("button", { name: "撤销笔画" }).isDisabled(), true);
  await draw(page, { x: start.x - 150, y: start.y }, [[0, 60], [20, 60]]);
  await draw(page, { x: start.x - 250, y: start.y }, [[0, 60], [20, 60]]);
  await savedStatus(page);
  assert.equal(await strokes(page).count(), 4);
  assert.equal(liveStrokes(await stored("d1")).length, 4);
  await bar(page).getByRole("button", { name: "撤销笔画" }).click();
  await savedStatus(page);
  assert.equal(await strokes(page).count(), 3);
  assert.equal(liveStrokes(await stored("d1")).length, 3);
  await page.keyboard.press("Control+z");
  assert.equal(await until(async () => liveStrokes(await stored("d1")).length, 2), 2);
  assert.equal(await strokes(page).count(), 2);
  assert.equal(await bar(page).getByRole("button", { name: "撤销笔画" }).isDisabled(), true);
  await page.locator('.react-flow__node[data-id="t"]').waitFor();
  assert.equal(await page.getByTestId("unsaved").count(), 0);
  await page.keyboard.press("Control+Shift+z");
  assert.equal(await until(async () => liveStrokes(await stored("d1")).length, 3), 3);
  await page.keyboard.press("Control+z");
  assert.equal(await until(async () => liveStrokes(await stored("d1")).length, 2), 2);
  await savedStatus(page);
  await page.screenshot({ path: join(shots, "zx-drawing-undone.png") });

  await page.reload();
  await page.locator('.react-flow__node[data-id="t"]').waitFor();
  await strokes(page).nth(1).waitFor();
  assert.equal(await strokes(page).count(), 2);
  d = await stored("d1");
  assert.equal(d.shapeCount, 2);
});

test("with the pen off the board pans as before and draws nothing", async () => {
  await createCanvas("d2");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/d2`);
  await page.locator('.react-flow__node[data-id="t"]').waitFor();
  const pane = await page.locator(".react-flow__pane").boundingBox();
  const node = page.locator('.react-flow__node[data-id="t"]');
  const was = await node.boundingBox();
  await draw(page, { x: pane.x + pane.width - 100, y: pane.y + pane.height - 100 }, [[-50, -30]]);
  const now = await node.boundingBox();
  assert.ok(Math.abs(now.x - was.x) > 20, "the drag panned the board");
  assert.equal(await strokes(page).count(), 0);
  assert.equal(await stored("d2"), null);
});

test("a board changed elsewhere is not overwritten: the page says so and offers the stored board", async () => {
  await createCanvas("d3");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/d3`);
  await page.locator('.react-flow__node[data-id="t"]').waitFor();
  await page.getByRole("button", { name: "画笔" }).click();
  const pane = await page.locator(".react-flow__pane").boundingBox();
  const start = { x: pane.x + pane.width / 2, y: pane.y + pane.height / 2 };
  await draw(page, start, [[40, 10], [40, 30]]);
  await savedStatus(page);
  // Another window stores a board of its own at the revision read.
  const other = await stored("d3");
  const w = await shared.harness.api("PUT", "/zadavu-projects/d3/drawings/board", {
    drawing: { drawingId: "board", engine: "excalidraw", revision: other.revision, snapshot: { type: "excalidraw", elements: [] }, shapeCount: 0 },
  });
  assert.equal(w.status, 200, JSON.stringify(w.body));
  await draw(page, { x: start.x, y: start.y + 100 }, [[50, 0]]);
  await bar(page).getByTestId("drawing-status").getByText("画板已有更新，已停止覆盖；请保留本地草稿并加载最新版本").waitFor();
  assert.equal(liveStrokes(await stored("d3")).length, 0);
  await bar(page).getByRole("button", { name: "加载最新画板" }).click();
  await savedStatus(page);
  assert.equal(await strokes(page).count(), 0);
});
