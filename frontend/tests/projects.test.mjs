// The projects page: a project with a chapter, a shot and a voiced
// character kept through archiving, reactivating and a reload; chapters
// reordered by dragging; a stale write kept and offered the newer version;
// two tabs on one chapter or shot, the stale save's draft kept and brought
// back; two tabs on one project, a stale rename and a stale step move
// refused in the conflict's words with nothing overwritten; a canvas image linked to a shot among the project's materials
// under the shot's name; the list's duplicate and delete.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness, until } from "./harness.mjs";

let fake;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeProvider(png(64, 64));
  await saveFakeChannel(harness, fake, [
    { model: "fake-image", displayName: "Fake Image", capability: "image", capabilityConfig: { version: 1, image: {} } },
  ]);
});
after(() => fake?.close());
const files = mkdtempSync(join(tmpdir(), "zx-project-"));
after(() => rmSync(files, { recursive: true, force: true }));

// A second of 8 kHz, 8-bit mono silence as a WAV file.
function wav() {
  const samples = 8000;
  const b = Buffer.alloc(44 + samples, 0x80);
  b.write("RIFF", 0, "latin1");
  b.writeUInt32LE(36 + samples, 4);
  b.write("WAVEfmt ", 8, "latin1");
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(8000, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write("data", 36, "latin1");
  b.writeUInt32LE(samples, 40);
  return b;
}

const api = (method, path, body) => shared.harness.api(method, path, body);

async function projectByName(name) {
  const list = (await api("GET", "/projects")).body.data.projects;
  return list.find((s) => s.project.name === name);
}

test("a project's chapter, shot and voiced character survive archiving and a reload", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/projects");
  await page.getByLabel("项目名称").fill("Pilot");
  await page.getByRole("button", { name: "新建项目" }).click();
  await page.getByTestId("project-name").getByText("Pilot").waitFor();

  // A chapter whose text looks like markup is kept and shown as typed.
  await page.getByLabel("新章节标题").fill("第一章");
  await page.getByLabel("新章节正文").fill("<b>你好</b>");
  await page.getByRole("button", { name: "添加章节" }).click();
  const chapter = page.locator(".zx-chapter", { hasText: "第一章" });
  await chapter.getByTestId("word-count").getByText("2 字").waitFor();

  await chapter.getByRole("link", { name: "第一章" }).click();
  const text = page.getByTestId("chapter-text");
  await text.waitFor();
  assert.equal(await text.textContent(), "<b>你好</b>");
  assert.equal(await text.locator("b").count(), 0);

  // A shot with its plot: its first version.
  await page.getByLabel("镜头标题").fill("开场");
  await page.getByLabel("剧情描述").fill("林夏推门而入");
  await page.getByRole("button", { name: "添加镜头" }).click();
  const shot = page.locator(".zx-shot", { hasText: "开场" });
  await shot.getByTestId("shot-version").getByText("版本 1").waitFor();
  assert.equal(await shot.getByTestId("shot-plot").textContent(), "林夏推门而入");

  // A character with a built-in voice.
  await page.getByRole("link", { name: "Pilot" }).click();
  await page.getByLabel("角色名称").fill("林夏");
  await page.getByRole("button", { name: "新建角色" }).click();
  const character = page.locator(".zx-character", { hasText: "林夏" });
  await character.getByLabel("林夏 的声音").selectOption({ label: "Alloy" });
  await character.getByRole("button", { name: "绑定声音" }).click();
  await character.getByTestId("voice-status").getByText("声音：已就绪").waitFor();

  // Archived: the banner shows and the chapters cannot be edited.
  await page.getByRole("button", { name: "归档项目" }).click();
  await page.getByTestId("archived-banner").waitFor();
  assert.ok(await chapter.getByRole("button", { name: "编辑" }).isDisabled());
  assert.ok(await page.getByLabel("新章节标题").isDisabled());
  assert.ok(await page.getByRole("button", { name: "添加章节" }).isDisabled());
  assert.equal((await projectByName("Pilot")).project.status, "archived");

  await page.getByRole("button", { name: "恢复项目" }).click();
  await page.getByTestId("archived-banner").waitFor({ state: "detached" });
  assert.ok(await chapter.getByRole("button", { name: "编辑" }).isEnabled());

  await page.reload();
  await page.getByTestId("project-name").getByText("Pilot").waitFor();
  await chapter.getByTestId("word-count").getByText("2 字").waitFor();
  await character.getByTestId("voice-status").getByText("声音：已就绪").waitFor();
  assert.equal(await page.getByTestId("archived-banner").count(), 0);
  await chapter.getByRole("link", { name: "第一章" }).click();
  assert.equal(await page.getByTestId("chapter-text").textContent(), "<b>你好</b>");
  await shot.getByTestId("shot-version").getByText("版本 1").waitFor();

  const summary = await projectByName("Pilot");
  assert.equal(summary.unitCount, 1);
  assert.equal(summary.project.status, "active");
});

