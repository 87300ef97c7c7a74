// In one headless Chromium against the owned harness: a canvas whose
// timeline holds 200 one-second clips of one uploaded video, the timeline
// panel open; a clip dragged 60 pointer steps along its track, then one
// trimmed at its end as far. For each gesture: the frames the page drew
// while it ran (a requestAnimationFrame recorder in the page), the
// longest and the 95th-percentile gap between them, the renderer's own
// busy time (the DevTools "TaskDuration" metric) per frame, and the
// canvas saves it made (one is the design).
//
//   ZOLVEX_PROGRAM=<desktop program> node frontend_timeline.mjs [clips]
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { kTokenHeader, launchBrowser, newPage, startHarness } from "../frontend/tests/harness.mjs";

const kClips = Number(process.argv[2] ?? 200);
const kSteps = 60;
const kId = "bench-timeline";
const files = mkdtempSync(join(tmpdir(), "zx-bench-timeline-"));
const harness = await startHarness();
const browser = await launchBrowser();
try {
  const clip = join(files, "shot.mp4");
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=2",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip]);
  const form = new FormData();
  form.append("file", new Blob([readFileSync(clip)], { type: "video/mp4" }), "shot.mp4");
  const up = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const resource = (await up.json()).data.resource;
  const asset = await harness.api("PUT", "/assets/shot", {
    asset: { id: "shot", folderId: "", kind: "video", title: "shot.mp4", coverUrl: "", tags: [], data: { storageKey: `resource:${resource.id}`, width: 160, height: 90, bytes: resource.size, mimeType: "video/mp4" } },
  });
  if (asset.status !== 200) throw new Error(JSON.stringify(asset.body));
  const direct = { id: resource.id, assetId: "shot", kind: "video", storageKey: `resource:${resource.id}` };
  const clips = Array.from({ length: kClips }, (_, i) => ({
    id: `c${i}`, kind: "video", nodeId: "n1", trackId: "video-1", startMs: i * 1000, durationMs: 1000,
    sourceStartMs: 0, sourceDurationMs: 2000, volume: 1, fadeInMs: 0, fadeOutMs: 0, text: "", directMedia: direct,
  }));
  const timeline = {
    version: 2, durationMs: kClips * 1000, clips,
    tracks: [{ id: "video-1", kind: "video" }, { id: "audio-1", kind: "audio" }, { id: "subtitle-1", kind: "subtitle" }],
  };
  const nodes = [{ id: "n1", type: "video", title: "镜头", position: { x: 0, y: 0 }, metadata: { storageKey: `resource:${resource.id}`, assetId: "shot" } }];
  const canvas = await harness.api("PUT", `/zadavu-projects/${kId}`, { project: { id: kId, revision: 0, title: "时间线", nodes, connections: [], timeline } });
  if (canvas.status !== 200) throw new Error(JSON.stringify(canvas.body));

  const page = await newPage(browser, harness);
  page.setDefaultTimeout(120000);
  let saves = 0;
  page.on("request", (r) => {
    if (r.method() === "PUT" && r.url().includes(`/api/zadavu-projects/${kId}`)) saves++;
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;

  await page.goto(`${harness.url}/canvas/${kId}`);
  await page.getByTestId("revision").waitFor();
  await page.getByRole("button", { name: "时间线", exact: true }).click();
  await page.getByTestId("plan-summary").getByText(`${kClips} 段画面`).waitFor();
  await page.waitForTimeout(1000);

  const gesture = async (name, selector, dx) => {
    await page.waitForTimeout(800);
    saves = 0;
    const b = await page.locator(selector).boundingBox();
    const from = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    await page.mouse.move(from.x, from.y);
    await page.evaluate(() => {
      window.zxFrames = [];
      window.zxRecording = true;
      const tick = (t) => {
        window.zxFrames.push(t);
        if (window.zxRecording) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const t0 = await busy();
    await page.mouse.down();
    for (let i = 1; i <= kSteps; i++) {
      await page.mouse.move(from.x + (dx * i) / kSteps, from.y);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    }
    await page.mouse.up();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const spent = (await busy()) - t0;
    const frames = await page.evaluate(() => {
      window.zxRecording = false;
      return window.zxFrames;
    });
    await page.waitForTimeout(1500);
    const gaps = frames.slice(1).map((t, i) => t - frames[i]).sort((a, b) => a - b);
    const p95 = gaps[Math.floor(gaps.length * 0.95)] ?? 0;
    const longest = gaps.at(-1) ?? 0;
    console.log(
      `${name} in a ${kClips}-clip timeline, ${kSteps} pointer steps: ${frames.length} frames, gap p95 ${p95.toFixed(1)} ms, longest ${longest.toFixed(1)} ms, main thread ${(spent / frames.length).toFixed(2)} ms a frame, ${saves} save(s)`,
    );
  };
  await gesture("drag", '[data-clip="c3"]', 120);
  await gesture("trim", '[data-clip="c8"] [data-gesture="end"]', -30);
  console.log("target: main thread under 16 ms a frame, one save a gesture");
} finally {
  await browser.close();
  await harness.stop();
  rmSync(files, { recursive: true, force: true });
}
