// The plug-ins page against the desktop program's harness, whose npm
// mirror is a fake registry on loopback (ZADAVU_NPM_MIRROR_URL): installs
// run the real npm against it, and the update check reads the latest
// version from it. The fixture package publishes 1.0.0, later 1.1.0.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { gzipSync } from "node:zlib";
import { newPage, sharedHarness, startHarness } from "./harness.mjs";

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
  await page.getByText("已安装", { exact: true }).waitFor({ timeout: 120000 });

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
