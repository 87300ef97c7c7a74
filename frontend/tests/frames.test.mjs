// A frame on the board against the real program: the nodes placed in it
// move with it, collapsing hides them and keeps the open size, a reload
// keeps the frame as it was left, and each edit is undone by a step back.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { newPage, sharedHarness, until } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-frame-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;
const shared = sharedHarness({ before, after });

// Waits for `read` to give `want` (compared as JSON), and fails with what
// it gave instead.
async function settle(read, want) {
  const text = JSON.stringify(want);
  const got = await until(async () => JSON.stringify(await read()), text);
  assert.equal(got, text);
}

async function stored(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project ?? r.body.data;
}

const text = (id, x, y) => ({ id, type: "text", title: id, position: { x, y }, width: 340, height: 240, metadata: { content: id } });
const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const positions = async (id) => Object.fromEntries((await stored(id)).nodes.map((n) => [n.id, n.position]));
const at = async (page, id) => {
  const b = await node(page, id).boundingBox();
  return b && { x: Math.round(b.x), y: Math.round(b.y) };
};

async function drag(page, locator, dx, dy) {
  const b = await locator.boundingBox();
  const from = { x: b.x + 20, y: b.y + b.height / 2 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + dx / 2, from.y + dy / 2, { steps: 5 });
  await page.mouse.move(from.x + dx, from.y + dy, { steps: 5 });
  await page.mouse.up();
}

test("a frame moves its three nodes, collapses across a reload and expands to its stored size, each edit undone", async () => {
  const frame = { id: "f", type: "frame", title: "第一场", position: { x: 20, y: 20 }, width: 600, height: 420, metadata: { frame: { collapsed: false, expandedWidth: 600, expandedHeight: 420 } } };
  const project = {
    id: "frame1",
    revision: 0,
    title: "frame1",
    viewport: { x: 0, y: 0, k: 1 },
    nodes: [frame, text("a", 40, 70), text("b", 300, 70), text("c", 40, 240), text("out", 700, 70)],
    connections: [],
  };
  const made = await shared.harness.api("PUT", "/zadavu-projects/frame1", { project });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/frame1");
  await node(page, "f").waitFor();
  await node(page, "a").waitFor();
  const start = {};
  for (const id of ["f", "a", "b", "c", "out"]) start[id] = await at(page, id);

  // Moved by its label: the three inside go along, the one outside stays.
  await drag(page, node(page, "f").locator(".zx-frame-title"), 120, 80);
  const moved = await at(page, "f");
  const dx = moved.x - start.f.x;
  const dy = moved.y - start.f.y;
  assert.ok(dx > 50 && dy > 30, JSON.stringify({ dx, dy }));
  for (const id of ["a", "b", "c"]) assert.deepEqual(await at(page, id), { x: start[id].x + dx, y: start[id].y + dy }, id);
  assert.deepEqual(await at(page, "out"), start.out);
  await page.screenshot({ path: join(shots, "frame-moved.png") });

  // A step back puts all four back; a step forward moves them again.
  await page.keyboard.press("Control+z");
  for (const id of ["f", "a", "b", "c"]) await settle(() => at(page, id), start[id]);
  await page.keyboard.press("Control+y");
  await settle(() => at(page, "a"), { x: start.a.x + dx, y: start.a.y + dy });

  // Collapsed: only its label shows; undone and made again.
  await node(page, "f").getByRole("button", { name: "折叠" }).click();
  await settle(() => node(page, "a").count(), 0);
  const small = await node(page, "f").boundingBox();
  assert.ok(small.height < 80 && small.width < 300, JSON.stringify(small));
  await page.keyboard.press("Control+z");
  await settle(() => node(page, "a").count(), 1);
  await page.keyboard.press("Control+y");
  await settle(() => node(page, "a").count(), 0);
  assert.equal(await node(page, "out").count(), 1);
  await page.keyboard.press("Control+s");
  await settle(async () => (await stored("frame1")).nodes.find((n) => n.id === "f").metadata.frame.collapsed, true);
  const kept = await positions("frame1");
  for (const id of ["a", "b", "c"]) {
    assert.equal(kept[id].x - kept.f.x, project.nodes.find((n) => n.id === id).position.x - frame.position.x, id);
    assert.equal(kept[id].y - kept.f.y, project.nodes.find((n) => n.id === id).position.y - frame.position.y, id);
  }
  assert.deepEqual(kept.out, { x: 700, y: 70 });

  // Reloaded: still collapsed, its nodes still hidden.
  await page.reload();
  await node(page, "f").waitFor();
  await node(page, "out").waitFor();
  assert.equal(await node(page, "a").count(), 0);
  await page.screenshot({ path: join(shots, "frame-collapsed-reloaded.png") });

  // Expanded: its stored size returns and its nodes show where they were.
  await node(page, "f").getByRole("button", { name: "展开" }).click();
  await node(page, "a").waitFor();
  const open = await node(page, "f").boundingBox();
  assert.deepEqual([Math.round(open.width), Math.round(open.height)], [600, 420]);
  assert.deepEqual(await at(page, "a"), { x: start.a.x + dx, y: start.a.y + dy });
  await page.screenshot({ path: join(shots, "frame-expanded.png") });
  await page.keyboard.press("Control+z");
  await settle(() => node(page, "a").count(), 0);
  await page.close();
});
