// The canvas's timeline in the page, against the real program and real
// ffmpeg: clips from the board's nodes cut into a film (trim, move with
// snapping, volume and fade, typed subtitles), the backend's plan under
// the tracks, the render ffprobed; dialogue and music on two audio tracks
// heard together in the preview and in the film, a clip moved between
// tracks and tracks added and removed; a storyboard's voices under their
// shots and a rippled trim that takes them along, its lines as burnt-in
// subtitles; a medium gone from the library refused at its
// clip; speech to subtitles from a whisper-compatible fake on loopback and
// from the fake managed service's cloud model; reload and two tabs; a
// render cancelled.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { kTokenHeader, launchBrowser, newPage, sharedHarness, startHarness, until } from "./harness.mjs";
import { holdSaves, openPanel } from "./board_view.mjs";

const files = mkdtempSync(join(tmpdir(), "zx-timeline-"));
// The cues the fake answers with, in seconds of the medium.
const kCues = [
  { start: 0.5, end: 1.25, text: "你好" },
  { start: 1.75, end: 2.5, text: "再见" },
];
let whisper;
const whisperSeen = [];
// How the fake answers the next requests: "cues", "garbage" (a 200 that is
// not JSON) or "hang up" (the connection dropped before any answer).
let whisperAnswer = "cues";

function startWhisper() {
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      whisperSeen.push({ url: req.url, bytes: Buffer.concat(chunks).length });
      if (whisperAnswer === "hang up") return req.socket.destroy();
      if (whisperAnswer === "garbage") {
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end("not json");
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ language: "zh", duration: 3, segments: kCues }));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const shared = sharedHarness(
  {
    before: (fn) =>
      before(async () => {
        whisper = await startWhisper();
        await fn();
      }),
    after: (fn) =>
      after(async () => {
        await fn();
        whisper?.close();
        rmSync(files, { recursive: true, force: true });
      }),
  },
  async () => {},
  () => ({ env: { ZADAVU_WHISPER_BASE_URL: `http://127.0.0.1:${whisper.address().port}` } }),
);

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", ...args]);
}

// A small clip made by ffmpeg: a colour with a tone, or a tone alone.
function makeClip(name, { color, seconds, audioOnly = false }) {
  const out = join(files, name);
  if (audioOnly) {
    ffmpeg(["-f", "lavfi", "-i", `sine=frequency=330:duration=${seconds}`, out]);
  } else {
    ffmpeg([
      "-f", "lavfi", "-i", `color=c=${color}:size=160x90:rate=25:duration=${seconds}`,
      "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out,
    ]);
  }
  return out;
}

// Uploads a file into the library as the library page does: the resource,
// then its asset.
async function upload(path, kind, mimeType) {
  const h = shared.harness;
  const form = new FormData();
  const name = path.split("/").pop();
  form.append("file", new Blob([readFileSync(path)], { type: mimeType }), name);
  const r = await fetch(h.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: h.token }, body: form });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  const resource = body.data.resource;
  assert.equal(resource.kind, kind);
  const size = kind === "video" ? { width: 160, height: 90 } : kind === "image" ? { width: 64, height: 64 } : {};
  const assetId = `asset-${resource.id}`;
  const saved = await h.api("PUT", `/assets/${assetId}`, {
    asset: { id: assetId, folderId: "", kind, title: name, coverUrl: "", tags: [], data: { storageKey: `resource:${resource.id}`, ...size, bytes: resource.size, mimeType } },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  return { resourceId: resource.id, assetId };
}

function mediaNode(id, kind, medium, x) {
  return {
    id,
    type: kind,
    title: id,
    position: { x, y: 40 },
    width: 220,
    height: 160,
    metadata: { storageKey: `resource:${medium.resourceId}`, assetId: medium.assetId, status: "success" },
  };
}

async function createCanvas(id, nodes, extra = {}) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes, connections: [], ...extra },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function storedTimeline(id) {
  const r = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  return { timeline: r.body.data.project.timeline, revision: r.body.data.project.revision };
}

let media;
async function ensureMedia() {
  if (media) return media;
  const v = ["red", "green", "blue"].map((color, i) => makeClip(`shot${i + 1}.mp4`, { color, seconds: 3 }));
  const music = makeClip("music.wav", { seconds: 8, audioOnly: true });
  // A line of dialogue: 2 s at 880 Hz, apart from the music's 330 Hz and
  // the shots' 440 Hz.
  const line = join(files, "line.wav");
  ffmpeg(["-f", "lavfi", "-i", "sine=frequency=880:duration=2", line]);
  media = {
    videos: [],
    music: await upload(music, "audio", "audio/wav"),
    line: await upload(line, "audio", "audio/wav"),
  };
  for (const path of v) media.videos.push(await upload(path, "video", "video/mp4"));
  const picture = join(files, "still.png");
  ffmpeg(["-f", "lavfi", "-i", "color=c=gray:size=64x64", "-frames:v", "1", picture]);
  media.still = await upload(picture, "image", "image/png");
  return media;
}

async function openTimeline(page, canvasId) {
  await page.goto(shared.harness.url + `/canvas/${canvasId}`);
  await page.getByTestId("revision").waitFor();
  await page.getByRole("button", { name: "时间线", exact: true }).click();
  const panel = page.getByRole("region", { name: "时间线" });
  await panel.waitFor();
  return panel;
}

const clips = (panel) => panel.getByTestId("timeline-clip");
async function clipFacts(panel) {
  return clips(panel).evaluateAll((els) =>
    els.map((e) => ({ id: e.dataset.clip, start: Number(e.dataset.start), duration: Number(e.dataset.duration), kind: e.className })),
  );
}

async function dragBy(page, locator, dx) {
  const b = await locator.boundingBox();
  const from = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + dx / 2, from.y, { steps: 6 });
  await page.mouse.move(from.x + dx, from.y, { steps: 6 });
  await page.mouse.up();
}

async function selectNodes(page, ids) {
  for (const [i, id] of ids.entries()) {
    const n = page.locator(`.react-flow__node[data-id="${id}"]`);
    await n.click({ modifiers: i === 0 ? [] : ["Control"], position: { x: 10, y: 10 } });
  }
}

async function setField(group, label, value) {
  const input = group.getByLabel(label, { exact: true });
  await input.fill(String(value));
  await input.blur();
}

// Counts the canvas saves the page makes while `fn` runs.
async function savesDuring(page, canvasId, fn) {
  let saves = 0;
  const count = (req) => {
    if (req.method() === "PUT" && req.url().includes(`/api/zadavu-projects/${canvasId}`)) saves += 1;
  };
  page.on("request", count);
  await fn();
  await page.waitForTimeout(600);
  page.off("request", count);
  return saves;
}

async function fetchFile(resourceId, name) {
  const h = shared.harness;
  const r = await fetch(h.url + `/api/resources/${resourceId}/file`, { headers: { [kTokenHeader]: h.token } });
  assert.equal(r.status, 200);
  const path = join(files, name);
  writeFileSync(path, Buffer.from(await r.arrayBuffer()));
  return path;
}

// The film's mean level in dB in a band 80 Hz wide around `hz`, between
// `from` and `from + seconds` (ffmpeg's volumedetect).
function bandLevel(path, from, seconds, hz) {
  const run = spawnSync("ffmpeg", ["-hide_banner", "-nostdin", "-ss", String(from), "-t", String(seconds), "-i", path, "-vn",
    "-af", `bandpass=f=${hz}:width_type=h:w=80,volumedetect`, "-f", "null", "-"]);
  const m = run.stderr.toString().match(/mean_volume: (-?[\d.]+) dB/);
  assert.ok(m, run.stderr.toString());
  return Number(m[1]);
}

