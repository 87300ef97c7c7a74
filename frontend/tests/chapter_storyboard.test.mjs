// A chapter's storyboard planned and written in the page against the real
// program and a loopback model that answers by the contract it is sent
// (and, scripted, against it): the plan operation run with the project's
// characters and style, the user's count, lengths and request and the
// customisation saved in Settings; a plan that breaks its contract
// repaired once; the plan shown, then written as the chapter's shots from
// the task, after which the storyboard stage's gate passes. One task's
// result is written once: a second page's apply of other content is
// refused in the system's words, and a result left unwritten when the
// program is killed is offered again after the restart, once.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { block, kRoster, saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { launchBrowser, newPage, startHarness, until } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-chapter-storyboard-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

let harness;
let browser;
let fake;
before(async () => {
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
  assert.equal(r.status, 200, `${method} ${path}: ${JSON.stringify(r.body)}`);
  return r.body.data;
}

const kStyle = JSON.stringify({
  schemaVersion: 1,
  presetId: "ink-wash",
  title: "水墨",
  description: "",
  tags: [],
  prompt: "水墨晕染，留白构图",
  negativePrompt: "",
  coverUrl: "",
  sourceProfileId: "ink-wash",
  assets: [],
  executionPolicy: "compatible-fallback",
  source: "builtin",
  revision: 1,
});

const kChapters = [
  "雨夜，林夏撑着红伞走进旧书店。陈默从书架后抬起头。林夏把铜钥匙放在柜台上。陈默认出了钥匙。两人对视良久。窗外雨声渐大。",
  "第二天清晨，林夏推开书店后门。陈默提着灯跟在后面。地下室里堆满旧书。林夏找到一只木箱。陈默打开木箱。箱子里是祖父的手稿。",
  "手稿的最后一页被撕走了。林夏在页边发现一行铅笔字。陈默念出那行字。两人决定去找老周。雨又下了起来。林夏撑开红伞。",
];

// A project of three chapters with two characters, its style set and
// each chapter's workflow at its storyboard stage.
async function newProject(name) {
  const project = (await api("POST", "/projects", { name })).project;
  const units = (await api("POST", `/projects/${project.id}/units/import`, { units: kChapters.map((t, i) => ({ kind: "chapter", title: `第${i + 1}章`, sourceText: t })) })).units;
  for (const card of kRoster.characters.slice(0, 2)) {
    await api("POST", `/projects/${project.id}/characters`, { name: card.name, definition: card });
  }
  const revision = async () => (await api("GET", `/projects/${project.id}/core`)).project.revision;
  await api("PATCH", `/projects/${project.id}`, { stylePresetId: "ink-wash", styleProfileJson: kStyle, revision: await revision() });
  for (const u of units) {
    await api("POST", `/projects/${project.id}/workflows`, { unitId: u.id });
    for (const key of ["story", "assets"]) {
      const detail = await api("GET", `/projects/${project.id}`);
      const step = detail.workflows.find((w) => w.instance.unitId === u.id).steps.find((s) => s.stepKey === key);
      for (const status of step.status === "ready" ? ["running", "completed"] : ["ready", "running", "completed"]) {
        await api("PATCH", `/projects/${project.id}/workflow-steps/${step.id}`, { status, revision: await revision() });
      }
    }
  }
  return { project, units };
}

const characters = async (projectId) =>
  (await api("GET", `/projects/${projectId}`)).assets.filter((a) => a.category === "character");
const workspace = (projectId, unitId) => api("GET", `/projects/${projectId}/units/${unitId}/workspace`);
const receipts = async (projectId, ids) =>
  (await api("GET", `/projects/${projectId}/chapter-apply-receipts?taskIds=${ids.join(",")}`)).receipts ?? [];
const storyboardTasks = async (projectId, unitId) =>
  ((await workspace(projectId, unitId)).tasks ?? []).filter((t) => t.clientContext?.chapterOperation === "storyboard");

const section = (page) => page.getByRole("region", { name: "生成分镜" });
const preview = (page) => section(page).getByRole("table", { name: "分镜预览" });
const shownShots = (page) => page.getByRole("region", { name: "分镜", exact: true }).locator(".zx-shot");
const step = (page, key) => page.locator(`.zx-step[data-step-key="${key}"]`);

async function openChapter(page, projectId, unitId) {
  await page.goto(`${harness.url}/projects/${projectId}/chapters/${unitId}`);
  await page.getByTestId("chapter-title").waitFor();
  await section(page).getByLabel("文本模型").locator("option", { hasText: "Drama Text · Drama" }).waitFor({ state: "attached" });
}

// The user's rules and request, then "生成分镜".
async function plan(page, { count, allowed, request = "" }) {
  const s = section(page);
  await s.getByLabel("文本模型").selectOption({ label: "Drama Text · Drama" });
  await s.getByLabel("镜头数量").fill(String(count));
  if (allowed) {
    await s.getByLabel("单镜头时长").selectOption("allowed");
    await s.getByLabel("可选时长(秒)").fill(allowed);
  }
  await s.getByLabel("本次要求").fill(request);
  await s.getByRole("button", { name: /生成分镜$/ }).click();
  await preview(page).waitFor({ timeout: 30000 });
}

test("a chapter's storyboard of six shots is planned with the project's characters and style and the user's customisation, repaired once, shown, written, and the stage completes", async () => {
  const { project, units } = await newProject("雨夜书店");
  const unit = units[0];
  const page = await newPage(browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });

  // The customisation, saved in Settings: appended to the plan's template.
  await page.goto(`${harness.url}/settings/prompts`);
  const template = page.getByRole("form", { name: "提示词模板 分镜规划" });
  await template.getByLabel("模板内容").fill("每个镜头都要听得见雨声");
  await template.getByLabel("方式").selectOption("append");
  await template.getByRole("button", { name: "保存" }).click();
  await template.getByText("已保存").waitFor();

  await openChapter(page, project.id, unit.id);
  // No shot yet: the storyboard stage's gate refuses.
  await step(page, "storyboard").getByRole("button", { name: "完成" }).click();
  await step(page, "storyboard").getByRole("alert").getByText("当前章节还没有分镜，不能完成本阶段").waitFor();
  const cast = await characters(project.id);
  assert.equal(await section(page).getByTestId("plan-context").textContent(), `角色：${cast.map((a) => a.title).join("、")} · 项目画风：水墨晕染，留白构图`);

  // The model's first plan breaks the contract it is given.
  fake.answerOnce("storyboard_plan", "broken-plan");
  await plan(page, { count: 6, allowed: "5、10", request: "节奏紧凑" });
  assert.equal(await preview(page).locator("tbody tr").count(), 6);
  await section(page).getByTestId("plan-repaired").waitFor();
  // Seen, not written.
  assert.equal((await workspace(project.id, unit.id)).shots.length, 0);

  const [planned] = fake.requestsFor("storyboard_plan").slice(-1);
  assert.ok(planned.prompt.includes("\n\n【用户个性化创作要求】\n每个镜头都要听得见雨声"), planned.prompt);
  assert.ok(planned.prompt.includes("【剧情】\n" + kChapters[0]), planned.prompt);
  assert.ok(planned.prompt.includes("【用户本次要求】\n节奏紧凑"));
  assert.ok(planned.prompt.includes("【当前项目画风】\n水墨晕染，留白构图"));
  assert.ok(planned.prompt.includes("- shots 数组必须恰好输出 6 个镜头。"));
  assert.ok(planned.prompt.includes("- 每个镜头的 durationSeconds 只能取 5、10 秒之一。"));
  const versions = block(planned.prompt, "当前角色版本").trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(
    versions.map((v) => [v.assetId, v.name, v.versionId]),
    cast.map((a) => [a.id, a.title, a.character.versionId]),
  );
  // The repair was handed the check's words and the answer it repairs.
  const repairs = fake.requestsFor("storyboard_repair");
  assert.equal(repairs.length, 1);
  assert.match(block(repairs[0].prompt, "原始校验错误"), /^1\. 第 1 个镜头的 dialogue 有 \d+ 个字，5 秒镜头最多约 25 个字，请拆分或缩短\n2\. 第 1 个镜头的 timeBeats 有 4 个节拍，最多 3 个\n3\. 第 1 个镜头的 mustHave 有 4 项，最多 3 项$/);
  assert.ok(block(repairs[0].prompt, "需要修复的原始输出").includes("这一段台词故意写得很长很长"));
  await page.screenshot({ path: join(shots, "chapter-plan-preview-1280x720-dark.png") });
  await preview(page).scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "chapter-plan-table-1280x720-dark.png") });

  // Written: the chapter's six shots, from the repair task, once.
  const repairTask = (await storyboardTasks(project.id, unit.id)).find((t) => t.prompt.startsWith("分镜修复"));
  const before = (await api("GET", `/projects/${project.id}/core`)).project.revision;
  await section(page).getByRole("button", { name: "写入 6 个分镜" }).click();
  await section(page).getByTestId("plan-applied").waitFor();
  await until(() => shownShots(page).count(), 6);
  assert.equal(await shownShots(page).count(), 6);
  assert.equal(await section(page).getByRole("button", { name: /^写入/ }).count(), 0);
  const w = await workspace(project.id, unit.id);
  assert.equal(w.shots.length, 6);
  assert.ok(w.shots.every((s) => s.durationMs === 5000 || s.durationMs === 10000), JSON.stringify(w.shots.map((s) => s.durationMs)));
  assert.equal((await api("GET", `/projects/${project.id}/core`)).project.revision, before + 1);
  const applied = await receipts(project.id, (await storyboardTasks(project.id, unit.id)).map((t) => t.id));
  assert.deepEqual(applied, [{ taskId: repairTask.id, op: "project.chapter.storyboard.apply", kind: "storyboard", applied: true }]);
  // The shots name the characters' current versions.
  const hero = cast.find((a) => a.title === "林夏");
  assert.ok(w.shotReferences.some((r) => r.assetVersionId === hero.character.versionId), JSON.stringify(w.shotReferences.map((r) => r.assetVersionId)));
  await page.getByRole("region", { name: "分镜", exact: true }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "chapter-plan-applied-1280x720-dark.png") });

  // The stage's gate passes now.
  await step(page, "storyboard").getByRole("button", { name: "完成" }).click();
  await step(page, "storyboard").getByTestId("step-status").getByText("已完成").waitFor();

  // A reload offers nothing to write again.
  await page.reload();
  await section(page).getByTestId("plan-applied").waitFor();
  assert.equal(await section(page).getByRole("button", { name: /^写入/ }).count(), 0);
  await harness.api("DELETE", "/settings/prompt-templates/storyboard_plan");
  await page.context().close();
});

