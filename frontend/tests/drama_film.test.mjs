// A short-drama producer's whole road in the page, from an empty workspace
// against the real program, loopback providers and the real ffmpeg: a story
// becomes a project ("从故事创建"), chapter 1 is broken down into its two
// characters, each gets a three-view sheet and a bound voice, the chapter's
// storyboard is planned once on the chapter page and taken to a canvas
// ("分镜上画布"), "生成全部" makes every first frame, clip and line, the
// shots join the timeline with their lines as subtitles and the episode is
// rendered. Every user action (click, fill, select, key press, and each
// navigation by address) is counted; the road must take at most 60. The
// fakes say what reached them: one plan, first frames with exactly their
// characters' sheets, clips from their own first frames, lines in their
// speakers' voices; the chapter page then lists each shot's frame, clip and
// voice.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { plan, saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { makeMedia, pngWidth, startMediaProvider } from "./fake_media_provider.mjs";
import { kTokenHeader, newPage, sharedHarness, until } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-drama-film-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

const kVideoProfile = {
  model: "film-video",
  displayName: "Film Video",
  capability: "video",
  capabilityConfig: {
    version: 1,
    video: {
      operations: ["text_to_video", "image_to_video"],
      defaultOperation: "image_to_video",
      references: { minImages: 0, maxImages: 1, maxVideos: 0, maxAudios: 0 },
      duration: { selection: "enum", values: [5, 10], default: 5 },
      ratios: ["16:9"],
      defaultRatio: "16:9",
      generateAudio: { supported: true, default: false },
    },
  },
};
// An image model that draws a first frame from up to four references.
const kRefImageProfile = {
  model: "ref-image",
  displayName: "Ref Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1", "16:9"], default: "16:9" }, references: { maxImages: 4 } } },
};

// Chapter 1 names its two characters and nothing else the fake knows.
const kStory = [
  "林夏推开旧门走进店里。林夏抖落伞上的雨水。陈默从柜台后抬起头。陈默合上手里的笔记本。",
  "陈默说起祖父留下的手稿，林夏答应帮他寻找。",
  "两人在地下室找到手稿，最后一页却被人撕走。",
].join("\n\n");
// Each shot's line, by shot: 林夏 speaks in the first two, 陈默 in the rest.
const kLines = ["你来了。", "外面还在下雨。", "我等你很久了。", "坐吧。"];

let fake;
let media;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeDramaModel();
  // Every picture the fake draws is its own: sheets and frames told apart.
  fake.answerDistinctImages();
  media = await startMediaProvider(makeMedia(dir));
  await saveDramaChannel(harness, fake, [
    { id: "refs", name: "Refs", enabled: true, baseUrl: fake.url, apiKey: "sk-refs", apiFormat: "openai", models: [kRefImageProfile.model], modelProfiles: [kRefImageProfile] },
    {
      id: "clips",
      name: "Clips",
      enabled: true,
      baseUrl: media.url,
      apiKey: "sk-clips",
      apiFormat: "openai",
      models: [kVideoProfile.model, "film-speech"],
      modelProfiles: [kVideoProfile, { model: "film-speech", displayName: "Film Speech", capability: "audio" }],
    },
  ]);
});
after(() => fake?.close());
after(() => media?.close());

async function api(method, path, body) {
  const r = await shared.harness.api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body.data;
}

async function resourceBytes(id) {
  const r = await fetch(`${shared.harness.url}/api/resources/${encodeURIComponent(id)}/file`, { headers: { [kTokenHeader]: shared.harness.token } });
  assert.equal(r.status, 200, `resource ${id}`);
  return Buffer.from(await r.arrayBuffer());
}

