// The batch table in the page against the real program: rows filled with
// reference pictures of the board's image nodes (picked, or a wire
// dropped from a node on a cell) and prompts, a step back after an edit,
// the table kept across a reload, a preview of the tasks and their price
// with nothing sent before the confirmation, then one image task per row
// with no more of them at the fake at once than the table's concurrency,
// results in the rows and on the board, and a failed row sent again alone.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { gate, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";
import { addFromPalette } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-batch-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

const kPricing = { mode: "per_request", per_request_cny: 0.25 };
let pictures;
const uploaded = [];
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  pictures = await startFakeProvider(png(64, 36));
  await saveFakeChannel(harness, pictures, [
    { model: "fake-image", displayName: "Fake Image", capability: "image", capabilityConfig: { version: 1, image: {} }, pricing: kPricing },
  ]);
  for (const [w, h] of [
    [40, 40],
    [48, 32],
    [32, 48],
  ]) {
    const form = new FormData();
    form.append("file", new Blob([png(w, h)], { type: "image/png" }), `p${w}x${h}.png`);
    const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    uploaded.push(body.data.resource.id);
  }
});
after(() => pictures?.close());

async function settle(read, want) {
  assert.deepEqual(await until(read, want), want);
}

async function stored(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project ?? r.body.data;
}

const tableOf = (doc) => doc.nodes.find((n) => n.type === "batch-table");
const imageNode = (id, title, rid, y) => ({
  id,
  type: "image",
  title,
  position: { x: 0, y },
  width: 220,
  height: 240,
  metadata: { status: "success", storageKey: `resource:${rid}`, naturalWidth: 40, naturalHeight: 40 },
});

// A canvas holding three pictures and a batch table as the registry
// makes a new one, or holding `batchTable`.
async function createCanvas(id, batchTable = null) {
  const types = await shared.harness.api("GET", "/zadavu-node-types");
  assert.equal(types.status, 200, JSON.stringify(types.body));
  const list = types.body.data.types ?? types.body.data.nodeTypes ?? types.body.data;
  const batch = list.find((t) => t.type === "batch-table");
  const nodes = [
    imageNode("coat", "外套", uploaded[2], 0),
    imageNode("model-a", "模特A", uploaded[0], 260),
    imageNode("model-b", "模特B", uploaded[1], 520),
    { id: "table", type: "batch-table", title: "换装表", position: { x: 280, y: 0 }, width: 1280, height: 560, metadata: batchTable ? { status: "idle", batchTable } : batch.newNodeMetadata },
  ];
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes, connections: [], viewport: { x: 10, y: 10, k: 0.7 } },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

const table = (page) => page.locator('.react-flow__node[data-id="table"]');
const rows = (page) => table(page).getByRole("table", { name: "批量创作表" }).locator("tbody tr");
const focusBoard = (page) => page.locator(".react-flow__pane").click({ position: { x: 1230, y: 300 } });
const states = (page) => rows(page).evaluateAll((trs) => trs.map((tr) => tr.getAttribute("data-row-state")));
const imageRequests = () => pictures.count("/v1/images/generations") + pictures.count("/v1/images/edits");

