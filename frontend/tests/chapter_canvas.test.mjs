// A chapter's written storyboard taken to a canvas from the chapter page
// against the real program, without planning it again: the shots become
// the rows of a script node (their fields, characters and assets) and the
// characters they name stand beside it as character nodes holding their
// current picture (the three-view sheet where one is bound, else the main
// picture). Taken again to the same canvas nothing is duplicated and a
// shot revised on the chapter page changes its row; a new sheet of a
// character updates its node, a card is placed from the project page's
// "放到画布", and the library's "移出项目" of a character whose card a
// canvas holds is refused in the system's words, naming the canvas. The
// loopback text model hears nothing of it all. A chapter of 200 shots
// goes to a canvas in as many row writes as the writes allow.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { kTokenHeader, launchBrowser, newPage, png, startHarness, until } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-chapter-canvas-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;
const kView = { viewport: { width: 1280, height: 720 }, colorScheme: "dark" };

let harness;
let browser;
let fake;
let pure;
before(async () => {
  const out = await build({
    stdin: { contents: `export * from "./src/drama/chapterCanvas";`, resolveDir: fileURLToPath(new URL("..", import.meta.url)), loader: "ts" },
    bundle: true,
    write: false,
    format: "esm",
    platform: "node",
    logLevel: "silent",
  });
  pure = await import("data:text/javascript;base64," + Buffer.from(out.outputFiles[0].text).toString("base64"));
  fake = await startFakeDramaModel();
  harness = await startHarness();
  browser = await launchBrowser();
  await saveDramaChannel(harness, fake);
});
after(async () => {
  await browser?.close();
  await harness?.stop();
  await fake?.close();
});

async function api(method, path, body) {
  const r = await harness.api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body.data;
}

async function upload(name, size) {
  const form = new FormData();
  form.append("file", new Blob([png(size, size)], { type: "image/png" }), `${name}.png`);
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  assert.equal(r.status, 200, await r.clone().text());
  return (await r.json()).data.resource.id;
}

const revisionOf = async (projectId) => (await api("GET", `/projects/${projectId}/core`)).project.revision;
const detailOf = (projectId) => api("GET", `/projects/${projectId}`);
const characterOf = async (projectId, assetId) => (await api("GET", `/projects/${projectId}/characters/${assetId}`)).character;
const docOf = async (canvasId) => {
  const d = await api("GET", `/zadavu-projects/${canvasId}`);
  return d.project ?? d;
};
const scriptOf = (doc) => doc.nodes.find((n) => n.type === "script");
const rowsOf = (doc) => scriptOf(doc)?.metadata.storyboard.rows ?? [];
const characterNode = (doc, assetId) => doc.nodes.find((n) => n.metadata?.workflowKind === "character" && n.metadata?.characterAssetId === assetId);

// A shot as the chapter's storyboard PUT takes it, naming the given
// character versions.
function shotInput(i, versionIds) {
  return {
    title: `镜头${i}`,
    description: `第${i}个镜头的剧情`,
    durationMs: 4000 + i * 100,
    revision: {
      plotDescription: `第${i}个镜头的剧情`,
      action: `站位${i}`,
      dialogue: `台词${i}`,
      shotSize: "近景",
      cameraAngle: "平视",
      cameraMovement: "缓推",
      durationMs: 4000 + i * 100,
      imagePrompt: `首帧${i}`,
      videoPrompt: `运动${i}`,
      negativePrompt: "",
      continuityNotes: "",
      actionBeats: [],
    },
    assetVersionIds: versionIds,
  };
}

async function writeShots(projectId, unitId, list) {
  await api("PUT", `/projects/${projectId}/units/${unitId}/shots`, { shots: list, expectedShotIds: [], expectedRevision: await revisionOf(projectId) });
}

async function newProject(name, chapters = ["雨夜，林夏走进旧书店，陈默抬起头。"]) {
  const project = (await api("POST", "/projects", { name })).project;
  const units = (await api("POST", `/projects/${project.id}/units/import`, { units: chapters.map((t, i) => ({ kind: "chapter", title: `第${i + 1}章`, sourceText: t })) })).units;
  return { project, units };
}