function probe(path) {
  return JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_format", "-show_streams", "-of", "json", path]).toString());
}

// The grey pixels of a quarter of the frame at `seconds`: its top or
// bottom band.
function band(path, seconds, bottom) {
  return execFileSync("ffmpeg", [
    "-loglevel", "error", "-ss", String(seconds), "-i", path, "-frames:v", "1",
    "-vf", `crop=iw:ih/4:0:${bottom ? "ih*3/4" : "0"}`, "-f", "rawvideo", "-pix_fmt", "gray", "-",
  ]);
}

function meanDifference(a, b) {
  assert.equal(a.length, b.length);
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

// Renders from the panel and gives the film's resource id (a new one,
// not the film of an earlier render).
async function renderFilm(page, panel, earlier = "") {
  const box = panel.getByRole("group", { name: "渲染输出" });
  await box.getByRole("button", { name: "渲染", exact: true }).click();
  const film = box.getByTestId("rendered-film");
  const src = await page.waitForFunction(
    (old) => {
      const v = document.querySelector('[data-testid="rendered-film"]');
      const m = v?.getAttribute("src")?.match(/resources\/([^/]+)\/file/);
      return m && decodeURIComponent(m[1]) !== old ? decodeURIComponent(m[1]) : null;
    },
    earlier,
    { timeout: 180000 },
  );
  await film.waitFor();
  return src.jsonValue();
}

test("three shots and music become a film with the plan's length, its sound and burnt-in subtitles", async () => {
  const m = await ensureMedia();
  const nodes = [
    mediaNode("shot1", "video", m.videos[0], 0),
    mediaNode("shot2", "video", m.videos[1], 300),
    mediaNode("shot3", "video", m.videos[2], 600),
    mediaNode("music", "audio", m.music, 900),
  ];
  await createCanvas("cut1", nodes);
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openTimeline(page, "cut1");
  // Chosen out of order: the clips follow the board's order of reading.
  await selectNodes(page, ["shot3", "music", "shot1", "shot2"]);
  await panel.getByRole("button", { name: "加入所选节点" }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="timeline-clip"]').length === 4);
  let facts = await clipFacts(panel);
  const videos = facts.filter((f) => f.kind.includes("zx-tl-video"));
  assert.deepEqual(videos.map((f) => [f.start, f.duration]), [[0, 3000], [3000, 3000], [6000, 3000]]);
  const stored0 = await storedTimeline("cut1");
  assert.deepEqual(
    stored0.timeline.clips.filter((c) => c.kind === "video").map((c) => c.nodeId),
    ["shot1", "shot2", "shot3"],
  );

  // The music's clip draws its sound.
  await panel.locator(".zx-tl-audio .zx-tl-wave canvas").first().waitFor();

  // Clip 2 loses its first second: one save for the whole drag.
  const [id1, id2, id3] = videos.map((f) => f.id);
  const clip2 = panel.locator(`[data-clip="${id2}"]`);
  const startHandle = clip2.locator('[data-gesture="start"]');
  const trimSaves = await savesDuring(page, "cut1", () => dragBy(page, startHandle, 40));
  assert.equal(trimSaves, 1);
  await page.waitForFunction((id) => document.querySelector(`[data-clip="${id}"]`)?.dataset.start === "4000", id2);
  // The gap is closed by moving clips 2 and 3 left; each snaps onto the
  // end before it.
  await dragBy(page, clip2, -37);
  await page.waitForFunction((id) => document.querySelector(`[data-clip="${id}"]`)?.dataset.start === "3000", id2);
  await dragBy(page, panel.locator(`[data-clip="${id3}"]`), -43);
  await page.waitForFunction((id) => document.querySelector(`[data-clip="${id}"]`)?.dataset.start === "5000", id3);

  // The music at half volume with a two-second fade out.
  const musicClip = (await clipFacts(panel)).find((f) => f.kind.includes("zx-tl-audio"));
  await panel.locator(`[data-clip="${musicClip.id}"]`).click();
  const inspector = panel.getByRole("group", { name: "片段设置" });
  await setField(inspector, "音量", 0.5);
  await setField(inspector, "淡出（秒）", 2);

  // Two typed subtitles at 1 s and 5.5 s.
  const ruler = panel.getByTestId("timeline-ruler");
  const rb = await ruler.boundingBox();
  for (const [sec, text] of [[1, "第一句字幕"], [5.5, "第二句字幕"]]) {
    await page.mouse.click(rb.x + sec * 40, rb.y + rb.height / 2);
    await panel.getByRole("button", { name: "添加字幕" }).click();
    const area = panel.getByRole("group", { name: "片段设置" }).getByLabel("字幕文字");
    await area.fill(text);
    // The first is stored with Enter, the second as another clip is chosen.
    if (sec === 1) await area.press("Enter");
    else await panel.locator(`[data-clip="${id1}"]`).click();
  }

  // The plan: three pictures, no black, the music, two cues, 8 s long.
  await panel.getByTestId("plan-summary").getByText("渲染计划：3 段画面，0 段黑场，1 段音频，2 条字幕，时长 8.0 秒").waitFor();
  assert.equal(await panel.locator('[data-testid="plan-segment"][data-kind="gap"]').count(), 0);
  assert.equal(await panel.getByTestId("plan-segment").count(), 3);
  await page.screenshot({ path: join(process.env.ZOLVEX_SHOTS ?? files, "timeline-cut.png") });

  // Stored as the page shows it.
  const { timeline } = await storedTimeline("cut1");
  const byId = new Map(timeline.clips.map((c) => [c.id, c]));
  assert.equal(byId.get(id2).sourceStartMs, 1000);
  assert.equal(byId.get(id2).durationMs, 2000);
  assert.deepEqual([byId.get(id1).startMs, byId.get(id2).startMs, byId.get(id3).startMs], [0, 3000, 5000]);
  const music = byId.get(musicClip.id);
  assert.equal(music.volume, 0.5);
  assert.equal(music.fadeOutMs, 2000);
  assert.deepEqual(
    timeline.clips.filter((c) => c.kind === "subtitle").map((c) => [c.startMs, c.text]),
    [[1000, "第一句字幕"], [5500, "第二句字幕"]],
  );

  // The playhead over clip 2 shows clip 2 and the first subtitle's time
  // shows its text.
  await page.mouse.click(rb.x + 1.5 * 40, rb.y + rb.height / 2);
  await panel.getByTestId("preview-cue").getByText("第一句字幕").waitFor();
  await page.mouse.click(rb.x + 4 * 40, rb.y + rb.height / 2);
  assert.equal(await panel.getByTestId("timeline-preview").getAttribute("data-shown"), id2);
  // Played from 4.5 s, the cut to clip 3 comes at 5 s: its picture plays
  // from its own start, with the music under it.
  await page.mouse.click(rb.x + 4.5 * 40, rb.y + rb.height / 2);
  await panel.getByRole("button", { name: "播放", exact: true }).click();
  await page.waitForFunction((id) => document.querySelector('[data-testid="timeline-preview"]')?.dataset.shown === id, id3);
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid="timeline-preview"] video');
    const a = document.querySelector('[data-testid="timeline-preview"] audio[data-voice]');
    return v && !v.paused && v.currentTime > 0.1 && v.currentTime < 1.5 && a && !a.paused && Math.abs(Number(a.dataset.gain) - 0.5) < 0.01;
  });
  await panel.getByRole("button", { name: "暂停" }).click();

  const output = panel.getByRole("group", { name: "渲染输出" });
  assert.equal(await output.getByLabel("宽").inputValue(), "1920");
  await setField(output, "宽", 320);
  await setField(output, "高", 180);
  await panel.getByTestId("plan-summary").getByText("时长 8.0 秒").waitFor();
  const film = await renderFilm(page, panel);
  const withCues = await fetchFile(film, "with.mp4");
  const facts1 = probe(withCues);
  assert.ok(Math.abs(Number(facts1.format.duration) - 8) < 0.1, facts1.format.duration);
  assert.ok(facts1.streams.some((s) => s.codec_type === "video" && s.width === 320 && s.height === 180), JSON.stringify(facts1.streams));
  assert.ok(facts1.streams.some((s) => s.codec_type === "audio"));
  // The film plays in the page and is in the library.
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid="rendered-film"]');
    return v && v.readyState >= 1 && Math.abs(v.duration - 8) < 0.2;
  });
  const assets = (await shared.harness.api("GET", "/assets?page=1&kind=video")).body.data.assets;
  assert.ok(assets.some((a) => a.data?.storageKey === `resource:${film}`), JSON.stringify(assets.map((a) => a.data)));
  // Through the bridge the film is saved to the computer as a download.
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    panel.getByRole("group", { name: "渲染输出" }).getByRole("button", { name: "保存到本机" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "timeline-render.mp4");
  const saved = join(files, "saved.mp4");
  await download.saveAs(saved);
  assert.deepEqual(readFileSync(saved), readFileSync(withCues));

  // The same timeline without burnt-in subtitles differs only where the
  // subtitle is drawn.
  await panel.getByRole("group", { name: "渲染输出" }).getByLabel("烧录字幕").uncheck();
  await panel.getByTestId("plan-summary").getByText("0 条字幕").waitFor();
  const plainFilm = await renderFilm(page, panel, film);
  const plain = await fetchFile(plainFilm, "plain.mp4");
  // The encoder's own noise over a flat colour stays far below the
  // drawn text.
  const inBand = meanDifference(band(withCues, 1.5, true), band(plain, 1.5, true));
  const above = meanDifference(band(withCues, 1.5, false), band(plain, 1.5, false));
  assert.ok(inBand > 0.3 && inBand > 5 * above, `subtitle band ${inBand}, top band ${above}`);
  // Opened again after a reload, the panel shows the last film.
  await page.reload();
  await page.getByRole("button", { name: "时间线", exact: true }).click();
  await page.waitForFunction(
    (id) => document.querySelector('[data-testid="rendered-film"]')?.getAttribute("src")?.includes(id),
    plainFilm,
  );
  // Zoom doubles a clip's width; the panel's top edge gives it more room.
  const width = async () => (await panel.locator(`[data-clip="${id1}"]`).boundingBox()).width;
  const narrow = await width();
  await panel.getByRole("button", { name: "放大" }).click();
  assert.ok(Math.abs((await width()) - 2 * narrow) < 2, `${narrow} -> ${await width()}`);
  await panel.getByRole("button", { name: "缩小" }).click();
  const tall = (await panel.boundingBox()).height;
  const edge = await panel.locator(".zx-tl-resize").boundingBox();
  await page.mouse.move(edge.x + 200, edge.y + edge.height / 2);
  await page.mouse.down();
  await page.mouse.move(edge.x + 200, edge.y + edge.height / 2 - 60, { steps: 4 });
  await page.mouse.up();
  assert.ok(Math.abs((await panel.boundingBox()).height - tall - 60) < 2);
  await page.close();
});

