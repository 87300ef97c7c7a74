// A plug-in's own node type on the board, against the real program and a
// loopback fake of the plug-in's interface: made from the palette, its
// declared field edited and stored, joined from an image node, run
// through the plug-in's provider (the field and the picture reach the
// fake's request as the manifest's template puts them), its result shown
// in the node. A type drawn by the plug-in's own script says in words
// that the page does not run it.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { channelForm, channelRow, kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";
import { zip } from "./fake_skillhub.mjs";
import { addFromPalette, domNode } from "./board_view.mjs";

const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-plugin-nodes-"));
const kWindow = { width: 1280, height: 720 };

const kManifest = {
  apiVersion: "zolvex.plugin/v3",
  id: "poster-lab",
  name: "海报工坊",
  version: "1.0.0",
  contributes: {
    providers: [
      {
        id: "posterlab",
        label: "海报工坊接口",
        capabilities: ["image"],
        scopes: ["zadavu", "user.custom-channel"],
        create: {
          method: "POST",
          path: "/v1/posters",
          contentType: "application/json",
          body: {
            model: "${request.model}",
            prompt: "${request.prompt}",
            style: "${request.providerOptions.posterlab.style}",
            pictures: "${request.images}",
          },
        },
        response: { detectImageMime: true, images: "${response.data}", errorPaths: ["error"], messagePaths: ["error.message"] },
      },
    ],
    zadavuNodes: [
      {
        type: "poster-card",
        label: "海报卡",
        defaultWidth: 320,
        defaultHeight: 300,
        fields: [{ name: "style", type: "string", label: "风格", values: ["水墨", "赛博"], default: "水墨" }],
        acceptsInputKind: ["image"],
      },
      { type: "poster-sketch", label: "手绘海报", renderer: "client" },
    ],
  },
  client: "client.js",
};

// The plug-in's interface: every create answered with one picture.
function startPosterFake(picture) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ method: req.method, path: req.url, body });
      if (req.method === "POST" && req.url.endsWith("/posters")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ data: [{ b64_json: picture.toString("base64") }] }));
        return;
      }
      res.writeHead(404);
      res.end();
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() })),
  );
}

let fake;
let source = "";
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const uploaded = await fetch(`${harness.url}/api/plugins`, {
    method: "POST",
    headers: { [kTokenHeader]: harness.token, "Content-Type": "application/zip" },
    body: zip([
      ["manifest.json", JSON.stringify(kManifest)],
      ["client.js", "globalThis.__pluginScriptRan = true;"],
    ]),
  });
  assert.equal(uploaded.status, 200, await uploaded.text());
  fake = await startPosterFake(png(48, 48));
  const config = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: config.body.data.revision,
    config: {
      channels: [
        {
          id: "poster",
          name: "海报渠道",
          baseUrl: fake.url,
          apiKey: "sk-poster",
          apiFormat: "openai",
          interfaceType: "posterlab",
          models: ["poster-1"],
          modelProfiles: [{ model: "poster-1", displayName: "海报一号", capability: "image", capabilityConfig: { version: 1, image: { references: { maxImages: 4 } } } }],
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const form = new FormData();
  form.append("file", new Blob([png(64, 64)], { type: "image/png" }), "source.png");
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  source = `resource:${(await r.json()).data.resource.id}`;
});
after(() => fake?.close());

const stored = async (id) => (await shared.harness.api("GET", `/zadavu-projects/${id}`)).body.data.project;

// The stored canvas once `ok` holds of it (bounded).
async function storedWhen(id, ok) {
  let doc;
  await until(async () => ok((doc = await stored(id))), true);
  return doc;
}

async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 5 });
  await page.mouse.move(to.x, to.y, { steps: 5 });
  await page.mouse.up();
}