test("a character takes its image from the library and its voice from an uploaded sample", async () => {
  const made = await api("POST", "/projects", { name: "Cast" });
  const id = made.body.data.project.id;
  assert.equal((await api("POST", `/projects/${id}/characters`, { name: "周屿" })).status, 200);
  const page = await newPage(shared.browser, shared.harness);
  // An image put in the library the usual way.
  await page.goto(shared.harness.url + "/library");
  const image = join(files, "face.png");
  writeFileSync(image, png(64, 64));
  await page.locator('input[type="file"]').setInputFiles(image);
  await page.locator(".zx-asset-card", { hasText: "face.png" }).waitFor();

  await page.goto(shared.harness.url + `/projects/${id}`);
  const character = page.locator(".zx-character", { hasText: "周屿" });
  await character.getByTestId("visual-status").getByText("未设置形象").waitFor();
  await character.getByRole("button", { name: "周屿 的形象图片" }).click();
  await page.getByRole("dialog", { name: "选择素材库图片" }).getByRole("button", { name: "face.png" }).click();
  await character.getByRole("button", { name: "设为形象" }).click();
  await character.locator("img").waitFor();
  assert.notEqual(await character.getByTestId("visual-status").textContent(), "未设置形象");

  const sample = join(files, "voice.wav");
  writeFileSync(sample, wav());
  await character.locator('input[type="file"]').setInputFiles(sample);
  await character.getByTestId("voice-status").getByText("声音：已就绪").waitFor();
  const voices = (await api("GET", "/voice-profiles")).body.data.profiles;
  assert.ok(voices.some((v) => v.provider === "user_upload"));
  await page.locator(".zx-voice-list").getByText("上传样本").waitFor();
});

test("a dragged chapter sends every chapter id in the new order, from the revision the page read", async () => {
  const made = await api("POST", "/projects", { name: "Order" });
  const id = made.body.data.project.id;
  const imported = await api("POST", `/projects/${id}/units/import`, {
    units: [{ title: "甲" }, { title: "乙" }, { title: "丙" }],
  });
  const [a, b, c] = imported.body.data.units.map((u) => u.id);
  const read = (await api("GET", `/projects/${id}/core`)).body.data.project.revision;
  const page = await newPage(shared.browser, shared.harness);
  const sent = [];
  page.on("request", (r) => {
    if (r.method() === "PATCH" && r.url().endsWith("/units/reorder")) sent.push(JSON.parse(r.postData()));
  });
  await page.goto(shared.harness.url + `/projects/${id}`);
  const row = (t) => page.locator(".zx-chapter", { hasText: t });
  await row("丙").waitFor();
  await row("丙").dragTo(row("甲"));
  await page.waitForFunction(
    () => document.querySelector(".zx-chapter")?.textContent?.includes("丙"),
    null,
    { timeout: 30000 },
  );
  assert.deepEqual(sent, [{ unitIds: [c, a, b], revision: read }]);
  const units = (await api("GET", `/projects/${id}/units`)).body.data.units.map((u) => u.id);
  assert.deepEqual(units, [c, a, b]);
});

