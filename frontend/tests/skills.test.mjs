// The skills page against the desktop program's harness and a fake skills
// market on loopback (ZOLVEX_SKILLHUB_URL): the market down, a release
// installed, updated, restored and forked, market text shown as text,
// refused installs, and the library's search, filters, files, add, like
// and delete.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { makeRelease, startFakeSkillhub } from "./fake_skillhub.mjs";
import { newPage, sharedHarness } from "./harness.mjs";

let market = null;

const kStoryV1 = {
  "SKILL.md": "---\nname: story-outline\ndescription: 把故事写成分集大纲\nversion: 1.0.0\n---\n# 星河故事大纲\n\n第一版的写法。\n",
  "notes/guide.txt": "每集三幕。\n",
};
const kStoryV2 = {
  "SKILL.md": "---\nname: story-outline\ndescription: 把故事写成分集大纲\nversion: 1.1.0\n---\n# 星河故事大纲\n\n第二版的写法。\n",
  "notes/guide.txt": "每集三幕，结尾留钩子。\n",
};
const kHostileText = '<img src=x onerror="window.__pwned=1"><b>粗体</b>';

function seedMarket(m) {
  m.put(makeRelease("mk-story", "r1", "1.0.0", kStoryV1, { name: "星河故事大纲", description: "把故事写成分集大纲" }));
  m.put(makeRelease("mk-story", "r2", "1.1.0", kStoryV2, { name: "星河故事大纲", description: "把故事写成分集大纲（第二版）" }));
  m.put(
    makeRelease(
      "mk-hostile",
      "h1",
      "0.1.0",
      { "SKILL.md": `---\nname: hostile\ndescription: 危险文本\n---\n<script>window.__pwned=2</script>\n` },
      { name: "<i>夜航</i>标记", description: kHostileText, requirements: ["zolvex.zadavu", "model.3d"] },
    ),
  );
  // An archive one byte off what its record says.
  const bad = makeRelease("mk-tampered", "t1", "1.0.0", { "SKILL.md": "---\nname: tampered\ndescription: 夜航改包\n---\n# 夜航改包\n" }, { name: "夜航改包" });
  bad.archive = Buffer.from(bad.archive);
  bad.archive[bad.archive.length - 30] ^= 1;
  m.put(bad);
}

const shared = sharedHarness({ before, after }, async () => {}, async () => {
  market = await startFakeSkillhub();
  seedMarket(market);
  return { env: { ZOLVEX_SKILLHUB_URL: market.url } };
});

after(async () => {
  await market?.close();
});

async function openMarket(page, query = "") {
  await page.goto(shared.harness.url + "/skills");
  await page.getByRole("tab", { name: "技能市场" }).click();
  const results = page.getByRole("region", { name: "市场搜索结果" });
  await page.locator('[aria-label="市场搜索结果"][data-answered="|1"]').waitFor();
  if (query) {
    await page.getByRole("searchbox", { name: "搜索技能市场" }).fill(query);
    await page.getByRole("search", { name: "搜索技能市场" }).getByRole("button", { name: "搜索" }).click();
    await page.locator(`[aria-label="市场搜索结果"][data-answered="${query}|1"]`).waitFor();
  }
  return results;
}