// A stored timeline of the given clips on the default tracks.
function timelineOf(clipList) {
  const end = clipList.reduce((m, c) => Math.max(m, c.startMs + c.durationMs), 0);
  return {
    version: 2,
    durationMs: end,
    tracks: [
      { id: "video-1", kind: "video", label: "视频" },
      { id: "audio-1", kind: "audio", label: "音频" },
      { id: "subtitle-1", kind: "subtitle", label: "字幕" },
    ],
    clips: clipList.map((c) => ({ sourceStartMs: 0, sourceDurationMs: 0, volume: 1, fadeInMs: 0, fadeOutMs: 0, text: "", directMedia: null, ...c })),
  };
}

function mediaClip(id, kind, medium, startMs, durationMs, more = {}) {
  return {
    id,
    kind,
    trackId: kind === "audio" ? "audio-1" : "video-1",
    startMs,
    durationMs,
    sourceDurationMs: kind === "image" ? 0 : durationMs,
    directMedia: { id: medium.resourceId, assetId: medium.assetId, kind, storageKey: `resource:${medium.resourceId}` },
    ...more,
  };
}

async function timelineTasks() {
  const r = await shared.harness.api("GET", "/tasks?pageSize=100");
  const rows = Array.isArray(r.body.data) ? r.body.data : r.body.data.tasks ?? r.body.data.items ?? [];
  return rows.filter((t) => t.type === "timeline_render");
}

test("a clip whose medium left the library is refused at that clip and nothing is rendered", async () => {
  const m = await ensureMedia();
  const gone = await upload(makeClip("gone.mp4", { color: "yellow", seconds: 3 }), "video", "video/mp4");
  const clipList = [
    mediaClip("first", "video", m.videos[0], 0, 3000, { nodeId: "n1" }),
    mediaClip("second", "video", gone, 3000, 3000, { nodeId: "n2" }),
  ];
  await createCanvas("gone1", [mediaNode("n1", "video", m.videos[0], 0), mediaNode("n2", "video", gone, 300)], { timeline: timelineOf(clipList) });
  const page = await newPage(shared.browser, shared.harness);
  let panel = await openTimeline(page, "gone1");
  await panel.getByTestId("plan-summary").getByText("2 段画面").waitFor();

  const del = await shared.harness.api("DELETE", `/assets/${gone.assetId}`);
  assert.equal(del.status, 200, JSON.stringify(del.body));
  const before = (await timelineTasks()).length;
  panel = await openTimeline(page, "gone1");
  const refused = panel.locator('[data-clip="second"]');
  await refused.getByRole("alert").getByText("找不到素材：second").waitFor();
  assert.match(await refused.getAttribute("class"), /refused/);
  assert.equal(await panel.locator('[data-clip="first"] [role="alert"]').count(), 0);
  const render = panel.getByRole("group", { name: "渲染输出" }).getByRole("button", { name: "渲染", exact: true });
  assert.equal(await render.isDisabled(), true);
  await page.screenshot({ path: join(process.env.ZOLVEX_SHOTS ?? files, "timeline-refused.png") });
  assert.equal((await timelineTasks()).length, before);
  await page.close();
});

test("speech of a clip becomes subtitle clips at the transcription's times", async () => {
  const m = await ensureMedia();
  // The clip shows its medium from 0.25 s, placed at 2 s on the timeline.
  const clipList = [mediaClip("talk", "video", m.videos[0], 2000, 2750, { nodeId: "t1", sourceStartMs: 250, sourceDurationMs: 3000 })];
  await createCanvas("speech1", [mediaNode("t1", "video", m.videos[0], 0)], { timeline: timelineOf(clipList) });
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openTimeline(page, "speech1");
  await panel.locator('[data-clip="talk"]').click();
  const seenBefore = whisperSeen.length;
  await panel.getByRole("group", { name: "字幕转写" }).getByRole("button", { name: "转写字幕" }).click();
  const transcribing = panel.getByRole("group", { name: "字幕转写" });
  await transcribing.getByText("字幕已加入字幕轨").waitFor({ timeout: 60000 });
  await page.screenshot({ path: join(process.env.ZOLVEX_SHOTS ?? files, "timeline-transcribed.png") });
  const cues = await panel.locator(".zx-tl-subtitle").evaluateAll((els) =>
    els.map((e) => [Number(e.dataset.start), Number(e.dataset.duration), e.textContent]).sort((a, b) => a[0] - b[0]),
  );
  // 0.5 s of the medium is 0.25 s into the clip.
  assert.deepEqual(cues, [
    [2250, 750, "你好"],
    [3500, 750, "再见"],
  ]);
  assert.equal(whisperSeen.length, seenBefore + 1);
  assert.equal(whisperSeen.at(-1).url, "/inference");
  // Stored once the page's save of them has landed, however long that takes.
  const storedCues = async () => JSON.stringify(
    (await storedTimeline("speech1")).timeline.clips.filter((c) => c.kind === "subtitle").map((c) => [c.startMs, c.durationMs, c.text]).sort((a, b) => a[0] - b[0]),
  );
  const want = JSON.stringify([[2250, 750, "你好"], [3500, 750, "再见"]]);
  assert.equal(await until(storedCues, want), want);
  await page.close();
});

