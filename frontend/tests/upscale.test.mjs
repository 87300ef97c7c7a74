// The upscale node against the real program and the fake managed service
// (tests/fake_managed_service), signed in as on the account page: two
// library pictures joined on its left, its settings changed and a step
// back restoring them, the estimate shown before anything is sent, and on
// confirmation one task per picture, each result delivered into an image
// node of its own on its right, kept across a reload; a clip whose
// upscaled result comes back without sound is given its source's back.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";
import { addFromPalette } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-upscale-"));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;
let fake;
let origin;
const uploaded = {};

async function startFakeManaged() {
  const program = process.env.ZOLVEX_FAKE_MANAGED;
  if (!program) throw new Error("ZOLVEX_FAKE_MANAGED must name the fake managed service");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`fake managed service exited with ${code}`)));
  });
  return { child, origin: JSON.parse(line).origin };
}

const shared = sharedHarness(
  {
    before: (fn) =>
      before(async () => {
        fake = await startFakeManaged();
        origin = fake.origin;
        process.env.ZOLVEX_ENTERPRISE_TEST_ORIGIN = origin;
        await fn();
      }),
    after: (fn) =>
      after(async () => {
        await fn();
        fake?.child.stdin.end();
        rmSync(dir, { recursive: true, force: true });
      }),
  },
  async ({ harness }) => {
    for (const [name, bytes] of [
      ["wide.png", png(64, 36)],
      ["tall.png", png(30, 40)],
    ]) {
      const form = new FormData();
      form.append("file", new Blob([bytes], { type: "image/png" }), name);
      const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
      const body = await r.json();
      assert.equal(r.status, 200, JSON.stringify(body));
      uploaded[name] = body.data.resource.id;
    }
  },
);

// Waits for `read` to give `want`, and fails with what it gave instead.
async function settle(read, want) {
  assert.deepEqual(await until(read, want), want);
}

async function signIn() {
  // The catalogue declares the upscale models on the media protocol.
  assert.equal((await fetch(`${origin}/__control/upscale-models`, { method: "POST" })).status, 200);
  const started = await shared.harness.api("POST", "/zolvex/connection/start");
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const confirmed = await fetch(`${origin}/desktop-auth/confirm?code=WXYZ-1234`, { method: "POST" });
  assert.equal(confirmed.status, 200);
  await settle(async () => (await shared.harness.api("GET", "/zolvex/connection")).body.data?.state, "connected");
}

async function seen(route) {
  const r = await fetch(`${origin}/__control/requests?route=${encodeURIComponent(route)}`);
  return r.json();
}

async function stored(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.project ?? r.body.data;
}

const picture = (id, name, x, y) => ({
  id,
  type: "image",
  title: name,
  position: { x, y },
  metadata: { status: "success", storageKey: `resource:${uploaded[name]}`, naturalWidth: 64, naturalHeight: 36 },
});

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);

async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

async function joinNodes(page, from, to) {
  const a = await centre(node(page, from).locator(".react-flow__handle.source"));
  const b = await centre(node(page, to).locator(".react-flow__handle.target"));
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 5 });
  await page.mouse.move(b.x, b.y, { steps: 5 });
  await page.mouse.up();
}

const focusBoard = (page) => page.locator(".react-flow__pane").click({ position: { x: 5, y: 5 } });