test("a second page's apply of the same task with other content is refused in the system's words and changes nothing", async () => {
  const { project, units } = await newProject("雨夜书店二");
  const unit = units[1];
  // Page B plans; before it writes, a character card is edited (a new
  // version), and page A, opened since, writes the same task's plan
  // naming the new version.
  const b = await newPage(browser, harness);
  await openChapter(b, project.id, unit.id);
  await plan(b, { count: 4 });
  const hero = (await characters(project.id)).find((a) => a.title === "林夏");
  await api("PATCH", `/projects/${project.id}/characters/${hero.id}`, { name: "林夏", definition: { ...kRoster.characters[0], clothing: "墨绿风衣，红色围巾" } });
  const a = await newPage(browser, harness);
  await openChapter(a, project.id, unit.id);
  await preview(a).waitFor();
  await section(a).getByRole("button", { name: "写入 4 个分镜" }).click();
  await section(a).getByTestId("plan-applied").waitFor();
  const written = (await workspace(project.id, unit.id)).shots.map((s) => s.id);
  assert.equal(written.length, 4);
  const revision = (await api("GET", `/projects/${project.id}/core`)).project.revision;

  await section(b).getByRole("button", { name: "写入 4 个分镜" }).click();
  const refusal = section(b).getByRole("alert").filter({ hasText: "这份结果已经按另一份内容写入，不能再覆盖" });
  await refusal.waitFor();
  await b.screenshot({ path: join(shots, "chapter-plan-second-apply-refused.png"), fullPage: true });
  assert.deepEqual((await workspace(project.id, unit.id)).shots.map((s) => s.id), written);
  assert.equal((await api("GET", `/projects/${project.id}/core`)).project.revision, revision);
  // The newer state, read: the plan is written, nothing more to write.
  await refusal.getByRole("button", { name: "加载最新版本" }).click();
  await section(b).getByTestId("plan-applied").waitFor();
  await until(() => shownShots(b).count(), 4);
  assert.equal(await section(b).getByRole("button", { name: /^写入/ }).count(), 0);
  await a.context().close();
  await b.context().close();
});

