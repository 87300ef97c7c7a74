// A library asset taken into a project and tied to a shot from the
// library, shown on the project's page and under the shot, refused in the
// route's words while a shot still uses it, untied and taken out again;
// and a picture on a canvas attached as a confirmed character's next
// version, which the chapter page then shows.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";

const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-library-links-"));
const kWindow = { width: 1280, height: 720 };
const images = {};

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  for (const [name, size] of [["street", 64], ["face", 48], ["result", 80]]) {
    const form = new FormData();
    form.append("file", new Blob([png(size, size)], { type: "image/png" }), `${name}.png`);
    const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
    assert.equal(r.status, 200, await r.clone().text());
    images[name] = (await r.json()).data.resource;
  }
  const saved = await harness.api("PUT", "/assets/street-corner", {
    asset: {
      id: "street-corner",
      kind: "image",
      title: "雨夜街口.png",
      coverUrl: "",
      tags: [],
      data: { storageKey: `resource:${images.street.id}`, width: 64, height: 64, bytes: images.street.size, mimeType: "image/png" },
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
});

const api = (method, path, body) => shared.harness.api(method, path, body);

async function projectWithShot(name) {
  const id = (await api("POST", "/projects", { name })).body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "雨夜，街口。" })).body.data.unit.id;
  const shot = await api("POST", `/projects/${id}/shots`, { unitId: unit, title: "开场", revision: { plotDescription: "街口的雨" } });
  assert.equal(shot.status, 200, JSON.stringify(shot.body));
  return { id, unit, shot: shot.body.data.shot.id };
}

const projectsOf = async (assetId) =>
  (await api("GET", `/projects?assetId=${assetId}`)).body.data.projects.map((p) => p.project.id);

test("a library asset joins a project and a shot from the library, shows on the project's page and the shot, is refused leaving while used, and is untied and taken out", async () => {
  const { id, unit } = await projectWithShot("雨夜");
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(shared.harness.url + "/library");
  const card = page.locator(".zx-asset-card", { hasText: "雨夜街口.png" });
  await card.getByRole("button", { name: "项目与镜头" }).click();
  const dialog = page.getByRole("dialog", { name: "项目与镜头：雨夜街口.png" });
  await dialog.getByText("还不在任何项目中").waitFor();
  await dialog.getByLabel("加入的项目").selectOption({ label: "雨夜" });
  await dialog.getByLabel("项目中的分类").selectOption({ label: "道具" });
  await dialog.getByRole("button", { name: "加入项目" }).click();
  const held = dialog.getByRole("list", { name: "所在项目" });
  await held.getByRole("link", { name: "雨夜" }).waitFor();
  assert.deepEqual(await projectsOf("street-corner"), [id]);

  // Its version tied to the chapter's first shot as a reference and a keyframe.
  assert.equal(await dialog.getByLabel("章节").inputValue(), unit);
  const ties = dialog.getByRole("list", { name: "本章镜头中的使用" });
  for (const role of ["参考", "关键帧"]) {
    await dialog.getByLabel("镜头用途").selectOption({ label: role });
    await dialog.getByRole("button", { name: "关联到镜头" }).click();
    await ties.getByText(`镜头 1：开场 · ${role} · 版本 1`).waitFor();
  }
  // Leaving the project is refused while the shot uses it, in the route's words.
  await held.getByRole("button", { name: "移出项目" }).click();
  const refusal = dialog.getByRole("alert").getByText("素材仍被项目镜头引用，请先解除镜头用途");
  await refusal.waitFor();
  assert.deepEqual(await projectsOf("street-corner"), [id]);
  await page.screenshot({ path: join(shots, "library-links.png") });
  // One tie undone here; the refusal, said of the old ties, goes with it.
  await ties.locator("li", { hasText: "关键帧" }).getByRole("button", { name: "解除" }).click();
  await ties.locator("li", { hasText: "关键帧" }).waitFor({ state: "detached" });
  await refusal.waitFor({ state: "detached" });

  // The project's page lists it among its materials, filed as a prop.
  const other = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await other.goto(`${shared.harness.url}/projects/${id}`);
  const material = other.getByRole("region", { name: "项目素材" }).locator(".zx-project-asset", { hasText: "雨夜街口.png" });
  await material.getByText("道具").waitFor();
  // The chapter page shows it under the shot and among the chapter's assets.
  await other.goto(`${shared.harness.url}/projects/${id}/chapters/${unit}`);
  const shotUses = other.locator(".zx-shot", { hasText: "开场" }).getByRole("list", { name: "镜头素材" });
  await shotUses.getByText("雨夜街口.png").waitFor();
  assert.deepEqual(await shotUses.locator("li .zx-muted").allTextContents(), ["参考 · 版本 1"]);
  await other.getByRole("region", { name: "本章素材" }).getByText("雨夜街口.png").waitFor();
  await other.screenshot({ path: join(shots, "library-links-chapter.png") });
  // The other tie undone there, then the asset taken out of the project from the library.
  await shotUses.getByRole("button", { name: "解除" }).click();
  await other.getByRole("region", { name: "本章素材" }).getByText("本章的镜头还没有使用项目素材").waitFor();
  const workspace = (await api("GET", `/projects/${id}/units/${unit}/workspace`)).body.data;
  assert.deepEqual(workspace.shotReferences, []);

  await page.reload();
  await card.getByRole("button", { name: "项目与镜头" }).click();
  await dialog.getByText("本章还没有镜头使用这个素材").waitFor();
  await held.getByRole("button", { name: "移出项目" }).click();
  await dialog.getByText("还不在任何项目中").waitFor();
  assert.deepEqual(await projectsOf("street-corner"), []);
  await other.goto(`${shared.harness.url}/projects/${id}`);
  await other.getByRole("region", { name: "项目素材" }).getByText("还没有素材").waitFor();
  // The library keeps the asset.
  assert.equal((await api("GET", "/assets/street-corner")).status, 200);
  await page.context().close();
  await other.context().close();
});