// As `until`, for what waits on generations and the render: up to three minutes.
async function long(read, want) {
  let got;
  for (const end = Date.now() + 180000; Date.now() < end; ) {
    got = await read();
    if (JSON.stringify(got) === JSON.stringify(want)) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.deepEqual(got, want);
}

// The user's actions, counted as they are made.
let actions = 0;
const click = (l, o) => (actions++, l.click(o));
const fill = (l, v) => (actions++, l.fill(v));
const pick = (l, v) => (actions++, l.selectOption(v));
const check = (l) => (actions++, l.check());
const go = (page, url) => (actions++, page.goto(url));

const docOf = async (canvasId) => (await api("GET", `/zadavu-projects/${canvasId}`)).project;
const script = (page) => page.locator('.react-flow__node [data-node-type="script"]');
const shotOf = (prompt) => Number(/第(\d)镜首帧/.exec(prompt)?.[1] ?? 0);

test("a story becomes a rendered episode with the same two characters, their sheets and voices in every shot, in at most 60 user actions", async () => {
  const { harness, browser } = shared;
  const page = await newPage(browser, harness, { viewport: { width: 1280, height: 900 }, colorScheme: "dark" });

  // 1. The story becomes a project of three chapters.
  await go(page, harness.url + "/projects");
  await click(page.getByRole("button", { name: "从故事创建" }));
  const story = page.getByRole("region", { name: "从故事创建" });
  await fill(story.getByLabel("故事"), kStory);
  await fill(story.getByLabel("章节数量"), "3");
  await click(story.getByRole("button", { name: "生成大纲" }));
  const preview = story.getByRole("region", { name: "大纲预览" });
  await click(preview.getByRole("button", { name: "创建项目并导入 3 章" }));
  await page.getByTestId("project-name").waitFor();
  await until(() => page.locator(".zx-chapter").count(), 3);
  const project = (await api("GET", "/projects")).projects[0].project;
  const units = (await api("GET", `/projects/${project.id}`)).units;
  const unit = units[0];
  const chapterUrl = `${harness.url}/projects/${project.id}/chapters/${unit.id}`;

  // 2. Chapter 1 broken down: its two characters confirmed.
  await go(page, chapterUrl);
  const breakdown = page.getByRole("region", { name: "章节资产提取" });
  await breakdown.getByLabel("文本模型").locator("option", { hasText: "Drama Text" }).waitFor({ state: "attached" });
  await click(breakdown.getByRole("button", { name: "提取角色、场景与道具" }));
  await page.getByLabel("提取结果").waitFor();
  await click(page.getByRole("button", { name: "写入待确认资产（2 项）" }));
  const candidates = page.getByRole("region", { name: "待确认资产" });
  const candidate = (name) => candidates.locator(".zx-candidate", { has: page.getByTestId("candidate-name").getByText(name, { exact: true }) });
  for (const name of ["林夏", "陈默"]) {
    await click(candidate(name).getByRole("button", { name: "确认", exact: true }));
    await candidate(name).waitFor({ state: "detached" });
  }
  const assets = async () => (await api("GET", `/projects/${project.id}`)).assets.filter((a) => a.category === "character");
  await until(async () => (await assets()).map((a) => a.title).sort(), ["林夏", "陈默"].sort());
  const cast = Object.fromEntries((await assets()).map((a) => [a.title, a.id]));

  // 3. Each character's three-view sheet drawn and bound, then its voice.
  await go(page, `${harness.url}/projects/${project.id}`);
  const card = (name) => page.locator(`.zx-character[data-asset-id="${cast[name]}"]`);
  await pick(page.getByLabel("三视图模型"), { label: "Drama Image · Drama" });
  for (const name of ["林夏", "陈默"]) await click(card(name).getByRole("button", { name: "生成三视图" }));
  for (const name of ["林夏", "陈默"]) await card(name).getByTestId("turnaround-progress").getByText("三视图已生成").waitFor({ timeout: 60000 });
  const profiles = (await api("GET", "/voice-profiles")).profiles;
  const voiceOf = { 林夏: profiles.find((v) => v.voiceKey === "nova"), 陈默: profiles.find((v) => v.voiceKey === "echo") };
  const instructionsOf = { 林夏: "语气轻快，句尾上扬", 陈默: "低沉缓慢" };
  for (const name of ["林夏", "陈默"]) {
    await pick(card(name).getByLabel(`${name} 的声音`), { label: voiceOf[name].name });
    await fill(card(name).getByLabel(`${name} 的演绎说明`), instructionsOf[name]);
    await click(card(name).getByRole("button", { name: "绑定声音" }));
    await card(name).getByTestId("voice-status").getByText("声音：已就绪").waitFor();
  }
  const sheets = {};
  for (const name of ["林夏", "陈默"]) {
    const c = (await api("GET", `/projects/${project.id}/characters/${cast[name]}`)).character;
    const sheet = c.representations.find((r) => r.role === "turnaround_sheet");
    assert.ok(sheet, `${name} has a bound sheet`);
    assert.equal(c.voice.profile.voiceKey, voiceOf[name].voiceKey);
    sheets[name] = await resourceBytes(sheet.resourceId);
  }
  assert.ok(!sheets["林夏"].equals(sheets["陈默"]), "each character has a sheet of its own");
  await card("陈默").scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "drama-film-cards.png") });

  // 4. The chapter's storyboard, planned once on the chapter page. The
  // model gives each shot its line and a first frame named by its shot.
  fake.answerOnce("storyboard_plan", (prompt) => {
    const p = plan(prompt);
    p.shots.forEach((s, i) => {
      s.dialogue = kLines[i];
      s.visualPrompt = `第${i + 1}镜首帧：${s.description}`;
      s.videoPrompt = `第${i + 1}镜运动：人物缓慢转身`;
    });
    return JSON.stringify(p);
  });
  await go(page, chapterUrl);
  const planning = page.getByRole("region", { name: "生成分镜" });
  await planning.getByLabel("文本模型").locator("option", { hasText: "Drama Text · Drama" }).waitFor({ state: "attached" });
  await fill(planning.getByLabel("镜头数量"), "4");
  await click(planning.getByRole("button", { name: /生成分镜$/ }));
  await planning.getByRole("table", { name: "分镜预览" }).waitFor({ timeout: 60000 });
  await click(planning.getByRole("button", { name: "写入 4 个分镜" }));
  await planning.getByTestId("plan-applied").waitFor();
  const chapterShots = async () => (await api("GET", `/projects/${project.id}/units/${unit.id}/workspace`)).shots;
  await until(async () => (await chapterShots()).length, 4);

  // 5. "分镜上画布": the shots to a new canvas, their characters beside them.
  const taking = page.getByRole("region", { name: "分镜上画布" });
  await pick(taking.getByLabel("目标画布"), { label: "新建画布" });
  await click(taking.getByRole("button", { name: "放到画布" }));
  await taking.getByTestId("take-result").waitFor();
  const canvasId = (await api("GET", `/projects/${project.id}`)).zadavuUnitLinks.find((l) => l.unitId === unit.id).zadavuId;
  await click(page.getByRole("link", { name: /^「.+」$/ }));
  await script(page).getByRole("table", { name: "分镜表" }).waitFor();
  let doc = await docOf(canvasId);
  const scriptId = doc.nodes.find((n) => n.type === "script").id;
  const rows = doc.nodes.find((n) => n.id === scriptId).metadata.storyboard.rows;
  assert.deepEqual(
    rows.map((r) => [r.dialogue, r.characters.map((c) => c.name)]),
    kLines.map((l, i) => [l, [i < 2 ? "林夏" : "陈默"]]),
  );

  // 6. Every row prepared, then "生成全部".
  for (let n = 1; n <= 4; n++) await check(script(page).getByLabel(`选择第${n}镜`));
  await click(script(page).getByRole("button", { name: "准备所选镜头（4）" }));
  const form = script(page).getByRole("form", { name: "准备镜头" });
  await pick(form.getByLabel("首帧图片模型"), { label: "Ref Image · Refs" });
  await pick(form.getByLabel("视频模型"), { label: "Film Video · Clips" });
  await click(form.getByRole("button", { name: "创建首帧与视频节点" }));
  await long(async () => (await docOf(canvasId)).nodes.filter((x) => x.type === "video").length, 4);
  await click(script(page).getByRole("button", { name: "生成全部" }));
  const confirm = page.getByRole("dialog", { name: "生成全部" });
  await confirm.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  await confirm.getByRole("list", { name: "角色配音" }).waitFor();
  await page.screenshot({ path: join(shots, "drama-film-confirm.png") });
  await click(confirm.getByRole("button", { name: "确认发送" }));
  await long(async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length, 8);
  await long(async () => (await docOf(canvasId)).nodes.filter((n) => n.type === "audio" && n.metadata.storageKey).length, 4);
  await page.screenshot({ path: join(shots, "drama-film-canvas.png") });

  // 7. The shots join the timeline with their lines as subtitles, and the
  // episode is rendered.
  await click(page.locator(`.react-flow__node[data-id="${scriptId}"] .zx-node-title`));
  await click(page.getByRole("button", { name: "时间线", exact: true }));
  const timeline = page.getByRole("region", { name: "时间线" });
  assert.equal(await timeline.getByLabel("台词加为字幕").isChecked(), true);
  await click(timeline.getByRole("button", { name: "加入所选节点" }));
  await long(async () => ((await docOf(canvasId)).timeline?.clips ?? []).filter((c) => c.kind === "subtitle").length, 4);
  const tl = (await docOf(canvasId)).timeline;
  assert.deepEqual(tl.clips.filter((c) => c.kind === "subtitle").map((c) => c.text), kLines);
  const output = timeline.getByRole("group", { name: "渲染输出" });
  for (const [label, value] of [["宽", "320"], ["高", "180"]]) {
    const input = output.getByLabel(label, { exact: true });
    await fill(input, value);
    await input.blur();
  }
  assert.equal(await output.getByLabel("烧录字幕").isChecked(), true);
  await click(output.getByRole("button", { name: "渲染", exact: true }));
  const filmId = await (
    await page.waitForFunction(
      () => {
        const m = document.querySelector('[data-testid="rendered-film"]')?.getAttribute("src")?.match(/resources\/([^/]+)\/file/);
        return m ? decodeURIComponent(m[1]) : null;
      },
      undefined,
      { timeout: 180000 },
    )
  ).jsonValue();
  const filmPath = join(dir, "episode.mp4");
  writeFileSync(filmPath, await resourceBytes(filmId));
  const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_format", "-show_streams", "-of", "json", filmPath]).toString());
  assert.deepEqual(probe.streams.map((s) => s.codec_type).sort(), ["audio", "video"]);
  const planned = tl.clips.filter((c) => c.kind !== "subtitle").reduce((end, c) => Math.max(end, c.startMs + c.durationMs), 0);
  assert.ok(Math.abs(Number(probe.format.duration) * 1000 - planned) < 200, `film ${probe.format.duration} s, plan ${planned} ms`);
  await timeline.getByTestId("rendered-film").scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "drama-film-rendered.png") });

  // 8. The chapter page lists each shot with its frame, clip and voice.
  await go(page, chapterUrl);
  await page.getByTestId("chapter-title").waitFor();
  const workspace = await api("GET", `/projects/${project.id}/units/${unit.id}/workspace`);
  const title = new Map(workspace.shots.map((s) => [s.id, s.position]));
  const filed = (workspace.shotArtifacts ?? []).map((a) => `${title.get(a.shotId)}:${a.type}:${a.version}`).sort();
  assert.deepEqual(filed, workspace.shots.flatMap((s) => ["storyboard", "video", "voice"].map((t) => `${s.position}:${t}:1`)).sort());
  const shown = page.getByRole("region", { name: "分镜", exact: true }).locator(".zx-shot");
  await until(() => shown.count(), 4);
  for (let i = 0; i < 4; i++) {
    for (const [type, tag] of [["storyboard", "img"], ["video", "video"], ["voice", "audio"]]) {
      const result = shown.nth(i).getByTestId(`shot-result-${type}`);
      await until(() => result.locator(tag).count(), 1);
      assert.equal(await result.getByTestId("shot-result-version").textContent(), "第 1 版");
    }
  }
  const chapterCast = page.getByRole("region", { name: "本章角色" }).getByTestId("chapter-character");
  assert.equal(await chapterCast.count(), 2);
  await page.screenshot({ path: join(shots, "drama-film-chapter.png"), fullPage: true });

  // What the fakes received. One plan, at most one repair.
  assert.equal(fake.requestsFor("storyboard_plan").length, 1);
  assert.ok(fake.requestsFor("storyboard_repair").length <= 1);
  // Each first frame carries its characters' sheets, and no other's.
  const frames = fake.state.requests.map((r, i) => ({ ...r, n: i + 1 })).filter((r) => r.kind === "image" && r.operation === "storyboard_first_frame");
  assert.deepEqual(frames.map((f) => shotOf(f.prompt)).sort(), [1, 2, 3, 4]);
  for (const f of frames) {
    const n = shotOf(f.prompt);
    const named = n <= 2 ? "林夏" : "陈默";
    const other = n <= 2 ? "陈默" : "林夏";
    assert.ok(f.files.some((x) => x.bytes.equals(sheets[named])), `shot ${n}'s first frame carries ${named}'s sheet`);
    assert.ok(!f.files.some((x) => x.bytes.equals(sheets[other])), `shot ${n}'s first frame carries no sheet of ${other}`);
  }
  // Each clip is made from its own first frame (the fake's picture n is 64 + n wide).
  const madeWidth = Object.fromEntries(frames.map((f) => [shotOf(f.prompt), 64 + f.n]));
  assert.equal(media.state.creates.length, 4);
  for (const c of media.state.creates) {
    const n = Number(/第(\d)镜运动/.exec(c.fields.prompt)?.[1] ?? 0);
    assert.deepEqual(c.files.map((x) => pngWidth(x.bytes)), [madeWidth[n]], `shot ${n}'s clip`);
  }
  // Each character's lines in its bound voice, with its instructions.
  const said = media.state.speech.map((s) => [s.input, s.voice, s.instructions ?? ""]).sort((a, b) => kLines.indexOf(a[0]) - kLines.indexOf(b[0]));
  assert.deepEqual(
    said,
    kLines.map((l, i) => {
      const who = i < 2 ? "林夏" : "陈默";
      return [l, voiceOf[who].voiceKey, instructionsOf[who]];
    }),
  );

  console.log(`${actions} user actions`);
  assert.ok(actions <= 60, `${actions} user actions, more than 60`);
  await page.close();
});
