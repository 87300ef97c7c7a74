// What is made on a canvas from a chapter's rows comes back to the chapter
// page, against the real program and loopback fakes: after "生成全部" makes
// each row's first frame, clip and voice, the chapter page shows every
// shot with its frame, clip and voice filed on it, with no form per
// output; a second take of one shot's first frame is that shot's next
// version, and the page lists the chapter's characters at their current
// version.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { startFakeProvider } from "./fake_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";
import { channel, saveChannels, videoProfile } from "./shot_channels.mjs";
import { openPanel } from "./board_view.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-shot-results-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;
const kView = { viewport: { width: 1280, height: 900 }, colorScheme: "dark" };

const kVideoProfile = videoProfile("film-video", "Film Video", [5], { mode: "per_request", per_request_cny: 1 });

let clips;
let pictures;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  clips = await startMediaProvider(makeMedia(dir));
  pictures = await startFakeProvider(png(48, 27));
  const channels = [
    channel("film-ch", "Film", clips, [kVideoProfile, { model: "film-speech", displayName: "Film Speech", capability: "audio" }]),
    channel("pics", "Pics", pictures, [
      { model: "fake-image", displayName: "Fake Image", capability: "image", pricing: { mode: "per_request", per_request_cny: 0.25 }, capabilityConfig: { version: 1, image: { references: { maxImages: 4 } } } },
    ]),
  ];
  await saveChannels(harness, channels);
});
after(() => clips?.close());
after(() => pictures?.close());

async function api(method, path, body) {
  const r = await shared.harness.api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body.data;
}

async function upload(name, size) {
  const form = new FormData();
  form.append("file", new Blob([png(size, size)], { type: "image/png" }), `${name}.png`);
  const r = await fetch(shared.harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: shared.harness.token }, body: form });
  assert.equal(r.status, 200, await r.clone().text());
  return (await r.json()).data.resource.id;
}

// As `until`, for what waits on clips and voices: up to two minutes.
async function long(read, want) {
  let got;
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    got = await read();
    if (JSON.stringify(got) === JSON.stringify(want)) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.deepEqual(got, want);
}

const docOf = async (canvasId) => {
  const d = await api("GET", `/zadavu-projects/${canvasId}`);
  return d.project ?? d;
};
const scriptNode = (doc) => doc.nodes.find((n) => n.type === "script");
const script = (page) => page.locator('.react-flow__node [data-node-type="script"]');
const row = (page, n) => script(page).getByRole("table", { name: "分镜表" }).locator("tbody tr").nth(n - 1);
const panel = (page) => page.getByRole("region", { name: "生成面板" });

// The outputs filed on the chapter's shots, as [shot title, type, version, selected].
async function filed(projectId, unitId) {
  const w = await api("GET", `/projects/${projectId}/units/${unitId}/workspace`);
  const title = new Map(w.shots.map((s) => [s.id, s.title]));
  return (w.shotArtifacts ?? [])
    .map((a) => [title.get(a.shotId), a.type, a.version, a.selected])
    .sort((a, b) => `${a[0]}${a[1]}${a[2]}`.localeCompare(`${b[0]}${b[1]}${b[2]}`));
}

function shotInput(i, versionIds) {
  return {
    title: `镜头${i}`,
    description: `第${i}个镜头的剧情`,
    durationMs: 5000,
    revision: {
      plotDescription: `第${i}个镜头的剧情`,
      action: `站位${i}`,
      dialogue: `台词${i}`,
      shotSize: "近景",
      cameraAngle: "平视",
      cameraMovement: "缓推",
      durationMs: 5000,
      imagePrompt: `首帧${i}`,
      videoPrompt: `运动${i}`,
      negativePrompt: "",
      continuityNotes: "",
      actionBeats: [],
    },
    assetVersionIds: versionIds,
  };
}

