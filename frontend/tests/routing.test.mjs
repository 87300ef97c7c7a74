// Routing in the settings against the real program: a logical image model
// served by two loopback fake channels. Its routes are reordered and the
// first blocked in the page; the next generation from the editor reaches
// the other channel only. A refused edit shows the server's text at the
// field and changes nothing; a stale one keeps the draft.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { kFakeTextProfile, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness } from "./harness.mjs";
import { openPanel } from "./board_view.mjs";

const kImageProfile = {
  model: "fake-image",
  displayName: "Fake Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"], default: "16:9" }, maxOutputs: 1 } },
};

const channel = (id, name, fake, profile = kImageProfile) => ({
  id,
  name,
  baseUrl: fake.url,
  apiKey: `sk-${id}`,
  apiFormat: "openai",
  models: [profile.model],
  modelProfiles: [profile],
});

let fakeA;
let fakeB;
// The text model's two channels: C turns the key away, D serves.
let fakeC;
let fakeD;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fakeA = await startFakeProvider(png(64, 64));
  fakeB = await startFakeProvider(png(32, 32));
  fakeC = await startFakeProvider(png(8, 8));
  fakeD = await startFakeProvider(png(8, 8));
  fakeC.state.textMode = "401";
  const read = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: read.body.data.revision,
    config: {
      channels: [
        channel("fake-a", "Fake A", fakeA),
        channel("fake-b", "Fake B", fakeB),
        channel("fake-c", "Fake C", fakeC, kFakeTextProfile),
        channel("fake-d", "Fake D", fakeD, kFakeTextProfile),
      ],
      logicalModels: [
        {
          id: "lm-shot",
          name: "镜头图",
          capability: "image",
          routes: [
            { channelId: "fake-a", model: "fake-image", priority: 2, weight: 1 },
            { channelId: "fake-b", model: "fake-image", priority: 1, weight: 1 },
          ],
        },
        {
          id: "lm-words",
          name: "旁白文字",
          capability: "text",
          routes: [
            { channelId: "fake-c", model: "fake-text", priority: 2, weight: 1 },
            { channelId: "fake-d", model: "fake-text", priority: 1, weight: 1 },
          ],
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
});
after(async () => {
  for (const fake of [fakeA, fakeB, fakeC, fakeD]) await fake?.close();
});

const card = (page) => page.getByRole("group", { name: "逻辑模型 镜头图" });
const effect = (page) => card(page).getByTestId("route-effect");
const routeRow = (page, id) => card(page).locator(`tr[data-route="${id}/fake-image"]`);

async function storedRoutes() {
  const r = await shared.harness.api("GET", "/workspace/model-config");
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const m = r.body.data.config.logicalModels.find((x) => x.id === "lm-shot");
  return { revision: r.body.data.revision, routes: m.routes };
}

async function openRouting(page) {
  await page.goto(`${shared.harness.url}/settings`);
  await card(page).waitFor();
}

test("reordered and blocked routes decide which channel serves the next generation", async () => {
  const page = await newPage(shared.browser, shared.harness);
  // While the router's health is on its way, a route's health is not
  // guessed; once read, the first route is healthy.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/workspace/model-config/routes", async (route) => {
    await held;
    await route.fallback();
  });
  await openRouting(page);
  await effect(page).getByText("这个模型首先由 Fake A · fake-image 提供").waitFor();
  assert.equal(await routeRow(page, "fake-a").getByTestId("route-health").textContent(), "读取中…");
  release();
  await routeRow(page, "fake-a").getByTestId("route-health").getByText("正常", { exact: true }).waitFor();

  // Fake B moved up: it is first, with Fake A's priority.
  await card(page).getByRole("button", { name: "上移 Fake B · fake-image" }).click();
  assert.deepEqual(await card(page).locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.route)), [
    "fake-b/fake-image",
    "fake-a/fake-image",
  ]);
  await card(page).getByRole("button", { name: "保存路由" }).click();
  await effect(page).getByText("这个模型首先由 Fake B · fake-image 提供").waitFor();
  let stored = await storedRoutes();
  assert.deepEqual(
    stored.routes.map((r) => [r.channelId, r.priority, r.enabled]),
    [
      ["fake-b", 2, true],
      ["fake-a", 1, true],
    ],
  );

  // The first one blocked: Fake A serves.
  await card(page).getByRole("button", { name: "屏蔽 Fake B · fake-image" }).click();
  await card(page).getByRole("button", { name: "保存路由" }).click();
  await effect(page).getByText("这个模型首先由 Fake A · fake-image 提供").waitFor();
  await routeRow(page, "fake-b").getByTestId("route-health").getByText("已屏蔽").waitFor();
  stored = await storedRoutes();
  assert.equal(stored.routes.find((r) => r.channelId === "fake-b").enabled, false);
  // What the page shows survives a reload.
  await page.reload();
  await effect(page).getByText("这个模型首先由 Fake A · fake-image 提供").waitFor();
  const shot = join(mkdtempSync(join(tmpdir(), "zx-routing-")), "routing.png");
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);

  // The next generation, from an image node with the logical model.
  const canvas = "route1";
  const put = await shared.harness.api("PUT", `/zadavu-projects/${canvas}`, {
    project: { id: canvas, revision: 0, title: canvas, nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: {} }], connections: [] },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  const node = page.locator('.react-flow__node[data-id="n1"]');
  await node.locator(".zx-node-title").click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.getByLabel("模型").selectOption({ label: "镜头图" });
  // The form is that of the route serving first.
  await panel.getByLabel("比例").selectOption("1:1");
  await panel.getByLabel("提示词").fill("一只红狐狸");
  await panel.getByRole("button", { name: "生成" }).click();
  await node.locator("img").waitFor({ timeout: 60000 });
  assert.equal(fakeA.count("/v1/images/generations"), 1);
  assert.equal(fakeB.count("/v1/images/generations"), 0);
  const sent = fakeA.state.requests.find((r) => r.path === "/v1/images/generations");
  assert.equal(JSON.parse(sent.body).model, "fake-image");
  assert.equal(JSON.parse(sent.body).size, "1024x1024");
  assert.equal(sent.authorization, "Bearer sk-fake-a");
  const tasks = (await shared.harness.api("GET", `/tasks?projectId=${canvas}`)).body.data;
  assert.equal(tasks.length, 1, JSON.stringify(tasks));
  // Routed under the logical model, to the channel that served it.
  assert.equal(tasks[0].model, "lm-shot", JSON.stringify(tasks[0]));
  assert.equal(tasks[0].status, "succeeded", JSON.stringify(tasks[0]));
  await page.context().close();
});

