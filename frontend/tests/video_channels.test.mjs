// A MiniMax, a Novita and an Agnes channel set up in settings as a user
// does (an address, a key, a model typed in, its kind and its interface),
// then a clip generated on each from a canvas video node against loopback
// fakes of the three vendors' task APIs: each create reaches its own
// vendor's route in that vendor's shape, the job is read where the vendor
// answers it, and the clip plays in the node. A local picture joined to
// the Agnes, the MiniMax or the Novita node goes inline, as a data address
// of its own bytes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia } from "./fake_media_provider.mjs";
import { startVideoVendor } from "./fake_video_vendors.mjs";
import { channelForm, channelRow, kTokenHeader, newPage, png, sharedHarness } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-vendors-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;
const media = makeMedia(dir);
const kPicture = png(48, 32);

// The channels as a user sets them up: the name, the key, the model typed
// in and the interface chosen for it.
const kChannels = [
  { vendor: "minimax", name: "MiniMax", key: "sk-minimax-1", model: "MiniMax-Hailuo-02", iface: "MiniMax 视频", protocol: "minimax-video" },
  { vendor: "novita", name: "Novita", key: "sk-novita-2", model: "kling-v2.1-t2v", iface: "Novita 视频", protocol: "novita-video" },
  { vendor: "agnes", name: "Agnes", key: "sk-agnes-3", model: "agnes-video-2.5", iface: "Agnes 视频", protocol: "agnes-video" },
];

const fakes = {};
let picture = "";
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  for (const c of kChannels) fakes[c.vendor] = await startVideoVendor(c.vendor, media.videos[0]);
  const form = new FormData();
  form.append("file", new Blob([kPicture], { type: "image/png" }), "still.png");
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  picture = body.data.resource.id;
});
after(async () => {
  for (const f of Object.values(fakes)) await f.close();
});

const darkPage = () => newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const panel = (page) => page.getByRole("region", { name: "生成面板" });

async function storedChannel(name) {
  const r = await shared.harness.api("GET", "/workspace/model-config");
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.config.channels.find((c) => c.name === name);
}

async function createCanvas(id, nodes, connections = []) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: id, nodes, connections } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function setUpChannel(page, c, shot) {
  await page.getByRole("button", { name: "添加渠道" }).click();
  const form = channelForm(page);
  await form.getByLabel("名称").fill(c.name);
  await form.getByLabel("接口地址").fill(fakes[c.vendor].url);
  await form.getByLabel("API Key").fill(c.key);
  await form.getByLabel("手动添加模型").fill(c.model);
  await form.getByRole("button", { name: "添加", exact: true }).click();
  await form.getByLabel(`${c.model} 的类型`).selectOption("video");
  // Only a video model is offered another interface, and the channel's
  // own is the first choice.
  const iface = form.getByLabel(`${c.model} 的接口`);
  assert.equal(await iface.inputValue(), "");
  await iface.selectOption({ label: c.iface });
  if (shot) await page.screenshot({ path: join(shots, shot) });
  await form.getByRole("button", { name: "保存渠道" }).click();
  await form.waitFor({ state: "detached" });
  await channelRow(page, c.name).getByText(c.model).waitFor();
}