test("a write from a stale page keeps the page and offers the newer version", async () => {
  const made = await api("POST", "/projects", { name: "Stale" });
  const id = made.body.data.project.id;
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + `/projects/${id}`);
  await page.getByTestId("project-name").getByText("Stale").waitFor();
  // Changed elsewhere after the page read it.
  const read = made.body.data.project.revision;
  assert.equal((await api("PATCH", `/projects/${id}`, { name: "Stale 2", revision: read })).status, 200);

  await page.getByLabel("新章节标题").fill("草稿标题");
  await page.getByRole("button", { name: "归档项目" }).click();
  const alert = page.getByRole("alert").filter({ hasText: "加载最新版本" });
  await alert.waitFor();
  assert.equal((await projectByName("Stale 2")).project.status, "active");
  assert.equal(await page.getByLabel("新章节标题").inputValue(), "草稿标题");

  await alert.getByRole("button", { name: "加载最新版本" }).click();
  await page.getByTestId("project-name").getByText("Stale 2").waitFor();
  assert.equal(await page.getByLabel("新章节标题").inputValue(), "草稿标题");
  await page.getByRole("button", { name: "归档项目" }).click();
  await page.getByTestId("archived-banner").waitFor();
  assert.equal((await projectByName("Stale 2")).project.status, "archived");
});

test("two tabs on one chapter: the stale save is refused, and its draft is kept and can be brought back", async () => {
  const made = await api("POST", "/projects", { name: "Tabs" });
  const id = made.body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "原文" })).body.data.unit;
  const storedText = async () => (await api("GET", `/projects/${id}/units/${unit.id}`)).body.data.unit.sourceText;
  const open = async () => {
    const page = await newPage(shared.browser, shared.harness);
    await page.goto(shared.harness.url + `/projects/${id}`);
    await page.locator(".zx-chapter", { hasText: "第一章" }).getByRole("button", { name: "编辑" }).click();
    const text = page.getByLabel("章节正文", { exact: true });
    await page.waitForFunction(() => document.querySelector('[aria-label="章节正文"]')?.value === "原文");
    return { page, text };
  };
  const a = await open();
  const b = await open();

  await a.text.fill("甲页写的字");
  await a.page.getByRole("button", { name: "保存", exact: true }).click();
  await a.page.getByLabel("章节正文", { exact: true }).waitFor({ state: "detached" });
  assert.equal(await storedText(), "甲页写的字");

  // The stale tab is refused with the conflict text; its draft stays in the form.
  await b.text.fill("乙页写的字");
  await b.page.getByRole("button", { name: "保存", exact: true }).click();
  const alert = b.page.getByRole("alert").filter({ hasText: "项目已被其他操作更新，请重新加载后再保存" });
  await alert.waitFor();
  assert.equal(await storedText(), "甲页写的字");
  assert.equal(await b.text.inputValue(), "乙页写的字");

  // The newer version comes into the form, the draft beside it.
  await alert.getByRole("button", { name: "加载最新版本" }).click();
  const kept = b.page.getByRole("status", { name: "章节草稿" });
  await kept.waitFor();
  assert.equal(await b.text.inputValue(), "甲页写的字");
  assert.ok((await kept.getByTestId("kept-draft").allTextContents()).includes("乙页写的字"));

  // Brought back and saved over the newer version on purpose.
  await kept.getByRole("button", { name: "恢复我的草稿" }).click();
  assert.equal(await b.text.inputValue(), "乙页写的字");
  await b.page.getByRole("button", { name: "保存", exact: true }).click();
  await b.page.getByLabel("章节正文", { exact: true }).waitFor({ state: "detached" });
  assert.equal(await storedText(), "乙页写的字");
});

