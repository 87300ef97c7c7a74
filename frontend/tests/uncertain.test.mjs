// A text request that was written to the provider when the program was
// killed: after the restart its end is uncertain (the provider may have
// made and charged the job), and the page leaves the user a way on. The
// streamed part stays in the node marked unfinished, no view offers a
// retry the outcome refuses, every view says what is known in words, and
// the node's form makes a new generation only after the user confirms it.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { gate, kFakeTextProfile, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";

const kFakeImageProfile = {
  model: "fake-image",
  displayName: "Fake Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "none" }, maxOutputs: 1 } },
};
import { launchBrowser, newPage, png, startHarness } from "./harness.mjs";
import { openPanel } from "./board_view.mjs";
import { makeMedia, pngWidth, startMediaProvider } from "./fake_media_provider.mjs";

const kChargeWarning = "重新生成会创建新的任务，可能再次计费。";

async function waitFor(what, check, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    assert.ok(Date.now() < until, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test("a text cut by a kill after its request was written keeps its part and offers a confirmed new generation", async () => {
  const fake = await startFakeProvider(png(8, 8));
  let harness = await startHarness();
  const browser = await launchBrowser();
  try {
    await saveFakeChannel(harness, fake, [kFakeTextProfile]);
    const put = await harness.api("PUT", "/zadavu-projects/cut1", {
      project: {
        id: "cut1",
        revision: 0,
        title: "cut1",
        nodes: [{ id: "t1", type: "text", title: "台词", position: { x: 40, y: 40 }, metadata: { content: "" } }],
        connections: [],
      },
    });
    assert.equal(put.status, 200, JSON.stringify(put.body));

    let page = await newPage(browser, harness);
    const node = () => page.locator('.react-flow__node[data-id="t1"]');
    const panel = () => page.getByRole("region", { name: "生成面板" });
    const queue = () => page.getByRole("region", { name: "任务队列" });
    await page.goto(`${harness.url}/canvas/cut1`);
    await node().locator(".zx-node-title").click();
    await panel().getByLabel("提示词").fill("写三段台词");
    // The first piece streams, then the provider holds the rest.
    fake.state.textGates = [null, gate()];
    await panel().getByRole("button", { name: "生成" }).click();
    await openPanel(page, "任务队列");
    await queue().getByTestId("task-text").getByText("第一段，").waitFor({ timeout: 60000 });
    assert.equal(fake.count("/v1/chat/completions"), 1);
    await page.context().close();

    await harness.kill();
    harness = await startHarness(undefined, { root: harness.root });
    const cut = await waitFor(
      "the cut task to end",
      async () => {
        const listed = (await harness.api("GET", "/tasks?projectId=cut1")).body.data ?? [];
        return listed.find((t) => t.status === "failed" || t.status === "succeeded");
      },
      150000,
    );
    assert.equal(cut.status, "failed", JSON.stringify(cut));
    assert.equal(cut.outcome?.regenerate, "confirm", JSON.stringify(cut));

    page = await newPage(browser, harness);
    await page.goto(`${harness.url}/canvas/cut1`);
    // The streamed part stays in the node, marked unfinished, with what is
    // known in words and no code.
    const draft = node().getByTestId("node-text-draft");
    await draft.waitFor({ timeout: 60000 });
    assert.match(await draft.textContent(), /未完成/);
    assert.match(await draft.textContent(), /第一段，/);
    await node().getByTestId("node-outcome").getByText(/发给服务商.*无法确认/).waitFor();
    // The channel is the user's own: no advice to contact support.
    assert.doesNotMatch(await node().textContent(), /联系支持/);

    // No view offers the retry the outcome refuses.
    await page.getByRole("button", { name: "任务队列" }).click();
    const row = queue().locator(`.zx-task[data-task-id="${cut.id}"]`);
    await row.getByTestId("task-regenerate-hint").getByText(kChargeWarning, { exact: false }).waitFor();
    assert.equal(await row.getByRole("button", { name: "重试" }).count(), 0);
    // Words, not codes, in the node and the queue; the stage says the
    // request left with its end unknown, never that the route was not
    // ready (which would say it never left).
    await row.getByText("已发给服务商，结果未确认").waitFor();
    await node().getByTestId("node-outcome").getByText("没有收到完整答复", { exact: false }).waitFor();
    assert.doesNotMatch(await page.locator("body").textContent(), /submission_uncertain|task_failed|submission_unknown|联系支持|路由准备失败/);
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "text-cut-mid-stream.png") });
    const tasksPage = await newPage(browser, harness);
    await tasksPage.goto(`${harness.url}/tasks`);
    const line = tasksPage.locator(`.zx-task[data-task-id="${cut.id}"]`);
    await line.getByTestId("task-regenerate-hint").waitFor();
    assert.equal(await line.getByRole("button", { name: "重试" }).count(), 0);
    await tasksPage.context().close();

    // The new generation, from the node, only after the confirmation.
    fake.state.textGates = [];
    await node().getByRole("button", { name: "重新生成" }).click();
    await panel().getByTestId("regenerate-notice").waitFor();
    assert.equal(await panel().getByRole("button", { name: "生成", exact: true }).count(), 0);
    await panel().getByRole("button", { name: "重新生成" }).click();
    const confirm = panel().getByRole("group", { name: "确认重新生成" });
    await confirm.getByText(kChargeWarning).waitFor();
    assert.equal(fake.count("/v1/chat/completions"), 1, "nothing is sent before the confirmation");
    await confirm.getByRole("button", { name: "确认重新生成" }).click();
    const want = fake.state.textChunks.join("");
    await page.waitForFunction(
      (w) => document.querySelector('.react-flow__node[data-id="t1"] textarea')?.value === w,
      want,
      { timeout: 60000 },
    );
    assert.equal(fake.count("/v1/chat/completions"), 2);
    const tasks = (await harness.api("GET", "/tasks?projectId=cut1")).body.data;
    assert.deepEqual(tasks.map((t) => t.status).sort(), ["failed", "succeeded"]);
  } finally {
    await browser.close();
    await harness.stop();
    await fake.close();
  }
});

