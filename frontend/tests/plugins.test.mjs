// The plug-ins page against the desktop program's harness, whose npm
// mirror is a fake registry on loopback (ZADAVU_NPM_MIRROR_URL): installs
// run the real npm against it, and the update check reads the latest
// version from it. The fixture package publishes 1.0.0, later 1.1.0.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { gzipSync } from "node:zlib";
import { launchBrowser, newPage, sharedHarness, startHarness, until } from "./harness.mjs";
import { storedZip } from "./stored_zip.mjs";
import { tmpdir } from "node:os";

const kName = "zolvex-plugin-fixture";

// A ustar archive of regular files.
function tar(files) {
  const blocks = [];
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const h = Buffer.alloc(512);
    h.write(name, 0, "utf8");
    h.write("0000644\0", 100);
    h.write("0000000\0", 108);
    h.write("0000000\0", 116);
    h.write(data.length.toString(8).padStart(11, "0") + "\0", 124);
    h.write("00000000000\0", 136);
    h.write("0", 156);
    h.write("ustar\0", 257);
    h.write("00", 263);
    h.fill(" ", 148, 156);
    let sum = 0;
    for (const b of h) sum += b;
    h.write(sum.toString(8).padStart(6, "0") + "\0 ", 148);
    blocks.push(h, data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return Buffer.concat(blocks);
}

function packageJson(version) {
  return {
    name: kName,
    version,
    zolvex: {
      name: "Fixture Plug",
      contributes: {
        providers: [
          {
            id: "proto-fixture",
            label: "P",
            capabilities: ["image"],
            scopes: ["creation"],
            create: { method: "post", path: "/v1/images" },
          },
        ],
      },
    },
  };
}

let registry = null;
let base = "";
const tarballs = new Map();

function publish(version) {
  const body = gzipSync(tar({ "package/package.json": JSON.stringify(packageJson(version)), "package/README.md": "# Fixture\n" }));
  tarballs.set(version, body);
}

function packument() {
  const versions = {};
  let latest = "";
  for (const [version, body] of tarballs) {
    versions[version] = {
      ...packageJson(version),
      dist: {
        tarball: `${base}/${kName}/-/${kName}-${version}.tgz`,
        integrity: "sha512-" + createHash("sha512").update(body).digest("base64"),
      },
    };
    latest = version;
  }
  return { name: kName, "dist-tags": { latest }, versions };
}

async function prepare() {
  publish("1.0.0");
  registry = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const tgz = /^\/zolvex-plugin-fixture\/-\/zolvex-plugin-fixture-(.+)\.tgz$/.exec(path);
    if (path === `/${kName}`) {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(packument()));
    }
    if (path === `/${kName}/latest`) {
      const doc = packument();
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(doc.versions[doc["dist-tags"].latest]));
    }
    if (tgz && tarballs.has(tgz[1])) {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(tarballs.get(tgz[1]));
    }
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end("{}");
  });
  await new Promise((resolve) => registry.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${registry.address().port}`;
  return { env: { ZADAVU_NPM_MIRROR_URL: base } };
}

const shared = sharedHarness({ before, after }, async () => {}, prepare);
after(() => registry?.close());

function row(page) {
  return page.locator(`tr[data-plugin-id="${kName}"]`);
}

test("a package plug-in is installed by name, switched off and on, and removed", async () => {
  // Nothing installed from a registry: nothing to update, nothing checked.
  const updates = await shared.harness.api("GET", "/plugins/updates");
  assert.equal(updates.status, 200);
  assert.deepEqual(updates.body.data, { updates: [], upToDate: [] });

  const page = await newPage(shared.browser, shared.harness);
  page.on("dialog", (d) => void d.accept());
  await page.goto(`${shared.harness.url}/plugins`);
  await page.getByRole("tab", { name: "安装插件" }).click();
  await page.getByLabel("插件来源").fill(kName);
  await page.getByRole("button", { name: "安装", exact: true }).click();
  // The install's own word, not the tab of the same name.
  await page.getByRole("region", { name: "安装插件" }).getByText("已安装", { exact: true }).waitFor({ timeout: 120000 });

  await page.getByRole("tab", { name: "已安装" }).click();
  await row(page).waitFor();
  assert.equal(await row(page).getAttribute("data-status"), "enabled");
  assert.equal(await row(page).getByTestId("plugin-status").textContent(), "已启用");

  await row(page).getByRole("button", { name: "停用" }).click();
  await row(page).and(page.locator('[data-status="disabled"]')).waitFor();
  assert.equal(await row(page).getByTestId("plugin-status").textContent(), "已停用");
  await row(page).getByRole("button", { name: "启用" }).click();
  await row(page).and(page.locator('[data-status="enabled"]')).waitFor();

  // The server agrees with what the page shows.
  const listed = await shared.harness.api("GET", "/plugins");
  assert.equal(listed.status, 200);
  const view = listed.body.data.plugins.find((p) => p.manifest.id === kName);
  assert.equal(view.status, "enabled");
  assert.equal(view.manifest.version, "1.0.0");
  assert.equal(listed.body.data.states[kName].platformAvailable, true);
  // The market's README of an installed package comes from its folder.
  const readme = await shared.harness.api("GET", `/plugins/market/readme?id=${kName}`);
  assert.equal(readme.status, 200);
  assert.equal(readme.body.data.readme, "# Fixture\n");

  await row(page).getByRole("button", { name: "移除" }).click();
  await row(page).waitFor({ state: "detached" });
  const after = await shared.harness.api("GET", "/plugins");
  assert.equal(
    after.body.data.plugins.some((p) => p.manifest.id === kName),
    false,
  );
  await page.context().close();
});

test("an unsafe source shows the route's refusal and changes nothing", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const before = await shared.harness.api("GET", "/plugins");
  await page.goto(`${shared.harness.url}/plugins`);
  await page.getByRole("tab", { name: "安装插件" }).click();
  await page.getByLabel("插件来源").fill("a;b");
  await page.getByRole("button", { name: "安装", exact: true }).click();
  await page.getByRole("alert").filter({ hasText: '无效的插件来源 "a;b"' }).waitFor();
  const after = await shared.harness.api("GET", "/plugins");
  assert.deepEqual(
    after.body.data.plugins.map((p) => p.manifest.id),
    before.body.data.plugins.map((p) => p.manifest.id),
  );
  await page.context().close();
});

test("a newer version in the registry is offered on the installed tab and applied", async () => {
  publish("1.1.0");
  // A program of its own: version look-ups are kept for ten minutes, so the
  // one made after the first test's install would still say 1.0.0. The
  // install asks for 1.0.0 explicitly while 1.1.0 is the latest.
  const harness = await startHarness(() => ({ env: { ZADAVU_NPM_MIRROR_URL: base } }));
  try {
    const page = await newPage(shared.browser, harness);
    await page.goto(`${harness.url}/plugins`);
    await page.getByRole("tab", { name: "安装插件" }).click();
    await page.getByLabel("插件来源").fill(`${kName}@1.0.0`);
    await page.getByRole("button", { name: "安装", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "已安装" }).waitFor({ timeout: 120000 });

    await page.getByRole("tab", { name: "已安装" }).click();
    const version = row(page).locator("td").nth(1);
    await row(page).waitFor();
    assert.equal(await version.textContent(), "1.0.0");
    const updates = await harness.api("GET", "/plugins/updates");
    assert.equal(updates.status, 200);
    assert.deepEqual(updates.body.data, {
      updates: [{ id: kName, version: "1.0.0", latest: "1.1.0" }],
      upToDate: [],
    });

    const apply = row(page).getByRole("button", { name: "更新到 1.1.0" });
    await apply.click();
    await version.filter({ hasText: /^1\.1\.0$/ }).waitFor({ timeout: 120000 });
    await apply.waitFor({ state: "detached" });
    assert.equal(await row(page).getAttribute("data-status"), "enabled");

    const listed = await harness.api("GET", "/plugins");
    const view = listed.body.data.plugins.find((p) => p.manifest.id === kName);
    assert.equal(view.manifest.version, "1.1.0");
    assert.equal(view.status, "enabled");
    const again = await harness.api("GET", "/plugins/updates");
    assert.deepEqual(again.body.data, { updates: [], upToDate: [kName] });
    await page.context().close();
  } finally {
    await harness.stop();
  }
});

test("a damaged plug-in setting keeps an uploaded plug-in through two starts until the page brings it back", async () => {
  const manifest = {
    apiVersion: "zolvex.plugin/v3",
    id: "upload-keep",
    name: "留存插件",
    version: "1.0.0",
    contributes: {
      providers: [
        {
          id: "proto-keep",
          label: "P",
          capabilities: ["image"],
          scopes: ["creation"],
          create: { method: "post", path: "/v1/images" },
        },
      ],
    },
  };
  let harness = await startHarness();
  const root = harness.root;
  const packages = join(harness.dataDir, "plugin-packages");
  const shipped = readdirSync(packages);
  // The plug-ins the program carries: not user data, they run on through it.
  const shippedIds = (await harness.api("GET", "/plugins")).body.data.plugins.map((p) => p.manifest.id);
  assert.ok(shippedIds.includes("zolvex-plugin-eagle-asset-connector"), JSON.stringify(shippedIds));
  const uploaded = await fetch(`${harness.url}/api/plugins`, {
    method: "POST",
    headers: { "X-Zolvex-Harness-Token": harness.token, "Content-Type": "application/zip" },
    body: storedZip({ "manifest.json": JSON.stringify(manifest) }),
  });
  assert.equal(uploaded.status, 200, await uploaded.text());
  const files = readdirSync(packages).sort();
  assert.equal(files.filter((f) => !shipped.includes(f)).length, 1, "the uploaded package file");
  await harness.kill();
  const db = execFileSync("find", [harness.dataDir, "-name", "vexilane.db"], { encoding: "utf8" }).trim();
  execFileSync("sqlite3", [
    "-cmd",
    ".timeout 5000",
    db,
    "UPDATE system_settings SET value_json = 'not json' WHERE key = 'plugin_registry';",
  ]);
  const browser = await launchBrowser();
  try {
    for (const start of [1, 2]) {
      // Old enough that a start's sweep would take an unreferenced file.
      const hourAgo = new Date(Date.now() - 3600_000);
      for (const f of readdirSync(packages)) utimesSync(join(packages, f), hourAgo, hourAgo);
      harness = await startHarness(undefined, { root });
      assert.deepEqual(readdirSync(packages).sort(), files, `start ${start}`);
      const refused = await harness.api("POST", "/plugins/install", { source: "zolvex-plugin-x" });
      assert.equal(refused.status, 503, JSON.stringify(refused.body));
      assert.match(refused.body.msg, /^插件已暂停使用：插件设置无法读取/);
      const listed = (await harness.api("GET", "/plugins")).body.data.plugins.map((p) => p.manifest.id);
      assert.deepEqual(listed.sort(), [...shippedIds].sort(), `start ${start}`);
      // Switching the uploaded plug-in says it is paused, not that it is
      // not there; a shipped one's switch waits and it stays on.
      for (const action of ["enable", "disable"]) {
        const paused = await harness.api("POST", `/plugins/upload-keep/${action}`);
        assert.equal(paused.status, 503, JSON.stringify(paused.body));
        assert.equal(paused.body.msg, "插件已暂停使用：插件设置无法读取。管理员可在插件页点击“恢复插件”，重启 Zolvex 后恢复使用");
      }
      const waits = await harness.api("POST", "/plugins/zolvex-plugin-eagle-asset-connector/disable");
      assert.equal(waits.status, 503, JSON.stringify(waits.body));
      assert.equal(waits.body.msg, "插件设置无法读取，恢复插件并重启 Zolvex 前不能更改插件");
      const connector = (await harness.api("GET", "/plugins")).body.data.plugins.find((p) => p.manifest.id === "zolvex-plugin-eagle-asset-connector");
      assert.equal(connector.status, "enabled");
      if (start === 2) break;
      await harness.kill();
    }
    const page = await newPage(browser, harness);
    await page.goto(`${harness.url}/plugins`);
    const notice = page.getByTestId("plugins-notice");
    await notice.waitFor();
    const text = await notice.textContent();
    assert.match(text, /留存插件（upload-keep）/);
    assert.match(text, /程序自带的官方插件照常使用/);
    assert.doesNotMatch(text, /plugin_registry/);
    await page.locator('tr[data-plugin-id="zolvex-plugin-eagle-asset-connector"]').waitFor();
    assert.equal(await page.locator('tr[data-plugin-id="upload-keep"]').count(), 0);
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-plugins-paused.png") });
    const dark = await newPage(browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    await dark.goto(`${harness.url}/plugins`);
    await dark.locator('tr[data-plugin-id="zolvex-plugin-eagle-asset-connector"]').waitFor();
    await dark.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-plugins-paused-dark.png") });
    await dark.context().close();
    await notice.getByRole("button", { name: "恢复插件" }).click();
    await page.getByText(/插件设置已恢复：upload-keep。重启 Zolvex 后插件恢复使用/).first().waitFor();
    await page.context().close();
    await harness.kill();

    harness = await startHarness(undefined, { root });
    const back = await newPage(browser, harness);
    await back.goto(`${harness.url}/plugins`);
    await back.locator('tr[data-plugin-id="upload-keep"]').waitFor();
    assert.equal(await back.getByTestId("plugins-notice").count(), 0);
    assert.deepEqual(readdirSync(packages).sort(), files);
    await back.context().close();
  } finally {
    await browser.close();
    await harness.stop();
  }
});

// A partner plug-in's package as the registry's built-in entry offers it.
function partnerPackage(id, version) {
  return gzipSync(
    tar({
      "package/package.json": JSON.stringify({
        name: id,
        version,
        zolvex: {
          apiVersion: "zolvex.plugin/v3",
          id,
          name: "Lumen 合作伙伴视频",
          version,
          contributes: {
            providers: [{ id: "lumen-video", label: "Lumen", capabilities: ["video"], scopes: ["creation"], create: { method: "post", path: "/v1/videos" } }],
          },
        },
      }),
    }),
  );
}

test("the partners tab lists the registry's partner plug-ins and a sync against the partner's fake says how each went", async () => {
  const lumen = partnerPackage("zolvex-plugin-lumen", "1.0.0");
  const asked = [];
  const fake = createServer((req, res) => {
    asked.push(req.url);
    if (req.url === "/lumen-1.0.0.tgz") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(lumen);
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => fake.listen(0, "127.0.0.1", resolve));
  const at = `http://127.0.0.1:${fake.address().port}`;
  // The registry as this machine last read it: the public copy cannot be
  // reached from the test, so the catalogue comes from here and says so.
  const registryFile = {
    updatedAt: "2099-01-01T00:00:00Z",
    plugins: [],
    packages: [],
    builtins: [
      {
        id: "zolvex-plugin-lumen",
        packageName: "zolvex-plugin-lumen",
        name: "Lumen 影像",
        version: "1.0.0",
        category: "channel",
        partner: true,
        promoText: "新用户首月视频生成八折",
        websiteUrl: "https://lumen.example/",
        keysUrl: "https://lumen.example/keys",
        tarball: `${at}/lumen-1.0.0.tgz`,
        sha256: createHash("sha256").update(lumen).digest("hex"),
      },
      { id: "zolvex-plugin-orbit", name: "Orbit 声音", version: "2.0.0", partner: true, websiteUrl: "http://orbit.example/", from: "2020-01-01", until: "2098-12-31" },
      { id: "zolvex-plugin-later", name: "Later 未来", version: "1.0.0", partner: true, from: "2098-01-01", tarball: `${at}/later.tgz`, sha256: "0".repeat(64) },
    ],
  };
  const harness = await startHarness((root) => {
    mkdirSync(join(root, "data", "plugins"), { recursive: true });
    writeFileSync(join(root, "data", "plugins", "market-registry-cache.json"), JSON.stringify(registryFile));
    return { env: { ZADAVU_NPM_MIRROR_URL: base } };
  });
  try {
    const page = await newPage(shared.browser, harness);
    await page.goto(`${harness.url}/plugins`);
    await page.getByRole("tab", { name: "合作伙伴" }).click();
    const list = page.getByRole("table", { name: "合作伙伴插件列表" });
    const partner = (id) => list.locator(`tr[data-partner-id="${id}"]`);
    await partner("zolvex-plugin-lumen").waitFor();
    await page.getByTestId("partners-offline").waitFor();
    assert.deepEqual(
      await list.locator("tr").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-partner-id"))),
      ["zolvex-plugin-lumen", "zolvex-plugin-orbit", "zolvex-plugin-later"],
    );
    const lumenRow = partner("zolvex-plugin-lumen");
    assert.equal(await lumenRow.getByTestId("partner-state").textContent(), "未安装");
    assert.equal(await lumenRow.getByTestId("partner-promo").textContent(), "新用户首月视频生成八折");
    assert.equal(await lumenRow.getByRole("link", { name: "获取密钥" }).getAttribute("href"), "https://lumen.example/keys");
    assert.equal(await lumenRow.getByRole("link", { name: "官网" }).getAttribute("href"), "https://lumen.example/");
    // A plain-http site is not offered as a link.
    assert.equal(await partner("zolvex-plugin-orbit").getByRole("link").count(), 0);
    assert.equal(await partner("zolvex-plugin-later").getByTestId("partner-state").textContent(), "不在活动期");

    // A plug-in the user put in under one partner's id stands in its way.
    const conflicting = await fetch(`${harness.url}/api/plugins`, {
      method: "POST",
      headers: { "X-Zolvex-Harness-Token": harness.token, "Content-Type": "application/zip" },
      body: storedZip({
        "manifest.json": JSON.stringify({
          apiVersion: "zolvex.plugin/v3",
          id: "zolvex-plugin-orbit",
          name: "自己的 Orbit",
          version: "0.1.0",
          contributes: { providers: [{ id: "orbit-own", label: "O", capabilities: ["image"], scopes: ["creation"], create: { method: "post", path: "/v1/images" } }] },
        }),
      }),
    });
    assert.equal(conflicting.status, 200, await conflicting.text());

    // The sync tries each live partner and says how it went: the partner's
    // archive is offered from a plain-http address, which the program never
    // downloads from (the fake is not asked); the conflict is said on its
    // row; the partner whose window has not opened is left alone.
    // The program's own pass over the live partners runs a few seconds
    // after it starts, and a sync that overlaps it leaves a partner whose
    // install that pass has in flight to it: the sync here comes after it.
    const ownPass = "预装官方合作伙伴插件 zolvex-plugin-lumen 失败";
    assert.equal(await until(() => harness.stderr().includes(ownPass), true), true);
    await page.getByRole("button", { name: "同步合作伙伴插件" }).click();
    // The fresh list could not be read: the sync says it worked from the
    // kept copy, never that it is done, and not in the colour of success.
    const said = page.getByTestId("partner-sync");
    await said.waitFor({ timeout: 120000 });
    assert.equal(await said.textContent(), "暂时读不到最新的合作伙伴列表，只按本机保存的列表同步，2 个插件未能安装");
    assert.equal(await said.getAttribute("class"), "zx-settings-warning");
    await page.getByTestId("partners-offline").waitFor();
    assert.match(await lumenRow.getByTestId("partner-error").textContent(), /^从镜像源下载插件包失败：request http:\/\/127\.0\.0\.1:\d+\/lumen-1\.0\.0\.tgz failed$/);
    assert.equal(await lumenRow.getByTestId("partner-state").textContent(), "未安装");
    const orbit = partner("zolvex-plugin-orbit");
    assert.equal(await orbit.getByTestId("partner-state").textContent(), "与本机插件冲突");
    assert.equal(
      await orbit.getByTestId("partner-error").textContent(),
      "本地已安装同名非官方插件 zolvex-plugin-orbit，请先在插件中心卸载后再同步官方合作伙伴预设",
    );
    assert.equal(await partner("zolvex-plugin-later").getByTestId("partner-error").count(), 0);
    assert.deepEqual(asked, []);
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-partners-synced.png") });
    const dark = await newPage(shared.browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    await dark.goto(`${harness.url}/plugins`);
    await dark.getByRole("tab", { name: "合作伙伴" }).click();
    await dark.getByRole("button", { name: "同步合作伙伴插件" }).click();
    await dark.getByTestId("partner-sync").waitFor({ timeout: 120000 });
    await dark.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-partners-synced-dark.png") });
    await dark.context().close();

    // The installed list still holds the user's own plug-in, untouched.
    await page.getByRole("tab", { name: "已安装" }).click();
    await page.locator('tr[data-plugin-id="zolvex-plugin-orbit"]').getByText("0.1.0").waitFor();
    // The errors stay with the rows when the tab is read again.
    await page.getByRole("tab", { name: "合作伙伴" }).click();
    await partner("zolvex-plugin-lumen").getByTestId("partner-error").waitFor();
  } finally {
    await harness.stop();
    await new Promise((resolve) => fake.close(resolve));
  }
});