const section = (page) => page.getByRole("region", { name: "分镜上画布" });

async function openChapter(page, projectId, unitId) {
  await page.goto(`${harness.url}/projects/${projectId}/chapters/${unitId}`);
  await page.getByTestId("chapter-title").waitFor();
  await section(page).getByRole("button", { name: "放到画布" }).waitFor();
}

async function take(page, canvasLabel) {
  const s = section(page);
  if (canvasLabel) await s.getByLabel("目标画布").selectOption({ label: canvasLabel });
  await s.getByRole("button", { name: "放到画布" }).click();
  return (await s.getByTestId("take-result").textContent()).trim();
}

test("a chapter's shots go to a new canvas as rows with their characters beside them, again without a duplicate, a revision and a new sheet follow, a card is placed and its character cannot leave the project", async () => {
  const { project, units } = await newProject("雨夜书店");
  const unit = units[0];
  const made = {};
  for (const name of ["林夏", "陈默", "周屿"]) made[name] = (await api("POST", `/projects/${project.id}/characters`, { name, definition: { role: name } })).asset.id;
  const sheet = await upload("sheet", 40);
  const face = await upload("face", 44);
  const old = await upload("old", 36);
  await api("PUT", `/projects/${project.id}/characters/${made["林夏"]}/representations`, {
    representations: [
      { role: "turnaround_sheet", resourceId: sheet },
      { role: "primary", resourceId: face },
    ],
  });
  await api("PUT", `/projects/${project.id}/characters/${made["陈默"]}/representations`, { representations: [{ role: "primary", resourceId: face }] });
  await api("PUT", `/projects/${project.id}/characters/${made["周屿"]}/representations`, { representations: [{ role: "primary", resourceId: old }] });
  const lin = await characterOf(project.id, made["林夏"]);
  const chen = await characterOf(project.id, made["陈默"]);
  await writeShots(project.id, unit.id, [shotInput(1, [lin.versionId]), shotInput(2, [lin.versionId, chen.versionId]), shotInput(3, [])]);
  const before = fake.state.requests.length;

  const page = await newPage(browser, harness, kView);
  await openChapter(page, project.id, unit.id);
  assert.equal(await take(page, "新建画布"), "已放到画布「雨夜书店 · 第1章」：新增 3 行，更新 0 行，0 行未变；角色卡新放 2 个，更新 0 个。");
  await section(page).screenshot({ path: join(shots, "chapter-canvas-taken.png") });

  // The canvas is the chapter's, its script node holds the shots.
  const detail = await detailOf(project.id);
  const link = detail.zadavuUnitLinks.find((l) => l.unitId === unit.id);
  assert.ok(link, "the new canvas is linked to the chapter");
  const canvasId = link.zadavuId;
  let doc = await docOf(canvasId);
  let rows = rowsOf(doc);
  assert.deepEqual(
    rows.map((r) => [r.shotNumber, r.plotDescription, r.dialogue, r.durationSeconds, r.imageGenerationPrompt, r.videoMotionPrompt, r.shotSize, r.camera, r.performanceBlocking, r.chapterShot.title]),
    [1, 2, 3].map((i) => [i, `第${i}个镜头的剧情`, `台词${i}`, 4 + i / 10, `首帧${i}`, `运动${i}`, "近景", "缓推", `站位${i}`, `镜头${i}`]),
  );
  assert.deepEqual(
    rows.map((r) => r.characters.map((c) => [c.characterAssetId, c.name, c.versionId])),
    [[[made["林夏"], "林夏", lin.versionId]], [[made["林夏"], "林夏", lin.versionId], [made["陈默"], "陈默", chen.versionId]], []],
  );
  // Each character's node holds its current picture: the sheet where one
  // is bound, else the main picture; a character no shot names is not placed.
  assert.equal(characterNode(doc, made["林夏"]).metadata.storageKey, `resource:${sheet}`);
  assert.equal(characterNode(doc, made["陈默"]).metadata.storageKey, `resource:${face}`);
  assert.equal(characterNode(doc, made["周屿"]), undefined);
  assert.equal(characterNode(doc, made["林夏"]).type, "image");

  // Preparing the rows joins each character's card to the first frames of
  // the rows that name it, and to no other.
  await api("POST", "/ops/zadavu.script.prepare", {
    opId: "prepare-chapter-rows",
    params: { zadavuId: canvasId, nodeId: scriptOf(doc).id, expectedRevision: doc.revision, rowIds: rows.map((r) => r.id), image: { model: "drama::drama-image" } },
  });
  doc = await docOf(canvasId);
  const cardOf = new Map(doc.nodes.filter((n) => n.metadata?.workflowKind === "character").map((n) => [n.id, n.metadata.characterAssetId]));
  assert.deepEqual(
    rowsOf(doc).map((r) =>
      doc.connections
        .filter((e) => e.toNodeId === r.imageNodeId && e.relation === "storyboard-asset-reference" && cardOf.has(e.fromNodeId))
        .map((e) => cardOf.get(e.fromNodeId))
        .sort(),
    ),
    [[made["林夏"]], [made["林夏"], made["陈默"]].sort(), []],
  );

  // On the canvas: the script node's rows and the two cards beside it.
  await page.getByRole("link", { name: "「雨夜书店 · 第1章」" }).click();
  const table = page.locator('.react-flow__node [data-node-type="script"]').getByRole("table", { name: "分镜表" });
  await until(() => table.locator("tbody tr").count(), 3);
  await page.screenshot({ path: join(shots, "chapter-canvas-board.png") });
  await page.locator(".react-flow__node", { hasText: "角色：林夏" }).waitFor();

  // Again to the same canvas: nothing is added twice.
  await openChapter(page, project.id, unit.id);
  assert.equal(await take(page, "雨夜书店 · 第1章（本章）"), "已放到画布「雨夜书店 · 第1章」：新增 0 行，更新 0 行，3 行未变；角色卡新放 0 个，更新 0 个。");
  doc = await docOf(canvasId);
  assert.equal(rowsOf(doc).length, 3);
  assert.equal(doc.nodes.filter((n) => n.metadata?.workflowKind === "character").length, 2);

  // Shot 2 revised on the chapter page: its row changes, the rest stay;
  // the revision keeps the shot's lines and prompts.
  const second = page.locator(".zx-shot", { hasText: "镜头 2：镜头2" });
  await second.getByRole("button", { name: "新版本" }).click();
  await second.getByLabel("新版本剧情描述").fill("林夏把铜钥匙放在柜台上");
  await second.getByRole("button", { name: "保存新版本" }).click();
  await second.getByTestId("shot-version").getByText("版本 2").waitFor();
  assert.equal(await take(page), "已放到画布「雨夜书店 · 第1章」：新增 0 行，更新 1 行，2 行未变；角色卡新放 0 个，更新 0 个。");
  rows = rowsOf(await docOf(canvasId));
  assert.equal(rows.length, 3);
  assert.deepEqual(
    rows.map((r) => [r.plotDescription, r.chapterShot.version, r.dialogue, r.imageGenerationPrompt]),
    [
      ["第1个镜头的剧情", 1, "台词1", "首帧1"],
      ["林夏把铜钥匙放在柜台上", 2, "台词2", "首帧2"],
      ["第3个镜头的剧情", 1, "台词3", "首帧3"],
    ],
  );

  // On the board the revised shot's row names its new version.
  await page.getByRole("link", { name: "「雨夜书店 · 第1章」" }).click();
  await until(() => table.locator("tbody tr").nth(1).getByTestId("row-chapter-shot").textContent(), "镜头2 · 版本 2");
  assert.equal(await table.locator("tbody tr").nth(0).getByTestId("row-chapter-shot").textContent(), "镜头1 · 版本 1");
  await page.locator(".react-flow__node", { hasText: "角色：林夏" }).waitFor();
  await page.screenshot({ path: join(shots, "chapter-canvas-revised.png") });

  // A new sheet for 林夏: the project page brings the canvas's card to it.
  const newer = await upload("sheet2", 52);
  await api("PUT", `/projects/${project.id}/characters/${made["林夏"]}/representations`, {
    representations: [
      { role: "turnaround_sheet", resourceId: newer },
      { role: "primary", resourceId: newer },
    ],
  });
  const current = await characterOf(project.id, made["林夏"]);
  assert.ok(current.version > lin.version);
  await page.goto(`${harness.url}/projects/${project.id}`);
  const card = (name) => page.locator(".zx-character", { hasText: name }).first();
  await until(async () => characterNode(await docOf(canvasId), made["林夏"]).metadata.storageKey, `resource:${newer}`);
  await card("林夏").getByTestId("held-canvases").getByText(`「雨夜书店 · 第1章」（版本 ${current.version}）`).waitFor();
  assert.equal(characterNode(await docOf(canvasId), made["林夏"]).metadata.characterVersionId, current.versionId);

  // "放到画布" from a card places a character no shot names.
  await card("周屿").getByLabel("周屿 放到的画布").selectOption({ label: "雨夜书店 · 第1章" });
  await card("周屿").getByRole("button", { name: "放到画布" }).click();
  await card("周屿").getByTestId("held-canvases").waitFor();
  assert.equal(characterNode(await docOf(canvasId), made["周屿"]).metadata.storageKey, `resource:${old}`);
  await card("周屿").scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "chapter-canvas-cards.png") });

  // Taking 林夏 out of the project while the canvas holds the card: refused
  // in the system's words, and the page says which canvas holds it.
  await card("林夏").getByRole("button", { name: "移出项目" }).click();
  await card("林夏").getByRole("button", { name: "确认删除" }).click();
  await card("林夏").getByRole("alert").getByText("角色仍被项目画布引用，请先删除对应角色卡节点（角色卡在画布「雨夜书店 · 第1章」）").waitFor();
  await card("林夏").scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "chapter-canvas-unlink.png") });
  assert.ok((await detailOf(project.id)).assets.some((a) => a.id === made["林夏"]), "the character stays in the project");

  // No text model was asked for any of it.
  assert.equal(fake.state.requests.length, before);
});

