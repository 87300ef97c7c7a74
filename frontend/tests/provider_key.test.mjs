// A provider key typed once on the settings page never comes back to the
// page: no answer it receives, no request it sends afterwards, its DOM and
// its storage hold neither the key nor a channel header's value, while a
// generation from the editor still reaches the provider with both, taken
// by admission from the sealed configuration.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeProvider } from "./fake_provider.mjs";
import { channelForm, channelRow, kMarker, newPage, png, recordTraffic, sharedHarness } from "./harness.mjs";

const kKey = "sk-canary-key-51d0";
const kHeaderValue = "org-canary-header-8e2b";

let fake;
const shared = sharedHarness({ before, after }, async () => {
  fake = await startFakeProvider(png(64, 64));
});
after(() => fake?.close());

const carries = (text) => text.includes(kKey) || text.includes(kHeaderValue);

test("a key saved in settings reaches the provider but never the page", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const traffic = recordTraffic(page);

  // The key typed once, on the settings page.
  await page.goto(`${shared.harness.url}/settings/providers`);
  await page.getByRole("button", { name: "添加渠道" }).click();
  await channelForm(page).getByLabel("名称").fill("Canary");
  await channelForm(page).getByLabel("接口地址").fill(fake.url);
  await channelForm(page).getByLabel("API Key").fill(kKey);
  await channelForm(page).getByRole("button", { name: "获取模型列表" }).click();
  const catalog = channelForm(page).getByRole("list", { name: "模型列表" });
  await catalog.getByRole("button", { name: "选用 fake-image" }).click();
  await channelForm(page).getByLabel("fake-image 的类型").selectOption("image");
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });
  // Only the form's own requests carry the key the user typed in it.
  const typed = traffic.sent.filter((r) => carries(r.text)).map((r) => {
    const [method, url] = r.what.split(" ");
    return `${method} ${new URL(url).pathname}`;
  });
  assert.ok(typed.includes("PUT /api/workspace/model-config"), JSON.stringify(typed));
  const formRequests = new Set(["POST /api/ai/models", "POST /api/ai/request-urls", "PUT /api/workspace/model-config"]);
  for (const what of typed) assert.ok(formRequests.has(what), what);
  const typedCount = traffic.sent.length;

  // A channel header added through the plain route, over the redacted read:
  // the marker keeps the stored key.
  const read = await shared.harness.api("GET", "/workspace/model-config");
  assert.equal(read.status, 200, JSON.stringify(read.body));
  assert.ok(!JSON.stringify(read.body).includes(kKey), JSON.stringify(read.body));
  const config = read.body.data.config;
  const stored = config.channels.find((c) => c.name === "Canary");
  assert.equal(stored.apiKey, kMarker);
  stored.headers = [{ name: "X-Canary-Org", value: kHeaderValue }];
  const planted = await shared.harness.api("PUT", "/workspace/model-config", { expectedRevision: read.body.data.revision, config });
  assert.equal(planted.status, 200, JSON.stringify(planted.body));

  // The form shows the marker and a save without a new key keeps the key.
  await page.reload();
  await channelRow(page, "Canary").getByRole("button", { name: "编辑" }).click();
  assert.equal(await channelForm(page).getByLabel("API Key").inputValue(), kMarker);
  await channelForm(page).getByLabel("名称").fill("Canary 渠道");
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });

  // A generation from the editor, the library picked through after it.
  const id = "canary-gen";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: {} }], connections: [] },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await page.locator('.react-flow__node[data-id="n1"] .zx-node-title').click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.getByLabel("模型").selectOption({ label: "fake-image · Canary 渠道" });
  await panel.getByLabel("提示词").fill("一只红狐狸");
  await panel.getByRole("button", { name: "生成" }).click();
  await page.locator('.react-flow__node[data-id="n1"] img').waitFor({ timeout: 60000 });
  const generated = fake.state.requests.filter((r) => r.path === "/v1/images/generations");
  assert.equal(generated.length, 1);
  assert.equal(JSON.parse(generated[0].body).model, "fake-image");
  assert.equal(generated[0].authorization, `Bearer ${kKey}`);
  assert.equal(generated[0].headers["x-canary-org"], kHeaderValue);
  await page.goto(`${shared.harness.url}/library`);
  await page.locator(".zx-asset-card img").first().waitFor();

  // Nothing the page holds, sent or received carries either secret.
  assert.ok(!carries(await page.content()), "a secret is in the DOM");
  const kept = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
  assert.ok(!carries(kept), `a secret is in storage: ${kept}`);
  const later = traffic.sent.slice(typedCount).filter((r) => carries(r.text));
  assert.deepEqual(later.map((r) => r.what), [], "a request after the key was typed carries a secret");
  const tasks = traffic.sent.filter((r) => r.what.startsWith("POST ") && r.what.endsWith("/api/tasks"));
  assert.equal(tasks.length, 1);
  await page.close();
  const answers = await traffic.answers();
  assert.ok(answers.some((a) => a.what.endsWith("/api/workspace/model-config")), "the editor read no configuration");
  for (const a of answers) assert.ok(!carries(a.text), `an answer carries a secret: ${a.what} ${a.text.slice(0, 300)}`);
});