test("two pictures joined to an upscale node are priced, then upscaled into two image nodes on its right", async () => {
  await signIn();
  const id = "upscale1";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes: [picture("a", "wide.png", 40, 40), picture("b", "tall.png", 40, 320)], connections: [] },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await node(page, "a").locator("img").waitFor();

  await addFromPalette(page, "AI超分");
  const upscale = page.locator('.react-flow__node:has([data-node-type="upscale"])');
  await upscale.waitFor();
  const upId = await upscale.getAttribute("data-id");
  // Placed clear of the pictures, then moved to their right.
  const box = await upscale.boundingBox();
  const a = await node(page, "a").boundingBox();
  await page.mouse.move(box.x + 20, box.y + 8);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width + 160, a.y + 8, { steps: 8 });
  await page.mouse.up();

  await joinNodes(page, "a", upId);
  await joinNodes(page, "b", upId);
  const sources = upscale.getByTestId("upscale-sources");
  await settle(() => sources.textContent(), "待超分：图片「wide.png」、图片「tall.png」");
  const form = upscale.getByRole("group", { name: "超分设置" });
  await form.waitFor();
  // The built-in modes: the precise image model, 2× and PNG to start.
  assert.equal(await form.getByLabel("图片模型").locator("option:checked").textContent(), "Standard V2");
  assert.equal(await form.getByLabel("放大倍数").inputValue(), "2");

  // A setting changed is the board's own edit: a step back restores it.
  await form.getByLabel("放大倍数").selectOption("4");
  await focusBoard(page);
  await settle(() => form.getByLabel("放大倍数").inputValue(), "4");
  await page.keyboard.press("Control+z");
  await settle(() => form.getByLabel("放大倍数").inputValue(), "2");
  // So is a join: the second picture's join undone and made again.
  await page.keyboard.press("Control+z");
  await settle(() => sources.textContent(), "待超分：图片「wide.png」");
  await page.keyboard.press("Control+y");
  await settle(() => sources.textContent(), "待超分：图片「wide.png」、图片「tall.png」");
  await page.keyboard.press("Control+y");
  await settle(() => form.getByLabel("放大倍数").inputValue(), "4");
  await form.getByLabel("放大倍数").selectOption("2");

  // The estimate first: one line per picture and the sum; nothing made yet.
  await upscale.getByRole("button", { name: "获取预估费用" }).click();
  const estimate = upscale.getByTestId("upscale-estimate");
  await estimate.waitFor();
  assert.deepEqual(await estimate.locator("li").allTextContents(), [
    "wide.png：64×36 → 128×72，预计冻结 0.60 元",
    "tall.png：30×40 → 60×80，预计冻结 0.60 元",
  ]);
  assert.match(await estimate.textContent(), /共 2 项，预计冻结 1\.20 元/);
  const estimates = await seen("POST /v1/media-upscale/estimate");
  assert.equal(estimates.length, 2, JSON.stringify(estimates));
  assert.deepEqual(
    estimates.map((e) => [JSON.parse(e.body).model, JSON.parse(e.body).upscale_factor]),
    [["topaz-standard-v2", 2], ["topaz-standard-v2", 2]],
  );
  assert.equal((await seen("POST /v1/media-upscale/tasks")).length + (await seen("POST /v1/media/tasks")).length, 0);
  await page.screenshot({ path: join(shots, "upscale-estimate.png") });

  // A changed setting takes the price away until it is asked again.
  await form.getByLabel("放大倍数").selectOption("3");
  await settle(() => estimate.count(), 0);
  assert.equal(await upscale.getByRole("button", { name: /确认超分/ }).count(), 0);
  await form.getByLabel("放大倍数").selectOption("2");
  await upscale.getByRole("button", { name: "获取预估费用" }).click();
  await estimate.waitFor();

  // Confirmed: one task per picture, each result in an image node of its
  // own on the upscale node's right, joined from it.
  await upscale.getByRole("button", { name: "确认超分（2）" }).click();
  const results = async () => (await stored(id)).nodes.filter((n) => n.metadata?.upscaleSourceNodeId);
  await settle(async () => (await results()).filter((n) => n.metadata.storageKey).length, 2);
  const doc = await stored(id);
  const up = doc.nodes.find((n) => n.id === upId);
  const got = await results();
  assert.deepEqual(got.map((n) => n.type), ["image", "image"]);
  assert.deepEqual(got.map((n) => n.metadata.upscaleSourceNodeId).sort(), ["a", "b"]);
  for (const n of got) {
    assert.ok(n.position.x > up.position.x + 200, JSON.stringify([n.position, up.position]));
    assert.match(n.metadata.storageKey, /^resource:/);
    assert.ok(doc.connections.some((c) => c.fromNodeId === upId && c.toNodeId === n.id), JSON.stringify(doc.connections));
  }
  assert.deepEqual(got.map((n) => n.title).sort(), ["tall.png · 超分", "wide.png · 超分"]);
  const tasks = await seen("POST /v1/media-upscale/tasks");
  const envelope = await seen("POST /v1/media/tasks");
  assert.equal(tasks.length + envelope.length, 2, JSON.stringify([tasks, envelope]));
  // Both pictures are drawn on the board, each in its node.
  for (const n of got) {
    await node(page, n.id).locator("img").waitFor();
    await settle(() => node(page, n.id).getByTestId("node-task").count(), 0);
  }
  await page.screenshot({ path: join(shots, "upscale-results.png") });

  // A reload keeps the results, their joins and the node's settings.
  await page.reload();
  for (const n of got) await node(page, n.id).locator("img").waitFor();
  assert.equal(await page.locator(".react-flow__edge").count(), 4);
  await page.close();
});

