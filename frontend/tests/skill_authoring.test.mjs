// Skills the user writes and brings in, in the skills page against the real
// program: a skill typed in the page, edited, and read by the assistant in
// the same session (the real agent host and a fake model on loopback); a
// ZIP uploaded and searched inside; a GitHub repository installed and
// synced later from a loopback GitHub; malformed packages refused in the
// library's words with nothing stored.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { ask, createCanvas, flow, flowHarness, openPanel } from "./assistant_flow.mjs";
import { startFakeGitHub } from "./fake_github.mjs";
import { heardCalls } from "./fake_model.mjs";
import { newPage } from "./harness.mjs";
import { storedZip } from "./stored_zip.mjs";

let github = null;

flowHarness(
  { before, after },
  {
    start: async () => {
      github = await startFakeGitHub();
    },
    env: () => github.env(),
    stop: () => github?.close(),
  },
);

const shot = (name) => join(tmpdir(), `zx-skill-authoring-${name}.png`);

async function skillsPage() {
  const page = await newPage(flow.shared.browser, flow.shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(flow.windowProxy.url + "/skills");
  return page;
}

async function openAdd(page, name) {
  await page.getByRole("search", { name: "搜索技能库" }).getByRole("button", { name, exact: true }).click();
  return page.getByRole("region", { name });
}

const detailOf = (page, skillId) => page.locator(`[aria-label="技能详情"][data-skill-id="${skillId}"]`);

async function openedSkillId(page) {
  const detail = page.getByRole("region", { name: "技能详情" });
  await detail.waitFor();
  return detail.getAttribute("data-skill-id");
}

// The user's own skills and the package files on disk, to prove a refusal
// stored nothing.
async function stored() {
  const mine = await flow.shared.harness.api("GET", "/skills?scope=created&pageSize=80");
  let packages = [];
  try {
    packages = readdirSync(join(flow.shared.harness.dataDir, "skill-packages"), { recursive: true }).sort();
  } catch {
    // No package stored yet.
  }
  return { skills: mine.body.data.skills.map((s) => `${s.skillId}@${s.versionId}`).sort(), packages };
}

const kRhythmV1 = "---\nname: shot-rhythm\ndescription: 分镜节奏\nversion: 1.0.0\n---\n# 分镜节奏\n\n每个镜头不超过三秒。\n";
const kRhythmV2 = "---\nname: shot-rhythm\ndescription: 分镜节奏\nversion: 1.1.0\n---\n# 分镜节奏\n\n每个镜头不超过两秒，结尾留钩子。\n";

test("a skill written in the page and edited there is read by the assistant in the same session at its edited version", async () => {
  const { harness } = flow.shared;
  const page = await skillsPage();
  const form = await openAdd(page, "新建技能");
  // The library's own check, in its words; nothing is made.
  const before = await stored();
  await form.getByLabel("技能名称").fill("");
  await form.getByLabel("技能简介").fill("把剧本拆成镜头时的节奏");
  await form.getByLabel("技能分类").selectOption("drama");
  await form.getByLabel("SKILL.md").fill(kRhythmV1);
  await form.getByRole("button", { name: "创建技能" }).click();
  await form.getByRole("alert").filter({ hasText: "技能名称必须为 1-80 个字符" }).waitFor();
  assert.deepEqual(await stored(), before);

  await form.getByLabel("技能名称").fill("分镜节奏");
  await form.getByRole("button", { name: "创建技能" }).click();
  const skillId = await openedSkillId(page);
  const detail = detailOf(page, skillId);
  await detail.getByRole("region", { name: "文件预览" }).getByText("每个镜头不超过三秒。").waitFor();
  const made = (await harness.api("GET", `/skills/${skillId}`)).body.data.skill;
  assert.deepEqual([made.skillName, made.sourceType, made.version, made.isPrivate, made.isAdded], ["分镜节奏", "markdown", "1.0.0", true, true]);

  // An edit the library refuses keeps the skill and the form as they were.
  await detail.getByRole("button", { name: "编辑", exact: true }).click();
  const editor = detail.getByRole("form", { name: "编辑技能" });
  // The library keeps SKILL.md trimmed, as every text of the listing.
  assert.equal(await editor.getByLabel("SKILL.md").inputValue(), kRhythmV1.trim());
  await editor.getByLabel("技能简介").fill("");
  await editor.getByLabel("SKILL.md").fill(kRhythmV2);
  await editor.getByRole("button", { name: "保存" }).click();
  await editor.getByRole("alert").filter({ hasText: "技能简介必须为 1-1024 个字符" }).waitFor();
  assert.equal((await harness.api("GET", `/skills/${skillId}`)).body.data.skill.versionId, made.versionId);
  assert.equal(await editor.getByLabel("SKILL.md").inputValue(), kRhythmV2);

  await editor.getByLabel("技能简介").fill("把剧本拆成镜头时的节奏（第二版）");
  await editor.getByRole("button", { name: "保存" }).click();
  await editor.waitFor({ state: "detached" });
  await detail.getByRole("region", { name: "文件预览" }).getByText("每个镜头不超过两秒，结尾留钩子。").waitFor();
  await detail.getByTestId("skill-description").getByText("把剧本拆成镜头时的节奏（第二版）").waitFor();
  const versions = detail.getByRole("region", { name: "版本列表" }).locator("li[data-version-id]");
  await versions.nth(1).waitFor();
  assert.equal(await versions.count(), 2);
  const edited = (await harness.api("GET", `/skills/${skillId}`)).body.data.skill;
  assert.notEqual(edited.versionId, made.versionId);
  assert.equal(edited.version, "1.1.0");
  assert.equal(edited.instruction, kRhythmV2.trim());

  // Inside the package: the edited line is found; blanks are refused in
  // the library's words.
  const search = detail.getByRole("search", { name: "在技能包内搜索" });
  await search.getByLabel("包内搜索词").fill("两秒");
  await search.getByRole("button", { name: "查找" }).click();
  await detail.locator('[data-testid="search-hits"][data-query="两秒"]').getByRole("button", { name: "SKILL.md:8" }).waitFor();
  await search.getByLabel("包内搜索词").fill("  ");
  await search.getByRole("button", { name: "查找" }).click();
  await detail.getByRole("region", { name: "包内搜索" }).getByRole("alert").filter({ hasText: "搜索关键词必须为 1-120 个字符" }).waitFor();
  await page.screenshot({ path: shot("edited") });

  // The same page goes on to a canvas, pins the edited skill, and the
  // assistant reads it through its pin.
  await createCanvas("rhythm");
  flow.model.state.queue.push({ text: "你好。" });
  const panel = await openPanel(page, "rhythm");
  await panel.getByLabel("助手权限").selectOption("zadavu");
  await ask(panel, "你好");
  await panel.getByLabel("选择技能").selectOption(skillId);
  await panel.getByRole("button", { name: "固定", exact: true }).click();
  await panel.getByRole("group", { name: "固定技能" }).getByText("分镜节奏 1.1.0").waitFor();

  let read = null;
  flow.model.state.queue.push(
    { call: { op: "skill.get", arguments: { skillId, versionId: edited.versionId, contentHash: edited.contentHash } } },
    (body, kind) => {
      read = heardCalls(kind, body).find((c) => c.name === "skill_get") ?? null;
      const text = JSON.stringify(read?.result ?? "");
      return { text: text.includes("每个镜头不超过两秒") ? "按技能：每个镜头不超过两秒，结尾留钩子。" : "没有读到技能。" };
    },
  );
  const turn = await ask(panel, "按分镜节奏技能给我一个建议");
  assert.equal(await turn.getAttribute("data-state"), "done", await turn.textContent());
  await turn.getByTestId("assistant-answer").getByText("按技能：每个镜头不超过两秒，结尾留钩子。").waitFor();
  assert.ok(read, "the model never heard the skill it read");
  assert.ok(!JSON.stringify(read.result).includes("每个镜头不超过三秒"), "the assistant read the first version");
  await page.screenshot({ path: shot("assistant") });
  await page.context().close();
});

test("a ZIP uploaded in the page becomes a skill with its files, and a search inside it opens the file it names", async () => {
  const page = await skillsPage();
  const form = await openAdd(page, "上传技能");
  const zip = storedZip({
    "storyboard/SKILL.md": "---\nname: storyboard-kit\ndescription: 分镜模板包\nversion: 2.0.0\n---\n# 分镜模板包\n\n用模板写镜头。\n",
    "storyboard/templates/shot.txt": "镜头一：远景，雨夜街口。\n镜头二：近景，主角回头。\n",
  });
  await form.getByLabel("技能文件").setInputFiles({ name: "storyboard.zip", mimeType: "application/zip", buffer: zip });
  await form.getByTestId("picked-file").getByText("storyboard.zip").waitFor();
  await form.getByLabel("技能分类").selectOption("creative");
  await form.getByRole("button", { name: "上传并安装" }).click();
  const skillId = await openedSkillId(page);
  const detail = detailOf(page, skillId);
  await detail.getByRole("heading", { name: "分镜模板包" }).waitFor();
  const files = detail.getByRole("region", { name: "技能文件" });
  await files.getByRole("button", { name: "templates/shot.txt" }).waitFor();
  const got = (await flow.shared.harness.api("GET", `/skills/${skillId}`)).body.data.skill;
  assert.deepEqual([got.sourceType, got.version, got.fileCount, got.tag, got.isPrivate], ["zip", "2.0.0", 2, "creative", true]);
  // The user's own list shows it.
  await page.locator(`[aria-label="技能列表"] li[data-skill-id="${skillId}"]`).waitFor();

  const search = detail.getByRole("search", { name: "在技能包内搜索" });
  await search.getByLabel("包内搜索词").fill("主角回头");
  await search.getByRole("button", { name: "查找" }).click();
  await detail.getByTestId("search-hits").getByRole("button", { name: "templates/shot.txt:2" }).click();
  await detail.locator('[aria-label="文件预览"][data-path="templates/shot.txt"]').getByText("镜头一：远景，雨夜街口。", { exact: false }).waitFor();
  // An uploaded skill's files are its package's: its edit changes only
  // the listing.
  await detail.getByRole("button", { name: "编辑", exact: true }).click();
  assert.equal(await detail.getByRole("form", { name: "编辑技能" }).getByLabel("SKILL.md").count(), 0);
  await page.screenshot({ path: shot("zip") });
  await page.context().close();
});

test("malformed packages are refused in the library's words and nothing is stored", async () => {
  const page = await skillsPage();
  const form = await openAdd(page, "上传技能");
  const cases = [
    { name: "broken.zip", bytes: Buffer.from("这不是 ZIP 文件"), words: "ZIP 文件无法解析" },
    { name: "escape.zip", bytes: storedZip({ "SKILL.md": "---\nname: esc\ndescription: 越界\n---\n# 越界\n", "../outside.txt": "x" }), words: "技能文件路径越界或包含禁止目录" },
    { name: "twice.zip", bytes: storedZip({ "a/SKILL.md": "---\nname: a\ndescription: 甲\n---\n# 甲\n", "b/SKILL.md": "---\nname: b\ndescription: 乙\n---\n# 乙\n" }), words: "技能包包含多个 SKILL.md，请指定单个技能目录" },
    { name: "nothing.zip", bytes: storedZip({ "notes.txt": "没有入口" }), words: "技能包中缺少 SKILL.md" },
    { name: "skill.tar.gz", bytes: Buffer.from("tar"), words: "技能文件仅支持 Markdown 或 ZIP" },
  ];
  const before = await stored();
  for (const c of cases) {
    await form.getByLabel("技能文件").setInputFiles({ name: c.name, mimeType: "application/octet-stream", buffer: c.bytes });
    await form.getByRole("button", { name: "上传并安装" }).click();
    await form.getByRole("alert").filter({ hasText: c.words }).waitFor();
    assert.equal(await form.getByRole("alert").textContent(), c.words, c.name);
  }
  // No file chosen at all: the route's own words.
  await form.getByLabel("技能文件").setInputFiles([]);
  await form.getByRole("button", { name: "上传并安装" }).click();
  await form.getByRole("alert").filter({ hasText: "请选择 Markdown 或 ZIP 技能文件" }).waitFor();
  await page.screenshot({ path: shot("refused") });
  assert.deepEqual(await stored(), before);

  // From GitHub: an address that is not GitHub's, and a repository folder
  // that holds no skill.
  github.commit("acme", "empty", { "docs/readme.txt": "没有技能\n" });
  const gh = await openAdd(page, "从 GitHub 安装");
  for (const [address, words] of [
    ["https://gitlab.com/acme/skills", "请输入公开的 https://github.com 仓库地址"],
    ["https://github.com/acme/empty/tree/main/docs", "技能包中缺少 SKILL.md"],
    ["https://github.com/acme/empty/tree/main/nowhere", "GitHub 子目录不存在或为空"],
  ]) {
    await gh.getByLabel("仓库地址").fill(address);
    await gh.getByRole("button", { name: "安装" }).click();
    await gh.getByRole("alert").filter({ hasText: words }).waitFor();
  }
  assert.deepEqual(await stored(), before);
  await page.context().close();
});

test("a skill installed from a GitHub address is synced later to the repository's next commit", async () => {
  const { harness } = flow.shared;
  const first = github.commit("acme", "skills", {
    "README.md": "# 技能仓库\n",
    "skills/cutting/SKILL.md": "---\nname: cutting\ndescription: 剪辑节奏\nversion: 1.0.0\n---\n# 剪辑节奏\n\n每段留一拍。\n",
  });
  const page = await skillsPage();
  const form = await openAdd(page, "从 GitHub 安装");
  await form.getByLabel("仓库地址").fill("https://github.com/acme/skills/tree/main/skills/cutting");
  await form.getByLabel("技能分类").selectOption("drama");
  await form.getByRole("button", { name: "安装" }).click();
  const skillId = await openedSkillId(page);
  const detail = detailOf(page, skillId);
  const sync = detail.getByRole("region", { name: "GitHub 同步" });
  await sync.and(page.locator(`[data-commit="${first}"]`)).waitFor();
  await detail.getByRole("region", { name: "文件预览" }).getByText("每段留一拍。").waitFor();
  const installed = (await harness.api("GET", `/skills/${skillId}`)).body.data.skill;
  assert.deepEqual(
    [installed.sourceType, installed.sourceUrl, installed.sourceSubdir, installed.sourceCommit, installed.version],
    ["github", "https://github.com/acme/skills", "skills/cutting", first, "1.0.0"],
  );
  assert.ok(github.requests.some((r) => r.host === "codeload.github.com" && r.path === `/acme/skills/zip/${first}`));

  // Nothing new: the check is recorded and no version added.
  await sync.getByRole("button", { name: "立即同步" }).click();
  await sync.getByText(`已是最新提交 ${first.slice(0, 12)}`).waitFor();
  assert.equal((await harness.api("GET", `/skills/${skillId}`)).body.data.skill.versionId, installed.versionId);

  const next = github.commit("acme", "skills", {
    "skills/cutting/SKILL.md": "---\nname: cutting\ndescription: 剪辑节奏\nversion: 1.1.0\n---\n# 剪辑节奏\n\n每段留一拍，转场前留白。\n",
  });
  await sync.getByRole("button", { name: "立即同步" }).click();
  await sync.getByText(`已同步到提交 ${next.slice(0, 12)}，版本 1.1.0`).waitFor();
  await sync.and(page.locator(`[data-commit="${next}"]`)).waitFor();
  await detail.getByRole("region", { name: "文件预览" }).getByText("每段留一拍，转场前留白。").waitFor();
  const versions = detail.getByRole("region", { name: "版本列表" }).locator("li[data-version-id]");
  await versions.nth(1).waitFor();
  assert.equal(await versions.count(), 2);
  const synced = (await harness.api("GET", `/skills/${skillId}`)).body.data.skill;
  assert.deepEqual([synced.sourceCommit, synced.version, synced.syncStatus], [next, "1.1.0", "synced"]);
  await page.screenshot({ path: shot("github") });

  // A later commit that is no skill any more: the sync is refused in the
  // library's words, recorded on the skill, and the skill keeps its files.
  github.commit("acme", "skills", { "skills/cutting/SKILL.md": null, "skills/cutting/notes.txt": "搬走了\n" });
  await sync.getByRole("button", { name: "立即同步" }).click();
  await sync.getByRole("alert").filter({ hasText: "技能包中缺少 SKILL.md" }).waitFor();
  await sync.getByTestId("sync-state").getByText(/^同步失败/).waitFor();
  const refused = (await harness.api("GET", `/skills/${skillId}`)).body.data.skill;
  assert.deepEqual([refused.versionId, refused.sourceCommit, refused.syncStatus], [synced.versionId, next, "failed"]);
  await detail.getByRole("region", { name: "文件预览" }).getByText("每段留一拍，转场前留白。").waitFor();
  await sync.scrollIntoViewIfNeeded();
  await page.screenshot({ path: shot("github-refused") });
  await page.context().close();
});