test("two tabs on one shot: the stale revision is refused and its draft comes back as the next version", async () => {
  const made = await api("POST", "/projects", { name: "Shots" });
  const id = made.body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "字" })).body.data.unit;
  await api("POST", `/projects/${id}/shots`, { unitId: unit.id, title: "开场", revision: { plotDescription: "第一版" } });
  const open = async () => {
    const page = await newPage(shared.browser, shared.harness);
    await page.goto(shared.harness.url + `/projects/${id}/chapters/${unit.id}`);
    const shot = page.locator(".zx-shot", { hasText: "开场" });
    await shot.getByTestId("shot-version").getByText("版本 1").waitFor();
    await shot.getByRole("button", { name: "新版本" }).click();
    return { page, shot };
  };
  const a = await open();
  const b = await open();
  await a.shot.getByLabel("新版本剧情描述").fill("甲页的镜头");
  await a.shot.getByRole("button", { name: "保存新版本" }).click();
  await a.shot.getByTestId("shot-version").getByText("版本 2").waitFor();

  await b.shot.getByLabel("新版本剧情描述").fill("乙页的镜头");
  await b.shot.getByRole("button", { name: "保存新版本" }).click();
  const alert = b.shot.getByRole("alert").filter({ hasText: "项目已被其他操作更新，请重新加载后再保存" });
  await alert.waitFor();
  assert.equal(await b.shot.getByLabel("新版本剧情描述").inputValue(), "乙页的镜头");

  await alert.getByRole("button", { name: "加载最新版本" }).click();
  await b.shot.getByTestId("shot-plot").getByText("甲页的镜头").waitFor();
  const kept = b.shot.getByRole("status", { name: "镜头草稿" });
  assert.equal(await kept.getByTestId("kept-draft").textContent(), "乙页的镜头");
  await kept.getByRole("button", { name: "恢复我的草稿" }).click();
  assert.equal(await b.shot.getByLabel("新版本剧情描述").inputValue(), "乙页的镜头");
  await b.shot.getByRole("button", { name: "保存新版本" }).click();
  await b.shot.getByTestId("shot-version").getByText("版本 3").waitFor();
  await b.shot.getByTestId("shot-plot").getByText("乙页的镜头").waitFor();
});

test("two tabs on one project: a stale rename and a stale step move are refused, and nothing is overwritten", async () => {
  const made = await api("POST", "/projects", { name: "两个窗口" });
  const id = made.body.data.project.id;
  const stored = async () => (await api("GET", `/projects/${id}`)).body.data;
  const storyOf = (detail) =>
    detail.workflows.find((w) => w.instance.scope === "project").steps.find((s) => s.stepKey === "story");
  const conflict = "项目已被其他操作更新，请重新加载后再保存";
  const open = async () => {
    const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
    await page.goto(shared.harness.url + `/projects/${id}`);
    await page.getByTestId("project-name").getByText("两个窗口").waitFor();
    const story = page.getByRole("region", { name: "项目制作流程" }).locator('.zx-step[data-step-key="story"]');
    await story.and(page.locator('[data-status="ready"]')).waitFor();
    return { page, story };
  };
  const a = await open();
  const b = await open();

  // The first tab renames; the second, still showing the old name, is refused.
  await a.page.getByRole("button", { name: "重命名" }).click();
  await a.page.getByLabel("项目新名称").fill("甲窗口的名字");
  await a.page.getByRole("button", { name: "保存名称" }).click();
  await a.page.getByTestId("project-name").getByText("甲窗口的名字").waitFor();
  await b.page.getByRole("button", { name: "重命名" }).click();
  await b.page.getByLabel("项目新名称").fill("乙窗口的名字");
  await b.page.getByRole("button", { name: "保存名称" }).click();
  const renameAlert = b.page.getByRole("alert").filter({ hasText: conflict });
  await renameAlert.waitFor();
  assert.equal((await stored()).project.name, "甲窗口的名字");
  // The newer name is on show, the typed one kept in the field.
  await b.page.getByTestId("project-name").getByText("甲窗口的名字").waitFor();
  await renameAlert.getByTestId("reloaded").getByText("已加载最新版本").waitFor();
  assert.equal(await b.page.getByLabel("项目新名称").inputValue(), "乙窗口的名字");
  await b.page.screenshot({ path: "/tmp/f177-stale-rename.png" });

  // The first tab starts the story stage; the second, still showing it
  // ready, skips it and is refused in the conflict's words, not told that
  // the step cannot move.
  await a.story.getByRole("button", { name: "开始" }).click();
  await a.story.and(a.page.locator('[data-status="running"]')).waitFor();
  assert.equal(await b.story.getAttribute("data-status"), "ready");
  const before = storyOf(await stored());
  await b.story.getByRole("button", { name: "跳过" }).click();
  const stepAlert = b.story.getByRole("alert").filter({ hasText: conflict });
  await stepAlert.waitFor();
  assert.equal(await b.story.getByText("当前工作流步骤不能直接切换到目标状态").count(), 0);
  const after = storyOf(await stored());
  assert.equal(after.status, "running");
  assert.equal(after.updatedAt, before.updatedAt);
  // The page shows the step as the other tab left it, with that state's moves.
  await b.story.and(b.page.locator('[data-status="running"]')).waitFor();
  await stepAlert.getByTestId("reloaded").getByText("已加载最新版本").waitFor();
  await b.story.getByRole("button", { name: "送审" }).waitFor();
  await b.story.scrollIntoViewIfNeeded();
  await b.page.screenshot({ path: "/tmp/f177-stale-step.png" });

  // From the state now on show, the second tab's move is made.
  await b.story.getByRole("button", { name: "送审" }).click();
  await b.story.and(b.page.locator('[data-status="review"]')).waitFor();
  assert.equal(storyOf(await stored()).status, "review");
});

