// In one headless Chromium against the owned harness: a canvas of 1,000
// nodes and 1,000 edges opened from the canvas list until every node and
// edge is on screen, and saved until the new revision shows, beside a bare fetch
// GET and PUT of the same document from the same page; then the gzipped
// size of the front end bundle.
//
//   ZOLVEX_PROGRAM=<desktop program> ZOLVEX_FRONTEND_DIST=<bundle> node frontend_editor.mjs
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { launchBrowser, newPage, startHarness } from "../frontend/tests/harness.mjs";

const kRounds = 5;
const kId = "bench-1000";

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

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
  const saved = await harness.api("PUT", `/zadavu-projects/${kId}`, { project: { ...bigCanvas(), revision: 0 } });
  if (saved.status !== 200) throw new Error(JSON.stringify(saved.body));
  const page = await newPage(browser, harness);
  page.setDefaultTimeout(120000);
  const open = [];
  const save = [];
  const bareGet = [];
  const barePut = [];
  for (let round = 0; round < kRounds; round++) {
    // From the canvas list, as a user opens it: the page itself is loaded.
    await page.goto(`${harness.url}/`);
    const link = page.getByRole("link", { name: "千节点画布" });
    await link.waitFor();
    let t = performance.now();
    await link.click();
    await page.waitForFunction(() =>
      document.querySelectorAll(".react-flow__node").length === 1000 && document.querySelectorAll(".react-flow__edge").length === 1000,
    { polling: "raf" });
    open.push(performance.now() - t);

    const revision = Number((await page.getByTestId("revision").textContent()).replace(/\D/g, ""));
    t = performance.now();
    await page.getByRole("button", { name: "保存" }).click();
    await page.getByTestId("revision").getByText(`版本 ${revision + 1}`).waitFor();
    save.push(performance.now() - t);

    const bare = await page.evaluate(async (id) => {
      let t0 = performance.now();
      const got = await fetch(`/api/zadavu-projects/${id}`).then((r) => r.json());
      const get = performance.now() - t0;
      const doc = got.data.project;
      t0 = performance.now();
      const put = await fetch(`/api/zadavu-projects/${id}`, {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ project: doc }),
      }).then((r) => r.json());
      if (put.code !== 0) throw new Error(put.msg);
      return { get, put: performance.now() - t0 };
    }, kId);
    bareGet.push(bare.get);
    barePut.push(bare.put);
  }
  const o = median(open), s = median(save), g = median(bareGet), p = median(barePut);
  console.log(`editor open until 1,000 nodes and 1,000 edges render: ${o.toFixed(1)} ms (median of ${kRounds})`);
  console.log(`bare fetch GET of the same document: ${g.toFixed(1)} ms; ratio ${(o / g).toFixed(1)}x (target at most 3)`);
  console.log(`editor save until the new revision shows: ${s.toFixed(1)} ms (median of ${kRounds})`);
  console.log(`bare fetch PUT of the same document: ${p.toFixed(1)} ms; ratio ${(s / p).toFixed(1)}x (target at most 3)`);
  const dist = process.env.ZOLVEX_FRONTEND_DIST;
  if (dist) {
    const size = gzippedSize(dist);
    console.log(`front end bundle: ${(size.raw / 1024).toFixed(1)} KiB, gzipped ${(size.total / 1024).toFixed(1)} KiB`);
  }
} finally {
  await browser.close();
  await harness.stop();
}
