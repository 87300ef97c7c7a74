// The library's smart erase against the real program and the fake managed
// service (tests/fake_managed_service), signed in as on the account page: a
// watermark erase of a library video with a region drawn on its poster,
// priced, confirmed once and stored back into the library; an estimate
// the service prices at nothing, which the page refuses to confirm; and a
// failed erase brought back from the task list through the erase tool's
// recovery.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

let fake;
let origin;
const files = mkdtempSync(join(tmpdir(), "zx-erase-"));

async function startFakeManaged() {
  const program = process.env.ZOLVEX_FAKE_MANAGED;
  if (!program) throw new Error("ZOLVEX_FAKE_MANAGED must name the fake managed service");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`fake managed service exited with ${code}`)));
  });
  return { child, origin: JSON.parse(line).origin };
}

const shared = sharedHarness({
  before: (fn) =>
    before(async () => {
      fake = await startFakeManaged();
      origin = fake.origin;
      process.env.ZOLVEX_ENTERPRISE_TEST_ORIGIN = origin;
      await fn();
    }),
  after: (fn) =>
    after(async () => {
      await fn();
      fake?.child.stdin.end();
      rmSync(files, { recursive: true, force: true });
    }),
});

async function until(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Signs in as the account page does: the device code confirmed on the
// service's own page.
async function signIn() {
  const started = await shared.harness.api("POST", "/zolvex/connection/start");
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const confirmed = await fetch(`${origin}/desktop-auth/confirm?code=WXYZ-1234`, { method: "POST" });
  assert.equal(confirmed.status, 200);
  await until(async () => {
    const r = await shared.harness.api("GET", "/zolvex/connection");
    return r.body.data?.state === "connected";
  }, "the managed account");
}

async function seen(route) {
  const r = await fetch(`${origin}/__control/requests?route=${encodeURIComponent(route)}`);
  return r.json();
}

async function libraryVideo(page, name) {
  const clip = join(files, name);
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip]);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  await page.locator('input[type="file"]').setInputFiles(clip);
  const card = page.locator(".zx-asset-card", { hasText: name });
  await card.getByTestId("media-preview").waitFor();
  return card;
}

test("a watermark erase with a drawn region is priced, made once and joins the library", async () => {
  await signIn();
  const page = await newPage(shared.browser, shared.harness);
  const card = await libraryVideo(page, "logo.mp4");
  await card.getByRole("button", { name: "智能擦除" }).click();
  const form = card.getByRole("group", { name: "智能擦除" });
  await form.getByLabel("擦除类型").selectOption("watermark");
  await form.getByLabel("识别范围").selectOption("custom");
  // The region is dragged over the lower right quarter of the poster.
  const poster = form.getByTestId("erase-region");
  const box = await poster.boundingBox();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.75, box.y + box.height * 0.75, { steps: 4 });
  await page.mouse.move(box.x + box.width - 1, box.y + box.height - 1, { steps: 4 });
  await page.mouse.up();
  await form.getByTestId("erase-region-box").waitFor();

  await form.getByRole("button", { name: "获取预估费用" }).click();
  await form.getByTestId("erase-estimate").getByText("预计冻结 1.80 元").waitFor();
  const confirm = form.getByRole("button", { name: "确认" });
  await confirm.dblclick();

  const progress = card.getByTestId("erase-progress");
  await progress.and(page.locator('[data-status="succeeded"]')).waitFor({ timeout: 120000 });
  const creates = await seen("POST /v1/video-subtitle-erase/tasks");
  assert.equal(creates.length, 1, JSON.stringify(creates));
  assert.ok(creates[0].idempotencyKey, "the create carries its idempotency key");
  const sent = JSON.parse(creates[0].body);
  assert.equal(sent.erase_type, "watermark");
  assert.equal(sent.erase_method, "custom");
  assert.equal(sent.model, "video-watermark-erase");
  assert.ok(Math.abs(sent.region.x - 0.5) < 0.02 && Math.abs(sent.region.y - 0.5) < 0.02, JSON.stringify(sent.region));
  assert.ok(sent.region.x + sent.region.width <= 1 && sent.region.width > 0.4, JSON.stringify(sent.region));

  // One task, and its stored video is a video of the library.
  const list = (await shared.harness.api("GET", "/tasks?pageSize=20")).body.data;
  const rows = Array.isArray(list) ? list : list.tasks ?? list.items ?? [];
  const erased = rows.filter((t) => t.model === "video-watermark-erase");
  assert.equal(erased.length, 1, JSON.stringify(rows.map((t) => [t.type, t.model, t.status])));
  await until(async () => {
    const assets = (await shared.harness.api("GET", "/assets?page=1&kind=video")).body.data.assets;
    return assets.filter((a) => a.title !== "logo.mp4").length === 1;
  }, "the erased video in the library");
  await page.reload();
  await until(async () => (await page.locator(".zx-asset-card").count()) >= 2, "the erased video's card");
  await page.close();
});

