// In one headless Chromium against the owned harness: a canvas of 1,000
// nodes and 1,000 edges opened from the canvas list until what the user
// sees is drawn (every node in view shown, every edge in view drawn from
// its source handle to its target handle), and saved until the new revision
// shows, beside a bare fetch GET and PUT of the same document from the same
// page, each timed from a click as the open and the save are; "适应视图"
// on a canvas of 5,000 nodes until every node is drawn inside the pane;
// then the gzipped size of the front end bundle.
//
//   ZOLVEX_PROGRAM=<desktop program> ZOLVEX_FRONTEND_DIST=<bundle> node frontend_editor.mjs
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { armClock, clockStopped, median, readClock, timedClick, timedOpen } from "./frontend_clock.mjs";
import { launchBrowser, newPage, startHarness } from "../frontend/tests/harness.mjs";

// Opens and saves are read over more rounds than the fit: the open's own
// spread on a loaded machine is as wide as its figure, so five rounds let
// one slow moment decide the median.
const kRounds = 9;
const kFitRounds = 5;
const kId = "bench-1000";
const kFitId = "bench-fit-5000";
const kFitCount = 5000;

function bigCanvas() {
  const nodes = [];
  const connections = [];
  for (let i = 0; i < 500; i++) {
    const row = Math.floor(i / 25);
    const col = i % 25;
    nodes.push({ id: `t${i}`, type: "text", title: "文本", position: { x: col * 600, y: row * 500 }, width: 340, height: 240, metadata: { content: `第 ${i} 段`, status: "idle", fontSize: 14 } });
    nodes.push({ id: `i${i}`, type: "image", title: "图片", position: { x: col * 600 + 300, y: row * 500 + 250 }, width: 720, height: 405, metadata: { content: "", prompt: "", status: "idle" } });
    connections.push({ id: `e${i}`, fromNodeId: `t${i}`, toNodeId: `i${i}`, fromHandleId: "out", toHandleId: "in" });
    connections.push({ id: `f${i}`, fromNodeId: `i${i}`, toNodeId: `i${(i + 1) % 500}`, fromHandleId: "out", toHandleId: "in" });
  }
  return { id: kId, title: "千节点画布", nodes, connections };
}

// A board of 5,000 nodes in rows of 25, text and image in turn, each text
// joined to the image after it.
function fitCanvas() {
  const nodes = [];
  const connections = [];
  for (let i = 0; i < kFitCount; i++) {
    const at = { x: (i % 25) * 600, y: Math.floor(i / 25) * 500 };
    if (i % 2 === 0) nodes.push({ id: `n${i}`, type: "text", title: "文本", position: at, metadata: { content: `第 ${i} 段`, status: "idle" } });
    else nodes.push({ id: `n${i}`, type: "image", title: "图片", position: at, metadata: { content: "", prompt: "", status: "idle" } });
    if (i % 2 === 1) connections.push({ id: `e${i}`, fromNodeId: `n${i - 1}`, toNodeId: `n${i}`, fromHandleId: "out", toHandleId: "in" });
  }
  return { id: kFitId, title: "五千节点画布", nodes, connections };
}

// True once a fit of `doc` has settled: every node's box (by the size a
// node of its type is drawn with, `sizes`) inside the pane, and drawn there
// on the canvas of the far view, which shows ink at each box's top left
// corner.
function fitShows(doc, sizes) {
  const pane = document.querySelector(".react-flow");
  const viewport = document.querySelector(".react-flow__viewport");
  const layer = document.querySelector("canvas.zx-far-layer");
  if (!pane || !viewport || !layer || layer.width === 0) return false;
  const m = new DOMMatrix(getComputedStyle(viewport).transform);
  const k = m.a;
  const corners = [];
  for (const n of doc.nodes) {
    const size = sizes[n.type];
    const x = m.e + n.position.x * k;
    const y = m.f + n.position.y * k;
    if (x < -1 || y < -1 || x + size.width * k > pane.clientWidth + 1 || y + size.height * k > pane.clientHeight + 1) return false;
    corners.push([x, y]);
  }
  const at = pane.getBoundingClientRect();
  const on = layer.getBoundingClientRect();
  const dpr = layer.width / on.width;
  const ink = layer.getContext("2d").getImageData(0, 0, layer.width, layer.height).data;
  const inked = (x, y) => x >= 0 && y >= 0 && x < layer.width && y < layer.height && ink[(y * layer.width + x) * 4 + 3] > 0;
  for (const [x, y] of corners) {
    const px = Math.floor((x + at.left + pane.clientLeft - on.left) * dpr);
    const py = Math.floor((y + at.top + pane.clientTop - on.top) * dpr);
    let seen = false;
    for (let dy = -1; dy <= 1 && !seen; dy++) for (let dx = -1; dx <= 1 && !seen; dx++) seen = inked(px + dx, py + dy);
    if (!seen) return false;
  }
  return true;
}

function gzippedSize(dir) {
  let total = 0;
  let raw = 0;
  for (const name of readdirSync(dir, { recursive: true })) {
    const path = join(dir, name);
    if (!statSync(path).isFile()) continue;
    const bytes = readFileSync(path);
    raw += bytes.length;
    total += gzipSync(bytes, { level: 9 }).length;
  }
  return { raw, total };
}