// An image request held by a plain-HTTP provider when the program was
// killed: nothing can ask that provider for the result again. The page
// says once what is known (sent, may have been charged, the provider's
// console to look in), never that the result may still come, offers no
// retry, and makes the confirmed new generation.
test("an image cut off at a plain-HTTP provider by a kill says once what is known and offers a confirmed new generation", async () => {
  const fake = await startFakeProvider(png(8, 8));
  let harness = await startHarness();
  const browser = await launchBrowser();
  try {
    await saveFakeChannel(harness, fake, [kFakeImageProfile]);
    const put = await harness.api("PUT", "/zadavu-projects/cut2", {
      project: {
        id: "cut2",
        revision: 0,
        title: "cut2",
        nodes: [{ id: "i1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: {} }],
        connections: [],
      },
    });
    assert.equal(put.status, 200, JSON.stringify(put.body));

    let page = await newPage(browser, harness);
    const node = () => page.locator('.react-flow__node[data-id="i1"]');
    const panel = () => page.getByRole("region", { name: "生成面板" });
    await page.goto(`${harness.url}/canvas/cut2`);
    await node().locator(".zx-node-title").click();
    await panel().getByLabel("提示词").fill("一只被打断的狐狸");
    fake.state.imageGate = gate();
    await panel().getByRole("button", { name: "生成" }).click();
    await waitFor("the create to reach the provider", async () => fake.count("/v1/images/generations") === 1, 60000);
    await page.context().close();

    await harness.kill();
    harness = await startHarness(undefined, { root: harness.root });
    const cut = await waitFor(
      "the cut task to end",
      async () => ((await harness.api("GET", "/tasks?projectId=cut2")).body.data ?? []).find((t) => t.status === "failed"),
      150000,
    );
    assert.equal(cut.outcome?.regenerate, "confirm", JSON.stringify(cut));

    page = await newPage(browser, harness);
    await page.goto(`${harness.url}/canvas/cut2`);
    const said = node().getByTestId("node-task");
    await said.getByText(/已发给服务商/).waitFor({ timeout: 60000 });
    const words = await node().textContent();
    assert.match(words, /可能已计费/);
    assert.match(words, /控制台/);
    assert.doesNotMatch(words, /可能仍会返回|联系支持/);

    await page.getByRole("button", { name: "任务队列" }).click();
    const row = page.getByRole("region", { name: "任务队列" }).locator(`.zx-task[data-task-id="${cut.id}"]`);
    await row.getByTestId("task-regenerate-hint").getByText(kChargeWarning, { exact: false }).waitFor();
    assert.equal(await row.getByRole("button", { name: "重试" }).count(), 0);
    assert.doesNotMatch(await page.locator("body").textContent(), /可能仍会返回|联系支持|路由准备失败/);

    fake.state.imageGate = null;
    await node().getByRole("button", { name: "重新生成" }).click();
    await panel().getByRole("button", { name: "重新生成" }).click();
    const confirm = panel().getByRole("group", { name: "确认重新生成" });
    await confirm.getByText(kChargeWarning).waitFor();
    assert.equal(fake.count("/v1/images/generations"), 1, "nothing is sent before the confirmation");
    await confirm.getByRole("button", { name: "确认重新生成" }).click();
    await node().locator("img").waitFor({ timeout: 60000 });
    assert.equal(fake.count("/v1/images/generations"), 2);
  } finally {
    await browser.close();
    await harness.stop();
    await fake.close();
  }
});

// A shot's clip whose create the provider had read whole, still without an
// answer when the program was killed: after the restart the shot says the
// request was sent and the provider may be making and charging for it, in
// the task's own words why nothing was sent again, with the stage where it
// was (sent), no query of a job it has no id of, and a new generation only
// after the user's confirmation with the charge warning.
test("a clip the provider held at a kill says it was sent and may be charged, and is generated again only after the confirmation", async () => {
  const dir = mkdtempSync(join(tmpdir(), "zx-held-"));
  const media = makeMedia(dir);
  const fake = await startMediaProvider(media);
  let harness = await startHarness();
  const browser = await launchBrowser();
  const shots = process.env.ZOLVEX_SCREENSHOTS ?? dir;
  try {
    const clipModel = {
      model: "fake-video",
      displayName: "Frames Video",
      capability: "video",
      capabilityConfig: {
        version: 1,
        video: {
          operations: ["text_to_video", "image_to_video"],
          defaultOperation: "image_to_video",
          references: { minImages: 0, maxImages: 1, maxVideos: 0, maxAudios: 0 },
          duration: { selection: "enum", values: [5], default: 5 },
          ratios: ["16:9"],
          defaultRatio: "16:9",
          resolutions: ["720p"],
          defaultResolution: "720p",
        },
      },
    };
    await saveFakeChannel(harness, fake, [clipModel]);
    // A prepared shot: its first frame joined to its clip.
    const form = new FormData();
    form.append("file", new Blob([png(48, 27)], { type: "image/png" }), "shot3.png");
    const uploaded = await fetch(`${harness.url}/api/resources`, { method: "POST", headers: { "X-Zolvex-Harness-Token": harness.token }, body: form });
    const frame = (await uploaded.json()).data.resource.id;
    const put = await harness.api("PUT", "/zadavu-projects/held", {
      project: {
        id: "held",
        revision: 0,
        title: "held",
        nodes: [
          { id: "f3", type: "image", title: "镜头 3 · 首帧", position: { x: 40, y: 40 }, metadata: { status: "idle", storageKey: `resource:${frame}` } },
          { id: "v3", type: "video", title: "镜头 3 · 视频", position: { x: 380, y: 40 }, metadata: { status: "idle" } },
        ],
        connections: [{ id: "e3", fromNodeId: "f3", toNodeId: "v3" }],
      },
    });
    assert.equal(put.status, 200, JSON.stringify(put.body));

    const view = { viewport: { width: 1280, height: 720 }, colorScheme: "dark" };
    let page = await newPage(browser, harness, view);
    const node = () => page.locator('.react-flow__node[data-id="v3"]');
    const panel = () => page.getByRole("region", { name: "生成面板" });
    await page.goto(`${harness.url}/canvas/held`);
    await node().locator(".zx-node-title").click();
    await panel().getByLabel("提示词").fill("镜头 3：雨夜里推门而入");
    fake.state.holdCreates = true;
    await panel().getByRole("button", { name: "生成" }).click();
    await waitFor("the create to reach the provider whole", async () => fake.state.creates.length === 1, 60000);
    assert.deepEqual(fake.state.creates[0].files.map((f) => pngWidth(f.bytes)), [48], "the clip carries its first frame");
    await page.context().close();

    await harness.kill();
    harness = await startHarness(undefined, { root: harness.root });
    // The recovery finds no job id to ask about and concludes.
    const held = await waitFor(
      "the held clip to be concluded",
      async () => {
        const listed = (await harness.api("GET", "/tasks?projectId=held")).body.data ?? [];
        const t = listed.find((x) => x.status === "failed");
        return t?.outcome?.reason === "result_unrecoverable" ? t : undefined;
      },
      150000,
    );
    assert.equal(held.outcome.regenerate, "confirm", JSON.stringify(held));
    assert.equal(held.stage, "submission_unknown", JSON.stringify(held));

    page = await newPage(browser, harness, view);
    await page.goto(`${harness.url}/canvas/held`);
    const said = node().getByTestId("node-task");
    await said.waitFor({ timeout: 60000 });
    // The task's own words, then what is known: sent, perhaps being made
    // and charged, nothing here to ask, the provider's console to look in.
    assert.equal((await said.textContent()).trim(), "上一次提交结果不明确，为避免重复创建上游任务已停止自动重发");
    const known = await node().getByTestId("node-outcome").textContent();
    assert.match(known, /已发给服务商/);
    assert.match(known, /收到/);
    assert.match(known, /计费/);
    assert.match(known, /控制台/);
    assert.equal(await node().getByRole("button", { name: "查询原任务" }).count(), 0);
    assert.equal(await node().getByRole("button", { name: "取回结果" }).count(), 0);

    await page.getByRole("button", { name: "任务队列" }).click();
    const row = page.getByRole("region", { name: "任务队列" }).locator(`.zx-task[data-task-id="${held.id}"]`);
    await row.getByTestId("task-stage").getByText("已发给服务商，结果未确认").waitFor();
    await row.getByTestId("task-regenerate-hint").getByText(kChargeWarning, { exact: false }).waitFor();
    assert.equal(await row.getByRole("button", { name: "重试" }).count(), 0);
    const body = await page.locator("body").textContent();
    assert.doesNotMatch(body, /路由准备失败|结果已无法取回|请先查询原任务状态|可能仍会返回|联系支持|submission_unknown|submission_uncertain|result_unrecoverable/);
    await page.screenshot({ path: join(shots, "clip-held-at-kill.png") });

    // A new generation only after the confirmation with the charge warning.
    fake.state.holdCreates = false;
    await node().getByRole("button", { name: "重新生成" }).click();
    await panel().getByTestId("regenerate-notice").getByText(/已发给服务商/).waitFor();
    assert.equal(await panel().getByRole("button", { name: "生成", exact: true }).count(), 0);
    await panel().getByRole("button", { name: "重新生成" }).click();
    const confirm = panel().getByRole("group", { name: "确认重新生成" });
    await confirm.getByText(kChargeWarning).waitFor();
    await page.screenshot({ path: join(shots, "clip-held-at-kill-confirm.png") });
    assert.equal(fake.state.creates.length, 1, "nothing is sent before the confirmation");
    await confirm.getByRole("button", { name: "确认重新生成" }).click();
    await node().getByRole("button", { name: "播放视频" }).waitFor({ timeout: 90000 });
    assert.equal(fake.state.creates.length, 2);
    assert.deepEqual(fake.state.creates[1].files.map((f) => pngWidth(f.bytes)), [48]);
    // The held task stays as it was concluded.
    assert.equal((await harness.api("GET", `/tasks/${held.id}`)).body.data.outcome?.reason, "result_unrecoverable");
  } finally {
    await browser.close();
    await harness.stop();
    await fake.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
