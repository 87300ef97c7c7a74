// Who is in a shot, from the plan to the provider, in the page against
// the real program: on a canvas linked to a project, the script node's
// "生成分镜" tells the plan the project's style and its characters'
// current versions, and the rows keep each shot's characters (a name the
// model gave matched to the project's character of that name, a name no
// character bears kept as unmatched); the rows are prepared with the
// characters' nodes on the board, and "生成全部" sends every first frame
// with exactly the pictures of the characters its row names, and every
// clip from its own first frame. A row's characters changed by the user
// change what its next first frame carries. The rows are written with
// their characters in the appends themselves: a write refused because
// another writer stored the canvas first appends nothing of its batch, and
// pressing "写入" again writes each row once. A loopback text and image
// model and a loopback OpenAI-style video provider take the requests; what
// they received is read back from them.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { block, plan, saveDramaChannel, startFakeDramaModel } from "./fake_drama_model.mjs";
import { makeMedia, pngWidth, startMediaProvider } from "./fake_media_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-cast-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

const kVideoProfile = {
  model: "shot-video",
  displayName: "Shot Video",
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
// An image model that draws from up to four reference pictures.
const kRefImageProfile = {
  model: "ref-image",
  displayName: "Ref Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1", "16:9"], default: "16:9" }, references: { maxImages: 4 } } },
};

// Each character's picture: the bytes its node holds.
const kLin = png(40, 30);
const kChen = png(44, 30);
const kStyle = { title: "冷色雨夜", prompt: "冷色调雨夜，胶片颗粒", negativePrompt: "文字水印" };
const kPlot = "林夏推门走进书店。陈默在柜台后抬头。路人甲在窗外撑伞走过。";

let fake;
let clips;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  fake = await startFakeDramaModel();
  fake.answerDistinctImages();
  clips = await startMediaProvider(makeMedia(dir));
  await saveDramaChannel(harness, fake, [
    { id: "refs", name: "Refs", enabled: true, baseUrl: fake.url, apiKey: "sk-refs", apiFormat: "openai", models: [kRefImageProfile.model], modelProfiles: [kRefImageProfile] },
    { id: "clips", name: "Clips", enabled: true, baseUrl: clips.url, apiKey: "sk-clips", apiFormat: "openai", models: [kVideoProfile.model], modelProfiles: [kVideoProfile] },
  ]);
});
after(() => fake?.close());
after(() => clips?.close());

