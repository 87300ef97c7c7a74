// The managed account page against the real program and the fake managed
// service (tests/fake_managed_service): a sign-in confirmed on the
// service's own page in a second tab, the account's name, balance and
// models, the disconnect, and a refused device code.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

let fake;
let origin;
let stubDir;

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

const shared = sharedHarness(
  {
    before: (fn) =>
      before(async () => {
        fake = await startFakeManaged();
        origin = fake.origin;
        // The browser opener records its one argument instead of opening.
        stubDir = mkdtempSync(join(tmpdir(), "zx-xdg-"));
        const stub = join(stubDir, "xdg-open");
        writeFileSync(stub, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(stubDir, "opened.txt")}"\n`);
        chmodSync(stub, 0o755);
        process.env.PATH = `${stubDir}:${process.env.PATH}`;
        process.env.ZOLVEX_ENTERPRISE_TEST_ORIGIN = origin;
        await fn();
      }),
    after: (fn) =>
      after(async () => {
        await fn();
        fake?.child.stdin.end();
        if (stubDir) rmSync(stubDir, { recursive: true, force: true });
      }),
  },
);

function opened() {
  try {
    return readFileSync(join(stubDir, "opened.txt"), "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

async function managedModels() {
  const r = await shared.harness.api("GET", "/workspace/model-config");
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const channel = (r.body.data.config.channels || []).find((c) => c.id === "zolvex");
  return channel ? channel.models : [];
}

test("a sign-in confirmed in the browser connects the account and a disconnect ends it", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/account`);
  const state = page.getByTestId("zolvex-state");
  await assert.doesNotReject(state.getByText("未连接").waitFor());
  await page.getByRole("button", { name: "连接 Zolvex" }).click();
  const code = page.getByTestId("zolvex-user-code");
  await code.waitFor();
  assert.equal(await code.textContent(), "WXYZ-1234");
  const link = page.getByTestId("zolvex-verification");
  const address = await link.getAttribute("href");
  assert.equal(address, `${origin}/desktop-auth?code=WXYZ-1234`);
  assert.deepEqual(opened(), [address]);

  // The user confirms on the service's page in another tab.
  const confirm = await shared.browser.newPage();
  await confirm.goto(address);
  await confirm.getByRole("button", { name: "确认授权" }).click();
  await confirm.getByText("已授权").waitFor();
  await confirm.close();

  await page.getByTestId("zolvex-account-name").getByText("Lin").waitFor({ timeout: 20000 });
  assert.match(await page.getByTestId("zolvex-balance").textContent(), /12\.50/);
  assert.equal(await state.textContent(), "已连接");
  assert.deepEqual(await managedModels(), ["zx-chat-1", "zx-image-1", "zx-whisper-1"]);

  await page.getByRole("button", { name: "断开连接" }).click();
  await state.getByText("未连接").waitFor();
  assert.deepEqual(await managedModels(), []);
  await page.close();
});

test("a refused device code shows the service's reason", async () => {
  const r = await fetch(`${origin}/__control/device-code?status=429`, { method: "POST" });
  assert.equal(r.status, 200);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/account`);
  await page.getByRole("button", { name: "连接 Zolvex" }).click();
  await page.getByTestId("zolvex-reason").getByText("连接尝试过于频繁，请稍后重试").waitFor();
  assert.equal(await page.getByTestId("zolvex-state").textContent(), "连接失败");
  await fetch(`${origin}/__control/device-code`, { method: "POST" });
  await page.close();
});