test("with the market down, page 1 lists the built-in releases and page 2 says the market cannot be reached", async () => {
  const { harness, browser } = shared;
  market.state.down = true;
  try {
    const first = await harness.api("GET", "/skills/market/search?page=1&pageSize=20");
    assert.equal(first.status, 200);
    assert.equal(first.body.data.total, 3);
    assert.deepEqual(
      first.body.data.items.map((i) => i.verification),
      ["unverified", "unverified", "unverified"],
    );
    const second = await harness.api("GET", "/skills/market/search?page=2&pageSize=20");
    assert.equal(second.status, 503);
    assert.equal(second.body.reason, "market_unavailable");

    const page = await newPage(browser, harness);
    const results = await openMarket(page);
    const items = results.locator("li[data-release-id]");
    assert.equal(await items.count(), 3);
    assert.deepEqual(
      await items.evaluateAll((els) => els.map((e) => e.getAttribute("data-skill-id"))),
      first.body.data.items.map((i) => i.skillId),
    );
    await page.getByTestId("market-page").filter({ hasText: "共 3 个" }).waitFor();
    assert.deepEqual(await results.getByTestId("verification").allTextContents(), ["未验证", "未验证", "未验证"]);
    // Past the last page by its count: asked for by number.
    assert.equal(await page.getByRole("button", { name: "下一页" }).isDisabled(), true);
    await page.getByRole("textbox", { name: "页码" }).fill("2");
    await page.getByRole("button", { name: "跳转" }).click();
    await page.locator('[aria-label="市场搜索结果"][data-answered="|2"]').waitFor();
    await results.getByRole("alert").filter({ hasText: "技能市场暂时无法连接，请稍后重试" }).waitFor();
    assert.equal(await items.count(), 0);
    await page.context().close();
  } finally {
    market.state.down = false;
  }
});

test("a release is installed, updated to a newer release, restored and forked into a private skill", async () => {
  const { harness, browser } = shared;
  const page = await newPage(browser, harness);
  const results = await openMarket(page, "星河");
  assert.equal(await results.locator("li[data-release-id]").count(), 2);
  await results.locator('li[data-release-id="r1"]').getByRole("button", { name: "星河故事大纲" }).click();
  await page.waitForURL(/\/skills\?releaseId=r1&skillId=mk-story$/);

  const detail = page.getByRole("region", { name: "版本详情" });
  await detail.and(page.locator('[data-release-id="r1"]')).waitFor();
  assert.equal(await detail.getByTestId("compatibility").textContent(), "兼容当前工作区");
  assert.equal(await detail.getByTestId("signature").textContent(), "未签名");
  const preview = detail.getByRole("region", { name: "文件预览" });
  await preview.getByText("第一版的写法。").waitFor();
  await detail.getByRole("button", { name: "notes/guide.txt" }).click();
  await preview.and(page.locator('[data-path="notes/guide.txt"]')).getByText("每集三幕。").waitFor();

  await detail.getByRole("button", { name: "安装此版本" }).click();
  await detail.getByText("已安装「星河故事大纲」版本 1.0.0").waitFor();
  await detail.getByTestId("unsigned-install").waitFor();
  const installed = detail.getByRole("region", { name: "已安装的技能" });
  await installed.locator("li[data-version-id]").first().waitFor();
  assert.equal(await installed.locator("li[data-version-id]").count(), 1);
  const skillId = await installed.getAttribute("data-skill-id");

  // The newer release, opened by its address as the skill link does.
  await page.goto(harness.url + "/skills?releaseId=r2&skillId=mk-story");
  await detail.and(page.locator('[data-release-id="r2"]')).waitFor();
  await installed.and(page.locator(`[data-skill-id="${skillId}"]`)).waitFor();
  await detail.getByRole("button", { name: "安装此版本" }).click();
  await detail.getByText("已安装「星河故事大纲」版本 1.1.0").waitFor();
  const versions = installed.locator("li[data-version-id]");
  await versions.nth(1).waitFor();
  assert.equal(await versions.count(), 2);
  assert.equal(await installed.getAttribute("data-skill-id"), skillId);
  const current = installed.locator('li[data-current="true"]');
  assert.match(await current.textContent(), /^1\.1\.0/);

  const mine = await harness.api("GET", "/skills?scope=created");
  // The skills of the shipped plug-ins (the market's own among them) are
  // listed too; this test is about the market release alone.
  assert.deepEqual(
    mine.body.data.skills
      .filter((s) => s.sourceType !== "plugin")
      .map((s) => [s.skillId, s.sourceType, s.version]),
    [[skillId, "market", "1.1.0"]],
  );

  // Back to r1's version.
  await installed.locator('li[data-current="false"]').getByRole("button", { name: "恢复此版本" }).click();
  await installed.getByText("已恢复到版本 1.0.0").waitFor();
  await current.filter({ hasText: /^1\.0\.0/ }).waitFor();
  const restored = await harness.api("GET", `/skills/${skillId}`);
  assert.equal(restored.body.data.skill.version, "1.0.0");
  assert.match(restored.body.data.skill.instruction, /第一版的写法/);

  await installed.getByRole("button", { name: "改写为我的副本" }).click();
  await installed.getByText("已创建私有副本「星河故事大纲 · 我的改写」").waitFor();
  await installed.getByRole("button", { name: "在技能库中查看" }).click();
  const skillDetail = page.getByRole("region", { name: "技能详情" });
  await skillDetail.getByRole("heading", { name: "星河故事大纲 · 我的改写" }).waitFor();
  await skillDetail.getByText("私有", { exact: true }).waitFor();

  // In the library's own list, among the user's skills.
  await page.getByRole("combobox", { name: "范围" }).selectOption("mine");
  await page.locator('[aria-label="技能列表"][data-answered="mine|||1"]').waitFor();
  const fork = page.getByRole("region", { name: "技能列表" }).locator("li", { hasText: "星河故事大纲 · 我的改写" });
  await fork.getByText("私有", { exact: true }).waitFor();
  const forkId = await fork.getAttribute("data-skill-id");
  const forked = await harness.api("GET", `/skills/${forkId}`);
  assert.equal(forked.body.data.skill.sourceType, "markdown");
  assert.equal(forked.body.data.skill.isPrivate, true);
  assert.notEqual(forkId, skillId);
  await page.context().close();
});