test("a reload keeps the timeline and a stale tab's save is refused with the user's timeline kept", async () => {
  const m = await ensureMedia();
  await createCanvas("tabs1", [mediaNode("s1", "video", m.videos[0], 0)], {
    timeline: timelineOf([mediaClip("one", "video", m.videos[0], 0, 3000, { nodeId: "s1" })]),
  });
  const a = await newPage(shared.browser, shared.harness);
  const b = await newPage(shared.browser, shared.harness);
  // B hears nothing of A's saves: its next save is made at the revision
  // it read.
  await b.route("**/events", (route) => route.abort());
  const pa = await openTimeline(a, "tabs1");
  const pb = await openTimeline(b, "tabs1");
  await pb.locator('[data-clip="one"]').waitFor();

  await pa.getByRole("button", { name: "添加字幕" }).click();
  await a.getByTestId("revision").getByText("版本 2").waitFor();
  // Undo takes the subtitle away again, and a save stores that (the
  // user's, or the one after a pause, whichever comes first). The pause's
  // save is held on its way until the board has been seen unsaved, which
  // a slow machine could otherwise look for only after it landed.
  const undoSave = await holdSaves(a, "tabs1");
  await a.locator(".zx-tl-body").click({ position: { x: 5, y: 5 } });
  await a.keyboard.press("Control+z");
  await a.waitForFunction(() => document.querySelectorAll(".zx-tl-subtitle").length === 0);
  await a.getByTestId("unsaved").waitFor();
  undoSave.release();
  await a.getByRole("button", { name: "保存", exact: true }).click();
  await a.getByTestId("revision").getByText("版本 3").waitFor();
  // Redone, it is unsaved again, and stored again.
  const redoSave = await holdSaves(a, "tabs1");
  await a.keyboard.press("Control+y");
  await a.waitForFunction(() => document.querySelectorAll(".zx-tl-subtitle").length === 1);
  await a.getByTestId("unsaved").waitFor();
  redoSave.release();
  await a.getByRole("button", { name: "保存", exact: true }).click();
  await a.getByTestId("revision").getByText("版本 4").waitFor();
  assert.equal((await storedTimeline("tabs1")).timeline.clips.filter((c) => c.kind === "subtitle").length, 1);
  await a.reload();
  await a.getByRole("button", { name: "时间线", exact: true }).click();
  await a.locator(".zx-tl-subtitle").waitFor();
  assert.equal(await a.getByTestId("timeline-clip").count(), 2);

  // B trims its clip: A's newer timeline changed the same clips, so the
  // save is refused in the page's words, and B's timeline stays.
  const end = pb.locator('[data-clip="one"] [data-gesture="end"]');
  await dragBy(b, end, -40);
  const alert = b.getByRole("alert").filter({ hasText: "画布已有新版本，改动了你也修改过的内容" });
  await alert.waitFor();
  assert.equal(await pb.locator('[data-clip="one"]').getAttribute("data-duration"), "2000");
  const stored = await storedTimeline("tabs1");
  assert.equal(stored.revision, 4);
  assert.equal(stored.timeline.clips.find((c) => c.id === "one").durationMs, 3000);

  // The newer version comes in; B's timeline is offered beside it and
  // comes back whole.
  await alert.getByRole("button", { name: "加载最新版本" }).click();
  await b.getByTestId("revision").getByText("版本 4").waitFor();
  await pb.locator(".zx-tl-subtitle").waitFor();
  await b.getByRole("status", { name: "草稿" }).getByRole("button", { name: "恢复我的草稿" }).click();
  assert.equal(await pb.locator('[data-clip="one"]').getAttribute("data-duration"), "2000");
  await b.getByRole("button", { name: "保存", exact: true }).click();
  await b.getByTestId("revision").getByText("版本 5").waitFor();
  assert.equal((await storedTimeline("tabs1")).timeline.clips.find((c) => c.id === "one").durationMs, 2000);
  await a.close();
  await b.close();
});

// The ffmpeg processes under the harness's program.
function ffmpegUnder(dataDir) {
  const rows = execFileSync("ps", ["-eo", "pid=,ppid=,comm=,args="]).toString().trim().split("\n").map((l) => {
    const [pid, ppid, comm, ...args] = l.trim().split(/\s+/);
    return { pid, ppid, comm, args: args.join(" ") };
  });
  const root = rows.find((r) => r.args.includes(dataDir) && r.args.includes("--harness-runtime"));
  if (!root) return [];
  const mine = new Set([root.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const r of rows) {
      if (mine.has(r.ppid) && !mine.has(r.pid)) {
        mine.add(r.pid);
        grew = true;
      }
    }
  }
  return rows.filter((r) => mine.has(r.pid) && r.comm === "ffmpeg");
}

test("a render cancelled from the panel ends cancelled, with no film in the library and no ffmpeg left", async () => {
  const still = (await ensureMedia()).still;
  // Ten minutes of a still picture at full size: long enough to cancel.
  await createCanvas("cancel1", [mediaNode("p1", "image", still, 0)], {
    timeline: { ...timelineOf([mediaClip("long", "image", still, 0, 600000, { nodeId: "p1" })]), output: { width: 1920, height: 1080, fps: 60, sampleRate: 48000, burnSubtitles: false } },
  });
  const resourcesBefore = (await shared.harness.api("GET", "/resources")).body.data;
  const assetsBefore = (await shared.harness.api("GET", "/assets?page=1")).body.data.assets.length;
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openTimeline(page, "cancel1");
  await panel.getByTestId("plan-summary").getByText("时长 600.0 秒").waitFor();
  const box = panel.getByRole("group", { name: "渲染输出" });
  await box.getByRole("button", { name: "渲染", exact: true }).click();
  await box.locator('[data-testid="render-status"][data-status="running"]').waitFor({ timeout: 60000 });
  // The queue shows the render with its progress; the timeline, opened
  // again, the render it left running.
  await openPanel(page, "任务队列");
  await page.getByRole("region", { name: "任务队列" }).locator('.zx-task[data-status="running"]').waitFor();
  await openPanel(page, "时间线");
  await box.locator('[data-testid="render-status"][data-status="running"]').waitFor({ timeout: 60000 });
  for (const end = Date.now() + 30000; ffmpegUnder(shared.harness.dataDir).length === 0 && Date.now() < end; ) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(ffmpegUnder(shared.harness.dataDir).length > 0, "the render runs ffmpeg");
  await box.getByRole("button", { name: "取消渲染" }).click();
  await box.locator('[data-testid="render-status"][data-status="cancelled"]').waitFor({ timeout: 30000 });
  for (const end = Date.now() + 15000; ffmpegUnder(shared.harness.dataDir).length > 0 && Date.now() < end; ) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(ffmpegUnder(shared.harness.dataDir), []);
  await page.waitForTimeout(1000);
  assert.equal((await shared.harness.api("GET", "/assets?page=1")).body.data.assets.length, assetsBefore);
  assert.deepEqual((await shared.harness.api("GET", "/resources")).body.data, resourcesBefore);
  const [task] = (await timelineTasks()).filter((t) => t.projectId === "cancel1");
  assert.equal(task.status, "cancelled");
  await page.close();
});

