// The update section of the settings in the window: a stand-in for the
// window's shell plays the engine (check, a download the test moves on,
// an install whose quit fails), and the page must show each state.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newPage, sharedHarness, until } from "./harness.mjs";

const shared = sharedHarness({ before, after });

// `feedAs` overrides what the stand-in says of the feed, `stateAs` the
// engine's state when the page opens (a check then keeps it as it is).
async function enginePage(feedAs = {}, stateAs = null, options = {}) {
  const page = await newPage(shared.browser, shared.harness, options);
  await page.addInitScript(({ feedAs, stateAs }) => {
    const s = {
      status: "idle",
      currentVersion: "v1.0.0",
      latestVersion: "",
      releaseNotes: "",
      downloadedBytes: 0,
      totalBytes: 0,
      bytesPerSecond: 0,
      reconnecting: false,
      error: "",
      ...(stateAs || {}),
    };
    const feed = {
      feedUrl: "https://mirror.zolvex.example/zolvex/desktop-update-v2.json",
      savedFeedUrl: "",
      defaultFeedUrl: "https://mirror.zolvex.example/zolvex/desktop-update-v2.json",
      custom: false,
      fromEnvironment: false,
      keyPresent: true,
      publicKey: "MCowBQYDK2VwAyEA",
      ...feedAs,
    };
    window.__saved = [];
    window.__calls = {};
    const count = (name) => (window.__calls[name] = (window.__calls[name] || 0) + 1);
    window.__progress = (bytes, reconnecting = false) => Object.assign(s, { downloadedBytes: bytes, reconnecting, bytesPerSecond: 2048 });
    window.zolvexShell = {
      call(name, args) {
        count(name);
        const copy = () => JSON.parse(JSON.stringify(s));
        switch (name) {
          case "StartupState":
          case "RetryStartup":
            return Promise.resolve({ state: "ready" });
          case "UpdateStatus":
            return Promise.resolve(copy());
          case "CheckForUpdate":
            if (!stateAs) {
              Object.assign(s, { status: "available", latestVersion: "v1.1.0", releaseNotes: "新功能\n修复了导出", totalBytes: 4096 });
            }
            return Promise.resolve(copy());
          case "DownloadUpdate":
            Object.assign(s, { status: "downloading", downloadedBytes: 0 });
            return new Promise((resolve) => {
              window.__finishDownload = () => {
                Object.assign(s, { status: "ready", downloadedBytes: 4096, bytesPerSecond: 0 });
                resolve(copy());
              };
            });
          case "UpdateFeedSetting":
            return Promise.resolve({ ...feed });
          case "SaveUpdateFeed": {
            const url = args[0];
            window.__saved.push(url);
            // The shell's answer for an address on this machine.
            if (/^https:\/\/(127\.|localhost)/.test(url)) {
              return Promise.reject(new Error("不允许访问本机、内网或链路本地地址"));
            }
            Object.assign(feed, { feedUrl: url || feed.defaultFeedUrl, savedFeedUrl: url, custom: !!url });
            return Promise.resolve({ ...feed });
          }
          case "InstallUpdate":
            Object.assign(s, { status: "error", phase: "restarting", error: "应用无法退出，已取消安装。" });
            return Promise.reject(new Error("应用无法退出，已取消安装。"));
          default:
            return Promise.resolve(null);
        }
      },
    };
  }, { feedAs, stateAs });
  return page;
}

const calls = (page, name) => page.evaluate((name) => window.__calls[name] || 0, name);

test("an update is found with its notes, downloaded with progress to the end, and a refused quit is shown", async () => {
  const page = await enginePage();
  await page.goto(shared.harness.url + "/settings/updates");
  const panel = page.getByRole("region", { name: "版本更新" });
  await panel.getByText("v1.0.0", { exact: true }).waitFor();
  assert.equal(await panel.getByRole("button", { name: "安装并重启" }).count(), 0);

  await panel.getByRole("button", { name: "检查更新" }).click();
  await panel.getByText("发现新版本 v1.1.0").waitFor();
  const notes = panel.getByLabel("更新说明");
  assert.equal(await notes.textContent(), "新功能\n修复了导出");

  await panel.getByRole("button", { name: "下载更新" }).click();
  await panel.getByTestId("update-progress").getByText("0%", { exact: false }).waitFor();
  await page.evaluate(() => window.__progress(2048, true));
  await panel.getByText("网络重连中").waitFor();
  await panel.getByTestId("update-progress").getByText("50%", { exact: false }).waitFor();
  await page.evaluate(() => window.__progress(4096));
  await panel.getByTestId("update-progress").getByText("100%", { exact: false }).waitFor();
  assert.equal(await panel.getByRole("progressbar", { name: "下载进度" }).getAttribute("value"), "100");
  await page.evaluate(() => window.__finishDownload());
  await panel.getByText("新版本 v1.1.0 已下载，可以安装").waitFor();

  await panel.getByRole("button", { name: "安装并重启" }).click();
  await panel.getByRole("alert").getByText("应用无法退出，已取消安装。").waitFor();
  assert.equal(await calls(page, "InstallUpdate"), 1);
  // The page confirmed this version's start-up once.
  assert.equal(await calls(page, "ConfirmUpdateStartup"), 1);
});