test("an estimate the service prices at nothing cannot be confirmed", async () => {
  await fetch(`${origin}/__control/erase-estimate?reservation=0`, { method: "POST" });
  const page = await newPage(shared.browser, shared.harness);
  const card = await libraryVideo(page, "free.mp4");
  const before = (await seen("POST /v1/video-subtitle-erase/tasks")).length;
  await card.getByRole("button", { name: "智能擦除" }).click();
  const form = card.getByRole("group", { name: "智能擦除" });
  await form.getByLabel("擦除类型").selectOption("watermark");
  await form.getByRole("button", { name: "获取预估费用" }).click();
  const alert = card.getByRole("alert");
  await alert.waitFor();
  // The service's refusal as the failure classification words it.
  assert.match(await alert.textContent(), /^视频擦除预估费用无效[，。]请重新获取。?$/);
  assert.equal(await form.getByRole("button", { name: "确认" }).count(), 0);
  assert.equal((await seen("POST /v1/video-subtitle-erase/tasks")).length, before);
  await fetch(`${origin}/__control/erase-estimate`, { method: "POST" });
  await page.close();
});

test("a failed erase whose job goes on is asked about and its result recovered from the task list", async () => {
  // The job is made, but its first status read is refused: the task fails
  // with the job's id in hand while the service goes on with it.
  await fetch(`${origin}/__control/erase-poll?then=refuse`, { method: "POST" });
  const page = await newPage(shared.browser, shared.harness);
  try {
    const card = await libraryVideo(page, "again.mp4");
    await card.getByRole("button", { name: "智能擦除" }).click();
    const form = card.getByRole("group", { name: "智能擦除" });
    await form.getByLabel("擦除类型").selectOption("watermark");
    await form.getByRole("button", { name: "获取预估费用" }).click();
    await form.getByTestId("erase-estimate").getByText("预计冻结 1.80 元").waitFor();
    await form.getByRole("button", { name: "确认" }).click();
    const task = await until(async () => {
      const rows = (await shared.harness.api("GET", "/tasks?pageSize=20")).body.data;
      return rows.find((t) => t.model === "video-watermark-erase" && t.status === "failed");
    }, "the failed erase task", 120000);
    const read = (await shared.harness.api("GET", `/tasks/${task.id}`)).body.data;
    assert.equal(read.outcome?.regenerate, "blocked", JSON.stringify(read.outcome));

    await page.goto(shared.harness.url + "/tasks");
    const row = page.locator(`.zx-task[data-task-id="${task.id}"]`);
    await row.getByRole("button", { name: "查询原任务" }).click();
    await row.getByTestId("provider-query").waitFor();
    await row.getByTestId("provider-query").getByText("服务商仍在处理这个任务，结果还没有好，请稍后再查。（服务商状态：in_progress）").waitFor();
    // Still running: the erase tool's own recovery says so in its words.
    await row.getByRole("button", { name: "取回结果" }).click();
    await row.getByTestId("provider-query").getByText("原视频处理任务仍在处理中，请稍后取回原结果").waitFor();

    await fetch(`${origin}/__control/erase-poll?then=completed`, { method: "POST" });
    await row.getByRole("button", { name: "取回结果" }).click();
    await row.getByTestId("provider-query").getByText("结果已取回。", { exact: true }).waitFor();
    await page.locator(`.zx-task[data-task-id="${task.id}"][data-status="succeeded"]`).waitFor();
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? files, "zx-erase-recovered.png") });
    assert.equal((await shared.harness.api("GET", `/tasks/${task.id}`)).body.data.status, "succeeded");
  } finally {
    await fetch(`${origin}/__control/erase-poll?then=completed`, { method: "POST" });
    await page.close();
  }
});