test("split, removal, a hidden or muted track and a library medium dropped on the track change the plan", async () => {
  const m = await ensureMedia();
  const seekTo = async (page, panel, sec) => {
    const rb = await panel.getByTestId("timeline-ruler").boundingBox();
    await page.mouse.click(rb.x + sec * 40, rb.y + rb.height / 2);
  };
  const track = (panel, label) => panel.getByRole("group", { name: `轨道 ${label}` });
  const cases = [
    {
      name: "split",
      act: async (page, panel) => {
        await panel.locator('[data-clip="v1"]').click();
        await seekTo(page, panel, 1.5);
        await panel.getByRole("button", { name: "在播放头分割" }).click();
      },
      summary: "3 段画面，0 段黑场",
      check: (tl) => {
        const v = tl.clips.filter((c) => c.kind === "video").sort((a, b) => a.startMs - b.startMs);
        assert.deepEqual(v.map((c) => [c.startMs, c.durationMs, c.sourceStartMs]), [[0, 1500, 0], [1500, 1500, 1500], [3000, 3000, 0]]);
      },
    },
    {
      name: "remove",
      act: async (page, panel) => {
        await panel.locator('[data-clip="v2"]').click();
        await panel.getByRole("button", { name: "删除片段" }).click();
      },
      summary: "1 段画面，1 段黑场",
      check: (tl) => assert.deepEqual(tl.clips.map((c) => c.id).sort(), ["music", "v1"]),
    },
    {
      name: "hide",
      act: async (page, panel) => track(panel, "视频").getByLabel("隐藏").check(),
      summary: "0 段画面，1 段黑场，1 段音频",
      check: (tl) => assert.equal(tl.tracks.find((t) => t.id === "video-1").visible, false),
    },
    {
      name: "mute",
      act: async (page, panel) => {
        await track(panel, "音频").getByLabel("静音").check();
        await panel.locator('[data-testid="plan-audio"].muted').waitFor();
      },
      summary: "2 段画面，0 段黑场，1 段音频",
      check: (tl) => assert.equal(tl.tracks.find((t) => t.id === "audio-1").muted, true),
    },
    {
      name: "drop",
      act: async (page, panel) => {
        await panel.getByRole("button", { name: "从素材库加入" }).click();
        const item = panel.getByRole("listitem").filter({ hasText: "shot3.mp4" });
        const lane = track(panel, "视频").locator(".zx-tl-lane");
        await item.dragTo(lane, { targetPosition: { x: 7 * 40, y: 10 } });
      },
      summary: "3 段画面，1 段黑场",
      check: (tl) => {
        const added = tl.clips.find((c) => !["v1", "v2", "music"].includes(c.id));
        assert.equal(added.startMs, 7000);
        assert.equal(added.durationMs, 3000);
        assert.equal(added.directMedia.storageKey, `resource:${m.videos[2].resourceId}`);
      },
    },
  ];
  // A storyboard whose shots are numbered against the board's order: its
  // videos come in shot order, a shot without video brings its picture.
  cases.push({
    name: "storyboard",
    extraNodes: [
      {
        id: "script1", type: "script", title: "分镜", position: { x: 950, y: 40 }, width: 220, height: 160,
        metadata: { storyboard: { rows: [
          { id: "r2", shotNumber: 2, videoNodeId: "n1" },
          { id: "r1", shotNumber: 1, videoNodeId: "n2" },
          { id: "r3", shotNumber: 3, imageNodeId: "pic" },
        ] } },
      },
      { ...mediaNode("pic", "image", m.still, 300), position: { x: 300, y: 220 } },
    ],
    act: async (page) => {
      await selectNodes(page, ["script1"]);
      const panel = page.getByRole("region", { name: "时间线" });
      await panel.getByRole("button", { name: "加入所选节点" }).click();
    },
    summary: "5 段画面，0 段黑场",
    check: (tl) => {
      const added = tl.clips.filter((c) => !["v1", "v2", "music"].includes(c.id)).sort((a, b) => a.startMs - b.startMs);
      assert.deepEqual(added.map((c) => [c.nodeId, c.kind, c.startMs]), [["n2", "video", 6000], ["n1", "video", 9000], ["pic", "image", 12000]]);
    },
  });
  const page = await newPage(shared.browser, shared.harness);
  for (const c of cases) {
    const id = `edit-${c.name}`;
    await createCanvas(id, [mediaNode("n1", "video", m.videos[0], 0), mediaNode("n2", "video", m.videos[1], 300), mediaNode("nm", "audio", m.music, 600), ...(c.extraNodes ?? [])], {
      timeline: timelineOf([
        mediaClip("v1", "video", m.videos[0], 0, 3000, { nodeId: "n1" }),
        mediaClip("v2", "video", m.videos[1], 3000, 3000, { nodeId: "n2" }),
        { ...mediaClip("music", "audio", m.music, 0, 6000, { nodeId: "nm" }), trackId: "audio-1" },
      ]),
    });
    const panel = await openTimeline(page, id);
    await panel.getByTestId("plan-summary").getByText("2 段画面，0 段黑场").waitFor();
    await c.act(page, panel);
    await panel.getByTestId("plan-summary").getByText(c.summary).waitFor();
    await page.getByTestId("revision").getByText("版本 2").waitFor();
    c.check((await storedTimeline(id)).timeline);
  }
  await page.close();
});

test("a transcription that fails says so in the program's own words", async () => {
  const m = await ensureMedia();
  const clipList = [mediaClip("words", "video", m.videos[0], 0, 2000, { nodeId: "w1" })];
  await createCanvas("speech2", [mediaNode("w1", "video", m.videos[0], 0)], { timeline: timelineOf(clipList) });
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openTimeline(page, "speech2");
  await panel.locator('[data-clip="words"]').click();
  const group = panel.getByRole("group", { name: "字幕转写" });
  try {
    const cases = [
      ["hang up", (t) => t === "无法连接转写服务，请检查连接后重试"],
      ["garbage", (t) => t.startsWith("转写结果解析失败: ")],
    ];
    for (const [answer, said] of cases) {
      whisperAnswer = answer;
      await group.getByRole("button", { name: "转写字幕" }).click();
      const alert = group.getByRole("alert");
      await alert.waitFor({ timeout: 60000 });
      assert.equal(await until(async () => said(await alert.textContent()), true), true, `${answer}: ${await alert.textContent()}`);
    }
  } finally {
    whisperAnswer = "cues";
  }
  // A medium ffmpeg cannot read is said with ffmpeg's own output.
  const form = new FormData();
  form.append("file", new Blob([Buffer.alloc(4096, 7)], { type: "audio/wav" }), "noise.wav");
  const up = await fetch(shared.harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: shared.harness.token }, body: form });
  const resource = (await up.json()).data.resource;
  const made = await shared.harness.api("POST", "/timeline/transcriptions", { resourceId: resource.id, clientOperationId: "fedcba9876543210fedcba9876543210" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const read = async () => (await shared.harness.api("GET", `/tasks/${made.body.data.id}`)).body.data;
  assert.equal(await until(async () => (await read()).status, "failed"), "failed");
  assert.match((await read()).error, /^音频预处理失败（ffmpeg）: /);
  await page.close();
});

