// The board while the server writes into it: results bound into their
// nodes as the user goes on working (six voices in a row, forty presses of
// "生成" each close behind the last result, a text node's unsaved words),
// nodes placed by the box they are drawn with and making room as they
// grow, voices named after their shot and placed beside what they speak
// for, and the board seen from far with each node's title and picture.
// Against the real program, a loopback speech and video provider and a
// loopback picture provider, in the dark theme at 1280x720.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeProvider } from "./fake_provider.mjs";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";
import { view } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-merge-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;
const media = makeMedia(dir);

let speech;
let pictures;
const uploaded = {};
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  speech = await startMediaProvider(media);
  pictures = await startFakeProvider(png(64, 96));
  const config = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: config.body.data.revision,
    config: {
      channels: [
        {
          id: "voice",
          name: "Voice",
          baseUrl: speech.url,
          apiKey: "sk-fake",
          apiFormat: "openai",
          models: ["fake-speech"],
          modelProfiles: [{ model: "fake-speech", displayName: "Fake Speech", capability: "audio" }],
        },
        {
          id: "picture",
          name: "Picture",
          baseUrl: pictures.url,
          apiKey: "sk-fake",
          apiFormat: "openai",
          models: ["fake-image"],
          modelProfiles: [{ model: "fake-image", displayName: "Fake Image", capability: "image" }],
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  for (const [name, bytes] of [
    ["wide.png", png(160, 90)],
    ["tall.png", png(90, 160)],
  ]) {
    const form = new FormData();
    form.append("file", new Blob([bytes], { type: "image/png" }), name);
    const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    uploaded[name] = body.data.resource.id;
  }
});
after(() => Promise.all([speech?.close(), pictures?.close()]));

const darkPage = () => newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });

async function createCanvas(id, nodes, connections = [], extra = {}) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: id, nodes, connections, ...extra } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function stored(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project;
}

async function settle(read, want) {
  assert.deepEqual(await until(read, want), want);
}

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const panel = (page) => page.getByRole("region", { name: "生成面板" });
const sounds = (page, id) => node(page, id).getByRole("button", { name: /播放音频/ });
// Words of a refused store or of a newer version beside the user's edits.
const kRefusedWords = /已停止覆盖|画布已有新版本|加载最新版本加载最新版本/;

async function select(page, id) {
  await node(page, id).locator(".zx-node-title").click({ timeout: 5000 }).catch(async (e) => {
    await page.screenshot({ path: join(shots, `merge-select-${id}.png`) });
    throw e;
  });
  await panel(page).waitFor();
}

// Wheels the board out about its top left corner until its zoom is at
// most `zoom`.
async function zoomOut(page, zoom) {
  const v = await view(page);
  await page.mouse.move(v.left + 2, v.top + 2);
  for (let i = 0; i < 20 && (await view(page)).zoom > zoom; i++) {
    await page.mouse.wheel(0, 120);
    await page.waitForTimeout(50);
  }
}

// Everything the page says above the board and in the form.
async function alerts(page) {
  return page.getByRole("alert").allTextContents();
}

const audio = (id, x, y) => ({ id, type: "audio", title: "音频", position: { x, y }, metadata: { status: "idle" } });
const line = (id, shot, x, y) => ({
  id,
  type: "text",
  title: `镜头 ${shot} · 台词原文`,
  position: { x, y },
  metadata: { content: `第 ${shot} 句台词。`, status: "idle" },
});

test("six voices made one after another while each previous result is being bound: none refused, six requests, six sounds, each named after its shot", async () => {
  const nodes = [];
  const joins = [];
  for (let i = 1; i <= 6; i++) {
    nodes.push(line(`l${i}`, i, 40, 20 + (i - 1) * 170), audio(`a${i}`, 360, 60 + (i - 1) * 170));
    joins.push({ id: `j${i}`, fromNodeId: `l${i}`, toNodeId: `a${i}` });
  }
  await createCanvas("voices", nodes, joins);
  const page = await darkPage();
  await page.goto(`${shared.harness.url}/canvas/voices`);
  await node(page, "a1").waitFor();
  await zoomOut(page, 0.7);
  const asked = speech.state.speech.length;
  for (let i = 1; i <= 6; i++) {
    await select(page, `a${i}`);
    await panel(page).getByLabel("提示词").fill(`旁白 ${i}`);
    await panel(page).getByRole("button", { name: "生成", exact: true }).click();
    // The next press goes while this voice's result is on its way in.
    await settle(() => speech.state.speech.length - asked, i);
  }
  for (let i = 1; i <= 6; i++) await sounds(page, `a${i}`).waitFor({ timeout: 60000 });
  assert.equal(speech.state.speech.length - asked, 6);
  assert.deepEqual((await alerts(page)).filter((t) => kRefusedWords.test(t)), []);
  // No node is left saying it is generating.
  await settle(() => page.locator('[data-testid="node-task"]').count(), 0);
  for (let i = 1; i <= 6; i++) assert.equal(await node(page, `a${i}`).locator(".zx-node-title").textContent(), `镜头 ${i} · 台词`);
  await page.screenshot({ path: join(shots, "merge-six-voices.png") });
  const doc = await stored("voices");
  for (let i = 1; i <= 6; i++) {
    const a = doc.nodes.find((n) => n.id === `a${i}`);
    assert.match(a.metadata.storageKey ?? "", /^resource:/, JSON.stringify(a));
    assert.equal(a.title, `镜头 ${i} · 台词`);
  }
  await page.close();
});