test("a chapter of 200 shots reaches a canvas whole, and a second take adds nothing", async () => {
  const { project, units } = await newProject("长篇");
  const unit = units[0];
  await writeShots(project.id, unit.id, Array.from({ length: 200 }, (_, i) => shotInput(i + 1, [])));
  const page = await newPage(browser, harness, kView);
  await openChapter(page, project.id, unit.id);
  assert.equal(await take(page, "新建画布"), "已放到画布「长篇 · 第1章」：新增 200 行，更新 0 行，0 行未变；角色卡新放 0 个，更新 0 个。");
  const canvasId = (await detailOf(project.id)).zadavuUnitLinks.find((l) => l.unitId === unit.id).zadavuId;
  const rows = rowsOf(await docOf(canvasId));
  assert.deepEqual(
    rows.map((r) => [r.shotNumber, r.chapterShot.title]),
    Array.from({ length: 200 }, (_, i) => [i + 1, `镜头${i + 1}`]),
  );
  assert.equal(await take(page), "已放到画布「长篇 · 第1章」：新增 0 行，更新 0 行，200 行未变；角色卡新放 0 个，更新 0 个。");
  assert.equal(rowsOf(await docOf(canvasId)).length, 200);
});

// ---- What a take writes, without a program.

const shotAt = (id, revision, refs = []) =>
  pure.shotRowDraft("p", "u", { id, title: id, description: `${id} 剧情`, durationMs: 0, position: 0, currentRevisionId: revision }, { id: revision, version: 1, plotDescription: `${id} 剧情` }, refs);
