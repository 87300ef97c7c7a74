// A canvas linked to a project's chapters from the editor's toolbar, the
// links seen and removed from the editor and from the project page, the
// linked canvas reachable from its chapter's storyboard stage, and an
// edit saved after linking keeping the canvas in the project; the
// production context of a linked canvas for a chapter, shot and stage, a
// finished image of the canvas linked there, and refused links that show
// the server's words and change nothing; a picture asked for a chapter
// canvas's node outside the page followed on its node with the queue
// closed, and the name its filing gives it shown there without a reload.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { gate, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness, until } from "./harness.mjs";
import { addFromPalette, holdSaves } from "./board_view.mjs";

let fake;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeProvider(png(64, 64));
  await saveFakeChannel(harness, fake, [
    { model: "fake-image", displayName: "Fake Image", capability: "image", capabilityConfig: { version: 1, image: {} } },
  ]);
});
after(() => fake?.close());
const api = (method, path, body) => shared.harness.api(method, path, body);
const shots = process.env.ZOLVEX_SCREENSHOTS ?? tmpdir();

test("a canvas is linked to chapters from the editor and unlinked from both sides", async () => {
  const id = (await api("POST", "/projects", { name: "Linked" })).body.data.project.id;
  const unitA = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "雨" })).body.data.unit;
  const unitB = (await api("POST", `/projects/${id}/units`, { title: "第二章", sourceText: "晴" })).body.data.unit;
  const canvas = "links-canvas";
  const put = await api("PUT", `/zadavu-projects/${canvas}`, {
    project: { id: canvas, revision: 0, title: "雨夜画布", connections: [], nodes: [] },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  const links = async () =>
    ((await api("GET", `/projects/${id}`)).body.data.zadavuUnitLinks ?? [])
      .filter((l) => l.zadavuId === canvas)
      .map((l) => l.unitId)
      .sort();
  const projectOf = async () => (await api("GET", `/zadavu-projects/${canvas}`)).body.data.project.projectId ?? "";

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + `/canvas/${canvas}`);
  await page.getByTestId("revision").getByText("版本 1").waitFor();
  await page.getByRole("button", { name: "项目关联" }).click();
  const panel = page.getByRole("dialog", { name: "项目关联" });
  await panel.getByText("此画布还不属于任何项目").waitFor();
  for (const chapter of ["第一章", "第二章"]) {
    await panel.getByLabel("关联到项目").selectOption({ label: "Linked" });
    await panel.getByLabel("关联到章节").selectOption({ label: chapter });
    await panel.getByRole("button", { name: "关联", exact: true }).click();
    await panel.locator(".zx-canvas-link", { hasText: chapter }).waitFor();
  }
  assert.deepEqual(await links(), [unitA.id, unitB.id].sort());
  assert.equal(await projectOf(), id);
  await page.screenshot({ path: "/tmp/h6-links-editor.png" });

  // The board follows the linked document; an edit saved after it keeps
  // the canvas in the project.
  await page.getByTestId("revision").getByText("版本 3").waitFor();
  // The board's own save after a pause is held on its way until the new
  // node has been seen unsaved, however slow the machine.
  const saving = await holdSaves(page, canvas);
  await addFromPalette(page, "文本");
  await page.getByTestId("unsaved").waitFor();
  saving.release();
  await page.keyboard.press("Control+s");
  await page.getByTestId("revision").getByText("版本 4").waitFor();
  assert.equal(await projectOf(), id);

  // Removed from the editor's side.
  await panel.locator(".zx-canvas-link", { hasText: "第二章" }).getByRole("button", { name: "取消关联" }).click();
  await panel.locator(".zx-canvas-link", { hasText: "第二章" }).waitFor({ state: "detached" });
  assert.deepEqual(await links(), [unitA.id]);

  // The chapter's storyboard stage leads to the canvas.
  await page.goto(shared.harness.url + `/projects/${id}/chapters/${unitA.id}`);
  await page.getByRole("button", { name: "开始本章制作流程" }).click();
  const stage = page.locator('.zx-step[data-step-key="storyboard"]');
  await stage.getByRole("link", { name: "雨夜画布" }).click();
  await page.waitForURL(`**/canvas/${canvas}`);
  await page.getByTestId("revision").waitFor();

  // Removed from the project's side, then taken out of the project.
  await page.goto(shared.harness.url + `/projects/${id}`);
  const item = page.locator(`.zx-project-canvas[data-canvas-id="${canvas}"]`);
  await item.locator(".zx-canvas-link", { hasText: "第一章" }).getByRole("button", { name: "取消关联" }).click();
  await item.locator(".zx-canvas-link").first().waitFor({ state: "detached" });
  assert.deepEqual(await links(), []);
  assert.equal(await projectOf(), id);
  await item.getByRole("button", { name: "移出项目" }).click();
  await item.getByRole("button", { name: "确认删除" }).click();
  await item.waitFor({ state: "detached" });
  assert.equal(await until(projectOf, ""), "");
});