test("a plug-in's node type is made from the palette, keeps its field, is joined from a picture and runs through the plug-in's interface", async () => {
  const id = "plugin-board";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: "海报",
      nodes: [{ id: "pic", type: "image", title: "原图", position: { x: 40, y: 80 }, metadata: { storageKey: source, naturalWidth: 64, naturalHeight: 64, status: "success" } }],
      connections: [],
    },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await page.getByTestId("revision").waitFor();

  await addFromPalette(page, "海报卡");
  const shown = page.locator('.zx-node-plugin[data-node-type="poster-card"]');
  await shown.waitFor();
  await shown.getByText("来自插件「海报工坊」").waitFor();
  // The declared field, started from its declared default.
  const style = shown.getByLabel("风格");
  assert.equal(await style.inputValue(), "水墨");
  await style.selectOption("赛博");
  await shown.getByLabel("提示词").fill("城市夜景海报");
  // Stored after the pause, under the plug-in's data.
  const card = (d) => d.nodes.find((n) => n.type === "poster-card");
  let doc = await storedWhen(id, (d) => card(d)?.metadata?.pluginData?.style === "赛博" && card(d)?.metadata?.prompt === "城市夜景海报");
  const node = card(doc);
  assert.equal(node?.metadata?.pluginData?.style, "赛博", JSON.stringify(doc.nodes));

  // Joined from the picture on its declared input port.
  await drag(page, await centre(domNode(page, "pic").locator(".react-flow__handle.source")), await centre(domNode(page, node.id).locator(".react-flow__handle.target")));
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge").length === 1);
  doc = await storedWhen(id, (d) => d.connections.length === 1);
  assert.deepEqual(doc.connections.map((c) => [c.fromNodeId, c.toNodeId]), [["pic", node.id]]);

  assert.equal(await shown.getByRole("combobox", { name: "运行模型" }).inputValue(), "poster/poster-1");
  await shown.getByRole("button", { name: "运行" }).click();
  await shown.getByRole("img", { name: "运行结果" }).waitFor({ timeout: 30000 });
  const creates = fake.requests.filter((r) => r.path.endsWith("/posters"));
  assert.equal(creates.length, 1, JSON.stringify(fake.requests.map((r) => r.path)));
  const sent = JSON.parse(creates[0].body);
  assert.equal(sent.model, "poster-1");
  assert.equal(sent.style, "赛博");
  assert.match(sent.prompt, /城市夜景海报/);
  assert.equal(sent.pictures.length, 1, creates[0].body.slice(0, 400));
  doc = await stored(id);
  const ran = doc.nodes.find((n) => n.id === node.id);
  assert.match(ran.metadata.storageKey, /^resource:/);
  assert.notEqual(ran.metadata.storageKey, source);
  // The task's line goes once the result is in.
  await shown.getByText("等待队列调度").waitFor({ state: "detached", timeout: 30000 });
  await page.screenshot({ path: join(shots, "plugin-node-dark.png") });

  // A type its plug-in draws with its own script: the words, never the script.
  await addFromPalette(page, "手绘海报");
  const sketch = page.locator('.zx-node-plugin[data-node-type="poster-sketch"]');
  await sketch.getByTestId("plugin-client-note").waitFor();
  assert.equal(await page.evaluate(() => globalThis.__pluginScriptRan === true), false);
  const loaded = await until(() => page.evaluate(() => performance.getEntriesByType("resource").some((e) => e.name.includes("client.js"))), false);
  assert.equal(loaded, false);
  await page.screenshot({ path: join(shots, "plugin-client-dark.png") });
  await page.close();
});

test("a plug-in's node runs on a channel set up in Settings with the plug-in's interface", async () => {
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow });
  await page.goto(`${shared.harness.url}/settings/providers`);
  await page.getByRole("button", { name: "添加渠道" }).click();
  const form = channelForm(page);
  await form.getByLabel("名称").fill("海报设置渠道");
  await form.getByLabel("接口地址").fill(fake.url);
  await form.getByLabel("API Key").fill("sk-poster-settings");
  await form.getByLabel("手动添加模型").fill("poster-2");
  await form.getByRole("button", { name: "添加", exact: true }).click();
  await form.getByLabel("poster-2 的类型").selectOption("image");
  // The plug-in's interface is offered for a picture model, under its label.
  const chosen = form.getByLabel("poster-2 的接口");
  await chosen.selectOption({ label: "海报工坊接口（插件「海报工坊」）" });
  await page.screenshot({ path: join(shots, "plugin-interface-settings.png"), fullPage: true });
  await form.getByRole("button", { name: "保存渠道" }).click();
  await form.waitFor({ state: "detached" });
  await channelRow(page, "海报设置渠道").waitFor();
  const config = (await shared.harness.api("GET", "/workspace/model-config")).body.data.config;
  const channel = config.channels.find((c) => c.name === "海报设置渠道");
  assert.equal(channel.modelProfiles.find((p) => p.model === "poster-2")?.protocol, "posterlab", JSON.stringify(channel));

  const id = "plugin-settings-board";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: "设置渠道", nodes: [], connections: [] },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await page.getByTestId("revision").waitFor();
  await addFromPalette(page, "海报卡");
  const shown = page.locator('.zx-node-plugin[data-node-type="poster-card"]');
  await shown.waitFor();
  await shown.getByLabel("提示词").fill("设置里建的渠道");
  const model = shown.getByRole("combobox", { name: "运行模型" });
  await model.selectOption(`${channel.id}/poster-2`);
  const before = fake.requests.filter((r) => r.path.endsWith("/posters")).length;
  await shown.getByRole("button", { name: "运行" }).click();
  await shown.getByRole("img", { name: "运行结果" }).waitFor({ timeout: 30000 });
  const creates = fake.requests.filter((r) => r.path.endsWith("/posters"));
  assert.equal(creates.length, before + 1);
  const sent = JSON.parse(creates.at(-1).body);
  assert.equal(sent.model, "poster-2");
  assert.match(sent.prompt, /设置里建的渠道/);
  await page.screenshot({ path: join(shots, "plugin-node-settings-channel.png") });
  await page.close();
});
