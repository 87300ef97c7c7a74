// The task list: a task's log opened from its row, in the words the task
// wrote.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { kTokenHeader, newPage, sharedHarness, until, wav } from "./harness.mjs";

// No transcription server: a transcription fails at once and logs why.
const shared = sharedHarness({ before, after }, async () => {}, () => ({ env: { ZADAVU_WHISPER_BASE_URL: "" } }));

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