test("a canvas image linked to a shot is listed in the project's materials under the shot's name", async () => {
  const made = await api("POST", "/projects", { name: "Materials" });
  const id = made.body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "字" })).body.data.unit;
  const shot = (
    await api("POST", `/projects/${id}/shots`, { unitId: unit.id, title: "开场", revision: { plotDescription: "推门" } })
  ).body.data.shot;
  const canvas = "materials-canvas";
  const put = await api("PUT", `/zadavu-projects/${canvas}`, {
    project: { id: canvas, revision: 0, title: canvas, connections: [], nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 0, y: 0 }, metadata: {} }] },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  // Generated on the canvas as the editor asks for it, so the library
  // receives it first.
  const created = await api("POST", "/tasks", {
    projectId: canvas,
    type: "zadavu_image",
    prompt: "林夏推门",
    model: "fake-image",
    input: {
      mode: "image",
      prompt: "林夏推门",
      config: { model: "fake-image", channelId: "fake", apiFormat: "openai" },
      metadata: { clientOperationId: "op-materials", nodeId: "n1", source: "zadavu" },
    },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const taskId = created.body.data.id;
  let task;
  for (let i = 0; i < 300; i++) {
    task = (await api("GET", `/tasks/${taskId}`)).body.data;
    if (["succeeded", "failed", "cancelled"].includes(task?.status)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(task.status, "succeeded", JSON.stringify(task));
  // Linked once the output is stored on this machine.
  const link = () =>
    api("POST", `/projects/${id}/canvases/${canvas}/production-context`, {
      unitId: unit.id,
      shotId: shot.id,
      shotRevisionId: shot.currentRevisionId,
      stepKey: "storyboard",
      taskId,
    });
  let linked = await link();
  for (let i = 0; i < 300 && linked.body.reason === "production_output_not_ready"; i++) {
    await new Promise((r) => setTimeout(r, 100));
    linked = await link();
  }
  assert.equal(linked.status, 200, JSON.stringify(linked.body));
  // The library's own copy of the output, which the project takes over.
  const delivered = (await api("GET", `/tasks/${taskId}`)).body.data.outputs[0].materializedAssetId;
  assert.ok(delivered);

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + `/projects/${id}`);
  const materials = page.getByRole("region", { name: "项目素材" });
  const item = materials.locator(".zx-project-asset", { hasText: "开场 · 图片" });
  await item.waitFor();
  assert.equal(await item.getAttribute("data-shot-id"), shot.id);
  assert.equal(await item.getAttribute("data-asset-id"), delivered);
  assert.equal(await item.getByTestId("asset-shot").textContent(), "镜头：开场");
  assert.equal(await materials.getByText("生成图片", { exact: true }).count(), 0);
});

test("the list counts chapters, duplicates a project and deletes it after asking", async () => {
  const made = await api("POST", "/projects", { name: "Listed" });
  const id = made.body.data.project.id;
  await api("POST", `/projects/${id}/units`, { title: "一", sourceText: "文字" });
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/projects");
  const card = page.locator(`.zx-project-card[data-project-id="${id}"]`);
  await card.getByTestId("project-counts").getByText("1 章（完成 0）").waitFor();

  await card.getByRole("button", { name: "复制" }).click();
  await page.getByTestId("project-name").getByText("Listed 副本").waitFor();
  const copy = await projectByName("Listed 副本");
  assert.equal(copy.unitCount, 1);

  await page.goto(shared.harness.url + "/projects");
  const copied = page.locator(`.zx-project-card[data-project-id="${copy.project.id}"]`);
  await copied.getByRole("button", { name: "删除" }).click();
  assert.equal(await projectByName("Listed 副本").then((s) => Boolean(s)), true);
  await copied.getByRole("button", { name: "确认删除" }).click();
  await copied.waitFor({ state: "detached" });
  assert.equal(await projectByName("Listed 副本"), undefined);
  assert.ok(await projectByName("Listed"));
});

test("projects are filed in folders, and a project's overview counts what its routes count", async () => {
  const alpha = (await api("POST", "/projects", { name: "Alpha" })).body.data.project.id;
  const beta = (await api("POST", "/projects", { name: "Beta" })).body.data.project.id;
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/projects");
  const folders = page.getByLabel("项目文件夹");
  await page.locator(`.zx-project-card[data-project-id="${beta}"]`).waitFor();

  // A folder without a name is refused in the server's words.
  await folders.getByRole("button", { name: "新建文件夹" }).click();
  await folders.getByRole("alert").getByText("文件夹名称不能为空").waitFor();
  await page.getByLabel("项目文件夹名称").fill("短剧");
  await folders.getByRole("button", { name: "新建文件夹" }).click();
  const card = page.locator(`.zx-project-card[data-project-id="${alpha}"]`);
  // The list is read again after the move; Beta is changed elsewhere only
  // once that read has landed, so the page still holds Beta's older revision.
  const listReread = page.waitForResponse(
    (r) => new URL(r.url()).pathname === "/api/projects" && r.request().method() === "GET",
  );
  await card.getByLabel("Alpha 所在文件夹").selectOption({ label: "短剧" });
  await listReread;
  const folderOf = async (id) => (await projectByName(id === alpha ? "Alpha" : "Beta")).project.folderId ?? "";
  const folderId = (await api("GET", "/project-folders")).body.data.folders.find((f) => f.name === "短剧").id;
  assert.equal(await until(() => folderOf(alpha), folderId), folderId);
  assert.equal(await folderOf(beta), "");
  // Beta changed in another window after the list read it: its move from
  // the list is refused in the conflict's words and leaves it where it was.
  const betaRead = (await api("GET", `/projects/${beta}/core`)).body.data.project.revision;
  assert.equal((await api("PATCH", `/projects/${beta}`, { description: "别处改过", revision: betaRead })).status, 200);
  const betaCard = page.locator(`.zx-project-card[data-project-id="${beta}"]`);
  await betaCard.getByLabel("Beta 所在文件夹").selectOption({ label: "短剧" });
  await betaCard.getByRole("alert").getByText("项目已被其他操作更新，请重新加载后再保存").waitFor();
  assert.equal(await folderOf(beta), "");
  await betaCard.getByRole("button", { name: "加载最新版本" }).click();
  await betaCard.getByTestId("reloaded").getByText("已加载最新版本").waitFor();
  await page.screenshot({ path: "/tmp/f177-stale-folder.png" });
  await page.getByLabel("按文件夹查看项目").selectOption({ label: "短剧" });
  await page.locator(`.zx-project-card[data-project-id="${beta}"]`).waitFor({ state: "detached" });
  assert.deepEqual(await page.locator(".zx-project-card .zx-canvas-title").allTextContents(), ["Alpha"]);
  await page.screenshot({ path: "/tmp/h6-project-folders.png" });

  // The overview follows a chapter added on the page.
  await card.getByRole("link", { name: "Alpha" }).click();
  await page.getByLabel("新章节标题").fill("第一章");
  await page.getByLabel("新章节正文").fill("林夏推门而入");
  await page.getByRole("button", { name: "添加章节" }).click();
  const metric = (key) => page.locator(`[data-metric="${key}"] dd`);
  await until(() => metric("unitCount").textContent(), "1");
  const want = (await api("GET", `/projects/${alpha}/overview`)).body.data.metrics;
  for (const key of ["unitCount", "totalWordCount", "unitsWithoutShots", "shotCount", "assetCount"]) {
    assert.equal(await metric(key).textContent(), String(want[key]), key);
  }
  assert.equal(want.unitCount, 1);
  await page.screenshot({ path: "/tmp/h6-overview.png", fullPage: true });
});

test("an image generated on a linked canvas is registered on the chapter's storyboard stage under the shot's name", async () => {
  const id = (await api("POST", "/projects", { name: "Registered" })).body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "字" })).body.data.unit;
  await api("POST", `/projects/${id}/shots`, { unitId: unit.id, title: "开场", revision: { plotDescription: "推门" } });
  const canvas = "registered-canvas";
  const put = await api("PUT", `/zadavu-projects/${canvas}`, {
    project: { id: canvas, revision: 0, title: canvas, connections: [], nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 0, y: 0 }, metadata: {} }] },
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
      metadata: { clientOperationId: "op-registered", nodeId: "n1", source: "zadavu" },
    },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const taskId = created.body.data.id;
  // Registered once its output is stored on this machine.
  const stored = async () => {
    const t = (await api("GET", `/tasks/${taskId}`)).body.data;
    return t?.status === "succeeded" && Boolean(t.outputs?.[0]?.materializedAssetId);
  };
  assert.equal(await until(stored, true), true);

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + `/projects/${id}/chapters/${unit.id}`);
  const outputs = page.getByRole("group", { name: "开场 的画布产出" });
  await outputs.getByLabel("画布任务").selectOption({ label: "林夏推门进屋" });
  await outputs.getByLabel("制作阶段").selectOption({ label: "分镜脚本" });
  await outputs.getByRole("button", { name: "登记到阶段" }).click();
  // The chapter's workflow was started for it and its stage holds the result.
  const stage = page.locator('.zx-step[data-step-key="storyboard"]');
  await stage.getByTestId("step-output").waitFor();
  await page.screenshot({ path: "/tmp/h6-registered.png", fullPage: true });
  const detail = (await api("GET", `/projects/${id}`)).body.data;
  const asset = detail.assets.find((a) => a.title === "开场 · 图片");
  assert.ok(asset, JSON.stringify(detail.assets.map((a) => a.title)));
  const steps = detail.workflows.find((w) => w.instance.unitId === unit.id).steps;
  assert.notEqual(steps.find((s) => s.stepKey === "storyboard").outputJson, "{}");

  await page.goto(shared.harness.url + `/projects/${id}`);
  await page.locator(`.zx-project-asset[data-asset-id="${asset.id}"]`).getByTestId("asset-title").getByText("开场 · 图片").waitFor();
});