test("a result landing while a text node holds unsaved words keeps the words and shows the result", async () => {
  await createCanvas("draft", [
    { id: "t", type: "text", title: "笔记", position: { x: 40, y: 40 }, metadata: { content: "", status: "idle" } },
    audio("a", 420, 40),
  ]);
  const page = await darkPage();
  await page.clock.install();
  const following = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/zadavu-projects/draft/events");
  await page.goto(`${shared.harness.url}/canvas/draft`);
  await select(page, "a");
  await following;
  await panel(page).getByLabel("提示词").fill("夜深了。");
  // The page's clock stands still from here, so the board's pause after
  // typing cannot end and store the words before the result comes in,
  // however long the machine takes to make it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await panel(page).getByRole("button", { name: "生成", exact: true }).click();
  const words = "这些字一直在打，没有停下来等保存，结果就落进了旁边的节点";
  const before = words.slice(0, 9);
  const box = node(page, "t").getByRole("textbox", { name: "文本内容" });
  await box.pressSequentially(before);
  // The result is bound into the stored canvas, and its new version comes
  // to the board while the words are still unsaved there.
  await settle(async () => /^resource:/.test((await stored("draft")).nodes.find((n) => n.id === "a").metadata.storageKey ?? ""), true);
  await sounds(page, "a").waitFor({ timeout: 60000 });
  assert.equal(await box.inputValue(), before);
  await box.pressSequentially(words.slice(before.length));
  assert.equal(await box.inputValue(), words);
  await page.getByTestId("unsaved").waitFor();
  assert.deepEqual((await alerts(page)).filter((t) => kRefusedWords.test(t)), []);
  await page.screenshot({ path: join(shots, "merge-draft-kept.png") });
  // Stored together once the user pauses.
  await page.clock.resume();
  await settle(async () => {
    const doc = await stored("draft");
    return [doc.nodes.find((n) => n.id === "t").metadata.content, /^resource:/.test(doc.nodes.find((n) => n.id === "a").metadata.storageKey ?? "")];
  }, [words, true]);
  await page.getByTestId("unsaved").waitFor({ state: "detached" });
  await page.close();
});

test("forty presses of 生成, each soon after the previous result landed, each start a task or say why not", async (t) => {
  const nodes = [];
  for (let k = 0; k < 40; k++) nodes.push(audio(`p${k}`, 20 + (k % 5) * 300, 20 + Math.floor(k / 5) * 120));
  await createCanvas("presses", nodes);
  const page = await darkPage();
  await page.goto(`${shared.harness.url}/canvas/presses`);
  await node(page, "p0").waitFor();
  await zoomOut(page, 0.55);
  const asked = speech.state.speech.length;
  const answered = [];
  let landed = 0;
  const gaps = [];
  for (let k = 0; k < 40; k++) {
    await select(page, `p${k}`);
    await panel(page).getByLabel("提示词").fill(`第 ${k} 次`);
    if (landed) gaps.push(Date.now() - landed);
    await panel(page).getByRole("button", { name: "生成", exact: true }).click();
    // The press answers: a sound in its node, or a refusal in its form.
    const refusal = panel(page).getByRole("alert");
    const got = await Promise.race([
      sounds(page, `p${k}`).waitFor({ timeout: 60000 }).then(() => "task"),
      refusal.waitFor({ timeout: 60000 }).then(async () => `refused: ${await refusal.textContent()}`),
    ]);
    landed = Date.now();
    answered.push(got);
  }
  assert.equal(answered.length, 40);
  const refused = answered.filter((a) => a !== "task");
  assert.equal(speech.state.speech.length - asked + refused.length, 40, JSON.stringify(answered));
  // On this machine every press started its task.
  assert.deepEqual(refused, []);
  // How soon the presses came is the machine's pace, not the page's: told,
  // not checked (a loaded machine takes longer between them, and the page
  // answers each press the same either way).
  t.diagnostic(`presses came at most ${Math.max(...gaps)} ms after the result before them`);
  const doc = await stored("presses");
  assert.equal(new Set(doc.nodes.map((n) => n.metadata.taskId).filter(Boolean)).size, 40);
  await page.screenshot({ path: join(shots, "merge-forty-presses.png") });
  await page.close();
});

