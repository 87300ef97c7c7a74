// The page as a first-time user meets it, against the real program and a
// fake OpenAI-style provider on loopback: a channel set up in settings
// whose picked model brings its sizes and price, an image node made from
// nothing that a generation fills, a model's capability document edited
// (and refused) in settings, and the words a cancelled task leaves.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { gate, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness } from "./harness.mjs";
import { addFromPalette, openPanel, optionTexts } from "./board_view.mjs";

let fake;
const shared = sharedHarness({ before, after }, async () => {
  fake = await startFakeProvider(png(64, 64));
  fake.state.models = [
    // A model the provider lists with its kind and its price.
    { id: "gpt-image-1", model_type: "image", pricing: { mode: "per_request", per_request_cny: 0.2 } },
    // One listed with nothing: the page has to ask what it is.
    "fake-text",
    // One left without a kind.
    "mystery-model",
  ];
});
after(() => fake?.close());

const channelForm = (page) => page.getByRole("form", { name: "渠道设置" });
const panel = (page) => page.getByRole("region", { name: "生成面板" });
const queue = (page) => page.getByRole("region", { name: "任务队列" });

async function storedChannel(name) {
  const r = await shared.harness.api("GET", "/workspace/model-config");
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return { channel: r.body.data.config.channels.find((c) => c.name === name), revision: r.body.data.revision };
}

const profileOf = (channel, model) => channel.modelProfiles.find((p) => p.model === model);

// What a person reads of the page, codes being no words of it.
const kCode = /\b(result_ready|task_failed|input_rejected|image_recovery_pending|cancelled_result_unconfirmed|submission_unknown)\b/;

async function boxes(page) {
  return page.locator(".react-flow__node").evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      return { id: el.dataset.id, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }),
  );
}

function assertInsideAndApart(list, view) {
  for (const b of list) {
    assert.ok(b.left >= view.left && b.right <= view.right && b.top >= view.top && b.bottom <= view.bottom, `${b.id} is out of view: ${JSON.stringify({ b, view })}`);
  }
  for (let i = 0; i < list.length; i++) {
    for (let j = i + 1; j < list.length; j++) {
      const a = list[i];
      const b = list[j];
      const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      assert.ok(apart, `${a.id} and ${b.id} overlap: ${JSON.stringify([a, b])}`);
    }
  }
}

let canvasId = "";

