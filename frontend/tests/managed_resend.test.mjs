// An image upscale on the managed service's older endpoints, the program
// killed by SIGKILL while the fake managed service (tests/fake_managed_service)
// holds its create. Those endpoints cannot be asked about a job by its key,
// so after the restart nothing sends the create again: the task list says
// the request was sent and never answered, offers no retrieval that cannot
// work, and offers the resend under the same key with the charge warning.
// Only the user's confirmation sends it, exactly once more, the same bytes
// under the same key, and the task then completes.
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

test("an image upscale held at the service by a kill is sent once more only on the user's confirmed resend", async () => {
  const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-resend-"));
  const fake = await startFakeManaged();
  const control = (path) => fetch(`${fake.origin}${path}`, { method: "POST" });
  const seen = async (route) => (await fetch(`${fake.origin}/__control/requests?route=${encodeURIComponent(route)}`)).json();
  process.env.ZOLVEX_ENTERPRISE_TEST_ORIGIN = fake.origin;
  let harness = await startHarness();
  const browser = await launchBrowser();
  try {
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
      clientOperationId: "resend-page-1",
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
    assert.equal(await row.getByTestId("task-error").textContent(), "请求已发出，没有收到服务商的答复");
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

    await row.getByRole("button", { name: "用原编号重新发送" }).click();
    await confirm.getByRole("button", { name: "确认重新发送" }).click();
    await row.getByTestId("provider-query").getByText("结果已取回。").waitFor({ timeout: 60000 });
    await row.getByTestId("task-status").getByText("已完成").waitFor({ timeout: 30000 });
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
    await harness.stop();
    fake.child.stdin.end();
    if (!process.env.ZOLVEX_SCREENSHOTS) rmSync(shots, { recursive: true, force: true });
  }
});