test("a new batch table offers the registry's operation, concurrency and three reference columns", async () => {
  const r = await shared.harness.api("PUT", "/zadavu-projects/fresh", { project: { id: "fresh", revision: 0, title: "fresh", nodes: [], connections: [] } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/fresh`);
  await addFromPalette(page, "批量创作表");
  const made = page.locator('.react-flow__node [data-node-type="batch-table"]');
  await made.waitFor();
  assert.equal(await made.getByLabel("操作").inputValue(), "try_on");
  assert.equal(await made.getByLabel("并发数").inputValue(), "10");
  await made.getByRole("button", { name: "添加行" }).click();
  const heads = await made.locator("thead th").allTextContents();
  assert.deepEqual(heads.slice(1, 4).map((h) => h.replace("×", "")), ["参考图 1", "参考图 2", "参考图 3"]);
  await page.close();
});

test("a preview opened while the models are still being read says so and is made again once they are", async () => {
  await createCanvas("b0", {
    operation: "try_on",
    concurrency: 2,
    referenceColumns: [{ id: "reference-1", label: "参考图 1" }],
    rows: [{ id: "row-1", prompt: "@参考图1 换上外套", references: { "reference-1": "model-a" } }],
  });
  const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  // The model configuration is held until the preview is open.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/api/workspace/model-config*", async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${shared.harness.url}/canvas/b0`);
  await table(page).waitFor();
  await table(page).getByRole("button", { name: "预览批量生成" }).click();
  const preview = table(page).getByRole("region", { name: "批量生成预览" });
  await preview.getByTestId("batch-refusal").getByText("正在读取模型，读到后即可确认").waitFor();
  assert.equal(await preview.getByRole("button", { name: "确认发送" }).isDisabled(), true);
  await page.screenshot({ path: join(shots, "batch-reading-models.png") });
  release();
  await preview.getByTestId("batch-refusal").waitFor({ state: "detached" });
  await preview.getByRole("button", { name: "确认发送" }).and(page.locator(":enabled")).waitFor();
  await preview.getByTestId("batch-count").getByText(/将发送 1 个图片任务，模型 /).waitFor();
  await page.screenshot({ path: join(shots, "batch-models-read.png") });
  await page.close();
});

test("ten rows of two reference columns: previewed with their price, nothing sent before the confirmation, sent with the set concurrency, a failed row sent again alone", async () => {
  await createCanvas("b1");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/b1`);
  await table(page).waitFor();

  // Two reference columns: the third removed.
  await table(page).getByRole("button", { name: "添加行" }).click();
  await table(page).getByRole("button", { name: "删除参考图 3列" }).click();
  await settle(() => table(page).locator("thead th").count(), 1 + 2 + 3);

  for (let i = 1; i < 10; i++) await table(page).getByRole("button", { name: "添加行" }).click();
  await settle(() => rows(page).count(), 10);

  // Each row: a model picked for column 1, the coat for column 2, and its
  // own prompt naming both.
  for (let i = 1; i <= 10; i++) {
    const model = i % 2 === 1 ? "模特A" : "模特B";
    await table(page).getByRole("button", { name: `选择第${i}行参考图 1` }).click();
    await table(page).getByRole("listbox", { name: "选择参考图" }).getByRole("option", { name: model }).click();
    if (i !== 4) {
      await table(page).getByRole("button", { name: `选择第${i}行参考图 2` }).click();
      await table(page).getByRole("listbox", { name: "选择参考图" }).getByRole("option", { name: "外套" }).click();
    }
    await table(page).getByLabel(`第${i}行提示词`).fill(`第${i}行：@参考图1 的模特穿上 @参考图2 的外套`);
  }
  // Row 4's coat comes by a wire dropped from the coat's node on its cell.
  const rowIds = await rows(page).evaluateAll((trs) => trs.map((tr) => tr.getAttribute("data-row-id")));
  const from = await page.locator('.react-flow__node[data-id="coat"] .react-flow__handle.source').boundingBox();
  const cell = table(page).locator(`[data-handleid="ref:${rowIds[3]}:reference-2"]`);
  await cell.scrollIntoViewIfNeeded();
  const to = await cell.boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 12 });
  await page.mouse.up();
  await settle(() => rows(page).nth(3).getByTestId("reference").count(), 2);
  // The wire is taken as the cell's picture, not kept as a join.
  assert.equal(await page.locator(".react-flow__edge").count(), 0);

  // An edit undone: the global prompt typed, then taken back and made again.
  await table(page).getByLabel("全局提示词").fill("白色背景的电商棚拍");
  await focusBoard(page);
  await page.keyboard.press("Control+z");
  await settle(() => table(page).getByLabel("全局提示词").inputValue(), "");
  await page.keyboard.press("Control+y");
  await settle(() => table(page).getByLabel("全局提示词").inputValue(), "白色背景的电商棚拍");
  // A row's picture cleared, then brought back by a step back.
  await table(page).getByRole("button", { name: "清除第2行参考图 1" }).click();
  await settle(() => rows(page).nth(1).getByTestId("reference").count(), 1);
  await focusBoard(page);
  await page.keyboard.press("Control+z");
  await settle(() => rows(page).nth(1).getByTestId("reference").count(), 2);

  // Concurrency 3, saved, and the table kept across a reload.
  await table(page).getByLabel("并发数").fill("3");
  await table(page).getByLabel("并发数").press("Enter");
  await focusBoard(page);
  await page.keyboard.press("Control+s");
  await settle(async () => tableOf(await stored("b1")).metadata.batchTable.concurrency, 3);
  await page.reload();
  await table(page).waitFor();
  await settle(() => rows(page).count(), 10);
  assert.equal(await table(page).getByLabel("并发数").inputValue(), "3");
  assert.equal(await table(page).getByLabel("第3行提示词").inputValue(), "第3行：@参考图1 的模特穿上 @参考图2 的外套");
  assert.equal(await table(page).getByLabel("全局提示词").inputValue(), "白色背景的电商棚拍");
  assert.equal(await table(page).getByTestId("reference").count(), 20);
  const kept = tableOf(await stored("b1")).metadata.batchTable;
  assert.equal(kept.referenceColumns.length, 2);
  assert.equal(kept.operation, "try_on");
  assert.deepEqual(
    kept.rows.map((r) => r.references["reference-1"]),
    Array.from({ length: 10 }, (_, i) => (i % 2 === 0 ? "model-a" : "model-b")),
  );
  assert.ok(kept.rows.every((r) => r.references["reference-2"] === "coat"), JSON.stringify(kept.rows));

  // The preview: ten tasks and the quote route's total for them; nothing
  // reaches the provider until it is confirmed.
  pictures.state.imageDelayMs = 1200;
  pictures.state.imageFailOnce = ["第7行"];
  await table(page).getByRole("button", { name: "预览批量生成" }).click();
  const preview = table(page).getByRole("region", { name: "批量生成预览" });
  await preview.getByTestId("batch-count").getByText(/将发送 10 个图片任务/).waitFor();
  await preview.locator('[data-testid="batch-price"][data-quoted="true"]').waitFor();
  // The quote route prices no image model of a channel of the user's own,
  // so the line is the catalogue's price of the model for ten pictures.
  const quote = await shared.harness.api("POST", "/ops/generation.estimate", {
    params: { targets: Array.from({ length: 10 }, () => ({ modelKey: "fake::fake-image", kind: "image", parameters: {}, referenceImages: 2 })) },
  });
  assert.equal(quote.status, 200, JSON.stringify(quote.body));
  assert.equal((quote.body.data.result ?? quote.body.data).summary.unknown, 10, JSON.stringify(quote.body));
  assert.equal((await preview.getByTestId("batch-price").textContent()).trim(), "价格：0.25 元 / 张，10 张共 2.5 元");
  await page.screenshot({ path: join(shots, "batch-preview.png") });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(imageRequests(), 0);
  assert.equal((await shared.harness.api("GET", "/tasks?projectId=b1&pageSize=50")).body.data?.length ?? 0, 0);

  // Confirmed: ten image tasks, never more than three at the fake at once.
  await preview.getByRole("button", { name: "确认发送" }).click();
  await settle(async () => (await states(page)).filter((s) => s === "done" || s === "failed").length, 10);
  assert.equal(imageRequests(), 10);
  // Each with its row's two pictures, as an edit of them.
  assert.equal(pictures.count("/v1/images/edits"), 10);
  const edits = pictures.state.requests.filter((q) => q.method === "POST" && q.path === "/v1/images/edits");
  assert.deepEqual(
    edits.map((q) => (q.body.match(/filename=/g) ?? []).length),
    Array(10).fill(2),
  );
  assert.ok(pictures.state.imageMaxInFlight <= 3, `at most 3 at once, saw ${pictures.state.imageMaxInFlight}`);
  assert.ok(pictures.state.imageMaxInFlight >= 2, `sent side by side, saw ${pictures.state.imageMaxInFlight}`);
  const after1 = await states(page);
  assert.deepEqual(after1, Array.from({ length: 10 }, (_, i) => (i === 6 ? "failed" : "done")));
  // Each row's picture in the row and its image node on the board, joined
  // from the row.
  await settle(() => rows(page).locator('[data-testid="row-result"] img').count(), 9);
  let doc = await stored("b1");
  let t = tableOf(doc);
  const results = t.metadata.batchTable.rows.map((r) => doc.nodes.find((n) => n.id === r.resultNodeId));
  assert.ok(results.every((n) => n?.type === "image"), JSON.stringify(t.metadata.batchTable.rows));
  assert.ok(results.every((n) => n.position.x > t.position.x), "results stand beside the table");
  for (const r of t.metadata.batchTable.rows) {
    assert.ok(doc.connections.some((c) => c.fromNodeId === "table" && c.toNodeId === r.resultNodeId && c.fromHandleId === `row:${r.id}`), JSON.stringify(doc.connections));
  }
  assert.equal(results.filter((n) => n.metadata.status === "success").length, 9);
  // Each request carried its row's words with the global prompt before them.
  const sent = pictures.state.requests.filter((q) => q.method === "POST" && /\/v1\/images\//.test(q.path));
  assert.ok(sent.some((q) => q.body.includes("白色背景的电商棚拍") && q.body.includes("第3行：")), sent.map((q) => q.body.slice(0, 200)).join("\n"));
  // The failed row says what became of its task in the system's words,
  // never the provider's own text.
  const failed = rows(page).nth(6);
  await failed.scrollIntoViewIfNeeded();
  await failed.getByRole("button", { name: "重新发送第7行" }).waitFor();
  const said = await failed.getByTestId("row-result").textContent();
  assert.ok(said.includes("生成失败"), said);
  assert.ok(!said.includes("fake-raw-body"), said);
  await page.screenshot({ path: join(shots, "batch-sent.png") });

  // Row 7 sent again alone: one task, one more request, the others untouched.
  const others = results.filter((_, i) => i !== 6).map((n) => n.metadata.taskId);
  pictures.state.imageMaxInFlight = 0;
  await table(page).getByRole("button", { name: "重新发送第7行" }).click();
  await preview.getByTestId("batch-count").getByText(/将发送 1 个图片任务/).waitFor();
  await preview.locator('[data-testid="batch-price"][data-quoted="true"]').waitFor();
  assert.equal((await preview.getByTestId("batch-price").textContent()).trim(), "价格：0.25 元 / 张");
  await preview.getByRole("button", { name: "确认发送" }).click();
  await settle(async () => (await states(page))[6], "done");
  assert.equal(imageRequests(), 11);
  assert.equal(pictures.state.imageMaxInFlight, 1);
  doc = await stored("b1");
  t = tableOf(doc);
  const again = t.metadata.batchTable.rows.map((r) => doc.nodes.find((n) => n.id === r.resultNodeId));
  assert.deepEqual(
    again.filter((_, i) => i !== 6).map((n) => n.metadata.taskId),
    others,
  );
  assert.equal(again[6].id, results[6].id, "the row's own node takes the new picture");
  assert.equal(again[6].metadata.status, "success");

  // A reload keeps the table and its results.
  await page.reload();
  await table(page).waitFor();
  await settle(async () => (await states(page)).every((s) => s === "done"), true);
  assert.equal(await rows(page).locator('[data-testid="row-result"] img').count(), 10);
  await page.screenshot({ path: join(shots, "batch-done.png") });
  await page.close();
});

test("rows left unsent by a reload wait for a new confirmation, and the rows still running from before count against the concurrency", async () => {
  const rowsOf = Array.from({ length: 4 }, (_, i) => ({
    id: `row-${i + 1}`,
    prompt: `第${i + 1}件：@参考图1 穿 @参考图2`,
    references: { "reference-1": "model-a", "reference-2": "coat" },
  }));
  await createCanvas("b2", {
    operation: "try_on",
    concurrency: 2,
    referenceColumns: [
      { id: "reference-1", label: "参考图 1" },
      { id: "reference-2", label: "参考图 2" },
    ],
    rows: rowsOf,
  });
  const base = imageRequests();
  pictures.state.imageDelayMs = 0;
  pictures.state.imageMaxInFlight = 0;
  const held = gate();
  pictures.state.imageGate = held;
  try {
    const page = await newPage(shared.browser, shared.harness);
    await page.goto(`${shared.harness.url}/canvas/b2`);
    await table(page).waitFor();
    await table(page).getByRole("button", { name: "预览批量生成" }).click();
    const preview = table(page).getByRole("region", { name: "批量生成预览" });
    await preview.getByTestId("batch-count").getByText(/将发送 4 个图片任务/).waitFor();
    await preview.getByRole("button", { name: "确认发送" }).click();
    // Two at the provider, held there; the other two wait.
    await settle(() => pictures.state.imageInFlight, 2);
    await settle(async () => (await stored("b2")).nodes.filter((n) => n.metadata?.batchTableNodeId === "table" && n.metadata.taskId).length, 2);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(imageRequests() - base, 2);

    // A reload: the two on their way show as running, the other two as not
    // sent, and nothing more goes until the user confirms them.
    await page.reload();
    await table(page).waitFor();
    await settle(() => states(page).then((s) => s.join()), "running,running,idle,idle");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(imageRequests() - base, 2);
    await table(page).getByRole("button", { name: "预览批量生成" }).click();
    await preview.getByTestId("batch-count").getByText(/将发送 2 个图片任务/).waitFor();
    await preview.getByRole("button", { name: "确认发送" }).click();
    await settle(() => states(page).then((s) => s.join()), "running,running,queued,queued");
    // The two from before the reload still hold both places.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(imageRequests() - base, 2);
    assert.equal(pictures.state.imageInFlight, 2);

    held.open();
    await settle(() => states(page).then((s) => s.join()), "done,done,done,done");
    assert.equal(imageRequests() - base, 4);
    assert.ok(pictures.state.imageMaxInFlight <= 2, `at most 2 at once, saw ${pictures.state.imageMaxInFlight}`);
    await page.close();
  } finally {
    held.open();
    pictures.state.imageGate = null;
  }
});