async function ok(method, path, body) {
  const r = await shared.harness.api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${JSON.stringify(r.body)}`);
  return r.body.data;
}

async function upload(bytes, name) {
  const form = new FormData();
  form.append("file", new Blob([bytes], { type: "image/png" }), name);
  const r = await fetch(shared.harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: shared.harness.token }, body: form });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return body.data.resource.id;
}

// As `until`, for what waits on generations: up to two minutes.
async function long(read, want) {
  let got;
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    got = await read();
    if (JSON.stringify(got) === JSON.stringify(want)) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(got, want);
}

const stored = async (canvas) => (await ok("GET", `/zadavu-projects/${canvas}`)).project;
const scriptRows = async (canvas) => (await stored(canvas)).nodes.find((x) => x.id === "script").metadata.storyboard.rows;
const script = (page) => page.locator('.react-flow__node [data-node-type="script"]');
const row = (page, n) => script(page).getByRole("table", { name: "分镜表" }).locator("tbody tr").nth(n - 1);
const shotOf = (prompt) => Number(/第(\d)镜首帧/.exec(prompt)?.[1] ?? 0);
// The first-frame requests the image model took, with the shot each was for.
// The requests the page sends that write the canvas from now on (a row
// operation, or a save of its document), as "METHOD path".
function canvasWrites(page, canvas) {
  const seen = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === "PUT" && path === `/api/zadavu-projects/${canvas}`) seen.push(`PUT ${path}`);
    else if (r.method() === "POST" && path.startsWith("/api/ops/zadavu.") && (r.postData() ?? "").includes(`"zadavuId":"${canvas}"`)) seen.push(`POST ${path}`);
  });
  return () => [...seen];
}
const frameAsks = () => fake.state.requests.map((r, i) => ({ ...r, n: i + 1 })).filter((r) => r.kind === "image" && r.operation === "storyboard_first_frame");

test("a canvas's plan is told the project's style and cast, its rows keep who is in them, and every first frame carries exactly its row's characters while every clip carries its own first frame", async () => {
  // A project with a style and two characters, a chapter and its canvas:
  // the story's text joined to a script node, a node for each character
  // holding that character's picture.
  const project = (await ok("POST", "/projects", { name: "雨夜书店" })).project;
  const profile = (await ok("POST", "/style-profiles", { profileJson: JSON.stringify({ schemaVersion: 1, presetId: "user", ...kStyle, assets: [], source: "user", revision: 1 }) })).profile;
  const core = (await ok("GET", `/projects/${project.id}/core`)).project;
  await ok("PATCH", `/projects/${project.id}`, { revision: core.revision, stylePresetId: profile.id, styleProfileJson: profile.profileJson });
  const lin = (await ok("POST", `/projects/${project.id}/characters`, { name: "林夏", definition: { role: "旧书店店主", appearance: "齐肩短发" } })).asset.id;
  const chen = (await ok("POST", `/projects/${project.id}/characters`, { name: "陈默", definition: { role: "落魄作家", appearance: "黑框眼镜" } })).asset.id;
  const unit = (await ok("POST", `/projects/${project.id}/units`, { kind: "chapter", title: "第一章", sourceText: kPlot })).unit;
  const canvas = "cast";
  const character = (id, assetId, name, resource, y) => ({
    id,
    type: "image",
    title: name,
    position: { x: 40, y },
    width: 200,
    height: 150,
    metadata: { status: "idle", workflowKind: "character", characterAssetId: assetId, storageKey: `resource:${resource}` },
  });
  await ok("PUT", `/zadavu-projects/${canvas}`, {
    project: {
      id: canvas,
      revision: 0,
      title: "分镜画布",
      nodes: [
        { id: "story", type: "text", title: "剧情", position: { x: 40, y: 40 }, width: 240, height: 160, metadata: { status: "idle", content: kPlot } },
        character("lin", lin, "林夏", await upload(kLin, "lin.png"), 260),
        character("chen", chen, "陈默", await upload(kChen, "chen.png"), 460),
        {
          id: "script",
          type: "script",
          title: "分镜脚本",
          position: { x: 340, y: 40 },
          width: 760,
          height: 520,
          metadata: { status: "idle", workflowKind: "script", storyboard: { rows: [], visibleColumns: ["shotNumber", "durationSeconds", "dialogue", "assets"], referenceNodeIds: [] } },
        },
      ],
      connections: [{ id: "e-story", fromNodeId: "story", toNodeId: "script" }],
    },
  });
  await ok("POST", `/projects/${project.id}/zadavu-links`, { zadavuId: canvas, unitId: unit.id });
  const versions = Object.fromEntries((await ok("GET", `/projects/${project.id}`)).assets.filter((a) => a.character).map((a) => [a.id, a.character.versionId]));

  // The model names 林夏 by name, 陈默 by asset id, and someone the
  // project does not have; no lines, so nothing is voiced.
  fake.answerOnce("storyboard_plan", (prompt) => {
    const p = plan(prompt);
    const cast = [["林夏"], [chen], ["路人甲"]];
    p.shots.forEach((s, i) => {
      s.characterIds = cast[i];
      s.dialogue = "";
      s.visualPrompt = `第${i + 1}镜首帧：${s.description}`;
      s.videoPrompt = `第${i + 1}镜运动：人物缓慢转身`;
      // Shot 1 references 林夏's node itself as well; the others nothing.
      s.assetRefs = i === 0 ? [{ nodeId: "lin", role: "character", priority: 80 }] : [];
    });
    return JSON.stringify(p);
  });

  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${canvas}`);
  await script(page).getByRole("button", { name: "生成分镜" }).click();
  const draft = page.getByRole("dialog", { name: "生成分镜" });
  await draft.getByLabel("文本模型").selectOption({ label: "Drama Text · Drama" });
  await draft.getByRole("button", { name: "生成", exact: true }).click();
  const proposed = draft.getByRole("table", { name: "拟写入的分镜" });
  await proposed.waitFor();
  assert.deepEqual(await proposed.locator("tbody tr td:nth-child(5)").allTextContents(), ["林夏", "陈默", "路人甲（未匹配）"]);
  await page.screenshot({ path: join(shots, "cast-plan-proposed.png") });

  // The plan was told the project's style and both characters' versions.
  const [asked] = fake.requestsFor("storyboard_plan");
  assert.ok(block(asked.prompt, "当前项目画风").includes(kStyle.prompt), block(asked.prompt, "当前项目画风"));
  const told = block(asked.prompt, "当前角色版本");
  for (const [id, name] of [[lin, "林夏"], [chen, "陈默"]]) {
    assert.ok(told.includes(JSON.stringify({ assetId: id, name, versionId: versions[id] }).slice(0, -1)), told);
  }

  // Written: the rows keep their characters (and the board shows them),
  // in the one row write that makes them: one new revision, and no save of
  // the whole document beside it.
  const before = (await stored(canvas)).revision;
  const writes = canvasWrites(page, canvas);
  await draft.getByRole("button", { name: "写入 3 个分镜" }).click();
  await draft.waitFor({ state: "detached" });
  assert.deepEqual(writes(), ["POST /api/ops/zadavu.script.rows.append"]);
  assert.equal((await stored(canvas)).revision, before + 1);
  const cast = async () => (await scriptRows(canvas)).map((r) => r.characters);
  assert.deepEqual(await cast(), [[{ characterAssetId: lin, name: "林夏", versionId: versions[lin] }], [{ characterAssetId: chen, name: "陈默", versionId: versions[chen] }], [{ characterAssetId: "", name: "路人甲" }]]);
  assert.deepEqual((await scriptRows(canvas)).map((r) => r.assetBindings), [[{ nodeId: "lin", role: "character", priority: 80 }], [], []]);
  const third = row(page, 3).getByTestId("row-cast");
  await third.getByText("路人甲（未匹配）").waitFor();
  assert.deepEqual((await third.getByLabel("添加角色 第3镜").locator("option").allTextContents()).sort(), ["林夏", "添加角色…", "陈默"].sort());

  // All three prepared: each first frame is wired to its row's character.
  for (const n of [1, 2, 3]) await script(page).getByLabel(`选择第${n}镜`).check();
  await script(page).getByRole("button", { name: "准备所选镜头（3）" }).click();
  const form = script(page).getByRole("form", { name: "准备镜头" });
  await form.getByLabel("首帧图片模型").selectOption({ label: "Ref Image · Refs" });
  await form.getByLabel("视频模型").selectOption({ label: "Shot Video · Clips" });
  await form.getByRole("button", { name: "创建首帧与视频节点" }).click();
  await long(async () => (await stored(canvas)).nodes.filter((x) => x.type === "video").length, 3);
  const rows = await scriptRows(canvas);
  const into = (doc, target) =>
    doc.connections.filter((c) => c.toNodeId === target && c.relation === "storyboard-asset-reference").map((c) => c.fromNodeId).sort();
  let doc = await stored(canvas);
  assert.deepEqual(rows.map((r) => into(doc, r.imageNodeId)), [["lin"], ["chen"], []]);

  // "生成全部": three first frames, then three clips.
  await script(page).getByRole("button", { name: "生成全部" }).click();
  const confirm = page.getByRole("dialog", { name: "生成全部" });
  await confirm.getByTestId("generate-all-count").getByText("将发送 6 个任务", { exact: false }).waitFor();
  await confirm.getByRole("button", { name: "确认发送" }).click();
  await long(() => clips.state.creates.length, 3);
  await page.screenshot({ path: join(shots, "cast-generated.png") });

  // Each first frame carries the picture of the character its row names
  // (the same bytes as the character's node), and no other.
  const frames = frameAsks();
  assert.deepEqual(frames.map((f) => shotOf(f.prompt)).sort(), [1, 2, 3]);
  const pictures = Object.fromEntries(frames.map((f) => [shotOf(f.prompt), f.files.map((x) => x.bytes)]));
  assert.equal(pictures[1].length, 1);
  assert.ok(pictures[1][0].equals(kLin), "shot 1 carries 林夏's picture");
  assert.equal(pictures[2].length, 1);
  assert.ok(pictures[2][0].equals(kChen), "shot 2 carries 陈默's picture");
  assert.deepEqual(pictures[3], [], "shot 3 names no character of the project");

  // Each clip carries its own row's first frame: the picture answered for
  // that row's request (64 + n wide).
  const madeWidth = Object.fromEntries(frames.map((f) => [shotOf(f.prompt), 64 + f.n]));
  for (const c of clips.state.creates) {
    const n = Number(/第(\d)镜运动/.exec(c.fields.prompt)?.[1] ?? 0);
    assert.ok(n >= 1, c.fields.prompt);
    assert.deepEqual(c.files.map((f) => pngWidth(f.bytes)), [madeWidth[n]], `shot ${n}'s clip`);
  }

  // The user casts 林夏 in shot 2 in place of 陈默: the row keeps it, the
  // frame's joins follow, and its next first frame carries 林夏 alone.
  await row(page, 2).getByRole("button", { name: "移除角色 陈默 第2镜" }).click();
  await row(page, 2).getByLabel("添加角色 第2镜").selectOption({ label: "林夏" });
  await row(page, 2).getByTestId("row-cast").getByText("林夏").waitFor();
  await page.screenshot({ path: join(shots, "cast-row-changed.png") });
  await long(async () => (await scriptRows(canvas))[1].characters, [{ characterAssetId: lin, name: "林夏", versionId: versions[lin] }]);
  await long(async () => into(await stored(canvas), rows[1].imageNodeId), ["lin"]);
  await row(page, 2).getByRole("button", { name: "首帧" }).click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.locator("strong", { hasText: "生成图片" }).waitFor();
  await panel.getByRole("button", { name: "生成", exact: true }).click();
  await long(() => frameAsks().filter((f) => shotOf(f.prompt) === 2).length, 2);
  const again = frameAsks().filter((f) => shotOf(f.prompt) === 2)[1];
  assert.equal(again.files.length, 1);
  assert.ok(again.files[0].bytes.equals(kLin), "shot 2's next first frame carries 林夏's picture");
  await page.close();
});

