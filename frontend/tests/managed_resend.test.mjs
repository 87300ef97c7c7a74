// An image upscale on the managed service's older endpoints, the program
// killed by SIGKILL while the fake managed service (tests/fake_managed_service)
// holds its create. Those endpoints cannot be asked about a job by its key,
// so after the restart nothing sends the create again: the task list says
// the request was sent and never answered, offers no retrieval that cannot
// work, and offers the resend under the same key with the charge warning.
// Only the user's confirmation sends it, exactly once more, the same bytes
// under the same key; while the job it brings back runs the card says it was
// sent again and runs, and the task then completes. A resend the service
// refuses for a key it already holds a job under is concluded in words.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { kTokenHeader, launchBrowser, newPage, png, startHarness, until } from "./harness.mjs";

const kResendWarning = "重新发送可能再次计费：服务商若没有收到原请求，会新建任务并计费；若已收到，会按原编号返回原来的任务。";
const kCreate = "POST /v1/media-upscale/tasks";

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

async function waitFor(what, check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// Signs in, uploads a picture, starts its upscale with the create held at
// the service, kills the program, and starts it again on the same
// workspace once the task has ended unconfirmed.
async function heldByAKill(fake, control, seen, operation) {
  let harness = await startHarness();
  // Upscales run only on the older endpoints; the account is signed in.
  assert.equal((await control("/__control/older-upscale")).status, 200);
  assert.equal((await harness.api("POST", "/zolvex/connection/start")).status, 200);
  assert.equal((await control("/desktop-auth/confirm?code=WXYZ-1234")).status, 200);
  assert.equal(await until(async () => (await harness.api("GET", "/zolvex/connection")).body.data?.state, "connected"), "connected");

  const form = new FormData();
  form.append("file", new Blob([png(64, 36)], { type: "image/png" }), "wide.png");
  const up = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const upBody = await up.json();
  assert.equal(up.status, 200, JSON.stringify(upBody));

  // The service reads the create and holds its answer; the program dies.
  assert.equal((await control("/__control/hold-upscale-create")).status, 200);
  const made = await harness.api("POST", "/media-upscale/tasks", {
    resourceId: upBody.data.resource.id,
    channelId: "zolvex",
    mode: "precision",
    model: "Standard V2",
    scale: 2,
    outputFormat: "png",
    clientOperationId: operation,
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const id = made.body.data.id;
  await waitFor("the held create", async () => (await seen(kCreate)).length === 1, 60000);
  const [first] = await seen(kCreate);
  await harness.kill();
  assert.equal((await control("/__control/release")).status, 200);

  harness = await startHarness(undefined, { root: harness.root });
  const ended = await waitFor(
    "the task to end unconfirmed",
    async () => {
      const t = (await harness.api("GET", `/tasks/${id}`)).body.data;
      return t?.status === "failed" && t.outcome?.resendUntil ? t : null;
    },
    90000,
  );
  return { harness, id, first, ended };
}

test("an image upscale held at the service by a kill is sent once more only on the user's confirmed resend", async () => {
  const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-resend-"));
  const fake = await startFakeManaged();
  const control = (path) => fetch(`${fake.origin}${path}`, { method: "POST" });
  const seen = async (route) => (await fetch(`${fake.origin}/__control/requests?route=${encodeURIComponent(route)}`)).json();
  process.env.ZOLVEX_ENTERPRISE_TEST_ORIGIN = fake.origin;
  const browser = await launchBrowser();
  let harness;
  try {
    const held = await heldByAKill(fake, control, seen, "resend-page-1");
    ({ harness } = held);
    const { id, first, ended } = held;
    assert.equal(ended.stage, "submission_unknown");
    assert.equal(ended.outcome.regenerate, "blocked");

    const page = await newPage(browser, harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
    await page.goto(`${harness.url}/tasks`);
    const row = page.locator(`.zx-task[data-task-id="${id}"]`);
    await row.getByTestId("task-reason").getByText(/没有收到答复.*不能按编号查询/).waitFor();
    // Nothing is offered that cannot find the job, nor a new generation.
    assert.equal(await row.getByRole("button", { name: "取回结果" }).count(), 0);
    assert.equal(await row.getByRole("button", { name: "查询原任务" }).count(), 0);
    assert.equal(await row.getByRole("button", { name: "重试" }).count(), 0);
    // Nor advice that cannot be followed: the job cannot be asked about.
    // The page says what the task stores, as every reader of it reads it.
    const stored = (await harness.api("GET", `/tasks/${id}`)).body.data.error;
    assert.match(stored, /已发给服务商，尚未收到答复，已停止自动重发/);
    assert.equal(await row.getByTestId("task-error").textContent(), stored);
    assert.doesNotMatch(await row.textContent(), /submission_|联系支持|查询原任务状态/);
    await page.screenshot({ path: join(shots, "resend-offer.png") });

    // The offer asks first, with the charge warning and until when it holds.
    await row.getByRole("button", { name: "用原编号重新发送" }).click();
    const confirm = row.getByRole("group", { name: "确认重新发送" });
    await confirm.getByText(kResendWarning).waitFor();
    await confirm.getByText(/前重新发送/).waitFor();
    await page.screenshot({ path: join(shots, "resend-confirm.png") });
    // Until then, and after the recovery pass has looked, one create only.
    assert.equal((await seen(kCreate)).length, 1);
    await confirm.getByRole("button", { name: "取消" }).click();
    assert.equal(await confirm.count(), 0);
    assert.equal((await seen(kCreate)).length, 1);

    // The service answers the resend with its job, which runs for a while.
    assert.equal((await control("/__control/upscale-poll?then=running")).status, 200);
    await row.getByRole("button", { name: "用原编号重新发送" }).click();
    await confirm.getByRole("button", { name: "确认重新发送" }).click();
    // While it runs the card says it was sent again and runs: nothing of it
    // failed, and nothing is offered that it does not need.
    const runningCard = async () => {
      await row.getByTestId("task-status").getByText("生成中").waitFor({ timeout: 30000 });
      assert.equal(await row.getByTestId("task-stage").textContent(), "已用原编号重新发送，服务商处理中");
      assert.equal(await row.getByTestId("task-reason").textContent(), "已用原编号重新发送原请求，服务商正在处理；完成后会自动取回结果。");
      assert.equal(await row.getByTestId("task-error").count(), 0);
      assert.equal(await row.locator(".zx-error").count(), 0);
      for (const name of ["取回结果", "查询原任务", "用原编号重新发送", "重试"]) {
        assert.equal(await row.getByRole("button", { name }).count(), 0, name);
      }
      assert.doesNotMatch(await row.textContent(), /失败|可能仍会返回|再试一次|尚未确认/);
    };
    await runningCard();
    await page.screenshot({ path: join(shots, "resend-running.png") });
    // Still so after the recovery pass has asked about the job again.
    const jobReads = async () => (await seen("GET /v1/media-upscale/tasks/u1")).length;
    const readsAtResend = await jobReads();
    await waitFor("the pass to ask about the resent job", async () => (await jobReads()) > readsAtResend, 90000);
    await runningCard();

    // The job ends: the card follows it to its result by itself.
    assert.equal((await control("/__control/upscale-poll?then=completed")).status, 200);
    await row.getByTestId("task-status").getByText("已完成").waitFor({ timeout: 90000 });
    await page.screenshot({ path: join(shots, "resend-done.png") });

    // Exactly one more create, the same bytes under the same key: one job.
    const creates = await seen(kCreate);
    assert.equal(creates.length, 2, JSON.stringify(creates));
    assert.deepEqual(creates[1], first);
    assert.deepEqual(await (await fetch(`${fake.origin}/__control/upscale-jobs`)).json(), { jobs: 1, conflicts: 0 });
    assert.equal((await seen("POST /v1/media/uploads")).length, 1);
    const done = (await harness.api("GET", `/tasks/${id}`)).body.data;
    assert.equal(done.status, "succeeded", JSON.stringify(done));
    await page.close();
  } finally {
    await browser.close();
    await harness?.stop();
    fake.child.stdin.end();
    if (!process.env.ZOLVEX_SCREENSHOTS) rmSync(shots, { recursive: true, force: true });
  }
});

// The service takes no resend under a key it keeps a job under (409
// "idempotency_conflict"): the page says so in words, the task is
// concluded with a confirmed new generation as its way on, and nothing
// offers the same bytes again.
test("a resend the service refuses for a key it already holds is concluded in words and not offered again", async () => {
  const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-resend-"));
  const fake = await startFakeManaged();
  const control = (path) => fetch(`${fake.origin}${path}`, { method: "POST" });
  const seen = async (route) => (await fetch(`${fake.origin}/__control/requests?route=${encodeURIComponent(route)}`)).json();
  process.env.ZOLVEX_ENTERPRISE_TEST_ORIGIN = fake.origin;
  const browser = await launchBrowser();
  let harness;
  try {
    const held = await heldByAKill(fake, control, seen, "resend-page-2");
    ({ harness } = held);
    const { id } = held;
    assert.equal((await control("/__control/refuse-known-keys")).status, 200);

    const page = await newPage(browser, harness, { viewport: { width: 1280, height: 720 }, colorScheme: "dark" });
    await page.goto(`${harness.url}/tasks`);
    const row = page.locator(`.zx-task[data-task-id="${id}"]`);
    await row.getByRole("button", { name: "用原编号重新发送" }).click();
    await row.getByRole("group", { name: "确认重新发送" }).getByRole("button", { name: "确认重新发送" }).click();

    const kHeld = "服务商已用这个编号登记过任务，拒绝了重新发送；这里查不到那个任务，结果无法取回，原请求不会再发送";
    // Concluded as the task now stores it: its words (said once), what is
    // known, and a new generation after the user's word; no resend, no way
    // to ask.
    await row.getByTestId("task-error").getByText(kHeld).waitFor({ timeout: 60000 });
    await row.getByTestId("task-regenerate-hint").waitFor({ timeout: 30000 });
    assert.equal(await row.getByText(kHeld).count(), 1);
    const known = await row.getByTestId("task-reason").textContent();
    assert.match(known, /没有收到任务编号/);
    assert.match(known, /Zolvex 账户/);
    assert.doesNotMatch(await row.textContent(), /控制台|系统处理失败|submission_|可能仍会返回/);
    for (const name of ["用原编号重新发送", "取回结果", "查询原任务"]) {
      assert.equal(await row.getByRole("button", { name }).count(), 0, name);
    }
    await page.screenshot({ path: join(shots, "resend-refused.png") });

    // One create per confirmation: the first and the refused resend.
    assert.equal((await seen(kCreate)).length, 2);
    const t = (await harness.api("GET", `/tasks/${id}`)).body.data;
    assert.equal(t.outcome.reason, "result_unrecoverable", JSON.stringify(t));
    assert.equal(t.outcome.regenerate, "confirm");
    assert.equal(t.outcome.resendUntil, undefined);
    // Asked again through the route, nothing goes out.
    const again = await harness.api("POST", `/media-upscale/tasks/${id}/recover`, { resend: true });
    assert.equal(again.status, 400, JSON.stringify(again.body));
    assert.equal(again.body.msg, kHeld);
    assert.equal((await seen(kCreate)).length, 2);
    await page.close();
  } finally {
    await browser.close();
    await harness?.stop();
    fake.child.stdin.end();
    if (!process.env.ZOLVEX_SCREENSHOTS) rmSync(shots, { recursive: true, force: true });
  }
});