test("a linked canvas shows its production context and links a finished image there", async () => {
  const id = (await api("POST", "/projects", { name: "Produced" })).body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "雨夜" })).body.data.unit;
  const shot = (
    await api("POST", `/projects/${id}/shots`, { unitId: unit.id, title: "开场", revision: { plotDescription: "推门" } })
  ).body.data.shot;
  const canvas = "context-canvas";
  const put = await api("PUT", `/zadavu-projects/${canvas}`, {
    project: {
      id: canvas,
      revision: 0,
      title: "开场画布",
      connections: [],
      nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 0, y: 0 }, metadata: {} }],
    },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  assert.equal((await api("POST", `/projects/${id}/zadavu-links`, { zadavuId: canvas, unitId: unit.id })).status, 200);
  const created = await api("POST", "/tasks", {
    projectId: canvas,
    type: "zadavu_image",
    prompt: "林夏推门进屋",
    model: "fake-image",
    input: {
      mode: "image",
      prompt: "林夏推门进屋",
      config: { model: "fake-image", channelId: "fake", apiFormat: "openai" },
      metadata: { clientOperationId: "op-context-canvas", nodeId: "n1", source: "zadavu" },
    },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const taskId = created.body.data.id;
  const stored = async () => {
    const t = (await api("GET", `/tasks/${taskId}`)).body.data;
    return t?.status === "succeeded" && Boolean(t.outputs?.[0]?.materializedAssetId);
  };
  assert.equal(await until(stored, true), true);
  const contextOf = async (stepKey) =>
    (
      await api(
        "GET",
        `/projects/${id}/canvases/${canvas}/production-context?` +
          new URLSearchParams({ unitId: unit.id, shotId: shot.id, stepKey }).toString(),
      )
    ).body.data.context;
  // What a link would change: the chapter's workflow, the shot's products
  // and the project's assets of the shot.
  const production = async () => {
    const d = (await api("GET", `/projects/${id}`)).body.data;
    return {
      workflow: (d.workflows ?? []).find((w) => w.instance.unitId === unit.id) ?? null,
      artifacts: (d.shotArtifacts ?? []).filter((a) => a.shotId === shot.id),
      assets: d.assets.filter((a) => a.shotId === shot.id).map((a) => a.title),
      revision: d.project.revision,
    };
  };

  const page = await newPage(shared.browser, shared.harness);
  const openPanel = async () => {
    await page.goto(shared.harness.url + `/canvas/${canvas}`);
    await page.getByTestId("revision").waitFor();
    await page.getByRole("button", { name: "项目关联" }).click();
    return page.getByRole("dialog", { name: "项目关联" }).getByRole("region", { name: "制作上下文" });
  };
  const field = (section, name) => section.locator(`[data-testid="production-context"] [data-field="${name}"]`);
  let section = await openPanel();

  // The canvas's chapter and its first shot, on the stage its link serves.
  const before = await contextOf("storyboard");
  assert.equal(before.linked, true);
  assert.equal(before.workflowAvailable, false);
  await field(section, "shot").getByText("开场 · 第 1 版").waitFor();
  assert.equal(await field(section, "unit").textContent(), "第一章 · 画布已关联本章");
  assert.equal(await field(section, "step").textContent(), "本章的制作流程还没有开始，登记时会开始");
  assert.equal(await field(section, "artifact").textContent(), "分镜画面");
  assert.equal(await field(section, "asset").textContent(), "项目素材「开场 · 图片」");
  await section.getByLabel("制作阶段").selectOption({ label: "黑白动作预演" });
  await field(section, "artifact").getByText("动作预演板").waitFor();
  const untouched = await production();
  assert.equal(untouched.workflow, null);

  // Refused links, in the server's words; nothing is written.
  await section.getByLabel("完成的生成").selectOption({ label: "林夏推门进屋 · 图片" });
  await section.getByLabel("制作阶段").selectOption({ label: "视频生成" });
  await field(section, "asset").getByText("项目素材「开场 · 视频」").waitFor();
  await section.getByRole("button", { name: "登记到此阶段" }).click();
  await section.getByRole("alert").getByText("所选素材类型与制作阶段不一致").waitFor();
  assert.deepEqual(await production(), untouched);

  // The shot revised after the context was read.
  // The stage's context shows its kept answer while it is read again; the
  // shot is revised only once that read has come back.
  const reread = page.waitForResponse((r) => r.url().includes("/production-context?") && r.url().includes("stepKey=storyboard"));
  await section.getByLabel("制作阶段").selectOption({ label: "分镜脚本" });
  await field(section, "artifact").getByText("分镜画面").waitFor();
  await reread;
  const revised = await api("POST", `/projects/${id}/shots/${shot.id}/revisions`, {
    plotDescription: "推门，停顿",
    expectedRevisionId: before.shotRevisionId,
  });
  assert.equal(revised.status, 200, JSON.stringify(revised.body));
  await section.getByRole("button", { name: "登记到此阶段" }).click();
  await section.getByRole("alert").getByText("镜头已变化，请查看当前版本后重新确认关联").waitFor();
  const afterRevision = await production();
  assert.deepEqual({ ...afterRevision, revision: 0 }, { ...untouched, revision: 0 });
  // The context is read again and names the new version.
  await field(section, "shot").getByText("开场 · 第 2 版").waitFor();
  await page.screenshot({ path: "/tmp/h27-context-refused.png" });

  await section.getByRole("button", { name: "登记到此阶段" }).click();
  await section.getByRole("status").getByText("已登记到「分镜脚本」：项目素材「开场 · 图片」").waitFor();

  // After a reload the panel shows what the routes report.
  await page.reload();
  section = await openPanel();
  const linked = await production();
  const now = await contextOf("storyboard");
  assert.equal(now.workflowAvailable, true);
  const step = linked.workflow.steps.find((s) => s.id === now.workflowStepId);
  assert.equal(step.stepKey, "storyboard");
  assert.equal(step.status, "running");
  assert.deepEqual(linked.assets, ["开场 · 图片"]);
  assert.deepEqual(
    linked.artifacts.map((a) => [a.taskId, a.type, a.version, a.revisionId, a.status]),
    [[taskId, "storyboard", 1, now.shotRevisionId, "ready"]],
  );
  await field(section, "step").getByText("3. 分镜脚本 · 进行中").waitFor();
  assert.equal(await field(section, "shot").textContent(), "开场 · 第 2 版");
  const artifact = field(section, "artifacts").getByTestId("artifact");
  assert.deepEqual(await artifact.allTextContents(), ["第 1 版 · 当前镜头版本 · 林夏推门进屋 · 图片"]);
  assert.equal(await artifact.getAttribute("data-task-id"), taskId);
  assert.deepEqual(await field(section, "assets").getByTestId("shot-asset").allTextContents(), ["开场 · 图片"]);
  await page.screenshot({ path: "/tmp/h27-context-linked.png" });

  // The same task on another stage is refused, and the records stay.
  await section.getByLabel("完成的生成").selectOption({ label: "林夏推门进屋 · 图片" });
  await section.getByLabel("制作阶段").selectOption({ label: "黑白动作预演" });
  await field(section, "artifact").getByText("动作预演板").waitFor();
  await section.getByRole("button", { name: "登记到此阶段" }).click();
  await section.getByRole("alert").getByText("此任务已有其他制作记录，请使用该记录中的素材").waitFor();
  assert.deepEqual(await production(), linked);

  // A generation of two pictures links the one the user chooses.
  const pair = await api("POST", "/tasks", {
    projectId: canvas,
    type: "zadavu_image",
    prompt: "两张动作草图",
    model: "fake-image",
    input: {
      mode: "image",
      prompt: "两张动作草图",
      config: { model: "fake-image", channelId: "fake", apiFormat: "openai", count: 2 },
      metadata: { clientOperationId: "op-context-pair", nodeId: "n1", source: "zadavu" },
    },
  });
  assert.equal(pair.status, 200, JSON.stringify(pair.body));
  const pairId = pair.body.data.id;
  const pairStored = async () => {
    const t = (await api("GET", `/tasks/${pairId}`)).body.data;
    return t?.status === "succeeded" && (t.outputs ?? []).filter((o) => o.materializedAssetId).length === 2;
  };
  assert.equal(await until(pairStored, true), true);
  const second = (await api("GET", `/tasks/${pairId}`)).body.data.outputs[1].resourceId;
  await page.reload();
  section = await openPanel();
  await section.getByLabel("制作阶段").selectOption({ label: "黑白动作预演" });
  await field(section, "artifact").getByText("动作预演板").waitFor();
  await section.getByLabel("完成的生成").selectOption({ label: "两张动作草图 · 图片" });
  await section.getByRole("button", { name: "登记到此阶段" }).click();
  await section.getByRole("alert").getByText("这个任务有多个产物，请明确选择要关联的素材").waitFor();
  assert.deepEqual(await production(), linked);
  await section.getByLabel("选择产物").selectOption({ label: "第 2 个 · 图片" });
  await section.getByRole("button", { name: "登记到此阶段" }).click();
  await section.getByRole("status").getByText("已登记到「黑白动作预演」：项目素材「开场 · 图片」").waitFor();
  await field(section, "artifacts").getByTestId("artifact").getByText("第 1 版 · 当前镜头版本 · 两张动作草图 · 图片").waitFor();
  await page.screenshot({ path: "/tmp/h27-context-pair.png" });
  const both = await production();
  assert.deepEqual(
    both.artifacts.filter((a) => a.type === "action_board").map((a) => [a.taskId, a.resourceId]),
    [[pairId, second]],
  );
});

