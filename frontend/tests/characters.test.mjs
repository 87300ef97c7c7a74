// A project's character cards against the real program, in the dark at
// 1280x720: a card's name and definition (setting, voice portrait,
// aliases) edited, saved as its next version and read back after a
// reload, members the form does not show kept; the route's refusals said
// in its words with the form kept; "生成三视图" run on an image model of
// a loopback model that answers by the blocks it is sent, its progress
// found again after a reload, the sheet bound to the card by the backend
// ("形象完整"); and the program killed after the provider drew the sheet
// but before its bind: started again, the sheet is bound once and the
// card says it was restored ("已将历史三视图任务恢复到角色卡").
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { launchBrowser, newPage, startHarness, until } from "./harness.mjs";

let harness;
let browser;
let fake;
let defs;
let project;
const cast = {};

const kView = { viewport: { width: 1280, height: 720 }, colorScheme: "dark" };

before(async () => {
  const out = await build({
    stdin: { contents: `export * from "./src/projects/characterDefinition";`, resolveDir: fileURLToPath(new URL("..", import.meta.url)), loader: "ts" },
    bundle: true,
    write: false,
    format: "esm",
    platform: "node",
    logLevel: "silent",
  });
  const dir = mkdtempSync(join(tmpdir(), "zx-characters-"));
  after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, "defs.mjs"), out.outputFiles[0].text);
  defs = await import(join(dir, "defs.mjs"));

  fake = await startFakeDramaModel();
  harness = await startHarness();
  browser = await launchBrowser();
  await saveDramaChannel(harness, fake);
  project = (await api("POST", "/projects", { name: "雨夜书店" })).project;
  for (const [name, definition] of [
    ["林夏", { name: "林夏", role: "女主角，旧书店店主", appearance: "二十五岁，齐肩短发", clothing: "米色风衣", aliases: ["小夏"], sourceChapter: "第一章" }],
    ["陈默", { role: "书店常客" }],
    ["周屿", { role: "陈默的祖父，旧手稿的作者", appearance: "七十岁，白发，戴圆框眼镜" }],
  ]) {
    cast[name] = (await api("POST", `/projects/${project.id}/characters`, { name, definition })).asset.id;
  }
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
const character = (name) => api("GET", `/projects/${project.id}/characters/${cast[name]}`);
const versions = async (name) => (await character(name)).character.version;

// A screenshot with the card in view.
async function shoot(page, card, name) {
  await card.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `/tmp/i180-character-${name}.png` });
}

async function projectPage() {
  const page = await newPage(browser, harness, kView);
  await page.goto(harness.url + `/projects/${project.id}`);
  await page.getByTestId("project-name").waitFor();
  return page;
}
// A card by its character, whatever its name reads now.
const cardOf = (page, name) => page.locator(`.zx-character[data-asset-id="${cast[name]}"]`);

test("a definition's changed fields are written over the card as it stands, the rest kept", () => {
  const current = { name: "林夏", role: "店主", props: "红伞", aliases: ["小夏"], sourceChapter: "第一章", weight: 3 };
  const draft = defs.draftOf(current);
  assert.equal(draft.props, "红伞");
  assert.equal(draft.aliases, "小夏");
  // Only the typed-over fields change; a loose shape left alone stays.
  const saved = defs.definitionWith(current, { ...draft, appearance: " 短发 ", aliases: "小夏、夏夏, 阿夏" }, "林夏夏");
  assert.deepEqual(saved, { name: "林夏夏", role: "店主", props: "红伞", aliases: ["小夏", "夏夏", "阿夏"], sourceChapter: "第一章", weight: 3, appearance: "短发" });
  // A list typed into a field that held a text is written as a list.
  assert.deepEqual(defs.definitionWith(current, { props: "红伞；铜钥匙\n旧手稿" }, "林夏").props, ["红伞", "铜钥匙", "旧手稿"]);
  // No name member is added where the definition had none.
  assert.equal("name" in defs.definitionWith({ role: "x" }, {}, "新名字"), false);
  assert.deepEqual(defs.shownFields({ role: "店主", props: [], voiceAge: "二十多岁", other: "x" }), [
    { label: "剧情定位", text: "店主" },
    { label: "声音年龄感", text: "二十多岁" },
  ]);
});