test("market names, descriptions and files are shown as text, and an incompatible release cannot be installed", async () => {
  const { harness, browser } = shared;
  const page = await newPage(browser, harness);
  const results = await openMarket(page, "夜航");
  const item = results.locator('li[data-release-id="h1"]');
  assert.equal(await item.locator("p").textContent(), kHostileText);
  await item.getByRole("button", { name: "<i>夜航</i>标记" }).click();

  const detail = page.getByRole("region", { name: "版本详情" });
  await detail.getByTestId("release-description").filter({ hasText: kHostileText }).waitFor();
  await detail.getByRole("heading", { name: "<i>夜航</i>标记" }).waitFor();
  await detail.getByRole("region", { name: "文件预览" }).getByText("<script>window.__pwned=2</script>").waitFor();
  assert.equal(await page.locator(".zx-skills img, .zx-skills b, .zx-skills i, .zx-skills script").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  assert.equal(await detail.getByTestId("compatibility").textContent(), "不兼容当前工作区");
  await detail.getByText("当前工作区尚未验证技能要求的能力：model.3d").waitFor();
  assert.equal(await detail.getByRole("button", { name: "安装此版本" }).isDisabled(), true);
  await page.context().close();
});

test("an archive that differs from its release is refused and leaves the library unchanged", async () => {
  const { harness, browser } = shared;
  const before = await harness.api("GET", "/skills?scope=created&pageSize=80");
  const page = await newPage(browser, harness);
  await page.goto(harness.url + "/skills?releaseId=t1&skillId=mk-tampered");
  const detail = page.getByRole("region", { name: "版本详情" });
  await detail.getByRole("heading", { name: "夜航改包" }).waitFor();
  await detail.getByRole("button", { name: "安装此版本" }).click();
  await detail.getByRole("alert").filter({ hasText: "下载包校验失败，原有技能未改变" }).waitFor();
  assert.equal(await detail.getByRole("region", { name: "已安装的技能" }).count(), 0);
  const afterwards = await harness.api("GET", "/skills?scope=created&pageSize=80");
  assert.deepEqual(afterwards.body.data, before.body.data);
  await page.context().close();
});

test("a release address with a malformed id says so", async () => {
  const { harness, browser } = shared;
  const page = await newPage(browser, harness);
  // Refused by the page itself, and by the program for an id the page
  // would send.
  for (const address of ["releaseId=..&skillId=mk-story", "releaseId=-r1&skillId=mk-story"]) {
    await page.goto(harness.url + "/skills?" + address);
    await page.getByRole("region", { name: "版本详情" }).getByRole("alert").filter({ hasText: "技能版本地址无效" }).waitFor();
  }
  const refused = await harness.api("GET", "/skills/market/releases/mk-story/-r1");
  assert.equal(refused.status, 400);
  await page.context().close();
});

test("the library searches, filters by scope and category, previews files, adds, likes and deletes", async () => {
  const { harness, browser } = shared;
  const made = await harness.api("POST", "/skills", {
    skillName: "镜头清单助手",
    description: kHostileText,
    instruction: "---\nname: shot-list\ndescription: 列出镜头\n---\n# 镜头清单助手\n\n逐场列出镜头。\n",
    tag: "ecommerce",
    isPrivate: false,
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const ownId = made.body.data.skill.skillId;

  const page = await newPage(browser, harness);
  await page.goto(harness.url + "/skills");
  const list = page.getByRole("region", { name: "技能列表" });
  const rows = list.locator("li[data-skill-id]");
  const answered = (filters) => page.locator(`[aria-label="技能列表"][data-answered="${filters}"]`).waitFor();
  await answered("public|||1");
  await list.locator(`li[data-skill-id="${ownId}"]`).waitFor();

  // Category: only the skill in that category.
  await page.getByRole("combobox", { name: "分类" }).selectOption("ecommerce");
  await answered("public|ecommerce||1");
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-skill-id"))), [ownId]);
  assert.equal(await list.locator(`li[data-skill-id="${ownId}"] p`).textContent(), kHostileText);
  await page.getByRole("combobox", { name: "分类" }).selectOption("");
  await answered("public|||1");

  // Search by text.
  await page.getByRole("searchbox", { name: "搜索技能" }).fill("Seedance");
  await page.getByRole("search", { name: "搜索技能库" }).getByRole("button", { name: "搜索" }).click();
  await answered("public||Seedance|1");
  const seedance = rows.filter({ hasText: "Seedance" });
  assert.equal(await seedance.count(), 1);
  const builtinId = await seedance.getAttribute("data-skill-id");

  // Detail with files and a preview of SKILL.md.
  await seedance.getByRole("button").first().click();
  const detail = page.getByRole("region", { name: "技能详情" });
  await detail.and(page.locator(`[data-skill-id="${builtinId}"]`)).waitFor();
  const preview = detail.getByRole("region", { name: "文件预览" });
  await preview.and(page.locator('[data-path="SKILL.md"]')).locator("pre").filter({ hasText: "name:" }).waitFor();

  // Add and like toggle, and the scopes follow.
  const addButton = detail.getByRole("button", { name: /我的技能$/ });
  const wasAdded = (await addButton.textContent()) === "移出我的技能";
  await addButton.click();
  await detail.getByRole("button", { name: wasAdded ? "添加到我的技能" : "移出我的技能" }).waitFor();
  const afterAdd = await harness.api("GET", `/skills/${builtinId}`);
  assert.equal(afterAdd.body.data.skill.isAdded, !wasAdded);

  const likes = afterAdd.body.data.skill.likeCount;
  await detail.getByRole("button", { name: "喜欢", exact: true }).click();
  await detail.getByRole("button", { name: "取消喜欢" }).waitFor();
  const liked = await harness.api("GET", `/skills/${builtinId}`);
  assert.equal(liked.body.data.skill.isLike, true);
  assert.equal(liked.body.data.skill.likeCount, likes + 1);
  await page.getByRole("searchbox", { name: "搜索技能" }).fill("");
  await page.getByRole("search", { name: "搜索技能库" }).getByRole("button", { name: "搜索" }).click();
  await answered("public|||1");
  await page.getByRole("combobox", { name: "范围" }).selectOption("favorites");
  await answered("favorites|||1");
  await list.locator(`li[data-skill-id="${builtinId}"]`).waitFor();
  assert.equal(await rows.count(), 1);

  // Not the user's own: no delete.
  assert.equal(await detail.getByRole("button", { name: "删除" }).count(), 0);

  // The user's own skill: opened, deleted after a confirmation.
  await page.getByRole("combobox", { name: "范围" }).selectOption("created");
  await answered("created|||1");
  await list.locator(`li[data-skill-id="${ownId}"]`).getByRole("button").first().click();
  await detail.and(page.locator(`[data-skill-id="${ownId}"]`)).waitFor();
  await detail.getByTestId("skill-description").filter({ hasText: kHostileText }).waitFor();
  await detail.getByRole("button", { name: "删除" }).click();
  await detail.getByRole("group", { name: "确定删除「镜头清单助手」吗？" }).getByRole("button", { name: "确定" }).click();
  await list.locator(`li[data-skill-id="${ownId}"]`).waitFor({ state: "detached" });
  assert.equal(await detail.count(), 0);
  const gone = await harness.api("GET", `/skills/${ownId}`);
  assert.equal(gone.status, 400);
  assert.equal(gone.body.msg, "技能不存在或已删除");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.context().close();
});

test("an installed market skill keeps its unsigned mark, and an older release installed over a newer one says so", async () => {
  const { harness, browser } = shared;
  const files = (version, body) => ({ "SKILL.md": `---\nname: rain-boards\ndescription: 雨夜分镜\nversion: ${version}\n---\n# 雨夜分镜\n\n${body}\n` });
  market.put(makeRelease("mk-rain", "o1", "1.0.0", files("1.0.0", "旧写法。"), { name: "雨夜分镜" }));
  market.put(makeRelease("mk-rain", "o2", "2.0.0", files("2.0.0", "新写法。"), { name: "雨夜分镜" }));
  const page = await newPage(browser, harness);
  const detail = page.getByRole("region", { name: "版本详情" });
  const installed = detail.getByRole("region", { name: "已安装的技能" });

  await page.goto(harness.url + "/skills?releaseId=o2&skillId=mk-rain");
  await detail.and(page.locator('[data-release-id="o2"]')).waitFor();
  await detail.getByRole("button", { name: "安装此版本" }).click();
  await detail.getByText("已安装「雨夜分镜」版本 2.0.0").waitFor();
  await installed.getByTestId("skill-unsigned").waitFor();
  assert.equal(await detail.getByTestId("older-install").count(), 0);
  const skillId = await installed.getAttribute("data-skill-id");

  // The older release, installed over the newer one, is current: the answer
  // and the page say which release it replaced.
  await page.goto(harness.url + "/skills?releaseId=o1&skillId=mk-rain");
  await detail.and(page.locator('[data-release-id="o1"]')).waitFor();
  await installed.and(page.locator(`[data-skill-id="${skillId}"]`)).waitFor();
  const answers = [];
  page.on("response", async (res) => {
    if (res.url().endsWith("/api/skills/market/install")) answers.push(await res.json());
  });
  await detail.getByRole("button", { name: "安装此版本" }).click();
  await detail.getByText("已安装「雨夜分镜」版本 1.0.0").waitFor();
  const notice = detail.getByTestId("older-install");
  await notice.waitFor();
  assert.match(await notice.textContent(), /比之前的当前版本 2\.0\.0 旧，安装后已成为当前版本/);
  assert.deepEqual(answers[0]?.data?.skill?.replacedNewerRelease, { releaseId: "o2", version: "2.0.0" });
  await installed.locator('li[data-current="true"]').filter({ hasText: /^1\.0\.0/ }).waitFor();

  // What the library reads keeps the mark, the list and the detail alike.
  const listed = await harness.api("GET", "/skills?scope=created");
  assert.equal(listed.body.data.skills.find((s) => s.skillId === skillId)?.marketSigned, false);
  const one = await harness.api("GET", `/skills/${skillId}`);
  assert.equal(one.body.data.skill.marketSigned, false);
  assert.equal(one.body.data.skill.replacedNewerRelease, undefined);

  await page.goto(harness.url + "/skills");
  await page.getByRole("combobox", { name: "范围" }).selectOption("mine");
  await page.locator('[aria-label="技能列表"][data-answered="mine|||1"]').waitFor();
  const item = page.getByRole("region", { name: "技能列表" }).locator(`li[data-skill-id="${skillId}"]`);
  await item.getByTestId("skill-unsigned").waitFor();
  await item.getByRole("button", { name: "雨夜分镜" }).click();
  await page.getByRole("region", { name: "技能详情" }).getByTestId("skill-unsigned").waitFor();
  await page.context().close();
});