test("each node type made from the board's menu at 1280x720 is drawn inside the board", async () => {
  await createCanvas("menu0", []);
  const page = await darkPage();
  await page.goto(`${shared.harness.url}/canvas/menu0`);
  const pane = page.locator(".react-flow__pane");
  await pane.waitFor();
  const menu = page.getByRole("menu", { name: "画布菜单" });
  const open = async () => {
    const b = await page.locator(".react-flow").boundingBox();
    // Near the board's bottom right, where a wide node has least room.
    await pane.click({ button: "right", position: { x: b.width - 80, y: b.height - 60 } });
    await menu.waitFor();
  };
  await open();
  const labels = (await menu.getByRole("menuitem").allTextContents()).filter((l) => l !== "从素材库添加");
  await page.keyboard.press("Escape");
  assert.ok(labels.includes("批量创作表") && labels.includes("分镜脚本") && labels.includes("背板"), JSON.stringify(labels));
  for (const [i, label] of labels.entries()) {
    const id = `menu${i + 1}`;
    await createCanvas(id, []);
    await page.goto(`${shared.harness.url}/canvas/${id}`);
    await pane.waitFor();
    await open();
    await menu.getByRole("menuitem", { name: label, exact: true }).click();
    const made = page.locator(".react-flow__node").first();
    await made.waitFor();
    // Once it is drawn and placed (and the view widened where it had to be).
    let last = null;
    for (const end = Date.now() + 10000; Date.now() < end; ) {
      const now = JSON.stringify([await made.boundingBox(), await view(page)]);
      if (now === last) break;
      last = now;
      await page.waitForTimeout(150);
    }
    const b = await made.boundingBox();
    const board = await page.locator(".react-flow").boundingBox();
    const inside = b.x >= board.x - 0.5 && b.y >= board.y - 0.5 && b.x + b.width <= board.x + board.width + 0.5 && b.y + b.height <= board.y + board.height + 0.5;
    if (!inside || label === "批量创作表") await page.screenshot({ path: join(shots, `merge-menu-${i + 1}.png`) });
    assert.ok(inside, `${label}: ${JSON.stringify(b)} outside ${JSON.stringify(board)}`);
  }
  await page.close();
});

test("a picture generated into a node makes it grow, and the node below moves out of its way, stored so", async () => {
  await createCanvas("grow", [
    { id: "i", type: "image", title: "画面", position: { x: 40, y: 40 }, metadata: { content: "", prompt: "", status: "idle" } },
    { id: "below", type: "text", title: "说明", position: { x: 40, y: 150 }, metadata: { content: "下面的节点", status: "idle" } },
  ]);
  const page = await darkPage();
  await page.goto(`${shared.harness.url}/canvas/grow`);
  await select(page, "i");
  await panel(page).getByLabel("提示词").fill("一张竖的画");
  await panel(page).getByRole("button", { name: "生成", exact: true }).click();
  await node(page, "i").locator("img").waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('.react-flow__node[data-id="i"] img')?.complete);
  const apart = async () => {
    const a = await node(page, "i").boundingBox();
    const b = await node(page, "below").boundingBox();
    return b.y >= a.y + a.height;
  };
  await settle(apart, true);
  await page.screenshot({ path: join(shots, "merge-grown.png") });
  const zoom = (await view(page)).zoom;
  const a = await node(page, "i").boundingBox();
  await settle(async () => {
    const doc = await stored("grow");
    const top = doc.nodes.find((n) => n.id === "below").position.y;
    return top >= 40 + a.height / zoom;
  }, true);
  await page.close();
});

