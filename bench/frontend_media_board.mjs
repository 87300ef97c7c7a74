// In one headless Chromium against the owned harness: a canvas of 200
// video and audio nodes, each holding a stored result (a real 1 s video or
// a 2 s sound, as a generation binds it), opened from the canvas list
// until what the user sees is drawn, beside a bare fetch GET of the same
// document from the same page, from a click as the opens are; and the
// most <video> and <audio> elements the page holds at once while the
// board opens and while the view is moved across the whole board
// (posters until played, so a few at most).
// Each round also says which frame after the click showed the board:
// Chromium gives the page the document's answer only after the first frame
// that follows the click, so a board shown in the second frame is as soon
// as a read begun at the press can be drawn.
//
// The canvas list reads a canvas's document once the pointer has rested on
// its entry for a moment (65 ms), so the board can be drawn in the click's
// own frame. Each round opens the board twice: with the driver's own click,
// whose pointer arrives on the entry and presses it at once (the read then
// begins at the press, as before), and with the pointer resting 150 ms on
// the entry before the click, as a person's does. Both are timed from the
// click, as the clock always times them; the time from the pointer's
// arrival on the entry is given beside each.
//
//   ZOLVEX_PROGRAM=<desktop program> node frontend_media_board.mjs
import { readFileSync } from "node:fs";
import { kTokenHeader, launchBrowser, newPage, startHarness, wav } from "../frontend/tests/harness.mjs";
import { median, timedClick, timedOpenFrom } from "./frontend_clock.mjs";

const kRounds = 5;
const kId = "bench-media-200";
const kMostMedia = 4;
const kRest = 150;

async function stored(harness, bytes, name, type) {
  const form = new FormData();
  form.append("file", new Blob([bytes], { type }), name);
  const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const body = await r.json();
  if (body.code !== 0) throw new Error(JSON.stringify(body));
  return body.data.resource;
}

// 100 video and 100 audio nodes in rows of 20, each bound to its result.
function mediaCanvas(video, audio) {
  const nodes = [];
  for (let i = 0; i < 200; i++) {
    const isVideo = i % 2 === 0;
    const r = isVideo ? video : audio;
    const metadata = {
      content: "",
      prompt: `第 ${i} 镜`,
      composerContent: "",
      status: "success",
      nodeRole: "result",
      resultOrigin: "generated",
      storageKey: `resource:${r.id}`,
      mimeType: r.mimeType,
      bytes: r.size,
      durationMs: isVideo ? 1000 : 2000,
      ...(isVideo ? { naturalWidth: 160, naturalHeight: 90 } : {}),
    };
    nodes.push({
      id: `m${i}`,
      type: isVideo ? "video" : "audio",
      title: isVideo ? "视频" : "音频",
      position: { x: (i % 20) * 800, y: Math.floor(i / 20) * 480 },
      ...(isVideo ? { width: 720, height: 405 } : { width: 340, height: 120 }),
      metadata,
    });
  }
  return { id: kId, title: "音视频画布", nodes, connections: [] };
}

// Counts the media elements of every frame from now on.
async function countMedia(page) {
  await page.evaluate(() => {
    window.zxMost = { video: 0, audio: 0 };
    const frame = () => {
      window.zxMost.video = Math.max(window.zxMost.video, document.querySelectorAll("video").length);
      window.zxMost.audio = Math.max(window.zxMost.audio, document.querySelectorAll("audio").length);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

// From the click on, the time of each frame until the clock has stopped,
// so a round can say which frame after the click showed the board.
async function countFrames(page) {
  await page.evaluate(() => {
    window.zxFrames = [];
    document.addEventListener(
      "click",
      () => {
        const frame = (t) => {
          window.zxFrames.push(t);
          if (window.zxClock?.to == null) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      },
      { capture: true, once: true },
    );
  });
}

// Which frame after the click showed the board, when the first came, and
// when the document's answer was in at the network (before the page got
// its turn to read it), all from the click.
async function openFrames(page, id) {
  return page.evaluate((id) => {
    const from = window.zxClock.from;
    const read = performance
      .getEntriesByType("resource")
      .filter((e) => new URL(e.name).pathname === `/api/zadavu-projects/${id}`)
      .at(-1);
    const frames = window.zxFrames.filter((t) => t <= window.zxClock.to);
    return { shownBy: frames.length, first: frames[0] - from, answered: read ? read.responseEnd - from : NaN };
  }, id);
}

const harness = await startHarness();
const browser = await launchBrowser();
try {
  const video = await stored(harness, readFileSync(new URL("../frontend/public/auth/sample-video.mp4", import.meta.url)), "clip.mp4", "video/mp4");
  const audio = await stored(harness, wav(2), "line.wav", "audio/wav");
  const canvas = mediaCanvas(video, audio);
  const saved = await harness.api("PUT", `/zadavu-projects/${kId}`, { project: { ...canvas, revision: 0 } });
  if (saved.status !== 200) throw new Error(JSON.stringify(saved.body));
  const page = await newPage(browser, harness);
  page.setDefaultTimeout(120000);
  const open = [];
  const frames = [];
  const rested = [];
  const restedFrames = [];
  const bareGet = [];
  const most = { video: 0, audio: 0 };
  const countMost = async () => {
    const seen = await page.evaluate(() => window.zxMost);
    most.video = Math.max(most.video, seen.video);
    most.audio = Math.max(most.audio, seen.audio);
  };
  const counted = async () => {
    await countMedia(page);
    await countFrames(page);
  };
  for (let round = 0; round < kRounds; round++) {
    open.push(await timedOpenFrom(page, harness.url, "音视频画布", canvas, counted));
    frames.push(await openFrames(page, kId));

    // The view moved over every row at reading zoom, a frame or two each.
    const pane = await page.locator(".zx-board .react-flow").boundingBox();
    await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
    for (let step = 0; step < 40; step++) {
      await page.mouse.wheel(step % 10 < 5 ? 1200 : -1200, 240);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    }
    await countMost();

    // From a click, as the opens are.
    bareGet.push(await timedClick(page, async (id) => void (await fetch(`/api/zadavu-projects/${id}`).then((r) => r.json())), kId));

    rested.push(await timedOpenFrom(page, harness.url, "音视频画布", canvas, counted, kRest));
    restedFrames.push(await openFrames(page, kId));
    await countMost();
  }
  const g = median(bareGet);
  const said = (label, opens, frames) => {
    const o = median(opens.map((t) => t.click));
    console.log(
      `editor open of 200 video and audio nodes with results until the view is drawn, ${label}: ${o.toFixed(1)} ms from the click (median of ${kRounds}; ${opens.map((t) => t.click.toFixed(0)).join(" / ")}), ratio ${(o / g).toFixed(1)}x (target at most 3); from the pointer's arrival on the entry ${median(opens.map((t) => t.arrival)).toFixed(1)} ms`,
    );
    console.log(
      `  frame after the click that showed the board: ${frames.map((f) => f.shownBy).join(" / ")}; first frame at ${frames.map((f) => f.first.toFixed(0)).join(" / ")} ms; the document's answer in at the network at ${frames.map((f) => f.answered.toFixed(0)).join(" / ")} ms`,
    );
  };
  console.log(`bare fetch GET of the same document: ${g.toFixed(1)} ms (median of ${kRounds})`);
  said("the driver's click (pressed as the pointer arrives)", open, frames);
  said(`the pointer resting ${kRest} ms on the entry before the click`, rested, restedFrames);
  console.log(`most media elements at once while opening and moving over the board: ${most.video} video, ${most.audio} audio (target at most ${kMostMedia} each)`);
} finally {
  await browser.close();
  await harness.stop();
}