test("a plan left unwritten when the program is killed is offered again after the restart, and written once", async () => {
  const { project, units } = await newProject("雨夜书店三");
  const unit = units[2];
  let page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  await plan(page, { count: 3, allowed: "5、10" });
  const [task] = await storyboardTasks(project.id, unit.id);
  assert.equal(task.status, "succeeded");

  // Killed between the plan's success and its apply.
  await page.context().close();
  const root = harness.root;
  await harness.kill();
  harness = await startHarness(() => ({}), { root });
  assert.deepEqual(await receipts(project.id, [task.id]), []);

  page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  await preview(page).waitFor();
  assert.equal(await section(page).locator(".zx-plan-result").getAttribute("data-task-id"), task.id);
  assert.equal(await preview(page).locator("tbody tr").count(), 3);
  await page.screenshot({ path: join(shots, "chapter-plan-offered-after-restart.png"), fullPage: true });
  await section(page).getByRole("button", { name: "写入 3 个分镜" }).click();
  await section(page).getByTestId("plan-applied").waitFor();
  await until(() => shownShots(page).count(), 3);

  // Once: a reload offers nothing, and the chapter holds the three shots.
  await page.reload();
  await section(page).getByTestId("plan-applied").waitFor();
  assert.equal(await section(page).getByRole("button", { name: /^写入/ }).count(), 0);
  assert.equal((await workspace(project.id, unit.id)).shots.length, 3);
  assert.equal((await receipts(project.id, [task.id])).length, 1);
  await page.context().close();
});