// When another writer stores the canvas before the page's row write: the
// write of a plan's only batch, the one that carries the rows' characters;
// or the second of a plan of 33 rows (batches of 32), the first one
// written.
const kRaces = [
  { shots: 3, refused: (r, seen) => seen.withCast === 1, kept: 0 },
  { shots: 33, refused: (r, seen) => seen.appends === 2, kept: 32 },
];

test("a row write refused because another writer changed the canvas first appends nothing of its batch, and the next press writes only the rows not yet written, with their characters, as one step", async () => {
  for (const [i, race] of kRaces.entries()) {
    const project = (await ok("POST", "/projects", { name: `雨夜书店·${i + 2}` })).project;
    const lin = (await ok("POST", `/projects/${project.id}/characters`, { name: "林夏", definition: { role: "旧书店店主" } })).asset.id;
    const unit = (await ok("POST", `/projects/${project.id}/units`, { kind: "chapter", title: "第一章", sourceText: kPlot })).unit;
    const canvas = `race${i + 1}`;
    await ok("PUT", `/zadavu-projects/${canvas}`, {
      project: {
        id: canvas,
        revision: 0,
        title: "抢写画布",
        nodes: [
          { id: "story", type: "text", title: "剧情", position: { x: 40, y: 40 }, width: 240, height: 160, metadata: { status: "idle", content: kPlot } },
          {
            id: "script",
            type: "script",
            title: "分镜脚本",
            position: { x: 340, y: 40 },
            width: 760,
            height: 520,
            metadata: { status: "idle", workflowKind: "script", storyboard: { rows: [], visibleColumns: ["shotNumber", "durationSeconds", "dialogue", "assets"], referenceNodeIds: [] } },
          },
        ],
        connections: [{ id: "e-story", fromNodeId: "story", toNodeId: "script" }],
      },
    });
    await ok("POST", `/projects/${project.id}/zadavu-links`, { zadavuId: canvas, unitId: unit.id });
    const version = (await ok("GET", `/projects/${project.id}`)).assets.find((a) => a.id === lin).character.versionId;
    const linRow = [{ characterAssetId: lin, name: "林夏", versionId: version }];
    const lines = ["林夏推门走进书店。", "陈默在柜台后抬头。", "路人甲在窗外撑伞走过。"];

    const page = await newPage(shared.browser, shared.harness);
    // The revisions the page has been told of by the canvas's feed.
    await page.addInitScript(() => {
      window.zxToldRevisions = [];
      const Feed = window.EventSource;
      window.EventSource = class extends Feed {
        constructor(...args) {
          super(...args);
          this.addEventListener("zadavu.updated", (e) => window.zxToldRevisions.push(JSON.parse(e.data).revision));
        }
      };
    });
    await page.goto(`${shared.harness.url}/canvas/${canvas}`);
    await script(page).getByRole("button", { name: "生成分镜" }).click();
    const draft = page.getByRole("dialog", { name: "生成分镜" });
    await draft.getByLabel("文本模型").selectOption({ label: "Drama Text · Drama" });
    await draft.getByLabel("镜头数量").fill(String(race.shots));
    await draft.getByRole("button", { name: "生成", exact: true }).click();
    await draft.getByRole("table", { name: "拟写入的分镜" }).waitFor();

    // The other writer stores the canvas just before the chosen write of
    // the page's reaches the program.
    const seen = { withCast: 0, appends: 0 };
    let raced = false;
    await page.route("**/api/**", async (route) => {
      const r = route.request();
      const body = r.postData() ?? "";
      if (["POST", "PUT"].includes(r.method()) && !raced) {
        if (body.includes('"characters":[{')) seen.withCast += 1;
        if (new URL(r.url()).pathname === "/api/ops/zadavu.script.rows.append") seen.appends += 1;
        if (race.refused(r, seen)) {
          raced = true;
          const doc = await stored(canvas);
          doc.nodes.find((n) => n.id === "story").title = "剧情（已改）";
          const newer = (await ok("PUT", `/zadavu-projects/${canvas}`, { project: doc })).project.revision;
          // The page hears of the newer version while its write is on its
          // way, as a busy machine may have it: it follows that version
          // once the write is refused.
          await page.waitForFunction((r) => window.zxToldRevisions.includes(r), newer);
        }
      }
      await route.continue();
    });
    await draft.getByRole("button", { name: `写入 ${race.shots} 个分镜` }).click();
    await draft.getByTestId("script-refusal").waitFor();
    assert.ok(raced, `${race.shots} shots`);
    const rows = async () => (await scriptRows(canvas)).map((r) => [r.shotNumber, r.plotDescription, r.characters]);
    const want = (n) => Array.from({ length: n }, (_, k) => [k + 1, lines[k % 3], linRow]);
    assert.deepEqual(await rows(), want(race.kept), "the refused batch appends nothing");
    // The rows left are offered at their place in the plan.
    assert.equal(await draft.getByRole("table", { name: "拟写入的分镜" }).locator("tbody tr td:first-child").first().textContent(), String(race.kept + 1));
    await page.screenshot({ path: join(shots, `cast-write-refused-${race.shots}.png`) });

    // Once the board shows the other writer's change, the rows not yet
    // written are written: one copy of each, with its characters.
    await page.locator('.react-flow__node[data-id="story"]').getByText("剧情（已改）").waitFor();
    await draft.getByRole("button", { name: `写入 ${race.shots - race.kept} 个分镜` }).click();
    await draft.waitFor({ state: "detached" });
    assert.deepEqual(await rows(), want(race.shots));
    assert.equal((await stored(canvas)).nodes.find((n) => n.id === "story").title, "剧情（已改）");

    // One step back takes away the rows that press wrote.
    await script(page).getByRole("table", { name: "分镜表" }).waitFor();
    await page.locator(".react-flow__pane").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+z");
    await long(async () => (await rows()).length, race.kept);
    assert.deepEqual(await rows(), want(race.kept));
    await page.close();
  }
});
