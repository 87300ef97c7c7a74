// In one headless Chromium against the owned harness: a canvas with 50
// active image tasks (a fake provider on loopback holds every request),
// the editor's task queue panel open and polling for 60 s, then the panel
// closed and a bare fetch of the same list answer made from the same page
// every 2 s for as long. The main-thread time of each phase is the
// renderer's own busy time (the DevTools "TaskDuration" metric) over the
// phase, divided by the polls it made; both phases carry the same page
// and its revision feed, so what is left between them is the panel's
// work on an answer.
//
//   ZOLVEX_PROGRAM=<desktop program> node frontend_queue.mjs [seconds]
import { launchBrowser, newPage, startHarness } from "../frontend/tests/harness.mjs";
import { startFakeProvider } from "../frontend/tests/fake_provider.mjs";

const kTasks = 50;
const kSeconds = Number(process.argv[2] ?? 60);
const kId = "bench-queue";
const kListPath = `/api/tasks?projectId=${kId}&activeOnly=true&pageSize=100`;

const fake = await startFakeProvider(Buffer.alloc(0));
// Never opened: every task stays active for the whole run.
fake.state.imageGate = { opened: new Promise(() => {}) };
const harness = await startHarness();
const browser = await launchBrowser();
try {
  const config = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: config.body.data.revision,
    config: { channels: [{ id: "fake", name: "Fake", baseUrl: fake.url, apiKey: "sk-bench", apiFormat: "openai" }] },
  });
  if (saved.status !== 200) throw new Error(JSON.stringify(saved.body));
  const nodes = Array.from({ length: kTasks }, (_, i) => ({
    id: `n${i}`,
    type: "image",
    title: "图片",
    position: { x: (i % 10) * 400, y: Math.floor(i / 10) * 300 },
    metadata: {},
  }));
  const canvas = await harness.api("PUT", `/zadavu-projects/${kId}`, {
    project: { id: kId, revision: 0, title: "队列", nodes, connections: [] },
  });
  if (canvas.status !== 200) throw new Error(JSON.stringify(canvas.body));
  for (let i = 0; i < kTasks; i++) {
    const prompt = `第 ${i} 张图`;
    const created = await harness.api("POST", "/tasks", {
      projectId: kId,
      type: "zadavu_image",
      prompt,
      model: "fake-image",
      input: {
        mode: "image",
        prompt,
        config: { baseUrl: fake.url, apiKey: "sk-bench", apiFormat: "openai", model: "fake-image" },
        metadata: { clientOperationId: `bench-op-${i}`, nodeId: `n${i}`, source: "zadavu" },
      },
    });
    if (created.status !== 200) throw new Error(JSON.stringify(created.body));
  }
  const active = await harness.api("GET", kListPath.slice("/api".length));
  if (active.body.data.length !== kTasks) throw new Error(`${active.body.data.length} active tasks, want ${kTasks}`);

  const page = await newPage(browser, harness);
  page.setDefaultTimeout(120000);
  let polls = 0;
  page.on("request", (r) => {
    if (r.url().includes("/api/tasks?") && r.url().includes("activeOnly=true")) polls++;
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;

  await page.goto(`${harness.url}/canvas/${kId}`);
  await page.locator(".react-flow__node").first().waitFor();
  await page.getByRole("button", { name: "任务队列" }).click();
  await page.waitForFunction((n) => document.querySelectorAll(".zx-task").length === n, kTasks);
  // The first answers draw the rows; the steady polls are measured.
  await page.waitForTimeout(5000);
  polls = 0;
  let t0 = await busy();
  await page.waitForTimeout(kSeconds * 1000);
  const panelBusy = (await busy()) - t0;
  const panelPolls = polls;
  const rows = await page.locator(".zx-task").count();
  if (rows !== kTasks) throw new Error(`${rows} rows after the run, want ${kTasks}`);

  await page.getByRole("region", { name: "任务队列" }).getByRole("button", { name: "关闭" }).click();
  await page.waitForTimeout(3000);
  t0 = await busy();
  // Started in the page and left to run, as the panel's own timer is; the
  // driver only reads the count at the end.
  await page.evaluate(
    ({ path, seconds }) => {
      window.zxBare = { n: 0, error: "" };
      const until = performance.now() + seconds * 1000;
      const once = async () => {
        try {
          const got = await fetch(path, { cache: "no-store" }).then((r) => r.json());
          if (got.code !== 0 || got.data.length === 0) throw new Error(got.msg);
          window.zxBare.n++;
        } catch (e) {
          window.zxBare.error = String(e);
          return;
        }
        if (performance.now() < until) setTimeout(once, 2000);
      };
      void once();
    },
    { path: kListPath, seconds: kSeconds },
  );
  await page.waitForTimeout(kSeconds * 1000 + 1000);
  const { n: bare, error } = await page.evaluate(() => window.zxBare);
  if (error) throw new Error(error);
  const bareBusy = (await busy()) - t0;

  const perPoll = panelBusy / panelPolls;
  const perFetch = bareBusy / bare;
  console.log(`queue panel with ${kTasks} active tasks, ${kSeconds} s: ${panelPolls} polls, main thread ${perPoll.toFixed(2)} ms a poll`);
  console.log(`bare fetch of the same answer, ${kSeconds} s: ${bare} fetches, main thread ${perFetch.toFixed(2)} ms a fetch`);
  console.log(`ratio ${(perPoll / perFetch).toFixed(2)}x (target at most 3)`);
} finally {
  await browser.close();
  await harness.stop();
  await fake.close();
}