test("a plan written over a chapter that changed since the page read it is refused in the system's words, and written over the newer chapter once the user has seen it", async () => {
  const { project, units } = await newProject("雨夜书店四");
  const unit = units[0];
  const page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  await plan(page, { count: 2 });
  // A shot added elsewhere after the page read the chapter.
  await api("POST", `/projects/${project.id}/shots`, { unitId: unit.id, title: "手写镜头", revision: { plotDescription: "林夏关上店门" } });
  await section(page).getByRole("button", { name: "写入 2 个分镜" }).click();
  const refusal = section(page).getByRole("alert").filter({ hasText: "本章分镜已发生变化，请刷新后重新确认" });
  await refusal.waitFor();
  assert.deepEqual((await workspace(project.id, unit.id)).shots.map((s) => s.title), ["手写镜头"]);
  await refusal.getByRole("button", { name: "加载最新版本" }).click();
  await section(page).getByText("将替换本章现有的 1 个镜头").waitFor();
  assert.equal(await refusal.count(), 0);
  await section(page).getByRole("button", { name: "写入 2 个分镜" }).click();
  await section(page).getByTestId("plan-applied").waitFor();
  const stored = (await workspace(project.id, unit.id)).shots;
  assert.equal(stored.length, 2);
  assert.ok(!stored.some((s) => s.title === "手写镜头"));
  await page.context().close();
});

// A plan of `n` plain shots, whatever the prompt asked for.
const plainPlan = (n) => () =>
  JSON.stringify({
    title: "分镜",
    logline: "",
    styleGuide: "",
    characters: [],
    locations: [],
    shots: Array.from({ length: n }, (_, i) => ({
      title: `镜头${i + 1}`,
      description: `第${i + 1}镜`,
      durationSeconds: 5,
      dialogue: "",
      characterIds: [],
      narrativeIntent: "",
      viewerPOV: "",
      performanceBlocking: "",
      shotSize: "",
      emotion: "",
      lightingAndAtmosphere: "",
      audioEffects: "",
      visualPrompt: "",
      videoPrompt: "",
      camera: "",
      motion: "",
      timeBeats: "",
      mustHave: [],
      optionalDetails: [],
      continuityOut: "",
      negativePrompt: "",
      assetRefs: [],
    })),
  });

