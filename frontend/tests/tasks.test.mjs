// The task list: a task's log opened from its row, in the words the task
// wrote; a failed video whose job goes on at the provider, asked about from
// its node and brought back from the list.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { saveFakeChannel } from "./fake_provider.mjs";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { kTokenHeader, newPage, sharedHarness, until, wav } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "zx-tasks-"));
after(() => rmSync(dir, { recursive: true, force: true }));
const shots = process.env.ZOLVEX_SCREENSHOTS ?? tmpdir();

const kVideoCapability = {
  version: 1,
  video: {
    operations: ["text_to_video"],
    defaultOperation: "text_to_video",
    references: { minImages: 0, maxImages: 0, maxVideos: 0, maxAudios: 0 },
    duration: { selection: "enum", values: [5], default: 5 },
    ratios: ["16:9"],
    defaultRatio: "16:9",
    resolutions: ["720p"],
    defaultResolution: "720p",
    generateAudio: { supported: false, default: false },
    watermark: { supported: false, default: false },
  },
};

let fake;
// No transcription server: a transcription fails at once and logs why.
const shared = sharedHarness(
  { before, after },
  async ({ harness }) => {
    fake = await startMediaProvider(makeMedia(dir));
    await saveFakeChannel(harness, fake, [{ model: "fake-video", displayName: "Fake Video", capability: "video", capabilityConfig: kVideoCapability }]);
  },
  () => ({ env: { ZADAVU_WHISPER_BASE_URL: "" } }),
);
after(() => fake?.close());