test("a MiniMax, a Novita and an Agnes channel set up in settings each generate a clip through their own API, a local picture inline to Agnes", async () => {
  const page = await darkPage();
  await page.goto(`${shared.harness.url}/settings/providers`);
  await page.getByRole("table", { name: "渠道列表" }).waitFor();
  for (const c of kChannels) await setUpChannel(page, c, c.vendor === "agnes" ? "video-channel-form.png" : "");
  await page.screenshot({ path: join(shots, "video-channels-list.png") });

  // Each model keeps its interface, and the document of that interface's
  // defaults (MiniMax's 768P, Novita's 1080p, Agnes's 720P).
  const resolutions = { minimax: "768P", novita: "1080p", agnes: "720P" };
  for (const c of kChannels) {
    const stored = await storedChannel(c.name);
    assert.equal(stored.apiFormat, "openai");
    assert.equal(stored.interfaceType ?? "", "");
    const profile = stored.modelProfiles.find((p) => p.model === c.model);
    assert.equal(profile.protocol, c.protocol, JSON.stringify(profile));
    assert.equal(profile.capability, "video");
    assert.equal(profile.capabilityConfig.video.defaultResolution, resolutions[c.vendor], JSON.stringify(profile.capabilityConfig.video));
  }
  // Read again, the form shows the interface chosen.
  await page.reload();
  await channelRow(page, "Novita").getByRole("button", { name: "编辑" }).click();
  assert.equal(await channelForm(page).getByLabel("kling-v2.1-t2v 的接口").inputValue(), "novita-video");
  await channelForm(page).getByRole("button", { name: "取消" }).click();

  // Four nodes in two rows, all in view beside the panel.
  const still = { id: "still", type: "image", title: "still.png", position: { x: 40, y: 40 }, metadata: { status: "idle", storageKey: `resource:${picture}` } };
  const clip = (id, x, y) => ({ id, type: "video", title: id, position: { x, y }, metadata: { status: "idle" } });
  await createCanvas(
    "vendors",
    [still, clip("agnes", 380, 40), clip("minimax", 40, 320), clip("novita", 380, 320)],
    [{ id: "e1", fromNodeId: "still", toNodeId: "agnes" }],
  );
  await page.goto(`${shared.harness.url}/canvas/vendors`);
  const prompts = { minimax: "雨夜的霓虹街道", novita: "清晨的竹林", agnes: "让这张照片动起来" };
  for (const c of kChannels) {
    await node(page, c.vendor).locator(".zx-node-title").click();
    await panel(page).waitFor();
    await panel(page).getByLabel("模型").selectOption({ label: `${c.model} · ${c.name}` });
    await panel(page).getByLabel("提示词").fill(prompts[c.vendor]);
    await panel(page).getByRole("button", { name: "生成" }).click();
    await node(page, c.vendor).getByRole("button", { name: "播放视频" }).waitFor({ timeout: 90000 });
  }
  await page.screenshot({ path: join(shots, "video-channels-clips.png") });

  // Nothing went to an API the vendor does not have, and each create went
  // once, with the channel's own key.
  for (const c of kChannels) {
    const f = fakes[c.vendor];
    assert.deepEqual(f.state.refused, [], `${c.vendor}: ${JSON.stringify(f.state.refused)}`);
    assert.equal(f.state.creates.length, 1, `${c.vendor}: ${JSON.stringify(f.state.requests)}`);
    assert.equal(f.state.creates[0].authorization, `Bearer ${c.key}`);
    assert.ok(f.state.polls.length >= 1, `${c.vendor} was never asked about its job`);
  }

  // MiniMax: the prompt first in one "content" list.
  const mm = fakes.minimax.state.creates[0].body;
  assert.equal(mm.model, "MiniMax-Hailuo-02");
  assert.equal(mm.prompt, prompts.minimax);
  assert.equal(typeof mm.duration, "number");
  assert.deepEqual(mm.content, [{ type: "text", text: prompts.minimax }]);
  assert.equal(fakes.minimax.state.polls[0].path, "/v2/query/video_generation/minimax-job-1");

  // Novita: the model under "model_name", a ratio always.
  const nv = fakes.novita.state.creates[0].body;
  assert.equal(nv.model_name, "kling-v2.1-t2v");
  assert.equal(nv.prompt, prompts.novita);
  assert.ok(nv.aspect_ratio, JSON.stringify(nv));
  assert.equal(nv.image_url, undefined);
  assert.deepEqual(fakes.novita.state.polls[0].query, { task_id: "novita-job-1" });

  // Agnes: the joined picture inline, its own bytes, where the mode the
  // node's role gives puts it (a key frame, or a reference).
  const ag = fakes.agnes.state.creates[0].body;
  assert.equal(ag.model, "agnes-video-2.5");
  assert.equal(ag.prompt, prompts.agnes);
  const brief = JSON.stringify(ag, (k, v) => (typeof v === "string" && v.startsWith("data:") ? v.slice(0, 40) : v));
  assert.ok(["keyframe", "reference"].includes(ag.mode), brief);
  const sent = ag.mode === "keyframe" ? [ag.first_frame] : ag.images;
  assert.equal(sent?.length, 1, brief);
  const inline = /^data:image\/png;base64,(.+)$/.exec(sent[0] ?? "");
  assert.ok(inline, `not inline: ${brief}`);
  assert.ok(Buffer.from(inline[1], "base64").equals(kPicture), "the inline picture is not the one joined");
  assert.deepEqual(fakes.agnes.state.polls[0].query, { video_id: "agnes-job-1", model_name: "agnes-video-2.5" });
});

