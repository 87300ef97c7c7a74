// "生成全部" voices each storyboard line by its speaker, against the real
// program and loopback fakes: on a canvas linked to a project, a line
// whose speaker is a character with a bound voice (named before the
// line's colon, or the row's only character) reaches the speech fake
// with that voice and the binding's instructions; a speaker without one
// is named in the confirmation with a voice to choose, and speaks with
// the voice chosen there.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness } from "./harness.mjs";
import { channel, saveChannels, videoProfile } from "./shot_channels.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-shot-voices-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;

const kVideo = videoProfile("film-video", "Film Video", [5]);

let media;
let pictures;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  media = await startMediaProvider(makeMedia(dir));
  pictures = await startFakeProvider(png(48, 27));
  const channels = [
    channel("film-ch", "Film", media, [kVideo, { model: "film-speech", displayName: "Film Speech", capability: "audio" }]),
    channel("pics", "Pics", pictures, [{ model: "fake-image", displayName: "Fake Image", capability: "image", capabilityConfig: { version: 1, image: {} } }]),
  ];
  await saveChannels(harness, channels);
});
after(() => media?.close());
after(() => pictures?.close());

async function ok(method, path, body) {
  const r = await shared.harness.api(method, path, body);
  assert.equal(r.status, 200, `${method} ${path}: ${JSON.stringify(r.body)}`);
  return r.body.data;
}

async function op(name, params) {
  return (await ok("POST", `/ops/${name}`, { opId: `t-${name}-${Math.random().toString(36).slice(2)}`, params })).result;
}

const stored = async (id) => (await ok("GET", `/zadavu-projects/${id}`)).project;

// As `until`, for what waits on clips and voices: up to two minutes.
async function long(read, want) {
  let got;
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    got = await read();
    if (got === want) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.deepEqual(got, want);
}

const script = (page) => page.locator('.react-flow__node [data-node-type="script"]');

test("each character's lines reach the speech model with the character's bound voice and instructions; a speaker without one speaks with the voice the confirmation named and chose", async () => {
  const project = (await ok("POST", "/projects", { name: "雨夜" })).project;
  const unit = (await ok("POST", `/projects/${project.id}/units`, { kind: "chapter", title: "第一章", sourceText: "林夏与周屿在雨夜相遇。" })).unit;
  const character = async (name) => (await ok("POST", `/projects/${project.id}/characters`, { name })).asset.id;
  const linxia = await character("林夏");
  const zhouyu = await character("周屿");
  const nova = (await ok("GET", "/voice-profiles")).profiles.find((v) => v.voiceKey === "nova");
  await ok("PUT", `/projects/${project.id}/characters/${linxia}/voice`, { voiceProfileId: nova.id, instructions: "语气轻快，句尾上扬" });

  const id = "voices";
  // Named before the colon; the row's only character; a character with
  // no voice; a name that is no character of the project.
  const lines = [
    ["林夏：你来了。", []],
    ["雨停了。", [linxia]],
    ["周屿（低声）：走吧。", [zhouyu, linxia]],
    ["店主：要关门了。", []],
  ];
  await ok("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      connections: [],
      nodes: [
        {
          id: "s",
          type: "script",
          title: "分镜脚本",
          position: { x: 40, y: 40 },
          metadata: {
            status: "idle",
            storyboard: {
              rows: lines.map(([dialogue, cast], i) => ({
                id: `r${i + 1}`,
                shotNumber: i + 1,
                durationSeconds: 5,
                imageGenerationPrompt: `第${i + 1}镜首帧：雨夜街角`,
                videoMotionPrompt: `第${i + 1}镜：行人撑伞走过`,
                dialogue,
                characters: cast.map((characterAssetId) => ({ characterAssetId })),
              })),
              visibleColumns: ["shotNumber", "dialogue", "assets"],
              referenceNodeIds: [],
            },
          },
        },
      ],
    },
  });
  await ok("POST", `/projects/${project.id}/zadavu-links`, { zadavuId: id, unitId: unit.id });
  const rows = (await stored(id)).nodes.find((n) => n.id === "s").metadata.storyboard.rows;
  await op("zadavu.script.prepare", {
    zadavuId: id,
    nodeId: "s",
    expectedRevision: (await stored(id)).revision,
    rowIds: rows.map((r) => r.id),
    image: { model: "pics::fake-image" },
    video: { model: "film-ch::film-video", generateAudio: "false" },
  });

  const page = await newPage(shared.browser, shared.harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await script(page).waitFor();
  const spoken = media.state.speech.length;
  await script(page).getByRole("button", { name: "生成全部" }).click();
  const dialog = page.getByRole("dialog", { name: "生成全部" });
  await dialog.locator('[data-testid="generate-all-price"][data-quoted="true"]').waitFor();
  // Each speaker named with the voice they will speak with, before
  // anything is sent.
  const voices = dialog.getByRole("list", { name: "角色配音" });
  assert.deepEqual(
    (await voices.locator("li").allTextContents()).map((t) => t.trim()),
    ["林夏：Nova（语气轻快，句尾上扬）", "周屿（未绑定声音）", "店主（未绑定声音）"],
  );
  assert.equal(media.state.speech.length - spoken, 0);
  await dialog.getByLabel("周屿的声音").fill("echo");
  await dialog.getByLabel("店主的声音").fill("fable");
  await dialog.screenshot({ path: join(shots, "shot-voices-confirmation.png") });
  await dialog.getByRole("button", { name: "确认发送" }).click();

  await long(async () => media.state.speech.length - spoken, 4);
  const said = media.state.speech.slice(spoken).map((s) => [s.input, s.voice, s.instructions ?? ""]);
  said.sort((a, b) => lines.findIndex(([l]) => l.endsWith(a[0])) - lines.findIndex(([l]) => l.endsWith(b[0])));
  assert.deepEqual(said, [
    ["你来了。", "nova", "语气轻快，句尾上扬"],
    ["雨停了。", "nova", "语气轻快，句尾上扬"],
    ["走吧。", "echo", ""],
    ["要关门了。", "fable", ""],
  ]);
  await long(async () => (await stored(id)).nodes.filter((n) => n.type === "audio" && n.metadata.storageKey).length, 4);
  await long(async () => (await script(page).getByTestId("row-bound").allTextContents()).filter((t) => t.endsWith("已生成")).length, 8);
  await page.screenshot({ path: join(shots, "shot-voices-done.png") });
  await page.close();
});