// Before the clip test, which has the fake deliver a clip for every result.
test("three edits, an upscale started, then three steps back: the edits are undone and the upscale's result stays", async () => {
  const id = "upscale-undo";
  const words = (i) => ({ id: `t${i}`, type: "text", title: `台词 ${i}`, position: { x: 40 + i * 280, y: 420 }, metadata: { content: "", status: "idle" } });
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      nodes: [picture("a", "wide.png", 40, 40), { id: "u", type: "upscale", title: "AI超分", position: { x: 400, y: 40 }, metadata: { status: "idle" } }, ...[1, 2, 3].map(words)],
      connections: [{ id: "j", fromNodeId: "a", toNodeId: "u" }],
    },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  const upscale = node(page, "u");
  await upscale.getByRole("button", { name: "获取预估费用" }).click();
  await upscale.getByTestId("upscale-estimate").waitFor();
  const text = (i) => node(page, `t${i}`).getByRole("textbox", { name: "文本内容" });
  for (const i of [1, 2, 3]) {
    await text(i).fill(`第 ${i} 句`);
    await focusBoard(page);
  }
  await upscale.getByRole("button", { name: "确认超分（1）" }).click();
  const results = async () => (await stored(id)).nodes.filter((n) => n.metadata?.upscaleSourceNodeId && n.metadata.storageKey);
  await settle(async () => (await results()).length, 1);
  const [result] = await results();
  await node(page, result.id).locator("img").waitFor();
  await settle(() => node(page, result.id).getByTestId("node-task").count(), 0);

  await focusBoard(page);
  for (let i = 0; i < 3; i++) await page.keyboard.press("Control+z");
  for (const i of [1, 2, 3]) await settle(() => text(i).inputValue(), "");
  // The result and its join stay on the board, and are stored so with
  // the edits undone.
  await node(page, result.id).locator("img").waitFor();
  await settle(async () => {
    const doc = await stored(id);
    const kept = doc.nodes.find((n) => n.id === result.id);
    return [
      doc.nodes.filter((n) => n.type === "text").map((n) => n.metadata.content),
      kept?.metadata.storageKey === result.metadata.storageKey,
      doc.connections.some((c) => c.fromNodeId === "u" && c.toNodeId === result.id),
    ];
  }, [["", "", ""], true, true]);
  await page.screenshot({ path: join(shots, "upscale-undo.png") });
  await page.close();
});

// Two seconds of a test picture, with a tone or silent.
function clip(name, withSound) {
  const path = join(dir, name);
  const sound = withSound ? ["-f", "lavfi", "-i", "sine=frequency=440:duration=2"] : [];
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", ...sound,
    "-c:v", "libx264", "-pix_fmt", "yuv420p", ...(withSound ? ["-c:a", "aac", "-shortest"] : ["-an"]), path]);
  return path;
}

function streams(path) {
  const out = execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path]).toString();
  return out.split("\n").map((l) => l.trim()).filter(Boolean).sort();
}