// A picture asked for a node of the canvas by another client of the
// workspace's API while the canvas is open in the page: the task is made
// and the stored node linked to it, with no operation of this page's. The
// fake provider holds the picture until `held` opens.
async function outsidePicture(canvas, nodeId, held) {
  fake.state.imageGate = held;
  const created = await api("POST", "/tasks", {
    projectId: canvas,
    type: "zadavu_image",
    prompt: "林夏推门进屋",
    model: "fake-image",
    input: {
      mode: "image",
      prompt: "林夏推门进屋",
      config: { model: "fake-image", channelId: "fake", apiFormat: "openai" },
      metadata: { clientOperationId: `outside-${canvas}`, nodeId, source: "zadavu" },
    },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const taskId = created.body.data.id;
  const doc = (await api("GET", `/zadavu-projects/${canvas}`)).body.data.project;
  const nodes = doc.nodes.map((n) => (n.id === nodeId ? { ...n, metadata: { ...n.metadata, taskId, status: "generating" } } : n));
  const linked = await api("PUT", `/zadavu-projects/${canvas}`, { project: { ...doc, nodes } });
  assert.equal(linked.status, 200, JSON.stringify(linked.body));
  return taskId;
}

// A project with a chapter and its shot "开场", and a canvas of the chapter
// holding one image node.
async function chapterCanvas(canvas, title) {
  const id = (await api("POST", "/projects", { name: `项目 ${canvas}` })).body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "雨夜" })).body.data.unit;
  await api("POST", `/projects/${id}/shots`, { unitId: unit.id, title: "开场", revision: { plotDescription: "推门" } });
  const put = await api("PUT", `/zadavu-projects/${canvas}`, {
    project: {
      id: canvas,
      revision: 0,
      title: canvas,
      connections: [],
      nodes: [{ id: "frame", type: "image", title, position: { x: 40, y: 40 }, metadata: { status: "idle", prompt: "林夏推门进屋" } }],
    },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  assert.equal((await api("POST", `/projects/${id}/zadavu-links`, { zadavuId: canvas, unitId: unit.id })).status, 200);
  return id;
}

const frameNode = (page) => page.locator('.react-flow__node [data-node-type="image"]');

test("a picture asked for a chapter canvas's node outside the page shows its progress and then the picture on its node, with the task queue closed", async () => {
  const canvas = "outside-frame";
  await chapterCanvas(canvas, "首帧");
  const held = gate();
  const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  try {
    await page.goto(shared.harness.url + `/canvas/${canvas}`);
    await page.getByTestId("revision").waitFor();
    const node = frameNode(page);
    await node.getByText("无图片").waitFor();
    const taskId = await outsidePicture(canvas, "frame", held);
    // The board learns of the task from the stored node; its progress is
    // the task's own, read while the queue stays closed.
    await node.getByTestId("node-task").filter({ hasText: /%$/ }).waitFor();
    assert.equal(await page.getByRole("region", { name: "任务队列" }).count(), 0);
    await page.screenshot({ path: join(shots, "zx-outside-frame-running.png") });
    held.open();
    await node.locator("img").waitFor();
    await node.getByTestId("node-task").waitFor({ state: "detached" });
    assert.equal((await api("GET", `/tasks/${taskId}`)).body.data.status, "succeeded");
    assert.equal(await page.getByRole("region", { name: "任务队列" }).count(), 0);
    await page.screenshot({ path: join(shots, "zx-outside-frame-done.png") });
  } finally {
    held.open();
    fake.state.imageGate = null;
    await page.context().close();
  }
});

test("a result node titled by its type shows the name the library gives its picture once a write renames it, without a reload", async () => {
  const canvas = "renamed-frame";
  await chapterCanvas(canvas, "");
  const held = gate();
  const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  try {
    await page.goto(shared.harness.url + `/canvas/${canvas}`);
    await page.getByTestId("revision").waitFor();
    const node = frameNode(page);
    const taskId = await outsidePicture(canvas, "frame", held);
    await node.getByText("无图片").waitFor();
    held.open();
    await node.locator("img").waitFor();
    // The delivered name is the library's for every picture: the node
    // keeps its type's name.
    const assetId = (await api("GET", `/tasks/${taskId}`)).body.data.outputs[0].materializedAssetId;
    assert.equal((await api("GET", `/assets/${assetId}`)).body.data.asset.title, "生成图片");
    assert.equal(await node.locator(".zx-node-title").textContent(), "图片");

    // Filed on the chapter's shot from the canvas, the picture takes the
    // shot's name in the library, and the node shows it.
    await page.getByRole("button", { name: "项目关联" }).click();
    const section = page.getByRole("dialog", { name: "项目关联" }).getByRole("region", { name: "制作上下文" });
    await section.getByLabel("完成的生成").selectOption({ label: "林夏推门进屋 · 图片" });
    await section.getByRole("button", { name: "登记到此阶段" }).click();
    await section.getByRole("status").getByText("已登记到「分镜脚本」：项目素材「开场 · 图片」").waitFor();
    assert.equal((await api("GET", `/assets/${assetId}`)).body.data.asset.title, "开场 · 图片");
    await node.locator(".zx-node-title").getByText("开场 · 图片", { exact: true }).waitFor();
    await node.screenshot({ path: join(shots, "zx-renamed-frame.png") });
  } finally {
    held.open();
    fake.state.imageGate = null;
    await page.context().close();
  }
});
