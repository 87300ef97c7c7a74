// The asset library's Eagle panel against a fake Eagle on Eagle's own
// address: with none running the panel says so and the program logs no
// failure; once Eagle runs, its items are listed, searched and one is
// copied into the library as an asset of its own.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { holdEaglePort, kEaglePort, startFakeEagle } from "./fake_eagle.mjs";
import { newPage, png, sharedHarness } from "./harness.mjs";
import { refusedPort } from "./refused_port.mjs";

const release = await holdEaglePort();
const shared = sharedHarness({ before, after });
const root = mkdtempSync(join(tmpdir(), "zx-eagle-"));
let fake = null;
after(async () => {
  await fake?.close();
  await release();
  rmSync(root, { recursive: true, force: true });
});

const items = [
  { id: "KAB1CD2EF3GH4", name: "城市夜景", ext: "png", tags: ["夜景"], bytes: png(64, 64) },
  { id: "KAB1CD2EF3GH5", name: "海边日出", ext: "png", tags: ["外景"], bytes: png(48, 32) },
];

test("the Eagle panel says Eagle is not running, then lists, searches and copies an item", async () => {
  // Any listener the kernel gave Eagle's port would answer in Eagle's
  // place: the port is held refusing while the panel finds Eagle closed.
  const closed = await refusedPort(kEaglePort);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "Eagle 素材库" }).click();
  const panel = page.getByRole("region", { name: "Eagle 素材库" });
  // A failure names what the panel said instead.
  const said = (e) => panel.textContent().then((t) => Promise.reject(new Error(`${e.message}\npanel: ${t}`)), () => Promise.reject(e));
  await panel.getByText("Eagle 未连接").waitFor().catch(said);
  await panel.getByText("无法连接 Eagle，请确认 Eagle 已启动并打开素材库").waitFor().catch(said);
  await page.screenshot({ path: join(tmpdir(), "zx-eagle-off.png") });
  // Asking a closed Eagle is not a fault of the program: nothing is logged.
  assert.doesNotMatch(shared.harness.stderr(), /handler request failed/);

  await closed.release();
  fake = await startFakeEagle(root, items);
  await panel.getByRole("button", { name: "重新连接" }).click();
  await panel.getByText("Eagle · 镜头参考").waitFor();
  assert.equal(await panel.getByTestId("eagle-item").count(), 2);
  // The thumbnails come from the item folders.
  const width = await panel.getByAltText("城市夜景").evaluate(async (img) => {
    await img.decode();
    return img.naturalWidth;
  });
  assert.equal(width, 64);

  await panel.getByLabel("搜索 Eagle 素材").fill("海边");
  await panel.getByRole("button", { name: "搜索" }).click();
  await panel.getByTestId("eagle-item").filter({ hasText: "城市夜景" }).waitFor({ state: "detached" });
  assert.deepEqual(await panel.getByTestId("eagle-item").locator(".zx-eagle-name").allTextContents(), ["海边日出"]);
  assert.ok(fake.seen.some((u) => u.startsWith("/api/item/list") && u.includes("keyword=")), fake.seen.join("\n"));

  await panel.getByRole("button", { name: "复制到素材库" }).click();
  await panel.getByRole("status", { name: "Eagle 复制结果" }).getByText("已复制“海边日出”到素材库").waitFor();
  const card = page.locator(".zx-asset-card", { hasText: "海边日出.png" });
  await card.waitFor();
  await page.screenshot({ path: join(tmpdir(), "zx-eagle-on.png") });
  const listed = await shared.harness.api("GET", "/assets?page=1");
  const copied = listed.body.data.assets.filter((a) => a.title === "海边日出.png");
  assert.deepEqual(copied.map((a) => [a.kind, a.data.width, a.data.height]), [["image", 48, 32]]);
  assert.doesNotMatch(shared.harness.stderr(), /handler request failed/);
});