test("a clip's upscaled result that comes back silent keeps its source's sound", async () => {
  const source = clip("scene.mp4", true);
  const silent = clip("silent.mp4", false);
  assert.deepEqual(streams(source), ["audio", "video"]);
  assert.deepEqual(streams(silent), ["video"]);
  const form = new FormData();
  form.append("file", new Blob([readFileSync(source)], { type: "video/mp4" }), "scene.mp4");
  const up = await fetch(shared.harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: shared.harness.token }, body: form });
  const upBody = await up.json();
  assert.equal(up.status, 200, JSON.stringify(upBody));
  const resourceId = upBody.data.resource.id;
  // The service's result is the clip without its sound.
  const given = await fetch(`${origin}/__control/upscale-result`, { method: "POST", headers: { "Content-Type": "video/mp4" }, body: readFileSync(silent) });
  assert.equal(given.status, 200);

  const id = "upscale-clip";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      nodes: [
        { id: "v", type: "video", title: "scene.mp4", position: { x: 40, y: 40 }, metadata: { status: "success", storageKey: `resource:${resourceId}`, mimeType: "video/mp4", durationMs: 2000 } },
        { id: "u", type: "upscale", title: "AI超分", position: { x: 500, y: 40 }, metadata: { status: "idle" } },
      ],
      connections: [{ id: "j", fromNodeId: "v", toNodeId: "u" }],
    },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  const upscale = node(page, "u");
  await settle(() => upscale.getByTestId("upscale-sources").textContent(), "待超分：视频「scene.mp4」");
  const settings = upscale.getByRole("group", { name: "超分设置" });
  assert.equal(await settings.getByLabel("视频模型").locator("option:checked").textContent(), "Proteus");
  assert.equal(await settings.getByLabel("图片格式").count(), 0);
  await upscale.getByRole("button", { name: "获取预估费用" }).click();
  await upscale.getByTestId("upscale-estimate").locator("li", { hasText: "96×64 → 192×128" }).waitFor();
  await upscale.getByRole("button", { name: "确认超分（1）" }).click();

  const result = async () => (await stored(id)).nodes.find((n) => n.metadata?.upscaleSourceNodeId === "v");
  await settle(async () => Boolean((await result())?.metadata.storageKey), true);
  const got = await result();
  assert.equal(got.type, "video");
  const file = await fetch(`${shared.harness.url}/api/resources/${got.metadata.storageKey.slice("resource:".length)}/file`, {
    headers: { [kTokenHeader]: shared.harness.token },
  });
  assert.equal(file.status, 200);
  const kept = join(dir, "kept.mp4");
  writeFileSync(kept, Buffer.from(await file.arrayBuffer()));
  assert.deepEqual(streams(kept), ["audio", "video"]);
  await node(page, got.id).locator("video, img, [data-testid='media-poster'], .zx-media").first().waitFor();
  await page.screenshot({ path: join(shots, "upscale-clip.png") });
  await page.close();
});

test("an upscale whose account is gone before it is confirmed is refused in the system's words and leaves no node", async () => {
  const id = "upscale2";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      nodes: [picture("a", "wide.png", 40, 40), { id: "u", type: "upscale", title: "AI超分", position: { x: 400, y: 40 }, metadata: { status: "idle" } }],
      connections: [{ id: "j", fromNodeId: "a", toNodeId: "u" }],
    },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  const upscale = node(page, "u");
  await upscale.getByRole("button", { name: "获取预估费用" }).click();
  const estimate = upscale.getByTestId("upscale-estimate");
  await estimate.waitFor();
  const creates = (await seen("POST /v1/media-upscale/tasks")).length + (await seen("POST /v1/media/tasks")).length;

  // The account is disconnected while the price is on the screen.
  const r = await shared.harness.api("POST", "/zolvex/connection/disconnect");
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await upscale.getByRole("button", { name: "确认超分（1）" }).click();
  const refusal = upscale.getByTestId("upscale-refusal");
  await refusal.waitFor();
  assert.match(await refusal.textContent(), /官方算力账号/);
  // The result node made for the request is taken away again, stored so.
  await settle(async () => (await stored(id)).nodes.length, 2);
  assert.equal(await page.locator(".react-flow__node").count(), 2);
  assert.equal((await seen("POST /v1/media-upscale/tasks")).length + (await seen("POST /v1/media/tasks")).length, creates);

  // Asked again, the estimate says so per picture and offers no confirmation.
  await upscale.getByRole("button", { name: "获取预估费用" }).click();
  await settle(async () => /^wide\.png：.*官方算力账号/.test(await estimate.locator("li").textContent()), true);
  assert.equal(await upscale.getByRole("button", { name: /确认超分/ }).count(), 0);
  await page.screenshot({ path: join(shots, "upscale-no-account.png") });
  await page.close();
});
