// Generation from the editor against the real task road: a fake
// OpenAI-style provider on loopback is saved as a channel, a node asks for
// an image or a text, the queue panel follows the task, and the result
// lands in the node through the canvas's revision feed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { gate, kFakeTextProfile, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness } from "./harness.mjs";
import { openPanel, optionTexts } from "./board_view.mjs";
import { refusedPort } from "./refused_port.mjs";

let fake;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeProvider(png(64, 64));
  await saveFakeChannel(harness, fake, [
    {
      model: "fake-image",
      displayName: "Fake Image",
      capability: "image",
      capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"], default: "16:9" }, maxOutputs: 1 } },
      pricing: "0.1 元 / 张",
    },
    kFakeTextProfile,
  ]);
});
after(() => fake?.close());

async function createCanvas(id, nodes) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes, connections: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const panel = (page) => page.getByRole("region", { name: "生成面板" });
const queue = (page) => page.getByRole("region", { name: "任务队列" });

async function openNode(page, canvas, id) {
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  await node(page, id).locator(".zx-node-title").click();
  await panel(page).waitFor();
}

async function canvasTasks(canvas) {
  const r = await shared.harness.api("GET", `/tasks?projectId=${canvas}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data;
}

async function naturalWidth(locator) {
  return locator.evaluate(async (img) => {
    await img.decode();
    return img.naturalWidth;
  });
}

test("an image node's generation is followed in the queue and its result stays in the node", async () => {
  await createCanvas("gen1", [{ id: "n1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: {} }]);
  const page = await newPage(shared.browser, shared.harness);
  await recordStagesOnLoad(page);
  await openNode(page, "gen1", "n1");

  // Only the image model, with the fields its capability offers and its price.
  const model = panel(page).getByLabel("模型");
  assert.deepEqual(await optionTexts(model), ["Fake Image · Fake"]);
  await model.selectOption({ label: "Fake Image · Fake" });
  assert.equal(await panel(page).getByLabel("尺寸").count(), 0);
  assert.equal(await panel(page).getByLabel("数量").count(), 0);
  await panel(page).getByTestId("price").getByText("价格：0.1 元 / 张").waitFor();
  await panel(page).getByLabel("比例").selectOption("1:1");
  await panel(page).getByLabel("提示词").fill("一只红狐狸");

  const held = gate();
  fake.state.imageMode = "link";
  fake.state.imageGate = held;
  // Two quick clicks are one request and one task.
  await panel(page).getByRole("button", { name: "生成" }).dblclick();
  // The node shows its task; the queue beside the board lists it.
  await openPanel(page, "任务队列");
  const row = queue(page).locator(".zx-task");
  await row.getByTestId("task-status").getByText("生成中").waitFor({ timeout: 60000 });
  held.open();
  const img = node(page, "n1").locator("img");
  await img.waitFor({ timeout: 60000 });
  assert.equal(await naturalWidth(img), 64);

  const listed = await canvasTasks("gen1");
  assert.equal(listed.length, 1, JSON.stringify(listed));
  assert.equal(fake.count("/v1/images/generations"), 1);
  const sent = JSON.parse(fake.state.requests.find((r) => r.path === "/v1/images/generations").body);
  assert.equal(sent.model, "fake-image");
  // The ratio chosen, as the channel's image size (the default 16:9 is not).
  assert.equal(sent.size, "1024x1024");
  // The panel ends on the stage the task view gives, after the admission's
  // and the worker's own.
  const done = (await shared.harness.api("GET", `/tasks/${listed[0].id}`)).body.data;
  await row.getByTestId("task-stage").getByText(done.stage, { exact: true }).waitFor();
  const stages = await page.evaluate(() => window.zxStages);
  assert.equal(stages[0], "等待队列调度", JSON.stringify(stages));
  assert.equal(stages.at(-1), done.stage, JSON.stringify(stages));
  assert.ok(stages.length >= 3, `no running stage between: ${JSON.stringify(stages)}`);
  assert.equal(done.status, "succeeded");

  await page.reload();
  await node(page, "n1").locator("img").waitFor();
  assert.equal(await naturalWidth(node(page, "n1").locator("img")), 64);
  const assets = (await shared.harness.api("GET", "/assets")).body.data.assets.filter((a) => a.id.startsWith("generation_"));
  assert.equal(assets.length, 1, JSON.stringify(assets));
  await page.goto(`${shared.harness.url}/library`);
  await page.locator(`.zx-asset-card[data-asset-id="${assets[0].id}"] img`).waitFor();
  assert.equal(await page.locator(`.zx-asset-card[data-asset-id="${assets[0].id}"]`).count(), 1);
});

// The recorder is installed before the page's own scripts run, so the
// first stage (the admission's answer) is not missed.
async function recordStagesOnLoad(page) {
  await page.addInitScript(() => {
    window.zxStages = [];
    const seen = () => {
      const text = document.querySelector('[data-testid="task-stage"]')?.textContent ?? "";
      if (text && window.zxStages.at(-1) !== text) window.zxStages.push(text);
    };
    document.addEventListener("DOMContentLoaded", () =>
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true }),
    );
  });
}

test("a text node's generation streams into the panel and ends once in the node", async () => {
  await createCanvas("gen2", [{ id: "t1", type: "text", title: "旁白", position: { x: 40, y: 40 }, metadata: { content: "" } }]);
  const page = await newPage(shared.browser, shared.harness);
  await openNode(page, "gen2", "t1");
  const model = panel(page).getByLabel("模型");
  assert.deepEqual(await optionTexts(model), ["Fake Text · Fake"]);
  // A text model takes the prompt alone, and this one has no price.
  for (const field of ["比例", "尺寸", "数量"]) assert.equal(await panel(page).getByLabel(field).count(), 0, field);
  assert.equal(await panel(page).getByTestId("price").count(), 0);
  await panel(page).getByLabel("提示词").fill("写一段旁白");

  const gates = [gate(), gate(), gate()];
  fake.state.textGates = gates;
  // The first stream ends after the first piece, as a dropped connection
  // does; the page opens it again after the last piece it saw and shows
  // each piece once. Later streams reach the backend as they are.
  const streams = [];
  await page.route("**/text-events*", async (route) => {
    streams.push((await route.request().allHeaders())["last-event-id"] ?? "");
    if (streams.length > 1) return route.continue();
    const [task] = await canvasTasks("gen2");
    let first;
    for (const until = Date.now() + 60000; !first; ) {
      const read = await shared.harness.api("GET", `/tasks/${task.id}/text-deltas`);
      first = read.body.data?.deltas?.[0];
      assert.ok(first || Date.now() < until, JSON.stringify(read.body));
      if (!first) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const event = { sequence: first.sequence, content: first.content };
    await route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
      body: `: connected\n\nretry: 200\n\nid: ${first.sequence}\nevent: delta\ndata: ${JSON.stringify(event)}\n\n`,
    });
  });
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The node shows its task; the queue beside the board lists it.
  await openPanel(page, "任务队列");
  const text = queue(page).getByTestId("task-text");
  let want = "";
  for (let i = 0; i < gates.length; i++) {
    gates[i].open();
    want += fake.state.textChunks[i];
    await page.waitForFunction(
      (w) => document.querySelector('[data-testid="task-text"]')?.textContent === w,
      want,
      { timeout: 60000 },
    );
  }
  assert.ok(streams.length >= 2, `the stream was not opened again: ${JSON.stringify(streams)}`);
  assert.deepEqual(streams.slice(0, 2), ["", "1"]);
  assert.equal(await text.textContent(), "第一段，第二段，第三段。");
  await page.waitForFunction(
    (w) => document.querySelector('.react-flow__node[data-id="t1"] textarea')?.value === w,
    want,
    { timeout: 60000 },
  );
  const stored = (await shared.harness.api("GET", "/zadavu-projects/gen2")).body.data.project;
  assert.equal(stored.nodes.find((n) => n.id === "t1").metadata.content, want);
});

test("a refused image shows the classified failure, and a waiting task can be cancelled", async () => {
  await createCanvas("gen3", [
    { id: "f1", type: "image", title: "失败", position: { x: 40, y: 40 }, metadata: {} },
    { id: "c1", type: "image", title: "取消", position: { x: 40, y: 400 }, metadata: {} },
  ]);
  const page = await newPage(shared.browser, shared.harness);
  await openNode(page, "gen3", "f1");
  await panel(page).getByLabel("提示词").fill("被拒绝的请求");
  fake.state.imageMode = "401";
  const refused = gate();
  fake.state.imageGate = refused;
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The node shows its task; the queue beside the board lists it.
  await openPanel(page, "任务队列");
  const running = queue(page).locator('.zx-task[data-status="running"]');
  await running.getByRole("button", { name: "取消" }).waitFor({ timeout: 60000 });

  // The panel's reads are held while the task fails, so its "取消" is
  // pressed on a task that has already ended: the server's refusal is shown.
  const heldReads = [];
  const reads = (url) => url.pathname.startsWith("/api/tasks");
  await page.route(reads, (route) => (route.request().method() === "GET" ? heldReads.push(route) : route.continue()));
  refused.open();
  const [first] = await canvasTasks("gen3");
  for (const until = Date.now() + 60000; ; ) {
    const view = (await shared.harness.api("GET", `/tasks/${first.id}`)).body.data;
    if (view.status === "failed") break;
    assert.ok(Date.now() < until, JSON.stringify(view));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await running.getByRole("button", { name: "取消" }).click();
  await running.getByRole("alert").getByText("任务当前状态为 failed，无法取消").waitFor();
  // Held reads go on before the handler is removed: an unrouted handler's
  // pending routes fall back on their own, and a second continue throws.
  for (const route of heldReads.splice(0)) await route.continue();
  await page.unroute(reads);

  const failed = queue(page).locator('.zx-task[data-status="failed"]');
  const shown = failed.getByTestId("task-error");
  await shown.waitFor({ timeout: 60000 });
  for (const part of ["模型服务鉴权失败", "请检查 API Key 后重试"]) {
    assert.match(await shown.textContent(), new RegExp(part));
    assert.match(await node(page, "f1").getByTestId("node-task").textContent(), new RegExp(part));
  }
  // The outcome is said in words, never by its code.
  assert.doesNotMatch(await queue(page).textContent(), /task_failed|no_result/);
  assert.ok(!(await page.content()).includes("fake-raw-body"), "the provider's raw body reached the page");

  // A task held before its answer is stopped from the panel.
  const held = gate();
  fake.state.imageMode = "link";
  fake.state.imageGate = held;
  await node(page, "c1").locator(".zx-node-title").click();
  // The panel follows the selected node; on a loaded machine the board may
  // still be redrawing f1's failure when the click lands.
  await page.locator('.react-flow__node.selected[data-id="c1"]').waitFor();
  // The queue stays open over a new selection; the node's form is a switch away.
  await openPanel(page, "生成设置");
  await panel(page).getByLabel("提示词").fill("将被取消");
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The node shows its task; the queue beside the board lists it.
  await openPanel(page, "任务队列");
  // One row not failed: a list of the active tasks read before f1 failed
  // must not show f1 running again beside c1's task.
  const waiting = queue(page).locator('.zx-task:not([data-status="failed"])');
  await waiting.getByRole("button", { name: "取消" }).click({ timeout: 60000 });
  await waiting.getByTestId("task-stage").getByText("任务已取消").waitFor();
  await node(page, "c1").getByTestId("node-task").getByText("任务已取消").waitFor();
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-queue-failed-and-cancelled.png") });
  held.open();
  const tasks = await canvasTasks("gen3");
  assert.deepEqual(tasks.map((t) => t.status).sort(), ["cancelled", "failed"], JSON.stringify(tasks.map((t) => [t.id, t.status, t.stage])));
});

test("a request lost on its way is sent again after a reload with the node's operation, as one task", async () => {
  await createCanvas("gen5", [{ id: "l1", type: "image", title: "丢失", position: { x: 40, y: 40 }, metadata: {} }]);
  const page = await newPage(shared.browser, shared.harness);
  const sent = [];
  await page.route(
    (url) => url.pathname === "/api/tasks",
    async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      sent.push(JSON.parse(route.request().postData()).input.metadata.clientOperationId);
      return sent.length === 1 ? route.abort("connectionreset") : route.continue();
    },
  );
  await openNode(page, "gen5", "l1");
  await panel(page).getByLabel("提示词").fill("第一次没有送到");
  fake.state.imageMode = "link";
  fake.state.imageGate = null;
  await panel(page).getByRole("button", { name: "生成" }).click();
  await panel(page).getByRole("alert").getByText("无法连接本机服务，请稍后重试").waitFor();
  const stored = (await shared.harness.api("GET", "/zadavu-projects/gen5")).body.data.project.nodes[0].metadata;
  assert.equal(stored.status, "generating");
  assert.equal(stored.clientOperationId, sent[0]);
  assert.equal((await canvasTasks("gen5")).length, 0);

  await page.reload();
  await node(page, "l1").locator(".zx-node-title").click();
  // The prompt was saved with the node.
  assert.equal(await panel(page).getByLabel("提示词").inputValue(), "第一次没有送到");
  await panel(page).getByRole("button", { name: "生成" }).click();
  const img = node(page, "l1").locator("img");
  await img.waitFor({ timeout: 60000 });
  assert.equal(await naturalWidth(img), 64);
  assert.deepEqual(sent, [sent[0], sent[0]]);
  assert.equal((await canvasTasks("gen5")).length, 1);
});

test("a result bound while another node's task is being linked does not keep that node from its result", async () => {
  await createCanvas("gen6", [
    { id: "a1", type: "image", title: "甲", position: { x: 40, y: 40 }, metadata: {} },
    { id: "b1", type: "image", title: "乙", position: { x: 40, y: 400 }, metadata: {} },
  ]);
  const page = await newPage(shared.browser, shared.harness);
  await openNode(page, "gen6", "a1");
  await panel(page).getByLabel("提示词").fill("甲的图");
  const held = gate();
  fake.state.imageMode = "link";
  fake.state.imageGate = held;
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The node shows its task; the queue beside the board lists it.
  await openPanel(page, "任务队列");
  await queue(page).locator(".zx-task").first().waitFor();

  // B's request is answered only once A's result is in the stored canvas,
  // so B's link is saved over a revision the page has not read.
  const storedMeta = async (nodeId) =>
    (await shared.harness.api("GET", "/zadavu-projects/gen6")).body.data.project.nodes.find((n) => n.id === nodeId).metadata;
  await page.route(
    (url) => url.pathname === "/api/tasks",
    async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      held.open();
      for (const until = Date.now() + 60000; !(await storedMeta("a1")).storageKey; ) {
        assert.ok(Date.now() < until, "A's result was not bound");
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return route.continue();
    },
  );
  await node(page, "b1").locator(".zx-node-title").click();
  await page.locator('.react-flow__node.selected[data-id="b1"]').waitFor();
  await openPanel(page, "生成设置");
  await panel(page).getByLabel("提示词").fill("乙的图");
  await panel(page).getByRole("button", { name: "生成" }).click();
  for (const id of ["a1", "b1"]) {
    const img = node(page, id).locator("img");
    await img.waitFor({ timeout: 60000 });
    assert.equal(await naturalWidth(img), 64, id);
  }
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal((await canvasTasks("gen6")).length, 2);
});

// An image request that reached the provider is not sent again by a retry
// (it may have made an image that was paid for), and an auth failure would
// fail again with the same key; a text request the provider turned away
// while overloaded is one a user may try again.
test("retry after the provider recovers re-queues the failed task and the node gets the text", async () => {
  await createCanvas("gen4", [{ id: "r1", type: "text", title: "重试", position: { x: 40, y: 40 }, metadata: { content: "" } }]);
  const page = await newPage(shared.browser, shared.harness);
  await openNode(page, "gen4", "r1");
  await panel(page).getByLabel("提示词").fill("先失败后成功");
  fake.state.textGates = [];
  fake.state.textMode = "503";
  const sentBefore = fake.count("/v1/chat/completions");
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The node shows its task; the queue beside the board lists it.
  await openPanel(page, "任务队列");
  const row = queue(page).locator(".zx-task");
  await row.getByTestId("task-error").waitFor({ timeout: 60000 });
  assert.ok(!(await page.content()).includes("fake-raw-body"), "the provider's raw body reached the page");
  fake.state.textMode = "stream";
  // What the page offers follows the task's outcome: the same task again
  // where a new generation is allowed outright, else the node's new
  // generation after the confirmation.
  const failedTask = (await canvasTasks("gen4"))[0];
  const direct = failedTask.outcome?.regenerate === "allowed";
  if (direct) {
    await row.getByRole("button", { name: "重试" }).click();
  } else {
    assert.equal(await row.getByRole("button", { name: "重试" }).count(), 0);
    await node(page, "r1").getByRole("button", { name: "重新生成" }).click();
    await panel(page).getByRole("button", { name: "重新生成" }).click();
    await panel(page).getByRole("button", { name: "确认重新生成" }).click();
  }
  const want = fake.state.textChunks.join("");
  await page.waitForFunction(
    (w) => document.querySelector('.react-flow__node[data-id="r1"] textarea')?.value === w,
    want,
    { timeout: 60000 },
  );
  const tasks = await canvasTasks("gen4");
  assert.deepEqual(tasks.map((t) => t.status).sort(), direct ? ["succeeded"] : ["failed", "succeeded"]);
  assert.equal(fake.count("/v1/chat/completions") - sentBefore, 2);
});

// A count of two on a model that makes up to two: the price line says what
// two cost, one request asks for both, and both pictures reach the library
// and the canvas (the node the first, a node of its own beside it the
// second).
test("a count of two makes two pictures, in the node and beside it, and the price line says what two cost", async () => {
  const profiles = [
    {
      model: "fake-image",
      displayName: "Fake Image",
      capability: "image",
      capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"], default: "16:9" }, maxOutputs: 1 } },
      pricing: "0.1 元 / 张",
    },
    kFakeTextProfile,
  ];
  const two = {
    model: "fake-image-2",
    displayName: "Fake Image Two",
    capability: "image",
    capabilityConfig: { version: 1, image: { size: { parameter: "none" }, maxOutputs: 2 } },
    pricing: { mode: "per_request", per_request_cny: 0.25 },
  };
  await saveFakeChannel(shared.harness, fake, [...profiles, two]);
  try {
    await createCanvas("gen-count", [{ id: "n1", type: "image", title: "双狐", position: { x: 40, y: 40 }, metadata: {} }]);
    const page = await newPage(shared.browser, shared.harness);
    await openNode(page, "gen-count", "n1");
    await panel(page).getByLabel("模型").selectOption({ label: "Fake Image Two · Fake" });
    await panel(page).getByTestId("price").getByText("价格：0.25 元 / 张", { exact: true }).waitFor();
    await panel(page).getByLabel("数量").fill("2");
    await panel(page).getByTestId("price").getByText("价格：0.25 元 / 张，2 张共 0.5 元", { exact: true }).waitFor();
    await panel(page).getByLabel("提示词").fill("两只红狐狸");
    const sentBefore = fake.count("/v1/images/generations");
    await panel(page).getByRole("button", { name: "生成" }).click();
    await node(page, "n1").locator("img").waitFor({ timeout: 60000 });
    const [task] = await canvasTasks("gen-count");
    const second = node(page, `image-output-${task.id}-1`);
    await second.locator("img").waitFor({ timeout: 60000 });
    assert.equal(fake.count("/v1/images/generations") - sentBefore, 1, "one request for both pictures");
    const sent = JSON.parse(fake.state.requests.filter((r) => r.path === "/v1/images/generations").at(-1).body);
    assert.equal(sent.n, 2);
    // Each picture is an asset of its own, named by the task and its index.
    const ids = [0, 1].map((i) => "generation_" + createHash("sha256").update(`materialize:${task.id}:${i}`).digest("hex"));
    const listed = (await shared.harness.api("GET", "/assets")).body.data.assets.map((a) => a.id);
    for (const id of ids) assert.ok(listed.includes(id), `${id} is not in the library: ${JSON.stringify(listed)}`);
    await page.goto(`${shared.harness.url}/library`);
    for (const id of ids) await page.locator(`.zx-asset-card[data-asset-id="${id}"] img`).waitFor();
    await page.close();
  } finally {
    await saveFakeChannel(shared.harness, fake, profiles);
  }
});

// A plain-HTTP provider that refused the connection: the request never
// left. The node and the queue say it was not sent and nothing of a result
// the provider lost, and "重试" runs it once the provider is up.
test("an image refused by a plain-HTTP provider says it was not sent and its retry runs once the provider is up", async () => {
  // Held refusing until the provider comes up on its port.
  const gone = await refusedPort();
  const profiles = [
    {
      model: "fake-image",
      displayName: "Fake Image",
      capability: "image",
      capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"], default: "16:9" }, maxOutputs: 1 } },
      pricing: "0.1 元 / 张",
    },
    kFakeTextProfile,
  ];
  await saveFakeChannel(shared.harness, { url: `http://127.0.0.1:${gone.port}/v1` }, profiles);
  let up;
  try {
    await createCanvas("gen-refused", [{ id: "r1", type: "image", title: "拒绝", position: { x: 40, y: 40 }, metadata: {} }]);
    const page = await newPage(shared.browser, shared.harness);
    await openNode(page, "gen-refused", "r1");
    await panel(page).getByLabel("提示词").fill("拒绝连接的镜头");
    await panel(page).getByRole("button", { name: "生成" }).click();
    // The node shows its task; the queue beside the board lists it.
    await openPanel(page, "任务队列");
    const failed = queue(page).locator('.zx-task[data-status="failed"]');
    await failed.getByTestId("task-error").getByText(/未能连接服务，本次请求尚未提交/).waitFor({ timeout: 60000 });
    await node(page, "r1").getByTestId("node-task").getByText(/未能连接服务，本次请求尚未提交/).waitFor();
    for (const text of [await queue(page).textContent(), await node(page, "r1").textContent()]) {
      assert.doesNotMatch(text, /服务商没有找到这次请求的结果|联系支持|结果尚未确认/);
    }

    await gone.release();
    up = await startFakeProvider(png(64, 64), gone.port);
    await failed.getByRole("button", { name: "重试" }).click();
    await node(page, "r1").locator("img").waitFor({ timeout: 60000 });
    assert.equal(up.count("/v1/images/generations"), 1);
    const [task] = await canvasTasks("gen-refused");
    assert.equal(task.status, "succeeded", JSON.stringify(task));
    await page.close();
  } finally {
    await saveFakeChannel(shared.harness, fake, profiles);
    await gone.release();
    await up?.close();
  }
});