const harness = await startHarness();
const browser = await launchBrowser();
try {
  const canvas = bigCanvas();
  const saved = await harness.api("PUT", `/zadavu-projects/${kId}`, { project: { ...canvas, revision: 0 } });
  if (saved.status !== 200) throw new Error(JSON.stringify(saved.body));
  const page = await newPage(browser, harness);
  page.setDefaultTimeout(120000);
  const open = [];
  const save = [];
  const bareGet = [];
  const barePut = [];
  // The page's and the program's first open of this canvas is read apart:
  // every bare GET is taken after an open, so a median holding the cold
  // first open would hold it to warm reads only.
  const cold = await timedOpen(page, harness.url, "千节点画布", canvas);
  for (let round = 0; round < kRounds; round++) {
    open.push(await timedOpen(page, harness.url, "千节点画布", canvas));

    // A save stores the board's edits: one word typed into a node first,
    // the save pressed before the idle save's pause is over.
    const revision = Number((await page.getByTestId("revision").textContent()).replace(/\D/g, ""));
    await page.locator('.react-flow__node[data-id="t0"] textarea').fill(`第 0 段，第 ${round + 1} 轮`);
    await page.getByTestId("unsaved").waitFor();
    await armClock(page, (want) => document.querySelector('[data-testid="revision"]')?.textContent?.trim() === want, `版本 ${revision + 1}`);
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await clockStopped(page);
    save.push(await readClock(page));

    // The bare GET and PUT of the same document, each from a click as
    // the open and the save are.
    bareGet.push(
      await timedClick(
        page,
        async (id) => (await fetch(`/api/zadavu-projects/${id}`).then((r) => r.json())).data.project,
        kId,
      ),
    );
    barePut.push(
      await timedClick(
        page,
        async (id) => {
          const put = await fetch(`/api/zadavu-projects/${id}`, {
            method: "PUT",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ project: window.zxBare }),
          }).then((r) => r.json());
          if (put.code !== 0) throw new Error(put.msg);
        },
        kId,
      ),
    );
  }

  // Fit view: from the click on "适应视图" to the first frame where the
  // whole board is drawn inside the pane.
  const fitDoc = fitCanvas();
  const fitSaved = await harness.api("PUT", `/zadavu-projects/${kFitId}`, { project: { ...fitDoc, revision: 0 } });
  if (fitSaved.status !== 200) throw new Error(JSON.stringify(fitSaved.body));
  const fit = [];
  for (let round = 0; round < kFitRounds; round++) {
    await page.goto(`${harness.url}/canvas/${kFitId}`);
    await page.locator('.react-flow__node[data-id="n0"]').waitFor();
    await page.locator('.react-flow__node[data-id="n1"]').waitFor();
    await page.evaluate(([shows, doc]) => {
      window.zxFitShows = new Function(`return (${shows})`)();
      window.zxFitDoc = doc;
      const size = (id) => {
        const e = document.querySelector(`.react-flow__node[data-id="${id}"]`);
        return { width: e.offsetWidth, height: e.offsetHeight };
      };
      window.zxFitSizes = { text: size("n0"), image: size("n1") };
    }, [fitShows.toString(), fitDoc]);
    const button = page.getByRole("button", { name: "适应视图" });
    await button.waitFor();
    await armClock(page, () => window.zxFitShows(window.zxFitDoc, window.zxFitSizes));
    await button.click();
    await clockStopped(page);
    fit.push(await readClock(page));
  }

  const o = median(open), s = median(save), g = median(bareGet), p = median(barePut);
  console.log(`editor open of 1,000 nodes and 1,000 edges until the view is drawn: ${o.toFixed(1)} ms (median of ${kRounds})`);
  console.log(`bare fetch GET of the same document: ${g.toFixed(1)} ms; ratio ${(o / g).toFixed(2)}x (target at most 2.7)`);
  console.log(`editor save until the new revision shows: ${s.toFixed(1)} ms (median of ${kRounds})`);
  console.log(`bare fetch PUT of the same document: ${p.toFixed(1)} ms; ratio ${(s / p).toFixed(1)}x (target at most 3)`);
  console.log(`fit view of ${kFitCount.toLocaleString("en")} nodes until every node is drawn inside the pane: ${median(fit).toFixed(1)} ms (median of ${kFitRounds}; ${fit.map((t) => t.toFixed(0)).join(" / ")}) (target at most 1000)`);
  console.log(`open rounds: ${open.map((t) => t.toFixed(0)).join(" / ")} ms (the first open, not in the median: ${cold.toFixed(0)} ms); bare GET rounds: ${bareGet.map((t) => t.toFixed(0)).join(" / ")} ms`);
  const dist = process.env.ZOLVEX_FRONTEND_DIST;
  if (dist) {
    const size = gzippedSize(dist);
    console.log(`front end bundle: ${(size.raw / 1024).toFixed(1)} KiB, gzipped ${(size.total / 1024).toFixed(1)} KiB`);
  }
} finally {
  await browser.close();
  await harness.stop();
}