test("a plan still breaking the rules it was asked under after its repair is shown with the check's words and cannot be written, also when found again after a reload", async () => {
  const { project, units } = await newProject("雨夜书店五");
  const unit = units[1];
  const page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  fake.answerOnce("storyboard_plan", plainPlan(2));
  fake.answerOnce("storyboard_repair", plainPlan(2));
  await plan(page, { count: 3, allowed: "5、10" });
  const problems = section(page).getByTestId("plan-problems");
  await problems.getByText("镜头数量为 2 个，本次要求恰好 3 个").waitFor();
  assert.equal(await section(page).getByRole("button", { name: /^写入/ }).count(), 0);
  await page.screenshot({ path: join(shots, "chapter-plan-problems.png"), fullPage: true });
  // The task keeps the rules it was asked under; the page found again
  // checks its answer by them, not by the defaults that would pass it.
  const [repair] = (await storyboardTasks(project.id, unit.id)).filter((t) => t.prompt.startsWith("分镜修复"));
  const kept = JSON.parse((await api("GET", `/tasks/${repair.id}`)).inputJson).metadata.storyboardRules;
  assert.deepEqual(kept, { duration: { allowed: [5, 10] }, count: { count: 3 } });
  await page.reload();
  await section(page).getByTestId("plan-problems").getByText("镜头数量为 2 个，本次要求恰好 3 个").waitFor();
  assert.equal(await section(page).locator(".zx-plan-result").getAttribute("data-task-id"), repair.id);
  assert.equal(await section(page).getByRole("button", { name: /^写入/ }).count(), 0);
  assert.equal((await workspace(project.id, unit.id)).shots.length, 0);
  await page.context().close();
});

// ---- A plan answered while the page was away

const repairsSent = () => fake.requestsFor("storyboard_repair").length;
const plansSent = () => fake.requestsFor("storyboard_plan").length;

// "生成分镜" pressed, the plan task sent to the model and the page closed
// before the model answers; the answer is let go once nobody is there, and
// the plan task has ended.
async function planAndLeave(project, unit, { count, answer }) {
  const page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  const sent = plansSent();
  const release = fake.holdOnce("storyboard_plan", answer);
  const s = section(page);
  await s.getByLabel("文本模型").selectOption({ label: "Drama Text · Drama" });
  await s.getByLabel("镜头数量").fill(String(count));
  await s.getByRole("button", { name: "生成分镜" }).click();
  await until(plansSent, sent + 1);
  await page.context().close();
  const repairs = repairsSent();
  release();
  await until(async () => (await storyboardTasks(project.id, unit.id))[0]?.status, "succeeded");
  // Nobody repaired it while the page was closed.
  assert.equal(repairsSent(), repairs);
  const tasks = await storyboardTasks(project.id, unit.id);
  assert.equal(tasks.length, 1);
  return tasks[0];
}

const repairTasks = async (projectId, unitId) =>
  (await storyboardTasks(projectId, unitId)).filter((t) => t.prompt.startsWith("分镜修复"));

