// Character replacement reached from the page: a template of a video
// input, a picture input and "单人物替换" made in the workflow editor, run
// from a canvas's "工作流" panel on the canvas's own clip and picture
// against a loopback video provider, followed to its end, and its replaced
// video found in the library.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPanel } from "./board_view.mjs";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness } from "./harness.mjs";

const kModel = "doubao-seedance-2-0-fast";
const kVideoProfile = {
  model: kModel,
  displayName: "Fake Seedance",
  capability: "video",
  protocol: "newapi",
  capabilityConfig: {
    version: 1,
    video: {
      operations: ["text_to_video", "reference_to_video"],
      duration: { selection: "range", min: 4, max: 12, step: 1, default: 5 },
      resolutions: ["720p", "480p"],
      defaultResolution: "720p",
      defaultOperation: "reference_to_video",
      references: { maxImages: 4, maxVideos: 1 },
    },
  },
};

let provider;
const stored = {};

async function store(harness, bytes, name, type) {
  const form = new FormData();
  form.append("file", new Blob([bytes], { type }), name);
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  assert.equal(r.status, 200);
  return (await r.json()).data.resource.id;
}

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const dir = mkdtempSync(join(tmpdir(), "zx-replace-"));
  const clip = join(dir, "source.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=24", "-t", "5", "-pix_fmt", "yuv420p", "-c:v", "libx264", clip]);
  stored.video = await store(harness, readFileSync(clip), "source.mp4", "video/mp4");
  // The provider answers each segment with a clip as long as the source,
  // so the finish finds every generated piece whole.
  const made = makeMedia(dir);
  provider = await startMediaProvider({ videos: [readFileSync(clip), readFileSync(clip)], audio: made.audio });
  stored.picture = await store(harness, png(256, 256), "hero.png", "image/png");
  const config = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: config.body.data.revision,
    config: { channels: [{ id: "fake", name: "Fake", baseUrl: provider.url, apiKey: "sk-fake", apiFormat: "openai", models: [kModel], modelProfiles: [kVideoProfile] }] },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
});
after(() => provider?.close());

const shots = process.env.ZOLVEX_SCREENSHOTS ?? tmpdir();
const editor = (page) => page.getByRole("region", { name: "工作流编辑器" });
const form = (page) => page.getByRole("region", { name: "步骤设置" });

async function addFromPalette(page, name) {
  await editor(page).getByRole("navigation", { name: "步骤目录" }).getByRole("button", { name, exact: true }).click();
  await form(page).waitFor();
}

test("a template with 单人物替换 made in the editor runs on a canvas and its replaced video goes to the library", async () => {
  const { harness } = shared;
  const page = await newPage(shared.browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  await page.goto(`${harness.url}/workflows/new`);
  await editor(page).getByLabel("工作流名称").fill("换人");
  await addFromPalette(page, "视频输入");
  await form(page).getByLabel("步骤名称").fill("原片");
  await addFromPalette(page, "图片输入");
  await form(page).getByLabel("步骤名称").fill("主角");
  await addFromPalette(page, "单人物替换");
  await form(page).getByLabel("模型", { exact: true }).selectOption(`fake::${kModel}`);
  await form(page).getByLabel("生成清晰度").selectOption("480p");
  await form(page).getByLabel("连接到原视频").selectOption({ label: "原片" });
  await form(page).getByLabel("连接到目标人物").selectOption({ label: "主角" });
  await editor(page).getByRole("button", { name: "保存", exact: true }).click();
  await page.waitForURL(/\/workflows\/[0-9a-f]+\/edit$/);
  const templateId = page.url().split("/").at(-2);
  await editor(page).getByText("第 1 版", { exact: true }).waitFor();
  await page.screenshot({ path: join(shots, "zx-workflow-replacement-editor.png") });

  const put = await harness.api("PUT", "/zadavu-projects/rc", {
    project: {
      id: "rc",
      revision: 0,
      title: "换人画布",
      nodes: [
        { id: "clip", type: "video", title: "街景", position: { x: 40, y: 40 }, metadata: { storageKey: `resource:${stored.video}` } },
        { id: "hero", type: "image", title: "主角照", position: { x: 40, y: 400 }, metadata: { storageKey: `resource:${stored.picture}` } },
      ],
      connections: [],
    },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await page.goto(`${harness.url}/canvas/rc`);
  await openPanel(page, "工作流");
  const panel = page.getByRole("region", { name: "运行工作流" });
  await panel.getByLabel("工作流模板").selectOption({ label: "换人" });
  await panel.getByLabel("输入：原片").selectOption({ label: "街景" });
  await panel.getByLabel("输入：主角").selectOption({ label: "主角照" });
  await panel.getByRole("button", { name: "运行", exact: true }).click();
  const run = panel.getByRole("region", { name: "工作流运行" });
  await run.waitFor();
  // The run's end, whichever it is: a failure says why at once.
  await run.locator('[data-testid="run-status"][data-status="succeeded"], [data-testid="run-status"][data-status="failed"]').waitFor({ timeout: 240000 });
  assert.equal(await run.getByTestId("run-status").getAttribute("data-status"), "succeeded", await run.textContent());
  await panel.getByRole("list", { name: "运行记录" }).getByText(/已完成/).waitFor();
  const video = run.locator('[aria-label="运行结果"] video');
  await video.waitFor();
  assert.ok(provider.state.creates.length >= 1, "the replacement asked the provider");
  await page.screenshot({ path: join(shots, "zx-workflow-replacement-run.png") });

  // The replaced video is the run's output and is in the library, filed
  // there by the task that made it.
  const done = (await harness.api("GET", `/zadavu-workflows/${templateId}/runs`)).body.data.runs[0];
  assert.equal(done.status, "succeeded");
  const output = done.outputs[0].resourceId;
  assert.ok(output && output !== stored.video);
  const assets = (await harness.api("GET", "/assets?kind=video")).body.data;
  const list = assets.assets ?? assets.items ?? assets;
  const kept = list.filter((a) => a.data?.storageKey === `resource:${output}`);
  assert.equal(kept.length, 1, JSON.stringify(list));
  assert.equal(kept[0].kind, "video");
  assert.equal(kept[0].data.durationMs, 5000);
  await page.goto(`${harness.url}/library`);
  await page.getByText(kept[0].title).first().waitFor();
  await page.context().close();
});