// Images that never left over https, whatever stopped them: a refused
// connection, a TLS handshake the provider broke off, a name that does not
// resolve. After the failed image recovery has looked at each, the node
// and the queue still say only that it was not sent, nothing of a result
// the provider lost or may yet return, and "重试" is offered.
test("images that never left over https say only that they were not sent, also after the recovery looks", async () => {
  const gone = await refusedPort();
  // Answers a TLS client hello with plain text and hangs up.
  const broken = createNetServer((socket) => {
    socket.once("data", () => socket.end("HTTP/1.1 400 Bad Request\r\n\r\n"));
    socket.on("error", () => {});
  });
  await new Promise((resolve) => broken.listen(0, "127.0.0.1", resolve));
  const cases = [
    { what: "refused", base: `https://127.0.0.1:${gone.port}/v1` },
    { what: "handshake", base: `https://127.0.0.1:${broken.address().port}/v1` },
    { what: "unresolvable", base: "https://no-such-provider.invalid/v1" },
  ];
  const profiles = [
    {
      model: "fake-image",
      displayName: "Fake Image",
      capability: "image",
      capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"], default: "16:9" }, maxOutputs: 1 } },
      pricing: "0.1 元 / 张",
    },
    kFakeTextProfile,
  ];
  const db = execFileSync("find", [shared.harness.dataDir, "-name", "vexilane.db"], { encoding: "utf8" }).trim();
  const recovered = (id) =>
    execFileSync("sqlite3", ["-readonly", "-cmd", ".timeout 5000", db, `SELECT COALESCE(recovery_outcome, '') FROM tasks WHERE id = '${id}'`], { encoding: "utf8" }).trim();
  try {
    for (const [i, c] of cases.entries()) {
      await saveFakeChannel(shared.harness, { url: c.base }, profiles);
      const canvas = `gen-unsent-${i}`;
      await createCanvas(canvas, [{ id: "u1", type: "image", title: "未发出", position: { x: 40, y: 40 }, metadata: {} }]);
      let page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
      await openNode(page, canvas, "u1");
      await panel(page).getByLabel("提示词").fill(`没有发出的镜头 ${c.what}`);
      await panel(page).getByRole("button", { name: "生成" }).click();
      await openPanel(page, "任务队列");
      await queue(page).locator('.zx-task[data-status="failed"]').waitFor({ timeout: 60000 });
      const [task] = await canvasTasks(canvas);
      assert.equal(task.stage, "请求尚未提交", `${c.what}: ${JSON.stringify(task)}`);
      // The recovery's look, then what a fresh page is told.
      for (const until = Date.now() + 60000; recovered(task.id) === ""; ) {
        assert.ok(Date.now() < until, `${c.what}: the recovery never looked`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      await page.context().close();
      page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
      await openNode(page, canvas, "u1");
      await openPanel(page, "任务队列");
      const failed = queue(page).locator(`.zx-task[data-task-id="${task.id}"]`);
      await failed.getByTestId("task-error").waitFor({ timeout: 60000 });
      const said = node(page, "u1").getByTestId("node-task");
      await said.waitFor();
      for (const text of [await failed.textContent(), await node(page, "u1").textContent()]) {
        assert.match(text, /尚未提交|域名解析失败/, c.what);
        assert.doesNotMatch(text, /服务商没有找到|服务商不会再返回|可能仍会返回|结果尚未确认|联系支持|已发给服务商|可能再次计费/, c.what);
      }
      await failed.getByRole("button", { name: "重试" }).waitFor();
      const read = (await shared.harness.api("GET", `/tasks/${task.id}`)).body.data;
      assert.deepEqual([read.outcome?.regenerate, read.outcome?.reason], ["allowed", "task_failed"], c.what);
      await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), `image-unsent-${c.what}.png`) });
      await page.context().close();
    }
  } finally {
    await saveFakeChannel(shared.harness, fake, profiles);
    await new Promise((resolve) => broken.close(resolve));
    await gone.release();
  }
});

