// In one headless Chromium against the owned harness: the first load of
// the window's page, from a fresh browser context each round until the
// canvas list is shown, with the bytes of the page's own files it fetched
// (raw and gzipped, as they would travel compressed); then the files that
// opening the settings area fetches on top. The settings area is loaded on
// demand, so the first figure is what every start pays.
//
//   ZOLVEX_PROGRAM=<desktop program> node frontend_settings_load.mjs [rounds]
import { gzipSync } from "node:zlib";
import { launchBrowser, newPage, startHarness } from "../frontend/tests/harness.mjs";

const kRounds = Number(process.argv[2] ?? 7);
const kId = "bench-first-load";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The page's own files (not the API) fetched while `during` runs.
async function filesFetched(page, origin, during) {
  const seen = [];
  const onResponse = (r) => {
    const url = new URL(r.url());
    if (url.origin !== origin || url.pathname.startsWith("/api/")) return;
    seen.push(r.body().then((b) => ({ path: url.pathname, raw: b.length, gzip: gzipSync(b, { level: 9 }).length })).catch(() => null));
  };
  page.on("response", onResponse);
  await during();
  page.off("response", onResponse);
  return (await Promise.all(seen)).filter(Boolean);
}

const sum = (files, key) => files.reduce((n, f) => n + f[key], 0);
const kib = (n) => (n / 1024).toFixed(1);

const harness = await startHarness();
const browser = await launchBrowser();
try {
  const saved = await harness.api("PUT", `/zadavu-projects/${kId}`, {
    project: { id: kId, revision: 0, title: "首载画布", nodes: [], connections: [] },
  });
  if (saved.status !== 200) throw new Error(JSON.stringify(saved.body));
  const origin = new URL(harness.url).origin;
  const times = [];
  let first = [];
  let settings = null;
  for (let round = 0; round < kRounds; round++) {
    const page = await newPage(browser, harness);
    page.setDefaultTimeout(60000);
    first = await filesFetched(page, origin, async () => {
      await page.goto(`${harness.url}/`);
      await page.waitForFunction(
        () => [...document.querySelectorAll("a")].some((a) => a.textContent === "首载画布") && (window.zxShown ??= performance.now()),
        null,
        { polling: "raf" },
      );
    });
    times.push(await page.evaluate(() => window.zxShown));
    if (round === 0) {
      const link = page.getByRole("link", { name: "设置" });
      if ((await link.count()) > 0) {
        settings = await filesFetched(page, origin, async () => {
          await link.click();
          await page.getByRole("table", { name: "渠道列表" }).waitFor();
        });
      }
    }
    await page.context().close();
  }
  console.log(`first load until the canvas list shows: ${median(times).toFixed(1)} ms (median of ${kRounds}, from navigation start)`);
  console.log(`first load fetched ${first.length} files: ${kib(sum(first, "raw"))} KiB, gzipped ${kib(sum(first, "gzip"))} KiB`);
  if (settings) {
    const share = sum(settings, "gzip") / sum(first, "gzip");
    console.log(
      `opening settings fetched ${settings.length} more files: ${kib(sum(settings, "raw"))} KiB, gzipped ${kib(sum(settings, "gzip"))} KiB (${(share * 100).toFixed(1)}% of the first load, not part of it)`,
    );
  } else {
    console.log("no settings area in this build");
  }
} finally {
  await browser.close();
  await harness.stop();
}
