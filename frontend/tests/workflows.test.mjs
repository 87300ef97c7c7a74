// A canvas workflow end to end: an image generated from a reference with
// the fake provider, the two nodes saved as a workflow, a run started with
// another library image, followed to its output image, and the same run
// shown again after a reload; and a run cut off by a kill while its image
// step was at the provider, which goes on from the step's confirmed new
// generation.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { gate, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { kTokenHeader, launchBrowser, newPage, png, sharedHarness, startHarness } from "./harness.mjs";

let fake;
const stored = {};

async function storeImage(harness, title) {
  const form = new FormData();
  form.append("file", new Blob([png(48, 48)], { type: "image/png" }), title);
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const resource = (await r.json()).data.resource;
  const id = "a-" + resource.id;
  const saved = await harness.api("PUT", `/assets/${id}`, {
    asset: {
      id,
      kind: "image",
      title,
      coverUrl: "",
      tags: [],
      data: { storageKey: `resource:${resource.id}`, width: 48, height: 48, bytes: resource.size, mimeType: "image/png" },
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  return resource.id;
}

const kImageProfile = {
  model: "fake-image",
  displayName: "Fake Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1"], default: "1:1" }, maxOutputs: 1 } },
};

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeProvider(png(64, 64));
  await saveFakeChannel(harness, fake, [kImageProfile]);
  stored.first = await storeImage(harness, "first.png");
  stored.second = await storeImage(harness, "second.png");
});
after(() => fake?.close());

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const panel = (page) => page.getByRole("region", { name: "生成面板" });

