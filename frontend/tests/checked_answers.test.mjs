// The previews of the JSON prompt operations show the value the program's
// check passed, in Chromium against the real program and a loopback model.
// Each answer here opens with a draft whose text holds a broken emoji (a
// lone "\ud83c" escape, as a model cutting a pair in two writes it): a
// JSON reader of the page's own would take that draft, the program's check
// skips it, and the preview must show the answer the check passed: the
// outline, the chapter's cards, the storyboard's shots.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { block, kRoster, plan, saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { launchBrowser, newPage, startHarness } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-checked-answers-"));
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

const darkPage = () => newPage(browser, harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });

// The model's text: the broken draft, then the answer in a fence.
const kBroken = "\\ud83c";
const answered = (draft, value) =>
  `先写了一版草稿：${draft}\n草稿里的表情坏了，重写如下：\n\`\`\`json\n${JSON.stringify(value, null, 2)}\n\`\`\`\n`;

test("the story outline's preview shows the outline the check passed", async () => {
  const outline = {
    title: "雨夜归途",
    synopsis: "林夏在旧书店找到一把铜钥匙。",
    chapters: [
      { title: "第一章 钥匙", content: "雨夜，林夏发现柜台上的铜钥匙。" },
      { title: "第二章 地下室", content: "陈默带她走进书店的地下室。" },
    ],
  };
  const draft = `{"title":"草稿${kBroken}","synopsis":"作废的草稿","chapters":[{"title":"草稿章","content":"作废"}]}`;
  fake.answerOnce("short_drama_outline", () => answered(draft, outline));

  const page = await darkPage();
  await page.goto(harness.url + "/projects");
  await page.getByRole("button", { name: "从故事创建" }).click();
  const panel = page.getByRole("region", { name: "从故事创建" });
  await panel.getByLabel("故事").fill("雨夜，林夏走进旧书店。");
  await panel.getByRole("button", { name: "生成大纲" }).click();
  const preview = panel.getByRole("region", { name: "大纲预览" });
  await preview.getByRole("heading", { name: "章节（2）" }).waitFor();
  assert.equal(await preview.getByLabel("大纲项目名称").inputValue(), "雨夜归途");
  assert.equal(await preview.getByTestId("outline-synopsis").textContent(), outline.synopsis);
  await preview.getByText("第二章 地下室").waitFor();
  assert.equal(await preview.getByText("草稿章").count(), 0);
  await page.screenshot({ path: join(shots, "checked-outline-1280x720-dark.png") });
  await page.context().close();
});

test("a chapter's breakdown preview shows the cards the check passed", async () => {
  const project = (await api("POST", "/projects", { name: "雨夜书店" })).project;
  const text = "雨夜，林夏撑着红伞走进旧书店。陈默把一把铜钥匙放在柜台上。";
  const unit = (await api("POST", `/projects/${project.id}/units`, { kind: "chapter", title: "第一章 雨夜", sourceText: text })).unit;
  const [hero, writer] = kRoster.characters;
  const scene = kRoster.scenes.find((s) => text.includes(s.name)) ?? kRoster.scenes[0];
  const assets = { characters: [hero, writer], scenes: [scene], props: [] };
  const draft = JSON.stringify({ characters: [{ ...hero, name: "草稿人" }], scenes: [], props: [] }).replace("草稿人", `草稿人${kBroken}`);
  fake.answerOnce("chapter_assets_extract", () => answered(draft, assets));

  const page = await darkPage();
  await page.goto(`${harness.url}/projects/${project.id}/chapters/${unit.id}`);
  const section = page.getByRole("region", { name: "章节资产提取" });
  await section.getByLabel("文本模型").locator("option", { hasText: "Drama Text" }).waitFor({ state: "attached" });
  await section.getByRole("button", { name: "提取角色、场景与道具" }).click();
  const result = page.getByLabel("提取结果");
  await result.locator(".zx-breakdown-card").first().waitFor();
  const names = await result.locator(".zx-breakdown-card").evaluateAll((cards) => cards.map((c) => c.getAttribute("data-card-name")));
  // The characters, then the scene: never the draft's card.
  assert.deepEqual(names, [hero.name, writer.name, scene.name]);
  await section.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "checked-breakdown-1280x720-dark.png") });
  await page.context().close();
});

test("a chapter's storyboard preview shows the plan the check passed, with no repair asked", async () => {
  const project = (await api("POST", "/projects", { name: "雨夜分镜" })).project;
  const text = "雨夜，林夏撑着红伞走进旧书店。陈默从书架后抬起头。林夏把铜钥匙放在柜台上。";
  const unit = (await api("POST", `/projects/${project.id}/units`, { kind: "chapter", title: "第一章", sourceText: text })).unit;
  for (const card of kRoster.characters.slice(0, 2)) {
    await api("POST", `/projects/${project.id}/characters`, { name: card.name, definition: card });
  }
  // The draft alone would read as a plan without shots, which the page
  // would send to be repaired.
  let planned;
  fake.answerOnce("storyboard_plan", (prompt) => {
    planned = plan(prompt);
    return answered(`{"title":"草稿${kBroken}"}`, planned);
  });
  const repairsBefore = fake.requestsFor("storyboard_repair").length;

  const page = await darkPage();
  await page.goto(`${harness.url}/projects/${project.id}/chapters/${unit.id}`);
  await page.getByTestId("chapter-title").waitFor();
  const section = page.getByRole("region", { name: "生成分镜" });
  await section.getByLabel("文本模型").locator("option", { hasText: "Drama Text · Drama" }).waitFor({ state: "attached" });
  await section.getByLabel("文本模型").selectOption({ label: "Drama Text · Drama" });
  await section.getByLabel("镜头数量").fill("3");
  await section.getByRole("button", { name: /生成分镜$/ }).click();
  const preview = section.getByRole("table", { name: "分镜预览" });
  await preview.waitFor();
  assert.equal(await preview.locator("tbody tr").count(), 3);
  for (const shot of planned.shots) await preview.getByText(shot.title).waitFor();
  await section.getByRole("button", { name: "写入 3 个分镜" }).waitFor();
  assert.equal(fake.requestsFor("storyboard_repair").length, repairsBefore);
  assert.ok(block(fake.requestsFor("storyboard_plan").at(-1).prompt, "剧情").includes(text));
  await preview.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "checked-storyboard-1280x720-dark.png") });
  await page.context().close();
});