test("a failed task's log opens from the task list with the lines it wrote", async () => {
  const { harness } = shared;
  const form = new FormData();
  form.append("file", new Blob([wav(2)], { type: "audio/wav" }), "line.wav");
  const up = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const resource = (await up.json()).data.resource;
  const made = await harness.api("POST", "/timeline/transcriptions", { resourceId: resource.id, clientOperationId: "0123456789abcdef0123456789abcdef" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const id = made.body.data.id;
  assert.equal(await until(async () => (await harness.api("GET", `/tasks/${id}`)).body.data.status, "failed"), "failed");

  const page = await newPage(shared.browser, harness);
  await page.goto(harness.url + "/tasks");
  const row = page.locator(`.zx-task[data-task-id="${id}"]`);
  await row.getByRole("button", { name: "日志" }).click();
  const log = row.getByRole("list", { name: "任务日志" });
  const line = log.locator("li", { hasText: "未配置本地转写服务" });
  await line.waitFor();
  assert.match(await line.textContent(), /信息\s*时间线转写失败: 未配置本地转写服务：请设置 ZADAVU_WHISPER_BASE_URL/);
  await page.screenshot({ path: join(tmpdir(), "zx-task-log.png") });

  await row.getByRole("button", { name: "收起日志" }).click();
  await log.waitFor({ state: "detached" });
});

test("a failed video whose job goes on is asked about in words and its result recovered", async () => {
  const { harness } = shared;
  const put = await harness.api("PUT", "/zadavu-projects/rv", {
    project: { id: "rv", revision: 0, title: "rv", nodes: [{ id: "v", type: "video", title: "镜头", position: { x: 40, y: 40 }, metadata: { status: "idle" } }], connections: [] },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  // The job is made and runs on, but the first status read is refused: the
  // task fails with the provider's job id in hand.
  fake.state.hold = true;
  fake.state.failPolls = 1;
  const page = await newPage(shared.browser, harness);
  await page.goto(`${harness.url}/canvas/rv`);
  const node = page.locator('.react-flow__node[data-id="v"]');
  await node.locator(".zx-node-title").click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.getByLabel("提示词").fill("海边的日落");
  await panel.getByRole("button", { name: "生成" }).click();
  await node.locator('[data-testid="node-task"].zx-error').waitFor({ timeout: 90000 });
  const task = (await harness.api("GET", "/tasks?projectId=rv")).body.data[0];
  const failed = (await harness.api("GET", `/tasks/${task.id}`)).body.data;
  assert.equal(failed.status, "failed");
  assert.equal(failed.outcome?.regenerate, "blocked", JSON.stringify(failed.outcome));

  // On the node: the provider says the job still runs, in words.
  // The program's own recovery pass may be asking the provider at that
  // moment; the page then says so, and the user asks again.
  const answer = node.getByTestId("provider-query");
  for (let i = 0; ; i++) {
    await node.getByRole("button", { name: "查询原任务" }).click();
    await answer.waitFor();
    const said = await answer.textContent();
    if (!/该任务正在查询上游状态/.test(said) || i === 20) break;
    await page.waitForTimeout(500);
  }
  assert.match(await answer.textContent(), /服务商仍在处理这个任务，结果还没有好，请稍后再查。（服务商状态：processing）/);
  await page.screenshot({ path: join(shots, "zx-video-asked.png") });

  // On the list: the same two actions; once the provider has the result,
  // "取回结果" brings it and the task is done.
  await page.goto(`${harness.url}/tasks`);
  const row = page.locator(`.zx-task[data-task-id="${task.id}"]`);
  await row.getByRole("button", { name: "查询原任务" }).click();
  await row.getByTestId("provider-query").getByText(/服务商仍在处理这个任务/).waitFor();
  fake.state.hold = false;
  await row.getByRole("button", { name: "取回结果" }).click();
  await row.getByTestId("provider-query").getByText(/^结果已取回。$/).waitFor().catch(async (e) => {
    await page.screenshot({ path: join(shots, "zx-video-recover-failed.png") });
    throw new Error(`${e.message}\nthe answer said: ${await row.getByTestId("provider-query").textContent().catch(() => "(none)")}`);
  });
  await page.locator(`.zx-task[data-task-id="${task.id}"][data-status="succeeded"]`).waitFor();
  assert.equal(await row.getByTestId("task-status").textContent(), "已完成");
  assert.equal(await row.getByRole("button", { name: "取回结果" }).count(), 0);
  await page.screenshot({ path: join(shots, "zx-video-recovered.png") });
  const done = (await harness.api("GET", `/tasks/${task.id}`)).body.data;
  assert.equal(done.status, "succeeded");
  assert.ok((done.outputs ?? []).some((o) => o.resourceId), JSON.stringify(done.outputs));
});

test("a failed video whose recovery is concluded offers neither question nor recovery", async () => {
  const { harness } = shared;
  // The provider refuses the create: no job id comes back, and the
  // automatic recovery soon concludes there is nothing to fetch.
  fake.state.createStatus = 400;
  try {
    const put = await harness.api("PUT", "/zadavu-projects/rn", {
      project: { id: "rn", revision: 0, title: "rn", nodes: [{ id: "v", type: "video", title: "镜头", position: { x: 40, y: 40 }, metadata: { status: "idle" } }], connections: [] },
    });
    assert.equal(put.status, 200, JSON.stringify(put.body));
    const page = await newPage(shared.browser, harness);
    await page.goto(`${harness.url}/canvas/rn`);
    const node = page.locator('.react-flow__node[data-id="v"]');
    await node.locator(".zx-node-title").click();
    const panel = page.getByRole("region", { name: "生成面板" });
    await panel.getByLabel("提示词").fill("被拒绝");
    await panel.getByRole("button", { name: "生成" }).click();
    await node.locator('[data-testid="node-task"].zx-error').waitFor({ timeout: 90000 });
    const task = (await harness.api("GET", "/tasks?projectId=rn")).body.data[0];
    const gate = async () => (await harness.api("GET", `/tasks/${task.id}`)).body.data.outcome?.regenerate;
    assert.equal(await until(async () => ((await gate()) === "blocked" ? "open" : "concluded"), "concluded"), "concluded");
    await page.goto(`${harness.url}/tasks`);
    const row = page.locator(`.zx-task[data-task-id="${task.id}"][data-status="failed"]`);
    await row.getByTestId("task-reason").waitFor();
    assert.equal(await row.getByRole("button", { name: "查询原任务" }).count(), 0);
    assert.equal(await row.getByRole("button", { name: "取回结果" }).count(), 0);
    await page.screenshot({ path: join(shots, "zx-video-concluded.png") });
  } finally {
    fake.state.createStatus = 200;
  }
});