// A canvas of a reference and an image generated from it, both saved as a
// workflow whose page is left open.
async function generatedWorkflow(harness, page, canvas, reference, provider) {
  const put = await harness.api("PUT", `/zadavu-projects/${canvas}`, {
    project: {
      id: canvas,
      revision: 0,
      title: "流程",
      nodes: [
        { id: "ref", type: "image", title: "参考", position: { x: 40, y: 40 }, metadata: { storageKey: `resource:${reference}` } },
        { id: "gen", type: "image", title: "镜头", position: { x: 520, y: 40 }, metadata: {} },
      ],
      connections: [{ id: "c1", fromNodeId: "ref", toNodeId: "gen" }],
    },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await page.goto(`${harness.url}/canvas/${canvas}`);
  await node(page, "gen").locator(".zx-node-title").click();
  await panel(page).waitFor();
  await panel(page).getByLabel("模型").selectOption({ label: "Fake Image · Fake" });
  await panel(page).getByLabel("提示词").fill("一只红狐狸");
  await panel(page).getByRole("button", { name: "生成" }).click();
  await node(page, "gen").locator("img").waitFor({ timeout: 60000 });
  assert.ok(provider.count("/v1/images/generations") + provider.count("/v1/images/edits") >= 1);
  await node(page, "ref").locator(".zx-node-title").click();
  await page.keyboard.down("Control");
  await node(page, "gen").locator(".zx-node-title").click();
  await page.keyboard.up("Control");
  await page.getByRole("button", { name: "保存为工作流" }).click();
  await page.getByRole("status").getByText("已保存为工作流").waitFor({ timeout: 30000 });
  await page.getByRole("link", { name: "打开工作流" }).click();
}

test("a generated node saved as a workflow runs again with another input", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await generatedWorkflow(shared.harness, page, "wf1", stored.first, fake);
  // The joined picture goes with the node's request as its reference.
  assert.equal(fake.count("/v1/images/edits"), 1);
  assert.equal(fake.count("/v1/images/generations"), 0);

  const view = page.getByRole("region", { name: "工作流" });
  await view.getByRole("button", { name: "输入：参考" }).click();
  await page.getByRole("dialog", { name: "模板中的素材" }).getByRole("button", { name: "second.png" }).click();
  await view.getByRole("button", { name: "运行" }).click();
  await page.waitForURL(/\/workflows\/[^/]+\/runs\/[^/]+$/);
  const status = page.getByTestId("run-status");
  await page.locator('[data-testid="run-status"][data-status="succeeded"]').waitFor({ timeout: 120000 });
  const output = page.getByRole("region", { name: "工作流运行" }).locator('[aria-label="运行结果"] img');
  await output.waitFor();
  assert.equal(await output.evaluate(async (img) => (await img.decode(), img.naturalWidth)), 64);
  assert.equal(fake.count("/v1/images/generations") + fake.count("/v1/images/edits"), 2);

  const runUrl = page.url();
  await page.reload();
  assert.equal(page.url(), runUrl);
  await page.locator('[data-testid="run-status"][data-status="succeeded"]').waitFor();
  assert.equal(await status.textContent(), "已完成");
  await output.waitFor();

  // The run used the second image as its input.
  const runId = runUrl.split("/").at(-1);
  const run = (await shared.harness.api("GET", `/zadavu-workflow-runs/${runId}`)).body.data;
  assert.equal(run.steps.find((s) => s.nodeId === "ref").resourceId, stored.second, JSON.stringify(run));
});

// A run whose image step was at a plain-HTTP provider when the program was
// killed: nothing can get that step's result again, so the run's page says
// what is known, offers no retry, and offers the step's confirmed new
// generation, from which the run goes on to its end.
test("a run cut off at the provider by a kill goes on from its step's confirmed new generation", async () => {
  const provider = await startFakeProvider(png(64, 64));
  let harness = await startHarness();
  const browser = await launchBrowser();
  try {
    await saveFakeChannel(harness, provider, [kImageProfile]);
    const reference = await storeImage(harness, "ref.png");
    let page = await newPage(browser, harness);
    await generatedWorkflow(harness, page, "wf-cut", reference, provider);
    const before = provider.count("/v1/images/generations") + provider.count("/v1/images/edits");
    provider.state.imageGate = gate();
    const view = page.getByRole("region", { name: "工作流" });
    await view.getByRole("button", { name: "输入：参考" }).click();
  await page.getByRole("dialog", { name: "模板中的素材" }).getByRole("button", { name: "ref.png" }).click();
    await view.getByRole("button", { name: "运行" }).click();
    await page.waitForURL(/\/workflows\/[^/]+\/runs\/[^/]+$/);
    const runUrl = page.url().replace(harness.url, "");
    const sent = () => provider.count("/v1/images/generations") + provider.count("/v1/images/edits");
    const until = Date.now() + 60000;
    while (sent() === before) {
      assert.ok(Date.now() < until, "the run's step never reached the provider");
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await page.context().close();

    await harness.kill();
    harness = await startHarness(undefined, { root: harness.root });
    page = await newPage(browser, harness);
    await page.goto(`${harness.url}${runUrl}`);
    await page.locator('[data-testid="run-status"][data-status="failed"]').waitFor({ timeout: 150000 });
    const run = page.getByRole("region", { name: "工作流运行" });
    const wayOn = run.locator('[data-step="gen"]').getByTestId("step-way-on");
    await wayOn.waitFor({ timeout: 60000 });
    const step = await run.locator('[data-step="gen"]').textContent();
    assert.match(step, /已发给服务商/);
    assert.match(step, /控制台/);
    assert.doesNotMatch(await run.textContent(), /可能仍会返回|联系支持|上一次提交结果不明确/);
    assert.equal(await run.getByRole("button", { name: "重试" }).count(), 0);
    // Asked for anyway, the retry is refused without sending the user to
    // support for a channel of their own, and sends nothing.
    const runId = runUrl.split("/").at(-1);
    const refused = await harness.api("POST", `/zadavu-workflow-runs/${runId}/retry`, {});
    assert.equal(refused.status, 400, JSON.stringify(refused.body));
    assert.match(refused.body.msg, /控制台/);
    assert.doesNotMatch(refused.body.msg, /联系支持/);

    provider.state.imageGate = null;
    const cut = sent();
    await wayOn.getByRole("button", { name: "重新生成" }).click();
    const confirm = wayOn.getByRole("group", { name: "确认重新生成" });
    await confirm.waitFor();
    assert.equal(sent(), cut, "nothing is sent before the confirmation");
    await confirm.getByRole("button", { name: "确认重新生成" }).click();
    await page.locator('[data-testid="run-status"][data-status="succeeded"]').waitFor({ timeout: 120000 });
    await run.locator('[aria-label="运行结果"] img').waitFor();
    assert.equal(sent(), cut + 1);
  } finally {
    await browser.close();
    await harness.stop();
    await provider.close();
  }
});