test("without a transcription server or a signed-in account the page says what to set before anything is sent", async () => {
  await ensureMedia();
  const bare = await startHarness(() => ({ env: { ZADAVU_WHISPER_BASE_URL: "" } }));
  const browser = await launchBrowser();
  try {
    const form = new FormData();
    form.append("file", new Blob([readFileSync(join(files, "shot1.mp4"))], { type: "video/mp4" }), "shot1.mp4");
    const up = await fetch(bare.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: bare.token }, body: form });
    const resource = (await up.json()).data.resource;
    const medium = { resourceId: resource.id, assetId: "a1" };
    const saved = await bare.api("PUT", "/assets/a1", {
      asset: { id: "a1", folderId: "", kind: "video", title: "shot1.mp4", coverUrl: "", tags: [], data: { storageKey: `resource:${resource.id}`, width: 160, height: 90, bytes: resource.size, mimeType: "video/mp4" } },
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    const made = await bare.api("PUT", "/zadavu-projects/quiet1", {
      project: {
        id: "quiet1", revision: 0, title: "quiet1", connections: [],
        nodes: [mediaNode("q1", "video", medium, 0)],
        timeline: timelineOf([mediaClip("q", "video", medium, 0, 3000, { nodeId: "q1" })]),
      },
    });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const page = await newPage(browser, bare);
    await page.goto(bare.url + "/canvas/quiet1");
    await page.getByRole("button", { name: "时间线", exact: true }).click();
    const panel = page.getByRole("region", { name: "时间线" });
    await panel.locator('[data-clip="q"]').click();
    const group = panel.getByRole("group", { name: "字幕转写" });
    await group.getByText("未配置转写服务：请登录 Zolvex 使用云端转写，或设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp 服务").waitFor();
    assert.equal(await group.getByRole("button", { name: "转写字幕" }).isDisabled(), true);
    assert.equal(await panel.locator(".zx-tl-subtitle").count(), 0);
    const listed = await bare.api("GET", "/tasks?pageSize=50");
    const rows = Array.isArray(listed.body.data) ? listed.body.data : listed.body.data.tasks ?? listed.body.data.items ?? [];
    assert.equal(rows.filter((t) => t.type === "timeline_transcription").length, 0);
  } finally {
    await browser.close();
    await bare.stop();
  }
});

const darkPage = (browser, harness) => newPage(browser, harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
const shots = (name) => join(process.env.ZOLVEX_SHOTS ?? files, name);
const laneOf = (panel, clipId) => panel.locator(`[data-clip="${clipId}"]`).evaluate((e) => e.closest("[data-track]").dataset.track);

test("dialogue and music on two audio tracks are heard together in the preview and in the film; a clip changes track in one save with undo", async () => {
  const m = await ensureMedia();
  await createCanvas("mix1", [mediaNode("pic", "video", m.videos[0], 0), mediaNode("talk", "audio", m.line, 300), mediaNode("score", "audio", m.music, 600)], {
    timeline: {
      ...timelineOf([
        mediaClip("pic", "video", m.videos[0], 0, 3000, { nodeId: "pic" }),
        mediaClip("line", "audio", m.line, 500, 2000, { nodeId: "talk" }),
        mediaClip("music", "audio", m.music, 0, 3000, { nodeId: "score", volume: 0.5, sourceDurationMs: 8000 }),
      ]),
      output: { width: 160, height: 90, fps: 25, sampleRate: 44100, burnSubtitles: false },
    },
  });
  const page = await darkPage(shared.browser, shared.harness);
  const panel = await openTimeline(page, "mix1");
  await panel.getByTestId("plan-summary").getByText("1 段画面，0 段黑场，2 段音频").waitFor();

  // A second audio track, then the music dragged down onto it: one save each.
  const added = await savesDuring(page, "mix1", () => panel.getByLabel("添加轨道").selectOption("audio"));
  assert.equal(added, 1);
  const second = panel.getByRole("group", { name: "轨道 音频 2" });
  await second.waitFor();
  const music = panel.locator('[data-clip="music"]');
  const from = await music.boundingBox();
  const to = await second.locator(".zx-tl-lane").boundingBox();
  const moved = await savesDuring(page, "mix1", async () => {
    await page.mouse.move(from.x + 8, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 8, to.y + to.height / 2, { steps: 8 });
    await page.mouse.up();
  });
  assert.equal(moved, 1);
  assert.equal(await laneOf(panel, "music"), "audio-2");
  let stored = (await storedTimeline("mix1")).timeline;
  assert.deepEqual(stored.clips.map((c) => [c.id, c.trackId, c.startMs]), [["pic", "video-1", 0], ["line", "audio-1", 500], ["music", "audio-2", 0]]);
  assert.deepEqual(stored.tracks.map((t) => t.id), ["video-1", "audio-1", "audio-2", "subtitle-1"]);
  // One step back puts it on its first track, one forward again.
  await page.locator(".zx-tl-body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Control+z");
  await page.waitForFunction(() => document.querySelector('[data-clip="music"]')?.closest("[data-track]")?.dataset.track === "audio-1");
  await page.keyboard.press("Control+y");
  await page.waitForFunction(() => document.querySelector('[data-clip="music"]')?.closest("[data-track]")?.dataset.track === "audio-2");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  assert.equal(await until(async () => (await storedTimeline("mix1")).timeline.clips.find((c) => c.id === "music").trackId, "audio-2"), "audio-2");

  // A second video layer goes above the first; the picture moved up onto
  // it is still the film's picture and the preview's.
  await panel.getByLabel("添加轨道").selectOption("video");
  const layer = panel.getByRole("group", { name: "轨道 视频 2" });
  await layer.waitFor();
  assert.deepEqual(await panel.locator("[data-track]").evaluateAll((els) => els.map((e) => e.dataset.track)), ["video-2", "video-1", "audio-1", "audio-2", "subtitle-1"]);
  const pic = await panel.locator('[data-clip="pic"]').boundingBox();
  const up = await layer.locator(".zx-tl-lane").boundingBox();
  await page.mouse.move(pic.x + pic.width / 2, pic.y + pic.height / 2);
  await page.mouse.down();
  await page.mouse.move(pic.x + pic.width / 2, up.y + up.height / 2, { steps: 8 });
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('[data-clip="pic"]')?.closest("[data-track]")?.dataset.track === "video-2");
  await panel.getByTestId("plan-summary").getByText("1 段画面，0 段黑场，2 段音频").waitFor();
  assert.equal(await until(async () => (await storedTimeline("mix1")).timeline.clips.find((c) => c.id === "pic").trackId, "video-2"), "video-2");

  // Played from 0.6 s both sound at once, each at its own volume, and the
  // mix hears them both.
  const rb = await panel.getByTestId("timeline-ruler").boundingBox();
  await page.mouse.click(rb.x + 0.6 * 40, rb.y + rb.height / 2);
  await panel.getByRole("button", { name: "播放", exact: true }).click();
  const heard = await page.waitForFunction(() => {
    const at = (id) => document.querySelector(`[data-testid="timeline-preview"] audio[data-voice="${id}"]`);
    const line = at("line");
    const music = at("music");
    const playing = (a, want) => a && !a.paused && a.currentTime > want && Number(a.dataset.level) > 0.002;
    if (!playing(line, 0.3) || !playing(music, 0.9)) return null;
    return { line: Number(line.dataset.gain), music: Number(music.dataset.gain), sound: document.querySelector('[data-testid="timeline-preview"]').dataset.sound };
  }, undefined, { timeout: 15000 });
  const mix = await heard.jsonValue();
  assert.deepEqual([mix.line, mix.music], [1, 0.5]);
  assert.equal(await panel.getByTestId("timeline-preview").getAttribute("data-shown"), "pic");
  assert.deepEqual(mix.sound.split(" ").sort(), ["line", "music"]);
  await page.screenshot({ path: shots("timeline-two-audio-tracks.png") });
  await panel.getByRole("button", { name: "暂停" }).click();

  // The film's sound holds both: the line at 880 Hz while it speaks, the
  // music at 330 Hz throughout.
  const film = await fetchFile(await renderFilm(page, panel), "mix.mp4");
  assert.ok(probe(film).streams.some((st) => st.codec_type === "audio"));
  const levels = {
    lineIn: bandLevel(film, 0.8, 1.4, 880),
    musicIn: bandLevel(film, 0.8, 1.4, 330),
    lineAfter: bandLevel(film, 2.6, 0.3, 880),
    musicAfter: bandLevel(film, 2.6, 0.3, 330),
  };
  // After the line its band falls far (what is left is the shot's own
  // 440 Hz tone and the encoder's noise); the music's stays.
  assert.ok(levels.lineIn > -36 && levels.musicIn > -36, JSON.stringify(levels));
  assert.ok(levels.lineAfter < levels.lineIn - 15 && Math.abs(levels.musicAfter - levels.musicIn) < 3, JSON.stringify(levels));

  // The track removed takes its clip, after asking; a step back restores both.
  page.once("dialog", (d) => d.accept());
  await second.getByRole("button", { name: "删除轨道 音频 2" }).click();
  await panel.getByTestId("plan-summary").getByText("1 段音频").waitFor();
  assert.equal(await panel.getByRole("group", { name: "轨道 音频 2" }).count(), 0);
  assert.equal(await panel.getByRole("button", { name: "删除轨道 音频" }).isDisabled(), true);
  await page.locator(".zx-tl-body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Control+z");
  await panel.locator('[data-clip="music"]').waitFor();
  assert.equal(await laneOf(panel, "music"), "audio-2");
  await page.close();
});

