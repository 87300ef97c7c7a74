// The page's one data layer as the user meets it: a write refreshes every
// mounted view that shows the record (two views of one project; a canvas's
// conversation list and the conversation's editor), a page opened again
// shows what it last read at once while it reads again, and an answer that
// comes after a newer read never replaces what that read showed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";
import { openPanel } from "./board_view.mjs";

const shared = sharedHarness({ before, after });
const api = (method, path, body) => shared.harness.api(method, path, body);

async function canvas(id, title) {
  const r = await api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title, nodes: [], connections: [] } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

// A project with one chapter and the canvas linked to it.
async function projectWithCanvas(name, canvasId) {
  const id = (await api("POST", "/projects", { name })).body.data.project.id;
  const unit = (await api("POST", `/projects/${id}/units`, { title: "第一章", sourceText: "雨夜" })).body.data.unit;
  await canvas(canvasId, `${name}画布`);
  const linked = await api("POST", `/projects/${id}/zadavu-links`, { zadavuId: canvasId, unitId: unit.id });
  assert.equal(linked.status, 200, JSON.stringify(linked.body));
  return { id, unit };
}

// An answer the browser holds until `release` is called.
function holdAnswers(page, match) {
  const state = { asked: 0, release: () => {} };
  const released = new Promise((resolve) => (state.release = resolve));
  return page
    .route(
      (url) => match(url),
      async (route) => {
        state.asked++;
        await released;
        // A read given up on meanwhile has no one left to answer.
        await route.continue().catch(() => {});
      },
    )
    .then(() => state);
}

test("a write on the project page refreshes every view of the project on it", async () => {
  const { id } = await projectWithCanvas("双视图", "two-views");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + `/projects/${id}`);
  const overview = page.getByRole("region", { name: "项目概览" });
  const canvases = page.getByRole("region", { name: "项目画布" });
  await overview.locator('[data-metric="zadavuCount"] dd').getByText("1", { exact: true }).waitFor();
  await overview.locator('[data-metric="unitCount"] dd').getByText("1", { exact: true }).waitFor();
  await canvases.getByText("双视图画布").waitFor();

  // Taken out of the project from its canvas list: the list and the
  // overview's count both show it gone, with no reload.
  const item = canvases.locator('[data-canvas-id="two-views"]');
  await item.getByRole("button", { name: "移出项目" }).click();
  await item.getByRole("button", { name: "确认删除" }).click();
  await item.waitFor({ state: "detached" });
  await overview.locator('[data-metric="zadavuCount"] dd').getByText("0", { exact: true }).waitFor();

  // A chapter added in the chapter list shows in the overview's count.
  await page.getByLabel("新章节标题").fill("第二章");
  await page.getByRole("button", { name: "添加章节" }).click();
  await overview.locator('[data-metric="unitCount"] dd').getByText("2", { exact: true }).waitFor();
  await page.screenshot({ path: "/tmp/zx-shared-reads-project.png" });
  await page.context().close();
});

test("a conversation renamed in its editor is renamed in the list beside it", async () => {
  await canvas("talks", "对话画布");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/canvas/talks");
  await page.getByTestId("revision").waitFor();
  await openPanel(page, "创作对话");
  const panel = page.getByRole("region", { name: "创作对话" });
  await panel.getByRole("button", { name: "新建对话" }).click();
  const editor = panel.getByTestId("conversation");
  await editor.waitFor();
  const list = panel.getByRole("list", { name: "对话列表" });
  await list.getByRole("button", { name: "新创作" }).waitFor();

  await editor.getByLabel("对话标题").fill("雨夜分镜讨论");
  await editor.getByRole("button", { name: "重命名" }).click();
  await list.getByRole("button", { name: "雨夜分镜讨论" }).waitFor();
  assert.equal(await list.getByRole("button", { name: "新创作" }).count(), 0);
  // What the list shows is what is stored.
  const stored = (await api("GET", "/creation-conversations")).body.data.conversations.map((c) => c.document?.title);
  assert.ok(stored.includes("雨夜分镜讨论"), JSON.stringify(stored));
  await page.context().close();
});

test("a project opened again shows what it last read while it reads again", async () => {
  const { id } = await projectWithCanvas("再次打开", "again");
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + `/projects/${id}`);
  await page.getByTestId("project-name").getByText("再次打开").waitFor();
  // Renamed in another window meanwhile.
  const p = (await api("GET", `/projects/${id}`)).body.data.project;
  const renamed = await api("PATCH", `/projects/${id}`, { name: "改名之后", revision: p.revision });
  assert.equal(renamed.status, 200, JSON.stringify(renamed.body));

  await page.getByRole("navigation").getByRole("link", { name: "项目" }).click();
  await page.getByRole("link", { name: "改名之后" }).waitFor();
  const held = await holdAnswers(page, (url) => url.pathname === `/api/projects/${id}`);
  await page.getByRole("link", { name: "改名之后" }).click();
  await until(() => held.asked > 0, true);
  // The project as last read is on show while its read is on its way.
  await page.getByTestId("project-name").getByText("再次打开").waitFor();
  assert.equal(await page.getByText("正在加载项目…").count(), 0);
  held.release();
  await page.getByTestId("project-name").getByText("改名之后").waitFor();
  await page.context().close();
});

test("a folder's late answer does not replace the list read after it", async () => {
  const folder = (await api("POST", "/asset-folders", { name: "空分类" })).body.data.folder.id;
  const form = new FormData();
  form.append("file", new Blob([png(32, 32)], { type: "image/png" }), "顶层素材.png");
  const uploaded = await fetch(shared.harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: shared.harness.token }, body: form });
  const resource = (await uploaded.json()).data.resource;
  const saved = await api("PUT", "/assets/late-one", {
    asset: {
      id: "late-one",
      folderId: "",
      kind: "image",
      title: "顶层素材",
      coverUrl: "",
      tags: [],
      data: { storageKey: `resource:${resource.id}`, width: 32, height: 32, bytes: resource.size, mimeType: "image/png" },
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  const card = page.locator(".zx-asset-card", { hasText: "顶层素材" });
  await card.waitFor();

  // The empty folder's list is held; "全部素材" is chosen before it comes.
  // The held read ends one way or the other: answered late, or given up.
  const held = await holdAnswers(page, (url) => url.pathname === "/api/assets" && url.searchParams.get("folderId") === folder);
  const ofFolder = (r) => r.url().includes(`folderId=${folder}`);
  const ended = new Promise((resolve) => {
    page.on("requestfinished", (r) => ofFolder(r) && resolve("answered"));
    page.on("requestfailed", (r) => ofFolder(r) && resolve("given up"));
  });
  await page.locator(`[data-folder-id="${folder}"]`).getByRole("button", { name: "空分类", exact: true }).click();
  await until(() => held.asked > 0, true);
  await card.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "全部素材" }).click();
  await card.waitFor();
  held.release();
  await ended;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await card.count(), 1);
  await page.context().close();
});