test("a frame, a clip and a voice made from a chapter's rows are filed on their shots; a second take is the shot's next version; the chapter's characters show their current version", async () => {
  const project = (await api("POST", "/projects", { name: "雨夜书店" })).project;
  const [unit] = (await api("POST", `/projects/${project.id}/units/import`, { units: [{ kind: "chapter", title: "第1章", sourceText: "雨夜，林夏走进旧书店。" }] })).units;
  const lin = (await api("POST", `/projects/${project.id}/characters`, { name: "林夏", definition: { role: "女主" } })).asset.id;
  const face = await upload("face", 40);
  await api("PUT", `/projects/${project.id}/characters/${lin}/representations`, { representations: [{ role: "primary", resourceId: face }] });
  const card = (await api("GET", `/projects/${project.id}/characters/${lin}`)).character;
  const core = (await api("GET", `/projects/${project.id}/core`)).project;
  await api("PUT", `/projects/${project.id}/units/${unit.id}/shots`, {
    shots: [shotInput(1, [card.versionId]), shotInput(2, [card.versionId])],
    expectedShotIds: [],
    expectedRevision: core.revision,
  });

  // The chapter's shots go to a new canvas from the chapter page.
  const page = await newPage(shared.browser, shared.harness, kView);
  await page.goto(`${shared.harness.url}/projects/${project.id}/chapters/${unit.id}`);
  const taking = page.getByRole("region", { name: "分镜上画布" });
  await taking.getByRole("button", { name: "放到画布" }).waitFor();
  await taking.getByLabel("目标画布").selectOption({ label: "新建画布" });
  await taking.getByRole("button", { name: "放到画布" }).click();
  await taking.getByTestId("take-result").waitFor();
  // Nothing is filed yet: every shot says so.
  const shot = (n) => page.locator(".zx-shot", { hasText: `镜头 ${n}：镜头${n}` });
  assert.equal(await shot(1).getByTestId("shot-result-storyboard").textContent(), "首帧未生成");
  const canvasId = (await api("GET", `/projects/${project.id}`)).zadavuUnitLinks.find((l) => l.unitId === unit.id).zadavuId;

  // Each row prepared, then "生成全部" on the canvas.
  let doc = await docOf(canvasId);
  await api("POST", "/ops/zadavu.script.prepare", {
    opId: "prepare-results",
    params: {
      zadavuId: canvasId,
      nodeId: scriptNode(doc).id,
      expectedRevision: doc.revision,
      rowIds: scriptNode(doc).metadata.storyboard.rows.map((r) => r.id),
      image: { model: "pics::fake-image" },
      video: { model: "film-ch::film-video", generateAudio: "false" },
    },
  });
  await page.goto(`${shared.harness.url}/canvas/${canvasId}`);
  await script(page).waitFor();
  await script(page).getByRole("button", { name: "生成全部" }).click();
  const dialog = page.getByRole("dialog", { name: "生成全部" });
  await dialog.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  await dialog.getByRole("button", { name: "确认发送" }).click();
  await long(async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length, 4);
  await long(async () => (await docOf(canvasId)).nodes.filter((n) => n.type === "audio" && n.metadata.storageKey).length, 2);

  // Every output is filed on its shot as its first version.
  const first = [
    ["镜头1", "storyboard", 1, true],
    ["镜头1", "video", 1, true],
    ["镜头1", "voice", 1, true],
    ["镜头2", "storyboard", 1, true],
    ["镜头2", "video", 1, true],
    ["镜头2", "voice", 1, true],
  ];
  await long(() => filed(project.id, unit.id), first);

  // A second take of shot 1's first frame, from its node's own form.
  await row(page, 1).getByRole("button", { name: "首帧" }).click();
  await openPanel(page, "生成设置");
  await panel(page).locator("strong", { hasText: "生成图片" }).waitFor();
  await panel(page).getByRole("button", { name: "生成", exact: true }).click();
  const second = [...first.slice(0, 1).map(([t, k, v]) => [t, k, v, false]), ["镜头1", "storyboard", 2, true], ...first.slice(1)];
  await long(() => filed(project.id, unit.id), second);

  // The chapter page shows each shot's frame, clip and voice with their
  // versions, and the chapter's character at its current version.
  await page.goto(`${shared.harness.url}/projects/${project.id}/chapters/${unit.id}`);
  await page.getByTestId("chapter-title").waitFor();
  const versionOf = (n, type) => shot(n).getByTestId(`shot-result-${type}`).getByTestId("shot-result-version").textContent();
  await until(() => versionOf(1, "storyboard"), "第 2 版");
  const seen = [];
  for (const n of [1, 2]) for (const type of ["storyboard", "video", "voice"]) seen.push([n, type, await versionOf(n, type)]);
  assert.deepEqual(seen, [
    [1, "storyboard", "第 2 版"],
    [1, "video", "第 1 版"],
    [1, "voice", "第 1 版"],
    [2, "storyboard", "第 1 版"],
    [2, "video", "第 1 版"],
    [2, "voice", "第 1 版"],
  ]);
  assert.equal(await shot(1).getByTestId("shot-result-storyboard").locator("img").count(), 1);
  assert.equal(await shot(1).getByTestId("shot-result-video").locator("video").count(), 1);
  assert.equal(await shot(1).getByTestId("shot-result-voice").locator("audio").count(), 1);
  assert.match(await shot(1).getByTestId("shot-result-storyboard").textContent(), /共 2 版/);
  const cast = page.getByRole("region", { name: "本章角色" }).getByTestId("chapter-character");
  assert.deepEqual(await cast.allTextContents(), [`林夏当前版本 ${card.version}`]);
  await shot(1).scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "shot-results-chapter.png"), fullPage: true });
  await page.close();
});