test("a route's health that cannot be read is said to be unknown, and a blocked route still shows its block", async () => {
  // Dark, at the smallest window the page is made for.
  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/workspace/model-config/routes", async (route) => {
    await held;
    await route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ code: 500, reason: "internal", msg: "线路状态暂时读不出" }) });
  });
  await openRouting(page);
  const health = (id) => routeRow(page, id).getByTestId("route-health");
  await health("fake-a").getByText("读取中…", { exact: true }).waitFor();
  const dir = mkdtempSync(join(tmpdir(), "zx-routing-"));
  await card(page).screenshot({ path: join(dir, "health-reading-dark.png") });
  release();
  await page.getByText("线路状态读取失败：线路状态暂时读不出").waitFor();
  // A block is the user's own setting: it is known without the router.
  for (const r of (await storedRoutes()).routes) {
    assert.equal(await health(r.channelId).textContent(), r.enabled === false ? "已屏蔽" : "状态未知", r.channelId);
  }
  await page.screenshot({ path: join(dir, "health-unknown-dark.png") });
  console.log(`screenshots: ${dir}`);
  await page.context().close();
});

test("a refused edit shows the server's text at the field and changes nothing; a stale one keeps the draft", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await openRouting(page);
  const before = await storedRoutes();
  const weight = card(page).getByLabel("Fake A · fake-image 的权重");
  await weight.fill("20000");
  await card(page).getByRole("button", { name: "保存路由" }).click();
  const note = routeRow(page, "fake-a").getByRole("alert");
  await note.getByText("权重必须是 0 到 10000 之间的整数").waitFor();
  assert.equal(await weight.inputValue(), "20000");
  const after = await storedRoutes();
  assert.deepEqual(after, before);

  // Another window saved in between: the conflict text, the draft kept.
  await weight.fill("3");
  const other = await shared.harness.api("PUT", "/workspace/model-config", {
    expectedRevision: after.revision,
    config: { ...(await shared.harness.api("GET", "/workspace/model-config")).body.data.config, routingTestNote: "another window" },
  });
  assert.equal(other.status, 200, JSON.stringify(other.body));
  await card(page).getByRole("button", { name: "保存路由" }).click();
  await card(page).page().getByText("本地模型配置已被其他写入更新").first().waitFor();
  assert.equal(await weight.inputValue(), "3");
  // Saved again over the other write, it takes.
  await card(page).getByRole("button", { name: "保存路由" }).click();
  await card(page).page().getByText("路由已保存").waitFor();
  const saved = await storedRoutes();
  assert.equal(saved.routes.find((r) => r.channelId === "fake-a").weight, 3);
  await page.context().close();
});

