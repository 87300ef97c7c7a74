// The production workflow on the project and chapter pages: a chapter's
// workflow started and its first stage completed, later stages refused in
// the server's words (out of order, or before the chapter meets the
// stage's gate), and the page's steps equal to what the routes report
// after a reload.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after });
const api = (method, path, body) => shared.harness.api(method, path, body);

const step = (page, key) => page.locator(`.zx-step[data-step-key="${key}"]`);

// Each step's key and status as the page shows them.
async function shownSteps(page) {
  return page
    .locator(".zx-step")
    .evaluateAll((rows) => rows.map((r) => [r.getAttribute("data-step-key"), r.getAttribute("data-status")]));
}

async function chapterWorkflow(projectId, unitId) {
  const detail = (await api("GET", `/projects/${projectId}`)).body.data;
  return detail.workflows.find((w) => w.instance.unitId === unitId);
}

async function newChapter(page, name, text) {
  await page.goto(shared.harness.url + "/projects");
  await page.getByLabel("项目名称").fill(name);
  await page.getByRole("button", { name: "新建项目" }).click();
  await page.getByTestId("project-name").getByText(name).waitFor();
  // Every new project has its project-wide workflow, first stage ready.
  await page.getByRole("region", { name: "项目制作流程" }).locator('.zx-step[data-step-key="story"][data-status="ready"]').waitFor();
  await page.getByLabel("新章节标题").fill("第一章");
  await page.getByLabel("新章节正文").fill(text);
  await page.getByRole("button", { name: "添加章节" }).click();
  await page.locator(".zx-chapter").getByRole("link", { name: "第一章" }).click();
  await page.getByTestId("chapter-title").waitFor();
  const [, projectId, unitId] = new URL(page.url()).pathname.match(/^\/projects\/([^/]+)\/chapters\/([^/]+)$/);
  return { projectId, unitId };
}

test("a chapter's workflow is started, its story completed, and later stages refused in the gate's words", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const { projectId, unitId } = await newChapter(page, "Production", "林夏推门而入，雨还在下。");

  await page.getByRole("button", { name: "开始本章制作流程" }).click();
  await step(page, "story").locator('[data-testid="step-status"]').getByText("就绪").waitFor();
  assert.deepEqual(
    await page.locator(".zx-step strong").allTextContents(),
    ["1. 剧情与章节", "2. 资产拆分", "3. 分镜脚本", "4. 黑白动作预演", "5. 视频生成", "6. 交付与打包"],
  );

  await step(page, "story").getByRole("button", { name: "完成" }).click();
  await step(page, "story").getByTestId("step-status").getByText("已完成").waitFor();
  await step(page, "assets").getByTestId("step-status").getByText("就绪").waitFor();
  assert.match(await step(page, "story").getByTestId("step-records").textContent(), /完成于/);

  // Out of order: the storyboard is still pending.
  await step(page, "storyboard").getByRole("button", { name: "完成" }).click();
  await step(page, "storyboard").getByRole("alert").getByText("当前工作流步骤不能直接切换到目标状态").waitFor();
  assert.equal(await step(page, "storyboard").getAttribute("data-status"), "pending");

  // In order, but the chapter has no shot yet: the gate says so.
  await step(page, "assets").getByRole("button", { name: "完成" }).click();
  await step(page, "assets").getByTestId("step-status").getByText("已完成").waitFor();
  await step(page, "storyboard").locator('[data-testid="step-status"]').getByText("就绪").waitFor();
  await step(page, "storyboard").getByRole("button", { name: "完成" }).click();
  await step(page, "storyboard").getByRole("alert").getByText("当前章节还没有分镜，不能完成本阶段").waitFor();
  await page.screenshot({ path: "/tmp/h6-workflow.png", fullPage: true });

  await page.reload();
  await step(page, "story").waitFor();
  const stored = await chapterWorkflow(projectId, unitId);
  const want = [...stored.steps].sort((a, b) => a.position - b.position).map((s) => [s.stepKey, s.status]);
  assert.deepEqual(await shownSteps(page), want);
  assert.deepEqual(
    want.map(([, s]) => s),
    ["completed", "completed", "running", "pending", "pending", "pending"],
  );
});

test("a chapter without text cannot complete its story stage", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const { projectId, unitId } = await newChapter(page, "Empty", "");
  await page.getByRole("button", { name: "开始本章制作流程" }).click();
  await step(page, "story").getByRole("button", { name: "完成" }).click();
  await step(page, "story").getByRole("alert").getByText("章节正文为空，不能完成剧情阶段").waitFor();
  const stored = await chapterWorkflow(projectId, unitId);
  assert.notEqual(stored.steps.find((s) => s.stepKey === "story").status, "completed");
  // Starting it again answers the same workflow.
  assert.equal((await api("POST", `/projects/${projectId}/workflows`, { unitId })).body.data.workflow.instance.id, stored.instance.id);
});