test("before a check the page says none ran; a feed on this machine is refused at once and a good one is saved", async () => {
  const page = await enginePage();
  await page.goto(shared.harness.url + "/settings/updates");
  const panel = page.getByRole("region", { name: "版本更新" });
  await panel.getByTestId("update-status").getByText("尚未检查更新").waitFor();
  assert.equal(await panel.getByText("已是最新版本").count(), 0);

  const form = panel.getByRole("form", { name: "更新源" });
  await form.getByText("留空使用默认更新源：https://mirror.zolvex.example/zolvex/desktop-update-v2.json").waitFor();
  await form.getByText("校验公钥：已内置").waitFor();
  const address = form.getByLabel("更新源地址");
  assert.equal(await address.inputValue(), "");

  await address.fill("https://127.0.0.1:8443/zolvex/desktop-update-v2.json");
  await form.getByRole("button", { name: "保存更新源" }).click();
  await form.getByRole("alert").getByText("不允许访问本机、内网或链路本地地址").waitFor();
  assert.equal(await address.getAttribute("aria-invalid"), "true");
  assert.equal(await calls(page, "CheckForUpdate"), 0);

  const statusReads = await calls(page, "UpdateStatus");
  await address.fill("https://updates.example/zolvex/feed.json");
  await form.getByRole("button", { name: "保存更新源" }).click();
  await form.getByRole("status").getByText("已保存").waitFor();
  assert.equal(await form.getByRole("alert").count(), 0);
  // The shell made a new engine for the new feed; the page reads its state.
  assert.ok((await calls(page, "UpdateStatus")) > statusReads);

  await form.getByRole("button", { name: "恢复默认" }).click();
  await form.getByRole("status").getByText("已保存").waitFor();
  assert.equal(await address.inputValue(), "");
  assert.deepEqual(await page.evaluate(() => window.__saved), [
    "https://127.0.0.1:8443/zolvex/desktop-update-v2.json",
    "https://updates.example/zolvex/feed.json",
    "",
  ]);
});

test("a feed the environment fixes is named as the one in use, and the user's saved address stays shown", async () => {
  const page = await enginePage({
    feedUrl: "https://127.0.0.1:8443/zolvex/desktop-update-v2.json",
    savedFeedUrl: "https://updates.example/zolvex/feed.json",
    custom: true,
    fromEnvironment: true,
  });
  await page.goto(shared.harness.url + "/settings/updates");
  const form = page.getByRole("region", { name: "版本更新" }).getByRole("form", { name: "更新源" });
  await form
    .getByTestId("update-feed-environment")
    .getByText("运行环境已指定更新源：https://127.0.0.1:8443/zolvex/desktop-update-v2.json", { exact: false })
    .waitFor();
  assert.equal(await form.getByLabel("更新源地址").inputValue(), "https://updates.example/zolvex/feed.json");
});

const kDark = { viewport: { width: 1280, height: 720 }, colorScheme: "dark" };

test("with a key and no feed the page says why updates are off, how a newer version comes today, and whose key it is", async () => {
  const page = await enginePage(
    { feedUrl: "", defaultFeedUrl: "", keyPresent: true, keyFromEnvironment: true, publicKey: "MCowBQYDK2VwAyEA" },
    { status: "disabled", error: "更新配置不完整" },
    kDark,
  );
  await page.goto(shared.harness.url + "/settings/updates");
  const panel = page.getByRole("region", { name: "版本更新" });
  await panel.getByTestId("update-status").getByText("自动更新未开启").waitFor();
  await panel.getByRole("alert").getByText("更新配置不完整", { exact: true }).waitFor();
  const form = panel.getByRole("form", { name: "更新源" });
  const noFeed = form.getByTestId("update-no-feed");
  await noFeed.waitFor();
  const said = await noFeed.textContent();
  assert.match(said, /再次运行 scripts\/setup/);
  assert.match(said, /HTTPS 更新源地址/);
  assert.match(said, /公钥/);
  await form.getByTestId("update-feed-key").getByText("校验公钥：来自运行环境（ZOLVEX_UPDATE_PUBLIC_KEY）").waitFor();
  assert.equal(await form.getByText("校验公钥：已内置").count(), 0);
  assert.equal(await panel.getByRole("button", { name: "检查更新" }).count(), 0);
  await page.screenshot({ path: join(tmpdir(), "zx-updates-no-feed.png") });
});

test("a feed in use says nothing of setup, and a built key is built in", async () => {
  const page = await enginePage();
  await page.goto(shared.harness.url + "/settings/updates");
  const form = page.getByRole("region", { name: "版本更新" }).getByRole("form", { name: "更新源" });
  await form.getByText("校验公钥：已内置").waitFor();
  assert.equal(await form.getByTestId("update-no-feed").count(), 0);
});

test("after an update was switched back the page names the version and the helper's reason, and offers nothing to download", async () => {
  const said = "更新到 v1.1.0 失败，已恢复原来的版本：新版本启动后未就绪即退出，退出码 3";
  const page = await enginePage({}, { status: "error", error: said }, kDark);
  await page.goto(shared.harness.url + "/settings/updates");
  const panel = page.getByRole("region", { name: "版本更新" });
  await panel.getByRole("alert").getByText(said, { exact: true }).waitFor();
  await panel.getByTestId("update-status").getByText("更新未完成").waitFor();
  assert.equal(await panel.getByText("尚未检查更新").count(), 0);
  // The feed still offers that version: the check says the same again.
  await panel.getByRole("button", { name: "检查更新" }).click();
  await until(() => calls(page, "CheckForUpdate"), 1);
  await panel.getByRole("alert").getByText(said, { exact: true }).waitFor();
  assert.equal(await panel.getByRole("button", { name: "下载更新" }).count(), 0);
  assert.equal(await panel.getByRole("button", { name: "安装并重启" }).count(), 0);
  await page.screenshot({ path: join(tmpdir(), "zx-updates-rolled-back.png") });
});

test("without the window's shell there is no update section", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/settings/updates");
  await page.getByRole("navigation", { name: "设置" }).waitFor();
  assert.equal(await page.getByRole("link", { name: "版本更新" }).count(), 0);
  assert.equal(await page.getByRole("region", { name: "版本更新" }).count(), 0);
});