test("from an empty workspace a picked image model generates into an image node made without an upload", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/providers`);
  await page.getByRole("button", { name: "添加渠道" }).click();
  await channelForm(page).getByLabel("名称").fill("Fake");
  await channelForm(page).getByLabel("接口地址").fill(fake.url);
  await channelForm(page).getByLabel("API Key").fill("sk-first-use");
  await channelForm(page).getByRole("button", { name: "获取模型列表" }).click();
  const catalog = channelForm(page).getByRole("list", { name: "模型列表" });
  await catalog.getByRole("button", { name: "选用 gpt-image-1" }).click();
  // A model listed without its kind is asked for one when it is picked.
  await catalog.getByRole("button", { name: "选用 fake-text" }).click();
  const ask = channelForm(page).getByRole("group", { name: "fake-text 是什么模型" });
  await ask.getByRole("button", { name: "文本" }).click();
  await ask.waitFor({ state: "detached" });
  assert.equal(await channelForm(page).getByLabel("fake-text 的类型").inputValue(), "text");
  await catalog.getByRole("button", { name: "选用 mystery-model" }).click();
  await channelForm(page).getByRole("group", { name: "mystery-model 是什么模型" }).waitFor();

  // The picked image model's settings show the document it will have.
  await channelForm(page).getByRole("button", { name: "设置 gpt-image-1" }).click();
  const doc = channelForm(page).getByLabel("gpt-image-1 的能力配置");
  await page.waitForFunction((el) => el.value.includes('"1:1"'), await doc.elementHandle());
  assert.equal(await channelForm(page).getByLabel("gpt-image-1 的单价").inputValue(), "0.2");

  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });
  await page.getByTestId("saved-notice").getByText("渠道“Fake”已保存").waitFor();

  const { channel } = await storedChannel("Fake");
  const image = profileOf(channel, "gpt-image-1");
  assert.equal(image.capability, "image");
  assert.ok(image.capabilityConfig.image.size.values.includes("1:1"), JSON.stringify(image.capabilityConfig.image.size));
  assert.deepEqual(image.pricing, { mode: "per_request", per_request_cny: 0.2 });
  assert.equal(profileOf(channel, "fake-text").capability, "text");
  assert.ok(profileOf(channel, "fake-text").capabilityConfig.text, JSON.stringify(profileOf(channel, "fake-text")));
  assert.equal(profileOf(channel, "mystery-model").capability, undefined);

  // A canvas, and an image node with nothing in it, placed in view and
  // free of the other nodes while the side panels are open.
  await page.goto(`${shared.harness.url}/`);
  await page.getByRole("button", { name: "新建画布" }).click();
  await page.waitForURL(/\/canvas\/[0-9a-f]{32}$/);
  canvasId = page.url().split("/").pop();
  await page.getByRole("button", { name: "任务队列" }).click();
  await page.getByRole("button", { name: "历史版本" }).click();
  for (const what of ["文本", "图片", "文本", "文本"]) {
    const before = await page.locator(".react-flow__node").count();
    await addFromPalette(page, what);
    await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length === n + 1, before);
  }
  // Drawn and measured before the boxes are read.
  await page.waitForFunction(() => [...document.querySelectorAll(".react-flow__node")].every((n) => n.offsetWidth > 0));
  const view = await page.locator(".zx-board .react-flow").evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });
  assertInsideAndApart(await boxes(page), view);
  await page.getByRole("button", { name: "历史版本" }).click();

  const imageNode = page.locator('.react-flow__node[data-node-type], .react-flow__node').filter({ has: page.locator('[data-node-type="image"]') });
  assert.equal(await imageNode.count(), 1);
  await imageNode.getByText("无图片").waitFor();
  await imageNode.locator(".zx-node-title").click();
  const model = panel(page).getByLabel("模型");
  assert.deepEqual(await optionTexts(model), ["gpt-image-1 · Fake"]);
  // The channel's other models are not offered, and the panel says why.
  const leftOut = panel(page).getByTestId("left-out");
  await leftOut.locator("summary").click();
  await leftOut.getByText("fake-text · Fake：文本模型，不用于图片节点").waitFor();
  await leftOut.getByText("mystery-model · Fake：未指定类型，请在设置的渠道中为它选择类型").waitFor();

  await panel(page).getByLabel("尺寸").selectOption("1:1");
  await panel(page).getByLabel("数量").fill("2");
  await panel(page).getByTestId("price").getByText("价格：0.2 元 / 张，2 张共 0.4 元").waitFor();
  await panel(page).getByLabel("提示词").fill("一只红狐狸");
  fake.state.imageMode = "link";
  fake.state.imageGate = null;
  const asked = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/tasks");
  await panel(page).getByRole("button", { name: "生成" }).click();
  const config = JSON.parse((await asked).postData()).input.config;
  assert.equal(config.size, "1:1", JSON.stringify(config));
  assert.equal(config.count, "2", JSON.stringify(config));
  await imageNode.locator("img").waitFor({ timeout: 60000 });
  // The node keeps its own name: the library's name of every delivered
  // picture is no name of it.
  const stored = (await shared.harness.api("GET", `/zadavu-projects/${canvasId}`)).body.data.project;
  const bound = stored.nodes.find((n) => n.type === "image").metadata;
  const asset = (await shared.harness.api("GET", `/assets/${bound.assetId}`)).body.data.asset;
  assert.equal(asset.title, "生成图片", JSON.stringify(asset));
  await imageNode.locator(".zx-node-title").getByText("图片", { exact: true }).waitFor();
  assert.equal(await imageNode.getByText("生成图片").count(), 0);
  const sent = JSON.parse(fake.state.requests.filter((r) => r.path === "/v1/images/generations").at(-1).body);
  assert.equal(sent.model, "gpt-image-1");
  await openPanel(page, "任务队列");
  await queue(page).locator(".zx-task").first().waitFor();
  assert.doesNotMatch(await queue(page).textContent(), kCode);
  // The count of two is asked of the provider, and the second picture gets
  // a node of its own beside the first (shown once the board is read again).
  assert.equal(sent.n, 2);
  await page.reload();
  await page.locator('.react-flow__node[data-id^="image-output-"] img').waitFor({ timeout: 60000 });
});

test("ten nodes added one after another beside a generated result are all in view and free of each other", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${canvasId}`);
  // The node the first generation was asked from (its second picture has a
  // node of its own beside it).
  const imageNode = page
    .locator('.react-flow__node:not([data-id^="image-output-"])')
    .filter({ has: page.locator('[data-node-type="image"] img') });
  await imageNode.locator("img").waitFor();
  assert.equal(await imageNode.locator("img").evaluate((img) => img.decode().then(() => img.naturalWidth)), 64);
  // The result's form and the queue take their width from the board.
  await imageNode.locator(".zx-node-title").click();
  await panel(page).waitFor();
  await page.getByRole("button", { name: "任务队列" }).click();
  await queue(page).waitFor();
  // Every node the canvas has, drawn or not: a widened view draws more of
  // them than the new ones.
  const old = new Set((await shared.harness.api("GET", `/zadavu-projects/${canvasId}`)).body.data.project.nodes.map((n) => n.id));
  const known = new Set(old);
  for (let i = 0; i < 10; i++) {
    await addFromPalette(page, i % 3 === 2 ? "图片" : "文本");
    const fresh = await page.waitForFunction(
      (ids) => [...document.querySelectorAll(".react-flow__node")].map((n) => n.dataset.id).find((id) => !ids.includes(id)) ?? null,
      [...known],
    );
    known.add(await fresh.jsonValue());
  }
  await page.waitForFunction(() => [...document.querySelectorAll(".react-flow__node")].every((n) => n.offsetWidth > 0));
  const view = await page.locator(".zx-board .react-flow").evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });
  // The ten are in view and clear of each other and of every node before
  // them, the result among them; the view took all of them in.
  const shown = await boxes(page);
  const added = shown.filter((b) => !old.has(b.id));
  assert.equal(added.length, 10, JSON.stringify(shown));
  assertInsideAndApart(added, view);
  for (const a of added) {
    for (const b of shown.filter((x) => old.has(x.id))) {
      const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      assert.ok(apart, `${a.id} covers ${b.id}: ${JSON.stringify([a, b])}`);
    }
  }
  await page.screenshot({ path: join(tmpdir(), "zx-ten-nodes.png") });
  // The ten are taken away again (stored by the pause meanwhile or not),
  // so the canvas goes on as the first generation left it.
  await page.locator(".react-flow__pane").click({ position: { x: 5, y: 5 } });
  for (let i = 0; i < 10; i++) await page.keyboard.press("Control+z");
  await page.waitForFunction((ids) => [...document.querySelectorAll(".react-flow__node")].every((n) => ids.includes(n.dataset.id)), [...old]);
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  assert.equal((await shared.harness.api("GET", `/zadavu-projects/${canvasId}`)).body.data.project.nodes.length, old.size);
});