test("a route the provider turns away hands the generation to the next one, and its block shows as its health", async () => {
  const canvas = "route2";
  const put = await shared.harness.api("PUT", `/zadavu-projects/${canvas}`, {
    project: { id: canvas, revision: 0, title: canvas, nodes: [{ id: "t1", type: "text", title: "旁白", position: { x: 40, y: 40 }, metadata: { content: "" } }], connections: [] },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  const node = page.locator('.react-flow__node[data-id="t1"]');
  await node.locator(".zx-node-title").click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.getByLabel("模型").selectOption({ label: "旁白文字" });
  await panel.getByLabel("提示词").fill("写一段旁白");
  await panel.getByRole("button", { name: "生成" }).click();
  const want = fakeD.state.textChunks.join("");
  await page.waitForFunction(
    (w) => document.querySelector('.react-flow__node[data-id="t1"] textarea')?.value === w,
    want,
    { timeout: 60000 },
  );
  assert.equal(fakeC.count("/v1/chat/completions"), 1);
  assert.equal(fakeD.count("/v1/chat/completions"), 1);
  assert.equal(fakeD.state.requests.find((r) => r.path === "/v1/chat/completions").authorization, "Bearer sk-fake-d");

  // The refused channel is kept out for a while: its health says so, and
  // the model is served first by the other one meanwhile.
  await page.goto(`${shared.harness.url}/settings`);
  const words = page.getByRole("group", { name: "逻辑模型 旁白文字" });
  await words.locator('tr[data-route="fake-c/fake-text"]').getByTestId("route-health").getByText(/^暂停至 .*（渠道请求失败）$/).waitFor();
  await words.getByTestId("route-effect").getByText("这个模型首先由 Fake D · fake-text 提供").waitFor();
  const shot = join(mkdtempSync(join(tmpdir(), "zx-routing-")), "failover.png");
  await words.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
  await page.context().close();
});

test("a logical model added in the page starts with a route of its kind; a nameless one is refused at its name", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await openRouting(page);
  await page.getByRole("button", { name: "添加逻辑模型" }).click();
  const form = page.getByRole("form", { name: "新逻辑模型" });
  await form.getByRole("button", { name: "添加" }).click();
  await form.getByRole("alert").getByText("请填写逻辑模型名称").waitFor();
  const before = await shared.harness.api("GET", "/workspace/model-config");
  assert.equal(before.body.data.config.logicalModels.length, 2);

  await form.getByLabel("名称").fill("分镜图");
  await form.getByLabel("类型").selectOption("image");
  await form.getByRole("button", { name: "添加" }).click();
  const added = page.getByRole("group", { name: "逻辑模型 分镜图" });
  await added.getByTestId("route-effect").getByText("这个模型首先由 Fake A · fake-image 提供").waitFor();
  const after = (await shared.harness.api("GET", "/workspace/model-config")).body.data.config.logicalModels;
  assert.equal(after.length, 3);
  assert.deepEqual(after[2].routes.map((r) => r.channelId), ["fake-a"]);
  await page.context().close();
});

test("an overloaded route's task is not sent again elsewhere, and its new generation is routed past the blocked channel", async () => {
  const canvas = "route3";
  const put = await shared.harness.api("PUT", `/zadavu-projects/${canvas}`, {
    project: { id: canvas, revision: 0, title: canvas, nodes: [{ id: "r1", type: "text", title: "重试", position: { x: 40, y: 40 }, metadata: { content: "" } }], connections: [] },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  const node = page.locator('.react-flow__node[data-id="r1"]');
  await node.locator(".zx-node-title").click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.getByLabel("模型").selectOption({ label: "旁白文字" });
  await panel.getByLabel("提示词").fill("先失败后成功");
  // Fake C is still kept out after its refusal; Fake D is overloaded once.
  const sentC = fakeC.count("/v1/chat/completions");
  const sentD = fakeD.count("/v1/chat/completions");
  fakeD.state.textMode = "503";
  await panel.getByRole("button", { name: "生成" }).click();
  await openPanel(page, "任务队列");
  const row = page.getByRole("region", { name: "任务队列" }).locator(".zx-task");
  await row.getByTestId("task-error").waitFor({ timeout: 60000 });
  fakeD.state.textMode = "stream";
  // The provider may have the job: no other route was tried, and a new
  // generation is the user's call.
  assert.equal(fakeD.count("/v1/chat/completions") - sentD, 1);
  const [failed] = (await shared.harness.api("GET", `/tasks?projectId=${canvas}`)).body.data;
  assert.equal(failed.outcome?.regenerate, "confirm", JSON.stringify(failed));
  await node.getByRole("button", { name: "重新生成" }).click();
  await panel.getByRole("button", { name: "重新生成" }).click();
  await panel.getByRole("button", { name: "确认重新生成" }).click();
  const want = fakeD.state.textChunks.join("");
  await page.waitForFunction(
    (w) => document.querySelector('.react-flow__node[data-id="r1"] textarea')?.value === w,
    want,
    { timeout: 60000 },
  );
  const tasks = (await shared.harness.api("GET", `/tasks?projectId=${canvas}`)).body.data;
  assert.deepEqual(tasks.map((t) => t.status).sort(), ["failed", "succeeded"]);
  assert.equal(fakeC.count("/v1/chat/completions") - sentC, 0);
  assert.equal(fakeD.count("/v1/chat/completions") - sentD, 2);
  assert.equal(fakeD.state.requests.filter((r) => r.path === "/v1/chat/completions").at(-1).authorization, "Bearer sk-fake-d");
  await page.context().close();
});