test("a picture on a canvas becomes version 2 of a confirmed character, and the chapter page shows version 2", async () => {
  const { id, unit, shot } = await projectWithShot("追光");
  const made = await api("POST", `/projects/${id}/characters`, { name: "林夏" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const character = made.body.data.asset.id;
  assert.equal(made.body.data.character.version, 1);
  // The chapter's shot uses the character.
  const tied = await api("POST", `/projects/${id}/shots/${shot}/assets`, { assetVersionId: made.body.data.character.versionId, role: "reference" });
  assert.equal(tied.status, 200, JSON.stringify(tied.body));
  const canvas = "version-canvas";
  const saved = await api("PUT", `/zadavu-projects/${canvas}`, {
    project: {
      id: canvas,
      revision: 0,
      title: "定妆",
      nodes: [
        {
          id: "portrait",
          type: "image",
          position: { x: 80, y: 80 },
          title: "林夏定妆照",
          metadata: { storageKey: `resource:${images.result.id}`, status: "success", resultOrigin: "generated", naturalWidth: 80, naturalHeight: 80 },
        },
      ],
      connections: [],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  // Before: on the chapter page the character is at version 1.
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/projects/${id}/chapters/${unit}`);
  const listed = page.getByRole("region", { name: "本章素材" }).locator("li", { hasText: "林夏" });
  await listed.getByTestId("chapter-asset-version").getByText("版本 1").waitFor();

  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  await page.getByTestId("revision").waitFor();
  await page.locator('.react-flow__node[data-id="portrait"]').click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.getByRole("button", { name: "作为新版本" }).click();
  const dialog = page.getByRole("dialog", { name: "作为新版本" });
  await dialog.getByLabel("新版本的项目").selectOption({ label: "追光" });
  await dialog.getByLabel("新版本的素材").selectOption({ label: "林夏（角色 · 当前版本 1）" });
  assert.equal(await dialog.getByLabel("新版本的形象视角").inputValue(), "primary");
  await dialog.getByRole("button", { name: "确认作为新版本" }).click();
  await dialog.getByTestId("new-version").getByText("已作为“林夏”的版本 2").waitFor();
  await page.screenshot({ path: join(shots, "library-as-new-version.png") });
  const detail = (await api("GET", `/projects/${id}/characters/${character}`)).body.data;
  assert.equal(detail.character.version, 2);
  assert.deepEqual(detail.character.representations.map((r) => [r.role, r.resourceId]), [["primary", images.result.id]]);
  await page.goto(`${shared.harness.url}/projects/${id}/chapters/${unit}`);
  await listed.getByTestId("chapter-asset-version").getByText("版本 2").waitFor();
  await page.screenshot({ path: join(shots, "library-chapter-version-2.png") });
  await page.context().close();
});

test("a library picture becomes a character's next version in the view chosen, keeping its other views", async () => {
  const { id } = await projectWithShot("余烬");
  const made = await api("POST", `/projects/${id}/characters`, { name: "周屿" });
  const character = made.body.data.asset.id;
  const front = await api("PUT", `/projects/${id}/characters/${character}/representations`, {
    representations: [{ role: "front", resourceId: images.face.id }],
  });
  assert.equal(front.status, 200, JSON.stringify(front.body));
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(shared.harness.url + "/library");
  const card = page.locator(".zx-asset-card", { hasText: "雨夜街口.png" });
  await card.getByRole("button", { name: "作为新版本" }).click();
  const dialog = page.getByRole("dialog", { name: "作为新版本" });
  await dialog.getByLabel("新版本的项目").selectOption({ label: "余烬" });
  await dialog.getByLabel("新版本的素材").selectOption({ label: "周屿（角色 · 当前版本 2）" });
  await dialog.getByLabel("新版本的形象视角").selectOption({ label: "三视图" });
  await dialog.getByRole("button", { name: "确认作为新版本" }).click();
  await dialog.getByTestId("new-version").getByText("已作为“周屿”的版本 3").waitFor();
  const detail = (await api("GET", `/projects/${id}/characters/${character}`)).body.data;
  assert.deepEqual(
    detail.character.representations.map((r) => [r.role, r.resourceId]).sort(),
    [["front", images.face.id], ["turnaround_sheet", images.street.id]].sort(),
  );
  await page.context().close();
});

test("a finished picture of the task list becomes a character's next version", async () => {
  const fake = await startFakeProvider(png(72, 72));
  try {
    await saveFakeChannel(shared.harness, fake, [{ model: "fake-image", capability: "image" }]);
    const canvas = "task-canvas";
    const made = await api("PUT", `/zadavu-projects/${canvas}`, {
      project: { id: canvas, revision: 0, title: "出图", nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: { status: "idle" } }], connections: [] },
    });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const created = await api("POST", "/tasks", {
      projectId: canvas,
      type: "zadavu_image",
      prompt: "林夏，侧脸",
      model: "fake-image",
      input: {
        mode: "image",
        prompt: "林夏，侧脸",
        config: { model: "fake-image", channelId: "fake", apiFormat: "openai" },
        metadata: { clientOperationId: "op-side-face", nodeId: "n1", source: "zadavu" },
      },
    });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const taskId = created.body.data.id;
    let output = "";
    await until(async () => {
      const t = (await api("GET", `/tasks/${taskId}`)).body.data;
      output = t.status === "succeeded" ? (t.outputs?.find((o) => o.resourceId)?.resourceId ?? "") : "";
      return output !== "";
    }, true);
    assert.ok(output, "the task delivered a picture");
    const { id } = await projectWithShot("侧影");
    const character = (await api("POST", `/projects/${id}/characters`, { name: "顾北" })).body.data.asset.id;

    const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
    await page.goto(shared.harness.url + "/tasks");
    const line = page.locator(`.zx-task[data-task-id="${taskId}"][data-status="succeeded"]`);
    await line.getByRole("button", { name: "作为新版本" }).click();
    const dialog = page.getByRole("dialog", { name: "作为新版本" });
    await dialog.getByLabel("新版本的项目").selectOption({ label: "侧影" });
    await dialog.getByLabel("新版本的形象视角").selectOption({ label: "侧面" });
    await dialog.getByRole("button", { name: "确认作为新版本" }).click();
    await dialog.getByTestId("new-version").getByText("已作为“顾北”的版本 2").waitFor();
    const detail = (await api("GET", `/projects/${id}/characters/${character}`)).body.data;
    assert.deepEqual(detail.character.representations.map((r) => [r.role, r.resourceId]), [["side", output]]);
    await page.context().close();
  } finally {
    fake.close();
  }
});

// Every project asset has versions: a generated picture on a canvas becomes
// the next version of a prop and of a scene, holding the picture, and the
// chapter and project pages show the new version.
test("a generated picture becomes the next version of a prop and of a scene", async () => {
  const { id, unit, shot } = await projectWithShot("旧城");
  const kinds = [
    { category: "prop", word: "道具", asset: "umbrella", title: "红雨伞" },
    { category: "environment", word: "场景", asset: "old-street", title: "旧街" },
  ];
  for (const k of kinds) {
    const put = await api("PUT", `/assets/${k.asset}`, {
      asset: { id: k.asset, kind: "image", title: k.title, coverUrl: "", tags: [], data: { storageKey: `resource:${images.street.id}`, width: 64, height: 64, bytes: images.street.size, mimeType: "image/png" } },
    });
    assert.equal(put.status, 200, JSON.stringify(put.body));
    const linked = await api("POST", `/projects/${id}/assets`, { assetId: k.asset, category: k.category });
    assert.equal(linked.status, 200, JSON.stringify(linked.body));
    assert.equal(linked.body.data.asset.versionCount, 1);
    const tied = await api("POST", `/projects/${id}/shots/${shot}/assets`, { assetVersionId: linked.body.data.asset.primaryVersionId, role: "reference" });
    assert.equal(tied.status, 200, JSON.stringify(tied.body));
  }
  const canvas = "prop-version-canvas";
  const saved = await api("PUT", `/zadavu-projects/${canvas}`, {
    project: {
      id: canvas,
      revision: 0,
      title: "道具图",
      nodes: [
        {
          id: "look",
          type: "image",
          position: { x: 80, y: 80 },
          title: "新的样子",
          metadata: { storageKey: `resource:${images.result.id}`, status: "success", resultOrigin: "generated", naturalWidth: 80, naturalHeight: 80 },
        },
      ],
      connections: [],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));

  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  await page.getByTestId("revision").waitFor();
  await page.locator('.react-flow__node[data-id="look"]').click();
  const panel = page.getByRole("region", { name: "生成面板" });
  for (const k of kinds) {
    await panel.getByRole("button", { name: "作为新版本" }).click();
    const dialog = page.getByRole("dialog", { name: "作为新版本" });
    await dialog.getByLabel("新版本的项目").selectOption({ label: "旧城" });
    await dialog.getByLabel("新版本的素材").selectOption({ label: `${k.title}（${k.word} · 当前版本 1）` });
    // A view is a character's: none is asked for here.
    assert.equal(await dialog.getByLabel("新版本的形象视角").count(), 0);
    if (k.category === "prop") await page.screenshot({ path: join(shots, "library-prop-new-version.png") });
    await dialog.getByRole("button", { name: "确认作为新版本" }).click();
    await dialog.getByTestId("new-version").getByText(`已作为“${k.title}”的版本 2`).waitFor();
    await dialog.getByRole("button", { name: "完成" }).click();
  }

  // The new version holds the picture: tied to the shot, the chapter reads
  // it with the version.
  const detail = (await api("GET", `/projects/${id}`)).body.data;
  for (const k of kinds) {
    const asset = detail.assets.find((a) => a.id === k.asset);
    assert.equal(asset.versionCount, 2, k.category);
    assert.equal(asset.category, k.category);
    const tied = await api("POST", `/projects/${id}/shots/${shot}/assets`, { assetVersionId: asset.primaryVersionId, role: "keyframe" });
    assert.equal(tied.status, 200, JSON.stringify(tied.body));
  }
  const workspace = (await api("GET", `/projects/${id}/units/${unit}/workspace`)).body.data;
  const held = workspace.shotReferences
    .map((r) => [r.asset.id, r.referencedVersion.version, r.referencedVersion.representations.map((p) => [p.role, p.resourceId])])
    .sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b)));
  assert.deepEqual(held, [
    ["old-street", 1, []],
    ["old-street", 2, [["reference", images.result.id]]],
    ["umbrella", 1, []],
    ["umbrella", 2, [["reference", images.result.id]]],
  ]);
  await page.goto(`${shared.harness.url}/projects/${id}/chapters/${unit}`);
  for (const k of kinds) {
    await page.getByRole("region", { name: "本章素材" }).locator("li", { hasText: k.title }).getByTestId("chapter-asset-version").getByText("版本 2").waitFor();
  }
  await page.goto(`${shared.harness.url}/projects/${id}`);
  for (const k of kinds) {
    await page.getByRole("region", { name: "项目素材" }).locator(".zx-project-asset", { hasText: k.title }).getByTestId("asset-version").getByText("版本 2").waitFor();
  }
  await page.context().close();
});