test("a capability document edited in settings is what the image form offers, and a refused one is not saved", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/providers`);
  const row = page.getByRole("table", { name: "渠道列表" }).locator("tr", { hasText: "Fake" });
  await row.getByRole("button", { name: "编辑" }).click();
  await channelForm(page).getByRole("button", { name: "设置 gpt-image-1" }).click();
  const doc = channelForm(page).getByLabel("gpt-image-1 的能力配置");
  const edited = { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1", "16:9"], default: "16:9", allowCustom: false }, maxOutputs: 1 } };
  await doc.fill(JSON.stringify(edited));
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await page.getByTestId("saved-notice").waitFor();
  const saved = await storedChannel("Fake");
  assert.deepEqual(profileOf(saved.channel, "gpt-image-1").capabilityConfig.image.size.values, ["1:1", "16:9"]);

  await page.goto(`${shared.harness.url}/canvas/${canvasId}`);
  // The node the first generation was asked from, not the one placed for
  // its second picture.
  const imageNode = page
    .locator('.react-flow__node:not([data-id^="image-output-"])')
    .filter({ has: page.locator('[data-node-type="image"]') });
  await imageNode.locator(".zx-node-title").click();
  await panel(page).getByLabel("模型").selectOption({ label: "gpt-image-1 · Fake" });
  assert.deepEqual(await panel(page).getByLabel("比例").locator("option").allTextContents(), ["1:1", "16:9"]);
  // The node keeps the ratio its first picture was made at, which the
  // edited document still offers, over the document's new default.
  assert.equal(await panel(page).getByLabel("比例").inputValue(), "1:1");
  assert.equal(await panel(page).getByLabel("尺寸").count(), 0);
  assert.equal(await panel(page).getByLabel("数量").count(), 0);

  // A default outside the listed values: the server's refusal is shown at
  // the field and the configuration stays as it was.
  await page.goto(`${shared.harness.url}/settings/providers`);
  await row.getByRole("button", { name: "编辑" }).click();
  await channelForm(page).getByRole("button", { name: "设置 gpt-image-1" }).click();
  const refused = { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1"], default: "4:3", allowCustom: false }, maxOutputs: 1 } };
  await channelForm(page).getByLabel("gpt-image-1 的能力配置").fill(JSON.stringify(refused));
  await channelForm(page).getByLabel("gpt-image-1 的单价").fill("一毛");
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  const settingsGroup = channelForm(page).getByRole("group", { name: "gpt-image-1 的设置" });
  await settingsGroup.getByTestId("config-error").getByText("默认图片尺寸必须属于支持值").waitFor();
  await settingsGroup.getByTestId("price-error").getByText("价格须是不小于 0 的数字（元）").waitFor();
  await channelForm(page).getByRole("alert").getByText("模型设置未通过校验，渠道未保存").waitFor();
  // What was typed stays.
  assert.equal(await channelForm(page).getByLabel("gpt-image-1 的能力配置").inputValue(), JSON.stringify(refused));
  const after = await storedChannel("Fake");
  assert.equal(after.revision, saved.revision);
  assert.deepEqual(profileOf(after.channel, "gpt-image-1"), profileOf(saved.channel, "gpt-image-1"));
});

test("a cancelled node is stored as cancelled, and no queue row or node shows a reason code", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${canvasId}`);
  await addFromPalette(page, "图片");
  const fresh = page.locator(".react-flow__node").filter({ has: page.getByText("无图片") });
  await fresh.locator(".zx-node-title").click();
  await panel(page).getByLabel("提示词").fill("将被取消");
  const held = gate();
  fake.state.imageGate = held;
  await panel(page).getByRole("button", { name: "生成" }).click();
  // The node shows its task; the queue, opened beside the board, lists it.
  await fresh.getByTestId("node-task").waitFor();
  await openPanel(page, "任务队列");
  const waiting = queue(page).locator('.zx-task:not([data-status="succeeded"])');
  await waiting.getByRole("button", { name: "取消" }).click({ timeout: 60000 });
  await waiting.getByTestId("task-stage").getByText("任务已取消").waitFor();
  const nodeId = await fresh.getAttribute("data-id");
  let meta;
  for (const until = Date.now() + 30000; ; ) {
    const doc = (await shared.harness.api("GET", `/zadavu-projects/${canvasId}`)).body.data.project;
    meta = doc.nodes.find((n) => n.id === nodeId)?.metadata;
    if (meta?.status === "cancelled") break;
    assert.ok(Date.now() < until, JSON.stringify(meta));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(meta.taskStatus, "cancelled");
  held.open();

  await page.reload();
  await page.locator(`.react-flow__node[data-id="${nodeId}"]`).getByTestId("node-task").getByText("任务已取消").waitFor();
  await page.getByRole("button", { name: "任务队列" }).click();
  await queue(page).locator(".zx-task").first().waitFor();
  assert.doesNotMatch(await queue(page).textContent(), kCode);
  assert.doesNotMatch(await page.locator(".zx-board").textContent(), kCode);
  await page.goto(`${shared.harness.url}/tasks`);
  await page.locator(".zx-task").first().waitFor();
  assert.doesNotMatch(await page.locator("main").textContent(), kCode);
});
