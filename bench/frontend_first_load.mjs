// In one headless Chromium against the owned harness (backend ready): the
// page loaded from nothing until the canvas list of 20 canvases is drawn,
// beside a bare fetch of the list from the same page, and where the time
// goes: the bundle's arrival, its evaluation up to the first line of the
// page's own code, the list's answer (asked while the bundle is evaluated;
// served, it also opens the start gate) and the time from the first line
// to the drawn list.
//
//   ZOLVEX_PROGRAM=<desktop program> node frontend_first_load.mjs
import { launchBrowser, newPage, startHarness } from "../frontend/tests/harness.mjs";

const kRounds = 7;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const harness = await startHarness();
const browser = await launchBrowser();
try {
  for (let i = 0; i < 20; i++) {
    const id = `first-${i}`;
    const r = await harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: `画布 ${i}`, nodes: [], connections: [] } });
    if (r.status !== 200) throw new Error(JSON.stringify(r.body));
  }
  const rows = { shown: [], bundle: [], script: [], answered: [], drawn: [], ready: [], bare: [], health: [], files: [], bytes: [] };
  for (let round = 0; round < kRounds; round++) {
    // A new context each round: nothing of the page is cached.
    const page = await newPage(browser, harness);
    // The page watches for the drawn list itself, from a script set before
    // it loads, and tells the driver: a wait of the driver's would set up
    // the driver's own script in the page while it loads, which is not the
    // page's time.
    const drawn = new Promise((resolve) => page.exposeFunction("zxDrawn", resolve));
    await page.addInitScript(() => {
      const look = () => {
        if (document.querySelectorAll("[data-canvas-id]").length === 20) {
          window.zxShown = performance.now();
          window.zxDrawn();
        } else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.goto(`${harness.url}/`, { waitUntil: "commit" });
    await drawn;
    const t = await page.evaluate(() => {
      const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? NaN;
      const resources = performance.getEntriesByType("resource");
      const list = resources.find((e) => new URL(e.name).pathname === "/api/zadavu-projects");
      const script = mark("zx-script");
      // The page's code and styles that had come in by its first line
      // (preloaded ones included; the chunks fetched later when the
      // browser is idle are not the first load's).
      const bundle = resources.filter((e) => /\.(js|css)$/.test(new URL(e.name).pathname) && e.responseEnd <= script);
      return {
        shown: window.zxShown,
        bundle: Math.max(...bundle.map((e) => e.responseEnd)),
        files: bundle.length,
        bytes: bundle.reduce((sum, e) => sum + e.encodedBodySize, 0),
        script,
        answered: list?.responseEnd ?? NaN,
        drawn: window.zxShown - script,
        ready: mark("zx-ready"),
      };
    });
    const bare = await page.evaluate(async () => {
      const time = async (path) => {
        const t0 = performance.now();
        await fetch(path, { cache: "no-store" }).then((r) => r.json());
        return performance.now() - t0;
      };
      return { list: await time("/api/zadavu-projects"), health: await time("/api/health/ready") };
    });
    for (const k of Object.keys(t)) rows[k].push(t[k]);
    rows.bare.push(bare.list);
    rows.health.push(bare.health);
    await page.context().close();
  }
  const m = Object.fromEntries(Object.entries(rows).map(([k, v]) => [k, median(v)]));
  console.log(`first load until the canvas list is drawn: ${m.shown.toFixed(1)} ms from navigation (median of ${kRounds}; target under 300)`);
  console.log(`  bundle arrived: ${m.bundle.toFixed(1)} ms (${m.files} files, ${(m.bytes / 1024).toFixed(1)} KiB as served); evaluated to the page's first line: ${m.script.toFixed(1)} ms`);
  console.log(`  list answered: ${m.answered.toFixed(1)} ms; drawn ${m.drawn.toFixed(1)} ms after the first line; start gate's ready check: ${Number.isNaN(m.ready) ? "not asked" : m.ready.toFixed(1) + " ms"}`);
  console.log(`bare fetch of the list from the loaded page: ${m.bare.toFixed(1)} ms; of the ready check: ${m.health.toFixed(1)} ms`);
} finally {
  await browser.close();
  await harness.stop();
}