test("a card's name and definition are edited, saved as its next version and read back after a reload", async () => {
  const page = await projectPage();
  const card = cardOf(page, "林夏");
  await card.getByTestId("character-definition").getByText("齐肩短发").waitFor();
  await card.getByTestId("character-version").getByText("版本 1").waitFor();
  await card.getByRole("button", { name: "编辑设定" }).click();
  const form = card.getByRole("form", { name: "林夏 的角色设定" });
  await form.getByLabel("名称").fill("林夏（店主）");
  await form.getByLabel("外貌").fill("二十五岁，齐肩短发，左眉有一道浅疤");
  await form.getByLabel("服装").fill("红色雨衣，黑色短靴");
  await form.getByLabel("随身道具").fill("红伞、铜钥匙");
  await form.getByLabel("一致性要求").fill("每个镜头保持左眉浅疤与红色雨衣");
  await form.getByLabel("语言口音").fill("普通话，略带江南口音");
  await form.getByLabel("声音年龄感").fill("二十多岁");
  await form.getByLabel("音色").fill("清亮，语速偏快");
  await shoot(page, form, "editing");
  await form.getByRole("button", { name: "保存设定" }).click();
  await form.waitFor({ state: "detached" });

  const check = async () => {
    const shown = cardOf(page, "林夏");
    await shown.getByTestId("character-version").getByText("版本 2").waitFor();
    const text = await shown.getByTestId("character-definition").textContent();
    for (const want of ["左眉有一道浅疤", "红色雨衣，黑色短靴", "红伞、铜钥匙", "每个镜头保持左眉浅疤与红色雨衣", "普通话，略带江南口音", "二十多岁", "清亮，语速偏快", "女主角，旧书店店主", "小夏"]) {
      assert.ok(text.includes(want), `${want} in ${text}`);
    }
  };
  await check();
  await page.reload();
  await check();
  await shoot(page, cardOf(page, "林夏"), "card");

  const stored = await character("林夏");
  assert.equal(stored.asset.title, "林夏（店主）");
  assert.equal(stored.character.version, 2);
  assert.deepEqual(stored.character.definition, {
    name: "林夏（店主）",
    role: "女主角，旧书店店主",
    appearance: "二十五岁，齐肩短发，左眉有一道浅疤",
    clothing: "红色雨衣，黑色短靴",
    props: ["红伞", "铜钥匙"],
    consistencyPrompt: "每个镜头保持左眉浅疤与红色雨衣",
    voiceLanguage: "普通话，略带江南口音",
    voiceAge: "二十多岁",
    voiceTimbre: "清亮，语速偏快",
    aliases: ["小夏"],
    sourceChapter: "第一章",
  });

  // The voice the card speaks with, and how: shown on the card, the
  // definition carried forward.
  await card.getByLabel("林夏（店主） 的声音").selectOption({ label: "Nova" });
  await card.getByLabel("林夏（店主） 的演绎说明").fill("语气轻快，句尾上扬");
  await card.getByRole("button", { name: "绑定声音" }).click();
  await card.getByTestId("voice-status").getByText("声音：已就绪").waitFor();
  await page.reload();
  await card.getByText("（语气轻快，句尾上扬）").waitFor();
  const voiced = await character("林夏");
  assert.equal(voiced.character.voice.profile.name, "Nova");
  assert.equal(voiced.character.voice.instructions, "语气轻快，句尾上扬");
  assert.deepEqual(voiced.character.definition, stored.character.definition);
  await page.close();
});