const refTo = (assetId, category, version = "v1") => ({ shotId: "", assetVersionId: version, role: "reference", asset: { id: assetId, title: assetId, category }, referencedVersion: { assetId, version: 1 } });
// A stored row as the server keeps it: another key order, its own id.
const stored = (draft, id) => ({ id, ...Object.fromEntries(Object.entries(draft).reverse()) });

test("a second take adds new shots, patches the rows whose shot changed and leaves the rest", () => {
  const a = shotAt("a", "a1", [refTo("lin", "character")]);
  const b = shotAt("b", "b1");
  const rows = [stored(a, "row-a"), stored(b, "row-b"), stored(shotAt("b", "b0"), "row-b-again")];
  const cases = [
    { name: "same shots", drafts: [a, b], want: { append: [], patches: [], unchanged: 2 } },
    { name: "a new revision", drafts: [a, shotAt("b", "b2")], want: { append: [], patches: ["row-b"], unchanged: 1 } },
    { name: "another character, same revision", drafts: [shotAt("a", "a1", [refTo("chen", "character")]), b], want: { append: [], patches: ["row-a"], unchanged: 1 } },
    { name: "a new shot", drafts: [a, b, shotAt("c", "c1")], want: { append: ["c"], patches: [], unchanged: 2 } },
  ];
  for (const c of cases) {
    const plan = pure.takePlan(rows, c.drafts);
    assert.deepEqual(
      { append: plan.append.map((d) => d.chapterShot.shotId), patches: plan.patches.map((p) => p.rowId), unchanged: plan.unchanged },
      c.want,
      c.name,
    );
  }
});

