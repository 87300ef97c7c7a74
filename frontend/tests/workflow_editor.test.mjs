// The workflow editor against the real program: a template built from
// nothing (an input, a generation on the fake provider's model and a
// local media step), saved, changed and saved as revision 2, a save
// refused at the step it names, and the template deleted; a delete the
// route refuses shows its words.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness } from "./harness.mjs";

let fake;
const kImageProfile = {
  model: "fake-image",
  displayName: "Fake Image",
  protocol: "openai",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1"], default: "1:1" }, maxOutputs: 1 } },
};

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeProvider(png(64, 64));
  await saveFakeChannel(harness, fake, [kImageProfile]);
});
after(() => fake?.close());

const shots = process.env.ZOLVEX_SCREENSHOTS ?? tmpdir();
const editor = (page) => page.getByRole("region", { name: "工作流编辑器" });
const form = (page) => page.getByRole("region", { name: "步骤设置" });
const step = (page, title) => editor(page).locator(".react-flow__node").filter({ has: page.getByLabel(`步骤：${title}`, { exact: true }) });

async function addFromPalette(page, name) {
  await editor(page).getByRole("navigation", { name: "步骤目录" }).getByRole("button", { name, exact: true }).click();
  await form(page).waitFor();
}

test("a template built from nothing is saved, saved again as revision 2, refused at its step, and deleted", async () => {
  const { harness } = shared;
  const page = await newPage(shared.browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  await page.goto(`${harness.url}/workflows`);
  await page.getByRole("link", { name: "新建工作流" }).click();
  await page.waitForURL(/\/workflows\/new$/);
  await editor(page).getByLabel("工作流名称").fill("从零开始");

  await addFromPalette(page, "图片输入");
  await form(page).getByLabel("步骤名称").fill("参考图");

  await addFromPalette(page, "生成图片");
  await form(page).getByLabel("步骤名称").fill("画面");
  const model = form(page).getByLabel("模型", { exact: true });
  const offered = await model.locator("option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.ok(offered.some(([v, t]) => v === "fake::fake-image" && t.includes("Fake Image")), JSON.stringify(offered));
  await model.selectOption("fake::fake-image");
  await form(page).getByLabel("提示词", { exact: true }).fill("一只红狐狸");
  await form(page).getByLabel("连接到参考图片").selectOption({ label: "参考图" });

  await addFromPalette(page, "调整尺寸");
  await form(page).getByLabel("长边像素").fill("512");
  // A medium of another kind is not offered; the generation is.
  const sources = await form(page).getByLabel("连接到图片").locator("option").allTextContents();
  assert.deepEqual(sources.slice(1).sort(), ["参考图", "画面"].sort());
  await form(page).getByLabel("连接到图片").selectOption({ label: "画面" });
  assert.equal(await step(page, "画面").count(), 1);

  await editor(page).getByRole("button", { name: "保存", exact: true }).click();
  await page.waitForURL(/\/workflows\/[0-9a-f]+\/edit$/);
  const id = page.url().split("/").at(-2);
  await editor(page).getByText("第 1 版", { exact: true }).waitFor();
  let stored = (await harness.api("GET", `/zadavu-workflows/${id}`)).body.data;
  assert.equal(stored.revision, 1);
  assert.equal(stored.name, "从零开始");
  const kinds = stored.definition.nodes.map((n) => [n.title, n.role, n.operationId ?? ""]);
  assert.deepEqual(kinds, [
    ["参考图", "input", ""],
    ["画面", "operation", "generate.image"],
    ["调整尺寸", "operation", "image.resize"],
  ]);
  const byTitle = Object.fromEntries(stored.definition.nodes.map((n) => [n.title, n.id]));
  const joins = stored.definition.edges.map((e) => [e.fromNodeId, e.toNodeId, e.toPort]);
  assert.deepEqual(joins, [
    [byTitle["参考图"], byTitle["画面"], "referenceImages"],
    [byTitle["画面"], byTitle["调整尺寸"], "image"],
  ]);
  assert.deepEqual(stored.definition.outputNodeIds, [byTitle["调整尺寸"]]);

  // Opened again, the editor shows what was saved; an edit saves revision 2.
  await page.reload();
  await step(page, "调整尺寸").click();
  assert.equal(await form(page).getByLabel("长边像素").inputValue(), "512");
  await form(page).getByLabel("长边像素").fill("256");
  await editor(page).getByRole("button", { name: "保存", exact: true }).click();
  await page.getByRole("status").getByText("已保存为第 2 版").waitFor().catch(async (e) => {
    throw new Error(`${e.message}: ${await editor(page).textContent()}`);
  });
  await editor(page).getByText("第 2 版", { exact: true }).waitFor();
  stored = (await harness.api("GET", `/zadavu-workflows/${id}`)).body.data;
  assert.equal(stored.revision, 2);
  assert.equal(stored.definition.nodes.find((n) => n.title === "调整尺寸").config.longEdge, 256);
  const first = (await harness.api("GET", `/zadavu-workflows/${id}/editor?revision=1`)).body.data;
  assert.equal(first.workflow.definition.nodes.find((n) => n.title === "调整尺寸").config.longEdge, 512);

  // A setting out of range is refused, and the refusal stands at its step
  // although its words name none; nothing new is stored.
  await step(page, "调整尺寸").click();
  await form(page).getByLabel("长边像素").fill("5000");
  await step(page, "参考图").click();
  await editor(page).getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("editor-error").getByText("图片长边需为 16 到 4096 的整数").waitFor();
  await step(page, "调整尺寸").locator(".zx-wf-node-refusal").getByText("图片长边需为 16 到 4096 的整数").waitFor();
  assert.equal(await step(page, "画面").locator(".zx-wf-node-refusal").count(), 0);
  // The form has moved to the step the refusal is about.
  assert.equal(await form(page).getByLabel("步骤名称").inputValue(), "调整尺寸");
  await form(page).getByRole("alert").getByText("图片长边需为 16 到 4096 的整数").waitFor();
  await page.screenshot({ path: join(shots, "zx-workflow-editor-refused.png") });
  assert.equal((await harness.api("GET", `/zadavu-workflows/${id}`)).body.data.revision, 2);

  // Deleted after the confirmation: gone from the list and the routes.
  await page.reload();
  await editor(page).getByRole("button", { name: "删除工作流" }).click();
  const confirm = editor(page).getByRole("group", { name: "确认删除工作流" });
  // The list read after the delete answers late (held until the page has
  // been looked at while it waits): the editor stays until the list has
  // been read again, so the list never shows the template it kept from
  // before.
  let answer;
  const held = new Promise((resolve) => (answer = resolve));
  const listRead = /\/api\/zadavu-workflows(\?.*)?$/;
  await page.route(listRead, async (route) => {
    if (route.request().method() === "GET") await held;
    await route.continue();
  });
  const reading = page.waitForRequest((r) => listRead.test(r.url()) && r.method() === "GET");
  await confirm.getByRole("button", { name: "确认删除" }).click();
  await reading;
  assert.match(page.url(), /\/edit$/);
  answer();
  await page.waitForURL(/\/workflows$/);
  assert.equal((await harness.api("GET", `/zadavu-workflows/${id}`)).status, 404);
  assert.equal(await page.locator(".zx-workflow-list").getByText("从零开始").count(), 0);
  await page.screenshot({ path: join(shots, "zx-workflow-list-after-delete.png") });
  await page.context().close();
});

test("a delete the route refuses shows its words and leaves the editor open", async () => {
  const { harness } = shared;
  const created = await harness.api("POST", "/zadavu-workflows", {
    name: "已被删除",
    description: "",
    definition: {
      version: 1,
      nodes: [
        { id: "in", title: "参考", mediaType: "image", role: "input" },
        { id: "g", title: "生成", mediaType: "image", role: "operation", operationId: "image.resize", operationVersion: 1, config: { longEdge: 64 } },
      ],
      edges: [{ fromNodeId: "in", toNodeId: "g", fromPort: "output", toPort: "image", order: 0 }],
      outputNodeIds: ["g"],
    },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const id = created.body.data.id;
  const page = await newPage(shared.browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  await page.goto(`${harness.url}/workflows/${id}/edit`);
  await step(page, "生成").waitFor();
  // Another window deleted it meanwhile.
  assert.equal((await harness.api("DELETE", `/zadavu-workflows/${id}`)).status, 200);
  await editor(page).getByRole("button", { name: "删除工作流" }).click();
  await editor(page).getByRole("group", { name: "确认删除工作流" }).getByRole("button", { name: "确认删除" }).click();
  const refusal = await page.getByTestId("editor-error").textContent();
  const said = (await harness.api("DELETE", `/zadavu-workflows/${id}`)).body.msg;
  assert.equal(refusal, said);
  assert.match(refusal, /[\u3400-\u9fff]/);
  assert.match(page.url(), /\/edit$/);
  await page.context().close();
});

// Steps added one after another land further down and to the right each
// time: each new one is shown whole in the board, within the 1280x720 page
// without scrolling it, and the ones before it stay where the user put them.
test("each step added lands within the board's view of a 1280x720 window", async () => {
  const { harness } = shared;
  const page = await newPage(shared.browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  await page.goto(`${harness.url}/workflows/new`);
  const board = editor(page).locator(".zx-wf-board");
  await board.waitFor();
  const kinds = ["图片输入", "调整尺寸", "视频输入", "调整尺寸", "音频输入", "固定文本", "调整尺寸", "图片输入"];
  for (const [i, kind] of kinds.entries()) {
    await addFromPalette(page, kind);
    const added = editor(page).locator(".react-flow__node.selected");
    await added.waitFor();
    assert.equal(await editor(page).locator(".react-flow__node").count(), i + 1);
    // Once the board has moved, if it moves: the box read twice the same.
    let box = null;
    for (;;) {
      const [a, b] = [await added.boundingBox(), await board.boundingBox()];
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const again = await added.boundingBox();
      if (JSON.stringify(a) === JSON.stringify(again)) {
        box = { node: a, board: b };
        break;
      }
    }
    const { node, board: area } = box;
    const inside =
      node.x >= area.x && node.y >= area.y && node.x + node.width <= area.x + area.width && node.y + node.height <= area.y + area.height && node.y + node.height <= 720;
    if (!inside) await page.screenshot({ path: join(shots, `zx-workflow-editor-step-${i + 1}.png`) });
    assert.ok(inside, `step ${i + 1} (${kind}) at ${JSON.stringify(node)} outside the board's view ${JSON.stringify(area)}`);
  }
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await page.screenshot({ path: join(shots, "zx-workflow-editor-many-steps.png") });
  await page.context().close();
});