test("a save the route refuses is said in its words, the form kept as typed and nothing written", async () => {
  const page = await projectPage();
  const card = cardOf(page, "陈默");
  await card.getByRole("button", { name: "编辑设定" }).click();
  const form = card.getByRole("form", { name: "陈默 的角色设定" });
  await form.getByLabel("性格").fill("沉默寡言");
  await form.getByLabel("名称").fill("   ");
  await form.getByRole("button", { name: "保存设定" }).click();
  await form.getByRole("alert").getByText("角色名称不能为空").waitFor();
  assert.equal(await form.getByLabel("性格").inputValue(), "沉默寡言");
  assert.equal(await versions("陈默"), 1);

  // Archived in another window while the form is open: the page's save
  // is refused in the route's own words.
  const core = (await api("GET", `/projects/${project.id}/core`)).project;
  await api("PATCH", `/projects/${project.id}`, { status: "archived", revision: core.revision });
  const refused = await harness.api("PATCH", `/projects/${project.id}/characters/${cast["陈默"]}`, { name: "陈默", definition: {} });
  assert.equal(refused.body.msg, "项目已归档，不能修改短剧生产数据", JSON.stringify(refused.body));
  await form.getByLabel("名称").fill("陈默");
  await form.getByRole("button", { name: "保存设定" }).click();
  await form.getByRole("alert").getByText(refused.body.msg).waitFor();
  await shoot(page, card, "refused");
  const archived = (await api("GET", `/projects/${project.id}/core`)).project;
  await api("PATCH", `/projects/${project.id}`, { status: "active", revision: archived.revision });

  // Taken out of the project meanwhile: the route's not-found, in its words.
  const gone = await api("POST", `/projects/${project.id}/characters`, { name: "过客" });
  cast["过客"] = gone.asset.id;
  await page.reload();
  const passer = cardOf(page, "过客");
  await passer.getByRole("button", { name: "编辑设定" }).click();
  await api("DELETE", `/projects/${project.id}/assets/${gone.asset.id}`);
  const missing = await harness.api("PATCH", `/projects/${project.id}/characters/${gone.asset.id}`, { name: "过客" });
  assert.equal(missing.status, 404);
  assert.equal(missing.body.msg, "请求的内容不存在");
  await passer.getByRole("button", { name: "保存设定" }).click();
  await passer.getByRole("alert").getByText(missing.body.msg).waitFor();
  assert.equal(await versions("陈默"), 1);
  await page.close();
});

test("生成三视图 draws the sheet from the card, its progress is found again after a reload, and the backend binds it", async () => {
  const release = fake.holdImages();
  after(release);
  let page = await projectPage();
  const card = () => cardOf(page, "林夏");
  await page.getByLabel("三视图模型").selectOption({ label: "Drama Image · Drama" });
  assert.equal(await page.getByLabel("三视图尺寸").inputValue(), "16:9");
  await card().getByRole("button", { name: "生成三视图" }).click();
  await card().getByTestId("turnaround-progress").getByText(/^三视图生成中/).waitFor();
  assert.ok(await card().getByRole("button", { name: "三视图生成中" }).isDisabled());
  assert.equal(await until(() => fake.requestsFor("character_turnaround").length, 1), 1);
  const [sent] = fake.requestsFor("character_turnaround");
  assert.ok(sent.prompt.includes("【角色名称】\n林夏（店主）"), sent.prompt);
  assert.ok(sent.prompt.includes("外貌：二十五岁，齐肩短发，左眉有一道浅疤"), sent.prompt);
  assert.ok(sent.prompt.includes("一致性要求：每个镜头保持左眉浅疤与红色雨衣"), sent.prompt);
  assert.ok(sent.prompt.includes("【项目画风】"), sent.prompt);
  // The wide ratio chosen, in the size the program asks the model for.
  const [w, h] = sent.body.size.split("x").map(Number);
  assert.ok(w > h, sent.body.size);

  // The page is left and opened again while the model draws.
  await page.close();
  page = await projectPage();
  await card().getByTestId("turnaround-progress").getByText(/^三视图生成中/).waitFor();
  await shoot(page, card(), "turnaround-running");
  release();
  await card().getByTestId("visual-status").getByText("形象完整").waitFor();
  await card().getByTestId("turnaround-progress").getByText("三视图已生成").waitFor();
  const sheet = card().getByTestId("turnaround-sheet").locator("img");
  await until(() => sheet.evaluate((img) => img.complete && img.naturalWidth > 0), true);
  assert.equal(await sheet.evaluate((img) => img.naturalWidth), 64);
  await shoot(page, card(), "turnaround-bound");

  const stored = await character("林夏");
  assert.equal(stored.character.visualStatus, "ready");
  assert.equal(stored.character.version, 4);
  const roles = stored.character.representations.map((r) => r.role).sort();
  assert.deepEqual(roles, ["primary", "turnaround_sheet"]);
  assert.equal(new Set(stored.character.representations.map((r) => r.resourceId)).size, 1);
  // The definition and the voice went forward with the sheet.
  assert.equal(stored.character.definition.clothing, "红色雨衣，黑色短靴");
  assert.equal(stored.character.voice.instructions, "语气轻快，句尾上扬");
  const [task] = (await api("GET", `/tasks?projectId=${project.id}&pageSize=100`)).filter((t) => t.clientContext?.nodeId === `character-turnaround:${cast["林夏"]}`);
  const input = JSON.parse((await api("GET", `/tasks/${task.id}`)).inputJson);
  assert.equal(task.type, "zadavu_image");
  assert.equal(task.projectId, project.id);
  assert.equal(input.metadata.operation, "character_turnaround");
  assert.equal(input.metadata.characterAssetId, cast["林夏"]);
  assert.equal(input.metadata.domainProjectId, project.id);
  assert.equal(input.metadata.promptTemplateOperation, "character_turnaround");
  assert.equal(input.metadata.promptTemplateVariables.角色名称, "林夏（店主）");
  assert.equal(input.mode, "image");
  await page.close();
});

