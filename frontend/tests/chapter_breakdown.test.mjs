// A chapter broken down on its page, in Chromium against the real program
// and a loopback model that answers by the contract it is sent: the
// extraction runs as the chapter's task on a chosen text model, its
// progress shown (and found again after a reload), its answer previewed as
// cards, applied once as pending candidates with its receipt; candidates
// confirmed as new, merged, linked or dismissed until the assets stage
// completes; a malformed answer fails in the check's words; thin cards are
// completed or left out before the apply; and a result left unapplied by a
// SIGKILL is offered again after the restart, once.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { block, kRoster, saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { launchBrowser, newPage, startHarness } from "./harness.mjs";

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
  assert.equal(r.status, 200, `${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body.data;
}

const kChapterText = "雨夜，林夏撑着红伞走进旧书店。陈默把一把铜钥匙放在柜台上，说这是他祖父留下的。";

async function newChapter(name, text = kChapterText) {
  const project = (await api("POST", "/projects", { name })).project;
  const unit = (await api("POST", `/projects/${project.id}/units`, { kind: "chapter", title: "第一章 雨夜", sourceText: text })).unit;
  return { project, unit };
}

const darkPage = () => newPage(browser, harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
const chapterUrl = (c) => `${harness.url}/projects/${c.project.id}/chapters/${c.unit.id}`;
const breakdown = (page) => page.getByRole("region", { name: "章节资产提取" });
const candidates = (page) => page.getByRole("region", { name: "待确认资产" });
const candidate = (page, name) => candidates(page).locator(".zx-candidate", { has: page.getByTestId("candidate-name").getByText(name, { exact: true }) });
const step = (page, key) => page.locator(`.zx-step[data-step-key="${key}"]`);
const detailOf = (id) => api("GET", `/projects/${id}`);

// The roster's things the chapter names, as the model would answer them.
function rosterAnswer(prompt) {
  const text = block(prompt, "章节正文");
  const named = (list) => list.filter((x) => text.includes(x.name));
  return JSON.stringify({ characters: named(kRoster.characters), scenes: named(kRoster.scenes), props: named(kRoster.props) });
}

async function shownCards(page) {
  return page.getByLabel("提取结果").locator(".zx-breakdown-card").evaluateAll((cards) => cards.map((c) => c.getAttribute("data-card-name")));
}

test("a chapter's extraction runs as its task, is previewed as cards, applied once with its receipt, and its candidates decided until the assets stage completes", async () => {
  const c = await newChapter("雨夜书店");
  // Already in the project: a character to merge into and a prop to link to.
  const existing = (await api("POST", `/projects/${c.project.id}/characters`, { name: "默哥" })).asset;
  const [umbrella] = (await api("POST", `/projects/${c.project.id}/asset-candidates`, { source: "manual", candidates: [{ name: "伞", category: "prop" }] })).candidates;
  const prop = (await api("POST", `/projects/${c.project.id}/asset-candidates/${umbrella.id}/confirm`, { assetId: "" })).asset;

  const page = await darkPage();
  await page.goto(chapterUrl(c));
  const section = breakdown(page);
  await section.getByLabel("文本模型").locator("option", { hasText: "Drama Text" }).waitFor({ state: "attached" });

  // The model holds its answer: the task's progress is on the page, and
  // still there after a reload, found in the chapter's task list.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  fake.answerOnce("chapter_assets_extract", async (prompt) => {
    await held;
    return "以下是本章的资产：\n" + rosterAnswer(prompt);
  });
  await section.getByRole("button", { name: "提取角色、场景与道具" }).click();
  await section.getByTestId("breakdown-progress").waitFor();
  assert.equal(await section.getByRole("button", { name: "只提取角色" }).isDisabled(), true);
  await page.screenshot({ path: "/tmp/i180-breakdown-running.png" });
  const taskId = await section.getByTestId("breakdown-task").getAttribute("data-task-id");
  await page.reload();
  await breakdown(page).getByTestId("breakdown-progress").waitFor();
  assert.equal(await breakdown(page).getByTestId("breakdown-task").getAttribute("data-task-id"), taskId);
  const task = await api("GET", `/tasks/${taskId}`);
  const metadata = JSON.parse(task.inputJson).metadata;
  assert.deepEqual(
    [task.projectId, metadata.domainProjectId, metadata.chapterId, metadata.operation, metadata.promptTemplateOperation],
    [c.project.id, c.project.id, c.unit.id, "chapter_character_breakdown", "chapter_assets_extract"],
  );
  release();

  await page.getByLabel("提取结果").waitFor();
  assert.deepEqual(await shownCards(page), ["林夏", "陈默", "旧书店", "红伞", "铜钥匙"]);
  const hero = page.getByLabel("提取结果").locator('.zx-breakdown-card[data-card-name="林夏"]');
  assert.equal(await hero.locator('dd[data-key="voiceTimbre"]').textContent(), "清亮，语速偏快");
  assert.equal(await hero.locator('dd[data-key="aliases"]').textContent(), "小夏");
  const [sent] = fake.requestsFor("chapter_assets_extract");
  assert.ok(sent.prompt.includes(`从短剧项目《雨夜书店》的章节“第一章 雨夜”提取角色、场景和道具。`), sent.prompt);
  assert.ok(sent.prompt.includes("【章节正文】\n" + kChapterText), sent.prompt);
  // Nothing is written before the user applies it.
  assert.equal((await detailOf(c.project.id)).assetCandidates.filter((x) => x.unitId === c.unit.id).length, 0);
  await page.screenshot({ path: "/tmp/i180-breakdown-preview.png", fullPage: true });

  await page.getByRole("button", { name: "写入待确认资产（5 项）" }).click();
  await section.getByTestId("applied-note").getByText("已写入 5 项待确认资产").waitFor();
  await section.getByText("已写入待确认资产", { exact: true }).waitFor();
  const receipt = page.getByRole("region", { name: "章节应用记录" }).locator(`[data-task-id="${taskId}"]`);
  await receipt.getByText("资产提取结果").waitFor();
  await receipt.getByText("已写入本章").waitFor();
  assert.equal(await page.getByLabel("提取结果").count(), 0);
  assert.deepEqual(await api("GET", `/projects/${c.project.id}/chapter-apply-receipts?taskIds=${taskId}`), {
    receipts: [{ taskId, op: "project.chapter.characters.apply", kind: "characters", applied: true }],
  });

  // The candidates with what the extraction said of each.
  assert.deepEqual(
    (await candidates(page).getByTestId("candidate-name").allTextContents()).sort(),
    ["林夏", "陈默", "旧书店", "红伞", "铜钥匙"].sort(),
  );
  assert.equal(await candidate(page, "林夏").locator('dd[data-key="voiceTimbre"]').textContent(), "清亮，语速偏快");
  assert.equal(await candidate(page, "旧书店").locator('dd[data-key="description"]').textContent(), kRoster.scenes[0].description);
  await candidates(page).screenshot({ path: "/tmp/i180-breakdown-candidates.png" });

  // The stage waits for the user's word on every candidate of the chapter.
  await page.getByRole("button", { name: "开始本章制作流程" }).click();
  await step(page, "story").getByRole("button", { name: "完成" }).click();
  await step(page, "story").getByTestId("step-status").getByText("已完成").waitFor();
  await step(page, "assets").getByRole("button", { name: "完成" }).click();
  await step(page, "assets").getByRole("alert").getByText("仍有待确认资产，不能完成资产拆分阶段").waitFor();

  await candidate(page, "铜钥匙").getByRole("button", { name: "忽略" }).click();
  await candidate(page, "铜钥匙").waitFor({ state: "detached" });
  await candidates(page).getByTestId("dismissed-candidates").getByText("已忽略 1 项：铜钥匙").waitFor();
  await candidate(page, "陈默").getByLabel("陈默 确认为").selectOption({ label: "合并到 默哥" });
  await candidate(page, "陈默").getByRole("button", { name: "确认" }).click();
  await candidate(page, "陈默").waitFor({ state: "detached" });
  await candidate(page, "红伞").getByLabel("红伞 确认为").selectOption({ label: "关联到 伞" });
  await candidate(page, "红伞").getByRole("button", { name: "确认" }).click();
  await candidate(page, "红伞").waitFor({ state: "detached" });
  for (const name of ["林夏", "旧书店"]) {
    await candidate(page, name).getByRole("button", { name: "确认" }).click();
    await candidate(page, name).waitFor({ state: "detached" });
  }
  await candidates(page).getByText("没有待确认的资产").waitFor();
  await step(page, "assets").getByRole("button", { name: "完成" }).click();
  await step(page, "assets").getByTestId("step-status").getByText("已完成").waitFor();
  await page.screenshot({ path: "/tmp/i180-breakdown-decided.png", fullPage: true });

  const d = await detailOf(c.project.id);
  const status = Object.fromEntries(d.assetCandidates.filter((x) => x.unitId === c.unit.id).map((x) => [x.name, [x.status, x.resolvedAssetId ?? ""]]));
  assert.deepEqual(status.铜钥匙, ["dismissed", ""]);
  assert.deepEqual(status.陈默, ["confirmed", existing.id]);
  assert.deepEqual(status.红伞, ["confirmed", prop.id]);
  const lin = d.assets.find((a) => a.title === "林夏");
  assert.equal(lin.category, "character");
  assert.equal(lin.character.definition.role, "女主角，旧书店店主");
  const merged = d.assets.find((a) => a.id === existing.id);
  assert.deepEqual(merged.character.definition.aliases, ["老陈", "陈默"]);
  assert.equal(merged.character.definition.voiceTimbre, "低沉，语速慢");
  assert.ok(d.assets.some((a) => a.title === "旧书店" && a.category === "environment"));
  assert.ok(!d.assets.some((a) => a.title === "铜钥匙"));
});

test("a malformed extraction fails in the check's words; thin cards are completed or left out before the apply", async () => {
  const c = await newChapter("雨夜书店二");
  const page = await darkPage();
  await page.goto(chapterUrl(c));
  const section = breakdown(page);
  await section.getByLabel("文本模型").locator("option", { hasText: "Drama Text" }).waitFor({ state: "attached" });

  fake.answerOnce("chapter_assets_extract", "missing-arrays");
  await section.getByRole("button", { name: "提取角色、场景与道具" }).click();
  await section.getByRole("alert").getByText("章节资产提取结果必须包含 characters、scenes 和 props 数组", { exact: true }).waitFor();
  assert.equal(await page.getByLabel("提取结果").count(), 0);
  await page.screenshot({ path: "/tmp/i180-breakdown-failed.png" });
  // Found again after a reload, the failure is still said.
  await page.reload();
  await breakdown(page).getByTestId("breakdown-failure").getByText("章节资产提取结果必须包含 characters、scenes 和 props 数组").waitFor();

  const empty = Object.fromEntries(["name", "aliases", "role", "appearance", "clothing", "physique", "personality", "props", "consistencyPrompt", "multiViewPrompt", "voiceLanguage", "voiceAge", "voiceTimbre"].map((k) => [k, k === "aliases" ? [] : ""]));
  fake.answerOnce("character_extract", () =>
    JSON.stringify({
      characters: [
        kRoster.characters[0],
        { ...empty, name: "路人甲" },
        { ...empty, name: "小周", role: "书店学徒", appearance: "十八岁，寸头", clothing: "蓝色围裙" },
      ],
    }),
  );
  await breakdown(page).getByRole("button", { name: "只提取角色" }).click();
  const preview = page.getByLabel("提取结果");
  await preview.waitFor();
  await breakdown(page).getByTestId("breakdown-task").getByText("只提取角色").waitFor();
  assert.ok(fake.requestsFor("character_extract").at(-1).prompt.includes("严格 JSON 示例："));
  assert.deepEqual(await shownCards(page), ["林夏", "路人甲", "小周"]);
  const passer = preview.locator('[data-card-name="路人甲"]');
  const zhou = preview.locator('[data-card-name="小周"]');
  assert.match(await passer.getByTestId("thin-words").textContent(), /稳定设定只有 0 项，至少需要 3 项.*缺少剧情定位、语言、声音年龄、音色/);
  assert.match(await zhou.getByTestId("thin-words").textContent(), /稳定设定只有 2 项.*缺少语言、声音年龄、音色/);
  const apply = breakdown(page).getByRole("button", { name: /写入待确认资产/ });
  assert.equal(await apply.isDisabled(), true);
  await breakdown(page).getByTestId("open-cards").getByText("还有 2 张角色卡需要补全或选择不写入").waitFor();
  await page.screenshot({ path: "/tmp/i180-breakdown-thin.png", fullPage: true });

  await passer.getByRole("button", { name: "不写入此角色" }).click();
  await zhou.getByLabel("小周 语言").fill("普通话");
  await zhou.getByLabel("小周 声音年龄").fill("少年男声");
  assert.equal(await apply.isDisabled(), true);
  await zhou.getByLabel("小周 音色").fill("清脆，略带口音");
  assert.match(await zhou.getByTestId("thin-words").textContent(), /^角色卡信息不足：稳定设定只有 2 项/);
  await zhou.getByLabel("小周 体型").fill("瘦高");
  await zhou.getByText("已补全").waitFor();
  await breakdown(page).getByRole("button", { name: "写入待确认资产（2 项）" }).click();
  await breakdown(page).getByTestId("applied-note").getByText("已写入 2 项待确认资产").waitFor();

  const stored = (await detailOf(c.project.id)).assetCandidates.filter((x) => x.unitId === c.unit.id);
  assert.deepEqual(stored.map((x) => x.name).sort(), ["小周", "林夏"].sort());
  const details = JSON.parse(stored.find((x) => x.name === "小周").detailsJson);
  assert.deepEqual([details.role, details.voiceLanguage, details.voiceAge, details.voiceTimbre], ["书店学徒", "普通话", "少年男声", "清脆，略带口音"]);
  assert.equal(await candidate(page, "小周").locator('dd[data-key="voiceTimbre"]').textContent(), "清脆，略带口音");
});

test("a result left unapplied when the program is killed is offered again after the restart, applied once, and never again", async () => {
  const c = await newChapter("雨夜书店三");
  let page = await darkPage();
  await page.goto(chapterUrl(c));
  await breakdown(page).getByLabel("文本模型").locator("option", { hasText: "Drama Text" }).waitFor({ state: "attached" });
  await breakdown(page).getByRole("button", { name: "提取角色、场景与道具" }).click();
  await page.getByLabel("提取结果").waitFor();
  const taskId = await breakdown(page).getByTestId("breakdown-task").getAttribute("data-task-id");
  await page.context().close();

  const root = harness.root;
  await harness.kill();
  harness = await startHarness(() => ({}), { root });
  page = await darkPage();
  await page.goto(chapterUrl(c));
  await page.getByLabel("提取结果").waitFor();
  assert.equal(await breakdown(page).getByTestId("breakdown-task").getAttribute("data-task-id"), taskId);
  assert.equal(await page.getByRole("region", { name: "章节应用记录" }).count(), 0);
  // The model is not asked again: the answer is the task's own.
  assert.equal(fake.requestsFor("chapter_assets_extract").filter((r) => r.prompt.includes("雨夜书店三")).length, 1);
  await page.screenshot({ path: "/tmp/i180-breakdown-restarted.png", fullPage: true });

  await breakdown(page).getByRole("button", { name: /写入待确认资产/ }).click();
  await breakdown(page).getByTestId("applied-note").waitFor();
  await page.reload();
  await breakdown(page).getByText("已写入待确认资产", { exact: true }).waitFor();
  await page.getByRole("region", { name: "章节应用记录" }).locator(`[data-task-id="${taskId}"]`).getByText("已写入本章").waitFor();
  assert.equal(await page.getByLabel("提取结果").count(), 0);
  assert.equal(await breakdown(page).getByRole("button", { name: /写入待确认资产/ }).count(), 0);
  const listed = await api("GET", `/projects/${c.project.id}/asset-candidates?unitId=${c.unit.id}`);
  assert.equal(listed.total, 5);
  assert.equal((await api("GET", `/projects/${c.project.id}/chapter-apply-receipts?taskIds=${taskId}`)).receipts.length, 1);
});
