// The image form offers what the model's capability document allows,
// against the real program and a loopback OpenAI-style fake: a model that
// lists qualities and a transparent background sends both; a mask painted
// on the node's picture goes as the local repaint (one marked reference,
// the repaint's instruction before the prompt) and the node shows the
// result composited back into the picture: the painted half repainted,
// the rest the source's own pixels.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { after, before, test } from "node:test";
import { saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { kTokenHeader, newPage, sharedHarness, until } from "./harness.mjs";

const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-image-form-"));
const kWindow = { width: 1280, height: 720 };

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

// A PNG of one colour.
function solid(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), ...Array.from({ length: width }, () => Buffer.from([r, g, b]))]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const kRed = [220, 20, 20];
const kBlue = [20, 20, 220];

// An image model whose capability lists qualities and a transparent
// background, and reads one reference picture.
const kProfile = {
  model: "fake-image",
  displayName: "Fake Image",
  capability: "image",
  capabilityConfig: {
    version: 1,
    image: {
      references: { promptMaxChars: 4000, maxImages: 1, maxImageBytes: 0, maskSupported: false },
      size: { parameter: "size", values: ["1024x1024"], default: "1024x1024", allowCustom: false },
      quality: { supported: true, values: ["low", "medium", "high"], default: "medium" },
      transparentBackground: { supported: true, default: false },
      maxOutputs: 1,
    },
  },
};

let fake;
let source = "";
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeProvider(solid(64, 64, kBlue));
  await saveFakeChannel(harness, fake, [kProfile]);
  const form = new FormData();
  form.append("file", new Blob([solid(64, 64, kRed)], { type: "image/png" }), "source.png");
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  source = `resource:${(await r.json()).data.resource.id}`;
});
after(() => fake?.close());

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const panel = (page) => page.getByRole("region", { name: "生成面板" });
const stored = async (id) => (await shared.harness.api("GET", `/zadavu-projects/${id}`)).body.data.project;

async function openCanvas(id, nodes) {
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: id, nodes, connections: [] } });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await node(page, nodes[0].id).locator(".zx-node-title").click();
  await panel(page).waitFor();
  return page;
}

test("the chosen quality and a transparent background reach the model's request", async () => {
  const page = await openCanvas("quality", [{ id: "img", type: "image", title: "海报", position: { x: 80, y: 80 }, metadata: { status: "idle" } }]);
  const quality = panel(page).getByLabel("质量");
  assert.deepEqual(await quality.locator("option").allTextContents(), ["low", "medium", "high"]);
  assert.equal(await quality.inputValue(), "medium");
  await quality.selectOption("high");
  const transparent = panel(page).getByLabel("透明背景");
  assert.equal(await transparent.isChecked(), false);
  await transparent.check();
  // No picture in the node: nothing to paint a mask on.
  assert.equal(await panel(page).getByRole("button", { name: "涂抹重绘区域" }).count(), 0);
  await panel(page).getByLabel("提示词").fill("一只透明背景的纸鹤");
  await panel(page).getByRole("button", { name: "生成" }).click();
  const sent = await until(() => fake.state.requests.filter((r) => r.path === "/v1/images/generations").length, 1);
  assert.equal(sent, 1);
  const body = JSON.parse(fake.state.requests.find((r) => r.path === "/v1/images/generations").body);
  assert.equal(body.quality, "high");
  assert.equal(body.background, "transparent");
  await page.screenshot({ path: join(shots, "image-quality-dark.png") });
  await page.close();
});

test("a mask painted on the picture goes as the local repaint and the node shows the result composited back", async () => {
  const page = await openCanvas("mask", [
    { id: "pic", type: "image", title: "原图", position: { x: 80, y: 80 }, metadata: { storageKey: source, naturalWidth: 64, naturalHeight: 64, status: "success" } },
  ]);
  await panel(page).getByRole("button", { name: "涂抹重绘区域" }).click();
  const board = panel(page).getByRole("group", { name: "局部重绘" });
  const canvas = board.getByLabel("蒙版画布");
  await board.locator("img").evaluate((img) => img.decode());
  // Paint the left third from top to bottom.
  const box = await canvas.boundingBox();
  for (let y = box.y + 2; y < box.y + box.height; y += box.height / 16) {
    await page.mouse.move(box.x + 2, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.25, y, { steps: 4 });
    await page.mouse.up();
  }
  await board.getByRole("button", { name: "使用蒙版" }).click();
  await board.getByTestId("mask-ready").waitFor();
  await page.screenshot({ path: join(shots, "image-mask-dark.png") });
  await panel(page).getByLabel("提示词").fill("换成蓝色");
  const before = fake.state.requests.length;
  await panel(page).getByRole("button", { name: "生成" }).click();

  // The node's picture is replaced by the composite.
  const doc = await (async () => {
    let d;
    await until(async () => {
      d = await stored("mask");
      const key = d.nodes[0].metadata.storageKey;
      return typeof key === "string" && key !== source;
    }, true);
    return d;
  })();
  const result = doc.nodes[0].metadata.storageKey;
  assert.match(result, /^resource:/);
  assert.notEqual(result, source);
  const edits = fake.state.requests.slice(before).filter((r) => r.path === "/v1/images/edits");
  assert.equal(edits.length, 1, JSON.stringify(fake.state.requests.slice(before).map((r) => r.path)));
  // One marked reference, the mask itself not sent, and the repaint's words first.
  const parts = edits[0].body.split("\r\n").filter((l) => l.startsWith("Content-Disposition"));
  assert.equal(parts.filter((l) => /name="?image"?(;|$)/.test(l)).length, 1, parts.join(" | "));
  assert.equal(parts.filter((l) => /name="?mask"?(;|$)/.test(l)).length, 0, parts.join(" | "));
  assert.match(edits[0].body, /仅修改参考图中红色半透明标记的区域[\s\S]*换成蓝色/);

  const img = node(page, "pic").locator("img");
  await until(async () => (await img.getAttribute("src"))?.includes(result.slice("resource:".length)), true);
  // Left of the painted region the result, right of it the source.
  const [left, right] = await img.evaluate(async (el) => {
    await el.decode();
    const c = document.createElement("canvas");
    c.width = el.naturalWidth;
    c.height = el.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(el, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    return [at(3, 32), at(60, 32)];
  });
  assert.ok(left[2] > 150 && left[0] < 80, `painted region not repainted: ${left}`);
  assert.ok(right[0] > 150 && right[2] < 80, `unpainted region changed: ${right}`);
  await page.screenshot({ path: join(shots, "image-composited-dark.png") });
  await page.close();
});