// A result link that answers a web page where the picture was due, twice
// (the delivery tries once more after its back-off): the task says what
// came back, by its type, in its view and in the queue.
test("a result link that answers a web page says the type it answered", async () => {
  await createCanvas("gen-page", [{ id: "p1", type: "image", title: "网页", position: { x: 40, y: 40 }, metadata: {} }]);
  const page = await newPage(shared.browser, shared.harness);
  await openNode(page, "gen-page", "p1");
  await panel(page).getByLabel("提示词").fill("登录页代替了图片");
  fake.state.imageMode = "page";
  fake.state.imageGate = null;
  try {
    await panel(page).getByRole("button", { name: "生成" }).click();
    let view;
    for (const until = Date.now() + 150000; ; ) {
      const [task] = await canvasTasks("gen-page");
      view = task && (await shared.harness.api("GET", `/tasks/${task.id}`)).body.data;
      if (view?.resultState === "FAILED_PERMANENT") break;
      assert.ok(Date.now() < until, JSON.stringify(view));
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
    assert.equal(view.stage, "图片结果无效：text/html", JSON.stringify(view));
    // Read again, the queue says it too.
    await page.reload();
    await page.getByRole("button", { name: "任务队列" }).click();
    await queue(page).getByTestId("task-stage").getByText("图片结果无效：text/html", { exact: true }).waitFor({ timeout: 30000 });
    assert.doesNotMatch(await queue(page).textContent(), /结果链接返回的是网页或文本/);
    await page.close();
  } finally {
    fake.state.imageMode = "link";
  }
});