// Reads until `read` gives `want`, for at most `ms`; gives what it read last.
async function within(ms, read, want) {
  let got;
  for (const end = Date.now() + ms; Date.now() < end; ) {
    got = await read();
    if (got === want) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return got;
}

// Whether the program behind `h` has stopped answering.
async function stopped(h) {
  for (const end = Date.now() + 60000; Date.now() < end; ) {
    try {
      await h.api("GET", "/projects");
    } catch {
      return true;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

test("a sheet drawn when the program was killed before its bind is bound once after it starts again", async () => {
  // A provider that hosts its images: what it answered is kept as the
  // call's receipt, so the drawn sheet is not lost with the program.
  fake.answerImagesBy("url");
  const root = harness.root;
  await harness.kill();
  harness = await startHarness(() => ({ env: { ZOLVEX_FAIL_POINT: "generation.after_provider_answer" } }), { root });
  let page = await projectPage();
  const card = () => cardOf(page, "周屿");
  const before = fake.requestsFor("character_turnaround").length;
  await card().getByRole("button", { name: "生成三视图" }).click();
  assert.ok(await stopped(harness), "the program stops at the armed step");
  assert.equal(fake.requestsFor("character_turnaround").length, before + 1);
  await page.close();

  harness = await startHarness(() => ({}), { root });
  // The run after the restart finds the request sent and its answer lost;
  // the recovery of failed images completes it from the provider's
  // receipt, and the pass after its delivery binds the sheet.
  assert.equal(await within(90000, async () => (await character("周屿")).character.visualStatus, "ready"), "ready");
  page = await projectPage();
  await card().getByTestId("visual-status").getByText("形象完整").waitFor();
  await card().getByTestId("turnaround-progress").getByText("已将历史三视图任务恢复到角色卡").waitFor();
  await card().getByTestId("turnaround-sheet").locator("img").waitFor();
  await shoot(page, card(), "turnaround-restored");

  // Once: one new version with the sheet, one restore line, one drawing.
  const restoredTask = (await api("GET", `/tasks?projectId=${project.id}&pageSize=100`)).find((t) => t.clientContext?.nodeId === `character-turnaround:${cast["周屿"]}`);
  const restoreLines = async () => (await api("GET", `/tasks/${restoredTask.id}/logs`)).filter((l) => l.summary === "已将历史三视图任务恢复到角色卡").length;
  assert.equal(await restoreLines(), 1);
  assert.equal(await versions("周屿"), 2);
  // Another sheet of the project delivered runs the restore pass again:
  // nothing of the first is bound twice.
  fake.answerImagesBy("inline");
  await cardOf(page, "陈默").getByRole("button", { name: "生成三视图" }).click();
  await cardOf(page, "陈默").getByTestId("visual-status").getByText("形象完整").waitFor();
  assert.equal(await until(async () => (await api("GET", `/tasks?projectId=${project.id}&pageSize=100`)).filter((t) => t.status === "succeeded").length, 3), 3);
  assert.equal(await versions("周屿"), 2);
  assert.equal(await restoreLines(), 1);
  assert.equal(fake.requestsFor("character_turnaround").length, before + 2);
  await page.close();
});
