// The canvas list: a new canvas, its rename in place, both surviving a reload.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after });

test("a new canvas is listed, renamed in place and stays renamed after a reload", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/");
  await page.getByRole("button", { name: "新建画布" }).click();
  await page.waitForURL(/\/canvas\/[0-9a-f]{32}$/);
  const id = page.url().split("/").pop();
  await page.getByText("版本 1").waitFor();

  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  const row = page.locator(`[data-canvas-id="${id}"]`);
  await row.getByText("未命名画布").waitFor();

  await row.getByRole("button", { name: "重命名" }).click();
  await row.getByLabel("画布名称").fill("分镜一");
  await row.getByLabel("画布名称").press("Enter");
  await row.getByText("分镜一").waitFor();

  await page.reload();
  await page.locator(`[data-canvas-id="${id}"]`).getByText("分镜一").waitFor();
  const stored = await shared.harness.api("GET", `/zadavu-projects/${id}`);
  assert.equal(stored.status, 200);
  assert.equal(stored.body.data.project.title, "分镜一");
  assert.equal(stored.body.data.project.revision, 2);
});

test("the page is served under the bridge prefix and wears the built-in appearance", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/zolvex/app/library");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  assert.equal(await page.getByTestId("brand-name").textContent(), "Zolvex");
  assert.equal(await page.locator(".zx-logo").getAttribute("src"), "/logo.svg");
  const year = new Date().getFullYear();
  await page.getByText(`© ${year} Zolvex. 保留所有权利。`).waitFor();
  // The active skin's tokens are on the root as variables.
  await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--zx-primary").trim() !== "");
  // Links keep the prefix the page was opened with.
  await page.getByRole("link", { name: "画布", exact: true }).first().click();
  assert.match(new URL(page.url()).pathname, /^\/zolvex\/app\/$/);
  for (const path of ["/logo.svg", "/auth/sample-video.mp4", "/auth/sample-poster.jpg"]) {
    const r = await page.request.get(shared.harness.url + path);
    assert.equal(r.status(), 200, path);
  }
});