test("a voice made while a clip is chosen lands beside the clip", async () => {
  await createCanvas("beside", [
    { id: "v", type: "video", title: "镜头 4 · 视频", position: { x: 520, y: 260 }, metadata: { status: "idle" } },
    { id: "other", type: "text", title: "别的", position: { x: 40, y: 40 }, metadata: { content: "", status: "idle" } },
  ]);
  const page = await darkPage();
  await page.goto(`${shared.harness.url}/canvas/beside`);
  await node(page, "v").locator(".zx-node-title").click();
  await page.getByRole("button", { name: "添加节点" }).click();
  await page.getByRole("menu", { name: "添加节点" }).getByRole("menuitem", { name: "音频", exact: true }).click();
  const made = page.locator('.react-flow__node:has([data-node-type="audio"])');
  await made.waitFor();
  const v = await node(page, "v").boundingBox();
  await settle(async () => {
    const b = await made.boundingBox();
    return b.x >= v.x + v.width && b.x <= v.x + v.width + 80 && Math.abs(b.y - v.y) <= 40;
  }, true);
  await page.close();
});

test("the board fitted to twelve shots' nodes shows each one's title and picture from far, and one press selects a node", async () => {
  const nodes = [];
  for (let i = 0; i < 6; i++) {
    const name = i % 2 === 0 ? "wide.png" : "tall.png";
    nodes.push({
      id: `f${i + 1}`,
      type: "image",
      title: `镜头 ${i + 1} · 首帧`,
      position: { x: i * 1100, y: 0 },
      metadata: { status: "success", storageKey: `resource:${uploaded[name]}`, naturalWidth: i % 2 === 0 ? 160 : 90, naturalHeight: i % 2 === 0 ? 90 : 160 },
    });
    nodes.push({ id: `c${i + 1}`, type: "video", title: `镜头 ${i + 1} · 视频`, position: { x: i * 1100, y: 700 }, metadata: { status: "idle" } });
  }
  await createCanvas("far12", nodes);
  const page = await darkPage();
  await page.goto(`${shared.harness.url}/canvas/far12`);
  await node(page, "f1").locator("img").waitFor();
  await page.getByRole("button", { name: "适应视图" }).click();
  const layer = page.locator("canvas.zx-far-layer");
  await layer.waitFor();
  const v = await view(page);
  assert.ok(v.zoom < 0.2, `fitted at ${v.zoom}`);
  // Each picture has come and is drawn in its box: the middle of the
  // picture's part of the box is neither the box's fill nor the board.
  const sample = (p) =>
    layer.evaluate((c, at) => {
      const dpr = window.devicePixelRatio || 1;
      const r = c.getBoundingClientRect();
      const d = c.getContext("2d").getImageData(Math.round((at.x - r.left) * dpr), Math.round((at.y - r.top) * dpr), 1, 1).data;
      return [d[0], d[1], d[2]];
    }, p);
  // The brightest pixel along a line of the layer, from `from` `length` px right.
  const brightest = (from, length) =>
    layer.evaluate(
      (c, { at, n }) => {
        const dpr = window.devicePixelRatio || 1;
        const r = c.getBoundingClientRect();
        const d = c.getContext("2d").getImageData(Math.round((at.x - r.left) * dpr), Math.round((at.y - r.top) * dpr), Math.round(n * dpr), 1).data;
        let most = 0;
        for (let k = 0; k < d.length; k += 4) most = Math.max(most, d[k] + d[k + 1] + d[k + 2]);
        return most;
      },
      { at: from, n: length },
    );
  const onScreen = (x, y) => ({ x: v.left + v.x + x * v.zoom, y: v.top + v.y + y * v.zoom });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, "merge-far-twelve.png") });
  const board = await sample({ x: v.left + 4, y: v.top + 4 });
  for (let i = 0; i < 6; i++) {
    const f = nodes[i * 2];
    const drawn = await until(async () => JSON.stringify(await sample(onScreen(f.position.x + 109, f.position.y + 75))) !== JSON.stringify(board), true);
    assert.equal(drawn, true, `no picture drawn in ${f.title}`);
  }
  // Every box has its title on its top edge, in the skin's text colour
  // (light in the dark theme) over the dark board.
  for (const n of nodes) {
    const top = onScreen(n.position.x, n.position.y);
    const lit = await brightest({ x: top.x, y: top.y - 9 }, 40);
    assert.ok(lit > 450, `no title drawn on ${n.title} (${lit})`);
  }
  // One press on a clip's box selects it: its form opens.
  const c3 = nodes.find((n) => n.id === "c3");
  const at = onScreen(c3.position.x + 60, c3.position.y + 30);
  await page.mouse.click(at.x, at.y);
  await panel(page).waitFor();
  assert.equal(await panel(page).locator("strong").first().textContent(), "生成视频");
  await page.close();
});
