// A canvas linked to a project's chapters from the editor's toolbar, the
// links seen and removed from the editor and from the project page, the
// linked canvas reachable from its chapter's storyboard stage, and an
// edit saved after linking keeping the canvas in the project.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness, until } from "./harness.mjs";

const shared = sharedHarness({ before, after });
const api = (method, path, body) => shared.harness.api(method, path, body);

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
  await page.getByRole("button", { name: "添加文本" }).click();
  await page.getByTestId("unsaved").waitFor();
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