test("a plan answered broken while the page was closed gets its one repair when the chapter is opened again, however often it is reloaded, and is then offered for writing", async () => {
  const { project, units } = await newProject("雨夜书店六");
  const unit = units[0];
  const planned = await planAndLeave(project, unit, { count: 4, answer: "broken-plan" });
  const sent = repairsSent();

  // Opened again: the check refuses the plan and its repair is sent, once.
  const hold = fake.holdOnce("storyboard_repair");
  const page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  await section(page).getByTestId("plan-progress").getByText(/首次结果未通过检查，正在修复分镜/).waitFor();
  await until(repairsSent, sent + 1);
  await page.screenshot({ path: join(shots, "chapter-plan-repairing-after-reopen.png"), fullPage: true });
  // The repair was handed the check's words and the answer it repairs.
  const [repair] = fake.requestsFor("storyboard_repair").slice(-1);
  assert.match(block(repair.prompt, "原始校验错误"), /^1\. 第 1 个镜头的 dialogue 有 \d+ 个字/);
  assert.ok(block(repair.prompt, "需要修复的原始输出").includes("这一段台词故意写得很长很长"));
  assert.ok(repair.prompt.includes("- shots 数组必须恰好输出 4 个镜头。"), repair.prompt);
  // Nor is a new plan offered while it runs.
  assert.ok(await section(page).getByRole("button", { name: /生成/ }).isDisabled());

  // Reloaded while the repair runs: the page follows it, and sends none.
  await page.reload();
  await page.getByTestId("chapter-title").waitFor();
  await section(page).getByTestId("plan-progress").getByText(/首次结果未通过检查，正在修复分镜/).waitFor();
  const [repairTask] = await repairTasks(project.id, unit.id);
  assert.equal(JSON.parse((await api("GET", `/tasks/${repairTask.id}`)).inputJson).metadata.repairOf, planned.id);
  hold();
  await preview(page).waitFor();
  assert.equal(await preview(page).locator("tbody tr").count(), 4);
  await section(page).getByTestId("plan-repaired").waitFor();
  await section(page).getByRole("button", { name: "写入 4 个分镜" }).waitFor();
  assert.equal(await section(page).locator(".zx-plan-result").getAttribute("data-task-id"), repairTask.id);
  await page.screenshot({ path: join(shots, "chapter-plan-repaired-after-reopen.png"), fullPage: true });

  // Reloaded after it: the repaired plan is offered, and nothing is sent.
  await page.reload();
  await preview(page).waitFor();
  await section(page).getByTestId("plan-repaired").waitFor();
  assert.equal(repairsSent(), sent + 1);
  assert.equal((await storyboardTasks(project.id, unit.id)).length, 2);

  await section(page).getByRole("button", { name: "写入 4 个分镜" }).click();
  await section(page).getByTestId("plan-applied").waitFor();
  assert.deepEqual(await receipts(project.id, [planned.id, repairTask.id]), [{ taskId: repairTask.id, op: "project.chapter.storyboard.apply", kind: "storyboard", applied: true }]);
  assert.equal((await workspace(project.id, unit.id)).shots.length, 4);
  assert.equal(repairsSent(), sent + 1);
  await page.context().close();
});

test("a plan the model answered with no JSON while the page was closed is repaired from what it wrote when the chapter is opened again", async () => {
  const { project, units } = await newProject("雨夜书店七");
  const unit = units[1];
  const sent0 = plansSent();
  const page0 = await newPage(browser, harness);
  await openChapter(page0, project.id, unit.id);
  const release = fake.holdOnce("storyboard_plan", "not-json");
  await section(page0).getByLabel("镜头数量").fill("2");
  await section(page0).getByRole("button", { name: "生成分镜" }).click();
  await until(plansSent, sent0 + 1);
  await page0.context().close();
  const sent = repairsSent();
  release();
  await until(async () => (await storyboardTasks(project.id, unit.id))[0]?.status, "failed");

  const page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  await preview(page).waitFor();
  assert.equal(await preview(page).locator("tbody tr").count(), 2);
  await section(page).getByRole("button", { name: "写入 2 个分镜" }).waitFor();
  assert.equal(repairsSent(), sent + 1);
  const [repair] = fake.requestsFor("storyboard_repair").slice(-1);
  assert.ok(block(repair.prompt, "原始校验错误").includes("模型返回的不是 JSON"), block(repair.prompt, "原始校验错误"));
  assert.ok(block(repair.prompt, "需要修复的原始输出").includes("抱歉，这次我没能按要求整理出结果。"));
  await page.reload();
  await preview(page).waitFor();
  assert.equal(repairsSent(), sent + 1);
  await page.context().close();
});