test("a storyboard's six voices start with their shots and a rippled start trim of shot 3 leaves no black", async () => {
  const m = await ensureMedia();
  const nodes = [];
  const connections = [];
  const rows = [];
  for (let i = 1; i <= 6; i++) {
    nodes.push({ ...mediaNode(`clip${i}`, "video", m.videos[(i - 1) % 3], 0), position: { x: 300 + i * 240, y: 40 } });
    nodes.push({ ...mediaNode(`voice${i}`, "audio", m.line, 0), title: `镜头 ${i} · 台词`, position: { x: 300 + i * 240, y: 260 } });
    const row = { id: `r${i}`, shotNumber: i, videoNodeId: `clip${i}` };
    // Three voices named by their row, one by a row edge, two joined to
    // their clip.
    if (i <= 3) row.audioNodeId = `voice${i}`;
    if (i === 4) connections.push({ id: "e4", fromNodeId: "script1", toNodeId: "voice4", relation: "storyboard-output", storyboardRowId: "r4" });
    if (i >= 5) connections.push({ id: `e${i}`, fromNodeId: `voice${i}`, toNodeId: `clip${i}` });
    rows.push(row);
  }
  // Listed out of order: the shots come in shot order.
  rows.reverse();
  nodes.push({ id: "script1", type: "script", title: "分镜", position: { x: 0, y: 40 }, width: 220, height: 160, metadata: { storyboard: { rows } } });
  await createCanvas("voices1", nodes, { connections });
  const page = await darkPage(shared.browser, shared.harness);
  const panel = await openTimeline(page, "voices1");
  await selectNodes(page, ["script1"]);
  await panel.getByRole("button", { name: "加入所选节点" }).click();
  await panel.getByTestId("plan-summary").getByText("6 段画面，0 段黑场，6 段音频").waitFor();
  const placed = async () => {
    const { timeline } = await storedTimeline("voices1");
    return Object.fromEntries(timeline.clips.map((c) => [c.nodeId, [c.trackId, c.startMs, c.durationMs]]));
  };
  let at = await until(async () => Object.keys(await placed()).length, 12) && (await placed());
  for (let i = 1; i <= 6; i++) {
    assert.deepEqual(at[`clip${i}`], ["video-1", (i - 1) * 3000, 3000], `clip${i}`);
    assert.deepEqual(at[`voice${i}`], ["audio-1", (i - 1) * 3000, 2000], `voice${i}`);
  }
  await page.screenshot({ path: shots("timeline-voices.png") });

  // Shot 3 loses its first second with ripple: shots 4-6 close up behind it
  // with their voices, drawn so while the pointer is down, in one save, and
  // the plan has no black.
  await panel.getByLabel("波纹裁剪").check();
  const facts = await clipFacts(panel);
  const clipId = facts.find((f) => f.start === 6000 && f.kind.includes("zx-tl-video")).id;
  const voice4 = facts.find((f) => f.start === 9000 && f.kind.includes("zx-tl-audio")).id;
  const trims = await savesDuring(page, "voices1", async () => {
    const b = await panel.locator(`[data-clip="${clipId}"] [data-gesture="start"]`).boundingBox();
    const from = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 20, from.y, { steps: 6 });
    await page.mouse.move(from.x + 40, from.y, { steps: 6 });
    await page.waitForFunction((id) => document.querySelector(`[data-clip="${id}"]`)?.dataset.start === "8000", voice4);
    await page.screenshot({ path: shots("timeline-ripple-drag.png") });
    await page.mouse.up();
  });
  assert.equal(trims, 1);
  await panel.getByTestId("plan-summary").getByText("6 段画面，0 段黑场，6 段音频，0 条字幕，时长 17.0 秒").waitFor();
  assert.equal(await panel.locator('[data-testid="plan-segment"][data-kind="gap"]').count(), 0);
  at = await placed();
  assert.deepEqual([at.clip2[1], at.clip3[1], at.clip3[2], at.clip4[1], at.clip5[1], at.clip6[1]], [3000, 6000, 2000, 8000, 11000, 14000]);
  // Every voice still starts with its shot; the plan mixes them there.
  for (let i = 1; i <= 6; i++) assert.equal(at[`voice${i}`][1], at[`clip${i}`][1], `voice${i} with its shot`);
  const mix = await panel.getByTestId("plan-audio").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().left));
  const pictures = await panel.locator('[data-testid="plan-segment"]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().left));
  assert.deepEqual(mix.map(Math.round).sort((a, b) => a - b), pictures.map(Math.round).sort((a, b) => a - b));
  const { timeline } = await storedTimeline("voices1");
  assert.equal(timeline.clips.find((c) => c.nodeId === "clip3").sourceStartMs, 1000);
  await page.screenshot({ path: shots("timeline-ripple.png") });
  await page.close();
});