// MiniMax and Novita take a local picture inline too: a still joined to
// each node goes to the vendor as a data address of its own bytes, where
// the vendor's API puts a picture (MiniMax's "content" list, Novita's
// "image_url").
test("a local picture joined to the MiniMax and the Novita node goes to each vendor inline, its own bytes", async () => {
  const page = await darkPage();
  const before = { minimax: fakes.minimax.state.creates.length, novita: fakes.novita.state.creates.length };
  const still = { id: "still", type: "image", title: "still.png", position: { x: 40, y: 40 }, metadata: { status: "idle", storageKey: `resource:${picture}` } };
  const clip = (id, x, y) => ({ id, type: "video", title: id, position: { x, y }, metadata: { status: "idle" } });
  await createCanvas(
    "vendors-local",
    [still, clip("mm", 380, 40), clip("nv", 380, 320)],
    [
      { id: "e1", fromNodeId: "still", toNodeId: "mm" },
      { id: "e2", fromNodeId: "still", toNodeId: "nv" },
    ],
  );
  await page.goto(`${shared.harness.url}/canvas/vendors-local`);
  for (const [id, label, prompt] of [
    ["mm", "MiniMax-Hailuo-02 · MiniMax", "照片里的人转过头"],
    ["nv", "kling-v2.1-t2v · Novita", "照片里的竹叶摇动"],
  ]) {
    await node(page, id).locator(".zx-node-title").click();
    await panel(page).getByLabel("模型").selectOption({ label });
    await panel(page).getByLabel("提示词").fill(prompt);
    await panel(page).getByRole("button", { name: "生成" }).click();
    await node(page, id).getByRole("button", { name: "播放视频" }).waitFor({ timeout: 90000 });
  }
  await page.screenshot({ path: join(shots, "video-channel-local-inline.png") });
  const own = (value, brief) => {
    const inline = /^data:image\/png;base64,(.+)$/.exec(value ?? "");
    assert.ok(inline, `not inline: ${brief}`);
    assert.ok(Buffer.from(inline[1], "base64").equals(kPicture), "the inline picture is not the one joined");
  };
  const brief = (body) => JSON.stringify(body, (k, v) => (typeof v === "string" && v.startsWith("data:") ? v.slice(0, 40) : v));

  assert.equal(fakes.minimax.state.creates.length, before.minimax + 1);
  const mm = fakes.minimax.state.creates.at(-1).body;
  assert.equal(mm.content[0].text, "照片里的人转过头");
  const pictures = mm.content.filter((c) => c.type === "image_url");
  assert.equal(pictures.length, 1, brief(mm));
  own(pictures[0].image_url.url, brief(mm));

  assert.equal(fakes.novita.state.creates.length, before.novita + 1);
  const nv = fakes.novita.state.creates.at(-1).body;
  own(nv.image_url, brief(nv));
  await page.close();
});
