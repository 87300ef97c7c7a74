// The two prompt operations of no project, in the browser against the real
// program and a loopback text model that answers by the contract it is
// sent (and, scripted, against it): "从故事创建" on the project list (a
// story through the outline operation to a project with its chapters) and
// "AI 起草" on the skills page (an idea through the draft operation to a
// private skill). Each result is made into its record once: found again
// after a SIGKILL of the program between the task's success and the
// write, offered once more, and never made twice (a second tab, a second
// press, a write cut off half-way).
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { launchBrowser, newPage, startHarness } from "./harness.mjs";

let fake;
let harness;
let browser;
const shots = process.env.ZOLVEX_SCREENSHOTS ?? tmpdir();

before(async () => {
  fake = await startFakeDramaModel();
  harness = await startHarness();
  await saveDramaChannel(harness, fake);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await harness?.stop();
  await fake?.close();
});

// The program killed with SIGKILL and started again on its folder.
async function restart() {
  const root = harness.root;
  await harness.kill();
  harness = await startHarness(() => ({}), { root });
}

const darkPage = () => newPage(browser, harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });

async function api(method, path, body) {
  const r = await harness.api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${JSON.stringify(r.body)}`);
  return r.body.data;
}

const kStory = [
  "雨夜，林夏撑着红伞走进即将关门的旧书店，发现柜台上放着一把陌生的铜钥匙。",
  "陈默是书店的常客，他说这把铜钥匙能打开书店后门的地下室，那里藏着他祖父的手稿。",
  "两人在地下室找到手稿，却发现最后一页被人撕走，林夏决定留下来查清真相。",
].join("\n\n");

// The projects made from the outline task `taskId`.
async function projectsOf(taskId) {
  const list = (await api("GET", "/projects")).projects;
  return list.filter((s) => s.project.sourceType === `story:${taskId.slice(0, 26)}`);
}

async function unitsOf(projectId) {
  return (await api("GET", `/projects/${projectId}`)).units ?? [];
}

// Fills the form of "从故事创建" and asks for the outline; answers the
// preview's region.
async function askOutline(page, { story = kStory, chapters = "3", shot = "" } = {}) {
  await page.goto(harness.url + "/projects");
  await page.getByRole("button", { name: "从故事创建" }).click();
  const panel = page.getByRole("region", { name: "从故事创建" });
  await panel.getByLabel("故事").fill(story);
  await panel.getByLabel("章节数量").fill(chapters);
  await panel.getByLabel("叙事结构").selectOption("三幕式");
  await panel.getByLabel("整体基调").fill("悬疑温情");
  await panel.getByLabel("角色规模").selectOption("2 到 3 人");
  assert.equal(await panel.getByLabel("文本模型").inputValue(), "drama/drama-text");
  if (shot) await page.screenshot({ path: join(shots, shot) });
  await panel.getByRole("button", { name: "生成大纲" }).click();
  return panel;
}

// The list's offer of the outline task `taskId`.
const offerOf = (page, taskId) => page.locator(`[data-testid="outline-offer"][data-task-id="${taskId}"]`);

// The outline task the fake answered last.
async function lastOutlineTask() {
  const listed = await api("GET", "/tasks?pageSize=20");
  return listed.find((t) => t.prompt === "短剧大纲" && !t.projectId);
}

test("a story of three paragraphs becomes a project of three chapters through the outline's preview", async () => {
  const page = await darkPage();
  const before = fake.requestsFor("short_drama_outline").length;
  const panel = await askOutline(page, { shot: "zx-from-story-form.png" });
  const preview = panel.getByRole("region", { name: "大纲预览" });
  await preview.getByRole("heading", { name: "章节（3）" }).waitFor();

  // The model got the story and the contract whatever the template says,
  // and the settings filled the template.
  const sent = fake.requestsFor("short_drama_outline")[before];
  assert.ok(sent.prompt.includes("【用户故事】\n" + kStory), sent.prompt);
  assert.ok(sent.prompt.includes("【受保护输出契约】\n服务端固定 JSON Schema short-drama-outline/v1（不可由运营模板或用户定制覆盖）："), sent.prompt);
  assert.ok(sent.prompt.includes("只输出一个 JSON 对象，不要输出 markdown 代码块或其他文字。"));
  for (const v of ["三幕式", "悬疑温情", "2 到 3 人", "第三人称"]) assert.ok(sent.prompt.includes(v), v);
  assert.ok(!/\{\{[^}]+\}\}/.test(sent.prompt), "no placeholder left");

  // The preview shows what will be made.
  assert.equal(await preview.getByLabel("大纲项目名称").inputValue(), "雨夜");
  assert.equal(await preview.getByTestId("outline-synopsis").textContent(), "雨夜，林夏撑着红伞走进即将关门的旧书店，发现柜台上放着一把陌生的铜钥匙。");
  assert.equal(await preview.locator(".zx-outline-chapter").count(), 3);
  await preview.getByText("第2章 陈默是书店的常客").waitFor();
  await page.screenshot({ path: join(shots, "zx-from-story-preview.png") });

  // Names are unique per user: a taken one is refused in the route's
  // words and nothing is made; another name goes through.
  await api("POST", "/projects", { name: "旧书店" });
  await preview.getByLabel("大纲项目名称").fill("旧书店");
  await preview.getByRole("button", { name: "创建项目并导入 3 章" }).click();
  await preview.getByRole("alert").getByText("已存在同名项目").waitFor();
  const task = await lastOutlineTask();
  assert.deepEqual(await projectsOf(task.id), []);

  await preview.getByLabel("大纲项目名称").fill("雨夜书店");
  await preview.getByRole("button", { name: "创建项目并导入 3 章" }).click();
  await page.getByTestId("project-name").getByText("雨夜书店").waitFor();
  const chapterRows = page.locator(".zx-chapter");
  await chapterRows.nth(2).waitFor();
  assert.equal(await chapterRows.count(), 3);
  await page.screenshot({ path: join(shots, "zx-from-story-project.png") });

  const [made] = await projectsOf(task.id);
  assert.equal(made.project.name, "雨夜书店");
  // The mark fits the source type's 32 characters.
  assert.equal(made.project.sourceType.length, 32);
  assert.equal(made.project.description, "雨夜，林夏撑着红伞走进即将关门的旧书店，发现柜台上放着一把陌生的铜钥匙。");
  const units = await unitsOf(made.project.id);
  assert.deepEqual(
    units.map((u) => u.title),
    ["第1章 雨夜", "第2章 陈默是书店的常客", "第3章 两人在地下室找到"],
  );
  const full = await api("GET", `/projects/${made.project.id}/units/${units[1].id}`);
  assert.equal(full.unit.sourceText, kStory.split("\n\n")[1]);

  // Made: the list offers it no more.
  await page.goto(harness.url + "/projects");
  await page.locator(".zx-project-card", { hasText: "雨夜书店" }).waitFor();
  await page.waitForLoadState("networkidle");
  assert.equal(await page.getByTestId("outline-offer").count(), 0);
  await page.context().close();
});

test("an outline that breaks its contract is told in the check's words and asked for again from the same story", async () => {
  const page = await darkPage();
  fake.answerOnce("short_drama_outline", "no-synopsis");
  const panel = await askOutline(page, { story: "一个快递员发现自己每天送的包裹都寄给十年后的自己。" });
  await panel.getByTestId("outline-failure").getByText("大纲没有生成：短剧大纲缺少 synopsis").waitFor();
  await page.screenshot({ path: join(shots, "zx-from-story-refused.png") });
  const failed = (await api("GET", "/tasks?pageSize=20")).find((t) => t.prompt === "短剧大纲" && t.status === "failed");
  assert.ok(failed, "the task failed");
  assert.deepEqual(await projectsOf(failed.id), []);

  await panel.getByRole("button", { name: "修改后重新生成" }).click();
  assert.equal(await panel.getByLabel("故事").inputValue(), "一个快递员发现自己每天送的包裹都寄给十年后的自己。");
  await panel.getByRole("button", { name: "生成大纲" }).click();
  await panel.getByRole("region", { name: "大纲预览" }).getByRole("heading", { name: "章节（1）" }).waitFor();

  // Closed unmade, it waits on the list; let go, it is not offered again.
  const waiting = await lastOutlineTask();
  await panel.getByRole("button", { name: "关闭" }).click();
  const offer = page.getByTestId("outline-offer");
  await offer.getByText("上次生成的故事大纲还没有创建项目。").waitFor();
  assert.equal(await offer.getAttribute("data-task-id"), waiting.id);
  await offer.getByRole("button", { name: "不用了" }).click();
  await offer.waitFor({ state: "detached" });
  await page.reload();
  await page.getByRole("button", { name: "从故事创建" }).waitFor();
  await page.waitForLoadState("networkidle");
  assert.equal(await page.getByTestId("outline-offer").count(), 0);
  assert.deepEqual(await projectsOf(waiting.id), []);
  await page.context().close();
});

test("an outline that ended when the program was killed is offered again once and made into one project", async () => {
  let page = await darkPage();
  const panel = await askOutline(page);
  await panel.getByRole("region", { name: "大纲预览" }).waitFor();
  const task = await lastOutlineTask();
  assert.equal(task.status, "succeeded");
  await page.context().close();
  await restart();

  // Found again after the restart, with what it was asked with.
  page = await darkPage();
  await page.goto(harness.url + "/projects");
  const offer = page.getByTestId("outline-offer");
  await offer.getByText("上次生成的故事大纲还没有创建项目。").waitFor();
  assert.equal(await offer.getAttribute("data-task-id"), task.id);
  assert.equal(await offer.count(), 1);
  await page.screenshot({ path: join(shots, "zx-from-story-offer.png") });
  await offer.getByRole("button", { name: "查看大纲" }).click();
  const preview = page.getByRole("region", { name: "大纲预览" });
  await preview.getByRole("heading", { name: "章节（3）" }).waitFor();

  // A second tab on the same outline: both offer it, one project is made.
  const second = await darkPage();
  await second.goto(harness.url + "/projects");
  await second.getByTestId("outline-offer").getByRole("button", { name: "查看大纲" }).click();
  const secondPreview = second.getByRole("region", { name: "大纲预览" });
  await secondPreview.getByLabel("大纲项目名称").fill("地下室的手稿");

  await preview.getByLabel("大纲项目名称").fill("铜钥匙");
  await preview.getByRole("button", { name: "创建项目并导入 3 章" }).click();
  await page.getByTestId("project-name").getByText("铜钥匙").waitFor();
  await secondPreview.getByRole("button", { name: "创建项目并导入 3 章" }).click();
  await second.getByTestId("project-name").getByText("铜钥匙").waitFor();
  const made = await projectsOf(task.id);
  assert.equal(made.length, 1);
  assert.equal((await unitsOf(made[0].project.id)).length, 3);
  assert.equal((await api("GET", "/projects")).projects.filter((s) => s.project.name === "地下室的手稿").length, 0);

  // Offered no more, after a reload too.
  await page.goto(harness.url + "/projects");
  await page.locator(".zx-project-card", { hasText: "铜钥匙" }).waitFor();
  await page.waitForLoadState("networkidle");
  assert.equal(await offerOf(page, task.id).count(), 0);
  await page.context().close();
  await second.context().close();
});

test("a project made from an outline when the program was killed before its chapters came gets them once", async () => {
  let page = await darkPage();
  const panel = await askOutline(page);
  const preview = panel.getByRole("region", { name: "大纲预览" });
  await preview.getByRole("heading", { name: "章节（3）" }).waitFor();
  const task = await lastOutlineTask();
  // The program dies as the chapters are sent: the project is made, the
  // chapters never arrive.
  let killed = null;
  await page.route("**/api/projects/*/units/import", async (route) => {
    killed ??= harness.kill();
    await killed;
    await route.abort();
  });
  await preview.getByLabel("大纲项目名称").fill("半路");
  await preview.getByRole("button", { name: "创建项目并导入 3 章" }).click();
  await preview.getByRole("alert").waitFor();
  assert.ok(killed, "the import was sent");
  await page.context().close();
  harness = await startHarness(() => ({}), { root: harness.root });

  const [made] = await projectsOf(task.id);
  assert.equal(made.project.name, "半路");
  assert.equal(made.unitCount, 0);
  page = await darkPage();
  await page.goto(harness.url + "/projects");
  const offer = page.getByTestId("outline-offer");
  await offer.getByText("项目「半路」已按故事大纲创建，章节还没有导入。").waitFor();
  await offer.getByRole("button", { name: "导入章节" }).click();
  const again = page.getByRole("region", { name: "大纲预览" });
  await again.getByTestId("outline-made").waitFor();
  assert.equal(await again.getByLabel("大纲项目名称").count(), 0);
  await again.getByRole("button", { name: "导入 3 章" }).click();
  await page.getByTestId("project-name").getByText("半路").waitFor();
  assert.equal((await projectsOf(task.id)).length, 1);
  assert.equal((await unitsOf(made.project.id)).length, 3);
  await page.goto(harness.url + "/projects");
  await page.locator(".zx-project-card", { hasText: "半路" }).waitFor();
  await page.waitForLoadState("networkidle");
  assert.equal(await offerOf(page, task.id).count(), 0);
  await page.context().close();
});

// ---- "AI 起草" on the skills page

const kIdea = "把一段小说改写成三分钟短剧的分场大纲";

// The skills of the user's made from the draft task `taskId`.
async function skillsOf(taskId) {
  const list = await api("GET", "/skills?scope=created&pageSize=80");
  return list.skills.filter((s) => {
    try {
      return JSON.parse(s.extraInfo || "{}").draftTaskId === taskId;
    } catch {
      return false;
    }
  });
}

async function askDraft(page, idea = kIdea, shot = "") {
  await page.goto(harness.url + "/skills");
  await page.getByRole("button", { name: "AI 起草" }).click();
  const panel = page.getByRole("region", { name: "AI 起草" });
  await panel.getByLabel("技能想法").fill(idea);
  if (shot) await page.screenshot({ path: join(shots, shot) });
  await panel.getByRole("button", { name: "开始起草" }).click();
  return panel;
}

async function lastDraftTask() {
  const listed = await api("GET", "/tasks?pageSize=20");
  return listed.find((t) => t.prompt === "技能草稿" && !t.projectId);
}

test("a skill is drafted from the user's idea, changed in its preview and created private", async () => {
  const page = await darkPage();
  const before = fake.requestsFor("skill_draft").length;
  const panel = await askDraft(page, kIdea, "zx-skill-draft-form.png");
  const preview = panel.getByRole("region", { name: "技能草稿预览" });
  await preview.getByLabel("技能名称").waitFor();
  const sent = fake.requestsFor("skill_draft")[before];
  assert.ok(sent.prompt.includes("【用户想法】\n" + kIdea), sent.prompt);
  assert.ok(sent.prompt.includes("【受保护输出契约】\n服务端固定 JSON Schema skill-draft/v1（不可由运营模板或用户定制覆盖）："), sent.prompt);
  assert.equal(await preview.getByLabel("技能名称").inputValue(), "把一段小说改写成三分钟短");
  assert.equal(await preview.getByLabel("技能分类").inputValue(), "drama");
  assert.ok((await preview.getByLabel("技能指令").inputValue()).startsWith("# 把一段小说改写成三分钟短\n\n## 角色"));
  await page.screenshot({ path: join(shots, "zx-skill-draft-preview.png") });

  await preview.getByLabel("技能名称").fill("短剧分场大纲");
  await preview.getByRole("button", { name: "创建私有技能" }).click();
  const detail = page.getByRole("region", { name: "技能详情" });
  await detail.getByRole("heading", { name: "短剧分场大纲" }).waitFor();
  await detail.getByText("私有", { exact: true }).waitFor();
  await page.screenshot({ path: join(shots, "zx-skill-draft-created.png") });

  const task = await lastDraftTask();
  const [made] = await skillsOf(task.id);
  assert.equal(made.skillName, "短剧分场大纲");
  assert.equal(made.isPrivate, true);
  assert.equal(made.tag, "drama");
  const full = await api("GET", `/skills/${made.skillId}`);
  assert.ok(full.skill.instruction.startsWith("# 把一段小说改写成三分钟短\n\n## 角色"), full.skill.instruction);
  await page.context().close();
});

test("a draft the contract refuses, and one whose category the library lacks, are told in the system's words", async () => {
  const page = await darkPage();
  fake.answerOnce("skill_draft", () => JSON.stringify({ skillName: "空指令", tag: "drama", description: "没有指令的草稿", instruction: "  " }));
  let panel = await askDraft(page);
  await panel.getByTestId("draft-failure").getByText("技能草稿没有生成：技能草稿缺少 instruction").waitFor();
  await panel.getByRole("button", { name: "修改后重新起草" }).click();
  assert.equal(await panel.getByLabel("技能想法").inputValue(), kIdea);

  // The check leaves the category to the create route, which refuses one
  // it does not know until the user picks one.
  fake.answerOnce("skill_draft", (prompt) => {
    const idea = prompt.split("【用户想法】\n")[1].split("\n\n")[0];
    return JSON.stringify({ skillName: "分场助手", tag: "short-drama", description: `按“${idea}”拆分场景`, instruction: "# 分场助手\n\n按场景拆分。" });
  });
  await panel.getByRole("button", { name: "开始起草" }).click();
  const preview = panel.getByRole("region", { name: "技能草稿预览" });
  await preview.getByTestId("draft-tag-unknown").getByText("草稿的分类“short-drama”不是技能分类之一，请选择一个分类。").waitFor();
  assert.equal(await preview.getByLabel("技能分类").inputValue(), "");
  await preview.getByRole("button", { name: "创建私有技能" }).click();
  await preview.getByRole("alert").getByText("请选择有效的技能分类").waitFor();
  await page.screenshot({ path: join(shots, "zx-skill-draft-refused.png") });
  const task = await lastDraftTask();
  assert.deepEqual(await skillsOf(task.id), []);
  await preview.getByLabel("技能分类").selectOption("creative");
  await preview.getByRole("button", { name: "创建私有技能" }).click();
  await page.getByRole("region", { name: "技能详情" }).getByRole("heading", { name: "分场助手" }).waitFor();
  const [made] = await skillsOf(task.id);
  assert.equal(made.tag, "creative");
  panel = null;
  await page.context().close();
});

test("a draft that ended when the program was killed is offered again once and made into one skill", async () => {
  let page = await darkPage();
  const panel = await askDraft(page, "为电商短视频写三条开场钩子");
  await panel.getByRole("region", { name: "技能草稿预览" }).waitFor();
  const task = await lastDraftTask();
  assert.equal(task.status, "succeeded");
  await page.context().close();
  await restart();

  page = await darkPage();
  await page.goto(harness.url + "/skills");
  const offer = page.getByTestId("draft-offer");
  await offer.getByText("有一份 AI 起草的技能草稿还没有创建。").waitFor();
  assert.equal(await offer.getAttribute("data-task-id"), task.id);
  await offer.getByRole("button", { name: "查看草稿" }).click();
  const preview = page.getByRole("region", { name: "技能草稿预览" });
  await preview.getByLabel("技能名称").waitFor();

  // A second tab on the same draft: one skill is made, the second press
  // opens it.
  const second = await darkPage();
  await second.goto(harness.url + "/skills");
  await second.getByTestId("draft-offer").getByRole("button", { name: "查看草稿" }).click();
  const secondPreview = second.getByRole("region", { name: "技能草稿预览" });
  await secondPreview.getByLabel("技能名称").fill("另一个名字");

  await preview.getByRole("button", { name: "创建私有技能" }).click();
  await page.getByRole("region", { name: "技能详情" }).getByRole("heading", { name: "为电商短视频写三条开场钩" }).waitFor();
  await secondPreview.getByRole("button", { name: "创建私有技能" }).click();
  await second.getByRole("region", { name: "技能详情" }).getByRole("heading", { name: "为电商短视频写三条开场钩" }).waitFor();
  assert.equal((await skillsOf(task.id)).length, 1);

  await page.reload();
  await page.getByRole("region", { name: "技能列表" }).waitFor();
  await page.getByRole("button", { name: "AI 起草" }).waitFor();
  await page.waitForLoadState("networkidle");
  assert.equal(await page.getByTestId("draft-offer").count(), 0);
  await page.context().close();
  await second.context().close();
});