// A storyboard's lines offered as cues when its shots join the timeline:
// one cue a line within the row's voice, else across its shot, burnt into
// the film.
test("a storyboard's lines become subtitles timed to their voices and burnt into the film", async () => {
  const m = await ensureMedia();
  const nodes = [];
  const connections = [];
  const lines = ["林夏：你来了。\n周野：雨停了。", "走吧。", ""];
  const rows = lines.map((dialogue, i) => ({ id: `r${i + 1}`, shotNumber: i + 1, videoNodeId: `clip${i + 1}`, dialogue }));
  for (let i = 1; i <= 3; i++) nodes.push({ ...mediaNode(`clip${i}`, "video", m.videos[0], 0), position: { x: 300 + i * 240, y: 40 } });
  // Shot 1's voice (2 s) joined from its row's port; shot 2 has none.
  nodes.push({ ...mediaNode("voice1", "audio", m.line, 0), title: "镜头 1 · 台词", position: { x: 540, y: 260 } });
  connections.push({ id: "j1", fromNodeId: "script1", toNodeId: "voice1", fromHandleId: "row:r1", toHandleId: "in", relation: "storyboard-output", storyboardRowId: "r1" });
  nodes.push({ id: "script1", type: "script", title: "分镜", position: { x: 0, y: 40 }, width: 220, height: 160, metadata: { storyboard: { rows } } });
  await createCanvas("lines1", nodes, { connections });
  const page = await darkPage(shared.browser, shared.harness);
  const panel = await openTimeline(page, "lines1");
  await selectNodes(page, ["script1"]);
  const offer = panel.getByLabel("台词加为字幕");
  assert.equal(await offer.isChecked(), true);
  await panel.getByRole("button", { name: "加入所选节点" }).click();
  await panel.getByTestId("plan-summary").getByText("3 段画面，0 段黑场，1 段音频，3 条字幕").waitFor();
  const { timeline } = await storedTimeline("lines1");
  const voice = timeline.clips.find((c) => c.nodeId === "voice1");
  const cues = timeline.clips.filter((c) => c.kind === "subtitle").map((c) => [c.text, c.startMs, c.durationMs]);
  assert.deepEqual(cues, [["林夏：你来了。", 0, 1000], ["周野：雨停了。", 1000, 1000], ["走吧。", 3000, 3000]]);
  for (const [, start, length] of cues.slice(0, 2)) assert.ok(start >= voice.startMs && start + length <= voice.startMs + voice.durationMs);
  // The voice and the cues keep their shot in the stored timeline.
  assert.deepEqual([voice, ...timeline.clips.filter((c) => c.kind === "subtitle")].map((c) => c.shotNodeId), ["clip1", "clip1", "clip1", "clip2"]);
  await page.screenshot({ path: shots("timeline-lines.png") });

  // The plan the render takes carries them as its SRT.
  const planned = await shared.harness.api("POST", "/timeline/render-plan", { timeline });
  assert.equal(planned.status, 200, JSON.stringify(planned.body));
  const plan = planned.body.data.plan ?? planned.body.data;
  assert.equal(
    plan.subtitleSrt,
    "1\n00:00:00,000 --> 00:00:01,000\n林夏：你来了。\n\n2\n00:00:01,000 --> 00:00:02,000\n周野：雨停了。\n\n3\n00:00:03,000 --> 00:00:06,000\n走吧。\n\n",
  );
  const output = panel.getByRole("group", { name: "渲染输出" });
  assert.equal(await output.getByLabel("烧录字幕").isChecked(), true);
  await setField(output, "宽", 320);
  await setField(output, "高", 180);
  await panel.getByTestId("plan-summary").getByText("时长 9.0 秒").waitFor();
  const film = await fetchFile(await renderFilm(page, panel), "lines.mp4");
  assert.ok(Math.abs(Number(probe(film).format.duration) - 9) < 0.1);
  // The same shot with a line and without: the text is drawn in the
  // bottom band only.
  const inBand = meanDifference(band(film, 1.5, true), band(film, 7.5, true));
  const above = meanDifference(band(film, 1.5, false), band(film, 7.5, false));
  assert.ok(inBand > 0.3 && inBand > 5 * above, `subtitle band ${inBand}, top band ${above}`);
  await page.screenshot({ path: shots("timeline-lines-rendered.png") });

  // Asked not to, the shots come without their lines.
  const cleared = await shared.harness.api("GET", "/zadavu-projects/lines1");
  const put = await shared.harness.api("PUT", "/zadavu-projects/lines1", { project: { ...cleared.body.data.project, timeline: undefined } });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await panel.getByTestId("plan-summary").getByText("从画布选中").waitFor();
  await selectNodes(page, ["script1"]);
  await offer.uncheck();
  await panel.getByRole("button", { name: "加入所选节点" }).click();
  await panel.getByTestId("plan-summary").getByText("3 段画面，0 段黑场，1 段音频，0 条字幕").waitFor();
  await page.close();
});

async function startFakeManaged() {
  const program = process.env.ZOLVEX_FAKE_MANAGED;
  if (!program) throw new Error("ZOLVEX_FAKE_MANAGED must name the fake managed service");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`fake managed service exited with ${code}`)));
  });
  return { child, origin: JSON.parse(line).origin };
}

// A harness of its own with one uploaded clip on a canvas's timeline.
async function clipOnOwnHarness(h, canvasId, startMs) {
  const form = new FormData();
  form.append("file", new Blob([readFileSync(join(files, "shot1.mp4"))], { type: "video/mp4" }), "shot1.mp4");
  const up = await fetch(h.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: h.token }, body: form });
  const resource = (await up.json()).data.resource;
  const medium = { resourceId: resource.id, assetId: "a1" };
  const saved = await h.api("PUT", "/assets/a1", {
    asset: { id: "a1", folderId: "", kind: "video", title: "shot1.mp4", coverUrl: "", tags: [], data: { storageKey: `resource:${resource.id}`, width: 160, height: 90, bytes: resource.size, mimeType: "video/mp4" } },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const made = await h.api("PUT", `/zadavu-projects/${canvasId}`, {
    project: {
      id: canvasId, revision: 0, title: canvasId, connections: [],
      nodes: [mediaNode("q1", "video", medium, 0)],
      timeline: timelineOf([mediaClip("q", "video", medium, startMs, 3000, { nodeId: "q1" })]),
    },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
}

test("signed in without a server of one's own, a clip is transcribed on the account's cloud model, named with its price", async () => {
  await ensureMedia();
  const fake = await startFakeManaged();
  const cloud = await startHarness(() => ({ env: { ZADAVU_WHISPER_BASE_URL: "", ZOLVEX_ENTERPRISE_TEST_ORIGIN: fake.origin } }));
  const browser = await launchBrowser();
  try {
    const started = await cloud.api("POST", "/zolvex/connection/start");
    assert.equal(started.status, 200, JSON.stringify(started.body));
    assert.equal((await fetch(`${fake.origin}/desktop-auth/confirm?code=WXYZ-1234`, { method: "POST" })).status, 200);
    assert.equal(await until(async () => (await cloud.api("GET", "/zolvex/connection")).body.data?.state, "connected"), "connected");
    await clipOnOwnHarness(cloud, "cloud1", 1000);
    const page = await darkPage(browser, cloud);
    await page.goto(cloud.url + "/canvas/cloud1");
    await page.getByRole("button", { name: "时间线", exact: true }).click();
    const panel = page.getByRole("region", { name: "时间线" });
    await panel.locator('[data-clip="q"]').click();
    const group = panel.getByRole("group", { name: "字幕转写" });
    // Before anything is sent the panel names the model and its price.
    await group.getByText("将使用 Zolvex 云端转写：Zolvex 语音转写").waitFor();
    await group.getByTestId("transcribe-price").getByText("预计 ¥0.06（¥0.06/次 × 1 次）").waitFor();
    const seen = async () => (await (await fetch(`${fake.origin}/__control/requests?route=${encodeURIComponent("POST /v1/audio/transcriptions")}`)).json());
    assert.equal((await seen()).length, 0);
    await group.scrollIntoViewIfNeeded();
    await page.screenshot({ path: shots("timeline-cloud-transcription.png") });
    await group.getByRole("button", { name: "转写字幕" }).click();
    await group.getByText("字幕已加入字幕轨").waitFor({ timeout: 60000 });
    // The service's first cue (0-12.5 s of the medium) within the clip's
    // 3 s, at the clip's place; its second starts after the clip ends.
    const cues = await panel.locator(".zx-tl-subtitle").evaluateAll((els) => els.map((e) => [Number(e.dataset.start), Number(e.dataset.duration), e.textContent]));
    assert.deepEqual(cues, [[1000, 3000, "第一句台词"]]);
    const sent = await seen();
    assert.equal(sent.length, 1);
    assert.match(sent[0].body, /zx-whisper-1/);
    assert.equal(await until(async () => (await cloud.api("GET", "/zadavu-projects/cloud1")).body.data.project.timeline.clips.filter((c) => c.kind === "subtitle").length, 1), 1);
    await page.close();
  } finally {
    await browser.close();
    await cloud.stop();
    fake.child.stdin.end();
  }
});