test("a shot's row splits its references into characters and other assets and keeps its length within the row's bounds", () => {
  const d = shotAt("a", "a1", [refTo("lin", "character"), refTo("key", "prop", "k1")]);
  assert.deepEqual(d.characters, [{ characterAssetId: "lin", name: "lin", versionId: "v1", version: 1 }]);
  assert.deepEqual(d.assetBindings.map((b) => [b.assetId, b.assetVersionId]), [["key", "k1"]]);
  assert.equal(d.durationSeconds, undefined, "a shot of no length keeps the row's own");
  const long = pure.shotRowDraft("p", "u", { id: "x", title: "x", description: "", durationMs: 75000, position: 0 }, undefined, []);
  assert.equal(long.durationSeconds, 60);
});

test("character cards are placed once, follow a new version in place, and an update never brings back a removed card", () => {
  const lin = { assetId: "lin", name: "林夏", versionId: "v1", version: 1, resourceId: "r1" };
  const bare = { assetId: "zhou", name: "周屿", versionId: "z1", version: 1, resourceId: "" };
  const doc = { nodes: [{ id: "s", type: "script", position: { x: 0, y: 0 }, width: 920 }] };
  assert.deepEqual(pure.placeCharacters(doc, [lin, bare], doc.nodes[0]), { placed: 1, updated: 0 });
  const card = pure.characterNodeOf(doc, "lin");
  assert.deepEqual([card.position.x > 920, card.metadata.storageKey], [true, "resource:r1"]);
  assert.equal(pure.characterNodeOf(doc, "zhou"), null, "a character with no picture has no card");
  assert.deepEqual(pure.placeCharacters(doc, [lin], doc.nodes[0]), { placed: 0, updated: 0 });
  const newer = { ...lin, versionId: "v2", version: 2, resourceId: "r2" };
  assert.deepEqual(pure.placeCharacters(doc, [newer], doc.nodes[0]), { placed: 0, updated: 1 });
  const moved = pure.characterNodeOf(doc, "lin");
  assert.deepEqual([moved.id, moved.position, moved.metadata.characterVersionId, moved.metadata.storageKey], [card.id, card.position, "v2", "resource:r2"]);
  const empty = { nodes: [] };
  assert.deepEqual(pure.placeCharacters(empty, [newer], null, true), { placed: 0, updated: 0 });
  assert.equal(empty.nodes.length, 0);
});