test("two pages opened at once on a plan answered broken while none was open send one repair between them", async () => {
  const { project, units } = await newProject("雨夜书店十");
  const unit = units[1];
  await planAndLeave(project, unit, { count: 2, answer: "broken-plan" });
  const sent = repairsSent();
  const hold = fake.holdOnce("storyboard_repair");
  const pages = [await newPage(browser, harness), await newPage(browser, harness)];
  await Promise.all(pages.map((p) => openChapter(p, project.id, unit.id)));
  await until(repairsSent, sent + 1);
  for (const p of pages) await section(p).getByTestId("plan-progress").getByText(/首次结果未通过检查，正在修复分镜/).waitFor();
  hold();
  for (const p of pages) await section(p).getByRole("button", { name: "写入 2 个分镜" }).waitFor();
  assert.equal(repairsSent(), sent + 1);
  assert.equal((await repairTasks(project.id, unit.id)).length, 1);
  for (const p of pages) await p.context().close();
});

test("a repair that fails the check too is not repaired again: a new plan is offered, in words, also after a reload", async () => {
  const { project, units } = await newProject("雨夜书店八");
  const unit = units[2];
  await planAndLeave(project, unit, { count: 3, answer: plainPlan(2) });
  const sent = repairsSent();
  fake.answerOnce("storyboard_repair", plainPlan(2));

  const page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  const words = section(page).getByTestId("plan-repair-failed");
  await words.waitFor();
  assert.equal(await words.textContent(), "首次规划未通过检查，已按检查意见修复一次，仍未通过。请调整要求后重新生成分镜。");
  await section(page).getByTestId("plan-problems").getByText("镜头数量为 2 个，本次要求恰好 3 个").waitFor();
  assert.equal(await section(page).getByRole("button", { name: /^写入/ }).count(), 0);
  assert.equal(repairsSent(), sent + 1);
  await page.screenshot({ path: join(shots, "chapter-plan-repair-failed.png"), fullPage: true });

  await page.reload();
  await section(page).getByTestId("plan-repair-failed").waitFor();
  assert.equal(repairsSent(), sent + 1);
  assert.equal((await repairTasks(project.id, unit.id)).length, 1);

  // The new plan offered: planned again, it passes and needs no repair.
  const plans = plansSent();
  const again = section(page).getByRole("button", { name: "重新生成分镜" });
  assert.ok(await again.isEnabled());
  await section(page).getByLabel("镜头数量").fill("3");
  await again.click();
  await section(page).getByRole("button", { name: "写入 3 个分镜" }).waitFor({ timeout: 30000 });
  assert.equal(plansSent(), plans + 1);
  assert.equal(repairsSent(), sent + 1);
  assert.equal(await section(page).getByTestId("plan-repair-failed").count(), 0);
  await page.context().close();
});

test("a plan answered broken while the page was closed is repaired once across a kill and a restart of the program", async () => {
  const { project, units } = await newProject("雨夜书店九");
  const unit = units[0];
  const planned = await planAndLeave(project, unit, { count: 3, answer: "broken-plan" });
  const sent = repairsSent();
  const restart = async () => {
    const root = harness.root;
    await harness.kill();
    harness = await startHarness(() => ({}), { root });
  };

  await restart();
  let page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  await preview(page).waitFor();
  await section(page).getByTestId("plan-repaired").waitFor();
  assert.equal(repairsSent(), sent + 1);
  const [repairTask] = await repairTasks(project.id, unit.id);
  assert.equal(await section(page).locator(".zx-plan-result").getAttribute("data-task-id"), repairTask.id);
  await page.context().close();

  // Killed again after the repair: opened once more, the repaired plan is
  // offered and no repair is sent.
  await restart();
  page = await newPage(browser, harness);
  await openChapter(page, project.id, unit.id);
  await preview(page).waitFor();
  await section(page).getByTestId("plan-repaired").waitFor();
  assert.equal(await section(page).locator(".zx-plan-result").getAttribute("data-task-id"), repairTask.id);
  await page.screenshot({ path: join(shots, "chapter-plan-repaired-after-restart.png"), fullPage: true });
  await section(page).getByRole("button", { name: "写入 3 个分镜" }).click();
  await section(page).getByTestId("plan-applied").waitFor();
  assert.equal(repairsSent(), sent + 1);
  assert.deepEqual((await receipts(project.id, [planned.id, repairTask.id])).map((r) => r.taskId), [repairTask.id]);
  await page.context().close();
});
